#include "image/io_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumastamp::image {

void IOParams::SetDefaultParams() { *this = IOParams(); }

void IOParams::ResetInfo() {
  // Picture information only. The EXIF resolution pair resets with the rest
  // of EXIF (and takes the dpi with it, so the load's default applies to
  // files that store none). The IPTC list comes back unmarked: a file without
  // IPTC must not look like a list the user emptied.
  exifXResolution_ = 0;
  exifYResolution_ = 0;
  dpiX_ = 0;
  dpiY_ = 0;
  JpegMarkers.Clear();
  static_cast<ExifFields&>(*this) = ExifFields{};
  ExifPresent = false;
  ExifThumbnail.reset();
  ExifAsLoaded.clear();
  IptcInfo.Reset();
  XmpPacket.clear();
  IccProfile.Clear();
  ImagingAnnotations.clear();
  PngTextKeys.clear();
  PngTextValues.clear();
  PngTextAfterImage = false;
  // A GIF's transparency and position belong to that picture: carried over,
  // they would mark a colour of the next (other) picture transparent or
  // shift it on the saved screen.
  GifComments.clear();
  GifHasTransparentColor = false;
  GifTransparentColor = BgrTriple{};
  GifXPos = 0;
  GifYPos = 0;
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  DicomTags.Clear();
  JpegQualityEstimate = 0;
  JpegQualityCustom = false;
  JpegFileSampling = -1;
}

void IOParams::UseSourceJpegSettings() {
  if (JpegQualityEstimate > 0) JpegQuality = JpegQualityEstimate;
  if (JpegFileSampling >= 0) JpegChromaSubsampling = JpegFileSampling;
}

void IOParams::SetDpiX(int dpi) {
  dpiX_ = dpi;
  exifXResolution_ = dpi;
}

void IOParams::SetDpiY(int dpi) {
  dpiY_ = dpi;
  exifYResolution_ = dpi;
}

// Resolutions come from files: any double, also NaN or far beyond an int.
static int ResolutionToInt(double value) {
  if (!std::isfinite(value)) return 0;
  return int(std::clamp(std::trunc(value), double(std::numeric_limits<int>::min()),
                        double(std::numeric_limits<int>::max())));
}

void IOParams::SetExifXResolution(double value) {
  exifXResolution_ = value;
  dpiX_ = ResolutionToInt(value);
}

void IOParams::SetExifYResolution(double value) {
  exifYResolution_ = value;
  dpiY_ = ResolutionToInt(value);
}

void IOParams::StoreResolution(int dpiX, int dpiY, double exactX, double exactY) {
  dpiX_ = dpiX;
  dpiY_ = dpiY;
  exifXResolution_ = exactX;
  exifYResolution_ = exactY;
}

}  // namespace lumastamp::image
