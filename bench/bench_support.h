// What the format kernels' benchmarks share: the synthetic photograph they
// all code, and Pillow's own timing of an operation on a file, run in a
// child process so that its interpreter start-up is not counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "image/image_buffer.h"

namespace lumastamp::bench {

inline constexpr int kWidth = 6000, kHeight = 4000;

// A 24-megapixel gradient with noise, like a photograph: made once.
inline const image::ImageBuffer& Picture() {
  static const std::unique_ptr<image::ImageBuffer> picture = [] {
    auto p = std::make_unique<image::ImageBuffer>(kWidth, kHeight, image::pf24RGB);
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

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Times `operation` (Python statements over `im`, the picture in `path`
// already loaded, and `path` itself) in Pillow, once per iteration, and
// reports it as the iteration's manual time. The statements may print the
// size of what they made as a second number.
inline void TimePillow(benchmark::State& state, const std::string& path, const std::string& operation) {
  const std::string command = "/usr/bin/python3 -c \"import io,time\nfrom PIL import Image\npath='" + path +
                              "'\nim=Image.open(path);im.load()\nsize=0\nt=time.perf_counter()\n" + operation +
                              "\nprint(time.perf_counter()-t, size)\"";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0, size = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &seconds, &size) != 2) state.SkipWithError("Pillow did not run");
    if (pipe) pclose(pipe);
    state.SetIterationTime(seconds);
    if (size > 0) state.counters["bytes"] = size;
  }
}

}  // namespace lumastamp::bench
