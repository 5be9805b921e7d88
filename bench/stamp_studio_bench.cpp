// What the studio options add to one stamp of a 24-megapixel JPEG: the
// notice's fields filled from the picture's metadata, the placement rule,
// and the placed mark's rendering, next to the whole stamp of the file
// (read, stamp, write) they ride on. Needs ls_stamp_command.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/stamp_file.h"
#include "app/stamp_metadata.h"
#include "app/stamp_template.h"
#include "app/stamping/mark.h"
#include "app/stamping/stamping.h"
#include "bench/bench_support.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "platform/fonts.h"

namespace {

using namespace lumastamp;

// The 24 MP picture saved once as a JPEG with the metadata a camera writes.
const std::string& PhotoJpeg() {
  static const std::string path = [] {
    formats::InitializeFormats();
    const std::string file = (std::filesystem::temp_directory_path() / "lumastamp_studio_bench.jpg").string();
    image::ImageBuffer copy;
    copy.AssignImage(bench::Picture());
    image::ImageIO io(&copy);
    io.Params().ExifPresent = true;
    io.Params().ExifArtist = "Ann Artist";
    io.Params().ExifMake = "Canon";
    io.Params().ExifModel = "Canon EOS 5D";
    io.Params().ExifDateTimeOriginal = "2024:05:06 07:08:09";
    io.Params().JpegQuality = 90;
    io.SaveToFile(file);
    return file;
  }();
  return path;
}

const char* kTemplate = "\u00A9 {year} {author|Studio X} \u00B7 {camera} {width}x{height}";

void BM_TemplateFill(benchmark::State& state) {
  image::ImageIO io;
  io.ParamsFromFile(PhotoJpeg());
  std::string error;
  for (auto _ : state) {
    const auto parsed = app::TextTemplate::Parse(kTemplate, error);
    benchmark::DoNotOptimize(parsed->Expand(app::FactsOf(io.Params(), PhotoJpeg(), 6000, 4000)));
  }
}

void BM_PlacementRule(benchmark::State& state) {
  stamping::MarkOptions options;
  options.position = stamping::Anchor::BottomRight;
  options.size = *stamping::ParseLength("3%");
  for (auto _ : state) {
    const stamping::MarkRect shown = stamping::PlaceMark(options, true, 4000, 6000, 900, 120);
    benchmark::DoNotOptimize(stamping::ToStored(shown, 6000, 4000, 6));
  }
}

stamping::StampOptions Placed() {
  stamping::StampOptions options;
  options.text = "\u00A9 2024 Ann Artist \u00B7 Canon EOS 5D 6000x4000";
  options.mark.position = stamping::Anchor::BottomRight;
  options.mark.size = *stamping::ParseLength("3%");
  options.mark.outlineWidth = 2;
  return options;
}

// Rendering the placed mark (text, outline, shadow) for a 24 MP picture;
// the width changes every time so the plan is never reused.
void BM_PlacedMarkRender(benchmark::State& state) {
  platform::StartFontSystem();
  stamping::StampOptions options = Placed();
  int width = 6000;
  for (auto _ : state) {
    stamping::MarkPlan plan;
    benchmark::DoNotOptimize(stamping::PlanPlacedMark(options, width, 4000, plan));
    width = width == 6000 ? 6001 : 6000;
  }
}

// The batch case: pictures of one size, the plan of the last one reused.
void BM_PlacedMarkReused(benchmark::State& state) {
  platform::StartFontSystem();
  stamping::StampOptions options = Placed();
  for (auto _ : state) {
    stamping::MarkPlan plan;
    benchmark::DoNotOptimize(stamping::PlanPlacedMark(options, 6000, 4000, plan));
  }
}

// The whole stamp of the file the above belong to, by the full route.
void BM_WholeJpegStamp(benchmark::State& state) {
  platform::StartFontSystem();
  std::string error;
  const auto parsed = app::TextTemplate::Parse(kTemplate, error);
  stamping::Stamper stamper(Placed());
  app::StampJob job;
  job.input = PhotoJpeg();
  job.output = job.input + ".out.jpg";
  job.overwrite = true;
  job.fullReencode = true;
  job.textTemplate = &*parsed;
  for (auto _ : state) benchmark::DoNotOptimize(app::StampFile(stamper, job).ok);
}

// The same file with the window's layout and a plain text: the baseline
// the placed, templated stamp is compared with.
void BM_WholeJpegStampWindowLayout(benchmark::State& state) {
  platform::StartFontSystem();
  stamping::StampOptions options;
  options.text = "\u00A9 2024 Ann Artist \u00B7 Canon EOS 5D 6000x4000";
  stamping::Stamper stamper(options);
  app::StampJob job;
  job.input = PhotoJpeg();
  job.output = job.input + ".out.jpg";
  job.overwrite = true;
  job.fullReencode = true;
  for (auto _ : state) benchmark::DoNotOptimize(app::StampFile(stamper, job).ok);
}

}  // namespace

BENCHMARK(BM_TemplateFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementRule)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PlacedMarkRender)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlacedMarkReused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeJpegStamp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WholeJpegStampWindowLayout)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
