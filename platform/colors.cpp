#include "platform/colors.h"

#include <array>

namespace lumastamp::platform {

namespace {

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

}  // namespace

ColorValue ResolveColor(ColorValue c) {
  if (!IsSystemColor(c)) return c & 0x00FFFFFFu;
  const ColorValue index = c & 0xFFu;
  return index < kSystemDefaults.size() ? kSystemDefaults[index] : 0;
}

}  // namespace lumastamp::platform
