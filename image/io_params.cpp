#include "image/io_params.h"

#include <cmath>

namespace lumastamp::image {

void IOParams::SetDefaultParams() { *this = IOParams(); }

void IOParams::ResetInfo() {
  // Picture information only; nothing here yet beyond the EXIF resolution
  // pair, which resets with the rest of EXIF (and takes the dpi with it, so
  // the load's default applies to files that store none).
  exifXResolution_ = 0;
  exifYResolution_ = 0;
  dpiX_ = 0;
  dpiY_ = 0;
}

void IOParams::SetDpiX(int dpi) {
  dpiX_ = dpi;
  exifXResolution_ = dpi;
}

void IOParams::SetDpiY(int dpi) {
  dpiY_ = dpi;
  exifYResolution_ = dpi;
}

void IOParams::SetExifXResolution(double value) {
  exifXResolution_ = value;
  dpiX_ = int(std::trunc(value));
}

void IOParams::SetExifYResolution(double value) {
  exifYResolution_ = value;
  dpiY_ = int(std::trunc(value));
}

void IOParams::StoreResolution(int dpiX, int dpiY, double exactX, double exactY) {
  dpiX_ = dpiX;
  dpiY_ = dpiY;
  exifXResolution_ = exactX;
  exifYResolution_ = exactY;
}

}  // namespace lumastamp::image
