// The window's remembered state: placement and the last copyright text,
// kept in section "Copyright Form" of an INI file whose texts are GBK.
#pragma once

#include <string>

#include "platform/settings_location.h"

namespace lumastamp::window {

inline constexpr const char* kSettingsSection = "Copyright Form";
inline constexpr const char* kDefaultCopyright =
    "\u7248\u6743\u6240\u6709 \u00A9 2010 Orvanta,\u4FDD\u7559\u6240\u6709\u6743\u5229";

enum class WindowState { Normal = 0, Minimised = 1, Maximised = 2 };

struct WindowSettings {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  WindowState state = WindowState::Maximised;
  std::string copyright = kDefaultCopyright;  // UTF-8
};

// Missing keys, text where a number belongs and numbers out of range all
// fall back to the defaults; the screen size stands for a missing size.
WindowSettings LoadSettings(const std::string& path, int screenWidth, int screenHeight);

// Written over what `location` reads, so the other sections (presets) carry
// over into a new user file; through a temporary file renamed over the
// target, so a failed write never leaves a half-written file.
bool SaveSettings(const platform::SettingsLocation& location, const WindowSettings& settings, std::string& error);

}  // namespace lumastamp::window
