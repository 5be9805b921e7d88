/*
 * Holds process-wide limits on pixels, picture bytes, frames and metadata in atomics that any
 * thread may read or change, and checks decoder input against them. Each check returns true to go
 * on. Otherwise it records the reason through Progress::Fail, which also sets the abort flag, and
 * returns false. CheckedMul and CheckedAdd report 64-bit overflow as an empty result instead of
 * wrapping.
 */
#include "image/size_guard.h"

#include <atomic>
#include <string>

namespace lumastamp::image {

namespace {
std::atomic<std::uint64_t> gMaxPixels{1ull << 30};
std::atomic<std::uint64_t> gMaxPictureBytes{1ull << 33};
std::atomic<std::uint64_t> gMaxFrames{100000};
std::atomic<std::uint64_t> gMaxMetadataBytes{64ull << 20};

// Below this many decoded bytes a bomb costs too little to matter.
constexpr std::uint64_t kExpansionFloor = 16ull << 20;
}  // namespace

std::uint64_t MaxPixels() { return gMaxPixels.load(); }
// A zero request is stored as 1, so at least one pixel, byte or frame always passes; the metadata
// setter below keeps 0 as given.
void SetMaxPixels(std::uint64_t pixels) { gMaxPixels.store(pixels ? pixels : 1); }
std::uint64_t MaxPictureBytes() { return gMaxPictureBytes.load(); }
void SetMaxPictureBytes(std::uint64_t bytes) { gMaxPictureBytes.store(bytes ? bytes : 1); }
std::uint64_t MaxFrames() { return gMaxFrames.load(); }
void SetMaxFrames(std::uint64_t frames) { gMaxFrames.store(frames ? frames : 1); }
std::uint64_t MaxMetadataBytes() { return gMaxMetadataBytes.load(); }
void SetMaxMetadataBytes(std::uint64_t bytes) { gMaxMetadataBytes.store(bytes); }

bool CheckFrameCount(std::uint64_t frames, Progress& progress, const char* what) {
  if (frames <= MaxFrames()) return true;
  progress.Fail(ErrorKind::TooLarge, std::string("more ") + what + " than the limit of " +
                                         std::to_string(MaxFrames()));
  return false;
}

bool CheckMetadataSize(std::uint64_t bytes, Progress& progress, const char* what) {
  if (bytes <= MaxMetadataBytes()) return true;
  progress.Fail(ErrorKind::TooLarge, std::string(what) + " of " + std::to_string(bytes) +
                                         " bytes exceeds the metadata limit of " + std::to_string(MaxMetadataBytes()) +
                                         " bytes");
  return false;
}

bool CheckExpansion(std::uint64_t decodedBytes, std::uint64_t compressedBytes, std::uint64_t maxRatio,
                    Progress& progress, const char* codec) {
  // Small outputs pass at any ratio; above 16 MiB, the decoded size must be reachable from the
  // compressed size times maxRatio.
  if (decodedBytes <= kExpansionFloor) return true;
  const std::optional<std::uint64_t> reachable = CheckedMul(compressedBytes, maxRatio);
  // A product that overflows 64 bits bounds nothing and passes; 1000 compressed bytes at ratio 100
  // allow 100000, so 20 MiB decoded fails.
  if (!reachable || decodedBytes <= *reachable) return true;
  progress.Fail(ErrorKind::TooLarge, "a picture of " + std::to_string(decodedBytes) + " decoded bytes cannot come from " +
                                         std::to_string(compressedBytes) + " bytes of " + codec +
                                         " data (decompression bomb or truncated file)");
  return false;
}

std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result;
  // __builtin_mul_overflow is a GCC and Clang builtin that stores the wrapped product and returns
  // true on overflow.
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

bool CheckPictureSize(std::int64_t width, std::int64_t height, Progress& progress) {
  // Each side is capped at 0x7FFFFFFF so that the product below fits in 64 unsigned bits; a
  // nonpositive or oversized side is Corrupt, while a legal size over the pixel limit is TooLarge.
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
  // An offset equal to the size, the end of the file, is accepted; a failed Seek is reported as
  // Corrupt, like an out-of-range offset.
  if (offset >= 0 && offset <= stream.Size() && stream.Seek(offset)) return true;
  progress.Fail(ErrorKind::Corrupt, std::string(what) + " points outside the file (offset " +
                                        std::to_string(offset) + ", size " + std::to_string(stream.Size()) + ")");
  return false;
}

bool ReadWholeFile(Stream& stream, std::vector<std::uint8_t>& bytes, Progress& progress,
                   const WholeFileLimits& limits) {
  const std::string format(limits.format);
  // Only the bytes from the current position to the end are read, so a caller may skip a prefix
  // first.
  const std::int64_t left = stream.Size() - stream.Position();
  if (left < limits.minBytes) {
    progress.Fail(ErrorKind::Truncated, format + " file ends inside its " + std::string(limits.header));
    return false;
  }
  // maxBytes is checked before resize allocates the buffer, so a huge file fails as TooLarge
  // instead of exhausting memory.
  if (left > limits.maxBytes) {
    progress.Fail(ErrorKind::TooLarge, format + " file of " + std::to_string(left) + " bytes is larger than we read");
    return false;
  }
  bytes.resize(std::size_t(left));
  if (!stream.ReadExact(bytes.data(), bytes.size())) {
    progress.Fail(ErrorKind::Io, format + " file could not be read whole");
    return false;
  }
  return true;
}

}  // namespace lumastamp::image
