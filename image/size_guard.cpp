#include "image/size_guard.h"

#include <atomic>
#include <string>

namespace lumastamp::image {

namespace {
std::atomic<std::uint64_t> gMaxPixels{1ull << 30};
}

std::uint64_t MaxPixels() { return gMaxPixels.load(); }
void SetMaxPixels(std::uint64_t pixels) { gMaxPixels.store(pixels ? pixels : 1); }

std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

bool CheckPictureSize(std::int64_t width, std::int64_t height, Progress& progress) {
  if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
    progress.Fail(ErrorKind::Corrupt,
                  "invalid picture size " + std::to_string(width) + " x " + std::to_string(height));
    return false;
  }
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > MaxPixels()) {
    progress.Fail(ErrorKind::TooLarge, "picture of " + std::to_string(width) + " x " + std::to_string(height) +
                                           " pixels exceeds the limit of " + std::to_string(MaxPixels()) + " pixels");
    return false;
  }
  return true;
}

bool CheckBytesLeft(const Stream& stream, std::uint64_t bytes, Progress& progress, const char* what) {
  if (std::uint64_t(stream.Remaining()) >= bytes) return true;
  progress.Fail(ErrorKind::Truncated, std::string("file ends inside ") + what);
  return false;
}

bool SeekWithin(Stream& stream, std::int64_t offset, Progress& progress, const char* what) {
  if (offset >= 0 && offset <= stream.Size() && stream.Seek(offset)) return true;
  progress.Fail(ErrorKind::Corrupt, std::string(what) + " points outside the file (offset " +
                                        std::to_string(offset) + ", size " + std::to_string(stream.Size()) + ")");
  return false;
}

}  // namespace lumastamp::image
