/*
 * Builds the format table's two JPEG 2000 rows, one for JP2 files and one for bare code streams,
 * from a shared base. The two differ only in file type, names, extensions, save function and
 * signature test.
 */
#include "formats/jpeg2000/jpeg2000.h"

namespace lumastamp::formats::jpeg2000 {

namespace {

// Both rows read through LoadJpeg2000, which tells JP2 from code stream by content, so the reading
// half is set here once.
image::FileFormatInfo Jpeg2000Row() {
  image::FileFormatInfo row;
  row.DialogPage = image::ppJ2000;
  row.ParamGroup = "J2000";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadJpeg2000;
  row.SkipDefaultResolution = true;
  return row;
}

}  // namespace

image::FileFormatInfo Jp2Format() {
  image::FileFormatInfo row = Jpeg2000Row();
  row.FileType = image::ioJP2;
  row.FullName = "JPEG2000";
  row.Extensions = "JP2";
  row.SaveExtensions = "jp2";
  row.Write = SaveJp2;
  row.Tests = {{image::DetectionRank::Jpeg2000, IsJp2}};
  return row;
}

image::FileFormatInfo J2kFormat() {
  image::FileFormatInfo row = Jpeg2000Row();
  row.FileType = image::ioJ2K;
  row.FullName = "JPEG2000 Code Stream";
  row.Extensions = "J2K;JPC;J2C";
  row.SaveExtensions = "j2k;jpc;j2c";
  row.Write = SaveJ2k;
  row.Tests = {{image::DetectionRank::Jpeg2000, IsJ2k}};
  return row;
}

}  // namespace lumastamp::formats::jpeg2000
