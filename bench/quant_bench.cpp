// Palette reduction kernels on generated 24-bit pictures: box splitting to 16
// colours and the neural network to 256, palette only and the whole pf8p
// reduction (palette plus one index per pixel). BM_ReadPixels is the yardstick:
// one pass over the same pixels, so each kernel reads as a multiple of it.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "image/image_buffer.h"
#include "quant/quantizer.h"

namespace {

using lumastamp::image::BgrTriple;
using lumastamp::image::ImageBuffer;
namespace quant = lumastamp::quant;

// A gradient with a wave and noise: no runs of equal pixels to shortcut, yet
// a picture a palette can approximate.
std::unique_ptr<ImageBuffer> MakePicture(int width, int height) {
  auto picture = std::make_unique<ImageBuffer>(width, height, lumastamp::image::pf24RGB);
  std::uint32_t state = 1;
  auto noise = [&state]() {
    state = state * 1664525u + 1013904223u;
    return int((state >> 24) % 13) - 6;
  };
  auto clamp = [](int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = picture->Scanline(y);
    const double fy = double(y) / height;
    for (int x = 0; x < width; ++x, p += 3) {
      const double fx = double(x) / width;
      p[2] = clamp(int(255 * fx) + noise());
      p[1] = clamp(int(255 * fy) + noise());
      p[0] = clamp(int(127.5 + 127.5 * std::sin(6.2832 * (3 * fx + 2 * fy))) + noise());
    }
  }
  return picture;
}

// Pictures are made once per size: making the large one costs more than
// reducing it.
const ImageBuffer& Picture(int width, int height) {
  static std::map<std::pair<int, int>, std::unique_ptr<ImageBuffer>> cache;
  auto& slot = cache[{width, height}];
  if (!slot) slot = MakePicture(width, height);
  return *slot;
}

struct Settings {
  int algorithm;
  int colors;
};
constexpr Settings kBoxes{1, 16};
constexpr Settings kNet{0, 256};

void SetPixelCount(benchmark::State& state, const ImageBuffer& picture) {
  state.SetItemsProcessed(state.iterations() * std::int64_t(picture.Width()) * picture.Height());
}

void BM_ReadPixels(benchmark::State& state) {
  const ImageBuffer& picture = Picture(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int y = 0; y < picture.Height(); ++y) {
      const std::uint8_t* p = picture.Scanline(y);
      for (int x = 0; x < picture.Width() * 3; ++x) sum += p[x];
    }
    benchmark::DoNotOptimize(sum);
  }
  SetPixelCount(state, picture);
}

void BM_Palette(benchmark::State& state, Settings settings) {
  const ImageBuffer& picture = Picture(int(state.range(0)), int(state.range(1)));
  quant::SetQuantizerAlgorithm(settings.algorithm);
  std::array<BgrTriple, 256> palette;
  for (auto _ : state) {
    quant::Quantizer quantizer(picture, std::span(palette.data(), std::size_t(settings.colors)));
    benchmark::DoNotOptimize(quantizer.ColorsWritten());
  }
  quant::SetQuantizerAlgorithm(-1);
  SetPixelCount(state, picture);
}

void BM_Reduce(benchmark::State& state, Settings settings) {
  const ImageBuffer& picture = Picture(int(state.range(0)), int(state.range(1)));
  quant::InstallPaletteReducer();
  quant::SetQuantizerAlgorithm(settings.algorithm);
  ImageBuffer target(picture.Width(), picture.Height(), lumastamp::image::pf8p);
  const lumastamp::image::PaletteReducer reducer = lumastamp::image::GetPaletteReducer();
  for (auto _ : state) {
    reducer(picture, target, settings.colors);
    benchmark::DoNotOptimize(target.Scanline(0));
  }
  quant::SetQuantizerAlgorithm(-1);
  SetPixelCount(state, picture);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1000, 750})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ReadPixels)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Palette, boxes16, kBoxes)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Palette, net256, kNet)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Reduce, boxes16, kBoxes)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Reduce, net256, kNet)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
