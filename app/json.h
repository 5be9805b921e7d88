// The one JSON string writer of the command line: `info --json` and
// `stamp --json` print file names and messages through it.
#pragma once

#include <string>
#include <string_view>

namespace lumastamp::app {

// `text` as the body of a JSON string (without the quotes). Bytes that are
// not valid UTF-8 become U+FFFD so the output always parses.
std::string JsonEscape(std::string_view text);

// `text` as a JSON string literal, quotes included.
inline std::string JsonString(std::string_view text) { return '"' + JsonEscape(text) + '"'; }

}  // namespace lumastamp::app
