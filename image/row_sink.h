// Where a reader puts the rows it decodes, top-down. A picture loaded whole
// goes into a buffer (BufferRows); a picture streamed through goes into a
// band of rows that a consumer on another thread empties while the reader
// fills it, so that the picture is never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/image_buffer.h"
#include "image/pixel_format.h"

namespace lumastamp::image {

// The rows of a width x height picture handed to a writer one at a time,
// top-down: `width` pixels of 24-bit BGR, valid until the next request.
// Null: the row will never come, and the write fails.
using RowSupplier = std::function<const std::uint8_t*(int row)>;

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The picture's size and pixel format, told once its header is read and
  // before any row. Returns why the sink cannot take such a picture, or "".
  virtual std::string Start(int width, int height, PixelFormatCode format) = 0;
  // Where row y goes: `width` pixels of the format. Valid until Done(y + 1).
  virtual std::uint8_t* Row(int y) = 0;
  // Rows 0 .. rows - 1 are complete. False once nobody wants further rows:
  // the reader stops.
  virtual bool Done(int rows) = 0;
};

// The rows go into `image`, allocated by Start.
class BufferRows final : public RowSink {
 public:
  explicit BufferRows(ImageBuffer& image) : image_(image) {}
  std::string Start(int width, int height, PixelFormatCode format) override {
    if (image_.Allocate(width, height, format)) return "";
    return "cannot allocate a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  }
  std::uint8_t* Row(int y) override { return image_.Scanline(y); }
  bool Done(int) override { return true; }

 private:
  ImageBuffer& image_;
};

}  // namespace lumastamp::image
