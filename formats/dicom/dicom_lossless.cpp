// Lossless JPEG (the predictive, Huffman-coded process) for DICOM pixel
// data. libjpeg here does not decode it, so the reader carries its own.
// Every table id, code count, symbol and selector is checked before use: the
// tables are fixed arrays and the data is untrusted.
#include <array>
#include <string>

#include "formats/dicom/dicom_layout.h"

namespace lumastamp::formats::dicom::detail {

namespace {

// ParseTables and ParseScan reject table ids and selectors of this value or above, so every index
// into tables_ stays inside its four entries.
constexpr int kMaxTables = 4;
// ParseTables caps the summed code counts at this, so the symbols of one table always fit the
// symbols array.
constexpr int kMaxCodes = 17;   // categories 0..16
// Largest category a symbol may name: categories below 16 read that many extra bits in Difference,
// and 16 reads none.
constexpr int kMaxSymbol = 16;

// Decoding tables for one canonical Huffman code, indexed directly by code length 1..16, so entry
// 0 stays unused.
struct HuffmanTable {
  bool defined = false;
  std::array<int, 17> maxCode{};  // by code length 1..16; -1: no code of that length
  // minCode and firstIndex are written only for lengths that have codes. For the other lengths
  // maxCode is -1, which stops DecodeCategory from reading stale values left by an earlier table
  // with the same id.
  std::array<int, 17> minCode{};
  std::array<int, 17> firstIndex{};
  // Symbols in the order the segment lists them; the symbol for a code is at firstIndex[length] +
  // code - minCode[length].
  std::array<std::uint8_t, kMaxCodes> symbols{};
};

// Canonical codes from the counts per length; false when they do not fit.
bool BuildTable(const std::uint8_t* counts, const std::uint8_t* symbols, int symbolCount, HuffmanTable& table) {
  // code is the next canonical code at the current length, and index counts the symbols handed out
  // so far.
  int code = 0;
  int index = 0;
  for (int length = 1; length <= 16; ++length) {
    const int n = counts[length - 1];
    if (n == 0) {
      table.maxCode[length] = -1;
    } else {
      table.firstIndex[length] = index;
      table.minCode[length] = code;
      code += n;
      index += n;
      table.maxCode[length] = code - 1;
      // The last code of a length must fit in that many bits. Example: three codes of length 1
      // leave code at 3, so the last code is 2, which is not below 1 << 1, and the table is
      // refused.
      if (code - 1 >= (1 << length)) return false;
    }
    // Codes of the next length continue from here with one more bit. Example: one code of length 1
    // (0) leaves code at 1, shifted to 2, so the first code of length 2 is binary 10.
    code <<= 1;
  }
  // ParseTables has already checked that symbolCount is at most kMaxCodes, so the copy stays
  // inside symbols.
  for (int i = 0; i < symbolCount; ++i) table.symbols[std::size_t(i)] = symbols[i];
  table.defined = true;
  return true;
}

// Entropy-coded bytes with stuffing removed. Past a marker or the end it
// yields zero bits and remembers that it had to.
class BitReader {
 public:
  // start is the offset of the first byte after the SOS segment.
  BitReader(std::span<const std::uint8_t> data, std::size_t start) : data_(data), pos_(start) {}

  // Bits come out most significant first. A new byte is fetched only when the current one is used
  // up, so nothing is read ahead of the decoder.
  int Bit() {
    if (bitsLeft_ == 0) Fill();
    --bitsLeft_;
    return (current_ >> bitsLeft_) & 1;
  }
  // Builds the value most significant bit first; for example, bits 1, 0, 1 with n 3 give 5.
  int Bits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) value = (value << 1) | Bit();
    return value;
  }
  // Drops the rest of the byte and steps over a restart marker.
  void Restart() {
    // With bitsLeft_ at zero the next Bit fetches a fresh byte, which drops the padding at the end
    // of the interval. Clearing atMarker_ lets Fill read past the marker again. starved_ is not
    // cleared, so one shortfall marks the whole picture truncated.
    bitsLeft_ = 0;
    atMarker_ = false;
    while (pos_ < data_.size() && data_[pos_] == 0xFF) ++pos_;
    // Only RST0..RST7 are stepped over. Any other byte is left for Fill, which reads it as data or
    // stops at it.
    if (pos_ < data_.size() && data_[pos_] >= 0xD0 && data_[pos_] <= 0xD7) ++pos_;
  }
  // True once any Fill found either the end of the data or a marker where data should be.
  bool Starved() const { return starved_; }

 private:
  // Past the end or at a marker, the byte reads as eight zero bits and pos_ stays where it is.
  // Later calls therefore keep yielding zeros without moving until Restart.
  void Fill() {
    bitsLeft_ = 8;
    current_ = 0;
    if (atMarker_ || pos_ >= data_.size()) {
      starved_ = true;
      return;
    }
    const std::uint8_t byte = data_[pos_];
    if (byte != 0xFF) {
      ++pos_;
      current_ = byte;
      return;
    }
    // 0xFF followed by 0x00 is a stuffed data byte 0xFF, and both bytes are consumed.
    if (pos_ + 1 < data_.size() && data_[pos_ + 1] == 0x00) {
      pos_ += 2;
      current_ = 0xFF;
      return;
    }
    atMarker_ = true;  // a marker: the caller decides what it means
    starved_ = true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_;
  int current_ = 0;
  int bitsLeft_ = 0;
  bool atMarker_ = false;
  bool starved_ = false;
};

// Fields of the SOF3 segment. A components value of 0 means no frame has been seen yet, which
// ParseScan checks.
struct Frame {
  int precision = 0;
  int width = 0;
  int height = 0;
  int components = 0;
  // Component ids in frame order; ParseScan requires the scan to list the same ids in the same
  // order.
  std::array<int, 4> ids{};
};

struct Scan {
  // DC table selector of each component, each one below kMaxTables.
  std::array<int, 4> tables{};
  // The predictor comes from the scan's start-of-spectral-selection byte, and pointTransform from
  // the low nibble of its last byte.
  int predictor = 0;
  int pointTransform = 0;
};

// Walks the markers of one JPEG stream, collecting the frame, the tables and the restart interval,
// then decodes the first scan into picture_.
class LosslessDecoder {
 public:
  // maxSamples bounds width x height x components in ParseFrame, before any buffer is sized.
  LosslessDecoder(std::span<const std::uint8_t> data, LosslessPicture& picture, std::uint64_t maxSamples)
      : data_(data), picture_(picture), maxSamples_(maxSamples) {}

  // Returns an empty string on success and a message otherwise; picture_ is filled only once a
  // scan is reached and its tables are found.
  std::string Run() {
    // Needs at least the SOI marker plus two more bytes before the marker walk starts.
    if (data_.size() < 4 || data_[0] != 0xFF || data_[1] != 0xD8) return "no JPEG start of image";
    std::size_t pos = 2;
    while (true) {
      while (pos < data_.size() && data_[pos] != 0xFF) ++pos;  // tolerate junk between segments
      while (pos < data_.size() && data_[pos] == 0xFF) ++pos;
      if (pos >= data_.size()) return "JPEG data ends before its scan";
      const int marker = data_[pos++];
      if (marker == 0xD9) return "JPEG data holds no scan";
      // TEM and RST0..RST7 stand alone and have no length field.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
      if (pos + 2 > data_.size()) return "JPEG segment header cut off";
      // The length counts its own two bytes, so the body is length - 2 bytes long and starts right
      // after them.
      const std::size_t length = std::size_t(data_[pos] << 8 | data_[pos + 1]);
      if (length < 2 || pos + length > data_.size()) return "JPEG segment runs past the data";
      const std::span<const std::uint8_t> body = data_.subspan(pos + 2, length - 2);
      pos += length;
      std::string error;
      // Only SOF3 is taken as a frame. The check below rejects the other markers 0xC0..0xCF but
      // lets DHT (0xC4), JPG (0xC8) and DAC (0xCC) through, because their codes lie among the SOF
      // markers.
      if (marker == 0xC3) {
        error = ParseFrame(body);
      } else if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // Example: a baseline SOF0 is reported as "SOF marker 0".
        return "not a lossless JPEG process (SOF marker " + std::to_string(marker - 0xC0) + ")";
      } else if (marker == 0xC4) {
        error = ParseTables(body);
      } else if (marker == 0xDD) {
        if (body.size() < 2) return "DRI segment too short";
        restartInterval_ = body[0] << 8 | body[1];
      } else if (marker == 0xDA) {
        error = ParseScan(body);
        if (error.empty()) error = Decode(pos);
        return error;
      }
      // Any other marker, such as APPn, COM or DQT, is stepped over by its length.
      if (!error.empty()) return error;
    }
  }

 private:
  std::string ParseFrame(std::span<const std::uint8_t> body) {
    // The first six bytes are precision, height, width and component count, followed by three
    // bytes per component.
    if (body.size() < 6) return "SOF3 segment too short";
    frame_.precision = body[0];
    frame_.height = body[1] << 8 | body[2];
    frame_.width = body[3] << 8 | body[4];
    frame_.components = body[5];
    // Keeping precision within 2..16 keeps the shifts in Decode in range: the initial prediction
    // and the final mask.
    if (frame_.precision < 2 || frame_.precision > 16) return "lossless precision out of range";
    if (frame_.width < 1 || frame_.height < 1) return "lossless picture of zero size";
    if (frame_.components < 1 || frame_.components > 4) return "lossless component count out of range";
    if (body.size() < 6 + std::size_t(frame_.components) * 3) return "SOF3 segment too short";
    for (int c = 0; c < frame_.components; ++c) {
      frame_.ids[std::size_t(c)] = body[6 + std::size_t(c) * 3];
      // Sampling factors must be 1x1 (0x11), because the interleaved decode gives every component
      // one sample per pixel.
      if (body[7 + std::size_t(c) * 3] != 0x11) return "subsampled lossless components are not supported";
    }
    // The product is taken in 64 bits because 65535 x 65535 x 4 overflows 32 bits.
    const std::uint64_t samples =
        std::uint64_t(frame_.width) * std::uint64_t(frame_.height) * std::uint64_t(frame_.components);
    if (samples > maxSamples_) return "lossless picture too large";
    return {};
  }

  // A DHT segment may hold several tables back to back, and each is built in turn. A later table
  // with the same id replaces the earlier one.
  std::string ParseTables(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos < body.size()) {
      if (pos + 17 > body.size()) return "DHT segment too short";
      // Only class 0 (DC) tables are accepted; no AC table is ever used here.
      const int tableClass = body[pos] >> 4;
      const int id = body[pos] & 0x0F;
      if (tableClass != 0 || id >= kMaxTables) return "Huffman table id out of range";
      const std::uint8_t* counts = &body[pos + 1];
      int total = 0;
      for (int i = 0; i < 16; ++i) total += counts[i];
      // Categories run from 0 to 16, so more than 17 codes would not fit the symbols array.
      if (total > kMaxCodes) return "Huffman table with more than 17 codes";
      pos += 17;
      // The 16 counts were read only after the 17-byte check above. The symbols need total more
      // bytes.
      if (pos + std::size_t(total) > body.size()) return "DHT segment too short";
      for (int i = 0; i < total; ++i)
        if (body[pos + std::size_t(i)] > kMaxSymbol) return "Huffman symbol above 16";
      if (!BuildTable(counts, &body[pos], total, tables_[std::size_t(id)])) return "Huffman code lengths overflow";
      pos += std::size_t(total);
    }
    return {};
  }

  std::string ParseScan(std::span<const std::uint8_t> body) {
    // The scan is checked against the frame's count, ids and precision, so SOF3 must come first.
    if (frame_.components == 0) return "scan before SOF3";
    if (body.empty()) return "SOS segment too short";
    const int count = body[0];
    // All components must be in one interleaved scan.
    if (count != frame_.components) return "lossless scans of single components are not supported";
    // One count byte, two bytes per component, and three trailing bytes: predictor, end of
    // spectral selection, and Ah/Al.
    if (body.size() < 1 + std::size_t(count) * 2 + 3) return "SOS segment too short";
    for (int c = 0; c < count; ++c) {
      const int id = body[1 + std::size_t(c) * 2];
      const int dc = body[2 + std::size_t(c) * 2] >> 4;
      const int ac = body[2 + std::size_t(c) * 2] & 0x0F;
      if (id != frame_.ids[std::size_t(c)]) return "scan components differ from the frame's";
      // The AC selector is range-checked but not otherwise used.
      if (dc >= kMaxTables || ac >= kMaxTables) return "Huffman table selector out of range";
      scan_.tables[std::size_t(c)] = dc;
    }
    const std::size_t tail = 1 + std::size_t(count) * 2;
    scan_.predictor = body[tail];
    // body[tail + 1] is not read; only the low nibble of the last byte is used, as the point
    // transform.
    scan_.pointTransform = body[tail + 2] & 0x0F;
    if (scan_.predictor < 1 || scan_.predictor > 7) return "lossless predictor out of range";
    // Keeping pointTransform below precision keeps the shift for the initial prediction at zero or
    // above. For example, precision 12 allows transforms 0..11.
    if (scan_.pointTransform >= frame_.precision) return "point transform out of range";
    return {};
  }

  // The table a component uses: its own, or the first one defined.
  const HuffmanTable* TableFor(int component) const {
    // A selector whose table was never defined falls back to another table instead of failing. The
    // result is nullptr only when no table was defined at all.
    const HuffmanTable& own = tables_[std::size_t(scan_.tables[std::size_t(component)])];
    if (own.defined) return &own;
    for (const HuffmanTable& table : tables_)
      if (table.defined) return &table;
    return nullptr;
  }

  // Canonical decoding, one bit at a time: at each length, a code not above maxCode is the answer.
  // Example: with code 0 of length 1 and codes 10 and 11 of length 2, bits 1, 1 exceed maxCode[1]
  // = 0, then give 3 at length 2, which is symbol firstIndex 1 + 3 - minCode 2 = 2.
  static int DecodeCategory(BitReader& bits, const HuffmanTable& table) {
    int code = bits.Bit();
    for (int length = 1; length <= 16; ++length) {
      if (table.maxCode[std::size_t(length)] >= 0 && code <= table.maxCode[std::size_t(length)])
        return table.symbols[std::size_t(table.firstIndex[std::size_t(length)] + code -
                                         table.minCode[std::size_t(length)])];
      code = (code << 1) | bits.Bit();
    }
    // No match within 16 bits gives -1, which Decode reports as an invalid code.
    return -1;
  }

  // Category 0 means no change, and 16 is the fixed difference 32768 with no extra bits. Other
  // categories read that many bits, where a leading 0 bit marks a negative value. Example:
  // category 3 with bits 010 (2, below 4) gives 2 - 8 + 1 = -5; bits 101 give 5.
  static int Difference(BitReader& bits, int category) {
    if (category == 0) return 0;
    if (category == 16) return 32768;
    const int value = bits.Bits(category);
    return value < (1 << (category - 1)) ? value - (1 << category) + 1 : value;
  }

  // here points at the current sample in the interleaved buffer, so stepping nc moves one pixel
  // left and width x nc moves one row up. ra is the left neighbour, rb the one above, and rc the
  // one above-left.
  int Predict(const std::uint16_t* here, int x, int y, int firstLine, int nc) const {
    const int ra = x > 0 ? here[-nc] : 0;
    // On the first line of the picture or of a restart interval, only the left neighbour is used.
    // At x 0 on that line, Decode uses the initial value instead of Predict.
    if (y == firstLine) return ra;
    const int rb = here[-std::ptrdiff_t(frame_.width) * nc];
    // The first column of the other lines predicts from above.
    if (x == 0) return rb;
    const int rc = here[-std::ptrdiff_t(frame_.width) * nc - nc];
    switch (scan_.predictor) {
      case 1: return ra;
      case 2: return rb;
      case 3: return rc;
      case 4: return ra + rb - rc;
      case 5: return ra + ((rb - rc) >> 1);
      case 6: return rb + ((ra - rc) >> 1);
      // Predictor 7 averages the left and upper neighbours.
      default: return (ra + rb) / 2;
    }
  }

  std::string Decode(std::size_t start) {
    const int nc = frame_.components;
    std::array<const HuffmanTable*, 4> tables{};
    for (int c = 0; c < nc; ++c) {
      tables[std::size_t(c)] = TableFor(c);
      if (tables[std::size_t(c)] == nullptr) return "lossless JPEG without a Huffman table";
    }
    picture_.width = frame_.width;
    picture_.height = frame_.height;
    picture_.components = nc;
    picture_.precision = frame_.precision;
    // Zero-filled, so samples never reached when the data runs out stay 0.
    picture_.samples.assign(std::size_t(frame_.width) * std::size_t(frame_.height) * std::size_t(nc), 0);

    BitReader bits(data_, start);
    // The prediction at the start of the picture and of each restart interval is half the range
    // left after the point transform. For example, precision 12 with no transform gives 2048.
    const int initial = 1 << (frame_.precision - scan_.pointTransform - 1);
    int firstLine = 0;
    // intervalStart marks the first pixel of an interval. firstLine is the row where that interval
    // began, on which Predict uses only the left neighbour.
    bool intervalStart = true;
    int unitsInInterval = 0;
    std::uint16_t* out = picture_.samples.data();
    for (int y = 0; y < frame_.height; ++y) {
      for (int x = 0; x < frame_.width; ++x, out += nc) {
        // Restart intervals count pixels across row ends. After restartInterval_ pixels, the
        // reader drops to the next byte and steps over the RST marker.
        if (restartInterval_ > 0 && unitsInInterval == restartInterval_) {
          bits.Restart();
          unitsInInterval = 0;
          intervalStart = true;
          firstLine = y;
        }
        for (int c = 0; c < nc; ++c) {
          const int category = DecodeCategory(bits, *tables[std::size_t(c)]);
          if (category < 0) return "invalid Huffman code in lossless JPEG data";
          // Prediction works per component at out + c, from neighbours that were already stored.
          const int prediction = intervalStart ? initial : Predict(out + c, x, y, firstLine, nc);
          // The sum wraps modulo 65536. For example, prediction 65535 plus difference 2 stores 1.
          out[c] = std::uint16_t((prediction + Difference(bits, category)) & 0xFFFF);
        }
        intervalStart = false;
        ++unitsInInterval;
      }
      // Checked once per row. A row that ran out of data is kept, with its tail decoded from zero
      // bits, and decoding stops after it.
      if (bits.Starved()) break;
    }
    // Any shortfall marks the picture truncated, even one that happened in the last row.
    picture_.truncated = bits.Starved();
    const int shift = scan_.pointTransform;
    const std::uint32_t mask = (1u << frame_.precision) - 1;
    // The point transform is undone by shifting left and masking to the precision. For example,
    // precision 8 with transform 2 turns 63 into 252.
    if (shift > 0)
      for (std::uint16_t& sample : picture_.samples) sample = std::uint16_t((std::uint32_t(sample) << shift) & mask);
    return {};
  }

  std::span<const std::uint8_t> data_;
  LosslessPicture& picture_;
  std::uint64_t maxSamples_;
  Frame frame_;
  Scan scan_;
  std::array<HuffmanTable, kMaxTables> tables_{};
  // Pixels per restart interval, taken from DRI; 0 means no restarts.
  int restartInterval_ = 0;
};

}  // namespace

// Decodes one lossless JPEG stream into picture; returns an empty string on success and a message
// otherwise.
std::string DecodeLosslessJpeg(std::span<const std::uint8_t> data, LosslessPicture& picture,
                               std::uint64_t maxSamples) {
  return LosslessDecoder(data, picture, maxSamples).Run();
}

}  // namespace lumastamp::formats::dicom::detail
