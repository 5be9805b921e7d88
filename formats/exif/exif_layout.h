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

#include "formats/tiff/tiff_layout.h"
#include "image/io_params.h"

namespace lumastamp::formats::exif::detail {

using tiff::detail::FieldType;

enum class Directory { Ifd0, Exif, Gps };

// Tags this code handles outside the field table.
enum ExifTag : std::uint16_t {
  kImageWidth = 256, kImageLength = 257, kCompression = 259, kOrientation = 274, kXResolution = 282,
  kYResolution = 283, kResolutionUnit = 296, kJpegInterchangeFormat = 513, kJpegInterchangeFormatLength = 514,
  kExifIfd = 34665, kGpsIfd = 34853, kMakerNote = 37500, kUserComment = 37510, kGpsVersionId = 0,
  kGpsAltitudeRef = 5,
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
  Directory directory;
  Kind kind;
  When when;
  Member member;
  FieldType type = tiff::detail::kRational;  // for reals: kRational or kSRational
};

// Every field that the table moves (resolution, orientation, resolution
// unit, user comment, maker note and the GPS version and altitude
// reference have rules of their own).
std::span<const FieldSpec> FieldTable();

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
// Texts longer than this are taken as damage and left empty.
inline constexpr std::uint32_t kMaxTextLength = 1048575;

struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> value{};  // as stored
};

// One directory of a TIFF structure, read with every size and offset checked
// against the stream: an entry whose value does not fit counts as missing.
class Ifd {
 public:
  Ifd(image::Stream& stream, bool littleEndian, std::int64_t base)
      : stream_(stream), little_(littleEndian), base_(base) {}

  // False when not even the entry count lies inside the stream; entries
  // past the stream's end are dropped.
  bool Load(std::uint32_t offset);
  std::uint32_t Next() const { return next_; }
  const std::vector<IfdEntry>& Entries() const { return entries_; }
  const IfdEntry* Find(std::uint16_t tag) const;

  // count x type size bytes of the value, none when that passes `limit` or
  // the stream.
  std::optional<std::vector<std::uint8_t>> Value(const IfdEntry& entry, std::uint64_t limit) const;
  // The first value of an integer entry (BYTE, SHORT, LONG, their signed
  // forms, UNDEFINED as a byte); none for other types.
  std::optional<std::int64_t> Integer(const IfdEntry& entry) const;
  // Element `index` of a RATIONAL or SRATIONAL (denominator 0 taken as 1),
  // or of an integer entry; 0 when missing.
  double Real(const IfdEntry& entry, std::uint32_t index) const;

  std::uint16_t U16(const std::uint8_t* p) const;
  std::uint32_t U32(const std::uint8_t* p) const;
  bool LittleEndian() const { return little_; }
  std::int64_t Base() const { return base_; }
  image::Stream& Stream() const { return stream_; }

 private:
  image::Stream& stream_;
  bool little_;
  std::int64_t base_;
  std::vector<IfdEntry> entries_;
  std::uint32_t next_ = 0;
};

}  // namespace lumastamp::formats::exif::detail
