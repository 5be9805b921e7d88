// JPEG 2000 decode and encode of a 6000 x 4000 picture in memory (lossless,
// the default rate), side by side with Pillow's open and save of the same
// code stream (both over OpenJPEG; Pillow timed by itself in a child process).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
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

using lumastamp::bench::Picture;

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

// Pillow's time for the same lossless save or load.
void Pillow(benchmark::State& state, bool save) {
  const std::string path = "/tmp/lumastamp_j2k_bench.j2k";
  lumastamp::bench::WriteFile(path, Encoded());
  lumastamp::bench::TimePillow(state, path,
                               save ? "b=io.BytesIO();im.save(b,'JPEG2000',irreversible=False);size=b.tell()"
                                    : "Image.open(path).load()");
}
void BM_PillowSave(benchmark::State& state) { Pillow(state, true); }
void BM_PillowLoad(benchmark::State& state) { Pillow(state, false); }

BENCHMARK(BM_J2kEncodeLossless)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PillowSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_J2kDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PillowLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
