// The road of `lumastamp stamp` into the source's own format where that
// format patches in place (JPEG): the mark is drawn on the blocks it covers
// and every other block keeps its coefficients, so the picture loses
// nothing outside the mark and the file barely grows.
#pragma once

#include "app/stamp_job.h"
#include "image/io_params.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

// Stamps job.input into job.output through its format's Patch; `header` is
// the source's, as the route planner read it. True when it settled the file
// (stamped, or failed as the whole-picture road would fail too); false, with
// nothing written and outcome.routeNote saying why, when the mark turns out
// not to fit the coefficients.
bool StampCoefficients(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& header,
                       FileOutcome& outcome);

}  // namespace lumastamp::app
