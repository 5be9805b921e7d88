// Opening the save-parameter dialog's JPEG page on a 48-megapixel picture
// (8000 x 6000), and following one quality change, against one full JPEG
// encode of the same picture: the dialog sizes and previews from samples,
// so it must cost a small share of that encode. Offscreen platform; needs
// ls_window (target_link_libraries(save_dialog_bench PRIVATE ls_window)).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSlider>
#include <memory>

#include "app/window/save_params_dialog.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/stream.h"

namespace {

using namespace lumastamp;

constexpr int kWidth = 8000, kHeight = 6000;

image::ImageBuffer& Photo() {
  static const std::unique_ptr<image::ImageBuffer> picture = [] {
    auto made = std::make_unique<image::ImageBuffer>(kWidth, kHeight, image::pf24RGB);
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = made->Scanline(y);
      for (int x = 0; x < 3 * kWidth; ++x) row[x] = std::uint8_t((x * 7 + y * 3) ^ (x * y >> 9));
    }
    return made;
  }();
  return *picture;
}

// The floor: the picture written once as the save will write it.
void BM_FullJpegEncode(benchmark::State& state) {
  image::ImageBuffer& picture = Photo();
  for (auto _ : state) {
    image::ImageBuffer copy;
    copy.Assign(picture);
    image::ImageIO io(&copy);
    image::MemoryStream encoded;
    io.SaveToStream(encoded, image::ioJPEG);
    benchmark::DoNotOptimize(encoded.Size());
  }
}

// The JPEG page opened with its sizes and preview shown.
void BM_DialogOpens(benchmark::State& state) {
  image::ImageBuffer& picture = Photo();
  for (auto _ : state) {
    image::ImageIO io(&picture);
    window::SaveParamsDialog dialog(io, image::ppJPEG, nullptr);
    dialog.UpdatePreview();
    benchmark::DoNotOptimize(dialog.SizeAfter());
  }
}

// One quality change followed by the dialog.
void BM_QualityChange(benchmark::State& state) {
  image::ImageBuffer& picture = Photo();
  image::ImageIO io(&picture);
  window::SaveParamsDialog dialog(io, image::ppJPEG, nullptr);
  auto* quality = dialog.findChild<QSlider*>("JpegQuality");
  int value = 50;
  for (auto _ : state) {
    quality->setValue(value = value == 50 ? 60 : 50);
    dialog.UpdatePreview();
    benchmark::DoNotOptimize(dialog.SizeAfter());
  }
}

}  // namespace

BENCHMARK(BM_FullJpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DialogOpens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityChange)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  formats::InitializeFormats();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
