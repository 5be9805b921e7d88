/*
 * Reads classic and BigTIFF image file directories from an image::Stream, with every file offset
 * taken relative to a base position. ReadHeader finds the byte order, the variant and the first
 * directory offset, and WalkChain follows the next-directory links from there. Directory::Load
 * reads one directory's entries. The accessors then find a tag and read its value either from the
 * entry's own value field or from the offset it holds. Sizes and offsets are checked against the
 * stream size before bytes are read, and a failure yields a fallback, an empty value or none.
 */
#include "formats/metadata/tiff_directory.h"

#include <algorithm>
#include <set>

#include "image/size_guard.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

std::uint16_t Directory::U16(const std::uint8_t* p) const {
  return little_ ? image::GetU16LE(p) : image::GetU16BE(p);
}
std::uint32_t Directory::U32(const std::uint8_t* p) const {
  return little_ ? image::GetU32LE(p) : image::GetU32BE(p);
}
std::uint64_t Directory::U64(const std::uint8_t* p) const {
  // Both halves are read in the directory's byte order; in little-endian files the first word is
  // the low half.
  const std::uint64_t first = U32(p), second = U32(p + 4);
  return little_ ? first | second << 32 : first << 32 | second;
}

namespace {

// A position in the stream for an offset from the file, or none when the
// offset cannot be one.
std::optional<std::int64_t> PositionOf(std::int64_t base, std::uint64_t offset, std::int64_t size) {
  // Only the offset itself is checked against the stream size; callers check the base-adjusted
  // position and the value length.
  if (!image::FitsWithin(offset, 0, std::uint64_t(std::max<std::int64_t>(size, 0)))) return std::nullopt;
  return base + std::int64_t(offset);
}

}  // namespace

std::uint64_t Directory::ValueSize(const Entry& entry) {
  const std::uint64_t unit = TypeSize(entry.type);
  // The size saturates instead of wrapping, so a huge count never compares as small. An unknown
  // type has unit 0 and gives size 0.
  if (unit != 0 && entry.count > UINT64_MAX / unit) return UINT64_MAX;
  return entry.count * unit;
}

bool Directory::Load(std::uint64_t offset) {
  // State is cleared first, so a failed load leaves no entries, next_ 0 and complete_ false.
  entries_.clear();
  next_ = 0;
  complete_ = false;
  const auto at = PositionOf(base_, offset, stream_.Size());
  if (!at) return false;
  const std::int64_t position = *at;
  position_ = position;
  const std::int64_t countSize = big_ ? 8 : 2;
  const std::uint32_t entrySize = big_ ? kBigEntrySize : kEntrySize;
  std::uint8_t countBytes[8];
  if (!stream_.Seek(position) || !stream_.ReadExact(countBytes, std::size_t(countSize))) return false;
  const std::uint64_t count = big_ ? U64(countBytes) : U16(countBytes);
  // Only as many entries as the bytes after the count can hold are read: a count of 100 with 600
  // bytes left and 12-byte entries reads 50.
  const std::int64_t room = std::max<std::int64_t>(0, stream_.Size() - position - countSize);
  const std::size_t fit = std::size_t(std::min<std::uint64_t>(count, std::uint64_t(room / entrySize)));
  std::vector<std::uint8_t> raw(fit * entrySize);
  if (!raw.empty() && !stream_.ReadExact(raw.data(), raw.size())) return false;
  entries_.reserve(fit);
  for (std::size_t i = 0; i < fit; ++i) {
    const std::uint8_t* p = raw.data() + i * entrySize;
    Entry e;
    e.position = position + countSize + std::int64_t(i * entrySize);
    e.tag = U16(p);
    e.type = U16(p + 2);
    if (big_) {
      e.count = U64(p + 4);
      // BigTIFF entries have an 8-byte count and an 8-byte value field at byte 12; classic entries
      // have a 4-byte count and a 4-byte value field at byte 8.
      std::copy(p + 12, p + 20, e.value.begin());
    } else {
      e.count = U32(p + 4);
      std::copy(p + 8, p + 12, e.value.begin());
    }
    entries_.push_back(e);
  }
  const std::size_t linkSize = big_ ? 8 : 4;
  std::uint8_t link[8];
  // The link is read only when every entry was read. A truncated directory or a short link leaves
  // complete_ false and next_ 0, yet Load still returns true.
  if (fit == count && stream_.ReadExact(link, linkSize)) {
    next_ = big_ ? U64(link) : U32(link);
    complete_ = true;
  }
  return true;
}

const Entry* Directory::Find(std::uint16_t tag) const {
  // The first entry with the tag is returned, and later duplicates are never reached.
  for (const Entry& e : entries_)
    if (e.tag == tag) return &e;
  return nullptr;
}

bool Directory::InStream(const Entry& entry) const {
  const std::uint64_t size = ValueSize(entry);
  if (size <= InlineSize()) return true;
  return ValuePosition(entry).has_value();
}

std::optional<std::int64_t> Directory::ValuePosition(const Entry& entry) const {
  const std::uint64_t size = ValueSize(entry);
  // Inline values have no stream position. Otherwise base_ plus the offset must be non-negative
  // and leave room for all of the value's bytes.
  if (size <= InlineSize()) return std::nullopt;
  const auto position = PositionOf(base_, ValueOffset(entry), stream_.Size());
  if (!position || *position < 0 || !image::FitsWithin(std::uint64_t(*position), size, std::uint64_t(stream_.Size())))
    return std::nullopt;
  return position;
}

bool Directory::ValueBytes(const Entry& entry, std::vector<std::uint8_t>& out) const {
  const std::uint64_t size = ValueSize(entry);
  // A zero count or an unknown type gives size 0, which counts as no value.
  if (size == 0) return false;
  if (size <= InlineSize()) {
    out.assign(entry.value.begin(), entry.value.begin() + std::ptrdiff_t(size));
    return true;
  }
  // A value larger than the bytes that follow it counts as missing.
  if (!InStream(entry)) return false;
  const std::int64_t position = base_ + std::int64_t(ValueOffset(entry));
  out.resize(std::size_t(size));
  return stream_.Seek(position) && stream_.ReadExact(out.data(), out.size());
}

std::int64_t Directory::Int(std::uint16_t tag, std::int64_t fallback) const {
  const Entry* e = Find(tag);
  if (!e) return fallback;
  // Only the first element is read, from the entry's value field, whatever the count. 8-byte types
  // are read only in BigTIFF, where the field holds 8 bytes, and LONG and other types fall to a
  // 32-bit read.
  switch (e->type) {
    case kShort: return U16(e->value.data());
    case kSShort: return std::int16_t(U16(e->value.data()));
    case kByte: return e->value[0];
    case kSByte: return std::int8_t(e->value[0]);
    case kLong8:
    case kSLong8:
    case kIfd8: return big_ ? std::int64_t(U64(e->value.data())) : fallback;
    default: return U32(e->value.data());
  }
}

std::optional<std::vector<std::uint64_t>> Directory::Ints(std::uint16_t tag) const {
  const Entry* e = Find(tag);
  // Only unsigned integer types are accepted; signed and rational entries give none.
  if (!e || (e->type != kByte && e->type != kShort && e->type != kLong && e->type != kIfd && e->type != kLong8 &&
             e->type != kIfd8))
    return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (!ValueBytes(*e, bytes)) return std::nullopt;
  // The vector is sized only after ValueBytes succeeded, so count·unit bytes were read and every
  // index below stays inside bytes.
  std::vector<std::uint64_t> values(e->count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    switch (e->type) {
      case kByte: values[i] = bytes[i]; break;
      case kShort: values[i] = U16(bytes.data() + 2 * i); break;
      case kLong8:
      case kIfd8: values[i] = U64(bytes.data() + 8 * i); break;
      default: values[i] = U32(bytes.data() + 4 * i); break;
    }
  }
  return values;
}

double Directory::Rational(std::uint16_t tag, std::uint32_t index) const {
  const Entry* e = Find(tag);
  if (!e || index >= e->count) return 0;
  // Non-rational entries fall back to Int, which ignores index and reads the first element.
  if (e->type != kRational && e->type != kSRational) return double(Int(tag, 0));
  const std::int64_t size = stream_.Size();
  const std::uint64_t offset = ValueOffset(*e);
  std::uint8_t raw[8];
  // Rationals are always read from the offset. The offset must lie within the stream, and the
  // index-th 8-byte pair must end before the stream end, counting from base_.
  if (size < base_ || !image::FitsWithin(offset, 0, std::uint64_t(size)) ||
      !image::FitsWithin(offset + 8 * std::uint64_t(index), 8, std::uint64_t(size - base_)) ||
      !stream_.Seek(base_ + std::int64_t(offset + 8 * std::uint64_t(index))) || !stream_.ReadExact(raw, 8))
    return 0;
  double numerator = U32(raw), denominator = U32(raw + 4);
  if (e->type == kSRational) {
    numerator = std::int32_t(U32(raw));
    denominator = std::int32_t(U32(raw + 4));
  }
  // A zero denominator becomes 1, so 5/0 reads as 5.
  if (denominator == 0) denominator = 1;
  return numerator / denominator;
}

std::string Directory::Text(std::uint16_t tag) const {
  const Entry* e = Find(tag);
  // Entries with more than kMaxTextLength elements give an empty string before any read.
  if (!e || e->count > kMaxTextLength) return "";
  std::vector<std::uint8_t> bytes;
  if (!ValueBytes(*e, bytes)) return "";
  std::string text(bytes.begin(), bytes.end());
  // The text ends at the first zero byte, so the bytes ABC followed by a zero give ABC.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::vector<std::uint8_t> Directory::Bytes(std::uint16_t tag) const {
  std::vector<std::uint8_t> bytes;
  const Entry* e = Find(tag);
  if (e && !ValueBytes(*e, bytes)) bytes.clear();
  return bytes;
}

std::optional<Header> ReadHeader(image::Stream& stream, std::int64_t base) {
  std::uint8_t raw[kBigHeaderSize];
  // Only the classic header size is read first; the rest of a BigTIFF header is read once the
  // version is known.
  if (!stream.Seek(base) || !stream.ReadExact(raw, kHeaderSize)) return std::nullopt;
  Header h;
  h.base = base;
  if (raw[0] == 'I' && raw[1] == 'I') h.littleEndian = true;
  else if (raw[0] == 'M' && raw[1] == 'M') h.littleEndian = false;
  else return std::nullopt;
  Directory order(stream, h.littleEndian, base);
  // Any version other than kBigVersion is read as classic TIFF.
  h.bigTiff = order.U16(raw + 2) == kBigVersion;
  if (!h.bigTiff) {
    h.firstOffset = order.U32(raw + 4);
    return h;
  }
  // Offsets of 8 bytes, then a reserved zero.
  if (order.U16(raw + 4) != 8 || order.U16(raw + 6) != 0 ||
      !stream.ReadExact(raw + kHeaderSize, kBigHeaderSize - kHeaderSize))
    return std::nullopt;
  h.firstOffset = order.U64(raw + 8);
  return h;
}

std::vector<std::uint64_t> WalkChain(image::Stream& stream, const Header& header) {
  std::vector<std::uint64_t> chain;
  std::set<std::uint64_t> seen;
  const std::int64_t size = stream.Size();
  const Directory order(stream, header.littleEndian, header.base, header.bigTiff);
  const std::uint64_t headerSize = header.bigTiff ? kBigHeaderSize : kHeaderSize;
  const std::size_t countSize = header.bigTiff ? 8 : 2, linkSize = header.bigTiff ? 8 : 4;
  const std::uint64_t entrySize = header.bigTiff ? kBigEntrySize : kEntrySize;
  // The loop stops when the offset falls inside the header or outside the stream, when the chain
  // passes the frame limit, or when an offset repeats, which ends cyclic links.
  std::uint64_t offset = header.firstOffset;
  // One page past the limit is enough for the reader to refuse the file.
  while (offset >= headerSize && offset < std::uint64_t(size) && header.base + std::int64_t(offset) < size &&
         chain.size() <= image::MaxFrames() && seen.insert(offset).second) {
    const std::int64_t position = header.base + std::int64_t(offset);
    std::uint8_t raw[8];
    if (!stream.Seek(position) || !stream.ReadExact(raw, countSize)) break;
    const std::uint64_t count = header.bigTiff ? order.U64(raw) : order.U16(raw);
    // An empty directory ends the chain and is not listed.
    if (count == 0) break;
    chain.push_back(offset);
    // A count the stream cannot hold ends the chain here.
    if (count > std::uint64_t(size) / entrySize) break;
    // The link follows the count and all the entries: 3 classic 12-byte entries at position 100
    // put it at 100+2+36 = 138.
    const std::int64_t next = position + std::int64_t(countSize) + std::int64_t(count * entrySize);
    if (next + std::int64_t(linkSize) > size || !stream.Seek(next) || !stream.ReadExact(raw, linkSize)) break;
    offset = header.bigTiff ? order.U64(raw) : order.U32(raw);
  }
  return chain;
}

}  // namespace lumastamp::formats::metadata

namespace lumastamp::formats::metadata {

std::optional<std::vector<std::uint8_t>> Directory::Value(const Entry& entry, std::uint64_t limit) const {
  const std::uint64_t bytes = ValueSize(entry);
  // Unknown types and values over limit give none before anything is read, so limit bounds the
  // allocation.
  if (TypeSize(entry.type) == 0 || bytes > limit) return std::nullopt;
  if (bytes <= InlineSize())
    return std::vector<std::uint8_t>(entry.value.begin(), entry.value.begin() + std::ptrdiff_t(bytes));
  const auto position = ValuePosition(entry);
  if (!position) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  if (!stream_.Seek(*position) || !stream_.ReadExact(out.data(), out.size())) return std::nullopt;
  return out;
}

std::optional<std::int64_t> Directory::Integer(const Entry& entry) const {
  // Only the first element, from the entry's value field, is read, so a zero count gives none.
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
    case kLong8:
    // 8-byte values fit the value field only in BigTIFF.
    case kIfd8: return big_ ? std::optional<std::int64_t>(std::int64_t(U64(v))) : std::nullopt;
    default: return std::nullopt;
  }
}

double Directory::Real(const Entry& entry, std::uint32_t index) const {
  if (index >= entry.count) return 0;
  if (entry.type != kRational && entry.type != kSRational) {
    // The whole value may hold at most 4·(index+1)+4 bytes: index 1 allows 12, which is six SHORTs
    // or three LONGs.
    const auto values = Value(entry, 4 * std::uint64_t(index + 1) + 4);
    if (!values) return 0;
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
  // The 8-byte pair at the index must end before the stream end, counting from base_; a zero
  // denominator below divides by 1.
  const std::uint64_t offset = std::uint64_t(ValueOffset(entry)) + 8 * std::uint64_t(index);
  const std::int64_t size = stream_.Size();
  std::uint8_t raw[8];
  if (size < base_ || !image::FitsWithin(offset, 8, std::uint64_t(size - base_)) ||
      !stream_.Seek(base_ + std::int64_t(offset)) || !stream_.ReadExact(raw, 8))
    return 0;
  double numerator = U32(raw), denominator = U32(raw + 4);
  if (entry.type == kSRational) {
    numerator = std::int32_t(U32(raw));
    denominator = std::int32_t(U32(raw + 4));
  }
  return numerator / (denominator == 0 ? 1 : denominator);
}

}  // namespace lumastamp::formats::metadata
