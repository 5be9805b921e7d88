// Where each EXIF field lives in a TIFF structure: tag, directory, how its
// value is read and written. One table drives both directions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "image/stream.h"

#include "formats/metadata/tiff_directory.h"
#include "formats/metadata/tiff_types.h"
#include "image/io_params.h"

namespace lumastamp::formats::metadata::detail {

enum class Where { Ifd0, Exif, Gps, Interop };

// Tags this code handles outside the field table.
enum ExifTag : std::uint16_t {
  kImageWidth = 256, kImageLength = 257, kCompression = 259, kOrientation = 274, kXResolution = 282,
  kYResolution = 283, kResolutionUnit = 296, kJpegInterchangeFormat = 513, kJpegInterchangeFormatLength = 514,
  kExifIfd = 34665, kGpsIfd = 34853, kMakerNote = 37500, kUserComment = 37510, kInteropIfd = 40965,
  kGpsVersionId = 0, kGpsAltitudeRef = 5,
};

enum class Kind {
  Text,        // ASCII; trailing zero bytes dropped
  EntryText,   // up to 4 bytes taken from the entry as they are, zeros included
  Integer,     // SHORT
  Real,        // RATIONAL (or SRATIONAL where the value may be negative)
  Reals,       // a fixed number of RATIONALs
  Integers,    // a fixed number of SHORTs
  WideText,    // BYTE: UTF-16 little-endian and a zero code unit
};

// When a field produces an entry.
enum class When { Always, NotEmpty, NotZero, NotNegative, NotMinusOne };

using RealArray = std::variant<std::array<double, 2> image::ExifFields::*, std::array<double, 3> image::ExifFields::*,
                               std::array<double, 6> image::ExifFields::*>;
using Member = std::variant<std::string image::ExifFields::*, int image::ExifFields::*, double image::ExifFields::*,
                            std::u16string image::ExifFields::*, std::array<int, 2> image::ExifFields::*, RealArray>;

struct FieldSpec {
  std::uint16_t tag;
  Where directory;
  Kind kind;
  When when;
  Member member;
  // As written: kRational or kSRational for reals, kShort or kUndefined
  // (one byte) for integers, kAscii or kUndefined for entry texts.
  FieldType type = kRational;
};

// Every field that the table moves (resolution, orientation, resolution
// unit, user comment, maker note and the GPS version and altitude
// reference have rules of their own).
std::span<const FieldSpec> FieldTable();

// The key of a tag in ExifFields::ExifTagsRead.
inline std::uint32_t TagKey(Where directory, std::uint16_t tag) { return (std::uint32_t(directory) << 16) | tag; }

// Element access for the array members.
inline std::span<const double> Reals(const image::ExifFields& fields, const RealArray& member) {
  return std::visit([&](auto m) { return std::span<const double>((fields.*m).data(), (fields.*m).size()); }, member);
}
inline std::span<double> Reals(image::ExifFields& fields, const RealArray& member) {
  return std::visit([&](auto m) { return std::span<double>((fields.*m).data(), (fields.*m).size()); }, member);
}

// The EXIF signature ahead of the TIFF structure in an APP1 payload.
inline constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};
// Thumbnails beyond this in either direction are not loaded.
inline constexpr int kThumbnailLimit = 400;
// Maker notes hold at most this many entries, and rebuilt ones keep only
// entries with less data than kMakerNoteDataLimit.
inline constexpr std::uint32_t kMakerNoteMaxEntries = 256;
inline constexpr std::uint32_t kMakerNoteDataLimit = 1024;
// Entries no field models are carried up to this size each (an EXIF block
// in a JPEG holds at most 64 KiB), this many and this many bytes in all, so
// that entries sharing one large value cannot multiply it.
inline constexpr std::uint32_t kOtherTagMaxBytes = 65535;
inline constexpr std::size_t kOtherTagMaxEntries = 1024;
inline constexpr std::size_t kOtherTagMaxTotal = std::size_t(1) << 18;

// Whether the tag of `directory` is read into a field of its own (or
// leads to a sub-directory) rather than carried as it is stored.
bool IsModelledTag(Where directory, std::uint16_t tag);

}  // namespace lumastamp::formats::metadata::detail
