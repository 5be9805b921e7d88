// The writer: every depth read back by Pillow, the row encoders, palettes,
// and what an interrupted or impossible save leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/bmp/bmp_layout.h"
#include "formats/bmp/bmp_test_support.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/stream.h"

namespace lumastamp::formats::bmp::testing {
namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;
using Rgb = std::array<std::uint8_t, 3>;

// Bitmap rows are padded to a multiple of 4 bytes, so 37 pixels give padded rows at every depth:
// 111 bytes become 112 at 24 bits, and 37 bits become 8 bytes at 1 bit.
constexpr int kWidth = 37;  // odd: exercises row padding and a half-filled last nibble
// The writer reports progress once per row, so a complete save of this picture yields 11 reports.
constexpr int kHeight = 11;

// Twelve colours in blue, green, red order; twelve fit in a 4-bit palette of 16, so the 4-bit and
// 8-bit cases can store each colour exactly.
const BgrTriple kTwelve[12] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                               {255, 0, 0},   {0, 255, 255},   {255, 0, 255}, {255, 255, 0},
                               {64, 128, 192}, {10, 20, 30},   {200, 100, 50}, {128, 128, 128}};

// Runs of five equal pixels on the left, a new colour at every pixel on the
// right: both encoder paths get used.
int PatternIndex(int x, int y) { return (x < 20 ? x / 5 + y : x * 7 + y) % 12; }

// A 24-bit picture of the PatternIndex colours; in memory each pixel holds blue, then green, then
// red.
std::unique_ptr<ImageBuffer> TwelveColours() {
  auto im = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const BgrTriple c = kTwelve[PatternIndex(x, y)];
      std::uint8_t* p = im->Scanline(y) + 3 * x;
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
  return im;
}

// The same picture as palette indices, with the colours far apart in the palette.
std::unique_ptr<ImageBuffer> TwelveIndexed(int stride) {
  // Every one of the 256 entries starts as the filler grey 7,7,7, which no pixel uses; the twelve
  // colours then go to 0, stride, 2*stride and so on, so stride 20 gives indices up to 11*20 =
  // 220.
  auto im = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf8p);
  for (int i = 0; i < 256; ++i) im->SetPaletteEntry(i, BgrTriple{7, 7, 7});
  for (int i = 0; i < 12; ++i) im->SetPaletteEntry(i * stride, kTwelve[i]);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) im->Scanline(y)[x] = std::uint8_t(PatternIndex(x, y) * stride);
  return im;
}

// Far more distinct colours than any palette holds, for the 24 and 32-bit cases; red is x*y cut to
// a byte, so 36*10 = 360 wraps to 104.
std::unique_ptr<ImageBuffer> Gradient() {
  auto im = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = im->Scanline(y) + 3 * x;
      p[0] = std::uint8_t(x * 7), p[1] = std::uint8_t(y * 23), p[2] = std::uint8_t(x * y);
    }
  return im;
}

// Alpha goes from 0 to 36*6+10 = 226 with no wrap, so almost every stored value differs from the
// 255 written when alpha is not kept.
std::unique_ptr<ImageBuffer> WithAlpha(std::unique_ptr<ImageBuffer> im) {
  ImageBuffer& alpha = im->AlphaChannel();
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) alpha.Scanline(y)[x] = std::uint8_t(x * 6 + y);
  return im;
}

// A 1-bit picture packed with the leftmost pixel in the top bit, in bands of three pixels that
// change phase on every row.
std::unique_ptr<ImageBuffer> Checkerboard() {
  auto im = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf1g);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = im->Scanline(y);
    // The bits are set only by OR below, so the whole row, including the padding bits after pixel
    // 37, must start at zero.
    std::fill(row, row + im->RowSize(), std::uint8_t(0));
    for (int x = 0; x < kWidth; ++x)
      if ((x / 3 + y) % 2) row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
  }
  return im;
}

// Yellow first, dark blue second: the darker must still become index 0.
std::unique_ptr<ImageBuffer> TwoColours() {
  // Pixel (0,0) is yellow, so a palette built in order of first occurrence would put yellow at
  // index 0; TwoColoursKeepDarkerAsIndexZero checks that it does not.
  auto im = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Yellow only where (x + 2y) is a multiple of 5, which is one pixel in five; the rest is
      // dark blue.
      const BgrTriple c = (x + 2 * y) % 5 ? BgrTriple{128, 0, 0} : BgrTriple{0, 255, 255};
      std::uint8_t* p = im->Scanline(y) + 3 * x;
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
  return im;
}

// Everything one WriteBmp call leaves behind: the bytes, the parameters as the writer completed
// them (palette and its size), and the outcome.
struct Written {
  std::vector<std::uint8_t> bytes;
  image::IOParams params;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
  std::vector<int> reports;
};

// The version and compression codes are passed as they are; kRoundTrips shows which header each
// version yields. The two resolutions differ so that swapped X and Y fields would show: 300 dpi is
// 11811 pixels per metre and 72 dpi is 2835.
Written Write(ImageBuffer& im, int bitsPerSample, int samplesPerPixel, int version, int compression,
              bool storeAlpha = false, std::function<bool(int)> stopAt = {}) {
  Written w;
  w.params.BitsPerSample = bitsPerSample;
  w.params.SamplesPerPixel = samplesPerPixel;
  w.params.BmpVersion = std::uint8_t(version);
  w.params.BmpCompression = std::uint8_t(compression);
  w.params.SetDpiX(300);
  w.params.SetDpiY(72);
  image::Progress progress(w.aborting);
  // The callback records each percentage and sets w.aborting itself once stopAt asks to stop; this
  // is how the cancel test cuts a save short.
  progress.callback = [&](int percent) {
    w.reports.push_back(percent);
    if (stopAt && stopAt(percent)) w.aborting = true;
  };
  image::MemoryStream stream;
  WriteBmp(stream, im, w.params, progress, storeAlpha);
  w.error = progress.Error();
  w.message = progress.Message();
  // The bytes are taken even after a failure, so the tests can inspect what an interrupted save
  // left in the stream.
  w.bytes = stream.TakeBytes();
  return w;
}

// One round-trip case: what is requested of the writer, then what the header must contain.
struct RoundTrip {
  const char* name;
  std::function<std::unique_ptr<ImageBuffer>()> source;
  int bitsPerSample, samplesPerPixel, version, compression;
  bool storeAlpha;
  int fileBits;               // bits per pixel in the header
  // As the BMP format numbers it: 0 for no compression, 1 for RLE8, 2 for RLE4.
  std::uint32_t compressionField;
  std::uint32_t headerSize;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const RoundTrip& c) { return os << c.name; }

// Version 1 or 0 gives the 40-byte header, 2 the 12-byte core header and 3 a 64-byte header. A
// request for compression 1 is stored as 1 at 8 bits and as 2 at 4 bits.
const RoundTrip kRoundTrips[] = {
    {"mono_1bit", Checkerboard, 1, 1, 1, 0, false, 1, 0, 40},
    {"two_colours_1bit", TwoColours, 1, 1, 1, 0, false, 1, 0, 40},
    {"rgb_4bit", TwelveColours, 4, 1, 1, 0, false, 4, 0, 40},
    {"rgb_4bit_rle", TwelveColours, 4, 1, 1, 1, false, 4, 2, 40},
    {"rgb_8bit", TwelveColours, 8, 1, 1, 0, false, 8, 0, 40},
    {"rgb_8bit_rle", TwelveColours, 8, 1, 1, 1, false, 8, 1, 40},
    {"indexed_8bit_rle", [] { return TwelveIndexed(20); }, 8, 1, 1, 1, false, 8, 1, 40},
    {"indexed_4bit", [] { return TwelveIndexed(1); }, 4, 1, 1, 0, false, 4, 0, 40},
    // Indices up to 220 do not fit 4 bits: the colours are reduced instead.
    {"indexed_wide_4bit_rle", [] { return TwelveIndexed(20); }, 4, 1, 1, 1, false, 4, 2, 40},
    // The core header has no compression field: rows go out uncompressed.
    {"core_8bit_rle_requested", TwelveColours, 8, 1, 2, 1, false, 8, 0, 12},
    {"core_4bit", TwelveColours, 4, 1, 2, 0, false, 4, 0, 12},
    {"long_header_8bit", TwelveColours, 8, 1, 3, 0, false, 8, 0, 64},
    {"other_header_kind_24bit", Gradient, 8, 3, 0, 0, false, 24, 0, 40},
    {"rgb_24bit", Gradient, 8, 3, 1, 0, false, 24, 0, 40},
    {"core_24bit", Gradient, 8, 3, 2, 0, false, 24, 0, 12},
    {"rgb_32bit_alpha", [] { return WithAlpha(Gradient()); }, 8, 3, 1, 0, true, 32, 0, 40},
    {"rgb_32bit_alpha_not_stored", [] { return WithAlpha(Gradient()); }, 8, 3, 1, 0, false, 32, 0, 40},
    {"indexed_32bit_alpha", [] { return WithAlpha(TwelveIndexed(20)); }, 8, 3, 1, 0, true, 32, 0, 40},
};

class BmpRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Checks the header fields against the request, then decodes the file with an outside decoder and
// compares each pixel with the source.
TEST_P(BmpRoundTripTest, PillowReadsSamePixels) {
  const RoundTrip& c = GetParam();
  std::unique_ptr<ImageBuffer> source = c.source();
  Written w = Write(*source, c.bitsPerSample, c.samplesPerPixel, c.version, c.compression, c.storeAlpha);
  ASSERT_FALSE(w.aborting) << w.message;
  const std::vector<std::uint8_t>& b = w.bytes;
  // 54 bytes are the 14-byte file header plus a 40-byte info header.
  ASSERT_GT(b.size(), 54u);

  // Header fields completed after the pixels.
  EXPECT_EQ(image::GetU32LE(b.data() + 2), b.size());
  const std::uint32_t dataOffset = image::GetU32LE(b.data() + 10);
  EXPECT_EQ(image::GetU32LE(b.data() + 14), c.headerSize);
  const bool core = c.headerSize == 12;
  // A palette is always written at full size for its depth: 2, 16 or 256 entries.
  const int paletteEntries = c.fileBits <= 8 ? 1 << c.fileBits : 0;
  // For example, rgb_8bit gives 14 + 40 + 256*4 = 1078, and core_4bit gives 14 + 12 + 16*3 = 74.
  EXPECT_EQ(dataOffset, 14 + c.headerSize + std::uint32_t(paletteEntries * (core ? 3 : 4)));
  EXPECT_EQ(int(w.params.ColorMapCount()), paletteEntries);
  const std::int64_t rowLength = detail::RowLength(kWidth, c.fileBits);
  if (core) {
    // The core header has 16-bit width, height and planes, so its bit count sits at 14 + 4 + 2 + 2
    // + 2 = 24. It has no compression field, so only the data length is checked.
    EXPECT_EQ(image::GetU16LE(b.data() + 24), c.fileBits);
    EXPECT_EQ(b.size() - dataOffset, std::size_t(rowLength * kHeight));
  } else {
    // In the 40-byte header the bit count is at offset 28, followed by compression, image size,
    // the two resolutions and the number of colours used.
    EXPECT_EQ(image::GetU16LE(b.data() + 28), c.fileBits);
    EXPECT_EQ(image::GetU32LE(b.data() + 30), c.compressionField);
    EXPECT_EQ(image::GetU32LE(b.data() + 34), b.size() - dataOffset);
    EXPECT_EQ(image::GetU32LE(b.data() + 38), 11811u);  // 300 dpi
    EXPECT_EQ(image::GetU32LE(b.data() + 42), 2835u);   // 72 dpi
    EXPECT_EQ(image::GetU32LE(b.data() + 46), std::uint32_t(paletteEntries));
    // Only uncompressed data has a length fixed by the row length; RLE data depends on the pixels.
    if (c.compressionField == 0) { EXPECT_EQ(b.size() - dataOffset, std::size_t(rowLength * kHeight)); }
  }

  const std::string path = TempPath(std::string(c.name) + ".bmp");
  WriteFileBytes(path, b);
  // Pillow 9.4 loses the last pixel of odd-length RLE4 absolute runs.
  const DecodedImage decoded = c.compressionField == 2 ? DecodeWithImageMagick(path) : DecodeWithPillow(path);
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.width, kWidth);
  ASSERT_EQ(decoded.height, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const auto got = decoded.At(x, y);
      // RgbAt looks indexed sources up in their palette, so this one comparison covers indexed and
      // 24-bit sources.
      ASSERT_EQ((Rgb{got[0], got[1], got[2]}), RgbAt(*source, x, y)) << "at " << x << ", " << y;
    }

  if (c.fileBits == 32) {
    // Pillow ignores the fourth byte of these files; check it where it is stored.
    const ImageBuffer* alpha = source->AlphaChannelIfAny();
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Rows are stored bottom-up, so picture row y is file row kHeight-1-y. At 32 bits a row is
        // 37*4 = 148 bytes with no padding, and byte 3 of each pixel is the fourth byte.
        const std::uint8_t stored = b[dataOffset + std::size_t(rowLength) * std::size_t(kHeight - 1 - y) + 4 * x + 3];
        // Where alpha is not stored, the fourth byte must be 255.
        ASSERT_EQ(stored, c.storeAlpha ? alpha->Scanline(y)[x] : 255) << "alpha at " << x << ", " << y;
      }
  }
}

// Each instance is named after its case, for example
// Depths/BmpRoundTripTest.PillowReadsSamePixels/rgb_24bit.
INSTANTIATE_TEST_SUITE_P(Depths, BmpRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return info.param.name; });

// Through the I/O frame: a 32-bit save with alpha and its load by name.
TEST(BmpWrite, FrameSavesAndLoadsAlpha) {
  formats::InitializeFormats();
  const std::string path = TempPath("frame.bmp");
  {
    std::unique_ptr<ImageBuffer> source = WithAlpha(Gradient());
    image::ImageIO io(source.get());
    io.Params().BmpKeepAlpha = true;
    io.SaveToFile(path);
    ASSERT_FALSE(io.Aborting) << io.LastError();
  }
  // A fresh copy of the source, built the same way, because the saved one is gone.
  std::unique_ptr<ImageBuffer> expected = WithAlpha(Gradient());
  image::ImageIO io;
  io.Params().BmpKeepAlpha = true;
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().FileType, image::ioBMP);
  const ImageBuffer& loaded = *io.Image();
  ASSERT_TRUE(loaded.HasAlphaChannel());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(RgbAt(loaded, x, y), RgbAt(*expected, x, y));
      ASSERT_EQ(loaded.AlphaChannelIfAny()->Scanline(y)[x], expected->AlphaChannelIfAny()->Scanline(y)[x]);
    }
}

// A GIF read in 24 bits and saved as an 8-bit BMP keeps the GIF's palette and
// indices, not a palette in the order the colours first occur (index 0 is
// the last entry here); once a pixel is not in that palette any more, the
// colours are reduced as for any picture, and still come back unchanged.
TEST(BmpWrite, PictureFromGifKeepsItsPalette) {
  formats::InitializeFormats();
  constexpr int kColours = 200;
  // The first pixel takes the last entry: (0,0) gives 199 and (1,0) gives 206 % 200 = 6.
  auto indexAt = [](int x, int y) { return (x * 7 + y * 13 + kColours - 1) % kColours; };
  const std::string gifPath = TempPath("palette_source.gif");
  {
    ImageBuffer source(kWidth, kHeight, image::pf8p);
    for (int i = 0; i < kColours; ++i)
      source.SetPaletteEntry(i, BgrTriple{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 37)});
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) source.Scanline(y)[x] = std::uint8_t(indexAt(x, y));
    image::ImageIO io(&source);
    io.SaveToFile(gifPath);
    ASSERT_FALSE(io.Aborting) << io.LastError();
  }
  // A native load keeps the GIF's indices and palette, which serve as the reference for the
  // unchanged case.
  image::ImageIO gifIndices;
  gifIndices.SetNativePixelFormat(true);
  gifIndices.LoadFromFile(gifPath);
  ASSERT_FALSE(gifIndices.Aborting) << gifIndices.LastError();
  ASSERT_EQ(gifIndices.Image()->PixelFormat(), image::pf8p);

  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "one pixel changed after the load" : "as loaded");
    image::ImageIO io;
    // A default load turns the GIF into 24 bits; the save must then find the GIF palette again to
    // reproduce its indices.
    io.LoadFromFile(gifPath);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    ASSERT_EQ(io.Image()->PixelFormat(), image::pf24RGB);
    // Colour 3,3,3 is not in the palette: entry 3 has green 252, and the only entry with green 3
    // would be 252, which lies past the 200 entries.
    if (changed) std::fill_n(io.Image()->Scanline(5) + 3 * 5, 3, std::uint8_t(3));
    const std::string bmpPath = TempPath(changed ? "from_gif_changed.bmp" : "from_gif.bmp");
    io.SaveToFile(bmpPath);
    ASSERT_FALSE(io.Aborting) << io.LastError();

    image::ImageIO bmp;
    bmp.SetNativePixelFormat(true);
    bmp.LoadFromFile(bmpPath);
    ASSERT_FALSE(bmp.Aborting) << bmp.LastError();
    ASSERT_EQ(bmp.Image()->PixelFormat(), image::pf8p);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) ASSERT_EQ(RgbAt(*bmp.Image(), x, y), RgbAt(*io.Image(), x, y)) << x << "," << y;
    // Once the colours have been reduced, only the colours must match; the palette and indices may
    // differ.
    if (changed) continue;
    for (int i = 0; i < kColours; ++i) EXPECT_EQ(bmp.Image()->PaletteEntry(i), gifIndices.Image()->PaletteEntry(i)) << i;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(bmp.Image()->Scanline(y)[x], gifIndices.Image()->Scanline(y)[x]) << x << "," << y;
  }
}

TEST(BmpWrite, TwoColoursKeepDarkerAsIndexZero) {
  std::unique_ptr<ImageBuffer> source = TwoColours();
  Written w = Write(*source, 1, 1, 1, 0);
  ASSERT_FALSE(w.aborting) << w.message;
  ASSERT_EQ(w.params.ColorMapCount(), 2);
  // Dark blue becomes index 0 although yellow appears first, at (0,0).
  EXPECT_EQ(w.params.ColorMap[0], (BgrTriple{128, 0, 0}));
  EXPECT_EQ(w.params.ColorMap[1], (BgrTriple{0, 255, 255}));
  // Palette in the file: dark blue, then yellow.
  EXPECT_EQ(std::vector<std::uint8_t>(w.bytes.begin() + 54, w.bytes.begin() + 62),
            (std::vector<std::uint8_t>{128, 0, 0, 0, 0, 255, 255, 0}));
}

// RLE8 pairs are a count and a value; 0,n starts an absolute run padded to an even length; 0,0
// ends a row. Stretches of one or two pixels go out as runs of one, because 0,1 and 0,2 are
// escapes. In RLE4 a run's byte holds two alternating nibbles, so {1,2} is the run 2,0x12.
TEST(BmpWrite, RowEncoders) {
  struct Case {
    const char* name;
    bool fourBit;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> want;
  };
  std::vector<Case> cases = {
      {"300 equal", false, std::vector<std::uint8_t>(300, 7), {255, 7, 45, 7, 0, 0}},
      {"0 1 2 3", false, {0, 1, 2, 3}, {0, 4, 0, 1, 2, 3, 0, 0}},
      {"odd literal padded", false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {"one and two literals", false, {1, 2, 2, 3, 4}, {1, 1, 2, 2, 1, 3, 1, 4, 0, 0}},
      {"rle4 run", true, {5, 5, 5}, {3, 0x55, 0, 0}},
      {"rle4 single", true, {9}, {1, 0x90, 0, 0}},
      {"rle4 pair", true, {1, 2}, {2, 0x12, 0, 0}},
      {"rle4 three literals", true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {"rle4 five literals padded", true, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
  };
  {
    // 300 pixels without a run: the stretch is flushed when it reaches 256
    // (255 + 1), and the remaining 44 follow as one absolute run.
    Case c{"long literal", false, {}, {0, 255}};
    // The pattern 0,1,2,1 repeats, so no two neighbouring pixels are equal and no run can form.
    for (int i = 0; i < 300; ++i) c.row.push_back(std::uint8_t(i % 2 ? 1 : i % 4));
    c.want.insert(c.want.end(), c.row.begin(), c.row.begin() + 255);
    // The leading 0 pads the odd 255-byte absolute run; pixel 255 then goes out as a run of one,
    // and the 44 after it form an absolute run of even length.
    c.want.insert(c.want.end(), {0, 1, c.row[255], 0, 44});
    c.want.insert(c.want.end(), c.row.begin() + 256, c.row.end());
    c.want.insert(c.want.end(), {0, 0});
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    if (c.fourBit)
      detail::EncodeRle4Row(c.row, out);
    else
      detail::EncodeRle8Row(c.row, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(BmpWrite, ProgressEveryRowAndCancelLeavesPlaceholders) {
  std::unique_ptr<ImageBuffer> source = Gradient();
  Written all = Write(*source, 8, 3, 1, 0);
  // One report per row, the last one 100.
  ASSERT_EQ(all.reports.size(), std::size_t(kHeight));
  EXPECT_EQ(all.reports.back(), 100);

  // Stops at the first report of 50 or more, about halfway through the rows.
  Written cut = Write(*source, 8, 3, 1, 0, false, [](int percent) { return percent >= 50; });
  EXPECT_TRUE(cut.aborting);
  ASSERT_GE(cut.bytes.size(), 54u);
  EXPECT_EQ(cut.bytes[0], 'B');
  EXPECT_EQ(cut.bytes[1], 'M');
  // File size, reserved fields and data offset are filled in only after the pixels, so a cut save
  // leaves them at zero.
  EXPECT_EQ(std::vector<std::uint8_t>(cut.bytes.begin() + 2, cut.bytes.begin() + 14),
            std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(image::GetU16LE(cut.bytes.data() + 28), 0);  // bits per pixel not filled in
  // The rows after the stop are never written.
  EXPECT_LT(cut.bytes.size(), all.bytes.size());
}

TEST(BmpWrite, ImpossibleSaves) {
  ImageBuffer empty;
  // An empty buffer has nothing to save and is refused as unsupported.
  Written w = Write(empty, 8, 3, 1, 0);
  EXPECT_TRUE(w.aborting);
  EXPECT_EQ(w.error, ErrorKind::Unsupported);

  // The core header (version 2) stores the width in 16 bits, so 70000 cannot be written; the
  // writer fails before putting out a single byte.
  ImageBuffer wide(70000, 1, image::pf24RGB);
  w = Write(wide, 8, 3, 2, 0);
  EXPECT_TRUE(w.aborting);
  EXPECT_EQ(w.error, ErrorKind::TooLarge) << w.message;
  EXPECT_TRUE(w.bytes.empty());
}

}  // namespace
}  // namespace lumastamp::formats::bmp::testing
