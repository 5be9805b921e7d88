// The icon writer: what it stores for each size and depth, read back by
// Pillow, ImageMagick and this library's reader.
#include <gtest/gtest.h>

#include <cstdlib>

#include "formats/ico/ico_test_support.h"
#include "support/oracle.h"

namespace lumastamp::formats::ico::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::CorpusPath;
using formats::testing::ReadFileBytes;
using formats::testing::RgbaPicture;
using formats::testing::TempPath;
using formats::testing::ToRgba;
using formats::testing::WriteFileBytes;
using image::IOParams;

// 32 x 32 colour gradient whose top-left 8 x 8 corner is transparent and
// whose next column band is half transparent.
std::unique_ptr<image::ImageBuffer> GradientWithAlpha() {
  auto picture = std::make_unique<image::ImageBuffer>(32, 32, image::pf24RGB);
  image::ImageBuffer& alpha = picture->AlphaChannel();
  for (int y = 0; y < 32; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < 32; ++x) {
      row[3 * x] = std::uint8_t(x * 8);
      row[3 * x + 1] = std::uint8_t(y * 8);
      row[3 * x + 2] = std::uint8_t(255 - x * 4 - y * 3);
      alpha.Scanline(y)[x] = x < 8 && y < 8 ? 0 : x < 12 ? 128 : 255;
    }
  }
  alpha.SetAllOpaque(false);
  return picture;
}

IOParams WithSizes(std::initializer_list<std::pair<IOParams::IcoSize, int>> sizes) {
  IOParams params;
  params.IcoSizes.fill({});
  params.IcoBitCounts.fill(0);
  std::size_t i = 0;
  for (const auto& [size, depth] : sizes) {
    params.IcoSizes[i] = size;
    params.IcoBitCounts[i++] = depth;
  }
  return params;
}

std::string SaveToTemp(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::string path = TempPath(name);
  WriteFileBytes(path, bytes);
  return path;
}

// Our reader and Pillow read entry `index` alike.
void ExpectPillowAgrees(const std::string& path, const std::vector<std::uint8_t>& bytes, int index) {
  const Result ours = LoadBytes(bytes, FileKind::Icon, index);
  ASSERT_FALSE(ours.aborting) << ours.message;
  std::string error;
  const RgbaPicture pillow = PillowEntry(path, index, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(ComparePictures(pillow, ToRgba(*ours.image)), "") << "entry " << index;
}

// ImageMagick, a second independent reader, sees entry `index` as we do.
void ExpectImageMagickAgrees(const std::string& path, const std::vector<std::uint8_t>& bytes, int index) {
  const Result ours = LoadBytes(bytes, FileKind::Icon, index);
  ASSERT_FALSE(ours.aborting) << ours.message;
  const test_support::RgbaImage magick = test_support::AsRgba(test_support::MagickDecode(path, {.frame = index}));
  ASSERT_EQ(magick.error, "") << "entry " << index;
  const RgbaPicture theirs{magick.width, magick.height, magick.rgba};
  EXPECT_EQ(ComparePictures(theirs, ToRgba(*ours.image)), "") << "entry " << index;
}

TEST(IcoWriteTest, DefaultParamsWriteOne64PixelImageAtEightBits) {
  auto picture = GradientWithAlpha();
  std::vector<std::uint8_t> bytes;
  const Result saved = SaveBytes(*picture, IOParams(), bytes);
  ASSERT_FALSE(saved.aborting) << saved.message;
  ASSERT_GE(bytes.size(), 22u + 40 + 1024);
  EXPECT_EQ(image::GetU16LE(&bytes[4]), 1);
  EXPECT_EQ(bytes[6], 64);
  EXPECT_EQ(bytes[7], 64);
  EXPECT_EQ(bytes[8], 255);  // colour count
  EXPECT_EQ(image::GetU16LE(&bytes[10]), 0);
  EXPECT_EQ(image::GetU16LE(&bytes[12]), 0);
  const std::uint32_t offset = image::GetU32LE(&bytes[18]);
  EXPECT_EQ(offset, 22u);
  EXPECT_EQ(image::GetU32LE(&bytes[14]), bytes.size() - offset);
  EXPECT_EQ(image::GetU16LE(&bytes[offset + 14]), 8);
  EXPECT_EQ(image::GetU32LE(&bytes[offset + 40]), 0u);  // entry 0: black

  // A colour count of 255 reads back as 8 bits, so a second save keeps them.
  const Result back = LoadBytes(bytes);
  ASSERT_FALSE(back.aborting) << back.message;
  EXPECT_EQ(back.params.IcoBitCounts[0], 8);
  // The 64-pixel copy scaled the alpha with it: the corner is transparent,
  // the half-transparent band is masked, the rest opaque.
  const RgbaPicture ours = ToRgba(*back.image);
  EXPECT_EQ(ours.At(0, 0)[3], 0);
  EXPECT_EQ(ours.At(20, 40)[3], 0);
  EXPECT_EQ(ours.At(63, 63)[3], 255);
  EXPECT_EQ(ours.At(30, 2)[3], 255);
  ExpectPillowAgrees(SaveToTemp(bytes, "default.ico"), bytes, 0);
}

TEST(IcoWriteTest, EverySizeAndDepthReadsBackInPillowAndImageMagick) {
  auto picture = GradientWithAlpha();
  const IOParams params = WithSizes({{{16, 16}, 1}, {{24, 24}, 4}, {{32, 32}, 8}, {{48, 40}, 24}, {{32, 32}, 32}});
  std::vector<std::uint8_t> bytes;
  const Result saved = SaveBytes(*picture, params, bytes);
  ASSERT_FALSE(saved.aborting) << saved.message;
  const std::string path = SaveToTemp(bytes, "depths.ico");
  for (int i = 0; i < 5; ++i) {
    ExpectPillowAgrees(path, bytes, i);
    ExpectImageMagickAgrees(path, bytes, i);
  }

  const Result back = LoadBytes(bytes, FileKind::Icon, 4);
  ASSERT_FALSE(back.aborting) << back.message;
  const int depths[] = {1, 4, 8, 24, 32};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back.params.IcoSizes[std::size_t(i)], params.IcoSizes[std::size_t(i)]);
    EXPECT_EQ(back.params.IcoBitCounts[std::size_t(i)], depths[i]);
  }
  // At its own size and 32 bits the picture comes back unchanged.
  EXPECT_EQ(ComparePictures(ToRgba(*picture), ToRgba(*back.image)), "");

  // At 8 bits the opaque pixels stay close to the picture: 1024 colours in
  // 255 entries land near 6 per sample, a wrong palette or index far above.
  const Result eight = LoadBytes(bytes, FileKind::Icon, 2);
  ASSERT_FALSE(eight.aborting) << eight.message;
  const RgbaPicture original = ToRgba(*picture), reduced = ToRgba(*eight.image);
  long error = 0, samples = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 12; x < 32; ++x)
      for (int k = 0; k < 3; ++k, ++samples) error += std::abs(original.At(x, y)[k] - reduced.At(x, y)[k]);
  EXPECT_LT(double(error) / double(samples), 10.0);
}

TEST(IcoWriteTest, OneBitPictureAtEveryDepth) {
  image::ImageBuffer picture(20, 10, image::pf1g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      std::uint8_t& byte = picture.Scanline(y)[x / 8];
      const bool white = (x / 3 + y / 2) % 2 == 0;
      byte = std::uint8_t(white ? byte | (0x80 >> (x % 8)) : byte & ~(0x80 >> (x % 8)));
    }
  const IOParams params = WithSizes({{{20, 10}, 1}, {{20, 10}, 24}, {{20, 10}, 32}, {{20, 10}, 8}});
  std::vector<std::uint8_t> bytes;
  const Result saved = SaveBytes(picture, params, bytes);
  ASSERT_FALSE(saved.aborting) << saved.message;
  const std::string path = SaveToTemp(bytes, "onebit.ico");
  const RgbaPicture expected = ToRgba(picture);
  for (int i = 0; i < 4; ++i) {
    std::string error;
    EXPECT_EQ(ComparePictures(expected, PillowEntry(path, i, error)), "") << "entry " << i;
    EXPECT_EQ(error, "");
  }
}

TEST(IcoWriteTest, NoSizeLeftWritesTheDefault) {
  // The first entry of this icon is 256 pixels, recorded as 0 x 0.
  const Result loaded = LoadBytes(ReadFileBytes(CorpusPath("ico/lenient-bpp.ico")));
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  std::vector<std::uint8_t> bytes;
  const Result saved = SaveBytes(*loaded.image, loaded.params, bytes);
  ASSERT_FALSE(saved.aborting) << saved.message;
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_EQ(image::GetU16LE(&bytes[4]), 1);
  EXPECT_EQ(bytes[6], 64);
  EXPECT_EQ(bytes[7], 64);
  EXPECT_EQ(bytes[8], 255);
}

// Resolutions a damaged source may claim saturate to the header field's
// range instead of wrapping; the file still opens in Pillow.
TEST(IcoWriteTest, ExtremeResolutionsSaturate) {
  struct Case {
    int dpi;
    std::int32_t pelsPerMetre;
  };
  const Case cases[] = {{1000000000, INT32_MAX}, {-1000000000, INT32_MIN}, {96, 3780}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    auto picture = GradientWithAlpha();
    IOParams params = WithSizes({{{16, 16}, 24}});
    params.SetDpiX(c.dpi);
    params.SetDpiY(c.dpi);
    std::vector<std::uint8_t> bytes;
    const Result saved = SaveBytes(*picture, params, bytes);
    ASSERT_FALSE(saved.aborting) << saved.message;
    const std::uint32_t offset = image::GetU32LE(&bytes[18]);
    EXPECT_EQ(std::int32_t(image::GetU32LE(&bytes[offset + 24])), c.pelsPerMetre);
    EXPECT_EQ(std::int32_t(image::GetU32LE(&bytes[offset + 28])), c.pelsPerMetre);
    ExpectPillowAgrees(SaveToTemp(bytes, "resolution.ico"), bytes, 0);
  }
}

}  // namespace
}  // namespace lumastamp::formats::ico::testing
