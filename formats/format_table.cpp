#include <mutex>

#include "formats/bmp/bmp.h"
#include "formats/dicom/dicom.h"
#include "formats/formats.h"
#include "formats/gif/gif.h"
#include "formats/heif/heif.h"
#include "formats/ico/ico.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_patch.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/metadata/exif_block.h"
#include "formats/metafile/metafile.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/raw/raw.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_orientation.h"
#include "formats/webp/webp.h"
#include "image/image_io.h"
#include "quant/quantizer.h"

namespace lumastamp::formats {

namespace {

using image::FileFormatInfo;

// The JPEG row reads and writes the EXIF block through the code that sits
// above both the JPEG and the TIFF codec (a thumbnail may be either).
void LoadJpegWithExif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                      image::Progress& progress, const image::ReadOptions& options) {
  jpeg::LoadJpeg(stream, image, params, progress, options, &metadata::JpegExifCodec());
}
void SaveJpegWithExif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                      image::Progress& progress) {
  jpeg::SaveJpeg(stream, image, params, progress, &metadata::JpegExifCodec());
}
void SaveFramedJpegWithExif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                            image::Progress& progress) {
  jpeg::SaveJpegWithStreamHeader(stream, image, params, progress, &metadata::JpegExifCodec());
}
void WriteJpegRowsWithExif(image::Stream& stream, int width, int height, const image::RowSupplier& rows,
                           image::IOParams& params, image::Progress& progress) {
  jpeg::RebuildMetadataSegments(params, &metadata::JpegExifCodec());
  jpeg::WriteJpegRows(stream, width, height, rows, params, progress);
}
image::PatchResult PatchJpegWithExif(image::Stream& source, image::Stream& destination, image::IOParams& params,
                                     const image::PatchCallbacks& callbacks, image::Progress& progress) {
  return jpeg::PatchJpeg(source, destination, params, callbacks, progress, jpeg::EntropyCoding::SpliceWherePossible,
                         &metadata::JpegExifCodec());
}

FileFormatInfo JpegRow() {
  FileFormatInfo row = jpeg::JpegFormat();
  row.Read = LoadJpegWithExif;
  row.Write = SaveJpegWithExif;
  row.WriteFramed = SaveFramedJpegWithExif;
  row.WriteRows = WriteJpegRowsWithExif;
  row.Patch = PatchJpegWithExif;
  return row;
}

// Formats without an orientation tag that viewers honour get the pixels
// upright, and orientation 1 in any EXIF block they carry; the picture and
// the record are left as they were for the next save.
template <image::WriteFunction Write>
void SaveUpright(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                 image::Progress& progress) {
  const int orientation = params.TiffOrientation, exifOrientation = params.ExifOrientation;
  const int width = params.Width, height = params.Height;
  if (orientation < 2 || orientation > 8 || image.IsEmpty()) return Write(stream, image, params, progress);
  image::ImageBuffer upright;
  upright.Assign(image);
  if (!TurnUpright(upright, params)) {
    progress.Fail(image::ErrorKind::TooLarge, "not enough memory to turn the picture upright");
    return;
  }
  Write(stream, upright, params, progress);
  params.TiffOrientation = orientation;
  params.ExifOrientation = exifOrientation;
  params.Width = width;
  params.Height = height;
}

// A row whose writer turns the pixels upright first.
template <image::WriteFunction Write>
FileFormatInfo Upright(FileFormatInfo row) {
  row.Write = SaveUpright<Write>;
  return row;
}

// A format the table lists without a codec of ours: it keeps its place and
// its names, reads and writes nothing.
FileFormatInfo Listed(int type, const char* name, const char* extensions, const char* saveExtensions,
                      std::uint16_t page, bool canRead, bool canWrite) {
  FileFormatInfo row;
  row.FileType = type;
  row.FullName = name;
  row.Extensions = extensions;
  row.SaveExtensions = saveExtensions;
  row.DialogPage = page;
  row.CanRead = canRead;
  row.CanWrite = canWrite;
  return row;
}

// The table in its order: extensions are looked up in it, the first row
// that has one wins. Detection runs the rows' content tests by their rank.
std::vector<FileFormatInfo> BuildTable() {
  using namespace image;
  return {
      tiff::TiffFormat(),
      Upright<gif::SaveGif>(gif::GifFormat()),
      JpegRow(),
      Upright<pcx::SavePcxStorable>(pcx::PcxFormat()),
      Upright<bmp::SaveBmp>(bmp::BmpFormat()),
      Upright<ico::SaveIco>(ico::IcoFormat()),
      ico::CurFormat(),
      Upright<png::SavePng>(png::PngFormat()),
      dicom::DicomFormat(),
      metafile::WmfFormat(),
      metafile::EmfFormat(),
      Listed(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", "tga;targa;vda;icb;vst;win", ppTGA, true, true),
      Listed(ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", "pxm;pbm;pgm;ppm", 0, true, true),
      Listed(ioWBMP, "Wireless Bitmap", "WBMP", "wbmp", 0, true, true),
      Upright<jpeg2000::SaveJp2>(jpeg2000::Jp2Format()),
      Upright<jpeg2000::SaveJ2k>(jpeg2000::J2kFormat()),
      Listed(ioPS, "PostScript Level 2", "PS;EPS", "ps;eps", 0, false, true),
      Listed(ioPDF, "Adobe PDF", "PDF", "pdf", 0, false, true),
      Listed(ioDCX, "Multipage PCX", "DCX", "dcx", 0, true, true),
      raw::RawFormat(),
      Listed(ioPSD, "Photoshop PSD", "PSD", "psd", 0, true, true),
      Listed(ioVCT, "Vectorial objects", "VCT", "", 0, true, true),
      Listed(ioLYR, "Layers", "LYR", "", 0, true, true),
      Listed(ioALL, "Layers and objects", "ALL", "", 0, true, true),
      webp::WebpFormat(),
      heif::AvifFormat(),
      heif::HeicFormat(),
  };
}

}  // namespace

bool KeepsOrientation(int fileType) { return fileType == image::ioJPEG || fileType == image::ioTIFF; }

bool TurnUpright(image::ImageBuffer& image, image::IOParams& params) {
  const int orientation = params.TiffOrientation;
  if (orientation < 2 || orientation > 8 || image.IsEmpty()) return true;
  // Each turn is made on a copy and leaves the picture as it was when that
  // copy cannot be had; a mask already turned is turned back.
  const bool alpha = image.HasAlphaChannel();
  if (alpha && !tiff::TransformByOrientation(image.AlphaChannel(), orientation)) return false;
  if (!tiff::TransformByOrientation(image, orientation)) {
    const int back = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
    if (alpha) tiff::TransformByOrientation(image.AlphaChannel(), back);
    return false;
  }
  params.TiffOrientation = 1;
  params.ExifOrientation = 1;
  params.Width = image.Width();
  params.Height = image.Height();
  return true;
}

void InitializeFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    image::FormatTable() = BuildTable();
    quant::InstallPaletteReducer();
    gif::InstallGifLzwHooks();
    tiff::InstallTiffLzwHooks();
  });
}

}  // namespace lumastamp::formats
