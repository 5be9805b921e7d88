// One place for checking numbers that come from files before they size a
// buffer or move a stream: checked 64-bit arithmetic, the pixel budget, and
// declared sizes against the bytes actually present.
#pragma once

#include <cstdint>
#include <optional>

#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::image {

// The largest picture (width x height) a reader accepts; default 2^30.
std::uint64_t MaxPixels();
void SetMaxPixels(std::uint64_t pixels);

std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b);

// Fails `progress` (TooLarge / Corrupt) unless 1 <= width, height and
// width x height <= MaxPixels().
bool CheckPictureSize(std::int64_t width, std::int64_t height, Progress& progress);

// Fails `progress` (Truncated) unless `bytes` bytes remain in the stream.
bool CheckBytesLeft(const Stream& stream, std::uint64_t bytes, Progress& progress, const char* what);

// Seeks to `offset` after checking it lies within the stream; fails
// `progress` (Corrupt) otherwise.
bool SeekWithin(Stream& stream, std::int64_t offset, Progress& progress, const char* what);

}  // namespace lumastamp::image
