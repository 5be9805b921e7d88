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

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg {

// Inclusive pixel rectangle.
struct PatchArea {
  int left = 0, top = 0, right = -1, bottom = -1;
  bool Empty() const { return right < left || bottom < top; }
  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
};

struct PatchCallbacks {
  // The rectangle of a width x height picture that the drawing may change
  // (an empty one: nothing); none when the drawing needs the whole picture.
  std::function<std::optional<PatchArea>(int width, int height)> area;
  // True while `area` would block on something starting beside the read
  // (fonts): the coefficients are then read first, so the wait overlaps
  // the reading. Otherwise `area` is asked first and a mark that needs the
  // whole picture costs no coefficient read.
  std::function<bool()> areaWouldWait;
  // Draws on `part` (pf24RGB), the picture's pixels from (left, top) of a
  // width x height picture. Returns why it failed, or an empty text.
  std::function<std::string(image::ImageBuffer& part, int width, int height, int left, int top)> draw;
};

enum class PatchOutcome {
  Patched,      // the destination holds the new JPEG
  Unsupported,  // nothing was written: the picture must be decoded and coded whole
  Failed,       // the source is unreadable or the drawing or the write failed
};

struct PatchResult {
  PatchOutcome outcome = PatchOutcome::Failed;
  std::string reason;  // why it is unsupported or failed
  PatchArea redrawn;   // the whole MCUs that were decoded and drawn on
  long long blocksRecoded = 0;  // blocks whose coefficients were replaced
  long long blocksTotal = 0;
  // The entropy-coded data of the unchanged MCUs was copied from the source
  // instead of every block being coded again; when not, why not.
  bool spliced = false;
  std::string spliceNote;
  // Damage in the source that the library stepped over, one text each.
  std::vector<std::string> warnings;
};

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
                      EntropyCoding coding = EntropyCoding::SpliceWherePossible);

}  // namespace lumastamp::formats::jpeg
