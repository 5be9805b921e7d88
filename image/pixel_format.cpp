/*
 * Answers per-format facts from one table indexed by the format code, returning 0 or "?" for codes
 * outside it, and computes padded row sizes.
 */
#include "image/pixel_format.h"

namespace lumastamp::image {

namespace {
struct FormatFacts {
  int bits;
  int channels;
  std::string_view name;
};
// Indexed by the enum value, so the entry order must follow the codes pfNull through pf32RGB.
constexpr FormatFacts kFacts[] = {
    {0, 0, "pfNull"},   {1, 1, "pf1g"},    {8, 1, "pf8p"},      {8, 1, "pf8g"},
    {16, 1, "pf16g"},   {24, 3, "pf24RGB"}, {32, 1, "pf32f"},   {32, 4, "pfCMYK"},
    {48, 3, "pfRGB48"}, {24, 3, "pfCIELab"}, {32, 4, "pf32RGB"},
};
}  // namespace

bool IsValidPixelFormat(int value) { return value >= 0 && value <= pf32RGB; }
int BitCountOf(PixelFormatCode f) { return IsValidPixelFormat(f) ? kFacts[f].bits : 0; }
int ChannelCountOf(PixelFormatCode f) { return IsValidPixelFormat(f) ? kFacts[f].channels : 0; }
std::string_view PixelFormatName(PixelFormatCode f) { return IsValidPixelFormat(f) ? kFacts[f].name : "?"; }

std::int64_t RowSizeFor(std::int64_t width, int bitCount, int alignmentBits) {
  if (width <= 0 || bitCount <= 0) return 0;
  if (alignmentBits < 8) alignmentBits = 8;
  const std::int64_t bits = width * bitCount;
  // Rounds the bits up to whole alignment units: width 3 at 24 bits with 32-bit alignment gives 72
  // bits, 3 units, 12 bytes.
  return (bits + alignmentBits - 1) / alignmentBits * (alignmentBits / 8);
}

}  // namespace lumastamp::image
