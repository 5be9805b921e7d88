// The stamping alone (no decoding or encoding) on a 6000 x 4000 picture:
// the notice's text, shadow and merge, the raster layer, and the frame.
// Needs ls_stamping (target_link_libraries(stamp_bench PRIVATE ls_stamping)).
#include <benchmark/benchmark.h>

#include <memory>

#include "app/stamping/stamping.h"
#include "platform/fonts.h"

namespace {

using lumastamp::image::ImageBuffer;
using namespace lumastamp;

constexpr int kWidth = 6000, kHeight = 4000;

std::unique_ptr<ImageBuffer> Photo() {
  auto picture = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < 3 * kWidth; ++x) row[x] = std::uint8_t(x * 7 + y * 3);
  }
  return picture;
}

stamping::StampOptions Options(bool objects, bool frame) {
  stamping::StampOptions options;
  options.text = "Copyright \u00A9 2024 Lumastamp Studio";
  options.useObjects = objects;
  options.addFrame = frame;
  return options;
}

// The same picture again and again: the batch case, where the rendered
// notice is reused and only its rectangle is blended.
void BM_ObjectShadowMergeBatch(benchmark::State& state) {
  platform::StartFontSystem();
  auto picture = Photo();
  stamping::Stamper stamper(Options(true, false));
  for (auto _ : state) benchmark::DoNotOptimize(stamper.Stamp(*picture).ok);
}

// A fresh stamper per picture: fonts, text and shadow rendered every time.
void BM_ObjectShadowMergeCold(benchmark::State& state) {
  platform::StartFontSystem();
  auto picture = Photo();
  for (auto _ : state) {
    stamping::Stamper stamper(Options(true, false));
    benchmark::DoNotOptimize(stamper.Stamp(*picture).ok);
  }
}

void BM_RasterLayer(benchmark::State& state) {
  platform::StartFontSystem();
  auto picture = Photo();
  stamping::Stamper stamper(Options(false, false));
  for (auto _ : state) benchmark::DoNotOptimize(stamper.Stamp(*picture).ok);
}

// The frame enlarges the canvas: a full copy of the picture is its floor.
void BM_FrameAndNotice(benchmark::State& state) {
  platform::StartFontSystem();
  stamping::Stamper stamper(Options(true, true));
  for (auto _ : state) {
    state.PauseTiming();
    auto picture = Photo();
    state.ResumeTiming();
    benchmark::DoNotOptimize(stamper.Stamp(*picture).ok);
  }
}

// Reference point for the frame: one plain copy of the picture's rows.
void BM_CopyPicture(benchmark::State& state) {
  auto picture = Photo();
  for (auto _ : state) {
    ImageBuffer copy;
    copy.Assign(*picture);
    benchmark::DoNotOptimize(copy.Scanline(0));
  }
}

BENCHMARK(BM_ObjectShadowMergeBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectShadowMergeCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAndNotice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPicture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
