// Repainting the picture view of a 6000 x 4000 picture in a 1280 x 960
// window, against the floor: one plain QPainter::drawImage of the same
// picture at the same zoom. Offscreen platform; needs ls_window
// (target_link_libraries(window_repaint_bench PRIVATE ls_window)).
//   zoom argument: 0 = fitted to the window, else percent.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <cmath>
#include <cstring>
#include <memory>

#include "app/stamping/stamping.h"
#include "app/window/picture_widget.h"
#include "formats/formats.h"
#include "marking/vector_view.h"
#include "platform/fonts.h"

namespace {

using namespace lumastamp;

constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kViewWidth = 1280, kViewHeight = 960;

std::unique_ptr<image::ImageBuffer> Photo() {
  auto picture = std::make_unique<image::ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < 3 * kWidth; ++x) row[x] = std::uint8_t(x * 7 + y * 3);
  }
  return picture;
}

// A window-sized view of the stamped picture, the text object selected.
struct Scene {
  marking::VectorView view;
  std::unique_ptr<window::PictureWidget> widget;
  QImage frame{kViewWidth, kViewHeight, QImage::Format_RGB32};
  int text = -1;

  explicit Scene(int zoomPercent) {
    platform::StartFontSystem();
    auto picture = Photo();
    view.TakePicture(*picture);
    stamping::StampOptions options;
    options.text = "Copyright \u00A9 2026 Lumastamp";
    options.mergeObjects = false;
    stamping::AddCopyright(view, options, nullptr);
    text = view.Objects().DrawingList().front();
    view.Objects().SelectObject(text);
    widget = std::make_unique<window::PictureWidget>(view, nullptr);
    widget->resize(kViewWidth + widget->frameWidth() * 2, kViewHeight + widget->frameWidth() * 2);
    widget->SetAutoFit(zoomPercent == 0);
    if (zoomPercent != 0) {
      widget->SetZoomPercent(zoomPercent);
      widget->horizontalScrollBar()->setValue(widget->horizontalScrollBar()->maximum() / 2);
      widget->verticalScrollBar()->setValue(widget->verticalScrollBar()->maximum());
    }
    widget->PictureChanged();
    Paint();
  }
  void Paint() { widget->viewport()->render(&frame); }
};

// The floor: the picture scaled into the window by one drawImage call.
void BM_FloorDrawImage(benchmark::State& state) {
  const auto picture = Photo();
  // Row by row: the buffer's rows need not lie in one block.
  QImage source(kWidth, kHeight, QImage::Format_BGR888);
  for (int y = 0; y < kHeight; ++y) std::memcpy(source.scanLine(y), picture->Scanline(y), std::size_t(3 * kWidth));
  const QImage rgb = source.convertToFormat(QImage::Format_RGB32);
  const double zoom = state.range(0) == 0 ? std::min(double(kViewWidth) / kWidth, double(kViewHeight) / kHeight)
                                          : state.range(0) / 100.0;
  QImage frame(kViewWidth, kViewHeight, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, zoom < 1.0);
    painter.drawImage(QRectF(-kWidth * zoom / 2 + kViewWidth / 2.0, -kHeight * zoom + kViewHeight, kWidth * zoom,
                             kHeight * zoom),
                      rgb);
    benchmark::DoNotOptimize(frame.bits());
  }
}

// A repaint after the zoom or the scroll position changed: the picture is
// scaled again, then the objects are drawn over it (second argument 0: no
// objects, the picture alone).
void BM_ViewRepaint(benchmark::State& state) {
  Scene scene(int(state.range(0)));
  if (state.range(1) == 0) scene.view.Objects().DeleteAllObjects();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (state.range(0) == 0) scene.widget->SetZoomPercent(scene.widget->ZoomPercent() * (flip ? 0.999 : 1 / 0.999));
    else scene.widget->verticalScrollBar()->setValue(scene.widget->verticalScrollBar()->value() + (flip ? -1 : 1));
    scene.Paint();
  }
}

// One frame of dragging the text object: a mouse move, then the repaint.
void BM_DragFrame(benchmark::State& state) {
  Scene scene(int(state.range(0)));
  marking::ObjectEditor& editor = scene.view.Editor();
  const marking::ObjectRecord* r = scene.view.Objects().Find(scene.text);
  const int x = scene.view.PictureToViewX((r->left + r->right) / 2);
  const int y = scene.view.PictureToViewY((r->top + r->bottom) / 2);
  scene.view.ObjectInteraction = marking::kInteractionSelectObjects;
  editor.MouseDown(marking::MouseButton::Left, {x, y});
  int step = 0;
  for (auto _ : state) {
    ++step;
    editor.MouseMove({x + (step % 40) - 20, y});
    scene.Paint();
  }
  editor.MouseUp(marking::MouseButton::Left, {x, y});
}

// Opening: the picture handed to the view until the first fitted frame.
void BM_OpenToFittedFrame(benchmark::State& state) {
  Scene scene(0);
  for (auto _ : state) {
    scene.widget->PictureChanged();
    scene.Paint();
  }
}

BENCHMARK(BM_FloorDrawImage)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewRepaint)->ArgsProduct({{0, 50, 100}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragFrame)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenToFittedFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  formats::InitializeFormats();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
