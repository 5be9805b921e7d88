/*
 * Builds the format table's row for camera RAW, with LoadRaw as its reader and IsRaw as its
 * detection test at the camera-RAW rank.
 */
#include "formats/raw/raw.h"

namespace lumastamp::formats::raw {

image::FileFormatInfo RawFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioRAW;
  row.FullName = "Camera RAW";
  row.Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG;ARW;RW2;NRW;CR3;SRW";
  row.ParamGroup = "Raw";
  row.CanRead = true;
  row.Read = LoadRaw;
  row.Tests = {{image::DetectionRank::CameraRaw, IsRaw}};
  return row;
}

}  // namespace lumastamp::formats::raw
