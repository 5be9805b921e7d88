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

// Each table entry is a string written out earlier in the strip followed by
// one byte, so the table keeps where that string lies in the output (and its
// last byte) and a code is copied from there instead of walked link by link.
// The output since the table's last Clear stays in the buffer for that.
class LzwDecoder final : public IOParams::TiffCodecState {
 public:
  LzwDecoder(const std::uint8_t* data, std::size_t size, int rowLength, int fillOrder)
      : data_(data), size_(size), rowLength_(std::size_t(rowLength)), reversed_(fillOrder == 2),
        row_(std::size_t(rowLength) + 8, 0) {
    for (int i = 0; i < 256; ++i) {
      suffix_[std::size_t(i)] = std::uint8_t(i);
      first_[std::size_t(i)] = std::uint8_t(i);
      length_[std::size_t(i)] = 1;
    }
  }

  bool Owns(const std::uint8_t* data) const { return data == data_; }
  const std::uint8_t* NextRow();
  bool RanOut() const override { return ranOut_; }

 private:
  int ReadCode();
  void ResetTable() {
    tableSize_ = kLzwFirstFree;
    width_ = 9;
  }
  void Output(int code);
  bool AddEntry(std::uint8_t last);
  std::uint8_t* Extend(std::size_t n);
  void DropOldOutput();
  std::size_t Written() const { return base_ + fill_; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t rowLength_;
  bool reversed_;
  bool ranOut_ = false;
  std::uint64_t bitPos_ = 0;
  int width_ = 9;
  int previous_ = -1;
  std::size_t previousStart_ = 0;  // where the previous code's string begins
  int tableSize_ = kLzwFirstFree;
  bool ended_ = false;
  // Entries from 258 on: the prefix string at `start_` (length_ - 1 bytes),
  // then `suffix_`. Positions count from the strip's first output byte.
  std::array<std::size_t, kLzwMaxEntries + 1> start_{};
  std::array<std::uint8_t, kLzwMaxEntries + 1> suffix_{};
  std::array<std::uint8_t, kLzwMaxEntries + 1> first_{};
  std::array<std::uint16_t, kLzwMaxEntries + 1> length_{};
  // The output from position `base_` on, `fill_` bytes, with slack for the
  // eight-byte copies.
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t base_ = 0, fill_ = 0, capacity_ = 0;
  std::size_t tableStart_ = 0;  // where the strings of the current table begin
  std::size_t rowStart_ = 0;    // the next row handed out
  // The row handed out: a copy, so callers may work on it in place.
  std::vector<std::uint8_t> row_;
};

// -1 when the data holds no further whole code: a strip cut short ends like
// one that reached End.
int LzwDecoder::ReadCode() {
  if (bitPos_ + std::uint64_t(width_) > std::uint64_t(size_) * 8) return -1;
  const std::size_t byte = std::size_t(bitPos_ >> 3);
  std::uint32_t word = 0;
  if (!reversed_ && size_ - byte >= 4) {
    // The common case, away from the strip's end: one four-byte load.
    const std::uint8_t* p = data_ + byte;
    word = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint8_t b = byte + i < size_ ? data_[byte + i] : 0;
      if (reversed_) b = detail::kBitReverse[b];
      word = (word << 8) | b;
    }
  }
  const int shift = 32 - int(bitPos_ & 7) - width_;
  bitPos_ += std::uint64_t(width_);
  return int((word >> shift) & ((1u << width_) - 1));
}

constexpr std::size_t kCopySlack = 8;

// Room for `n` more bytes (and the slack); the old output moves with it.
std::uint8_t* LzwDecoder::Extend(std::size_t n) {
  if (fill_ + n + kCopySlack > capacity_) {
    const std::size_t capacity = std::max({fill_ + n + kCopySlack, capacity_ * 2, std::size_t(1) << 16});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (fill_ > 0) std::memcpy(grown.get(), out_.get(), fill_);
    out_ = std::move(grown);
    capacity_ = capacity;
  }
  std::uint8_t* at = out_.get() + fill_;
  fill_ += n;
  return at;
}

// Output before both the next row and the current table is never read
// again; it goes once it is large enough to be worth the move.
void LzwDecoder::DropOldOutput() {
  const std::size_t drop = std::min({rowStart_, tableStart_, Written()}) - base_;
  if (drop < (std::size_t(1) << 20) || drop < fill_ / 2) return;
  std::memmove(out_.get(), out_.get() + drop, fill_ - drop);
  fill_ -= drop;
  base_ += drop;
}

void LzwDecoder::Output(int code) {
  const std::size_t n = length_[std::size_t(code)];
  std::uint8_t* to = Extend(n);
  if (code < 256) {
    *to = std::uint8_t(code);
    return;
  }
  // The prefix ends where this string begins, so eight-byte pieces never
  // read what they write; bytes past the string land in the slack and are
  // overwritten by the next string.
  const std::uint8_t* from = out_.get() + (start_[std::size_t(code)] - base_);
  for (std::size_t i = 0; i + 1 < n; i += 8) {
    std::uint64_t piece;
    std::memcpy(&piece, from + i, 8);
    std::memcpy(to + i, &piece, 8);
  }
  to[n - 1] = suffix_[std::size_t(code)];
}

bool LzwDecoder::AddEntry(std::uint8_t last) {
  if (tableSize_ >= kLzwMaxEntries) return false;
  const auto slot = std::size_t(tableSize_);
  start_[slot] = previousStart_;
  suffix_[slot] = last;
  first_[slot] = first_[std::size_t(previous_)];
  length_[slot] = std::uint16_t(length_[std::size_t(previous_)] + 1);
  ++tableSize_;
  // Early change: the width grows one code before the table needs it.
  if (tableSize_ == 511) width_ = 10;
  else if (tableSize_ == 1023) width_ = 11;
  else if (tableSize_ == 2047) width_ = 12;
  return true;
}

const std::uint8_t* LzwDecoder::NextRow() {
  DropOldOutput();
  const std::size_t rowEnd = rowStart_ + rowLength_;
  while (Written() < rowEnd && !ended_) {
    int code = ReadCode();
    const std::size_t at = Written();
    if (code == kLzwClear) {
      // Encoders may send Clear twice in a row; the table is simply reset again.
      while (code == kLzwClear) {
        ResetTable();
        code = ReadCode();
      }
      if (code < 0 || code == kLzwEnd) {
        ended_ = true;
        break;
      }
      if (code >= kLzwFirstFree) return nullptr;  // nothing to refer to after a Clear
      tableStart_ = at;
      Output(code);
      previous_ = code;
      previousStart_ = at;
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
      previousStart_ = at;
      continue;
    }
    if (code < tableSize_) {
      Output(code);
      if (!AddEntry(first_[std::size_t(code)])) return nullptr;
    } else if (code == tableSize_) {
      if (!AddEntry(first_[std::size_t(previous_)])) return nullptr;
      Output(code);
    } else {
      return nullptr;  // a code no encoder could have sent yet
    }
    previous_ = code;
    previousStart_ = at;
  }
  // Rows after the end of the data come out black rather than stale.
  const std::size_t have = std::min(Written() > rowStart_ ? Written() - rowStart_ : 0, rowLength_);
  if (have > 0) std::memcpy(row_.data(), out_.get() + (rowStart_ - base_), have);
  std::fill(row_.begin() + std::ptrdiff_t(have), row_.begin() + std::ptrdiff_t(rowLength_), 0);
  ranOut_ = have < rowLength_;
  rowStart_ = rowEnd;
  return row_.data();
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
