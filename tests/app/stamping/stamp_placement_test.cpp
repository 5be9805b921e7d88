// Where a placed notice lands, how big it is, and its look: checked on the
// ink it leaves on plain pictures, in the frame the viewer sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/stamping/stamping.h"
#include "formats/tiff/tiff_orientation.h"
#include "marking/marking_pictures.h"
#include "platform/fonts.h"

namespace lumastamp::stamping {
namespace {

using marking::test::FindInk;
using marking::test::Ink;
using marking::test::Rgb;

// The plain background the notice is stamped on; ink is found as the pixels that differ from it,
// and its 90 is the base of the opacity arithmetic below.
constexpr Rgb kGrey{90, 90, 90};

class Placement : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs, so no test draws text without a started
  // font system.
  void SetUp() override { ASSERT_TRUE(platform::StartFontSystem()); }

  // Options whose ink is the glyphs alone: no shadow, white text.
  static StampOptions Plain(const std::string& text = "Mark Studio") {
    StampOptions options;
    options.text = text;
    options.softShadow = false;
    options.textColor = 0xFFFFFF;
    // On a 400 x 300 or 300 x 400 picture, 10% of the shorter side gives the 30-pixel cell that
    // the anchor tests pass to ExpectPlaced.
    options.mark.size = *ParseLength("10%");
    // These margins must match mx and my in ExpectPlaced.
    options.mark.marginX = *ParseLength("20");
    options.mark.marginY = *ParseLength("10");
    return options;
  }

  // Stamps a w x h grey picture stored with `orientation` and returns its
  // ink as the viewer sees the picture.
  static Ink ShownInk(StampOptions options, int w, int h, int orientation, image::ImageBuffer* shown = nullptr) {
    image::ImageBuffer picture;
    marking::test::FillSolid(picture, w, h, kGrey);
    // The stamper is told the stored orientation so that the mark reads upright once the picture
    // is turned.
    options.orientation = orientation;
    Stamper stamper(options);
    const StampResult result = stamper.Stamp(picture);
    EXPECT_TRUE(result.ok) << result.error;
    // Turning after stamping puts the ink into the viewer's frame; FindInk then measures it there,
    // not in the stored rows.
    EXPECT_TRUE(formats::tiff::TransformByOrientation(picture, orientation));
    if (shown != nullptr) shown->AssignImage(picture);
    return FindInk(picture, kGrey);
  }
};

struct AnchorCase {
  const char* name;
  // Each of column and row picks one of three places on its axis.
  int column, row;  // 0 start, 1 middle, 2 end
};

// The glyphs sit inside their cell: slack for side bearings and the
// italic overhang, and the gap between the cell's top and the capitals.
constexpr int kSideSlack = 5;

void ExpectPlaced(const Ink& ink, const AnchorCase& c, int shownWidth, int shownHeight, int cell,
                  const std::string& label) {
  ASSERT_GT(ink.count, 0) << label;
  // These are the margins set in Plain; changing one without the other breaks every anchor check.
  const int mx = 20, my = 10;
  switch (c.column) {
    case 0: EXPECT_NEAR(ink.left, mx, kSideSlack) << label; break;
    case 1: EXPECT_NEAR((ink.left + ink.right) / 2.0, shownWidth / 2.0, kSideSlack) << label; break;
    // The right margin is the distance from the last inked column to the last column, shownWidth -
    // 1.
    default: EXPECT_NEAR(shownWidth - 1 - ink.right, mx, kSideSlack) << label;
  }
  // Vertically the ink stays inside the cell where the anchor puts it.
  const int cellTop = c.row == 0 ? my : c.row == 1 ? (shownHeight - cell) / 2 : shownHeight - my - cell;
  EXPECT_GE(ink.top, cellTop) << label;
  EXPECT_LE(ink.bottom, cellTop + cell) << label;
  // Ink wider than it is tall shows the line of text was not left lying on its side.
  EXPECT_GT(ink.right - ink.left, ink.Height()) << label << ": the text reads left to right, upright";
}

// The rotated test picks the corners from this table by index (0, 2, 6, 8), so the order matters.
constexpr AnchorCase kAnchors[] = {
    {"top-left", 0, 0},    {"top", 1, 0},    {"top-right", 2, 0},    {"left", 0, 1},        {"center", 1, 1},
    {"right", 2, 1},       {"bottom-left", 0, 2}, {"bottom", 1, 2}, {"bottom-right", 2, 2},
};

TEST_F(Placement, NineAnchorsOnLandscapeAndPortrait) {
  for (const AnchorCase& c : kAnchors)
    for (const auto& [w, h] : {std::pair{400, 300}, std::pair{300, 400}}) {
      StampOptions options = Plain();
      options.mark.position = AnchorFromName(c.name);
      ASSERT_TRUE(options.mark.position);
      // Orientation 1 means the stored picture is the shown one, so no turn happens.
      const Ink ink = ShownInk(options, w, h, 1);
      ExpectPlaced(ink, c, w, h, 30, std::string(c.name) + " on " + std::to_string(w) + "x" + std::to_string(h));
    }
}

TEST_F(Placement, AnchorsFollowTheShownFrameOfRotatedPictures) {
  // Stored 400 x 300; orientations 5 to 8 show it 300 x 400.
  for (const int orientation : {2, 3, 4, 5, 6, 7, 8})
    for (const AnchorCase& c : {kAnchors[0], kAnchors[2], kAnchors[6], kAnchors[8]}) {
      StampOptions options = Plain();
      options.mark.position = AnchorFromName(c.name);
      // Orientations 5 to 8 swap the axes, so the shown frame is 300 x 400.
      const bool turned = orientation >= 5;
      const int shownWidth = turned ? 300 : 400, shownHeight = turned ? 400 : 300;
      const std::string label = std::string(c.name) + " with orientation " + std::to_string(orientation);
      image::ImageBuffer shown, upright;
      const Ink ink = ShownInk(options, 400, 300, orientation, &shown);
      ExpectPlaced(ink, c, shownWidth, shownHeight, 30, label);
      // Seen as shown, the picture is the one an upright picture would give:
      // not mirrored, not turned, pixel for pixel.
      ShownInk(options, shownWidth, shownHeight, 1, &upright);
      bool same = true;
      for (int y = 0; y < shownHeight && same; ++y)
        same = std::equal(shown.Scanline(y), shown.Scanline(y) + 3 * shownWidth, upright.Scanline(y));
      EXPECT_TRUE(same) << label;
    }
}

TEST_F(Placement, PercentSizeFollowsTheShorterSide) {
  StampOptions options = Plain("HHHH");
  options.mark.position = Anchor::Center;
  const int landscape = ShownInk(options, 400, 300, 1).Height();
  const int portrait = ShownInk(options, 300, 400, 1).Height();
  // Doubling both sides doubles the cell from 30 to 60, so the ink height should double within two
  // pixels.
  const int twice = ShownInk(options, 800, 600, 1).Height();
  EXPECT_NEAR(landscape, portrait, 1);
  EXPECT_NEAR(twice, 2 * landscape, 2);
  // Capitals fill most of a 30-pixel cell.
  EXPECT_GT(landscape, 15);
  EXPECT_LE(landscape, 30);
  // An absolute pixel size ignores the picture's sides, so a large and a small picture give the
  // same height.
  options.mark.size = *ParseLength("24px");
  EXPECT_NEAR(ShownInk(options, 800, 600, 1).Height(), ShownInk(options, 300, 400, 1).Height(), 1);
}

TEST_F(Placement, OpacityOutlineAndTile) {
  StampOptions options = Plain("HHHH");
  options.mark.position = Anchor::Center;
  image::ImageBuffer shown;
  const Ink solid = ShownInk(options, 400, 300, 1, &shown);
  auto brightest = [](const image::ImageBuffer& picture) {
    int best = 0;
    for (int y = 0; y < picture.Height(); ++y)
      for (int x = 0; x < picture.Width(); ++x) best = std::max(best, int(marking::test::At(picture, x, y).r));
    return best;
  };
  // At full opacity, white glyphs with no shadow leave pure 255 somewhere.
  EXPECT_EQ(brightest(shown), 255);

  options.mark.opacity = 50;
  ShownInk(options, 400, 300, 1, &shown);
  // Half of white over the grey is 90 + (255 - 90) / 2 = 172, with 3 allowed for rounding and
  // glyph edges.
  EXPECT_NEAR(brightest(shown), 90 + (255 - 90) / 2, 3) << "half of white over grey";

  options.mark.opacity = 100;
  options.mark.outlineWidth = 3;
  options.mark.outlineColor = 0x0000FF;  // red
  const Ink outlined = ShownInk(options, 400, 300, 1, &shown);
  // A 3-pixel outline widens the ink by 3 on each side, checked on the left and the bottom.
  EXPECT_NEAR(outlined.left, solid.left - 3, 1);
  EXPECT_NEAR(outlined.bottom, solid.bottom + 3, 1);
  long red = 0;
  for (int y = outlined.top; y <= outlined.bottom; ++y)
    for (int x = outlined.left; x <= outlined.right; ++x) {
      const Rgb c = marking::test::At(shown, x, y);
      // Counts strongly red pixels, which the white fill and grey ground cannot produce.
      red += c.r > 200 && c.g < 60 && c.b < 60;
    }
  EXPECT_GT(red, solid.count / 2) << "the outline is drawn in its own colour";

  options.mark.outlineWidth = 0;
  options.mark.tile = true;
  const Ink tiled = ShownInk(options, 400, 300, 1);
  // Tiles must reach within 10 pixels of every edge and leave more than ten times the single
  // mark's ink.
  EXPECT_LT(tiled.left, 10);
  EXPECT_LT(tiled.top, 10);
  EXPECT_GT(tiled.right, 390);
  EXPECT_GT(tiled.bottom, 290);
  EXPECT_GT(tiled.count, 10 * solid.count);
}

TEST_F(Placement, MarkAreaHoldsTheInkAndTilesNeedTheWholePicture) {
  StampOptions options = Plain();
  options.softShadow = true;
  options.mark.position = Anchor::BottomRight;
  options.orientation = 6;
  MarkPlan plan;
  // The plan is made for the stored 400 x 300 picture; with orientation 6 its area lies in stored
  // coordinates.
  ASSERT_TRUE(PlanPlacedMark(options, 400, 300, plan)) << plan.error;
  image::ImageBuffer picture;
  marking::test::FillSolid(picture, 400, 300, kGrey);
  std::string error;
  // Offsets 0, 0 draw the plan into the whole picture, so the ink can be held to plan.area
  // directly.
  ASSERT_TRUE(ApplyMark(plan, picture, 0, 0, error)) << error;
  const Ink ink = FindInk(picture, kGrey);
  EXPECT_GE(ink.left, plan.area.left);
  EXPECT_GE(ink.top, plan.area.top);
  EXPECT_LT(ink.right, plan.area.left + plan.area.width);
  EXPECT_LT(ink.bottom, plan.area.top + plan.area.height);

  options.mark.tile = true;
  ASSERT_TRUE(PlanPlacedMark(options, 400, 300, plan)) << plan.error;
  // A tiled mark's area is the entire picture, which is why tiling leaves no rows before the mark
  // to stream.
  EXPECT_EQ(plan.area, (MarkRect{0, 0, 400, 300}));
}

TEST_F(Placement, MarksPastTheEdgesAreClippedOrRefused) {
  StampOptions options = Plain();
  options.mark.position = Anchor::TopLeft;
  // Half of the 120-pixel width puts the mark's start at column 60, so a line of this length runs
  // past the right edge.
  options.mark.marginX = *ParseLength("50%");
  // Starts at the middle and runs past the right edge: drawn, clipped.
  Ink ink = ShownInk(options, 120, 300, 1);
  EXPECT_GT(ink.count, 0);
  EXPECT_LE(ink.right, 119);

  image::ImageBuffer tiny;
  marking::test::FillSolid(tiny, 8, 8, kGrey);
  // A 40-pixel margin on an 8 x 8 picture leaves no space for the mark at all, so Stamp fails
  // instead of clipping.
  options.mark.marginX = *ParseLength("40");
  Stamper stamper(options);
  const StampResult result = stamper.Stamp(tiny);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("no room"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace lumastamp::stamping
