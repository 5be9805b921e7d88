/*
 * Builds the format table's rows for icons and cursors, each pairing the reader or writer entry
 * points with the directory test that detects the format.
 */
#include "formats/ico/ico.h"

namespace lumastamp::formats::ico {

image::FileFormatInfo IcoFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioICO;
  row.FullName = "Windows Icon";
  row.Extensions = "ICO";
  row.SaveExtensions = "ico";
  row.ParamGroup = "Ico";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadIco;
  row.Write = SaveIco;
  row.Tests = {{image::DetectionRank::Icon, IsIco}};
  return row;
}

image::FileFormatInfo CurFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioCUR;
  row.FullName = "Windows Cursor";
  row.Extensions = "CUR";
  row.ParamGroup = "Cur";
  // The cursor row sets no Write or SaveExtensions, so cursors are only read.
  row.CanRead = true;
  row.Read = LoadCur;
  row.Tests = {{image::DetectionRank::Icon, IsCur}};
  return row;
}

}  // namespace lumastamp::formats::ico
