// Camera RAW files over LibRaw, read only: the camera's full-size JPEG
// preview when it has one (and the record asks for it), else the sensor
// data developed with LibRaw's defaults and the camera's white balance.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::raw {

// The preview keeps the camera's stored orientation in ExifOrientation; a
// developed picture comes out upright (orientation 1), as pf24RGB, or
// pfRGB48 when the record asks for the native format. RawPreviewUsed tells
// which it was. EXIF comes from the RAW's own directories.
void LoadRaw(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);

// TIFF-based RAW files (DNG and the camera makers' own) and the common
// non-TIFF signatures.
bool IsRaw(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo RawFormat();

}  // namespace lumastamp::formats::raw
