// Where the settings file is read and written: one rule for the command line
// and the window, so both always see the same settings.
#pragma once

#include <string>
#include <vector>

namespace lumastamp::platform {

struct SettingsLocation {
  std::string readPath;   // may not exist: then every key has its default
  std::string writePath;  // starts as a copy of readPath when it is new
};

// What the rule looks at, so it can be tried on folders of a test's own.
struct SettingsPlaces {
  std::string besideProgram;             // the program's name with ".ini"
  bool besideProgramWritable = false;    // this user may write that file
  std::string configHome;                // $XDG_CONFIG_HOME, else ~/.config
  std::vector<std::string> configDirs;   // $XDG_CONFIG_DIRS, else /etc/xdg
};

// A file beside the program is used when it exists (stored setups rely on
// it), but written only when it can be: otherwise writes, and reads once
// that copy exists, go to CONFIG_HOME/lumastamp/lumastamp.ini. With neither
// file, the first CONFIG_DIRS/lumastamp/lumastamp.ini that exists (the
// system's defaults) is read and the user's file written.
SettingsLocation LocateSettings(const SettingsPlaces& places);

// The places of this process: its environment and its executable.
SettingsPlaces CurrentSettingsPlaces();
SettingsLocation LocateSettings();

// The same file read and written, as --settings FILE asks.
inline SettingsLocation SettingsAt(const std::string& path) { return {path, path}; }

}  // namespace lumastamp::platform
