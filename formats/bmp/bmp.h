// Windows bitmap files (BMP, DIB, RLE): reader, writer and the format table's
// entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/row_sink.h"
#include "image/stream.h"

namespace lumastamp::formats::bmp {

// Reads one bitmap starting at the stream's position. `sizeHint` is the number
// of bytes the bitmap occupies (0 when unknown). With `ignoreAlpha` false the
// fourth bytes of a 32-bit file go to `alphaOut` as an 8-bit mask, which is
// left empty when the file carries no real transparency. `paramsOnly` fills
// the record and its colour map without decoding pixels.
void ReadBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             std::int64_t sizeHint, bool ignoreAlpha, image::ImageMask* alphaOut, bool paramsOnly);

// Writes one bitmap at the stream's position as the record asks; with
// `storeAlpha` the alpha channel goes into the fourth byte of 32-bit pixels.
void WriteBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              bool storeAlpha);

// Plain 24-bit bitmaps a row at a time, top-down, whichever way the file
// stores them (the stream must seek); other layouts are Unsupported before
// the first row.
void ReadBmpRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress);
// Whether the record's save fields give a 24-bit bitmap, which WriteBmpRows
// writes row by row as WriteBmp would; palettes need the whole picture.
bool WritesRowsOf(const image::IOParams& params);
void WriteBmpRows(image::Stream& stream, int width, int height, const image::RowSupplier& rows,
                  image::IOParams& params, image::Progress& progress);

// The header's pixels-per-metre field for a resolution, saturated to the
// field's range (a damaged source may claim any resolution).
std::int32_t PelsPerMeterFromDpi(int dpi);

// Format-table entries.
void LoadBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void SaveBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
bool IsBmp(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo BmpFormat();

}  // namespace lumastamp::formats::bmp
