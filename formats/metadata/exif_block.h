// The EXIF block as JPEG files carry it: the APP1 payload with its
// thumbnail, which is coded as a JPEG or as a small TIFF. It sits above the
// JPEG and TIFF codecs, so the format table hands it to the JPEG rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "image/io_params.h"

namespace lumastamp::formats::metadata {

// Parsing fills the EXIF fields and ExifThumbnail (turned upright by the
// orientation); false when the payload is not EXIF or its TIFF header is
// unreadable. Damage further in keeps what could be read.
bool ParseExifPayload(std::span<const std::uint8_t> payload, image::IOParams& params);
// Builds the payload from the record, with the thumbnail (written back in
// its stored orientation) when asked and present.
std::vector<std::uint8_t> BuildExifPayload(const image::IOParams& params, bool withThumbnail);

// What the JPEG reader and writer use for the APP1 EXIF segment.
const jpeg::ExifCodec& JpegExifCodec();

}  // namespace lumastamp::formats::metadata
