// Reading TIFF pages: the directory chain, the tags, and the pixels of
// strips or tiles through the codecs, converted row by row into the picture.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/fax.h"
#include "formats/tiff/tiff.h"
#include "formats/metadata/tiff_directory.h"
#include "formats/tiff/tiff_layout.h"
#include "formats/tiff/tiff_lzw.h"
#include "formats/tiff/tiff_old_jpeg.h"
#include "formats/tiff/tiff_orientation.h"
#include "image/colour.h"
#include "image/size_guard.h"

namespace lumastamp::formats::tiff {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;
using image::ImageMask;
using image::IOParams;
using image::PixelFormatCode;
using image::Progress;
using image::Stream;
using namespace detail;
using metadata::Directory;
using metadata::Entry;
using metadata::Header;
using metadata::ReadHeader;
using metadata::WalkChain;

// Pages wider or taller than this are refused when a thumbnail is requested (see CheckDecodable).
constexpr int kThumbnailLimit = 400;
// Rows longer than this are taken as damage rather than decoded.
constexpr std::uint64_t kMaxRowBytes = std::uint64_t(1) << 28;
// Samples per pixel above kMaxSamples are refused outright; planar data is held to the lower
// kMaxPlanes.
constexpr int kMaxSamples = 16;
constexpr int kMaxPlanes = 9;

// How the samples of a row become pixels.
enum class Layout {
  // ClassifyLayout picks one of these once per page; PutRow then switches on it for every row.
  Unsupported, Bilevel, Gray, GrayAlpha, Gray16, GrayAlpha16, Palette, PaletteAlpha, Rgb555, Rgb8, Rgb16, Cmyk8,
  Cmyk16, Lab8, YCbCr8,
};

// Every field of the page that decoding needs, widened and defaulted.
struct Vars {
  std::int64_t width = 0, height = 0;
  int samples = 1, bits = 1;
  // Set when BitsPerSample lists unequal values; ReadVars then refuses the page.
  bool bitsDiffer = false;
  // ReadVars leaves this between 1 and the height whenever the height is positive.
  std::int64_t rowsPerStrip = 0;
  int photometric = kPhotoRgb;
  int planar = 1;
  int orientation = 1;
  std::uint32_t compression = kCompNone;
  int predictor = 1;
  int fillOrder = 1;
  std::uint32_t t4Options = 0;
  std::vector<std::uint64_t> extraSamples;
  // 2 x 2 when the tag is absent; each read value is capped at 4, and 0 is taken as 2. Only 1 x 1
  // and 2 x 1 pass ClassifyLayout.
  int subsamplingX = 2, subsamplingY = 2;
  std::string software;
  std::vector<BgrTriple> palette;  // always 256 entries; missing ones black
  bool hasColorMap = false;
  std::vector<std::uint64_t> offsets, counts;
  bool tiled = false;
  // -1 when the tag is absent. Either dimension being positive makes the page tiled.
  std::int64_t tileWidth = -1, tileLength = -1;
  std::vector<std::uint8_t> jpegTables;
  std::int64_t jpegProc = 0, jpegInterchange = 0, jpegInterchangeLength = 0;
  // Old-style JPEG pages skip the strip decoder entirely and are handed to DecodeOldJpeg.
  bool oldJpeg = false;
};

// Copies the old-JPEG fields together with the base, which DecodeOldJpeg adds to every offset it
// reads.
OldJpegPage OldJpegPageOf(const Vars& v, std::int64_t base) {
  OldJpegPage page;
  page.base = base;
  page.interchange = v.jpegInterchange;
  page.interchangeLength = v.jpegInterchangeLength;
  page.rowsPerStrip = v.rowsPerStrip;
  page.offsets = v.offsets;
  page.counts = v.counts;
  return page;
}

// ExtraSamples value 1 marks premultiplied alpha and 2 unpremultiplied alpha. Any other value, or
// no value, means no alpha.
bool AssociatedAlpha(const Vars& v) { return !v.extraSamples.empty() && v.extraSamples[0] == 1; }
bool DeclaredAlpha(const Vars& v) {
  return !v.extraSamples.empty() && (v.extraSamples[0] == 1 || v.extraSamples[0] == 2);
}

// Example: RGB with 4 samples of 8 bits is Rgb8, and LayoutHasAlpha decides whether the fourth
// sample is alpha. RGB with one 16-bit sample is Rgb555, and one-bit RGB is read as bilevel.
Layout ClassifyLayout(const Vars& v) {
  const int s = v.samples, b = v.bits;
  switch (v.photometric) {
    case kPhotoWhiteIsZero:
    case kPhotoBlackIsZero:
      if (s == 1 && b == 1) return Layout::Bilevel;
      if (s == 1 && b >= 2 && b <= 8) return Layout::Gray;
      if (s == 2 && b == 8) return Layout::GrayAlpha;
      if (s == 1 && b == 16) return Layout::Gray16;
      if (s == 2 && b == 16) return Layout::GrayAlpha16;
      return Layout::Unsupported;
    case kPhotoPalette:
      if (s == 1 && b <= 8) return Layout::Palette;
      if (s == 2 && b == 8) return Layout::PaletteAlpha;
      return Layout::Unsupported;
    case kPhotoRgb:
      if (s == 1 && b == 16) return Layout::Rgb555;
      if (s >= 3 && b == 8) return Layout::Rgb8;
      if ((s == 3 || s == 4) && b == 16) return Layout::Rgb16;
      if (s == 1 && b == 1) return Layout::Bilevel;
      return Layout::Unsupported;
    case kPhotoSeparated:
      if (s >= 4 && b == 8) return Layout::Cmyk8;
      if (s == 4 && b == 16) return Layout::Cmyk16;
      return Layout::Unsupported;
    case kPhotoCieLab:
      return s == 3 && b == 8 ? Layout::Lab8 : Layout::Unsupported;
    case kPhotoYCbCr:
      // Only horizontal subsampling by 1 or 2 is accepted, since PutRow takes chroma from units
      // within the same row.
      if (s == 3 && b == 8 && v.subsamplingY == 1 && (v.subsamplingX == 1 || v.subsamplingX == 2))
        return Layout::YCbCr8;
      return Layout::Unsupported;
    default: return Layout::Unsupported;
  }
}

bool LayoutHasAlpha(const Vars& v, Layout layout) {
  switch (layout) {
    case Layout::GrayAlpha:
    case Layout::GrayAlpha16:
    case Layout::PaletteAlpha: return true;
    // An unspecified fourth sample is padding, not transparency.
    case Layout::Rgb8:
    case Layout::Rgb16: return v.samples > 3 && DeclaredAlpha(v);
    default: return false;
  }
}

// Bytes of one stored row of `pixels` pixels of one plane (planar) or of all
// samples (chunky).
std::uint64_t RowBytes(const Vars& v, std::uint64_t pixels, bool onePlane) {
  // Subsampled YCbCr stores two luma bytes plus one Cb and one Cr per pixel pair, so 5 pixels take
  // (5 + 1) / 2 = 3 units of 4 bytes, 12 bytes. JPEG-compressed data is measured as full samples
  // instead.
  if (v.photometric == kPhotoYCbCr && v.subsamplingX == 2 && !onePlane && v.compression != kCompJpeg)
    return (pixels + 1) / 2 * 4;
  const std::uint64_t samples = onePlane ? 1 : std::uint64_t(v.samples);
  // Example: 100 pixels of 3 four-bit samples take (1200 + 7) / 8 = 150 bytes; rows are rounded up
  // to whole bytes.
  return (pixels * samples * std::uint64_t(v.bits) + 7) / 8;
}

// The most decoded bytes one stored byte can give under the page's
// compression, or 0 when no bound is known. A fax row costs at least one bit.
std::uint64_t MaxExpansion(const Vars& v, std::uint64_t rowBytes) {
  // AllocatePicture multiplies this by the file size to refuse pictures the file could never fill;
  // a result of 0 skips that check.
  switch (v.compression) {
    case kCompNone: return 1;
    case kCompPackBits: return 64;  // a two-byte run repeats one byte 128 times
    case kCompLzw: return image::kLzwMaxRatio;
    case kCompAdobeDeflate:
    case kCompDeflate: return image::kDeflateMaxRatio;
    case kCompJpeg: return image::kJpegArithmeticMaxRatio * 4;  // up to four samples per pixel
    case kCompCcittRle:
    case kCompGroup3:
    // A row of rowBytes bytes can come from one stored bit, so one stored byte may yield rowBytes
    // * 8 bytes.
    case kCompGroup4: return rowBytes * 8;
    default: return 0;
  }
}

// Used only in messages; both Deflate codes read the same.
std::string CompressionText(std::uint32_t code) {
  switch (code) {
    case kCompNone: return "none";
    case kCompCcittRle: return "CCITT modified Huffman";
    case kCompGroup3: return "CCITT Group 3";
    case kCompGroup4: return "CCITT Group 4";
    case kCompLzw: return "LZW";
    case kCompOldJpeg: return "old-style JPEG";
    case kCompJpeg: return "JPEG";
    case kCompAdobeDeflate:
    case kCompDeflate: return "Deflate";
    case kCompPackBits: return "PackBits";
    default: return "code " + std::to_string(code);
  }
}

// Group 3 is split by bit 0 of T4Options, which selects two-dimensional coding.
IOParams::TiffCompressionCode CompressionField(std::uint32_t code, std::uint32_t t4Options) {
  switch (code) {
    case kCompNone: return IOParams::tcNone;
    case kCompCcittRle: return IOParams::tcCcittRle;
    case kCompGroup3: return (t4Options & 1) ? IOParams::tcGroup3TwoD : IOParams::tcGroup3OneD;
    case kCompGroup4: return IOParams::tcGroup4;
    case kCompLzw: return IOParams::tcLzw;
    case kCompOldJpeg: return IOParams::tcOldJpeg;
    case kCompJpeg: return IOParams::tcJpeg;
    case kCompAdobeDeflate: return IOParams::tcAdobeDeflate;
    case kCompPackBits: return IOParams::tcPackBits;
    case kCompDeflate: return IOParams::tcDeflate;
    default: return IOParams::tcUnknown;
  }
}

std::string MetadataTagName(std::uint16_t tag) {
  switch (tag) {
    case kIccProfile: return "the ICC profile";
    case kXmp: return "the XMP";
    case kIptc: return "the IPTC";
    case kImagingAnnotations: return "the annotation";
    default: return "tag " + std::to_string(tag);
  }
}

bool IsFax(std::uint32_t code) { return code == kCompCcittRle || code == kCompGroup3 || code == kCompGroup4; }

// ----------------------------------------------------------------- sample rows

void UnpackSamples(const std::uint8_t* src, int bits, std::size_t count, std::uint8_t* dst) {
  if (bits == 8) {
    std::memcpy(dst, src, count);
    return;
  }
  std::uint64_t bitPos = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::size_t i = 0; i < count; ++i, bitPos += std::uint64_t(bits)) {
    const std::size_t byte = std::size_t(bitPos >> 3);
    // Each sample is read most significant bit first from a 16-bit window made of its byte and,
    // only when the sample crosses into it, the next byte. Example: 4 bits at bit 12 read byte 1
    // alone, shift it by 16 - 4 - 4 = 8 and mask it to its low nibble.
    const std::uint32_t word = (std::uint32_t(src[byte]) << 8) | ((bitPos & 7) + std::uint64_t(bits) > 8 ? src[byte + 1] : 0);
    dst[i] = std::uint8_t((word >> (16 - (bitPos & 7) - std::uint64_t(bits))) & mask);
  }
}

// Stretches n-bit values to 0..255: 4-bit 15 becomes 255, and 3-bit 5 becomes 5 * 255 / 7 = 182.
// Seven-bit values are doubled, so 127 gives 254.
std::uint8_t ScaleGray(std::uint8_t v, int bits) {
  switch (bits) {
    case 2: return std::uint8_t(v * 85);
    case 4: return std::uint8_t(v * 17);
    case 7: return std::uint8_t(v * 2);
    case 8: return v;
    default: return std::uint8_t(v * 255 / ((1 << bits) - 1));
  }
}

// The running sums stay in registers: a loop that reads back the byte it
// stored one pixel earlier waits on that store at every byte.
template <int kSamples>
void AccumulateBytes(std::uint8_t* row, std::size_t pixels) {
  std::uint8_t sum[kSamples];
  std::memcpy(sum, row, kSamples);
  std::uint8_t* p = row + kSamples;
  for (std::size_t i = 1; i < pixels; ++i, p += kSamples)
    for (int k = 0; k < kSamples; ++k) p[k] = sum[k] = std::uint8_t(sum[k] + p[k]);
}

// Undoes horizontal differencing: each sample adds the same sample of the pixel before it,
// wrapping at 8 or 16 bits, and the first pixel is kept as stored. Rows of other depths pass
// through unchanged.
void UndoPredictor(std::uint8_t* row, std::size_t pixels, int samples, int bits, bool little) {
  if (pixels < 2) return;
  if (bits == 8) {
    switch (samples) {
      case 1: AccumulateBytes<1>(row, pixels); return;
      case 3: AccumulateBytes<3>(row, pixels); return;
      case 4: AccumulateBytes<4>(row, pixels); return;
      default: break;
    }
    const std::size_t n = pixels * std::size_t(samples);
    for (std::size_t i = std::size_t(samples); i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - std::size_t(samples)]);
  } else if (bits == 16) {
    const std::size_t n = pixels * std::size_t(samples);
    // 16-bit samples are read and written back in the file's byte order.
    const auto get = [&](std::size_t i) {
      return little ? image::GetU16LE(row + 2 * i) : image::GetU16BE(row + 2 * i);
    };
    for (std::size_t i = std::size_t(samples); i < n; ++i) {
      const auto v = std::uint16_t(get(i) + get(i - std::size_t(samples)));
      if (little) {
        row[2 * i] = std::uint8_t(v);
        row[2 * i + 1] = std::uint8_t(v >> 8);
      } else {
        row[2 * i] = std::uint8_t(v >> 8);
        row[2 * i + 1] = std::uint8_t(v);
      }
    }
  }
}

// RGB samples to the picture's BGR order; `from` may be `to`.
void RgbToBgr(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels) {
  // All three bytes of a pixel are read before any is written, which is what lets `from` equal
  // `to`.
  for (std::size_t i = 0; i < pixels; ++i, from += 3, to += 3) {
    const std::uint8_t r = from[0], g = from[1], b = from[2];
    to[0] = b;
    to[1] = g;
    to[2] = r;
  }
}

// Where a run of picture rows lies when it is one evenly spaced block: its
// lowest address, and whether the run's top row is there (top-down) or at
// the other end (bottom-up, as pictures in memory are kept).
struct RowBlock {
  std::uint8_t* first = nullptr;
  bool topDown = true;
};

// Checks every row address of the run against a fixed stride from row y, going either up or down.
// One irregular step, or a null address, means the rows cannot be filled as a single block.
std::optional<RowBlock> BlockOfRows(const ImageBuffer& image, std::int64_t y, std::int64_t rows) {
  const auto address = [&](std::int64_t row) { return reinterpret_cast<std::uintptr_t>(image.Scanline(int(row))); };
  const std::uintptr_t stride = std::uintptr_t(image.RowSize());
  const std::uintptr_t top = address(y);
  const bool topDown = rows < 2 || address(y + 1) > top;
  for (std::int64_t r = 1; r < rows; ++r) {
    const std::uintptr_t step = std::uintptr_t(r) * stride;
    if (address(y + r) != (topDown ? top + step : top - step)) return std::nullopt;
  }
  if (top == 0) return std::nullopt;
  return RowBlock{image.Scanline(int(topDown ? y : y + rows - 1)), topDown};
}

// Moves `rows` rows packed `rowBytes` apart out to `stride` apart, in place,
// and clears the padding at each row's end.
void SpreadRows(std::uint8_t* first, std::size_t rowBytes, std::size_t stride, std::int64_t rows) {
  // Works from the last row back: row r moves from r * rowBytes to r * stride with memmove, and
  // its padding is then zeroed. Row 0 is already in place and only gets its padding cleared.
  if (stride == rowBytes) return;
  for (std::int64_t r = rows - 1; r >= 0; --r) {
    std::uint8_t* row = first + std::size_t(r) * stride;
    if (r > 0) std::memmove(row, first + std::size_t(r) * rowBytes, rowBytes);
    std::memset(row + rowBytes, 0, stride - rowBytes);
  }
}

// Turns stored RGB rows, top row first from `first`, into picture rows:
// predictor undone, BGR order, and for a bottom-up block rows r and
// rows - 1 - r trading places on the way.
void StoredRgbToPictureRows(const RowBlock& block, std::size_t stride, std::int64_t rows, std::size_t pixels,
                            bool predicted) {
  const auto row = [&](std::int64_t r) { return block.first + std::size_t(r) * stride; };
  if (block.topDown) {
    for (std::int64_t r = 0; r < rows; ++r) {
      if (predicted) UndoPredictor(row(r), pixels, 3, 8, true);
      RgbToBgr(row(r), row(r), pixels);
    }
    return;
  }
  // Stored rows arrive top row first at the lowest address, but a bottom-up block needs the top
  // row at the highest address. So rows `top` and `bottom` trade places while being converted,
  // through this stack buffer 2048 pixels at a time. Example: with 5 rows, pairs (0, 4) and (1, 3)
  // swap, and row 2 is converted in place.
  constexpr std::size_t kChunk = 2048;  // pixels held on the stack while two rows swap
  std::uint8_t held[kChunk * 3];
  for (std::int64_t top = 0, bottom = rows - 1; top <= bottom; ++top, --bottom) {
    std::uint8_t* a = row(top);
    std::uint8_t* b = row(bottom);
    // The predictor runs along each stored row, so it must be undone on both rows of a pair before
    // either one moves.
    if (predicted) UndoPredictor(a, pixels, 3, 8, true);
    if (a == b) {
      RgbToBgr(a, a, pixels);
      continue;
    }
    if (predicted) UndoPredictor(b, pixels, 3, 8, true);
    for (std::size_t done = 0; done < pixels; done += kChunk) {
      const std::size_t n = std::min(kChunk, pixels - done);
      RgbToBgr(a + done * 3, held, n);
      RgbToBgr(b + done * 3, a + done * 3, n);
      std::memcpy(b + done * 3, held, n * 3);
    }
  }
}

// Clamped to 0..255, then truncated toward zero by the conversion.
std::uint8_t Clamp255(double v) { return std::uint8_t(std::clamp(v, 0.0, 255.0)); }

// ----------------------------------------------------------------- strip data

// A strip's stored bytes, in a buffer kept from strip to strip. It grows
// without zeroing: every byte is read over before it is used.
class StripBytes {
 public:
  // Reads `count` bytes at `offset`, or up to the stream's end when the
  // count is 0 or runs past it. False when the strip starts outside the
  // stream or cannot be read.
  bool Read(Stream& stream, std::int64_t offset, std::uint64_t count) {
    const std::int64_t size = stream.Size();
    if (offset < 0 || offset >= size) return false;
    const std::uint64_t available = std::uint64_t(size - offset);
    if (count == 0 || count > available) count = available;
    // The buffer only grows; a smaller strip reuses it, and Bytes spans only size_.
    if (count > capacity_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(count));
      capacity_ = std::size_t(count);
    }
    size_ = std::size_t(count);
    return stream.Seek(offset) && stream.ReadExact(bytes_.get(), size_);
  }
  std::span<std::uint8_t> Bytes() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Inflates a whole zlib stream into `out`, at most `size` bytes, and returns
// how many came out. Whole-stream inflation is about twice as fast as zlib
// row by row; damaged or overlong data falls back to zlib, which keeps what
// inflates before the damage.
std::size_t InflateWhole(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t size) {
  std::size_t produced = 0;
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  // libdeflate reports success only when the whole stream ends within `size` bytes. Otherwise zlib
  // starts over from the first byte and keeps whatever inflates.
  if (decompressor &&
      libdeflate_zlib_decompress(decompressor.get(), in.data(), in.size(), out, size, &produced) == LIBDEFLATE_SUCCESS)
    return produced;
  z_stream zlib{};
  if (inflateInit(&zlib) != Z_OK) return 0;
  zlib.next_in = const_cast<std::uint8_t*>(in.data());
  // Input beyond 0x7FFFFFFF bytes is not offered to zlib at all.
  zlib.avail_in = uInt(std::min<std::size_t>(in.size(), 0x7FFFFFFF));
  // zlib counts output in 32 bits: a larger strip is filled a piece at a time.
  std::size_t filled = 0;
  int result = Z_OK;
  // Ends when `out` is full, at Z_STREAM_END, or at any error including Z_BUF_ERROR. `filled`
  // counts every byte produced before that point.
  while (filled < size && result == Z_OK) {
    zlib.next_out = out + filled;
    zlib.avail_out = uInt(std::min<std::size_t>(size - filled, 0x7FFFFFFF));
    const uInt before = zlib.avail_out;
    result = inflate(&zlib, Z_NO_FLUSH);
    filled += before - zlib.avail_out;
  }
  inflateEnd(&zlib);
  return filled;
}

// One strip or tile being decoded: hands out its rows in order.
class StripDecoder {
 public:
  // row_ has 8 zeroed bytes of slack past the row, for sample unpacking that reads one byte beyond
  // it. A hook set in the params takes precedence over the installed default.
  StripDecoder(Stream& stream, const Vars& vars, const IOParams& params, std::size_t rowBytes, int pixels)
      : stream_(stream), vars_(vars), rowBytes_(rowBytes), pixels_(pixels), row_(rowBytes + 8, 0) {
    lzw_ = params.TiffLzwDecompress ? params.TiffLzwDecompress : IOParams::DefaultTiffLzwDecompress;
  }
  ~StripDecoder() { Close(); }
  // Not copyable: it owns the zlib stream and the LZW state, both of which Close releases.
  StripDecoder(const StripDecoder&) = delete;
  StripDecoder& operator=(const StripDecoder&) = delete;

  // Starts a strip of `rows` rows at `offset` with `count` bytes (0: to the
  // end). False when the strip lies outside the stream.
  bool Open(std::int64_t offset, std::uint64_t count, std::int64_t rows);
  // The next row (rowBytes bytes), or null when the codec failed.
  const std::uint8_t* NextRow();
  bool ShortData() const { return shortData_; }
  // The first row the data did not fill (or a codec found damaged beyond
  // repair); -1 while every row came out whole.
  std::int64_t FirstShortRow() const { return firstShortRow_; }
  // The byte count says more than the file holds.
  bool CutShort() const { return cutShort_; }
  std::uint64_t DeclaredBytes() const { return declaredBytes_; }
  std::uint64_t HeldBytes() const { return heldBytes_; }
  // A PackBits run passed the end of its row and was cut there.
  bool Overran() const { return overran_; }
  // Fax rows of this strip whose codes were damaged.
  std::int64_t DamagedRows() const { return damagedRows_; }

 private:
  // Releases the codec state of the previous strip; Open calls it first, and so does the
  // destructor.
  void Close();
  bool PackBitsRow();
  bool InflateRow();
  bool InflateStrip(std::int64_t rows);
  const std::uint8_t* InflatedRow();
  const std::uint8_t* Row();
  // Only the first short row is recorded. Row calls this before NextRow counts the row, so
  // rowsDone_ is the current row's index.
  void MarkShort() {
    shortData_ = true;
    if (firstShortRow_ < 0) firstShortRow_ = rowsDone_;
  }

  Stream& stream_;
  const Vars& vars_;
  std::size_t rowBytes_;
  int pixels_;
  std::vector<std::uint8_t> row_;
  StripBytes stored_;
  std::span<std::uint8_t> data_;  // the strip's bytes in `stored_`
  std::size_t dataPos_ = 0;
  std::int64_t rawOffset_ = 0;  // uncompressed rows are read straight from the stream
  std::int64_t rawEnd_ = 0;
  IOParams::TiffLzwDecompressHook lzw_ = nullptr;
  std::unique_ptr<IOParams::TiffCodecState> lzwState_;
  z_stream zlib_{};
  bool zlibOpen_ = false;
  // A Deflate strip inflated whole: its first `inflatedRows_` rows.
  std::unique_ptr<std::uint8_t[]> inflated_;
  // nextRow_ counts the rows already handed out of inflated_.
  std::size_t inflatedRows_ = 0, nextRow_ = 0;
  // Bit position within data_ for Group 3 and 4. A value of 0 marks the strip's first row, which
  // is decoded without end-of-line sync.
  std::uint64_t bitPos_ = 0;
  // Passed to the two-dimensional fax decoders from row to row, and cleared when a strip opens.
  std::vector<std::uint8_t> reference_;
  bool shortData_ = false;
  bool cutShort_ = false;
  std::uint64_t declaredBytes_ = 0, heldBytes_ = 0;
  bool overran_ = false;
  std::int64_t rowsDone_ = 0;
  std::int64_t firstShortRow_ = -1;
  std::int64_t damagedRows_ = 0;
  // Set by Open for Group 3 strips whose rows start at end-of-line codes.
  bool eolRows_ = false;
};

// Passing a null strip to the LZW hook lets it release its state, which is then dropped here as
// well.
void StripDecoder::Close() {
  if (lzwState_) lzw_(nullptr, 0, 0, lzwState_, 1);
  lzwState_.reset();
  if (zlibOpen_) inflateEnd(&zlib_);
  zlibOpen_ = false;
  inflated_.reset();
}

// Resets every per-strip counter so that one decoder can serve strip after strip. Uncompressed
// strips are not loaded: rows are read from the stream on demand, up to the end of the file,
// whatever the byte count says.
bool StripDecoder::Open(std::int64_t offset, std::uint64_t count, std::int64_t rows) {
  Close();
  const std::int64_t size = stream_.Size();
  if (offset < 0 || offset >= size) return false;
  const std::uint64_t available = std::uint64_t(size - offset);
  // declaredBytes_ keeps the count as stated and heldBytes_ the part the file holds. With a count
  // of 0 both are 0, so no cut-short warning follows.
  cutShort_ = count > available;
  declaredBytes_ = count;
  heldBytes_ = std::min(count, available);
  if (count == 0 || count > available) count = available;
  dataPos_ = 0;
  bitPos_ = 0;
  damagedRows_ = 0;
  rowsDone_ = 0;
  firstShortRow_ = -1;
  shortData_ = overran_ = false;
  reference_.clear();
  if (vars_.compression == kCompNone) {
    rawOffset_ = offset;
    rawEnd_ = offset + std::int64_t(available);
    return true;
  }
  if (!stored_.Read(stream_, offset, count)) return false;
  data_ = stored_.Bytes();
  // Rows resynchronise at end-of-line codes when coding is two-dimensional, or when the strip
  // starts with such a code.
  eolRows_ = vars_.compression == kCompGroup3 &&
             ((vars_.t4Options & 1) || fax::StartsWithEndOfLine(data_.data(), data_.size(), vars_.fillOrder));
  // Bit order matters to PackBits only through its bytes; LZW and the fax
  // decoders take the fill order themselves.
  if (vars_.compression == kCompPackBits && vars_.fillOrder == 2)
    for (std::uint8_t& b : data_) b = kBitReverse[b];
  // Whole-strip inflation is tried first. A strip too large for it is inflated row by row by zlib
  // from the same bytes.
  if (vars_.compression == kCompDeflate || vars_.compression == kCompAdobeDeflate) {
    if (InflateStrip(rows)) return true;
    zlib_ = z_stream{};
    if (inflateInit(&zlib_) != Z_OK) return false;
    zlibOpen_ = true;
    zlib_.next_in = data_.data();
    zlib_.avail_in = uInt(std::min<std::size_t>(data_.size(), 0x7FFFFFFF));
  }
  return true;
}

// Header n from 0 to 127 copies n + 1 literal bytes, n from -1 to -127 repeats the next byte 1 - n
// times, and -128 is skipped. Example: bytes FE AA give three AA bytes. Any excess is cut at the
// row's end and flagged in overran_.
bool StripDecoder::PackBitsRow() {
  std::size_t filled = 0;
  while (filled < rowBytes_ && dataPos_ < data_.size()) {
    const auto n = std::int8_t(data_[dataPos_++]);
    if (n >= 0) {
      // Copies and repeats never pass the row's end.
      std::size_t len = std::size_t(n) + 1;
      if (len > rowBytes_ - filled) overran_ = true;
      len = std::min({len, rowBytes_ - filled, data_.size() - dataPos_});
      std::memcpy(row_.data() + filled, data_.data() + dataPos_, len);
      // The input advances past the whole literal run even when less was copied, so the next row
      // starts after the run; the position is clamped after the loop.
      dataPos_ += std::size_t(n) + 1;
      filled += len;
    } else if (n != -128) {
      // A repeat header that is the strip's last byte has no value to repeat.
      if (dataPos_ >= data_.size()) break;
      if (std::size_t(1 - n) > rowBytes_ - filled) overran_ = true;
      const std::size_t len = std::min(std::size_t(1 - n), rowBytes_ - filled);
      std::memset(row_.data() + filled, data_[dataPos_++], len);
      filled += len;
    }
  }
  dataPos_ = std::min(dataPos_, data_.size());
  return filled == rowBytes_;
}

// Continues the running zlib stream into one row. Z_BUF_ERROR here means the input is used up. A
// partly filled row returns false, and its unfilled part keeps the zeros the caller wrote.
bool StripDecoder::InflateRow() {
  zlib_.next_out = row_.data();
  zlib_.avail_out = uInt(rowBytes_);
  while (zlib_.avail_out > 0) {
    const int result = inflate(&zlib_, Z_NO_FLUSH);
    if (result == Z_STREAM_END || result == Z_BUF_ERROR) break;
    if (result != Z_OK) return false;
  }
  return zlib_.avail_out == 0;
}

// Whole-strip inflation takes a buffer of the strip's rows, bounded by what
// the data could expand to. Strips too large for that are inflated row by row.
bool StripDecoder::InflateStrip(std::int64_t rows) {
  // Example: if `reachable` is 10000 bytes and rows are 3000 bytes, (10000 + 2999) / 3000 = 4 rows
  // are buffered, even when the strip has 16. The later rows come from InflatedRow as zero rows.
  constexpr std::uint64_t kMaxWholeStrip = std::uint64_t(1) << 28;
  const std::uint64_t reachable = std::uint64_t(data_.size()) * image::kDeflateMaxRatio + 4096;
  const std::uint64_t wanted = std::uint64_t(std::max<std::int64_t>(rows, 0)) * rowBytes_;
  if (wanted > kMaxWholeStrip || rowBytes_ == 0) return false;
  inflatedRows_ = std::size_t(std::min(wanted, reachable + rowBytes_ - 1) / rowBytes_);
  nextRow_ = 0;
  const std::size_t size = inflatedRows_ * rowBytes_;
  // Rows are handed out in place; the slack lets sample unpacking read a
  // byte past the last one.
  inflated_ = std::make_unique_for_overwrite<std::uint8_t[]>(size + 8);
  const std::size_t produced = InflateWhole(data_, inflated_.get(), size);
  // The rest of the buffer, slack included, is zeroed, so rows the data did not reach come out
  // black.
  std::memset(inflated_.get() + produced, 0, size + 8 - produced);
  // The first incomplete row: 7000 bytes of 3000-byte rows make row 7000 / 3000 = 2 short.
  if (produced < wanted) {
    shortData_ = true;
    firstShortRow_ = std::int64_t(produced / rowBytes_);
  }
  return true;
}

// Rows are returned inside inflated_ and stay valid until the strip closes. Past the buffered
// rows, a zeroed row_ stands in.
const std::uint8_t* StripDecoder::InflatedRow() {
  if (nextRow_ < inflatedRows_) return inflated_.get() + nextRow_++ * rowBytes_;
  std::fill(row_.begin(), row_.end(), 0);
  return row_.data();
}

const std::uint8_t* StripDecoder::NextRow() {
  const std::uint8_t* row = Row();
  ++rowsDone_;
  return row;
}

const std::uint8_t* StripDecoder::Row() {
  switch (vars_.compression) {
    case kCompNone: {
      // At most one row's bytes, fewer near the end of the file; the rest of the row is zeroed and
      // counted as short.
      const std::int64_t have = std::clamp<std::int64_t>(rawEnd_ - rawOffset_, 0, std::int64_t(rowBytes_));
      std::size_t got = 0;
      if (have > 0 && stream_.Seek(rawOffset_)) got = stream_.Read(row_.data(), std::size_t(have));
      std::fill(row_.begin() + std::ptrdiff_t(got), row_.begin() + std::ptrdiff_t(rowBytes_), 0);
      if (got < rowBytes_) MarkShort();
      rawOffset_ += std::int64_t(rowBytes_);
      // For uncompressed data, fill order matters only for single-bit pixels, whose bytes are then
      // bit-reversed.
      if (vars_.fillOrder == 2 && vars_.bits == 1)
        for (std::size_t i = 0; i < rowBytes_; ++i) row_[i] = kBitReverse[row_[i]];
      return row_.data();
    }
    case kCompPackBits:
      std::fill(row_.begin(), row_.end(), 0);
      if (!PackBitsRow()) MarkShort();
      return row_.data();
    case kCompAdobeDeflate:
    case kCompDeflate:
      if (inflated_) return InflatedRow();
      std::fill(row_.begin(), row_.end(), 0);
      if (!InflateRow()) MarkShort();
      return row_.data();
    case kCompLzw: {
      // The LZW state lives in lzwState_ between rows. A null result means corrupt data, which
      // DecodeBlock reports.
      const std::uint8_t* row = lzw_(data_.data(), data_.size(), int(rowBytes_), lzwState_, vars_.fillOrder);
      if (row && lzwState_ && lzwState_->RanOut()) MarkShort();
      return row;
    }
    case kCompCcittRle: {
      // The position is kept in whole bytes, so each modified Huffman row starts on a byte
      // boundary; the decoder returns the bytes it consumed.
      const std::size_t used = fax::DecodeModifiedHuffmanRow(row_.data(), data_.data() + dataPos_,
                                                             data_.size() - dataPos_, vars_.fillOrder, pixels_);
      dataPos_ += used;
      return row_.data();
    }
    case kCompGroup3: {
      fax::RowStatus status = fax::RowStatus::Whole;
      // Rows after the first start at their end-of-line code when the strip
      // uses them (two-dimensional rows always do).
      const bool sync = bitPos_ > 0 && eolRows_;
      if (vars_.t4Options & 1)
        bitPos_ = fax::DecodeTwoDRow(row_.data(), data_.data(), data_.size(), true, vars_.fillOrder, bitPos_,
                                     reference_, pixels_, &status, sync);
      else
        bitPos_ = fax::DecodeGroup3OneDRow(row_.data(), data_.data(), data_.size(), vars_.fillOrder, bitPos_, pixels_,
                                           &status, sync);
      if (status == fax::RowStatus::Damaged) ++damagedRows_;
      if (status == fax::RowStatus::Short) MarkShort();
      return row_.data();
    }
    case kCompGroup4: {
      // Group 4 has no end-of-line codes to resume at: a damaged row spoils
      // the rows after it.
      fax::RowStatus status = fax::RowStatus::Whole;
      bitPos_ = fax::DecodeTwoDRow(row_.data(), data_.data(), data_.size(), (vars_.t4Options & 4) != 0,
                                   vars_.fillOrder, bitPos_, reference_, pixels_, &status);
      if (status != fax::RowStatus::Whole) MarkShort();
      return row_.data();
    }
    default: return nullptr;
  }
}

// ----------------------------------------------------------------- the reader

class Reader {
 public:
  Reader(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, const TiffReadOptions& options,
         ImageMask* alphaOut)
      : stream_(stream), image_(image), params_(params), progress_(progress), options_(options), alphaOut_(alphaOut) {}

  int Run();

 private:
  bool FindDirectory(const Header& header, Directory& dir);
  bool ReadVars(const Directory& dir);
  // A directory cut short, or tags whose values the file does not hold:
  // the picture is read without them.
  void WarnDirectoryDamage(const Directory& dir);
  void ReadPalette(const Directory& dir);
  void StoreParams(const Directory& dir);
  bool CheckDecodable();
  bool AllocatePicture();
  void DecodeStrips();
  void DecodeTiles();
  // Strip or tile `index`, a whole JPEG, into the picture at (x, y); false
  // when the decoding ends there.
  bool DecodeJpegBlock(std::size_t index, std::int64_t x, std::int64_t y);
  // Decodes `rows` rows of `pixels` pixels from the strip(s) starting at
  // `index` into the picture at (x, y), keeping `keep` pixels of each.
  bool DecodeBlock(std::size_t index, std::size_t planeStride, std::int64_t rows, std::int64_t pixels,
                   std::int64_t x, std::int64_t y, std::int64_t keep, std::int64_t rowsKept);
  void PutRow(std::uint8_t* samples, std::int64_t keep, std::int64_t x, std::int64_t y);
  // Damage the codecs of one strip or tile stepped over, as a warning:
  // where its data ended (-1: it filled every row), and the bytes the file
  // holds of those its byte count declares.
  void WarnBlockDamage(std::size_t index, std::int64_t rows, std::int64_t firstShortRow, std::uint64_t heldBytes,
                       std::uint64_t declaredBytes, bool overran = false);
  void WarnBlockDamage(std::size_t index, std::int64_t rows,
                       const std::vector<std::unique_ptr<StripDecoder>>& decoders);
  // A strip or tile that starts past the end of the file ends the decoding:
  // the rows before it are kept unless there are none.
  bool StripOutside(std::size_t index);
  std::string BlockName(std::size_t index) const {
    return (v_.tiled ? "tile " : "strip ") + std::to_string(index);
  }
  // Deflate RGB strips inflate straight into the picture's rows when those
  // lie in one block, saving a strip-sized buffer and a pass over it.
  std::optional<RowBlock> InflatableRows(std::int64_t y, std::int64_t rows) const;
  bool InflateIntoPicture(std::size_t strip, const RowBlock& block, std::int64_t rows);
  void ApplyOrientation();
  void ReportRow() {
    ++rowsDone_;
    progress_.ReportRow(rowsDone_);
  }
  // Messages about a BigTIFF file say so: its layout is what sets it apart.
  void Fail(ErrorKind kind, const std::string& message) {
    progress_.Fail(kind, big_ ? "BigTIFF: " + message : message);
  }

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  const TiffReadOptions& options_;
  ImageMask* alphaOut_;
  Vars v_;
  // Stays Unsupported for JPEG compression, whose blocks bypass PutRow.
  Layout layout_ = Layout::Unsupported;
  bool little_ = true;
  // True only when AllocatePicture made the alpha_ plane.
  bool withAlpha_ = false;
  ImageMask alpha_;
  std::vector<std::uint8_t> unpacked_;
  std::vector<std::uint8_t> planeRow_;
  StripBytes stripBytes_;
  // Rows written so far, across all strips and tiles; StripOutside uses it to choose between
  // failing and warning.
  long long rowsDone_ = 0;
  // Added to every file offset: the header's stream position when offsets are relative, otherwise
  // 0.
  std::int64_t base_ = 0;
  bool big_ = false;
};

// Order of work: the header, the directory chain (for the page count), the requested page and an
// optional sub-image directory, its fields and metadata, and then the pixels. The page count is
// returned wherever the work stops; it is 0 before the chain is known.
int Reader::Run() {
  const std::int64_t headerPosition = stream_.Position();
  base_ = options_.relativeOffsets ? headerPosition : 0;
  auto header = ReadHeader(stream_, headerPosition);
  if (header) header->base = base_;
  if (!header) {
    Fail(ErrorKind::Corrupt, "not a TIFF file: no II or MM byte order mark, or a BigTIFF header without 8-byte offsets");
    return 0;
  }
  little_ = header->littleEndian;
  big_ = header->bigTiff;
  // A first offset of 0 means there are no pages; it returns without an error.
  if (header->firstOffset == 0) return 0;
  Directory dir(stream_, little_, base_, big_);
  const std::vector<std::uint64_t> chain = WalkChain(stream_, *header);
  // The page count is stored even when the check below refuses it.
  params_.SetImageCount(int(chain.size()));
  if (!image::CheckFrameCount(chain.size(), progress_, "pages in the TIFF file")) return int(chain.size());
  const int index = params_.ImageIndex();
  if (index < 0 || std::size_t(index) >= chain.size()) {
    Fail(ErrorKind::Corrupt, "the file has no page " + std::to_string(index) + " (it has " +
                                           std::to_string(chain.size()) + ")");
    return int(chain.size());
  }
  std::uint64_t dirOffset = chain[std::size_t(index)];
  if (!dir.Load(dirOffset)) {
    Fail(ErrorKind::Truncated, "the image directory is cut short");
    return int(chain.size());
  }
  // TiffSubIndex selects an entry of SubIFDs; an index past the list, or a zero entry, keeps the
  // main directory.
  if (params_.TiffSubIndex >= 0) {
    const auto subs = dir.Ints(kSubIfds);
    if (subs && std::size_t(params_.TiffSubIndex) < subs->size() && (*subs)[std::size_t(params_.TiffSubIndex)] != 0) {
      const std::uint64_t offset = (*subs)[std::size_t(params_.TiffSubIndex)];
      dirOffset = offset;
      if (!dir.Load(offset)) {
        Fail(ErrorKind::Corrupt, "the sub-image directory lies outside the file");
        return int(chain.size());
      }
    }
  }
  if (!ReadVars(dir)) return int(chain.size());
  StoreParams(dir);
  // The EXIF fields are read from classic directories only.
  if (!big_) metadata::ReadExifFields(stream_, little_, base_, std::uint32_t(dirOffset), params_);
  // paramsOnly stops once the fields are stored, before any damage warning or allocation.
  if (options_.paramsOnly) return int(chain.size());
  WarnDirectoryDamage(dir);
  if (!CheckDecodable() || !AllocatePicture()) return int(chain.size());

  // Progress per row covers 100 percent over the rows; the divisor is at least 1.
  progress_.perRow = 100.0 / double(std::max<std::int64_t>(1, image_.Height()));
  progress_.lastPercent = -1;
  if (v_.oldJpeg) DecodeOldJpeg(stream_, OldJpegPageOf(v_, base_), image_, progress_);
  else if (v_.tiled) DecodeTiles();
  else DecodeStrips();
  // Orientation is applied after decoding, to the whole picture and its alpha plane, and only on
  // request.
  if (params_.TiffAutoOrientation && v_.orientation >= 2 && v_.orientation <= 8) ApplyOrientation();
  // The alpha plane reaches the caller only when one was read. allOpaque is left false for the
  // caller to establish.
  if (withAlpha_ && alphaOut_) {
    alpha_.allOpaque = false;
    *alphaOut_ = std::move(alpha_);
  }
  return int(chain.size());
}

void Reader::WarnDirectoryDamage(const Directory& dir) {
  if (!dir.Complete())
    progress_.Warn("the image directory is cut short: the tags past the end of the file are missing");
  std::string outside;
  for (const Entry& e : dir.Entries()) {
    // The metadata tags have their own warning.
    const bool metadata = e.tag == kIccProfile || e.tag == kXmp || e.tag == kIptc || e.tag == kImagingAnnotations;
    if (metadata || dir.InStream(e)) continue;
    outside += (outside.empty() ? "" : ", ") + std::to_string(e.tag);
  }
  if (!outside.empty()) progress_.Warn("the values of tags " + outside + " lie outside the file and are ignored");
}

bool Reader::ReadVars(const Directory& dir) {
  // A count the file cannot hold is damage to that tag alone: the value
  // counts as missing and the picture still opens. Only values really
  // present are held to the metadata limit.
  for (const std::uint16_t tag : {kIccProfile, kXmp, kIptc, kImagingAnnotations}) {
    const Entry* e = dir.Find(tag);
    if (!e) continue;
    const std::uint64_t bytes = Directory::ValueSize(*e);
    if (!dir.InStream(*e)) {
      progress_.Warn(MetadataTagName(tag) + " tag claims " + std::to_string(bytes) +
                     " bytes, more than the file holds after its offset; it is ignored");
      continue;
    }
    if (!image::CheckMetadataSize(bytes, progress_, "a metadata tag")) return false;
  }
  v_.width = dir.Int(kImageWidth, 0);
  v_.height = dir.Int(kImageLength, 0);
  // Capped at 65535, so later int arithmetic stays small however large the stored value.
  v_.samples = int(std::min<std::int64_t>(dir.Int(kSamplesPerPixel, 1), 65535));
  if (const auto bits = dir.Ints(kBitsPerSample); bits && !bits->empty()) {
    v_.bits = int(std::min<std::uint64_t>((*bits)[0], 65535));
    // Example: BitsPerSample 8, 8, 16 gives bits 8 with bitsDiffer set, and the page is refused
    // below.
    v_.bitsDiffer = std::any_of(bits->begin(), bits->end(), [&](std::uint64_t b) { return b != (*bits)[0]; });
  } else {
    v_.bits = int(std::min<std::int64_t>(dir.Int(kBitsPerSample, 1), 65535));
  }
  const std::int64_t rps = dir.Int(kRowsPerStrip, v_.height);
  // A missing or zero RowsPerStrip, 0xFFFFFFFF, or a value above the height means a single strip.
  // Example: height 100 with 0xFFFFFFFF gives 100 rows per strip.
  v_.rowsPerStrip = rps <= 0 || rps == 0xFFFFFFFF || rps > v_.height ? v_.height : rps;
  v_.compression = std::uint32_t(dir.Int(kCompression, kCompNone));
  v_.photometric = int(dir.Int(kPhotometric, kPhotoRgb));
  v_.planar = int(dir.Int(kPlanarConfiguration, 1));
  v_.orientation = int(dir.Int(kOrientation, 1));
  v_.predictor = int(dir.Int(kPredictor, 1));
  v_.fillOrder = int(dir.Int(kFillOrder, 1));
  v_.t4Options = std::uint32_t(dir.Int(kT4Options, 0));
  v_.extraSamples = dir.Ints(kExtraSamples).value_or(std::vector<std::uint64_t>{});
  if (const auto sub = dir.Ints(kYCbCrSubSampling); sub && sub->size() >= 2) {
    // Zero subsampling values read as 2, and larger values are capped at 4.
    v_.subsamplingX = (*sub)[0] == 0 ? 2 : int(std::min<std::uint64_t>((*sub)[0], 4));
    v_.subsamplingY = (*sub)[1] == 0 ? 2 : int(std::min<std::uint64_t>((*sub)[1], 4));
  }
  v_.software = dir.Text(kSoftware);
  // One-bit single-sample data marked RGB, under compression codes 1 to 4, is read as WhiteIsZero.
  if (v_.samples == 1 && v_.bits == 1 && v_.photometric == kPhotoRgb && v_.compression >= 1 && v_.compression <= 4)
    v_.photometric = kPhotoWhiteIsZero;
  ReadPalette(dir);
  v_.tileWidth = dir.Int(kTileWidth, -1);
  v_.tileLength = dir.Int(kTileLength, -1);
  // Either tile dimension makes the page tiled; CheckDecodable then requires both to be positive.
  v_.tiled = v_.tileWidth > 0 || v_.tileLength > 0;
  if (v_.tiled) {
    // Without TileOffsets, a tiled page falls back to the strip tags; the byte counts follow the
    // same choice.
    v_.offsets = dir.Ints(kTileOffsets).value_or(dir.Ints(kStripOffsets).value_or(std::vector<std::uint64_t>{}));
    v_.counts = dir.Has(kTileOffsets) ? dir.Ints(kTileByteCounts).value_or(std::vector<std::uint64_t>{})
                                      : dir.Ints(kStripByteCounts).value_or(std::vector<std::uint64_t>{});
  } else {
    v_.offsets = dir.Ints(kStripOffsets).value_or(std::vector<std::uint64_t>{});
    v_.counts = dir.Ints(kStripByteCounts).value_or(std::vector<std::uint64_t>{});
  }
  v_.jpegTables = dir.Bytes(kJpegTables);
  v_.jpegProc = dir.Int(kJpegProc, 0);
  v_.jpegInterchange = dir.Int(kJpegInterchangeFormat, 0);
  v_.jpegInterchangeLength = dir.Int(kJpegInterchangeFormatLength, 0);
  // Old-style JPEG is assumed for that compression code, or for any non-LZW page that points at an
  // interchange stream, unless JPEGProc is 2 or more.
  v_.oldJpeg = v_.jpegProc < 2 && (v_.compression == kCompOldJpeg ||
                                   (v_.jpegInterchange != 0 && v_.compression != kCompLzw));
  if (v_.bitsDiffer) {
    Fail(ErrorKind::Unsupported, "samples of different bit depths are not supported");
    return false;
  }
  if (v_.samples == 0) {
    Fail(ErrorKind::Corrupt, "SamplesPerPixel is 0");
    return false;
  }
  return true;
}

void Reader::ReadPalette(const Directory& dir) {
  v_.palette.assign(256, BgrTriple{});
  const auto map = dir.Ints(kColorMap);
  if (!map || map->size() < 3) return;
  v_.hasColorMap = true;
  // Three blocks, red, green, blue, of 2^bits entries each; a short map fills
  // what it has and leaves the rest black.
  const std::size_t perChannel = map->size() / 3;
  // Example: a 4-bit map has 48 values, 16 per channel: red 0..15, green 16..31, blue 32..47.
  // Sixteen-bit entries keep their high byte, but when every value is below 256 the map is taken
  // as already 8-bit.
  const bool eightBit = std::all_of(map->begin(), map->end(), [](std::uint64_t x) { return x < 256; });
  const auto component = [&](std::size_t i) {
    const std::uint64_t x = (*map)[i];
    return std::uint8_t(eightBit ? x : (x >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(perChannel, 256); ++i)
    v_.palette[i] = BgrTriple{component(2 * perChannel + i), component(perChannel + i), component(i)};
}

void Reader::StoreParams(const Directory& dir) {
  params_.BitsPerSample = v_.bits;
  params_.SamplesPerPixel = v_.samples;
  params_.Width = int(std::clamp<std::int64_t>(v_.width, 0, 0x7FFFFFFF));
  params_.Height = int(std::clamp<std::int64_t>(v_.height, 0, 0x7FFFFFFF));
  params_.OriginalWidth = params_.Width;
  params_.OriginalHeight = params_.Height;
  params_.TiffByteOrder = little_;
  params_.TiffOrientation = v_.orientation >= 1 && v_.orientation <= 8 ? v_.orientation : 1;
  params_.TiffCompression = CompressionField(v_.compression, v_.t4Options);
  if (v_.photometric >= kPhotoWhiteIsZero && v_.photometric <= kPhotoYCbCr)
    params_.TiffPhotometric = IOParams::TiffPhotometricCode(v_.photometric);
  else if (v_.photometric == kPhotoCieLab)
    params_.TiffPhotometric = IOParams::tpCieLab;
  params_.TiffPlanarConfig = v_.planar;
  params_.TiffFillOrder = v_.fillOrder;
  params_.TiffDocumentName = dir.Text(kDocumentName);
  params_.TiffImageDescription = dir.Text(kImageDescription);
  params_.TiffPageName = dir.Text(kPageName);
  if (const auto page = dir.Ints(kPageNumber); page && page->size() >= 2) {
    params_.TiffPageNumber = int((*page)[0]);
    params_.TiffPageCount = int((*page)[1]);
  } else {
    // No page number to carry: a copy gains none.
    params_.TiffPageNumber = -1;
    params_.TiffPageCount = -1;
  }
  // ResolutionUnit 3 is centimetres, and multiplying by 2.54 gives values per inch; positions
  // convert the same way. Example: 118.11 per cm gives 300 dpi.
  const double factor = dir.Int(kResolutionUnit, 2) == 3 ? 2.54 : 1.0;
  params_.TiffXPos = int(std::clamp(std::trunc(dir.Rational(kXPosition) * factor), -2e9, 2e9));
  params_.TiffYPos = int(std::clamp(std::trunc(dir.Rational(kYPosition) * factor), -2e9, 2e9));
  const double exactX = dir.Rational(kXResolution) * factor, exactY = dir.Rational(kYResolution) * factor;
  const auto dpi = [](double value) {
    const double rounded = std::nearbyint(std::clamp(value, 0.0, 1e9));
    // A zero or missing resolution becomes the default dpi; the exact values are stored unrounded.
    return rounded == 0 ? image::kDefaultDpi : int(rounded);
  };
  params_.StoreResolution(dpi(exactX), dpi(exactY), exactX, exactY);
  if (v_.photometric == kPhotoPalette && v_.hasColorMap && v_.bits <= 8) {
    // Only 2^bits entries go into the params' map, e.g. 16 for a 4-bit palette.
    params_.ColorMap.assign(v_.palette.begin(), v_.palette.begin() + (std::ptrdiff_t(1) << v_.bits));
  } else {
    params_.ColorMap.clear();
  }
  if (const auto icc = dir.Bytes(kIccProfile); !icc.empty()) params_.IccProfile.Assign(icc);
  if (const auto notes = dir.Bytes(kImagingAnnotations); !notes.empty())
    params_.ImagingAnnotations.assign(notes.begin(), notes.end());
  // XMP is kept only when stored as bytes; other types leave XmpPacket as it was.
  if (const Entry* xmp = dir.Find(kXmp); xmp && (xmp->type == kByte || xmp->type == kUndefined)) {
    const auto bytes = dir.Bytes(kXmp);
    params_.XmpPacket.assign(bytes.begin(), bytes.end());
  }
  metadata::ParseIptc(dir.Bytes(kIptc), params_.IptcInfo);
}

bool Reader::CheckDecodable() {
  if (v_.width <= 0 || v_.height <= 0) {
    // A thumbnail request ends quietly on a page with no size.
    if (!options_.thumbnail) Fail(ErrorKind::Corrupt, "the picture has no size");
    return false;
  }
  if (options_.thumbnail && (v_.width > kThumbnailLimit || v_.height > kThumbnailLimit)) {
    Fail(ErrorKind::Corrupt, "the thumbnail is larger than 400 x 400 pixels");
    return false;
  }
  // Old-style JPEG pages skip every check below; DecodeOldJpeg checks their strips as it reads
  // them.
  if (v_.oldJpeg) {
    if (v_.tiled) {
      Fail(ErrorKind::Unsupported, "old-style JPEG in tiles is not supported");
      return false;
    }
    return true;
  }
  switch (v_.compression) {
    case kCompNone: case kCompCcittRle: case kCompGroup3: case kCompGroup4: case kCompLzw: case kCompJpeg:
    case kCompAdobeDeflate: case kCompPackBits: case kCompDeflate: break;
    default:
      Fail(ErrorKind::Unsupported, "unsupported compression " + CompressionText(v_.compression));
      return false;
  }
  if (v_.compression == kCompLzw && !params_.TiffLzwDecompress && !IOParams::DefaultTiffLzwDecompress) {
    Fail(ErrorKind::Unsupported, "no LZW decoder is installed");
    return false;
  }
  if (IsFax(v_.compression) && (v_.samples != 1 || v_.bits != 1)) {
    Fail(ErrorKind::Corrupt, "fax compression needs 1 sample of 1 bit");
    return false;
  }
  // Bits must be 1 to 8 or 16, with at most 16 samples.
  if (v_.samples > kMaxSamples || (v_.bits != 1 && v_.bits > 8 && v_.bits != 16)) {
    Fail(ErrorKind::Unsupported, std::to_string(v_.samples) + " samples of " + std::to_string(v_.bits) +
                                               " bits are not supported");
    return false;
  }
  if (v_.planar == 2 && v_.samples > kMaxPlanes) {
    Fail(ErrorKind::Unsupported, "planar data with more than 9 samples is not supported");
    return false;
  }
  // JPEG-compressed pages get no layout, because their blocks are decoded by the JPEG reader into
  // RGB.
  if (v_.compression != kCompJpeg) {
    layout_ = ClassifyLayout(v_);
    if (layout_ == Layout::Unsupported) {
      Fail(ErrorKind::Unsupported, "photometric " + std::to_string(v_.photometric) + " with " +
                                                 std::to_string(v_.samples) + " samples of " + std::to_string(v_.bits) +
                                                 " bits is not supported");
      return false;
    }
    if (v_.planar == 2 && v_.samples > 1 && v_.bits != 8 && v_.bits != 16) {
      Fail(ErrorKind::Unsupported, "planar data of " + std::to_string(v_.bits) + " bits is not supported");
      return false;
    }
    if (layout_ == Layout::YCbCr8 && v_.planar == 2) {
      Fail(ErrorKind::Unsupported, "planar YCbCr data is not supported");
      return false;
    }
  }
  if (v_.tiled) {
    if (v_.tileWidth <= 0 || v_.tileLength <= 0 || v_.tileWidth > 65536 || v_.tileLength > 65536) {
      Fail(ErrorKind::Corrupt, "unusable tile size " + std::to_string(v_.tileWidth) + " x " +
                                             std::to_string(v_.tileLength));
      return false;
    }
    if (v_.planar == 2 && v_.samples > 1) {
      Fail(ErrorKind::Unsupported, "planar tiles are not supported");
      return false;
    }
  }
  // Measured on one tile row when the page is tiled, since rows are decoded one tile wide.
  if (RowBytes(v_, std::uint64_t(v_.tiled ? v_.tileWidth : v_.width), false) > kMaxRowBytes) {
    Fail(ErrorKind::TooLarge, "rows of this picture are too long");
    return false;
  }
  if (v_.offsets.empty()) {
    Fail(ErrorKind::Corrupt, v_.tiled ? "the file has no tile offsets" : "the file has no strip offsets");
    return false;
  }
  return true;
}

bool Reader::AllocatePicture() {
  std::int64_t width = v_.width, height = v_.height;
  // Reading a single tile gives a picture of one tile, clipped to the page.
  if (params_.TiffTileIndex >= 0 && v_.tiled) {
    width = std::min(v_.tileWidth, v_.width);
    height = std::min(v_.tileLength, v_.height);
  }
  if (!image::CheckPictureSize(width, height, progress_)) return false;
  // The strips or tiles lie in the file, so its size bounds what they hold.
  const std::uint64_t rowBytes = RowBytes(v_, std::uint64_t(width), false);
  const std::uint64_t ratio = MaxExpansion(v_, rowBytes);
  // The decoded size, rowBytes times height, is checked against the file size and the codec's
  // ratio before any allocation.
  if (ratio != 0 && !image::CheckExpansion(rowBytes * std::uint64_t(height), std::uint64_t(stream_.Size()), ratio,
                                           progress_, v_.compression == kCompNone ? "uncompressed" : CompressionText(v_.compression).c_str()))
    return false;
  const bool native = params_.NativePixelFormat;
  PixelFormatCode format = image::pf24RGB;
  // JPEG of either kind decodes to 24-bit RGB and bilevel to 1 bit. Sixteen-bit gray and RGB keep
  // 16 bits when requested. Otherwise NativePixelFormat picks the layout's own format, and every
  // remaining case is 24-bit RGB.
  if (v_.compression == kCompJpeg || v_.oldJpeg) format = image::pf24RGB;
  else if (layout_ == Layout::Bilevel) format = image::pf1g;
  else if (params_.Keep16Bits && (layout_ == Layout::Gray16 || layout_ == Layout::GrayAlpha16)) format = image::pf16g;
  else if (params_.Keep16Bits && layout_ == Layout::Rgb16) format = image::pfRGB48;
  else if (native) {
    switch (layout_) {
      case Layout::Palette:
      case Layout::PaletteAlpha: format = image::pf8p; break;
      case Layout::Gray:
      case Layout::GrayAlpha: format = image::pf8g; break;
      case Layout::Gray16:
      case Layout::GrayAlpha16: format = image::pf16g; break;
      case Layout::Cmyk8:
      case Layout::Cmyk16: format = image::pfCMYK; break;
      case Layout::Rgb16: format = image::pfRGB48; break;
      default: break;
    }
  }
  if (!image_.Allocate(int(width), int(height), format)) {
    Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(width) + " x " +
                                            std::to_string(height) + " pixels");
    return false;
  }
  // Strips and tiles the file leaves out keep this fill. Zero needs no
  // writing on fresh storage, so a sparse picture costs only what it holds.
  if (format == image::pf1g)
    for (int y = 0; y < image_.Height(); ++y) std::memset(image_.Scanline(y), 0xFF, std::size_t(image_.RowSize()));
  else
    image_.ZeroPixels();
  if (format == image::pf8p)
    for (int i = 0; i < 256; ++i) image_.SetPaletteEntry(i, v_.palette[std::size_t(i)]);
  // Alpha is read only for layouts that carry it, never from JPEG, and not when ignoreAlpha is
  // set. The plane starts fully opaque, so rows never decoded stay opaque.
  withAlpha_ = !options_.ignoreAlpha && v_.compression != kCompJpeg && !v_.oldJpeg && LayoutHasAlpha(v_, layout_);
  if (withAlpha_) {
    if (!alpha_.Allocate(int(width), int(height), 8)) {
      Fail(ErrorKind::TooLarge, "cannot allocate the alpha channel");
      return false;
    }
    for (int y = 0; y < int(height); ++y) std::memset(alpha_.Scanline(y), 255, std::size_t(alpha_.RowSize()));
  }
  return true;
}

void Reader::DecodeStrips() {
  const std::int64_t rps = v_.rowsPerStrip;
  // Example: height 100 with 16 rows per strip gives 7 strips, and the last one has 100 - 96 = 4
  // rows.
  const std::uint64_t stripsDown = std::uint64_t((v_.height + rps - 1) / rps);
  const bool planar = v_.planar == 2 && v_.samples > 1;
  // Strips per plane: each plane holds the same number of strips.
  const std::size_t planeStride = planar ? v_.offsets.size() / std::size_t(v_.samples) : 0;
  // With fewer offsets than strips, those present are decoded and the page then fails as
  // truncated.
  const std::uint64_t strips = std::min<std::uint64_t>(stripsDown, planar ? planeStride : v_.offsets.size());
  for (std::uint64_t s = 0; s < strips && !progress_.Aborting(); ++s) {
    const std::int64_t y = std::int64_t(s) * rps;
    const std::int64_t rows = std::min(rps, v_.height - y);
    if (v_.compression == kCompJpeg) {
      if (!DecodeJpegBlock(std::size_t(s), 0, y)) return;
      continue;
    }
    // The direct path is chosen strip by strip; when its conditions fail, the generic decoder
    // runs.
    if (const auto block = InflatableRows(y, rows)) {
      if (!InflateIntoPicture(std::size_t(s), *block, rows)) return;
      continue;
    }
    if (!DecodeBlock(std::size_t(s), planeStride, rows, v_.width, 0, y, v_.width, rows)) return;
  }
  if (!progress_.Aborting() && strips < stripsDown)
    Fail(ErrorKind::Truncated, "the file has strips for only part of the picture");
}

std::optional<RowBlock> Reader::InflatableRows(std::int64_t y, std::int64_t rows) const {
  const bool deflate = v_.compression == kCompDeflate || v_.compression == kCompAdobeDeflate;
  // Only whole pixels inflate into rows; planes apart go sample by sample.
  if (!deflate || layout_ != Layout::Rgb8 || v_.samples != 3 || v_.planar == 2 ||
      image_.PixelFormat() != image::pf24RGB ||
      v_.width != image_.Width() || y < 0 || rows < 1 || y + rows > image_.Height())
    return std::nullopt;
  return BlockOfRows(image_, y, rows);
}

// Inflates the packed rows to the start of the block, spreads them out to the picture's stride,
// then converts the colour order, flipping bottom-up blocks. Predictor 2 is undone as 3 samples of
// 8 bits, the only layout allowed on this path.
bool Reader::InflateIntoPicture(std::size_t strip, const RowBlock& block, std::int64_t rows) {
  const std::int64_t offset = base_ + std::int64_t(v_.offsets[strip]);
  const std::uint64_t count = strip < v_.counts.size() ? v_.counts[strip] : 0;
  if (!stripBytes_.Read(stream_, offset, count)) return StripOutside(strip);
  const std::size_t rowBytes = std::size_t(v_.width) * 3, stride = std::size_t(image_.RowSize());
  const std::size_t size = rowBytes * std::size_t(rows);
  // Rows the data does not reach stay black, as they do row by row.
  const std::size_t produced = InflateWhole(stripBytes_.Bytes(), block.first, size);
  std::memset(block.first + produced, 0, size - produced);
  const std::uint64_t held = stripBytes_.Bytes().size();
  // The declared count is the larger of the stated and held counts, so a count of 0 (read to the
  // end of the file) never shows as cut short.
  WarnBlockDamage(strip, rows, produced < size ? std::int64_t(produced / rowBytes) : -1, held, std::max(count, held));
  SpreadRows(block.first, rowBytes, stride, rows);
  StoredRgbToPictureRows(block, stride, rows, std::size_t(v_.width), v_.predictor == 2);
  for (std::int64_t r = 0; r < rows; ++r) ReportRow();
  return true;
}

void Reader::DecodeTiles() {
  const std::int64_t tw = v_.tileWidth, th = v_.tileLength;
  // Example: a 1000 x 700 page in 256 x 256 tiles has 4 across and 3 down, 12 tiles in row-major
  // order; tile 5 sits at x 256, y 256.
  const std::uint64_t across = std::uint64_t((v_.width + tw - 1) / tw);
  const std::uint64_t down = std::uint64_t((v_.height + th - 1) / th);
  const std::uint64_t tiles = std::min<std::uint64_t>(v_.offsets.size(), across * down);
  std::uint64_t first = 0, last = tiles;
  const bool single = params_.TiffTileIndex >= 0;
  if (single) {
    first = std::uint64_t(params_.TiffTileIndex);
    last = first + 1;
    if (first >= tiles) {
      Fail(ErrorKind::Corrupt, "the file has no tile " + std::to_string(first));
      return;
    }
  }
  for (std::uint64_t t = first; t < last && !progress_.Aborting(); ++t) {
    const std::int64_t tx = std::int64_t(t % across) * tw, ty = std::int64_t(t / across) * th;
    // A single tile lands at the picture's origin, since the picture was allocated one tile in
    // size.
    const std::int64_t x = single ? 0 : tx, y = single ? 0 : ty;
    if (ty >= v_.height) break;
    // Edge tiles keep only the part inside the picture: the last column above keeps 1000 - 768 =
    // 232 pixels.
    const std::int64_t keep = std::min<std::int64_t>(tw, image_.Width() - x);
    const std::int64_t rowsKept = std::min<std::int64_t>(th, image_.Height() - y);
    if (v_.compression == kCompJpeg) {
      if (!DecodeJpegBlock(std::size_t(t), x, y)) return;
      continue;
    }
    // Each tile is decoded at its full stored width; DecodeBlock stops after rowsKept rows.
    if (!DecodeBlock(std::size_t(t), 0, th, tw, x, y, keep, rowsKept)) return;
  }
  if (!single && !progress_.Aborting() && tiles < across * down)
    Fail(ErrorKind::Truncated, "the file has tiles for only part of the picture");
}

bool Reader::DecodeBlock(std::size_t index, std::size_t planeStride, std::int64_t rows, std::int64_t pixels,
                         std::int64_t x, std::int64_t y, std::int64_t keep, std::int64_t rowsKept) {
  const bool planar = planeStride > 0;
  const int planes = planar ? v_.samples : 1;
  // In planar data a row holds one sample per pixel. Each plane's strip gets its own decoder, and
  // their rows are interleaved into planeRow_.
  const std::size_t rowBytes = std::size_t(RowBytes(v_, std::uint64_t(pixels), planar));
  std::vector<std::unique_ptr<StripDecoder>> decoders;
  for (int p = 0; p < planes; ++p) {
    const std::size_t strip = index + std::size_t(p) * planeStride;
    auto decoder = std::make_unique<StripDecoder>(stream_, v_, params_, rowBytes, int(pixels));
    const std::int64_t offset = base_ + std::int64_t(v_.offsets[strip]);
    // A plane whose strip lies outside the file ends the block; the decoders already opened close
    // as the vector goes.
    if (!decoder->Open(offset, strip < v_.counts.size() ? v_.counts[strip] : 0, rows)) return StripOutside(strip);
    decoders.push_back(std::move(decoder));
  }
  const std::size_t chunkyBytes = std::size_t(RowBytes(v_, std::uint64_t(pixels), false));
  if (planar) planeRow_.assign(chunkyBytes + 8, 0);
  const int sampleBytes = v_.bits == 16 ? 2 : 1;
  // Only rows that land in the picture are needed, but every row before
  // them must pass through the codec.
  const std::int64_t needed = std::min(rows, rowsKept);
  for (std::int64_t r = 0; r < needed && !progress_.Aborting(); ++r) {
    std::uint8_t* row = nullptr;
    if (planar) {
      for (int p = 0; p < planes; ++p) {
        const std::uint8_t* src = decoders[std::size_t(p)]->NextRow();
        if (!src) break;
        // Example: with 3 planes of 8 bits, pixel i's sample from plane p goes to byte i * 3 + p.
        for (std::int64_t i = 0; i < pixels; ++i)
          std::memcpy(&planeRow_[std::size_t((i * planes + p) * sampleBytes)], src + i * sampleBytes,
                      std::size_t(sampleBytes));
        if (p == planes - 1) row = planeRow_.data();
      }
    } else {
      row = const_cast<std::uint8_t*>(decoders[0]->NextRow());
    }
    // A null row from any plane ends decoding of the whole page as corrupt.
    if (!row) {
      Fail(ErrorKind::Corrupt, "corrupt " + CompressionText(v_.compression) + " data in row " +
                                             std::to_string(y + r));
      return false;
    }
    // Predictor 2 is undone only for LZW and Deflate; with other codecs the samples are used as
    // stored.
    const bool predicted = v_.predictor == 2 && (v_.compression == kCompLzw || v_.compression == kCompAdobeDeflate ||
                                                 v_.compression == kCompDeflate);
    if (predicted) UndoPredictor(row, std::size_t(pixels), v_.samples, v_.bits, little_);
    PutRow(row, keep, x, y + r);
    ReportRow();
  }
  // Only the first decoder is asked about damaged rows; fax pages have one sample, so one decoder.
  if (const std::int64_t damaged = decoders[0]->DamagedRows(); damaged > 0)
    progress_.Warn("damaged " + CompressionText(v_.compression) + " data in " + std::to_string(damaged) + " of " +
                   std::to_string(needed) + " rows of strip " + std::to_string(index) +
                   ": decoding resumed at the next end-of-line code; all " + std::to_string(needed) +
                   " rows were decoded, the damaged ones in part");
  // Uncompressed data that runs out is an error, while compressed data that runs out only warns
  // below.
  if (v_.compression == kCompNone &&
      std::any_of(decoders.begin(), decoders.end(), [](const auto& d) { return d->ShortData(); })) {
    Fail(ErrorKind::Truncated, "the file ends inside the picture data");
    return false;
  }
  WarnBlockDamage(index, needed, decoders);
  return true;
}

// Always returns false to end decoding. It fails when nothing has been decoded yet, and otherwise
// only warns. For tiles, the index counts the tiles before it.
bool Reader::StripOutside(std::size_t index) {
  const std::string where = BlockName(index) + " lies outside the file";
  if (rowsDone_ == 0) {
    Fail(ErrorKind::Truncated, where);
    return false;
  }
  const std::string decoded = v_.tiled ? std::to_string(index) + " tiles" : std::to_string(rowsDone_) + " rows";
  progress_.Warn(where + " (" + decoded + " decoded, the rest left black)");
  return false;
}

// Reports the earliest short row across planes, with the byte counts of the first plane the file
// cuts short, or of the first plane when none is cut.
void Reader::WarnBlockDamage(std::size_t index, std::int64_t rows,
                             const std::vector<std::unique_ptr<StripDecoder>>& decoders) {
  std::int64_t firstShort = -1;
  for (const auto& d : decoders)
    if (d->FirstShortRow() >= 0 && (firstShort < 0 || d->FirstShortRow() < firstShort)) firstShort = d->FirstShortRow();
  const auto cut = std::find_if(decoders.begin(), decoders.end(), [](const auto& d) { return d->CutShort(); });
  const StripDecoder& measured = cut != decoders.end() ? **cut : *decoders.front();
  const bool overran = std::any_of(decoders.begin(), decoders.end(), [](const auto& d) { return d->Overran(); });
  WarnBlockDamage(index, rows, firstShort, measured.HeldBytes(), measured.DeclaredBytes(), overran);
}

void Reader::WarnBlockDamage(std::size_t index, std::int64_t rows, std::int64_t firstShortRow, std::uint64_t heldBytes,
                             std::uint64_t declaredBytes, bool overran) {
  std::string message;
  // Rows are counted from 1 in the message: a first short row of 5 in 16 reads "ends in row 6 of
  // 16 (5 rows decoded...)". The PackBits overrun is mentioned only when nothing else is said.
  if (firstShortRow >= 0 && firstShortRow < rows)
    message = CompressionText(v_.compression) + " data of " + BlockName(index) + " ends in row " +
              std::to_string(firstShortRow + 1) + " of " + std::to_string(rows) + " (" +
              std::to_string(firstShortRow) + " rows decoded, the rest left black)";
  if (declaredBytes > heldBytes)
    message += (message.empty() ? BlockName(index) + " is cut short" : "; it is cut short") +
               std::string(": the file holds ") + std::to_string(heldBytes) + " of its " +
               std::to_string(declaredBytes) + " bytes";
  if (message.empty() && overran)
    message = "PackBits runs of " + BlockName(index) + " pass the end of their row; they were cut there";
  if (!message.empty()) progress_.Warn(message);
}

// Converts one stored row into picture row y from column x, keeping `keep` pixels, and writes
// alpha at the same columns when a plane is kept. Rows outside the picture are dropped.
void Reader::PutRow(std::uint8_t* raw, std::int64_t keep, std::int64_t x, std::int64_t y) {
  if (keep <= 0 || y < 0 || y >= image_.Height()) return;
  const int n = int(keep);
  const PixelFormatCode format = image_.PixelFormat();
  std::uint8_t* out = image_.Scanline(int(y));
  std::uint8_t* alpha = withAlpha_ ? alpha_.Scanline(int(y)) + x : nullptr;
  const int spp = v_.samples;
  const bool white0 = v_.photometric == kPhotoWhiteIsZero;

  if (layout_ == Layout::Bilevel) {
    // Stored samples are 1 for white under BlackIsZero; the fax decoders
    // already deliver set bits for white.
    const bool invert = IsFax(v_.compression) ? !white0 : white0;
    for (int i = 0; i < n; ++i) {
      const bool bit = (raw[i >> 3] >> (7 - (i & 7))) & 1;
      const std::int64_t px = x + i;
      const auto mask = std::uint8_t(0x80 >> (px & 7));
      // Each bit is set or cleared on its own, so x need not fall on a byte boundary.
      if (bit != invert) out[px >> 3] |= mask;
      else out[px >> 3] &= std::uint8_t(~mask);
    }
    return;
  }

  // Samples below 8 bits become one byte each.
  const std::uint8_t* s = raw;
  if (v_.bits < 8) {
    // Eight bytes of slack, as elsewhere, for reads past the last sample.
    unpacked_.resize(std::size_t(n) * std::size_t(spp) + 8);
    UnpackSamples(raw, v_.bits, std::size_t(n) * std::size_t(spp), unpacked_.data());
    s = unpacked_.data();
  }
  const auto put24 = [&](int i, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = out + (x + i) * 3;
    p[0] = b;
    p[1] = g;
    p[2] = r;
  };
  const auto s16 = [&](std::int64_t i) {
    return little_ ? image::GetU16LE(raw + 2 * i) : image::GetU16BE(raw + 2 * i);
  };
  const bool associated = AssociatedAlpha(v_);
  // Premultiplied colours are divided back by their alpha.
  const auto unassociate = [&](std::uint8_t c, std::uint8_t a) -> std::uint8_t {
    if (!associated) return c;
    if (a == 0) return 0;
    // Example: colour 64 with alpha 128 becomes 64 * 255 / 128 = 127; larger results from
    // inconsistent data are capped at 255.
    return std::uint8_t(std::min(255, c * 255 / a));
  };
  const auto unassociate16 = [&](std::uint16_t c, std::uint16_t a) -> std::uint16_t {
    if (!associated) return c;
    if (a == 0) return 0;
    return std::uint16_t(std::min<std::uint32_t>(65535, std::uint32_t(c) * 65535u / a));
  };
  // The alpha plane holds 8 bits: the high byte, as PNG's are taken.
  const auto alpha8 = [](std::uint16_t a) { return std::uint8_t(a >> 8); };

  switch (layout_) {
    case Layout::Gray:
    case Layout::GrayAlpha:
      for (int i = 0; i < n; ++i) {
        std::uint8_t g = ScaleGray(s[i * spp], v_.bits);
        if (white0) g = std::uint8_t(255 - g);
        if (layout_ == Layout::GrayAlpha) {
          const std::uint8_t a = s[i * spp + 1];
          if (alpha) alpha[i] = a;
          g = unassociate(g, a);
        }
        if (format == image::pf8g) out[x + i] = g;
        else put24(i, g, g, g);
      }
      break;
    case Layout::Gray16:
    case Layout::GrayAlpha16: {
      // For this Software string the 8-bit value is g >> 4 capped at 255 instead of the high byte;
      // g 4095 gives 255.
      const bool molli = v_.software.compare(0, 15, "Look@Molli v1.1") == 0;
      for (int i = 0; i < n; ++i) {
        std::uint16_t g = s16(i * spp);
        if (white0) g = std::uint16_t(65535 - g);
        if (layout_ == Layout::GrayAlpha16) {
          const std::uint16_t a = s16(i * spp + 1);
          if (alpha) alpha[i] = alpha8(a);
          g = unassociate16(g, a);
        }
        if (format == image::pf16g) {
          // Sixteen-bit gray goes into the picture low byte first, whatever the file's byte order.
          out[(x + i) * 2] = std::uint8_t(g);
          out[(x + i) * 2 + 1] = std::uint8_t(g >> 8);
        } else {
          const auto b = std::uint8_t(molli ? std::min(255, g >> 4) : g >> 8);
          put24(i, b, b, b);
        }
      }
      break;
    }
    case Layout::Palette:
    case Layout::PaletteAlpha:
      for (int i = 0; i < n; ++i) {
        const std::uint8_t index = s[i * spp];
        // The raw sample is the palette index; for pf8p, AllocatePicture already set the picture's
        // palette.
        if (layout_ == Layout::PaletteAlpha && alpha) alpha[i] = s[i * spp + 1];
        if (format == image::pf8p) out[x + i] = index;
        else {
          const BgrTriple c = v_.palette[index];
          put24(i, c.r, c.g, c.b);
        }
      }
      break;
    case Layout::Rgb555:
      for (int i = 0; i < n; ++i) {
        const std::uint16_t c = s16(i);
        // Five bits per channel, red highest, each scaled by 8: 0x7FFF gives 248 in every channel.
        put24(i, std::uint8_t(((c >> 10) & 31) * 8), std::uint8_t(((c >> 5) & 31) * 8), std::uint8_t((c & 31) * 8));
      }
      break;
    case Layout::Rgb8:
      // Three samples map straight to BGR. With more, the fourth is alpha only when a plane is
      // kept, and any further samples are skipped.
      if (spp == 3) {
        RgbToBgr(s, out + x * 3, std::size_t(n));
      } else {
        for (int i = 0; i < n; ++i) {
          const std::uint8_t* px = s + i * spp;
          if (alpha) {
            alpha[i] = px[3];
            put24(i, unassociate(px[0], px[3]), unassociate(px[1], px[3]), unassociate(px[2], px[3]));
          } else {
            put24(i, px[0], px[1], px[2]);
          }
        }
      }
      break;
    case Layout::Rgb16:
      for (int i = 0; i < n; ++i) {
        std::uint16_t r = s16(i * spp), g = s16(i * spp + 1), b = s16(i * spp + 2);
        if (alpha) {
          const std::uint16_t a = s16(i * spp + 3);
          alpha[i] = alpha8(a);
          r = unassociate16(r, a), g = unassociate16(g, a), b = unassociate16(b, a);
        }
        if (format == image::pfRGB48) {
          std::uint8_t* p = out + (x + i) * 6;
          // RGB48 samples are written low byte first.
          image::PutU16LE(p, r);
          image::PutU16LE(p + 2, g);
          image::PutU16LE(p + 4, b);
        } else {
          put24(i, std::uint8_t(r >> 8), std::uint8_t(g >> 8), std::uint8_t(b >> 8));
        }
      }
      break;
    case Layout::Cmyk8:
    case Layout::Cmyk16:
      for (int i = 0; i < n; ++i) {
        std::uint8_t cmyk[4];
        // Samples are inverted before conversion or storage, so 0 becomes 255; only the first four
        // samples are used, and 16-bit samples keep their high byte.
        for (int k = 0; k < 4; ++k)
          cmyk[k] = std::uint8_t(255 - (layout_ == Layout::Cmyk16 ? s16(i * spp + k) >> 8 : s[i * spp + k]));
        if (format == image::pfCMYK) std::memcpy(out + (x + i) * 4, cmyk, 4);
        else jpeg::CmykToBgr(cmyk, out + (x + i) * 3, 1);
      }
      break;
    case Layout::Lab8:
      for (int i = 0; i < n; ++i)
        image::LabToBgr(s + i * 3, out + (x + i) * 3);
      break;
    case Layout::YCbCr8: {
      // Full-range conversion with 128 as zero chroma. Example: Y 100, Cb 128, Cr 200 gives red
      // 100 + 1.402 * 72 = 200.9, truncated to 200; green 100 - 0.71414 * 72 = 48.6, truncated to
      // 48; blue 100.
      const auto convert = [&](int i, int yv, int cb, int cr) {
        const double luma = yv;
        put24(i, Clamp255(std::trunc(luma + 1.402 * (cr - 128))),
              Clamp255(std::trunc(luma - 0.34414 * (cb - 128) - 0.71414 * (cr - 128))),
              Clamp255(std::trunc(luma + 1.772 * (cb - 128))));
      };
      if (v_.subsamplingX == 1) {
        for (int i = 0; i < n; ++i) convert(i, s[i * 3], s[i * 3 + 1], s[i * 3 + 2]);
      } else {
        for (int i = 0; i < n; ++i) {
          // With 2 x 1 subsampling each 4-byte unit is Y0 Y1 Cb Cr for two pixels: pixel 5 reads
          // unit 2, its luma byte 1, and that unit's chroma.
          const std::uint8_t* unit = s + (i / 2) * 4;
          convert(i, unit[i % 2], unit[2], unit[3]);
        }
      }
      break;
    }
    default: break;
  }
}

// Each strip or tile is a complete JPEG stream, decoded with the page's shared tables when
// present. The result is made 24-bit RGB and copied, clipped at the picture's right and bottom
// edges.
bool Reader::DecodeJpegBlock(std::size_t index, std::int64_t x, std::int64_t y) {
  const std::int64_t position = base_ + std::int64_t(v_.offsets[index]);
  std::uint64_t count = index < v_.counts.size() ? v_.counts[index] : 0;
  const std::int64_t size = stream_.Size();
  if (position < 0 || position >= size) return StripOutside(index);
  const std::uint64_t declared = count;
  // A zero count, or one past the end of the file, reads to the end of the file; `declared` keeps
  // the stated count for the warning.
  if (count == 0 || count > std::uint64_t(size - position)) count = std::uint64_t(size - position);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  if (!stream_.Seek(position) || !stream_.ReadExact(bytes.data(), bytes.size())) {
    Fail(ErrorKind::Io, "cannot read a JPEG strip");
    return false;
  }
  image::MemoryStream block(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  image::MemoryStream tables(std::span<const std::uint8_t>(v_.jpegTables.data(), v_.jpegTables.size()));
  jpeg::JpegReadOptions read;
  read.tables = v_.jpegTables.empty() ? nullptr : &tables;
  read.nativePixelFormat = true;
  read.invertCmyk = true;
  read.parseMetadata = false;
  // Photometric alone decides: RGB data is stored without colour conversion.
  read.rawYCbCr = v_.photometric == kPhotoRgb;
  ImageBuffer decoded;
  IOParams scratch;
  bool failed = false;
  Progress inner(failed);
  jpeg::ReadJpeg(block, decoded, scratch, inner, read);
  if (decoded.IsEmpty() && read.rawYCbCr) {
    // Data the JPEG library itself knows as RGB refuses the raw request;
    // its own conversion then leaves the samples as they are.
    read.rawYCbCr = false;
    failed = false;
    inner = Progress(failed);
    block.Seek(0);
    tables.Seek(0);
    jpeg::ReadJpeg(block, decoded, scratch, inner, read);
  }
  // A damaged block leaves the rows it decoded; the rest stays black.
  if (failed || !inner.Warnings().empty())
    progress_.Warn("JPEG data of " + BlockName(index) + " is damaged (" +
                   (failed ? inner.Message() : inner.Warnings().front()) + "); " +
                   (decoded.IsEmpty() ? "the block is left black" : "the rows decoded are kept"));
  // rows 0 leaves out the short-row part, so only the byte-count warning can appear.
  WarnBlockDamage(index, 0, -1, count, std::max(declared, count));
  // An undecodable block still returns true, and decoding goes on with the next block.
  if (decoded.IsEmpty()) return true;
  if (decoded.PixelFormat() != image::pf24RGB) decoded.SetPixelFormat(image::pf24RGB);
  const std::int64_t w = std::min<std::int64_t>(decoded.Width(), image_.Width() - x);
  const std::int64_t h = std::min<std::int64_t>(decoded.Height(), image_.Height() - y);
  for (std::int64_t r = 0; r < h; ++r) {
    // The block's own row first: in a file-backed picture only one row
    // address is valid at a time.
    std::vector<std::uint8_t> row(decoded.Scanline(int(r)), decoded.Scanline(int(r)) + w * 3);
    std::memcpy(image_.Scanline(int(y + r)) + x * 3, row.data(), row.size());
    ReportRow();
  }
  return true;
}

void Reader::ApplyOrientation() {
  if (!TransformByOrientation(image_, v_.orientation)) {
    Fail(ErrorKind::TooLarge, "cannot allocate the turned picture");
    return;
  }
  if (withAlpha_) TransformMaskByOrientation(alpha_, v_.orientation);
  params_.Width = image_.Width();
  params_.Height = image_.Height();
}

}  // namespace

int ReadTiff(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, const TiffReadOptions& options,
             ImageMask* alphaOut) {
  Reader reader(stream, image, params, progress, options, alphaOut);
  return reader.Run();
}

void LoadTiff(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
              const image::ReadOptions& options) {
  // A stream may begin with a frame of kStreamHeaderSize bytes whose first five bytes are "TIFF"
  // and a zero byte, with a 32-bit little-endian length at byte 8. Framed data uses offsets from
  // the stream's start; unframed data uses offsets from the header's position.
  const std::int64_t start = stream.Position();
  std::uint8_t frame[kStreamHeaderSize];
  bool framed = false;
  std::int64_t framedLength = 0;
  if (stream.Read(frame, kStreamHeaderSize) == kStreamHeaderSize && std::memcmp(frame, "TIFF", 5) == 0) {
    framed = true;
    framedLength = image::GetU32LE(frame + 8);
  } else {
    stream.Seek(start);
  }
  TiffReadOptions read;
  read.paramsOnly = options.paramsOnly;
  read.relativeOffsets = !framed;
  ImageMask alpha;
  ReadTiff(stream, image, params, progress, read, &alpha);
  if (!alpha.IsEmpty() && !options.paramsOnly && !image.IsEmpty()) {
    image.AlphaChannel().AlphaFromMask(&alpha);
    image.AlphaChannel().CheckAllOpaque();
  }
  // The stream is left just past the framed data, never beyond the end of the file.
  if (framed) stream.Seek(std::min(start + std::int64_t(kStreamHeaderSize) + framedLength, stream.Size()));
}

namespace {

// The first directory of a TIFF held in `head`, or none.
std::optional<Directory> FirstDirectory(image::MemoryStream& memory, std::int64_t size) {
  // Works only on the bytes held in memory, so the directory must lie within them.
  if (size <= 8) return std::nullopt;
  const auto header = ReadHeader(memory, 0);
  if (!header || header->firstOffset == 0 || std::int64_t(header->firstOffset) >= size) return std::nullopt;
  Directory dir(memory, header->littleEndian, 0, header->bigTiff);
  if (!dir.Load(header->firstOffset)) return std::nullopt;
  return dir;
}

}  // namespace

bool IsTiff(std::span<const std::uint8_t> head, std::int64_t size) {
  if (size <= 8 || head.size() < 8) return false;
  const bool ii = head[0] == 'I' && head[1] == 'I', mm = head[0] == 'M' && head[1] == 'M';
  if (!ii && !mm) return false;
  // BigTIFF headers are parsed in full, and the directory is checked only when its first 8 bytes
  // lie within `head`.
  if ((ii ? image::GetU16LE(&head[2]) : image::GetU16BE(&head[2])) == kBigVersion) {
    image::MemoryStream memory(head);
    const auto header = ReadHeader(memory, 0);
    if (!header || header->firstOffset == 0 || header->firstOffset >= std::uint64_t(size)) return false;
    // A directory beyond `head` cannot be checked, so the header alone decides.
    if (header->firstOffset + 8 > head.size()) return true;
    const auto dir = FirstDirectory(memory, std::int64_t(head.size()));
    return dir && dir->Has(kImageWidth) && dir->Has(kImageLength);
  }
  const std::uint32_t first = ii ? image::GetU32LE(&head[4]) : image::GetU32BE(&head[4]);
  if (first == 0 || std::int64_t(first) >= size) return false;
  if (mm && head.size() > 8 && head[8] == 0xBA) return false;
  // Writers often put the directory behind the pixels, out of reach here.
  if (std::uint64_t(first) + 2 > head.size()) return true;
  image::MemoryStream memory(head);
  const auto dir = FirstDirectory(memory, std::int64_t(head.size()));
  return dir && dir->Has(kImageWidth) && dir->Has(kImageLength);
}

// Any one of three signs marks the page as camera raw: a four-byte DNGVersion entry, a photometric
// of colour filter array or linear raw, or a first page under 200 x 200 that has both SubIFDs and
// the kSubIfdsRawHint tag.
bool IsCameraRawTiff(std::span<const std::uint8_t> head, std::int64_t size) {
  if (size <= 8 || head.size() <= 8) return false;
  image::MemoryStream memory(head);
  const auto dir = FirstDirectory(memory, std::int64_t(head.size()));
  if (!dir) return false;
  if (const Entry* dng = dir->Find(kDngVersion); dng && dng->type == kByte && dng->count == 4) return true;
  if (const Entry* ph = dir->Find(kPhotometric); ph && ph->type == kShort && ph->count == 1) {
    const std::int64_t value = dir->Int(kPhotometric, 0);
    if (value == kPhotoColorFilterArray || value == kPhotoLinearRaw) return true;
  }
  return dir->Has(kSubIfds) && dir->Has(kSubIfdsRawHint) && dir->Int(kImageWidth, 0) < 200 &&
         dir->Int(kImageLength, 0) < 200;
}

// TIFF files that IsCameraRawTiff flags are excluded here.
bool IsPlainTiff(std::span<const std::uint8_t> head, std::int64_t size) {
  return IsTiff(head, size) && !IsCameraRawTiff(head, size);
}

}  // namespace lumastamp::formats::tiff
