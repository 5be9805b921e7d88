#include "platform/settings_location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/ini_file.h"

namespace lumastamp::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRelativePath = "lumastamp/lumastamp.ini";

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// An XDG variable counts only with an absolute path, as the base-directory
// rules say; a relative one would follow the working folder around.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

}  // namespace

SettingsLocation LocateSettings(const SettingsPlaces& places) {
  const std::string user = places.configHome.empty() ? std::string()
                                                     : (fs::path(places.configHome) / kRelativePath).string();
  if (Exists(places.besideProgram)) {
    if (places.besideProgramWritable || user.empty())
      return {places.besideProgram, places.besideProgram};
    // Read-only beside an installed program: the user's copy takes over
    // once a write has made it.
    return {Exists(user) ? user : places.besideProgram, user};
  }
  if (Exists(user)) return {user, user};
  for (const std::string& dir : places.configDirs) {
    const std::string system = (fs::path(dir) / kRelativePath).string();
    if (Exists(system)) return {system, user.empty() ? system : user};
  }
  if (user.empty()) return {places.besideProgram, places.besideProgram};
  return {user, user};
}

SettingsPlaces CurrentSettingsPlaces() {
  SettingsPlaces places;
  places.besideProgram = DefaultSettingsPath();
  places.besideProgramWritable = ::access(places.besideProgram.c_str(), W_OK) == 0;
  places.configHome = AbsoluteEnv("XDG_CONFIG_HOME");
  if (places.configHome.empty()) {
    const std::string home = HomeFolder();
    // With no home at all there is no private place to write to.
    if (!home.empty()) places.configHome = (fs::path(home) / ".config").string();
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::istringstream list(dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg");
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty() && dir[0] == '/') places.configDirs.push_back(dir);
  return places;
}

SettingsLocation LocateSettings() { return LocateSettings(CurrentSettingsPlaces()); }

}  // namespace lumastamp::platform
