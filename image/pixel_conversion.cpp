// Conversion of a whole picture between pixel formats, row by row.
//
// Every pair without a rule of its own goes through blue-green-red: a source
// row is turned into blue-green-red bytes and those into the target format.
// That happens on short runs of pixels, so no intermediate picture and no
// full-width scratch row is ever needed, whatever the width.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "image/colour.h"
#include "image/image_buffer.h"
#include "platform/colors.h"

namespace lumastamp::image {

namespace {

// Pixels converted at a time. A multiple of 8 so that runs of a 1-bit row
// start on a byte boundary.
constexpr int kRunPixels = 2048;

// The standard ordered-dither matrix, indexed [x mod 8][y mod 8].
constexpr std::uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

using Palette256 = std::array<BgrTriple, 256>;

int Grey(const std::uint8_t* bgr) { return platform::GreyOf(bgr[2], bgr[1], bgr[0]); }

std::uint16_t LoadU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void StoreU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

void StoreU16LE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

// Floats come from files too: NaN and out-of-range values must not turn
// into undefined integer conversions.
std::uint8_t FloatToByte(float value) {
  const double scaled = double(value) * 255.0;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 255.0) return 255;
  return std::uint8_t(scaled);  // truncation toward zero
}

std::int8_t TruncToSignedByte(double v) {
  const double t = std::trunc(v);
  if (!(t > -128.0)) return -128;
  if (t > 127.0) return 127;
  return std::int8_t(t);
}

// ------------------------------------------------------------ CIE L*a*b*

// Linearised sRGB channel for each byte value, computed once.
const std::array<double, 256>& LinearTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      t[std::size_t(i)] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

void BgrToLab(const std::uint8_t* bgr, std::uint8_t* lab) {
  const auto& lin = LinearTable();
  const double r = lin[bgr[2]], g = lin[bgr[1]], b = lin[bgr[0]];
  const double x = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  const double lStar = y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * y;
  lab[0] = std::uint8_t(std::clamp(std::trunc(lStar * 255.0 / 100.0), 0.0, 255.0));
  lab[1] = std::uint8_t(TruncToSignedByte(500.0 * (fx - fy)));
  lab[2] = std::uint8_t(TruncToSignedByte(200.0 * (fy - fz)));
}

double LabFInverse(double t) {
  const double cube = t * t * t;
  return cube > 0.008856 ? cube : (t - 16.0 / 116.0) / 7.787;
}

std::uint8_t LinearToByte(double v) {
  const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return std::uint8_t(std::clamp(std::nearbyint(s * 255.0), 0.0, 255.0));
}

}  // namespace

void LabToBgr(double lStar, double aStar, double bStar, std::uint8_t* bgr) {
  const double fy = (lStar + 16.0) / 116.0;
  const double fx = fy + aStar / 500.0;
  const double fz = fy - bStar / 200.0;
  const double x = LabFInverse(fx) * 0.95047;
  const double y = LabFInverse(fy);
  const double z = LabFInverse(fz) * 1.08883;
  bgr[2] = LinearToByte(3.2406 * x - 1.5372 * y - 0.4986 * z);
  bgr[1] = LinearToByte(-0.9689 * x + 1.8758 * y + 0.0415 * z);
  bgr[0] = LinearToByte(0.0557 * x - 0.2040 * y + 1.0570 * z);
}

void LabToBgr(const std::uint8_t* lab, std::uint8_t* bgr) {
  LabToBgr(lab[0] * 100.0 / 255.0, std::int8_t(lab[1]), std::int8_t(lab[2]), bgr);
}

namespace {

// ------------------------------------------------------------ source -> blue-green-red

// Blue-green-red bytes of the eight pixels of each 1-bit byte, so that a
// bilevel row unpacks a byte at a time.
using BilevelRun = std::array<std::uint8_t, 24>;
const std::array<BilevelRun, 256>& BilevelTable() {
  static const std::array<BilevelRun, 256> table = [] {
    std::array<BilevelRun, 256> t{};
    for (int byte = 0; byte < 256; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        const std::uint8_t v = (byte >> (7 - bit)) & 1 ? 255 : 0;
        for (int c = 0; c < 3; ++c) t[std::size_t(byte)][std::size_t(3 * bit + c)] = v;
      }
    return t;
  }();
  return table;
}

// Turns runs of a source row into blue-green-red bytes. A pf24RGB source is
// handed out as it is, without copying.
class BgrReader {
 public:
  explicit BgrReader(const ImageBuffer& source) : format_(source.PixelFormat()) {
    if (format_ == pf8p)
      for (int i = 0; i < 256; ++i) palette_[std::size_t(i)] = source.PaletteEntry(i);
    if (format_ != pf24RGB) run_.resize(std::size_t(kRunPixels) * 3);
  }

  const std::uint8_t* Read(const std::uint8_t* row, int x0, int count) {
    if (format_ == pf24RGB) return row + std::int64_t(x0) * 3;
    ReadInto(row, x0, count, run_.data());
    return run_.data();
  }

  // Writes `count` pixels from pixel x0 (a multiple of 8) on as blue-green-red.
  void ReadInto(const std::uint8_t* row, std::int64_t x0, int count, std::uint8_t* out) const {
    switch (format_) {
      case pf1g: ReadBilevel(row + x0 / 8, count, out); break;
      case pf8p:
        Each(count, out, [&](int i, std::uint8_t* o) {
          const BgrTriple& c = palette_[row[x0 + i]];
          o[0] = c.b;
          o[1] = c.g;
          o[2] = c.r;
        });
        break;
      case pf8g: Each(count, out, [&](int i, std::uint8_t* o) { o[0] = o[1] = o[2] = row[x0 + i]; }); break;
      case pf16g:  // the high byte
        Each(count, out, [&](int i, std::uint8_t* o) { o[0] = o[1] = o[2] = row[2 * (x0 + i) + 1]; });
        break;
      case pf32f:
        Each(count, out, [&](int i, std::uint8_t* o) {
          float v;
          std::memcpy(&v, row + 4 * (x0 + i), 4);
          o[0] = o[1] = o[2] = FloatToByte(v);
        });
        break;
      case pfCMYK:
        // Stored bytes are 255 minus the ink, so the product gives the colour.
        Each(count, out, [&](int i, std::uint8_t* o) {
          const std::uint8_t* p = row + 4 * (x0 + i);
          const int k = p[3];
          o[2] = std::uint8_t(p[0] * k / 255);
          o[1] = std::uint8_t(p[1] * k / 255);
          o[0] = std::uint8_t(p[2] * k / 255);
        });
        break;
      case pfRGB48:
        Each(count, out, [&](int i, std::uint8_t* o) {
          const std::uint8_t* p = row + 6 * (x0 + i);
          o[2] = std::uint8_t(LoadU16(p) >> 8);
          o[1] = std::uint8_t(LoadU16(p + 2) >> 8);
          o[0] = std::uint8_t(LoadU16(p + 4) >> 8);
        });
        break;
      case pfCIELab: Each(count, out, [&](int i, std::uint8_t* o) { LabToBgr(row + 3 * (x0 + i), o); }); break;
      case pf32RGB: Each(count, out, [&](int i, std::uint8_t* o) { std::memcpy(o, row + 4 * (x0 + i), 3); }); break;
      case pf24RGB: std::memcpy(out, row + 3 * x0, std::size_t(count) * 3); break;
      case pfNull: std::memset(out, 0, std::size_t(count) * 3); break;
    }
  }

 private:
  template <class Fn>
  static void Each(int count, std::uint8_t* out, Fn&& fn) {
    for (int i = 0; i < count; ++i, out += 3) fn(i, out);
  }

  static void ReadBilevel(const std::uint8_t* bytes, int count, std::uint8_t* out) {
    const auto& table = BilevelTable();
    const int whole = count / 8;
    for (int i = 0; i < whole; ++i, out += 24) std::memcpy(out, table[bytes[i]].data(), 24);
    if (count % 8) std::memcpy(out, table[bytes[whole]].data(), std::size_t(count % 8) * 3);
  }

  PixelFormatCode format_;
  Palette256 palette_{};
  std::vector<std::uint8_t> run_;
};

// ------------------------------------------------------------ blue-green-red -> target

// Writes `count` pixels starting at pixel x0 of a target row. pf1g and pf8p
// have their own paths (they need the picture or the row position).
void WriteFromBgr(PixelFormatCode format, const std::uint8_t* bgr, int count, std::uint8_t* row, std::int64_t x0) {
  switch (format) {
    case pf8g: {
      std::uint8_t* out = row + x0;
      for (int i = 0; i < count; ++i, bgr += 3) out[i] = std::uint8_t(Grey(bgr));
      break;
    }
    case pf16g: {
      std::uint8_t* out = row + 2 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 2) {
        const std::int64_t v = (54484LL * bgr[2] + 183241LL * bgr[1] + 19275LL * bgr[0]) / 1000;
        StoreU16LE(out, std::uint32_t(v));
      }
      break;
    }
    case pf24RGB: std::memcpy(row + 3 * x0, bgr, std::size_t(count) * 3); break;
    case pf32f: {
      std::uint8_t* out = row + 4 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 4) {
        const float v = float((0.2126 * bgr[2] + 0.7152 * bgr[1] + 0.0722 * bgr[0]) / 255.0);
        std::memcpy(out, &v, 4);
      }
      break;
    }
    case pfCMYK: {
      std::uint8_t* out = row + 4 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 4) {
        const int r = bgr[2], g = bgr[1], b = bgr[0];
        const int k = std::max({r, g, b, 1});
        out[0] = std::uint8_t(r * 255 / k);
        out[1] = std::uint8_t(g * 255 / k);
        out[2] = std::uint8_t(b * 255 / k);
        out[3] = std::uint8_t(k);
      }
      break;
    }
    case pfRGB48: {
      std::uint8_t* out = row + 6 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 6) {
        StoreU16(out, std::uint16_t(bgr[2] * 257));
        StoreU16(out + 2, std::uint16_t(bgr[1] * 257));
        StoreU16(out + 4, std::uint16_t(bgr[0] * 257));
      }
      break;
    }
    case pfCIELab: {
      std::uint8_t* out = row + 3 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 3) BgrToLab(bgr, out);
      break;
    }
    case pf32RGB: {
      std::uint8_t* out = row + 4 * x0;
      for (int i = 0; i < count; ++i, bgr += 3, out += 4) {
        std::memcpy(out, bgr, 3);
        out[3] = 255;
      }
      break;
    }
    case pf1g:
    case pf8p:
    case pfNull: break;
  }
}

// ------------------------------------------------------------ helpers over whole pictures

// Bytes of a row that carry pixels; the rest is alignment padding.
std::int64_t UsedRowBytes(const ImageBuffer& buffer) {
  return (std::int64_t(buffer.Width()) * buffer.BitCount() + 7) / 8;
}

// Padding is cleared so that writers copying whole rows produce the same
// bytes every time.
void ClearPadding(std::uint8_t* row, std::int64_t used, std::int64_t rowSize) {
  if (rowSize > used) std::memset(row + used, 0, std::size_t(rowSize - used));
}

template <class Fn>
void ForEachRun(int width, Fn&& fn) {
  for (int x0 = 0; x0 < width; x0 += kRunPixels) fn(x0, std::min(kRunPixels, width - x0));
}

void CopyRows(const ImageBuffer& source, ImageBuffer& target) {
  const std::int64_t bytes = std::min(source.RowSize(), target.RowSize());
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    std::uint8_t* row = target.Scanline(y);
    std::memcpy(row, source.Scanline(y), std::size_t(bytes));
    ClearPadding(row, std::min(used, bytes), target.RowSize());
  }
  source.CopyPaletteTo(target);
}

void ConvertThroughBgr(const ImageBuffer& source, ImageBuffer& target) {
  BgrReader reader(source);
  const PixelFormatCode to = target.PixelFormat();
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    ForEachRun(target.Width(), [&](int x0, int count) {
      if (to == pf24RGB)
        reader.ReadInto(in, x0, count, out + std::int64_t(x0) * 3);
      else
        WriteFromBgr(to, reader.Read(in, x0, count), count, out, x0);
    });
    ClearPadding(out, used, target.RowSize());
  }
}

// 16-bit samples keep their precision: the grey is weighed on them directly.
void ConvertRgb48ToGrey16(const ImageBuffer& source, ImageBuffer& target) {
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < target.Width(); ++x, in += 6, out += 2) {
      const std::int64_t v = (212LL * LoadU16(in) + 713LL * LoadU16(in + 2) + 75LL * LoadU16(in + 4)) / 1000;
      StoreU16LE(out, std::uint32_t(v));
    }
    ClearPadding(target.Scanline(y), used, target.RowSize());
  }
}

// Mean-grey threshold: channel means are taken per row first (integer
// division by the width), then averaged over the rows.
int MeanGreyThreshold(const ImageBuffer& source) {
  BgrReader reader(source);
  const int width = source.Width();
  std::int64_t meanSum[3] = {0, 0, 0};
  for (int y = 0; y < source.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::int64_t rowSum[3] = {0, 0, 0};
    ForEachRun(width, [&](int x0, int count) {
      const std::uint8_t* bgr = reader.Read(in, x0, count);
      for (int i = 0; i < count; ++i, bgr += 3) {
        rowSum[0] += bgr[0];
        rowSum[1] += bgr[1];
        rowSum[2] += bgr[2];
      }
    });
    for (int c = 0; c < 3; ++c) meanSum[c] += rowSum[c] / width;
  }
  const std::int64_t b = meanSum[0] / source.Height(), g = meanSum[1] / source.Height(),
                     r = meanSum[2] / source.Height();
  return int((21 * r + 71 * g + 8 * b) / 100);
}

void ConvertToBilevel(const ImageBuffer& source, ImageBuffer& target, int ditherMethod) {
  const bool ordered = ditherMethod == 0;
  const int threshold = ordered ? 0 : MeanGreyThreshold(source);
  BgrReader reader(source);
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    ForEachRun(target.Width(), [&](int x0, int count) {
      const std::uint8_t* bgr = reader.Read(in, x0, count);
      std::uint8_t* bytes = out + x0 / 8;
      unsigned acc = 0;
      for (int i = 0; i < count; ++i, bgr += 3) {
        const int grey = Grey(bgr);
        // x0 is a multiple of 8, so i mod 8 is the column mod 8.
        const bool white = ordered ? kBayer[i & 7][y & 7] < grey / 4 : grey >= threshold;
        acc = (acc << 1) | unsigned(white);
        if ((i & 7) == 7) {
          bytes[i >> 3] = std::uint8_t(acc);
          acc = 0;
        }
      }
      if (count & 7) bytes[count >> 3] = std::uint8_t(acc << (8 - (count & 7)));
    });
    ClearPadding(out, used, target.RowSize());
  }
}

void ConvertBilevelToPalette(const ImageBuffer& source, ImageBuffer& target) {
  target.SetPaletteEntry(0, BgrTriple{0, 0, 0});
  target.SetPaletteEntry(1, BgrTriple{255, 255, 255});
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < target.Width(); ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
    ClearPadding(out, used, target.RowSize());
  }
}

// Used only while no quantizer is installed (library-only builds, tests of
// this layer): a fixed 3-3-2 palette, each pixel mapped to its nearest level.
// Deterministic and cheap; it ignores PaletteUsed.
void ReduceToFixedPalette(const ImageBuffer& bgrSource, ImageBuffer& target) {
  for (int i = 0; i < 256; ++i)
    target.SetPaletteEntry(i, BgrTriple{std::uint8_t((i & 3) * 255 / 3), std::uint8_t(((i >> 2) & 7) * 255 / 7),
                                        std::uint8_t((i >> 5) * 255 / 7)});
  const std::int64_t used = UsedRowBytes(target);
  for (int y = 0; y < target.Height(); ++y) {
    const std::uint8_t* in = bgrSource.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < target.Width(); ++x, in += 3) {
      const int r = (in[2] * 7 + 127) / 255, g = (in[1] * 7 + 127) / 255, b = (in[0] * 3 + 127) / 255;
      out[x] = std::uint8_t((r << 5) | (g << 2) | b);
    }
    ClearPadding(out, used, target.RowSize());
  }
}

// The quantizer needs the whole picture twice (palette, then mapping), so a
// source in another format is first converted into a blue-green-red copy.
bool ConvertToPalette(const ImageBuffer& source, ImageBuffer& target) {
  ImageBuffer bgrCopy;
  const ImageBuffer* bgr = &source;
  if (source.PixelFormat() != pf24RGB) {
    if (!ConvertImage(source, bgrCopy, pf24RGB)) return false;
    bgr = &bgrCopy;
  }
  if (!target.Allocate(source.Width(), source.Height(), pf8p)) return false;
  if (const PaletteReducer reducer = GetPaletteReducer()) {
    reducer(*bgr, target, std::clamp(source.PaletteUsed(), 1, 256));
  } else {
    ReduceToFixedPalette(*bgr, target);
  }
  return target.PixelFormat() == pf8p && target.Width() == source.Width() && target.Height() == source.Height();
}

bool ConvertAllocated(const ImageBuffer& source, ImageBuffer& target) {
  const PixelFormatCode from = source.PixelFormat();
  // The target's format is read back: a platform bitmap stores pf16g as pf8g.
  const PixelFormatCode to = target.PixelFormat();
  if (from == to) {
    CopyRows(source, target);
  } else if (to == pf1g) {
    ConvertToBilevel(source, target, source.DitherMethod());
  } else if (to == pf8p) {
    if (from != pf1g) return false;
    ConvertBilevelToPalette(source, target);
  } else if (from == pfRGB48 && to == pf16g) {
    ConvertRgb48ToGrey16(source, target);
  } else {
    ConvertThroughBgr(source, target);
  }
  return true;
}

}  // namespace

bool ConvertImage(const ImageBuffer& source, ImageBuffer& target, PixelFormatCode format) {
  if (&source == &target) {
    target.SetPixelFormat(format);
    return target.PixelFormat() == format;
  }
  if (source.IsEmpty() || format == pfNull || !IsValidPixelFormat(format)) return false;
  try {
    // A reused target starts afresh: no stale palette or alpha channel.
    target.MarkForReallocation();
    target.SetDitherMethod(source.DitherMethod());
    target.SetPaletteUsed(source.PaletteUsed());
    const PixelFormatCode from = source.PixelFormat();
    if (format == pf8p && from != pf8p && from != pf1g) return ConvertToPalette(source, target);
    if (!target.Allocate(source.Width(), source.Height(), format)) return false;
    return ConvertAllocated(source, target);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// The platform bitmap converts only between the formats it draws with;
// everything else leaves it for memory first.
bool ConvertsInPlatformBitmap(PixelFormatCode from, PixelFormatCode to) {
  return (from == pf1g && to == pf24RGB) || (from == pf24RGB && to == pf1g) || (from == pf24RGB && to == pf8g);
}

}  // namespace

void ImageBuffer::SetPixelFormat(PixelFormatCode format) {
  if (IsEmpty() || format == PixelFormat() || format == pfNull || !IsValidPixelFormat(format)) return;
  if (Location() == locPlatformBitmap && !ConvertsInPlatformBitmap(PixelFormat(), format)) {
    if (!SetLocation(locMemory)) return;
  }
  ImageBuffer converted;
  converted.location_ = Location();
  converted.rowAlignment_ = rowAlignment_;
  // When the new format cannot be allocated the picture stays as it was:
  // an empty buffer would only move the failure somewhere less obvious.
  if (!ConvertImage(*this, converted, format)) return;
  std::unique_ptr<ImageBuffer> alpha = std::move(alpha_);
  converted.MoveTo(*this);
  alpha_ = std::move(alpha);
}

}  // namespace lumastamp::image
