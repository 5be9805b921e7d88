// Neural-network colour quantizer: a one-dimensional self-organising map of
// n neurons trained on a sample of a 24-bit picture, with frequency-biased
// competition, and a green-sorted index for fast nearest-colour search.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/image_buffer.h"

namespace lumastamp::quant {

// Every f-th pixel (in prime steps) trains the network. `quality` 0..100
// chooses f directly; a negative quality derives it from the pixel count.
int SamplingFactor(int quality, std::int64_t pixels);

class NeuQuant {
 public:
  // Trains on `picture` (pf24RGB, not empty) with colors = 1..256 neurons.
  NeuQuant(const image::ImageBuffer& picture, int colors, int quality);

  // Entries 0 .. n - 1 in network order (before the green sort).
  std::span<const image::BgrTriple> Palette() const { return palette_; }
  int SamplingFactorUsed() const { return samplingFactor_; }
  // Palette index of the neuron nearest to the colour (Manhattan distance).
  int Search(int b, int g, int r) const;

 private:
  friend class NeuQuantSearch;

  struct Neuron {
    std::int32_t b = 0, g = 0, r = 0;
    std::int32_t index = 0;  // palette index once training is over
  };

  void Learn(const image::ImageBuffer& picture);
  int Contest(int b, int g, int r);
  void AlterSingle(int alpha, int i, int b, int g, int r);
  void AlterNeighbours(int rad, int i, int b, int g, int r);
  void ComputeRadPower(int rad, int alpha);
  // Moves neuron i towards the colour by amount / kScale of the difference.
  template <std::int64_t kScale>
  void MoveNeuron(int i, std::int64_t amount, int b, int g, int r);
  void Unbias();
  void BuildIndex();

  int n_;
  int samplingFactor_;
  // Training works on one array per component so that the competition over
  // all neurons runs in vector registers.
  std::vector<std::int32_t> blue_, green_, red_;
  std::vector<std::int32_t> bias_;
  std::vector<std::int32_t> freq_;
  std::vector<std::int32_t> distance_, biasedDistance_;
  std::vector<std::int32_t> radPower_;
  std::vector<Neuron> network_;  // after training: sorted by green for Search
  std::vector<image::BgrTriple> palette_;
  std::array<int, 256> netIndex_{};
};

// The same answers as Search, faster when a whole picture is mapped: each
// 8 x 8 x 8 block of colours that the picture uses keeps the few neurons
// that can be nearest to a colour in it, and ties go to the neuron that
// Search's walk would meet first. Colours in other blocks use Search.
class NeuQuantSearch {
 public:
  NeuQuantSearch(const NeuQuant& net, const image::ImageBuffer& picture);
  int Search(int b, int g, int r) const;

 private:
  struct Candidate {
    std::uint8_t b, g, r;
    std::uint8_t position;  // in the green-sorted network
    std::uint8_t index;     // palette index
  };
  void BuildBlock(int block);

  const NeuQuant& net_;
  std::vector<std::int32_t> blue_, green_, red_;  // the green-sorted network
  std::vector<std::int32_t> nearest_, farthest_;  // per neuron, for one block
  std::vector<std::uint32_t> blocks_;             // candidates' start and count

  std::vector<Candidate> candidates_;
};

}  // namespace lumastamp::quant
