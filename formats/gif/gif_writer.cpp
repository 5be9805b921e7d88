// Writing single-image GIF files: the picture is reduced to the palette size
// that BitsPerSample asks for, an alpha channel becomes a reserved
// transparent index, and the LZW hook encodes the indices.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/gif/gif.h"
#include "formats/gif/gif_layout.h"
#include "platform/colors.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::gif {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;
using image::IOParams;
using image::Progress;
using image::PutU16LE;
using image::Stream;
using namespace detail;

constexpr BgrTriple kBlack{0, 0, 0};
constexpr BgrTriple kWhite{255, 255, 255};
// GIF stores sizes and positions in 16 bits, and the logical screen is written as position plus
// size, so both sums must stay within this value.
constexpr int kMaxSide = 0xFFFF;

// Neighbouring pixels and repeated colours ask the quantizer the same
// question; a direct-mapped cache answers most of them.
class IndexCache {
 public:
  // Real keys use at most 24 bits, so the kEmpty fill never matches a colour and every slot starts
  // as a miss.
  explicit IndexCache(const quant::Quantizer& quantizer) : quantizer_(quantizer), keys_(kSlots, kEmpty), values_(kSlots) {}

  std::uint8_t operator()(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // The three channels are packed into one 24-bit key, blue in the low byte.
    const std::uint32_t key = std::uint32_t(b) | (std::uint32_t(g) << 8) | (std::uint32_t(r) << 16);
    // Fibonacci hashing: the product wraps mod 2^32 and its top kBits bits pick the slot. Key 1
    // gives 2654435761 >> 17 = 20251.
    const std::size_t slot = ((key * 2654435761u) >> (32 - kBits)) & (kSlots - 1);
    // A collision simply overwrites the slot, so the cost is another quantizer call, never a wrong
    // index.
    if (keys_[slot] != key) {
      keys_[slot] = key;
      // The quantizer's answer is clamped to 0..255 so that it fits the byte the cache stores.
      values_[slot] = std::uint8_t(std::clamp(quantizer_.ColorIndex(BgrTriple{b, g, r}), 0, 255));
    }
    return values_[slot];
  }

 private:
  static constexpr int kBits = 15;
  // 32768 slots: 128 KiB of keys plus 32 KiB of indices.
  static constexpr std::size_t kSlots = std::size_t(1) << kBits;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  const quant::Quantizer& quantizer_;
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint8_t> values_;
};

// The first entry with the smallest sum of channel differences.
int NearestEntry(std::span<const BgrTriple> palette, BgrTriple color) {
  // No sum of channel differences exceeds 765, so the first entry is always taken; the strict
  // comparison keeps the earliest entry on ties, and an empty palette gives 0.
  int best = 0, bestDistance = 1 << 30;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const BgrTriple& p = palette[i];
    const int d = std::abs(p.r - color.r) + std::abs(p.g - color.g) + std::abs(p.b - color.b);
    if (d < bestDistance) best = int(i), bestDistance = d;
  }
  return best;
}

// Pixels past the alpha buffer's edges, or in a format other than 8-bit or 1-bit grey, count as
// fully opaque.
std::uint8_t AlphaAt(const ImageBuffer* alpha, int x, int y) {
  if (alpha == nullptr || x >= alpha->Width() || y >= alpha->Height()) return 255;
  const std::uint8_t* row = alpha->Scanline(y);
  switch (alpha->PixelFormat()) {
    case image::pf8g: return row[x];
    // One-bit rows are packed from the high bit: x = 10 reads byte 1 with mask 0x20.
    case image::pf1g: return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    default: return 255;
  }
}

// Holds the state the steps share; Run calls them in order, and each step that fails has already
// reported the failure on progress_.
class Writer {
 public:
  Writer(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress)
      : stream_(stream), image_(image), params_(params), progress_(progress) {}

  void Run();

 private:
  bool MakeIndices();
  bool MonoIndices();
  bool ColorIndices();
  bool TwoColorIndices(const ImageBuffer& rgb);
  void ApplyAlpha();
  bool WriteHeaderAndTables();
  bool WriteImage();
  bool WriteComments();
  bool Put(const std::vector<std::uint8_t>& bytes);

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  int width_ = 0, height_ = 0;
  // The code size, 1 to 8; the colour table holds 2^bits_ entries.
  int bits_ = 8;
  int colors_ = 256;        // usable entries; the reserved transparent one is past them
  // With alpha, this is the reserved index just past the usable colours; without it, the usable
  // entry nearest GifTransparentColor.
  int transparentIndex_ = 0;
  bool alpha_ = false;
  std::vector<BgrTriple> palette_;  // 2^bits_ entries, blue-green-red
  // One byte per pixel, row by row, width_ bytes per row.
  std::vector<std::uint8_t> indices_;
  int backgroundIndex_ = 0;
};

void Writer::Run() {
  progress_.Report(0);
  if (progress_.Aborting()) return;
  if (image_.IsEmpty()) {
    progress_.Fail(ErrorKind::Unsupported, "the picture is empty");
    return;
  }
  width_ = image_.Width();
  height_ = image_.Height();
  // The sums are widened to 64 bits so that a large position cannot overflow before it is
  // compared.
  if (std::int64_t(params_.GifXPos) + width_ > kMaxSide || std::int64_t(params_.GifYPos) + height_ > kMaxSide ||
      params_.GifXPos < 0 || params_.GifYPos < 0) {
    progress_.Fail(ErrorKind::TooLarge, "a GIF screen holds at most 65535 x 65535 pixels");
    return;
  }
  // A BitsPerSample of 0 or 12, for example, falls back to 8.
  bits_ = params_.BitsPerSample >= 1 && params_.BitsPerSample <= 8 ? params_.BitsPerSample : 8;
  alpha_ = image_.HasAlphaChannel();
  // At one bit the only index besides black and white would be white itself.
  if (alpha_ && bits_ == 1) bits_ = 2;
  if (!MakeIndices()) return;
  progress_.Report(30);
  if (progress_.Aborting()) return;
  if (!WriteHeaderAndTables()) return;
  if (!WriteImage()) return;
  if (!WriteComments()) return;
  progress_.Report(100);
}

bool Writer::MakeIndices() {
  try {
    // width_ times height_ can exceed the memory available; the throw is turned into a failure
    // report.
    indices_.assign(std::size_t(width_) * std::size_t(height_), 0);
  } catch (const std::bad_alloc&) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate the index buffer");
    return false;
  }
  // Every entry starts black, so entries the reduction leaves unused, and the reserved one, are
  // written as black.
  palette_.assign(std::size_t(1) << bits_, kBlack);
  // The choice follows the requested depth, not bits_: a one-bit request with alpha still takes
  // the black-and-white path at two bits, with index 2 reserved.
  const bool mono = params_.BitsPerSample == 1;
  if (!(mono ? MonoIndices() : ColorIndices())) return false;
  if (alpha_) {
    // ApplyAlpha must run after the indices exist, since it overwrites them with the reserved
    // index.
    params_.GifHasTransparentColor = true;
    ApplyAlpha();
  }
  return true;
}

// One bit: black and white, from a 1-bit picture, from the two colours of a
// two-colour picture (darker one black), or from the 1-bit conversion.
bool Writer::MonoIndices() {
  palette_[0] = kBlack;
  palette_[1] = kWhite;
  colors_ = 2;
  // Index 2 is reached only with alpha, where Run has raised bits_ to 2.
  transparentIndex_ = alpha_ ? 2 : NearestEntry(std::span(palette_.data(), 2), params_.GifTransparentColor);
  ImageBuffer converted;
  const ImageBuffer* mono = &image_;
  if (image_.PixelFormat() != image::pf1g) {
    ImageBuffer rgbCopy;
    const ImageBuffer* rgb = &image_;
    if (image_.PixelFormat() != image::pf24RGB) {
      if (!ConvertImage(image_, rgbCopy, image::pf24RGB)) {
        progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 24-bit copy of the picture");
        return false;
      }
      rgb = &rgbCopy;
    }
    // A picture of exactly two colours keeps them apart, which a plain one-bit conversion might
    // not.
    if (TwoColorIndices(*rgb)) return true;
    // The original picture, not the 24-bit copy, is converted to one bit.
    if (!ConvertImage(image_, converted, image::pf1g)) {
      progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 1-bit copy of the picture");
      return false;
    }
    mono = &converted;
  }
  backgroundIndex_ = NearestEntry(std::span(palette_.data(), 2), params_.GifBackground);
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row = mono->Scanline(y);
    std::uint8_t* out = indices_.data() + std::size_t(y) * std::size_t(width_);
    // The one-bit rows are unpacked from the high bit: x = 9 reads bit 6 of byte 1.
    for (int x = 0; x < width_; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
  return true;
}

bool Writer::TwoColorIndices(const ImageBuffer& rgb) {
  BgrTriple seen[2];
  int distinct = 0;
  // The scan stops at the first third colour; the inner break ends the row, and the outer
  // condition then fails.
  for (int y = 0; y < height_ && distinct <= 2; ++y) {
    const std::uint8_t* p = rgb.Scanline(y);
    for (int x = 0; x < width_; ++x, p += 3) {
      const BgrTriple c{p[0], p[1], p[2]};
      if ((distinct > 0 && c == seen[0]) || (distinct > 1 && c == seen[1])) continue;
      if (distinct == 2) {
        distinct = 3;
        break;
      }
      seen[distinct++] = c;
    }
  }
  // One colour, or three or more, leave the picture to the one-bit conversion.
  if (distinct != 2) return false;
  const auto grey = [](const BgrTriple& c) { return platform::GreyOf(c.r, c.g, c.b); };
  // The colour with the higher grey becomes white; on equal grey the second colour seen does.
  const BgrTriple light = grey(seen[1]) < grey(seen[0]) ? seen[0] : seen[1];
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* p = rgb.Scanline(y);
    std::uint8_t* out = indices_.data() + std::size_t(y) * std::size_t(width_);
    for (int x = 0; x < width_; ++x, p += 3) out[x] = BgrTriple{p[0], p[1], p[2]} == light ? 1 : 0;
  }
  backgroundIndex_ = NearestEntry(std::span(palette_.data(), 2), params_.GifBackground);
  return true;
}

bool Writer::ColorIndices() {
  // With alpha, one entry is held back: at 8 bits that gives 255 usable colours with index 255
  // reserved.
  colors_ = (1 << bits_) - (alpha_ ? 1 : 0);
  // A palette picture keeps its indices when all of them fit below the
  // usable colours; otherwise it is reduced like any other picture.
  bool ownIndices = image_.PixelFormat() == image::pf8p;
  // A palette picture keeps its indices only if every row passes; one index of colors_ or more
  // sends it through reduction.
  for (int y = 0; ownIndices && y < height_; ++y) {
    const std::uint8_t* row = image_.Scanline(y);
    ownIndices = std::all_of(row, row + width_, [&](std::uint8_t v) { return v < colors_; });
  }
  ImageBuffer copy;
  const ImageBuffer* source = &image_;
  // The reduction reads three bytes per pixel, so any other format is first copied to 24 bits.
  if (!ownIndices && image_.PixelFormat() != image::pf24RGB) {
    if (!ConvertImage(image_, copy, image::pf24RGB)) {
      progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 24-bit copy of the picture");
      return false;
    }
    source = &copy;
  }
  const quant::Quantizer quantizer(*source, std::span(palette_.data(), std::size_t(colors_)));
  const std::span<const BgrTriple> usable(palette_.data(), std::size_t(colors_));
  if (ownIndices) {
    for (int y = 0; y < height_; ++y)
      std::memcpy(indices_.data() + std::size_t(y) * std::size_t(width_), image_.Scanline(y), std::size_t(width_));
    backgroundIndex_ = NearestEntry(usable, params_.GifBackground);
    // Both results lie within the usable entries, so they never land on the reserved index.
    transparentIndex_ = alpha_ ? colors_ : NearestEntry(usable, params_.GifTransparentColor);
    return true;
  }
  IndexCache indexOf(quantizer);
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* p = source->Scanline(y);
    std::uint8_t* out = indices_.data() + std::size_t(y) * std::size_t(width_);
    // Each pixel advances p by three bytes; repeated colours are answered by the cache.
    for (int x = 0; x < width_; ++x, p += 3) out[x] = indexOf(p[0], p[1], p[2]);
  }
  // The quantizer's answers are clamped to the usable colours, keeping them clear of the reserved
  // index.
  backgroundIndex_ = std::clamp(quantizer.ColorIndex(params_.GifBackground), 0, colors_ - 1);
  transparentIndex_ = alpha_ ? colors_ : std::clamp(quantizer.ColorIndex(params_.GifTransparentColor), 0, colors_ - 1);
  return true;
}

void Writer::ApplyAlpha() {
  const ImageBuffer* alpha = image_.AlphaChannelIfAny();
  const std::uint8_t reserved = std::uint8_t(transparentIndex_);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* out = indices_.data() + std::size_t(y) * std::size_t(width_);
    for (int x = 0; x < width_; ++x)
      if (AlphaAt(alpha, x, y) != 255) out[x] = reserved;
  }
}

bool Writer::Put(const std::vector<std::uint8_t>& bytes) {
  if (stream_.WriteAll(bytes.data(), bytes.size())) return true;
  progress_.Fail(ErrorKind::Io, "cannot write the GIF data");
  return false;
}

bool Writer::WriteHeaderAndTables() {
  std::vector<std::uint8_t> out;
  std::string version = params_.GifVersion;
  // Anything but a GIF signature would make the file unreadable.
  if (version.size() < kHeaderSize || version.compare(0, 3, "GIF") != 0) version = "GIF89a";
  out.insert(out.end(), version.begin(), version.begin() + kHeaderSize);
  // The screen holds the picture at its position, so nothing is cut off.
  std::uint8_t screen[kScreenDescriptorSize] = {};
  PutU16LE(screen, std::uint32_t(params_.GifXPos + width_));
  PutU16LE(screen + 2, std::uint32_t(params_.GifYPos + height_));
  // The packed byte sets the global table flag, puts the colour resolution bits_ - 1 in bits 4 to
  // 6 and the table size bits_ - 1 in the low bits, so the table holds exactly palette_'s 2^bits_
  // entries.
  screen[4] = std::uint8_t(kTablePresent | ((bits_ - 1) << 4) | (bits_ - 1));
  screen[5] = std::uint8_t(backgroundIndex_);
  out.insert(out.end(), screen, screen + sizeof screen);
  // The table goes out red, green, blue, the reverse of how palette_ stores its entries.
  for (const BgrTriple& c : palette_) out.insert(out.end(), {c.r, c.g, c.b});

  const int transparent = params_.GifHasTransparentColor ? 1 : 0;
  // Graphic control block: size 4, disposal method and transparency flag, delay low byte first
  // (300 gives 0x2C, 0x01), transparent index, terminator. The index is written even when the flag
  // is clear.
  out.insert(out.end(), {kExtensionIntroducer, kGraphicControlLabel, 4,
                         std::uint8_t(((params_.GifDisposalMethod & kDisposalMask) << kDisposalShift) | transparent),
                         std::uint8_t(params_.GifDelayTime), std::uint8_t(params_.GifDelayTime >> 8),
                         std::uint8_t(transparentIndex_), 0});
  std::uint8_t descriptor[1 + kImageDescriptorSize] = {kImageSeparator};
  PutU16LE(descriptor + 1, std::uint32_t(params_.GifXPos));
  PutU16LE(descriptor + 3, std::uint32_t(params_.GifYPos));
  PutU16LE(descriptor + 5, std::uint32_t(width_));
  PutU16LE(descriptor + 7, std::uint32_t(height_));
  descriptor[9] = params_.GifInterlaced ? kInterlacedFlag : 0;
  out.insert(out.end(), descriptor, descriptor + sizeof descriptor);
  // The caller gets back the full table that was written, unused and reserved entries included.
  params_.ColorMap.assign(palette_.begin(), palette_.end());
  return Put(out);
}

bool Writer::WriteImage() {
  progress_.Report(70);
  if (progress_.Aborting()) return false;
  IOParams::GifLzwEncoderHook encoder = params_.GifLzwEncoder ? params_.GifLzwEncoder : IOParams::DefaultGifLzwEncoder;
  if (encoder == nullptr) {
    progress_.Fail(ErrorKind::Unsupported, "no GIF LZW encoder is installed");
    return false;
  }
  // The hook returns nothing, so a failed write is detected only through the stream's failed
  // state.
  encoder(stream_, height_, width_, bits_, indices_.data(), params_.GifInterlaced);
  if (stream_.Failed()) {
    progress_.Fail(ErrorKind::Io, "cannot write the GIF image data");
    return false;
  }
  return true;
}

// Each comment goes out in sub-blocks of at most 255 bytes; an empty one
// would end the extension early and is left out. Without any text the
// extension itself is left out: giflib, behind many programs, fails on a
// comment extension that holds no sub-block.
bool Writer::WriteComments() {
  std::vector<std::uint8_t> out = {kExtensionIntroducer, kCommentLabel};
  for (const std::string& text : params_.GifComments) {
    for (std::size_t at = 0; at < text.size(); at += kMaxSubBlock) {
      // A 600-byte comment goes out as blocks of 255, 255 and 90 bytes.
      const std::size_t n = std::min<std::size_t>(kMaxSubBlock, text.size() - at);
      out.push_back(std::uint8_t(n));
      out.insert(out.end(), text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(at + n));
    }
  }
  // Two bytes means no sub-block was added; otherwise a zero-length block closes the extension.
  if (out.size() == 2) out.clear();
  else out.push_back(0);
  // The trailer ends the file in either case.
  out.push_back(kTrailer);
  return Put(out);
}

}  // namespace

void WriteGif(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  // Each call uses a fresh Writer, so no state carries over between files.
  Writer(stream, image, params, progress).Run();
}

void SaveGif(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  WriteGif(stream, image, params, progress);
}

}  // namespace lumastamp::formats::gif
