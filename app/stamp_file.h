// One picture through `lumastamp stamp`: read, stamp, write. Kept apart
// from the option parsing so batch runners (a file list, a folder walk)
// and the result report share one code path per file.
#pragma once

#include <string>
#include <vector>

#include "app/stamping/stamping.h"
#include "image/io_params.h"

namespace lumastamp::app {

struct StampJob {
  std::string input;
  std::string output;
  bool overwrite = false;
  int imageIndex = 0;  // the frame, page or icon image to stamp
  std::vector<image::ParamAssignment> params;  // save settings applied after the load
};

// What became of one file; also the source of the per-file report.
struct FileOutcome {
  std::string input;
  std::string output;
  bool ok = false;
  std::string status;  // "stamped", "failed"
  std::string error;   // the reason, without the "lumastamp: " prefix; empty on success
  // "full": decoded, stamped and encoded whole.
  std::string route = "full";
  std::string routeNote;  // why that route was taken, when another was possible
  std::vector<std::string> messages;  // complete lines for stderr (warnings, the error)
};

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job);

}  // namespace lumastamp::app
