#include <algorithm>
#include <cstring>
#include <array>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/png/png.h"
#include "formats/png/png_layout.h"
#include "formats/metadata/exif.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::png {

using namespace detail;
using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;

namespace {

// --------------------------------------------------------------- libpng glue

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  CallContext& context = *static_cast<CallContext*>(png_get_io_ptr(png));
  std::size_t put = 0;
  bool failed = false;
  try {
    put = context.stream->Write(data, length);
  } catch (...) {
    failed = true;
  }
  if (failed || put != length) {
    context.shortWrite = true;
    png_error(png, "cannot write the file");
  }
}

// Our streams flush when they are closed.
void FlushData(png_structp) {}

class WriteHandle {
 public:
  explicit WriteHandle(CallContext& context) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, OnError, OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~WriteHandle() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;

  bool Valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Everything written before the rows, in plain form for the guarded call.
struct HeaderChunks {
  png_uint_32 width = 0, height = 0;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  bool hasPhys = false;
  png_uint_32 ppmX = 0, ppmY = 0;
  int filterFlags = -1;  // -1: the library's adaptive choice
  int level = 5;
  const png_color* palette = nullptr;
  int paletteCount = 0;
  const png_byte* trans = nullptr;
  int transCount = 0;
  png_color_16 background = {};
  png_text* texts = nullptr;
  int textCount = 0;
  const png_byte* icc = nullptr;
  png_uint_32 iccLength = 0;
  const char* iccName = nullptr;
  png_byte* exif = nullptr;
  png_uint_32 exifLength = 0;
  bool bgr = false;
  bool swap16 = false;
  bool packing = false;
};

// Writes the header chunks; the number of interlace passes, or 0 when libpng failed.
int GuardedWriteHeader(png_structp png, png_infop info, const HeaderChunks* h) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_set_IHDR(png, info, h->width, h->height, h->depth, h->colorType,
               h->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (h->hasPhys) png_set_pHYs(png, info, h->ppmX, h->ppmY, PNG_RESOLUTION_METER);
  if (h->filterFlags >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, h->filterFlags);
  png_set_compression_level(png, h->level);
  if (h->paletteCount > 0) png_set_PLTE(png, info, h->palette, h->paletteCount);
  if (h->transCount > 0) png_set_tRNS(png, info, h->trans, h->transCount, nullptr);
  png_set_bKGD(png, info, &h->background);
  if (h->textCount > 0) png_set_text(png, info, h->texts, h->textCount);
  if (h->iccLength > 0) {
    // A profile libpng finds wrong for the picture is left out with a
    // warning rather than failing the save.
    png_set_benign_errors(png, 1);
    png_set_iCCP(png, info, h->iccName, PNG_COMPRESSION_TYPE_BASE, h->icc, h->iccLength);
    // libpng derives gamma and chromaticities from a profile it knows; the
    // source had neither chunk, so neither is written.
    png_set_invalid(png, info, PNG_INFO_gAMA | PNG_INFO_cHRM);
  }
  if (h->exifLength > 0) png_set_eXIf_1(png, info, h->exifLength, h->exif);
  png_write_info(png, info);
  // Written once, ahead of the image data: libpng would write it again at
  // the end, and readers take a second EXIF block for damage.
  if (h->exifLength > 0) png_set_invalid(png, info, PNG_INFO_eXIf);
  if (h->bgr) png_set_bgr(png);
  if (h->swap16) png_set_swap(png);
  if (h->packing) png_set_packing(png);
  return png_set_interlace_handling(png);
}

bool GuardedWriteRow(png_structp png, png_const_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool GuardedWriteEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// ------------------------------------------------------------------ the plan

enum class RowKind {
  Gray1,         // pf1g rows as they are
  Gray8,         // gray levels from pf8g, pf16g or the quantizer's grey ramp
  Gray16,        // pf16g as it is (swapped by libpng), or gray levels in the high byte
  PaletteIndex,  // palette indices, from pf8p or the quantizer
  Rgb,           // pf24RGB as it is (blue-green-red order set in libpng)
  Rgba,          // pf24RGB plus the alpha mask
  Rgb16,         // pfRGB48 as it is (swapped by libpng)
  Rgba16,        // pfRGB48 plus the alpha mask, widened to 16 bits
  GrayAlpha16,   // pf16g plus the alpha mask, widened to 16 bits
};

bool Swapped16(RowKind kind) {
  return kind == RowKind::Gray16 || kind == RowKind::Rgb16 || kind == RowKind::Rgba16 || kind == RowKind::GrayAlpha16;
}

struct Plan {
  RowKind kind = RowKind::Rgb;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool transparency = false;          // palette entry 0 is the transparent background
  const ImageBuffer* source = nullptr;
  std::unique_ptr<ImageBuffer> copy;  // a converted source when the buffer's format does not fit
  std::vector<BgrTriple> quantized;   // the quantizer's colours
  std::unique_ptr<quant::Quantizer> quantizer;
  std::vector<png_color> palette;     // as written
  std::vector<png_byte> trans;        // tRNS: the alpha of each entry, when any is not opaque
  // With transparency: the entry of each (quantizer index, alpha level)
  // pair that partly transparent pixels use, -1 where there is none.
  std::vector<std::int16_t> translucentEntry;
  int alphaStep = 1;  // partial alpha is rounded to multiples of this
  std::optional<std::array<BgrTriple, 2>> twoColours;  // a 1-bit palette of the picture's own colours
};

std::uint8_t GrayOf(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint8_t((21 * r + 71 * g + 8 * b) / 100);
}

BgrTriple PixelAt(const ImageBuffer& picture, const std::uint8_t* row, int x) {
  if (picture.PixelFormat() == image::pf8p) return picture.PaletteEntry(row[x]);
  return BgrTriple{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

// A 24-bit (or, where allowed, palette) view of the buffer for pixel-by-pixel work.
const ImageBuffer* ColourSource(Plan& plan, const ImageBuffer& image, bool allowPalette) {
  const image::PixelFormatCode format = image.PixelFormat();
  if (format == image::pf24RGB || (allowPalette && format == image::pf8p)) return &image;
  plan.copy = std::make_unique<ImageBuffer>();
  if (!image::ConvertImage(image, *plan.copy, image::pf24RGB) || plan.copy->PixelFormat() != image::pf24RGB)
    return nullptr;
  return plan.copy.get();
}

// Up to two distinct colours of the picture, or none when it has more.
std::optional<std::array<BgrTriple, 2>> AtMostTwoColours(const ImageBuffer& picture) {
  std::array<BgrTriple, 2> found{};
  int count = 0;
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* row = picture.Scanline(y);
    for (int x = 0; x < picture.Width(); ++x) {
      const BgrTriple c = PixelAt(picture, row, x);
      if (count > 0 && c == found[0]) continue;
      if (count > 1 && c == found[1]) continue;
      if (count == 2) return std::nullopt;
      found[std::size_t(count++)] = c;
    }
  }
  if (count == 1) found[1] = found[0];
  return found;
}

// Partial alpha kept as a palette entry's alpha: the nearest multiple of
// `step`, never 0 (that is entry 0's own) and at most 255.
int AlphaLevel(int alpha, int step) {
  const int level = (alpha + step / 2) / step * step;
  return std::clamp(level, 1, 255);
}

bool MakeQuantizer(Plan& plan, int colours) {
  plan.quantized.assign(std::size_t(colours), BgrTriple{});
  plan.quantizer = std::make_unique<quant::Quantizer>(*plan.source, std::span<BgrTriple>(plan.quantized));
  return plan.quantizer->UsedMethod() != quant::Quantizer::Method::None;
}

bool AllGray(const std::vector<BgrTriple>& colours) {
  return std::all_of(colours.begin(), colours.end(), [](const BgrTriple& c) { return c.r == c.g && c.g == c.b; });
}

png_color ToPng(const BgrTriple& c) { return png_color{c.r, c.g, c.b}; }

BgrTriple FromColorValue(std::uint32_t value) {
  return BgrTriple{platform::BlueOf(value), platform::GreenOf(value), platform::RedOf(value)};
}

// One sample per pixel at BitsPerSample 1: the picture's own two colours, or a bilevel copy.
bool PlanBilevel(Plan& plan, const ImageBuffer& image) {
  plan.depth = 1;
  if (image.PixelFormat() == image::pf1g) {
    plan.kind = RowKind::Gray1;
    plan.colorType = PNG_COLOR_TYPE_GRAY;
    plan.source = &image;
    return true;
  }
  plan.source = ColourSource(plan, image, true);
  if (plan.source == nullptr) return false;
  plan.twoColours = AtMostTwoColours(*plan.source);
  if (plan.twoColours) {
    plan.kind = RowKind::PaletteIndex;
    plan.colorType = PNG_COLOR_TYPE_PALETTE;
    plan.palette = {ToPng((*plan.twoColours)[0]), ToPng((*plan.twoColours)[1])};
    return true;
  }
  auto bilevel = std::make_unique<ImageBuffer>();
  if (!image::ConvertImage(image, *bilevel, image::pf1g) || bilevel->PixelFormat() != image::pf1g) return false;
  plan.copy = std::move(bilevel);
  plan.source = plan.copy.get();
  plan.kind = RowKind::Gray1;
  plan.colorType = PNG_COLOR_TYPE_GRAY;
  return true;
}

std::uint8_t MaskAlpha(const image::ImageMask& alpha, int x, int y) {
  const std::uint8_t* row = alpha.Scanline(y);
  if (alpha.BitsPerPixel() == 1) return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
  return row[x];
}

// Tries to give every (colour, partial alpha) pair of the picture an entry
// after the background and the quantizer's `colours` colours; false when
// they do not fit in 256 entries.
bool PlaceTranslucent(Plan& plan, const image::ImageMask& alpha, int colours, int step) {
  plan.translucentEntry.assign(std::size_t(colours) * 256, -1);
  plan.alphaStep = step;
  plan.palette.resize(std::size_t(colours) + 1);
  plan.trans.assign(std::size_t(colours) + 1, 255);
  plan.trans[0] = 0;
  const ImageBuffer& source = *plan.source;
  for (int y = 0; y < source.Height(); ++y) {
    const std::uint8_t* row = source.Scanline(y);
    for (int x = 0; x < source.Width(); ++x) {
      const int a = MaskAlpha(alpha, x, y);
      if (a == 0 || a == 255) continue;
      const int level = AlphaLevel(a, step);
      const int index = plan.quantizer->ColorIndex(PixelAt(source, row, x));
      if (level == 255) continue;  // the opaque entry index + 1
      std::int16_t& entry = plan.translucentEntry[std::size_t(index) * 256 + std::size_t(level)];
      if (entry >= 0) continue;
      if (plan.palette.size() == 256) return false;
      entry = std::int16_t(plan.palette.size());
      plan.palette.push_back(ToPng(plan.quantized[std::size_t(index)]));
      plan.trans.push_back(png_byte(level));
    }
  }
  return true;
}

// The palette of a picture with transparency: entry 0 the transparent
// background, then the quantizer's colours opaque, then the partly
// transparent colours the picture uses with their alpha. When these do not
// fit, the partial alpha is rounded more coarsely and the colours reduced,
// so that translucent pixels never turn fully transparent.
bool PlanTransparentPalette(Plan& plan, const image::ImageMask& alpha, std::uint32_t background) {
  static constexpr int kColourSteps[] = {255, 240, 224, 192, 160, 128, 96, 64, 32, 16};
  static constexpr int kAlphaSteps[] = {1, 4, 16, 51};
  for (const int colours : kColourSteps) {
    if (!MakeQuantizer(plan, colours)) return false;
    for (const int step : kAlphaSteps) {
      if (!PlaceTranslucent(plan, alpha, colours, step)) continue;
      plan.palette[0] = ToPng(FromColorValue(background));
      for (int i = 0; i < colours; ++i) plan.palette[std::size_t(i) + 1] = ToPng(plan.quantized[std::size_t(i)]);
      return true;
    }
  }
  return false;  // 16 colours at five alpha levels always fit: not reached
}

// One sample per pixel at 8 or 16 bits: a palette, or gray when every colour is a gray level.
bool PlanOneSample(Plan& plan, const ImageBuffer& image, int bits, const image::ImageMask* alpha,
                   std::uint32_t background) {
  const bool transparency = alpha != nullptr;
  const image::PixelFormatCode format = image.PixelFormat();
  if (transparency && format == image::pf16g && bits == 16) {
    // A palette would cut the grey levels to 8 bits.
    plan.source = &image;
    plan.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
    plan.depth = 16;
    plan.kind = RowKind::GrayAlpha16;
    return true;
  }
  if (!transparency && (format == image::pf8g || format == image::pf16g)) {
    // Gray buffers quantize to a grey ramp: the gray levels go out directly.
    plan.source = &image;
    plan.colorType = PNG_COLOR_TYPE_GRAY;
    plan.depth = bits;
    plan.kind = bits == 16 ? RowKind::Gray16 : RowKind::Gray8;
    return true;
  }
  plan.source = ColourSource(plan, image, true);
  if (plan.source == nullptr) return false;
  // A palette holds at most 8 bits per index, whatever the last gray read left.
  plan.depth = std::min(bits, 8);
  if (transparency) {
    plan.transparency = true;
    plan.depth = 8;
    if (!PlanTransparentPalette(plan, *alpha, background)) return false;
    plan.kind = RowKind::PaletteIndex;
    plan.colorType = PNG_COLOR_TYPE_PALETTE;
    return true;
  }
  if (!MakeQuantizer(plan, 256)) return false;
  const std::vector<BgrTriple> used(plan.quantized.begin(),
                                    plan.quantized.begin() + std::max(plan.quantizer->ColorsWritten(), 1));
  if (AllGray(used)) {
    plan.colorType = PNG_COLOR_TYPE_GRAY;
    plan.depth = bits;
    plan.kind = bits == 16 ? RowKind::Gray16 : RowKind::Gray8;
    return true;
  }
  for (const BgrTriple& c : plan.quantized) plan.palette.push_back(ToPng(c));
  plan.kind = RowKind::PaletteIndex;
  plan.colorType = PNG_COLOR_TYPE_PALETTE;
  return true;
}

bool MakePlan(Plan& plan, const ImageBuffer& image, const image::IOParams& params, const image::ImageMask* alpha) {
  const bool transparency = alpha != nullptr;
  int bits = params.BitsPerSample;
  // Samples of 9 to 15 bits (a 10- or 12-bit source) held in a 16-bit
  // picture keep them at PNG's one depth above 8.
  const bool deep = image.PixelFormat() == image::pf16g || image.PixelFormat() == image::pfRGB48;
  if (deep && bits > 8 && bits < 16) bits = 16;
  // 16-bit grey, with or without its alpha, stays 16-bit grey.
  if (image.PixelFormat() == image::pf16g && bits == 16 && params.SamplesPerPixel <= 2)
    return PlanOneSample(plan, image, bits, alpha, params.PngBackground);
  if (params.SamplesPerPixel == 1) {
    if (bits != 1 && bits != 8 && bits != 16) bits = 8;
    if (bits == 1) return PlanBilevel(plan, image);
    return PlanOneSample(plan, image, bits, alpha, params.PngBackground);
  }
  plan.colorType = transparency ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  if (image.PixelFormat() == image::pfRGB48 && bits == 16) {
    plan.source = &image;
    plan.depth = 16;
    plan.kind = transparency ? RowKind::Rgba16 : RowKind::Rgb16;
    return true;
  }
  plan.source = ColourSource(plan, image, false);
  if (plan.source == nullptr) return false;
  plan.depth = 8;
  plan.kind = transparency ? RowKind::Rgba : RowKind::Rgb;
  return true;
}

// bKGD at the depth and colour type being written.
png_color_16 BackgroundChunk(const Plan& plan, std::uint32_t value) {
  const BgrTriple c = FromColorValue(value);
  png_color_16 chunk = {};
  if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (plan.twoColours) {
      const auto distance = [&](const BgrTriple& e) {
        return (e.r - c.r) * (e.r - c.r) + (e.g - c.g) * (e.g - c.g) + (e.b - c.b) * (e.b - c.b);
      };
      chunk.index = distance((*plan.twoColours)[1]) < distance((*plan.twoColours)[0]) ? 1 : 0;
    } else {
      chunk.index = png_byte(plan.quantizer->ColorIndex(c) + (plan.transparency ? 1 : 0));
    }
  } else if ((plan.colorType & PNG_COLOR_MASK_COLOR) != 0) {
    const png_uint_16 scale = plan.depth == 16 ? 257 : 1;
    chunk.red = png_uint_16(c.r * scale);
    chunk.green = png_uint_16(c.g * scale);
    chunk.blue = png_uint_16(c.b * scale);
  } else {
    const unsigned level = GrayOf(c.r, c.g, c.b);
    chunk.gray = png_uint_16(plan.depth == 16 ? level * 257 : plan.depth == 1 ? (level >= 128 ? 1 : 0) : level);
  }
  return chunk;
}

int FilterFlags(int filter) {
  switch (filter) {
    case kFilterNone: return PNG_FILTER_NONE;
    case kFilterSub: return PNG_FILTER_SUB;
    case kFilterPaeth: return PNG_FILTER_PAETH;
    default: return -1;
  }
}

png_uint_32 PixelsPerMetre(int dpi) { return png_uint_32(std::nearbyint(dpi * 100.0 / kCentimetresPerInch)); }

// libpng refuses keywords outside 1..79 printable Latin-1 characters.
// A profile whose declared size is its size and whose colour space suits
// the colour type: libpng refuses the others.
bool ProfileFits(std::span<const std::uint8_t> profile, int colorType) {
  if (profile.size() < 132 || profile.size() > 0x7FFFFFFF || image::GetU32BE(profile.data()) != profile.size())
    return false;
  const bool gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  return std::equal(profile.begin() + 16, profile.begin() + 20, gray ? "GRAY" : "RGB ");
}

bool UsableKeyword(const std::string& key) {
  return !key.empty() && key.size() <= 79 &&
         std::any_of(key.begin(), key.end(), [](char ch) { return ch != ' '; }) &&
         std::all_of(key.begin(), key.end(), [](char ch) {
           const unsigned char u = static_cast<unsigned char>(ch);
           return (u >= 32 && u <= 126) || u >= 161;
         });
}

// ------------------------------------------------------------------- rows

// The rows of a picture held whole, as the plan writes them.
class PlannedRows {
 public:
  PlannedRows(const Plan& plan, const image::ImageMask* alpha) : plan_(plan), alpha_(alpha) {
    const std::size_t width = std::size_t(plan.source->Width());
    if (plan.kind == RowKind::Rgba) row_.resize(width * 4);
    if (plan.kind == RowKind::PaletteIndex || plan.kind == RowKind::Gray8) row_.resize(width);
    if (plan.kind == RowKind::Gray16) row_.resize(width * 2);
    if (plan.kind == RowKind::Rgba16) row_.resize(width * 8);
    if (plan.kind == RowKind::GrayAlpha16) row_.resize(width * 4);
  }

  const std::uint8_t* MakeRow(int y) {
    const ImageBuffer& source = *plan_.source;
    const std::uint8_t* src = source.Scanline(y);
    const int width = source.Width();
    switch (plan_.kind) {
      case RowKind::Gray1:
      case RowKind::Rgb:
      case RowKind::Rgb16: return src;
      case RowKind::Rgba16: return WithAlpha16(y, src, width, 6);
      case RowKind::GrayAlpha16: return WithAlpha16(y, src, width, 2);
      case RowKind::Gray16:
        if (source.PixelFormat() == image::pf16g) return src;
        for (int x = 0; x < width; ++x) {
          row_[2 * std::size_t(x)] = 0;  // little-endian in memory, swapped by libpng
          row_[2 * std::size_t(x) + 1] = GrayLevel(src, x);
        }
        return row_.data();
      case RowKind::Gray8:
        if (source.PixelFormat() == image::pf8g) return src;
        for (int x = 0; x < width; ++x) row_[std::size_t(x)] = GrayLevel(src, x);
        return row_.data();
      case RowKind::Rgba:
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = row_.data() + 4 * std::size_t(x);
          p[0] = src[3 * x];
          p[1] = src[3 * x + 1];
          p[2] = src[3 * x + 2];
          p[3] = AlphaAt(y, x);
        }
        return row_.data();
      case RowKind::PaletteIndex: return IndexRow(y, src, width);
    }
    return src;
  }

 private:
  std::uint8_t AlphaAt(int y, int x) const { return MaskAlpha(*alpha_, x, y); }

  std::uint8_t GrayLevel(const std::uint8_t* src, int x) const {
    switch (plan_.source->PixelFormat()) {
      case image::pf8g: return src[x];
      case image::pf16g: return src[2 * x + 1];
      default: {
        // The quantizer's grey ramp entry: its level, not its position.
        const BgrTriple c = PixelAt(*plan_.source, src, x);
        return plan_.quantized[std::size_t(plan_.quantizer->ColorIndex(c))].r;
      }
    }
  }

  // 16-bit samples (little-endian, as libpng swaps them) followed by the
  // 8-bit alpha widened to 16 bits.
  const std::uint8_t* WithAlpha16(int y, const std::uint8_t* src, int width, std::size_t sampleBytes) {
    const std::size_t pixelBytes = sampleBytes + 2;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = row_.data() + pixelBytes * std::size_t(x);
      std::memcpy(p, src + sampleBytes * std::size_t(x), sampleBytes);
      p[sampleBytes] = p[sampleBytes + 1] = AlphaAt(y, x);
    }
    return row_.data();
  }

  const std::uint8_t* IndexRow(int y, const std::uint8_t* src, int width) {
    const ImageBuffer& source = *plan_.source;
    if (plan_.twoColours) {
      for (int x = 0; x < width; ++x) row_[std::size_t(x)] = PixelAt(source, src, x) == (*plan_.twoColours)[0] ? 0 : 1;
      return row_.data();
    }
    if (!plan_.transparency && source.PixelFormat() == image::pf8p) return src;
    for (int x = 0; x < width; ++x) {
      const int a = plan_.transparency ? AlphaAt(y, x) : 255;
      if (a == 0) {
        row_[std::size_t(x)] = 0;
        continue;
      }
      const int index = plan_.quantizer->ColorIndex(PixelAt(source, src, x));
      const int level = a == 255 ? 255 : AlphaLevel(a, plan_.alphaStep);
      if (level == 255) {
        row_[std::size_t(x)] = std::uint8_t(index + (plan_.transparency ? 1 : 0));
        continue;
      }
      row_[std::size_t(x)] =
          std::uint8_t(plan_.translucentEntry[std::size_t(index) * 256 + std::size_t(level)]);
    }
    return row_.data();
  }

  const Plan& plan_;
  const image::ImageMask* alpha_;
  std::vector<std::uint8_t> row_;
};

void FailFromLibrary(const CallContext& context, image::Progress& progress) {
  if (context.shortWrite)
    progress.Fail(ErrorKind::Io, "Error on creating PNG: the file could not be written");
  else
    progress.Fail(ErrorKind::Unsupported, std::string("Error on creating PNG: ") + context.message);
}

// Writes a width x height PNG as `plan` says, its rows from `rows`, its
// other chunks from the record.
void WriteFile(image::Stream& stream, Plan& plan, int width, int height, const image::IOParams& params,
               const image::RowSupplier& rows, image::Progress& progress) {
  CallContext context;
  context.stream = &stream;
  WriteHandle handle(context);
  if (!handle.Valid()) {
    progress.Fail(ErrorKind::Unsupported, "Error on creating PNG");
    return;
  }
  png_structp png = handle.Png();
  png_set_write_fn(png, &context, WriteData, FlushData);

  std::vector<std::string> keys, values;
  const std::size_t textCount = std::min(params.PngTextKeys.size(), params.PngTextValues.size());
  for (std::size_t i = 0; i < textCount; ++i) {
    // The XMP packet has its own chunk below, written only when there is one.
    if (!UsableKeyword(params.PngTextKeys[i]) || params.PngTextKeys[i] == kXmpKeyword) continue;
    keys.push_back(params.PngTextKeys[i]);
    values.push_back(params.PngTextValues[i]);
  }
  std::vector<png_text> texts(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[i].key = keys[i].data();
    texts[i].text = values[i].data();
    texts[i].text_length = values[i].size();
  }
  std::string xmpKey = kXmpKeyword, xmp = params.XmpPacket, noLanguage;
  if (!xmp.empty()) {
    png_text chunk{};
    chunk.compression = PNG_ITXT_COMPRESSION_NONE;
    chunk.key = xmpKey.data();
    chunk.text = xmp.data();
    chunk.itxt_length = xmp.size();
    chunk.lang = noLanguage.data();
    chunk.lang_key = noLanguage.data();
    texts.push_back(chunk);
  }
  std::vector<std::uint8_t> exif = metadata::ExifTiffToCarry(params);
  HeaderChunks header;
  header.width = png_uint_32(width);
  header.height = png_uint_32(height);
  header.depth = plan.depth;
  header.colorType = plan.colorType;
  header.interlaced = params.PngInterlaced;
  header.hasPhys = params.DpiX() > 0 && params.DpiY() > 0;
  header.ppmX = PixelsPerMetre(params.DpiX());
  header.ppmY = PixelsPerMetre(params.DpiY());
  header.filterFlags = FilterFlags(params.PngFilter);
  header.level = std::clamp(params.PngCompression, 0, 9);
  header.palette = plan.palette.data();
  header.paletteCount = int(plan.palette.size());
  // tRNS may stop after the last entry that is not opaque.
  while (!plan.trans.empty() && plan.trans.back() == 255) plan.trans.pop_back();
  header.trans = plan.trans.data();
  header.transCount = int(plan.trans.size());
  header.background = BackgroundChunk(plan, params.PngBackground);
  header.texts = texts.data();
  header.textCount = int(texts.size());
  if (const auto profile = params.IccProfile.Bytes(); ProfileFits(profile, plan.colorType)) {
    header.icc = profile.data();
    header.iccLength = png_uint_32(profile.size());
    // A PNG source's label is kept; others get a plain one.
    header.iccName = params.IccProfile.Name().empty() ? "ICC profile" : params.IccProfile.Name().c_str();
  }
  if (!exif.empty() && exif.size() <= 0x7FFFFFFF) {
    header.exif = exif.data();
    header.exifLength = png_uint_32(exif.size());
  }
  header.bgr = plan.kind == RowKind::Rgb || plan.kind == RowKind::Rgba;
  header.swap16 = Swapped16(plan.kind);
  header.packing = plan.kind == RowKind::PaletteIndex && plan.depth < 8;

  const int passes = GuardedWriteHeader(png, handle.Info(), &header);
  if (passes == 0) return FailFromLibrary(context, progress);
  progress.perRow = 100.0 / (double(height) * passes);
  progress.lastPercent = -1;
  long long done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = rows(y);
      if (row == nullptr) {
        progress.Fail(ErrorKind::Corrupt, "Error on creating PNG: row " + std::to_string(y) + " never came");
        return;
      }
      if (!GuardedWriteRow(png, row)) return FailFromLibrary(context, progress);
      progress.ReportRow(++done);
      if (progress.Aborting()) return;
    }
  }
  if (!GuardedWriteEnd(png, handle.Info())) FailFromLibrary(context, progress);
}

}  // namespace

void WritePng(image::Stream& stream, const ImageBuffer& image, const image::IOParams& params,
              const image::ImageMask* alpha, image::Progress& progress) {
  if (image.IsEmpty()) {
    progress.Fail(ErrorKind::Corrupt, "no picture to save");
    return;
  }
  const bool transparency = alpha != nullptr && !alpha->IsEmpty() && !alpha->allOpaque &&
                            alpha->Width() == image.Width() && alpha->Height() == image.Height();
  Plan plan;
  if (!MakePlan(plan, image, params, transparency ? alpha : nullptr)) {
    progress.Fail(ErrorKind::TooLarge, "Error on creating PNG: not enough memory to convert the picture");
    return;
  }
  PlannedRows rows(plan, transparency ? alpha : nullptr);
  WriteFile(stream, plan, plan.source->Width(), plan.source->Height(), params,
            [&rows](int y) { return rows.MakeRow(y); }, progress);
}

bool WritesRowsOf(const image::IOParams& params) { return params.SamplesPerPixel != 1 && !params.PngInterlaced; }

void WritePngRows(image::Stream& stream, int width, int height, const image::RowSupplier& rows,
                  image::IOParams& params, image::Progress& progress) {
  // One sample a pixel is a palette or grey chosen over the whole picture,
  // and Adam7 passes go over every row seven times.
  if (!WritesRowsOf(params)) {
    progress.Fail(ErrorKind::Unsupported, "Error on creating PNG: this layout is written from the whole picture");
    return;
  }
  Plan plan;  // 8-bit RGB, as a 24-bit picture without transparency is planned
  WriteFile(stream, plan, width, height, params, rows, progress);
}

void SavePng(image::Stream& stream, ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  image::ImageMask mask;
  if (const ImageBuffer* alpha = image.AlphaChannelIfAny()) alpha->MaskFromAlpha(mask);
  WritePng(stream, image, params, mask.IsEmpty() ? nullptr : &mask, progress);
}

}  // namespace lumastamp::formats::png
