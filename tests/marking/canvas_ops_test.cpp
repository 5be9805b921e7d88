/*
 * Tests ImageProc's in-place canvas resize, its colour-range transparency keying, and LayerStack's
 * merge of a layer into the picture. ImageProc keeps a pointer to the picture, so every call
 * changes the tested buffer itself. Pictures come from Gradient or from the marking_pictures
 * helpers and are read back through At as red-green-blue. Resizes shift the old pixels by offsets
 * set by the horizontal and vertical alignment codes, and fill the added area with button-face
 * colour and the given alpha.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "marking/image_proc.h"
#include "marking/layers.h"
#include "marking_pictures.h"

namespace lumastamp::marking {
namespace {

using test::At;
using test::Rgb;
using test::Solid;

// The colour the added canvas area shows in these tests. It is compared with pixels that the
// resize filled.
constexpr Rgb kFace{240, 240, 240};

// Column index c of the picture holds the colour (c, y, 7).
std::unique_ptr<image::ImageBuffer> Gradient(int w, int h) {
  // Bytes are stored blue, green, red: blue 7, green y, red x, so At returns (x, y, 7). Values
  // above 255 would wrap, and no test here goes past 100.
  auto picture = std::make_unique<image::ImageBuffer>(w, h, image::pf24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = picture->Scanline(y) + 3 * x;
      p[0] = 7, p[1] = std::uint8_t(y), p[2] = std::uint8_t(x);
    }
  return picture;
}

// Both dimensions grow by 160, and centring puts old (0, 0) at (80, 80) and old (99, 49) at (179,
// 129). Every probe just outside that block, and each corner, must show kFace.
TEST(ImageResize, CentredEnlargementLeavesABackgroundBand) {
  auto holder = Gradient(100, 50);
  image::ImageBuffer& picture = *holder;
  ImageProc proc(&picture);
  ASSERT_TRUE(proc.ImageResize(260, 210, 1, 1, 255));
  ASSERT_EQ(picture.Width(), 260);
  ASSERT_EQ(picture.Height(), 210);
  EXPECT_EQ(At(picture, 80, 80), (Rgb{0, 0, 7}));
  EXPECT_EQ(At(picture, 179, 129), (Rgb{99, 49, 7}));
  for (const auto& [x, y] : {std::pair{79, 80}, {180, 129}, {80, 79}, {179, 130}, {0, 0}, {259, 209}})
    EXPECT_EQ(At(picture, x, y), kFace) << x << "," << y;
}

// The third argument picks the horizontal placement: 0 keeps the left edge, 1 centres with integer
// division, 2 aligns the right edge. Example: 10 to 15 centred gives 5 / 2 = 2, and 100 to 60
// centred gives -20, so old column 20 lands at x 0.
TEST(ImageResize, AlignmentTable) {
  const struct {
    int from, to, align, firstOldColumn, at;
  } cases[] = {
      {10, 15, 1, 0, 2},   // odd growth: the extra pixel goes right
      {100, 60, 1, 20, 0}, // shrinking centred keeps columns 20..79
      {10, 16, 2, 0, 6},
      {100, 60, 2, 40, 0},
      {10, 16, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto holder = Gradient(c.from, 4);
  image::ImageBuffer& picture = *holder;
    ImageProc proc(&picture);
    ASSERT_TRUE(proc.ImageResize(c.to, 4, c.align, 0, 255));
    // At(...).r is the source column, by Gradient's layout.
    EXPECT_EQ(At(picture, c.at, 0).r, c.firstOldColumn) << c.from << "->" << c.to << " align " << c.align;
  }
}

// A resize to the same size triggers no OnImageChange and adds no alpha channel. Growing 10 to 20
// with alpha 0 adds a channel: old pixels sit at x 5..14 and are opaque, the new band is 0.
TEST(ImageResize, AlphaFillAndUnchangedSizes) {
  auto holder = Gradient(10, 10);
  image::ImageBuffer& picture = *holder;
  ImageProc proc(&picture);
  int changes = 0;
  proc.OnImageChange = [&] { ++changes; };
  ASSERT_TRUE(proc.ImageResize(10, 10, 1, 1, 0));
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(picture.HasAlphaChannel());
  ASSERT_TRUE(proc.ImageResize(20, 20, 1, 1, 0));
  ASSERT_TRUE(picture.HasAlphaChannel());
  EXPECT_EQ(picture.AlphaChannel().Pixel8(5, 5), 255);
  EXPECT_EQ(picture.AlphaChannel().Pixel8(4, 5), 0);
  EXPECT_EQ(changes, 1);
}

// One pixel's bits as a number, whatever the format.
std::uint64_t PixelBits(const image::ImageBuffer& picture, int x, int y) {
  const std::uint8_t* row = picture.Scanline(y);
  const int bits = picture.BitCount();
  // Formats below 8 bits are read as one bit, most significant first, matching the 1-bit packing.
  if (bits < 8) return (row[x >> 3] >> (7 - (x & 7))) & 1;
  std::uint64_t value = 0;
  // The pixel's bytes are joined first byte highest, e.g. 24-bit bytes 1, 2, 3 give 0x010203.
  for (int i = 0; i < bits / 8; ++i) value = value << 8 | row[std::size_t(x) * std::size_t(bits / 8) + std::size_t(i)];
  return value;
}

// Every pixel is either the old picture's, moved by the alignment, or what a
// fill of the whole canvas gives it: compared with such a fill, pixel by
// pixel, in each format, growing and shrinking, with an alpha channel.
TEST(ImageResize, NewAreasMatchAWholeCanvasFill) {
  const image::PixelFormatCode formats[] = {image::pf1g, image::pf8g, image::pf8p, image::pf16g, image::pf24RGB,
                                            image::pf32RGB};
  // Each size grows or shrinks each dimension against the 13 x 11 original: both grow, both
  // shrink, or one of each.
  const std::pair<int, int> sizes[] = {{29, 23}, {7, 5}, {29, 5}, {7, 23}, {13, 11}};
  for (const image::PixelFormatCode format : formats)
    for (const auto& [w, h] : sizes)
      for (int align = 0; align < 3; ++align) {
        // Every row byte is filled, padding included, so shifted pixels that picked up the wrong
        // bytes would show. The first AlphaChannel() call gives the picture its channel.
        auto fillOld = [](image::ImageBuffer& old) {
          for (int y = 0; y < 11; ++y)
            for (std::int64_t i = 0; i < old.RowSize(); ++i) old.Scanline(y)[i] = std::uint8_t(37 * y + 11 * i + 5);
          for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 13; ++x) old.AlphaChannel().Scanline(y)[x] = std::uint8_t(x * 19 + y);
        };
        // An identical copy is kept because picture is changed in place.
        image::ImageBuffer picture(13, 11, format), before(13, 11, format);
        fillOld(picture);
        fillOld(before);
        // A canvas of the new size, palette included, filled as the resize must fill new areas.
        // The fill's bits then depend on the format, e.g. the nearest palette entry.
        image::ImageBuffer expected(w, h, format);
        picture.CopyPaletteTo(expected);
        expected.Fill(platform::kColorButtonFace);
        ImageProc proc(&picture);
        // The fourth argument is 2 - align, so the vertical placement runs opposite: 0 aligns the
        // top, 2 the bottom. The alpha for new areas is 77.
        ASSERT_TRUE(proc.ImageResize(w, h, align, 2 - align, 77));
        ASSERT_EQ(picture.Width(), w);
        ASSERT_EQ(picture.Height(), h);
        // Integer division truncates: w = 29 centred gives (29 - 13) / 2 = 8, and w = 7 gives -3,
        // so old column 3 lands at x 0.
        const int dx = align == 0 ? 0 : align == 1 ? (w - 13) / 2 : w - 13;
        const int dy = align == 2 ? 0 : align == 1 ? (h - 11) / 2 : h - 11;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const bool old = x - dx >= 0 && x - dx < 13 && y - dy >= 0 && y - dy < 11;
            const std::uint64_t want = old ? PixelBits(before, x - dx, y - dy) : PixelBits(expected, x, y);
            const int wantAlpha = old ? before.AlphaChannel().Scanline(y - dy)[x - dx] : 77;
            ASSERT_EQ(PixelBits(picture, x, y), want) << int(format) << " " << w << "x" << h << " align " << align
                                                      << " at " << x << "," << y;
            ASSERT_EQ(picture.AlphaChannel().Scanline(y)[x], wantAlpha) << int(format) << " at " << x << "," << y;
          }
      }
}

TEST(ImageResize, ImpossibleSizesAreRefusedWithAReason) {
  auto holder = Gradient(4, 4);
  image::ImageBuffer& picture = *holder;
  ImageProc proc(&picture);
  // The width passes INT_MAX, so the call fails with "too large" and the picture keeps its size.
  EXPECT_FALSE(proc.ImageResize(std::int64_t(INT_MAX) + 160, 10, 1, 1, 255));
  EXPECT_NE(proc.LastError().find("too large"), std::string::npos);
  EXPECT_EQ(picture.Width(), 4);
}

// The enlargement happens in the picture's own memory: refused there, the
// picture keeps its size and pixels and the error says why.
TEST(ImageResize, RefusedMemoryLeavesThePictureAsItWas) {
  auto holder = Gradient(30, 20);
  image::ImageBuffer& picture = *holder;
  // The hook refuses every growth request, so the in-place enlargement fails. It is cleared right
  // after the call so later code uses the normal check.
  image::ImageBuffer::SetGrowthCheckForTesting([](std::uint64_t) { return false; });
  ImageProc proc(&picture);
  const bool grown = proc.ImageResize(190, 180, 1, 1, 255);
  image::ImageBuffer::SetGrowthCheckForTesting(nullptr);
  EXPECT_FALSE(grown);
  EXPECT_NE(proc.LastError().find("not enough memory"), std::string::npos) << proc.LastError();
  ASSERT_EQ(picture.Width(), 30);
  ASSERT_EQ(picture.Height(), 20);
  EXPECT_EQ(At(picture, 29, 19), (Rgb{29, 19, 7}));
  // With the hook gone, the same request succeeds: offsets (190 - 30) / 2 = 80 and (180 - 20) / 2
  // = 80.
  ASSERT_TRUE(proc.ImageResize(190, 180, 1, 1, 255));
  EXPECT_EQ(At(picture, 80 + 29, 80 + 19), (Rgb{29, 19, 7}));
  EXPECT_EQ(At(picture, 79, 80), kFace);
}

TEST(SetTransparentColors, KeysExactlyTheRange) {
  auto holder = Solid(3, 1, {255, 255, 255});
  image::ImageBuffer& picture = *holder;
  // Byte 3 is pixel 1's first byte, its blue, since the bytes are stored blue, green, red.
  picture.Scanline(0)[3] = 254;  // pixel 1: blue 254
  ImageProc proc(&picture);
  int last = 0;
  proc.OnProgress = [&](int percent) { last = percent; };
  // The range is pure white to pure white. Pixels 0 and 2 become alpha 0, and pixel 1, one blue
  // step off, stays 255.
  proc.SetTransparentColors({255, 255, 255}, {255, 255, 255}, 0);
  EXPECT_EQ(picture.AlphaChannel().Pixel8(0, 0), 0);
  EXPECT_EQ(picture.AlphaChannel().Pixel8(1, 0), 255);
  EXPECT_FALSE(picture.AlphaChannel().AllOpaque());
  EXPECT_EQ(last, 100);
}

TEST(SetTransparentColors, OneBitPicturesKeyByTheRedComponent) {
  image::ImageBuffer picture(16, 1, image::pf1g);
  // 0xF0 sets the first four bits. Keying black makes pixel 4 transparent and leaves pixel 0
  // opaque.
  picture.Scanline(0)[0] = 0xF0;  // white, then black
  ImageProc proc(&picture);
  proc.SetTransparentColors({0, 0, 0}, {0, 0, 0}, 0);
  EXPECT_EQ(picture.AlphaChannel().Pixel8(0, 0), 255);
  EXPECT_EQ(picture.AlphaChannel().Pixel8(4, 0), 0);
}

class LayerMerge : public ::testing::Test {
 protected:
  // Picture grey 100 under a 4 x 2 red layer at (2, 1) with the given alpha.
  void Build(bool pictureAlpha, int layerTransparency, std::uint8_t layerAlpha) {
    // Layer 0 always exists and holds the picture. AlphaChannel() gives it an alpha channel when
    // pictureAlpha is set.
    stack_.At(0).image->Allocate(8, 4, image::pf24RGB);
    stack_.At(0).image->Fill(platform::MakeColor(100, 100, 100));
    if (pictureAlpha) stack_.At(0).image->AlphaChannel();
    // AddLayer returns the new layer's index and makes it current, so CurrentImage below is the
    // red layer.
    ASSERT_EQ(stack_.AddLayer(2, 1, 4, 2, image::pf24RGB), 1);
    stack_.CurrentImage().Fill(platform::MakeColor(250, 0, 0));
    stack_.CurrentImage().AlphaChannel().Fill(layerAlpha);
    stack_.At(1).x = 2;
    stack_.At(1).y = 1;
    stack_.At(1).transparency = layerTransparency;
    // MergeLayers(0, 1, true) folds layer 1 into layer 0 and removes it, which the tests then
    // check.
    ASSERT_TRUE(stack_.MergeLayers(0, 1, true)) << stack_.LastError();
  }
  LayerStack stack_;
};

TEST_F(LayerMerge, TransparencyBlendsAndTheResultIsOpaque) {
  for (const bool pictureAlpha : {false, true}) {
    LayerStack fresh;
    // Swapping in a fresh stack starts each pass from a stack that holds only the picture layer.
    std::swap(stack_, fresh);
    Build(pictureAlpha, 128, 255);
    image::ImageBuffer& out = *stack_.At(0).image;
    EXPECT_EQ(stack_.LayersCount(), 1);
    EXPECT_EQ(stack_.CurrentLayer(), 0);
    EXPECT_FALSE(out.HasAlphaChannel()) << "all alpha 255: the channel is dropped";
    // a = 0.502: red 250a + 100(1 - a) = 175.3 rounds to 175, and green and blue 100(1 - a) = 49.8
    // round to 50. Pixel (3, 1) lies in the layer's area (2..5, 1..2), while (1, 1) lies outside
    // it.
    const double a = 128 / 255.0;
    EXPECT_EQ(At(out, 3, 1), (Rgb{int(std::nearbyint(250 * a + 100 * (1 - a))), int(std::nearbyint(100 * (1 - a))),
                                  int(std::nearbyint(100 * (1 - a)))}))
        << "picture alpha " << pictureAlpha;
    EXPECT_EQ(At(out, 1, 1), (Rgb{100, 100, 100}));
  }
}

TEST_F(LayerMerge, ClearLayerLeavesThePicture) {
  // Layer alpha 0 hides the layer whatever its transparency setting.
  Build(false, 255, 0);
  EXPECT_EQ(At(*stack_.At(0).image, 3, 1), (Rgb{100, 100, 100}));
}

TEST(Layers, PalettePictureBecomesTrueColourAndNewLayersCoverIt) {
  LayerStack stack;
  image::ImageBuffer& picture = *stack.At(0).image;
  // FillSolid builds a 24-bit picture and converts it to pf8p, so the colour passes through the
  // palette.
  test::FillSolid(picture, 6, 6, {10, 20, 30}, image::pf8p);
  // Without arguments, the new layer takes the picture's size and has no alpha channel.
  ASSERT_EQ(stack.AddLayer(), 1);
  EXPECT_EQ(stack.CurrentImage().Width(), 6);
  EXPECT_FALSE(stack.CurrentImage().HasAlphaChannel());
  ASSERT_TRUE(stack.MergeLayers(0, 1, true));
  EXPECT_EQ(picture.PixelFormat(), image::pf24RGB);
  // The opaque layer, filled with the palette entry nearest the background
  // colour, covers the picture everywhere.
  EXPECT_NE(At(picture, 0, 0), (Rgb{10, 20, 30}));
  EXPECT_EQ(At(picture, 5, 5), At(picture, 0, 0));
}

}  // namespace
}  // namespace lumastamp::marking
