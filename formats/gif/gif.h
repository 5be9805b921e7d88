// GIF files: the block structure, colour tables, extensions, transparency and
// animation, with the compressed data handled by the LZW hooks of IOParams.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::gif {

// Decodes image params.ImageIndex() of the file (nothing when the file has
// fewer images) and counts every image into `imageCount` and the record's
// image count. A transparent colour that occurs becomes the buffer's alpha
// channel unless `ignoreTransparency`. `paramsOnly` fills the record and the
// colour map without pixels.
void ReadGif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             int* imageCount, bool ignoreTransparency, bool paramsOnly);

// Writes a single-image file: palette reduction to 2^BitsPerSample colours,
// the alpha channel as a reserved transparent index.
void WriteGif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);

// Format-table entries. LoadGif composes an animation's frames onto the
// logical screen up to the frame params.ImageIndex() (the last one when the
// index is past the end).
void LoadGif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void SaveGif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
bool IsGif(std::span<const std::uint8_t> head, std::int64_t size);

// Installs the LZW codec as the process-wide hooks.
void InstallGifLzwHooks();

// The format table's row for this format.
image::FileFormatInfo GifFormat();

}  // namespace lumastamp::formats::gif
