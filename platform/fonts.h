// Fonts need the GUI toolkit running; headless commands start it only when
// they draw text. Family names the program was designed with are mapped to
// metric-compatible faces installed here, with a CJK face behind them so
// Chinese notices never come out as empty boxes.
#pragma once

#include <string>
#include <vector>

namespace lumastamp::platform {

// Starts the GUI toolkit on its offscreen platform unless one is
// already running, e.g. the window's. Idempotent; false when it could not.
bool StartFontSystem();
bool FontSystemRunning();

struct FontResolution {
  std::string requested;
  std::string used;          // the face the text is drawn with
  bool substituted = false;  // `used` is a stand-in for a missing face
};

// The installed family list the text is drawn with: the mapped face first,
// then CJK fallbacks for characters it lacks.
std::vector<std::string> FontFamiliesFor(const std::string& family);

// What a request for `family` ends up with; `substituted` tells the caller
// to say so (a missing face is not silently replaced).
FontResolution ResolveFontFamily(const std::string& family);

}  // namespace lumastamp::platform
