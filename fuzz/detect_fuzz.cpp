/*
 * A libFuzzer entry that hands each input to the shared format-detection harness.
 */
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumastamp::fuzz::FeedDetection(data, size);
}
