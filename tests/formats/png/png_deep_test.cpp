// 16-bit PNGs kept at 16 bits (Keep16Bits): every colour type read into
// pf16g or pfRGB48 with the exact samples, alpha in its 8-bit plane, and
// written back at 16 bits with the same samples.
#include <gtest/gtest.h>

#include "formats/png/png.h"
#include "image/stream.h"
#include "png_test_support.h"

namespace lumastamp::formats::png::testing {
namespace {

// colorType is the IHDR value, channels counts file samples including alpha, format is the pixel
// format the reader must give, and alpha says whether an alpha plane must appear.
struct DeepCase {
  const char* name;
  int colorType;
  int channels;  // samples per pixel in the file
  image::PixelFormatCode format;
  bool alpha;
};

// Rows of 16-bit big-endian samples whose low bytes all differ, filter 0.
std::vector<std::uint8_t> Rows(int width, int height, int channels) {
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < height; ++y) {
    rows.push_back(0);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        // At x = 1, y = 0, channel 2 the sample is 1000 + 514 + 3 + 1 = 1518. Each sample is
        // stored high byte first, after its row's filter byte 0.
        const unsigned v = unsigned(1000 * (y * width + x) + 257 * c + 3 * x + 1) & 0xFFFF;
        rows.push_back(std::uint8_t(v >> 8));
        rows.push_back(std::uint8_t(v));
      }
  }
  return rows;
}

unsigned Sample(const std::vector<std::uint8_t>& rows, int width, int channels, int x, int y, int c) {
  // Rows are 1 filter byte plus width × channels × 2 bytes apart, so 43 for width 7 and 3
  // channels. The extra 1 skips the row's own filter byte.
  const std::size_t at = std::size_t(y) * (1 + std::size_t(width) * channels * 2) + 1 +
                         (std::size_t(x) * channels + std::size_t(c)) * 2;
  return unsigned(rows[at] << 8 | rows[at + 1]);
}

class PngDeepTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(PngDeepTest, SamplesSurviveReadAndWrite) {
  const DeepCase& c = GetParam();
  const int width = 7, height = 5;
  const std::vector<std::uint8_t> rows = Rows(width, height, c.channels);
  const std::vector<std::uint8_t> file = BuildPng({Ihdr(width, height, 16, c.colorType), Idat(rows), Iend()});

  ReadResult read;
  read.params.Keep16Bits = true;
  image::Progress progress(read.aborting);
  image::MemoryStream stream(file);
  ReadPng(stream, *read.image, read.params, progress, false);
  ASSERT_FALSE(read.aborting) << c.name << ": " << progress.Message();
  ASSERT_EQ(read.image->PixelFormat(), c.format) << c.name;
  EXPECT_EQ(read.image->HasAlphaChannel(), c.alpha) << c.name;
  const int colour = c.format == image::pf16g ? 1 : 3;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Colour samples are kept as little-endian 16-bit words. Alpha, the file sample after the
      // colour ones, is kept as its high byte in a separate 8-bit plane.
      const std::uint8_t* p = read.image->Scanline(y) + std::size_t(x) * colour * 2;
      for (int k = 0; k < colour; ++k)
        ASSERT_EQ(image::GetU16LE(p + 2 * k), Sample(rows, width, c.channels, x, y, k)) << c.name << x << y << k;
      if (c.alpha) {
        ASSERT_EQ(read.image->AlphaChannel().Scanline(y)[x], Sample(rows, width, c.channels, x, y, colour) >> 8)
            << c.name;
      }
    }

  // Written back: 16 bits, the same colour type; colour samples exact,
  // alpha widened from its 8 bits.
  image::IOParams params = read.params;
  // Filter 0 gives the inflated output the same layout as Rows, so Sample indexes both and the
  // sizes must agree.
  params.PngFilter = 0;
  image::ImageMask mask;
  if (c.alpha) read.image->AlphaChannel().MaskFromAlpha(mask);
  image::MemoryStream out;
  bool failed = false;
  image::Progress writing(failed);
  WritePng(out, *read.image, params, c.alpha ? &mask : nullptr, writing);
  ASSERT_FALSE(failed) << c.name << ": " << writing.Message();
  const PngFacts facts = Inspect(out.Bytes());
  EXPECT_EQ(facts.depth, 16) << c.name;
  EXPECT_EQ(facts.colorType, c.colorType) << c.name;
  ASSERT_EQ(facts.inflated.size(), rows.size()) << c.name;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < c.channels; ++k) {
        const unsigned want = Sample(rows, width, c.channels, x, y, k);
        const unsigned got = Sample(facts.inflated, width, c.channels, x, y, k);
        // Alpha passed through 8 bits, so it returns as high byte × 257: 1518 (0x05EE) comes back
        // as 5 × 257 = 1285.
        const unsigned expected = k < colour ? want : (want >> 8) * 257;
        ASSERT_EQ(got, expected) << c.name << x << y << k;
      }
}

// 0, 2, 4 and 6 are PNG's grey, RGB, grey with alpha and RGBA. Each case's name becomes its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngDeepTest,
    ::testing::Values(DeepCase{"grey", 0, 1, image::pf16g, false}, DeepCase{"rgb", 2, 3, image::pfRGB48, false},
                      DeepCase{"grey_alpha", 4, 2, image::pf16g, true},
                      DeepCase{"rgba", 6, 4, image::pfRGB48, true}),
    [](const ::testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

// Without the request, 16-bit colour comes out as 24-bit, as before.
TEST(PngDeepTest, WithoutTheRequestColourIsReducedTo8Bits) {
  const std::vector<std::uint8_t> rows = Rows(3, 2, 3);
  // Without Keep16Bits, 16-bit RGB is read as the 24-bit format.
  const ReadResult read = ReadFromBytes(BuildPng({Ihdr(3, 2, 16, 2), Idat(rows), Iend()}));
  ASSERT_FALSE(read.aborting);
  EXPECT_EQ(read.image->PixelFormat(), image::pf24RGB);
}

}  // namespace
}  // namespace lumastamp::formats::png::testing
