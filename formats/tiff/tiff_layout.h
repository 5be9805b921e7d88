// On-disk layout of TIFF files: tag numbers, field types, compression codes,
// and small helpers shared by the reader, the writer and the codecs.
#pragma once

#include <array>
#include <cstdint>

namespace lumastamp::formats::tiff::detail {

// Field types and their sizes in bytes (0 for unknown types).
enum FieldType : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7, kSShort = 8,
  kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13, kLong8 = 16, kSLong8 = 17, kIfd8 = 18,
};
constexpr std::uint32_t TypeSize(std::uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: case kLong8: case kSLong8: case kIfd8: return 8;
    default: return 0;
  }
}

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

inline constexpr std::uint32_t kHeaderSize = 8;
inline constexpr std::uint32_t kEntrySize = 12;
// BigTIFF (version 43): 8-byte offsets and counts, 20-byte entries.
inline constexpr std::uint16_t kVersion = 42, kBigVersion = 43;
inline constexpr std::uint32_t kBigHeaderSize = 16;
inline constexpr std::uint32_t kBigEntrySize = 20;
// Texts longer than this are taken as damage and left empty.
inline constexpr std::uint32_t kMaxTextLength = 1048575;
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
