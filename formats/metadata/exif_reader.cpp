// Reading EXIF fields out of TIFF directories. Everything here may come
// from a hostile file: sizes are computed in 64 bits and checked against the
// stream before anything is allocated or read, and only the two
// sub-directories named by the image directory are followed, so a directory
// that points into itself cannot make the walk loop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "formats/metadata/exif.h"
#include "formats/metadata/exif_layout.h"

namespace lumastamp::formats::metadata {

namespace {

using namespace detail;
using image::ExifFields;
using image::IOParams;

// Any type with one-byte elements passes, not only ASCII, so BYTE and UNDEFINED entries are read
// as text too.
bool IsByteType(std::uint16_t type) { return TypeSize(type) == 1; }

// Returns empty for a wrong type, an over-long count or an unreadable value. Only trailing zeros
// are trimmed, so "Canon\0\0" becomes "Canon", and a zero in the middle stays in the string.
std::string TextOf(const Directory& ifd, const Entry& e) {
  if (!IsByteType(e.type) || e.count > kMaxTextLength) return {};
  const auto bytes = ifd.Value(e, kMaxTextLength);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Reference letters and version numbers keep their bytes exactly, padding
// zeros included, so that they are written back as they came.
std::string EntryTextOf(const Entry& e) {
  // A count of at most four means the bytes sit in the entry's own value field, so they are taken
  // from e.value without reading the stream. A reference of 'N' with count 2 keeps 'N' and its
  // zero.
  if (!IsByteType(e.type) || e.count > 4) return {};
  return std::string(e.value.begin(), e.value.begin() + std::ptrdiff_t(e.count));
}

// Pairs of bytes are read little-endian whatever the file's byte order. Reading stops at the first
// zero unit, and an odd last byte is ignored.
std::u16string WideTextOf(const Directory& ifd, const Entry& e) {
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

void SwapElements(std::uint8_t* data, std::size_t bytes, std::uint16_t type);
std::optional<Directory> SubDirectory(const Directory& parent, std::uint16_t tag);

// Keeps the entries of `ifd` that no field models, values turned to
// little-endian order. Pointers to other places in the file cannot be
// carried and are left out.
void CarryOtherTags(const Directory& ifd, Where directory, IOParams& params) {
  // The total starts from what earlier directories already carried, so the overall byte limit
  // spans the EXIF, interoperability and GPS directories together.
  std::size_t total = 0;
  for (const auto& other : params.ExifOtherTags) total += other.bytes.size();
  for (const Entry& e : ifd.Entries()) {
    if (params.ExifOtherTags.size() >= kOtherTagMaxEntries) return;
    // Skipped: modelled tags, types TypeSize does not know, IFD pointers, and types past DOUBLE,
    // whose bytes cannot be swapped by element size.
    if (IsModelledTag(directory, e.tag) || TypeSize(e.type) == 0 || e.type == kIfd || e.type > kDouble) continue;
    const bool seen = std::any_of(params.ExifOtherTags.begin(), params.ExifOtherTags.end(), [&](const auto& other) {
      return other.directory == std::uint8_t(directory) && other.tag == e.tag;
    });
    if (seen) continue;  // a directory holds each tag once
    // An entry that would push the total over the limit is skipped, but later, smaller entries may
    // still fit.
    auto bytes = ifd.Value(e, kOtherTagMaxBytes);
    if (!bytes || e.count > kOtherTagMaxBytes || total + bytes->size() > kOtherTagMaxTotal) continue;
    total += bytes->size();
    // Carried bytes are stored little-endian, the order the writer emits, so OtherEntries can copy
    // them out unchanged.
    if (!ifd.LittleEndian()) SwapElements(bytes->data(), bytes->size(), e.type);
    params.ExifOtherTags.push_back(
        {std::uint8_t(directory), e.tag, e.type, std::uint32_t(e.count), std::move(*bytes)});
  }
}

// For example, a LONG of 4294967295 becomes INT_MAX rather than wrapping to a negative int.
int ClampToInt(std::int64_t v) {
  return int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// std::get must match the member alternative, which the table helpers guarantee by kind. Text
// kinds overwrite the field with empty on failure, while Integer leaves it untouched when no
// integer can be read.
void ReadField(const Directory& ifd, const Entry& e, const FieldSpec& fieldSpec, ExifFields& fields) {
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
      // Only SHORT or LONG data is used. Reading stops after two values or when the bytes run out,
      // so a single SHORT sets only out[0] and leaves out[1] as it was.
      const auto bytes = ifd.Value(e, 16);
      if (!bytes || (e.type != kShort && e.type != kLong)) break;
      const std::size_t step = TypeSize(e.type);
      for (std::size_t i = 0; i < out.size() && (i + 1) * step <= bytes->size(); ++i)
        out[i] = ClampToInt(step == 2 ? ifd.U16(bytes->data() + i * step) : ifd.U32(bytes->data() + i * step));
      break;
    }
  }
}

// Each tag found is recorded, even one holding a default value, in ExifTagsRead. The writer
// binary-searches that list to write back what the source had.
void ReadTable(const Directory& ifd, Where directory, ExifFields& fields) {
  for (const FieldSpec& fieldSpec : FieldTable()) {
    if (fieldSpec.directory != directory) continue;
    if (const Entry* e = ifd.Find(fieldSpec.tag)) {
      ReadField(ifd, *e, fieldSpec, fields);
      const std::uint32_t key = TagKey(directory, fieldSpec.tag);
      // Inserting at lower_bound, and only when the key is absent, keeps the list sorted and free
      // of duplicates for std::binary_search.
      const auto at = std::lower_bound(fields.ExifTagsRead.begin(), fields.ExifTagsRead.end(), key);
      if (at == fields.ExifTagsRead.end() || *at != key) fields.ExifTagsRead.insert(at, key);
    }
  }
}

// The user comment is split into an eight-byte code and text here and is also carried raw by
// CarryOtherTags, since it is not modelled. The writer compares the two to choose between them.
void ReadExifDirectory(const Directory& ifd, IOParams& params) {
  ReadTable(ifd, Where::Exif, params);
  if (const Entry* e = ifd.Find(kUserComment)) {
    const auto [code, comment] = SplitUserComment(TextOf(ifd, *e));
    params.ExifUserCommentCode = code;
    params.ExifUserComment = comment;
  }
  // Clearing first means a maker note from an earlier read does not survive into an image that has
  // none.
  params.ExifMakerNote.clear();
  if (const Entry* e = ifd.Find(kMakerNote)) {
    // The note is rewritten as a self-contained little-endian block whose offsets count from its
    // own start.
    if (const auto note = ifd.Value(*e, kMaxTextLength))
      params.ExifMakerNote = MakerNoteFromFile(*note, ifd.Stream(), ifd.Base(), ifd.LittleEndian());
  }
  CarryOtherTags(ifd, Where::Exif, params);
  // The interoperability directory is followed only from the EXIF directory, and all of its
  // entries are carried as stored.
  if (const auto interop = SubDirectory(ifd, kInteropIfd)) CarryOtherTags(*interop, Where::Interop, params);
}

void ReadGpsDirectory(const Directory& ifd, IOParams& params) {
  ReadTable(ifd, Where::Gps, params);
  CarryOtherTags(ifd, Where::Gps, params);
  if (const Entry* e = ifd.Find(kGpsVersionId)) {
    if (const auto bytes = ifd.Value(*e, 4); bytes && IsByteType(e->type) && !bytes->empty()) {
      std::string text;
      for (std::uint8_t b : *bytes) {
        if (!text.empty()) text += '.';
        text += std::to_string(b);
      }
      params.ExifGPSVersionID = text;
    }
  }
  if (const Entry* e = ifd.Find(kGpsAltitudeRef)) {
    if (const auto v = ifd.Integer(*e)) params.ExifGPSAltitudeRef = std::to_string(*v);
  }
}

// The sub-directory that `tag` of `parent` points to, if any.
std::optional<Directory> SubDirectory(const Directory& parent, std::uint16_t tag) {
  // Only offsets from 1 to 0xFFFFFFFF are tried. The new directory shares the parent's stream,
  // byte order and base, so its offsets count from the same TIFF header.
  const Entry* e = parent.Find(tag);
  if (!e) return std::nullopt;
  const auto offset = parent.Integer(*e);
  if (!offset || *offset <= 0 || *offset > 0xFFFFFFFF) return std::nullopt;
  Directory sub(parent.Stream(), parent.LittleEndian(), parent.Base());
  if (!sub.Load(std::uint32_t(*offset))) return std::nullopt;
  return sub;
}

// Rationals are swapped as two 4-byte halves because each is a numerator and denominator pair.
// One-byte types are left alone, and a trailing partial element is untouched.
void SwapElements(std::uint8_t* data, std::size_t bytes, std::uint16_t type) {
  std::size_t unit = TypeSize(type);
  if (type == kRational || type == kSRational) unit = 4;
  if (unit <= 1) return;
  for (std::size_t i = 0; i + unit <= bytes; i += unit) std::reverse(data + i, data + i + unit);
}

}  // namespace

// Parses the note as a directory in the file's byte order: a 2-byte count, then 12-byte entries.
// Out-of-line values are appended after the entries at even offsets from the block's start, and
// MakerNoteForFile later adds the file position to them.
std::vector<std::uint8_t> MakerNoteFromFile(std::span<const std::uint8_t> note, image::Stream& stream,
                                            std::int64_t base, bool littleEndian) {
  if (note.size() < 2) return {};
  const Directory reader(stream, littleEndian, base);  // byte order and bounded reads only
  const std::uint32_t count = reader.U16(note.data());
  // Counts over kMakerNoteMaxEntries, or notes too short to hold their entries, give an empty
  // result and so no maker note.
  if (count > kMakerNoteMaxEntries || note.size() < 2 + std::size_t(count) * kEntrySize) return {};
  std::vector<std::array<std::uint8_t, kEntrySize>> entries;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> data;  // entry index, out-of-line bytes
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = note.data() + 2 + std::size_t(i) * kEntrySize;
    Entry e;
    e.tag = reader.U16(p);
    e.type = reader.U16(p + 2);
    e.count = reader.U32(p + 4);
    std::copy(p + 8, p + 12, e.value.begin());
    // An unknown type ends the scan, and the entries taken so far are kept.
    if (e.type == 0 || e.type > kDouble) break;
    const std::uint64_t bytes = std::uint64_t(e.count) * TypeSize(e.type);
    std::array<std::uint8_t, kEntrySize> out{};
    image::PutU16LE(out.data(), e.tag);
    image::PutU16LE(out.data() + 2, e.type);
    image::PutU32LE(out.data() + 4, e.count);
    if (bytes <= 4) {
      std::copy_n(e.value.begin(), 4, out.begin() + 8);  // classic TIFF: 4 bytes in the entry
      if (!littleEndian) SwapElements(out.data() + 8, std::size_t(bytes), e.type);
    } else {
      // Data the stream does not hold leaves its entry out.
      auto value = reader.Value(e, kMaxTextLength);
      // An entry whose data cannot be read is dropped, and its slot is never added.
      if (!value) continue;
      if (!littleEndian) SwapElements(value->data(), value->size(), e.type);
      data.emplace_back(entries.size(), std::move(*value));
    }
    entries.push_back(out);
  }
  // The header and entry slots come first. Each value is appended and its offset patched in before
  // the entries are copied over the slots. With two entries the slots end at 26, so a 10-byte
  // value gets offset 26.
  std::vector<std::uint8_t> block(2 + entries.size() * kEntrySize);
  image::PutU16LE(block.data(), std::uint32_t(entries.size()));
  for (auto& [index, bytes] : data) {
    if (block.size() % 2) block.push_back(0);
    image::PutU32LE(entries[index].data() + 8, std::uint32_t(block.size()));
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    std::copy(entries[i].begin(), entries[i].end(), block.begin() + std::ptrdiff_t(2 + i * kEntrySize));
  return block;
}

ExifDirectoryInfo ReadExifFields(image::Stream& stream, bool littleEndian, std::int64_t base, std::uint32_t offset,
                                 IOParams& params) {
  ExifDirectoryInfo info;
  params.ExifOtherTags.clear();
  Directory ifd0(stream, littleEndian, base);
  if (!ifd0.Load(offset)) return info;
  // The next-directory offset is truncated to 32 bits.
  info.nextDirectory = std::uint32_t(ifd0.Next());
  ReadTable(ifd0, Where::Ifd0, params);
  if (const Entry* e = ifd0.Find(kOrientation)) {
    if (const auto v = ifd0.Integer(*e)) params.ExifOrientation = ClampToInt(*v);
  }
  if (const Entry* e = ifd0.Find(kResolutionUnit)) {
    if (const auto v = ifd0.Integer(*e)) params.ExifResolutionUnit = ClampToInt(*v);
  }
  // Resolutions go to info for the caller rather than into params.
  if (const Entry* e = ifd0.Find(kXResolution)) info.xResolution = ifd0.Real(*e, 0);
  if (const Entry* e = ifd0.Find(kYResolution)) info.yResolution = ifd0.Real(*e, 0);
  if (const auto exif = SubDirectory(ifd0, kExifIfd)) {
    info.exifDirectory = true;
    params.ExifPresent = true;
    ReadExifDirectory(*exif, params);
  }
  if (const auto gps = SubDirectory(ifd0, kGpsIfd)) {
    info.gpsDirectory = true;
    // A position alone is EXIF metadata too, and is written back with it.
    params.ExifPresent = true;
    ReadGpsDirectory(*gps, params);
  }
  return info;
}

// For example, "ASCII\0\0\0Hello" gives the code "ASCII\0\0\0" and the text "Hello". Input of
// eight bytes or fewer is all code and no text.
std::pair<std::string, std::string> SplitUserComment(const std::string& text) {
  if (text.empty()) return {};
  return {text.substr(0, 8), text.size() > 8 ? text.substr(8) : std::string()};
}

void CopyExif(const IOParams& from, IOParams& to) {
  // The whole ExifFields part of IOParams is copied, including the carried tags and the read-tag
  // list.
  static_cast<image::ExifFields&>(to) = static_cast<const image::ExifFields&>(from);
  // A resolution of zero means none, which leaves the target's own value in place.
  if (from.ExifXResolution() != 0) to.SetExifXResolution(from.ExifXResolution());
  if (from.ExifYResolution() != 0) to.SetExifYResolution(from.ExifYResolution());
  // Only orientations 1 to 8 are applied to the TIFF orientation.
  if (from.ExifOrientation >= 1 && from.ExifOrientation <= 8) to.TiffOrientation = from.ExifOrientation;
}

}  // namespace lumastamp::formats::metadata
