// EXIF metadata: the fields of the parameter record read from and written to
// TIFF directories (a TIFF file's own, or the little TIFF inside a JPEG APP1
// segment) and the maker note carried as data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

// A directory entry for the caller to place: values of up to 4 bytes go in
// the entry, longer ones out of line.
struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
};

// What the image directory says beyond the fields themselves.
struct ExifDirectoryInfo {
  bool exifDirectory = false;  // tag 34665 led to a readable directory
  bool gpsDirectory = false;
  double xResolution = 0;      // as stored, in ResolutionUnit (0 when absent)
  double yResolution = 0;
  std::uint32_t nextDirectory = 0;
};

// Fills the EXIF fields from the image directory at `offset` and from its
// EXIF and GPS sub-directories; offsets count from `base`. Sets ExifPresent
// when the EXIF or the GPS sub-directory exists. Resolution is only reported: the
// callers store it by their own rules. Never reads outside the stream.
ExifDirectoryInfo ReadExifFields(image::Stream& stream, bool littleEndian, std::int64_t base, std::uint32_t offset,
                                 image::IOParams& params);

// Writes the EXIF directory, the maker note and (when ExifGPSVersionID is
// set) the GPS directory at the stream's position, and returns the image
// directory's entries of the EXIF set, pointers to the sub-directories
// included. Offsets written are positions minus `base`. None when the
// stream fails or would pass 4 GiB.
std::optional<std::vector<ExifEntry>> WriteExifDirectories(image::Stream& stream, std::int64_t base,
                                                           const image::IOParams& params);

// The image-directory texts of the EXIF set (make, model, software, artist,
// date, copyright, the Windows texts). A TIFF without an EXIF block still
// keeps them.
std::vector<ExifEntry> ImageDirectoryTexts(const image::IOParams& params);

// A maker note as stored in a file (`note`, its out-of-line data found
// through offsets from `base` in `stream`) converted to the record's
// little-endian form; empty when it is not a directory we can carry.
std::vector<std::uint8_t> MakerNoteFromFile(std::span<const std::uint8_t> note, image::Stream& stream,
                                            std::int64_t base, bool littleEndian);
// The record's maker note laid out for a file position: entries with data
// of 1,024 bytes or more are left out, offsets point to `position` + their
// place. Empty when nothing is left.
std::vector<std::uint8_t> MakerNoteForFile(std::span<const std::uint8_t> note, std::uint32_t position);

// The user comment's text (trailing zero bytes dropped) as its 8-byte
// character code and the comment itself.
std::pair<std::string, std::string> SplitUserComment(const std::string& text);

// Every EXIF field of `from` (not ExifPresent, not the thumbnail) into `to`,
// with the couplings: a non-zero EXIF resolution sets DpiX/DpiY, a valid
// orientation sets TiffOrientation.
void CopyExif(const image::IOParams& from, image::IOParams& to);

// "Exif" and a zero byte: the start of an EXIF APP1 payload.
bool IsExifPayload(std::span<const std::uint8_t> payload);

// The APP1 payload ("Exif", two zero bytes and a TIFF structure) of the
// record's EXIF fields, without a thumbnail.
std::vector<std::uint8_t> BuildPlainExifPayload(const image::IOParams& params);

// The EXIF block of formats that store the TIFF structure alone (PNG eXIf).
// Taking one fills the EXIF fields and keeps the block as loaded; false when
// its header is unreadable.
bool TakeExifTiff(std::span<const std::uint8_t> tiff, image::IOParams& params);
// The structure to write for the record: the loaded block byte for byte
// while the fields still match it (an orientation changed by turning the
// pixels upright is patched in), else one built from the fields; empty
// without EXIF.
std::vector<std::uint8_t> ExifTiffToCarry(const image::IOParams& params);

}  // namespace lumastamp::formats::metadata
