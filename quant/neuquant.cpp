#include "quant/neuquant.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace lumastamp::quant {

namespace {

// Network values are colour x 16 so that small moves are not lost.
constexpr int kNetBiasShift = 4;
constexpr int kCycles = 100;

// Frequency and bias: the bias is kept on a finer scale than distances.
constexpr int kIntBiasShift = 16;
constexpr int kBiasToDistance = 1 << (kIntBiasShift - kNetBiasShift);  // 4096
constexpr int kBetaShift = 10;
constexpr int kFreqStep = 1 << kBetaShift;  // freq loses freq / 1024 per contest
constexpr int kGammaShift = 10;
constexpr int kBeta = (1 << kIntBiasShift) >> kBetaShift;  // 64
constexpr int kBetaGamma = (1 << kIntBiasShift) >> (kBetaShift - kGammaShift);  // 65536

constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;  // 64
constexpr int kRadiusDecrease = 30;

constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;  // 1024
constexpr int kRadBias = 1 << 8;
constexpr std::int64_t kAlphaRadBias = std::int64_t(1) << 18;

// A step that divided the picture's length would keep revisiting the same
// few pixels instead of sweeping the whole picture.
constexpr std::int64_t kPrimes[] = {499, 491, 487, 503};

constexpr int kMaxSamplingFactor = 30;

std::int64_t SampleStep(std::int64_t lengthBytes) {
  for (std::int64_t prime : {kPrimes[0], kPrimes[1], kPrimes[2]}) {
    if (lengthBytes % prime != 0) return prime;
  }
  return kPrimes[3];
}

// A prime step of a few hundred pixels walks the picture a band of rows at a
// time. Once one training cycle holds more samples than the frequency bias
// remembers (about kFreqStep contests), the neurons for colours outside the
// current band win by their bias, are pulled into it, and a large picture's
// palette loses whole regions (a 24-megapixel gradient kept no dark greens at
// all). A step near the golden section of the picture spreads every cycle
// over all of it; it must share no factor with the pixel count so that the
// walk still reaches every pixel.
std::int64_t SpreadStep(std::int64_t pixels) {
  std::int64_t step = std::max<std::int64_t>(std::int64_t(double(pixels) * 0.3819660112501051), 1);
  while (std::gcd(step, pixels) != 1) ++step;
  return step;
}

// Neighbourhood size in neurons; it vanishes once it would hold only the
// winner itself.
int RadiusCells(int radius) {
  const int rad = radius >> kRadiusBiasShift;
  return rad <= 1 ? 0 : rad;
}

// Signed division by a power of two, truncating toward zero, written with
// shifts so that it vectorises.
template <std::int32_t kDivisor>
constexpr std::int32_t DivideTowardZero(std::int32_t value) {
  static_assert(kDivisor > 1 && (kDivisor & (kDivisor - 1)) == 0);
  constexpr int kShift = std::countr_zero(std::uint32_t(kDivisor));
  return (value + ((value >> 31) & (kDivisor - 1))) >> kShift;
}
static_assert(DivideTowardZero<4096>(-4097) == -1 && DivideTowardZero<4096>(-4095) == 0);
static_assert(DivideTowardZero<4096>(8191) == 1 && DivideTowardZero<1024>(-1024) == -1);

struct CompetitionResult {
  int nearest;  // smallest plain distance
  int winner;   // smallest distance after the frequency bias
};

struct Components {
  const std::int32_t* blue;
  const std::int32_t* green;
  const std::int32_t* red;
};

// One branch-free pass over all neurons, then the first position of each
// minimum: the same answers as tracking both minima inside the loop, but the
// pass vectorises (the arrays never overlap, which the compiler is told).
CompetitionResult Compete(int n, int b, int g, int r, Components network, std::int32_t* __restrict bias,
                          std::int32_t* __restrict freq, std::int32_t* __restrict distances,
                          std::int32_t* __restrict biasedDistances) {
  const std::int32_t* __restrict blue = network.blue;
  const std::int32_t* __restrict green = network.green;
  const std::int32_t* __restrict red = network.red;
  std::int32_t smallest = std::numeric_limits<std::int32_t>::max();
  std::int32_t smallestBiased = smallest;
  for (int i = 0; i < n; ++i) {
    const std::int32_t distance = std::abs(blue[i] - b) + std::abs(green[i] - g) + std::abs(red[i] - r);
    const std::int32_t biased = distance - DivideTowardZero<kBiasToDistance>(bias[i]);
    distances[i] = distance;
    biasedDistances[i] = biased;
    smallest = std::min(smallest, distance);
    smallestBiased = std::min(smallestBiased, biased);
    const std::int32_t betaFreq = DivideTowardZero<kFreqStep>(freq[i]);
    freq[i] -= betaFreq;
    bias[i] += betaFreq << kGammaShift;
  }
  return CompetitionResult{int(std::find(distances, distances + n, smallest) - distances),
                           int(std::find(biasedDistances, biasedDistances + n, smallestBiased) - biasedDistances)};
}

}  // namespace

int SamplingFactor(int quality, std::int64_t pixels) {
  if (quality >= 0) {
    const int q = std::min(quality, 100);
    return int(std::nearbyint((100 - q) / 100.0 * 29)) + 1;
  }
  if (pixels < 2000) return 1;
  const double f = std::nearbyint(13.0 * double(pixels - 2000) / 148000.0 + 2.0);
  return int(std::clamp(f, 1.0, double(kMaxSamplingFactor)));
}

NeuQuant::NeuQuant(const image::ImageBuffer& picture, int colors, int quality)
    : n_(std::clamp(colors, 1, 256)),
      samplingFactor_(SamplingFactor(quality, std::int64_t(picture.Width()) * picture.Height())),
      blue_(std::size_t(n_)),
      green_(std::size_t(n_)),
      red_(std::size_t(n_)),
      bias_(std::size_t(n_), 0),
      freq_(std::size_t(n_), (1 << kIntBiasShift) / n_),
      distance_(std::size_t(n_)),
      biasedDistance_(std::size_t(n_)),
      radPower_(std::size_t(n_ / 8), 0) {
  for (int i = 0; i < n_; ++i) {
    const std::int32_t v = (i << (kNetBiasShift + 8)) / n_;
    blue_[std::size_t(i)] = green_[std::size_t(i)] = red_[std::size_t(i)] = v;
  }
  if (picture.PixelFormat() == image::pf24RGB && !picture.IsEmpty()) Learn(picture);
  Unbias();
  BuildIndex();
}

void NeuQuant::ComputeRadPower(int rad, int alpha) {
  const int radSquared = rad * rad;
  for (int i = 0; i < rad; ++i) {
    radPower_[std::size_t(i)] = alpha * (((radSquared - i * i) * kRadBias) / radSquared);
  }
}

void NeuQuant::Learn(const image::ImageBuffer& picture) {
  const std::int64_t width = picture.Width();
  const std::int64_t pixels = width * picture.Height();
  const std::int64_t lengthBytes = 3 * pixels;
  const std::int64_t samples = lengthBytes / (3 * std::int64_t(samplingFactor_));
  const std::int64_t delta = std::max<std::int64_t>(samples / kCycles, 1);
  const int alphaDecrease = 30 + (samplingFactor_ - 1) / 3;
  const std::int64_t step = delta > kFreqStep ? SpreadStep(pixels) : SampleStep(lengthBytes);

  int alpha = kInitAlpha;
  int radius = (n_ / 8) * kRadiusBias;
  int rad = RadiusCells(radius);
  ComputeRadPower(rad, alpha);

  std::int64_t position = 0;
  for (std::int64_t i = 0; i < samples;) {
    const std::uint8_t* p = picture.Scanline(int(position / width)) + 3 * (position % width);
    const int b = p[0] << kNetBiasShift;
    const int g = p[1] << kNetBiasShift;
    const int r = p[2] << kNetBiasShift;
    const int winner = Contest(b, g, r);
    AlterSingle(alpha, winner, b, g, r);
    if (rad > 0) AlterNeighbours(rad, winner, b, g, r);

    // Wrapping by the modulus keeps small pictures (fewer pixels than the
    // step) inside the picture; for larger ones it is one subtraction.
    position = (position + step) % pixels;
    ++i;
    if (i % delta == 0) {
      alpha -= alpha / alphaDecrease;
      radius -= radius / kRadiusDecrease;
      rad = RadiusCells(radius);
      ComputeRadPower(rad, alpha);
    }
  }
}

int NeuQuant::Contest(int b, int g, int r) {
  const CompetitionResult result = Compete(n_, b, g, r, {blue_.data(), green_.data(), red_.data()}, bias_.data(),
                                           freq_.data(), distance_.data(), biasedDistance_.data());
  freq_[std::size_t(result.nearest)] += kBeta;
  bias_[std::size_t(result.nearest)] -= kBetaGamma;
  return result.winner;
}

template <std::int64_t kScale>
void NeuQuant::MoveNeuron(int i, std::int64_t amount, int b, int g, int r) {
  const auto at = std::size_t(i);
  blue_[at] -= std::int32_t((amount * (blue_[at] - b)) / kScale);
  green_[at] -= std::int32_t((amount * (green_[at] - g)) / kScale);
  red_[at] -= std::int32_t((amount * (red_[at] - r)) / kScale);
}

void NeuQuant::AlterSingle(int alpha, int i, int b, int g, int r) { MoveNeuron<kInitAlpha>(i, alpha, b, g, r); }

void NeuQuant::AlterNeighbours(int rad, int i, int b, int g, int r) {
  const int low = std::max(i - rad, -1);
  const int high = std::min(i + rad, n_);
  int up = i + 1;
  int down = i - 1;
  for (int distance = 1; up < high || down > low; ++distance) {
    const std::int64_t amount = radPower_[std::size_t(distance)];
    if (up < high) MoveNeuron<kAlphaRadBias>(up++, amount, b, g, r);
    if (down > low) MoveNeuron<kAlphaRadBias>(down--, amount, b, g, r);
  }
}

void NeuQuant::Unbias() {
  auto unbias = [](std::int32_t v) { return std::min((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 255); };
  network_.resize(std::size_t(n_));
  palette_.resize(std::size_t(n_));
  for (int i = 0; i < n_; ++i) {
    const auto at = std::size_t(i);
    Neuron& neuron = network_[at];
    neuron = Neuron{unbias(blue_[at]), unbias(green_[at]), unbias(red_[at]), i};
    palette_[at] = image::BgrTriple{std::uint8_t(neuron.b), std::uint8_t(neuron.g), std::uint8_t(neuron.r)};
  }
}

void NeuQuant::BuildIndex() {
  int previousGreen = 0;
  int startPosition = 0;
  for (int i = 0; i < n_; ++i) {
    int smallestPosition = i;
    int smallestGreen = network_[std::size_t(i)].g;
    for (int j = i + 1; j < n_; ++j) {
      if (network_[std::size_t(j)].g < smallestGreen) {
        smallestPosition = j;
        smallestGreen = network_[std::size_t(j)].g;
      }
    }
    std::swap(network_[std::size_t(i)], network_[std::size_t(smallestPosition)]);
    if (smallestGreen != previousGreen) {
      netIndex_[std::size_t(previousGreen)] = (startPosition + i) >> 1;
      for (int v = previousGreen + 1; v < smallestGreen; ++v) netIndex_[std::size_t(v)] = i;
      previousGreen = smallestGreen;
      startPosition = i;
    }
  }
  const int last = n_ - 1;
  netIndex_[std::size_t(previousGreen)] = (startPosition + last) >> 1;
  for (int v = previousGreen + 1; v < 256; ++v) netIndex_[std::size_t(v)] = last;
}

int NeuQuant::Search(int b, int g, int r) const {
  // Larger than any Manhattan distance between two colours (at most 765).
  int bestDistance = 1000;
  int best = 0;
  int up = netIndex_[std::size_t(std::clamp(g, 0, 255))];
  int down = up - 1;
  auto consider = [&](const Neuron& neuron, int greenDistance) {
    const int distance = greenDistance + std::abs(neuron.b - b) + std::abs(neuron.r - r);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = neuron.index;
    }
  };
  // The network is sorted by green, so the green difference alone bounds
  // every neuron further out in that direction.
  while (up < n_ || down >= 0) {
    if (up < n_) {
      const Neuron& neuron = network_[std::size_t(up)];
      const int greenDistance = neuron.g - g;
      if (greenDistance >= bestDistance) {
        up = n_;
      } else {
        ++up;
        consider(neuron, std::abs(greenDistance));
      }
    }
    if (down >= 0) {
      const Neuron& neuron = network_[std::size_t(down)];
      const int greenDistance = g - neuron.g;
      if (greenDistance >= bestDistance) {
        down = -1;
      } else {
        --down;
        consider(neuron, std::abs(greenDistance));
      }
    }
  }
  return best;
}

// ------------------------------------------------------------ fast search

namespace {

constexpr int kBlockShift = 3;  // 8 x 8 x 8 colours per block
constexpr int kBlockSide = 1 << kBlockShift;
constexpr int kBlocksPerAxis = 256 / kBlockSide;
constexpr int kBlockCount = kBlocksPerAxis * kBlocksPerAxis * kBlocksPerAxis;
constexpr int kRankBits = 9;  // ranks run up to 2 x 255 + 1
// A prepared block is one word: where its candidates start (below
// 32768 x 256 = 2^23) and how many there are (at most 256).
constexpr int kCountBits = 9;
constexpr std::uint32_t kUnprepared = ~std::uint32_t(0);

int BlockOf(int b, int g, int r) {
  return ((r >> kBlockShift) * kBlocksPerAxis + (g >> kBlockShift)) * kBlocksPerAxis + (b >> kBlockShift);
}

// Distances from v to the nearest and the farthest value of a block's range
// [low, low + kBlockSide - 1], without branches.
int NearestGap(int v, int low) { return std::max(std::max(low - v, v - (low + kBlockSide - 1)), 0); }
int FarthestGap(int v, int low) { return std::max(v - low, low + kBlockSide - 1 - v); }

// For every neuron of the green-sorted network: how far its nearest and its
// farthest approach to the block are. Kept apart from the search so that
// the loop vectorises.
void BlockGaps(int n, const std::int32_t* __restrict blue, const std::int32_t* __restrict green,
               const std::int32_t* __restrict red, int lowB, int lowG, int lowR, std::int32_t* __restrict nearest,
               std::int32_t* __restrict farthest) {
  for (int i = 0; i < n; ++i) {
    nearest[i] = NearestGap(blue[i], lowB) + NearestGap(green[i], lowG) + NearestGap(red[i], lowR);
    farthest[i] = FarthestGap(blue[i], lowB) + FarthestGap(green[i], lowG) + FarthestGap(red[i], lowR);
  }
}

}  // namespace

NeuQuantSearch::NeuQuantSearch(const NeuQuant& net, const image::ImageBuffer& picture)
    : net_(net), blocks_(kBlockCount, kUnprepared) {
  for (const NeuQuant::Neuron& neuron : net.network_) {
    blue_.push_back(neuron.b);
    green_.push_back(neuron.g);
    red_.push_back(neuron.r);
  }
  nearest_.resize(blue_.size());
  farthest_.resize(blue_.size());
  if (picture.PixelFormat() != image::pf24RGB) return;  // every colour goes to Search
  std::vector<std::uint8_t> used(kBlockCount, 0);
  const int width = picture.Width();
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* p = picture.Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) used[std::size_t(BlockOf(p[0], p[1], p[2]))] = 1;
  }
  for (int block = 0; block < kBlockCount; ++block) {
    if (used[std::size_t(block)]) BuildBlock(block);
  }
}

void NeuQuantSearch::BuildBlock(int block) {
  const int lowB = (block % kBlocksPerAxis) << kBlockShift;
  const int lowG = ((block / kBlocksPerAxis) % kBlocksPerAxis) << kBlockShift;
  const int lowR = (block / (kBlocksPerAxis * kBlocksPerAxis)) << kBlockShift;
  const int n = int(blue_.size());
  BlockGaps(n, blue_.data(), green_.data(), red_.data(), lowB, lowG, lowR, nearest_.data(), farthest_.data());
  // No colour of the block is farther than this from its nearest neuron, so
  // a neuron whose nearest approach exceeds it can never win there.
  const std::int32_t bound = *std::min_element(farthest_.begin(), farthest_.end());
  const std::size_t start = candidates_.size();
  for (int position = 0; position < n; ++position) {
    if (nearest_[std::size_t(position)] > bound) continue;
    const NeuQuant::Neuron& neuron = net_.network_[std::size_t(position)];
    candidates_.push_back(Candidate{std::uint8_t(neuron.b), std::uint8_t(neuron.g), std::uint8_t(neuron.r),
                                    std::uint8_t(position), std::uint8_t(neuron.index)});
  }
  blocks_[std::size_t(block)] = std::uint32_t(start << kCountBits) | std::uint32_t(candidates_.size() - start);
}

int NeuQuantSearch::Search(int b, int g, int r) const {
  if (b < 0 || b > 255 || g < 0 || g > 255 || r < 0 || r > 255) return net_.Search(b, g, r);
  const auto block = std::size_t(BlockOf(b, g, r));
  const std::uint32_t entry = blocks_[block];
  if (entry == kUnprepared) return net_.Search(b, g, r);
  const Candidate* candidate = candidates_.data() + (entry >> kCountBits);
  const Candidate* end = candidate + (entry & ((1u << kCountBits) - 1));
  // Search walks up from its start (ranks 0, 2, 4, ...) and down from the
  // neuron below it (ranks 1, 3, 5, ...), keeping the first neuron it meets
  // at the smallest distance: the smallest (distance, rank) pair, compared
  // as one number so that the loop has no unpredictable branch.
  const int start = net_.netIndex_[std::size_t(g)];
  std::uint32_t bestKey = ~std::uint32_t(0);
  int best = 0;
  for (; candidate != end; ++candidate) {
    const int distance = std::abs(candidate->b - b) + std::abs(candidate->g - g) + std::abs(candidate->r - r);
    const int position = candidate->position;
    const int rank = position >= start ? 2 * (position - start) : 2 * (start - 1 - position) + 1;
    const std::uint32_t key = (std::uint32_t(distance) << kRankBits) | std::uint32_t(rank);
    if (key < bestKey) {
      bestKey = key;
      best = candidate->index;
    }
  }
  return best;
}

}  // namespace lumastamp::quant
