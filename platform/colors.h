// Platform colour values: 0x00BBGGRR, or a system colour when the top byte is 0xFF.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumastamp::platform {

using ColorValue = std::uint32_t;

// Indices of the system colours that a colour value with top byte 0xFF names.
inline constexpr ColorValue kSystemColorFlag = 0xFF000000u;
inline constexpr ColorValue kColorButtonFace = kSystemColorFlag | 15u;
inline constexpr ColorValue kColorWindow = kSystemColorFlag | 5u;
inline constexpr ColorValue kColorWindowText = kSystemColorFlag | 8u;

constexpr bool IsSystemColor(ColorValue c) { return (c & 0xFF000000u) == kSystemColorFlag; }

// System colours resolve to fixed defaults so that files come out the same with
// or without a window (button face is 240, 240, 240).
ColorValue ResolveColor(ColorValue c);

constexpr std::uint8_t RedOf(ColorValue c) { return c & 0xFF; }
constexpr std::uint8_t GreenOf(ColorValue c) { return (c >> 8) & 0xFF; }
constexpr std::uint8_t BlueOf(ColorValue c) { return (c >> 16) & 0xFF; }
constexpr ColorValue MakeColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return ColorValue(r) | (ColorValue(g) << 8) | (ColorValue(b) << 16);
}

struct NamedColor {
  const char* name;
  ColorValue value;
};

// The colours offered by name: the sixteen standard ones, four more, and
// the common system colours at their fixed defaults. The window's colour
// box lists them in this order.
std::span<const NamedColor> NamedColors();

// A colour by name: one of NamedColors() with case, spaces and a "cl"
// prefix ignored, or a short form ("grey", "medgray", and "btnface",
// "window", "windowtext", which stay system colours).
std::optional<ColorValue> ColorByName(std::string_view name);

// Grey level with the weights the whole program uses (21, 71, 8).
constexpr int GreyOf(int r, int g, int b) { return (21 * r + 71 * g + 8 * b) / 100; }

}  // namespace lumastamp::platform
