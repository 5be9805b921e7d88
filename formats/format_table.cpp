#include <mutex>

#include "formats/bmp/bmp.h"
#include "formats/dicom/dicom.h"
#include "formats/exif/exif.h"
#include "formats/formats.h"
#include "formats/gif/gif.h"
#include "formats/heif/heif.h"
#include "formats/ico/ico.h"
#include "formats/pcx/pcx.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/metafile/metafile.h"
#include "formats/png/png.h"
#include "formats/raw/raw.h"
#include "formats/tiff/tiff.h"
#include "formats/webp/webp.h"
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
      Entry(ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG;ARW;RW2;NRW;CR3;SRW", 0, true,
            false),
      Entry(ioPSD, "Photoshop PSD", "PSD", 0, true, true),
      Entry(ioVCT, "Vectorial objects", "VCT", 0, true, true),
      Entry(ioLYR, "Layers", "LYR", 0, true, true),
      Entry(ioALL, "Layers and objects", "ALL", 0, true, true),
      Entry(ioWEBP, "WebP", "WEBP", ppWEBP, true, true),
      Entry(ioAVIF, "AVIF", "AVIF", ppAVIF, heif::CanReadAvif(), heif::CanWriteAvif()),
      Entry(ioHEIC, heif::CanWriteHeic() ? "HEIC" : "HEIC (read only: this libheif has no HEVC encoder)",
            "HEIC;HEIF;HIF", 0, heif::CanReadHeic(), heif::CanWriteHeic()),
  };
  for (FileFormatInfo& entry : table) {
    switch (entry.FileType) {
      case ioBMP:
        entry.Read = bmp::LoadBmp;
        entry.Write = bmp::SaveBmp;
        entry.Sniff = bmp::IsBmp;
        break;
      case ioTIFF:
        entry.Read = tiff::LoadTiff;
        entry.Write = tiff::SaveTiff;
        entry.WriteFramed = tiff::SaveTiffWithStreamHeader;
        // Camera raw files are TIFF inside; the content test leaves them out.
        entry.Sniff = tiff::IsPlainTiff;
        break;
      case ioGIF:
        entry.Read = gif::LoadGif;
        entry.Write = gif::SaveGif;
        entry.Sniff = gif::IsGif;
        break;
      case ioICO:
        entry.Read = ico::LoadIco;
        entry.Write = ico::SaveIco;
        entry.Sniff = ico::IsIco;
        break;
      case ioCUR:
        entry.Read = ico::LoadCur;
        entry.Sniff = ico::IsCur;
        break;
      case ioPCX:
        entry.Read = pcx::LoadPcx;
        // PCX stores 1-bit or 24-bit pictures as they are; every other
        // format is turned into 24-bit in place before the save.
        entry.Write = [](Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
          if (image.PixelFormat() != pf24RGB && image.PixelFormat() != pf1g) image.SetPixelFormat(pf24RGB);
          pcx::SavePcx(stream, image, params, progress);
        };
        entry.WriteFramed = [](Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
          if (image.PixelFormat() != pf24RGB && image.PixelFormat() != pf1g) image.SetPixelFormat(pf24RGB);
          pcx::WritePcxFramed(stream, image, params, progress, true);
        };
        entry.Sniff = pcx::IsPcx;
        break;
      case ioJPEG:
        entry.Read = jpeg::LoadJpeg;
        entry.Write = jpeg::SaveJpeg;
        entry.WriteFramed = jpeg::SaveJpegWithStreamHeader;
        entry.Sniff = jpeg::IsJpeg;
        break;
      case ioPNG:
        entry.Read = png::LoadPng;
        entry.Write = png::SavePng;
        entry.Sniff = png::IsPng;
        break;
      case ioDICOM:
        entry.Read = dicom::LoadDicom;
        entry.Sniff = dicom::IsDicom;
        break;
      case ioJP2:
        entry.Read = jpeg2000::LoadJpeg2000;
        entry.Write = jpeg2000::SaveJp2;
        entry.Sniff = jpeg2000::IsJp2;
        entry.SkipDefaultResolution = true;
        break;
      case ioJ2K:
        entry.Read = jpeg2000::LoadJpeg2000;
        entry.Write = jpeg2000::SaveJ2k;
        entry.Sniff = jpeg2000::IsJ2k;
        entry.SkipDefaultResolution = true;
        break;
      case ioWMF:
        entry.Read = metafile::LoadWmf;
        entry.Sniff = metafile::IsWmf;
        entry.ReadNeedsDrawing = true;
        break;
      case ioEMF:
        entry.Read = metafile::LoadEmf;
        entry.Sniff = metafile::IsEmf;
        entry.ReadNeedsDrawing = true;
        break;
      case ioWEBP:
        entry.Read = webp::LoadWebp;
        entry.Write = webp::SaveWebp;
        entry.Sniff = webp::IsWebp;
        break;
      case ioRAW:
        entry.Read = raw::LoadRaw;
        entry.Sniff = raw::IsRaw;
        break;
      case ioAVIF:
      case ioHEIC:
        // Only what the installed libheif can code is offered.
        if (entry.CanRead) entry.Read = heif::LoadHeif;
        if (entry.CanWrite) entry.Write = entry.FileType == ioAVIF ? heif::SaveAvif : heif::SaveHeic;
        entry.Sniff = entry.FileType == ioAVIF ? heif::IsAvif : heif::IsHeic;
        break;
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
    gif::InstallGifLzwHooks();
    tiff::InstallTiffLzwHooks();
    exif::InstallExifCodec();
  });
}

}  // namespace lumastamp::formats
