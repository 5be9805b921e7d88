// The picture as the view paints it: 32-bit pixels, reduced by a power of
// two where the view is zoomed out, each pixel the average of its block.
// The painter then scales by less than two, which its smooth (bilinear)
// filter does without dropping pixels.
#pragma once

#include <QImage>

#include "image/image_buffer.h"

namespace lumastamp::window {

inline constexpr int kMaxReduction = 32;

// Each pixel of the result averages a factor x factor block of `picture`
// (the blocks of the last column and row may be narrower); `factor` is a
// power of two from 1 to kMaxReduction. Null when the picture is empty or
// cannot be converted.
QImage ReducedImage(const image::ImageBuffer& picture, int factor);

// The largest power of two whose block still leaves at least one reduced
// pixel per view pixel at `zoom`.
int ReductionFor(double zoom);

}  // namespace lumastamp::window
