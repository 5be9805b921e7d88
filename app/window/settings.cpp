#include "app/window/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "image/stream.h"
#include "platform/ini_file.h"

namespace lumastamp::window {

namespace fs = std::filesystem;

namespace {

// Larger than any real screen arrangement, small enough that Qt never sees
// an overflowing rectangle from a doctored file.
constexpr int kMaxExtent = 100000;

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

fs::path ConfigHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config";
  return fs::temp_directory_path();
}

}  // namespace

std::string SettingsPath() {
  const fs::path besideExe = platform::DefaultSettingsPath();
  const fs::path folder = besideExe.parent_path();
  if (!folder.empty() && ::access(folder.c_str(), W_OK) == 0) return besideExe.string();
  return (ConfigHome() / "lumastamp" / "lumastamp.ini").string();
}

WindowSettings LoadSettings(const std::string& path, int screenWidth, int screenHeight) {
  const platform::IniFile ini(path);
  WindowSettings settings;
  const auto read = [&](const char* key, int fallback) { return ini.ReadInteger(kSettingsSection, key, fallback); };
  settings.left = read("Left", 0);
  settings.top = read("Top", 0);
  settings.width = read("Width", screenWidth);
  settings.height = read("Height", screenHeight);
  const int state = read("Window State", int(WindowState::Maximised));
  settings.copyright = ini.ReadText(kSettingsSection, "Copyright", kDefaultCopyright);

  if (!InRange(settings.left, -kMaxExtent, kMaxExtent)) settings.left = 0;
  if (!InRange(settings.top, -kMaxExtent, kMaxExtent)) settings.top = 0;
  if (!InRange(settings.width, 1, kMaxExtent)) settings.width = screenWidth;
  if (!InRange(settings.height, 1, kMaxExtent)) settings.height = screenHeight;
  settings.state = InRange(state, 0, 2) ? WindowState(state) : WindowState::Maximised;
  return settings;
}

bool SaveSettings(const std::string& path, const WindowSettings& settings, std::string& error) {
  const fs::path target(path);
  const fs::path temporary = target.string() + ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // Starting from a copy keeps whatever else the file holds.
  fs::remove(temporary, ec);
  if (fs::exists(target, ec)) fs::copy_file(target, temporary, fs::copy_options::overwrite_existing, ec);

  platform::IniFile ini(temporary.string());
  ini.WriteInteger(kSettingsSection, "Left", settings.left);
  ini.WriteInteger(kSettingsSection, "Top", settings.top);
  ini.WriteInteger(kSettingsSection, "Width", settings.width);
  ini.WriteInteger(kSettingsSection, "Height", settings.height);
  ini.WriteInteger(kSettingsSection, "Window State", int(settings.state));
  ini.WriteText(kSettingsSection, "Copyright", settings.copyright);
  // The rename must not make a file visible whose bytes are not yet on disk.
  if (!ini.Save() || !image::SyncPath(temporary.string())) {
    fs::remove(temporary, ec);
    error = "Unable to write to " + path;
    return false;
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    error = "Unable to write to " + path;
    return false;
  }
  // Best effort: some file systems refuse to sync a folder.
  image::SyncPath(image::FolderOfPath(target.string()));
  return true;
}

}  // namespace lumastamp::window
