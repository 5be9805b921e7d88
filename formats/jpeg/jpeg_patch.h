// Drawing on a JPEG without coding the whole picture again: only the blocks
// whose pixels the drawing changes are decoded, drawn on and transformed
// back with the picture's own quantization tables and sampling; every other
// block keeps its coefficients bit for bit.
//
// The format layer knows nothing of what is drawn: the caller says which
// part of the picture the drawing may reach and draws on that part.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "image/image_buffer.h"
#include "image/region_patch.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg {

using PatchArea = image::PatchArea;
using PatchCallbacks = image::PatchCallbacks;
using PatchOutcome = image::PatchOutcome;
using PatchResult = image::PatchResult;

// How the patched file's entropy-coded data is made.
enum class EntropyCoding {
  SpliceWherePossible,  // copy the unchanged MCUs' bits when the source's coding allows it
  CodeEveryBlock,       // code every block through the library
};

// Reads the JPEG at `source`'s position, draws through `callbacks` and
// writes the result to `destination`. `params` is the source's record from
// a header-only read, with whatever the caller changed since: its marker
// list (after RebuildMetadataSegments) and density are written as the
// writer writes them, and JpegProgressive and JpegOptimalHuffman apply.
// Pixels are those the reader delivers without the native pixel format.
// Splicing keeps the source's Huffman tables, so it is not taken when
// JpegProgressive or JpegOptimalHuffman asks for other coding.
PatchResult PatchJpeg(image::Stream& source, image::Stream& destination, image::IOParams& params,
                      const PatchCallbacks& callbacks, image::Progress& progress,
                      EntropyCoding coding = EntropyCoding::SpliceWherePossible, const ExifCodec* exif = nullptr);

}  // namespace lumastamp::formats::jpeg
