// The quality a JPEG was saved at, told from its quantization tables, and
// the chroma sampling of its components. A re-encode that uses them comes
// out near the original's size and look instead of at one fixed quality.
#include <algorithm>
#include <cstdlib>

#include "formats/jpeg/jpeg.h"

namespace lumastamp::formats::jpeg {

namespace {

// The example tables of the JPEG standard (Annex K), in natural order; the
// usual encoders scale these by the quality.
constexpr std::array<std::uint16_t, 64> kBaseLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint16_t, 64> kBaseChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Mean absolute difference per coefficient above which no quality is said
// to fit: encoders that round the scaled tables their own way stay below it.
constexpr double kFitTolerance = 1.0;

long TableDistance(std::span<const std::uint16_t, 64> table, const std::array<std::uint16_t, 64>& expected) {
  long sum = 0;
  for (std::size_t i = 0; i < 64; ++i) sum += std::labs(long(table[i]) - long(expected[i]));
  return sum;
}

}  // namespace

std::array<std::uint16_t, 64> StandardQuantTable(int quality, bool chroma) {
  quality = std::clamp(quality, 1, 100);
  const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  const std::array<std::uint16_t, 64>& base = chroma ? kBaseChroma : kBaseLuma;
  std::array<std::uint16_t, 64> table{};
  // Baseline files hold 8-bit entries.
  for (std::size_t i = 0; i < 64; ++i) table[i] = std::uint16_t(std::clamp((base[i] * scale + 50) / 100, 1L, 255L));
  return table;
}

QualityEstimate EstimateQuality(std::span<const std::uint16_t, 64> luma,
                                std::optional<std::span<const std::uint16_t, 64>> chroma) {
  QualityEstimate best;
  long bestDistance = -1;
  // From the top: where several qualities give the same tables (at the very
  // ends of the scale), the highest keeps the most.
  for (int quality = 100; quality >= 1; --quality) {
    long distance = TableDistance(luma, StandardQuantTable(quality, false));
    if (chroma) distance += TableDistance(*chroma, StandardQuantTable(quality, true));
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      best.quality = quality;
    }
  }
  const double coefficients = chroma ? 128.0 : 64.0;
  best.meanError = double(bestDistance) / coefficients;
  best.custom = best.meanError > kFitTolerance;
  return best;
}

int SamplingCode(const image::SamplingFactors& luma, const image::SamplingFactors& chroma1,
                 const image::SamplingFactors& chroma2) {
  if (chroma1.h != chroma2.h || chroma1.v != chroma2.v) return -1;
  if (luma.h == chroma1.h && luma.v == chroma1.v) return image::kSampling444;
  if (chroma1.h != 1 || chroma1.v != 1) return -1;
  for (int code = 0; code < image::kSamplingCodes; ++code)
    if (image::LumaSampling(code).h == luma.h && image::LumaSampling(code).v == luma.v) return code;
  return -1;
}

}  // namespace lumastamp::formats::jpeg
