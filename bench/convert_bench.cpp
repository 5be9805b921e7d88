// Pixel-format conversion kernels on a 24-megapixel picture (and a picture a
// hundred times smaller, to show the cost per pixel does not grow with size).
//
// Each case also times a plain row copy of the 24-bit picture of that size in
// the same run and reports "per_copy": conversion time over copy time. That ratio
// travels between machines; the bare times do not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "image/image_buffer.h"

namespace {

using lumastamp::image::ConvertImage;
using lumastamp::image::ImageBuffer;
using lumastamp::image::PixelFormatCode;
using Clock = std::chrono::steady_clock;

// A gradient with some noise, so that dithering and thresholds see varied
// greys, built as blue-green-red and converted to the wanted source format.
std::unique_ptr<ImageBuffer> MakeSource(PixelFormatCode format, int width, int height) {
  ImageBuffer colour(width, height, lumastamp::image::pf24RGB);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = colour.Scanline(y);
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int n = int(noise >> 27);
      row[3 * x] = std::uint8_t((x * 255 / width + n) & 0xFF);
      row[3 * x + 1] = std::uint8_t((y * 255 / height + n) & 0xFF);
      row[3 * x + 2] = std::uint8_t(((x + y) * 127 / (width + height) + 2 * n) & 0xFF);
    }
  }
  auto source = std::make_unique<ImageBuffer>();
  if (format == lumastamp::image::pf24RGB) {
    colour.MoveTo(*source);
  } else if (!ConvertImage(colour, *source, format)) {
    return nullptr;
  }
  return source;
}

// Sources are large: build each once and keep it for every case that reads it.
ImageBuffer* Source(PixelFormatCode format, int width, int height) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<ImageBuffer>> cache;
  auto& slot = cache[{format, width, height}];
  if (!slot) slot = MakeSource(format, width, height);
  return slot.get();
}

// The yardstick: copying the 24-bit picture of the same size row by row.
double SecondsPerCopy(int width, int height) {
  constexpr int kRuns = 3;
  const ImageBuffer* source = Source(lumastamp::image::pf24RGB, width, height);
  if (!source) return 0;
  ImageBuffer copy;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) ConvertImage(*source, copy, lumastamp::image::pf24RGB);
  return std::chrono::duration<double>(Clock::now() - start).count() / kRuns;
}

void Convert(benchmark::State& state, PixelFormatCode from, PixelFormatCode to, int ditherMethod) {
  const int width = int(state.range(0)), height = int(state.range(1));
  ImageBuffer* cached = Source(from, width, height);
  if (!cached) {
    state.SkipWithError("cannot allocate the source picture");
    return;
  }
  ImageBuffer& source = *cached;
  source.SetDitherMethod(ditherMethod);

  ImageBuffer target;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool converted = ConvertImage(source, target, to);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(converted);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(width) * height);
  const double copySeconds = SecondsPerCopy(width, height);
  if (copySeconds > 0) state.counters["per_copy"] = seconds / double(state.iterations()) / copySeconds;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({6000, 4000})->Args({600, 400})->Unit(benchmark::kMillisecond);
}

using namespace lumastamp::image;

BENCHMARK_CAPTURE(Convert, Rgb24ToGrey8, pf24RGB, pf8g, 1)->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, Rgb24ToBilevelOrdered, pf24RGB, pf1g, 0)->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, Rgb24ToBilevelThreshold, pf24RGB, pf1g, 1)->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, BilevelToRgb24, pf1g, pf24RGB, 1)->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, Rgb48ToRgb24, pfRGB48, pf24RGB, 1)->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, CmykToRgb24, pfCMYK, pf24RGB, 1)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
