#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/png/png.h"
#include "formats/png/png_layout.h"
#include "formats/metadata/exif.h"
#include "image/size_guard.h"

namespace lumastamp::formats::png {

using namespace detail;
using image::ErrorKind;

namespace {

// --------------------------------------------------------------- libpng glue

void ReadData(png_structp png, png_bytep data, png_size_t length) {
  CallContext& context = *static_cast<CallContext*>(png_get_io_ptr(png));
  std::size_t got = 0;
  bool failed = false;
  try {
    got = context.stream->Read(data, length);
  } catch (...) {
    failed = true;
  }
  // png_error leaves through longjmp: nothing above may still be alive.
  if (failed || got != length) {
    context.shortRead = true;
    png_error(png, "file ends early");
  }
}

class ReadHandle {
 public:
  explicit ReadHandle(CallContext& context) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, OnError, OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~ReadHandle() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;

  bool Valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Each Guarded* function runs libpng calls under its own setjmp and holds
// no object with a destructor; false means libpng reported an error.
bool GuardedReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

bool GuardedReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool GuardedReadEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

// The libpng transformations a row kind needs.
struct Transforms {
  bool swap16 = false;
  bool expandPalette = false;
  bool expandGray = false;
  bool strip16 = false;
  bool packing = false;
  bool grayToRgb = false;
  bool bgr = false;
  bool trnsToAlpha = false;
};

// Sets the transformations and updates the info; the number of interlace
// passes, or 0 when libpng failed.
int GuardedTransform(png_structp png, png_infop info, const Transforms* t) {
  if (setjmp(png_jmpbuf(png))) return 0;
  if (t->swap16) png_set_swap(png);
  if (t->expandPalette) png_set_palette_to_rgb(png);
  if (t->expandGray) png_set_expand_gray_1_2_4_to_8(png);
  if (t->strip16) png_set_strip_16(png);
  if (t->packing) png_set_packing(png);
  if (t->grayToRgb) png_set_gray_to_rgb(png);
  if (t->bgr) png_set_bgr(png);
  if (t->trnsToAlpha) png_set_tRNS_to_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return passes;
}

// ---------------------------------------------------------------- the header

struct Header {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  bool hasTrns = false;
  std::vector<image::BgrTriple> palette;  // PLTE
};

// How decoded rows reach the picture.
enum class RowKind {
  Bilevel,        // 1-bit gray, packed bits straight into pf1g
  PaletteBits,    // 1-bit palette, packed bits looked up into pf24RGB
  Native8,        // pf8g values or pf8p indices
  Native16,       // pf16g, swapped to little-endian by libpng
  Bgr,            // pf24RGB
  Bgra,           // pf24RGB plus the alpha channel
  Rgb48,          // pfRGB48, swapped to little-endian by libpng
  Rgba48,         // pfRGB48 plus the alpha channel's high bytes
  GrayAlpha16,    // pf16g plus the alpha channel's high bytes
};

bool HasAlpha16(RowKind kind) { return kind == RowKind::Rgba48 || kind == RowKind::GrayAlpha16; }

// Only a bad checksum means the file is damaged; libpng's other warnings
// (a known-odd sRGB profile, a text chunk it does not keep) are about
// well-formed files and would make every such picture count as damaged.
void PassOnWarnings(const std::vector<std::string>& warnings, image::Progress& progress) {
  for (const std::string& warning : warnings)
    if (warning.find("CRC") != std::string::npos) progress.Warn("PNG: " + warning);
}

void FailFromLibrary(const CallContext& context, image::Progress& progress, const char* stage) {
  if (context.shortRead)
    progress.Fail(ErrorKind::Truncated, std::string("PNG file ends early (") + stage + ")");
  else
    progress.Fail(ErrorKind::Corrupt, std::string("PNG ") + stage + ": " + context.message);
}

// libpng accepts sides up to 2^31 - 1; ours stops at the pixel budget.
png_uint_32 SideLimit() {
  const std::uint64_t limit = std::min<std::uint64_t>(image::MaxPixels(), PNG_UINT_31_MAX);
  return png_uint_32(std::max<std::uint64_t>(limit, 1));
}

// A first look at the signature and the IHDR sizes, so that a hostile size is
// reported as too large rather than as a library complaint.
bool CheckSignatureAndSize(image::Stream& stream, image::Progress& progress) {
  std::uint8_t head[kIhdrPrefixBytes] = {};
  const std::int64_t start = stream.Position();
  const std::size_t got = stream.Read(head, sizeof head);
  stream.Seek(start);
  if (got < sizeof kSignature || std::memcmp(head, kSignature, sizeof kSignature) != 0) {
    progress.Fail(ErrorKind::Corrupt, "not a PNG file (bad signature)");
    return false;
  }
  if (got < kIhdrPrefixBytes) {
    progress.Fail(ErrorKind::Truncated, "PNG file ends inside its header");
    return false;
  }
  if (std::memcmp(head + kOffIhdrType, "IHDR", 4) != 0) return true;  // libpng names the fault
  const std::uint32_t width = image::GetU32BE(head + kOffIhdrWidth);
  const std::uint32_t height = image::GetU32BE(head + kOffIhdrHeight);
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return true;
  return image::CheckPictureSize(width, height, progress);
}

// What the walk over the chunk headers found.
struct ChunkWalk {
  bool ok = true;               // false: the read fails, the reason given
  bool trailerFits = true;      // false: a chunk after the image data must not be read
  bool textAfterImage = false;  // a text chunk follows the image data
};

// libpng allocates (and clears) a buffer of a chunk's stated length before it
// reads the chunk, so every length is held against the bytes that follow it
// first; the metadata chunks also against the user's metadata limit. Before
// the image data a chunk that does not fit fails the read; after it, the
// rest of the file is left unread (its damage costs nothing of the
// picture). Image data is streamed, and the walk stops where a file is cut
// inside it.
ChunkWalk WalkChunks(image::Stream& stream, image::Progress& progress) {
  static constexpr const char* kMetadataChunks[] = {"iCCP", "tEXt", "zTXt", "iTXt", "eXIf"};
  ChunkWalk walk;
  const std::int64_t start = stream.Position();
  const std::int64_t end = stream.Size();
  std::int64_t position = start + std::int64_t(sizeof kSignature);
  bool imageData = false, imageDone = false;
  std::uint8_t header[8];
  while (stream.Seek(position) && stream.ReadExact(header, sizeof header)) {
    const std::uint32_t length = image::GetU32BE(header);
    const std::string type(reinterpret_cast<const char*>(header + 4), 4);
    // A type that is no chunk type at all is libpng's to name as such,
    // before it looks at the length.
    if (!std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
      break;
    if (type == "IDAT")
      imageData = true;
    else if (imageData)
      imageDone = true;
    const bool metadata =
        std::find(std::begin(kMetadataChunks), std::end(kMetadataChunks), type) != std::end(kMetadataChunks);
    const std::int64_t after = position + 8 + std::int64_t(length) + 4;  // data and CRC
    if (imageDone) {
      walk.textAfterImage = walk.textAfterImage || (metadata && type != "iCCP" && type != "eXIf");
      if (after > end || (metadata && length > image::MaxMetadataBytes())) {
        walk.trailerFits = false;
        break;
      }
    } else if (after > end) {
      if (type == "IDAT") break;  // the pixels are cut short: the rows say where
      progress.Fail(ErrorKind::Truncated, "PNG chunk " + type + " of " + std::to_string(length) +
                                              " bytes runs past the end of the file");
      walk.ok = false;
      break;
    } else if (metadata && !image::CheckMetadataSize(length, progress, ("PNG chunk " + type).c_str())) {
      walk.ok = false;
      break;
    }
    if (type == "IEND") break;
    position = after;
  }
  stream.Seek(start);
  return walk;
}

// The bytes the zlib stream must inflate to: every row with its filter byte.
std::uint64_t InflatedBytes(const Header& header) {
  static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const int channels = header.colorType >= 0 && header.colorType <= 6 ? kChannels[header.colorType] : 1;
  const std::uint64_t rowBits = std::uint64_t(header.width) * std::uint64_t(std::max(channels, 1)) *
                                std::uint64_t(std::max(header.bitDepth, 1));
  return std::uint64_t(header.height) * ((rowBits + 7) / 8 + 1);
}

std::string LatinText(png_const_charp text, std::size_t length) { return std::string(text, length); }

void TakeTexts(png_structp png, png_infop info, image::IOParams& params) {
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  params.PngTextKeys.clear();
  params.PngTextValues.clear();
  for (int i = 0; i < count; ++i) {
    const std::string key = texts[i].key ? texts[i].key : "";
    const std::size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length
                                                                                  : texts[i].text_length;
    const std::string text = texts[i].text ? LatinText(texts[i].text, length) : "";
    // The XMP packet is the record's, not one of the text items.
    if (key == kXmpKeyword) {
      if (params.XmpPacket.empty()) params.XmpPacket = text;
      continue;
    }
    params.PngTextKeys.push_back(key);
    params.PngTextValues.push_back(text);
  }
}

// The colour profile and the EXIF block, kept as data.
void TakeProfileAndExif(png_structp png, png_infop info, image::IOParams& params) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0 && profile != nullptr &&
      profileLength > 0) {
    params.IccProfile.Assign(std::vector<std::uint8_t>(profile, profile + profileLength));
    params.IccProfile.SetName(name != nullptr ? name : "");
  }
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0 && exif != nullptr && exifLength > 0)
    metadata::TakeExifTiff(std::span<const std::uint8_t>(exif, exifLength), params);
}

int DpiFromPixelsPerMetre(png_uint_32 pixelsPerMetre) {
  return int(std::nearbyint(double(pixelsPerMetre) / 100.0 * kCentimetresPerInch));
}

Header TakeHeader(png_structp png, png_infop info, image::IOParams& params) {
  Header header;
  png_get_IHDR(png, info, &header.width, &header.height, &header.bitDepth, &header.colorType, &header.interlace,
               nullptr, nullptr);
  header.hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

  params.Width = params.OriginalWidth = int(header.width);
  params.Height = params.OriginalHeight = int(header.height);
  params.BitsPerSample = header.bitDepth;
  switch (header.colorType) {
    case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
    default: params.SamplesPerPixel = 1; break;
  }
  TakeTexts(png, info, params);

  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0 && background != nullptr) {
    if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_colorp entries = nullptr;
      int count = 0;
      png_get_PLTE(png, info, &entries, &count);
      if (background->index < count)
        params.PngBackground = platform::MakeColor(entries[background->index].red,
                                                   entries[background->index].green,
                                                   entries[background->index].blue);
    } else if (header.colorType & PNG_COLOR_MASK_COLOR) {
      const int shift = header.bitDepth == 16 ? 8 : 0;
      params.PngBackground = platform::MakeColor(std::uint8_t(background->red >> shift),
                                                 std::uint8_t(background->green >> shift),
                                                 std::uint8_t(background->blue >> shift));
    } else {
      // A gray level at the file's depth, scaled to 8 bits.
      const int depth = header.bitDepth;
      const unsigned level = depth >= 8 ? unsigned(background->gray >> (depth - 8))
                                        : unsigned(background->gray) * 255u / ((1u << depth) - 1u);
      params.PngBackground = platform::MakeColor(std::uint8_t(level), std::uint8_t(level), std::uint8_t(level));
    }
  }

  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  int dpiX = 0, dpiY = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    dpiX = DpiFromPixelsPerMetre(resX);
    dpiY = DpiFromPixelsPerMetre(resY);
  }
  params.SetDpiX(dpiX == 0 ? image::kDefaultDpi : dpiX);
  params.SetDpiY(dpiY == 0 ? image::kDefaultDpi : dpiY);
  // After the resolution: the EXIF block's own replaces it, as in JPEG
  // files, and the block is kept as it is only while the record agrees.
  TakeProfileAndExif(png, info, params);

  params.ColorMap.clear();
  if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &entries, &count);
    for (int i = 0; i < count; ++i)
      header.palette.push_back(image::BgrTriple{entries[i].blue, entries[i].green, entries[i].red});
    params.ColorMap = header.palette;
  }
  params.PngInterlaced = header.interlace == PNG_INTERLACE_ADAM7;
  return header;
}

// ------------------------------------------------------------ row handling

// The file's own format is kept only where the buffer can hold every pixel:
// with tRNS the transparency needs the 24-bit path and its alpha channel.
bool UsesNativeFormat(const Header& h, bool nativeWanted, bool keep16) {
  if (h.hasTrns) return false;
  if (keep16 && h.colorType == PNG_COLOR_TYPE_GRAY && h.bitDepth == 16) return true;
  if (!nativeWanted) return false;
  if (h.colorType == PNG_COLOR_TYPE_GRAY) return h.bitDepth == 8 || h.bitDepth == 16;
  return h.colorType == PNG_COLOR_TYPE_PALETTE && h.bitDepth >= 2;
}

RowKind ChooseRows(const Header& h, bool native, bool keep16, Transforms& t) {
  const bool palette = h.colorType == PNG_COLOR_TYPE_PALETTE;
  if (native) {
    t.swap16 = h.bitDepth == 16;
    t.packing = h.bitDepth < 8;
    return h.bitDepth == 16 ? RowKind::Native16 : RowKind::Native8;
  }
  if (keep16 && h.bitDepth == 16) {
    t.swap16 = true;
    t.trnsToAlpha = h.hasTrns;
    const bool withAlpha = (h.colorType & PNG_COLOR_MASK_ALPHA) != 0 || h.hasTrns;
    if ((h.colorType & PNG_COLOR_MASK_COLOR) == 0) return RowKind::GrayAlpha16;
    return withAlpha ? RowKind::Rgba48 : RowKind::Rgb48;
  }
  // A transparent colour needs the alpha path even at one bit.
  if (h.bitDepth == 1 && !h.hasTrns) return palette ? RowKind::PaletteBits : RowKind::Bilevel;
  const bool gray = (h.colorType & PNG_COLOR_MASK_COLOR) == 0;
  t.expandPalette = palette;
  t.expandGray = gray && h.bitDepth < 8;
  t.strip16 = h.bitDepth == 16;
  t.packing = h.bitDepth < 8;
  t.grayToRgb = gray;
  t.bgr = true;
  t.trnsToAlpha = h.hasTrns;
  const bool alpha = (h.colorType & PNG_COLOR_MASK_ALPHA) != 0 || h.hasTrns;
  return alpha ? RowKind::Bgra : RowKind::Bgr;
}

image::PixelFormatCode BufferFormat(RowKind kind, const Header& h) {
  switch (kind) {
    case RowKind::Bilevel: return image::pf1g;
    case RowKind::Native8: return h.colorType == PNG_COLOR_TYPE_PALETTE ? image::pf8p : image::pf8g;
    case RowKind::Native16:
    case RowKind::GrayAlpha16: return image::pf16g;
    case RowKind::Rgb48:
    case RowKind::Rgba48: return image::pfRGB48;
    default: return image::pf24RGB;
  }
}

// Bytes libpng delivers per row after the transformations.
std::uint64_t ExpectedRowBytes(RowKind kind, std::uint64_t width) {
  switch (kind) {
    case RowKind::Bilevel:
    case RowKind::PaletteBits: return (width + 7) / 8;
    case RowKind::Native8: return width;
    case RowKind::Native16: return width * 2;
    case RowKind::Bgr: return width * 3;
    case RowKind::Bgra: return width * 4;
    case RowKind::Rgb48: return width * 6;
    case RowKind::Rgba48: return width * 8;
    case RowKind::GrayAlpha16: return width * 4;
  }
  return 0;
}

void LookUpBits(const std::uint8_t* bits, std::uint8_t* out, int width, const image::BgrTriple (&entries)[2]) {
  for (int x = 0; x < width; ++x, out += 3) {
    const image::BgrTriple& c = entries[(bits[x >> 3] >> (7 - (x & 7))) & 1];
    out[0] = c.b;
    out[1] = c.g;
    out[2] = c.r;
  }
}

class RowReader {
 public:
  RowReader(png_structp png, image::ImageBuffer& image, const Header& header, RowKind kind, int passes,
            image::Progress& progress)
      : png_(png), image_(image), header_(header), kind_(kind), passes_(passes), progress_(progress) {}

  enum class Status { Done, LibraryFailed, Stopped };

  Status Run() {
    const int width = int(header_.width);
    const int height = int(header_.height);
    const bool interlaced = passes_ > 1;
    if (kind_ == RowKind::Bgra) row_.resize(std::size_t(width) * 4);
    if (kind_ == RowKind::PaletteBits) {
      const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
      row_.resize(rowBytes * (interlaced ? std::size_t(height) : 1));
      for (int i = 0; i < 2; ++i)
        if (std::size_t(i) < header_.palette.size()) entries_[i] = header_.palette[std::size_t(i)];
    }
    if (HasAlpha16(kind_)) row_.resize(std::size_t(width) * (kind_ == RowKind::Rgba48 ? 8 : 4));
    alpha_ = kind_ == RowKind::Bgra || HasAlpha16(kind_) ? &image_.AlphaChannel() : nullptr;
    if (alpha_) alpha_->SetAllOpaque(false);

    progress_.perRow = 100.0 / (double(height) * passes_);
    progress_.lastPercent = -1;
    long long done = 0;
    for (int pass = 0; pass < passes_; ++pass) {
      for (int y = 0; y < height; ++y) {
        if (!ReadRow(y, width, interlaced)) return Status::LibraryFailed;
        progress_.ReportRow(++done);
        if (progress_.Aborting()) return Status::Stopped;
      }
    }
    if (kind_ == RowKind::PaletteBits && interlaced) {
      const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
      for (int y = 0; y < height; ++y)
        LookUpBits(row_.data() + rowBytes * std::size_t(y), image_.Scanline(y), width, entries_);
    }
    return Status::Done;
  }

 private:
  bool ReadRow(int y, int width, bool interlaced) {
    switch (kind_) {
      case RowKind::Bgra: return ReadBgraRow(y, width, interlaced);
      case RowKind::Rgba48:
      case RowKind::GrayAlpha16: return ReadDeepAlphaRow(y, width, interlaced);
      case RowKind::PaletteBits: {
        std::uint8_t* bits = row_.data() + (interlaced ? (std::size_t(width) + 7) / 8 * std::size_t(y) : 0);
        if (!GuardedReadRow(png_, bits)) return false;
        if (!interlaced) LookUpBits(bits, image_.Scanline(y), width, entries_);
        return true;
      }
      default: return GuardedReadRow(png_, image_.Scanline(y));
    }
  }

  // Later interlace passes refine what earlier ones left in the row, so the
  // four-byte row is rebuilt from the picture and its alpha before each pass
  // instead of keeping a whole-picture copy.
  bool ReadBgraRow(int y, int width, bool interlaced) {
    std::uint8_t* pixels = image_.Scanline(y);
    std::uint8_t* alpha = alpha_->Scanline(y);
    std::uint8_t* row = row_.data();
    if (interlaced) {
      for (int x = 0; x < width; ++x) {
        row[4 * x] = pixels[3 * x];
        row[4 * x + 1] = pixels[3 * x + 1];
        row[4 * x + 2] = pixels[3 * x + 2];
        row[4 * x + 3] = alpha[x];
      }
    }
    if (!GuardedReadRow(png_, row)) return false;
    for (int x = 0; x < width; ++x) {
      pixels[3 * x] = row[4 * x];
      pixels[3 * x + 1] = row[4 * x + 1];
      pixels[3 * x + 2] = row[4 * x + 2];
      alpha[x] = row[4 * x + 3];
    }
    return true;
  }

  // As ReadBgraRow for 16-bit samples: the colour keeps all 16 bits, the
  // alpha channel (8 bits) the high byte.
  bool ReadDeepAlphaRow(int y, int width, bool interlaced) {
    const std::size_t sampleBytes = kind_ == RowKind::Rgba48 ? 6 : 2, pixelBytes = sampleBytes + 2;
    std::uint8_t* pixels = image_.Scanline(y);
    std::uint8_t* alpha = alpha_->Scanline(y);
    std::uint8_t* row = row_.data();
    if (interlaced) {
      for (int x = 0; x < width; ++x) {
        std::memcpy(row + pixelBytes * std::size_t(x), pixels + sampleBytes * std::size_t(x), sampleBytes);
        row[pixelBytes * std::size_t(x) + sampleBytes] = alpha[x];
        row[pixelBytes * std::size_t(x) + sampleBytes + 1] = alpha[x];
      }
    }
    if (!GuardedReadRow(png_, row)) return false;
    for (int x = 0; x < width; ++x) {
      std::memcpy(pixels + sampleBytes * std::size_t(x), row + pixelBytes * std::size_t(x), sampleBytes);
      alpha[x] = row[pixelBytes * std::size_t(x) + sampleBytes + 1];
    }
    return true;
  }

  png_structp png_;
  image::ImageBuffer& image_;
  const Header& header_;
  RowKind kind_;
  int passes_;
  image::Progress& progress_;
  image::ImageBuffer* alpha_ = nullptr;
  std::vector<std::uint8_t> row_;
  image::BgrTriple entries_[2] = {};  // 1-bit palettes shorter than two entries read as black
};

bool PreparePicture(image::ImageBuffer& image, const Header& header, RowKind kind, image::Progress& progress) {
  const image::PixelFormatCode format = BufferFormat(kind, header);
  if (!image.Allocate(int(header.width), int(header.height), format)) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory for a " + std::to_string(header.width) + " x " +
                                           std::to_string(header.height) + " picture");
    return false;
  }
  if (format == image::pf8p) {
    // 2^depth entries from PLTE; indices past a short palette show black.
    const std::size_t entries = std::size_t(1) << std::min(header.bitDepth, 8);
    for (std::size_t i = 0; i < entries; ++i)
      image.SetPaletteEntry(int(i), i < header.palette.size() ? header.palette[i] : image::BgrTriple{});
  }
  // Rows of a pass-by-pass read start from black where a pass leaves gaps.
  if (header.interlace == PNG_INTERLACE_ADAM7) image.ZeroPixels();
  return true;
}

// Row kinds whose rows libpng hands over as the buffer holds them, so a
// reader of rows can pass them on one by one: a 1-bit palette is looked up
// after a whole read, and deep alpha is split from the colour.
bool HandsOverRows(RowKind kind, const Header& header) {
  switch (kind) {
    case RowKind::Bilevel:
    case RowKind::Native16:
    case RowKind::Bgr:
    case RowKind::Bgra:
    case RowKind::Rgb48: return true;
    case RowKind::Native8: return header.colorType != PNG_COLOR_TYPE_PALETTE;  // the sink has no palette
    default: return false;
  }
}

// One PNG being read: libpng's handle and what its callbacks leave behind.
class Decoding {
 public:
  explicit Decoding(image::Stream& stream) : stream_(stream), handle_(context_) {
    context_.stream = &stream;
    context_.warnings = &warnings_;
  }

  png_structp Png() const { return handle_.Png(); }

  // The chunks before the image data, into the record.
  bool ReadHeader(image::IOParams& params, image::Progress& progress, Header& header) {
    if (!CheckSignatureAndSize(stream_, progress)) return false;
    walk_ = WalkChunks(stream_, progress);
    if (!walk_.ok) return false;
    if (!handle_.Valid()) {
      progress.Fail(ErrorKind::Unsupported, "cannot create the PNG reader (libpng " PNG_LIBPNG_VER_STRING ")");
      return false;
    }
    png_structp png = handle_.Png();
    png_set_read_fn(png, &context_, ReadData);
    png_set_user_limits(png, SideLimit(), SideLimit());
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_set_chunk_malloc_max(png, std::clamp<std::uint64_t>(image::MaxMetadataBytes(), kChunkFloor, kChunkMallocMax));
    // A bad CRC in a critical chunk is an error; in an ancillary one the
    // chunk is dropped with a warning.
    png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_WARN_DISCARD);
    if (!GuardedReadInfo(png, handle_.Info())) {
      Fail(progress, "header");
      return false;
    }
    header = TakeHeader(png, handle_.Info(), params);
    params.PngTextAfterImage = walk_.textAfterImage;
    return image::CheckPictureSize(header.width, header.height, progress);
  }

  // The row kind and the number of passes for the pixels that follow.
  bool PrepareRows(const Header& header, const image::IOParams& params, image::Progress& progress, RowKind& kind,
                   int& passes) {
    // The image data follows the header, so what is left bounds what it holds.
    if (!image::CheckExpansion(InflatedBytes(header), std::uint64_t(stream_.Remaining()), image::kDeflateMaxRatio,
                               progress, "Deflate"))
      return false;
    Transforms transforms;
    kind = ChooseRows(header, UsesNativeFormat(header, params.NativePixelFormat, params.Keep16Bits),
                      params.Keep16Bits, transforms);
    passes = GuardedTransform(handle_.Png(), handle_.Info(), &transforms);
    if (passes == 0) {
      Fail(progress, "transformations");
      return false;
    }
    if (png_get_rowbytes(handle_.Png(), handle_.Info()) != ExpectedRowBytes(kind, header.width)) {
      progress.Fail(ErrorKind::Unsupported, "PNG rows of an unexpected layout");
      return false;
    }
    return true;
  }

  // After the last row: the chunks that follow, and the damage seen.
  void Finish(const Header& header, image::IOParams& params, image::Progress& progress) {
    // Every row is in: damage after the image data (a bad chunk, a cut
    // animation frame, a missing end) costs nothing of the picture.
    if (!walk_.trailerFits) {
      PassOnWarnings(warnings_, progress);
      progress.Warn("PNG: damage after the image data ignored (a chunk there runs past the end of the file or "
                    "the metadata limit); all " + std::to_string(header.height) + " rows decoded");
      return;
    }
    if (!GuardedReadEnd(handle_.Png(), handle_.Info())) {
      PassOnWarnings(warnings_, progress);
      progress.Warn(std::string("PNG: damage after the image data ignored (") +
                    (context_.shortRead ? "file ends early" : context_.message) + "); all " +
                    std::to_string(header.height) + " rows decoded");
      return;
    }
    TakeTexts(handle_.Png(), handle_.Info(), params);
    PassOnWarnings(warnings_, progress);
  }

  void Fail(image::Progress& progress, const char* stage) const { FailFromLibrary(context_, progress, stage); }

 private:
  image::Stream& stream_;
  ChunkWalk walk_;
  std::vector<std::string> warnings_;
  CallContext context_;
  ReadHandle handle_;
};

}  // namespace

void ReadPng(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             bool paramsOnly) {
  Decoding decoding(stream);
  Header header;
  if (!decoding.ReadHeader(params, progress, header) || paramsOnly) return;
  RowKind kind = RowKind::Bgr;
  int passes = 0;
  if (!decoding.PrepareRows(header, params, progress, kind, passes)) return;
  if (!PreparePicture(image, header, kind, progress)) return;

  RowReader reader(decoding.Png(), image, header, kind, passes, progress);
  switch (reader.Run()) {
    case RowReader::Status::LibraryFailed: return decoding.Fail(progress, "pixel data");
    case RowReader::Status::Stopped: return;
    case RowReader::Status::Done: break;
  }
  decoding.Finish(header, params, progress);
}

void ReadPngRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress) {
  Decoding decoding(stream);
  Header header;
  if (!decoding.ReadHeader(params, progress, header)) return;
  RowKind kind = RowKind::Bgr;
  int passes = 0;
  if (!decoding.PrepareRows(header, params, progress, kind, passes)) return;
  if (passes > 1 || !HandsOverRows(kind, header)) {
    progress.Fail(ErrorKind::Unsupported, "PNG rows of this layout are read with the whole picture");
    return;
  }
  // Four bytes a pixel where the file has transparency: the alpha is the fourth.
  const image::PixelFormatCode format = kind == RowKind::Bgra ? image::pf32RGB : BufferFormat(kind, header);
  const std::string refused = rows.Start(int(header.width), int(header.height), format);
  if (!refused.empty()) {
    progress.Fail(ErrorKind::Unsupported, refused);
    return;
  }
  const int height = int(header.height);
  progress.perRow = 100.0 / double(height);
  progress.lastPercent = -1;
  for (int y = 0; y < height; ++y) {
    if (!GuardedReadRow(decoding.Png(), rows.Row(y))) return decoding.Fail(progress, "pixel data");
    progress.ReportRow(y + 1);
    if (!rows.Done(y + 1) || progress.Aborting()) return;
  }
  decoding.Finish(header, params, progress);
}

void LoadPng(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options) {
  ReadPng(stream, image, params, progress, options.paramsOnly);
}

bool IsPng(std::span<const std::uint8_t> head, std::int64_t size) {
  return size > 8 && head.size() >= kSignatureTestBytes &&
         std::memcmp(head.data(), kSignature, kSignatureTestBytes) == 0;
}

}  // namespace lumastamp::formats::png
