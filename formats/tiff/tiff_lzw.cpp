#include "formats/tiff/tiff_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_layout.h"

namespace lumastamp::formats::tiff {

namespace {

using image::IOParams;
using image::Stream;

// The string table keeps each entry as its prefix code and last byte, so an
// entry costs four bytes instead of a copy of its string; strings are written
// out backwards from their last byte.
class LzwDecoder final : public IOParams::TiffCodecState {
 public:
  LzwDecoder(const std::uint8_t* data, std::size_t size, int rowLength, int fillOrder)
      : data_(data), size_(size), rowLength_(std::size_t(rowLength)), reversed_(fillOrder == 2),
        buffer_(std::size_t(rowLength) + kLzwMaxEntries + 1, 0) {
    for (int i = 0; i < 256; ++i) {
      prefix_[std::size_t(i)] = -1;
      suffix_[std::size_t(i)] = std::uint8_t(i);
      first_[std::size_t(i)] = std::uint8_t(i);
      length_[std::size_t(i)] = 1;
    }
  }

  bool Owns(const std::uint8_t* data) const { return data == data_; }
  const std::uint8_t* NextRow();

 private:
  int ReadCode();
  void ResetTable() {
    tableSize_ = kLzwFirstFree;
    width_ = 9;
  }
  void Output(int code);
  bool AddEntry(int prefixCode, std::uint8_t last);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t rowLength_;
  bool reversed_;
  std::uint64_t bitPos_ = 0;
  int width_ = 9;
  int previous_ = -1;
  int tableSize_ = kLzwFirstFree;
  bool ended_ = false;
  std::array<std::int16_t, kLzwMaxEntries + 1> prefix_{};
  std::array<std::uint8_t, kLzwMaxEntries + 1> suffix_{};
  std::array<std::uint8_t, kLzwMaxEntries + 1> first_{};
  std::array<std::uint16_t, kLzwMaxEntries + 1> length_{};
  std::vector<std::uint8_t> buffer_;
  std::size_t held_ = 0;
};

// -1 when the data holds no further whole code: a strip cut short ends like
// one that reached End.
int LzwDecoder::ReadCode() {
  if (bitPos_ + std::uint64_t(width_) > std::uint64_t(size_) * 8) return -1;
  const std::size_t byte = std::size_t(bitPos_ >> 3);
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t b = byte + i < size_ ? data_[byte + i] : 0;
    if (reversed_) b = detail::kBitReverse[b];
    word = (word << 8) | b;
  }
  const int shift = 32 - int(bitPos_ & 7) - width_;
  bitPos_ += std::uint64_t(width_);
  return int((word >> shift) & ((1u << width_) - 1));
}

void LzwDecoder::Output(int code) {
  std::size_t n = length_[std::size_t(code)];
  std::uint8_t* end = buffer_.data() + held_ + n;
  for (int c = code; n > 0; --n) {
    *--end = suffix_[std::size_t(c)];
    c = prefix_[std::size_t(c)];
  }
  held_ += length_[std::size_t(code)];
}

bool LzwDecoder::AddEntry(int prefixCode, std::uint8_t last) {
  if (tableSize_ >= kLzwMaxEntries) return false;
  const auto slot = std::size_t(tableSize_);
  prefix_[slot] = std::int16_t(prefixCode);
  suffix_[slot] = last;
  first_[slot] = first_[std::size_t(prefixCode)];
  length_[slot] = std::uint16_t(length_[std::size_t(prefixCode)] + 1);
  ++tableSize_;
  // Early change: the width grows one code before the table needs it.
  if (tableSize_ == 511) width_ = 10;
  else if (tableSize_ == 1023) width_ = 11;
  else if (tableSize_ == 2047) width_ = 12;
  return true;
}

const std::uint8_t* LzwDecoder::NextRow() {
  if (held_ > rowLength_) {
    std::memmove(buffer_.data(), buffer_.data() + rowLength_, held_ - rowLength_);
    held_ -= rowLength_;
  } else {
    held_ = 0;
  }
  while (held_ < rowLength_ && !ended_) {
    int code = ReadCode();
    if (code == kLzwClear) {
      ResetTable();
      code = ReadCode();
      if (code < 0 || code == kLzwEnd) {
        ended_ = true;
        break;
      }
      if (code >= kLzwFirstFree) return nullptr;  // nothing to refer to after a Clear
      Output(code);
      previous_ = code;
      continue;
    }
    if (code < 0 || code == kLzwEnd) {
      ended_ = true;
      break;
    }
    if (previous_ < 0) {
      // A strip that does not start with Clear: the first code adds nothing.
      if (code >= tableSize_) return nullptr;
      Output(code);
      previous_ = code;
      continue;
    }
    if (code < tableSize_) {
      Output(code);
      if (!AddEntry(previous_, first_[std::size_t(code)])) return nullptr;
    } else if (code == tableSize_) {
      if (!AddEntry(previous_, first_[std::size_t(previous_)])) return nullptr;
      Output(code);
    } else {
      return nullptr;  // a code no encoder could have sent yet
    }
    previous_ = code;
  }
  // Rows after the end of the data come out black rather than stale.
  if (held_ < rowLength_) std::fill(buffer_.begin() + std::ptrdiff_t(held_), buffer_.begin() + std::ptrdiff_t(rowLength_), 0);
  return buffer_.data();
}

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;
constexpr std::size_t kOutputChunk = 254;

class LzwEncoder final : public IOParams::TiffCodecState {
 public:
  explicit LzwEncoder(Stream& out) : out_(out) {
    keys_.fill(-1);
    PutCode(kLzwClear);
  }
  void Encode(const std::uint8_t* row, std::size_t count);
  void Finish();

 private:
  void PutCode(int code);
  void FlushBytes() {
    if (fill_ > 0) out_.WriteAll(bytes_.data(), fill_);
    fill_ = 0;
  }

  Stream& out_;
  std::uint64_t accumulator_ = 0;
  int bits_ = 0;
  int width_ = 9;
  int maxCode_ = 511;
  int nextFree_ = kLzwFirstFree;
  bool clearFlag_ = false;
  int prefix_ = -1;
  std::array<std::int32_t, kHashSize> keys_{};
  std::array<std::uint16_t, kHashSize> codes_{};
  std::array<std::uint8_t, kOutputChunk> bytes_{};
  std::size_t fill_ = 0;
};

void LzwEncoder::PutCode(int code) {
  accumulator_ = (accumulator_ << width_) | std::uint64_t(code);
  bits_ += width_;
  while (bits_ >= 8) {
    bits_ -= 8;
    bytes_[fill_++] = std::uint8_t(accumulator_ >> bits_);
    if (fill_ == kOutputChunk) FlushBytes();
  }
  accumulator_ &= (std::uint64_t(1) << bits_) - 1;
  if (clearFlag_) {
    width_ = 9;
    maxCode_ = 511;
    clearFlag_ = false;
  } else if (nextFree_ >= maxCode_ && width_ < 12) {
    ++width_;
    maxCode_ = (1 << width_) - 1;
  }
}

void LzwEncoder::Encode(const std::uint8_t* row, std::size_t count) {
  std::size_t i = 0;
  if (prefix_ < 0 && count > 0) prefix_ = row[i++];
  for (; i < count; ++i) {
    const int c = row[i];
    const std::int32_t key = (c << 12) + prefix_;
    int slot = (c << kHashShift) ^ prefix_;
    if (keys_[std::size_t(slot)] == key) {
      prefix_ = codes_[std::size_t(slot)];
      continue;
    }
    bool found = false;
    if (keys_[std::size_t(slot)] >= 0) {
      const int step = slot == 0 ? 1 : kHashSize - slot;
      do {
        slot -= step;
        if (slot < 0) slot += kHashSize;
        if (keys_[std::size_t(slot)] == key) {
          prefix_ = codes_[std::size_t(slot)];
          found = true;
          break;
        }
      } while (keys_[std::size_t(slot)] >= 0);
    }
    if (found) continue;
    PutCode(prefix_);
    prefix_ = c;
    if (nextFree_ > 4093) {
      keys_.fill(-1);
      nextFree_ = kLzwFirstFree;
      clearFlag_ = true;
      PutCode(kLzwClear);
    } else {
      keys_[std::size_t(slot)] = key;
      codes_[std::size_t(slot)] = std::uint16_t(nextFree_++);
    }
  }
}

void LzwEncoder::Finish() {
  if (prefix_ >= 0) PutCode(prefix_);
  PutCode(kLzwEnd);
  if (bits_ > 0) {
    bytes_[fill_++] = std::uint8_t(accumulator_ << (8 - bits_));
    bits_ = 0;
  }
  FlushBytes();
}

}  // namespace

const std::uint8_t* TiffLzwDecompress(const std::uint8_t* data, std::size_t size, int rowLength,
                                      std::unique_ptr<IOParams::TiffCodecState>& state, int fillOrder) {
  if (data == nullptr || rowLength <= 0) {
    state.reset();
    return nullptr;
  }
  auto* decoder = dynamic_cast<LzwDecoder*>(state.get());
  if (decoder == nullptr || !decoder->Owns(data)) {
    state = std::make_unique<LzwDecoder>(data, size, rowLength, fillOrder);
    decoder = static_cast<LzwDecoder*>(state.get());
  }
  return decoder->NextRow();
}

void TiffLzwCompress(const std::uint8_t* row, std::size_t count, Stream& out,
                     std::unique_ptr<IOParams::TiffCodecState>& state) {
  auto* encoder = dynamic_cast<LzwEncoder*>(state.get());
  if (row == nullptr) {
    if (encoder) encoder->Finish();
    state.reset();
    return;
  }
  if (encoder == nullptr) {
    state = std::make_unique<LzwEncoder>(out);
    encoder = static_cast<LzwEncoder*>(state.get());
  }
  encoder->Encode(row, count);
}

void InstallTiffLzwHooks() {
  IOParams::DefaultTiffLzwDecompress = &TiffLzwDecompress;
  IOParams::DefaultTiffLzwCompress = &TiffLzwCompress;
}

}  // namespace lumastamp::formats::tiff
