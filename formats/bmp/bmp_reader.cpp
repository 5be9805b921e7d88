// Reading Windows bitmaps: core and information headers of any length,
// 1/4/8-bit palettes (uncompressed, RLE4, RLE8), 16-bit and 32-bit bit fields,
// 24-bit and 32-bit direct colour with an optional alpha plane, and whole
// PNG or JPEG files carried as the pixel data.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/bmp/bmp_layout.h"
#include "image/image_io.h"
#include "image/size_guard.h"
#include "platform/colors.h"

namespace lumastamp::formats::bmp {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::GetI32LE;
using image::GetU16LE;
using image::GetU32LE;
using image::ImageBuffer;
using image::ImageMask;
using image::IOParams;
using image::Progress;
using image::Stream;
using namespace detail;

// What the headers say, with every number widened and checked enough to be
// used for positioning and sizing.
struct Header {
  // Refusing a negative width here keeps every later int cast and size calculation on values of at
  // least 0.
  std::int64_t start = 0;  // stream position of the file header
  std::uint32_t fileSize = 0;
  // Counted from `start`, not from the stream's beginning; 0 means the pixels follow the colour
  // table directly.
  std::uint32_t dataOffset = 0;
  // Size of the bitmap header: 12 selects the core layout, and 64 changes what compression 4 means
  // and where the masks sit.
  std::uint32_t headerSize = 0;
  bool core = false;
  // Read signed from an information header and refused later when negative; a core header gives
  // 0..65535.
  std::int64_t width = 0;
  std::int64_t height = 0;  // made positive; `topDown` keeps the sign
  bool topDown = false;
  int bitsPerPixel = 0;
  std::uint32_t compression = kCompressionNone;
  // Used as the pixel data's length only when neither the caller nor the file header gives a size.
  std::uint32_t imageSize = 0;
  std::int32_t xPelsPerMeter = 0;
  std::int32_t yPelsPerMeter = 0;
  // Palette entry count; 0 or more than 256 falls back to 2^bits for depths up to 8.
  std::uint32_t colorsUsed = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

// Divides by 100 for centimetres, multiplies by 2.54 and rounds: 3780 gives 37.8 × 2.54 = 96.012,
// so 96. Values that round to 0, such as 0 or 19, give the default.
int DpiFromPelsPerMeter(std::int32_t pelsPerMeter) {
  const double dpi = std::nearbyint(double(pelsPerMeter) / 100.0 * 2.54);
  return dpi == 0.0 ? image::kDefaultDpi : int(dpi);
}

// Used for error texts only; the header size is passed because value 4 names two different
// encodings.
std::string CompressionName(std::uint32_t compression, std::uint32_t headerSize) {
  switch (compression) {
    case kCompressionNone: return "none";
    case kCompressionRle8: return "RLE8";
    case kCompressionRle4: return "RLE4";
    case kCompressionBitFields: return "bit fields";
    // The 64-byte header's owner used this value for 24-bit run lengths.
    case kCompressionJpegOrRle24: return headerSize == kLongHeaderSize ? "RLE24" : "JPEG";
    case kCompressionPng: return "PNG";
    case kCompressionAlphaBitFields: return "alpha bit fields";
    default: return "unknown";
  }
}

// Headers longer than 40 bytes carry the masks themselves (red, green, blue,
// alpha, as far as they reach); the 64-byte layout uses those bytes for other
// things, so its masks follow it like a 40-byte header's.
int MasksInHeader(std::uint32_t headerSize) {
  // A 52-byte header gives (52 - 40) / 4 = 3 masks, 56 gives 4, a 108-byte header is capped at 4,
  // and 40 or 64 give none.
  if (headerSize <= kInfoHeaderSize || headerSize == kLongHeaderSize) return 0;
  return int(std::min<std::uint32_t>((headerSize - kInfoHeaderSize) / 4, 4));
}

// Compression 4 (outside the 64-byte header, where it means RLE24) and 5
// store a complete JPEG or PNG file as the pixel data.
int EmbeddedFileType(const Header& h) {
  // Core headers have no compression field, so they never carry an embedded file.
  if (h.core) return image::ioUnknown;
  if (h.compression == kCompressionPng) return image::ioPNG;
  if (h.compression == kCompressionJpegOrRle24 && h.headerSize != kLongHeaderSize) return image::ioJPEG;
  return image::ioUnknown;
}

// Empty when the reader decodes this combination, else why it does not.
std::string UnsupportedLayout(const Header& h) {
  // Only the depth and the compression are checked: 8-bit with compression 2 gives "unsupported
  // compression 2 (RLE4) for 8-bit pixels", and depth 2 gives "unsupported bit depth 2".
  const std::uint32_t c = h.compression;
  const auto compressionText = [&] {
    return "unsupported compression " + std::to_string(c) + " (" + CompressionName(c, h.headerSize) + ") for " +
           std::to_string(h.bitsPerPixel) + "-bit pixels";
  };
  switch (h.bitsPerPixel) {
    case 1: return c == kCompressionNone ? "" : compressionText();
    case 4: return c == kCompressionNone || c == kCompressionRle4 ? "" : compressionText();
    case 8: return c == kCompressionNone || c == kCompressionRle8 ? "" : compressionText();
    case 16:
    case 32:
      return c == kCompressionNone || c == kCompressionBitFields || c == kCompressionAlphaBitFields
                 ? ""
                 : compressionText();
    // Compression 4 reaches here only from a 64-byte header (RLE24) and is refused; elsewhere, 4
    // and 5 go to DecodeEmbedded before this check.
    case 24:
      // Run lengths and masks mean nothing to 24-bit rows, which are read as stored.
      return c <= kCompressionBitFields || c == kCompressionAlphaBitFields ? "" : compressionText();
    default: return "unsupported bit depth " + std::to_string(h.bitsPerPixel);
  }
}

// Holds one read's state: ReadHeaders fills header_, lookup_ and params_, then the decoding steps
// share those with the mask fields and the alpha flags; ReadBmp and ReadBmpRows build one Reader
// per call.
class Reader {
 public:
  // Alpha is gathered only when the caller asks for it and supplies a plane to hold it.
  Reader(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool ignoreAlpha,
         ImageMask* alphaOut)
      : stream_(stream), image_(image), params_(params), progress_(progress),
        wantAlpha_(!ignoreAlpha && alphaOut != nullptr), alphaOut_(alphaOut) {}

  // With paramsOnly the read stops after the params; a sizeHint of at least 1 is the file's length
  // counted from the file header.
  void Run(std::int64_t sizeHint, bool paramsOnly);
  // The pixels handed out a row at a time, top-down: plain 24-bit rows
  // only, read in the picture's order wherever the file stores them.
  void RunRows(image::RowSink& rows);

 private:
  bool ReadHeaders(std::int64_t& sizeHint);
  bool ReadFileHeader(std::int64_t& sizeHint);
  bool ReadBitmapHeader();
  void ParseCoreHeader(const std::uint8_t* record);
  bool ParseInfoHeader(const std::uint8_t* record);
  void ReadColorTable();
  bool ReadExtraMasks();
  void StoreParams();
  bool AllocatePicture();
  void ClearPicture();
  void DecodePixels(std::int64_t compressedSize);
  void DecodeEmbedded(int fileType, std::int64_t compressedSize);
  void DecodeRows();
  void FillMissingRows(std::int64_t firstMissing);
  void ConvertRow(const std::uint8_t* src, int row, bool withAlpha);
  void DecodeRle(std::span<const std::uint8_t> data, bool fourBit);
  void InvertIfLightFirst();
  void SetUpAlpha();
  // Stores one alpha value and keeps two running flags, whether every value so far is 0 and
  // whether every one is 255; FinishAlpha drops the plane if either still holds.
  void NoteAlpha(std::uint8_t& slot, std::uint8_t a) {
    slot = a;
    alphaAllZero_ = alphaAllZero_ && a == 0;
    alphaAllOpaque_ = alphaAllOpaque_ && a == 255;
  }
  void FinishAlpha();

  // With height 10 stored bottom-up, file row 0 lands on picture row 9 and file row 9 on row 0.
  int PictureRow(std::int64_t fileRow) const {
    // Rows arrive bottom-up unless the height was negative.
    return int(header_.topDown ? fileRow : header_.height - 1 - fileRow);
  }
  // A pf8p picture stores palette indices, so 4-bit and 8-bit pixels are copied rather than looked
  // up.
  bool Native() const { return image_.PixelFormat() == image::pf8p; }

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  const bool wantAlpha_;
  ImageMask* alphaOut_;
  Header header_;
  // Colour lookups never leave this table: indices past the file's palette are black.
  std::array<BgrTriple, 256> lookup_{};
  // Set only for 16-bit and 32-bit pixels in DecodePixels; alpha_ has 0 bits when there is no
  // alpha mask.
  BitField red_, green_, blue_, alpha_;
  // True once SetUpAlpha has allocated the plane; ConvertRow writes alpha only then.
  bool alphaActive_ = false;
  bool alphaAllZero_ = true;
  bool alphaAllOpaque_ = true;
  // File rows from here on were not in the file (height: none missing).
  std::int64_t missingFrom_ = 0;
};

// The steps follow the file's order (file header, bitmap header, masks stored after a short
// header, palette), leaving the stream just past the palette; StoreParams runs only after the size
// checks pass.
bool Reader::ReadHeaders(std::int64_t& sizeHint) {
  header_.start = stream_.Position();
  if (!ReadFileHeader(sizeHint)) return false;
  // Cleared before the bitmap header, so a read that fails from here on leaves no earlier palette
  // in params.
  params_.ColorMap.clear();
  if (!ReadBitmapHeader()) return false;
  // Masks that the header has no room for come before the colour table.
  if (!ReadExtraMasks()) return false;
  ReadColorTable();
  if (header_.width < 0) {
    progress_.Fail(ErrorKind::Corrupt, "negative width " + std::to_string(header_.width));
    return false;
  }
  // Height can reach 2^31 when a stored -2147483648 is made positive; width cannot, since it comes
  // from a signed 32-bit or unsigned 16-bit field.
  if (header_.height > INT_MAX) {
    progress_.Fail(ErrorKind::TooLarge, "height " + std::to_string(header_.height) + " is too large");
    return false;
  }
  StoreParams();
  return true;
}

void Reader::Run(std::int64_t sizeHint, bool paramsOnly) {
  // Freed first, so a read that stops early leaves no plane from a previous read.
  if (alphaOut_ != nullptr) alphaOut_->Free();
  if (!ReadHeaders(sizeHint)) return;
  // A picture with no pixels ends the read after the params, with nothing allocated.
  if (paramsOnly || header_.width == 0 || header_.height == 0) return;

  if (header_.dataOffset > 0) {
    const std::int64_t pixels = header_.start + std::int64_t(header_.dataOffset);
    if (pixels > stream_.Size()) {
      progress_.Fail(ErrorKind::Truncated, "file ends before the pixel data (offset " +
                                               std::to_string(header_.dataOffset) + ")");
      return;
    }
    if (!image::SeekWithin(stream_, pixels, progress_, "pixel data offset")) return;
  }
  // The hint counts from the file header, so subtracting the current position leaves the pixel
  // data's length: start 0, hint 5000 and position 1078 give 3922. Without a hint the header's
  // image size is used.
  std::int64_t compressedSize = sizeHint >= 1 ? header_.start + sizeHint - stream_.Position()
                                               : std::int64_t(header_.imageSize);
  // A size larger than what the stream holds cannot grow the buffers below past the data present,
  // and a negative result becomes 0.
  compressedSize = std::clamp<std::int64_t>(compressedSize, 0, stream_.Remaining());
  if (const int embedded = EmbeddedFileType(header_); embedded != image::ioUnknown) {
    // The size fields of such files are often 0: the data then runs to the end.
    if (compressedSize == 0) compressedSize = stream_.Remaining();
    DecodeEmbedded(embedded, compressedSize);
    return;
  }
  DecodePixels(compressedSize);
}

bool Reader::ReadFileHeader(std::int64_t& sizeHint) {
  std::uint8_t bytes[kFileHeaderSize];
  const std::size_t got = stream_.Read(bytes, sizeof bytes);
  // The signature is checked before the length, so a short file that does not start with "BM" is
  // reported as not a bitmap rather than as truncated.
  if (got >= 2 && (bytes[0] != kSignature[0] || bytes[1] != kSignature[1])) {
    progress_.Fail(ErrorKind::Corrupt, "not a BMP file (no \"BM\" signature)");
    return false;
  }
  if (got < sizeof bytes) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the file header");
    return false;
  }
  header_.fileSize = GetU32LE(bytes + kOffFileSize);
  header_.dataOffset = GetU32LE(bytes + kOffDataOffset);
  // The file header's size field fills the hint only when the caller gave none.
  if (sizeHint <= 0 && header_.fileSize > 0) sizeHint = header_.fileSize;
  return true;
}

bool Reader::ReadBitmapHeader() {
  std::uint8_t sizeField[4];
  // Peeks at the size field and steps back, so the record read below starts with it and the field
  // offsets line up.
  if (!stream_.ReadExact(sizeField, sizeof sizeField) || !stream_.Seek(stream_.Position() - 4)) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the header");
    return false;
  }
  header_.headerSize = GetU32LE(sizeField);
  const std::uint32_t size = header_.headerSize;
  // 12 is the core layout; 13..15 are refused; anything from 16 up is an information header.
  if (size < kCoreHeaderSize || (size > kCoreHeaderSize && size < kMinInfoHeaderSize)) {
    progress_.Fail(ErrorKind::Corrupt, "invalid header size " + std::to_string(size));
    return false;
  }
  // Zeroed, so a short header reads 0 for fields past its end: a 16-byte header means no
  // compression, image size, resolution or colour count.
  std::array<std::uint8_t, kLongHeaderSize> record{};
  const std::size_t toRead = std::min<std::uint32_t>(size, kLongHeaderSize);
  if (!stream_.ReadExact(record.data(), toRead)) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the header");
    return false;
  }
  if (size == kCoreHeaderSize) {
    ParseCoreHeader(record.data());
    return true;
  }
  // Bytes past the 64 read are skipped, so the masks or palette that follow are read from their
  // real position; the size is checked against what remains before skipping.
  if (size > kLongHeaderSize && !(std::int64_t(size - kLongHeaderSize) <= stream_.Remaining() &&
                                  stream_.Skip(std::int64_t(size) - kLongHeaderSize))) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the " + std::to_string(size) + "-byte header");
    return false;
  }
  return ParseInfoHeader(record.data());
}

void Reader::ParseCoreHeader(const std::uint8_t* record) {
  header_.core = true;
  // Core sizes are unsigned 16-bit and never top-down; the planes field is not read.
  header_.width = GetU16LE(record + kOffCoreWidth);
  header_.height = GetU16LE(record + kOffCoreHeight);
  header_.bitsPerPixel = GetU16LE(record + kOffCoreBitCount);
  header_.compression = kCompressionNone;
  header_.imageSize = 0;
}

bool Reader::ParseInfoHeader(const std::uint8_t* record) {
  header_.width = GetI32LE(record + kOffWidth);
  const std::int64_t height = GetI32LE(record + kOffHeight);
  header_.topDown = height < 0;
  // Widened to 64 bits before the sign is removed, so -2147483648 becomes 2147483648 without
  // overflow, and ReadHeaders refuses it.
  header_.height = height < 0 ? -height : height;
  header_.bitsPerPixel = GetU16LE(record + kOffBitCount);
  header_.compression = GetU32LE(record + kOffCompression);
  header_.imageSize = GetU32LE(record + kOffImageSize);
  header_.xPelsPerMeter = GetI32LE(record + kOffXPelsPerMeter);
  header_.yPelsPerMeter = GetI32LE(record + kOffYPelsPerMeter);
  header_.colorsUsed = GetU32LE(record + kOffColorsUsed);
  for (int i = 0; i < MasksInHeader(header_.headerSize); ++i)
    header_.masks[std::size_t(i)] = GetU32LE(record + kOffMasks + 4 * i);
  return true;
}

void Reader::ReadColorTable() {
  // Core palette entries are 3 bytes in blue, green, red order; information-header entries are 4,
  // with a fourth byte that is ignored.
  const int entrySize = header_.core ? 3 : 4;
  std::int64_t count = 0;
  if (header_.core) {
    if (header_.bitsPerPixel <= 8) count = std::int64_t(1) << header_.bitsPerPixel;
  } else {
    // An 8-bit file with 0 colours used reads 256 entries (1024 bytes), and one saying 2 reads 2;
    // a count above 256 is ignored, which for depths above 8 means no palette is read.
    count = header_.colorsUsed > 256 ? 0 : header_.colorsUsed;
    if (count == 0 && header_.bitsPerPixel <= 8) count = std::int64_t(1) << header_.bitsPerPixel;
  }
  if (count <= 0) return;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * entrySize));
  // A palette cut short by the end of the file keeps the entries present.
  count = std::int64_t(stream_.Read(bytes.data(), bytes.size())) / entrySize;
  // Reading 10 bytes of a 4-byte-entry table gives 2 entries; params get exactly those, and
  // lookup_ keeps zeros after them.
  params_.ColorMap.resize(std::size_t(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes.data() + i * entrySize;
    params_.ColorMap[std::size_t(i)] = BgrTriple{e[0], e[1], e[2]};
    lookup_[std::size_t(i)] = params_.ColorMap[std::size_t(i)];
  }
}

bool Reader::ReadExtraMasks() {
  const std::uint32_t c = header_.compression;
  if (header_.core || (c != kCompressionBitFields && c != kCompressionAlphaBitFields)) return true;
  const int inHeader = MasksInHeader(header_.headerSize);
  const int needed = c == kCompressionAlphaBitFields ? 4 : 3;
  // A 40-byte header needs all 3 or 4 masks read here, 12 or 16 bytes; a 52-byte header with alpha
  // bit fields already holds 3 and reads only the alpha mask.
  if (inHeader >= needed) return true;
  std::uint8_t bytes[16];
  const std::size_t n = std::size_t(needed - inHeader) * 4;
  if (!stream_.ReadExact(bytes, n)) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the bit-field masks");
    return false;
  }
  // Mask i sits at byte 4 × (i - inHeader) of what was just read, filling the slots after those
  // taken from the header.
  for (int i = inHeader; i < needed; ++i) header_.masks[std::size_t(i)] = GetU32LE(bytes + 4 * (i - inHeader));
  return true;
}

void Reader::StoreParams() {
  const Header& h = header_;
  if (h.core) {
    // Version codes: 2 for the core layout, 1 for a 40-byte header, 3 for the 64-byte layout, 0
    // for any other size.
    params_.BmpVersion = 2;
    params_.SetDpiX(image::kDefaultDpi);
    params_.SetDpiY(image::kDefaultDpi);
  } else {
    params_.BmpVersion = h.headerSize == kLongHeaderSize ? 3 : h.headerSize == kInfoHeaderSize ? 1 : 0;
    params_.SetDpiX(DpiFromPelsPerMeter(h.xPelsPerMeter));
    params_.SetDpiY(DpiFromPelsPerMeter(h.yPelsPerMeter));
  }
  // Only the two run-length encodings set this flag; bit fields and embedded files leave it 0.
  params_.BmpCompression = h.compression == kCompressionRle8 || h.compression == kCompressionRle4 ? 1 : 0;
  params_.Width = params_.OriginalWidth = int(h.width);
  params_.Height = params_.OriginalHeight = int(h.height);
  switch (h.bitsPerPixel) {
    case 1: params_.BitsPerSample = 1, params_.SamplesPerPixel = 1; break;
    case 4: params_.BitsPerSample = 4, params_.SamplesPerPixel = 1; break;
    case 8: params_.BitsPerSample = 8, params_.SamplesPerPixel = 1; break;
    // 16-bit pixels are reported as three 5-bit samples, whatever the masks say.
    case 16: params_.BitsPerSample = 5, params_.SamplesPerPixel = 3; break;
    case 24: params_.BitsPerSample = 8, params_.SamplesPerPixel = 3; break;
    case 32: params_.BitsPerSample = 8, params_.SamplesPerPixel = 4; break;
    default: break;
  }
}

bool Reader::AllocatePicture() {
  if (!image::CheckPictureSize(header_.width, header_.height, progress_)) return false;
  // Plain rows are stored as they are, so the file must be about as large as
  // the picture; run-length data has no such bound (a two-byte code may end
  // the picture).
  const bool plain = header_.compression == kCompressionNone || header_.compression == kCompressionBitFields ||
                     header_.compression == kCompressionAlphaBitFields;
  // The stored row length includes padding: width 5 at 24 bits is (120 + 31) / 32 × 4 = 16 bytes.
  const std::uint64_t rowBytes = std::uint64_t(RowLength(header_.width, header_.bitsPerPixel));
  // A file cut short keeps its rows when it holds at least half of them
  // (DecodeRows); one holding less is refused before anything is allocated.
  if (plain && !image::CheckExpansion(rowBytes * std::uint64_t(header_.height),
                                      std::uint64_t(std::max<std::int64_t>(stream_.Remaining(), 0)), 2, progress_,
                                      "uncompressed"))
    return false;
  // 1-bit pictures keep their packed bits as grey; 4-bit and 8-bit ones keep their indices only
  // when params ask for native pixels; every other picture is expanded to 24-bit colour.
  image::PixelFormatCode format = image::pf24RGB;
  if (header_.bitsPerPixel == 1)
    format = image::pf1g;
  else if ((header_.bitsPerPixel == 4 || header_.bitsPerPixel == 8) && params_.NativePixelFormat)
    format = image::pf8p;
  if (!image_.Allocate(int(header_.width), int(header_.height), format)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(header_.width) + " x " +
                                            std::to_string(header_.height) + " pixels");
    return false;
  }
  // All 256 lookup entries are copied so that any index resolves; a 4-bit picture marks only 16 as
  // used.
  if (format == image::pf8p) {
    for (int i = 0; i < 256; ++i) image_.SetPaletteEntry(i, lookup_[std::size_t(i)]);
    image_.SetPaletteUsed(header_.bitsPerPixel == 4 ? 16 : 256);
  }
  return true;
}

void Reader::ClearPicture() { image_.ZeroPixels(); }

void Reader::DecodePixels(std::int64_t compressedSize) {
  // Allocated before the layout check, so an unsupported file still leaves a zeroed picture of the
  // stated size.
  if (!AllocatePicture()) return;
  if (const std::string why = UnsupportedLayout(header_); !why.empty()) {
    ClearPicture();
    progress_.Fail(ErrorKind::Unsupported, why);
    return;
  }
  progress_.perRow = 100.0 / double(header_.height);
  progress_.lastPercent = -1;
  missingFrom_ = header_.height;
  const std::uint32_t c = header_.compression;
  const int bits = header_.bitsPerPixel;
  if (bits == 16 || bits == 32) {
    const bool fields = c == kCompressionBitFields || c == kCompressionAlphaBitFields;
    // 16-bit pixels without bit fields use 5 bits each of red, green and blue; 32-bit ones without
    // bit fields are split byte by byte in ConvertRow, so their masks go unused.
    const bool defaults16 = bits == 16 && !fields;
    red_ = BitField::FromMask(defaults16 ? kDefaultRedMask16 : header_.masks[0]);
    green_ = BitField::FromMask(defaults16 ? kDefaultGreenMask16 : header_.masks[1]);
    blue_ = BitField::FromMask(defaults16 ? kDefaultBlueMask16 : header_.masks[2]);
    alpha_ = BitField::FromMask(fields ? header_.masks[3] : 0);
  }
  // 32-bit pixels always set up alpha (from the fourth byte or the alpha mask); 16-bit ones only
  // when there is an alpha mask.
  if (bits == 32 || (bits == 16 && alpha_.bits != 0)) SetUpAlpha();
  if ((bits == 8 && c == kCompressionRle8) || (bits == 4 && c == kCompressionRle4)) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(compressedSize));
    data.resize(stream_.Read(data.data(), data.size()));
    // Cleared first because runs, deltas and an early end leave pixels unwritten, and those must
    // read as zero bytes.
    ClearPicture();
    DecodeRle(data, bits == 4);
  } else {
    DecodeRows();
  }
  // Runs before FillMissingRows, so rows past the end of the data are zeroed after the inversion
  // and stay zero.
  if (bits == 1) InvertIfLightFirst();
  if (missingFrom_ < header_.height) FillMissingRows(missingFrom_);
  if (bits == 32 || bits == 16) FinishAlpha();
}

void Reader::RunRows(image::RowSink& rows) {
  std::int64_t sizeHint = 0;
  if (!ReadHeaders(sizeHint)) return;
  // Row mode serves only the layout that maps byte for byte onto pf24RGB rows; no picture is
  // allocated here.
  if (header_.bitsPerPixel != 24 || header_.compression != kCompressionNone || header_.width == 0 ||
      header_.height == 0) {
    progress_.Fail(ErrorKind::Unsupported, "only plain 24-bit bitmaps are read a row at a time");
    return;
  }
  if (!image::CheckPictureSize(header_.width, header_.height, progress_)) return;
  const std::int64_t pixels = header_.start + std::int64_t(header_.dataOffset);
  if (header_.dataOffset > 0 && pixels > stream_.Size()) {
    progress_.Fail(ErrorKind::Truncated, "file ends before the pixel data (offset " +
                                             std::to_string(header_.dataOffset) + ")");
    return;
  }
  // Offset 0 means the rows follow the palette, where ReadHeaders left the stream.
  const std::int64_t first = header_.dataOffset > 0 ? pixels : stream_.Position();
  const std::int64_t rowLength = RowLength(header_.width, header_.bitsPerPixel);
  const std::int64_t stored = std::max<std::int64_t>(stream_.Size() - first, 0);
  if (!image::CheckExpansion(std::uint64_t(rowLength) * std::uint64_t(header_.height), std::uint64_t(stored), 2,
                             progress_, "uncompressed"))
    return;
  // A file cut short: as the whole read, the rows past the end are black
  // when at least half of the picture is there, and the file is refused
  // when less is.
  const std::int64_t complete = std::min<std::int64_t>(stored / rowLength, header_.height);
  // With height 100 and 300-byte rows, 16000 stored bytes give 53 complete rows and pass, since
  // 32000 ≥ 30000; 14000 bytes fail.
  if (complete < header_.height) {
    const std::string where = "pixel data ends in row " + std::to_string(complete + 1) + " of " +
                              std::to_string(header_.height) + " (" + std::to_string(complete) + " rows decoded";
    if (2 * std::uint64_t(stored) >= std::uint64_t(header_.height) * std::uint64_t(rowLength)) {
      progress_.Warn(where + ", the rest filled with black)");
    } else {
      progress_.Fail(ErrorKind::Truncated, where + ")");
      return;
    }
  }
  if (const std::string refused = rows.Start(int(header_.width), int(header_.height), image::pf24RGB);
      !refused.empty()) {
    progress_.Fail(ErrorKind::Unsupported, refused);
    return;
  }
  progress_.perRow = 100.0 / double(header_.height);
  progress_.lastPercent = -1;
  // Only width × 3 bytes go to the sink; each row's padding is passed over by seeking to the next
  // row.
  const std::size_t pictureRow = std::size_t(header_.width) * 3;
  for (int y = 0; y < int(header_.height); ++y) {
    const std::int64_t fileRow = header_.topDown ? y : header_.height - 1 - y;
    std::uint8_t* row = rows.Row(y);
    std::size_t got = 0;
    // Each row is found by seeking, so a bottom-up file is read backwards. Row `complete` may be
    // partial and gets only its stored bytes, later rows get none, and the memset blacks out the
    // rest.
    if (fileRow <= complete && stream_.Seek(first + fileRow * rowLength))
      got = stream_.Read(row, std::min<std::size_t>(pictureRow, std::size_t(stored - fileRow * rowLength)));
    std::memset(row + got, 0, pictureRow - got);
    progress_.ReportRow(y + 1);
    // The sink can stop the read by returning false from Done.
    if (!rows.Done(y + 1) || progress_.Aborting()) return;
  }
}

void Reader::DecodeEmbedded(int fileType, std::int64_t compressedSize) {
  // The embedded data is read into memory and handed, through a memory stream, to whichever reader
  // is registered for PNG or JPEG.
  const image::FileFormatInfo* format = image::FindFormatByType(fileType);
  const std::string what = fileType == image::ioPNG ? "PNG" : "JPEG";
  if (format == nullptr || format->Read == nullptr) {
    progress_.Fail(ErrorKind::Unsupported, "no " + what + " reader for the bitmap's embedded " + what + " data");
    return;
  }
  // Run turns a zero size into the rest of the stream, so 0 here means nothing is left.
  if (compressedSize <= 0) {
    progress_.Fail(ErrorKind::Truncated, "file ends before the embedded " + what + " data");
    return;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(compressedSize));
  data.resize(stream_.Read(data.data(), data.size()));
  image::MemoryStream embedded{std::span<const std::uint8_t>(data)};
  // The inner reader attaches its own transparency; the bitmap's alpha plane stays empty.
  format->Read(embedded, image_, params_, progress_, {});
  // A size different from the bitmap header's only produces a warning; the inner picture is kept.
  if (!progress_.Aborting() && (image_.Width() != header_.width || image_.Height() != header_.height))
    progress_.Warn("embedded " + what + " picture is " + std::to_string(image_.Width()) + " x " +
                   std::to_string(image_.Height()) + ", the bitmap header says " + std::to_string(header_.width) +
                   " x " + std::to_string(header_.height));
}

void Reader::DecodeRows() {
  const std::int64_t rowLength = RowLength(header_.width, header_.bitsPerPixel);
  // 24-bit rows have the picture's own layout and padding: read them in place.
  const bool inPlace = header_.bitsPerPixel == 24 && image_.RowSize() == rowLength;
  std::vector<std::uint8_t> buffer(inPlace ? 0 : std::size_t(rowLength));
  for (std::int64_t i = 0; i < header_.height; ++i) {
    progress_.ReportRow(i);
    if (progress_.Aborting()) return;
    const int row = PictureRow(i);
    std::uint8_t* dest = inPlace ? image_.Scanline(row) : buffer.data();
    const std::size_t got = stream_.Read(dest, std::size_t(rowLength));
    if (got == std::size_t(rowLength)) {
      if (!inPlace) ConvertRow(dest, row, true);
      continue;
    }
    // Missing pixel data reads as zero bytes; the alpha plane keeps only what was stored.
    std::memset(dest + got, 0, std::size_t(rowLength) - got);
    if (!inPlace) ConvertRow(dest, row, true);
    // The short row itself is kept, with its tail zeroed; FillMissingRows clears the rows after
    // it.
    missingFrom_ = i + 1;
    const std::string where = "pixel data ends in row " + std::to_string(i + 1) + " of " +
                              std::to_string(header_.height) + " (" + std::to_string(i) + " rows decoded";
    // Rows past the end are black; a file holding at least half of its
    // picture is worth showing, one holding less is not that picture.
    const std::uint64_t present = std::uint64_t(i) * std::uint64_t(rowLength) + got;
    // With height 100 and 300-byte rows, data ending 120 bytes into row 60 gives 60 × 300 + 120 =
    // 18120 bytes; 36240 ≥ 30000 keeps the picture.
    if (2 * present >= std::uint64_t(header_.height) * std::uint64_t(rowLength))
      progress_.Warn(where + ", the rest filled with black)");
    else
      progress_.Fail(ErrorKind::Truncated, where + ")");
    return;
  }
}

void Reader::FillMissingRows(std::int64_t firstMissing) {
  const auto rowSize = std::size_t(image_.RowSize());
  // Rows are mapped through PictureRow, so a bottom-up file's missing rows are cleared at the top
  // of the picture.
  for (std::int64_t i = firstMissing; i < header_.height; ++i) std::memset(image_.Scanline(PictureRow(i)), 0, rowSize);
}

void Reader::ConvertRow(const std::uint8_t* src, int row, bool withAlpha) {
  std::uint8_t* dst = image_.Scanline(row);
  const auto width = std::size_t(header_.width);
  const bool native = Native();
  // Writes one palette index, as is into a native picture, otherwise as its lookup colour in blue,
  // green, red order.
  const auto put = [&](std::size_t x, std::uint8_t index) {
    if (native) {
      dst[x] = index;
    } else {
      const BgrTriple& c = lookup_[index];
      dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
    }
  };
  switch (header_.bitsPerPixel) {
    case 1:
      // A set bit is white in the picture; light/dark palettes are fixed after all rows.
      std::memcpy(dst, src, (width + 7) / 8);
      break;
    case 4:
      // High nibble first: pixel 0 is byte 0 >> 4, and pixel 1 is its low four bits.
      for (std::size_t x = 0; x < width; ++x) put(x, (x & 1) ? src[x / 2] & 0x0F : src[x / 2] >> 4);
      break;
    case 8:
      if (native)
        std::memcpy(dst, src, width);
      else
        for (std::size_t x = 0; x < width; ++x) put(x, src[x]);
      break;
    case 16: {
      std::uint8_t* alphaRow = alphaActive_ && withAlpha ? alphaOut_->Scanline(row) : nullptr;
      for (std::size_t x = 0; x < width; ++x, dst += 3) {
        const std::uint32_t pixel = GetU16LE(src + 2 * x);
        // With the default red mask 0x7C00, pixel 0x7FFF gives 31, shifted up to 31 << 3 = 248.
        dst[0] = blue_.Extract(pixel), dst[1] = green_.Extract(pixel), dst[2] = red_.Extract(pixel);
        if (alphaRow != nullptr) NoteAlpha(alphaRow[x], alpha_.ExtractStretched(pixel));
      }
      break;
    }
    case 24:
      // Only the pixel bytes are copied; the row's padding stays out of the picture.
      std::memcpy(dst, src, 3 * width);
      break;
    case 32: {
      std::uint8_t* alphaRow = alphaActive_ && withAlpha ? alphaOut_->Scanline(row) : nullptr;
      // Any compression other than none that reaches here is one of the two bit-field kinds, whose
      // masks place the channels; without them the bytes are blue, green, red and alpha.
      const bool fields = header_.compression != kCompressionNone;
      for (std::size_t x = 0; x < width; ++x, dst += 3) {
        const std::uint8_t* p = src + 4 * x;
        std::uint8_t a = p[3];
        if (fields) {
          const std::uint32_t pixel = GetU32LE(p);
          dst[0] = blue_.Extract(pixel), dst[1] = green_.Extract(pixel), dst[2] = red_.Extract(pixel);
          // Without an alpha mask, bit-field pixels are opaque.
          a = alpha_.bits != 0 ? alpha_.ExtractStretched(pixel) : 255;
        } else {
          dst[0] = p[0], dst[1] = p[1], dst[2] = p[2];
        }
        if (alphaRow != nullptr) NoteAlpha(alphaRow[x], a);
      }
      break;
    }
    default: break;
  }
}

void Reader::DecodeRle(std::span<const std::uint8_t> data, bool fourBit) {
  const std::int64_t width = header_.width;
  const std::int64_t height = header_.height;
  // rowCounter counts file rows down from height - 1, so height - 1 - rowCounter is the file row
  // being drawn, starting at 0.
  std::int64_t rowCounter = height - 1;
  std::int64_t column = 0;
  std::size_t p = 0;
  std::uint8_t* dst = image_.Scanline(PictureRow(height - 1 - rowCounter));
  const bool native = Native();
  const auto put = [&](std::uint8_t index) {
    // RLE4 drops pixels past the row's end; RLE8 piles them onto the last pixel.
    if (column < width) {
      if (native) {
        dst[column] = index;
      } else {
        const BgrTriple& c = lookup_[index];
        std::uint8_t* px = dst + 3 * column;
        px[0] = c.b, px[1] = c.g, px[2] = c.r;
      }
    }
    // RLE8 stops at width - 1, so a run of 6 in a 4-pixel row writes columns 0..3 and its last two
    // pixels overwrite column 3; RLE4 keeps counting, so put skips them.
    if (fourBit || column < width - 1) ++column;
  };
  // Each code is two bytes; a single trailing byte is ignored.
  while (data.size() - p >= 2) {
    const std::uint8_t first = data[p];
    const std::uint8_t second = data[p + 1];
    p += 2;
    if (first > 0) {
      // An encoded run repeats `second`; in RLE4 its two nibbles alternate, high first.
      for (int i = 0; i < first; ++i) put(fourBit ? ((i & 1) ? second & 0x0F : second >> 4) : second);
      continue;
    }
    if (second == kRleEndOfBitmap) return;
    if (second == kRleEndOfLine || second == kRleDelta) {
      // An end of line moves to column 0 of the next file row; a delta moves right by dx and down
      // by dy file rows from the current column.
      std::int64_t dx = 0, dy = 1;
      if (second == kRleDelta) {
        if (data.size() - p < 2) return;
        dx = data[p], dy = data[p + 1];
        p += 2;
      } else {
        column = 0;
      }
      column += dx;
      rowCounter -= dy;
      // A move out of the picture ends the bitmap; what was drawn stays.
      if (rowCounter < 0 || column > width - 1) return;
      dst = image_.Scanline(PictureRow(height - 1 - rowCounter));
      if (second == kRleEndOfLine) {
        // Progress moves only at line ends; deltas do not report.
        progress_.ReportRow(height - rowCounter);
        if (progress_.Aborting()) return;
      }
      continue;
    }
    // Absolute run of `second` pixels, padded to a 16-bit boundary.
    const std::size_t count = second;
    // An RLE4 run of 5 pixels takes 3 bytes and advances 4 with the padding; an RLE8 run of 3 also
    // advances 4.
    const std::size_t bytes = fourBit ? (count + 1) / 2 : count;
    const std::size_t present = std::min(bytes, data.size() - p);
    // A run cut off by the end of the data draws the pixels its bytes hold, and decoding then
    // stops.
    const std::size_t pixels = fourBit ? std::min(count, 2 * present) : present;
    for (std::size_t i = 0; i < pixels; ++i)
      put(fourBit ? ((i & 1) ? data[p + i / 2] & 0x0F : data[p + i / 2] >> 4) : data[p + i]);
    if (present < bytes) return;
    p += bytes + (bytes & 1);
    // A padding byte missing at the very end also stops decoding, which keeps p within the data.
    if (p > data.size()) return;
  }
}

void Reader::InvertIfLightFirst() {
  const auto grey = [](const BgrTriple& c) { return platform::GreyOf(c.r, c.g, c.b); };
  // Set bits are white in the picture, so a palette whose entry 0 is lighter than entry 1 (white,
  // then black) needs every bit flipped; equal greys, as with no palette at all, leave the bits as
  // stored.
  if (grey(lookup_[0]) <= grey(lookup_[1])) return;
  const auto rowSize = std::size_t(image_.RowSize());
  for (int y = 0; y < image_.Height(); ++y) {
    std::uint8_t* row = image_.Scanline(y);
    // Whole bytes are inverted, so the row's padding bits flip too.
    for (std::size_t i = 0; i < rowSize; ++i) row[i] = std::uint8_t(~row[i]);
  }
}

void Reader::SetUpAlpha() {
  if (!wantAlpha_) return;
  // A failed allocation reports the error and leaves alphaActive_ false, so ConvertRow writes no
  // alpha.
  if (!alphaOut_->Allocate(int(header_.width), int(header_.height), 8)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate the alpha plane");
    return;
  }
  // Starts fully opaque, so pixels that are never reached, such as missing rows, count as opaque.
  for (int y = 0; y < alphaOut_->Height(); ++y) std::memset(alphaOut_->Scanline(y), 255, std::size_t(alphaOut_->RowSize()));
  alphaActive_ = true;
}

void Reader::FinishAlpha() {
  if (!alphaActive_) return;
  // A fourth byte that is 0 or 255 everywhere is padding, not transparency.
  if (alphaAllZero_ || alphaAllOpaque_) {
    alphaOut_->Free();
    return;
  }
  // A plane with real transparency is marked as not all opaque, with bounds spanning every pixel.
  alphaOut_->allOpaque = false;
  alphaOut_->left = 0;
  alphaOut_->top = 0;
  alphaOut_->right = alphaOut_->Width() - 1;
  alphaOut_->bottom = alphaOut_->Height() - 1;
}

}  // namespace

void ReadBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             std::int64_t sizeHint, bool ignoreAlpha, image::ImageMask* alphaOut, bool paramsOnly) {
  // Each call builds a fresh Reader, so no state carries over between reads.
  Reader(stream, image, params, progress, ignoreAlpha, alphaOut).Run(sizeHint, paramsOnly);
}

void ReadBmpRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress) {
  // The buffer only fills the constructor's parameter; RunRows writes into the sink, and alpha is
  // always ignored.
  image::ImageBuffer unused;
  Reader(stream, unused, params, progress, true, nullptr).RunRows(rows);
}

void LoadBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options) {
  image::ImageMask mask;
  // Alpha is collected only when params ask for it to be kept.
  ReadBmp(stream, image, params, progress, 0, !params.BmpKeepAlpha, &mask, options.paramsOnly);
  // The mask is attached only when it matches the picture's size, which leaves out empty planes,
  // embedded PNG or JPEG data (which never fills it) and failed reads.
  if (mask.IsEmpty() || mask.Width() != image.Width() || mask.Height() != image.Height()) return;
  image::ImageBuffer& alpha = image.AlphaChannel();
  alpha.AlphaFromMask(&mask);
  alpha.CheckAllOpaque();
}

bool IsBmp(std::span<const std::uint8_t> head, std::int64_t size) {
  // Needs more than the 14-byte file header plus the "BM" signature; nothing else is checked.
  return size > kFileHeaderSize && head.size() >= 2 && head[0] == kSignature[0] && head[1] == kSignature[1];
}

}  // namespace lumastamp::formats::bmp
