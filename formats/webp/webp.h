// WebP files over libwebp: still and animated pictures, lossy and lossless,
// with their EXIF, XMP and ICC chunks. Reader, writer and the format table's
// entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::webp {

// Reads the frame the record's ImageIndex names (0 for a still picture) as
// pf24RGB with the frame's transparency as the alpha channel. An animated
// file's frame is the whole canvas as it stands after that frame.
void LoadWebp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options);

// Writes a still WebP as WebpLossless, WebpQuality and WebpMethod ask; a
// buffer that is not pf24RGB is brought to it first. The alpha channel is
// kept, and so are the record's EXIF, XMP and ICC profile.
void SaveWebp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);

bool IsWebp(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo WebpFormat();

}  // namespace lumastamp::formats::webp
