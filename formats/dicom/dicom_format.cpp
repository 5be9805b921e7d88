/*
 * Builds the format table's DICOM row: read-only, loaded by LoadDicom and recognised by IsDicom at
 * the Dicom detection rank.
 */
#include "formats/dicom/dicom.h"

namespace lumastamp::formats::dicom {

image::FileFormatInfo DicomFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioDICOM;
  row.FullName = "DICOM Bitmap";
  row.Extensions = "DCM;DIC;DICOM";
  row.ParamGroup = "Dicom";
  row.CanRead = true;
  row.Read = LoadDicom;
  row.Tests = {{image::DetectionRank::Dicom, IsDicom}};
  return row;
}

}  // namespace lumastamp::formats::dicom
