// The splice keeps the source's Huffman tables: copied bits must decode with
// the tables the output declares, and the re-coded MCUs then cost about what
// they cost in the source. A table made for the picture may lack a symbol
// the drawing needs; Plan finds that before anything is written.
#include "formats/jpeg/jpeg_splice.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "formats/jpeg/jpeg_bits.h"

namespace lumastamp::formats::jpeg::detail {

namespace {

constexpr int kMaxComponents = 4;
constexpr int kMaxBlocksInMcu = 10;  // as the library: more is not a valid sequential scan
constexpr int kBlockSize = 64;
constexpr std::uint8_t kZeroRun = 0xF0;
constexpr std::uint8_t kEndOfBlock = 0x00;
// Coefficients of the band the splicer holds at once; a larger band goes
// the library's way, which has its own limit.
constexpr std::uint64_t kMaxBandBytes = std::uint64_t(1) << 30;

// Zigzag position -> natural (row-major) position in a block.
constexpr std::array<std::uint8_t, kBlockSize> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int BitLength(int magnitude) { return std::bit_width(unsigned(magnitude)); }

// ---- the headers, parsed by hand: the segments are copied as they are

struct FrameComponent {
  int id = 0, h = 1, v = 1;
};

struct ScanComponent {
  int frame = 0;  // index into the frame's components
  int dcTable = 0, acTable = 0;
};

struct Headers {
  int width = 0, height = 0;
  std::vector<FrameComponent> frame;
  std::vector<ScanComponent> scan;
  HuffmanTableDefinition dc[4], ac[4];
  unsigned restartInterval = 0;
  // Tables, frame header and restart interval in file order, then the scan header.
  std::vector<std::pair<std::size_t, std::size_t>> copied;
  std::size_t dataStart = 0;
};

class HeaderParser {
 public:
  explicit HeaderParser(std::span<const std::uint8_t> file) : file_(file) {}

  bool Parse(Headers& out, std::string& reason) {
    if (file_.size() < 4 || file_[0] != 0xFF || file_[1] != 0xD8) return Why(reason, "no start of image");
    std::size_t p = 2;
    bool sawFrame = false;
    for (;;) {
      if (p >= file_.size() || file_[p] != 0xFF) return Why(reason, "bytes between segments");
      while (p < file_.size() && file_[p] == 0xFF) ++p;
      if (p + 2 >= file_.size()) return Why(reason, "no scan");
      const std::uint8_t code = file_[p];
      const std::size_t start = p - 1;
      const std::size_t length = image::GetU16BE(&file_[p + 1]);
      if (length < 2 || p + 1 + length > file_.size()) return Why(reason, "a segment past the end of the file");
      const std::span<const std::uint8_t> body = file_.subspan(p + 3, length - 2);
      const std::size_t end = p + 1 + length;
      switch (code) {
        case 0xC0:
        case 0xC1:
          if (sawFrame) return Why(reason, "two frame headers");
          if (!ParseFrame(body, out)) return Why(reason, "a frame header it cannot splice");
          sawFrame = true;
          out.copied.emplace_back(start, end);
          break;
        case 0xC4:
          if (!ParseHuffman(body, out)) return Why(reason, "a malformed Huffman table");
          out.copied.emplace_back(start, end);
          break;
        case 0xDB: out.copied.emplace_back(start, end); break;
        case 0xDD:
          if (body.size() != 2) return Why(reason, "a malformed restart interval");
          out.restartInterval = image::GetU16BE(body.data());
          out.copied.emplace_back(start, end);
          break;
        case 0xDA:
          if (!sawFrame || !ParseScan(body, out)) return Why(reason, "a scan it cannot splice");
          out.copied.emplace_back(start, end);
          out.dataStart = end;
          return true;
        default:
          // Application segments and comments are written from the record.
          if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) break;
          // Other frame kinds and arithmetic conditioning; anything else
          // (a marker without a length, one for hierarchical files) is
          // not one to copy either.
          if (code >= 0xC2 && code <= 0xCF) return Why(reason, "a coding other than sequential Huffman");
          return Why(reason, "a segment it does not splice");
      }
      p = end;
    }
  }

 private:
  static bool Why(std::string& reason, const char* text) {
    reason = text;
    return false;
  }

  static bool ParseFrame(std::span<const std::uint8_t> body, Headers& out) {
    if (body.size() < 6 || body[0] != 8) return false;
    out.height = image::GetU16BE(&body[1]);
    out.width = image::GetU16BE(&body[3]);
    const int count = body[5];
    if (out.width == 0 || out.height == 0 || (count != 1 && count != 3 && count != 4)) return false;
    if (body.size() != 6 + 3 * std::size_t(count)) return false;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t* c = &body[6 + 3 * std::size_t(i)];
      FrameComponent component{c[0], c[1] >> 4, c[1] & 15};
      if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) return false;
      out.frame.push_back(component);
    }
    return true;
  }

  static bool ParseHuffman(std::span<const std::uint8_t> body, Headers& out) {
    std::size_t p = 0;
    while (p < body.size()) {
      if (p + 17 > body.size()) return false;
      const int kind = body[p] >> 4, slot = body[p] & 15;
      if (kind > 1 || slot > 3) return false;
      HuffmanTableDefinition definition;
      definition.defined = true;
      std::size_t symbols = 0;
      for (int i = 1; i <= 16; ++i) symbols += definition.counts[std::size_t(i)] = body[p + std::size_t(i)];
      p += 17;
      if (symbols > 256 || p + symbols > body.size()) return false;
      definition.values.assign(body.begin() + std::ptrdiff_t(p), body.begin() + std::ptrdiff_t(p + symbols));
      p += symbols;
      (kind == 0 ? out.dc : out.ac)[slot] = std::move(definition);
    }
    return true;
  }

  static bool ParseScan(std::span<const std::uint8_t> body, Headers& out) {
    if (body.empty()) return false;
    const std::size_t count = body[0];
    if (count != out.frame.size() || body.size() != 1 + 2 * count + 3) return false;
    std::vector<bool> seen(out.frame.size(), false);
    for (std::size_t i = 0; i < count; ++i) {
      const int id = body[1 + 2 * i], tables = body[2 + 2 * i];
      const auto found =
          std::find_if(out.frame.begin(), out.frame.end(), [id](const FrameComponent& c) { return c.id == id; });
      if (found == out.frame.end()) return false;
      const std::size_t index = std::size_t(found - out.frame.begin());
      if (seen[index]) return false;
      seen[index] = true;
      ScanComponent component{int(index), tables >> 4, tables & 15};
      if (component.dcTable > 3 || component.acTable > 3 || !out.dc[component.dcTable].defined ||
          !out.ac[component.acTable].defined)
        return false;
      out.scan.push_back(component);
    }
    const std::uint8_t* tail = &body[1 + 2 * count];
    return tail[0] == 0 && tail[1] == 63 && tail[2] == 0;  // whole spectrum, no successive approximation
  }

  std::span<const std::uint8_t> file_;
};

// ---- where the MCUs lie

struct Layout {
  int mcusPerRow = 0, mcuRows = 0;
  long long total = 0;
  long long interval = 0;  // MCUs per restart interval (all of them without restarts)
  int rowPixels = 0;       // picture rows per MCU row
  int components = 0;
  int blocksWide[kMaxComponents] = {}, blocksHigh[kMaxComponents] = {};  // per MCU
  struct Slot {
    int scan, frame, dx, dy;
  };
  std::vector<Slot> slots;  // the MCU's blocks in coding order

  bool Build(const Headers& headers) {
    int maxH = 1, maxV = 1;
    for (const FrameComponent& c : headers.frame) {
      maxH = std::max(maxH, c.h);
      maxV = std::max(maxV, c.v);
    }
    for (const FrameComponent& c : headers.frame)
      if (maxH % c.h != 0 || maxV % c.v != 0) return false;
    components = int(headers.frame.size());
    const bool single = headers.scan.size() == 1;
    if (single) {
      // A lone component is coded block by block, without the MCU padding.
      const FrameComponent& c = headers.frame[0];
      const long long wide = (std::int64_t(headers.width) * c.h + maxH - 1) / maxH;
      const long long high = (std::int64_t(headers.height) * c.v + maxV - 1) / maxV;
      mcusPerRow = int((wide + 7) / 8);
      mcuRows = int((high + 7) / 8);
      rowPixels = 8 * maxV / c.v;
      blocksWide[0] = blocksHigh[0] = 1;
      slots.push_back({0, 0, 0, 0});
    } else {
      mcusPerRow = (headers.width + 8 * maxH - 1) / (8 * maxH);
      mcuRows = (headers.height + 8 * maxV - 1) / (8 * maxV);
      rowPixels = 8 * maxV;
      for (std::size_t k = 0; k < headers.scan.size(); ++k) {
        const int f = headers.scan[k].frame;
        const FrameComponent& c = headers.frame[std::size_t(f)];
        blocksWide[f] = c.h;
        blocksHigh[f] = c.v;
        for (int dy = 0; dy < c.v; ++dy)
          for (int dx = 0; dx < c.h; ++dx) slots.push_back({int(k), f, dx, dy});
      }
    }
    if (slots.size() > std::size_t(kMaxBlocksInMcu)) return false;
    total = std::int64_t(mcusPerRow) * mcuRows;
    interval = headers.restartInterval != 0 ? headers.restartInterval : total;
    return total > 0;
  }

  long long Intervals() const { return (total + interval - 1) / interval; }
  std::size_t Stride(int c) const { return std::size_t(mcusPerRow) * std::size_t(blocksWide[c]); }
};

struct Interval {
  std::size_t begin = 0, end = 0;  // entropy-coded bytes; end is at the marker after them
};

struct McuStart {
  BitPosition position;
  int predictors[kMaxComponents] = {};
};

}  // namespace

// ---- the splicer

struct ScanSplicer::State {
  std::span<const std::uint8_t> file;
  Headers headers;
  Layout layout;
  // Per table slot, so that components sharing a table share its cache lines.
  DecodeTable dcTables[4], acTables[4];
  const DecodeTable* dcDecode[kMaxComponents] = {};  // per scan component
  const DecodeTable* acDecode[kMaxComponents] = {};
  EncodeTable dcEncode[kMaxComponents], acEncode[kMaxComponents];
  std::vector<Interval> intervals;
  // Without restart markers: where each MCU row starts, and where the data ends.
  std::vector<McuStart> rowStarts;
  BitPosition scanEnd;

  // The band: MCU rows [bandTop, bandBottom), MCUs [firstMcu, endMcu).
  int bandTop = 0, bandBottom = 0;
  long long firstMcu = 0, endMcu = 0;
  // Blocks of the band per frame component, kBlockSize coefficients each,
  // rows of Stride(c) blocks (the MCU padding included).
  std::vector<JCOEF> band[kMaxComponents], original[kMaxComponents];
  std::vector<McuStart> before;      // per band MCU: where it starts, predictors before it
  std::vector<BitPosition> after;    // per band MCU: where the next bit after it lies
  std::vector<BitPosition> intervalEnds;  // of the intervals the band touches, from the first
  long long firstInterval = 0;

  // What Plan found: MCUs [recodeFirst, recodeLast] are coded again.
  long long recodeFirst = -1, recodeLast = -1;

  JBLOCK* BandBlock(std::vector<JCOEF>* store, const Layout::Slot& slot, long long mcu) {
    const long long row = mcu / layout.mcusPerRow, column = mcu % layout.mcusPerRow;
    const int c = slot.frame;
    const std::size_t blockRow = std::size_t(row - bandTop) * std::size_t(layout.blocksHigh[c]) + std::size_t(slot.dy);
    const std::size_t blockColumn = std::size_t(column) * std::size_t(layout.blocksWide[c]) + std::size_t(slot.dx);
    return reinterpret_cast<JBLOCK*>(&store[c][(blockRow * layout.Stride(c) + blockColumn) * kBlockSize]);
  }

  // Decodes one MCU into `blocks` (zeroed by the caller), or with kStore
  // false only follows its bits: the walk to the band stores nothing.
  template <bool kStore>
  bool DecodeMcu(BitReader& reader, int* predictors, JBLOCK* const* blocks) {
    int symbol = 0, value = 0;
    for (std::size_t i = 0; i < layout.slots.size(); ++i) {
      const int k = layout.slots[i].scan;
      if (!reader.Next(*dcDecode[k], symbol, value)) return false;
      const int dc = predictors[k] + value;
      if (dc < std::numeric_limits<JCOEF>::min() || dc > std::numeric_limits<JCOEF>::max()) return false;
      predictors[k] = dc;
      if constexpr (kStore) blocks[i][0][0] = JCOEF(dc);
      const DecodeTable& ac = *acDecode[k];
      for (int index = 1; index < kBlockSize;) {
        if (!reader.Next(ac, symbol, value)) return false;
        const int run = symbol >> 4;
        if ((symbol & 15) == 0) {
          if (run != 15) break;  // end of block
          index += 16;
          if (index > kBlockSize) return false;
          continue;
        }
        index += run;
        if (index >= kBlockSize) return false;
        if constexpr (kStore) blocks[i][0][kNaturalOrder[std::size_t(index)]] = JCOEF(value);
        ++index;
      }
    }
    return !reader.Overran();
  }

  // Codes one MCU (`out` null: only checks every symbol has a code).
  bool EncodeMcu(BitWriter* out, int* predictors, long long mcu) {
    for (const Layout::Slot& slot : layout.slots) {
      const JCOEF* block = BandBlock(band, slot, mcu)[0];
      const EncodeTable& dcTable = dcEncode[slot.scan];
      const EncodeTable& acTable = acEncode[slot.scan];
      const int diff = block[0] - predictors[slot.scan];
      predictors[slot.scan] = block[0];
      const int dcBits = BitLength(diff < 0 ? -diff : diff);
      if (dcBits > kMaxDcBits || dcTable.length[std::size_t(dcBits)] == 0) return false;
      if (out != nullptr) {
        out->Put(dcTable.code[std::size_t(dcBits)], dcTable.length[std::size_t(dcBits)]);
        if (dcBits > 0) out->Put(std::uint32_t(diff < 0 ? diff - 1 : diff), dcBits);
      }
      int run = 0;
      for (int index = 1; index < kBlockSize; ++index) {
        const int value = block[kNaturalOrder[std::size_t(index)]];
        if (value == 0) {
          ++run;
          continue;
        }
        for (; run > 15; run -= 16)
          if (!PutSymbol(out, acTable, kZeroRun)) return false;
        const int bits = BitLength(value < 0 ? -value : value);
        if (bits > kMaxAcBits || !PutSymbol(out, acTable, std::uint8_t(run << 4 | bits))) return false;
        if (out != nullptr) out->Put(std::uint32_t(value < 0 ? value - 1 : value), bits);
        run = 0;
      }
      if (run > 0 && !PutSymbol(out, acTable, kEndOfBlock)) return false;
    }
    return true;
  }

  static bool PutSymbol(BitWriter* out, const EncodeTable& table, std::uint8_t symbol) {
    if (table.length[symbol] == 0) return false;
    if (out != nullptr) out->Put(table.code[symbol], table.length[symbol]);
    return true;
  }

  // The restart intervals between the markers; each must end with the next
  // restart marker in turn, the last with the end of image.
  bool FindIntervals(std::string& reason) {
    const long long count = layout.Intervals();
    // The header's count, checked before a file of bare markers can grow
    // the index past what a band may hold.
    if (std::uint64_t(count) > kMaxBandBytes / sizeof(Interval)) return Why(reason, "too many restart intervals");
    std::size_t p = headers.dataStart;
    for (long long i = 0;; ++i) {
      Interval interval{p, p};
      std::size_t q = p;
      for (;;) {
        const void* found = std::memchr(file.data() + q, 0xFF, file.size() - q);
        if (found == nullptr) return Why(reason, "the entropy-coded data has no end");
        q = std::size_t(static_cast<const std::uint8_t*>(found) - file.data());
        if (q + 1 < file.size() && file[q + 1] == 0x00) {
          q += 2;
          continue;
        }
        break;
      }
      interval.end = q;
      while (q < file.size() && file[q] == 0xFF) ++q;
      if (q >= file.size()) return Why(reason, "the entropy-coded data has no end");
      intervals.push_back(interval);
      const std::uint8_t code = file[q];
      if (code == 0xD9) return i + 1 == count || Why(reason, "fewer restart intervals than MCUs need");
      if (code != 0xD0 + i % 8 || i + 1 >= count) return Why(reason, "a marker out of place in the scan");
      p = q + 1;
    }
  }

  // Without restart markers: every MCU decoded once, without keeping the
  // coefficients, for the row starts and the end of the data.
  bool IndexRows(std::string& reason) {
    const Interval& all = intervals[0];
    BitReader reader(file.data(), all.begin, all.end, {all.begin, 0});
    int predictors[kMaxComponents] = {};
    for (long long mcu = 0; mcu < layout.total; ++mcu) {
      if (mcu % layout.mcusPerRow == 0) {
        McuStart start;
        start.position = reader.Position();
        std::copy(predictors, predictors + kMaxComponents, start.predictors);
        rowStarts.push_back(start);
      }
      if (!DecodeMcu<false>(reader, predictors, nullptr)) return Why(reason, "corrupt entropy-coded data");
    }
    scanEnd = reader.Position();
    return true;
  }

  // Decodes MCUs [from, to) of one interval starting at `start`, keeping
  // the band's; returns where the data after MCU to - 1 lies.
  bool DecodeRun(long long from, long long to, const Interval& interval, const McuStart& start, BitPosition& end) {
    BitReader reader(file.data(), interval.begin, interval.end, start.position);
    int predictors[kMaxComponents] = {};
    std::copy(start.predictors, start.predictors + kMaxComponents, predictors);
    JBLOCK* blocks[kMaxBlocksInMcu] = {};
    for (long long mcu = from; mcu < to; ++mcu) {
      const bool inBand = mcu >= firstMcu && mcu < endMcu;
      if (inBand) {
        if (mcu % layout.mcusPerRow == 0 && !GrowBand(mcu / layout.mcusPerRow)) return false;
        McuStart record;
        record.position = reader.Position();
        std::copy(predictors, predictors + kMaxComponents, record.predictors);
        before.push_back(record);
        for (std::size_t i = 0; i < layout.slots.size(); ++i) blocks[i] = BandBlock(band, layout.slots[i], mcu);
      }
      if (!(inBand ? DecodeMcu<true>(reader, predictors, blocks) : DecodeMcu<false>(reader, predictors, nullptr)))
        return false;
      if (inBand) after.push_back(reader.Position());
    }
    end = reader.Position();
    return true;
  }

  // Room for the band's MCU row `row`, zeroed. The band and its records grow
  // only as its rows decode, so a header cannot make them large without
  // the data to fill them.
  bool GrowBand(long long row) {
    for (int c = 0; c < layout.components; ++c) {
      const std::size_t rows = std::size_t(row - bandTop + 1) * std::size_t(layout.blocksHigh[c]);
      band[c].resize(rows * layout.Stride(c) * kBlockSize);
    }
    return true;
  }

  bool Why(std::string& reason, const char* text) {
    reason = text;
    return false;
  }

  bool McuChanged(long long mcu) {
    for (const Layout::Slot& slot : layout.slots)
      if (std::memcmp(BandBlock(band, slot, mcu), BandBlock(original, slot, mcu), sizeof(JBLOCK)) != 0) return true;
    return false;
  }

  // The part of the re-coded MCUs in interval i: [first, last], or false.
  bool RecodedIn(long long i, long long& first, long long& last) const {
    if (recodeFirst < 0) return false;
    const long long start = i * layout.interval, stop = std::min(layout.total, start + layout.interval) - 1;
    first = std::max(recodeFirst, start);
    last = std::min(recodeLast, stop);
    return first <= last;
  }

  BitPosition IntervalEnd(long long i) const { return intervalEnds[std::size_t(i - firstInterval)]; }

  bool DecodeBand(int top, int bottom, std::string& reason);
};

ScanSplicer::ScanSplicer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScanSplicer::~ScanSplicer() = default;

std::unique_ptr<ScanSplicer> ScanSplicer::Open(std::span<const std::uint8_t> file, std::string& reason) {
  auto state = std::make_unique<State>();
  state->file = file;
  if (!HeaderParser(file).Parse(state->headers, reason)) return nullptr;
  if (!state->layout.Build(state->headers)) {
    reason = "an MCU layout it cannot splice";
    return nullptr;
  }
  for (std::size_t k = 0; k < state->headers.scan.size(); ++k) {
    const ScanComponent& c = state->headers.scan[k];
    const HuffmanTableDefinition& dc = state->headers.dc[c.dcTable];
    const HuffmanTableDefinition& ac = state->headers.ac[c.acTable];
    DecodeTable& dcDecode = state->dcTables[c.dcTable];
    DecodeTable& acDecode = state->acTables[c.acTable];
    if (!dcDecode.Build(dc, TableClass::kDc) || !acDecode.Build(ac, TableClass::kAc) || !state->dcEncode[k].Build(dc) ||
        !state->acEncode[k].Build(ac)) {
      reason = "a Huffman table the library refuses";
      return nullptr;
    }
    state->dcDecode[k] = &dcDecode;
    state->acDecode[k] = &acDecode;
  }
  return std::unique_ptr<ScanSplicer>(new ScanSplicer(std::move(state)));
}

bool ScanSplicer::Index(std::string& reason) {
  State& s = *state_;
  try {
    if (!s.FindIntervals(reason)) return false;
    return s.headers.restartInterval != 0 || s.IndexRows(reason);
  } catch (const std::bad_alloc&) {
    return s.Why(reason, "no memory for the index of the scan");
  }
}

bool ScanSplicer::DecodeBand(int top, int bottom, std::string& reason) {
  try {
    return state_->DecodeBand(top, bottom, reason);
  } catch (const std::bad_alloc&) {
    return state_->Why(reason, "no memory for the band under the mark");
  }
}

bool ScanSplicer::State::DecodeBand(int top, int bottom, std::string& reason) {
  State& s = *this;
  const Layout& layout = s.layout;
  if (top < 0 || bottom < top) return s.Why(reason, "an empty band");
  s.bandTop = std::min(top / layout.rowPixels, layout.mcuRows);
  s.bandBottom = std::min(bottom / layout.rowPixels + 2, layout.mcuRows);
  std::uint64_t bytes = 0;
  for (int c = 0; c < layout.components; ++c)
    bytes += std::uint64_t(s.bandBottom - s.bandTop) * std::uint64_t(layout.blocksHigh[c]) * layout.Stride(c) *
             sizeof(JBLOCK);
  // The band and the copy of it kept to see what changed.
  if (bytes > kMaxBandBytes / 2) return s.Why(reason, "the band is too large");
  s.firstMcu = std::int64_t(s.bandTop) * layout.mcusPerRow;
  s.endMcu = std::int64_t(s.bandBottom) * layout.mcusPerRow;
  if (s.endMcu <= s.firstMcu) return s.Why(reason, "an empty band");
  s.before.clear();
  s.after.clear();
  s.firstInterval = s.firstMcu / layout.interval;
  const long long lastInterval = (s.endMcu - 1) / layout.interval;
  s.intervalEnds.clear();
  if (s.headers.restartInterval == 0) {
    BitPosition end;
    if (!s.DecodeRun(s.firstMcu, s.endMcu, s.intervals[0], s.rowStarts[std::size_t(s.bandTop)], end))
      return s.Why(reason, "corrupt entropy-coded data");
    s.intervalEnds.push_back(s.scanEnd);
  } else {
    for (long long i = s.firstInterval; i <= lastInterval; ++i) {
      const Interval& interval = s.intervals[std::size_t(i)];
      const long long start = i * layout.interval, stop = std::min(layout.total, start + layout.interval);
      McuStart begin;
      begin.position = {interval.begin, 0};
      BitPosition end;
      if (!s.DecodeRun(start, stop, interval, begin, end)) return s.Why(reason, "corrupt entropy-coded data");
      s.intervalEnds.push_back(end);
    }
  }
  for (int c = 0; c < layout.components; ++c) s.original[c] = s.band[c];
  return true;
}

JBLOCKROW ScanSplicer::Row(int component, JDIMENSION row) {
  State& s = *state_;
  if (component < 0 || component >= s.layout.components) return nullptr;
  const std::int64_t first = std::int64_t(s.bandTop) * s.layout.blocksHigh[component];
  const std::int64_t index = std::int64_t(row) - first;
  const std::size_t stride = s.layout.Stride(component) * kBlockSize;
  if (index < 0 || std::size_t(index + 1) * stride > s.band[component].size()) return nullptr;
  return reinterpret_cast<JBLOCKROW>(&s.band[component][std::size_t(index) * stride]);
}

bool ScanSplicer::Plan(std::string& reason) {
  State& s = *state_;
  s.recodeFirst = s.recodeLast = -1;
  for (long long mcu = s.firstMcu; mcu < s.endMcu; ++mcu)
    if (s.McuChanged(mcu)) {
      if (s.recodeFirst < 0) s.recodeFirst = mcu;
      s.recodeLast = mcu;
    }
  if (s.recodeFirst < 0) return true;
  // The MCU after the changed ones carries DC differences from them, unless
  // a restart interval begins there.
  if (s.recodeLast + 1 < s.layout.total && (s.recodeLast + 1) % s.layout.interval != 0) ++s.recodeLast;
  if (s.recodeLast >= s.endMcu) return s.Why(reason, "the changed blocks reach past the decoded band");
  for (long long i = s.recodeFirst / s.layout.interval; i <= s.recodeLast / s.layout.interval; ++i) {
    long long first = 0, last = 0;
    if (!s.RecodedIn(i, first, last)) continue;
    int predictors[kMaxComponents] = {};
    std::copy(s.before[std::size_t(first - s.firstMcu)].predictors,
              s.before[std::size_t(first - s.firstMcu)].predictors + kMaxComponents, predictors);
    for (long long mcu = first; mcu <= last; ++mcu)
      if (!s.EncodeMcu(nullptr, predictors, mcu))
        return s.Why(reason, "the source's Huffman tables lack a needed code");
  }
  return true;
}

bool ScanSplicer::Write(image::Stream& out) {
  State& s = *state_;
  BitWriter writer(out);
  for (const auto& [begin, end] : s.headers.copied) writer.Raw(s.file.data() + begin, end - begin);
  const long long count = std::int64_t(s.intervals.size());
  for (long long i = 0; i < count; ++i) {
    const Interval& interval = s.intervals[std::size_t(i)];
    long long first = 0, last = 0;
    if (!s.RecodedIn(i, first, last)) {
      writer.Raw(s.file.data() + interval.begin, interval.end - interval.begin);
    } else {
      const McuStart& start = s.before[std::size_t(first - s.firstMcu)];
      CopyBits(writer, s.file.data(), {interval.begin, 0}, start.position);
      int predictors[kMaxComponents] = {};
      std::copy(start.predictors, start.predictors + kMaxComponents, predictors);
      for (long long mcu = first; mcu <= last; ++mcu) s.EncodeMcu(&writer, predictors, mcu);
      CopyBits(writer, s.file.data(), s.after[std::size_t(last - s.firstMcu)], s.IntervalEnd(i));
      writer.Pad();
    }
    if (i + 1 < count) writer.Marker(std::uint8_t(0xD0 + i % 8));
  }
  writer.Marker(0xD9);
  return writer.Finish();
}

std::vector<ScanSplicer::ChangedBlock> ScanSplicer::ChangedBlocks() const {
  const State& s = *state_;
  std::vector<ChangedBlock> changed;
  for (int c = 0; c < s.layout.components; ++c) {
    const std::size_t stride = s.layout.Stride(c);
    const JDIMENSION firstRow = JDIMENSION(s.bandTop * s.layout.blocksHigh[c]);
    for (std::size_t i = 0; i * kBlockSize < s.band[c].size(); ++i) {
      const JCOEF* now = &s.band[c][i * kBlockSize];
      if (std::memcmp(now, &s.original[c][i * kBlockSize], sizeof(JBLOCK)) != 0)
        changed.push_back(
            {c, firstRow + JDIMENSION(i / stride), JDIMENSION(i % stride), reinterpret_cast<const JBLOCK*>(now)});
    }
  }
  return changed;
}

bool ScanSplicer::Agrees(const jpeg_decompress_struct& info) const {
  const Headers& h = state_->headers;
  if (JDIMENSION(h.width) != info.image_width || JDIMENSION(h.height) != info.image_height ||
      int(h.frame.size()) != info.num_components || h.restartInterval != info.restart_interval)
    return false;
  for (int c = 0; c < info.num_components; ++c)
    if (h.frame[std::size_t(c)].h != info.comp_info[c].h_samp_factor ||
        h.frame[std::size_t(c)].v != info.comp_info[c].v_samp_factor)
      return false;
  return true;
}

long long ScanSplicer::McusRecoded() const {
  return state_->recodeFirst < 0 ? 0 : state_->recodeLast - state_->recodeFirst + 1;
}

}  // namespace lumastamp::formats::jpeg::detail
