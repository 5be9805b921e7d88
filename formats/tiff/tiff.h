// TIFF files: the reader (both byte orders, pages, strips and tiles, the
// common compressions and photometric interpretations), the writer (new file
// or an extra page of an existing one) and the format table's entry points.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::tiff {

struct TiffReadOptions {
  bool thumbnail = false;        // the picture must fit 400 x 400; an empty one is no error
  bool ignoreAlpha = false;
  bool relativeOffsets = true;   // offsets count from the stream's position, else from 0
  bool paramsOnly = false;       // fill the record, decode no pixels
};

// Reads the page the record asks for (ImageIndex, TiffSubIndex,
// TiffTileIndex) from the stream's position. Transparency goes to
// `alphaOut` as an 8-bit mask (left empty when the file has none). Returns
// the number of pages in the file.
int ReadTiff(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const TiffReadOptions& options, image::ImageMask* alphaOut);

// Writes `image` as a little-endian TIFF at the stream's position, or with
// `insert` as a further page of the TIFF the stream holds, placed at page
// ImageIndex(). Without an image only a directory of metadata is written.
// Returns the number of pages the file now has (0 on failure).
int WriteTiff(image::Stream& stream, bool insert, const image::ImageBuffer* image, image::IOParams& params,
              image::Progress& progress);

// Format-table entries. The load understands the 12-byte stream header
// ("TIFF", four zero bytes, the little-endian length).
void LoadTiff(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options);
void SaveTiff(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
// Adds `image` as page ImageIndex() of the TIFF file the stream holds.
void AppendTiff(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
// Several pictures in one stream, each framed by the stream header.
void SaveTiffWithStreamHeader(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                              image::Progress& progress);

// Stores this library's LZW codec in the process-wide hooks that new
// parameter records copy.
void InstallTiffLzwHooks();

// A TIFF whose first directory names a width and a height. When that
// directory lies past `head`, the header alone decides.
bool IsTiff(std::span<const std::uint8_t> head, std::int64_t size);
// Camera raw pictures packaged as TIFF (DNG and similar), which the content
// detection must not take for plain TIFF.
bool IsCameraRawTiff(std::span<const std::uint8_t> head, std::int64_t size);
// What the format table uses: a TIFF that is not camera raw.
bool IsPlainTiff(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo TiffFormat();

}  // namespace lumastamp::formats::tiff
