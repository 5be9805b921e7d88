// The soft shadow of an object: its mask blurred, moved and darkened under
// the object's own pixels, on a work bitmap's colour and alpha planes.
#pragma once

#include <array>

#include "platform/colors.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::marking {

// A colour plane (24-bit) and an alpha plane (8-bit grey) of equal size.
struct WorkPlanes {
  platform::PlatformBitmap color;
  platform::PlatformBitmap alpha;

  bool Create(int width, int height);
  int Width() const { return color.Width(); }
  int Height() const { return color.Height(); }
};

// 16.16 fixed-point Gaussian weights for offsets -100..100, trimmed to the
// taps that are not zero.
struct GaussianKernel {
  std::array<int, 201> weights{};
  int halfWidth = 1;
};
GaussianKernel MakeGaussianKernel(double sigma);

// Blurs the alpha plane inside x1..x2, y1..y2 (within the plane) with the
// kernel of `sigma`: first every row over its columns, then every column
// over its rows, each output (32768 + weighted sum) >> 16 with the run's end
// values repeated past its ends. Pixels outside the region are not read.
void GaussianBlur(platform::PlatformBitmap& alpha, int x1, int y1, int x2, int y2, double sigma);

// Margin the shadow needs around the object's region.
int SoftShadowMargin(int offsetX, int offsetY, double radius);

// Blurs the mask inside the region (x1..x2, y1..y2 grown by the margin),
// moves it by the offset and combines shadow and object colours there.
// Returns the margin. Touches nothing outside the grown region.
int AddSoftShadow(WorkPlanes& planes, int offsetX, int offsetY, int x1, int y1, int x2, int y2,
                  platform::ColorValue shadowColor, int intensity, double radius);

}  // namespace lumastamp::marking
