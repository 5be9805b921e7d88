// JPEG to JPEG through the whole picture, with decoding and encoding on two
// threads at once: the rows above the mark are encoded as soon as they are
// decoded, the mark's rows once it is drawn. The file written is the one the
// sequential road (load, stamp, save) writes, byte for byte.
#pragma once

#include "app/stamp_file.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

// Stamps job.input into job.output with the two halves overlapped. True
// when it settled the file (stamped, or failed as the sequential road would
// fail); false, with nothing written, when the sequential road must run:
// not JPEG to JPEG, an unreadable header, or a mark that needs the whole
// picture (the frame, a tiling over most of it).
bool StampOverlapped(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome);

}  // namespace lumastamp::app
