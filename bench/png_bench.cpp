// PNG decode and encode of a 6000 x 4000 picture in memory, side by side with
// libpng's own simplified read (the yardstick for decoding) and Pillow's
// open and save of the same pixels (run in a child process; its own timer).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/png/png.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace {

using lumastamp::image::ImageBuffer;
using lumastamp::image::IOParams;
using lumastamp::image::MemoryStream;
using lumastamp::image::Progress;
namespace image = lumastamp::image;
namespace png = lumastamp::formats::png;

constexpr int kWidth = 6000, kHeight = 4000;

// A gradient with noise, like a photograph.
const ImageBuffer& Picture() {
  static const std::unique_ptr<ImageBuffer> picture = [] {
    auto p = std::make_unique<ImageBuffer>(kWidth, kHeight, image::pf24RGB);
    std::uint32_t state = 1;
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = p->Scanline(y);
      for (int x = 0; x < kWidth; ++x, row += 3) {
        state = state * 1664525u + 1013904223u;
        const int noise = int(state >> 29);
        row[0] = std::uint8_t(x * 255 / kWidth + noise);
        row[1] = std::uint8_t(y * 255 / kHeight + noise);
        row[2] = std::uint8_t((x + y) / 40 + noise);
      }
    }
    return p;
  }();
  return *picture;
}

std::vector<std::uint8_t> Encode(const IOParams& params) {
  bool aborting = false;
  Progress progress(aborting);
  MemoryStream stream;
  png::WritePng(stream, Picture(), params, nullptr, progress);
  return stream.TakeBytes();
}

const std::vector<std::uint8_t>& Encoded() {
  static const std::vector<std::uint8_t> bytes = Encode(IOParams());
  return bytes;
}

void BM_PngEncodeDefault(benchmark::State& state) {
  IOParams params;
  std::size_t size = 0;
  for (auto _ : state) size = Encode(params).size();
  state.counters["bytes"] = double(size);
}

void BM_PngEncodeAdaptiveLevel6(benchmark::State& state) {
  IOParams params;
  params.PngFilter = 5;  // the library's adaptive choice
  params.PngCompression = 6;
  std::size_t size = 0;
  for (auto _ : state) size = Encode(params).size();
  state.counters["bytes"] = double(size);
}

void BM_PngDecode(benchmark::State& state) {
  ImageBuffer picture;
  for (auto _ : state) {
    MemoryStream stream{std::span<const std::uint8_t>(Encoded())};
    IOParams params;
    bool aborting = false;
    Progress progress(aborting);
    png::ReadPng(stream, picture, params, progress, false);
    if (aborting) state.SkipWithError(progress.Message().c_str());
  }
}

void BM_LibpngSimplifiedRead(benchmark::State& state) {
  std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&read, Encoded().data(), Encoded().size());
    read.format = PNG_FORMAT_BGR;
    png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Pillow's time for `what` (save or load) of the same picture, measured in Python.
void Pillow(benchmark::State& state, const char* what) {
  const std::string raw = "/tmp/lumastamp_png_bench.png";
  if (FILE* f = std::fopen(raw.c_str(), "wb")) {
    std::fwrite(Encoded().data(), 1, Encoded().size(), f);
    std::fclose(f);
  }
  const std::string command = std::string("/usr/bin/python3 -c \"import io,sys,time\nfrom PIL import Image\n"
                                          "im=Image.open('") + raw + "');im.load()\nt=time.perf_counter()\n" +
                              (std::string(what) == "save" ? "b=io.BytesIO();im.save(b,'PNG')\n"
                                                           : "Image.open('" + raw + "').load()\n") +
                              "print(time.perf_counter()-t)\"";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("Pillow did not run");
    if (pipe) pclose(pipe);
    state.SetIterationTime(seconds);
  }
}
void BM_PillowSave(benchmark::State& state) { Pillow(state, "save"); }
void BM_PillowLoad(benchmark::State& state) { Pillow(state, "load"); }

BENCHMARK(BM_PngEncodeDefault)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngEncodeAdaptiveLevel6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PillowSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpngSimplifiedRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PillowLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
