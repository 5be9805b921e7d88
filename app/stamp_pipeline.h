// JPEG to JPEG through the whole picture, with decoding and encoding on two
// threads at once: the rows above the mark are encoded as soon as they are
// decoded (inside the frame when there is one), the mark's rows once it is
// drawn. Only a band of rows is held besides the mark's, never the whole
// picture. The file written is the one the sequential road (load, stamp,
// save) writes, byte for byte.
#pragma once

#include "app/stamp_file.h"
#include "app/stamping/stamping.h"

namespace lumastamp::app {

// Stamps job.input into job.output with the two halves overlapped. True
// when it settled the file (stamped, or failed as the sequential road would
// fail); false, with nothing written, when the sequential road must run:
// not JPEG to JPEG, an unreadable header, a mark over half the picture or
// more (a tiling), or a small picture while every core is busy (a second
// thread there costs more than it saves).
bool StampOverlapped(stamping::Stamper& stamper, const StampJob& job, bool coreToSpare, FileOutcome& outcome);

}  // namespace lumastamp::app
