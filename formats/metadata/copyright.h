// The copyright editor behind `--set-copyright`: writes a notice into EXIF
// Copyright, IPTC Copyright Notice (2:116) and XMP dc:rights while every
// other item keeps its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/io_params.h"

namespace lumastamp::formats::metadata {

// Writes `text` into the three copyright fields of the record, for a save
// as `saveFormat` (3 JPEG, 1 TIFF). JPEG segments that came from the file
// are edited in place so the items they hold besides these keep their
// bytes. Returns what could not be done (empty when all three were set).
std::vector<std::string> SetCopyrightMetadata(image::IOParams& params, const std::string& text, int saveFormat);

// The pieces, for tests and for the other writers.
// The TIFF structure of an EXIF block with IFD0's Copyright set; none when
// the structure cannot be read.
std::optional<std::vector<std::uint8_t>> WithExifCopyright(std::span<const std::uint8_t> tiff, const std::string& text);
// An ASCII entry of the EXIF sub-directory (LensModel is 0xA434), or "".
std::string ExifSubText(std::span<const std::uint8_t> tiff, std::uint16_t tag);
// The TIFF structure of the record's loaded EXIF segment, or empty.
std::span<const std::uint8_t> LoadedExifTiff(const image::IOParams& params);
// The datasets of an IPTC list with 2:116 set (replaced in place or added
// after the other record-2 items).
void SetIptcCopyright(image::IptcInfoList& list, const std::string& text);
// An APP13 "Photoshop 3.0" payload with 2:116 set inside its IPTC resource;
// the other resources keep their bytes. None when it is not such a payload.
std::optional<std::vector<std::uint8_t>> WithApp13Copyright(std::span<const std::uint8_t> payload,
                                                            const std::string& text);

}  // namespace lumastamp::formats::metadata
