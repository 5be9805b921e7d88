// Image file directories as read from a stream: entries with their values
// checked against the bytes the stream really has, and the directory chain.
// One reader for TIFF files, for the little TIFF inside an EXIF block and
// for the copyright editor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/metadata/tiff_types.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::array<std::uint8_t, 8> value{};  // as stored; a classic TIFF uses 4 bytes
  std::int64_t position = 0;            // of the entry itself in the stream
};

class Directory {
 public:
  Directory(image::Stream& stream, bool littleEndian, std::int64_t base, bool bigTiff = false)
      : stream_(stream), little_(littleEndian), big_(bigTiff), base_(base) {}

  // Reads the entries at `offset` (relative to the base); entries that do
  // not fit in the stream are dropped. False when not even the count fits.
  bool Load(std::uint64_t offset);
  bool Empty() const { return entries_.empty(); }
  std::int64_t Base() const { return base_; }
  bool LittleEndian() const { return little_; }
  bool BigTiff() const { return big_; }
  image::Stream& Stream() const { return stream_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  // The offset of the next directory in the chain; 0 when there is none or
  // the directory was cut short.
  std::uint64_t Next() const { return next_; }
  // Every entry the count declares and the link behind them lie inside.
  bool Complete() const { return complete_; }
  // Where the loaded directory starts in the stream.
  std::int64_t Position() const { return position_; }
  // Bytes of the entry's value, saturating instead of overflowing.
  static std::uint64_t ValueSize(const Entry& entry);

  const Entry* Find(std::uint16_t tag) const;
  bool Has(std::uint16_t tag) const { return Find(tag) != nullptr; }
  // First value as an integer (SHORT, BYTE, LONG...), or `fallback`.
  std::int64_t Int(std::uint16_t tag, std::int64_t fallback) const;
  // Integer values of a BYTE, SHORT, LONG or IFD entry; none when missing,
  // of another type, or longer than the stream.
  std::optional<std::vector<std::uint64_t>> Ints(std::uint16_t tag) const;
  // numerator / denominator (0 taken as 1) of element `index`, 0 when missing.
  double Rational(std::uint16_t tag, std::uint32_t index = 0) const;
  std::string Text(std::uint16_t tag) const;
  // The value's bytes (count x type size); empty when missing or longer
  // than the stream.
  std::vector<std::uint8_t> Bytes(std::uint16_t tag) const;
  // Whether the entry's value lies wholly inside the stream.
  bool InStream(const Entry& entry) const;

  // The value's bytes, none when the type is unknown, the size passes
  // `limit` or the value passes the stream.
  std::optional<std::vector<std::uint8_t>> Value(const Entry& entry, std::uint64_t limit) const;
  // The first value of an integer entry (BYTE, SHORT, LONG, their signed
  // forms, UNDEFINED as a byte); none for other types.
  std::optional<std::int64_t> Integer(const Entry& entry) const;
  // Element `index` of a RATIONAL or SRATIONAL (denominator 0 taken as 1),
  // or of an integer entry; 0 when missing.
  double Real(const Entry& entry, std::uint32_t index) const;
  // Where an out-of-line value starts in the stream (none when inline or
  // outside the stream).
  std::optional<std::int64_t> ValuePosition(const Entry& entry) const;

  std::uint16_t U16(const std::uint8_t* p) const;
  std::uint32_t U32(const std::uint8_t* p) const;
  std::uint64_t U64(const std::uint8_t* p) const;

 private:
  bool ValueBytes(const Entry& entry, std::vector<std::uint8_t>& out) const;
  // Values up to this size sit in the entry itself.
  std::uint64_t InlineSize() const { return big_ ? 8 : 4; }
  std::uint64_t ValueOffset(const Entry& entry) const {
    return big_ ? U64(entry.value.data()) : U32(entry.value.data());
  }

  image::Stream& stream_;
  bool little_;
  bool big_;
  std::int64_t base_;
  std::vector<Entry> entries_;
  std::uint64_t next_ = 0;
  bool complete_ = false;
  std::int64_t position_ = 0;
};

struct Header {
  bool littleEndian = true;
  bool bigTiff = false;
  std::int64_t base = 0;
  std::uint64_t firstOffset = 0;
};
// Reads the header at the stream's position: 8 bytes, or 16 for BigTIFF
// (version 43). None when the byte order mark is neither "II" nor "MM",
// or a BigTIFF header does not declare 8-byte offsets.
std::optional<Header> ReadHeader(image::Stream& stream, std::int64_t base);

// The offsets of the directories in the chain, in order. The walk ends at a
// zero or unusable next offset, at an offset seen before (so loops end), at
// an empty directory, or where the stream ends.
std::vector<std::uint64_t> WalkChain(image::Stream& stream, const Header& header);

}  // namespace lumastamp::formats::metadata
