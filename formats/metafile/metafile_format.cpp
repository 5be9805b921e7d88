/*
 * Builds the format-table rows for WMF and EMF. Each row points at its loader and at its signature
 * test, which runs at metafile detection rank. Both rows are read-only and are flagged as needing
 * drawing to read.
 */
#include "formats/metafile/metafile.h"

namespace lumastamp::formats::metafile {

image::FileFormatInfo WmfFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioWMF;
  row.FullName = "Windows Metafile";
  row.Extensions = "WMF";
  row.CanRead = true;
  row.Read = LoadWmf;
  row.Tests = {{image::DetectionRank::Metafile, IsWmf}};
  row.ReadNeedsDrawing = true;
  return row;
}

image::FileFormatInfo EmfFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioEMF;
  row.FullName = "Enhanced Windows Metafile";
  row.Extensions = "EMF";
  row.CanRead = true;
  row.Read = LoadEmf;
  row.Tests = {{image::DetectionRank::Metafile, IsEmf}};
  row.ReadNeedsDrawing = true;
  return row;
}

}  // namespace lumastamp::formats::metafile
