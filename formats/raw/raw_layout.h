// Signatures of the camera RAW files that are not TIFF inside, the ratio
// behind the decompression-bomb check, and the LibRaw handle.
#pragma once

#include <libraw/libraw.h>

#include <cstdint>
#include <memory>

namespace lumastamp::formats::raw::detail {

struct Signature {
  std::size_t offset;
  const char* bytes;
  std::size_t length;
};

inline constexpr Signature kSignatures[] = {
    {6, "HEAPCCDR", 8},          // Canon CRW
    {0, "FUJIFILMCCD-RAW", 15},  // Fujifilm RAF
    {0, "\0MRM", 4},             // Minolta MRW
    {4, "ftypcrx ", 8},          // Canon CR3
    {0, "FOVb", 4},              // Sigma X3F
    {0, "IIU\0", 4},             // Panasonic RW2
    {0, "IIRO", 4},              // Olympus ORF
    {0, "IIRS", 4},
    {0, "MMOR", 4},
};

// LibRaw fills sensor data it cannot find with zeros rather than failing,
// so a few bytes could ask for a sensor of any size. Every coding LibRaw
// knows spends at least an eighth of a bit on a sensor sample.
inline constexpr std::uint64_t kSensorSamplesPerByte = 64;

struct LibRawDeleter {
  void operator()(libraw_data_t* data) const { libraw_close(data); }
};
using LibRawHandle = std::unique_ptr<libraw_data_t, LibRawDeleter>;

struct ProcessedDeleter {
  void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};
using ProcessedHandle = std::unique_ptr<libraw_processed_image_t, ProcessedDeleter>;

}  // namespace lumastamp::formats::raw::detail
