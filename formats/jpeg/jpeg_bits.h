// Entropy-coded data of a sequential Huffman JPEG scan at the bit level:
// the source's Huffman tables for decoding and coding, a reader that
// unstuffs and knows where each bit lies in the file, and a writer that
// stuffs and copies runs of the file's bits at any shift.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

// Whether any byte of `word` is 0xFF.
inline bool HasFF(std::uint64_t word) {
  const std::uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101ULL) & word & 0x8080808080808080ULL) != 0;
}

// A table as a DHT segment defines it.
struct HuffmanSpec {
  bool defined = false;
  std::array<std::uint8_t, 17> counts{};  // codes of each length 1..16
  std::vector<std::uint8_t> values;
};

inline constexpr int kFastBits = 9;  // Huffman codes this short decode with one look-up

// A table's codes for decoding: one look-up for the short ones, the
// canonical code ranges per length for the rest.
struct DecodeTable {
  std::array<std::uint16_t, 1 << kFastBits> fast{};  // length << 8 | symbol; 0 for longer codes
  std::array<std::int32_t, 18> maxCode{};            // per length; -1 when none
  std::array<std::int32_t, 17> offset{};             // symbol index = code + offset
  std::vector<std::uint8_t> values;

  bool Build(const HuffmanSpec& spec);
};

// A table's code for each symbol.
struct EncodeTable {
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};  // 0: the table has no code for the symbol

  bool Build(const HuffmanSpec& spec);
};

// Reads the bits of one restart interval (or of a scan without them).
class BitReader {
 public:
  // Data bytes of [begin, end) from `from`; every 0xFF there is followed by
  // its stuffed zero (the marker walk made sure).
  BitReader(const std::uint8_t* file, std::size_t begin, std::size_t end, BitPosition from)
      : file_(file), begin_(begin), end_(end), next_(from.byte) {
    Fill();
    bits_ -= from.bit;
  }

  // A symbol of `table`, or -1 for a code the table lacks.
  int Symbol(const DecodeTable& table) {
    if (bits_ < 16) Fill();
    const std::uint16_t fast = table.fast[Peek(kFastBits)];
    if (fast != 0) {
      bits_ -= fast >> 8;
      return fast & 0xFF;
    }
    for (int length = kFastBits + 1; length <= 16; ++length) {
      const std::int32_t code = std::int32_t(Peek(length));
      if (code <= table.maxCode[std::size_t(length)]) {
        bits_ -= length;
        const std::size_t index = std::size_t(code + table.offset[std::size_t(length)]);
        return index < table.values.size() ? table.values[index] : -1;
      }
    }
    return -1;
  }

  int Bits(int count) {
    if (bits_ < count) Fill();
    const int value = int(Peek(count));
    bits_ -= count;
    return value;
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
  std::uint32_t Peek(int count) const {
    return std::uint32_t(buffer_ >> (bits_ - count)) & ((std::uint32_t(1) << count) - 1);
  }

  void Fill() {
    if (next_ + 8 <= end_) {
      const std::uint64_t word = LoadBigEndian64(file_ + next_);
      if (!HasFF(word)) {
        const int take = (63 - bits_) / 8;
        buffer_ = (buffer_ << (8 * take)) | (word >> (64 - 8 * take));
        next_ += std::size_t(take);
        bits_ += 8 * take;
        return;
      }
    }
    while (bits_ <= 56) {
      buffer_ <<= 8;
      bits_ += 8;
      if (next_ >= end_) {
        padding_ += 8;  // zeros past the data, as a decoder supplies them
        continue;
      }
      const std::uint8_t byte = file_[next_];
      buffer_ |= byte;
      next_ += byte == 0xFF ? 2 : 1;
    }
  }

  const std::uint8_t* file_;
  std::size_t begin_, end_, next_;
  std::uint64_t buffer_ = 0;
  int bits_ = 0;     // unread bits at the bottom of buffer_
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
