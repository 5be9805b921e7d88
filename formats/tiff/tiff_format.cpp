#include "formats/tiff/tiff.h"

namespace lumastamp::formats::tiff {

namespace {

// The stream header of a TIFF chained in a longer stream.
bool IsFramedTiff(std::span<const std::uint8_t> head, std::int64_t size) {
  return size > 12 && image::HeadTextIs(head, 5, "TIFF");
}

}  // namespace

image::FileFormatInfo TiffFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioTIFF;
  row.FullName = "TIFF Bitmap";
  row.Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF";
  row.SaveExtensions = "tif;tiff;fax;g3f;g3n;xif";
  row.DialogPage = image::ppTIFF;
  row.ParamGroup = "Tiff";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadTiff;
  row.Write = SaveTiff;
  row.WriteFramed = SaveTiffWithStreamHeader;
  row.AppendPage = AppendTiff;
  // Camera raw files are TIFF inside; the content test leaves them out.
  row.Tests = {{image::DetectionRank::FramedTiff, IsFramedTiff}, {image::DetectionRank::Tiff, IsPlainTiff}};
  return row;
}

}  // namespace lumastamp::formats::tiff
