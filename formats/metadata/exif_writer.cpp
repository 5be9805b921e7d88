// Writing the EXIF set: the EXIF and GPS sub-directories go to the stream
// at once, the image directory's entries go back to the caller, which
// merges them with its own tags.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "formats/metadata/exif.h"
#include "formats/metadata/exif_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::metadata {

namespace {

using namespace detail;
using image::ExifFields;
using image::IOParams;

// "Nikon" becomes six bytes with a zero, but "Sony" stays four bytes with count 4 so that it fits
// in the entry.
ExifEntry Ascii(std::uint16_t tag, const std::string& text) {
  ExifEntry e{tag, kAscii, 0, std::vector<std::uint8_t>(text.begin(), text.end())};
  // Texts of up to four bytes fill the entry without a terminating zero.
  if (e.bytes.size() > 4) e.bytes.push_back(0);
  e.count = std::uint32_t(e.bytes.size());
  return e;
}

// Truncation to four bytes keeps any padding zeros the reader preserved, so the count is always at
// most four and the value always inline.
ExifEntry EntryAscii(std::uint16_t tag, const std::string& text, std::uint16_t type) {
  const std::string shown = text.substr(0, 4);  // the entry holds at most four bytes
  ExifEntry e{tag, type, 0, std::vector<std::uint8_t>(shown.begin(), shown.end())};
  e.count = std::uint32_t(e.bytes.size());
  return e;
}

// Each value is clamped to 0..65535 and stored little-endian; the count is the number of values.
ExifEntry Shorts(std::uint16_t tag, std::initializer_list<int> values) {
  ExifEntry e{tag, kShort, std::uint32_t(values.size()), {}};
  for (int v : values) {
    const auto clamped = std::uint32_t(std::clamp(v, 0, 65535));
    e.bytes.push_back(std::uint8_t(clamped));
    e.bytes.push_back(std::uint8_t(clamped >> 8));
  }
  return e;
}

ExifEntry Long(std::uint16_t tag, std::uint32_t value) {
  ExifEntry e{tag, kLong, 1, std::vector<std::uint8_t>(4)};
  image::PutU32LE(e.bytes.data(), value);
  return e;
}

// Denominator 1,000,000, reduced by tens until the numerator fits.
void AppendRational(std::vector<std::uint8_t>& out, double value, bool isSigned) {
  if (!std::isfinite(value)) value = 0;
  if (!isSigned) value = std::max(value, 0.0);
  std::int64_t denominator = 1000000;
  while (std::fabs(value) * double(denominator) > 2147483640.0 && denominator > 1) denominator /= 10;
  const double limit = isSigned ? 2147483647.0 : 4294967295.0;
  // With the denominator already at 1, a value that is still too large is clamped to the type's
  // limit.
  const double numerator = std::clamp(std::nearbyint(value * double(denominator)), isSigned ? -2147483648.0 : 0.0, limit);
  std::uint8_t raw[8];
  // Going through int64 turns a negative numerator into its two's-complement bits.
  image::PutU32LE(raw, std::uint32_t(std::int64_t(numerator)));
  image::PutU32LE(raw + 4, std::uint32_t(denominator));
  out.insert(out.end(), raw, raw + 8);
}

ExifEntry Rationals(std::uint16_t tag, std::span<const double> values, std::uint16_t type = kRational) {
  ExifEntry e{tag, type, std::uint32_t(values.size()), {}};
  for (double v : values) AppendRational(e.bytes, v, type == kSRational);
  return e;
}

// The fraction is dropped, so 72.9 is written as 72/1.
ExifEntry WholeRational(std::uint16_t tag, double value) {
  ExifEntry e{tag, kRational, 1, std::vector<std::uint8_t>(8)};
  image::PutU32LE(e.bytes.data(), std::uint32_t(std::clamp(std::trunc(value), 0.0, 4294967295.0)));
  image::PutU32LE(e.bytes.data() + 4, 1);
  return e;
}

// UTF-16 little-endian bytes plus a two-byte zero, typed BYTE, with the count in bytes.
ExifEntry WideText(std::uint16_t tag, const std::u16string& text) {
  ExifEntry e{tag, kByte, 0, {}};
  for (char16_t unit : text) {
    e.bytes.push_back(std::uint8_t(unit));
    e.bytes.push_back(std::uint8_t(unit >> 8));
  }
  e.bytes.insert(e.bytes.end(), {0, 0});
  e.count = std::uint32_t(e.bytes.size());
  return e;
}

// Whether the field still holds what a record starts with.
bool AtDefault(const FieldSpec& fieldSpec, const ExifFields& f) {
  static const ExifFields kDefaults;
  return std::visit(
      [&](const auto& member) {
        using M = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<M, RealArray>) {
          const std::span<const double> value = detail::Reals(f, member), start = detail::Reals(kDefaults, member);
          return std::equal(value.begin(), value.end(), start.begin(), start.end());
        } else {
          return f.*member == kDefaults.*member;
        }
      },
      fieldSpec.member);
}

// A rebuilt block carries what the source had and what was set since,
// never a default value for a field the source did not have.
bool ReadOrSet(const FieldSpec& fieldSpec, const ExifFields& f) {
  return std::binary_search(f.ExifTagsRead.begin(), f.ExifTagsRead.end(), TagKey(fieldSpec.directory, fieldSpec.tag)) ||
         !AtDefault(fieldSpec, f);
}

// The read-or-set test runs first. NotEmpty tests only string members, and any other member
// passes. NotMinusOne covers both int and double rows, such as the digital zoom ratio.
bool Wanted(const FieldSpec& fieldSpec, const ExifFields& f) {
  if (!ReadOrSet(fieldSpec, f)) return false;
  switch (fieldSpec.when) {
    case When::Always: return true;
    case When::NotEmpty:
      if (const auto* m = std::get_if<std::string ExifFields::*>(&fieldSpec.member)) return !(f.**m).empty();
      if (const auto* m = std::get_if<std::u16string ExifFields::*>(&fieldSpec.member)) return !(f.**m).empty();
      return true;
    case When::NotZero: return f.*std::get<double ExifFields::*>(fieldSpec.member) != 0;
    case When::NotNegative: return f.*std::get<int ExifFields::*>(fieldSpec.member) >= 0;
    case When::NotMinusOne:
      if (const auto* m = std::get_if<int ExifFields::*>(&fieldSpec.member)) return f.**m != -1;
      return f.*std::get<double ExifFields::*>(fieldSpec.member) != -1;
  }
  return true;
}

// Integer rows write one clamped byte for kUndefined, a LONG with negatives raised to 0 for kLong,
// and otherwise a SHORT. Reals ignore the row's type and are always unsigned.
ExifEntry EntryFor(const FieldSpec& fieldSpec, const ExifFields& f) {
  switch (fieldSpec.kind) {
    case Kind::Text: return Ascii(fieldSpec.tag, f.*std::get<std::string ExifFields::*>(fieldSpec.member));
    case Kind::EntryText:
      return EntryAscii(fieldSpec.tag, f.*std::get<std::string ExifFields::*>(fieldSpec.member), fieldSpec.type);
    case Kind::Integer: {
      const int v = f.*std::get<int ExifFields::*>(fieldSpec.member);
      if (fieldSpec.type == kUndefined) return ExifEntry{fieldSpec.tag, kUndefined, 1, {std::uint8_t(std::clamp(v, 0, 255))}};
      if (fieldSpec.type == kLong) return Long(fieldSpec.tag, std::uint32_t(std::max(v, 0)));
      return Shorts(fieldSpec.tag, {v});
    }
    case Kind::Real: {
      const double v = f.*std::get<double ExifFields::*>(fieldSpec.member);
      return Rationals(fieldSpec.tag, std::span<const double>(&v, 1), fieldSpec.type);
    }
    case Kind::Reals: return Rationals(fieldSpec.tag, detail::Reals(f, std::get<RealArray>(fieldSpec.member)));
    case Kind::Integers: {
      const auto& v = f.*std::get<std::array<int, 2> ExifFields::*>(fieldSpec.member);
      // Cameras store one speed; a second value of 0 is no value.
      return v[1] == 0 ? Shorts(fieldSpec.tag, {v[0]}) : Shorts(fieldSpec.tag, {v[0], v[1]});
    }
    case Kind::WideText: return WideText(fieldSpec.tag, f.*std::get<std::u16string ExifFields::*>(fieldSpec.member));
  }
  return {};
}

std::vector<ExifEntry> TableEntries(Where directory, const ExifFields& f) {
  std::vector<ExifEntry> entries;
  for (const FieldSpec& fieldSpec : FieldTable())
    if (fieldSpec.directory == directory && Wanted(fieldSpec, f)) entries.push_back(EntryFor(fieldSpec, f));
  return entries;
}

// Writes to a stream with every position checked against 32-bit offsets.
class DirectoryWriter {
 public:
  DirectoryWriter(image::Stream& stream, std::int64_t base) : stream_(stream), base_(base) {}

  // A zero-length write succeeds without touching the stream.
  bool Put(const void* data, std::size_t n) { return n == 0 || stream_.WriteAll(data, n); }
  // Evenness is measured from base, so values and directories start on word boundaries as TIFF
  // offsets expect.
  bool PadEven() {
    const std::uint8_t zero = 0;
    return (stream_.Position() - base_) % 2 == 0 || Put(&zero, 1);
  }
  // Returns none for a position before base or past 32 bits, so no offset is ever truncated.
  std::optional<std::uint32_t> Offset() const {
    const std::int64_t offset = stream_.Position() - base_;
    if (offset < 0 || offset > 0xFFFFFFFFLL) return std::nullopt;
    return std::uint32_t(offset);
  }

  // Out-of-line values first, then the sorted directory; its offset, or
  // none when the stream failed.
  std::optional<std::uint32_t> Write(std::vector<ExifEntry> entries) {
    // Directory entries must be in ascending tag order, and callers append in table order, so
    // sorting comes first.
    std::sort(entries.begin(), entries.end(), [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
    // Layout: a 2-byte count, 12 bytes per entry, then 4 zero bytes as the next-directory offset,
    // so no directory follows.
    std::vector<std::uint8_t> raw(2 + entries.size() * kEntrySize + 4, 0);
    image::PutU16LE(raw.data(), std::uint32_t(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ExifEntry& e = entries[i];
      std::uint8_t* p = raw.data() + 2 + i * kEntrySize;
      image::PutU16LE(p, e.tag);
      image::PutU16LE(p + 2, e.type);
      image::PutU32LE(p + 4, e.count);
      // Values of four bytes or fewer go into the entry itself, left-justified and zero-filled.
      if (e.bytes.size() <= 4) {
        std::copy(e.bytes.begin(), e.bytes.end(), p + 8);
        continue;
      }
      if (!PadEven()) return std::nullopt;
      const auto offset = Offset();
      if (!offset || !Put(e.bytes.data(), e.bytes.size())) return std::nullopt;
      image::PutU32LE(p + 8, *offset);
    }
    if (!PadEven()) return std::nullopt;
    const auto position = Offset();
    if (!position || !Put(raw.data(), raw.size())) return std::nullopt;
    return position;
  }

 private:
  image::Stream& stream_;
  std::int64_t base_;
};

// Returns an empty entry (tag 0) when there is nothing to write and none on a stream failure. The
// position is taken before rebuilding so that MakerNoteForFile can turn the note's offsets into
// file offsets.
std::optional<ExifEntry> MakerNoteEntry(DirectoryWriter& out, const IOParams& params) {
  if (params.ExifMakerNote.empty()) return ExifEntry{};
  if (!out.PadEven()) return std::nullopt;
  const auto position = out.Offset();
  if (!position) return std::nullopt;
  const std::vector<std::uint8_t> note = MakerNoteForFile(params.ExifMakerNote, *position);
  if (note.empty()) return ExifEntry{};
  if (!out.Put(note.data(), note.size())) return std::nullopt;
  ExifEntry e{kMakerNote, kUndefined, std::uint32_t(note.size()), std::vector<std::uint8_t>(4)};
  // The note is placed already: four bytes keep it out of Write's
  // out-of-line pass, and they are its offset.
  image::PutU32LE(e.bytes.data(), *position);
  return e;
}

// Carried bytes are already little-endian, so they are copied unchanged.
std::vector<ExifEntry> OtherEntries(Where directory, const IOParams& params) {
  std::vector<ExifEntry> entries;
  for (const auto& other : params.ExifOtherTags)
    if (other.directory == std::uint8_t(directory)) entries.push_back({other.tag, other.type, other.count, other.bytes});
  return entries;
}

// The comment as stored, while its fields still say what it said.
bool UserCommentAsStored(const IOParams& params) {
  // The stored bytes are trimmed and split the same way the reader did. If the result still equals
  // the fields, the raw entry is kept with its exact code and padding; otherwise it is rebuilt.
  const auto stored = std::find_if(params.ExifOtherTags.begin(), params.ExifOtherTags.end(), [](const auto& other) {
    return other.directory == std::uint8_t(Where::Exif) && other.tag == kUserComment;
  });
  if (stored == params.ExifOtherTags.end()) return false;
  std::string text(stored->bytes.begin(), stored->bytes.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return SplitUserComment(text) == std::pair(params.ExifUserCommentCode, params.ExifUserComment);
}

std::vector<ExifEntry> ExifDirectoryEntries(const IOParams& params) {
  std::vector<ExifEntry> entries = TableEntries(Where::Exif, params);
  const bool commentAsStored = UserCommentAsStored(params);
  for (ExifEntry& e : OtherEntries(Where::Exif, params))
    if (commentAsStored || e.tag != kUserComment) entries.push_back(std::move(e));
  if (!commentAsStored && (!params.ExifUserCommentCode.empty() || !params.ExifUserComment.empty())) {
    // Readers find the text behind an 8-byte character code; a short code
    // is padded so that the text stays where they look.
    std::string text = params.ExifUserCommentCode;
    // For example, the code "ASCII" becomes "ASCII\0\0\0" and the text follows at byte 8. A code
    // longer than eight bytes is cut.
    text.resize(8, '\0');
    text += params.ExifUserComment;
    ExifEntry e{kUserComment, kUndefined, std::uint32_t(text.size()), std::vector<std::uint8_t>(text.begin(), text.end())};
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<ExifEntry> GpsDirectoryEntries(const IOParams& params) {
  std::vector<ExifEntry> entries = TableEntries(Where::Gps, params);
  const std::vector<ExifEntry> others = OtherEntries(Where::Gps, params);
  entries.insert(entries.end(), others.begin(), others.end());
  // Always four bytes. "2.3" gives 2,3,0,0, a part that is not a number gives 0 through atoi, and
  // values are clamped to 0..255.
  ExifEntry version{kGpsVersionId, kByte, 4, std::vector<std::uint8_t>(4, 0)};
  std::size_t start = 0;
  // The start check stops the loop when the string ends in a dot.
  for (std::size_t i = 0; i < 4 && start <= params.ExifGPSVersionID.size(); ++i) {
    const std::size_t dot = params.ExifGPSVersionID.find('.', start);
    const std::string part = params.ExifGPSVersionID.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    version.bytes[i] = std::uint8_t(std::clamp(std::atoi(part.c_str()), 0, 255));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  entries.push_back(std::move(version));
  if (!params.ExifGPSAltitudeRef.empty()) {
    ExifEntry altitudeRef{kGpsAltitudeRef, kByte, 1,
                          {std::uint8_t(std::clamp(std::atoi(params.ExifGPSAltitudeRef.c_str()), 0, 255))}};
    entries.push_back(std::move(altitudeRef));
  }
  return entries;
}

}  // namespace

// Does the reverse of MakerNoteFromFile: it reads the little-endian block, keeps inline entries,
// and keeps out-of-line entries only when their data is under kMakerNoteDataLimit and lies within
// the note. For example, at position 1000 a value at block offset 26 gets offset 1026.
std::vector<std::uint8_t> MakerNoteForFile(std::span<const std::uint8_t> note, std::uint32_t position) {
  if (note.size() < 2) return {};
  // The count is limited to what the note's size can hold, so a bad count cannot read past it.
  const std::size_t count = std::min<std::size_t>(image::GetU16LE(note.data()), (note.size() - 2) / kEntrySize);
  std::vector<std::array<std::uint8_t, kEntrySize>> kept;
  std::vector<std::pair<std::size_t, std::span<const std::uint8_t>>> data;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, kEntrySize> e{};
    std::copy_n(note.data() + 2 + i * kEntrySize, kEntrySize, e.begin());
    const std::uint64_t bytes = std::uint64_t(image::GetU32LE(e.data() + 4)) * TypeSize(image::GetU16LE(e.data() + 2));
    if (bytes > 4) {
      const std::uint64_t at = image::GetU32LE(e.data() + 8);
      if (bytes >= kMakerNoteDataLimit || !image::FitsWithin(at, bytes, note.size())) continue;
      data.emplace_back(kept.size(), note.subspan(std::size_t(at), std::size_t(bytes)));
    }
    kept.push_back(e);
  }
  // With no entries kept, no maker note entry is written.
  if (kept.empty()) return {};
  std::vector<std::uint8_t> block(2 + kept.size() * kEntrySize);
  image::PutU16LE(block.data(), std::uint32_t(kept.size()));
  for (auto& [index, bytes] : data) {
    if (block.size() % 2) block.push_back(0);
    image::PutU32LE(kept[index].data() + 8, std::uint32_t(std::uint64_t(position) + block.size()));
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    std::copy(kept[i].begin(), kept[i].end(), block.begin() + std::ptrdiff_t(2 + i * kEntrySize));
  return block;
}

// Returns the image directory's text and wide-text entries for a caller writing its own TIFF
// directory.
std::vector<ExifEntry> ImageDirectoryTexts(const IOParams& params) {
  std::vector<ExifEntry> entries;
  for (const FieldSpec& fieldSpec : FieldTable()) {
    const bool text = fieldSpec.kind == Kind::Text || fieldSpec.kind == Kind::WideText;
    // The description is the TIFF writer's own (TiffImageDescription).
    if (fieldSpec.directory == Where::Ifd0 && text && fieldSpec.tag != 270 && Wanted(fieldSpec, params))
      entries.push_back(EntryFor(fieldSpec, params));
  }
  return entries;
}

// The maker note bytes, the interoperability directory, the EXIF directory and the GPS directory
// are written in that order, each before the pointer to it is known. The image directory entries
// are returned unwritten, and any stream failure gives none.
std::optional<std::vector<ExifEntry>> WriteExifDirectories(image::Stream& stream, std::int64_t base,
                                                           const IOParams& params) {
  DirectoryWriter out(stream, base);
  std::vector<ExifEntry> ifd0 = TableEntries(Where::Ifd0, params);
  if (params.ExifXResolution() != 0) ifd0.push_back(WholeRational(kXResolution, params.ExifXResolution()));
  if (params.ExifYResolution() != 0) ifd0.push_back(WholeRational(kYResolution, params.ExifYResolution()));
  // Orientation 1 is what a reader assumes: written when the source had the
  // tag or the picture is turned.
  if (params.ExifOrientation != 0 || params.TiffOrientation != 1)
    ifd0.push_back(Shorts(kOrientation, {params.TiffOrientation}));
  // The unit is always 2 (inches), whatever ExifResolutionUnit held.
  ifd0.push_back(Shorts(kResolutionUnit, {2}));

  // The EXIF entries are built before the maker note bytes are written, and the note's entry is
  // appended afterward.
  std::vector<ExifEntry> exifEntries = ExifDirectoryEntries(params);
  const auto makerNote = MakerNoteEntry(out, params);
  if (!makerNote) return std::nullopt;
  const bool hasNote = makerNote->tag != 0;
  if (hasNote) exifEntries.push_back(*makerNote);
  // The interoperability directory is written before the EXIF directory so that its offset can go
  // into an EXIF entry.
  if (std::vector<ExifEntry> interop = OtherEntries(Where::Interop, params); !interop.empty()) {
    const auto interopOffset = out.Write(std::move(interop));
    if (!interopOffset) return std::nullopt;
    exifEntries.push_back(Long(kInteropIfd, *interopOffset));
  }
  // A directory of no entries is no directory to libtiff: none is written.
  if (!exifEntries.empty()) {
    const auto exifOffset = out.Write(std::move(exifEntries));
    if (!exifOffset) return std::nullopt;
    ifd0.push_back(Long(kExifIfd, *exifOffset));
  }
  if (!params.ExifGPSVersionID.empty()) {
    const auto gpsOffset = out.Write(GpsDirectoryEntries(params));
    if (!gpsOffset) return std::nullopt;
    ifd0.push_back(Long(kGpsIfd, *gpsOffset));
  }
  return ifd0;
}

// Only "Exif" and one zero byte are checked, so the sixth header byte may be anything.
bool IsExifPayload(std::span<const std::uint8_t> payload) {
  return payload.size() >= 5 && std::equal(kExifHeader.begin(), kExifHeader.begin() + 5, payload.begin());
}

// Writes "Exif\0\0", then a little-endian TIFF header with a zero image-directory offset, with
// offsets counted from byte 6. The sub-directories go first and the image directory last.
std::vector<std::uint8_t> BuildPlainExifPayload(const IOParams& params) {
  image::MemoryStream out;
  const std::int64_t base = std::int64_t(kExifHeader.size());
  const std::uint8_t head[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0, 0, 0, 0};
  if (!out.WriteAll(head, sizeof head)) return {};
  auto entries = WriteExifDirectories(out, base, params);
  if (!entries) return {};
  // The image directory's own out-of-line values, then the directory.
  DirectoryWriter writer(out, base);
  const auto ifd0 = writer.Write(std::move(*entries));
  if (!ifd0) return {};
  std::vector<std::uint8_t> payload = out.TakeBytes();
  // The image directory's offset goes into the header's offset field at base + 4, byte 10 of the
  // payload.
  image::PutU32LE(payload.data() + base + 4, *ifd0);
  return payload;
}

}  // namespace lumastamp::formats::metadata
