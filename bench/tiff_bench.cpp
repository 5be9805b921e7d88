// TIFF LZW and Deflate encode and decode of a 6000 x 4000 picture to and from
// memory, next to libtiff's tiffcp doing the same conversions on files in the
// same run, so the report reads as ratios; and the decode of that picture as
// tiffcp stores it in classic TIFF and in BigTIFF. The tiffcp figures include its
// process start and file input/output; its CPU time (user + system, from the
// child's resource usage) is the `cpu_ms` counter, to set against the CPU
// column of our kernels when the machine is loaded and wall times drift.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace {

namespace image = lumastamp::image;
namespace tiff = lumastamp::formats::tiff;
using image::ImageBuffer;
using image::IOParams;

constexpr int kWidth = 6000, kHeight = 4000;

// A gradient with noise: few runs of equal pixels, like a photograph.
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
        row[2] = std::uint8_t((x / 16 + y / 16) * 8 + noise);
      }
    }
    return p;
  }();
  return *picture;
}

std::vector<std::uint8_t> Encode(IOParams::TiffCompressionCode compression) {
  lumastamp::formats::InitializeFormats();
  IOParams params;
  params.TiffCompression = compression;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream out;
  tiff::WriteTiff(out, false, &Picture(), params, progress);
  return out.TakeBytes();
}

const std::vector<std::uint8_t>& Encoded(IOParams::TiffCompressionCode compression) {
  static std::map<int, std::vector<std::uint8_t>> cache;
  auto it = cache.find(compression);
  if (it == cache.end()) it = cache.emplace(compression, Encode(compression)).first;
  return it->second;
}

void BM_Encode(benchmark::State& state) {
  const auto compression = IOParams::TiffCompressionCode(state.range(0));
  Picture();
  std::size_t size = 0;
  for (auto _ : state) size = Encode(compression).size();
  state.counters["bytes"] = double(size);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 3);
}

void BM_Decode(benchmark::State& state) {
  const auto compression = IOParams::TiffCompressionCode(state.range(0));
  const std::vector<std::uint8_t>& bytes = Encoded(compression);
  for (auto _ : state) {
    ImageBuffer picture;
    IOParams params;
    bool aborting = false;
    image::Progress progress(aborting);
    // A view, as a file is read in place: copying the bytes is no decoding work.
    image::MemoryStream in{std::span<const std::uint8_t>(bytes)};
    tiff::LoadTiff(in, picture, params, progress, image::ReadOptions{});
    benchmark::DoNotOptimize(picture.Scanline(0));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 3);
}

std::string TempFile(const char* name) { return std::string("/tmp/lumastamp_tiff_bench_") + name; }

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// CPU seconds (user + system) that finished child processes have used.
double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `command` once per iteration and reports its mean CPU time.
void RunTiffcp(benchmark::State& state, const std::string& command) {
  const double before = ChildCpuSeconds();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("tiffcp failed");
  state.counters["cpu_ms"] = (ChildCpuSeconds() - before) * 1000.0 / double(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 3);
}

// tiffcp from the uncompressed file (encode) or from our compressed file
// (decode), the same conversions the kernels above time.
void BM_TiffcpEncode(benchmark::State& state) {
  const auto compression = IOParams::TiffCompressionCode(state.range(0));
  const std::string in = TempFile("plain.tif"), out = TempFile("out.tif");
  WriteFile(in, Encoded(IOParams::tcNone));
  const std::string command = std::string("tiffcp -c ") + (compression == IOParams::tcLzw ? "lzw:2" : "zip:2") +
                              " " + in + " " + out;
  RunTiffcp(state, command);
}

void BM_TiffcpDecode(benchmark::State& state) {
  const auto compression = IOParams::TiffCompressionCode(state.range(0));
  const std::string in = TempFile("packed.tif"), out = TempFile("plain_out.tif");
  WriteFile(in, Encoded(compression));
  RunTiffcp(state, "tiffcp -c none " + in + " " + out);
}

// The same picture stored by tiffcp as classic TIFF (0) and as BigTIFF (1),
// with the same compression and strips: only the directory layout differs.
const std::vector<std::uint8_t>& TiffcpMade(bool big) {
  static std::map<bool, std::vector<std::uint8_t>> cache;
  auto it = cache.find(big);
  if (it != cache.end()) return it->second;
  const std::string in = TempFile("source.tif"), out = TempFile(big ? "big.tif" : "classic.tif");
  WriteFile(in, Encoded(IOParams::tcNone));
  const std::string command = std::string("tiffcp ") + (big ? "-8 " : "") + "-c zip -r 64 " + in + " " + out;
  std::vector<std::uint8_t> bytes;
  if (std::system(command.c_str()) == 0)
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
      std::uint8_t chunk[65536];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
      std::fclose(f);
    }
  return cache.emplace(big, std::move(bytes)).first->second;
}

void BM_DecodeClassicOrBig(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = TiffcpMade(state.range(0) != 0);
  if (bytes.empty()) state.SkipWithError("tiffcp failed");
  for (auto _ : state) {
    ImageBuffer picture;
    IOParams params;
    bool aborting = false;
    image::Progress progress(aborting);
    image::MemoryStream in{std::span<const std::uint8_t>(bytes)};
    tiff::LoadTiff(in, picture, params, progress, image::ReadOptions{});
    if (aborting) state.SkipWithError(progress.Message().c_str());
    benchmark::DoNotOptimize(picture.Scanline(0));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 3);
}

}  // namespace

BENCHMARK(BM_DecodeClassicOrBig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(IOParams::tcLzw)->Arg(IOParams::tcDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffcpEncode)->Arg(IOParams::tcLzw)->Arg(IOParams::tcDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(IOParams::tcLzw)->Arg(IOParams::tcDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffcpDecode)->Arg(IOParams::tcLzw)->Arg(IOParams::tcDeflate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
