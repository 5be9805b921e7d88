// The window module's one entry, as the program looks it up with dlsym and
// the module defines it: both sides take its type from here.
#pragma once

// Runs the window until it closes; `picture` is a file to open, or null.
extern "C" int LumastampRunWindow(int argc, char** argv, const char* picture);

namespace lumastamp::app {
inline constexpr const char* kWindowModule = "lumastamp-window.so";
inline constexpr const char* kWindowEntry = "LumastampRunWindow";
}  // namespace lumastamp::app
