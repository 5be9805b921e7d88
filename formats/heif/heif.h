// AVIF and HEIC files over libheif: the primary picture with its alpha,
// orientation, EXIF, XMP and ICC profile; AVIF written with AV1, HEIC with
// HEVC where the installed library has an encoder for it. Reader, writers
// and the format table's entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::heif {

// Reads the primary picture turned as the file says (rotation, mirroring,
// crop). Deeper than 8 bits it becomes pfRGB48 when the record asks for the
// native format or to keep 16 bits, else pf24RGB; transparency becomes the
// alpha channel, with colours divided out of a premultiplied file.
void LoadHeif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options);

// Writes the picture as HeifQuality, HeifSpeed, HeifLossless and
// HeifBitDepth ask (16-bit pictures at 10 bits unless told otherwise), with
// the alpha channel, EXIF, XMP and ICC profile of the record.
void SaveAvif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
void SaveHeic(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);

// What the installed libheif can code; checked once.
bool CanReadAvif();
bool CanReadHeic();
bool CanWriteAvif();
bool CanWriteHeic();

bool IsAvif(std::span<const std::uint8_t> head, std::int64_t size);
bool IsHeic(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's rows for this format.
image::FileFormatInfo AvifFormat();
image::FileFormatInfo HeicFormat();

}  // namespace lumastamp::formats::heif
