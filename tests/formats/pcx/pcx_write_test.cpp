// The PCX writer: every depth read back by Pillow (ImageMagick for the
// packed 4-bit files Pillow refuses) and by our reader with the same pixels.
#include <gtest/gtest.h>

#include <random>

#include "formats/gif/format_oracle.h"
#include "formats/pcx/pcx_layout.h"
#include "formats/pcx/pcx_test_support.h"

namespace lumastamp::formats::pcx::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::TempPath;
using formats::testing::ToRgba;
using formats::testing::WriteFileBytes;
using image::BgrTriple;
using image::ImageBuffer;

// Builds a repeatable test picture. The generator is seeded with the colour count, so each count
// always gives the same random palette. Pixel (x, y) takes entry (x / 3 + y * 7) % colors, which
// makes horizontal runs of three equal pixels; with 10 colours, pixel (5, 1) takes entry (1 + 7) %
// 10 = 8. Bytes go into the scanline as blue, green, red.
std::unique_ptr<ImageBuffer> Pattern(int width, int height, int colors) {
  std::mt19937 random{static_cast<unsigned>(colors)};
  std::vector<BgrTriple> palette(static_cast<std::size_t>(colors));
  for (BgrTriple& c : palette) c = {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
  auto image = std::make_unique<ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const BgrTriple& c = palette[std::size_t((x / 3 + y * 7) % colors)];
      std::uint8_t* p = image->Scanline(y) + 3 * x;
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
  return image;
}

// A two-colour picture as a 1-bit read shows it: darker black, lighter white.
void BlackAndWhite(formats::testing::RgbaPicture& p) {
  // Grey weights red, green and blue 21/71/8 in integer hundredths. darkest starts at 256, which
  // is above any grey, so the first pixel always lowers it. Each pixel at the minimum grey turns
  // black and every other pixel turns white, so two colours with the same grey both come out
  // black.
  const auto grey = [&p](std::size_t i) { return (21 * p.rgba[i] + 71 * p.rgba[i + 1] + 8 * p.rgba[i + 2]) / 100; };
  int darkest = 256;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) darkest = std::min(darkest, grey(i));
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
    const std::uint8_t v = grey(i) == darkest ? 0 : 255;
    p.rgba[i] = p.rgba[i + 1] = p.rgba[i + 2] = v;
  }
}

// One write setup. bitsPerSample and samplesPerPixel go into IOParams, colors sizes the Pattern
// palette, oneBitSource turns the picture into 1-bit grey before writing, and compression is
// copied into PcxCompression, where 0 gives raw lines.
struct DepthCase {
  const char* name;
  int bitsPerSample, samplesPerPixel, colors;
  bool oneBitSource;
  int compression;
  int planes, bitsPerPixel;  // expected in the header
  bool pillowReads;          // else ImageMagick is the independent decoder
};

TEST(PcxWriteTest, EveryDepthReadsBackIdentically) {
  const DepthCase cases[] = {
      {"1-bit picture", 1, 1, 2, true, 1, 1, 1, true},
      // Read back as a 1-bit picture: the darker colour black, the other white.
      {"two colours at 1 bit", 1, 1, 2, false, 1, 1, 1, true},
      {"ten colours at 4 bits", 4, 1, 10, false, 1, 1, 4, false},
      {"ten colours at 8 bits", 8, 1, 10, false, 1, 1, 8, true},
      {"ten colours at 8 bits, raw", 8, 1, 10, false, 0, 1, 8, true},
      {"24-bit", 8, 3, 500, false, 1, 3, 8, true},
      // Pillow 9.4 refuses raw 24-bit lines with a pad byte ("buffer overrun").
      {"24-bit, raw", 8, 3, 500, false, 0, 3, 8, false},
      // A depth no PCX layout has comes out as 24-bit.
      {"16-bit grey leftover", 16, 1, 500, false, 1, 3, 8, true},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Width 37 gives an odd number of bytes per plane at every depth: 37 at 8 bits, 19 at 4 bits
    // and 5 at 1 bit. The even-length check below fails unless the writer pads each line.
    auto image = Pattern(37, 11, c.colors);  // odd width: every line needs padding
    if (c.oneBitSource) image->SetPixelFormat(image::pf1g);
    image::IOParams params;
    params.BitsPerSample = c.bitsPerSample;
    params.SamplesPerPixel = c.samplesPerPixel;
    params.PcxCompression = std::uint8_t(c.compression);
    std::vector<std::uint8_t> bytes;
    const Result r = WritePcxBytes(*image, params, bytes);
    ASSERT_FALSE(r.aborting) << r.message;
    ASSERT_GT(bytes.size(), 128u);
    // Header byte 65 holds the plane count, byte 3 the bits per pixel of one plane, and bytes
    // 66-67 the little-endian bytes per line of one plane.
    EXPECT_EQ(bytes[65], c.planes);
    EXPECT_EQ(bytes[3], c.bitsPerPixel);
    const int bytesPerLine = bytes[66] | (bytes[67] << 8);
    EXPECT_EQ(bytesPerLine % 2, 0);
    // A raw file is exactly the 128-byte header, plus 11 lines of planes × bytesPerLine, plus a
    // 769-byte palette tail for 8-bit single-plane files. If bytesPerLine is 38, raw 8-bit gives
    // 128 + 418 + 769 = 1315 bytes and raw 24-bit gives 128 + 1254 = 1382.
    if (c.compression == 0) {
      const std::size_t tail = c.bitsPerPixel == 8 && c.planes == 1 ? 769 : 0;
      EXPECT_EQ(bytes.size(), 128u + std::size_t(11 * c.planes * bytesPerLine) + tail) << "raw lines of bytes per line";
    }
    if (c.oneBitSource) {
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 16, bytes.begin() + 22),
                (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}))
          << "black and white in the header palette";
    }
    formats::testing::RgbaPicture expected = ToRgba(*image);
    // A picture of two colours written at 1 bit must read back as black and white, from our reader
    // and from the outside decoder alike. A 1-bit source is black and white already.
    if (c.bitsPerSample == 1 && !c.oneBitSource) BlackAndWhite(expected);
    const Result back = LoadPcxBytes(bytes);
    ASSERT_FALSE(back.aborting) << back.message;
    EXPECT_EQ(ComparePictures(expected, ToRgba(*back.image)), "");
    // The case index, taken by pointer subtraction, names the temporary file, so each case leaves
    // its own file.
    const std::string path = TempPath(std::string("write_") + std::to_string(&c - cases) + ".pcx");
    WriteFileBytes(path, bytes);
    const formats::testing::Decoded other = c.pillowReads ? formats::testing::DecodeWithPillow(path)
                                                          : formats::testing::DecodeWithImageMagick(path);
    ASSERT_EQ(other.error, "");
    EXPECT_EQ(ComparePictures(expected, other.frames[0]), "");
  }
}

// At 1 bit the header palette (bytes 16-21) must hold the picture's own two colours, with the
// darker first by the BlackAndWhite weighting, and not plain black and white.
TEST(PcxWriteTest, TwoColoursKeepTheirPaletteDarkerFirst) {
  auto image = Pattern(8, 2, 2);
  image::IOParams params;
  params.BitsPerSample = 1;
  std::vector<std::uint8_t> bytes;
  ASSERT_FALSE(WritePcxBytes(*image, params, bytes).aborting);
  const BgrTriple first{bytes[18], bytes[17], bytes[16]}, second{bytes[21], bytes[20], bytes[19]};
  const auto grey = [](const BgrTriple& c) { return (21 * c.r + 71 * c.g + 8 * c.b) / 100; };
  EXPECT_LE(grey(first), grey(second));
  const formats::testing::RgbaPicture source = ToRgba(*image);
  for (const BgrTriple& c : {first, second}) {
    bool found = false;
    for (std::size_t i = 0; i < source.rgba.size(); i += 4)
      found = found || (source.rgba[i] == c.r && source.rgba[i + 1] == c.g && source.rgba[i + 2] == c.b);
    EXPECT_TRUE(found);
  }
}

// The run of three 5s becomes count 0xC3 and the value. The lone 0xC7 has both top bits set, so it
// is written as a run of one (0xC1, 0xC7). The 1 is written as it is. The five-byte line then gets
// a 0 pad byte to reach an even length.
TEST(PcxWriteTest, EncodedLinesOfOddLengthEndWithAPadByte) {
  std::vector<std::uint8_t> out;
  const std::uint8_t line[] = {5, 5, 5, 0xC7, 1};
  detail::EncodeLine(line, 5, 1, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xC3, 5, 0xC1, 0xC7, 1, 0}));
  std::vector<std::uint8_t> longRun;
  const std::vector<std::uint8_t> same(100, 9);
  // A run is capped at 63. The 100 nines become 0xFF (0xC0 + 63) and a run of 37, and the even
  // length needs no pad.
  detail::EncodeLine(same.data(), 100, 1, longRun);
  EXPECT_EQ(longRun, (std::vector<std::uint8_t>{0xFF, 9, 0xC0 + 37, 9}));
}

// With the last argument true, a 12-byte stream header comes first: "PCX2" in bytes 0-3, and at
// bytes 8-11 the little-endian length of the picture after it.
TEST(PcxWriteTest, StreamHeaderFramesThePicture) {
  auto image = Pattern(10, 4, 500);
  std::vector<std::uint8_t> bytes;
  ASSERT_FALSE(WritePcxBytes(*image, image::IOParams{}, bytes, true).aborting);
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PCX2");
  EXPECT_EQ(image::GetU32LE(bytes.data() + 8), bytes.size() - 12);
  bytes.insert(bytes.end(), {1, 2, 3});  // whatever follows the picture
  const Result back = LoadPcxBytes(bytes);
  ASSERT_FALSE(back.aborting) << back.message;
  EXPECT_EQ(ComparePictures(ToRgba(*image), ToRgba(*back.image)), "");
}

// A line of more than 65534 bytes cannot be stated in the header: such
// widths are refused before anything is written; the widest that fit open
// in Pillow.
TEST(PcxWriteTest, WidthsPastTheLineFieldAreRefused) {
  struct Case {
    int width;
    int bits, samples;
    bool fits;
  };
  // Lines must be even and fit in 16 bits. So 65535 or 65536 bytes per plane at 8 bits are
  // refused. Widths that fit are 65534 pixels on three planes, 65536 pixels at 4 bits (32768
  // bytes) and 65536 pixels at 1 bit (8192 bytes).
  const Case cases[] = {
      {65535, 8, 3, false}, {65536, 8, 3, false}, {65535, 8, 1, false}, {65536, 8, 1, false},
      {65534, 8, 3, true},  {65536, 4, 1, true},  {65536, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " pixels at " + std::to_string(c.bits * c.samples) + " bits");
    auto picture = Pattern(c.width, 2, 5);
    image::IOParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    std::vector<std::uint8_t> bytes;
    const Result r = WritePcxBytes(*picture, params, bytes);
    if (!c.fits) {
      EXPECT_TRUE(r.aborting);
      EXPECT_EQ(r.error, image::ErrorKind::TooLarge) << r.message;
      EXPECT_NE(r.message.find("bytes per line"), std::string::npos) << r.message;
      EXPECT_TRUE(bytes.empty());
      continue;
    }
    ASSERT_FALSE(r.aborting) << r.message;
    ASSERT_GE(bytes.size(), 128u);
    // A value of 65536 would wrap to 0 in this 16-bit field.
    EXPECT_NE(image::GetU16LE(&bytes[66]), 0);
    const std::string path = TempPath("wide.pcx");
    WriteFileBytes(path, bytes);
    const Result back = LoadPcxBytes(bytes);
    ASSERT_FALSE(back.aborting) << back.message;
    EXPECT_EQ(back.image->Width(), c.width);
    if (c.bits == 4) continue;  // Pillow refuses packed 4-bit files
    const formats::testing::Decoded pillow = formats::testing::DecodeWithPillow(path);
    ASSERT_EQ(pillow.error, "");
    EXPECT_EQ(pillow.frames[0].width, c.width);
  }
}

}  // namespace
}  // namespace lumastamp::formats::pcx::testing
