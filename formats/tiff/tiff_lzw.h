// The LZW codec of TIFF compression 5: 8-bit symbols, codes of 9 to 12 bits
// packed most significant bit first, Clear 256, End 257, and the code width
// growing one code early. The TIFF reader and writer reach it only through
// the record's hooks, so a program may plug in another codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/io_params.h"
#include "image/stream.h"

namespace lumastamp::formats::tiff {

inline constexpr int kLzwClear = 256;
inline constexpr int kLzwEnd = 257;
inline constexpr int kLzwFirstFree = 258;
inline constexpr int kLzwMaxEntries = 4096;

// Next row of the strip `data` (rowLength bytes, valid until the next call),
// or null when the code stream is corrupt. Null `data` releases `state`.
const std::uint8_t* TiffLzwDecompress(const std::uint8_t* data, std::size_t size, int rowLength,
                                      std::unique_ptr<image::IOParams::TiffCodecState>& state, int fillOrder);

// Appends `row` to the strip's code stream (a Clear starts every strip);
// a null row ends the stream with End and pads it to a whole byte.
void TiffLzwCompress(const std::uint8_t* row, std::size_t count, image::Stream& out,
                     std::unique_ptr<image::IOParams::TiffCodecState>& state);

}  // namespace lumastamp::formats::tiff
