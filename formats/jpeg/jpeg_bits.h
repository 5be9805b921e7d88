// Entropy-coded data of a sequential Huffman JPEG scan at the bit level:
// the source's Huffman tables for decoding and coding, a reader that
// unstuffs and knows where each bit lies in the file, and a writer that
// stuffs and copies runs of the file's bits at any shift.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/stream.h"

namespace lumastamp::formats::jpeg::detail {

// A bit of entropy-coded data: the file offset of the data byte holding it
// (never a stuffed zero) and how many of that byte's bits come before it.
struct BitPosition {
  std::size_t byte = 0;
  int bit = 0;
  bool operator==(const BitPosition&) const = default;
};

// One unaligned load and a byte swap: the compilers here do not merge the
// byte-at-a-time form.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// Whether any byte of `word` is 0xFF.
inline bool HasFF(std::uint64_t word) {
  const std::uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101ULL) & word & 0x8080808080808080ULL) != 0;
}

// A table as a DHT segment defines it.
struct HuffmanTableDefinition {
  bool defined = false;
  std::array<std::uint8_t, 17> counts{};  // codes of each length 1..16
  std::vector<std::uint8_t> values;
};

// Magnitude categories of 8-bit samples: DC differences and AC values.
inline constexpr int kMaxDcBits = 11;
inline constexpr int kMaxAcBits = 10;

// Bits a decode table looks at once. Most codes of a photo, and with them
// the extra bits of most coefficients, fit: those cost one look-up. 4 KB
// per table keeps a scan's tables in the first-level cache.
inline constexpr int kLookBits = 10;

enum class TableClass { kDc, kAc };

// A table's codes for decoding.
struct DecodeTable {
  // Per value of the next kLookBits bits: bits 0-3 the length of the code
  // they begin with (0: a longer code, or none); bits 4-7, when the code's
  // extra bits fit too, code and extra bits together (else 0); bits 8-15
  // the symbol; bits 16-31 the signed value of the extra bits.
  std::array<std::uint32_t, 1 << kLookBits> look{};
  std::array<std::int32_t, 18> maxCode{};  // per length; -1 when none
  std::array<std::int32_t, 17> offset{};   // symbol index = code + offset
  std::vector<std::uint8_t> values;
  TableClass tableClass = TableClass::kDc;

  bool Build(const HuffmanTableDefinition& definition, TableClass kind);

  // The magnitude category a symbol announces: the count of extra bits.
  int Size(int symbol) const { return tableClass == TableClass::kAc ? symbol & 15 : symbol; }
  int MaxSize() const { return tableClass == TableClass::kAc ? kMaxAcBits : kMaxDcBits; }
};

// The signed value of `bits` extra bits read after a size symbol.
inline int Extend(int value, int bits) { return value < (1 << (bits - 1)) ? value - (1 << bits) + 1 : value; }

// A table's code for each symbol.
struct EncodeTable {
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};  // 0: the table has no code for the symbol

  bool Build(const HuffmanTableDefinition& definition);
};

// Reads the bits of one restart interval (or of a scan without them). The
// unread bits sit at the top of a 64-bit buffer.
class BitReader {
 public:
  // A code and its extra bits together: what one Next takes at most.
  static constexpr int kMaxStepBits = 16 + kMaxDcBits;

  // Data bytes of [begin, end) from `from`; every 0xFF there is followed by
  // its stuffed zero (the marker walk made sure).
  BitReader(const std::uint8_t* file, std::size_t begin, std::size_t end, BitPosition from)
      : file_(file), begin_(begin), end_(end), next_(from.byte) {
    Fill();
    Skip(from.bit);
  }

  // The next symbol of `table` and the signed value of the extra bits its
  // size calls for (0 without any). False for a code the table lacks or a
  // size past the table's limit.
  bool Next(const DecodeTable& table, int& symbol, int& value) {
    if (bits_ < kMaxStepBits) Fill();
    const std::uint32_t entry = table.look[Peek(kLookBits)];
    const int whole = int(entry >> 4) & 15;
    if (whole != 0) {
      Skip(whole);
      symbol = int(entry >> 8) & 0xFF;
      value = std::int32_t(entry) >> 16;
      return true;
    }
    symbol = Symbol(table, entry);
    if (symbol < 0) return false;
    const int size = table.Size(symbol);
    if (size > table.MaxSize()) return false;
    value = size != 0 ? Extend(Bits(size), size) : 0;
    return true;
  }

  // Whether bits past the data were taken: the data ended inside an MCU.
  bool Overran() const { return bits_ < padding_; }

  BitPosition Position() const {
    const int unread = bits_ - padding_;
    std::size_t byte = next_;
    for (int i = 0; i < (unread + 7) / 8; ++i) {
      --byte;
      if (byte > begin_ && file_[byte] == 0x00 && file_[byte - 1] == 0xFF) --byte;
    }
    return {byte, (8 - unread % 8) % 8};
  }

 private:
  int Bits(int count) {
    if (bits_ < count) Fill();
    const int value = int(Peek(count));
    Skip(count);
    return value;
  }

  // A symbol of `table`, or -1 for a code the table lacks. With at least
  // 16 bits buffered; `entry` is the look-up of the next bits.
  int Symbol(const DecodeTable& table, std::uint32_t entry) {
    const int length = int(entry & 15);
    if (length != 0) {
      Skip(length);
      return int(entry >> 8) & 0xFF;
    }
    for (int longer = kLookBits + 1; longer <= 16; ++longer) {
      const std::int32_t code = std::int32_t(Peek(longer));
      if (code <= table.maxCode[std::size_t(longer)]) {
        Skip(longer);
        const std::size_t index = std::size_t(code + table.offset[std::size_t(longer)]);
        return index < table.values.size() ? table.values[index] : -1;
      }
    }
    return -1;
  }

  // 1 <= count <= bits_.
  std::uint32_t Peek(int count) const { return std::uint32_t(buffer_ >> (64 - count)); }
  void Skip(int count) {
    buffer_ <<= count;
    bits_ -= count;
  }

  // Called with fewer than 56 bits buffered: there is room for a byte.
  void Fill() {
    if (next_ + 8 <= end_) {
      const std::uint64_t word = LoadBigEndian64(file_ + next_);
      if (!HasFF(word)) {
        // Whole bytes only, so that the next fill starts at a byte.
        const int take = 8 * ((63 - bits_) / 8);
        buffer_ |= (word >> (64 - take)) << (64 - take - bits_);
        next_ += std::size_t(take / 8);
        bits_ += take;
        return;
      }
    }
    while (bits_ <= 56) {
      if (next_ >= end_) {
        padding_ += 8;  // zeros past the data, as a decoder supplies them
      } else {
        const std::uint8_t byte = file_[next_];
        buffer_ |= std::uint64_t(byte) << (56 - bits_);
        next_ += byte == 0xFF ? 2 : 1;
      }
      bits_ += 8;
    }
  }

  const std::uint8_t* file_;
  std::size_t begin_, end_, next_;
  std::uint64_t buffer_ = 0;
  int bits_ = 0;     // unread bits at the top of buffer_
  int padding_ = 0;  // of which zeros past the end
};

// Writes entropy-coded bytes, stuffing a zero after each 0xFF.
class BitWriter {
 public:
  static constexpr std::size_t kOutputChunk = 65536;

  explicit BitWriter(image::Stream& out) : out_(out) { buffer_.reserve(kOutputChunk + 16); }

  void Put(std::uint32_t value, int count) {
    pending_ = (pending_ << count) | (value & ((std::uint32_t(1) << count) - 1));
    pendingBits_ += count;
    while (pendingBits_ >= 8) {
      pendingBits_ -= 8;
      Emit(std::uint8_t(pending_ >> pendingBits_));
    }
    pending_ &= (std::uint64_t(1) << pendingBits_) - 1;
  }

  // The data bytes of file[from, to) (stuffed as in the file) after the
  // pending bits.
  void CopyBytes(const std::uint8_t* file, std::size_t from, std::size_t to);

  // One bits to the byte boundary, as an encoder ends a segment.
  void Pad() {
    if (pendingBits_ > 0) Put(0xFF, 8 - pendingBits_);
  }
  void Marker(std::uint8_t code) {
    const std::uint8_t bytes[2] = {0xFF, code};
    Raw(bytes, 2);
  }
  void Raw(const std::uint8_t* bytes, std::size_t count) {
    if (count >= kOutputChunk) {
      Flush();
      if (out_.Write(bytes, count) != count) failed_ = true;
      return;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    if (buffer_.size() >= kOutputChunk) Flush();
  }
  bool Finish() {
    Flush();
    return !failed_;
  }

 private:
  void Emit(std::uint8_t byte) {
    buffer_.push_back(byte);
    if (byte == 0xFF) buffer_.push_back(0x00);
    if (buffer_.size() >= kOutputChunk) Flush();
  }
  void Flush() {
    if (!buffer_.empty() && out_.Write(buffer_.data(), buffer_.size()) != buffer_.size()) failed_ = true;
    buffer_.clear();
  }

  image::Stream& out_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t pending_ = 0;
  int pendingBits_ = 0;  // fewer than 8 between calls
  bool failed_ = false;
};

// Bits [from, to) of the file's entropy-coded data, both in one interval.
void CopyBits(BitWriter& out, const std::uint8_t* file, BitPosition from, BitPosition to);

}  // namespace lumastamp::formats::jpeg::detail
