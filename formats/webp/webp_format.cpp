/*
 * Fills the format table's WebP row, tying its names and extensions to LoadWebp, SaveWebp and the
 * IsWebp signature test at rank Other.
 */
#include "formats/webp/webp.h"

namespace lumastamp::formats::webp {

image::FileFormatInfo WebpFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioWEBP;
  row.FullName = "WebP";
  row.Extensions = "WEBP";
  row.SaveExtensions = "webp";
  row.DialogPage = image::ppWEBP;
  row.ParamGroup = "Webp";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadWebp;
  row.Write = SaveWebp;
  row.Tests = {{image::DetectionRank::Other, IsWebp}};
  return row;
}

}  // namespace lumastamp::formats::webp
