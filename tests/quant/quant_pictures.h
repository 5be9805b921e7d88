// Small pictures built in code for the quantizer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "image/image_buffer.h"
#include "quant/quantizer.h"

namespace lumastamp::quant::testing {

using image::BgrTriple;
using image::ImageBuffer;

// A pf24RGB picture whose pixel (x, y) is color(x, y).
inline std::unique_ptr<ImageBuffer> MakeBgr(int width, int height,
                                            const std::function<BgrTriple(int, int)>& color) {
  auto picture = std::make_unique<ImageBuffer>(width, height, image::pf24RGB);
  EXPECT_FALSE(picture->IsEmpty());
  for (int y = 0; y < picture->Height(); ++y) {
    std::uint8_t* p = picture->Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) {
      const BgrTriple c = color(x, y);
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
    }
  }
  return picture;
}

inline BgrTriple PixelAt(const ImageBuffer& picture, int x, int y) {
  const std::uint8_t* p = picture.Scanline(y) + 3 * x;
  return BgrTriple{p[0], p[1], p[2]};
}

// Forces every allocation into a temporary file while alive, where only the
// last row asked for stays mapped.
class ForceFileStorage {
 public:
  ForceFileStorage() { ImageBuffer::SetMinFileSizeOverride(1); }
  ~ForceFileStorage() { ImageBuffer::SetMinFileSizeOverride(0); }
  ForceFileStorage(const ForceFileStorage&) = delete;
  ForceFileStorage& operator=(const ForceFileStorage&) = delete;
};

// Restores the process-wide quantizer settings after a test changes them.
class SettingsGuard {
 public:
  SettingsGuard(int algorithm, int quality) {
    SetQuantizerAlgorithm(algorithm);
    SetQuantizerQuality(quality);
  }
  ~SettingsGuard() {
    SetQuantizerAlgorithm(algorithm_);
    SetQuantizerQuality(quality_);
  }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  int algorithm_ = QuantizerAlgorithm();
  int quality_ = QuantizerQuality();
};

}  // namespace lumastamp::quant::testing

namespace lumastamp::image {
inline void PrintTo(const BgrTriple& c, std::ostream* os) {
  *os << "(b " << int(c.b) << ", g " << int(c.g) << ", r " << int(c.r) << ")";
}
}  // namespace lumastamp::image
