#include "formats/png/png.h"

namespace lumastamp::formats::png {

namespace {

// Rows of eight bits, one at a time, that load as 24-bit colour; texts
// after the image data reach only a whole read's record.
bool ReadsRowsOf(const image::IOParams& header) {
  return !header.PngInterlaced && !header.PngTextAfterImage && header.BitsPerSample == 8 &&
         (header.SamplesPerPixel == 1 || header.SamplesPerPixel == 3);
}

}  // namespace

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
  row.ReadRows = ReadPngRows;
  row.WriteRows = WritePngRows;
  row.ReadsRowsOf = ReadsRowsOf;
  row.WritesRowsOf = WritesRowsOf;
  return row;
}

}  // namespace lumastamp::formats::png
