// The LZW codec of GIF image data: variable code widths up to 12 bits, codes
// packed least significant bit first, clear and end codes, and the packaging
// in data sub-blocks. The container reaches it only through the IOParams hooks.
#pragma once

#include <cstdint>

#include "image/stream.h"

namespace lumastamp::formats::gif {

// How a decode ended. Every status but kOk and kNoData leaves the stream at
// the minimum code size byte and writes nothing more to the index buffer.
enum class LzwStatus {
  kOk,             // end code, or the data ran out (the indices so far are kept)
  kNoData,         // no data bytes: the index buffer is untouched
  kBadCodeSize,    // minimum code size outside 2..9, or missing
  kCodePastTable,  // a code above the next free table entry
  kTableFull,      // a code other than clear after the table filled up
  kEndAfterClear,  // end code right after clear codes while data remains
};

const char* LzwStatusText(LzwStatus status);

// Decodes one image's data at the stream's position into `indices`
// (width x height bytes, top row first; interlaced rows are put in place).
// `complete`, when given, tells whether the data filled every pixel (it
// may end early with kOk: the indices so far are kept).
LzwStatus DecodeGifLzw(image::Stream& stream, int height, int width, std::uint8_t* indices, bool interlaced,
                       bool* complete = nullptr);

// Writes the minimum code size byte, the data sub-blocks and the terminator.
// Indices must be below 2^bitsPerPixel (below 4 at one bit per pixel).
void EncodeGifLzw(image::Stream& stream, int height, int width, int bitsPerPixel, const std::uint8_t* indices,
                  bool interlaced);

// The hook forms installed as the process-wide GIF codec.
void GifLzwDecode(image::Stream& stream, int height, int width, std::uint8_t* indices, bool interlaced);
void GifLzwEncode(image::Stream& stream, int height, int width, int bitsPerPixel, const std::uint8_t* indices,
                  bool interlaced);

}  // namespace lumastamp::formats::gif
