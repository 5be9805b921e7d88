#include "platform/colors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace lumastamp::platform {

namespace {

// Short forms the command line has always taken; the three system colours
// keep their system value, so a stamp follows what they resolve to.
constexpr NamedColor kShortForms[] = {
    {"grey", 0x808080},
    {"medgray", 0xA4A0A0},
    {"btnface", kColorButtonFace},
    {"window", kColorWindow},
    {"windowtext", kColorWindowText},
};

// Lower case without spaces: "Sky Blue" and "skyblue" are one name.
std::string NameKey(std::string_view name) {
  std::string key;
  for (const char c : name)
    if (c != ' ') key.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  return key;
}

// The classic defaults of the 31 system colour indices.
constexpr std::array<ColorValue, 31> kSystemDefaults = {
    MakeColor(200, 200, 200),  // 0 scroll bar
    MakeColor(0, 0, 0),        // 1 background
    MakeColor(153, 180, 209),  // 2 active caption
    MakeColor(191, 205, 219),  // 3 inactive caption
    MakeColor(240, 240, 240),  // 4 menu
    MakeColor(255, 255, 255),  // 5 window
    MakeColor(100, 100, 100),  // 6 window frame
    MakeColor(0, 0, 0),        // 7 menu text
    MakeColor(0, 0, 0),        // 8 window text
    MakeColor(0, 0, 0),        // 9 caption text
    MakeColor(180, 180, 180),  // 10 active border
    MakeColor(244, 247, 252),  // 11 inactive border
    MakeColor(171, 171, 171),  // 12 application workspace
    MakeColor(0, 120, 215),    // 13 highlight
    MakeColor(255, 255, 255),  // 14 highlight text
    MakeColor(240, 240, 240),  // 15 button face
    MakeColor(160, 160, 160),  // 16 button shadow
    MakeColor(109, 109, 109),  // 17 grey text
    MakeColor(0, 0, 0),        // 18 button text
    MakeColor(0, 0, 0),        // 19 inactive caption text
    MakeColor(255, 255, 255),  // 20 button highlight
    MakeColor(105, 105, 105),  // 21 3D dark shadow
    MakeColor(227, 227, 227),  // 22 3D light
    MakeColor(0, 0, 0),        // 23 info text
    MakeColor(255, 255, 225),  // 24 info background
    MakeColor(0, 0, 0),        // 25 (unused)
    MakeColor(0, 102, 204),    // 26 hot light
    MakeColor(185, 209, 234),  // 27 gradient active caption
    MakeColor(215, 228, 242),  // 28 gradient inactive caption
    MakeColor(0, 120, 215),    // 29 menu highlight
    MakeColor(240, 240, 240),  // 30 menu bar
};

constexpr NamedColor kNamedColors[] = {
    {"Black", 0x000000},        {"Maroon", 0x000080},         {"Green", 0x008000},       {"Olive", 0x008080},
    {"Navy", 0x800000},         {"Purple", 0x800080},         {"Teal", 0x808000},        {"Gray", 0x808080},
    {"Silver", 0xC0C0C0},       {"Red", 0x0000FF},            {"Lime", 0x00FF00},        {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},         {"Fuchsia", 0xFF00FF},        {"Aqua", 0xFFFF00},        {"White", 0xFFFFFF},
    {"Money Green", 0xC0DCC0},  {"Sky Blue", 0xF0CAA6},       {"Cream", 0xF0FBFF},       {"Medium Gray", 0xA4A0A0},
    // The system colours by name, at their classic defaults.
    {"Button Face", kSystemDefaults[15]},
    {"Button Shadow", kSystemDefaults[16]},
    {"Window", kSystemDefaults[5]},
    {"Window Text", kSystemDefaults[8]},
    {"Highlight", kSystemDefaults[13]},
    {"Highlight Text", kSystemDefaults[14]},
    {"Info Background", kSystemDefaults[24]},
};

}  // namespace

ColorValue ResolveColor(ColorValue c) {
  if (!IsSystemColor(c)) return c & 0x00FFFFFFu;
  const ColorValue index = c & 0xFFu;
  return index < kSystemDefaults.size() ? kSystemDefaults[index] : 0;
}

std::span<const NamedColor> NamedColors() { return kNamedColors; }

std::optional<ColorValue> ColorByName(std::string_view name) {
  std::string key = NameKey(name);
  for (int pass = 0; pass < 2; ++pass) {
    for (const NamedColor& named : kShortForms)
      if (key == named.name) return named.value;
    for (const NamedColor& named : kNamedColors)
      if (key == NameKey(named.name)) return named.value;
    if (key.rfind("cl", 0) != 0) break;
    key.erase(0, 2);
  }
  return std::nullopt;
}

}  // namespace lumastamp::platform
