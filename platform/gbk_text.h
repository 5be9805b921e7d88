// Text in the GBK code page (code page 936), as the settings file and the
// program's interface texts store it. Inside the program text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace lumastamp::platform {

// GBK bytes to UTF-8. A lone 0xA9 (not followed by a byte that makes a
// valid pair with it) is the copyright sign: the stored notices write it
// that way. Other undecodable bytes become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK bytes; the copyright sign becomes the single byte 0xA9 so
// stored texts read the same by older copies, other characters without a
// GBK code become '?'.
std::string Utf8ToGbk(std::string_view utf8);

}  // namespace lumastamp::platform
