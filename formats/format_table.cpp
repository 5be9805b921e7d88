#include <mutex>

#include "formats/bmp/bmp.h"
#include "formats/dicom/dicom.h"
#include "formats/exif/exif.h"
#include "formats/formats.h"
#include "formats/gif/gif.h"
#include "formats/ico/ico.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/metafile/metafile.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/tiff/tiff.h"
#include "image/image_io.h"
#include "quant/quantizer.h"

namespace lumastamp::formats {

namespace {

using image::FileFormatInfo;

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
      gif::GifFormat(),
      jpeg::JpegFormat(),
      pcx::PcxFormat(),
      bmp::BmpFormat(),
      ico::IcoFormat(),
      ico::CurFormat(),
      png::PngFormat(),
      dicom::DicomFormat(),
      metafile::WmfFormat(),
      metafile::EmfFormat(),
      Listed(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", "tga;targa;vda;icb;vst;win", ppTGA, true, true),
      Listed(ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", "pxm;pbm;pgm;ppm", 0, true, true),
      Listed(ioWBMP, "Wireless Bitmap", "WBMP", "wbmp", 0, true, true),
      jpeg2000::Jp2Format(),
      jpeg2000::J2kFormat(),
      Listed(ioPS, "PostScript Level 2", "PS;EPS", "ps;eps", 0, false, true),
      Listed(ioPDF, "Adobe PDF", "PDF", "pdf", 0, false, true),
      Listed(ioDCX, "Multipage PCX", "DCX", "dcx", 0, true, true),
      Listed(ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", "", 0, true, false),
      Listed(ioPSD, "Photoshop PSD", "PSD", "psd", 0, true, true),
      Listed(ioVCT, "Vectorial objects", "VCT", "", 0, true, true),
      Listed(ioLYR, "Layers", "LYR", "", 0, true, true),
      Listed(ioALL, "Layers and objects", "ALL", "", 0, true, true),
  };
}

}  // namespace

void InitializeFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    image::FormatTable() = BuildTable();
    quant::InstallPaletteReducer();
    gif::InstallGifLzwHooks();
    tiff::InstallTiffLzwHooks();
    exif::InstallExifCodec();
  });
}

}  // namespace lumastamp::formats
