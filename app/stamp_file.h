// One picture through `lumastamp stamp`: read, stamp, write, by the road the
// route planner chooses. Kept apart from the option parsing so batch runners
// (a file list, a folder walk) and the result report share one code path
// per file.
#pragma once

#include <optional>

#include "app/stamp_job.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job);
// With the source's header read before (ReadSourceHeader), so that it is
// read once.
FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job, const std::optional<image::IOParams>& header);

}  // namespace lumastamp::app
