// Scaling a picture to a new size. Both functions read the source one row at
// a time through Scanline, so every storage location works, and allocate the
// target at the new size (which drops the target's alpha channel; callers
// that keep transparency resize the alpha channel themselves).
#pragma once

#include "image/image_buffer.h"

namespace lumastamp::image {

// Nearest neighbour in the source's own format (pf1g and pf8p included; the
// palette is copied). False when the source is empty, a size is below 1 or
// the target cannot be allocated.
bool ResizeNearest(const ImageBuffer& source, ImageBuffer& target, int newWidth, int newHeight);

// Bilinear filter for pf24RGB pictures. False for other formats, an empty
// source, a size below 1 or a target that cannot be allocated.
bool ResizeLinear(const ImageBuffer& source, ImageBuffer& target, int newWidth, int newHeight);

}  // namespace lumastamp::image
