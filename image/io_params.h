// The parameter record: what the last reader found in a file and what the
// next writer is to produce. Format groups are named with their format word
// first; each format adds its group here when it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image/pixel_format.h"

namespace lumastamp::image {

inline constexpr int kDefaultDpi = 300;

class IOParams {
 public:
  IOParams() = default;

  // Every field to its default.
  void SetDefaultParams();
  // Clears the picture information (metadata) only; sizes, resolution,
  // palette and save settings stay.
  void ResetInfo();

  // --- common fields
  std::string FileName;
  int FileType = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  bool NativePixelFormat = false;
  std::vector<BgrTriple> ColorMap;
  int ColorMapCount() const { return int(ColorMap.size()); }

  // Resolution. Setting one axis also stores it as that axis's EXIF
  // resolution; setting the EXIF value stores its truncation here. Each
  // writes the partner field directly, never through the partner's setter.
  int DpiX() const { return dpiX_; }
  int DpiY() const { return dpiY_; }
  void SetDpiX(int dpi);
  void SetDpiY(int dpi);
  double ExifXResolution() const { return exifXResolution_; }
  double ExifYResolution() const { return exifYResolution_; }
  void SetExifXResolution(double value);
  void SetExifYResolution(double value);
  // Readers that know both store the rounded dpi and the unrounded value.
  void StoreResolution(int dpiX, int dpiY, double exactX, double exactY);

  // One value for the image index / count fields of every multi-image format.
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int index) { imageIndex_ = index; }
  int ImageCount() const { return imageCount_; }
  void SetImageCount(int count) { imageCount_ = count; }
  bool GetExifThumbnail() const { return getExifThumbnail_; }
  void SetGetExifThumbnail(bool value) { getExifThumbnail_ = value; }

  // --- BMP
  std::uint8_t BmpVersion = 1;      // 0 other size, 1 info (40), 2 core (12), 3 info (64)
  std::uint8_t BmpCompression = 0;  // 0 none, 1 RLE
  bool BmpKeepAlpha = false;

 private:
  int dpiX_ = kDefaultDpi;
  int dpiY_ = kDefaultDpi;
  double exifXResolution_ = kDefaultDpi;
  double exifYResolution_ = kDefaultDpi;
  int imageIndex_ = 0;
  int imageCount_ = 0;
  bool getExifThumbnail_ = false;
};

// Fields of the record by name, for the command line (--param Name=Value) and
// for printing what a reader found.
struct ParamField {
  std::string_view name;
  std::string_view group;  // "" for common fields, else the format word ("Bmp")
  bool saveField;          // may be set by --param
  std::function<std::string(const IOParams&)> get;
  // False when the text is not a valid value for the field.
  std::function<bool(IOParams&, std::string_view)> set;
};

const std::vector<ParamField>& ParamFields();
const ParamField* FindParamField(std::string_view name);

}  // namespace lumastamp::image
