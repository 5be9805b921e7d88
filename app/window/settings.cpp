/*
 * Reads and writes the window's settings record in its INI section, checking every number read
 * against a fixed range before it is used.
 */
#include "app/window/settings.h"

#include "platform/ini_file.h"

namespace lumastamp::window {

namespace {

// Larger than any real screen arrangement, small enough that Qt never sees
// an overflowing rectangle from a doctored file.
constexpr int kMaxExtent = 100000;

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

WindowSettings LoadSettings(const std::string& path, int screenWidth, int screenHeight) {
  const platform::IniFile ini(path);
  WindowSettings settings;
  const auto read = [&](const char* key, int fallback) { return ini.ReadInteger(kSettingsSection, key, fallback); };
  settings.left = read("Left", 0);
  settings.top = read("Top", 0);
  settings.width = read("Width", screenWidth);
  settings.height = read("Height", screenHeight);
  // The window state is read as a plain number and becomes a WindowState only after the range
  // check below.
  const int state = read("Window State", int(WindowState::Maximised));
  settings.copyright = ini.ReadText(kSettingsSection, "Copyright", kDefaultCopyright);

  // Each value that is out of range falls back on its own. A Width of 0 or 200000 becomes the
  // screen width while a valid Left is kept, and a state of 3 becomes Maximised.
  if (!InRange(settings.left, -kMaxExtent, kMaxExtent)) settings.left = 0;
  if (!InRange(settings.top, -kMaxExtent, kMaxExtent)) settings.top = 0;
  if (!InRange(settings.width, 1, kMaxExtent)) settings.width = screenWidth;
  if (!InRange(settings.height, 1, kMaxExtent)) settings.height = screenHeight;
  settings.state = InRange(state, 0, 2) ? WindowState(state) : WindowState::Maximised;
  return settings;
}

bool SaveSettings(const platform::SettingsLocation& location, const WindowSettings& settings, std::string& error) {
  platform::IniFile ini(location.readPath);
  ini.WriteInteger(kSettingsSection, "Left", settings.left);
  ini.WriteInteger(kSettingsSection, "Top", settings.top);
  ini.WriteInteger(kSettingsSection, "Width", settings.width);
  ini.WriteInteger(kSettingsSection, "Height", settings.height);
  ini.WriteInteger(kSettingsSection, "Window State", int(settings.state));
  ini.WriteText(kSettingsSection, "Copyright", settings.copyright);
  // On failure the INI file's last error is handed back through `error`.
  if (ini.SaveAs(location.writePath)) return true;
  error = ini.LastError();
  return false;
}

}  // namespace lumastamp::window
