/*
 * Decodes and encodes the LZW-compressed image data of GIF files. Decoding reads the minimum code
 * size and gathers the data sub-blocks. Decoder then pulls codes from BitReader and pushes the
 * decoded strings into IndexSink, which places them in picture order and undoes interlacing.
 * Encoding feeds rows, reordered by InterlacedRows when interlaced, into Encoder, which finds
 * strings through a hash table and packs codes least significant bit first into sub-blocks. A
 * decode that fails returns the stream to where it began.
 */
#include "formats/gif/gif_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace lumastamp::formats::gif {

namespace {

using image::Stream;

// Codes grow to 12 bits, so the tables hold 4096 strings; the decoder accepts minimum code sizes
// from 2 to 9.
constexpr int kMaxCodeWidth = 12;
constexpr int kTableSize = 1 << kMaxCodeWidth;
constexpr int kMinCodeSize = 2;
constexpr int kMaxCodeSize = 9;
constexpr int kMaxSubBlock = 255;

// Reads codes least significant bit first from the collected data bytes.
class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& data) : data_(data.data()), size_(data.size()) {}

  // Whether a whole code of `width` bits is left; the bits after the last
  // whole code are the encoder's padding, not a code.
  bool HasCode(int width) const { return std::uint64_t(size_ - pos_) * 8 + std::uint64_t(bits_) >= std::uint64_t(width); }
  bool BytesLeft() const { return pos_ < size_; }

  // Refills the accumulator a byte at a time, to at most 19 bits, and feeds zeros past the end.
  // Bytes 8C 2D read at width 3 give 4 (the low bits 100 of 8C), then 1 (the next three bits,
  // 001).
  int Read(int width) {
    while (bits_ < width) {
      const std::uint32_t next = pos_ < size_ ? data_[pos_] : 0;
      if (pos_ < size_) ++pos_;
      acc_ |= next << bits_;
      bits_ += 8;
    }
    const int code = int(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return code;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
};

// Puts decoded indices in picture order; interlaced data arrives in four
// passes of rows. Once the last row of the last pass is full, further data
// is dropped, so excess codes never overwrite decoded rows.
class IndexSink {
 public:
  IndexSink(std::uint8_t* out, int width, int height, bool interlaced)
      : out_(out), width_(width), height_(height), interlaced_(interlaced), done_(width <= 0 || height <= 0) {}

  bool Done() const { return done_; }

  // A run may span rows: each part fills the current row, and the sink moves to the next row when
  // it is full.
  void Put(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && !done_) {
      const std::size_t take = std::min<std::size_t>(n, std::size_t(width_ - col_));
      std::memcpy(out_ + std::size_t(row_) * std::size_t(width_) + std::size_t(col_), bytes, take);
      col_ += int(take);
      bytes += take;
      n -= take;
      if (col_ == width_) NextRow();
    }
  }

 private:
  // Interlace passes start at rows 0, 4, 2 and 1 with steps 8, 8, 4 and 2; the loop skips passes
  // that have no rows. With height 3 the order is 0, then 2 (rows 8 and 4 are past the end), then
  // 1.
  void NextRow() {
    col_ = 0;
    if (!interlaced_) {
      done_ = ++row_ >= height_;
      return;
    }
    row_ += step_;
    while (row_ >= height_) {
      if (pass_ == 3) {
        done_ = true;
        return;
      }
      if (pass_ > 0) step_ /= 2;
      ++pass_;
      row_ = step_ / 2;
    }
  }

  std::uint8_t* out_;
  int width_, height_;
  bool interlaced_;
  bool done_;
  int row_ = 0, col_ = 0, step_ = 8, pass_ = 0;
};

class Decoder {
 public:
  Decoder(int minCodeSize, const std::vector<std::uint8_t>& data, IndexSink& sink)
      : reader_(data), sink_(sink), clear_(1 << minCodeSize), end_(clear_ + 1), initialWidth_(minCodeSize + 1) {
    for (int i = 0; i < clear_; ++i) suffix_[std::size_t(i)] = std::uint8_t(i);
  }

  // Decodes until the end code, a fault, or the last whole code. Data running out returns kOk and
  // leaves unwritten indices as they were. The first code, and each code after clears, is a root;
  // a root at or past nextFree_ is read as 0. A code equal to nextFree_ is prev's string plus that
  // string's first byte; a larger one fails. Once the table is full, only a clear may follow.
  LzwStatus Run() {
    Reset();
    if (!reader_.HasCode(width_)) return LzwStatus::kOk;
    int code = reader_.Read(width_);
    bool afterClear = true;
    for (;;) {
      if (code == end_) return LzwStatus::kOk;
      if (afterClear || code == clear_) {
        while (code == clear_) {
          Reset();
          if (!reader_.HasCode(width_)) return LzwStatus::kOk;
          code = reader_.Read(width_);
        }
        // An end code straight after clears is an error only when unread bytes remain.
        if (code == end_) return reader_.BytesLeft() ? LzwStatus::kEndAfterClear : LzwStatus::kOk;
        if (code >= nextFree_) code = 0;
        const std::uint8_t byte = suffix_[std::size_t(code)];
        sink_.Put(&byte, 1);
        prev_ = code;
        prevRoot_ = byte;
        afterClear = false;
      } else if (code < nextFree_) {
        const std::size_t top = PushString(code);
        const std::uint8_t root = stack_[top];
        // The new entry is the previous string plus this string's first byte; the output already
        // sits on the stack.
        AddEntry(prev_, root);
        sink_.Put(stack_.data() + top, stack_.size() - top);
        prev_ = code;
        prevRoot_ = root;
      } else if (code == nextFree_) {
        // The entry is added before the walk so that PushString can find it: if prev's string is
        // AB, the new code stands for ABA and that is the output.
        AddEntry(prev_, prevRoot_);
        const std::size_t top = PushString(code);
        sink_.Put(stack_.data() + top, stack_.size() - top);
        prev_ = code;
      } else {
        return LzwStatus::kCodePastTable;
      }
      if (!reader_.HasCode(width_)) return LzwStatus::kOk;
      code = reader_.Read(width_);
      if (tableFull_ && code != clear_) return LzwStatus::kTableFull;
      tableFull_ = false;
    }
  }

 private:
  void Reset() {
    width_ = initialWidth_;
    nextFree_ = end_ + 1;
    limit_ = 1 << width_;
  }

  // Fills the string of `code` into the end of the stack, first byte at the
  // returned position. Prefix links always point to lower codes, so the walk
  // ends within the table's size.
  std::size_t PushString(int code) {
    std::size_t top = stack_.size();
    while (code >= clear_) {
      stack_[--top] = suffix_[std::size_t(code)];
      code = prefix_[std::size_t(code)];
    }
    stack_[--top] = suffix_[std::size_t(code)];
    return top;
  }

  // The width grows once entry 2^width - 1 exists; at 12 bits the table is
  // full and only a clear code may follow.
  void AddEntry(int prefix, std::uint8_t suffix) {
    // With minimum code size 2 the table starts at 6, with width 3 and limit 8. Adding 6 and 7
    // makes nextFree_ 8, so the width becomes 4 and the limit 16 for the next code read.
    if (nextFree_ > limit_ || nextFree_ >= kTableSize) return;
    prefix_[std::size_t(nextFree_)] = std::uint16_t(prefix);
    suffix_[std::size_t(nextFree_)] = suffix;
    ++nextFree_;
    if (nextFree_ >= limit_) {
      if (width_ == kMaxCodeWidth) {
        tableFull_ = true;
      } else {
        limit_ *= 2;
        ++width_;
      }
    }
  }

  BitReader reader_;
  IndexSink& sink_;
  const int clear_, end_, initialWidth_;
  int width_ = 0, nextFree_ = 0, limit_ = 0;
  int prev_ = 0;
  std::uint8_t prevRoot_ = 0;
  bool tableFull_ = false;
  std::array<std::uint16_t, kTableSize> prefix_{};
  std::array<std::uint8_t, kTableSize> suffix_{};
  std::array<std::uint8_t, kTableSize> stack_{};
};

// Collects the data sub-blocks; a short read ends the data where the stream ends.
std::vector<std::uint8_t> ReadSubBlocks(Stream& stream) {
  // A zero length byte ends the data normally; if the stream ends before it, collection simply
  // stops with what was read.
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[kMaxSubBlock];
  for (;;) {
    std::uint8_t length = 0;
    if (stream.Read(&length, 1) != 1 || length == 0) break;
    const std::size_t got = stream.Read(chunk, length);
    data.insert(data.end(), chunk, chunk + got);
    if (got < length) break;
  }
  return data;
}

// --- encoder

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;
constexpr std::size_t kPacketSize = 254;

// Packs pixel indices into LZW codes. The code size is bitsPerPixel clamped to 2..8: one bit gives
// clear 4, end 5 and a first width of 3; eight bits give clear 256 and width 9. Begin must precede
// Add and Finish.
class Encoder {
 public:
  // One bit per pixel still needs code size 2: the codes 2 and 3 are taken
  // by clear and end at size 1.
  Encoder(Stream& stream, int bitsPerPixel)
      : stream_(stream), initialWidth_(std::clamp(bitsPerPixel, kMinCodeSize, 8) + 1),
        clear_(1 << (initialWidth_ - 1)), end_(clear_ + 1), keys_(kHashSize), codes_(kHashSize) {}

  int MinCodeSize() const { return initialWidth_ - 1; }

  // Empties the hash table, takes the first pixel as the current string, and writes a clear code.
  void Begin(int firstPixel) {
    width_ = initialWidth_;
    largest_ = (1 << width_) - 1;
    nextFree_ = clear_ + 2;
    std::fill(keys_.begin(), keys_.end(), -1);
    current_ = firstPixel & (clear_ - 1);
    Emit(clear_);
  }

  // Extends the current string by `pixel` when that pair is in the table; otherwise it emits the
  // current code and starts over from `pixel`. The first slot, (pixel << 4) ^ code, stays below
  // 4096, inside the 5003 slots. Collisions step back by 5003 - slot, wrapping around.
  void Add(int pixel) {
    pixel &= clear_ - 1;
    const std::int32_t key = (std::int32_t(pixel) << kMaxCodeWidth) + current_;
    int slot = (pixel << kHashShift) ^ current_;
    if (keys_[std::size_t(slot)] == key) {
      current_ = codes_[std::size_t(slot)];
      return;
    }
    if (keys_[std::size_t(slot)] >= 0) {
      const int displacement = slot == 0 ? 1 : kHashSize - slot;
      do {
        slot -= displacement;
        if (slot < 0) slot += kHashSize;
        if (keys_[std::size_t(slot)] == key) {
          current_ = codes_[std::size_t(slot)];
          return;
        }
      } while (keys_[std::size_t(slot)] > 0);
    }
    Emit(current_);
    current_ = pixel;
    if (nextFree_ < kTableSize) {
      codes_[std::size_t(slot)] = std::uint16_t(nextFree_++);
      keys_[std::size_t(slot)] = key;
    } else {
      std::fill(keys_.begin(), keys_.end(), -1);
      nextFree_ = clear_ + 2;
      clearFlag_ = true;
      Emit(clear_);
    }
  }

  // Writes the pending string, the end code, and the zero-length block that closes the data; an
  // empty picture has no pending string.
  void Finish(bool hasPixels = true) {
    if (hasPixels) Emit(current_);
    Emit(end_);
    const std::uint8_t terminator = 0;
    stream_.Write(&terminator, 1);
  }

 private:
  // Appends `code` at the current width, low bits first, and moves whole bytes into the packet.
  // The width grows once a code is written while nextFree_ exceeds largest_, and it returns to its
  // start after the clear that empties a full table. At 12 bits largest_ is 4096, so the width
  // stops there.
  void Emit(int code) {
    acc_ &= (std::uint64_t(1) << bits_) - 1;
    acc_ |= std::uint64_t(code) << bits_;
    bits_ += width_;
    while (bits_ >= 8) {
      PutByte(std::uint8_t(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    if (nextFree_ > largest_ || clearFlag_) {
      if (clearFlag_) {
        width_ = initialWidth_;
        largest_ = (1 << width_) - 1;
        clearFlag_ = false;
      } else {
        ++width_;
        largest_ = width_ == kMaxCodeWidth ? kTableSize : (1 << width_) - 1;
      }
    }
    if (code == end_) {
      if (bits_ > 0) PutByte(std::uint8_t(acc_));
      bits_ = 0;
      FlushPacket();
    }
  }

  void PutByte(std::uint8_t byte) {
    packet_[packetFill_++] = byte;
    if (packetFill_ == kPacketSize) FlushPacket();
  }

  void FlushPacket() {
    if (packetFill_ == 0) return;
    const std::uint8_t count = std::uint8_t(packetFill_);
    stream_.Write(&count, 1);
    stream_.Write(packet_.data(), packetFill_);
    packetFill_ = 0;
  }

  Stream& stream_;
  const int initialWidth_;
  const int clear_, end_;
  int width_ = 0, largest_ = 0, nextFree_ = 0;
  bool clearFlag_ = false;
  int current_ = 0;
  std::vector<std::int32_t> keys_;
  std::vector<std::uint16_t> codes_;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  std::array<std::uint8_t, kPacketSize> packet_{};
  std::size_t packetFill_ = 0;
};

// Row numbers in the order interlaced data stores them.
std::vector<int> InterlacedRows(int height) {
  std::vector<int> rows;
  rows.reserve(std::size_t(height));
  constexpr int kStart[4] = {0, 4, 2, 1};
  constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int row = kStart[pass]; row < height; row += kStep[pass]) rows.push_back(row);
  return rows;
}

}  // namespace

const char* LzwStatusText(LzwStatus status) {
  switch (status) {
    case LzwStatus::kOk: return "ok";
    case LzwStatus::kNoData: return "no image data";
    case LzwStatus::kBadCodeSize: return "LZW minimum code size outside 2..9";
    case LzwStatus::kCodePastTable: return "LZW code past the end of the string table";
    case LzwStatus::kTableFull: return "LZW string table full without a clear code";
    case LzwStatus::kEndAfterClear: return "LZW end code right after a clear code, with data left";
  }
  return "unknown";
}

// Decodes one image's data, starting at the minimum code size byte, into `indices`, which must
// hold width * height bytes. A bad code size or a decode error returns the stream to its start;
// kNoData leaves it after the sub-blocks. `complete` reports whether every pixel was written,
// which kOk alone does not mean.
LzwStatus DecodeGifLzw(Stream& stream, int height, int width, std::uint8_t* indices, bool interlaced,
                       bool* complete) {
  if (complete != nullptr) *complete = false;
  const std::int64_t start = stream.Position();
  std::uint8_t minCodeSize = 0;
  if (stream.Read(&minCodeSize, 1) != 1 || minCodeSize < kMinCodeSize || minCodeSize > kMaxCodeSize) {
    stream.Seek(start);
    return LzwStatus::kBadCodeSize;
  }
  const std::vector<std::uint8_t> data = ReadSubBlocks(stream);
  if (data.empty()) return LzwStatus::kNoData;
  IndexSink sink(indices, width, height, interlaced);
  // The tables are 16 KiB: on the heap, so deep call stacks stay small.
  auto decoder = std::make_unique<Decoder>(minCodeSize, data, sink);
  const LzwStatus status = decoder->Run();
  if (status != LzwStatus::kOk) stream.Seek(start);
  if (complete != nullptr) *complete = sink.Done();
  return status;
}

void EncodeGifLzw(Stream& stream, int height, int width, int bitsPerPixel, const std::uint8_t* indices,
                  bool interlaced) {
  auto encoder = std::make_unique<Encoder>(stream, bitsPerPixel);
  const std::uint8_t minCodeSize = std::uint8_t(encoder->MinCodeSize());
  stream.Write(&minCodeSize, 1);
  if (width <= 0 || height <= 0) {
    // Nothing to encode: a clear and an end code keep the data well formed.
    encoder->Begin(0);
    encoder->Finish(false);
    return;
  }
  const std::size_t rowLength = std::size_t(width);
  const std::vector<int> rows = interlaced ? InterlacedRows(height) : std::vector<int>{};
  bool first = true;
  for (int i = 0; i < height; ++i) {
    const std::uint8_t* row = indices + std::size_t(interlaced ? rows[std::size_t(i)] : i) * rowLength;
    std::size_t x = 0;
    // The first pixel seeds the encoder, so only the first row starts at x = 1; rows join into one
    // code stream with no break between them.
    if (first) {
      encoder->Begin(row[0]);
      first = false;
      x = 1;
    }
    for (; x < rowLength; ++x) encoder->Add(row[x]);
  }
  encoder->Finish();
}

void GifLzwDecode(Stream& stream, int height, int width, std::uint8_t* indices, bool interlaced) {
  DecodeGifLzw(stream, height, width, indices, interlaced);
}

void GifLzwEncode(Stream& stream, int height, int width, int bitsPerPixel, const std::uint8_t* indices,
                  bool interlaced) {
  EncodeGifLzw(stream, height, width, bitsPerPixel, indices, interlaced);
}

}  // namespace lumastamp::formats::gif
