#include <mutex>

#include "formats/bmp/bmp.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "quant/quantizer.h"

namespace lumastamp::formats {

namespace {

using image::FileFormatInfo;

FileFormatInfo Entry(int type, const char* name, const char* extensions, std::uint16_t page, bool canRead,
                     bool canWrite) {
  FileFormatInfo info;
  info.FileType = type;
  info.FullName = name;
  info.Extensions = extensions;
  info.InternalFormat = true;
  info.DialogPage = page;
  info.CanRead = canRead;
  info.CanWrite = canWrite;
  return info;
}

std::vector<FileFormatInfo> BuildTable() {
  using namespace image;
  std::vector<FileFormatInfo> table = {
      Entry(ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF, true, true),
      Entry(ioGIF, "CompuServe Bitmap", "GIF", ppGIF, true, true),
      Entry(ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", ppJPEG, true, true),
      Entry(ioPCX, "PaintBrush", "PCX", ppPCX, true, true),
      Entry(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", ppBMP, true, true),
      Entry(ioICO, "Windows Icon", "ICO", 0, true, true),
      Entry(ioCUR, "Windows Cursor", "CUR", 0, true, false),
      Entry(ioPNG, "Portable Network Graphics", "PNG", ppPNG, true, true),
      Entry(ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", 0, true, false),
      Entry(ioWMF, "Windows Metafile", "WMF", 0, true, false),
      Entry(ioEMF, "Enhanced Windows Metafile", "EMF", 0, true, false),
      Entry(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA, true, true),
      Entry(ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, true, true),
      Entry(ioWBMP, "Wireless Bitmap", "WBMP", 0, true, true),
      Entry(ioJP2, "JPEG2000", "JP2", ppJ2000, true, true),
      Entry(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", ppJ2000, true, true),
      Entry(ioPS, "PostScript Level 2", "PS;EPS", 0, false, true),
      Entry(ioPDF, "Adobe PDF", "PDF", 0, false, true),
      Entry(ioDCX, "Multipage PCX", "DCX", 0, true, true),
      Entry(ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", 0, true, false),
      Entry(ioPSD, "Photoshop PSD", "PSD", 0, true, true),
      Entry(ioVCT, "Vectorial objects", "VCT", 0, true, true),
      Entry(ioLYR, "Layers", "LYR", 0, true, true),
      Entry(ioALL, "Layers and objects", "ALL", 0, true, true),
  };
  for (FileFormatInfo& entry : table) {
    switch (entry.FileType) {
      case ioBMP:
        entry.Read = bmp::LoadBmp;
        entry.Write = bmp::SaveBmp;
        entry.Sniff = bmp::IsBmp;
        break;
      case ioJP2:
      case ioJ2K: entry.SkipDefaultResolution = true; break;
      default: break;
    }
  }
  return table;
}

}  // namespace

void InitializeFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    image::FormatTable() = BuildTable();
    quant::InstallPaletteReducer();
  });
}

}  // namespace lumastamp::formats
