#include <gtest/gtest.h>

#include "image/size_guard.h"
#include "marking/render.h"
#include "marking/vector_view.h"
#include "platform/fonts.h"
#include "marking_pictures.h"

namespace lumastamp::marking {
namespace {

using test::At;
using test::FindInk;
using test::Rgb;
using test::Solid;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kGrey{128, 128, 128};
constexpr platform::ColorValue kYellow = 0x0000FFFF;

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::StartFontSystem()); }

  // A text object in a 300 x 40 box at (20, 30), font following the box.
  int AddText(VectorView& view, const std::string& text, int transparency = 255, bool shadow = false,
              platform::ColorValue colour = kYellow) {
    ObjectStore& o = view.Objects();
    o.ObjKind(kTemplateHandle, okText);
    o.ObjLeft(kTemplateHandle, 20);
    o.ObjTop(kTemplateHandle, 30);
    o.ObjWidth(kTemplateHandle, 300);
    o.ObjHeight(kTemplateHandle, 40);
    o.ObjText(kTemplateHandle, text);
    FontDescription font;
    font.SetFaceName("Arial");
    o.ObjFont(kTemplateHandle, font, colour);
    o.ObjPenStyle(kTemplateHandle, platform::PenStyle::Clear);
    o.ObjBrushStyle(kTemplateHandle, platform::BrushStyle::Clear);
    o.ObjTransparency(kTemplateHandle, transparency);
    o.ObjSoftShadow(kTemplateHandle)->Enabled = shadow;
    return o.AddObject();
  }

  static std::unique_ptr<image::ImageBuffer> Flattened(VectorView& view, std::unique_ptr<image::ImageBuffer> picture,
                                                        bool antialias) {
    view.TakePicture(*picture);
    EXPECT_TRUE(view.FlattenObjects(antialias)) << view.LastError();
    view.ReleasePicture(*picture);
    return picture;
  }
};

TEST_F(RenderTest, OpaqueTextLandsInsideItsBoxInTheTextColour) {
  // Both routes: the renderer present (direct drawing), and absent with
  // supersampling (2x work bitmap reduced by the triangle filter), whose
  // full-opacity composite turns 255 over 0 into 254.
  for (const bool renderer : {true, false}) {
    const Rgb stroke = renderer ? Rgb{255, 255, 0} : Rgb{254, 254, 0};
    VectorView view;
    view.SetRendererPresent(renderer);
    AddText(view, "HELLO");
    const auto out = Flattened(view, Solid(400, 120, kBlack), true);
    const test::Ink ink = FindInk(*out, kBlack);
    ASSERT_GT(ink.count, 100) << "renderer " << renderer;
    EXPECT_GE(ink.left, 20);
    EXPECT_GE(ink.top, 30);
    EXPECT_LE(ink.right, 319);
    EXPECT_LE(ink.bottom, 69);
    // Inside a stroke the colour is the text colour exactly.
    int exact = 0;
    for (int y = ink.top; y <= ink.bottom; ++y)
      for (int x = ink.left; x <= ink.right; ++x) exact += At(*out, x, y) == stroke;
    EXPECT_GT(exact, 20) << "renderer " << renderer;
  }
}

TEST_F(RenderTest, TransparencyBlendsThroughTheWorkBitmap) {
  VectorView view;
  AddText(view, "HELLO", 128);
  const auto out = Flattened(view, Solid(400, 120, kBlack), false);
  const test::Ink ink = FindInk(*out, kBlack);
  ASSERT_GT(ink.count, 100);
  int brightest = 0;
  for (int y = ink.top; y <= ink.bottom; ++y)
    for (int x = ink.left; x <= ink.right; ++x) brightest = std::max(brightest, At(*out, x, y).r);
  // 255 at opacity 128 over black: (128 x 255) shifted right by 8 = 127.
  EXPECT_EQ(brightest, 127);
}

TEST_F(RenderTest, SoftShadowDarkensAroundTheTextOnly) {
  VectorView view;
  AddText(view, "HELLO", 255, true);
  const auto out = Flattened(view, Solid(400, 140, kGrey), false);
  int darker = 0, lighter = 0;
  for (int y = 0; y < out->Height(); ++y)
    for (int x = 0; x < out->Width(); ++x) {
      const Rgb p = At(*out, x, y);
      if (p.b < 128 && p.r < 128) ++darker;
      if (p.r > 128) ++lighter;
      // Shadow radius 3, offset 0: margin 15 around the box.
      if (x < 20 - 16 || x > 319 + 16 || y < 30 - 16 || y > 69 + 16) {
        ASSERT_EQ(p, kGrey) << x << "," << y;
      }
    }
  EXPECT_GT(darker, 100);
  EXPECT_GT(lighter, 100);
}

TEST_F(RenderTest, FontFollowsTheBoxAndTheZoom) {
  // Height 0 gives a cell of the box's height - 1; at 200 % the box, and the
  // glyphs, are twice as tall.
  int heights[2] = {};
  for (int i = 0; i < 2; ++i) {
    VectorView view;
    AddText(view, "HH");
    view.SetZoom(i == 0 ? 1.0 : 2.0);
    view.Mapping().clientWidth = 1000;
    view.Mapping().clientHeight = 400;
    auto back = Solid(1000, 400, kBlack);
    ASSERT_TRUE(view.RenderForView(*back)) << view.LastError();
    heights[i] = FindInk(*back, kBlack).Height();
  }
  ASSERT_GT(heights[0], 15);
  EXPECT_NEAR(double(heights[1]) / heights[0], 2.0, 0.15);
}

TEST_F(RenderTest, ObjectsPartlyOutsideThePictureAreClipped) {
  VectorView view;
  const int h = AddText(view, "WWWWWWWWWW", 255, true);
  view.Objects().ObjLeft(h, -150);
  const auto out = Flattened(view, Solid(100, 80, kBlack), true);
  EXPECT_GT(FindInk(*out, kBlack).count, 20);
  EXPECT_EQ(view.Objects().ObjectsCount(), 1);  // merging leaves the objects in place
}

TEST_F(RenderTest, InvisibleObjectsAreNeverDrawn) {
  VectorView view;
  const int h = AddText(view, "HELLO");
  view.Objects().Find(h)->flags = kFlagSelectable;
  EXPECT_EQ(FindInk(*Flattened(view, Solid(400, 120, kBlack), true), kBlack).count, 0);
}

TEST_F(RenderTest, StorageLocationDoesNotChangeTheResult) {
  VectorView a, b;
  AddText(a, "Same", 200, true);
  AddText(b, "Same", 200, true);
  auto bitmap = Solid(400, 120, kGrey);
  ASSERT_NE(bitmap->PlatformBitmap(), nullptr);
  const auto viaBitmap = Flattened(a, std::move(bitmap), false);
  const auto inMemory = Flattened(b, Solid(400, 120, kGrey), false);
  ASSERT_EQ(viaBitmap->Location(), image::locPlatformBitmap);
  ASSERT_NE(inMemory->Location(), image::locPlatformBitmap);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 400; ++x) ASSERT_EQ(At(*viaBitmap, x, y), At(*inMemory, x, y)) << x << "," << y;
}

// Pictures in other formats are drawn into through a 24-bit copy and
// converted back: the format stays and the text reaches the picture.
TEST_F(RenderTest, EveryPixelFormatKeepsItsFormat) {
  using namespace image;
  for (const PixelFormatCode format : {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pfRGB48, pfCIELab, pf32RGB}) {
    VectorView view;
    // Dark text: a uniform 1-bit picture comes out white.
    AddText(view, "HELLO", 255, true, platform::MakeColor(0, 0, 90));
    auto picture = Solid(400, 120, {20, 60, 200}, format);
    ASSERT_EQ(picture->PixelFormat(), format);
    auto out = Flattened(view, std::move(picture), true);
    ASSERT_EQ(out->PixelFormat(), format) << PixelFormatName(format);
    auto before = Solid(400, 120, {20, 60, 200}, format);
    before->SetPixelFormat(pf24RGB);
    out->SetPixelFormat(pf24RGB);
    long changed = 0;
    for (int y = 30; y < 70; ++y)
      for (int x = 20; x < 320; ++x) changed += !(At(*out, x, y) == At(*before, x, y));
    EXPECT_GT(changed, 50) << PixelFormatName(format);
  }
}

TEST_F(RenderTest, FailedMergeRestoresTheSwitchesAndKeepsThePicture) {
  VectorView view;
  AddText(view, "HELLO", 255, true);
  auto picture = Solid(100, 100, {20, 60, 200}, image::pf8g);
  view.TakePicture(*picture);
  view.SetObjSupersample(false);
  image::SetMaxPixels(5000);  // the 24-bit drawing copy cannot be made
  const bool ok = view.FlattenObjects(true);
  image::SetMaxPixels(std::uint64_t(1) << 30);
  EXPECT_FALSE(ok);
  EXPECT_NE(view.LastError().find("memory"), std::string::npos) << view.LastError();
  EXPECT_FALSE(view.ObjSupersample());
  EXPECT_EQ(view.Picture().PixelFormat(), image::pf8g);
  EXPECT_EQ(view.Picture().Pixel8(50, 50), view.Picture().Pixel8(0, 0));
}

// Objects against the canvas edges: the shadow's region stops at the edge,
// and a box too small to leave a region after the 2x route's shrink is
// skipped.
TEST_F(RenderTest, ObjectsAtTheEdgesStayInsideThePicture) {
  const struct {
    int left, top, width, height;
    bool renderer;
  } cases[] = {{300, 80, 300, 40, true}, {300, 80, 300, 40, false}, {399, 119, 1, 1, false}, {0, 0, 1, 1, false}};
  for (const auto& c : cases) {
    VectorView view;
    view.SetRendererPresent(c.renderer);
    const int h = AddText(view, "WWWWWW", 255, true);
    ObjectStore& o = view.Objects();
    o.ObjLeft(h, c.left);
    o.ObjTop(h, c.top);
    o.ObjWidth(h, c.width);
    o.ObjHeight(h, c.height);
    const auto out = Flattened(view, Solid(400, 120, kGrey), true);
    EXPECT_EQ(out->Width(), 400);
    if (c.width > 1) {
      EXPECT_GT(FindInk(*out, kGrey).count, 50) << c.left << "," << c.top;
    }
  }
}

// Each object's colour plane starts as its own pen colour, whatever the
// factor: glyph edges never mix with the previous object's pixels.
TEST_F(RenderTest, EdgesCarryOnlyTheirOwnObjectsColour) {
  for (const bool antialias : {false, true}) {
    VectorView view;
    view.SetRendererPresent(false);
    view.SetObjSupersample(true);
    AddText(view, "HELLO", 255, false, platform::MakeColor(255, 0, 0));
    const int blue = AddText(view, "HELLO", 255, false, platform::MakeColor(0, 0, 255));
    view.Objects().ObjTop(blue, 70);
    const auto out = Flattened(view, Solid(400, 120, kBlack), antialias);
    long blueInk = 0;
    for (int y = 71; y < 110; ++y)
      for (int x = 0; x < 400; ++x) {
        const Rgb p = At(*out, x, y);
        ASSERT_EQ(p.r, 0) << x << "," << y << " antialias " << antialias;
        blueInk += p.b > 0;
      }
    EXPECT_GT(blueInk, 50);
  }
}

TEST_F(RenderTest, BatchesReuseTheRenderedNotice) {
  VectorView view;
  AddText(view, "Batch", 255, true);
  const auto first = Flattened(view, Solid(400, 120, kGrey), false);
  const auto second = Flattened(view, Solid(400, 120, kGrey), false);
  EXPECT_EQ(view.Renderer().CacheHits(), 1);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 400; ++x) ASSERT_EQ(At(*first, x, y), At(*second, x, y));
}

TEST(Compositing, ShiftsTheWeightedDifferenceRightByEight) {
  const struct {
    int t, s, a, expected;
  } cases[] = {
      {0, 255, 255, 254},    // white over black at full opacity
      {255, 0, 255, 0},      // full opacity reproduces a darker source
      {90, 90, 255, 90},
      {0, 255, 0, 0},        // transparent: the target stays
      {200, 100, 128, 150},
      {10, 9, 128, 9},       // a negative product rounds toward minus infinity
      {10, 11, 128, 10},
      {0, 255, 300, 254},    // opacity above 255 counts as 255
  };
  for (const auto& c : cases)
    EXPECT_EQ(BlendChannel(c.t, c.s, c.a), c.expected) << c.t << " " << c.s << " " << c.a;
}

}  // namespace
}  // namespace lumastamp::marking
