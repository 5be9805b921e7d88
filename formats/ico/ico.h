// Windows icon (ICO) and cursor (CUR) files: the readers pick one image of
// the directory, the icon writer stores the picture at several sizes and
// depths; plus the format table's entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::ico {

// Reads image ImageIndex() of the icon at the stream's position (an index out
// of range reads nothing and is no error). Records every entry's size and
// depth in IcoSizes / IcoBitCounts and the directory's length as the image
// count. Transparency goes to `alphaOut` as an 8-bit plane, left empty when
// every pixel is opaque or `ignoreTransparency` is set. A file that starts
// with "BM" is read as a bitmap. Entries holding PNG data are decoded as PNG.
void ReadIco(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             bool ignoreTransparency, image::ImageMask* alphaOut, bool paramsOnly);

// The same for cursors; also stores the hotspot, and hands the transparency
// plane back even when it is all opaque.
void ReadCur(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             bool ignoreTransparency, image::ImageMask* alphaOut, bool paramsOnly);

// Writes an icon with one image per size, each at the depth of the same
// position in `bitCounts` (missing depths count as 0: chosen from the
// record). `image` must be pf24RGB or pf1g. No sizes writes 64 x 64 at 8 bits.
void WriteIco(image::Stream& stream, const image::ImageBuffer& image, image::IOParams& params,
              image::Progress& progress, std::span<const image::IOParams::IcoSize> sizes,
              std::span<const int> bitCounts);

// Format-table entries. The save converts the buffer to pf24RGB unless it is
// pf24RGB or pf1g and writes the record's IcoSizes up to the first empty one.
void LoadIco(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void LoadCur(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void SaveIco(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
bool IsIco(std::span<const std::uint8_t> head, std::int64_t size);
bool IsCur(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's rows for this format.
image::FileFormatInfo IcoFormat();
image::FileFormatInfo CurFormat();

}  // namespace lumastamp::formats::ico
