// GIF kernels on a generated 6000 x 4000 picture, in memory: the whole save
// (palette reduction to 256 colours plus LZW), the whole load, and the LZW
// codec alone on the same indices. BM_CopyPixels is the yardstick, one copy
// of the 24-bit pixels, so each kernel reads as a multiple of it. With giflib
// at hand, BM_GiflibSlurp decodes the same file with DGifSlurp, the yardstick
// for BM_LzwDecode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/gif/gif.h"
#include "formats/gif/gif_lzw.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"
#include "quant/quantizer.h"

#ifdef LUMASTAMP_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

namespace gif = lumastamp::formats::gif;
namespace image = lumastamp::image;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A gradient with noise, like a photograph.
const image::ImageBuffer& Photo() {
  static const std::unique_ptr<image::ImageBuffer> picture = [] {
    auto p = std::make_unique<image::ImageBuffer>(kWidth, kHeight, image::pf24RGB);
    std::uint32_t state = 1;
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = p->Scanline(y);
      for (int x = 0; x < kWidth; ++x, row += 3) {
        state = state * 1664525u + 1013904223u;
        const int noise = int(state >> 28);
        row[0] = std::uint8_t(x * 255 / kWidth + noise);
        row[1] = std::uint8_t(y * 255 / kHeight + noise);
        row[2] = std::uint8_t((x + y) / 64 + noise);
      }
    }
    return p;
  }();
  return *picture;
}

std::vector<std::uint8_t> Encode(image::ImageBuffer& picture) {
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  gif::WriteGif(stream, picture, params, progress);
  return stream.TakeBytes();
}

void Setup() {
  gif::InstallGifLzwHooks();
  lumastamp::quant::InstallPaletteReducer();
}

// Without the codec installed the writer fails and leaves only the headers.
const std::vector<std::uint8_t>& EncodedPhoto() {
  static const std::vector<std::uint8_t> bytes = (Setup(), Encode(const_cast<image::ImageBuffer&>(Photo())));
  return bytes;
}

// The indices of the encoded photo, for the codec alone.
const std::vector<std::uint8_t>& PhotoIndices() {
  static const std::vector<std::uint8_t> indices = [] {
    std::vector<std::uint8_t> v(std::size_t(kWidth) * kHeight);
    image::MemoryStream stream(EncodedPhoto());
    stream.Seek(13 + 768 + 8 + 10);
    gif::DecodeGifLzw(stream, kHeight, kWidth, v.data(), false);
    return v;
  }();
  return indices;
}

void BM_CopyPixels(benchmark::State& state) {
  const image::ImageBuffer& picture = Photo();
  std::vector<std::uint8_t> target(std::size_t(kWidth) * 3 * kHeight);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(target.data() + std::size_t(y) * kWidth * 3, picture.Scanline(y), std::size_t(kWidth) * 3);
    benchmark::DoNotOptimize(target.data());
  }
}

void BM_GifSave(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(const_cast<image::ImageBuffer&>(Photo())));
}

void BM_GifLoad(benchmark::State& state) {
  Setup();
  const std::vector<std::uint8_t>& bytes = EncodedPhoto();
  for (auto _ : state) {
    image::ImageBuffer picture;
    image::IOParams params;
    bool aborting = false;
    image::Progress progress(aborting);
    image::MemoryStream stream(bytes);
    gif::LoadGif(stream, picture, params, progress, image::ReadOptions{});
    benchmark::DoNotOptimize(picture.Scanline(0));
  }
  state.counters["bytes"] = double(bytes.size());
}

void BM_LzwEncode(benchmark::State& state) {
  const std::vector<std::uint8_t>& indices = PhotoIndices();
  for (auto _ : state) {
    image::MemoryStream stream;
    gif::EncodeGifLzw(stream, kHeight, kWidth, 8, indices.data(), false);
    benchmark::DoNotOptimize(stream.Bytes().data());
  }
}

void BM_LzwDecode(benchmark::State& state) {
  const std::vector<std::uint8_t>& indices = PhotoIndices();
  image::MemoryStream encoded;
  gif::EncodeGifLzw(encoded, kHeight, kWidth, 8, indices.data(), false);
  std::vector<std::uint8_t> out(indices.size());
  for (auto _ : state) {
    image::MemoryStream stream(encoded.Bytes());
    gif::DecodeGifLzw(stream, kHeight, kWidth, out.data(), false);
    benchmark::DoNotOptimize(out.data());
  }
}

#ifdef LUMASTAMP_HAVE_GIFLIB
// The bytes of one GIF file in memory, handed to giflib's reader.
struct MemorySource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t position = 0;
};

int ReadFromMemory(GifFileType* file, GifByteType* buffer, int wanted) {
  auto* source = static_cast<MemorySource*>(file->UserData);
  const std::size_t n = std::min(std::size_t(wanted), source->bytes->size() - source->position);
  std::memcpy(buffer, source->bytes->data() + source->position, n);
  source->position += n;
  return int(n);
}

// Our files end with a comment extension of no sub-blocks; giflib's reader
// stops there with a read error, so its copy ends with the trailer instead.
std::vector<std::uint8_t> WithoutEmptyComment(std::vector<std::uint8_t> bytes) {
  constexpr std::uint8_t kEmptyCommentAndTrailer[] = {0x21, 0xFE, 0x00, 0x3B};
  constexpr std::size_t kLength = sizeof kEmptyCommentAndTrailer;
  if (bytes.size() > kLength && std::equal(bytes.end() - kLength, bytes.end(), kEmptyCommentAndTrailer)) {
    bytes.resize(bytes.size() - kLength);
    bytes.push_back(0x3B);
  }
  return bytes;
}

// The whole file through giflib: the screen, the table and the one image's
// indices, the same work as BM_LzwDecode plus a few headers.
void BM_GiflibSlurp(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = WithoutEmptyComment(EncodedPhoto());
  for (auto _ : state) {
    MemorySource source{&bytes};
    int error = 0;
    GifFileType* file = DGifOpen(&source, ReadFromMemory, &error);
    if (file == nullptr || DGifSlurp(file) != GIF_OK || file->ImageCount != 1) {
      const char* reason = GifErrorString(file != nullptr ? file->Error : error);
      state.SkipWithError((std::string("giflib could not read the encoded photo: ") + (reason ? reason : "?")).c_str());
      if (file != nullptr) DGifCloseFile(file, &error);
      break;
    }
    benchmark::DoNotOptimize(file->SavedImages[0].RasterBits);
    DGifCloseFile(file, &error);
  }
}
BENCHMARK(BM_GiflibSlurp)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

BENCHMARK(BM_CopyPixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifSave)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GifLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LzwEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LzwDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
