// Grey mapping and run-length segments of DICOM pixel data.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/dicom/dicom_layout.h"

namespace lumastamp::formats::dicom::detail {

double FirstDecimal(std::string_view text, double fallback) {
  text = text.substr(0, text.find('\\'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || !std::isfinite(value)) return fallback;
  return value;
}

std::int32_t SampleValue(std::uint32_t raw, int bitsStored, bool isSigned) {
  bitsStored = std::clamp(bitsStored, 1, 16);
  const std::uint32_t mask = (1u << bitsStored) - 1;
  const std::uint32_t value = raw & mask;
  if (isSigned && (value >> (bitsStored - 1)) != 0) return std::int32_t(value) - std::int32_t(mask) - 1;
  return std::int32_t(value);
}

namespace {

// Trunc into 0..maxValue; NaN (from absurd rescale values) counts as 0.
std::uint16_t ToSample(double value, std::uint32_t maxValue) {
  if (!(value > 0)) return 0;
  if (value >= double(maxValue)) return std::uint16_t(maxValue);
  return std::uint16_t(value);
}

}  // namespace

void WindowAndStretch(std::span<std::uint16_t> samples, const ImageDescription& description, std::uint32_t maxValue) {
  if (samples.empty()) return;
  const double m = maxValue;
  const double c = description.windowCenter;
  const double w = description.windowWidth;
  const bool windowing = c != -1 && w != -1;
  const double low = std::trunc(c - 0.5 - (w - 1) / 2);
  const double high = std::trunc(c - 0.5 + (w - 1) / 2);
  const bool isSigned = description.pixelRepresentation == 1;
  const auto valueOf = [&](std::uint16_t raw) {
    const double v = double(SampleValue(raw, description.bitsStored, isSigned)) * description.rescaleSlope +
                     description.rescaleIntercept;
    if (!windowing) return v;
    if (v <= low) return 0.0;
    // low < v < high implies w > 1, so the division is safe.
    if (v < high) return ((v - (c - 0.5)) / (w - 1) + 0.5) * m;
    return m;
  };

  // All values first, then one mapping for the whole picture: shifting by
  // the most negative value found so far would band the picture.
  double smallest = valueOf(samples[0]);
  double largest = smallest;
  for (const std::uint16_t raw : samples) {
    const double v = valueOf(raw);
    smallest = std::min(smallest, v);
    largest = std::max(largest, v);
  }
  if (!(largest > smallest)) {
    const double offset = smallest < 0 ? -smallest : 0.0;
    for (std::uint16_t& raw : samples) raw = ToSample(std::trunc(valueOf(raw) + offset), maxValue);
    return;
  }
  const double range = largest - smallest;
  for (std::uint16_t& raw : samples) raw = ToSample((valueOf(raw) - smallest) / range * m, maxValue);
}

std::size_t DecodeRleSegment(std::span<const std::uint8_t> segment, std::span<std::uint8_t> out) {
  std::size_t in = 0;
  std::size_t produced = 0;
  while (produced < out.size() && in < segment.size()) {
    const int control = std::int8_t(segment[in++]);
    if (control >= 0) {
      const std::size_t literal = std::size_t(control) + 1;
      const std::size_t count = std::min({literal, out.size() - produced, segment.size() - in});
      std::memcpy(out.data() + produced, segment.data() + in, count);
      produced += count;
      in += std::min(literal, segment.size() - in);
    } else if (control != -128) {
      if (in >= segment.size()) break;
      const std::size_t count = std::min(std::size_t(1 - control), out.size() - produced);
      std::memset(out.data() + produced, segment[in++], count);
      produced += count;
    }
  }
  return produced;
}

}  // namespace lumastamp::formats::dicom::detail
