// Stamping a cut-out of a picture must give the pixels that stamping the
// whole picture gives there, and MarkArea must hold every pixel the stamp
// changes: the JPEG coefficient route and the overlapped stamp rely on both.
// A framed picture is cut from its enlarged canvas, built band by band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/stamping/stamping.h"
#include "platform/fonts.h"

namespace lumastamp::stamping {
namespace {

// Gradients with a little texture, so a blend that reads the wrong
// neighbour shows.
void Textured(int w, int h, image::ImageBuffer& picture) {
  ASSERT_TRUE(picture.Allocate(w, h, image::pf24RGB));
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = picture.Scanline(y);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = std::uint8_t(x * 255 / w);
      row[3 * x + 1] = std::uint8_t(y * 255 / h);
      row[3 * x + 2] = std::uint8_t((x * 7 + y * 13) % 97 + 80);
    }
  }
}

void Cut(const image::ImageBuffer& picture, const MarkRect& r, image::ImageBuffer& part) {
  ASSERT_TRUE(part.Allocate(r.width, r.height, image::pf24RGB));
  for (int y = 0; y < r.height; ++y)
    std::memcpy(part.Scanline(y), picture.Scanline(r.top + y) + 3 * r.left, std::size_t(r.width) * 3);
}

// `r` grown by `grow` and out to multiples of `align`, within w x h.
MarkRect Around(const MarkRect& r, int grow, int align, int w, int h) {
  const int left = std::max(0, (r.left - grow) / align * align);
  const int top = std::max(0, (r.top - grow) / align * align);
  const int right = std::min(w, (r.left + r.width + grow + align - 1) / align * align);
  const int bottom = std::min(h, (r.top + r.height + grow + align - 1) / align * align);
  return {left, top, right - left, bottom - top};
}

struct PartCase {
  const char* name;
  bool useObjects;
  bool inMargin;
  bool softShadow;
  int width, height;
  bool placed = false;
  // Object mode: how the notice's object is laid out and shaded.
  const char* text = nullptr;  // null: the default notice below
  int align = 0;               // 0 left, 1 right, 2 centred
  int shadowX = 0, shadowY = 0;
  double radius = 3;
  bool bold = false;
  bool supersampled = false;  // drawn at twice the size and reduced
  bool framed = false;
};

std::ostream& operator<<(std::ostream& os, const PartCase& c) { return os << c.name; }

const PartCase kCases[] = {
    {"object-margin-shadow", true, true, true, 640, 400},
    {"object-top-left-shadow", true, false, true, 640, 400},
    {"object-margin-plain", true, true, false, 517, 333},
    // The box reaches past the right edge: the part must stop there too.
    {"object-narrow-picture", true, true, true, 200, 150},
    {"raster-margin", false, true, false, 640, 400},
    {"raster-top-left", false, false, false, 517, 333},
    {"raster-48-points", false, true, false, 2100, 300},
    {"placed-centre", true, true, true, 640, 400, true},
    // The area follows the text, not the box: cases where too small an
    // area would show.
    {"object-right-aligned", true, true, true, 900, 300, false, nullptr, 1},
    {"object-centred", true, false, true, 900, 300, false, nullptr, 2},
    {"object-bold-far-shadow", true, true, true, 900, 300, false, nullptr, 0, 25, -12, 6, true},
    {"object-centred-far-shadow", true, true, true, 900, 300, false, nullptr, 2, -20, 15, 1},
    {"object-chinese", true, true, true, 900, 300, false, "\u7248\u6743\u6240\u6709 \u00A9 2026 \u5149\u5370", 2},
    {"object-text-longer-than-picture", true, true, true, 260, 200, false,
     "Copyright \u00A9 2026 Lumastamp, every right kept, all the way past the edge", 0, 6, 6},
    {"object-right-aligned-no-shadow", true, true, false, 700, 300, false, nullptr, 1},
    {"object-supersampled-centred", true, true, true, 900, 300, false, nullptr, 2, 3, 2, 1.5, false, true},
    // Framed: the notice in the lower band, or over the picture's top left.
    {"framed-object-margin", true, true, true, 640, 400, false, nullptr, 0, 0, 0, 3, false, false, true},
    {"framed-object-top-left", true, false, true, 517, 333, false, nullptr, 0, 0, 0, 3, false, false, true},
    {"framed-object-supersampled", true, true, true, 700, 300, false, nullptr, 2, 3, 2, 1.5, false, true, true},
    // 24-point text: the size follows the width before the frame (1950),
    // not the framed canvas's 2110.
    {"framed-raster-margin", false, true, false, 1950, 300, false, nullptr, 0, 0, 0, 3, false, false, true},
    {"framed-raster-top-left", false, false, false, 640, 400, false, nullptr, 0, 0, 0, 3, false, false, true},
    {"framed-placed-centre", true, true, true, 640, 400, true, nullptr, 0, 0, 0, 3, false, false, true},
};

// The framed canvas of `picture` as the overlapped stamp builds it, in
// bands of rows.
void FramedInBands(const image::ImageBuffer& picture, platform::ColorValue background, image::ImageBuffer& canvas) {
  const int W = picture.Width() + 2 * kFrameBand, H = picture.Height() + 2 * kFrameBand;
  ASSERT_TRUE(canvas.Allocate(W, H, image::pf24RGB));
  for (int top = 0; top < H; top += 37) {
    image::ImageBuffer band;
    ASSERT_TRUE(band.Allocate(W, std::min(37, H - top), image::pf24RGB));
    for (int y = 0; y < band.Height(); ++y)
      if (top + y >= kFrameBand && top + y < kFrameBand + picture.Height())
        std::memcpy(band.Scanline(y) + 3 * kFrameBand, picture.Scanline(top + y - kFrameBand),
                    std::size_t(picture.Width()) * 3);
    FrameRows(band, picture.Width(), picture.Height(), top, background);
    for (int y = 0; y < band.Height(); ++y)
      std::memcpy(canvas.Scanline(top + y), band.Scanline(y), std::size_t(W) * 3);
  }
}

class StampPartTest : public ::testing::TestWithParam<PartCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::StartFontSystem()); }

  StampOptions Options() const {
    StampOptions options;
    options.text = "Copyright \u00A9 2026 Lumastamp";
    options.useObjects = GetParam().useObjects;
    options.inMargin = GetParam().inMargin;
    options.softShadow = GetParam().softShadow;
    if (GetParam().placed) {
      options.mark.position = Anchor::Center;
      options.mark.opacity = 60;
    }
    if (GetParam().text != nullptr) options.text = GetParam().text;
    options.bold = GetParam().bold;
    options.addFrame = GetParam().framed;
    return options;
  }

  // What the options cannot say: the object template's alignment, shadow
  // and fill, kept by the stamper from picture to picture.
  void Shape(Stamper& stamper) const {
    const PartCase& c = GetParam();
    marking::ObjectRecord& t = *stamper.View().Objects().Find(marking::kTemplateHandle);
    t.textAlign = std::uint8_t(c.align);
    t.softShadow.OffsetX = c.shadowX;
    t.softShadow.OffsetY = c.shadowY;
    t.softShadow.Radius = c.radius;
    stamper.View().SetRendererPresent(!c.supersampled);
  }
};

TEST_P(StampPartTest, CutOutStampsLikeTheWholePicture) {
  const PartCase& c = GetParam();
  image::ImageBuffer picture, original, whole;
  Textured(c.width, c.height, picture);
  Textured(c.width, c.height, whole);
  Stamper stamper(Options());
  if (c.framed)
    FramedInBands(picture, stamper.View().Background(), original);
  else
    picture.MoveTo(original);
  const int W = original.Width(), H = original.Height();
  Shape(stamper);
  std::string error;
  ASSERT_TRUE(stamper.Prepare(error)) << error;
  const StampResult stamped = stamper.Stamp(whole);
  ASSERT_TRUE(stamped.ok) << stamped.error;
  ASSERT_EQ(whole.Width(), W);
  ASSERT_EQ(whole.Height(), H);

  const std::optional<MarkRect> area = stamper.MarkArea(c.width, c.height);
  ASSERT_TRUE(area.has_value());
  ASSERT_GT(area->width, 0);
  // Framed, every pixel outside the area is the frame built in bands.
  long long changed = 0, outside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (std::memcmp(original.Scanline(y) + 3 * x, whole.Scanline(y) + 3 * x, 3) == 0) continue;
      ++changed;
      if (x < area->left || x >= area->left + area->width || y < area->top || y >= area->top + area->height)
        ++outside;
    }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(outside, 0) << "pixels changed outside MarkArea (" << area->left << ", " << area->top << ", "
                        << area->width << " x " << area->height << ")";

  // Whole MCUs of 16 around the area, and an unaligned part a few pixels wider.
  for (const MarkRect& r : {Around(*area, 0, 16, W, H), Around(*area, 5, 1, W, H)}) {
    image::ImageBuffer part;
    Cut(original, r, part);
    Stamper fresh(Options());
    Shape(fresh);
    ASSERT_TRUE(fresh.Prepare(error)) << error;
    const StampResult result = fresh.StampPart(part, c.width, c.height, r.left, r.top);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.warnings, stamped.warnings);
    long long differing = 0;
    for (int y = 0; y < r.height; ++y)
      differing += std::memcmp(part.Scanline(y), whole.Scanline(r.top + y) + 3 * r.left, std::size_t(r.width) * 3) != 0;
    EXPECT_EQ(differing, 0) << "rows differ in the part at (" << r.left << ", " << r.top << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StampPartTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A notice's box spans the picture between its margins; the area under it
// is the text's own stretch of the box, at its left, centre or right.
TEST(StampPartAreaTest, ObjectAreaFollowsTheTextAlongItsBox) {
  ASSERT_TRUE(platform::StartFontSystem());
  const int width = 4000, height = 600;
  const struct {
    int align;
    int leftAtMost, leftAtLeast;
  } cases[] = {{0, 80, 0}, {2, 2000, 1000}, {1, 4000, 2800}};
  for (const auto& c : cases) {
    StampOptions options;
    options.text = "Copyright \u00A9 2026 Lumastamp";
    Stamper stamper(options);
    stamper.View().Objects().Find(marking::kTemplateHandle)->textAlign = std::uint8_t(c.align);
    const std::optional<MarkRect> area = stamper.MarkArea(width, height);
    ASSERT_TRUE(area.has_value());
    EXPECT_GT(area->width, 200) << "align " << c.align;
    EXPECT_LT(area->width, 1000) << "align " << c.align;
    EXPECT_LE(area->left, c.leftAtMost) << "align " << c.align;
    EXPECT_GE(area->left, c.leftAtLeast) << "align " << c.align;
  }
}

}  // namespace
}  // namespace lumastamp::stamping
