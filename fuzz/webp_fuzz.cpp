/*
 * Feeds each input to the WebP reader through the shared harness.
 */
#include "fuzz/fuzz_target.h"
#include "image/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumastamp::fuzz::FeedReader(lumastamp::image::ioWEBP, data, size);
}
