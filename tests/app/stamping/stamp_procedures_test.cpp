#include <gtest/gtest.h>

#include <array>

#include "app/stamping/stamping.h"
#include "marking/image_proc.h"
#include "marking/marking_pictures.h"
#include "platform/draw_canvas.h"
#include "platform/fonts.h"

namespace lumastamp::stamping {
namespace {

using marking::test::At;
using marking::test::FindInk;
using marking::test::Rgb;

constexpr Rgb kGrey{90, 90, 90};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

class Stamping : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::StartFontSystem()); }

  void Load(int w, int h, Rgb c = kGrey, image::PixelFormatCode format = image::pf24RGB) {
    image::ImageBuffer picture;
    marking::test::FillSolid(picture, w, h, c, format);
    view_.TakePicture(picture);
  }

  StampResult Stamp(StampOptions& options) {
    StampResult result = AddCopyright(view_, options, [this](const std::string& t) { steps_.push_back(t); });
    EXPECT_TRUE(result.ok) << result.error;
    return result;
  }

  image::ImageBuffer& Picture() { return view_.Picture(); }

  marking::VectorView view_;
  std::vector<std::string> steps_;
};

TEST_F(Stamping, FrameRingsAroundThePicture) {
  Load(20, 10);
  StampResult result;
  ASSERT_TRUE(AddFrame(view_, 20, 10, {}, result));
  ASSERT_EQ(Picture().Width(), 180);
  ASSERT_EQ(Picture().Height(), 170);
  // Seen from the picture outwards along row 85: its own outer ring white,
  // two more white rings, eight black, one white, then background.
  const int row = 85;
  const Rgb face{240, 240, 240};
  for (int x = 0; x < 180; ++x) {
    const int ring = x < 90 ? x : 179 - x;  // distance from the canvas edge
    Rgb expected = face;
    if (ring >= 78 && ring <= 80) expected = kWhite;
    if (ring >= 70 && ring <= 77) expected = kBlack;
    if (ring == 69) expected = kWhite;
    if (ring > 80) expected = kGrey;
    ASSERT_EQ(At(Picture(), x, row), expected) << "column " << x;
  }
  EXPECT_EQ(At(Picture(), 85, 69), kWhite);   // top ring 69
  // Bottom edges: ring k lies on row 170 - k - 1, so rings 77..70 on rows 92..99.
  EXPECT_EQ(At(Picture(), 85, 92), kBlack);
  EXPECT_EQ(At(Picture(), 85, 99), kBlack);
  EXPECT_EQ(At(Picture(), 85, 100), kWhite);
}

TEST_F(Stamping, ObjectModeInTheMarginUnderTheFrame) {
  Load(400, 200);
  StampOptions options;
  options.text = "Copyright Lumastamp";
  options.addFrame = true;
  options.softShadow = false;
  Stamp(options);
  ASSERT_EQ(Picture().Width(), 560);
  // The box is 32 pixels high at (80, h + 100): the text lies below the rings.
  const marking::test::Ink ink = FindInk(Picture(), {240, 240, 240});
  int textTop = 1 << 30, textBottom = -1, textLeft = 1 << 30, textRight = -1;
  for (int y = 300; y < 360; ++y)
    for (int x = 0; x < 560; ++x)
      if (At(Picture(), x, y) == (Rgb{255, 255, 0})) {
        textTop = std::min(textTop, y);
        textBottom = std::max(textBottom, y);
        textLeft = std::min(textLeft, x);
        textRight = std::max(textRight, x);
      }
  EXPECT_GT(ink.count, 0);
  EXPECT_GE(textTop, 300);
  EXPECT_LE(textBottom, 331);
  EXPECT_GE(textLeft, 80);
  EXPECT_LT(textRight, 80 + 400 - 1) << "clipped to the box, short of the right margin";
  EXPECT_EQ(view_.Objects().ObjectsCount(), 0) << "merged objects leave the layer";
  const std::vector<std::string> expected = {step::kDrawing, step::kResizing, step::kAddingCopyright,
                                             step::kSettingObject, step::kSettingText, step::kSettingFont,
                                             step::kAddingObject};
  EXPECT_EQ(steps_, expected);
}

TEST_F(Stamping, WithoutFrameTheTextSitsSixtyPixelsAboveTheBottom) {
  for (const bool objects : {true, false}) {
    view_.TakePicture(*marking::test::Solid(640, 300, kGrey));
    StampOptions options;
    options.text = "Sample";
    options.softShadow = false;
    options.useObjects = objects;
    Stamp(options);
    const marking::test::Ink ink = FindInk(Picture(), kGrey);
    ASSERT_GT(ink.count, 50) << "objects " << objects;
    EXPECT_GE(ink.top, 240) << "objects " << objects;
    EXPECT_LT(ink.bottom, 300);
    EXPECT_GE(ink.left, objects ? 80 : 70);
  }
}

TEST_F(Stamping, RasterSizeStepsUpAbove2000Pixels) {
  int heights[2] = {};
  for (const int w : {2000, 2001}) {
    view_.TakePicture(*marking::test::Solid(w, 200, kGrey));
    StampOptions options;
    options.text = "HHHH";
    options.useObjects = false;
    options.inMargin = false;
    Stamp(options);
    heights[w - 2000] = FindInk(Picture(), kGrey).Height();
  }
  ASSERT_GT(heights[0], 10);
  EXPECT_NEAR(double(heights[1]) / heights[0], 2.0, 0.2);  // 24 points, then 48
}

// The box lies between the two 80-pixel margins: as wide as the picture
// when it is framed, 160 pixels narrower without the frame.
TEST_F(Stamping, ObjectBoxGeometry) {
  const struct {
    bool frame, inMargin;
    int left, top, right, bottom;
  } cases[] = {
      {true, true, 80, 300, 479, 331},   // (80, h + 100), 32 high, w wide
      {false, true, 80, 140, 319, 171},  // 60 above the bottom, w - 160 wide
      {true, false, 110, 110, 509, 169},
      {false, false, 110, 110, 349, 169},
  };
  for (const auto& c : cases) {
    marking::VectorView view;
    view.TakePicture(*marking::test::Solid(400, 200, kGrey));
    StampOptions options;
    options.text = "Box";
    options.addFrame = c.frame;
    options.inMargin = c.inMargin;
    options.mergeObjects = false;
    ASSERT_TRUE(AddCopyrightObject(view, options, {}).ok);
    const marking::ObjectRecord& box = *view.Objects().Find(0);
    EXPECT_EQ((std::array{box.left, box.top, box.right, box.bottom}),
              (std::array{c.left, c.top, c.right, c.bottom}))
        << "frame " << c.frame << " margin " << c.inMargin;
    EXPECT_TRUE(box.softShadow.Enabled);
    EXPECT_TRUE(view.ObjSupersample());
  }
}

// The text layer starts white and its white is keyed out, so only the
// glyphs reach the picture, whatever the picture's format; the merge gives
// 24-bit colour.
TEST_F(Stamping, RasterLayerLeavesThePictureAroundTheGlyphs) {
  for (const auto format : {image::pf24RGB, image::pf8g, image::pf8p}) {
    Load(500, 200, kBlack, format);
    StampOptions options;
    options.text = "Raster";
    options.textColor = platform::MakeColor(255, 0, 0);
    options.useObjects = false;
    Stamp(options);
    ASSERT_EQ(Picture().PixelFormat(), image::pf24RGB) << image::PixelFormatName(format);
    EXPECT_FALSE(Picture().HasAlphaChannel());
    const marking::test::Ink ink = FindInk(Picture(), kBlack);
    ASSERT_GT(ink.count, 50);
    EXPECT_GE(ink.top, 140);
    EXPECT_GE(ink.left, 70 - 3) << "italics may lean a little left of the cell";
    int red = 0;
    for (int y = ink.top; y <= ink.bottom; ++y)
      for (int x = ink.left; x <= ink.right; ++x) red += At(Picture(), x, y) == Rgb{255, 0, 0};
    EXPECT_GT(red, 20);
  }
}

// The raster procedure as it was before its layer shrank to the text: a
// white layer over the whole picture, the text drawn at (x, y), white keyed
// out, merged. The reference the text-sized layer must match.
void StampWithWholeLayer(marking::VectorView& view, const std::string& text, platform::ColorValue colour, int x,
                         int y, int pixelHeight) {
  const int index = view.AddLayer();
  ASSERT_GT(index, 0);
  image::ImageBuffer& layer = view.CurrentImage();
  const int w = layer.Width(), h = layer.Height();
  layer.FreeImage();
  layer.SetLocation(image::locPlatformBitmap);
  ASSERT_TRUE(layer.Allocate(w, h, image::pf24RGB));
  layer.Fill(0xFFFFFF);
  {
    platform::DrawCanvas canvas(*layer.PlatformBitmap(), false, false);
    platform::FontRequest font;
    font.family = "Times New Roman";
    font.height = -pixelHeight;
    font.weight = 700;
    font.italic = true;
    ASSERT_TRUE(canvas.SetFont(font));
    canvas.TextOut(x, y, text, colour, 0, nullptr, true, 0xFFFFFF);
  }
  marking::ImageProc(&layer).SetTransparentColors({255, 255, 255}, {255, 255, 255}, 0);
  ASSERT_TRUE(view.MergeLayers(0, index, true)) << view.LastError();
}

// Raster text goes through a layer of the text's size only; the picture
// comes out as with a layer over all of it: at the bottom of a large
// picture (48-point text), at the top left, and cut at the right edge.
TEST_F(Stamping, TextSizedRasterLayerGivesTheWholeLayerResult) {
  const struct {
    int w, h;
    bool inMargin;
    const char* text;
    int x, y, pixelHeight;
  } cases[] = {
      {2400, 1600, true, "Copyright \u00A9 2026 \u00C9dition, Jq", 70, 1600 - 60, 64},
      {640, 300, false, "Top left", 100, 80, 32},
      {300, 200, true, "A notice far wider than this small picture", 70, 140, 32},
  };
  for (const auto& c : cases) {
    auto reference = marking::test::Solid(c.w, c.h, kGrey);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        std::uint8_t* p = reference->Scanline(y) + 3 * x;
        p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x ^ y);
      }
    image::ImageBuffer copy;
    copy.Assign(*reference);
    view_.TakePicture(copy);
    StampOptions options;
    options.text = c.text;
    options.textColor = platform::MakeColor(255, 40, 0);
    options.useObjects = false;
    options.inMargin = c.inMargin;
    Stamp(options);
    EXPECT_EQ(view_.Layers().LayersCount(), 1);
    marking::VectorView whole;
    whole.TakePicture(*reference);
    StampWithWholeLayer(whole, c.text, options.textColor, c.x, c.y, c.pixelHeight);
    const image::ImageBuffer& expected = whole.Picture();
    ASSERT_EQ(Picture().Width(), c.w);
    long changed = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        ASSERT_EQ(At(Picture(), x, y), At(expected, x, y)) << c.text << " at " << x << "," << y;
        changed += At(expected, x, y) != Rgb{std::uint8_t(x ^ y), std::uint8_t(y), std::uint8_t(x)};
      }
    EXPECT_GT(changed, 100) << c.text;
  }
}

TEST_F(Stamping, WhiteRasterTextVanishesAndSaysSo) {
  Load(500, 200, kBlack);
  StampOptions options;
  options.text = "White on black";
  options.textColor = 0xFFFFFF;
  options.useObjects = false;
  const StampResult result = AddCopyright(view_, options, {});
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("white"), std::string::npos) << result.error;
  EXPECT_EQ(FindInk(Picture(), kBlack).count, 0);
}

// Merge draws every object and then deletes every one of them: a second
// merge, or one with no objects at all, leaves the picture as it is.
TEST_F(Stamping, MergeRemovesEveryObjectAndStampsOnce) {
  Load(600, 300);
  std::string error;
  ASSERT_TRUE(MergeObjects(view_, true, error)) << error;
  EXPECT_EQ(FindInk(Picture(), kGrey).count, 0);
  StampOptions options;
  options.text = "Twice";
  options.mergeObjects = false;
  Stamp(options);
  options.inMargin = false;
  Stamp(options);
  view_.Objects().DeleteObject(0);
  ASSERT_EQ(view_.Objects().ObjectsCount(), 1);
  ASSERT_TRUE(MergeObjects(view_, true, error)) << error;
  EXPECT_EQ(view_.Objects().ObjectsCount(), 0);
  const marking::test::Ink once = FindInk(Picture(), kGrey);
  EXPECT_LT(once.bottom, 200) << "only the object still in the list was merged";
  std::vector<Rgb> before;
  for (int y = once.top; y <= once.bottom; ++y) before.push_back(At(Picture(), once.left + 5, y));
  ASSERT_TRUE(MergeObjects(view_, true, error)) << error;
  for (int y = once.top; y <= once.bottom; ++y) ASSERT_EQ(At(Picture(), once.left + 5, y), before[std::size_t(y - once.top)]);
}

TEST_F(Stamping, EmptyTextTakesTheFallbackOfTheMode) {
  for (const bool objects : {true, false}) {
    Load(800, 300);
    StampOptions options;
    options.useObjects = objects;
    Stamp(options);
    EXPECT_EQ(options.text, objects ? kObjectFallbackText : kRasterFallbackText);
    EXPECT_GT(FindInk(Picture(), kGrey).count, 100);
  }
}

// A 1 x 1 picture: the object's box lies off it and shows nothing; raster
// text lies above it. The frame makes room for both in its band.
TEST_F(Stamping, PicturesWithoutRoomSayWhy) {
  const struct {
    bool objects, frame, ok;
  } cases[] = {{true, false, false}, {true, true, true}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    Load(1, 1);
    StampOptions options;
    options.useObjects = c.objects;
    options.addFrame = c.frame;
    const StampResult result = AddCopyright(view_, options, {});
    EXPECT_EQ(result.ok, c.ok) << "objects " << c.objects << " frame " << c.frame;
    if (c.ok) {
      EXPECT_FALSE(result.warnings.empty()) << "the cut text is reported";
    } else {
      EXPECT_NE(result.error.find("no room"), std::string::npos) << result.error;
    }
  }
}

// The box grows past the right margin as far as the canvas's edge; what
// still does not fit is cut there, and said.
TEST_F(Stamping, TextWiderThanThePictureIsCutAtItsEdgeAndSaidSo) {
  Load(300, 120);
  StampOptions options;
  options.text = "Copyright 2024 A Very Long Studio Name, all rights reserved";
  options.softShadow = false;
  const StampResult result = Stamp(options);
  const marking::test::Ink ink = FindInk(Picture(), kGrey);
  ASSERT_GT(ink.count, 30);
  EXPECT_GE(ink.left, 80);
  EXPECT_GT(ink.right, 300 - 80) << "not cut at the right margin";
  EXPECT_GE(ink.right, 300 - 10);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_NE(result.warnings[0].find("cut"), std::string::npos);
}

TEST_F(Stamping, StampingTwiceDrawsTwoFrames) {
  Load(50, 40);
  StampOptions options;
  options.addFrame = true;
  Stamp(options);
  Stamp(options);
  EXPECT_EQ(Picture().Width(), 50 + 320);
  EXPECT_EQ(Picture().Height(), 40 + 320);
}

TEST_F(Stamping, EveryPixelFormatGetsTheNotice) {
  using namespace image;
  for (const PixelFormatCode format : {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pfRGB48, pfCIELab, pf32RGB}) {
    for (const bool objects : {true, false}) {
      Load(600, 200, kBlack, format);
      StampOptions options;
      options.useObjects = objects;
      StampResult result = AddCopyright(view_, options, {});
      ASSERT_TRUE(result.ok) << PixelFormatName(format) << ": " << result.error;
      // Merged objects keep the picture's format; a merged layer is 24-bit.
      EXPECT_EQ(Picture().PixelFormat(), objects ? format : pf24RGB) << PixelFormatName(format);
      Picture().SetPixelFormat(pf24RGB);
      EXPECT_GT(FindInk(Picture(), kBlack).count, 50) << PixelFormatName(format) << " objects " << objects;
    }
  }
}

TEST_F(Stamping, ColourChangesReachTheTemplateAndSelectedObjectsOnly) {
  Load(300, 300);
  marking::ObjectStore& objects = view_.Objects();
  objects.ObjKind(marking::kTemplateHandle, marking::okText);
  const int a = objects.AddObject(), b = objects.AddObject(), c = objects.AddObject();
  objects.SelectObject(a);
  objects.SelectObject(c);
  StampOptions options;
  options.text = "x";
  options.textColor = 0x00FF00;
  ApplyTextSettings(view_, options);
  EXPECT_EQ(objects.Find(marking::kTemplateHandle)->penColor, 0x00FF00u);
  EXPECT_EQ(objects.Find(a)->penColor, 0x00FF00u);
  EXPECT_EQ(objects.Find(c)->penColor, 0x00FF00u);
  EXPECT_EQ(objects.Find(b)->penColor, 0xFFFFFFu);
}

TEST_F(Stamping, BatchStamperGivesEqualPicturesAndReusesTheNotice) {
  Stamper stamper(StampOptions{});
  std::string error;
  ASSERT_TRUE(stamper.Prepare(error)) << error;
  auto first = marking::test::Solid(800, 400, kGrey);
  auto second = marking::test::Solid(800, 400, kGrey);
  ASSERT_TRUE(stamper.Stamp(*first).ok);
  ASSERT_TRUE(stamper.Stamp(*second).ok);
  EXPECT_GE(stamper.View().Renderer().CacheHits(), 1);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 800; ++x) ASSERT_EQ(At(*first, x, y), At(*second, x, y));
  EXPECT_GT(FindInk(*first, kGrey).count, 100);
}

}  // namespace
}  // namespace lumastamp::stamping
