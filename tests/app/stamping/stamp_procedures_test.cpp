#include <gtest/gtest.h>

#include "app/stamping/stamping.h"
#include "marking/marking_pictures.h"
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
  int textTop = 1 << 30, textBottom = -1, textLeft = 1 << 30;
  for (int y = 300; y < 360; ++y)
    for (int x = 0; x < 560; ++x)
      if (At(Picture(), x, y) == (Rgb{255, 255, 0})) {
        textTop = std::min(textTop, y);
        textBottom = std::max(textBottom, y);
        textLeft = std::min(textLeft, x);
      }
  EXPECT_GT(ink.count, 0);
  EXPECT_GE(textTop, 300);
  EXPECT_LE(textBottom, 331);
  EXPECT_GE(textLeft, 80);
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

TEST_F(Stamping, RasterTextOfAnyColourStaysAndCoversNothingElse) {
  Load(500, 200, kBlack);
  StampOptions options;
  options.text = "White on black";
  options.textColor = 0xFFFFFF;
  options.useObjects = false;
  Stamp(options);
  const marking::test::Ink ink = FindInk(Picture(), kBlack);
  ASSERT_GT(ink.count, 50);
  EXPECT_GE(ink.top, 140);
  EXPECT_GE(ink.left, 70);
  int white = 0;
  for (int y = ink.top; y <= ink.bottom; ++y)
    for (int x = ink.left; x <= ink.right; ++x) white += At(Picture(), x, y) == kWhite;
  EXPECT_GT(white, 20);
  EXPECT_EQ(At(Picture(), 10, 10), kBlack);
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

TEST_F(Stamping, PicturesTooSmallSayWhyAndFramesMakeRoom) {
  Load(1, 1);
  StampOptions options;
  StampResult result = AddCopyright(view_, options, {});
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("too small"), std::string::npos) << result.error;

  options.addFrame = true;
  Load(1, 1);
  result = Stamp(options);
  EXPECT_EQ(Picture().Width(), 161);
  EXPECT_GT(FindInk(Picture(), {240, 240, 240}).count, 100);
}

TEST_F(Stamping, LongTextIsFittedIntoNarrowPictures) {
  Load(200, 120);
  StampOptions options;
  options.text = "Copyright 2024 A Very Long Studio Name, all rights reserved";
  options.softShadow = false;
  StampResult result = Stamp(options);
  const marking::test::Ink ink = FindInk(Picture(), kGrey);
  ASSERT_GT(ink.count, 30);
  EXPECT_LT(ink.right, 199);
  // Either the text now fits or the user is told that it is cut.
  const bool cut = !result.warnings.empty();
  EXPECT_TRUE(cut || ink.right < 195);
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
