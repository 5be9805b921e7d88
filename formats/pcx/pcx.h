// PCX files: 1-, 4-, 8- and 24-bit pictures with run-length encoded (or raw)
// scan lines, optionally framed by a 12-byte stream header.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::pcx {

// Reads one picture starting at the stream's position; `dataSize` is the
// number of bytes of PCX data there (capped at what the stream holds).
void ReadPcx(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             bool paramsOnly, std::int64_t dataSize);

// Writes one picture at the stream's position at the depth the record asks
// for (BitsPerSample x SamplesPerPixel: 1, 4, 8, anything else as 24).
void WritePcx(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);

// Writes "PCX2", 0 and the data size before the picture when
// `streamHeader` is set, so several pictures can follow one another.
void WritePcxFramed(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                    image::Progress& progress, bool streamHeader);

// Format-table entries. LoadPcx also accepts the stream header ("PCX2" and a
// size) or any 4-byte prefix beginning "PCX".
void LoadPcx(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void SavePcx(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
// The save of the format row: 1-bit and 24-bit pictures as they are, any
// other turned into 24-bit in place first.
void SavePcxStorable(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                     image::Progress& progress);
// The PCX header's manufacturer byte and version; pictures framed by the
// stream header are told by the format row.
bool IsPcx(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo PcxFormat();

}  // namespace lumastamp::formats::pcx
