// Every corpus bitmap against an independent decoder, and the broken ones
// for clean failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "formats/bmp/bmp_test_support.h"

namespace lumastamp::formats::bmp::testing {
namespace {

using image::ErrorKind;

enum class Oracle {
  Pillow,            // Pillow decodes the file itself
  ImageMagick,       // ImageMagick's convert decodes the file itself
  // ImageMagick; pixels that no code draws are black in the 24-bit delivery
  // (palette entry 0, as in ImageMagick, in the native one)
  ImageMagickSkipsBlack,
  Reference,         // _ref/<file>.png (ImageMagick's decode where Pillow refuses the file)
  SamePicture,       // Pillow's decode of `otherFile`, the same picture stored another way
  None,              // nothing to compare: the file is expected to fail
};

struct CorpusCase {
  const char* file;
  Oracle oracle;
  int bmpVersion;
  // Bits per channel (red, green, blue) of bit-field files: our decoder scales
  // n-bit values by shifting, so only the top n bits of the oracle's value count.
  std::array<int, 3> channelBits = {8, 8, 8};
  bool keepAlpha = false;
  // 1: the alpha plane must equal the oracle's alpha; 0: there must be none;
  // -1: not compared.
  int alpha = -1;
  ErrorKind expectedError = ErrorKind::None;
  const char* otherFile = nullptr;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

const CorpusCase kCorpus[] = {
    {"Core_1_Bit.bmp", Oracle::Pillow, 2},
    {"Core_4_Bit.bmp", Oracle::Pillow, 2},
    {"Info_1_Bit.bmp", Oracle::Pillow, 1},
    {"Info_4_Bit_Top_Down.bmp", Oracle::Pillow, 1},
    {"Info_8_Bit.bmp", Oracle::Pillow, 1},
    // Fourth byte 0 everywhere: padding, so the picture stays opaque.
    {"Info_A8_R8_G8_B8.bmp", Oracle::Pillow, 1, {8, 8, 8}, true, 0},
    {"Info_X1_R5_G5_B5.bmp", Oracle::Pillow, 1, {5, 5, 5}},
    // Pillow refuses 56-byte headers. The alpha bits are 0 everywhere, which
    // is padding (no alpha plane); the reference is wrong there, showing the
    // whole picture transparent, so only its colours are compared.
    {"V3_A4_R4_G4_B4.bmp", Oracle::Reference, 0, {4, 4, 4}, true, 0},
    {"V3_R5_G6_B5.bmp", Oracle::Reference, 0, {5, 6, 5}},
    // Alpha bit fields that are 255 everywhere: no alpha plane.
    {"V4_A8_R8_G8_B8.bmp", Oracle::Pillow, 0, {8, 8, 8}, true, 0},
    {"V5_A1_R5_G5_B5.bmp", Oracle::Pillow, 0, {5, 5, 5}},
    {"pal2.bmp", Oracle::None, 1, {8, 8, 8}, false, -1, ErrorKind::Unsupported},
    // Pillow 9.4 drops the last pixel of odd-length RLE4 absolute runs, so
    // the RLE4 files are checked against ImageMagick.
    {"pal4rle.bmp", Oracle::ImageMagick, 1},
    // Pixels skipped by delta and end-of-line codes: black, where ImageMagick
    // shows palette entry 0 (which no code of this file draws).
    {"pal4rletrns.bmp", Oracle::ImageMagickSkipsBlack, 1},
    {"pal8os2sp.bmp", Oracle::Pillow, 2},
    {"pal8rle.bmp", Oracle::Pillow, 1},
    {"rgb16-565.bmp", Oracle::Pillow, 1, {5, 6, 5}},
    {"rgb24.bmp", Oracle::Pillow, 1},
    {"rgb24prof.bmp", Oracle::Pillow, 0},
    {"rgb24rle24.bmp", Oracle::None, 3, {8, 8, 8}, false, -1, ErrorKind::Unsupported},
    {"rgb32bf.bmp", Oracle::Reference, 1},
    // Compression 6: no independent decoder reads it; its opaque pixels are
    // rgb24.bmp's picture, and its alpha must survive.
    {"rgba32abf.bmp", Oracle::SamePicture, 1, {8, 8, 8}, true, -1, ErrorKind::None, "rgb24.bmp"},
};

class BmpCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

DecodedImage OracleFor(const CorpusCase& c, bool native) {
  switch (c.oracle) {
    case Oracle::Pillow: return DecodeWithPillow(CorpusPath(std::string("bmp/") + c.file));
    case Oracle::ImageMagick: return DecodeWithImageMagick(CorpusPath(std::string("bmp/") + c.file));
    case Oracle::ImageMagickSkipsBlack: {
      const std::string path = CorpusPath(std::string("bmp/") + c.file);
      DecodedImage im = DecodeWithImageMagick(path);
      if (native) return im;
      const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
      const std::uint8_t skip[3] = {bytes[54 + 2], bytes[54 + 1], bytes[54]};  // palette entry 0 as red, green, blue
      for (std::size_t i = 0; i + 3 < im.rgba.size(); i += 4)
        if (std::equal(skip, skip + 3, im.rgba.begin() + std::ptrdiff_t(i)))
          std::fill_n(im.rgba.begin() + std::ptrdiff_t(i), 3, std::uint8_t(0));
      return im;
    }
    case Oracle::Reference: return DecodeWithPillow(CorpusPath(std::string("_ref/bmp/") + c.file + ".png"));
    case Oracle::SamePicture: return DecodeWithPillow(CorpusPath(std::string("bmp/") + c.otherFile));
    case Oracle::None: break;
  }
  return {};
}

TEST_P(BmpCorpusTest, MatchesIndependentDecoder) {
  const CorpusCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath(std::string("bmp/") + c.file));
  ASSERT_FALSE(bytes.empty());
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native pixel format" : "24-bit delivery");
    const DecodedImage expected = OracleFor(c, native);
    if (c.oracle != Oracle::None) { ASSERT_EQ(expected.error, ""); }
    ReadResult r = ReadFromBytes(bytes, {.keepAlpha = c.keepAlpha, .native = native});
    EXPECT_EQ(r.params.BmpVersion, c.bmpVersion);
    if (c.expectedError != ErrorKind::None) {
      EXPECT_TRUE(r.aborting);
      EXPECT_EQ(r.error, c.expectedError) << r.message;
      EXPECT_NE(r.message, "");
      continue;
    }
    ASSERT_FALSE(r.aborting) << r.message;
    const image::ImageBuffer& im = *r.image;
    ASSERT_EQ(im.Width(), expected.width);
    ASSERT_EQ(im.Height(), expected.height);
    EXPECT_EQ(r.params.Width, expected.width);
    EXPECT_EQ(r.params.Height, expected.height);
    if (c.alpha == 0) { EXPECT_TRUE(r.alpha.IsEmpty()); }
    if (c.oracle == Oracle::SamePicture) { ASSERT_FALSE(r.alpha.IsEmpty()); }
    if (c.alpha == 1) { ASSERT_FALSE(r.alpha.IsEmpty()); }

    int mismatches = 0;
    for (int y = 0; y < im.Height(); ++y) {
      for (int x = 0; x < im.Width(); ++x) {
        if (c.oracle == Oracle::SamePicture && r.alpha.Scanline(y)[x] != 255) continue;
        const auto want = expected.At(x, y);
        const auto got = RgbAt(im, x, y);
        bool same = true;
        for (int k = 0; k < 3; ++k) {
          const std::uint8_t keep = std::uint8_t(0xFF << (8 - c.channelBits[std::size_t(k)]));
          same = same && got[std::size_t(k)] == (want[std::size_t(k)] & keep);
        }
        if (c.alpha == 1) same = same && r.alpha.Scanline(y)[x] == want[3];
        if (!same && ++mismatches <= 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(got[0]) << "," << int(got[1]) << ","
                        << int(got[2]) << " want " << int(want[0]) << "," << int(want[1]) << "," << int(want[2])
                        << "," << int(want[3]);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, BmpCorpusTest, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.file;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Broken files: a clear failure or a partial picture, never a crash (the
// sanitizer build runs these too).
TEST(BmpCorpusBad, FailCleanlyOrDecodePartly) {
  for (const char* file : {"bad/rle_overflow.bmp", "bad/imagemagick_invalid_run_length_issue_2321.bmp",
                           "bad/badpalettesize.bmp"}) {
    SCOPED_TRACE(file);
    const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath(std::string("bmp/") + file));
    for (const bool native : {false, true}) {
      ReadResult r = ReadFromBytes(bytes, {.native = native});
      if (r.aborting) {
        EXPECT_NE(r.error, ErrorKind::None);
        EXPECT_NE(r.message, "");
      } else {
        EXPECT_EQ(r.image->Width(), r.params.Width);
        EXPECT_EQ(r.image->Height(), r.params.Height);
      }
    }
  }
}

// A colours-used count of 305402420 counts as "all 256": the file then reads
// like the same file with the count 0, which Pillow accepts.
TEST(BmpCorpusBad, HugeColourCountReadsAsFullPalette) {
  std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath("bmp/bad/badpalettesize.bmp"));
  ReadResult r = ReadFromBytes(bytes);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ColorMapCount(), 256);

  std::fill(bytes.begin() + 14 + 32, bytes.begin() + 14 + 36, std::uint8_t(0));
  const std::string fixed = TempPath("badpalettesize_fixed.bmp");
  WriteFileBytes(fixed, bytes);
  const DecodedImage expected = DecodeWithPillow(fixed);
  ASSERT_EQ(expected.error, "");
  ASSERT_EQ(r.image->Width(), expected.width);
  ASSERT_EQ(r.image->Height(), expected.height);
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      const auto want = expected.At(x, y);
      ASSERT_EQ(RgbAt(*r.image, x, y), (std::array<std::uint8_t, 3>{want[0], want[1], want[2]}))
          << "at " << x << ", " << y;
    }
}

}  // namespace
}  // namespace lumastamp::formats::bmp::testing
