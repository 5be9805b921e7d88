/*
 * Builds the BMP row of the format table, wiring in the whole-picture and row-by-row readers and
 * writers, the detection test, and the predicates that say when row-by-row streaming applies.
 */
#include "formats/bmp/bmp.h"

namespace lumastamp::formats::bmp {

namespace {

// Plain 24-bit rows, where the reader can seek to each.
bool ReadsRowsOf(const image::IOParams& header) {
  // Only uncompressed 8-bit-by-3-sample pixels qualify: a paletted file (SamplesPerPixel 1) or any
  // nonzero BmpCompression gives false.
  return header.BitsPerSample == 8 && header.SamplesPerPixel == 3 && header.BmpCompression == 0;
}

}  // namespace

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
  row.ReadRows = ReadBmpRows;
  row.WriteRows = WriteBmpRows;
  row.ReadsRowsOf = ReadsRowsOf;
  row.WritesRowsOf = WritesRowsOf;
  return row;
}

}  // namespace lumastamp::formats::bmp
