/*
 * Reads TIFF image file directories from a seekable stream. Load takes the entry count and the
 * 12-byte entries. The accessors find an entry by tag and decode it in the directory's byte order.
 * Values wider than four bytes are read from the offset the entry holds, counted from base_. Every
 * such read moves the shared stream's position. ReadHeader parses the byte-order mark and first
 * offset, and WalkChain follows the next-directory links to list each page's directory offset.
 */
#include "formats/tiff/tiff_directory.h"

#include <algorithm>
#include <set>

#include "formats/tiff/tiff_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::tiff::detail {

std::uint16_t Directory::U16(const std::uint8_t* p) const {
  return little_ ? image::GetU16LE(p) : image::GetU16BE(p);
}
std::uint32_t Directory::U32(const std::uint8_t* p) const {
  return little_ ? image::GetU32LE(p) : image::GetU32BE(p);
}

// The stored count is clipped to the whole entries the stream still holds: with count 100 and 240
// bytes after the count, only 240 / 12 = 20 entries load. entries_ is cleared first, so a failed
// load leaves the directory empty.
bool Directory::Load(std::uint32_t offset) {
  entries_.clear();
  const std::int64_t position = base_ + std::int64_t(offset);
  std::uint8_t countBytes[2];
  if (!stream_.Seek(position) || !stream_.ReadExact(countBytes, 2)) return false;
  const std::uint16_t count = U16(countBytes);
  const std::int64_t room = std::max<std::int64_t>(0, stream_.Size() - position - 2);
  const std::size_t fit = std::size_t(std::min<std::int64_t>(count, room / kEntrySize));
  std::vector<std::uint8_t> raw(fit * kEntrySize);
  if (!raw.empty() && !stream_.ReadExact(raw.data(), raw.size())) return false;
  entries_.reserve(fit);
  for (std::size_t i = 0; i < fit; ++i) {
    const std::uint8_t* p = raw.data() + i * kEntrySize;
    Entry e;
    e.tag = U16(p);
    e.type = U16(p + 2);
    e.count = U32(p + 4);
    std::copy(p + 8, p + 12, e.value.begin());
    entries_.push_back(e);
  }
  return true;
}

// A linear scan that returns the first entry with the tag, so later duplicates are never seen; the
// pointer is valid only until the next Load.
const Entry* Directory::Find(std::uint16_t tag) const {
  for (const Entry& e : entries_)
    if (e.tag == tag) return &e;
  return nullptr;
}

// A value of four bytes or fewer sits inline in the entry, so three BYTEs are copied directly,
// while three SHORTs (6 bytes) are read at the stored offset. A zero-sized value reports failure.
bool Directory::ValueBytes(const Entry& entry, std::vector<std::uint8_t>& out) const {
  const std::uint64_t size = std::uint64_t(entry.count) * TypeSize(entry.type);
  if (size == 0) return false;
  if (size <= 4) {
    out.assign(entry.value.begin(), entry.value.begin() + std::ptrdiff_t(size));
    return true;
  }
  const std::int64_t position = base_ + std::int64_t(U32(entry.value.data()));
  // A value larger than the bytes that follow it counts as missing.
  if (position < 0 || position > stream_.Size() || size > std::uint64_t(stream_.Size() - position)) return false;
  out.resize(std::size_t(size));
  return stream_.Seek(position) && stream_.ReadExact(out.data(), out.size());
}

// Decodes only the first value from the inline bytes; any type not listed is read as a 32-bit
// unsigned number.
std::int64_t Directory::Int(std::uint16_t tag, std::int64_t fallback) const {
  const Entry* e = Find(tag);
  if (!e) return fallback;
  switch (e->type) {
    case kShort: return U16(e->value.data());
    case kSShort: return std::int16_t(U16(e->value.data()));
    case kByte: return e->value[0];
    case kSByte: return std::int8_t(e->value[0]);
    default: return U32(e->value.data());
  }
}

// ValueBytes supplies exactly count times the element size in bytes, so each index stays in range;
// kIfd takes the 32-bit branch.
std::optional<std::vector<std::uint64_t>> Directory::Ints(std::uint16_t tag) const {
  const Entry* e = Find(tag);
  if (!e || (e->type != kByte && e->type != kShort && e->type != kLong && e->type != kIfd)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (!ValueBytes(*e, bytes)) return std::nullopt;
  std::vector<std::uint64_t> values(e->count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    switch (e->type) {
      case kByte: values[i] = bytes[i]; break;
      case kShort: values[i] = U16(bytes.data() + 2 * i); break;
      default: values[i] = U32(bytes.data() + 4 * i); break;
    }
  }
  return values;
}

// A rational is 8 bytes and so never inline; `index` picks the pair at offset + 8 * index. A zero
// denominator counts as 1, so 72/0 gives 72. Integer-typed entries fall back to Int, which returns
// their first value.
double Directory::Rational(std::uint16_t tag, std::uint32_t index) const {
  const Entry* e = Find(tag);
  if (!e || index >= e->count) return 0;
  if (e->type != kRational && e->type != kSRational) return double(Int(tag, 0));
  const std::int64_t position = base_ + std::int64_t(U32(e->value.data())) + 8 * std::int64_t(index);
  std::uint8_t raw[8];
  if (position < 0 || position + 8 > stream_.Size() || !stream_.Seek(position) || !stream_.ReadExact(raw, 8)) return 0;
  double numerator = U32(raw), denominator = U32(raw + 4);
  if (e->type == kSRational) {
    numerator = std::int32_t(U32(raw));
    denominator = std::int32_t(U32(raw + 4));
  }
  if (denominator == 0) denominator = 1;
  return numerator / denominator;
}

// Text stops at the first NUL, and an over-long count yields an empty string.
std::string Directory::Text(std::uint16_t tag) const {
  const Entry* e = Find(tag);
  if (!e || e->count > kMaxTextLength) return "";
  std::vector<std::uint8_t> bytes;
  if (!ValueBytes(*e, bytes)) return "";
  std::string text(bytes.begin(), bytes.end());
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// Empty both when the tag is absent and when its value cannot be read.
std::vector<std::uint8_t> Directory::Bytes(std::uint16_t tag) const {
  std::vector<std::uint8_t> bytes;
  const Entry* e = Find(tag);
  if (e && !ValueBytes(*e, bytes)) bytes.clear();
  return bytes;
}

// Only the byte-order mark is checked; the first offset is relative to `base`.
std::optional<Header> ReadHeader(image::Stream& stream, std::int64_t base) {
  std::uint8_t raw[kHeaderSize];
  if (!stream.Seek(base) || !stream.ReadExact(raw, kHeaderSize)) return std::nullopt;
  Header h;
  h.base = base;
  if (raw[0] == 'I' && raw[1] == 'I') h.littleEndian = true;
  else if (raw[0] == 'M' && raw[1] == 'M') h.littleEndian = false;
  else return std::nullopt;
  h.firstOffset = h.littleEndian ? image::GetU32LE(raw + 4) : image::GetU32BE(raw + 4);
  return h;
}

std::vector<std::uint32_t> WalkChain(image::Stream& stream, const Header& header) {
  std::vector<std::uint32_t> chain;
  std::set<std::uint32_t> seen;
  const std::int64_t size = stream.Size();
  std::uint32_t offset = header.firstOffset;
  // One page past the limit is enough for the reader to refuse the file.
  while (offset >= kHeaderSize && header.base + std::int64_t(offset) < size && chain.size() <= image::MaxFrames() &&
         seen.insert(offset).second) {
    const std::int64_t position = header.base + std::int64_t(offset);
    std::uint8_t raw[4];
    if (!stream.Seek(position) || !stream.ReadExact(raw, 2)) break;
    const std::uint16_t count = header.littleEndian ? image::GetU16LE(raw) : image::GetU16BE(raw);
    if (count == 0) break;
    chain.push_back(offset);
    // The next-directory link follows the count and the entries: position + 2 + count * 12.
    const std::int64_t next = position + 2 + std::int64_t(count) * kEntrySize;
    if (next + 4 > size || !stream.Seek(next) || !stream.ReadExact(raw, 4)) break;
    offset = header.littleEndian ? image::GetU32LE(raw) : image::GetU32BE(raw);
  }
  return chain;
}

}  // namespace lumastamp::formats::tiff::detail
