// Old-style JPEG pages (compression 6): a JPEG interchange stream held apart
// from the strips, with each strip decoded as that stream followed by its own
// bytes. Private to formats/tiff.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_buffer.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::tiff::detail {

struct OldJpegPage {
  std::int64_t base = 0;  // added to every offset of the file
  std::int64_t interchange = 0, interchangeLength = 0;
  std::int64_t rowsPerStrip = 0;
  std::vector<std::uint64_t> offsets, counts;  // counts empty: the file has none
};

// Decodes the page into `picture`, already allocated as pf24RGB at the
// page's size. Rows that no strip delivered stay as they were.
void DecodeOldJpeg(image::Stream& stream, const OldJpegPage& page, image::ImageBuffer& picture,
                   image::Progress& progress);

}  // namespace lumastamp::formats::tiff::detail
