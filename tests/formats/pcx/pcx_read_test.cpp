// The PCX reader: every corpus file against an independent decode, and
// hand-made files for the run-length and layout edge cases.
#include <gtest/gtest.h>

#include <map>

#include "formats/gif/format_oracle.h"
#include "formats/pcx/pcx_test_support.h"

namespace lumastamp::formats::pcx::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::CorpusPath;
using formats::testing::ReadFileBytes;
using formats::testing::ToRgba;
using image::ErrorKind;

enum class Oracle {
  Pillow,     // Pillow decodes the file
  Reference,  // _ref/pcx/<file>.png: ImageMagick's decode, where Pillow refuses the file
  // ImageMagick's decode with other colours for the same indices: the
  // pixels must fall into the same colour classes, one to one.
  ReferenceClasses,
  None,       // a layout without a conversion: refused as unsupported
};

struct CorpusCase {
  const char* file;
  Oracle oracle;
  int bitsPerSample, samplesPerPixel, colorMapCount;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

const CorpusCase kCorpus[] = {
    {"16color.pcx", Oracle::Pillow, 4, 1, 16},
    // One plane of 2 bits (CGA): indices into the header palette, as
    // ImageMagick shows it (Pillow refuses the layout).
    {"CGA_FSD.pcx", Oracle::Reference, 2, 1, 4},
    // Three planes of 1 bit: only 8-bit planes are colour planes.
    {"ICONDOC.pcx", Oracle::None, 1, 3, 2},
    {"bw.pcx", Oracle::Pillow, 8, 3, 0},
    // ImageMagick takes the 256-colour palette 20 bytes before the last 768
    // (index v shows as v - 7, v - 7, v - 6 of this grey ramp).
    {"ccbug_463951.pcx", Oracle::ReferenceClasses, 8, 1, 256},
    // Four planes of 8 bits: no conversion exists for it.
    {"dice_rgba.pcx", Oracle::None, 8, 4, 0},
    {"indexed4.pcx", Oracle::Reference, 4, 1, 16},
    {"indexed8.pcx", Oracle::Pillow, 8, 1, 256},
    // The header palette is all zeros; ImageMagick then shows bit 1 black,
    // where a 1-bit picture here has 1 = white.
    {"mono.pcx", Oracle::ReferenceClasses, 1, 1, 2},
    {"rgb.pcx", Oracle::Pillow, 8, 3, 0},
};

class PcxCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(PcxCorpusTest, MatchesIndependentDecoder) {
  const CorpusCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath(std::string("pcx/") + c.file));
  const Result r = LoadPcxBytes(bytes);
  EXPECT_EQ(r.params.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(r.params.SamplesPerPixel, c.samplesPerPixel);
  EXPECT_EQ(r.params.ColorMapCount(), c.colorMapCount);
  if (c.oracle == Oracle::None) {
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, ErrorKind::Unsupported) << r.message;
    EXPECT_NE(r.message.find("plane"), std::string::npos) << r.message;
    return;
  }
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.reports.front(), 0);
  const formats::testing::RgbaPicture ours = ToRgba(*r.image);
  const std::string path = c.oracle == Oracle::Pillow ? CorpusPath(std::string("pcx/") + c.file)
                                                      : CorpusPath(std::string("_ref/pcx/") + c.file + ".png");
  const formats::testing::Decoded expected = formats::testing::DecodeWithPillow(path);
  ASSERT_EQ(expected.error, "");
  if (c.oracle != Oracle::ReferenceClasses) {
    EXPECT_EQ(ComparePictures(expected.frames[0], ours), "");
    return;
  }
  const formats::testing::RgbaPicture& ref = expected.frames[0];
  ASSERT_EQ(ref.width, ours.width);
  ASSERT_EQ(ref.height, ours.height);
  std::map<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 4>> forward, backward;
  int mismatches = 0;
  for (int y = 0; y < ours.height; ++y)
    for (int x = 0; x < ours.width; ++x) {
      const auto a = ours.At(x, y), b = ref.At(x, y);
      const auto f = forward.emplace(a, b).first, g = backward.emplace(b, a).first;
      if (f->second != b || g->second != a) ++mismatches;
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(forward.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, PcxCorpusTest, ::testing::ValuesIn(kCorpus), [](const auto& info) {
  std::string name = info.param.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(PcxReadTest, OverrunFileFailsCleanly) {
  // Two 1-bit planes of 256 pixels in lines of 2 bytes: a layout without a
  // conversion, refused before its too-short lines matter.
  const Result r = LoadPcxBytes(ReadFileBytes(CorpusPath("pcx/bad/pcx_overrun2.pcx")));
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, ErrorKind::Unsupported);
  EXPECT_NE(r.message, "");
}

// Palette of 256 entries where entry i is (i, 255 - i, i / 2).
std::vector<std::uint8_t> VgaTail() {
  std::vector<std::uint8_t> tail = {0x0C};
  for (int i = 0; i < 256; ++i) tail.insert(tail.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)});
  return tail;
}

TEST(PcxReadTest, RunsCarryAcrossLinesAndRows) {
  // 3 x 2 picture, 8 bits, 4 bytes per line: one run of 5 ends inside row 1,
  // then literals; the pad byte of each line is part of the runs.
  PcxFixture s;
  s.xMax = 2;
  s.yMax = 1;
  s.bytesPerLine = 4;
  s.data = {0xC5, 7, 1, 2, 3};
  s.tail = VgaTail();
  const Result r = LoadPcxBytes(BuildPcx(s));
  ASSERT_FALSE(r.aborting) << r.message;
  const auto p = ToRgba(*r.image);
  EXPECT_EQ(p.At(2, 0), (std::array<std::uint8_t, 4>{7, 248, 3, 255}));
  EXPECT_EQ(p.At(0, 1), (std::array<std::uint8_t, 4>{7, 248, 3, 255})) << "the run's fifth byte";
  EXPECT_EQ(p.At(1, 1), (std::array<std::uint8_t, 4>{1, 254, 0, 255}));
  EXPECT_EQ(p.At(2, 1), (std::array<std::uint8_t, 4>{2, 253, 1, 255}));
}

TEST(PcxReadTest, SixteenColourPlanesReadAsTwentyFourBit) {
  PcxFixture s;
  s.bitsPerPixel = 1;
  s.planes = 4;
  s.xMax = 7;
  s.yMax = 0;
  s.bytesPerLine = 2;
  for (int i = 0; i < 16; ++i) s.headerPalette.insert(s.headerPalette.end(), {std::uint8_t(i * 16), 0, std::uint8_t(i)});
  // Pixel x gets index x + 8 * (x & 1): planes 0..3 as bit masks.
  s.data = {0x55, 0, 0x33, 0, 0x0F, 0, 0x55, 0};
  s.encoding = 0;
  const Result r = LoadPcxBytes(BuildPcx(s));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.image->PixelFormat(), image::pf24RGB);
  EXPECT_EQ(r.params.BitsPerSample, 4);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
  EXPECT_EQ(r.params.ColorMapCount(), 16);
  const auto p = ToRgba(*r.image);
  for (int x = 0; x < 8; ++x) {
    const int index = ((0x55 >> (7 - x)) & 1) | (((0x33 >> (7 - x)) & 1) << 1) | (((0x0F >> (7 - x)) & 1) << 2) |
                      (((0x55 >> (7 - x)) & 1) << 3);
    EXPECT_EQ(p.At(x, 0)[0], index * 16) << x;
  }
}

TEST(PcxReadTest, HostileHeadersAndData) {
  struct Case {
    const char* name;
    PcxFixture layout;
    ErrorKind error;
  };
  PcxFixture narrowLines;  // 8-bit, 40 pixels wide, 4 bytes per line
  narrowLines.xMax = 39;
  narrowLines.data.assign(200, 0);
  PcxFixture threeOneBitPlanesNarrow = narrowLines;
  threeOneBitPlanesNarrow.bitsPerPixel = 1;
  threeOneBitPlanesNarrow.planes = 3;
  threeOneBitPlanesNarrow.bytesPerLine = 1;
  PcxFixture twoBitPlanes = narrowLines;
  twoBitPlanes.bitsPerPixel = 2;
  twoBitPlanes.planes = 2;
  twoBitPlanes.bytesPerLine = 10;
  PcxFixture cgaNarrow = narrowLines;  // 40 pixels of 2 bits need 10 bytes
  cgaNarrow.bitsPerPixel = 2;
  cgaNarrow.bytesPerLine = 8;
  PcxFixture deep = narrowLines;
  deep.bitsPerPixel = 16;
  PcxFixture encoding = narrowLines;
  encoding.encoding = 2;
  PcxFixture bounds = narrowLines;
  bounds.xMin = 10;
  bounds.xMax = 3;
  PcxFixture shortData;  // rows need 8 bytes, data holds 3
  shortData.data = {0xC2, 1, 5};
  shortData.encoding = 1;
  PcxFixture huge;
  huge.xMax = 29999;
  huge.yMax = 29999;
  huge.bytesPerLine = 30000;
  huge.data.assign(300, 0xFF);
  PcxFixture headerOnly;
  const Case cases[] = {
      {"bytes per line below the width", narrowLines, ErrorKind::Corrupt},
      // Three 1-bit planes have no conversion: refused whatever their lines hold.
      {"three 1-bit planes, one byte per line", threeOneBitPlanesNarrow, ErrorKind::Unsupported},
      {"two 2-bit planes", twoBitPlanes, ErrorKind::Unsupported},
      {"CGA lines shorter than the width", cgaNarrow, ErrorKind::Corrupt},
      {"16 bits per plane", deep, ErrorKind::Unsupported},
      {"encoding 2", encoding, ErrorKind::Unsupported},
      {"x max below x min", bounds, ErrorKind::Corrupt},
      {"data ends before the last row", shortData, ErrorKind::Truncated},
      {"30000 x 30000 from 300 bytes", huge, ErrorKind::Truncated},
      {"header only", headerOnly, ErrorKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = LoadPcxBytes(BuildPcx(c.layout));
    if (c.error == ErrorKind::None) {
      EXPECT_FALSE(r.aborting) << r.message;
      continue;
    }
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, c.error) << r.message;
    EXPECT_NE(r.message, "");
  }
  EXPECT_TRUE(LoadPcxBytes(std::vector<std::uint8_t>{10, 5, 1}).aborting) << "shorter than a header";
}

TEST(PcxReadTest, PalettesNeverReadPastWhatTheFileHolds) {
  // 6 bits per pixel: 64 entries asked of a 16-entry header palette.
  PcxFixture six;
  six.bitsPerPixel = 6;
  six.data.assign(20, 0);
  six.headerPalette.assign(48, 200);
  const Result r = LoadPcxBytes(BuildPcx(six));
  ASSERT_EQ(r.params.ColorMapCount(), 64);
  EXPECT_EQ(r.params.ColorMap[15], (image::BgrTriple{200, 200, 200}));
  EXPECT_EQ(r.params.ColorMap[16], (image::BgrTriple{0, 0, 0}));
  // 8 bits in a file too short for the 256-colour palette: black.
  PcxFixture small;
  small.data = {1, 2, 3, 4, 5, 6, 7, 8};
  const Result s = LoadPcxBytes(BuildPcx(small));
  ASSERT_FALSE(s.aborting) << s.message;
  EXPECT_EQ(ToRgba(*s.image).At(3, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

TEST(PcxReadTest, StreamHeaderSizeIsCappedByTheStream) {
  PcxFixture s;
  s.data = {1, 2, 3, 4, 5, 6, 7, 8};
  s.tail = VgaTail();
  const std::vector<std::uint8_t> file = BuildPcx(s);
  std::vector<std::uint8_t> framed = {'P', 'C', 'X', '2', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  framed.insert(framed.end(), file.begin(), file.end());
  const Result r = LoadPcxBytes(framed);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(ToRgba(*r.image).At(1, 0), (std::array<std::uint8_t, 4>{2, 253, 1, 255}));
}

// One plane of 2 bits (CGA): four indices per byte, first pixel in the top
// bits, into the header palette. Pillow refuses the layout; ImageMagick
// reads it so. Odd widths leave part of a byte; runs cross line ends.
TEST(PcxReadTest, TwoBitPixelsTakeTheHeaderPalette) {
  struct Case {
    const char* name;
    int width;
    int encoding;
    std::vector<std::uint8_t> data;  // two rows
  };
  const Case cases[] = {
      {"raw, 8 pixels", 8, 0, {0b00'01'10'11, 0b11'10'01'00, 0b01'01'01'01, 0b10'10'10'10}},
      {"raw, 7 pixels, line padded", 7, 0, {0b00'01'10'11, 0b11'10'01'00, 0b01'10'11'00, 0b11'11'11'00}},
      // A run of four 0x1B covers both rows.
      {"run-length across the row end", 8, 1, {0xC4, 0b00'01'10'11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcxFixture fixture;
    fixture.bitsPerPixel = 2;
    fixture.encoding = c.encoding;
    fixture.xMax = c.width - 1;
    fixture.yMax = 1;
    fixture.bytesPerLine = 2;
    fixture.headerPalette = {0, 0, 0, 0, 170, 170, 170, 0, 170, 250, 240, 10};
    fixture.headerPalette.resize(48, 9);
    fixture.data = c.data;
    const std::vector<std::uint8_t> bytes = BuildPcx(fixture);
    const std::string path = formats::testing::TempPath("cga.pcx");
    formats::testing::WriteFileBytes(path, bytes);
    const formats::testing::Decoded expected = formats::testing::DecodeWithImageMagick(path);
    ASSERT_EQ(expected.error, "");
    const Result r = LoadPcxBytes(bytes);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.ColorMapCount(), 4);
    EXPECT_EQ(ComparePictures(expected.frames[0], ToRgba(*r.image)), "");
  }
}

}  // namespace
}  // namespace lumastamp::formats::pcx::testing
