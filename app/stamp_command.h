// `lumastamp stamp [options] FILE...`: the stamping of the window, for
// scripts and batches. It is the one headless command that starts the GUI
// toolkit, because drawing text needs its fonts.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "platform/colors.h"

namespace lumastamp::app {

// Runs the command with the arguments after "stamp"; returns the exit
// status: 0 every file stamped, 1 some file failed, 2 a usage error.
// "-" and --files-from - read the process's standard input.
int RunStamp(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunStamp(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err);

void PrintStampHelp(std::ostream& stream);

// The notice stamped when no --text is given: the copyright text last saved
// in the settings file, or empty (the procedures then use the fallback
// text of their mode).
std::string DefaultStampText(const std::string& settingsPath);

// "yellow", "#RRGGBB", "R,G,B", "0xBBGGRR" or a system colour name such as
// "btnface"; false when the text names no colour.
bool ParseColor(const std::string& text, platform::ColorValue& color);

}  // namespace lumastamp::app
