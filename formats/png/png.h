// PNG files over libpng: reader, writer and the format table's entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/row_sink.h"
#include "image/stream.h"

namespace lumastamp::formats::png {

// Reads one PNG from the stream's position. Transparency (tRNS or an alpha
// channel) becomes the buffer's alpha channel. `paramsOnly` fills the record
// from the chunks before the pixel data and decodes nothing.
void ReadPng(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             bool paramsOnly);

// Writes the buffer as the record's PNG fields, bits and samples ask. `alpha`
// is the transparency to store (none, or opaque everywhere, stores none).
void WritePng(image::Stream& stream, const image::ImageBuffer& image, const image::IOParams& params,
              const image::ImageMask* alpha, image::Progress& progress);

// Reads the pixels after the header into `rows` as libpng decodes them.
// Interlaced files, 1-bit palettes and deep alpha are read whole instead;
// transparency comes as a fourth byte (pf32RGB).
void ReadPngRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress);

// Writes 24-bit rows as the record's fields ask, where WritesRowsOf agrees:
// a palette, grey levels or Adam7 passes need the whole picture.
bool WritesRowsOf(const image::IOParams& params);
void WritePngRows(image::Stream& stream, int width, int height, const image::RowSupplier& rows,
                  image::IOParams& params, image::Progress& progress);

// Format-table entries. The save hands the buffer's alpha channel over as a mask.
void LoadPng(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void SavePng(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
bool IsPng(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo PngFormat();

}  // namespace lumastamp::formats::png
