// The picture's own metadata as `lumastamp stamp` uses it: the facts a text
// template fills in, and --set-copyright, which writes the notice into EXIF
// Copyright, IPTC Copyright Notice (2:116) and XMP dc:rights while every
// other item keeps its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/stamp_template.h"
#include "image/io_params.h"

namespace lumastamp::app {

// Facts of a loaded picture: EXIF first, then IPTC, then XMP; the date
// falls back to the file's modification day. Width and height are the
// picture as shown.
PictureFacts FactsOf(const image::IOParams& params, const std::string& path, int shownWidth, int shownHeight);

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
// The datasets of an IPTC list with 2:116 set (replaced in place or added
// after the other record-2 items).
void SetIptcCopyright(image::IptcInfoList& list, const std::string& text);
// An APP13 "Photoshop 3.0" payload with 2:116 set inside its IPTC resource;
// the other resources keep their bytes. None when it is not such a payload.
std::optional<std::vector<std::uint8_t>> WithApp13Copyright(std::span<const std::uint8_t> payload,
                                                            const std::string& text);
// The XMP packet with dc:rights set (a new packet when it is empty).
std::string WithXmpRights(const std::string& packet, const std::string& text);
// The first value of an XMP property given as element or attribute
// ("dc:creator", "aux:Lens"), entities decoded; "" when absent.
std::string XmpValue(const std::string& packet, const std::string& property);

}  // namespace lumastamp::app
