#include "formats/png/png.h"

namespace lumastamp::formats::png {

image::FileFormatInfo PngFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioPNG;
  row.FullName = "Portable Network Graphics";
  row.Extensions = "PNG";
  row.SaveExtensions = "png";
  row.DialogPage = image::ppPNG;
  row.ParamGroup = "Png";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadPng;
  row.Write = SavePng;
  row.Tests = {{image::DetectionRank::Png, IsPng}};
  return row;
}

}  // namespace lumastamp::formats::png
