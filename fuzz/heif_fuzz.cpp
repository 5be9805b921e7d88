#include "fuzz/fuzz_target.h"
#include "image/image_io.h"

// AVIF and HEIC share one reader; the AVIF row leads to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumastamp::fuzz::FeedReader(lumastamp::image::ioAVIF, data, size);
}
