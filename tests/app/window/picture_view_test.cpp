// What the picture view paints of a large picture: each view pixel the
// average of the picture pixels under it, not a sample of one of them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>

#include "app/window/main_window.h"
#include "app/window/picture_reduction.h"
#include "app/window/picture_widget.h"
#include "image/image_io.h"
#include "marking/vector_view.h"
#include "platform/colors.h"

namespace lumastamp::window {
namespace {

// Channel values are plain ints; the rules below keep them within 0..255, since Picture narrows
// each one to a byte.
struct Rgb {
  int r, g, b;
};

using PixelRule = std::function<Rgb(int x, int y)>;

// Builds a 24-bit buffer by asking `rule` for every pixel, row by row. The reduction and view
// tests feed these buffers to the code under test.
std::unique_ptr<image::ImageBuffer> Picture(int width, int height, const PixelRule& rule) {
  auto picture = std::make_unique<image::ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < width; ++x, row += 3) {
      const Rgb c = rule(x, y);
      // Bytes go in blue, green, red order. The expectations are read back with qRed/qGreen/qBlue,
      // so {30, 140, 220} only matches if the reader uses the same order.
      row[0] = std::uint8_t(c.b), row[1] = std::uint8_t(c.g), row[2] = std::uint8_t(c.r);
    }
  }
  return picture;
}

// Black and white alternate by the parity of x + y, so every aligned block of even size holds
// equal counts of each. Its exact average is 127.5, and the tests expect 128 with no slack, so the
// half has to round up. A sampled pixel would instead be 0 or 255.
Rgb Checker(int x, int y) { return (x + y) % 2 == 0 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; }
// A uniform colour: a block of any size or shape averages back to it, which makes it the control
// case for ragged blocks.
Rgb Teal(int, int) { return {30, 140, 220}; }

// Largest channel difference between `image` and `expected` over a rectangle.
int MaxDifference(const QImage& image, const QRect& area, Rgb expected) {
  // QRect's right and bottom are inclusive, so both edges are scanned. A rectangle with right <
  // left or bottom < top runs no iterations and yields 0.
  int worst = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - expected.r), std::abs(qGreen(p) - expected.g),
                        std::abs(qBlue(p) - expected.b)});
    }
  return worst;
}

TEST(ReducedImageTest, EachPixelAveragesItsOwnBlock) {
  const struct {
    const char* name;
    int width, height, factor;
    PixelRule rule;
    Rgb expected;
  } cases[] = {
      {"checkerboard halves to mid-grey", 64, 48, 2, Checker, {128, 128, 128}},
      {"checkerboard by 32", 96, 64, 32, Checker, {128, 128, 128}},
      {"one colour stays, ragged blocks too", 101, 67, 4, Teal, {30, 140, 220}},
      {"one colour at full size", 7, 5, 1, Teal, {30, 140, 220}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage reduced = ReducedImage(*Picture(c.width, c.height, c.rule), c.factor);
    // The size is a ceiling division. For 101 x 67 by 4 that is (101 + 3) / 4 = 26 by (67 + 3) / 4
    // = 17, so the last column block is one pixel wide and the last row block three. For 7 x 5 by
    // 1 the size stays 7 x 5.
    ASSERT_EQ(reduced.size(), QSize((c.width + c.factor - 1) / c.factor, (c.height + c.factor - 1) / c.factor));
    EXPECT_EQ(MaxDifference(reduced, reduced.rect(), c.expected), 0);
  }
}

TEST(ReducedImageTest, LastBlocksAverageOnlyThePixelsThatExist) {
  // Columns 0..7 dark, column 8 (alone in the third block) and row 4 bright.
  const auto rule = [](int x, int y) { return x == 8 || y == 4 ? Rgb{200, 100, 50} : Rgb{0, 0, 0}; };
  // Nine columns by four give blocks 0..3, 4..7 and 8. Five rows give blocks 0..3 and 4. The
  // result is therefore 3 x 2.
  const QImage reduced = ReducedImage(*Picture(9, 5, rule), 4);
  ASSERT_EQ(reduced.size(), QSize(3, 2));
  // Block (2, 0) holds only column 8, rows 0..3: four bright pixels. Dividing their sum by the 16
  // of a full block would give 50, 25, 12 instead of the colour itself.
  EXPECT_EQ(reduced.pixel(2, 0), qRgb(200, 100, 50));
  // Block (0, 1) is row 4 across columns 0..3, all bright, so it too must be divided by 4 rather
  // than 16.
  EXPECT_EQ(reduced.pixel(0, 1), qRgb(200, 100, 50));
  EXPECT_EQ(reduced.pixel(0, 0), qRgb(0, 0, 0));
  // An empty buffer yields a null QImage rather than a zero-sized one.
  EXPECT_EQ(ReducedImage(image::ImageBuffer(), 2).isNull(), true);
}

TEST(ReducedImageTest, ReductionKeepsOnePixelPerViewPixel) {
  // Each expectation is the largest power of two whose product with the zoom stays at most 1. For
  // 0.2133, times 4 gives about 0.85, while times 8 gives about 1.7. For 0.6, times 2 would
  // already be 1.2. Very small zooms stop at kMaxReduction.
  EXPECT_EQ(ReductionFor(1.0), 1);
  EXPECT_EQ(ReductionFor(0.6), 1);
  EXPECT_EQ(ReductionFor(0.5), 2);
  EXPECT_EQ(ReductionFor(0.2133), 4);
  EXPECT_EQ(ReductionFor(0.001), kMaxReduction);
}

// A widget over a view holding the picture, fitted into a viewport of
// `viewSize`, and the frame it paints.
class FittedFrame {
 public:
  // Builds the view, then a widget drawing it, sized and auto-fitted so the picture fills a
  // viewport of `viewSize`. The order matters: auto-fit is set before the widget is shown, and the
  // refit follows the show.
  FittedFrame(std::unique_ptr<image::ImageBuffer> picture, QSize viewSize) {
    view_.TakePicture(*picture);
    widget_ = std::make_unique<PictureWidget>(view_, nullptr);
    // The frame takes frameWidth on every side, so adding twice it per axis leaves the viewport
    // exactly `viewSize`. With a 1-pixel frame, 320 x 240 becomes 322 x 242.
    widget_->resize(viewSize + QSize(2, 2) * widget_->frameWidth());
    widget_->SetAutoFit(true);
    // Shown (offscreen), so the viewport takes its size before the fit.
    widget_->show();
    widget_->PictureChanged();
  }
  // Only the viewport is rendered, not the frame. The tests index this image with coordinates from
  // PictureToViewX/Y.
  QImage Paint() {
    QImage frame(widget_->viewport()->size(), QImage::Format_RGB32);
    widget_->viewport()->render(&frame);
    return frame;
  }
  // View pixels that show the picture, one pixel in from each edge where
  // the smoothing meets the chessboard.
  QRect Inner() {
    // PictureToViewX(w) is where the column past the last one would start. Subtracting 2 steps
    // back over the last covered view pixel and one more, matching the +1 on the left and top.
    const int w = view_.Picture().Width(), h = view_.Picture().Height();
    return QRect(QPoint(view_.PictureToViewX(0) + 1, view_.PictureToViewY(0) + 1),
                 QPoint(view_.PictureToViewX(w) - 2, view_.PictureToViewY(h) - 2));
  }
  marking::VectorView& View() { return view_; }
  PictureWidget& Widget() { return *widget_; }

 private:
  // Declared before `widget_`, so it is built first and destroyed last, after the widget that
  // holds it.
  marking::VectorView view_;
  std::unique_ptr<PictureWidget> widget_;
};

TEST(FittedFrameTest, LargePictureIsAveragedNotSampled) {
  const struct {
    const char* name;
    PixelRule rule;
    Rgb expected;
    int tolerance;
  } cases[] = {
      {"checkerboard", Checker, {128, 128, 128}, 2},
      {"one colour", Teal, {30, 140, 220}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zoom 0.32: reduced by two, then scaled by 0.64.
    FittedFrame view(Picture(1001, 701, c.rule), QSize(320, 240));
    const QImage frame = view.Paint();
    EXPECT_NEAR(view.View().Zoom(), 0.32, 0.001);
    // Sampling the checkerboard would leave pixels near 0 or 255, about 128 away from grey.
    // Tolerance 2 leaves room for rounding in the reduction and the 0.64 scale.
    EXPECT_LE(MaxDifference(frame, view.Inner(), c.expected), c.tolerance);
  }
}

TEST(FittedFrameTest, EdgesStayWhereThePictureHasThem) {
  // Dark left of column 600, bright from there on; zoom 0.2 (reduced by 4).
  const auto rule = [](int x, int) { return x < 600 ? Rgb{20, 20, 20} : Rgb{230, 230, 230}; };
  // Both axes fit at exactly 0.2 (400 / 2000 and 300 / 1500). 0.2 x 4 = 0.8 and 0.2 x 8 = 1.6, so
  // the reduction is 4. Column 600 is a multiple of 4, so the step falls on a block boundary at
  // reduced column 150, and 150 x 0.8 = 120.
  FittedFrame view(Picture(2000, 1500, rule), QSize(400, 300));
  const QImage frame = view.Paint();
  ASSERT_NEAR(view.View().Zoom(), 0.2, 1e-9);
  const int edge = view.View().PictureToViewX(600);  // 120 view pixels in
  // The middle row keeps the samples away from the blended top and bottom edges.
  const int y = frame.height() / 2;
  EXPECT_LT(qRed(frame.pixel(edge - 2, y)), 30);
  EXPECT_GT(qRed(frame.pixel(edge + 1, y)), 220);
  // Two dark pixels sum to about 40 and two bright ones to about 460. A sum between 100 and 400
  // means at least one of the two columns holds a blend, so the edge sits there and not further
  // out.
  const int middle = qRed(frame.pixel(edge - 1, y)) + qRed(frame.pixel(edge, y));
  EXPECT_GT(middle, 100);  // the step is spread over at most these two columns
  EXPECT_LT(middle, 400);
}

TEST(FittedFrameTest, NewPicturePixelsReplaceTheCachedOnes) {
  // 250 / 1000 and 200 / 800 both give zoom 0.25. Since 0.25 x 4 = 1, the reduction is 4.
  FittedFrame view(Picture(1000, 800, Teal), QSize(250, 200));
  const QImage before = view.Paint();
  ASSERT_LE(MaxDifference(before, view.Inner(), {30, 140, 220}), 1);
  // Fills the view's own picture in place, so the widget is not told about it by this call.
  view.View().Picture().Fill(platform::MakeColor(200, 60, 10));
  // After this notice the paint must show the new colour. A reduced copy built for the first paint
  // cannot be reused.
  view.Widget().PictureChanged();
  const QImage after = view.Paint();
  EXPECT_LE(MaxDifference(after, view.Inner(), {200, 60, 10}), 1);
}

// The window repaints the picture after raster stamping drew into it.
TEST(FittedFrameTest, WindowShowsTheStampedPixels) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("lumastamp_picture_view_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "p.bmp").string();
  {
    auto picture = Picture(1600, 1200, Teal);
    // The ImageIO and the picture go out of scope at the block's end, before the window loads the
    // file.
    image::ImageIO io(picture.get());
    io.SaveToFile(path);
    ASSERT_TRUE(io.LastError().empty()) << io.LastError();
  }
  {
    // The settings file lives in the temporary directory, which is removed at the end.
    MainWindow window((dir / "lumastamp.ini").string());
    window.show();
    window.OpenPicture(QString::fromStdString(path));
    // OpenPicture returns before the load finishes. This polls for up to 10 s until the window
    // stops waiting for files.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.WaitingForFiles(); }, 10000));
    // Handles events queued by the load before the viewport is measured and rendered.
    QCoreApplication::processEvents();
    auto* pictureView = window.findChild<PictureWidget*>("PictureView");
    ASSERT_NE(pictureView, nullptr);
    const auto paint = [&] {
      QImage frame(pictureView->viewport()->size(), QImage::Format_RGB32);
      pictureView->viewport()->render(&frame);
      return frame;
    };
    marking::VectorView& view = window.View();
    // The same inner rectangle as FittedFrame::Inner, for the 1600 x 1200 picture.
    const QRect inner(QPoint(view.PictureToViewX(0) + 1, view.PictureToViewY(0) + 1),
                      QPoint(view.PictureToViewX(1600) - 2, view.PictureToViewY(1200) - 2));
    const QImage before = paint();
    ASSERT_LE(MaxDifference(before, inner, {30, 140, 220}), 1);
    window.findChild<QCheckBox*>("CheckBoxUseObjects")->setChecked(false);
    window.findChild<QPushButton*>("ButtonAddCopyright")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.WaitingForFiles(); }, 10000));
    ASSERT_EQ(view.Objects().ObjectsCount(), 0);
    // A difference above 60 means some inner pixels now show the stamp instead of teal.
    EXPECT_GT(MaxDifference(paint(), inner, {30, 140, 220}), 60) << "the stamped text is not shown";
  }
  // Runs after the window's block has ended, so the window is destroyed before its directory goes.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumastamp::window
