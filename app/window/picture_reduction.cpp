/*
 * Shrinks a picture by a power-of-two factor into a Qt RGB32 image, each pixel the rounded average
 * of one factor-by-factor block of source pixels. ReducedImage converts pictures in other formats
 * to a 24-bit copy first, then ReducedRgb walks the block rows: SumRows adds a block row's
 * scanlines into per-channel column sums, and the ReduceRow instance that ReducerFor picks
 * collapses each run of columns into one pixel. ReductionFor chooses the factor from a zoom.
 */
#include "app/window/picture_reduction.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lumastamp::window {

namespace {

// Up to kMaxReduction rows of 255 stay below 2^16.
using ColumnSums = std::vector<std::uint16_t>;
static_assert(kMaxReduction * 255 <= 0xFFFF);

// The rows of one block row added channel by channel. Rows first: the inner
// loop then runs over contiguous bytes, which the compiler vectorises, and
// the picture is read once, in order.
void SumRows(const image::ImageBuffer& picture, int firstRow, int rows, ColumnSums& sums) {
  const std::size_t count = sums.size();
  std::uint16_t* to = sums.data();
  const std::uint8_t* first = picture.Scanline(firstRow);
  // Copying the first row, rather than zeroing and adding, sets up the sums in one pass.
  for (std::size_t i = 0; i < count; ++i) to[i] = first[i];
  for (int row = 1; row < rows; ++row) {
    const std::uint8_t* from = picture.Scanline(firstRow + row);
    for (std::size_t i = 0; i < count; ++i) to[i] = std::uint16_t(to[i] + from[i]);
  }
}

QRgb Average(std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t count) {
  // Adding half the count rounds to the nearest value: a sum of 5 over 2 pixels gives 3.
  const std::uint32_t half = count / 2;
  return qRgb(int((r + half) / count), int((g + half) / count), int((b + half) / count));
}

// One reduced row from the column sums of a block row that is `rows` high.
// The factor is a template argument so the block loop unrolls, and a full
// block divides by a power of two (a shift).
template <int kFactor>
void ReduceRow(const ColumnSums& sums, int sourceWidth, int rows, QRgb* to) {
  // The factor is a power of two, so this is log2 of the block's pixel count: a factor of 4 gives
  // 16 pixels and a shift of 4.
  constexpr int kShift = [] {
    int s = 0;
    while ((1 << s) < kFactor * kFactor) ++s;
    return s;
  }();
  const int fullBlocks = sourceWidth / kFactor;
  const std::uint16_t* sum = sums.data();
  const bool fullRows = rows == kFactor;
  // Each source column holds three channel sums, so one block spans 3 * kFactor entries.
  for (int x = 0; x < fullBlocks; ++x, sum += 3 * kFactor) {
    std::uint32_t b = 0, g = 0, r = 0;
    for (int i = 0; i < kFactor; ++i) b += sum[3 * i], g += sum[3 * i + 1], r += sum[3 * i + 2];
    if (fullRows) {
      constexpr std::uint32_t kHalf = (1u << kShift) / 2;
      to[x] = qRgb(int((r + kHalf) >> kShift), int((g + kHalf) >> kShift), int((b + kHalf) >> kShift));
    } else {
      to[x] = Average(b, g, r, std::uint32_t(rows * kFactor));
    }
  }
  // A partial block at the right edge averages over only the pixels it has: width 10 at factor 4
  // leaves 2 columns.
  const int rest = sourceWidth - fullBlocks * kFactor;
  if (rest == 0) return;
  std::uint32_t b = 0, g = 0, r = 0;
  for (int i = 0; i < rest; ++i) b += sum[3 * i], g += sum[3 * i + 1], r += sum[3 * i + 2];
  to[fullBlocks] = Average(b, g, r, std::uint32_t(rows * rest));
}

using RowReducer = void (*)(const ColumnSums&, int, int, QRgb*);

RowReducer ReducerFor(int factor) {
  switch (factor) {
    case 2: return ReduceRow<2>;
    case 4: return ReduceRow<4>;
    case 8: return ReduceRow<8>;
    case 16: return ReduceRow<16>;
    case 32: return ReduceRow<32>;
    default: return nullptr;
  }
}

QImage ConvertedRgb(const image::ImageBuffer& picture) {
  QImage image(picture.Width(), picture.Height(), QImage::Format_RGB32);
  if (image.isNull()) return {};
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* from = picture.Scanline(y);
    auto* to = reinterpret_cast<QRgb*>(image.scanLine(y));
    // The scanline bytes are read in blue, green, red order and reordered into qRgb's red, green,
    // blue.
    for (int x = 0; x < picture.Width(); ++x, from += 3) to[x] = qRgb(from[2], from[1], from[0]);
  }
  return image;
}

QImage ReducedRgb(const image::ImageBuffer& picture, int factor) {
  if (factor == 1) return ConvertedRgb(picture);
  const RowReducer reduce = ReducerFor(factor);
  // Only 1, 2, 4, 8, 16 and 32 are supported; any other factor yields a null image.
  if (reduce == nullptr) return {};
  const int sourceWidth = picture.Width(), sourceHeight = picture.Height();
  // Rounding up gives partial edge blocks their own pixel: 10 pixels at factor 4 become 3.
  QImage image((sourceWidth + factor - 1) / factor, (sourceHeight + factor - 1) / factor, QImage::Format_RGB32);
  if (image.isNull()) return {};
  ColumnSums sums(std::size_t(sourceWidth) * 3);
  for (int y = 0; y < image.height(); ++y) {
    // The last block row may be shorter: height 10 at factor 4 leaves 2 rows for y = 2.
    const int rows = std::min(factor, sourceHeight - y * factor);
    SumRows(picture, y * factor, rows, sums);
    reduce(sums, sourceWidth, rows, reinterpret_cast<QRgb*>(image.scanLine(y)));
  }
  return image;
}

}  // namespace

QImage ReducedImage(const image::ImageBuffer& picture, int factor) {
  if (picture.IsEmpty() || picture.Width() <= 0 || picture.Height() <= 0) return {};
  if (picture.PixelFormat() == image::pf24RGB) return ReducedRgb(picture, factor);
  image::ImageBuffer copy;
  copy.Assign(picture);
  copy.SetPixelFormat(image::pf24RGB);
  // If the conversion does not reach 24-bit RGB, a null image is returned.
  return copy.PixelFormat() == image::pf24RGB ? ReducedRgb(copy, factor) : QImage();
}

int ReductionFor(double zoom) {
  int factor = 1;
  while (factor < kMaxReduction && zoom * factor * 2 <= 1.0) factor *= 2;
  return factor;
}

}  // namespace lumastamp::window
