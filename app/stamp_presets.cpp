/*
 * Turns a named preset section of the settings file into command-line arguments, and writes such a
 * section back from option values. Both directions walk PresetKeys in the same order, and the
 * saved key marks that the section holds a preset.
 */
#include "app/stamp_presets.h"

#include "platform/ini_file.h"

namespace lumastamp::app {

namespace {

constexpr const char* kSectionPrefix = "Stamp Preset ";
constexpr const char* kSavedKey = "saved";
// Several --param settings share one key, separated by tabs.
constexpr char kParamSeparator = '\t';

bool IsFlag(const std::string& key) {
  return key == "shadow" || key == "antialias" || key == "frame" || key == "in-margin" || key == "set-copyright";
}

}  // namespace

const std::vector<std::string>& PresetKeys() {
  static const std::vector<std::string> keys = {
      "text",   "color",   "shadow",  "antialias", "frame", "in-margin",     "mode", "font",   "position",
      "margin", "size",    "opacity", "outline",   "tile",  "set-copyright", "name", "format", "param"};
  return keys;
}

std::optional<std::vector<std::string>> LoadPreset(const std::string& settingsPath, const std::string& name) {
  const platform::IniFile file(settingsPath);
  const std::string section = kSectionPrefix + name;
  // Without the saved key there is no preset, even if other keys of the section remain.
  if (!file.ReadText(section, kSavedKey)) return std::nullopt;
  std::vector<std::string> args;
  for (const std::string& key : PresetKeys()) {
    const std::string value = file.ReadText(section, key, "");
    if (value.empty()) continue;
    // A flag stored as "off" becomes --no-shadow and the like; any other non-empty value turns the
    // flag on.
    if (IsFlag(key)) {
      args.push_back(value == "off" ? "--no-" + key : "--" + key);
    } else if (key == "tile") {
      args.push_back(value == "on" ? "--tile" : "--tile=" + value);
    } else if (key == "param") {
      std::size_t start = 0;
      // Tab-separated settings become one argument each: "a\tb" gives --param=a and --param=b, and
      // an empty piece gives a bare --param=.
      for (std::size_t end = value.find(kParamSeparator);; end = value.find(kParamSeparator, start)) {
        args.push_back("--param=" + value.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else {
      args.push_back("--" + key + "=" + value);
    }
  }
  return args;
}

bool SavePreset(const platform::SettingsLocation& settings, const std::string& name, const PresetValues& values,
                std::string& error) {
  platform::IniFile file(settings.readPath);
  const std::string section = kSectionPrefix + name;
  // Every key is written below, so older GBK values do not survive the mark.
  file.MarkSectionUtf8(section);
  file.WriteText(section, kSavedKey, "1");
  for (const std::string& key : PresetKeys()) {
    const auto found = values.find(key);
    // Keys missing from values are written empty, and LoadPreset skips empty keys.
    file.WriteText(section, key, found == values.end() ? "" : found->second);
  }
  if (file.SaveAs(settings.writePath)) return true;
  // When the save fails, the file's last error is handed back through error.
  error = file.LastError();
  return false;
}

}  // namespace lumastamp::app
