// A picture streamed from its format's row reader to the target format's
// row writer, with decoding and encoding on two threads at once: the rows above the mark are encoded as soon as they are
// decoded (inside the frame when there is one), the mark's rows once it is
// drawn. Only a band of rows is held besides the mark's, never the whole
// picture. The file written is the one the sequential road (load, stamp,
// save) writes, byte for byte.
#pragma once

#include "app/stamp_job.h"
#include "image/io_params.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

// Stamps job.input into job.output with the two halves overlapped;
// `header` is the source's, as the route planner read it. True when it
// settled the file (stamped, or failed as the whole-picture road would
// fail); false, with nothing written, when the mark turns out to cover half
// the picture or more (a tiling), or the decoder makes another picture than
// the header promised: the whole-picture road then runs.
bool StampStreamed(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& header,
                   FileOutcome& outcome);

}  // namespace lumastamp::app
