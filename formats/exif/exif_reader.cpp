// Reading EXIF fields out of TIFF directories. Everything here may come
// from a hostile file: sizes are computed in 64 bits and checked against the
// stream before anything is allocated or read, and only the two
// sub-directories named by the image directory are followed, so a directory
// that points into itself cannot make the walk loop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "formats/exif/exif.h"
#include "formats/exif/exif_layout.h"

namespace lumastamp::formats::exif {

namespace detail {

using namespace tiff::detail;

std::uint16_t Ifd::U16(const std::uint8_t* p) const { return little_ ? image::GetU16LE(p) : image::GetU16BE(p); }
std::uint32_t Ifd::U32(const std::uint8_t* p) const { return little_ ? image::GetU32LE(p) : image::GetU32BE(p); }

// Reads the count at base_ + offset, then as many entries as both the count and the remaining
// stream allow. Only an unreadable count fails. Old entries are dropped first, so pointers from
// Find do not survive a reload.
bool Ifd::Load(std::uint32_t offset) {
  entries_.clear();
  next_ = 0;
  const std::int64_t position = base_ + std::int64_t(offset);
  const std::int64_t size = stream_.Size();
  std::uint8_t raw[kEntrySize];
  if (position < base_ || position + 2 > size || !stream_.Seek(position) || !stream_.ReadExact(raw, 2)) return false;
  const std::uint16_t count = U16(raw);
  // A count of 500 with room for three entries reserves and reads three, so the file's count alone
  // never sizes the allocation.
  const std::int64_t fit = std::min<std::int64_t>(count, (size - position - 2) / kEntrySize);
  entries_.reserve(std::size_t(fit));
  for (std::int64_t i = 0; i < fit; ++i) {
    if (!stream_.ReadExact(raw, kEntrySize)) break;
    IfdEntry e;
    e.tag = U16(raw);
    e.type = U16(raw + 2);
    e.count = U32(raw + 4);
    std::copy(raw + 8, raw + 12, e.value.begin());
    entries_.push_back(e);
  }
  // The next offset follows the last declared entry, so it is read only when all of them were
  // present; otherwise next_ stays 0.
  if (fit == count && stream_.ReadExact(raw, 4)) next_ = U32(raw);
  return true;
}

// The first entry with the tag wins; later duplicates are never returned.
const IfdEntry* Ifd::Find(std::uint16_t tag) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const IfdEntry& e) { return e.tag == tag; });
  return it == entries_.end() ? nullptr : &*it;
}

// Returns the entry's whole array as raw bytes in file order. The 64-bit size cannot wrap, and it
// is checked against `limit` and the stream before anything is allocated. Unknown types (element
// size 0) and oversize arrays give nothing; count 0 gives an empty vector.
std::optional<std::vector<std::uint8_t>> Ifd::Value(const IfdEntry& entry, std::uint64_t limit) const {
  const std::uint64_t bytes = std::uint64_t(entry.count) * TypeSize(entry.type);
  if (TypeSize(entry.type) == 0 || bytes > limit) return std::nullopt;
  // Four bytes or fewer sit in the entry itself, for example two SHORTs; longer data lies at the
  // offset stored there, relative to base_.
  if (bytes <= 4) return std::vector<std::uint8_t>(entry.value.begin(), entry.value.begin() + std::ptrdiff_t(bytes));
  const std::int64_t position = base_ + std::int64_t(U32(entry.value.data()));
  const std::int64_t size = stream_.Size();
  // Testing position > size first keeps size - position non-negative before the unsigned
  // comparison.
  if (position < base_ || position > size || bytes > std::uint64_t(size - position)) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  if (!stream_.Seek(position) || !stream_.ReadExact(out.data(), out.size())) return std::nullopt;
  return out;
}

// Returns the first element only, read from the inline field. Unsigned LONGs up to 4294967295 stay
// positive in the 64-bit result; signed types sign-extend, so SSHORT 0xFFFF gives -1.
std::optional<std::int64_t> Ifd::Integer(const IfdEntry& entry) const {
  if (entry.count == 0) return std::nullopt;
  const std::uint8_t* v = entry.value.data();
  switch (entry.type) {
    case kByte:
    case kUndefined: return v[0];
    case kSByte: return std::int8_t(v[0]);
    case kShort: return U16(v);
    case kSShort: return std::int16_t(U16(v));
    case kLong:
    case kIfd: return U32(v);
    case kSLong: return std::int32_t(U32(v));
    default: return std::nullopt;
  }
}

// Returns element `index` as a double, or 0 when the index is past the count, the type is not one
// handled below, or the data cannot be read. Integer types go through Value; rationals are read
// pair by pair from the stream.
double Ifd::Real(const IfdEntry& entry, std::uint32_t index) const {
  if (index >= entry.count) return 0;
  if (entry.type != kRational && entry.type != kSRational) {
    const auto values = Value(entry, 4 * std::uint64_t(index + 1) + 4);
    if (!values) return 0;
    // Value returned count elements and index < count, so this element lies wholly inside the
    // buffer.
    const std::size_t at = std::size_t(index) * TypeSize(entry.type);
    switch (entry.type) {
      case kByte: return (*values)[at];
      case kShort: return U16(values->data() + at);
      case kSShort: return std::int16_t(U16(values->data() + at));
      case kLong: return U32(values->data() + at);
      case kSLong: return std::int32_t(U32(values->data() + at));
      default: return 0;
    }
  }
  // A rational never fits inline, so the value field is an offset and element `index` starts 8 *
  // index bytes past it.
  const std::int64_t position = base_ + std::int64_t(U32(entry.value.data())) + 8 * std::int64_t(index);
  std::uint8_t raw[8];
  if (position < base_ || position + 8 > stream_.Size() || !stream_.Seek(position) || !stream_.ReadExact(raw, 8))
    return 0;
  double numerator = U32(raw), denominator = U32(raw + 4);
  if (entry.type == kSRational) {
    numerator = std::int32_t(U32(raw));
    denominator = std::int32_t(U32(raw + 4));
  }
  // A zero denominator counts as 1: 300/0 gives 300 rather than infinity, and SRATIONAL -1/2 gives
  // -0.5.
  return numerator / (denominator == 0 ? 1 : denominator);
}

}  // namespace detail

namespace {

using namespace detail;
using image::ExifFields;
using image::IOParams;
using tiff::detail::TypeSize;

bool IsByteType(std::uint16_t type) { return TypeSize(type) == 1; }

// Entries of the wrong type, too long or unreadable give an empty string. Trailing NULs are
// stripped but inner ones are kept, so A, NUL, B, NUL, NUL becomes A, NUL, B.
std::string TextOf(const Ifd& ifd, const IfdEntry& e) {
  if (!IsByteType(e.type) || e.count > kMaxTextLength) return {};
  const auto bytes = ifd.Value(e, kMaxTextLength);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Reference letters and version numbers keep their bytes exactly, padding
// zeros included, so that they are written back as they came.
std::string EntryTextOf(const IfdEntry& e) {
  // Only inline values qualify, at most four bytes; a count of 2 holding N and a NUL keeps both
  // bytes.
  if (!IsByteType(e.type) || e.count > 4) return {};
  return std::string(e.value.begin(), e.value.begin() + std::ptrdiff_t(e.count));
}

// Reads the bytes as UTF-16 little-endian whatever the file's order, stopping at the first zero
// unit; an odd last byte is dropped. Bytes 41 00 42 00 00 00 give AB.
std::u16string WideTextOf(const Ifd& ifd, const IfdEntry& e) {
  if (!IsByteType(e.type) || e.count > kMaxTextLength) return {};
  const auto bytes = ifd.Value(e, kMaxTextLength);
  if (!bytes) return {};
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const auto unit = char16_t(image::GetU16LE(bytes->data() + i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// Where int is 32 bits, an unsigned LONG of 4000000000 becomes the largest int.
int ClampToInt(std::int64_t v) {
  return int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The variant must hold the member pointer matching the kind, or std::get throws. Text kinds
// overwrite the field even with an empty string, and Real writes 0 on failure; Integer and
// Integers leave the field unchanged.
void ReadField(const Ifd& ifd, const IfdEntry& e, const FieldSpec& fieldSpec, ExifFields& fields) {
  switch (fieldSpec.kind) {
    case Kind::Text: fields.*std::get<std::string ExifFields::*>(fieldSpec.member) = TextOf(ifd, e); break;
    case Kind::EntryText: fields.*std::get<std::string ExifFields::*>(fieldSpec.member) = EntryTextOf(e); break;
    case Kind::WideText: fields.*std::get<std::u16string ExifFields::*>(fieldSpec.member) = WideTextOf(ifd, e); break;
    case Kind::Integer:
      if (const auto v = ifd.Integer(e)) fields.*std::get<int ExifFields::*>(fieldSpec.member) = ClampToInt(*v);
      break;
    case Kind::Real: fields.*std::get<double ExifFields::*>(fieldSpec.member) = ifd.Real(e, 0); break;
    case Kind::Reals: {
      const std::span<double> out = detail::Reals(fields, std::get<RealArray>(fieldSpec.member));
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = ifd.Real(e, std::uint32_t(i));
      break;
    }
    case Kind::Integers: {
      auto& out = fields.*std::get<std::array<int, 2> ExifFields::*>(fieldSpec.member);
      // Only SHORT or LONG arrays of at most 16 bytes are used. One element sets only out[0], and
      // a five-element LONG array (20 bytes) leaves the pair untouched.
      const auto bytes = ifd.Value(e, 16);
      if (!bytes || (e.type != kShort && e.type != kLong)) break;
      const std::size_t step = TypeSize(e.type);
      for (std::size_t i = 0; i < out.size() && (i + 1) * step <= bytes->size(); ++i)
        out[i] = ClampToInt(step == 2 ? ifd.U16(bytes->data() + i * step) : ifd.U32(bytes->data() + i * step));
      break;
    }
  }
}

void ReadTable(const Ifd& ifd, Directory directory, ExifFields& fields) {
  for (const FieldSpec& fieldSpec : FieldTable()) {
    if (fieldSpec.directory != directory) continue;
    if (const IfdEntry* e = ifd.Find(fieldSpec.tag)) ReadField(ifd, *e, fieldSpec, fields);
  }
}

// A user comment's first eight bytes are its character code and the rest is the comment: ASCII,
// three NULs, then Hello gives the code ASCII plus its NULs and the comment Hello. An empty or
// unreadable comment keeps both earlier values.
void ReadExifDirectory(const Ifd& ifd, IOParams& params) {
  ReadTable(ifd, Directory::Exif, params);
  if (const IfdEntry* e = ifd.Find(kUserComment)) {
    const std::string text = TextOf(ifd, *e);
    if (!text.empty()) {
      params.ExifUserCommentCode = text.substr(0, 8);
      params.ExifUserComment = text.size() > 8 ? text.substr(8) : std::string();
    }
  }
  params.ExifMakerNote.clear();
  if (const IfdEntry* e = ifd.Find(kMakerNote)) {
    if (const auto note = ifd.Value(*e, kMaxTextLength))
      params.ExifMakerNote = MakerNoteFromFile(*note, ifd.Stream(), ifd.Base(), ifd.LittleEndian());
  }
}

void ReadGpsDirectory(const Ifd& ifd, IOParams& params) {
  ReadTable(ifd, Directory::Gps, params);
  if (const IfdEntry* e = ifd.Find(kGpsVersionId)) {
    if (const auto bytes = ifd.Value(*e, 4); bytes && IsByteType(e->type) && !bytes->empty()) {
      std::string text;
      for (std::uint8_t b : *bytes) {
        if (!text.empty()) text += '.';
        text += std::to_string(b);
      }
      params.ExifGPSVersionID = text;
    }
  }
  if (const IfdEntry* e = ifd.Find(kGpsAltitudeRef)) {
    if (const auto v = ifd.Integer(*e)) params.ExifGPSAltitudeRef = std::to_string(*v);
  }
}

// The sub-directory that `tag` of the image directory points to, if any.
std::optional<Ifd> SubDirectory(const Ifd& ifd0, std::uint16_t tag) {
  const IfdEntry* e = ifd0.Find(tag);
  if (!e) return std::nullopt;
  const auto offset = ifd0.Integer(*e);
  // A negative offset (from a signed type), a zero offset or one above 32 bits is refused. The
  // sub-directory's own next pointer is never followed.
  if (!offset || *offset <= 0 || *offset > 0xFFFFFFFF) return std::nullopt;
  Ifd sub(ifd0.Stream(), ifd0.LittleEndian(), ifd0.Base());
  if (!sub.Load(std::uint32_t(*offset))) return std::nullopt;
  return sub;
}

// Reverses each element in place to turn big-endian values little-endian. Rationals are treated as
// two 4-byte halves, one-byte types are untouched, and a trailing partial element is left alone.
// SHORT 12 34 becomes 34 12.
void SwapElements(std::uint8_t* data, std::size_t bytes, std::uint16_t type) {
  std::size_t unit = TypeSize(type);
  if (type == tiff::detail::kRational || type == tiff::detail::kSRational) unit = 4;
  if (unit <= 1) return;
  for (std::size_t i = 0; i + unit <= bytes; i += unit) std::reverse(data + i, data + i + unit);
}

}  // namespace

// Rebuilds a maker note's directory as a self-contained little-endian block: the count, the
// entries, then each out-of-line value at an even offset counted from the block's start. A short
// note or too many entries gives an empty block. A type of 0 or above DOUBLE ends the walk, and an
// entry whose data cannot be read is left out.
std::vector<std::uint8_t> MakerNoteFromFile(std::span<const std::uint8_t> note, image::Stream& stream,
                                            std::int64_t base, bool littleEndian) {
  if (note.size() < 2) return {};
  const Ifd reader(stream, littleEndian, base);  // byte order and bounded reads only
  const std::uint32_t count = reader.U16(note.data());
  if (count > kMakerNoteMaxEntries || note.size() < 2 + std::size_t(count) * kEntrySize) return {};
  std::vector<std::array<std::uint8_t, kEntrySize>> entries;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> data;  // entry index, out-of-line bytes
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = note.data() + 2 + std::size_t(i) * kEntrySize;
    IfdEntry e;
    e.tag = reader.U16(p);
    e.type = reader.U16(p + 2);
    e.count = reader.U32(p + 4);
    std::copy(p + 8, p + 12, e.value.begin());
    if (e.type == 0 || e.type > tiff::detail::kDouble) break;
    const std::uint64_t bytes = std::uint64_t(e.count) * TypeSize(e.type);
    std::array<std::uint8_t, kEntrySize> out{};
    image::PutU16LE(out.data(), e.tag);
    image::PutU16LE(out.data() + 2, e.type);
    image::PutU32LE(out.data() + 4, e.count);
    // Inline values are swapped per element; padding past `bytes` stays as it was.
    if (bytes <= 4) {
      std::copy(e.value.begin(), e.value.end(), out.begin() + 8);
      if (!littleEndian) SwapElements(out.data() + 8, std::size_t(bytes), e.type);
    } else {
      // Data the stream does not hold leaves its entry out.
      auto value = reader.Value(e, kMaxTextLength);
      if (!value) continue;
      if (!littleEndian) SwapElements(value->data(), value->size(), e.type);
      // Keyed by the index the entry will get, so entries skipped earlier do not shift it.
      data.emplace_back(entries.size(), std::move(*value));
    }
    entries.push_back(out);
  }
  std::vector<std::uint8_t> block(2 + entries.size() * kEntrySize);
  image::PutU16LE(block.data(), std::uint32_t(entries.size()));
  for (auto& [index, bytes] : data) {
    // Each value starts on an even offset: a 5-byte value placed at 40 ends at 45, so one zero
    // pads the next start to 46.
    if (block.size() % 2) block.push_back(0);
    image::PutU32LE(entries[index].data() + 8, std::uint32_t(block.size()));
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  // Entries are copied in last, once every data offset has been patched into them.
  for (std::size_t i = 0; i < entries.size(); ++i)
    std::copy(entries[i].begin(), entries[i].end(), block.begin() + std::ptrdiff_t(2 + i * kEntrySize));
  return block;
}

// Loads the image directory and reads its fields, then the Exif and GPS sub-directories it names.
// If the directory cannot be loaded, the default info is returned and params is untouched. Each
// sub-directory flag is set only once that sub-directory loads.
ExifDirectoryInfo ReadExifFields(image::Stream& stream, bool littleEndian, std::int64_t base, std::uint32_t offset,
                                 IOParams& params) {
  ExifDirectoryInfo info;
  Ifd ifd0(stream, littleEndian, base);
  if (!ifd0.Load(offset)) return info;
  info.nextDirectory = ifd0.Next();
  ReadTable(ifd0, Directory::Ifd0, params);
  if (const IfdEntry* e = ifd0.Find(kOrientation)) {
    if (const auto v = ifd0.Integer(*e)) params.ExifOrientation = ClampToInt(*v);
  }
  if (const IfdEntry* e = ifd0.Find(kResolutionUnit)) {
    if (const auto v = ifd0.Integer(*e)) params.ExifResolutionUnit = ClampToInt(*v);
  }
  if (const IfdEntry* e = ifd0.Find(kXResolution)) info.xResolution = ifd0.Real(*e, 0);
  if (const IfdEntry* e = ifd0.Find(kYResolution)) info.yResolution = ifd0.Real(*e, 0);
  if (const auto exif = SubDirectory(ifd0, kExifIfd)) {
    info.exifDirectory = true;
    params.ExifPresent = true;
    ReadExifDirectory(*exif, params);
  }
  if (const auto gps = SubDirectory(ifd0, kGpsIfd)) {
    info.gpsDirectory = true;
    ReadGpsDirectory(*gps, params);
  }
  return info;
}

}  // namespace lumastamp::formats::exif
