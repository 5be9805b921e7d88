/*
 * Builds the format table rows for AVIF and HEIC from what the installed libheif can do. The read
 * and write entry points are set only when a decoder or encoder exists, so a row never offers a
 * missing codec. Both rows detect files by the file-type box and share the Heif parameter group.
 */
#include "formats/heif/heif.h"

namespace lumastamp::formats::heif {

// Only what the installed libheif can code is offered.
image::FileFormatInfo AvifFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioAVIF;
  row.FullName = "AVIF";
  row.Extensions = "AVIF";
  row.SaveExtensions = "avif";
  row.DialogPage = image::ppAVIF;
  row.ParamGroup = "Heif";
  row.CanRead = CanReadAvif();
  row.CanWrite = CanWriteAvif();
  if (row.CanRead) row.Read = LoadHeif;
  if (row.CanWrite) row.Write = SaveAvif;
  row.Tests = {{image::DetectionRank::Other, IsAvif}};
  return row;
}

image::FileFormatInfo HeicFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioHEIC;
  row.CanRead = CanReadHeic();
  row.CanWrite = CanWriteHeic();
  // The name itself tells the user that writing is not possible with this library.
  row.FullName = row.CanWrite ? "HEIC" : "HEIC (read only: this libheif has no HEVC encoder)";
  row.Extensions = "HEIC;HEIF;HIF";
  row.SaveExtensions = "heic;heif;hif";
  row.DialogPage = image::ppHEIC;
  row.ParamGroup = "Heif";
  if (row.CanRead) row.Read = LoadHeif;
  if (row.CanWrite) row.Write = SaveHeic;
  row.Tests = {{image::DetectionRank::Other, IsHeic}};
  return row;
}

}  // namespace lumastamp::formats::heif
