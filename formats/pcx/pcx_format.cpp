#include "formats/pcx/pcx.h"

namespace lumastamp::formats::pcx {

namespace {

// PCX stores 1-bit or 24-bit pictures as they are; every other format is
// turned into 24-bit in place before the save.
void MakeStorable(image::ImageBuffer& image) {
  if (image.PixelFormat() != image::pf24RGB && image.PixelFormat() != image::pf1g) image.SetPixelFormat(image::pf24RGB);
}

void SaveStorableFramed(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                        image::Progress& progress) {
  MakeStorable(image);
  WritePcxFramed(stream, image, params, progress, true);
}

// The stream header of a picture chained in a longer stream: "PCX2" with
// its length, or the older "PCX".
bool IsFramedPcx(std::span<const std::uint8_t> head, std::int64_t size) {
  return (size > 12 && image::HeadTextIs(head, 5, "PCX2")) || (size > 4 && image::HeadTextIs(head, 4, "PCX"));
}

}  // namespace

void SavePcxStorable(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                     image::Progress& progress) {
  MakeStorable(image);
  SavePcx(stream, image, params, progress);
}

image::FileFormatInfo PcxFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioPCX;
  row.FullName = "PaintBrush";
  row.Extensions = "PCX";
  row.SaveExtensions = "pcx";
  row.DialogPage = image::ppPCX;
  row.ParamGroup = "Pcx";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadPcx;
  row.Write = SavePcxStorable;
  row.WriteFramed = SaveStorableFramed;
  row.Tests = {{image::DetectionRank::FramedPcx, IsFramedPcx}, {image::DetectionRank::Pcx, IsPcx}};
  return row;
}

}  // namespace lumastamp::formats::pcx
