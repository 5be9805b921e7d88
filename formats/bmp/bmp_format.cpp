#include "formats/bmp/bmp.h"

namespace lumastamp::formats::bmp {

image::FileFormatInfo BmpFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioBMP;
  row.FullName = "Windows Bitmap";
  row.Extensions = "BMP;DIB;RLE";
  row.SaveExtensions = "bmp;dib;rle";
  row.DialogPage = image::ppBMP;
  row.ParamGroup = "Bmp";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadBmp;
  row.Write = SaveBmp;
  row.Tests = {{image::DetectionRank::Bmp, IsBmp}};
  return row;
}

}  // namespace lumastamp::formats::bmp
