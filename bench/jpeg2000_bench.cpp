// JPEG 2000 decode and encode of a 6000 x 4000 picture in memory (lossless,
// the default rate), side by side with Pillow's open and save of the same
// code stream (both over OpenJPEG; Pillow timed by itself in a child process).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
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
namespace j2k = lumastamp::formats::jpeg2000;

constexpr int kWidth = 6000, kHeight = 4000;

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

std::vector<std::uint8_t> Encode() {
  IOParams params;
  bool aborting = false;
  Progress progress(aborting);
  MemoryStream stream;
  j2k::WriteJpeg2000(stream, Picture(), params, progress, true);
  return stream.TakeBytes();
}

const std::vector<std::uint8_t>& Encoded() {
  static const std::vector<std::uint8_t> bytes = Encode();
  return bytes;
}

void BM_J2kEncodeLossless(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Encode().size());
}

void BM_J2kDecode(benchmark::State& state) {
  ImageBuffer picture;
  for (auto _ : state) {
    MemoryStream stream{std::span<const std::uint8_t>(Encoded())};
    IOParams params;
    bool aborting = false;
    Progress progress(aborting);
    j2k::ReadJpeg2000(stream, picture, params, progress, false);
    if (aborting) state.SkipWithError(progress.Message().c_str());
  }
}

void Pillow(benchmark::State& state, bool save) {
  const std::string file = "/tmp/lumastamp_j2k_bench.j2k";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(Encoded().data(), 1, Encoded().size(), f);
    std::fclose(f);
  }
  const std::string command = std::string("/usr/bin/python3 -c \"import io,time\nfrom PIL import Image\n"
                                          "im=Image.open('") + file + "');im.load()\nt=time.perf_counter()\n" +
                              (save ? "b=io.BytesIO();im.save(b,'JPEG2000',irreversible=False)\n"
                                    : "Image.open('" + file + "').load()\n") +
                              "print(time.perf_counter()-t)\"";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("Pillow did not run");
    if (pipe) pclose(pipe);
    state.SetIterationTime(seconds);
  }
}
void BM_PillowSave(benchmark::State& state) { Pillow(state, true); }
void BM_PillowLoad(benchmark::State& state) { Pillow(state, false); }

BENCHMARK(BM_J2kEncodeLossless)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PillowSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_J2kDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PillowLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
