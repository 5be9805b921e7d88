// Reading and writing a run of any pixel format as 24-bit blue, green, red,
// so drawing code can work on small regions of pictures in every format.
#pragma once

#include <cstdint>

#include "image/image_buffer.h"

namespace lumastamp::marking {

class RowReader24 {
 public:
  // Pixels x .. x + width - 1 of row y as blue, green, red triples.
  bool Read(const image::ImageBuffer& image, int y, int x, int width, std::uint8_t* out);

 private:
  image::ImageBuffer row_, row24_;
};

class RowWriter24 {
 public:
  // Stores the triples into pixels x .. x + width - 1 of row y in the
  // picture's own format; with `before` only the pixels that differ from it.
  // Palette pictures take the nearest entry of their own palette.
  bool Write(image::ImageBuffer& image, int y, int x, int width, const std::uint8_t* in, const std::uint8_t* before);

 private:
  image::ImageBuffer row_, row24_;
};

// Alpha of pixels x .. x + width - 1 of row y (255 without an alpha channel).
void ReadAlphaRow(const image::ImageBuffer& image, int y, int x, int width, std::uint8_t* out);

}  // namespace lumastamp::marking
