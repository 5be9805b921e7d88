// Palette quantizer: computes a palette of up to n colours for one picture and
// answers, for any colour of that picture, the palette index to store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/image_buffer.h"

namespace lumastamp::quant {

class NeuQuant;
class NeuQuantSearch;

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

  // Writes the palette index of every pixel of a pf24RGB picture, row after
  // row, into `indices` (width x height bytes), when every colour is an entry
  // of `palette` (at most 256; the first equal entry counts). False as soon
  // as a colour is missing, with `indices` partly written.
  static bool IndexExactly(const image::ImageBuffer& picture, std::span<const image::BgrTriple> palette,
                           std::span<std::uint8_t> indices);

  Method UsedMethod() const { return method_; }
  // Entries the quantizer wrote (fewer than n for a short exact list or when
  // box splitting stops early).
  int ColorsWritten() const { return written_; }

 private:
  struct BoxState;
  // Open-addressing map from a 24-bit colour to its first position in the
  // exact list or the source palette; answers the same as a linear search
  // of those lists, without its cost per pixel.
  class ColorTable {
   public:
    ColorTable();
    int Find(std::uint32_t key) const;
    void Insert(std::uint32_t key, int index);

   private:
    static constexpr int kBits = 10;  // 1024 slots for at most 257 colours
    std::vector<std::uint32_t> keys_;
    std::vector<std::int16_t> values_;
  };

  friend void InstallPaletteReducer();
  class RowMapper;
  static void ReduceToPalette(const image::ImageBuffer& source, image::ImageBuffer& target, int colors);

  static bool IsGreyPicture(const image::ImageBuffer& picture);
  void CopySourcePalette(std::span<image::BgrTriple> palette);
  void BuildGreyRamp(std::span<image::BgrTriple> palette);
  bool TryExactList(const image::ImageBuffer& picture, std::span<image::BgrTriple> palette);
  void BuildBoxes(const image::ImageBuffer& picture, std::span<image::BgrTriple> palette);
  void BuildNeuralNet(const image::ImageBuffer& picture, std::span<image::BgrTriple> palette);
  void Publish(std::span<image::BgrTriple> palette, std::span<const image::BgrTriple> entries);
  int NearestEntry(image::BgrTriple color) const;

  const image::ImageBuffer& source_;
  int n_ = 0;
  Method method_ = Method::None;
  int written_ = 0;
  std::vector<image::BgrTriple> palette_;  // the entries written, for nearest-entry answers
  std::vector<std::uint8_t> greyIndex_;    // grey ramp: index per red value
  std::unique_ptr<ColorTable> colorTable_;  // exact list or source palette
  std::unique_ptr<BoxState> boxes_;
  std::unique_ptr<NeuQuant> net_;
  std::unique_ptr<NeuQuantSearch> netSearch_;
};

// Makes ImageBuffer's conversion to pf8p use this quantizer.
void InstallPaletteReducer();

}  // namespace lumastamp::quant
