// One place for checking numbers that come from files before they size a
// buffer or move a stream: checked 64-bit arithmetic, the pixel budget, and
// declared sizes against the bytes actually present.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::image {

// The largest picture (width x height) a reader accepts; default 2^30.
std::uint64_t MaxPixels();
void SetMaxPixels(std::uint64_t pixels);
// The largest pixel buffer in bytes (rows with their padding); default 2^33,
// so that by default the pixel limit is the one that bites.
std::uint64_t MaxPictureBytes();
void SetMaxPictureBytes(std::uint64_t bytes);
// The most frames or pages a reader walks through; default 100000.
std::uint64_t MaxFrames();
void SetMaxFrames(std::uint64_t frames);
// The largest metadata block (ICC profile, EXIF, XMP, comment) a reader keeps
// in memory; default 64 MiB.
std::uint64_t MaxMetadataBytes();
void SetMaxMetadataBytes(std::uint64_t bytes);

std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b);
// Whether `length` bytes from `offset` lie inside `size` bytes, with no
// overflow for any value a file can hold.
constexpr bool FitsWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Fails `progress` (TooLarge / Corrupt) unless 1 <= width, height and
// width x height <= MaxPixels().
bool CheckPictureSize(std::int64_t width, std::int64_t height, Progress& progress);

// Fail `progress` (TooLarge) when a file holds more frames or a larger
// metadata block than the limits allow; `what` names the thing counted.
bool CheckFrameCount(std::uint64_t frames, Progress& progress, const char* what);
bool CheckMetadataSize(std::uint64_t bytes, Progress& progress, const char* what);

// The decompression bomb test: fails `progress` (TooLarge) when `decodedBytes`
// could not possibly come out of `compressedBytes` for a codec whose densest
// output is `maxRatio` decoded bytes per compressed byte. Pictures whose
// decoded size is below 16 MiB always pass; their cost is small anyway.
// The densest output of each codec, decoded bytes per compressed byte. Real
// files stay far below these: they are what the coding can express at all.
// Deflate: a 258-byte match costs at least two bits (1032 : 1).
inline constexpr std::uint64_t kDeflateMaxRatio = 1032;
// TIFF LZW: a code of w bits (w >= 9) adds at most 2^w bytes; 12-bit codes
// give 8 x 4096 / 12 = 2731 bytes per byte.
inline constexpr std::uint64_t kLzwMaxRatio = 2731;
// Huffman-coded JPEG: every 8 x 8 block costs at least one bit per component
// in its DC scan: 8 x 64 = 512 samples per byte; arithmetic coding and
// lossless JPEG get eight times that.
inline constexpr std::uint64_t kJpegHuffmanMaxRatio = 512;
inline constexpr std::uint64_t kJpegArithmeticMaxRatio = 4096;

bool CheckExpansion(std::uint64_t decodedBytes, std::uint64_t compressedBytes, std::uint64_t maxRatio,
                    Progress& progress, const char* codec);

// Fails `progress` (Truncated) unless `bytes` bytes remain in the stream.
bool CheckBytesLeft(const Stream& stream, std::uint64_t bytes, Progress& progress, const char* what);

// Seeks to `offset` after checking it lies within the stream; fails
// `progress` (Corrupt) otherwise.
bool SeekWithin(Stream& stream, std::int64_t offset, Progress& progress, const char* what);

// The rest of the stream in memory, for a codec whose library needs the
// whole file. A file shorter than `minBytes` fails as truncated ("FORMAT
// file ends inside its HEADER"), one longer than `maxBytes` as too large;
// only bytes actually present are read, so a size the file claims costs
// nothing.
struct WholeFileLimits {
  std::string_view format;  // "WebP", "HEIF", "camera RAW"
  std::string_view header;  // what a file shorter than minBytes ends inside
  std::int64_t minBytes = 0;
  std::int64_t maxBytes = 0;
};
bool ReadWholeFile(Stream& stream, std::vector<std::uint8_t>& bytes, Progress& progress,
                   const WholeFileLimits& limits);

}  // namespace lumastamp::image
