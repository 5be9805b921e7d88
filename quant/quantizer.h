// Palette quantizer: computes a palette of up to n colours for one picture and
// answers, for any colour of that picture, the palette index to store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/image_buffer.h"

namespace lumastamp::quant {

// Process-wide settings: -1 automatic (box splitting below 128 colours, the
// neural network from 128 on), 0 neural network, 1 box splitting.
int QuantizerAlgorithm();
void SetQuantizerAlgorithm(int algorithm);
// -1 derives the neural network's sampling from the picture size, else 0..100.
int QuantizerQuality();
void SetQuantizerQuality(int quality);

class Quantizer {
 public:
  enum class Method { SourcePalette, GreyRamp, ExactList, BoxSplitting, NeuralNet, None };

  // Computes the palette into `palette` (room for n = palette.size() colours,
  // 1..256). `source` must stay unchanged while the quantizer lives.
  Quantizer(const image::ImageBuffer& source, std::span<image::BgrTriple> palette);
  ~Quantizer();
  Quantizer(const Quantizer&) = delete;
  Quantizer& operator=(const Quantizer&) = delete;

  // Palette index for a colour of the picture; always a valid entry
  // (0 .. n - 1): colours missing from the palette get the nearest entry.
  int ColorIndex(image::BgrTriple color) const;

  Method UsedMethod() const { return method_; }
  // Entries the quantizer wrote (fewer than n for a short exact list or when
  // box splitting stops early).
  int ColorsWritten() const { return written_; }

 private:
  struct BoxState;
  class NeuralNet;

  const image::ImageBuffer& source_;
  int n_ = 0;
  Method method_ = Method::None;
  int written_ = 0;
  std::vector<image::BgrTriple> palette_;
  std::vector<image::BgrTriple> exact_;
  std::unique_ptr<BoxState> boxes_;
  std::unique_ptr<NeuralNet> net_;
};

// Makes ImageBuffer's conversion to pf8p use this quantizer.
void InstallPaletteReducer();

}  // namespace lumastamp::quant
