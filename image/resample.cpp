/*
 * Scales pictures by nearest neighbour in any format, or bilinearly for 24-bit BGR. Both compute
 * one source column or tap per target column first, then walk the target rows top-down. Each
 * target row takes its source row from the same centre mapping, and its padding is zeroed. The
 * bilinear path filters source rows horizontally into the two-slot FilteredRows cache, then blends
 * two cached rows vertically in 32-bit integers. A failed allocation ends either function with
 * false.
 */
#include "image/resample.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace lumastamp::image {

namespace {

// Source pixel whose centre is nearest to the centre of target pixel i.
// Always below sourceLength, computed in 64 bits for any size.
int NearestIndex(std::int64_t i, std::int64_t sourceLength, std::int64_t targetLength) {
  // Since 2i+1 is below 2 x targetLength, the result stays below sourceLength; with source 10 and
  // target 4, i=0 gives 10/8=1 and i=3 gives 70/8=8.
  return int((2 * i + 1) * sourceLength / (2 * targetLength));
}

// Position in the source, in 1/256 pixel, of the centre of target pixel i:
// the left neighbour and the weight of the right one.
struct Tap {
  int index;
  int weight;  // 0..255
};

Tap LinearTap(std::int64_t i, std::int64_t sourceLength, std::int64_t targetLength) {
  // Subtracting half a pixel (128) puts weight 0 on a source pixel's centre; with source 4 and
  // target 2, i=0 gives 256-128=128: index 0, weight 128, halfway to pixel 1.
  std::int64_t pos = (2 * i + 1) * sourceLength * 256 / (2 * targetLength) - 128;
  // The clamp pins edge target pixels to the first or last source pixel, with weight 0 at the last
  // one.
  pos = std::clamp<std::int64_t>(pos, 0, (sourceLength - 1) * 256);
  return {int(pos >> 8), int(pos & 255)};
}

bool ValidRequest(const ImageBuffer& source, const ImageBuffer& target, int newWidth, int newHeight) {
  // The target is reallocated before the source is read, so the two must be different objects.
  return &source != &target && !source.IsEmpty() && newWidth >= 1 && newHeight >= 1;
}

void ClearPadding(std::uint8_t* row, std::int64_t used, std::int64_t rowSize) {
  if (rowSize > used) std::memset(row + used, 0, std::size_t(rowSize - used));
}

void NearestBitRow(const std::uint8_t* in, std::uint8_t* out, const std::vector<int>& columns) {
  unsigned acc = 0;
  const std::size_t n = columns.size();
  for (std::size_t x = 0; x < n; ++x) {
    const int sx = columns[x];
    // Bits are read and packed most significant first, which puts the leftmost pixel in the top
    // bit as pf1g stores it.
    acc = (acc << 1) | ((in[sx >> 3] >> (7 - (sx & 7))) & 1u);
    if ((x & 7) == 7) {
      out[x >> 3] = std::uint8_t(acc);
      acc = 0;
    }
  }
  // A partial last byte is shifted so that its pixels start at the top bit; 10 pixels leave 2
  // bits, shifted left by 6.
  if (n & 7) out[n >> 3] = std::uint8_t(acc << (8 - (n & 7)));
}

void NearestByteRow(const std::uint8_t* in, std::uint8_t* out, const std::vector<int>& columns, int pixelBytes) {
  const std::size_t size = std::size_t(pixelBytes);
  for (const int sx : columns) {
    std::memcpy(out, in + std::int64_t(sx) * pixelBytes, size);
    out += size;
  }
}

// Rows of the source after the horizontal pass (16-bit, unrounded), two at
// a time: target rows move down monotonically, so each source row is
// filtered at most once.
class FilteredRows {
 public:
  FilteredRows(const ImageBuffer& source, std::vector<Tap> columns)
      : source_(source), columns_(std::move(columns)) {
    for (auto& slot : slots_) slot.values.resize(columns_.size() * 3);
  }

  const std::uint16_t* Get(int sourceRow, int keepRow) {
    for (auto& slot : slots_)
      if (slot.row == sourceRow) return slot.values.data();
    // The slot holding keepRow is never overwritten, so the other row of the current pair stays
    // valid while the second row is fetched.
    Slot& slot = slots_[0].row == keepRow ? slots_[1] : slots_[0];
    Filter(sourceRow, slot.values.data());
    slot.row = sourceRow;
    return slot.values.data();
  }

 private:
  struct Slot {
    int row = -1;
    std::vector<std::uint16_t> values;
  };

  void Filter(int sourceRow, std::uint16_t* out) const {
    const std::uint8_t* in = source_.Scanline(sourceRow);
    const int last = source_.Width() - 1;
    for (const Tap& tap : columns_) {
      const std::uint8_t* left = in + std::int64_t(tap.index) * 3;
      const std::uint8_t* right = in + std::int64_t(std::min(tap.index + 1, last)) * 3;
      // Values are samples times 256, at most 65280, kept unrounded in 16 bits so that the
      // vertical pass rounds only once.
      for (int c = 0; c < 3; ++c) *out++ = std::uint16_t(left[c] * (256 - tap.weight) + right[c] * tap.weight);
    }
  }

  const ImageBuffer& source_;
  std::vector<Tap> columns_;
  std::array<Slot, 2> slots_;
};

}  // namespace

bool ResizeNearest(const ImageBuffer& source, ImageBuffer& target, int newWidth, int newHeight) {
  if (!ValidRequest(source, target, newWidth, newHeight)) return false;
  try {
    const PixelFormatCode format = source.PixelFormat();
    target.MarkForReallocation();
    // The format is checked again after allocation, because rows are copied byte for byte in the
    // source's layout.
    if (!target.Allocate(newWidth, newHeight, format) || target.PixelFormat() != format) return false;
    target.SetDitherMethod(source.DitherMethod());
    target.SetPaletteUsed(source.PaletteUsed());
    source.CopyPaletteTo(target);

    std::vector<int> columns(static_cast<std::size_t>(newWidth));
    for (int x = 0; x < newWidth; ++x) columns[std::size_t(x)] = NearestIndex(x, source.Width(), newWidth);
    const int pixelBytes = source.BitCount() / 8;
    // Bytes of pixel data per target row, rounded up for pf1g: 10 pixels take 2 bytes;
    // ClearPadding zeroes the rest of the row.
    const std::int64_t used = (std::int64_t(newWidth) * source.BitCount() + 7) / 8;
    for (int y = 0; y < newHeight; ++y) {
      const std::uint8_t* in = source.Scanline(NearestIndex(y, source.Height(), newHeight));
      std::uint8_t* out = target.Scanline(y);
      if (format == pf1g)
        NearestBitRow(in, out, columns);
      else
        NearestByteRow(in, out, columns, pixelBytes);
      ClearPadding(out, used, target.RowSize());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ResizeLinear(const ImageBuffer& source, ImageBuffer& target, int newWidth, int newHeight) {
  if (!ValidRequest(source, target, newWidth, newHeight) || source.PixelFormat() != pf24RGB) return false;
  try {
    target.MarkForReallocation();
    if (!target.Allocate(newWidth, newHeight, pf24RGB)) return false;
    target.SetDitherMethod(source.DitherMethod());
    target.SetPaletteUsed(source.PaletteUsed());

    std::vector<Tap> columns(static_cast<std::size_t>(newWidth));
    for (int x = 0; x < newWidth; ++x) columns[std::size_t(x)] = LinearTap(x, source.Width(), newWidth);
    FilteredRows rows(source, std::move(columns));
    const std::size_t samples = std::size_t(newWidth) * 3;
    for (int y = 0; y < newHeight; ++y) {
      const Tap tap = LinearTap(y, source.Height(), newHeight);
      const int below = std::min(tap.index + 1, source.Height() - 1);
      const std::uint16_t* top = rows.Get(tap.index, below);
      // With weight 0 the lower row adds nothing, so it is neither fetched nor filtered.
      const std::uint16_t* bottom = tap.weight ? rows.Get(below, tap.index) : top;
      std::uint8_t* out = target.Scanline(y);
      for (std::size_t i = 0; i < samples; ++i) {
        const std::uint32_t v = std::uint32_t(top[i]) * std::uint32_t(256 - tap.weight) +
                                std::uint32_t(bottom[i]) * std::uint32_t(tap.weight);
        // The two weights sum to 256, so v is at most 65280 x 256 = 16711680 and fits in 32 bits;
        // adding 32768 rounds the shift by 16 to the nearest value.
        out[i] = std::uint8_t((v + 32768) >> 16);
      }
      ClearPadding(out, std::int64_t(samples), target.RowSize());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace lumastamp::image
