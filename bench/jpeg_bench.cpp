// JPEG decode and encode of a 24-megapixel picture through the adapter,
// side by side with the bare library doing the same work (the floor: what
// djpeg and cjpeg do minus their file I/O) and, as whole commands on the
// same picture in files, djpeg, cjpeg, ImageMagick and Pillow.
//
// The adapter cases report "per_library": their time over the bare
// library's, measured in alternation within the same iterations. The command
// cases include process start and file I/O, so compare them with each other,
// not with the in-memory cases.
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "image/image_buffer.h"
#include "image/stream.h"

namespace {

using lumastamp::image::ImageBuffer;
using lumastamp::image::IOParams;
using lumastamp::image::MemoryStream;
using lumastamp::image::Progress;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kQuality = 80;

// A gradient with a wave and noise, blue-green-red.
const ImageBuffer& Picture() {
  static const std::unique_ptr<ImageBuffer> picture = [] {
    auto p = std::make_unique<ImageBuffer>(kWidth, kHeight, lumastamp::image::pf24RGB);
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = p->Scanline(y);
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1103515245u + 12345u;
        const int n = int(noise >> 28) - 8;
        const int wave = int(127 + 120 * ((x * 3 + y * 2) % 600 < 300 ? 1 : -1) * ((x + y) % 300) / 300);
        row[3 * x] = std::uint8_t(std::clamp(x * 255 / kWidth + n, 0, 255));
        row[3 * x + 1] = std::uint8_t(std::clamp(y * 255 / kHeight + n, 0, 255));
        row[3 * x + 2] = std::uint8_t(std::clamp(wave + n, 0, 255));
      }
    }
    return p;
  }();
  return *picture;
}

// The picture encoded once by the bare library, input to every decode.
const std::vector<std::uint8_t>& Encoded();

// ---- the bare library, configured as the adapter configures it

void LibraryEncode(const ImageBuffer& picture, std::vector<std::uint8_t>& out) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(picture.Width());
  info.image_height = JDIMENSION(picture.Height());
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < picture.Height(); ++y) {
    JSAMPROW row = picture.Scanline(y);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  out.assign(buffer, buffer + size);
  std::free(buffer);
}

void LibraryDecode(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& pixels) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, in.data(), in.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t(info.output_width) * 3;
  pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

const std::vector<std::uint8_t>& Encoded() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    LibraryEncode(Picture(), out);
    return out;
  }();
  return bytes;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the adapter, each iteration followed by the bare library doing the
// same work, so that the ratio holds even while the machine's load changes

void Decode(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = Encoded();
  ImageBuffer picture;
  std::vector<std::uint8_t> floor;
  double adapter = 0, library = 0;
  for (auto _ : state) {
    IOParams params;
    bool aborting = false;
    Progress progress(aborting);
    MemoryStream stream(bytes);
    auto start = Clock::now();
    const int rows = lumastamp::formats::jpeg::ReadJpeg(stream, picture, params, progress);
    const double seconds = Seconds(start);
    adapter += seconds;
    state.SetIterationTime(seconds);
    if (rows != kHeight) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(picture.Scanline(0));
    start = Clock::now();
    LibraryDecode(bytes, floor);
    library += Seconds(start);
    benchmark::DoNotOptimize(floor.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  state.counters["library_ms"] = 1000 * library / double(state.iterations());
  state.counters["per_library"] = adapter / library;
}

void Encode(benchmark::State& state) {
  const ImageBuffer& picture = Picture();
  std::vector<std::uint8_t> floor;
  double adapter = 0, library = 0;
  for (auto _ : state) {
    IOParams params;
    params.JpegQuality = kQuality;
    bool aborting = false;
    Progress progress(aborting);
    MemoryStream stream;
    auto start = Clock::now();
    lumastamp::formats::jpeg::WriteJpeg(stream, picture, params, progress);
    const double seconds = Seconds(start);
    adapter += seconds;
    state.SetIterationTime(seconds);
    if (aborting) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(stream.Bytes().data());
    start = Clock::now();
    LibraryEncode(picture, floor);
    library += Seconds(start);
    benchmark::DoNotOptimize(floor.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  state.counters["library_ms"] = 1000 * library / double(state.iterations());
  state.counters["per_library"] = adapter / library;
}

// ---- peers as whole commands, on the same picture in files

// The picture as a binary PPM (red, green, blue) and as a JPEG, in a folder
// removed when the run ends.
class WorkFiles {
 public:
  WorkFiles() {
    char pattern[] = "/tmp/jpeg_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    folder_ = made ? made : "/tmp";
    WritePpm(folder_ + "/in.ppm");
    std::FILE* jpg = std::fopen((folder_ + "/in.jpg").c_str(), "wb");
    std::fwrite(Encoded().data(), 1, Encoded().size(), jpg);
    std::fclose(jpg);
  }
  ~WorkFiles() {
    std::error_code ignored;
    if (folder_ != "/tmp") std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Folder() const { return folder_; }

 private:
  static void WritePpm(const std::string& path) {
    std::FILE* ppm = std::fopen(path.c_str(), "wb");
    std::fprintf(ppm, "P6\n%d %d\n255\n", kWidth, kHeight);
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * 3);
    for (int y = 0; y < kHeight; ++y) {
      const std::uint8_t* row = Picture().Scanline(y);
      for (int x = 0; x < kWidth; ++x) {
        rgb[3 * x] = row[3 * x + 2];
        rgb[3 * x + 1] = row[3 * x + 1];
        rgb[3 * x + 2] = row[3 * x];
      }
      std::fwrite(rgb.data(), 1, rgb.size(), ppm);
    }
    std::fclose(ppm);
  }

  std::string folder_;
};

const std::string& WorkFolder() {
  static const WorkFiles files;
  return files.Folder();
}

void Command(benchmark::State& state, const std::string& commandTemplate) {
  std::string command = commandTemplate;
  for (std::size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, WorkFolder());
  command += " >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != 0) state.SkipWithError(("command failed: " + command).c_str());
  }
}

// Pillow's times include the interpreter's start, as a command's do.
constexpr const char* kPillowDecode =
    "/usr/bin/python3 -c \"from PIL import Image; Image.open('{}/in.jpg').load()\"";
constexpr const char* kPillowEncode =
    "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('{}/in.ppm'); im.load(); "
    "im.save('/dev/null', 'JPEG', quality=80)\"";

}  // namespace

BENCHMARK(Decode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Encode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(Command, djpeg, std::string("djpeg -outfile /dev/null {}/in.jpg"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Command, cjpeg, std::string("cjpeg -quality 80 -outfile /dev/null {}/in.ppm"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Command, imagemagick_decode, std::string("/usr/bin/convert {}/in.jpg ppm:/dev/null"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Command, imagemagick_encode, std::string("/usr/bin/convert {}/in.ppm -quality 80 jpg:/dev/null"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Command, pillow_decode, std::string(kPillowDecode))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Command, pillow_encode, std::string(kPillowEncode))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
