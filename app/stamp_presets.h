// Named sets of stamp options in the settings file, one section per preset
// ("Stamp Preset NAME"), whose texts are UTF-8 so that any notice keeps
// every character. The window's own keys are not touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_location.h"

namespace lumastamp::app {

// Option name (without dashes) to its value as given: "position" ->
// "bottom-right"; on/off flags are stored as their positive name with
// "on" or "off" ("shadow" -> "off" for --no-shadow).
using PresetValues = std::map<std::string, std::string>;

// The options a preset may hold, in the order they are written and read.
const std::vector<std::string>& PresetKeys();

// The preset as command-line arguments, to be parsed ahead of the real
// ones so that those win. None when the settings file has no such preset.
std::optional<std::vector<std::string>> LoadPreset(const std::string& settingsPath, const std::string& name);

// Writes every key of the preset (empty for the ones not set, so an older
// value cannot linger); false with `error` when the file cannot be written.
bool SavePreset(const platform::SettingsLocation& settings, const std::string& name, const PresetValues& values,
                std::string& error);

}  // namespace lumastamp::app
