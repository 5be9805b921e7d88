// The common part of every fuzz harness: the bytes go through the same entry
// point the I/O frame uses for a format, with lowered limits so that a
// fuzzer's picture never grows past what its memory limit allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumastamp::fuzz {

// Runs the table's reader for `fileType` over the bytes, first for the
// parameters only, then for the whole picture.
int FeedReader(int fileType, const std::uint8_t* data, std::size_t size);

// Runs the load from memory, which picks the reader by content.
int FeedDetection(const std::uint8_t* data, std::size_t size);

}  // namespace lumastamp::fuzz
