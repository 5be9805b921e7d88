// Colour conversions that several readers share.
#pragma once

#include <cstdint>

namespace lumastamp::image {

// CIE L*a*b* (D65 white) to sRGB blue-green-red bytes, for readers of files
// that store it; the second form takes the 8-bit encoding of pfCIELab.
void LabToBgr(double lStar, double aStar, double bStar, std::uint8_t* bgr);
void LabToBgr(const std::uint8_t* lab, std::uint8_t* bgr);

}  // namespace lumastamp::image
