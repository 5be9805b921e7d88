// Facts about the machine that storage decisions depend on.
#pragma once

#include <cstdint>
#include <string>

namespace lumastamp::platform {

// Total physical memory in bytes, or 0 when it cannot be read.
std::uint64_t PhysicalMemoryBytes();

// Folder for temporary pixel files: $TMPDIR, else /tmp.
const std::string& TemporaryFolder();

// Free bytes in the temporary folder (0 when unknown).
std::uint64_t FreeTemporarySpace();

}  // namespace lumastamp::platform
