// The JPEG-to-JPEG road of `lumastamp stamp`: the mark is drawn on the
// blocks it covers and every other block keeps its coefficients, so the
// picture loses nothing outside the mark and the file barely grows.
#pragma once

#include "app/stamp_file.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

// Stamps job.input into job.output on the JPEG coefficients when both are
// JPEG and nothing asks for the whole picture. True when it settled the
// file (stamped, or failed as the full road would fail too); false when the
// caller must decode, stamp and encode the whole picture, with
// outcome.routeNote saying why when the coefficients were an option.
bool StampJpegCoefficients(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome);

}  // namespace lumastamp::app
