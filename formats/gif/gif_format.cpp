/*
 * The format-table row for GIF: its names and extensions, LoadGif and SaveGif as reader and
 * writer, and IsGif as its content test at the GIF rank.
 */
#include "formats/gif/gif.h"

namespace lumastamp::formats::gif {

image::FileFormatInfo GifFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioGIF;
  row.FullName = "CompuServe Bitmap";
  row.Extensions = "GIF";
  row.SaveExtensions = "gif";
  row.DialogPage = image::ppGIF;
  row.ParamGroup = "Gif";
  row.CanRead = row.CanWrite = true;
  row.Read = LoadGif;
  row.Write = SaveGif;
  row.Tests = {{image::DetectionRank::Gif, IsGif}};
  return row;
}

}  // namespace lumastamp::formats::gif
