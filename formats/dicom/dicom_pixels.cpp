// Grey mapping and run-length segments of DICOM pixel data.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <zlib.h>

#include "formats/dicom/dicom_layout.h"

namespace lumastamp::formats::dicom::detail {

// Reads the first value of a backslash-separated decimal string. Leading spaces and '+' are
// dropped because std::from_chars does not accept them. Example: " +40.5\80" gives 40.5.
double FirstDecimal(std::string_view text, double fallback) {
  text = text.substr(0, text.find('\\'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty or unparsable text, or a result that is infinite or NaN, gives fallback. Anything after
  // the number, such as trailing spaces, is ignored.
  if (error != std::errc() || end == text.data() || !std::isfinite(value)) return fallback;
  return value;
}

// Keeps the low bitsStored bits of raw and, for signed data, sign-extends from the top stored bit.
// Example: bitsStored 12, raw 0xFFF: mask 0xFFF, top bit set, so 4095 - 4095 - 1 = -1.
std::int32_t SampleValue(std::uint32_t raw, int bitsStored, bool isSigned) {
  // The clamp keeps both shifts defined for any bit count read from the file.
  bitsStored = std::clamp(bitsStored, 1, 16);
  const std::uint32_t mask = (1u << bitsStored) - 1;
  const std::uint32_t value = raw & mask;
  if (isSigned && (value >> (bitsStored - 1)) != 0) return std::int32_t(value) - std::int32_t(mask) - 1;
  return std::int32_t(value);
}

namespace {

// Trunc into 0..maxValue; NaN (from absurd rescale values) counts as 0.
std::uint16_t ToSample(double value, std::uint32_t maxValue) {
  // !(value > 0) also catches NaN, which fails every comparison.
  if (!(value > 0)) return 0;
  if (value >= double(maxValue)) return std::uint16_t(maxValue);
  return std::uint16_t(value);
}

}  // namespace

// Maps raw samples to 0..maxValue. Each sample is sign-extended, rescaled by slope and intercept,
// and passed through the window when one is set. The results are then stretched linearly from
// their smallest to their largest value, even after windowing.
void WindowAndStretch(std::span<std::uint16_t> samples, const ImageDescription& description, std::uint32_t maxValue) {
  if (samples.empty()) return;
  const double m = maxValue;
  const double c = description.windowCenter;
  const double w = description.windowWidth;
  // A centre or width of -1 means no window; the reader also stores a centre of 0 as -1.
  const bool windowing = c != -1 && w != -1;
  // Example: centre 40 and width 400 give low trunc(40 - 0.5 - 199.5) = -160 and high trunc(39.5 +
  // 199.5) = 239. A value of 40 then maps to ((40 - 39.5) / 399 + 0.5) x m, just over half of m.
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
  // When all values are equal there is nothing to stretch. Each value is kept, lifted by -smallest
  // if negative, so a flat picture of -5 becomes 0 and one of 300 with maxValue 255 becomes 255.
  if (!(largest > smallest)) {
    const double offset = smallest < 0 ? -smallest : 0.0;
    for (std::uint16_t& raw : samples) raw = ToSample(std::trunc(valueOf(raw) + offset), maxValue);
    return;
  }
  const double range = largest - smallest;
  // valueOf is evaluated again rather than kept from the first pass. The smallest value maps to 0
  // and the largest to m.
  for (std::uint16_t& raw : samples) raw = ToSample((valueOf(raw) - smallest) / range * m, maxValue);
}

// Run-length decode of one segment into out. Returns the bytes written, which is below out.size()
// when the segment ends early; the rest of out is left untouched.
std::size_t DecodeRleSegment(std::span<const std::uint8_t> segment, std::span<std::uint8_t> out) {
  std::size_t in = 0;
  std::size_t produced = 0;
  while (produced < out.size() && in < segment.size()) {
    // The control byte is read as signed. 0..127 copies the next n + 1 bytes, -1..-127 repeats the
    // next byte 1 - n times, and -128 does nothing.
    const int control = std::int8_t(segment[in++]);
    if (control >= 0) {
      const std::size_t literal = std::size_t(control) + 1;
      const std::size_t count = std::min({literal, out.size() - produced, segment.size() - in});
      std::memcpy(out.data() + produced, segment.data() + in, count);
      produced += count;
      in += std::min(literal, segment.size() - in);
    } else if (control != -128) {
      if (in >= segment.size()) break;
      // Example: control -3 repeats the next byte 4 times.
      const std::size_t count = std::min(std::size_t(1 - control), out.size() - produced);
      std::memset(out.data() + produced, segment[in++], count);
      produced += count;
    }
  }
  return produced;
}

// Reads one palette channel. The descriptor's three words are the entry count, the first mapped
// index and the bits per entry; levels gets one byte per entry.
std::string ReadPaletteChannel(std::span<const std::uint8_t> descriptor, std::span<const std::uint8_t> data,
                               bool bigEndian, bool signedFirst, PaletteChannel& channel) {
  if (descriptor.size() < 6) return "lookup table descriptor of " + std::to_string(descriptor.size()) + " bytes";
  const auto word = [&](std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t* p = bytes.data() + 2 * i;
    return std::uint16_t(bigEndian ? (p[0] << 8 | p[1]) : (p[0] | p[1] << 8));
  };
  // An entry count of 0 stands for 65536, which 16 bits cannot hold.
  const std::size_t entries = word(descriptor, 0) == 0 ? 65536 : word(descriptor, 0);
  const std::uint16_t first = word(descriptor, 1);
  // For signed pixel data the first index is a signed 16-bit value.
  channel.firstValue = signedFirst ? std::int32_t(std::int16_t(first)) : std::int32_t(first);
  const int bits = word(descriptor, 2);
  if (bits != 8 && bits != 16) return "lookup table entries of " + std::to_string(bits) + " bits";
  channel.levels.assign(entries, 0);
  const std::size_t words = data.size() / 2;
  // 8-bit data shorter than one word per entry is read as two entries packed in each word.
  if (bits == 8 && data.size() < 2 * entries) {
    // Two 8-bit entries packed in each word of the table.
    if (data.size() < entries) return "lookup table data shorter than its " + std::to_string(entries) + " entries";
    // In big-endian files each word's two bytes are swapped against entry order. i ^ 1 swaps index
    // 0 with 1, 2 with 3, and so on.
    for (std::size_t i = 0; i < entries; ++i) channel.levels[i] = data[bigEndian ? i ^ 1u : i];
    return {};
  }
  if (words < entries) return "lookup table data shorter than its " + std::to_string(entries) + " entries";
  // Tables declared 8-bit but written one entry per word are common; they
  // keep their levels unless a value shows they are really 16-bit.
  bool wide = bits == 16;
  // A single word above 255 marks the table as really 16-bit.
  for (std::size_t i = 0; i < entries && !wide; ++i) wide = word(data, i) > 255;
  for (std::size_t i = 0; i < entries; ++i)
    channel.levels[i] = std::uint8_t(wide ? word(data, i) >> 8 : word(data, i));
  return {};
}

// Inflates a raw deflate stream (no zlib header, from the negative window bits) into out. Output
// grows 1 MiB at a time, and the call fails once limit bytes are produced without reaching the
// stream's end. The caller matches the words "larger" and "early" in the messages.
std::string InflateRaw(std::span<const std::uint8_t> in, std::uint64_t limit, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "cannot start the inflater";
  // One owner for the inflater's state, whatever path leaves.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = const_cast<Bytef*>(in.data());
  // avail_in is a uInt, so input beyond its range is handed over in pieces; fed counts the bytes
  // handed over so far.
  z.avail_in = uInt(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
  std::size_t fed = z.avail_in;
  out.clear();
  constexpr std::size_t kStep = 1 << 20;
  for (;;) {
    if (out.size() >= limit) return "the inflated data set is larger than " + std::to_string(limit) + " bytes";
    const std::size_t at = out.size();
    const std::size_t room = std::size_t(std::min<std::uint64_t>(kStep, limit - at));
    out.resize(at + room);
    z.next_out = out.data() + at;
    z.avail_out = uInt(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    // Shrinks out to what inflate actually wrote.
    out.resize(at + room - z.avail_out);
    if (status == Z_STREAM_END) return {};
    // When the current piece is used up, the next one is handed over before the status is judged.
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t more = std::min<std::size_t>(in.size() - fed, std::numeric_limits<uInt>::max());
      z.next_in = const_cast<Bytef*>(in.data() + fed);
      z.avail_in = uInt(more);
      fed += more;
      continue;
    }
    // Z_BUF_ERROR with all input used means the stream stopped before its final block.
    if (status == Z_BUF_ERROR && z.avail_in == 0) return "the deflated data set ends early";
    if (status != Z_OK && status != Z_BUF_ERROR) return "damaged deflated data set";
  }
}

}  // namespace lumastamp::formats::dicom::detail
