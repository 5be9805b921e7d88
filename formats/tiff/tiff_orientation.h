// Turning a picture by a TIFF orientation code (1..8) so that row 0 is the
// top and column 0 the left side.
#pragma once

#include "image/image_buffer.h"

namespace lumastamp::formats::tiff {

// Codes: 2 mirror left-right, 3 rotate 180, 4 mirror top-bottom, 5 the
// transpose (rotate 90 clockwise, then mirror left-right), 6 rotate 90
// clockwise, 7 the transverse (rotate 90 counter-clockwise, then mirror
// left-right), 8 rotate 90 counter-clockwise. False when the turned copy
// cannot be allocated; the picture is then unchanged.
bool TransformByOrientation(image::ImageBuffer& picture, int orientation);
void TransformMaskByOrientation(image::ImageMask& mask, int orientation);

}  // namespace lumastamp::formats::tiff
