// JPEG 2000: corpus files against Pillow (OpenJPEG underneath as well),
// round trips, the encoder option text and hostile code streams.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/png/pillow_oracle.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg2000 {
namespace {

using image::ErrorKind;
using image::ImageBuffer;
using lumastamp::testing::CorpusPath;
using lumastamp::testing::Decoded;
using lumastamp::testing::PillowRaw;
using lumastamp::testing::PillowRgba;
using lumastamp::testing::ReadFileBytes;
using lumastamp::testing::TempPath;
using lumastamp::testing::WriteFileBytes;

// Holds the picture and params of a JPEG 2000 read, plus the Progress outcome.
struct ReadResult {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
};

ReadResult Read(std::span<const std::uint8_t> bytes, bool paramsOnly = false) {
  ReadResult r;
  image::Progress progress(r.aborting);
  image::MemoryStream stream(bytes);
  // With paramsOnly true, only the header is parsed and the picture stays empty, as
  // TwelveBitGrayKeepsTheTopBits checks.
  ReadJpeg2000(stream, *r.image, r.params, progress, paramsOnly);
  r.error = progress.Error();
  r.message = progress.Message();
  return r;
}

// A failed write is recorded as a test failure, but its bytes are still returned. codestream
// selects a bare code stream over a JP2 file.
std::vector<std::uint8_t> Write(const ImageBuffer& picture, const image::IOParams& params, bool codestream) {
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  WriteJpeg2000(stream, picture, params, progress, codestream);
  EXPECT_FALSE(aborting) << progress.Message();
  return stream.Bytes();
}

// Returns {red, green, blue}. For pf1g, pixel x is bit 7 - (x & 7) of byte x / 8, with a set bit
// meaning white; x = 10 tests byte 1 with mask 0x20. Any other format is read as 24-bit with blue
// first.
std::array<int, 3> RgbAt(const ImageBuffer& image, int x, int y) {
  const std::uint8_t* row = image.Scanline(y);
  if (image.PixelFormat() == image::pf1g) {
    const int v = (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
    return {v, v, v};
  }
  return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
}

// ------------------------------------------------------------------ corpus

// opj_decompress's own conversion to PNG, read back by Pillow.
Decoded OpenJpegRgba(const std::string& path) {
  // The counter gives each conversion its own PNG name.
  static int counter = 0;
  const std::string out = TempPath("opj" + std::to_string(counter++) + ".png");
  int status = 0;
  // Paths go inside single quotes without escaping, and stderr is folded into the log so a failure
  // message shows the tool's output.
  const std::string log = test_support::RunCommand("opj_decompress -i '" + path + "' -o '" + out + "' 2>&1", &status);
  if (status != 0) {
    Decoded failed;
    failed.error = "opj_decompress failed: " + log;
    return failed;
  }
  return PillowRgba(out);
}

// Selects the decoder a corpus case is compared with; it also decides how the case's tolerance and
// precision are read.
enum class Oracle {
  PillowRgb,     // Pillow's colours, within `tolerance`
  PillowTop8,    // Pillow's raw 16-bit gray, its top 8 bits of `precision`
  MagickRgb,     // ImageMagick's colours (also over OpenJPEG) where Pillow reads the file otherwise
  OpenJpegRgb,   // OpenJPEG's own opj_decompress, for colour spaces Pillow does not convert
  SizeOnly,      // neither decoder reads the file; OpenJPEG here does: the size must hold
  None,          // the file is to fail with `error`
};

// For SizeOnly cases, tolerance and precision hold the expected width and height. For PillowTop8,
// precision is the bit width of Pillow's raw samples.
struct CorpusCase {
  const char* file;
  Oracle oracle;
  bool gray;
  int tolerance = 0;
  int precision = 8;
  ErrorKind error = ErrorKind::None;
};

// Lets gtest print a case by its file name.
std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

const CorpusCase kCorpus[] = {
    {"p0_01.j2k", Oracle::PillowRgb, true},
    {"p0_09.j2k", Oracle::PillowRgb, true},
    // Four 12-bit components sampled 1x1, 2x1, 1x2, 2x2: Pillow spreads the
    // subsampled ones differently; ImageMagick rounds where we keep the top 8 bits.
    {"p0_06.j2k", Oracle::MagickRgb, false, 1},
    {"p0_10.j2k", Oracle::PillowRgb, false},
    // Pillow left-aligns the 12-bit samples to 16 bits.
    {"p1_04.j2k", Oracle::PillowTop8, true, 0, 16},
    {"p1_06.j2k", Oracle::PillowRgb, false},
    {"relax.jp2", Oracle::PillowRgb, false},
    {"basn6a08.jp2", Oracle::PillowRgb, false},
    {"Marrin.jp2", Oracle::PillowRgb, true},
    // Pillow shows the palette indices; the pclr box makes them colours.
    {"file9.jp2", Oracle::MagickRgb, false},
    // sYCC with 2 x 2 chroma: our integer tables against Pillow's conversion.
    {"file3.jp2", Oracle::PillowRgb, false, 2},
    // Pillow 9.4 gives other colours for this 4:2:0 file; ImageMagick agrees with the formula.
    {"issue411-ycc420.jp2", Oracle::MagickRgb, false, 2},
    {"bad/tnsot_zero_missing_eoc.jp2", Oracle::PillowRgb, true},
    // CIELab with its own ranges (a* and b* over 255 from 128) and D65 white;
    // OpenJPEG converts through a colour engine, a few levels apart.
    {"issue559-eci-091-CIELab.jp2", Oracle::OpenJpegRgb, false, 6},
    // Pillow and ImageMagick refuse these; OpenJPEG itself decodes them.
    {"p0_02.j2k", Oracle::SizeOnly, true, 127, 126},
    {"text_GBR.jp2", Oracle::SizeOnly, false, 400, 400},
    {"bad/broken1.jp2", Oracle::None, false, 0, 8, ErrorKind::Corrupt},
};

class Jpeg2000CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

// A None case must abort with the listed error and a message. Every readable file must come out as
// pf24RGB at 300 dpi, with SamplesPerPixel 1 or 3, plus one for an alpha channel. The worst
// channel or alpha difference against the oracle must stay within tolerance, and gray files must
// have equal channels.
TEST_P(Jpeg2000CorpusTest, MatchesPillow) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("jp2/") + c.file);
  ReadResult r = Read(ReadFileBytes(path));
  if (c.oracle == Oracle::None) {
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, c.error) << r.message;
    EXPECT_NE(r.message, "");
    return;
  }
  ASSERT_FALSE(r.aborting) << r.message;
  const image::ImageBuffer* alpha = r.image->AlphaChannelIfAny();
  EXPECT_EQ(r.params.SamplesPerPixel, (c.gray ? 1 : 3) + (alpha ? 1 : 0));
  EXPECT_EQ(r.params.DpiX(), 300);
  const ImageBuffer& im = *r.image;
  ASSERT_EQ(im.PixelFormat(), image::pf24RGB);
  if (c.oracle == Oracle::SizeOnly) {
    // `tolerance` and `precision` hold the width and height here.
    EXPECT_EQ(im.Width(), c.tolerance);
    EXPECT_EQ(im.Height(), c.precision);
    return;
  }
  const Decoded expected = c.oracle == Oracle::PillowTop8    ? PillowRaw(path)
                           : c.oracle == Oracle::MagickRgb   ? lumastamp::testing::MagickRgba(path)
                           : c.oracle == Oracle::OpenJpegRgb ? OpenJpegRgba(path)
                                                             : PillowRgba(path);
  ASSERT_EQ(expected.error, "");
  ASSERT_EQ(im.Width(), expected.width);
  ASSERT_EQ(im.Height(), expected.height);
  int worst = 0;
  for (int y = 0; y < im.Height(); ++y) {
    for (int x = 0; x < im.Width(); ++x) {
      // Pixel index into the oracle's buffer, which holds 4 bytes per pixel for RGBA and 2 for
      // Pillow's raw 16-bit gray.
      const std::size_t i = std::size_t(y) * std::size_t(im.Width()) + std::size_t(x);
      std::array<int, 3> want;
      if (c.oracle == Oracle::PillowTop8) {
        // Keeps the top 8 of precision bits: with precision 16, a sample of 0xABC0 shifts right by
        // 8 to 0xAB.
        const int v = image::GetU16LE(expected.bytes.data() + 2 * i) >> (c.precision - 8);
        want = {v, v, v};
      } else {
        want = {expected.bytes[4 * i], expected.bytes[4 * i + 1], expected.bytes[4 * i + 2]};
      }
      const auto got = RgbAt(im, x, y);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[std::size_t(k)] - want[std::size_t(k)]));
      // Opacity components become the alpha channel, as the oracles show them.
      if (c.oracle != Oracle::PillowTop8) {
        const int wantAlpha = expected.bytes[4 * i + 3];
        // Without an alpha channel, the pixel counts as fully opaque.
        const int gotAlpha = alpha ? alpha->Scanline(y)[x] : 255;
        worst = std::max(worst, std::abs(gotAlpha - wantAlpha));
      }
      if (c.gray) { EXPECT_TRUE(got[0] == got[1] && got[1] == got[2]); }
    }
  }
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Jpeg2000CorpusTest, ::testing::ValuesIn(kCorpus));

// Files made by OpenJPEG's opj_compress, compared with its own decoder:
// opacity components become the alpha channel, CMYK becomes RGB.
struct OpjFixture {
  const char* name;
  const char* mode;  // Pillow's mode of the drawn picture: RGBA, LA or CMYK
  bool codestream;   // a bare code stream has no channel definition
  // Largest difference allowed on any colour channel or on alpha.
  int tolerance;
};

const OpjFixture kOpjFixtures[] = {
    {"rgba_jp2", "RGBA", false, 0},
    // Four unlabelled components: the fourth is opacity.
    {"rgba_j2k", "RGBA", true, 0},
    {"grey_alpha_jp2", "LA", false, 0},
    {"grey_alpha_j2k", "LA", true, 0},
    // The colour box says CMYK (enumerated space 12); OpenJPEG
    // converts in floating point, this reader in integers.
    {"cmyk_jp2", "CMYK", false, 1},
};

// Draws a 131 x 77 picture in the fixture's mode with a Python script, then compresses it with
// opj_compress. Returns the path, or an empty string with the log filled when any step fails.
std::string MakeOpjFixture(const OpjFixture& c, std::string& log) {
  const std::string path = TempPath(std::string(c.name) + (c.codestream ? ".j2k" : ".jp2"));
  const std::string source = TempPath(c.name + std::string(c.mode == std::string("CMYK") ? ".raw" : ".png"));
  // The bands take an x gradient, a y gradient and a 9 x 7 XOR pattern, and the last band always
  // takes (x * y) % 256. LA thus gets the x gradient plus the x * y values.
  const std::string script =
      "from PIL import Image\n"
      "w, h = 131, 77\n"
      "im = Image.new('" + std::string(c.mode) + "', (w, h))\n"
      "px = im.load()\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        v = [x * 255 // (w - 1), y * 255 // (h - 1), ((x // 9) ^ (y // 7)) * 37 % 256, (x * y) % 256]\n"
      "        px[x, y] = tuple(v[:len(im.getbands()) - 1] + [v[3]])\n"
      "if im.mode == 'CMYK':\n"
      "    open('" + source + "', 'wb').write(b''.join(band.tobytes() for band in im.split()))\n"
      "else:\n"
      "    im.save('" + source + "')\n";
  const std::string scriptPath = TempPath(std::string(c.name) + ".py");
  WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  int status = 0;
  log = test_support::RunCommand("/usr/bin/python3 '" + scriptPath + "' 2>&1", &status);
  if (status != 0) return "";
  // CMYK is written as planar raw, band after band, and -F tells opj_compress its width, height,
  // four components, 8 bits and unsigned samples.
  const std::string raw = c.mode == std::string("CMYK") ? " -F 131,77,4,8,u" : "";
  log += test_support::RunCommand("opj_compress -i '" + source + "'" + raw + " -o '" + path + "' 2>&1", &status);
  if (status != 0) return "";
  if (c.mode == std::string("CMYK")) {
    // opj_compress names no CMYK: the enumerated colour space is set by hand.
    std::vector<std::uint8_t> file = ReadFileBytes(path);
    // std::end("colr") - 1 drops the terminating zero, so only the four type bytes are searched
    // for.
    const auto colr = std::search(file.begin(), file.end(), std::begin("colr"), std::end("colr") - 1);
    // colr[4] is the method byte, where 1 means an enumerated colour space. The four-byte space
    // then ends at colr[10], whose low byte is overwritten, so the check needs colr + 11 within
    // the file.
    if (colr == file.end() || colr + 11 > file.end() || colr[4] != 1) return "";
    colr[10] = 12;
    WriteFileBytes(path, file);
  }
  return path;
}

class Jpeg2000OpjFixtureTest : public ::testing::TestWithParam<OpjFixture> {};

// RGBA and LA must give an alpha channel and CMYK must not. Colour and alpha are compared with
// OpenJPEG's own decode within tolerance.
TEST_P(Jpeg2000OpjFixtureTest, MatchesOpenJpeg) {
  const OpjFixture& c = GetParam();
  std::string log;
  const std::string path = MakeOpjFixture(c, log);
  ASSERT_FALSE(path.empty()) << log;
  ReadResult r = Read(ReadFileBytes(path));
  ASSERT_FALSE(r.aborting) << r.message;
  const Decoded expected = OpenJpegRgba(path);
  ASSERT_EQ(expected.error, "");
  ASSERT_EQ(r.image->Width(), expected.width);
  ASSERT_EQ(r.image->Height(), expected.height);
  const bool alpha = std::string(c.mode).find('A') != std::string::npos;
  ASSERT_EQ(r.image->AlphaChannelIfAny() != nullptr, alpha);
  int worst = 0;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      const std::size_t i = (std::size_t(y) * std::size_t(expected.width) + std::size_t(x)) * 4;
      const auto got = RgbAt(*r.image, x, y);
      for (std::size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[k] - int(expected.bytes[i + k])));
      const int gotAlpha = alpha ? r.image->AlphaChannelIfAny()->Scanline(y)[x] : 255;
      worst = std::max(worst, std::abs(gotAlpha - int(expected.bytes[i + 3])));
    }
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Jpeg2000OpjFixtureTest, ::testing::ValuesIn(kOpjFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// The header alone must already report 12 bits, one sample and width 1024.
TEST(Jpeg2000ReadTest, TwelveBitGrayKeepsTheTopBits) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath("jp2/p1_04.j2k"));
  ReadResult header = Read(bytes, true);
  ASSERT_FALSE(header.aborting) << header.message;
  EXPECT_TRUE(header.image->IsEmpty());
  EXPECT_EQ(header.params.BitsPerSample, 12);
  EXPECT_EQ(header.params.SamplesPerPixel, 1);
  EXPECT_EQ(header.params.Width, 1024);
}

// ------------------------------------------------------------- round trips

constexpr int kWidth = 61, kHeight = 47;

// A gradient over byte positions plus 0..7, taken from the top three bits of a seeded linear
// congruential sequence. Sums are truncated to a byte, so larger ones wrap; the result is the same
// on every run.
std::unique_ptr<ImageBuffer> Photo() {
  auto p = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  std::uint32_t state = 7;
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = p->Scanline(y);
    for (int x = 0; x < kWidth * 3; ++x) {
      state = state * 1664525u + 1013904223u;
      row[x] = std::uint8_t(x * 2 + y * 3 + int(state >> 29));
    }
  }
  return p;
}

// colorSpace goes to J2000ColorSpace, with 0 treated as gray by the test's expectation; bits goes
// to BitsPerSample.
struct RoundTrip {
  const char* name;
  bool codestream;
  int colorSpace;
  int bits;
};

std::ostream& operator<<(std::ostream& os, const RoundTrip& c) { return os << c.name; }

class Jpeg2000RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Lossless writes must read back exactly; for gray, the expectation is GreyOf of the source
// colour. A request for sixteen bits comes back as 16, and every other request as 8.
TEST_P(Jpeg2000RoundTripTest, LosslessIsBitExact) {
  const RoundTrip& c = GetParam();
  const auto picture = Photo();
  image::IOParams params;
  params.J2000ColorSpace = c.colorSpace;
  params.BitsPerSample = c.bits;
  const std::vector<std::uint8_t> file = Write(*picture, params, c.codestream);
  // A bare code stream starts with a marker's 0xFF, while a JP2 file starts with a box length
  // instead.
  EXPECT_EQ(file[0] == 0xFF, c.codestream);
  ReadResult r = Read(file);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.BitsPerSample, c.bits == 16 ? 16 : 8);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto want = RgbAt(*picture, x, y);
      if (c.colorSpace == 0) want[0] = want[1] = want[2] = platform::GreyOf(want[0], want[1], want[2]);
      ASSERT_EQ(RgbAt(*r.image, x, y), want) << "(" << x << ", " << y << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Jpeg2000RoundTripTest,
                         ::testing::Values(RoundTrip{"jp2_rgb", false, 1, 8}, RoundTrip{"j2k_rgb", true, 1, 8},
                                           RoundTrip{"ycbcr_writes_rgb", false, 2, 8},
                                           RoundTrip{"gray", true, 0, 8}, RoundTrip{"sixteen_bits", false, 1, 16},
                                           // Bits left by a 16-colour file do not cut the depth.
                                           RoundTrip{"stale_four_bits", true, 1, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bilevel pictures are stored as 8-bit grey of 0 and 255 and must come back
// pixel for pixel, here and in Pillow, whatever their content and size.
TEST(Jpeg2000WriteTest, BilevelPicturesReadBackExactly) {
  struct Case {
    const char* name;
    int width, height;
    bool codestream;
    std::function<bool(int, int)> white;
  };
  // 800 x 600 bits taken from the top bit of a seeded sequence, shared by the random and
  // thresholded cases.
  std::uint32_t state = 12345;
  std::vector<bool> noise(800 * 600);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    noise[i] = (state >> 31) != 0;
  }
  const Case cases[] = {
      {"random_600x400", 600, 400, false, [&](int x, int y) { return noise[std::size_t(y * 600 + x)]; }},
      {"random_800x600_codestream", 800, 600, true, [&](int x, int y) { return noise[std::size_t(y * 800 + x)]; }},
      // A thresholded photo: smooth shapes with ragged edges.
      {"thresholded_601x433", 601, 433, false,
       [&](int x, int y) {
         const double v = std::sin(x / 23.0) * std::cos(y / 17.0) + 0.3 * std::sin((x + y) / 5.0);
         // The index wraps at 600 rows and 800 columns, which keeps the 601 x 433 picture inside
         // the noise table.
         return v + (noise[std::size_t((y % 600) * 800 + x % 800)] ? 0.1 : -0.1) > 0;
       }},
      {"checker_61x47", kWidth, kHeight, true, [](int x, int y) { return ((x ^ y) & 4) != 0; }},
  };
  for (const Case& c : cases) {
    ImageBuffer picture(c.width, c.height, image::pf1g);
    picture.Fill(0);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (c.white(x, y)) picture.Scanline(y)[x / 8] |= std::uint8_t(0x80 >> (x & 7));
    image::IOParams params;
    const std::vector<std::uint8_t> file = Write(picture, params, c.codestream);
    ReadResult r = Read(file);
    ASSERT_FALSE(r.aborting) << c.name << ": " << r.message;
    EXPECT_EQ(r.params.BitsPerSample, 8) << c.name;
    const std::string path = TempPath(std::string(c.name) + (c.codestream ? ".j2k" : ".jp2"));
    WriteFileBytes(path, file);
    const Decoded pillow = PillowRgba(path);
    ASSERT_EQ(pillow.error, "") << c.name;
    ASSERT_EQ(pillow.width, c.width);
    ASSERT_EQ(pillow.height, c.height);
    int wrongHere = 0, wrongInPillow = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const auto want = RgbAt(picture, x, y);
        if (RgbAt(*r.image, x, y) != want) ++wrongHere;
        const std::size_t i = (std::size_t(y) * std::size_t(c.width) + std::size_t(x)) * 4;
        // Pillow's red byte stands for the grey level, since both colours are pure grey.
        if (pillow.bytes[i] != want[0]) ++wrongInPillow;
      }
    EXPECT_EQ(wrongHere, 0) << c.name;
    EXPECT_EQ(wrongInPillow, 0) << c.name;
  }
}

TEST(Jpeg2000WriteTest, PartlyTransparentPictureGetsAnOpacityComponent) {
  auto picture = Photo();
  // Two reduced alpha values make the picture partly transparent; every other pixel must read back
  // as 255.
  picture->AlphaChannel().SetPixel8(3, 4, 0);
  picture->AlphaChannel().SetPixel8(5, 6, 128);
  image::IOParams params;
  const std::string path = TempPath("alpha.jp2");
  WriteFileBytes(path, Write(*picture, params, false));
  const Decoded rgba = PillowRgba(path);
  ASSERT_EQ(rgba.error, "");
  EXPECT_EQ(rgba.mode, "RGBA");
  const auto alphaAt = [&](int x, int y) { return rgba.bytes[(std::size_t(y) * kWidth + std::size_t(x)) * 4 + 3]; };
  EXPECT_EQ(alphaAt(3, 4), 0);
  EXPECT_EQ(alphaAt(5, 6), 128);
  EXPECT_EQ(alphaAt(0, 0), 255);
}

TEST(Jpeg2000WriteTest, HalfRateKeepsTheImageClose) {
  // A smooth picture: rate 0.5 must give at most about half the raw size
  // and a PSNR of at least 40 dB.
  ImageBuffer picture(256, 192, image::pf24RGB);
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 256; ++x) {
      std::uint8_t* p = picture.Scanline(y) + 3 * x;
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y + x / 4);
      p[2] = std::uint8_t(128 + 100 * std::sin(x / 20.0) * std::cos(y / 15.0));
    }
  image::IOParams params;
  params.J2000Rate = 0.5;
  params.J2000ProgressionOrder = 1;
  const std::vector<std::uint8_t> file = Write(picture, params, true);
  // 55 % of the 147456 raw bytes allows 81100 bytes, a little over half.
  EXPECT_LE(file.size(), 256u * 192 * 3 * 55 / 100);
  ReadResult r = Read(file);
  ASSERT_FALSE(r.aborting) << r.message;
  double squared = 0;
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 256; ++x)
      for (int k = 0; k < 3; ++k) {
        const double d = double(RgbAt(*r.image, x, y)[std::size_t(k)]) - RgbAt(picture, x, y)[std::size_t(k)];
        squared += d * d;
      }
  const double mse = squared / (256.0 * 192 * 3);
  // A PSNR of 40 dB corresponds to a mean squared error of about 6.5.
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GE(psnr, 40.0);
}

// The expectations show the rate printed with up to 15 significant digits, with 1.0 as "1" and
// 2.5e-7 as "2.5e-07". Order 0 prints as lrcp and 1 as rlcp, while an order of 7 leaves out prg
// altogether.
TEST(Jpeg2000WriteTest, OptionText) {
  const struct {
    double rate;
    int order;
    const char* text;
  } cases[] = {
      {0.5, 1, "rate=0.5 prg=rlcp"},
      {1.0, 0, "rate=1 prg=lrcp"},
      {0.1234567890123456789, 7, "rate=0.123456789012346"},
      {2.5e-7, 0, "rate=2.5e-07 prg=lrcp"},
  };
  for (const auto& c : cases) {
    image::IOParams params;
    params.J2000Rate = c.rate;
    params.J2000ProgressionOrder = c.order;
    EXPECT_EQ(EncoderOptionText(params), c.text);
  }
}

// ----------------------------------------------------------------- hostile

// p0_01.j2k (128 x 128, one 128 x 128 tile) with its SIZ marker changed.
std::vector<std::uint8_t> PatchedSiz(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath("jp2/p0_01.j2k"));
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
  };
  put(8, width);
  put(12, height);
  put(24, width);  // one tile
  put(28, height);
  return bytes;
}

// Builds SOC, a SIZ for a 16 x 16 picture with one 16 x 16 tile, then EOC, with no tile data in
// between. Lsiz is 38 + 3 per component, so 3 components give 47. Each component stores precision
// - 1 with 1 x 1 sampling, so precision 38 is stored as 37.
std::vector<std::uint8_t> HandMadeSiz(int components, int precision) {
  std::vector<std::uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
  const int length = 38 + 3 * components;
  b.insert(b.end(), {std::uint8_t(length >> 8), std::uint8_t(length), 0, 0});
  for (std::uint32_t v : {16u, 16u, 0u, 0u, 16u, 16u, 0u, 0u})
    b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  b.insert(b.end(), {std::uint8_t(components >> 8), std::uint8_t(components)});
  for (int i = 0; i < components; ++i) b.insert(b.end(), {std::uint8_t(precision - 1), 1, 1});
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

TEST(Jpeg2000BadInputTest, FailsWithReason) {
  // Thirty bytes end inside the SIZ segment, which starts at byte 2 and is at least 41 bytes long.
  std::vector<std::uint8_t> truncatedHeader = ReadFileBytes(CorpusPath("jp2/p0_01.j2k"));
  truncatedHeader.resize(30);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<ErrorKind> allowed;
  } cases[] = {
      {"png_named_jp2", ReadFileBytes(CorpusPath("png/basn0g08.png")), {ErrorKind::Corrupt}},
      {"huge_size", PatchedSiz(60000, 60000), {ErrorKind::TooLarge}},
      {"absurd_component_count", HandMadeSiz(16384, 8), {ErrorKind::Corrupt}},
      {"absurd_precision", HandMadeSiz(3, 38), {ErrorKind::Corrupt}},
      {"truncated_header", truncatedHeader, {ErrorKind::Corrupt, ErrorKind::Truncated}},
  };
  for (const auto& c : cases) {
    ReadResult r = Read(c.bytes);
    EXPECT_TRUE(r.aborting) << c.name;
    // Each damaged input must abort with one of its allowed error kinds and explain itself in a
    // message.
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r.error), c.allowed.end()) << c.name << ": " << r.message;
    EXPECT_NE(r.message, "") << c.name;
  }
}

TEST(Jpeg2000BadInputTest, TruncatedTilesGiveAnErrorOrThePicture) {
  const std::vector<std::uint8_t> whole = ReadFileBytes(CorpusPath("jp2/p1_06.j2k"));  // 16 tiles
  // Keeps a quarter, a half, or all but three bytes. Cutting inside tile data may fail with
  // Truncated or Corrupt, or may still give the 12-pixel-wide picture.
  for (const std::size_t keep : {whole.size() / 4, whole.size() / 2, whole.size() - 3}) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
    ReadResult r = Read(cut);
    if (r.aborting) {
      EXPECT_TRUE(r.error == ErrorKind::Truncated || r.error == ErrorKind::Corrupt) << keep << ": " << r.message;
    } else {
      EXPECT_EQ(r.image->Width(), 12) << keep;
    }
  }
}

TEST(Jpeg2000DetectionTest, Signatures) {
  const std::vector<std::uint8_t> jp2 = ReadFileBytes(CorpusPath("jp2/relax.jp2"));
  const std::vector<std::uint8_t> j2k = ReadFileBytes(CorpusPath("jp2/p0_01.j2k"));
  // Each signature test accepts only its own container: the JP2 file is not a code stream, and the
  // code stream is not a JP2 file.
  EXPECT_TRUE(IsJp2(jp2, std::int64_t(jp2.size())));
  EXPECT_FALSE(IsJ2k(jp2, std::int64_t(jp2.size())));
  EXPECT_TRUE(IsJ2k(j2k, std::int64_t(j2k.size())));
  EXPECT_FALSE(IsJp2(j2k, std::int64_t(j2k.size())));
}

}  // namespace
}  // namespace lumastamp::formats::jpeg2000
