#include "formats/tiff/fax.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "formats/tiff/tiff_layout.h"

namespace lumastamp::formats::tiff::fax {

namespace {

struct RunCode {
  int run;
  std::string_view bits;
};

// Run-length codes of ITU-T T.4, terminating codes then make-up codes.
constexpr RunCode kWhiteCodes[] = {
    {0, "00110101"}, {1, "000111"}, {2, "0111"}, {3, "1000"}, {4, "1011"}, {5, "1100"}, {6, "1110"},
    {7, "1111"}, {8, "10011"}, {9, "10100"}, {10, "00111"}, {11, "01000"}, {12, "001000"}, {13, "000011"},
    {14, "110100"}, {15, "110101"}, {16, "101010"}, {17, "101011"}, {18, "0100111"}, {19, "0001100"},
    {20, "0001000"}, {21, "0010111"}, {22, "0000011"}, {23, "0000100"}, {24, "0101000"}, {25, "0101011"},
    {26, "0010011"}, {27, "0100100"}, {28, "0011000"}, {29, "00000010"}, {30, "00000011"}, {31, "00011010"},
    {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"}, {36, "00010101"}, {37, "00010110"},
    {38, "00010111"}, {39, "00101000"}, {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"},
    {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"}, {55, "01011000"},
    {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"}, {60, "01001011"}, {61, "00110010"},
    {62, "00110011"}, {63, "00110100"},
    {64, "11011"}, {128, "10010"}, {192, "010111"}, {256, "0110111"}, {320, "00110110"}, {384, "00110111"},
    {448, "01100100"}, {512, "01100101"}, {576, "01101000"}, {640, "01100111"}, {704, "011001100"},
    {768, "011001101"}, {832, "011010010"}, {896, "011010011"}, {960, "011010100"}, {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"},
    {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"},
};
constexpr RunCode kBlackCodes[] = {
    {0, "0000110111"}, {1, "010"}, {2, "11"}, {3, "10"}, {4, "011"}, {5, "0011"}, {6, "0010"}, {7, "00011"},
    {8, "000101"}, {9, "000100"}, {10, "0000100"}, {11, "0000101"}, {12, "0000111"}, {13, "00000100"},
    {14, "00000111"}, {15, "000011000"}, {16, "0000010111"}, {17, "0000011000"}, {18, "0000001000"},
    {19, "00001100111"}, {20, "00001101000"}, {21, "00001101100"}, {22, "00000110111"}, {23, "00000101000"},
    {24, "00000010111"}, {25, "00000011000"}, {26, "000011001010"}, {27, "000011001011"}, {28, "000011001100"},
    {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"}, {32, "000001101010"}, {33, "000001101011"},
    {34, "000011010010"}, {35, "000011010011"}, {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"},
    {39, "000011010111"}, {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"}, {48, "000001100100"},
    {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"}, {52, "000000100100"}, {53, "000000110111"},
    {54, "000000111000"}, {55, "000000100111"}, {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"},
    {59, "000000101011"}, {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
    {64, "0000001111"}, {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};
// Make-up codes beyond 1728, the same for both colours.
constexpr RunCode kExtendedCodes[] = {
    {1792, "00000001000"}, {1856, "00000001100"}, {1920, "00000001101"}, {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};
constexpr std::string_view kEol = "000000000001";
constexpr int kEolRun = -2;

constexpr int kPeekBits = 13;

struct Decoded {
  std::int16_t run = 0;
  std::uint8_t length = 0;  // 0: no code starts with these bits
};

struct Bits {
  std::uint32_t value = 0;
  int length = 0;
};

Bits ToBits(std::string_view text) {
  Bits b;
  for (char c : text) b.value = (b.value << 1) | std::uint32_t(c == '1');
  b.length = int(text.size());
  return b;
}

// Lookup by the next 13 bits: every value that starts with a code names it.
class RunTable {
 public:
  explicit RunTable(bool black) {
    for (const RunCode& c : black ? std::span<const RunCode>(kBlackCodes) : std::span<const RunCode>(kWhiteCodes))
      Add(c.run, c.bits);
    for (const RunCode& c : kExtendedCodes) Add(c.run, c.bits);
    Add(kEolRun, kEol);
  }
  const Decoded& Find(std::uint32_t peek) const { return entries_[peek]; }

 private:
  void Add(int run, std::string_view text) {
    const Bits b = ToBits(text);
    const int free = kPeekBits - b.length;
    for (std::uint32_t tail = 0; tail < (1u << free); ++tail)
      entries_[(b.value << free) | tail] = Decoded{std::int16_t(run), std::uint8_t(b.length)};
  }
  std::array<Decoded, 1 << kPeekBits> entries_{};
};

const RunTable& Table(bool black) {
  static const RunTable white(false), blackTable(true);
  return black ? blackTable : white;
}

// Encoder side: code for a run value, by colour.
Bits RunBits(int run, bool black) {
  static const auto build = [](bool b) {
    std::array<Bits, 2561> table{};
    for (const RunCode& c : b ? std::span<const RunCode>(kBlackCodes) : std::span<const RunCode>(kWhiteCodes))
      table[std::size_t(c.run)] = ToBits(c.bits);
    for (const RunCode& c : kExtendedCodes) table[std::size_t(c.run)] = ToBits(c.bits);
    return table;
  };
  static const std::array<Bits, 2561> white = build(false), blackTable = build(true);
  return (black ? blackTable : white)[std::size_t(run)];
}

// Two-dimensional mode codes, found by the next 7 bits.
enum class Mode : std::uint8_t { None, Pass, Horizontal, V0, VR1, VR2, VR3, VL1, VL2, VL3, Extension };
struct ModeCode {
  Mode mode;
  std::string_view bits;
  int offset;
};
constexpr ModeCode kModes[] = {
    {Mode::V0, "1", 0},        {Mode::VR1, "011", 1},      {Mode::VL1, "010", -1},   {Mode::Horizontal, "001", 0},
    {Mode::Pass, "0001", 0},   {Mode::VR2, "000011", 2},   {Mode::VL2, "000010", -2}, {Mode::VR3, "0000011", 3},
    {Mode::VL3, "0000010", -3}, {Mode::Extension, "0000001", 0},
};
struct ModeEntry {
  Mode mode = Mode::None;
  std::uint8_t length = 0;
  std::int8_t offset = 0;
};
const std::array<ModeEntry, 128>& ModeTable() {
  static const std::array<ModeEntry, 128> table = [] {
    std::array<ModeEntry, 128> t{};
    for (const ModeCode& m : kModes) {
      const Bits b = ToBits(m.bits);
      const int free = 7 - b.length;
      for (std::uint32_t tail = 0; tail < (1u << free); ++tail)
        t[(b.value << free) | tail] = ModeEntry{m.mode, std::uint8_t(b.length), std::int8_t(m.offset)};
    }
    return t;
  }();
  return table;
}
Bits ModeBits(Mode mode) {
  for (const ModeCode& m : kModes)
    if (m.mode == mode) return ToBits(m.bits);
  return {};
}

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size, int fillOrder, std::uint64_t pos)
      : data_(data), size_(size), reversed_(fillOrder == 2), pos_(pos) {}
  std::uint64_t Position() const { return pos_; }
  std::uint64_t Left() const { return std::uint64_t(size_) * 8 > pos_ ? std::uint64_t(size_) * 8 - pos_ : 0; }
  // The next n (<= 24) bits; bits past the end read as 0.
  std::uint32_t Peek(int n) const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint32_t word = 0;
    for (std::uint64_t i = 0; i < 4; ++i) {
      std::uint8_t b = byte + i < size_ ? data_[byte + i] : 0;
      if (reversed_) b = detail::kBitReverse[b];
      word = (word << 8) | b;
    }
    return (word << (pos_ & 7)) >> (32 - n);
  }
  void Skip(int n) { pos_ += std::uint64_t(n); }
  bool Bit(std::uint64_t p) const {
    std::uint8_t b = data_[p >> 3];
    if (reversed_) b = detail::kBitReverse[b];
    return (b >> (7 - (p & 7))) & 1;
  }
  void Seek(std::uint64_t pos) { pos_ = pos; }
  // The searches for an end-of-line look this many bits ahead at most, so
  // that damaged data searched row after row costs no more than decoding.
  void LimitSearch(std::uint64_t bits) { searchLimit_ = bits; }
  // Moves to the next end-of-line code (eleven zeros and a one, after any
  // fill zeros), leaving it to be read; false, not moving, when none follows.
  bool FindEndOfLine() {
    std::uint64_t zeros = 0;
    for (std::uint64_t p = pos_, end = SearchEnd(); p < end; ++p) {
      if (!Bit(p)) {
        ++zeros;
        continue;
      }
      if (zeros >= 11) {
        pos_ = p - 11;
        return true;
      }
      zeros = 0;
    }
    return false;
  }
  // Whether an end-of-line code (after any fill zeros) comes next.
  bool AtEndOfLine() const {
    std::uint64_t zeros = 0;
    for (std::uint64_t p = pos_, end = SearchEnd(); p < end; ++p, ++zeros)
      if (Bit(p)) return zeros >= 11;
    return false;
  }
  // Skips zero bits and the one bit after them; false when none follows.
  bool SkipZerosAndOne() {
    while (Left() > 0) {
      const bool one = Peek(1) != 0;
      Skip(1);
      if (one) return true;
    }
    return false;
  }

 private:
  std::uint64_t SearchEnd() const {
    const std::uint64_t end = std::uint64_t(size_) * 8;
    // A row that ran past the data (whose missing bits read as zeros)
    // leaves nothing to search.
    if (pos_ >= end) return pos_;
    return end - pos_ > searchLimit_ ? pos_ + searchLimit_ : end;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  bool reversed_;
  std::uint64_t pos_;
  std::uint64_t searchLimit_ = UINT64_MAX;
};

// Far more bits than any one row's codes take.
std::uint64_t SearchLimit(int width) { return 32 * std::uint64_t(std::max(width, 0)) + 4096; }

void ClearRun(std::uint8_t* row, int from, int to) {
  while (from < to && (from & 7) != 0) {
    row[from >> 3] &= std::uint8_t(~(0x80 >> (from & 7)));
    ++from;
  }
  if (to - from >= 8) {
    std::memset(row + (from >> 3), 0, std::size_t((to - from) >> 3));
    from += (to - from) & ~7;
  }
  for (; from < to; ++from) row[from >> 3] &= std::uint8_t(~(0x80 >> (from & 7)));
}

void FillWhite(std::uint8_t* row, int width) { std::memset(row, 0xFF, std::size_t((width + 7) / 8)); }

// Positions where the colour changes, starting from white; black pixels are
// the set bits when `setIsBlack`, else the clear bits. Three entries equal
// to the width close the list so that lookups past the end land on it.
std::vector<int> Changes(const std::uint8_t* row, int width, bool setIsBlack) {
  std::vector<int> changes;
  bool black = false;
  const std::uint8_t whiteByte = setIsBlack ? 0x00 : 0xFF;
  for (int x = 0; x < width;) {
    if ((x & 7) == 0 && x + 8 <= width) {
      const std::uint8_t b = row[x >> 3];
      if (b == (black ? std::uint8_t(~whiteByte) : whiteByte)) {
        x += 8;
        continue;
      }
    }
    const bool set = (row[x >> 3] & (0x80 >> (x & 7))) != 0;
    if (set == setIsBlack ? !black : black) {
      changes.push_back(x);
      black = !black;
    }
    ++x;
  }
  changes.insert(changes.end(), 3, width);
  return changes;
}

// b1: the first change after a0 (at or after it on the first step) whose new
// colour is the opposite of `black`; b2 the change after it.
std::pair<int, int> FindB1B2(const std::vector<int>& changes, int a0, bool start, bool black) {
  auto it = start ? std::lower_bound(changes.begin(), changes.end() - 3, a0)
                  : std::upper_bound(changes.begin(), changes.end() - 3, a0);
  std::size_t i = std::size_t(it - changes.begin());
  // Even entries turn black, odd ones white.
  if ((i % 2 == 1) != black) ++i;
  return {changes[i], changes[i + 1]};
}

// One run of a colour: make-up codes summed up to the terminating code.
// Negative: an end-of-line (-2) or no code before the data ran out (-1).
int ReadRun(BitReader& in, bool black) {
  int total = 0;
  while (in.Left() > 0) {
    const Decoded& d = Table(black).Find(in.Peek(kPeekBits));
    if (d.length == 0 || d.length > in.Left()) {
      if (d.length > in.Left()) return -1;
      in.Skip(1);
      continue;
    }
    in.Skip(d.length);
    if (d.run == kEolRun) return kEolRun;
    total += d.run;
    if (d.run < 64) return total;
  }
  return -1;
}

// A damaged row keeps the pixels decoded before the damage; the rest stays
// white. With `resync`, reading then moves to the next end-of-line code,
// where the next row starts; without one ahead it goes on bit by bit.
RowStatus Damaged(BitReader& in, bool resync) {
  if (!resync || !in.FindEndOfLine()) in.Skip(1);
  return RowStatus::Damaged;
}

// Rows that start with an end-of-line code: a row that ended before its
// data did (damage that made its runs long) leaves the reader inside it,
// so reading moves on to the end-of-line where the next row starts.
bool SyncToEndOfLine(BitReader& in) { return !in.AtEndOfLine() && in.FindEndOfLine(); }

RowStatus DecodeOneD(std::uint8_t* row, BitReader& in, int width, bool resync) {
  FillWhite(row, width);
  bool black = false;
  bool decodedAny = false;
  bool makeupPending = false;
  bool damaged = false;
  int a = 0;
  while ((a < width || makeupPending) && in.Left() > 0) {
    const Decoded& d = Table(black).Find(in.Peek(kPeekBits));
    if (d.length == 0) {
      // Zeros are fill before an end-of-line; anything else fits no code.
      if (in.Peek(12) != 0) {
        damaged = true;
        if (resync && in.FindEndOfLine()) return RowStatus::Damaged;
      }
      in.Skip(1);
      continue;
    }
    if (d.length > in.Left()) break;
    if (d.run == kEolRun) {
      if (!decodedAny) {
        in.Skip(d.length);
        continue;
      }
      // The row ends before its width: the end-of-line is the next row's.
      if (resync) return RowStatus::Damaged;
      in.Skip(d.length);
      if (black) ClearRun(row, a, width);
      return RowStatus::Damaged;
    }
    if (a + d.run > width) {
      damaged = true;
      if (resync && in.FindEndOfLine()) return RowStatus::Damaged;
    }
    in.Skip(d.length);
    decodedAny = true;
    if (black) ClearRun(row, a, std::min(width, a + d.run));
    a = std::min(width, a + d.run);
    makeupPending = d.run >= 64;
    if (!makeupPending) black = !black;
  }
  if (damaged) return RowStatus::Damaged;
  return a < width ? RowStatus::Short : RowStatus::Whole;
}

// Uncompressed mode: the pixels stay white; only the position moves.
// Returns false when the data ends inside it.
bool SkipUncompressed(BitReader& in, int& a0, bool& black, int width) {
  while (in.Left() > 0) {
    int zeros = 0;
    while (zeros < 11 && in.Left() > 0 && in.Peek(1) == 0) {
      in.Skip(1);
      ++zeros;
    }
    if (in.Left() == 0 || in.Peek(1) == 0) return false;
    in.Skip(1);
    if (zeros <= 4) {
      a0 = std::min(width, a0 + zeros + 1);
    } else if (zeros == 5) {
      a0 = std::min(width, a0 + 5);
    } else {
      a0 = std::min(width, a0 + zeros - 6);
      if (in.Left() == 0) return false;
      black = in.Peek(1) != 0;
      in.Skip(1);
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t DecodeModifiedHuffmanRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, int fillOrder,
                                     int width) {
  BitReader in(data, size, fillOrder, 0);
  DecodeOneD(row, in, width, false);
  return std::size_t(std::min<std::uint64_t>((in.Position() + 7) / 8, size));
}

bool StartsWithEndOfLine(const std::uint8_t* data, std::size_t size, int fillOrder) {
  BitReader in(data, size, fillOrder, 0);
  in.LimitSearch(4096);
  return in.AtEndOfLine();
}

std::uint64_t DecodeGroup3OneDRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, int fillOrder,
                                  std::uint64_t bitPos, int width, RowStatus* status, bool rowsStartWithEol) {
  BitReader in(data, size, fillOrder, bitPos);
  in.LimitSearch(SearchLimit(width));
  const bool synced = rowsStartWithEol && SyncToEndOfLine(in);
  RowStatus result = DecodeOneD(row, in, width, true);
  if (synced) result = RowStatus::Damaged;
  if (status) *status = result;
  return in.Position();
}

std::uint64_t DecodeTwoDRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, bool eolAware,
                            int fillOrder, std::uint64_t bitPos, std::vector<std::uint8_t>& reference, int width,
                            RowStatus* status, bool rowsStartWithEol) {
  RowStatus result = RowStatus::Whole;
  const std::size_t rowBytes = std::size_t((width + 7) / 8);
  if (reference.size() != rowBytes) reference.assign(rowBytes, 0xFF);
  BitReader in(data, size, fillOrder, bitPos);
  in.LimitSearch(SearchLimit(width));
  if (rowsStartWithEol && SyncToEndOfLine(in)) result = RowStatus::Damaged;
  FillWhite(row, width);
  const std::vector<int> changes = Changes(reference.data(), width, false);
  const auto& modes = ModeTable();
  int a0 = 0;
  bool start = true;
  bool black = false;
  const auto damaged = [&] {
    result = Damaged(in, eolAware);
    a0 = width;
  };
  // Without end-of-line codes there is nowhere to resume: the row is cut
  // at the bad code, and only reported.
  const auto spoilt = [&] {
    if (result == RowStatus::Whole) result = RowStatus::Damaged;
  };
  while (a0 < width && in.Left() > 0) {
    const ModeEntry& m = modes[in.Peek(7)];
    if (m.mode == Mode::None || (m.length > in.Left())) {
      // Zero fill up to an end-of-line, or a stray bit.
      if (!eolAware && in.Peek(12) != 1) {
        if (m.mode == Mode::None) spoilt();
        in.Skip(1);
        continue;
      }
      // Seven to ten zeros and a one are no code: damage.
      if (eolAware && in.Peek(12) > 1) {
        damaged();
        break;
      }
      if (eolAware && !start) {
        // An end-of-line inside the row: the row was damaged, and the
        // end-of-line starts the next one.
        result = RowStatus::Damaged;
        break;
      }
      if (!in.SkipZerosAndOne()) break;
      if (start && eolAware) {
        if (in.Left() == 0) break;
        const bool oneD = in.Peek(1) != 0;
        in.Skip(1);
        if (oneD) {
          result = DecodeOneD(row, in, width, true);
          a0 = width;
          break;
        }
        continue;
      }
      if (black) ClearRun(row, a0, width);
      break;
    }
    in.Skip(m.length);
    const auto [b1, b2] = FindB1B2(changes, a0, start, black);
    switch (m.mode) {
      case Mode::Pass:
        if (black) ClearRun(row, a0, b2);
        a0 = b2;
        break;
      case Mode::Horizontal: {
        const std::uint64_t before = in.Position();
        const int run1 = ReadRun(in, black);
        const int run2 = run1 < 0 ? -1 : ReadRun(in, !black);
        if (eolAware && (run1 == kEolRun || run2 == kEolRun || (run1 >= 0 && run2 >= 0 && a0 + run1 + run2 > width))) {
          in.Seek(before);
          damaged();
          break;
        }
        if (run1 < 0 || run2 < 0 || a0 + run1 + run2 > width) spoilt();
        if (run1 < 0 || run2 < 0) {
          a0 = width;
          break;
        }
        const int a1 = std::min(width, a0 + run1);
        const int a2 = std::min(width, a1 + run2);
        ClearRun(row, black ? a0 : a1, black ? a1 : a2);
        a0 = a2;
        break;
      }
      case Mode::Extension: {
        const std::uint32_t kind = in.Peek(3);
        in.Skip(3);
        if (kind != 7 || !SkipUncompressed(in, a0, black, width)) {
          if (eolAware) damaged();
          else spoilt();
          a0 = width;
        }
        break;
      }
      default: {
        const int a1 = std::min(width, b1 + m.offset);
        if (a1 < a0) {
          // A run cannot end behind where it started: a damaged row.
          if (eolAware) damaged();
          else spoilt();
          a0 = width;
          break;
        }
        if (black) ClearRun(row, a0, a1);
        a0 = a1;
        black = !black;
        break;
      }
    }
    start = false;
  }
  if (result == RowStatus::Whole && a0 < width) result = RowStatus::Short;
  if (status) *status = result;
  std::memcpy(reference.data(), row, rowBytes);
  return in.Position();
}

FaxEncoder::FaxEncoder(FaxKind kind, int width, image::Stream& out, int fillOrder)
    : kind_(kind), width_(width), out_(out), reversed_(fillOrder == 2) {
  reference_.assign(3, width);  // an all-white row
}

void FaxEncoder::PutBits(std::uint32_t code, int length) {
  for (int i = length - 1; i >= 0; --i) {
    accumulator_ = (accumulator_ << 1) | ((code >> i) & 1);
    if (++bits_ == 8) {
      const auto byte = std::uint8_t(accumulator_);
      pending_.push_back(reversed_ ? detail::kBitReverse[byte] : byte);
      accumulator_ = 0;
      bits_ = 0;
    }
  }
  if (pending_.size() >= 4096) Flush();
}

void FaxEncoder::Flush() {
  if (!pending_.empty() && !out_.WriteAll(pending_.data(), pending_.size())) failed_ = true;
  pending_.clear();
}

void FaxEncoder::PadToByte() {
  if (bits_ > 0) PutBits(0, 8 - bits_);
}

void FaxEncoder::PutRun(int run, bool black) {
  while (run > 2560) {
    const Bits b = RunBits(2560, black);
    PutBits(b.value, b.length);
    run -= 2560;
  }
  if (run >= 64) {
    const Bits b = RunBits(run / 64 * 64, black);
    PutBits(b.value, b.length);
    run %= 64;
  }
  const Bits b = RunBits(run, black);
  PutBits(b.value, b.length);
}

void FaxEncoder::EncodeOneD(const std::vector<int>& changes) {
  int a0 = 0;
  bool black = false;
  for (std::size_t i = 0; a0 < width_ || i == 0; ++i) {
    const int a1 = changes[std::min(i, changes.size() - 1)];
    PutRun(a1 - a0, black);
    a0 = a1;
    black = !black;
  }
}

void FaxEncoder::EncodeTwoD(const std::vector<int>& changes) {
  int a0 = 0;
  bool start = true;
  bool black = false;
  while (a0 < width_) {
    // a1: the next change on this row after a0.
    const auto it = start ? std::lower_bound(changes.begin(), changes.end() - 3, a0)
                          : std::upper_bound(changes.begin(), changes.end() - 3, a0);
    const std::size_t i1 = std::size_t(it - changes.begin());
    const int a1 = changes[i1];
    const auto [b1, b2] = FindB1B2(reference_, a0, start, black);
    if (b2 < a1) {
      const Bits p = ModeBits(Mode::Pass);
      PutBits(p.value, p.length);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      static constexpr Mode kVertical[] = {Mode::VL3, Mode::VL2, Mode::VL1, Mode::V0, Mode::VR1, Mode::VR2, Mode::VR3};
      const Bits v = ModeBits(kVertical[a1 - b1 + 3]);
      PutBits(v.value, v.length);
      a0 = a1;
      black = !black;
    } else {
      const int a2 = changes[std::min(i1 + 1, changes.size() - 1)];
      const Bits h = ModeBits(Mode::Horizontal);
      PutBits(h.value, h.length);
      PutRun(a1 - a0, black);
      PutRun(a2 - a1, !black);
      a0 = a2;
    }
    start = false;
  }
}

void FaxEncoder::EncodeRow(const std::uint8_t* row) {
  std::vector<int> changes = Changes(row, width_, true);
  const Bits eol = ToBits(kEol);
  switch (kind_) {
    case FaxKind::ModifiedHuffman:
      EncodeOneD(changes);
      PadToByte();
      break;
    case FaxKind::Group3OneD:
      PutBits(eol.value, eol.length);
      EncodeOneD(changes);
      break;
    case FaxKind::Group3TwoD:
      PutBits(eol.value, eol.length);
      PutBits(firstRow_ ? 1 : 0, 1);
      if (firstRow_) EncodeOneD(changes);
      else EncodeTwoD(changes);
      break;
    case FaxKind::Group4: EncodeTwoD(changes); break;
  }
  reference_ = std::move(changes);
  firstRow_ = false;
}

void FaxEncoder::Finish() {
  const Bits eol = ToBits(kEol);
  if (kind_ == FaxKind::Group3TwoD) PutBits(eol.value, eol.length);
  if (kind_ == FaxKind::Group4) {
    PutBits(eol.value, eol.length);
    PutBits(eol.value, eol.length);
  }
  PadToByte();
  Flush();
}

}  // namespace lumastamp::formats::tiff::fax
