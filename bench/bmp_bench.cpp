// BMP decode and encode kernels on a 6000 x 4000 picture, in memory, so only
// the codec is measured. BM_CopyPixels is the yardstick: one copy of the same
// pixel bytes, so each kernel reads as a multiple of it. Also run at 600 x 400
// to show that large pictures cost no more per pixel than small ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "formats/bmp/bmp.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace {

using lumastamp::image::ImageBuffer;
using lumastamp::image::IOParams;
using lumastamp::image::MemoryStream;
using lumastamp::image::Progress;
namespace bmp = lumastamp::formats::bmp;
namespace image = lumastamp::image;

// A gradient with noise: few runs of equal pixels, like a photograph.
std::unique_ptr<ImageBuffer> MakeRgb(int width, int height) {
  auto picture = std::make_unique<ImageBuffer>(width, height, image::pf24RGB);
  std::uint32_t state = 1;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = picture->Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) {
      state = state * 1664525u + 1013904223u;
      // Shifting right by 28 keeps the top four bits, giving noise from 0 to 15. The blue gradient
      // wraps every 256 steps of x + y when it is stored as a byte.
      const int noise = int(state >> 28);
      p[0] = std::uint8_t(x * 255 / width + noise);
      p[1] = std::uint8_t(y * 255 / height + noise);
      p[2] = std::uint8_t((x + y) + noise);
    }
  }
  return picture;
}

// Palette indices in bands of equal pixels, as in drawings and scans.
std::unique_ptr<ImageBuffer> MakeIndexed(int width, int height) {
  auto picture = std::make_unique<ImageBuffer>(width, height, image::pf8p);
  for (int i = 0; i < 256; ++i)
    picture->SetPaletteEntry(i, image::BgrTriple{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)});
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    // Indices change every 16 columns and every 8 rows, which gives runs of 16 equal bytes along
    // each row.
    for (int x = 0; x < width; ++x) row[x] = std::uint8_t((x / 16 + y / 8) & 0xFF);
  }
  return picture;
}

enum class Kind { Rgb24, Indexed8, Indexed8Rle };

const ImageBuffer& Picture(Kind kind, int width, int height) {
  static std::map<std::pair<int, std::pair<int, int>>, std::unique_ptr<ImageBuffer>> cache;
  // Indexed8 and Indexed8Rle share key 1, so both code the same indexed picture. Each size is made
  // once and kept for the whole run.
  auto& slot = cache[{kind == Kind::Rgb24 ? 0 : 1, {width, height}}];
  if (!slot) slot = kind == Kind::Rgb24 ? MakeRgb(width, height) : MakeIndexed(width, height);
  return *slot;
}

void SetUpParams(IOParams& params, Kind kind) {
  params.BitsPerSample = 8;
  params.SamplesPerPixel = kind == Kind::Rgb24 ? 3 : 1;
  // Only the RLE kind sets BmpCompression to 1; both indexed kinds store 8 bits in one sample.
  params.BmpCompression = kind == Kind::Indexed8Rle ? 1 : 0;
}

// Encodes into `reuse`'s storage, so that repeated runs measure the encoder
// rather than the growth and first touch of a fresh output buffer.
std::vector<std::uint8_t> Encode(const ImageBuffer& picture, Kind kind, std::vector<std::uint8_t> reuse = {}) {
  IOParams params;
  SetUpParams(params, kind);
  bool aborting = false;
  Progress progress(aborting);
  reuse.clear();
  MemoryStream stream(std::move(reuse));
  bmp::WriteBmp(stream, const_cast<ImageBuffer&>(picture), params, progress, false);
  return stream.TakeBytes();
}

const std::vector<std::uint8_t>& Encoded(Kind kind, int width, int height) {
  static std::map<std::pair<int, std::pair<int, int>>, std::vector<std::uint8_t>> cache;
  // Unlike the pictures, encodings are keyed by the kind itself, because the RLE and plain files
  // differ. An empty vector means the picture has not been encoded yet.
  auto& slot = cache[{int(kind), {width, height}}];
  if (slot.empty()) slot = Encode(Picture(kind, width, height), kind);
  return slot;
}

void SetPixelsProcessed(benchmark::State& state, int width, int height) {
  // Items are pixels, so the report reads as pixels per second. The product is taken in 64 bits
  // because 24 million pixels times the iteration count can exceed the int range.
  state.SetItemsProcessed(state.iterations() * std::int64_t(width) * height);
}

void BM_CopyPixels(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  // Three bytes per pixel, the size of the 24-bit pixel data: 72,000,000 bytes at 6000 x 4000.
  const std::size_t bytes = std::size_t(width) * 3 * std::size_t(height);
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    // DoNotOptimize and ClobberMemory stop the compiler from dropping the copy, whose result is
    // never read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetPixelsProcessed(state, width, height);
}

void Decode(benchmark::State& state, Kind kind, bool native) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const std::vector<std::uint8_t>& bytes = Encoded(kind, width, height);
  // The picture is declared outside the loop, so every decode after the first writes into an
  // existing buffer. The stream is rebuilt on each iteration so that every decode starts at the
  // first byte.
  ImageBuffer picture;
  for (auto _ : state) {
    MemoryStream stream{std::span<const std::uint8_t>(bytes)};
    IOParams params;
    // This flag is all that separates BM_Decode8To24 from BM_Decode8Native.
    params.NativePixelFormat = native;
    bool aborting = false;
    Progress progress(aborting);
    bmp::ReadBmp(stream, picture, params, progress, 0, true, nullptr, false);
    // If the reader leaves `aborting` set, the run is reported as an error carrying the progress
    // message.
    if (aborting) state.SkipWithError(progress.Message().c_str());
    benchmark::DoNotOptimize(picture.Scanline(0));
  }
  SetPixelsProcessed(state, width, height);
}

void EncodeKernel(benchmark::State& state, Kind kind) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const ImageBuffer& picture = Picture(kind, width, height);
  // One encode before the loop grows `output` to its full size. Each iteration then hands the
  // previous result back as the buffer to reuse.
  std::vector<std::uint8_t> output = Encode(picture, kind);
  for (auto _ : state) {
    output = Encode(picture, kind, std::move(output));
    benchmark::DoNotOptimize(output.data());
  }
  SetPixelsProcessed(state, width, height);
}

void BM_Decode24(benchmark::State& state) { Decode(state, Kind::Rgb24, false); }
void BM_Encode24(benchmark::State& state) { EncodeKernel(state, Kind::Rgb24); }
void BM_Decode8To24(benchmark::State& state) { Decode(state, Kind::Indexed8, false); }
void BM_Decode8Native(benchmark::State& state) { Decode(state, Kind::Indexed8, true); }
void BM_Encode8(benchmark::State& state) { EncodeKernel(state, Kind::Indexed8); }
void BM_DecodeRle8(benchmark::State& state) { Decode(state, Kind::Indexed8Rle, true); }
void BM_EncodeRle8(benchmark::State& state) { EncodeKernel(state, Kind::Indexed8Rle); }

// Each benchmark runs at 6000 x 4000 and at 600 x 400, which has 100 times fewer pixels, and is
// reported in milliseconds.
#define SIZES Args({6000, 4000})->Args({600, 400})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CopyPixels)->SIZES;
BENCHMARK(BM_Decode24)->SIZES;
BENCHMARK(BM_Encode24)->SIZES;
BENCHMARK(BM_Decode8To24)->SIZES;
BENCHMARK(BM_Decode8Native)->SIZES;
BENCHMARK(BM_Encode8)->SIZES;
BENCHMARK(BM_DecodeRle8)->SIZES;
BENCHMARK(BM_EncodeRle8)->SIZES;

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
