// Start-up of the imaging library: fills the I/O frame's format table with
// every format and installs the process-wide codec hooks. Safe to call often.
#pragma once

namespace lumastamp::formats {

void InitializeFormats();

}  // namespace lumastamp::formats
