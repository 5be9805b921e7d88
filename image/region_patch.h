// Drawing on a picture without coding it whole again: a format that can
// (JPEG) decodes only the part a drawing may reach, lets the caller draw on
// it and codes that part back, every other part of the file kept as it was.
// The caller says which part the drawing may reach and draws on it; the
// format knows nothing of what is drawn.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/image_buffer.h"

namespace lumastamp::image {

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
  Patched,      // the destination holds the new file
  Unsupported,  // nothing was written: the picture must be decoded and coded whole
  Failed,       // the source is unreadable or the drawing or the write failed
};

struct PatchResult {
  PatchOutcome outcome = PatchOutcome::Failed;
  std::string reason;  // why it is unsupported or failed
  PatchArea redrawn;   // what was decoded and drawn on: whole blocks of the format's coding
  long long blocksRecoded = 0;  // blocks whose coefficients were replaced
  long long blocksTotal = 0;
  // The coded data of the unchanged blocks was copied from the source
  // instead of every block being coded again; when not, why not.
  bool spliced = false;
  std::string spliceNote;
  // Damage in the source that the decoder stepped over, one text each.
  std::vector<std::string> warnings;
};

}  // namespace lumastamp::image
