/*
 * Rewrites a picture, or an 8-bit mask, into a new buffer so that the stored TIFF orientation no
 * longer applies. For each output pixel, SourceOf gives the source pixel it comes from, and codes
 * 5 to 8 swap width and height. The new buffer replaces the original only after every row is
 * filled, so when allocation fails the original is left as it was.
 */
#include "formats/tiff/tiff_orientation.h"

#include <cstring>
#include <utility>
#include <vector>

namespace lumastamp::formats::tiff {

namespace {

// Codes 5 to 8 put source rows into output columns, so a w x h source turns into an h x w output.
bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Where the pixel shown at (x, y) comes from in a w x h source.
std::pair<int, int> SourceOf(int orientation, int x, int y, int w, int h) {
  // Example: for code 6 on a 4 x 3 source (w 4, h 3), the output is 3 x 4, and output (0, 0) reads
  // source (0, 2), the bottom-left pixel. A clockwise quarter turn puts exactly that pixel at the
  // top-left.
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

}  // namespace

bool TransformByOrientation(image::ImageBuffer& picture, int orientation) {
  // Code 1, unknown codes and an empty picture all leave the picture untouched and count as
  // success.
  if (orientation < 2 || orientation > 8 || picture.IsEmpty()) return true;
  const int w = picture.Width(), h = picture.Height();
  const int outW = SwapsSides(orientation) ? h : w, outH = SwapsSides(orientation) ? w : h;
  image::ImageBuffer turned;
  if (!turned.Allocate(outW, outH, picture.PixelFormat())) return false;
  picture.CopyPaletteTo(turned);
  const int bits = picture.BitCount();
  // Whole bytes per pixel for formats of 8 bits and more; 1-bit pictures take the bit path below
  // instead.
  const std::size_t bytes = std::size_t(bits / 8);
  // A file-backed picture maps one row at a time, so its rows are copied
  // out; rows in memory are read in place.
  const bool direct = picture.Location() != image::locFile;
  std::vector<std::uint8_t> source(std::size_t(picture.RowSize()));
  std::vector<std::uint8_t> out(std::size_t(turned.RowSize()));
  // Index of the source row now held in `source`. It is copied again only when sy changes, which
  // for codes 2 to 4 happens once per output row.
  int loaded = -1;
  for (int y = 0; y < outH; ++y) {
    // Cleared for each row, because 1-bit pixels are only ever ORed in.
    std::memset(out.data(), 0, out.size());
    for (int x = 0; x < outW; ++x) {
      const auto [sx, sy] = SourceOf(orientation, x, y, w, h);
      const std::uint8_t* row = nullptr;
      if (direct) {
        row = picture.Scanline(sy);
      } else {
        if (sy != loaded) {
          std::memcpy(source.data(), picture.Scanline(sy), source.size());
          loaded = sy;
        }
        row = source.data();
      }
      if (bits == 1) {
        // Bits run most significant first: pixel sx is bit 7 - (sx & 7) of byte sx / 8, and only
        // set bits need writing into the cleared row.
        if ((row[sx >> 3] >> (7 - (sx & 7))) & 1) out[std::size_t(x >> 3)] |= std::uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(&out[std::size_t(x) * bytes], row + std::size_t(sx) * bytes, bytes);
      }
    }
    // The row is assembled in `out`, then written with one Scanline call.
    std::memcpy(turned.Scanline(y), out.data(), out.size());
  }
  turned.MoveTo(picture);
  return true;
}

void TransformMaskByOrientation(image::ImageMask& mask, int orientation) {
  // Only 8-bit masks are turned; any other depth, or a failed allocation, returns with the mask
  // unchanged.
  if (orientation < 2 || orientation > 8 || mask.IsEmpty() || mask.BitsPerPixel() != 8) return;
  const int w = mask.Width(), h = mask.Height();
  image::ImageMask turned;
  if (!turned.Allocate(SwapsSides(orientation) ? h : w, SwapsSides(orientation) ? w : h, 8)) return;
  for (int y = 0; y < turned.Height(); ++y) {
    std::uint8_t* out = turned.Scanline(y);
    for (int x = 0; x < turned.Width(); ++x) {
      const auto [sx, sy] = SourceOf(orientation, x, y, w, h);
      out[x] = mask.Scanline(sy)[sx];
    }
  }
  // Turning only moves values, so the all-opaque summary still holds for the new mask.
  turned.allOpaque = mask.allOpaque;
  mask = std::move(turned);
}

}  // namespace lumastamp::formats::tiff
