// Every TIFF of the shared corpus against an independent decoder: Pillow, or
// libtiff's tiff2rgba where Pillow cannot read the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "tiff_test_support.h"

namespace lumastamp::formats::tiff::testing {
namespace {

enum class Oracle { Pillow, Tiff2Rgba, Refused };

struct CorpusCase {
  const char* file;
  Oracle oracle;
  int tolerance;        // per channel
  bool compareAlpha;
  image::ErrorKind refusal = image::ErrorKind::None;  // for Refused
  const char* why = "";
};

// Files whose result this reader defines differently say why.
const CorpusCase kCases[] = {
    {"tiff/rgb-3c-8b.tiff", Oracle::Pillow, 0, true},
    {"tiff/rgb-3c-16b.tiff", Oracle::Pillow, 0, true},
    {"tiff/palette-1c-4b.tiff", Oracle::Pillow, 0, true},
    {"tiff/jello.tif", Oracle::Pillow, 0, true},
    {"tiff/miniswhite-1c-1b.tiff", Oracle::Pillow, 0, true},
    // Pillow clips 16-bit grey to 255 instead of scaling it; libtiff scales.
    {"tiff/minisblack-1c-16b.tiff", Oracle::Tiff2Rgba, 0, true},
    // Pillow cannot open planar grey with alpha; libtiff premultiplies, so
    // only the opaque pixels' colours are comparable there.
    {"tiff/minisblack-2c-8b-alpha.tiff", Oracle::Tiff2Rgba, 1, true},
    // The CMYK formula is the picture's own: Pillow uses the same one.
    {"tiff/cmyk-3c-8b.tiff", Oracle::Pillow, 1, true},
    {"tiff/oxford.tif", Oracle::Pillow, 0, true},
    {"tiff/strike.tif", Oracle::Pillow, 1, true},
    {"tiff/seq-1c-8b-lzw-hpredict.tiff", Oracle::Pillow, 0, true},
    {"tiff/seq-1c-8b-multipage.tiff", Oracle::Pillow, 0, true},
    {"tiff/ladoga.tif", Oracle::Tiff2Rgba, 0, true},
    {"tiff/quad-tile.tif", Oracle::Pillow, 0, true},
    {"tiff/g3test.tif", Oracle::Pillow, 0, true},
    {"tiff/fax2d.tif", Oracle::Pillow, 0, true},
    {"tiff/fax4.tiff", Oracle::Pillow, 0, true},
    // Both decode with the same libjpeg; upsampling may differ by a step.
    {"tiff/quad-jpeg.tif", Oracle::Pillow, 2, true},
    {"tiff/tiled-jpeg-rgb-u8.tif", Oracle::Pillow, 2, true},
    {"tiff/12bit.cropped.tiff", Oracle::Refused, 0, false, image::ErrorKind::Unsupported,
     "12-bit samples have no row layout"},
    {"tiff/seq-1c-32f-deflate-fpredict.tiff", Oracle::Refused, 0, false, image::ErrorKind::Unsupported,
     "floating-point samples have no row layout"},
};

class TiffCorpus : public ::testing::TestWithParam<CorpusCase> {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

TEST_P(TiffCorpus, MatchesIndependentDecoder) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(c.file);
  const ReadResult ours = ReadFromFile(path);
  if (c.oracle == Oracle::Refused) {
    EXPECT_EQ(ours.error, c.refusal) << c.why << ": " << ours.message;
    EXPECT_FALSE(ours.message.empty());
    return;
  }
  ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
  const DecodedImage ref = c.oracle == Oracle::Pillow ? DecodeWithPillow(path) : DecodeWithTiff2Rgba(path);
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  ASSERT_EQ(ours.image->Width(), ref.width);
  ASSERT_EQ(ours.image->Height(), ref.height);
  int worst = 0, mismatches = 0;
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      const auto a = RgbaAt(*ours.image, x, y);
      const auto b = ref.At(x, y);
      if (c.compareAlpha) {
        EXPECT_EQ(a[3], b[3]) << "alpha at " << x << "," << y;
      }
      // Premultiplied references say nothing about transparent colours.
      if (c.oracle == Oracle::Tiff2Rgba && b[3] != 255) continue;
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(int(a[std::size_t(k)]) - int(b[std::size_t(k)]));
        worst = std::max(worst, d);
        if (d > c.tolerance && ++mismatches <= 3)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << int(a[std::size_t(k)])
                        << " vs " << int(b[std::size_t(k)]);
      }
    }
    if (mismatches > 3) break;
  }
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Files, TiffCorpus, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file;
  name = name.substr(name.find('/') + 1);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(TiffCorpusPages, EveryPageOfAMultiPageFileMatchesPillow) {
  InitializeFormats();
  const std::string path = CorpusPath("tiff/seq-1c-8b-multipage.tiff");
  for (int page = 0; page < 3; ++page) {
    const ReadResult ours = ReadFromFile(path, false, page);
    ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
    EXPECT_EQ(ours.pages, 3);
    const DecodedImage ref = DecodeWithPillow(path, page);
    ASSERT_TRUE(ref.error.empty()) << ref.error;
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) ASSERT_EQ(RgbaAt(*ours.image, x, y), ref.At(x, y)) << page;
  }
  EXPECT_EQ(ReadFromFile(path, false, 3).error, image::ErrorKind::Corrupt);
}

// Old-style JPEG whose interchange stream holds the whole JPEG. libtiff
// takes the chroma samples raw and replicates them, libjpeg interpolates
// them, so colour edges differ; the JPEG itself must decode exactly as
// libjpeg decodes it for Pillow, and close to libtiff on average.
TEST(TiffCorpusOldJpeg, SmallLizDecodesItsInterchangeJpeg) {
  InitializeFormats();
  const std::string path = CorpusPath("tiff/smallliz.tif");
  const ReadResult ours = ReadFromFile(path);
  ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
  const std::vector<std::uint8_t> file = ReadFileBytes(path);
  ASSERT_GE(file.size(), 8u + 4608u);
  const std::string jpegPath = TempPath("smallliz_interchange.jpg");
  WriteFileBytes(jpegPath, std::span(file).subspan(8, 4608));
  const DecodedImage jpeg = DecodeWithPillow(jpegPath);
  const DecodedImage libtiff = DecodeWithPillow(path);
  ASSERT_TRUE(jpeg.error.empty() && libtiff.error.empty()) << jpeg.error << libtiff.error;
  ASSERT_EQ(ours.image->Width(), 160);
  ASSERT_EQ(ours.image->Height(), 160);
  int worst = 0;
  double total = 0;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x)
      for (std::size_t k = 0; k < 3; ++k) {
        const int a = RgbaAt(*ours.image, x, y)[k];
        worst = std::max(worst, std::abs(a - int(jpeg.At(x, y)[k])));
        total += std::abs(a - int(libtiff.At(x, y)[k]));
      }
  EXPECT_LE(worst, 1);
  EXPECT_LT(total / (160 * 160 * 3), 2.0);
}

TEST(TiffCorpusBad, BrokenFilesFailCleanly) {
  InitializeFormats();
  for (const char* file : {"tiff/bad/colormap-shl-overflow.tiff", "tiff/bad/sample-get-lzw-stuck.tiff"}) {
    const ReadResult ours = ReadFromFile(CorpusPath(file));
    EXPECT_NE(ours.error, image::ErrorKind::None) << file;
    EXPECT_FALSE(ours.message.empty()) << file;
  }
}

}  // namespace
}  // namespace lumastamp::formats::tiff::testing
