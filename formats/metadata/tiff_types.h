// The field types and fixed sizes of TIFF structures, shared by TIFF files
// and the little TIFF inside an EXIF block.
#pragma once

#include <cstdint>

namespace lumastamp::formats::metadata {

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

inline constexpr std::uint32_t kHeaderSize = 8;
inline constexpr std::uint32_t kEntrySize = 12;
// BigTIFF (version 43): 8-byte offsets and counts, 20-byte entries.
inline constexpr std::uint16_t kVersion = 42, kBigVersion = 43;
inline constexpr std::uint32_t kBigHeaderSize = 16;
inline constexpr std::uint32_t kBigEntrySize = 20;
// Texts longer than this are taken as damage and left empty.
inline constexpr std::uint32_t kMaxTextLength = 1048575;

}  // namespace lumastamp::formats::metadata
