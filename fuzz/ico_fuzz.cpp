#include "fuzz/fuzz_target.h"
#include "image/image_io.h"

// Icons and cursors share their directory layout; both readers get the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumastamp::fuzz::FeedReader(lumastamp::image::ioICO, data, size);
  return lumastamp::fuzz::FeedReader(lumastamp::image::ioCUR, data, size);
}
