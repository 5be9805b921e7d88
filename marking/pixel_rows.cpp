/*
 * Converts runs of pixels between a picture's own pixel format and packed blue, green, red
 * triples, and reads a run's alpha. The reader and the writer each switch on the pixel format and
 * use direct loops for the common formats. Any other format goes through a one-row buffer and
 * ConvertImage, and those buffers are members so that later calls reuse them. The writer takes an
 * optional copy of the run as it was read and leaves every pixel that still equals that copy
 * untouched.
 */
#include "marking/pixel_rows.h"

#include <cstring>

namespace lumastamp::marking {

using image::ImageBuffer;

namespace {

// Scans the whole palette for the smallest squared RGB distance. The strict comparison keeps the
// lowest index on ties, and an empty palette gives 0. For example, with entries (0,0,0) and
// (255,255,255), the input (100,100,100) gives distances 30000 and 72075, so the result is 0.
int NearestIndex(const ImageBuffer& image, int r, int g, int b) {
  int best = 0, bestDistance = 1 << 30;
  for (int i = 0; i < image.PaletteLength(); ++i) {
    const image::BgrTriple c = image.PaletteEntry(i);
    const int d = (c.r - r) * (c.r - r) + (c.g - g) * (c.g - g) + (c.b - b) * (c.b - b);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

// One-bit rows hold the leftmost pixel in the most significant bit. Pixel 10 reads byte 1, shifted
// right by 7 - 2 = 5.
bool BitAt(const std::uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

void SetBit(std::uint8_t* row, int x, bool on) {
  const std::uint8_t mask = std::uint8_t(0x80 >> (x & 7));
  row[x >> 3] = on ? std::uint8_t(row[x >> 3] | mask) : std::uint8_t(row[x >> 3] & ~mask);
}

}  // namespace

bool RowReader24::Read(const ImageBuffer& image, int y, int x, int width, std::uint8_t* out) {
  const std::uint8_t* src = image.Scanline(y);
  if (src == nullptr) return false;
  switch (image.PixelFormat()) {
    // The run is copied byte for byte, so the 24-bit layout already has the output order.
    case image::pf24RGB: std::memcpy(out, src + std::size_t(x) * 3, std::size_t(width) * 3); return true;
    case image::pf32RGB:
      // Only the first three of every four source bytes are kept; the fourth byte is dropped.
      for (int i = 0; i < width; ++i) std::memcpy(out + 3 * i, src + 4 * std::size_t(x + i), 3);
      return true;
    case image::pf8g:
      for (int i = 0; i < width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = src[x + i];
      return true;
    case image::pf8p:
      for (int i = 0; i < width; ++i) {
        const image::BgrTriple c = image.PaletteEntry(src[x + i]);
        out[3 * i] = c.b;
        out[3 * i + 1] = c.g;
        out[3 * i + 2] = c.r;
      }
      return true;
    case image::pf1g:
      // A set bit reads as white (255) on all three channels, and a clear bit reads as black.
      for (int i = 0; i < width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = BitAt(src, x + i) ? 255 : 0;
      return true;
    default: break;
  }
  // The remaining formats reuse the picture-wide conversion rules on one run.
  const std::size_t bytes = std::size_t(image.BitCount() / 8);
  if (bytes == 0 || !row_.Allocate(width, 1, image.PixelFormat())) return false;
  std::memcpy(row_.Scanline(0), src + std::size_t(x) * bytes, std::size_t(width) * bytes);
  if (!image::ConvertImage(row_, row24_, image::pf24RGB)) return false;
  std::memcpy(out, row24_.Scanline(0), std::size_t(width) * 3);
  return true;
}

bool RowWriter24::Write(ImageBuffer& image, int y, int x, int width, const std::uint8_t* in,
                        const std::uint8_t* before) {
  std::uint8_t* dst = image.Scanline(y);
  if (dst == nullptr) return false;
  // When the run equals the copy as read, nothing is written and the call still succeeds.
  if (before != nullptr && std::memcmp(before, in, std::size_t(width) * 3) == 0) return true;
  // Without a copy to compare against, every pixel counts as changed and is written.
  auto changed = [&](int i) { return before == nullptr || std::memcmp(before + 3 * i, in + 3 * i, 3) != 0; };
  // The triples are stored blue first, so the grey is taken from bytes 2, 1 and 0 as red, green
  // and blue.
  auto grey = [&](int i) { return platform::GreyOf(in[3 * i + 2], in[3 * i + 1], in[3 * i]); };
  switch (image.PixelFormat()) {
    case image::pf24RGB:
      for (int i = 0; i < width; ++i)
        if (changed(i)) std::memcpy(dst + 3 * std::size_t(x + i), in + 3 * i, 3);
      return true;
    case image::pf32RGB:
      for (int i = 0; i < width; ++i)
        if (changed(i)) std::memcpy(dst + 4 * std::size_t(x + i), in + 3 * i, 3);
      return true;
    case image::pf8g:
      for (int i = 0; i < width; ++i)
        if (changed(i)) dst[x + i] = std::uint8_t(grey(i));
      return true;
    case image::pf8p:
      for (int i = 0; i < width; ++i)
        if (changed(i)) dst[x + i] = std::uint8_t(NearestIndex(image, in[3 * i + 2], in[3 * i + 1], in[3 * i]));
      return true;
    case image::pf1g:
      for (int i = 0; i < width; ++i)
        if (changed(i)) SetBit(dst, x + i, grey(i) >= 128);
      return true;
    default: break;
  }
  const std::size_t bytes = std::size_t(image.BitCount() / 8);
  if (bytes == 0 || !row24_.Allocate(width, 1, image::pf24RGB)) return false;
  std::memcpy(row24_.Scanline(0), in, std::size_t(width) * 3);
  // The whole run is converted, but only the changed pixels are copied out of the converted row.
  if (!image::ConvertImage(row24_, row_, image.PixelFormat())) return false;
  for (int i = 0; i < width; ++i)
    if (changed(i)) std::memcpy(dst + std::size_t(x + i) * bytes, row_.Scanline(0) + std::size_t(i) * bytes, bytes);
  return true;
}

void ReadAlphaRow(const ImageBuffer& image, int y, int x, int width, std::uint8_t* out) {
  const ImageBuffer* alpha = image.AlphaChannelIfAny();
  // With no alpha channel, or an empty one, the whole run reads as fully opaque.
  if (alpha == nullptr || alpha->IsEmpty()) {
    std::memset(out, 255, std::size_t(width));
    return;
  }
  const std::uint8_t* row = alpha->Scanline(y);
  if (alpha->PixelFormat() == image::pf1g) {
    // A one-bit alpha becomes 0 or 255. Any other alpha format is copied as one byte per pixel.
    for (int i = 0; i < width; ++i) out[i] = BitAt(row, x + i) ? 255 : 0;
  } else {
    std::memcpy(out, row + x, std::size_t(width));
  }
}

}  // namespace lumastamp::marking
