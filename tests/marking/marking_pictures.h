// Small pictures and pixel probes for the marking engine's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "image/image_buffer.h"
#include "platform/colors.h"

namespace lumastamp::marking::test {

// Components in red-green-blue order, the reverse of the buffer's byte order.
struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// FillSolid always allocates and fills pf24RGB, then converts only when another format is asked
// for, so the colour goes through the conversion.
inline void FillSolid(image::ImageBuffer& picture, int w, int h, Rgb c, image::PixelFormatCode format = image::pf24RGB) {
  picture.Allocate(w, h, image::pf24RGB);
  picture.Fill(platform::MakeColor(std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)));
  if (format != image::pf24RGB) picture.SetPixelFormat(format);
}

inline std::unique_ptr<image::ImageBuffer> Solid(int w, int h, Rgb c, image::PixelFormatCode format = image::pf24RGB) {
  auto picture = std::make_unique<image::ImageBuffer>();
  FillSolid(*picture, w, h, c, format);
  return picture;
}

// Only for 3-byte pixels: At reverses the stored blue, green, red.
inline Rgb At(const image::ImageBuffer& picture, int x, int y) {
  const std::uint8_t* p = picture.Scanline(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// Bounding box of the pixels that differ from `background` (pf24RGB).
struct Ink {
  // The starting values lose every min/max comparison. With no ink, count stays 0 and Height()
  // comes out negative, so check count first.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  long count = 0;
  int Height() const { return bottom - top + 1; }
};

// Every pixel that differs from the background counts once and widens the box.
inline Ink FindInk(const image::ImageBuffer& picture, Rgb background) {
  Ink ink;
  for (int y = 0; y < picture.Height(); ++y)
    for (int x = 0; x < picture.Width(); ++x) {
      if (At(picture, x, y) == background) continue;
      ++ink.count;
      ink.left = std::min(ink.left, x);
      ink.top = std::min(ink.top, y);
      ink.right = std::max(ink.right, x);
      ink.bottom = std::max(ink.bottom, y);
    }
  return ink;
}

}  // namespace lumastamp::marking::test
