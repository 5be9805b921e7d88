// On-disk layout of TIFF files: tag numbers, field types, compression codes,
// and small helpers shared by the reader, the writer and the codecs.
#pragma once

#include <array>
#include <cstdint>

#include "formats/metadata/tiff_types.h"

namespace lumastamp::formats::tiff::detail {

using metadata::FieldType;
using metadata::TypeSize;
using metadata::kByte, metadata::kAscii, metadata::kShort, metadata::kLong, metadata::kRational, metadata::kSByte,
    metadata::kUndefined, metadata::kSShort, metadata::kSLong, metadata::kSRational, metadata::kFloat,
    metadata::kDouble, metadata::kIfd, metadata::kLong8, metadata::kSLong8, metadata::kIfd8;
using metadata::kHeaderSize, metadata::kEntrySize, metadata::kVersion, metadata::kBigVersion,
    metadata::kBigHeaderSize, metadata::kBigEntrySize, metadata::kMaxTextLength;

enum Tag : std::uint16_t {
  kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
  kPhotometric = 262, kFillOrder = 266, kDocumentName = 269, kImageDescription = 270, kMake = 271, kModel = 272,
  kStripOffsets = 273, kOrientation = 274, kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279,
  kXResolution = 282, kYResolution = 283, kPlanarConfiguration = 284, kPageName = 285, kXPosition = 286,
  kYPosition = 287, kT4Options = 292, kT6Options = 293, kResolutionUnit = 296, kPageNumber = 297,
  kSoftware = 305, kPredictor = 317, kColorMap = 320, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324,
  kTileByteCounts = 325, kCleanFaxData = 327, kSubIfds = 330, kExtraSamples = 338, kJpegTables = 347,
  kJpegProc = 512, kJpegInterchangeFormat = 513, kJpegInterchangeFormatLength = 514, kYCbCrSubSampling = 530,
  kXmp = 700, kIptc = 33723, kExifIfd = 34665, kIccProfile = 34675, kImagingAnnotations = 32932, kGpsIfd = 34853,
  kDngVersion = 50706, kSubIfdsRawHint = 37398,
};

// Compression codes as stored.
// How the samples are to be read (tag 262).
enum Photometric : int {
  kPhotoWhiteIsZero = 0, kPhotoBlackIsZero = 1, kPhotoRgb = 2, kPhotoPalette = 3, kPhotoMask = 4,
  kPhotoSeparated = 5, kPhotoYCbCr = 6, kPhotoCieLab = 8, kPhotoColorFilterArray = 32803, kPhotoLinearRaw = 34892,
};

enum Compression : std::uint32_t {
  kCompNone = 1, kCompCcittRle = 2, kCompGroup3 = 3, kCompGroup4 = 4, kCompLzw = 5, kCompOldJpeg = 6,
  kCompJpeg = 7, kCompAdobeDeflate = 8, kCompPackBits = 32773, kCompDeflate = 32946,
};

// The writer cuts strips at about this many bytes.
inline constexpr std::int64_t kStripTarget = 524288;
// Frame put before a TIFF inside a longer stream: "TIFF", 0, 0, 0, 0, length.
inline constexpr std::size_t kStreamHeaderSize = 12;

constexpr std::array<std::uint8_t, 256> MakeBitReverse() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    table[std::size_t(i)] = std::uint8_t(r);
  }
  return table;
}
inline constexpr std::array<std::uint8_t, 256> kBitReverse = MakeBitReverse();

}  // namespace lumastamp::formats::tiff::detail
