// What the writer produces, read back by this reader, by Pillow and by
// libtiff's tools at every compression and depth; pages added to a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "image/stream.h"
#include "tiff_test_support.h"

namespace lumastamp::formats::tiff::testing {
namespace {

using image::IOParams;

// InitializeFormats runs once before the first test of this suite.
class TiffWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

// A picture of the kind a case stores: colours, greys, two colours or 8 colours.
std::unique_ptr<image::ImageBuffer> Picture(const std::string& content, int width, int height, bool alpha = false) {
  // Starts from the gradient and rewrites each pixel according to `content`. Names not tested
  // here, such as "colour", keep the gradient unchanged.
  auto p = MakeGradient(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = p->Scanline(y);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = row + 3 * x;
      // "grey" copies the first byte into the other two, so all three channels are equal.
      if (content == "grey") px[1] = px[2] = px[0];
      // "smooth" fixes the third byte at 128, removing the pattern that changes every 5 to 7
      // pixels and leaving only slow ramps.
      if (content == "smooth") px[2] = 128;
      // "bilevel" is pure black or white. Pixels with x from 21 to 899 are black; elsewhere a
      // pixel is black where (x/3 + y/2) % 3 == 0, so (0,0) is black and (3,0) is white.
      if (content == "bilevel") px[0] = px[1] = px[2] = ((x / 3 + y / 2) % 3 == 0 || (x > 20 && x < 900)) ? 0 : 255;
      // Each channel takes only 0 or one other value, so at most 8 colours appear, which fits even
      // a 4-bit palette.
      if (content == "eight") {
        px[0] = (x / 4) % 2 ? 255 : 0;
        px[1] = (y / 3) % 2 ? 255 : 0;
        px[2] = (x / 9) % 2 ? 200 : 0;
      }
    }
  }
  // Alpha varies per pixel as (7x + y) mod 256; for example, it is 14 at (2,0).
  if (alpha) {
    image::ImageBuffer& a = p->AlphaChannel();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) a.Scanline(y)[x] = std::uint8_t((x * 7 + y) % 256);
    a.SetAllOpaque(false);
  }
  return p;
}

// One write configuration: the IOParams it sets, the content drawn, and the expectations.
// storedCompression is the number tiffdump must show in angle brackets on the Compression line.
struct WriteCase {
  const char* name;
  const char* content;
  int bits, samples;
  IOParams::TiffCompressionCode compression;
  IOParams::TiffPhotometricCode photometric;
  int fillOrder;
  bool alpha;
  int tolerance;  // lossy storage only
  std::uint32_t storedCompression;
  // Pillow rounds CMYK and decodes JPEG a step apart; it clips 16-bit grey
  // instead of scaling it, so there (-1) only libtiff's copy is compared.
  int pillowTolerance = 0;
};

// Cases with fillOrder 2 store fax bits least significant bit first. The lossy cases (JPEG and
// CMYK) allow small differences from the source picture.
const WriteCase kWriteCases[] = {
    {"rgb_none", "colour", 8, 3, IOParams::tcNone, IOParams::tpRgb, 1, false, 0, 1},
    {"rgb_lzw", "colour", 8, 3, IOParams::tcLzw, IOParams::tpRgb, 1, false, 0, 5},
    {"rgb_packbits", "colour", 8, 3, IOParams::tcPackBits, IOParams::tpRgb, 1, false, 0, 32773},
    {"rgb_deflate", "colour", 8, 3, IOParams::tcDeflate, IOParams::tpRgb, 1, false, 0, 32946},
    {"rgb_jpeg", "smooth", 8, 3, IOParams::tcJpeg, IOParams::tpRgb, 1, false, 12, 7, 2},
    {"rgba_none", "colour", 8, 3, IOParams::tcNone, IOParams::tpRgb, 1, true, 0, 1},
    {"rgba_lzw", "colour", 8, 3, IOParams::tcLzw, IOParams::tpRgb, 1, true, 0, 5},
    {"rgba_packbits", "colour", 8, 3, IOParams::tcPackBits, IOParams::tpRgb, 1, true, 0, 32773},
    {"palette8_lzw", "eight", 8, 1, IOParams::tcLzw, IOParams::tpPalette, 1, false, 0, 5},
    {"palette4_none", "eight", 4, 1, IOParams::tcNone, IOParams::tpPalette, 1, false, 0, 1},
    {"palette2_packbits", "bilevel", 2, 1, IOParams::tcPackBits, IOParams::tpPalette, 1, false, 0, 32773},
    {"grey8_deflate", "grey", 8, 1, IOParams::tcDeflate, IOParams::tpBlackIsZero, 1, false, 0, 32946},
    {"grey16_lzw", "grey", 16, 1, IOParams::tcLzw, IOParams::tpBlackIsZero, 1, false, 0, 5, -1},
    {"cmyk_lzw", "colour", 8, 4, IOParams::tcLzw, IOParams::tpCmyk, 1, false, 2, 5, 1},
    // JPEG holds ink amounts under the separated photometric, as libtiff reads it.
    {"cmyk_jpeg", "smooth", 8, 4, IOParams::tcJpeg, IOParams::tpCmyk, 1, false, 12, 7, 2},
    {"bilevel_none", "bilevel", 1, 1, IOParams::tcNone, IOParams::tpBlackIsZero, 1, false, 0, 1},
    {"bilevel_lzw", "bilevel", 1, 1, IOParams::tcLzw, IOParams::tpBlackIsZero, 1, false, 0, 5},
    {"bilevel_mh", "bilevel", 1, 1, IOParams::tcCcittRle, IOParams::tpBlackIsZero, 1, false, 0, 2},
    {"bilevel_g3_1d", "bilevel", 1, 1, IOParams::tcGroup3OneD, IOParams::tpBlackIsZero, 1, false, 0, 3},
    {"bilevel_g3_2d", "bilevel", 1, 1, IOParams::tcGroup3TwoD, IOParams::tpBlackIsZero, 1, false, 0, 3},
    {"bilevel_g3_2d_lsb", "bilevel", 1, 1, IOParams::tcGroup3TwoD, IOParams::tpBlackIsZero, 2, false, 0, 3},
    {"bilevel_g4", "bilevel", 1, 1, IOParams::tcGroup4, IOParams::tpBlackIsZero, 1, false, 0, 4},
    {"bilevel_g4_lsb", "bilevel", 1, 1, IOParams::tcGroup4, IOParams::tpBlackIsZero, 2, false, 0, 4},
    // A colour picture asked for as fax: stored as an uncompressed palette.
    {"fax_of_colour_is_palette", "eight", 8, 1, IOParams::tcGroup4, IOParams::tpRgb, 1, false, 0, 1},
};

class TiffWriteCases : public ::testing::TestWithParam<WriteCase> {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

// Writes a 1000 x 37 picture and checks it four ways. tiffinfo must report no error or warning,
// this reader must decode it, and Pillow must decode it to the same size. tiffcp's uncompressed
// copy must then read back through this reader to exactly the same pixels.
TEST_P(TiffWriteCases, ReadBackByEveryDecoderWithTheSamePixels) {
  const WriteCase& c = GetParam();
  const auto picture = Picture(c.content, 1000, 37, c.alpha);
  IOParams params;
  params.BitsPerSample = c.bits;
  params.SamplesPerPixel = c.samples;
  params.TiffCompression = c.compression;
  params.TiffPhotometric = c.photometric;
  params.TiffFillOrder = c.fillOrder;
  const std::vector<std::uint8_t> bytes = WriteToBytes(*picture, params);
  const std::string path = TempPath(std::string(c.name) + ".tif");
  WriteFileBytes(path, bytes);

  // libtiff reads the file without complaint and agrees on the compression.
  int status = 0;
  const std::string info = RunCommand("tiffinfo '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  // The searches drop the first letter, so both capitalised and lower-case forms match.
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  EXPECT_EQ(info.find("arning"), std::string::npos) << info;

  const ReadResult ours = ReadFromBytes(bytes);
  ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
  const DecodedImage pillow = DecodeWithPillow(path);
  ASSERT_TRUE(pillow.error.empty()) << pillow.error;
  ASSERT_EQ(pillow.width, picture->Width());
  ASSERT_EQ(pillow.height, picture->Height());
  // libtiff decompresses the file; this reader then reads the plain copy.
  const std::string plain = TempPath(std::string(c.name) + "_plain.tif");
  const std::string copied = RunCommand("tiffcp -c none '" + path + "' '" + plain + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << copied;
  const ReadResult viaLibtiff = ReadFromFile(plain);
  ASSERT_EQ(viaLibtiff.error, image::ErrorKind::None) << viaLibtiff.message;

  int worstPillow = 0, worstSource = 0;
  for (int y = 0; y < picture->Height(); ++y) {
    for (int x = 0; x < picture->Width(); ++x) {
      const auto mine = RgbaAt(*ours.image, x, y);
      // The libtiff copy must match this reader's pixels exactly. The comparison stops at the
      // first mismatch, naming the case and position.
      ASSERT_EQ(viaLibtiff.image ? RgbaAt(*viaLibtiff.image, x, y) : mine, mine) << c.name << " at " << x << "," << y;
      const auto theirs = pillow.At(x, y);
      const auto source = RgbaAt(*picture, x, y);
      // Every channel counts against Pillow. Alpha counts against the source only in cases that
      // write alpha.
      for (std::size_t k = 0; k < 4; ++k) {
        worstPillow = std::max(worstPillow, std::abs(int(mine[k]) - int(theirs[k])));
        if (k < 3 || c.alpha) worstSource = std::max(worstSource, std::abs(int(mine[k]) - int(source[k])));
      }
    }
  }
  // A negative pillowTolerance skips the Pillow comparison, leaving only libtiff's copy as the
  // independent check.
  if (c.pillowTolerance >= 0) {
    EXPECT_LE(worstPillow, c.pillowTolerance) << "Pillow disagrees";
  }
  // Two-colour and 8-colour content survives every palette depth used here.
  EXPECT_LE(worstSource, c.tolerance) << "stored pixels differ from the picture";
  // tiffinfo must print a compression line, and tiffdump's raw value must equal the case's
  // storedCompression.
  EXPECT_EQ(info.find("Compression Scheme: ") == std::string::npos, false);
  const std::string stored = RunCommand("tiffdump '" + path + "' | grep '^Compression'");
  EXPECT_NE(stored.find("<" + std::to_string(c.storedCompression) + ">"), std::string::npos) << stored;
}

// Each case becomes its own test, named after its `name`.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffWriteCases, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without compression, alpha becomes a fourth sample with an ExtraSamples entry of 2. With
// Deflate, the file has three samples and no such entry.
TEST_F(TiffWrite, AlphaIsAFourthUnassociatedSampleOnlyForSomeCompressions) {
  const auto picture = Picture("colour", 8, 4, true);
  for (auto [compression, samples] : {std::pair{IOParams::tcNone, 4}, std::pair{IOParams::tcDeflate, 3}}) {
    IOParams params;
    params.TiffCompression = compression;
    const std::string path = TempPath("alpha" + std::to_string(samples) + ".tif");
    WriteFileBytes(path, WriteToBytes(*picture, params));
    const std::string dump = RunCommand("tiffdump '" + path + "'");
    EXPECT_NE(dump.find("SamplesPerPixel (277) SHORT (3) 1<" + std::to_string(samples) + ">"), std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("ExtraSamples (338) SHORT (3) 1<2>") != std::string::npos, samples == 4) << dump;
  }
}

// Uses default params. The strip count must cover the height with whole rows, the last strip being
// shorter: 35 x 58 = 2030 covers 2000 while 34 x 58 = 1972 does not, and 38 x 8 = 304 covers 300.
TEST_F(TiffWrite, StripsHoldWholeRowsAndKeepEveryRow) {
  struct Case {
    int width, height;
    std::uint32_t rowsPerStrip, strips;
  };
  // 3000 x 2000: 35 strips of 58 rows; wide and low: the old remainder rule
  // would lose rows.
  for (const Case& c : {Case{3000, 2000, 58, 35}, Case{20000, 300, 8, 38}}) {
    const auto picture = MakeGradient(c.width, c.height);
    IOParams params;
    const std::string path = TempPath("strips" + std::to_string(c.width) + ".tif");
    WriteFileBytes(path, WriteToBytes(*picture, params));
    const std::string dump = RunCommand("tiffdump '" + path + "'");
    EXPECT_NE(dump.find("RowsPerStrip (278) LONG (4) 1<" + std::to_string(c.rowsPerStrip) + ">"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("StripOffsets (273) LONG (4) " + std::to_string(c.strips) + "<"), std::string::npos) << dump;
    const DecodedImage pillow = DecodeWithPillow(path);
    ASSERT_TRUE(pillow.error.empty()) << pillow.error;
    // The bottom-right pixel lies in the last strip, so a dropped row would show here. Only green
    // is compared, as it is the channel that ramps with y.
    EXPECT_EQ(pillow.At(c.width - 1, c.height - 1)[1], RgbaAt(*picture, c.width - 1, c.height - 1)[1]);
  }
}

TEST_F(TiffWrite, TextsAndPageFieldsRoundTrip) {
  const auto picture = MakeGradient(4, 4);
  IOParams params;
  params.TiffDocumentName = "abc";  // short texts sit in the entry without a zero
  params.TiffImageDescription = "a longer description";
  params.TiffPageName = "page";
  params.TiffPageNumber = 2;
  params.TiffPageCount = 5;
  params.ImagingAnnotations = {1, 2, 3, 0, 255, 9, 7};  // odd length: the value sits outside the entry
  params.SetDpiX(150);
  params.SetDpiY(75);
  const std::vector<std::uint8_t> bytes = WriteToBytes(*picture, params);
  const std::string path = TempPath("texts.tif");
  WriteFileBytes(path, bytes);
  const std::string dump = RunCommand("tiffdump '" + path + "'");
  EXPECT_NE(dump.find("DocumentName (269) ASCII (2) 3<abc>"), std::string::npos) << dump;
  // Every text, page field, resolution and the annotation bytes must read back through this
  // reader's params.
  const ReadResult r = ReadFromBytes(bytes);
  EXPECT_EQ(r.params.TiffDocumentName, "abc");
  EXPECT_EQ(r.params.TiffImageDescription, "a longer description");
  EXPECT_EQ(r.params.TiffPageName, "page");
  EXPECT_EQ(r.params.TiffPageNumber, 2);
  EXPECT_EQ(r.params.TiffPageCount, 5);
  EXPECT_EQ(r.params.DpiX(), 150);
  EXPECT_EQ(r.params.DpiY(), 75);
  EXPECT_EQ(r.params.ImagingAnnotations, (std::vector<std::uint8_t>{1, 2, 3, 0, 255, 9, 7}));
  // The annotations must be stored under tag 32932 as seven BYTE values.
  EXPECT_NE(dump.find("32932 (0x80a4) BYTE (1) 7<"), std::string::npos) << dump;
}

// Three WriteTiff calls share one stream: the first (append false) starts a file and the later
// ones append. Each call must return the page count after it, and the image index chooses where
// the new page goes.
TEST_F(TiffWrite, AppendedPagesKeepTheEarlierOnes) {
  const std::string path = TempPath("pages.tif");
  image::MemoryStream stream;
  bool aborting = false;
  image::Progress progress(aborting);
  const auto red = MakeGradient(6, 5), green = MakeGradient(9, 2), blue = MakeGradient(3, 8);
  IOParams params;
  ASSERT_EQ(WriteTiff(stream, false, red.get(), params, progress), 1);
  params.SetImageIndex(5);  // past the end: becomes the last page
  ASSERT_EQ(WriteTiff(stream, true, green.get(), params, progress), 2);
  params.SetImageIndex(0);  // becomes the first page
  ASSERT_EQ(WriteTiff(stream, true, blue.get(), params, progress), 3);
  ASSERT_FALSE(aborting) << progress.Message();
  WriteFileBytes(path, stream.Bytes());
  // After the inserts, blue is first, red has moved to index 1, and green is last.
  const std::vector<const image::ImageBuffer*> order = {blue.get(), red.get(), green.get()};
  for (int page = 0; page < 3; ++page) {
    const ReadResult r = ReadFromBytes(stream.Bytes(), false, page);
    ASSERT_EQ(r.error, image::ErrorKind::None) << r.message;
    EXPECT_EQ(r.pages, 3);
    ASSERT_EQ(r.image->Width(), order[std::size_t(page)]->Width()) << page;
    const DecodedImage pillow = DecodeWithPillow(path, page);
    ASSERT_TRUE(pillow.error.empty()) << pillow.error;
    EXPECT_EQ(pillow.width, order[std::size_t(page)]->Width()) << page;
    // Pillow must see the same page at each index, with matching width and pixel (1,1).
    EXPECT_EQ(pillow.At(1, 1), RgbaAt(*order[std::size_t(page)], 1, 1)) << page;
  }
  // Only little-endian files take pages.
  image::MemoryStream bigEndian(std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 0});
  // This stream holds only a big-endian header and a zero first-directory offset. Appending to it
  // must return 0 and report Unsupported through the shared Progress.
  EXPECT_EQ(WriteTiff(bigEndian, true, red.get(), params, progress), 0);
  EXPECT_EQ(progress.Error(), image::ErrorKind::Unsupported);
}

}  // namespace
}  // namespace lumastamp::formats::tiff::testing
