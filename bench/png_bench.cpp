// PNG decode and encode of a 6000 x 4000 picture in memory, side by side with
// libpng's own simplified read (the yardstick for decoding) and Pillow's
// open and save of the same pixels (run in a child process; its own timer).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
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

using lumastamp::bench::kHeight;
using lumastamp::bench::kWidth;
using lumastamp::bench::Picture;

// Writes Picture() as PNG into a fresh memory stream with the given parameters and returns the
// bytes; the abort flag is not checked here, so a failed write just yields whatever bytes were
// produced.
std::vector<std::uint8_t> Encode(const IOParams& params) {
  bool aborting = false;
  Progress progress(aborting);
  MemoryStream stream;
  png::WritePng(stream, Picture(), params, nullptr, progress);
  return stream.TakeBytes();
}

// Encoded once at default parameters and kept, so every decode, the libpng read and the Pillow
// cases all read the same file.
const std::vector<std::uint8_t>& Encoded() {
  static const std::vector<std::uint8_t> bytes = Encode(IOParams());
  return bytes;
}

// Only the last iteration's output size is kept, reported as "bytes" so settings can be compared
// by size as well as by time.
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

// The target buffer is reused across iterations, but each iteration gets a new stream because
// reading moves its position.
void BM_PngDecode(benchmark::State& state) {
  ImageBuffer picture;
  for (auto _ : state) {
    MemoryStream stream{std::span<const std::uint8_t>(Encoded())};
    IOParams params;
    bool aborting = false;
    Progress progress(aborting);
    png::ReadPng(stream, picture, params, progress, false);
    // A set flag after the read means the decode failed, and the case is skipped with the progress
    // message.
    if (aborting) state.SkipWithError(progress.Message().c_str());
  }
}

// Decodes into blue-green-red to match the buffer's byte order; a row stride of 0 lets libpng use
// the packed width, which fits the buffer allocated once outside the loop.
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

// Pillow's time for the same save (at its defaults) or load.
void Pillow(benchmark::State& state, bool save) {
  // A fixed path, overwritten on each run with the encoded file so Pillow reads the same bytes.
  const std::string path = "/tmp/lumastamp_png_bench.png";
  lumastamp::bench::WriteFile(path, Encoded());
  lumastamp::bench::TimePillow(state, path,
                               save ? "b=io.BytesIO();im.save(b,'PNG');size=b.tell()" : "Image.open(path).load()");
}
void BM_PillowSave(benchmark::State& state) { Pillow(state, true); }
void BM_PillowLoad(benchmark::State& state) { Pillow(state, false); }

// Each Pillow case sits next to the in-process case it is compared with; it uses manual time
// because its time comes from Pillow's own timer.
BENCHMARK(BM_PngEncodeDefault)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngEncodeAdaptiveLevel6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PillowSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpngSimplifiedRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PillowLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
