// One picture through `lumastamp stamp`: read, stamp, write. Kept apart
// from the option parsing so batch runners (a file list, a folder walk)
// and the result report share one code path per file.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "app/stamp_template.h"
#include "app/stamping/stamping.h"
#include "image/io_params.h"

namespace lumastamp::app {

struct StampJob {
  std::string input;
  std::string output;
  bool overwrite = false;
  int imageIndex = 0;  // the frame, page or icon image to stamp
  std::vector<image::ParamAssignment> params;  // save settings applied after the load
  bool skipExisting = false;  // an existing output is left alone and reported as skipped
  // The notice with fields filled from each picture; null: the stamper's text as it is.
  const TextTemplate* textTemplate = nullptr;
  bool setCopyright = false;  // the notice also into EXIF, IPTC and XMP copyright
  // JPEG to JPEG is stamped on the coefficients of the blocks under the mark
  // unless this asks for the whole picture decoded and coded again.
  bool fullReencode = false;
  // The whole-picture road may decode on a second thread while this one
  // encodes, when a core is free; false keeps the two one after the other.
  bool allowOverlap = true;
  // Set once the font system runs (true) or could not start (false). The
  // file is read before waiting on it and the text measured and drawn
  // after, so a batch reads while the fonts start. Invalid: already running.
  std::shared_future<bool> fontsReady;
};

// What became of one file; also the source of the per-file report.
struct FileOutcome {
  std::string input;
  std::string output;
  bool ok = false;
  std::string status;  // "stamped", "skipped", "failed"
  std::string error;   // the reason, without the "lumastamp: " prefix; empty on success
  // "full": decoded, stamped and encoded whole; "coefficients": only the
  // JPEG blocks under the mark were decoded and coded again.
  std::string route = "full";
  std::string routeNote;  // why that route was taken, when another was possible
  bool overlapped = false;  // "full", with decoding and encoding at once
  std::vector<std::string> messages;  // complete lines for stderr (warnings, the error)
};

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job);

// Whether the job reads a JPEG's first picture into a JPEG: the two JPEG
// routes take only these.
bool JpegToJpeg(const StampJob& job);

// Orientation, and the text filled from the picture's record and its
// width x height as decoded; returns the notice as it will be stamped (the
// mode's fallback for an empty text).
std::string PrepareNotice(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& params, int width,
                          int height);

// Waits until text can be measured and drawn; false when it never can.
bool WaitForFonts(const StampJob& job);
// Whether WaitForFonts would block now.
bool FontsStarting(const StampJob& job);
inline constexpr const char* kNoFontsError = "cannot draw text: the font system could not be started";

}  // namespace lumastamp::app
