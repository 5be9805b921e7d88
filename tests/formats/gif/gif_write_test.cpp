// The GIF writer: what it writes is read back by Pillow with the same pixels,
// and the header, palette, transparency and comments are as the record asks.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "formats/gif/format_oracle.h"
#include "formats/gif/gif.h"
#include "formats/gif/gif_test_support.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::gif::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::DecodeWithPillow;
using formats::testing::ReadFileBytes;
using formats::testing::RgbaPicture;
using formats::testing::TempPath;
using formats::testing::ToRgba;
using formats::testing::WriteFileBytes;
using image::BgrTriple;
using image::ImageBuffer;

// A picture whose colour at (x, y) is palette[(x * 3 + y * 5) % colors].
std::unique_ptr<ImageBuffer> Pattern(int width, int height, int colors, unsigned seed = 1) {
  // The seed fixes the palette, so a given seed makes the same picture each run; each entry takes
  // three draws, keeping the low byte of each.
  std::mt19937 random(seed);
  std::vector<BgrTriple> palette(static_cast<std::size_t>(colors));
  for (BgrTriple& c : palette) c = {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
  auto image = std::make_unique<ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image->Scanline(y);
    for (int x = 0; x < width; ++x, row += 3) {
      // With 10 colours, pixel (2, 1) takes entry (2 × 3 + 1 × 5) % 10 = 1.
      const BgrTriple& c = palette[std::size_t((x * 3 + y * 5) % colors)];
      // Scanlines of pf24RGB hold blue, green and red in that order.
      row[0] = c.b, row[1] = c.g, row[2] = c.r;
    }
  }
  return image;
}

void AddAlpha(ImageBuffer& image) {
  ImageBuffer& alpha = image.AlphaChannel();
  // Pixels where x + y is a multiple of 3 get 0, other diagonal pixels get 128, and the rest 255:
  // (1, 2) gives 0, (1, 1) gives 128 and (2, 0) gives 255, so each picture has clear, half and
  // opaque pixels.
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) alpha.Scanline(y)[x] = (x + y) % 3 == 0 ? 0 : (x == y ? 128 : 255);
}

// What a reader should see: colours as they are, alpha 0 where it was not 255.
RgbaPicture Expected(const ImageBuffer& image) {
  RgbaPicture p = ToRgba(image);
  // Alpha bytes sit at every fourth position from index 3; a half-transparent 128 becomes 0, since
  // a GIF pixel is either opaque or the transparent index.
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = p.rgba[i] == 255 ? 255 : 0;
  return p;
}

// One row of the round-trip table: how to build the picture, and the depth and interlacing to ask
// the writer for.
struct WriteCase {
  const char* name;
  std::function<std::unique_ptr<ImageBuffer>()> make;
  int bitsPerSample;
  bool interlaced;
};

// The first frame as RGB triples through giflib's own tool; `error` says
// why there is none.
std::vector<std::uint8_t> DecodeWithGiflib(const std::string& path, std::string& error) {
  const std::string out = path + ".rgb";
  int status = 0;
  // gif2rgb's -1 writes one RGB file beside the GIF; its output and error text are kept to explain
  // a failure.
  const std::string log = test_support::RunCommand("gif2rgb -1 -o '" + out + "' '" + path + "' 2>&1", &status);
  if (status != 0) {
    error = "gif2rgb failed (is giflib-tools installed?): " + log;
    return {};
  }
  return ReadFileBytes(out);
}

TEST(GifWriteTest, PillowImageMagickAndGiflibReadBackTheSamePixels) {
  // The cases cover palette depths 8, 4 and 1, interlacing, a picture stored as one bit, alpha at
  // 8 and 1 bits, and a palette picture whose pixels use all 256 entries.
  const WriteCase cases[] = {
      {"ten colours at 8 bits", [] { return Pattern(37, 23, 10); }, 8, false},
      {"ten colours at 4 bits, interlaced", [] { return Pattern(37, 23, 10); }, 4, true},
      {"one-bit picture", [] {
         auto p = Pattern(29, 13, 2);
         // The two colours are converted to one-bit grey, so the writer is given a pf1g picture.
         p->SetPixelFormat(image::pf1g);
         return p;
       }, 1, false},
      {"alpha at 8 bits", [] {
         auto p = Pattern(40, 30, 50);
         AddAlpha(*p);
         return p;
       }, 8, false},
      {"alpha at 1 bit keeps white", [] {
         auto p = std::make_unique<ImageBuffer>(16, 9, image::pf1g);
         // Each row byte is 0xF0 shifted by y % 4 (0xF0, 0x78, 0x3C, 0x1E), giving runs of four
         // set bits that move one pixel right per row; 16 pixels fill two bytes a row.
         for (int y = 0; y < 9; ++y)
           for (int b = 0; b < p->RowSize(); ++b) p->Scanline(y)[b] = std::uint8_t(0xF0 >> (y % 4));
         AddAlpha(*p);
         return p;
       }, 1, true},
      {"palette picture, 256 colours of noise", [] {
         auto p = std::make_unique<ImageBuffer>(300, 200, image::pf8p);
         std::mt19937 random(7);
         for (int i = 0; i < 256; ++i)
           p->SetPaletteEntry(i, BgrTriple{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)});
         // Random bytes pick among all 256 palette entries.
         for (int y = 0; y < 200; ++y)
           for (int x = 0; x < 300; ++x) p->Scanline(y)[x] = std::uint8_t(random());
         return p;
       }, 8, false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.make();
    image::IOParams params;
    params.BitsPerSample = c.bitsPerSample;
    params.GifInterlaced = c.interlaced;
    std::vector<std::uint8_t> bytes;
    const Result r = WriteGifBytes(*image, params, bytes);
    ASSERT_FALSE(r.aborting) << r.message;
    // The writer reports its progress at exactly these percentages, in this order.
    EXPECT_EQ(r.reports, (std::vector<int>{0, 30, 70, 100}));
    // &c - cases is the case's index, giving each case its own file.
    const std::string path = TempPath(std::string("write_") + std::to_string(&c - cases) + ".gif");
    WriteFileBytes(path, bytes);
    const formats::testing::Decoded pillow = DecodeWithPillow(path);
    ASSERT_EQ(pillow.error, "");
    ASSERT_EQ(pillow.frames.size(), 1u);
    EXPECT_EQ(ComparePictures(Expected(*image), pillow.frames[0]), "");
    // A second independent LZW decoder.
    const formats::testing::Decoded magick = formats::testing::DecodeWithImageMagick(path);
    ASSERT_EQ(magick.error, "");
    EXPECT_EQ(ComparePictures(Expected(*image), magick.frames[0]), "");
    // giflib's decoder gives colours only: transparent pixels keep their
    // table entry, so those are left out of the comparison.
    const RgbaPicture expected = Expected(*image);
    std::string giflibError;
    const std::vector<std::uint8_t> rgb = DecodeWithGiflib(path, giflibError);
    ASSERT_EQ(giflibError, "");
    // gif2rgb writes three bytes a pixel with no header, so the size must be width × height × 3.
    ASSERT_EQ(rgb.size(), std::size_t(expected.width) * std::size_t(expected.height) * 3);
    int differing = 0;
    for (int y = 0; y < expected.height; ++y)
      for (int x = 0; x < expected.width; ++x) {
        const auto want = expected.At(x, y);
        // Row-major offset of pixel (x, y) in the RGB dump.
        const std::uint8_t* got = rgb.data() + (std::size_t(y) * std::size_t(expected.width) + std::size_t(x)) * 3;
        if (want[3] == 255 && (got[0] != want[0] || got[1] != want[1] || got[2] != want[2])) ++differing;
      }
    EXPECT_EQ(differing, 0) << "pixels giflib decodes differently";
    // Our own reader agrees.
    const Result back = LoadGifBytes(bytes);
    ASSERT_FALSE(back.aborting) << back.message;
    EXPECT_EQ(ComparePictures(Expected(*image), ToRgba(*back.image)), "");
  }
}

TEST(GifWriteTest, AlphaReservesTheLastIndex) {
  // 300 colours exceed 256, so the writer must reduce the palette, and with alpha one of the 256
  // entries goes to transparency.
  auto image = Pattern(20, 20, 300);
  AddAlpha(*image);
  std::vector<std::uint8_t> bytes;
  const Result r = WriteGifBytes(*image, image::IOParams{}, bytes);
  ASSERT_FALSE(r.aborting) << r.message;
  // The file needs the 13 bytes of header and screen descriptor, the 768-byte table of 256 × 3,
  // and the first 8 bytes of the control extension.
  ASSERT_GT(bytes.size(), 13u + 768 + 8);
  // The packed byte 0xF7 sets the global-table flag, colour resolution 7 and size field 7, which
  // means 2^(7 + 1) = 256 entries.
  EXPECT_EQ(bytes[10], 0xF7) << "global table of 256 entries";
  // The graphic control extension follows the global table directly; its byte 3 holds the flags,
  // bytes 4 and 5 the delay and byte 6 the transparent index.
  const std::uint8_t* control = bytes.data() + 13 + 768;
  EXPECT_EQ(control[0], 0x21);
  EXPECT_EQ(control[1], 0xF9);
  EXPECT_EQ(control[3] & 1, 1) << "transparency flag";
  EXPECT_EQ(control[6], 255) << "transparent index";
}

TEST(GifWriteTest, TwoColoursAtOneBitBecomeBlackAndWhite) {
  // Seed 3 gives two random colours; written at one bit, each becomes black or white.
  auto image = Pattern(11, 7, 2, 3);
  image::IOParams params;
  params.BitsPerSample = 1;
  std::vector<std::uint8_t> bytes;
  ASSERT_FALSE(WriteGifBytes(*image, params, bytes).aborting);
  const Result back = LoadGifBytes(bytes);
  // A one-bit file reads back as a one-bit grey picture.
  ASSERT_EQ(back.image->PixelFormat(), image::pf1g);
  // The darker of the two colours is black.
  const RgbaPicture source = ToRgba(*image);
  const RgbaPicture read = ToRgba(*back.image);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 11; ++x) {
      const auto s = source.At(x, y), other = source.At((x + 1) % 11, y);
      // Grey levels weigh red, green and blue by 0.21, 0.71 and 0.08; with only two colours, the
      // right-hand neighbour has either the same colour or the other one.
      const int grey = (21 * s[0] + 71 * s[1] + 8 * s[2]) / 100;
      const int otherGrey = (21 * other[0] + 71 * other[1] + 8 * other[2]) / 100;
      // Neighbours of the same colour say nothing about which is darker, so only pixels next to
      // the other colour are checked.
      if (s != other) {
        EXPECT_EQ(read.At(x, y)[0], grey < otherGrey ? 0 : 255) << x << "," << y;
      }
    }
}

TEST(GifWriteTest, ScreenCommentsAndPalette) {
  // 1000 colours at BitsPerSample 5 must be cut to 32 entries.
  auto image = Pattern(64, 48, 1000);
  image::IOParams params;
  params.BitsPerSample = 5;
  params.GifXPos = 10;
  params.GifYPos = 4;
  const std::string longText(300, 'c');
  params.GifComments = {"", longText, "short"};
  std::vector<std::uint8_t> bytes;
  const Result r = WriteGifBytes(*image, params, bytes);
  ASSERT_FALSE(r.aborting) << r.message;
  // Bytes 6 to 9 hold the screen size in little-endian order: 64 + 10 = 74 wide and 48 + 4 = 52
  // high, so the image fits at its offset.
  EXPECT_EQ(bytes[6] | (bytes[7] << 8), 74) << "screen width covers the position";
  EXPECT_EQ(bytes[8] | (bytes[9] << 8), 52);
  // The palette is the quantizer's for 32 colours.
  std::vector<BgrTriple> palette(32);
  // A quantizer built over the same picture fills palette with the entries the writer is expected
  // to choose.
  const quant::Quantizer quantizer(*image, palette);
  for (int i = 0; i < 32; ++i) {
    // The file stores each entry as red, green, blue, so the bytes are reversed to compare with
    // BgrTriple's blue-first order.
    const std::uint8_t* entry = bytes.data() + 13 + 3 * i;
    EXPECT_EQ((BgrTriple{entry[2], entry[1], entry[0]}), palette[std::size_t(i)]) << "entry " << i;
  }
  const Result back = ReadGifBytes(bytes);
  ASSERT_FALSE(back.aborting) << back.message;
  // The empty comment does not come back, and the 300-character one returns as two comments of 255
  // and 45, 255 bytes being the most one GIF sub-block holds.
  EXPECT_EQ(back.params.GifComments,
            (std::vector<std::string>{std::string(255, 'c'), std::string(45, 'c'), "short"}));
  const std::string path = TempPath("comments.gif");
  WriteFileBytes(path, bytes);
  const formats::testing::Decoded pillow = DecodeWithPillow(path);
  ASSERT_EQ(pillow.error, "");
  // The comments follow the image, where Pillow does not look for them; its
  // pixels of the reduced picture are what our reader sees.
  // Pillow places the image at (10, 4) on the screen.
  ASSERT_EQ(pillow.frames.size(), 1u);
  RgbaPicture placed;
  placed.width = 64;
  placed.height = 48;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // Pillow's frame spans the whole 74 × 52 screen, so the image's pixels are read from the
      // offset (10, 4).
      const auto p = pillow.frames[0].At(x + 10, y + 4);
      placed.rgba.insert(placed.rgba.end(), p.begin(), p.end());
    }
  EXPECT_EQ(ComparePictures(placed, ToRgba(*LoadGifBytes(bytes).image)), "");
}

// giftext walks every block up to the trailer, as giflib's whole-file read
// does; it stops with an error at an extension it cannot take.
TEST(GifWriteTest, GiflibWalksTheWholeFileWithAndWithoutComments) {
  // No comments, one empty comment, a short one, and an empty one beside one long enough to need
  // two sub-blocks.
  const std::vector<std::vector<std::string>> commentLists = {{}, {""}, {"one"}, {"", std::string(300, 'c')}};
  for (const auto& comments : commentLists) {
    SCOPED_TRACE(comments.size());
    auto image = Pattern(16, 8, 5);
    image::IOParams params;
    params.GifComments = comments;
    std::vector<std::uint8_t> bytes;
    const Result r = WriteGifBytes(*image, params, bytes);
    ASSERT_FALSE(r.aborting) << r.message;
    const std::string path = TempPath("giftext.gif");
    WriteFileBytes(path, bytes);
    int status = 0;
    // A failed walk shows as a nonzero exit status or a GIF-LIB error in the output; both are
    // checked.
    const std::string log = test_support::RunCommand("giftext '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("GIF-LIB error"), std::string::npos) << log;
  }
}

TEST(GifWriteTest, NoEncoderIsAnError) {
  auto image = Pattern(4, 4, 3);
  image::IOParams params;
  // InstallCodecs sets the default encoder first, so clearing both settings here leaves the writer
  // with no encoder at all.
  InstallCodecs();
  params.GifLzwEncoder = nullptr;
  const auto saved = image::IOParams::DefaultGifLzwEncoder;
  // The default is global state: it is saved and put back after the write, so later tests still
  // have an encoder.
  image::IOParams::DefaultGifLzwEncoder = nullptr;
  image::MemoryStream stream;
  bool aborting = false;
  image::Progress progress(aborting);
  WriteGif(stream, *image, params, progress);
  image::IOParams::DefaultGifLzwEncoder = saved;
  // Lacking an encoder, the writer aborts with an Unsupported error.
  EXPECT_TRUE(aborting);
  EXPECT_EQ(progress.Error(), image::ErrorKind::Unsupported);
}

}  // namespace
}  // namespace lumastamp::formats::gif::testing
