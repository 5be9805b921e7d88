// The headless command line: `lumastamp COMMAND ARGS...` for scripts and
// batches. Nothing here starts a GUI application object, so a command such
// as `info` starts as fast as a plain C++ program.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "image/io_params.h"
#include "image/pixel_format.h"

namespace lumastamp::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a file could not be read or written
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

// Runs the command named by args[0] with the remaining arguments and returns
// the process exit status. `args` excludes the program name.
int RunCli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

void PrintHelp(std::ostream& stream);

// The pixel format a full load with this record would deliver, judged from
// the header alone: readers deliver pf1g for 1-bit single-sample pictures and
// pf24RGB for everything else unless NativePixelFormat asks for the file's
// own layout, in which case the common layouts map to their own formats.
image::PixelFormatCode DeliveredPixelFormat(const image::IOParams& params);

}  // namespace lumastamp::app
