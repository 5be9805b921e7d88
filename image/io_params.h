// The parameter record: what the last reader found in a file and what the
// next writer is to produce. Format groups are named with their format word
// first; each format adds its group here when it arrives.
#pragma once

#include <array>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/metadata.h"
#include "image/pixel_format.h"
#include "image/stream.h"

namespace lumastamp::image {

inline constexpr int kDefaultDpi = 300;

// Colour space of JPEG data (JpegColorSpace).
enum JpegColorSpaceCode : int { jcsRGB = 0, jcsGray = 1, jcsYCbCr = 2, jcsCMYK = 3, jcsYCbCrK = 4 };

// JpegChromaSubsampling: the luminance component's sampling factors, the
// two chroma components being sampled 1x1.
struct SamplingFactors {
  int h = 1;
  int v = 1;
};
inline constexpr int kSampling444 = 2;
inline constexpr int kSamplingCodes = 5;
// 0 = 2x1 (4:2:2), 1 = 2x2 (4:2:0), 2 = 1x1 (4:4:4), 3 = 1x2 (4:4:0), 4 = 4x1 (4:1:1).
constexpr SamplingFactors LumaSampling(int code) {
  constexpr SamplingFactors kFactors[kSamplingCodes] = {{2, 1}, {2, 2}, {1, 1}, {1, 2}, {4, 1}};
  return code >= 0 && code < kSamplingCodes ? kFactors[code] : kFactors[1];
}
constexpr std::string_view SamplingName(int code) {
  constexpr std::string_view kNames[kSamplingCodes] = {"4:2:2", "4:2:0", "4:4:4", "4:4:0", "4:1:1"};
  return code >= 0 && code < kSamplingCodes ? kNames[code] : std::string_view("other");
}

// EXIF metadata (TIFF tags of the image directory and of its EXIF and GPS
// sub-directories). A base of IOParams so that the whole group can be reset
// and copied in one step; the resolution pair lives in IOParams because it
// is coupled to DpiX and DpiY.
struct ExifFields {
  std::string ExifImageDescription;
  std::string ExifMake;
  std::string ExifModel;
  int ExifOrientation = 0;
  int ExifResolutionUnit = 0;
  std::string ExifSoftware;
  std::string ExifArtist;
  std::string ExifDateTime;
  std::array<double, 2> ExifWhitePoint{};
  std::array<double, 6> ExifPrimaryChromaticities{};
  std::array<double, 3> ExifYCbCrCoefficients{};
  int ExifYCbCrPositioning = 0;
  std::array<double, 6> ExifReferenceBlackWhite{};
  std::string ExifCopyright;
  int ExifRating = -1;
  std::u16string ExifXPTitle;
  std::u16string ExifXPComment;
  std::u16string ExifXPAuthor;
  std::u16string ExifXPKeywords;
  std::u16string ExifXPSubject;

  double ExifExposureTime = 0;
  double ExifFNumber = 0;
  int ExifExposureProgram = 0;
  std::array<int, 2> ExifISOSpeedRatings{};
  std::string ExifVersion;  // up to 4 bytes, kept byte for byte
  std::string ExifDateTimeOriginal;
  std::string ExifDateTimeDigitized;
  double ExifCompressedBitsPerPixel = 0;
  double ExifShutterSpeedValue = 0;
  double ExifApertureValue = 0;
  double ExifBrightnessValue = 0;
  double ExifExposureBiasValue = 0;
  double ExifMaxApertureValue = 0;
  double ExifSubjectDistance = 0;
  int ExifMeteringMode = 0;
  int ExifLightSource = 0;
  int ExifFlash = 0;
  double ExifFocalLength = 0;
  std::string ExifSubsecTime;
  std::string ExifSubsecTimeOriginal;
  std::string ExifSubsecTimeDigitized;
  std::string ExifFlashPixVersion;  // up to 4 bytes
  int ExifColorSpace = 0;
  int ExifPixelXDimension = 0;
  int ExifPixelYDimension = 0;
  std::string ExifRelatedSoundFile;
  double ExifFocalPlaneXResolution = 0;
  double ExifFocalPlaneYResolution = 0;
  int ExifFocalPlaneResolutionUnit = 0;
  double ExifExposureIndex = 0;
  int ExifSensingMethod = 0;
  int ExifFileSource = 0;
  int ExifSceneType = 0;
  std::string ExifUserCommentCode;  // the 8-byte character code
  std::string ExifUserComment;
  int ExifExposureMode = -1;
  int ExifWhiteBalance = -1;
  double ExifDigitalZoomRatio = -1;
  int ExifFocalLengthIn35mmFilm = -1;
  int ExifSceneCaptureType = -1;
  int ExifGainControl = -1;
  int ExifContrast = -1;
  int ExifSaturation = -1;
  int ExifSharpness = -1;
  int ExifSubjectDistanceRange = -1;
  std::string ExifImageUniqueID;
  // The maker note as a small little-endian directory: entry count, 12-byte
  // entries, then their out-of-line data, offsets from the block's start.
  std::vector<std::uint8_t> ExifMakerNote;

  // The tags the source's EXIF directories held, as (directory << 16) |
  // tag, so that a rebuilt block writes a field only when the source had it
  // or it was set since; sorted.
  std::vector<std::uint32_t> ExifTagsRead;

  // An entry of the EXIF, GPS or Interop directory that no field here
  // models, kept as stored (values in little-endian order) so that a
  // rebuilt block still holds it.
  struct ExifOtherTag {
    std::uint8_t directory = 0;  // numbered as the keys of ExifTagsRead; the Interop directory is 3
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ExifOtherTag&, const ExifOtherTag&) = default;
  };
  std::vector<ExifOtherTag> ExifOtherTags;

  std::string ExifGPSVersionID;  // "2.2.0.0"; empty: no GPS directory
  std::string ExifGPSLatitudeRef;
  std::array<double, 3> ExifGPSLatitude{};
  std::string ExifGPSLongitudeRef;
  std::array<double, 3> ExifGPSLongitude{};
  std::string ExifGPSAltitudeRef;  // the number as decimal text
  double ExifGPSAltitude = 0;
  std::array<double, 3> ExifGPSTimeStamp{};
  std::string ExifGPSSatellites;
  std::string ExifGPSStatus;
  std::string ExifGPSMeasureMode;
  double ExifGPSDOP = 0;
  std::string ExifGPSSpeedRef;
  double ExifGPSSpeed = 0;
  std::string ExifGPSTrackRef;
  double ExifGPSTrack = 0;
  std::string ExifGPSImgDirectionRef;
  double ExifGPSImgDirection = 0;
  std::string ExifGPSMapDatum;
  std::string ExifGPSDestLatitudeRef;
  std::array<double, 3> ExifGPSDestLatitude{};
  std::string ExifGPSDestLongitudeRef;
  std::array<double, 3> ExifGPSDestLongitude{};
  std::string ExifGPSDestBearingRef;
  double ExifGPSDestBearing = 0;
  std::string ExifGPSDestDistanceRef;
  double ExifGPSDestDistance = 0;
  std::string ExifGPSDateStamp;
};

class ImageBuffer;

class IOParams : public ExifFields {
 public:
  IOParams() = default;

  // Every field to its default.
  void SetDefaultParams();
  // Clears the picture information (metadata) only; sizes, resolution,
  // palette and save settings stay.
  void ResetInfo();

  // --- common fields
  std::string FileName;
  int FileType = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  bool NativePixelFormat = false;
  // Readers of formats with 16-bit samples (PNG, TIFF, JPEG 2000) deliver them as
  // pf16g or pfRGB48 even when NativePixelFormat is off: set when the
  // picture is going to a writer that can hold them. Alpha stays 8 bits.
  bool Keep16Bits = false;
  std::vector<BgrTriple> ColorMap;
  int ColorMapCount() const { return int(ColorMap.size()); }

  // Resolution. Setting one axis also stores it as that axis's EXIF
  // resolution; setting the EXIF value stores its truncation here. Each
  // writes the partner field directly, never through the partner's setter.
  int DpiX() const { return dpiX_; }
  int DpiY() const { return dpiY_; }
  void SetDpiX(int dpi);
  void SetDpiY(int dpi);
  double ExifXResolution() const { return exifXResolution_; }
  double ExifYResolution() const { return exifYResolution_; }
  void SetExifXResolution(double value);
  void SetExifYResolution(double value);
  // Readers that know both store the rounded dpi and the unrounded value.
  void StoreResolution(int dpiX, int dpiY, double exactX, double exactY);

  // One value for the image index / count fields of every multi-image format.
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int index) { imageIndex_ = index; }
  int ImageCount() const { return imageCount_; }
  void SetImageCount(int count) { imageCount_ = count; }
  bool GetExifThumbnail() const { return getExifThumbnail_; }
  void SetGetExifThumbnail(bool value) { getExifThumbnail_ = value; }

  // --- BMP
  std::uint8_t BmpVersion = 1;      // 0 other size, 1 info (40), 2 core (12), 3 info (64)
  std::uint8_t BmpCompression = 0;  // 0 none, 1 RLE
  bool BmpKeepAlpha = false;

  // --- JPEG
  int JpegQuality = 80;                 // 1..100, baseline tables
  int JpegColorSpace = jcsYCbCr;        // read: the file's; write: the target
  int JpegDCTMethod = 0;                // 0 accurate integer, 1 fast integer, 2 float
  int JpegChromaSubsampling = 1;        // luminance sampling, a code of LumaSampling
  bool JpegOptimalHuffman = false;
  int JpegSmoothing = 0;                // 0..100
  bool JpegProgressive = false;
  int JpegScale = 1;                    // 0 automatic, 1 full, 2 half, 3 quarter, 4 eighth
  int JpegScaleUsed = 1;                // denominator of the last read
  int JpegWarningTotal = 0;
  int JpegWarningCode = 0;
  bool JpegAutoOrientation = false;
  // What the last JPEG read tells of how it was saved: the quality whose
  // standard tables fit its own best (0: no JPEG read), whether even that
  // fit is poor (tables of the encoder's own), and its sampling code (-1:
  // none that JpegChromaSubsampling can express, or not YCbCr).
  int JpegQualityEstimate = 0;
  bool JpegQualityCustom = false;
  int JpegFileSampling = -1;

  // A whole-picture encode of a JPEG source keeps how the source was saved
  // (quality, sampling) rather than the fixed default; the caller's own
  // settings are applied after this and win.
  void UseSourceJpegSettings();

  // --- EXIF (the fields themselves come from ExifFields)
  bool ExifPresent = false;  // an EXIF directory or block was read
  // The thumbnail of the EXIF block, turned upright; shared by copies of the
  // record (the EXIF copy never takes it).
  std::shared_ptr<ImageBuffer> ExifThumbnail;
  // The block as the parse would have rebuilt it, so that a save can tell
  // whether any field changed since and keep the loaded segment otherwise.
  std::vector<std::uint8_t> ExifAsLoaded;
  MarkerList JpegMarkers;               // raw segments of the last JPEG read

  // --- metadata carried between files
  IptcInfoList IptcInfo;
  std::string XmpPacket;                // the packet bytes, without the namespace header
  IccProfileData IccProfile;
  // Annotations a TIFF carries for document imaging (tag 32932), kept as
  // their bytes so that a stamped page keeps its notes.
  std::vector<std::uint8_t> ImagingAnnotations;

  // --- GIF
  // The LZW codec behind the GIF container. A decoder that fails leaves the
  // stream where it found it; `indices` holds width x height bytes.
  using GifLzwDecoderHook = void (*)(Stream& stream, int height, int width, std::uint8_t* indices, bool interlaced);
  using GifLzwEncoderHook = void (*)(Stream& stream, int height, int width, int bitsPerPixel,
                                     const std::uint8_t* indices, bool interlaced);
  // Process-wide hooks, installed at start-up; a record takes them when its
  // defaults are set.
  static inline GifLzwDecoderHook DefaultGifLzwDecoder = nullptr;
  static inline GifLzwEncoderHook DefaultGifLzwEncoder = nullptr;
  std::string GifVersion = "GIF89a";
  int GifXPos = 0;                      // picture information: cleared by ResetInfo
  int GifYPos = 0;
  int GifDelayTime = 0;                 // hundredths of a second
  bool GifHasTransparentColor = false;  // picture information: cleared by ResetInfo
  BgrTriple GifTransparentColor;
  bool GifInterlaced = false;
  int GifScreenWidth = 0;
  int GifScreenHeight = 0;
  BgrTriple GifBackground;
  int GifAspectRatio = 0;
  std::vector<std::string> GifComments;
  int GifDisposalMethod = 2;
  GifLzwDecoderHook GifLzwDecoder = DefaultGifLzwDecoder;
  GifLzwEncoderHook GifLzwEncoder = DefaultGifLzwEncoder;

  // --- PCX
  std::uint8_t PcxVersion = 5;
  std::uint8_t PcxCompression = 1;  // 0 raw lines, else run-length encoded

  // --- PNG
  bool PngInterlaced = false;            // read: the file is Adam7; write: write Adam7
  std::uint32_t PngBackground = 0;       // platform colour 0x00BBGGRR, from and to bKGD
  int PngFilter = 0;                     // 0 none, 1 sub, 2 Paeth, other: the library's adaptive choice
  int PngCompression = 5;                // deflate level 0..9
  std::vector<std::string> PngTextKeys;  // text chunks, index by index with the values
  std::vector<std::string> PngTextValues;
  // Picture information: text chunks follow the image data, where a header
  // read does not reach them (only a whole read collects every text).
  bool PngTextAfterImage = false;

  // --- JPEG 2000
  int J2000ColorSpace = 1;        // writing: 0 gray, 1 RGB, 2 YCbCr (1 and 2 both write sRGB)
  double J2000Rate = 1.0;         // below 1: the fraction of the raw size; 1 and above: lossless
  int J2000ProgressionOrder = 0;  // 0 LRCP, 1 RLCP, other: the encoder's default

  // --- WebP
  int WebpQuality = 90;        // 0..100; a read sets 90: libwebp cannot tell the quality a file was made with
  bool WebpLossless = false;   // read: the picture is lossless; write: code it losslessly
  int WebpMethod = 4;          // 0 fast .. 6 small

  // --- AVIF and HEIC
  int HeifQuality = 80;        // 0..100
  int HeifSpeed = 6;           // 0 slow and small .. 9 fast (HEIC: x265's presets veryslow .. ultrafast)
  bool HeifLossless = false;
  int HeifBitDepth = 0;        // 8, 10 or 12 bits a sample; 0: 10 for 16-bit pictures, else 8

  // --- camera RAW
  bool RawUsePreview = true;   // take the camera's full-size JPEG preview when it has one
  bool RawPreviewUsed = false; // read: the picture came from the preview, not from the sensor data

  // --- TIFF
  // Scratch state a TIFF codec keeps for one strip between row calls.
  class TiffCodecState {
   public:
    virtual ~TiffCodecState() = default;
    // The data ended before the row last handed out was full.
    virtual bool RanOut() const { return false; }
  };
  // LZW rows of compression 5. The decoder returns the next row of the strip
  // (rowLength bytes, valid until the next call) or null on corrupt data; a
  // call with null data releases the state. The encoder continues the strip's
  // code stream with `row`; a call with a null row ends the strip.
  using TiffLzwDecompressHook = const std::uint8_t* (*)(const std::uint8_t* data, std::size_t size, int rowLength,
                                                       std::unique_ptr<TiffCodecState>& state, int fillOrder);
  using TiffLzwCompressHook = void (*)(const std::uint8_t* row, std::size_t count, Stream& out,
                                       std::unique_ptr<TiffCodecState>& state);
  static inline TiffLzwDecompressHook DefaultTiffLzwDecompress = nullptr;
  static inline TiffLzwCompressHook DefaultTiffLzwCompress = nullptr;
  enum TiffCompressionCode : int {
    tcNone, tcCcittRle, tcGroup3OneD, tcGroup3TwoD, tcGroup4, tcLzw, tcOldJpeg, tcJpeg, tcPackBits, tcDeflate,
    tcAdobeDeflate, tcUnknown,
  };
  enum TiffPhotometricCode : int {
    tpWhiteIsZero, tpBlackIsZero, tpRgb, tpPalette, tpTransparencyMask, tpCmyk, tpYCbCr, tpCieLab,
  };
  // The page index and page count live in ImageIndex() / ImageCount().
  int TiffSubIndex = -1;                // >= 0: read that element of SubIFDs instead
  int TiffTileIndex = -1;               // >= 0: read only that tile
  TiffCompressionCode TiffCompression = tcNone;
  TiffPhotometricCode TiffPhotometric = tpRgb;
  int TiffPlanarConfig = 1;             // 1 chunky, 2 planar
  int TiffFillOrder = 1;                // bilevel bit order: 1 MSB first, 2 LSB first
  bool TiffByteOrder = true;            // the file was little-endian
  int TiffOrientation = 1;              // 1..8
  bool TiffAutoOrientation = false;
  std::string TiffDocumentName;         // picture information: cleared by ResetInfo
  std::string TiffImageDescription;
  std::string TiffPageName;
  int TiffPageNumber = -1;
  int TiffPageCount = -1;
  int TiffXPos = 0;
  int TiffYPos = 0;
  TiffLzwDecompressHook TiffLzwDecompress = DefaultTiffLzwDecompress;
  TiffLzwCompressHook TiffLzwCompress = DefaultTiffLzwCompress;
  int TiffJpegQuality = 80;
  int TiffJpegColorSpace = jcsYCbCr;
  int TiffDeflateLevel = 1;             // 0 fastest, 1 default, 2 best

  // --- Metafiles (WMF, EMF): the raster to render onto. -1 = the metafile's
  // own size (one side alone keeps the aspect ratio); the I/O component
  // copies its Background into MetafileBackground before a load.
  int MetafileWidth = -1;
  int MetafileHeight = -1;
  std::uint32_t MetafileBackground = 0;  // platform colour 0x00BBGGRR
  bool MetafileTransparency = true;      // pixels left untouched get alpha 0

  // --- DICOM: every element of the last DICOM file read, in file order.
  struct DicomTag {
    std::uint16_t Group = 0;
    std::uint16_t Element = 0;
    std::uint32_t Length = 0;        // as the file gives it
    std::string VR = "xs";           // two letters; "xs" when unknown
    std::vector<std::uint8_t> Data;  // the value bytes and one terminating zero
    int Depth = 0;                   // 0 for the data set itself, more inside sequences
  };
  class DicomTagList {
   public:
    void Add(DicomTag tag) { tags_.push_back(std::move(tag)); }
    void Clear() { tags_.clear(); }
    int Count() const { return int(tags_.size()); }
    const DicomTag& operator[](int index) const { return tags_[std::size_t(index)]; }
    auto begin() const { return tags_.begin(); }
    auto end() const { return tags_.end(); }
    // The data set's own element (not one inside a sequence), or null.
    const DicomTag* Find(std::uint16_t group, std::uint16_t element) const {
      for (const DicomTag& tag : tags_)
        if (tag.Group == group && tag.Element == element && tag.Depth == 0) return &tag;
      return nullptr;
    }
    // The value as text without its padding ("" when absent).
    std::string Text(std::uint16_t group, std::uint16_t element) const {
      const DicomTag* tag = Find(group, element);
      if (tag == nullptr || tag->Data.empty()) return {};
      std::string text(tag->Data.begin(), tag->Data.end() - 1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
      return text;
    }

   private:
    std::vector<DicomTag> tags_;
  };
  DicomTagList DicomTags;  // picture information: cleared by ResetInfo

  // --- ICO and CUR. The image to read is ImageIndex(). A read records every
  // directory entry's size and depth here (positionally, a 0 x 0 size for an
  // entry that does not give one); a save writes the sizes up to the first
  // one whose width is 0, each at the depth of the same position.
  static constexpr int kIcoMaxSizes = 16;
  struct IcoSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const IcoSize&, const IcoSize&) = default;
  };
  std::array<IcoSize, kIcoMaxSizes> IcoSizes{{{64, 64}}};
  std::array<int, kIcoMaxSizes> IcoBitCounts{{8}};
  BgrTriple IcoBackground{255, 255, 255};  // colour of masked pixels of 1-, 4- and 8-bit icons
  BgrTriple CurBackground{255, 255, 255};  // the same for cursors
  int CurHotSpotX = 0;
  int CurHotSpotY = 0;

 private:
  int dpiX_ = kDefaultDpi;
  int dpiY_ = kDefaultDpi;
  double exifXResolution_ = kDefaultDpi;
  double exifYResolution_ = kDefaultDpi;
  int imageIndex_ = 0;
  int imageCount_ = 0;
  bool getExifThumbnail_ = false;
};

// Fields of the record by name, for the command line (--param Name=Value) and
// for printing what a reader found.
// A value of an enumerated field and its name ("lzw" for TIFF compression 5).
struct ParamValueName {
  int code;
  std::string_view name;
};

struct ParamField {
  std::string_view name;
  std::string_view group;  // "" for common fields, else the format word ("Bmp")
  bool saveField;          // may be set by --param
  std::function<std::string(const IOParams&)> get;
  // False when the text is not a valid value for the field.
  std::function<bool(IOParams&, std::string_view)> set;
  // An enumerated field's values by name; `set` takes a name as well as its
  // number, and `get` gives the number.
  std::span<const ParamValueName> valueNames = {};
};

// The name of an enumerated field's value, or "" when it has none.
std::string_view ValueNameOf(const ParamField& field, std::string_view value);

const std::vector<ParamField>& ParamFields();
const ParamField* FindParamField(std::string_view name);

// A checked "Name=Value" setting of a save field, ready to apply to a record.
struct ParamAssignment {
  const ParamField* field = nullptr;
  std::string value;
};
// Parses and validates "Name=Value" completely (against a scratch record), so
// a typo is caught before any file is touched. On failure `error` says why.
ParamAssignment ParseParamAssignment(const std::string& text, std::string& error);

}  // namespace lumastamp::image
