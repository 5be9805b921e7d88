/*
 * Chooses, per picture, how to build a palette of up to 256 entries and how to map each colour to
 * an entry. A paletted source keeps its own palette, grey pictures get an even ramp, and pictures
 * with few enough colours get an exact list. The rest go either to box splitting over a histogram
 * of 32 cells per axis or to the NeuQuant network. Quantizer records the chosen path in method_
 * and keeps only that path's lookup state, on which ColorIndex and RowMapper dispatch;
 * ReduceToPalette drives the whole path for the image library.
 */
#include "quant/quantizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "quant/neuquant.h"

namespace lumastamp::quant {

using image::BgrTriple;
using image::ImageBuffer;

namespace {

// -1 lets the palette size choose, 0 forces the network and 1 forces box splitting, as the
// constructor reads it.
std::atomic<int> algorithmSetting{-1};
// Passed to NeuQuant as its quality; a negative value lets the sampling factor follow the pixel
// count.
std::atomic<int> qualitySetting{-1};

// Below this many colours box splitting gives better palettes than the
// network, whose neighbourhood training needs room.
constexpr int kNeuralNetFromColors = 128;

// The box histogram has 32 cells per axis, 32768 cells in all, and each cell covers 8 values of
// one component.
constexpr int kCellsPerAxis = 32;
constexpr int kCellCount = kCellsPerAxis * kCellsPerAxis * kCellsPerAxis;
constexpr int kCellShift = 3;  // 256 colour values / 32 cells
// Value of an axis that cannot be split; any real sum of scores is smaller.
constexpr double kFailedSplit = 17523.6;

// Blue goes in bits 0-7, green in 8-15 and red in 16-23; the top byte stays zero, so the all-ones
// key can mark empty table slots and the absence of a previous colour.
constexpr std::uint32_t ColorKey(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  return std::uint32_t(b) | (std::uint32_t(g) << 8) | (std::uint32_t(r) << 16);
}
constexpr std::uint32_t ColorKey(BgrTriple c) { return ColorKey(c.b, c.g, c.r); }

// Red takes bits 10-14, green 5-9 and blue 0-4: r=200, g=100, b=50 gives cells 25, 12 and 6, so
// the index is 25*1024 + 12*32 + 6 = 25990.
constexpr int CellOf(int r, int g, int b) {
  return ((r >> kCellShift) << 10) | ((g >> kCellShift) << 5) | (b >> kCellShift);
}
// The same layout, built from coordinates that are already cell numbers.
constexpr int CellAt(int redCell, int greenCell, int blueCell) {
  return (redCell << 10) | (greenCell << 5) | blueCell;
}

int RoundToInt(double value) { return int(std::nearbyint(value)); }

}  // namespace

// The settings are atomics, so another thread may change them at any time; a Quantizer reads them
// only while it is being built.
int QuantizerAlgorithm() { return algorithmSetting.load(); }
void SetQuantizerAlgorithm(int algorithm) { algorithmSetting.store(algorithm); }
int QuantizerQuality() { return qualitySetting.load(); }
void SetQuantizerQuality(int quality) { qualitySetting.store(quality); }

// ------------------------------------------------------------ colour table

Quantizer::ColorTable::ColorTable()
    : keys_(std::size_t(1) << kBits, ~std::uint32_t(0)), values_(std::size_t(1) << kBits, -1) {}

// Open addressing with linear probing: the top kBits bits of the key times a fixed multiplier give
// the home slot, and the probe stops at the key or at the first empty slot, which returns -1.
int Quantizer::ColorTable::Find(std::uint32_t key) const {
  const std::uint32_t mask = (1u << kBits) - 1;
  for (std::uint32_t slot = (key * 2654435761u) >> (32 - kBits);; slot = (slot + 1) & mask) {
    if (keys_[slot] == key) return values_[slot];
    if (keys_[slot] == ~std::uint32_t(0)) return -1;
  }
}

// A key that is already present keeps its first index, so a colour listed twice maps to its
// earlier entry.
void Quantizer::ColorTable::Insert(std::uint32_t key, int index) {
  const std::uint32_t mask = (1u << kBits) - 1;
  std::uint32_t slot = (key * 2654435761u) >> (32 - kBits);
  while (keys_[slot] != ~std::uint32_t(0)) {
    if (keys_[slot] == key) return;  // the first position stays
    slot = (slot + 1) & mask;
  }
  keys_[slot] = key;
  values_[slot] = std::int16_t(index);
}

// ------------------------------------------------------------ box splitting

struct Quantizer::BoxState {
  // Ranges are in cell units per axis (0 red, 1 green, 2 blue). marginal[axis][j] counts the box's
  // pixels whose cell on that axis is j, and score is the box's summed squared deviation from its
  // mean divided by the picture's pixel count.
  struct Box {
    std::array<int, 3> low{0, 0, 0};  // red, green, blue cell ranges [low, high)
    std::array<int, 3> high{kCellsPerAxis, kCellsPerAxis, kCellsPerAxis};
    std::uint64_t count = 0;
    std::array<std::array<std::uint64_t, kCellsPerAxis>, 3> marginal{};
    std::array<double, 3> mean{};
    double score = 0;
  };

  // The pixel count of each cell. CountPixels fills it, and BuildBoxes frees it once the palette
  // exists.
  std::vector<std::uint32_t> histogram = std::vector<std::uint32_t>(kCellCount, 0);
  std::vector<Box> boxes;
  // The box index for each cell; cells that no box covers stay 0.
  std::array<std::uint8_t, kCellCount> lookup{};
  std::uint64_t pixelCount = 0;

  void CountPixels(const ImageBuffer& picture);
  void Split(int colors);
  void ComputeStatistics(Box& box) const;
  bool SplitBox(std::size_t index);
  bool SplitAxis(const Box& box, int axis, Box& first, Box& second) const;
  void RebuildMarginals(Box& first, Box& second) const;
  static void ShrinkBounds(Box& box);
  void FillLookup();
};

// Pixels lie in memory as blue, green, red, hence p[2] as red. The first box spans the whole cube,
// with marginals summed from the histogram and a count of width x height.
void Quantizer::BoxState::CountPixels(const ImageBuffer& picture) {
  const int width = picture.Width();
  Box whole;
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* p = picture.Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) ++histogram[std::size_t(CellOf(p[2], p[1], p[0]))];
  }
  for (int cell = 0; cell < kCellCount; ++cell) {
    const std::uint32_t v = histogram[std::size_t(cell)];
    if (v == 0) continue;
    whole.marginal[0][std::size_t(cell >> 10)] += v;
    whole.marginal[1][std::size_t((cell >> 5) & 31)] += v;
    whole.marginal[2][std::size_t(cell & 31)] += v;
  }
  pixelCount = std::uint64_t(width) * std::uint64_t(picture.Height());
  whole.count = pixelCount;
  ComputeStatistics(whole);
  boxes.push_back(whole);
}

// Works from the marginals alone: per axis, the sums of h*j and h*j*j give the mean and the
// squared deviation, sumSquares - count*mean^2. An empty box or an empty picture scores 0, which
// Split treats as finished.
void Quantizer::BoxState::ComputeStatistics(Box& box) const {
  if (box.count == 0 || pixelCount == 0) {
    box.score = 0;
    return;
  }
  double parts = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::uint64_t sum = 0;
    std::uint64_t sumSquares = 0;
    for (int j = box.low[axis]; j < box.high[axis]; ++j) {
      const std::uint64_t h = box.marginal[axis][std::size_t(j)];
      sum += std::uint64_t(j) * h;
      sumSquares += std::uint64_t(j) * std::uint64_t(j) * h;
    }
    const double count = double(box.count);
    const double mean = double(sum) / count;
    box.mean[axis] = mean;
    parts += double(sumSquares) - count * mean * mean;
  }
  box.score = parts / double(pixelCount);
}

// Always splits the highest-scoring box, the first one on ties. When every score is 0 (single-cell
// boxes, or boxes that failed to split) it stops early with fewer boxes than colors, and the
// palette is that much shorter.
void Quantizer::BoxState::Split(int colors) {
  while (boxes.size() < std::size_t(colors)) {
    std::size_t chosen = boxes.size();
    double highest = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].score > highest) {
        highest = boxes[i].score;
        chosen = i;
      }
    }
    if (chosen == boxes.size()) return;
    // A box that cannot be split must not be chosen again.
    if (!SplitBox(chosen)) boxes[chosen].score = 0;
  }
}

// Tries a cut on each axis and keeps the one whose two halves score least in total, the lower axis
// on ties. The first half replaces the box in place and the second is appended, so earlier box
// indices never move.
bool Quantizer::BoxState::SplitBox(std::size_t index) {
  std::array<Box, 3> firsts;
  std::array<Box, 3> seconds;
  std::array<double, 3> value{};
  for (int axis = 0; axis < 3; ++axis) {
    const auto a = std::size_t(axis);
    value[a] = SplitAxis(boxes[index], axis, firsts[a], seconds[a]) ? firsts[a].score + seconds[a].score
                                                                     : kFailedSplit;
  }
  int winner = -1;
  for (int axis = 0; axis < 3; ++axis) {
    const double v = value[std::size_t(axis)];
    if (v < kFailedSplit && (winner < 0 || v < value[std::size_t(winner)])) winner = axis;
  }
  if (winner < 0) return false;
  boxes[index] = firsts[std::size_t(winner)];
  boxes.push_back(seconds[std::size_t(winner)]);
  return true;
}

// The cut is sought only between the midpoint of low and the mean and the midpoint of the mean and
// high; for low 0, high 32 and mean 10 that is cells 5 to 21. Cutting at cell j puts cells [low,
// j] in the first half.
bool Quantizer::BoxState::SplitAxis(const Box& box, int axis, Box& first, Box& second) const {
  const auto a = std::size_t(axis);
  const int low = box.low[a];
  const int high = box.high[a];
  // A box one cell wide on this axis has nothing to cut.
  if (high == low + 1) return false;
  const auto& h = box.marginal[a];
  const std::uint64_t c = box.count;
  const double mu = box.mean[a];
  const int start = RoundToInt((low + mu) * 0.5);
  const int end = RoundToInt((mu + high) * 0.5);

  // s is the first half's pixel count so far, starting with every cell below start.
  std::uint64_t s = 0;
  for (int j = low; j < start; ++j) s += h[std::size_t(j)];
  double t = 0;
  double best = -1;
  int cut = start;
  std::uint64_t firstCount = c;
  // The running sum reaches the box count at its last occupied cell, so the
  // loop never leaves the box.
  for (int j = start; j <= end && j < high; ++j) {
    s += h[std::size_t(j)];
    // A cut here would leave the second half empty.
    if (s == c) break;
    t += double(h[std::size_t(j)]) * j / double(c);
    const double score = double(s) / double(c - s) * (mu - t) * (mu - t);
    if (score > best) {
      best = score;
      cut = j;
      firstCount = s;
    }
  }

  first = box;
  first.high[a] = cut + 1;
  first.count = firstCount;
  second = box;
  second.low[a] = cut + 1;
  second.count = c - firstCount;
  // If the loop broke on its first cell, cut stays at start and firstCount stays c, so the empty
  // second half makes this axis fail.
  if (first.count == 0 || second.count == 0) return false;

  // ShrinkBounds reads the rebuilt marginals, so it has to come after them.
  RebuildMarginals(first, second);
  ShrinkBounds(first);
  ShrinkBounds(second);
  ComputeStatistics(first);
  ComputeStatistics(second);
  return true;
}

// second starts with the parent's marginals, and each pixel counted into first is taken off
// second, so only the first half's cells are scanned in the histogram.
void Quantizer::BoxState::RebuildMarginals(Box& first, Box& second) const {
  first.marginal = {};
  for (int r = first.low[0]; r < first.high[0]; ++r) {
    for (int g = first.low[1]; g < first.high[1]; ++g) {
      for (int b = first.low[2]; b < first.high[2]; ++b) {
        const std::uint32_t v = histogram[std::size_t(CellAt(r, g, b))];
        if (v == 0) continue;
        first.marginal[0][std::size_t(r)] += v;
        first.marginal[1][std::size_t(g)] += v;
        first.marginal[2][std::size_t(b)] += v;
        second.marginal[0][std::size_t(r)] -= v;
        second.marginal[1][std::size_t(g)] -= v;
        second.marginal[2][std::size_t(b)] -= v;
      }
    }
  }
}

// Trims empty slices from both ends of every axis, so later splits search, and FillLookup paints,
// only the occupied span. Since a split partitions a range and trimming drops only empty slices,
// each occupied cell ends up in exactly one box.
void Quantizer::BoxState::ShrinkBounds(Box& box) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto& h = box.marginal[axis];
    while (box.low[axis] < box.high[axis] && h[std::size_t(box.low[axis])] == 0) ++box.low[axis];
    while (box.high[axis] > box.low[axis] && h[std::size_t(box.high[axis] - 1)] == 0) --box.high[axis];
  }
}

// Box i becomes palette entry i, so a cell's lookup value is the index of its box's mean colour.
void Quantizer::BoxState::FillLookup() {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& box = boxes[i];
    for (int r = box.low[0]; r < box.high[0]; ++r) {
      for (int g = box.low[1]; g < box.high[1]; ++g) {
        for (int b = box.low[2]; b < box.high[2]; ++b) lookup[std::size_t(CellAt(r, g, b))] = std::uint8_t(i);
      }
    }
  }
}

// ------------------------------------------------------------ quantizer

Quantizer::Quantizer(const ImageBuffer& source, std::span<BgrTriple> palette)
    : source_(source), n_(int(std::min<std::size_t>(palette.size(), 256))) {
  // Entries past the ones written stay black.
  std::fill(palette.begin(), palette.end(), BgrTriple{});
  // An empty span leaves method_ at None, so every colour maps to 0.
  if (n_ == 0) return;
  const image::PixelFormatCode format = source.PixelFormat();
  if (format == image::pf8p) {
    CopySourcePalette(palette);
    return;
  }
  // The check runs on the source before any conversion; formats that IsGreyPicture does not
  // inspect count as grey.
  const bool grey = IsGreyPicture(source);
  if (grey) {
    BuildGreyRamp(palette);
    return;
  }
  // Deep colour and 32-bit pictures are reduced from their 24-bit form.
  std::unique_ptr<ImageBuffer> copy;
  const ImageBuffer* picture = &source;
  if (format != image::pf24RGB) {
    copy = std::make_unique<ImageBuffer>();
    if (!image::ConvertImage(source, *copy, image::pf24RGB) || copy->PixelFormat() != image::pf24RGB ||
        copy->IsEmpty()) {
      // A failed conversion leaves method_ at None and the palette all black.
      return;
    }
    picture = copy.get();
  }
  // A picture with at most n_ distinct colours is kept losslessly, whatever algorithm is set.
  if (TryExactList(*picture, palette)) return;
  const int algorithm = QuantizerAlgorithm();
  // With the default -1, a 64-colour palette uses boxes and a 256-colour one uses the network.
  const bool useBoxes = algorithm == 1 || (algorithm != 0 && n_ < kNeuralNetFromColors);
  if (useBoxes) {
    BuildBoxes(*picture, palette);
  } else {
    BuildNeuralNet(*picture, palette);
  }
}

Quantizer::~Quantizer() = default;

// Only 24-, 32- and 48-bit pixels are checked: the fourth byte of a 32-bit pixel is ignored, and
// 16-bit components are compared as byte pairs. Every other format counts as grey.
bool Quantizer::IsGreyPicture(const ImageBuffer& picture) {
  const image::PixelFormatCode format = picture.PixelFormat();
  const int width = picture.Width();
  const int height = picture.Height();
  switch (format) {
    case image::pf24RGB:
    case image::pf32RGB: {
      const int stride = format == image::pf24RGB ? 3 : 4;
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = picture.Scanline(y);
        for (int x = 0; x < width; ++x, p += stride) {
          if (p[0] != p[1] || p[1] != p[2]) return false;
        }
      }
      return true;
    }
    case image::pfRGB48:
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = picture.Scanline(y);
        for (int x = 0; x < width; ++x, p += 6) {
          if (std::memcmp(p, p + 2, 2) != 0 || std::memcmp(p + 2, p + 4, 2) != 0) return false;
        }
      }
      return true;
    default:
      return true;
  }
}

// Copies the entries to the caller's span and keeps its own copy for NearestEntry; written_ may be
// below n_.
void Quantizer::Publish(std::span<BgrTriple> palette, std::span<const BgrTriple> entries) {
  std::copy(entries.begin(), entries.end(), palette.begin());
  palette_.assign(entries.begin(), entries.end());
  written_ = int(entries.size());
}

// Takes the first n_ source entries. Duplicates keep their first index, and colours not among them
// fall back to NearestEntry.
void Quantizer::CopySourcePalette(std::span<BgrTriple> palette) {
  std::vector<BgrTriple> entries;
  colorTable_ = std::make_unique<ColorTable>();
  for (int i = 0; i < n_; ++i) {
    entries.push_back(source_.PaletteEntry(i));
    colorTable_->Insert(ColorKey(entries.back()), i);
  }
  Publish(palette, entries);
  method_ = Method::SourcePalette;
}

// Entry i is grey 255*i/(n_-1), and each grey level goes to the nearest entry: with n_ = 4 the
// entries are 0, 85, 170 and 255, and grey 128 goes to round(1.506) = 2. A single entry stays
// black and takes every grey.
void Quantizer::BuildGreyRamp(std::span<BgrTriple> palette) {
  std::vector<BgrTriple> entries(static_cast<std::size_t>(n_));
  greyIndex_.assign(256, 0);
  if (n_ >= 2) {
    for (int i = 0; i < n_; ++i) {
      const auto v = std::uint8_t(RoundToInt(255.0 * i / (n_ - 1)));
      entries[std::size_t(i)] = BgrTriple{v, v, v};
    }
    for (int grey = 0; grey < 256; ++grey) {
      greyIndex_[std::size_t(grey)] = std::uint8_t(RoundToInt(double(grey) * (n_ - 1) / 255.0));
    }
  }
  Publish(palette, entries);
  method_ = Method::GreyRamp;
}

// Fails as soon as an (n_+1)th distinct colour appears, leaving colorTable_, the palette and
// method_ untouched. Comparing each pixel with the previous one skips the table lookup for runs of
// one colour.
bool Quantizer::TryExactList(const ImageBuffer& picture, std::span<BgrTriple> palette) {
  auto table = std::make_unique<ColorTable>();
  std::vector<BgrTriple> colors;
  colors.reserve(std::size_t(n_));
  const int width = picture.Width();
  // No 24-bit colour has this key, so the first pixel is always looked up.
  std::uint32_t previous = ~std::uint32_t(0);
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* p = picture.Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) {
      const std::uint32_t key = ColorKey(p[0], p[1], p[2]);
      if (key == previous) continue;
      previous = key;
      if (table->Find(key) >= 0) continue;
      if (int(colors.size()) == n_) return false;
      table->Insert(key, int(colors.size()));
      colors.push_back(BgrTriple{p[0], p[1], p[2]});
    }
  }
  colorTable_ = std::move(table);
  Publish(palette, colors);
  method_ = Method::ExactList;
  return true;
}

// Splits the histogram into at most n_ boxes and uses each box's mean colour as its entry.
void Quantizer::BuildBoxes(const ImageBuffer& picture, std::span<BgrTriple> palette) {
  boxes_ = std::make_unique<BoxState>();
  boxes_->CountPixels(picture);
  boxes_->Split(n_);
  std::vector<BgrTriple> entries;
  for (const BoxState::Box& box : boxes_->boxes) {
    // Means are in cell units, so shifting by 3 restores colour values: a mean of 12.4 rounds to
    // 12 and gives 96. Axis 2 is blue and axis 0 is red, hence the reversed order.
    auto scaled = [&](std::size_t axis) { return std::uint8_t(RoundToInt(box.mean[axis]) << kCellShift); };
    entries.push_back(BgrTriple{scaled(2), scaled(1), scaled(0)});
  }
  boxes_->FillLookup();
  // The histogram is only needed while splitting.
  boxes_->histogram = {};
  Publish(palette, entries);
  method_ = Method::BoxSplitting;
}

// The search is prepared from the same picture so that the colours it will be asked for have ready
// blocks; it holds a reference to *net_.
void Quantizer::BuildNeuralNet(const ImageBuffer& picture, std::span<BgrTriple> palette) {
  net_ = std::make_unique<NeuQuant>(picture, n_, QuantizerQuality());
  netSearch_ = std::make_unique<NeuQuantSearch>(*net_, picture);
  Publish(palette, net_->Palette());
  method_ = Method::NeuralNet;
}

// Uses squared Euclidean distance over the kept palette, the first entry winning ties; an empty
// palette gives 0.
int Quantizer::NearestEntry(BgrTriple color) const {
  int best = 0;
  int bestDistance = -1;
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const int dr = palette_[i].r - color.r;
    const int dg = palette_[i].g - color.g;
    const int db = palette_[i].b - color.b;
    const int distance = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      best = int(i);
    }
  }
  return best;
}

// The grey ramp reads only the red component. Box splitting answers from the colour's cell, so
// colours that share an 8x8x8 cell share an index. Method None gives 0.
int Quantizer::ColorIndex(BgrTriple color) const {
  switch (method_) {
    case Method::ExactList:
    case Method::SourcePalette: {
      const int index = colorTable_->Find(ColorKey(color));
      return index >= 0 ? index : NearestEntry(color);
    }
    case Method::GreyRamp:
      return greyIndex_[color.r];
    case Method::BoxSplitting:
      return boxes_->lookup[std::size_t(CellOf(color.r, color.g, color.b))];
    case Method::NeuralNet:
      return netSearch_->Search(color.b, color.g, color.r);
    case Method::None:
      break;
  }
  return 0;
}

// Writes one index per pixel, row after row with no padding, but succeeds only when every pixel's
// colour is in the palette; a miss returns false with indices partly written. Duplicate palette
// colours resolve to their first position.
bool Quantizer::IndexExactly(const ImageBuffer& picture, std::span<const BgrTriple> palette,
                             std::span<std::uint8_t> indices) {
  const int width = picture.Width();
  const int height = picture.Height();
  if (picture.PixelFormat() != image::pf24RGB || palette.empty() || palette.size() > 256 ||
      indices.size() < std::size_t(width) * std::size_t(height)) {
    return false;
  }
  ColorTable table;
  for (std::size_t i = 0; i < palette.size(); ++i) table.Insert(ColorKey(palette[i]), int(i));
  std::uint32_t previousKey = ~std::uint32_t(0);  // no 24-bit colour
  int previous = 0;
  std::uint8_t* out = indices.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* p = picture.Scanline(y);
    for (int x = 0; x < width; ++x, p += 3) {
      const std::uint32_t key = ColorKey(p[0], p[1], p[2]);
      if (key != previousKey) {
        previous = table.Find(key);
        if (previous < 0) return false;
        previousKey = key;
      }
      *out++ = std::uint8_t(previous);
    }
  }
  return true;
}

// ------------------------------------------------------------ pf8p reduction

// Maps rows of blue-green-red pixels with the method chosen once per row
// rather than per pixel.
class Quantizer::RowMapper {
 public:
  explicit RowMapper(const Quantizer& quantizer) : quantizer_(quantizer) {}

  // stride is 3 or 4 bytes per pixel, and the first three bytes are blue, green and red.
  void Map(const std::uint8_t* p, int stride, int width, std::uint8_t* out) {
    const Quantizer& q = quantizer_;
    switch (q.method_) {
      case Method::GreyRamp:
        for (int x = 0; x < width; ++x, p += stride) out[x] = q.greyIndex_[p[2]];
        return;
      case Method::BoxSplitting:
        for (int x = 0; x < width; ++x, p += stride) out[x] = q.boxes_->lookup[std::size_t(CellOf(p[2], p[1], p[0]))];
        return;
      case Method::ExactList:
      case Method::SourcePalette:
        MapRepeating(p, stride, width, out, [&q](std::uint8_t b, std::uint8_t g, std::uint8_t r) {
          const int index = q.colorTable_->Find(ColorKey(b, g, r));
          return index >= 0 ? index : q.NearestEntry(BgrTriple{b, g, r});
        });
        return;
      case Method::NeuralNet:
        MapRepeating(p, stride, width, out, [&q](std::uint8_t b, std::uint8_t g, std::uint8_t r) {
          return q.netSearch_->Search(b, g, r);
        });
        return;
      case Method::None:
        break;
    }
    // With no method chosen, the whole row gets index 0.
    std::fill(out, out + width, std::uint8_t(0));
  }

 private:
  // Neighbouring pixels often repeat; the previous answer stands for them.
  template <typename Lookup>
  void MapRepeating(const std::uint8_t* p, int stride, int width, std::uint8_t* out, Lookup&& lookup) {
    // The remembered key carries over from one row to the next, since one mapper serves a whole
    // picture.
    for (int x = 0; x < width; ++x, p += stride) {
      const std::uint32_t key = ColorKey(p[0], p[1], p[2]);
      if (key != previousKey_) {
        previousKey_ = key;
        previousIndex_ = std::uint8_t(lookup(p[0], p[1], p[2]));
      }
      out[x] = previousIndex_;
    }
  }

  const Quantizer& quantizer_;
  std::uint32_t previousKey_ = ~std::uint32_t(0);  // no 24-bit colour
  std::uint8_t previousIndex_ = 0;
};

namespace {

// Sources with at most 256 distinct values map through a table.
void MapByteRows(const ImageBuffer& source, ImageBuffer& target, const std::array<std::uint8_t, 256>& table) {
  const int width = source.Width();
  for (int y = 0; y < source.Height(); ++y) {
    const std::uint8_t* p = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < width; ++x) out[x] = table[p[x]];
  }
}

// Bits are read most significant first, and a set bit takes the white entry.
void MapBitRows(const ImageBuffer& source, ImageBuffer& target, std::uint8_t black, std::uint8_t white) {
  const int width = source.Width();
  for (int y = 0; y < source.Height(); ++y) {
    const std::uint8_t* p = source.Scanline(y);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < width; ++x) out[x] = (p[x >> 3] & (0x80 >> (x & 7))) ? white : black;
  }
}

}  // namespace

// Does nothing unless the target is an 8-bit paletted picture of the source's size and the source
// is not empty. colors is clamped to 1..256, and all 256 target entries are written, the unused
// ones as black.
void Quantizer::ReduceToPalette(const ImageBuffer& source, ImageBuffer& target, int colors) {
  if (target.PixelFormat() != image::pf8p || target.Width() != source.Width() ||
      target.Height() != source.Height() || source.IsEmpty()) {
    return;
  }
  std::array<BgrTriple, 256> palette{};
  const Quantizer quantizer(source, std::span(palette.data(), std::size_t(std::clamp(colors, 1, 256))));
  for (int i = 0; i < 256; ++i) target.SetPaletteEntry(i, palette[std::size_t(i)]);

  // One mapper per picture, so its memory of repeated colours runs across rows.
  auto mapColorRows = [&](const ImageBuffer& picture, int stride) {
    RowMapper mapper(quantizer);
    for (int y = 0; y < picture.Height(); ++y) mapper.Map(picture.Scanline(y), stride, picture.Width(), target.Scanline(y));
  };
  std::array<std::uint8_t, 256> table{};
  switch (source.PixelFormat()) {
    case image::pf24RGB:
      mapColorRows(source, 3);
      return;
    case image::pf32RGB:
      mapColorRows(source, 4);
      return;
    case image::pf8p:
      // A paletted source is mapped once per palette entry, and then every pixel goes through that
      // table.
      for (int i = 0; i < 256; ++i) table[std::size_t(i)] = std::uint8_t(quantizer.ColorIndex(source.PaletteEntry(i)));
      MapByteRows(source, target, table);
      return;
    case image::pf8g:
      for (int v = 0; v < 256; ++v) {
        const auto grey = std::uint8_t(v);
        table[std::size_t(v)] = std::uint8_t(quantizer.ColorIndex(BgrTriple{grey, grey, grey}));
      }
      MapByteRows(source, target, table);
      return;
    // A one-bit source needs only the indices of black and white.
    case image::pf1g:
      MapBitRows(source, target, std::uint8_t(quantizer.ColorIndex(BgrTriple{0, 0, 0})),
                 std::uint8_t(quantizer.ColorIndex(BgrTriple{255, 255, 255})));
      return;
    // Other formats go through a 24-bit copy; if the conversion fails or changes the size, the
    // target's pixels are left as they were.
    default: {
      ImageBuffer converted;
      if (image::ConvertImage(source, converted, image::pf24RGB) && converted.PixelFormat() == image::pf24RGB &&
          converted.Width() == source.Width() && converted.Height() == source.Height()) {
        mapColorRows(converted, 3);
      }
      return;
    }
  }
}

// Hands ReduceToPalette to the image library through image::SetPaletteReducer.
void InstallPaletteReducer() { image::SetPaletteReducer(&Quantizer::ReduceToPalette); }

}  // namespace lumastamp::quant
