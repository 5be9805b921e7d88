// Writing: every kind of output read back by Pillow, interlaced or not, and
// the chunks, filters and failures of the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "formats/png/pillow_oracle.h"
#include "formats/png/png.h"
#include "formats/png/png_test_support.h"
#include "image/stream.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::png::testing {
namespace {

using image::ErrorKind;
using image::ImageBuffer;
using lumastamp::testing::Decoded;
using lumastamp::testing::PillowRaw;
using lumastamp::testing::PillowRgba;
using lumastamp::testing::PillowText;
using lumastamp::testing::TempPath;
using lumastamp::testing::WriteFileBytes;

constexpr int kWidth = 37;  // odd, so packed rows and interlace passes end mid-byte
// 23 rows.
constexpr int kHeight = 23;

// What one write produced: the bytes, the abort flag, the error kind and the message.
struct Written {
  std::vector<std::uint8_t> bytes;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
};

// Writes to an in-memory stream; alpha, when given, is the mask to store as transparency.
Written Write(const ImageBuffer& picture, const image::IOParams& params, const image::ImageMask* alpha = nullptr) {
  Written w;
  image::Progress progress(w.aborting);
  image::MemoryStream stream;
  WritePng(stream, picture, params, alpha, progress);
  w.bytes = stream.Bytes();
  w.error = progress.Error();
  w.message = progress.Message();
  return w;
}

// Fills a kWidth x kHeight buffer from k = (x * 7 + y * 3) % colours, so at most `colours` values
// appear; x = 2, y = 1 with 7 colours gives k = 3. The gray formats divide by colours - 1, so they
// need at least 2 colours.
std::unique_ptr<ImageBuffer> Picture(image::PixelFormatCode format, int colours) {
  auto p = std::make_unique<ImageBuffer>(kWidth, kHeight, format);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = p->Scanline(y);
    for (int x = 0; x < kWidth; ++x) {
      const int k = (x * 7 + y * 3) % colours;
      switch (format) {
        case image::pf1g:
          // Each bit is set or cleared explicitly, so the buffer's initial content does not
          // matter.
          if (k & 1) row[x / 8] |= std::uint8_t(0x80 >> (x & 7));
          else row[x / 8] &= std::uint8_t(~(0x80 >> (x & 7)));
          break;
        // Spreads k over 0..255: with 200 colours, k = 3 gives 3 * 255 / 199 = 3.
        case image::pf8g: row[x] = std::uint8_t(k * 255 / (colours - 1)); break;
        // The low bit is flipped on odd x so the 16-bit samples do not all sit on a coarse grid
        // and a writer dropping to 8 bits would show: with 997 colours, k = 1 gives 65535 / 996 =
        // 65, or 64 at odd x.
        case image::pf16g: image::PutU16LE(row + 2 * x, std::uint32_t(k * 65535 / (colours - 1) ^ (x & 1))); break;
        default:
          // Bytes are blue, green, red, and values wrap modulo 256, so k = 30 gives blue 1200 mod
          // 256 = 176.
          row[3 * x] = std::uint8_t(k * 40);
          row[3 * x + 1] = std::uint8_t(255 - k * 20);
          row[3 * x + 2] = std::uint8_t(k * 90);
      }
    }
  }
  return p;
}

std::unique_ptr<ImageBuffer> GreyRgb() {
  // Copies the blue byte into green and red so every pixel is gray while the buffer is still
  // pf24RGB.
  auto p = Picture(image::pf24RGB, 9);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p->Scanline(y) + 3 * x;
      px[1] = px[2] = px[0];
    }
  return p;
}

image::ImageMask Mask(bool someTransparent) {
  image::ImageMask mask;
  mask.Allocate(kWidth, kHeight, 8);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) mask.Scanline(y)[x] = someTransparent && (x + y) % 5 == 0 ? 0 : 255;
  // Cleared explicitly, so even an all-255 mask counts as carrying alpha until a test sets the
  // flag.
  mask.allOpaque = false;
  return mask;
}

// bits and samples go into IOParams as the requested output; depth and colorType are what IHDR
// must then hold.
struct WriteCase {
  const char* name;
  std::function<std::unique_ptr<ImageBuffer>()> make;
  int bits, samples;
  bool withAlpha;
  int depth, colorType;  // expected IHDR
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

// Requests the writer adjusts are in this table: 1 sample from a colour picture gives a palette,
// 4-bit gray becomes 8, a palette asked for at 16 bits stays at 8, and alpha with 3 samples gives
// colour type 6.
const WriteCase kWriteCases[] = {
    {"bilevel", [] { return Picture(image::pf1g, 2); }, 1, 1, false, 1, 0},
    {"two_colours", [] { return Picture(image::pf24RGB, 2); }, 1, 1, false, 1, 3},
    {"gray8", [] { return Picture(image::pf8g, 200); }, 8, 1, false, 8, 0},
    {"gray16_full_precision", [] { return Picture(image::pf16g, 997); }, 16, 1, false, 16, 0},
    {"grey_rgb_as_gray", GreyRgb, 8, 1, false, 8, 0},
    {"palette", [] { return Picture(image::pf24RGB, 7); }, 8, 1, false, 8, 3},
    // A colour picture after a 16-bit gray read: the palette stays at 8 bits.
    {"palette_after_16_bits", [] { return Picture(image::pf24RGB, 7); }, 16, 1, false, 8, 3},
    {"odd_bits_become_8", [] { return Picture(image::pf8g, 50); }, 4, 1, false, 8, 0},
    {"rgb", [] { return Picture(image::pf24RGB, 31); }, 8, 3, false, 8, 2},
    {"rgba", [] { return Picture(image::pf24RGB, 31); }, 8, 3, true, 8, 6},
    {"palette_with_transparency", [] { return Picture(image::pf24RGB, 7); }, 8, 1, true, 8, 3},
};

class PngWriteTest : public ::testing::TestWithParam<WriteCase> {};

// Each kind is written progressive and interlaced and its IHDR inspected; the file is then saved,
// decoded by Pillow and compared pixel for pixel with the source.
TEST_P(PngWriteTest, PillowReadsBackThePicture) {
  const WriteCase& c = GetParam();
  const auto picture = c.make();
  const image::ImageMask mask = Mask(true);
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    image::IOParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    params.PngInterlaced = interlaced;
    // A distinct background lets transparent palette pixels be told apart from real colours.
    params.PngBackground = platform::MakeColor(1, 2, 3);
    const Written w = Write(*picture, params, c.withAlpha ? &mask : nullptr);
    ASSERT_FALSE(w.aborting) << w.message;
    const PngFacts facts = Inspect(w.bytes);
    EXPECT_EQ(facts.depth, c.depth);
    EXPECT_EQ(facts.colorType, c.colorType);
    EXPECT_EQ(facts.interlace, interlaced ? 1 : 0);
    // One file per case and interlace mode, so a failing file can be opened afterwards.
    const std::string path = TempPath(std::string(c.name) + (interlaced ? "_i.png" : ".png"));
    WriteFileBytes(path, w.bytes);

    // 16-bit gray is compared byte for byte with Pillow's raw samples, so the exact low bits must
    // survive, and the equality requires Pillow's raw bytes to share the buffer's byte order.
    if (picture->PixelFormat() == image::pf16g) {
      const Decoded raw = PillowRaw(path);
      ASSERT_EQ(raw.error, "");
      ASSERT_EQ(raw.bytes.size(), std::size_t(kWidth * kHeight * 2));
      for (int y = 0; y < kHeight; ++y)
        ASSERT_EQ(std::memcmp(raw.bytes.data() + y * kWidth * 2, picture->Scanline(y), kWidth * 2), 0) << y;
      // The RGBA comparison below does not apply to 16-bit samples.
      continue;
    }
    const Decoded rgba = PillowRgba(path);
    ASSERT_EQ(rgba.error, "");
    ASSERT_EQ(rgba.width, kWidth);
    int mismatches = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* got = rgba.bytes.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 4;
        auto want = RgbAt(*picture, x, y);
        std::uint8_t wantAlpha = 255;
        // Only the cases that carry the mask expect transparency; the rest must come back opaque.
        if (c.withAlpha) wantAlpha = mask.Scanline(y)[x];
        // Transparent palette pixels all show entry 0, the background.
        if (c.withAlpha && c.colorType == 3 && wantAlpha == 0) want = {1, 2, 3};
        const bool same = got[0] == want[0] && got[1] == want[1] && got[2] == want[2] && got[3] == wantAlpha;
        if (!same && ++mismatches <= 3)
          ADD_FAILURE() << "(" << x << ", " << y << ") is " << int(got[0]) << "," << int(got[1]) << ","
                        << int(got[2]) << "," << int(got[3]) << " want " << int(want[0]) << "," << int(want[1])
                        << "," << int(want[2]) << "," << int(wantAlpha);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PngFilter 0, 1 and 2 must put filter types 0 (None), 1 (Sub) and 4 (Paeth) at the start of every
// row.
TEST(PngWriteChunksTest, FilterOnEveryRow) {
  const auto picture = Picture(image::pf24RGB, 31);
  const struct {
    int field;
    std::uint8_t filterByte;
  } cases[] = {{0, 0}, {1, 1}, {2, 4}};
  for (const auto& c : cases) {
    image::IOParams params;
    params.PngFilter = c.field;
    const PngFacts facts = Inspect(Write(*picture, params).bytes);
    // One filter byte plus 37 RGB pixels is 112 bytes per row, 2576 for 23 rows.
    const std::size_t stride = 1 + std::size_t(kWidth) * 3;
    ASSERT_EQ(facts.inflated.size(), stride * kHeight);
    for (int y = 0; y < kHeight; ++y) EXPECT_EQ(facts.inflated[std::size_t(y) * stride], c.filterByte) << y;
  }
}

TEST(PngWriteChunksTest, BackgroundResolutionAndTexts) {
  const auto picture = Picture(image::pf24RGB, 31);
  image::IOParams params;
  params.PngBackground = platform::MakeColor(10, 20, 30);
  params.SetDpiX(300);
  params.SetDpiY(72);
  // The shorter list decides the count; an empty keyword is skipped.
  params.PngTextKeys = {"Title", "", "Author", "Unpaired"};
  // Three values pair with the first three keys; the pair with the empty key is dropped and
  // "Unpaired" has no value, leaving Title and Author.
  params.PngTextValues = {"Sunset", "lost", "Me"};
  const Written w = Write(*picture, params);
  ASSERT_FALSE(w.aborting) << w.message;
  const PngFacts facts = Inspect(w.bytes);
  ASSERT_NE(facts.Find("bKGD"), nullptr);
  EXPECT_EQ(*facts.Find("bKGD"), (std::vector<std::uint8_t>{0, 10, 0, 20, 0, 30}));  // 8-bit values at depth 8

  // Reading the file back checks that the same values round-trip through our reader.
  ReadResult back = ReadFromBytes(w.bytes);
  ASSERT_FALSE(back.aborting) << back.message;
  EXPECT_EQ(back.params.PngBackground, params.PngBackground);
  // The dpi values must survive the conversion to pixels per metre and back.
  EXPECT_EQ(back.params.DpiX(), 300);
  EXPECT_EQ(back.params.DpiY(), 72);
  EXPECT_EQ(back.params.PngTextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(back.params.PngTextValues, (std::vector<std::string>{"Sunset", "Me"}));

  const std::string path = TempPath("texts.png");
  WriteFileBytes(path, w.bytes);
  const Decoded texts = PillowText(path);
  // PillowText gives one key, tab, value line per text chunk, in file order.
  EXPECT_EQ(std::string(texts.bytes.begin(), texts.bytes.end()), "Title\tSunset\nAuthor\tMe\n");
}

// With 1 sample and a mask, transparent pixels go to palette entry 0, the only entry listed in
// tRNS; PNG treats entries missing from tRNS as opaque.
TEST(PngWriteChunksTest, TransparentPaletteEntryZeroIsTheBackground) {
  const auto picture = Picture(image::pf24RGB, 7);
  const image::ImageMask mask = Mask(true);
  image::IOParams params;
  params.SamplesPerPixel = 1;
  params.PngBackground = platform::MakeColor(9, 8, 7);
  const PngFacts facts = Inspect(Write(*picture, params, &mask).bytes);
  ASSERT_NE(facts.Find("PLTE"), nullptr);
  ASSERT_NE(facts.Find("tRNS"), nullptr);
  // A single alpha byte 0 marks entry 0 transparent.
  EXPECT_EQ(*facts.Find("tRNS"), std::vector<std::uint8_t>{0});
  EXPECT_EQ(std::vector<std::uint8_t>(facts.Find("PLTE")->begin(), facts.Find("PLTE")->begin() + 3),
            (std::vector<std::uint8_t>{9, 8, 7}));
  // The palette is written with all 256 entries.
  EXPECT_EQ(facts.Find("PLTE")->size(), 256u * 3);
  // bKGD names the quantizer's entry for the background, shifted past entry 0.
  ASSERT_NE(facts.Find("bKGD"), nullptr);
  EXPECT_GE((*facts.Find("bKGD"))[0], 1);
}

// A mask flagged allOpaque is not stored, and plain RGB, colour type 2, is written.
TEST(PngWriteChunksTest, OpaqueMaskWritesNoAlpha) {
  const auto picture = Picture(image::pf24RGB, 31);
  image::ImageMask mask = Mask(false);
  mask.allOpaque = true;
  image::IOParams params;
  EXPECT_EQ(Inspect(Write(*picture, params, &mask).bytes).colorType, 2);
}

// Accepts `limit` bytes, then refuses.
class ShortStream final : public image::Stream {
 public:
  // limit is the total number of bytes accepted over all writes.
  explicit ShortStream(std::size_t limit) : limit_(limit) {}
  std::size_t Read(void*, std::size_t) override { return 0; }
  // Accepts as much of each write as still fits: with limit 40, 36 already written and n = 8, it
  // puts 4 and marks failure, which stays set for every later write.
  std::size_t Write(const void*, std::size_t n) override {
    // min(limit_, written_) keeps the unsigned subtraction from going below zero.
    const std::size_t put = std::min(n, limit_ - std::min(limit_, written_));
    written_ += put;
    failed_ = failed_ || put < n;
    return put;
  }
  bool Seek(std::int64_t) override { return false; }
  std::int64_t Position() const override { return std::int64_t(written_); }
  std::int64_t Size() const override { return std::int64_t(written_); }
  bool Failed() const override { return failed_; }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
  bool failed_ = false;
};

// Refusals at byte 0, inside the header chunks and later in the file must each abort with an Io
// error.
TEST(PngWriteChunksTest, ShortWriteFails) {
  const auto picture = Picture(image::pf24RGB, 31);
  image::IOParams params;
  // 40 lies just past the 8-byte signature and the 25-byte IHDR chunk, 33 bytes together.
  for (const std::size_t limit : {std::size_t(0), std::size_t(40), std::size_t(200)}) {
    bool aborting = false;
    image::Progress progress(aborting);
    ShortStream stream(limit);
    WritePng(stream, *picture, params, nullptr, progress);
    EXPECT_TRUE(aborting) << limit;
    EXPECT_EQ(progress.Error(), ErrorKind::Io) << progress.Message();
  }
}

// SavePng takes its transparency from the picture's own alpha channel instead of a separate mask.
TEST(PngWriteChunksTest, SaveEntryStoresTheAlphaChannel) {
  ImageBuffer picture(4, 3, image::pf24RGB);
  picture.Fill(platform::MakeColor(50, 60, 70));
  // Only (2, 1) is made transparent; its neighbour (1, 1) is checked at 255 after reading back.
  picture.AlphaChannel().SetPixel8(2, 1, 0);
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  SavePng(stream, picture, params, progress);
  ASSERT_FALSE(aborting) << progress.Message();
  ReadResult back = ReadFromBytes(stream.Bytes());
  ASSERT_TRUE(back.image->HasAlphaChannel());
  EXPECT_EQ(back.image->AlphaChannel().Pixel8(2, 1), 0);
  EXPECT_EQ(back.image->AlphaChannel().Pixel8(1, 1), 255);
}

}  // namespace
}  // namespace lumastamp::formats::png::testing
