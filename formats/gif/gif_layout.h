// On-disk layout of GIF files and the file structure the reader builds in one
// pass. Private to formats/gif (tests may include it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace lumastamp::formats::gif::detail {

inline constexpr int kHeaderSize = 6;
inline constexpr int kScreenDescriptorSize = 7;
inline constexpr int kImageDescriptorSize = 9;  // after the separator byte

inline constexpr std::uint8_t kExtensionIntroducer = 0x21;
inline constexpr std::uint8_t kImageSeparator = 0x2C;
inline constexpr std::uint8_t kTrailer = 0x3B;
inline constexpr std::uint8_t kGraphicControlLabel = 0xF9;
inline constexpr std::uint8_t kCommentLabel = 0xFE;

inline constexpr std::uint8_t kTablePresent = 0x80;  // screen and image flags
inline constexpr std::uint8_t kTableSizeMask = 0x07;
inline constexpr std::uint8_t kInterlacedFlag = 0x40;
inline constexpr std::uint8_t kTransparentFlag = 0x01;  // graphic control flags
inline constexpr int kDisposalShift = 2;
inline constexpr int kDisposalMask = 7;
inline constexpr int kDisposeToBackground = 2;
inline constexpr int kDisposeToPrevious = 3;

inline constexpr int kMaxSubBlock = 255;

// Pictures this wide or tall with almost nothing after their data are taken
// as broken files rather than decoded.
inline constexpr int kHugeSide = 65000;
inline constexpr std::int64_t kHugeSideMinTail = 2000;

// Any colour lookup goes through 256 entries; indices past the file's table
// (or every index when there is no table) are black.
using ColorLookup = std::array<image::BgrTriple, 256>;

struct FrameRecord {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int localBits = 0;  // bits of the local table, 0 when there is none
  std::vector<image::BgrTriple> localTable;
  std::int64_t dataPosition = 0;  // the minimum code size byte
  std::int64_t dataBytes = 0;     // payload of the data sub-blocks
  int minCodeSize = 0;
  // Graphic control values; zero when no extension precedes the image.
  std::uint8_t controlFlags = 0;
  int delay = 0;
  int transparentIndex = 0;
};

struct GifStructure {
  std::string version;
  int screenWidth = 0, screenHeight = 0;
  int backgroundIndex = 0;
  int aspect = 0;
  int globalBits = 0;  // 0 when there is no global table
  std::vector<image::BgrTriple> globalTable;
  std::vector<FrameRecord> frames;
  std::vector<std::string> comments;
};

// The most pixels `dataBytes` bytes of LZW data can produce: the k-th code
// after a clear stands for at most k bytes, and no string is longer than the
// table.
std::int64_t MaxLzwPixels(std::int64_t dataBytes, int minCodeSize);

}  // namespace lumastamp::formats::gif::detail
