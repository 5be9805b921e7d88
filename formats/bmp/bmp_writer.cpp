// Writing Windows bitmaps: 1, 4 and 8 bits with a palette (4 and 8 optionally
// run-length encoded), 24-bit, and 32-bit with the alpha channel.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/bmp/bmp_layout.h"
#include "platform/colors.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::bmp {

namespace detail {

namespace {

// Literal stretches go out as absolute runs; one or two pixels are cheaper as
// runs of length one (RLE8) or a single alternating run (RLE4).
void FlushRle8(std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>& out) {
  // Each pass emits at most 255 pixels. One or two pixels go out as encoded runs because an
  // absolute run starts with a zero byte and a count, and counts 0, 1 and 2 after a zero are the
  // end-of-line, end-of-bitmap and delta escapes. From three pixels on, the pixels follow the
  // count, and an odd count gets a pad byte so the run ends on a 16-bit boundary.
  while (!pixels.empty()) {
    const std::size_t n = std::min<std::size_t>(pixels.size(), 255);
    if (n == 1) {
      out.insert(out.end(), {1, pixels[0]});
    } else if (n == 2) {
      out.insert(out.end(), {1, pixels[0], 1, pixels[1]});
    } else {
      out.insert(out.end(), {0, std::uint8_t(n)});
      out.insert(out.end(), pixels.begin(), pixels.begin() + std::ptrdiff_t(n));
      if (n & 1) out.push_back(0);
    }
    pixels = pixels.subspan(n);
  }
}

// Chunks like FlushRle8, but two index nibbles share a byte, high nibble first. An absolute run of
// n pixels takes (n + 1) / 2 bytes, padded to an even byte count: n = 5 gives 3 data bytes plus
// one pad, and the unused low nibble of the last data byte is zero.
void FlushRle4(std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>& out) {
  while (!pixels.empty()) {
    const std::size_t n = std::min<std::size_t>(pixels.size(), 255);
    if (n == 1) {
      // An encoded RLE4 run repeats its byte's two nibbles alternately, so a count of 1 uses only
      // the high nibble and a count of 2 with both nibbles set gives exactly the two pixels.
      out.insert(out.end(), {1, std::uint8_t(pixels[0] << 4)});
    } else if (n == 2) {
      out.insert(out.end(), {2, std::uint8_t((pixels[0] << 4) | (pixels[1] & 0x0F))});
    } else {
      out.insert(out.end(), {0, std::uint8_t(n)});
      const std::size_t bytes = (n + 1) / 2;
      for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint8_t high = std::uint8_t(pixels[2 * i] << 4);
        const std::uint8_t low = 2 * i + 1 < n ? pixels[2 * i + 1] & 0x0F : 0;
        out.push_back(std::uint8_t(high | low));
      }
      if (bytes & 1) out.push_back(0);
    }
    pixels = pixels.subspan(n);
  }
}

// Splits a row of one index per pixel into encoded runs of equal neighbours and literal stretches
// handed to `flush`; `runCode` turns the repeated index into the run's data byte. Any two equal
// neighbours already start a run. For the row 5 5 5 7, the run test matches at i = 0, the run
// reaches end = 3 and goes out as count 3 with the code of 5; the lone 7 is flushed after the
// loop, then the end-of-line code closes the row.
template <typename Flush, typename RunCode>
void EncodeRow(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out, Flush flush, RunCode runCode) {
  std::size_t pending = 0;  // start of the literal stretch not yet written
  std::size_t i = 0;
  while (i < row.size()) {
    // Once the pending literal stretch passes 255 pixels it is written out, which bounds its
    // length; the flush itself splits it into pieces of at most 255.
    if (i - pending > 255) {
      flush(row.subspan(pending, i - pending), out);
      pending = i;
    }
    if (i + 1 < row.size() && row[i] == row[i + 1]) {
      // The literal stretch before the run must go out first so the file keeps pixel order; an
      // empty stretch writes nothing.
      flush(row.subspan(pending, i - pending), out);
      // A run stops at the first different value, at the row end, or at 255 pixels, the largest
      // count one byte holds.
      std::size_t end = i + 1;
      while (end < row.size() && row[end] == row[i] && end - i < 255) ++end;
      out.insert(out.end(), {std::uint8_t(end - i), runCode(row[i])});
      i = pending = end;
    } else {
      ++i;
    }
  }
  flush(row.subspan(pending), out);
  out.insert(out.end(), {0, kRleEndOfLine});
}

}  // namespace

void EncodeRle8Row(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out) {
  EncodeRow(indices, out, FlushRle8, [](std::uint8_t v) { return v; });
}

void EncodeRle4Row(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out) {
  // The run byte holds the index in both nibbles, so every pixel of the run gets the same index:
  // index 7 becomes 0x77. Only the low four bits count.
  EncodeRow(indices, out, FlushRle4, [](std::uint8_t v) { return std::uint8_t(((v & 0x0F) << 4) | (v & 0x0F)); });
}

}  // namespace detail

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;
using image::IOParams;
using image::Progress;
using image::PutU16LE;
using image::PutU32LE;
using image::Stream;
using namespace detail;

// Colour index lookups repeat for neighbouring pixels: remembering the last
// answer spares most quantizer searches.
class CachedIndex {
 public:
  // Keeps a reference to the quantizer, which must outlive this object.
  explicit CachedIndex(const quant::Quantizer& quantizer) : quantizer_(quantizer) {}
  std::uint8_t operator()(BgrTriple color) {
    // Only the single most recent colour is remembered; the first call always searches because
    // valid_ starts false.
    if (!valid_ || !(color == last_)) {
      last_ = color;
      // The quantizer's answer is clamped into 0..255 so it fits a one-byte index.
      index_ = std::uint8_t(std::clamp(quantizer_.ColorIndex(color), 0, 255));
      valid_ = true;
    }
    return index_;
  }

 private:
  const quant::Quantizer& quantizer_;
  BgrTriple last_;
  std::uint8_t index_ = 0;
  bool valid_ = false;
};

// Writes one bitmap per object: Run for a whole ImageBuffer, RunRows for a top-down row supplier.
// Both write placeholder headers through Begin, then any palette and the pixel rows bottom-up, and
// last call Finish, which seeks back to fill in the file size, data offset, bit count and image
// size.
class Writer {
 public:
  Writer(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool storeAlpha)
      : stream_(stream), image_(image), params_(params), progress_(progress), storeAlpha_(storeAlpha) {}

  void Run();
  // A 24-bit bitmap whose rows come top-down from `rows`: the file stores
  // them bottom-up, so each goes to its place in the file.
  void RunRows(int width, int height, const image::RowSupplier& rows);

 private:
  bool Begin();
  int ChooseBits() const;
  bool CheckLimits();
  bool Put(const void* bytes, std::size_t n);
  void BuildHeader();
  bool WritePalette(std::span<const BgrTriple> palette);
  bool EndRow(std::int64_t rowsDone);
  const ImageBuffer* RgbSource(ImageBuffer& copy);
  bool IndexByReadersPalette(std::vector<std::uint8_t>& indices) const;
  bool WriteIndexed();
  bool WriteOneBit();
  bool WriteMonoRows(const ImageBuffer& mono);
  bool WriteDirect();
  std::uint8_t AlphaAt(const ImageBuffer* alpha, int x, int y) const;
  void Finish();

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  const bool storeAlpha_;
  // Picture size, kept in 64 bits for the size arithmetic in CheckLimits.
  std::int64_t width_ = 0, height_ = 0;
  // Bits per pixel, set by ChooseBits or fixed at 24 by RunRows before Begin.
  int bits_ = 24;
  // True for the 12-byte core header (BmpVersion 2): 16-bit sizes, 3-byte palette entries and no
  // compression field.
  bool core_ = false;
  bool rle_ = false;
  // Stream position of the file header; Finish seeks back here and measures the file size from it,
  // so the bitmap need not start at offset 0.
  std::int64_t start_ = 0;
  // Stream position where the pixel rows begin, after any palette; it becomes the data offset in
  // the file header.
  std::int64_t pixelStart_ = 0;
  // The information or core header as Begin wrote it, kept so Finish can add the bit count and
  // image size and write it again.
  std::vector<std::uint8_t> header_;
};

// Explicit 1 or 4 bits per sample come first; a single sample per pixel means an 8-bit palette;
// otherwise 32 bits when the picture has an alpha channel, else 24.
int Writer::ChooseBits() const {
  if (params_.BitsPerSample == 1 || params_.BitsPerSample == 4) return params_.BitsPerSample;
  if (params_.SamplesPerPixel == 1) return 8;
  return image_.HasAlphaChannel() ? 32 : 24;
}

bool Writer::CheckLimits() {
  const std::int64_t width = width_;
  const std::int64_t height = height_;
  // The core header stores width and height in 16-bit fields.
  if (core_ && (width > 0xFFFF || height > 0xFFFF)) {
    progress_.Fail(ErrorKind::TooLarge, "the 12-byte header holds at most 65535 x 65535 pixels");
    return false;
  }
  // Sizes and offsets in the file header are 32-bit.
  const std::int64_t estimate = kFileHeaderSize + kLongHeaderSize + 256 * 4 + RowLength(width, bits_) * height;
  // The estimate always counts the long header and a full 256-entry palette, whatever is written,
  // plus the uncompressed row size times the height; Finish checks the real size again once it is
  // known.
  if (estimate > std::int64_t(UINT32_MAX)) {
    progress_.Fail(ErrorKind::TooLarge, "the picture is too large for a BMP file (4 GiB at most)");
    return false;
  }
  return true;
}

bool Writer::Put(const void* bytes, std::size_t n) {
  // A failed write is reported here, so callers only pass the false on.
  if (stream_.WriteAll(bytes, n)) return true;
  progress_.Fail(ErrorKind::Io, "cannot write the BMP data");
  return false;
}

// Fills header_ with zeros and the fields known before the pixels go out; the bit count and image
// size stay zero until Finish. Height is stored positive, which in BMP means rows are stored
// bottom-up.
void Writer::BuildHeader() {
  if (core_) {
    header_.assign(kCoreHeaderSize, 0);
    PutU32LE(header_.data() + kOffHeaderSize, kCoreHeaderSize);
    PutU16LE(header_.data() + kOffCoreWidth, std::uint32_t(width_));
    PutU16LE(header_.data() + kOffCoreHeight, std::uint32_t(height_));
    PutU16LE(header_.data() + kOffCorePlanes, 1);
    return;
  }
  // BmpVersion 3 picks the long header; any other value but 2 gives the plain information header.
  const int size = params_.BmpVersion == 3 ? kLongHeaderSize : kInfoHeaderSize;
  header_.assign(std::size_t(size), 0);
  std::uint8_t* h = header_.data();
  PutU32LE(h + kOffHeaderSize, std::uint32_t(size));
  PutU32LE(h + kOffWidth, std::uint32_t(width_));
  PutU32LE(h + kOffHeight, std::uint32_t(height_));
  PutU16LE(h + kOffPlanes, 1);
  std::uint32_t compression = kCompressionNone;
  // rle_ is only set at 4 or 8 bits, so RLE4 goes with 4 bits and RLE8 with 8.
  if (rle_) compression = bits_ == 4 ? kCompressionRle4 : kCompressionRle8;
  PutU32LE(h + kOffCompression, compression);
  PutU32LE(h + kOffXPelsPerMeter, std::uint32_t(PelsPerMeterFromDpi(params_.DpiX())));
  PutU32LE(h + kOffYPelsPerMeter, std::uint32_t(PelsPerMeterFromDpi(params_.DpiY())));
  // Palette depths declare all 1 << bits entries, e.g. 16 at 4 bits, matching the palettes
  // written; 24 and 32 bits have none and store 0.
  const std::uint32_t colors = bits_ <= 8 ? 1u << bits_ : 0;
  PutU32LE(h + kOffColorsUsed, colors);
  PutU32LE(h + kOffColorsImportant, colors);
}

// The headers as placeholders; Finish writes them once the sizes are known.
bool Writer::Begin() {
  core_ = params_.BmpVersion == 2;
  // Run lengths need the compression field of the information header.
  rle_ = !core_ && params_.BmpCompression == 1 && (bits_ == 4 || bits_ == 8);
  // Limits are checked before anything is written, so a picture that is too large leaves the
  // stream untouched.
  if (!CheckLimits()) return false;
  // Recorded before the first write; Finish seeks back here.
  start_ = stream_.Position();
  std::uint8_t fileHeader[kFileHeaderSize] = {kSignature[0], kSignature[1]};
  if (!Put(fileHeader, sizeof fileHeader)) return false;
  BuildHeader();
  if (!Put(header_.data(), header_.size())) return false;
  // Percent per row; callers reject empty pictures before Begin, so height_ is above zero. For
  // example, 400 rows give 0.25.
  progress_.perRow = 100.0 / double(height_);
  return true;
}

void Writer::RunRows(int width, int height, const image::RowSupplier& rows) {
  // Always 24 bits with no palette; image_ is never read on this path.
  width_ = width, height_ = height;
  if (width <= 0 || height <= 0) {
    progress_.Fail(ErrorKind::Unsupported, "the picture is empty");
    return;
  }
  bits_ = 24;
  if (!Begin()) return;
  // No palette is written, so the stored ColorMap is cleared and the pixels begin right after the
  // headers.
  params_.ColorMap.clear();
  pixelStart_ = stream_.Position();
  const std::int64_t rowLength = RowLength(width, bits_);
  // The buffer's bytes past width * 3 are never overwritten and serve as the zero row padding for
  // every row.
  std::vector<std::uint8_t> out(std::size_t(rowLength), 0);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows(y);
    // A missing row ends the write with a Corrupt failure; Finish is not reached, so the headers
    // keep their placeholder values.
    if (row == nullptr) {
      progress_.Fail(ErrorKind::Corrupt, "row " + std::to_string(y) + " of the picture never came");
      return;
    }
    std::memcpy(out.data(), row, std::size_t(width) * 3);
    // Row y from the top goes to pixelStart_ + (height - 1 - y) * rowLength: with 3 rows, row 0
    // lands at 2 * rowLength and row 2 at pixelStart_.
    if (!stream_.Seek(pixelStart_ + (height - 1 - std::int64_t(y)) * rowLength)) {
      progress_.Fail(ErrorKind::Io, "cannot place a row in the BMP file");
      return;
    }
    if (!Put(out.data(), out.size()) || !EndRow(y + 1)) return;
  }
  // The top row, written first, ends the file.
  if (!stream_.Seek(pixelStart_ + height * rowLength)) {
    progress_.Fail(ErrorKind::Io, "cannot place a row in the BMP file");
    return;
  }
  Finish();
}

void Writer::Run() {
  width_ = image_.Width(), height_ = image_.Height();
  if (image_.IsEmpty()) {
    progress_.Fail(ErrorKind::Unsupported, "the picture is empty");
    return;
  }
  bits_ = ChooseBits();
  if (!Begin()) return;

  bool written = false;
  // One bit has its own path; 4 and 8 bits go through WriteIndexed, and 24 and 32 through
  // WriteDirect.
  if (bits_ == 1)
    written = WriteOneBit();
  else if (bits_ <= 8)
    written = WriteIndexed();
  else
    written = WriteDirect();
  // Finish runs only when every row went out and no abort is pending, so an aborted file keeps its
  // placeholder headers.
  if (written && !progress_.Aborting()) Finish();
}

bool Writer::WritePalette(std::span<const BgrTriple> palette) {
  // The palette written is also left in params_.ColorMap.
  params_.ColorMap.assign(palette.begin(), palette.end());
  // Core headers take 3-byte blue, green, red entries; the others add a fourth byte left zero.
  const std::size_t entrySize = core_ ? 3 : 4;
  std::vector<std::uint8_t> bytes(palette.size() * entrySize, 0);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    bytes[i * entrySize] = palette[i].b;
    bytes[i * entrySize + 1] = palette[i].g;
    bytes[i * entrySize + 2] = palette[i].r;
  }
  if (!Put(bytes.data(), bytes.size())) return false;
  // Pixel data starts right after the palette; Finish writes this position as the data offset.
  pixelStart_ = stream_.Position();
  return true;
}

bool Writer::EndRow(std::int64_t rowsDone) {
  // With 200 rows, perRow is 0.5, so after 50 rows the report is 25. Returns false on abort, so
  // each writing loop stops after the current row.
  progress_.Report(int(double(rowsDone) * progress_.perRow));
  return !progress_.Aborting();
}

// The picture itself when it is pf24RGB, else a converted copy in `copy`.
const ImageBuffer* Writer::RgbSource(ImageBuffer& copy) {
  // The returned pointer is either image_ or `copy`, so the caller's copy must outlive its use.
  if (image_.PixelFormat() == image::pf24RGB) return &image_;
  if (ConvertImage(image_, copy, image::pf24RGB)) return &copy;
  progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 24-bit copy of the picture");
  return nullptr;
}

// A picture read from a palette file (GIF, PCX, a palette BMP) arrives in 24
// bits with that file's palette in ColorMap. While every pixel is still one
// of those entries and they fit the depth, the file keeps that palette and
// the reader's indices: searching the colours again took half of a GIF to
// BMP conversion.
bool Writer::IndexByReadersPalette(std::vector<std::uint8_t>& indices) const {
  const std::vector<BgrTriple>& map = params_.ColorMap;
  // Only a non-empty map with at most 1 << bits_ entries (16 at 4 bits) on a 24-bit picture
  // qualifies.
  if (map.empty() || map.size() > (std::size_t(1) << bits_) || image_.PixelFormat() != image::pf24RGB) return false;
  try {
    indices.resize(std::size_t(image_.Width()) * std::size_t(image_.Height()));
  } catch (const std::bad_alloc&) {
    return false;  // the quantizer needs no such buffer
  }
  if (quant::Quantizer::IndexExactly(image_, map, indices)) return true;
  // Releases the buffer when exact indexing fails; the caller then falls back to the quantizer.
  indices = {};
  return false;
}

bool Writer::WriteIndexed() {
  // 16 at 4 bits, 256 at 8.
  const int colors = 1 << bits_;
  const int width = image_.Width();
  const int height = image_.Height();
  // A pf8p picture already holds one index per pixel; at 4 bits every index must also be below 16,
  // checked row by row until one fails.
  bool ownIndices = image_.PixelFormat() == image::pf8p;
  // Indices that do not fit the depth would be cut: reduce the colours instead.
  for (int y = 0; ownIndices && bits_ < 8 && y < height; ++y) {
    const std::uint8_t* row = image_.Scanline(y);
    ownIndices = std::all_of(row, row + width, [&](std::uint8_t v) { return v < colors; });
  }
  std::vector<BgrTriple> palette(static_cast<std::size_t>(colors));
  std::vector<std::uint8_t> readersIndices;  // top row first
  const bool readersPalette = !ownIndices && IndexByReadersPalette(readersIndices);
  if (readersPalette) std::copy(params_.ColorMap.begin(), params_.ColorMap.end(), palette.begin());

  ImageBuffer copy;
  // The picture itself serves when its own indices or the reader's are used; otherwise a 24-bit
  // source, converted if needed.
  const ImageBuffer* source = ownIndices || readersPalette ? &image_ : RgbSource(copy);
  if (source == nullptr) return false;
  std::optional<quant::Quantizer> quantizer;
  // Without the reader's palette, the quantizer is built from the source and the palette vector,
  // and that vector is then written in full. With the reader's palette, the map's entries were
  // copied into its front and any further entries stay default.
  if (!readersPalette) quantizer.emplace(*source, palette);
  if (!WritePalette(palette)) return false;

  std::optional<CachedIndex> indexOf;
  if (quantizer) indexOf.emplace(*quantizer);
  // Holds one row of indices, filled from whichever of the three sources applies.
  std::vector<std::uint8_t> indices(static_cast<std::size_t>(width));
  std::vector<std::uint8_t> out;
  const std::size_t rowLength = std::size_t(RowLength(width, bits_));
  // Rows go out bottom row first; EndRow(height - y) counts rows done, so the first row written, y
  // = height - 1, reports 1.
  for (int y = height - 1; y >= 0; --y) {
    const std::uint8_t* src = source->Scanline(y);
    if (ownIndices) {
      std::memcpy(indices.data(), src, indices.size());
    } else if (readersPalette) {
      // readersIndices is top row first, so row y starts at y * width.
      std::memcpy(indices.data(), readersIndices.data() + std::size_t(y) * std::size_t(width), indices.size());
    } else {
      for (int x = 0; x < width; ++x, src += 3) indices[std::size_t(x)] = (*indexOf)(BgrTriple{src[0], src[1], src[2]});
    }
    out.clear();
    // Each RLE row ends with its own end-of-line code and has no padding.
    if (rle_) {
      if (bits_ == 4)
        EncodeRle4Row(indices, out);
      else
        EncodeRle8Row(indices, out);
    } else if (bits_ == 4) {
      out.assign(rowLength, 0);
      // Even x fills the high nibble and odd x the low: indices 3, 10, 7 give the bytes 0x3A and
      // 0x70. The rest of the row stays zero as padding.
      for (std::size_t x = 0; x < indices.size(); ++x)
        out[x / 2] |= std::uint8_t((x & 1) ? indices[x] & 0x0F : indices[x] << 4);
    } else {
      out.assign(rowLength, 0);
      std::copy(indices.begin(), indices.end(), out.begin());
    }
    if (!Put(out.data(), out.size()) || !EndRow(height - y)) return false;
  }
  if (rle_) {
    // After the last row, the end-of-bitmap code closes the RLE data.
    const std::uint8_t endOfBitmap[2] = {0, kRleEndOfBitmap};
    return Put(endOfBitmap, sizeof endOfBitmap);
  }
  return true;
}

bool Writer::WriteOneBit() {
  constexpr BgrTriple kBlack{0, 0, 0};
  constexpr BgrTriple kWhite{255, 255, 255};
  // A pf1g picture is written as it is, with black at index 0 and white at index 1.
  if (image_.PixelFormat() == image::pf1g) {
    const std::array<BgrTriple, 2> palette{kBlack, kWhite};
    return WritePalette(palette) && WriteMonoRows(image_);
  }
  std::optional<std::array<BgrTriple, 2>> pair;
  {
    ImageBuffer copy;
    const ImageBuffer* rgb = RgbSource(copy);
    if (rgb == nullptr) return false;
    std::vector<BgrTriple> seen;
    // The scan stops as soon as a third distinct colour turns up, so only pictures of exactly two
    // colours take the two-colour path.
    for (int y = 0; y < rgb->Height() && seen.size() <= 2; ++y) {
      const std::uint8_t* p = rgb->Scanline(y);
      for (int x = 0; x < rgb->Width() && seen.size() <= 2; ++x, p += 3) {
        const BgrTriple c{p[0], p[1], p[2]};
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
      }
    }
    if (seen.size() == 2) {
      const auto grey = [](const BgrTriple& c) { return platform::GreyOf(c.r, c.g, c.b); };
      // The darker colour takes index 0, so black-on-white reads the usual way round.
      if (grey(seen[1]) < grey(seen[0])) std::swap(seen[0], seen[1]);
      pair = std::array<BgrTriple, 2>{seen[0], seen[1]};
      if (!WritePalette(*pair)) return false;
      const int width = rgb->Width();
      std::vector<std::uint8_t> out(std::size_t(RowLength(width, 1)));
      for (int y = rgb->Height() - 1; y >= 0; --y) {
        std::fill(out.begin(), out.end(), std::uint8_t(0));
        const std::uint8_t* p = rgb->Scanline(y);
        // Pixels matching the lighter colour set their bit, most significant first: x = 0 sets
        // 0x80 of byte 0, and x = 9 sets 0x40 of byte 1.
        for (int x = 0; x < width; ++x, p += 3)
          if (BgrTriple{p[0], p[1], p[2]} == (*pair)[1]) out[std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x & 7));
        if (!Put(out.data(), out.size()) || !EndRow(rgb->Height() - y)) return false;
      }
      return true;
    }
  }
  // One colour, or three or more: the picture is converted to 1-bit grey and written with a black
  // and white palette.
  ImageBuffer mono;
  if (!ConvertImage(image_, mono, image::pf1g)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 1-bit copy of the picture");
    return false;
  }
  const std::array<BgrTriple, 2> palette{kBlack, kWhite};
  return WritePalette(palette) && WriteMonoRows(mono);
}

bool Writer::WriteMonoRows(const ImageBuffer& mono) {
  const int width = mono.Width();
  // Bytes that hold pixels: 10 pixels use 2.
  const std::size_t used = (std::size_t(width) + 7) / 8;
  std::vector<std::uint8_t> out(std::size_t(RowLength(width, 1)), 0);
  // Bits past the last pixel are whatever the buffer held; write them as 0.
  const std::uint8_t lastMask = std::uint8_t(0xFF << ((8 - width % 8) % 8));
  for (int y = mono.Height() - 1; y >= 0; --y) {
    // Row padding past `used` was zeroed at construction and is never written.
    std::memcpy(out.data(), mono.Scanline(y), used);
    // With width 10 the mask is 0xFF << 6, cut to 0xC0, keeping the two pixels in the last byte; a
    // width that is a multiple of 8 gives 0xFF.
    out[used - 1] &= lastMask;
    if (!Put(out.data(), out.size()) || !EndRow(mono.Height() - y)) return false;
  }
  return true;
}

std::uint8_t Writer::AlphaAt(const ImageBuffer* alpha, int x, int y) const {
  // Returns 255, opaque, when there is no alpha buffer, the pixel lies outside it, or its format
  // is neither pf8g nor pf1g.
  if (alpha == nullptr || x >= alpha->Width() || y >= alpha->Height()) return 255;
  const std::uint8_t* row = alpha->Scanline(y);
  switch (alpha->PixelFormat()) {
    case image::pf8g: return row[x];
    // A set bit gives 255 and a clear one 0.
    case image::pf1g: return (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
    default: return 255;
  }
}

bool Writer::WriteDirect() {
  // No palette, so the pixel data follows the headers directly.
  params_.ColorMap.clear();
  pixelStart_ = stream_.Position();
  ImageBuffer copy;
  const ImageBuffer* rgb = RgbSource(copy);
  if (rgb == nullptr) return false;
  // Without storeAlpha_, alpha is null and every alpha byte of a 32-bit row is 255.
  const ImageBuffer* alpha = storeAlpha_ ? image_.AlphaChannelIfAny() : nullptr;
  const int width = rgb->Width();
  const int height = rgb->Height();
  std::vector<std::uint8_t> out(std::size_t(RowLength(width, bits_)), 0);
  for (int y = height - 1; y >= 0; --y) {
    const std::uint8_t* p = rgb->Scanline(y);
    if (bits_ == 24) {
      // The three bytes per pixel are copied in stored order; padding past width * 3 stays zero.
      std::memcpy(out.data(), p, std::size_t(width) * 3);
    } else {
      std::uint8_t* q = out.data();
      for (int x = 0; x < width; ++x, p += 3, q += 4) {
        // At 32 bits, each pixel's three bytes are followed by its alpha byte.
        q[0] = p[0], q[1] = p[1], q[2] = p[2];
        q[3] = AlphaAt(alpha, x, y);
      }
    }
    if (!Put(out.data(), out.size()) || !EndRow(height - y)) return false;
  }
  return true;
}

void Writer::Finish() {
  // Called with the stream at the end of the pixel data; the file size counts from start_.
  const std::int64_t end = stream_.Position();
  const std::int64_t fileSize = end - start_;
  // The real size is checked here because RLE output can differ from the estimate in CheckLimits.
  if (fileSize > std::int64_t(UINT32_MAX)) {
    progress_.Fail(ErrorKind::TooLarge, "the BMP file would exceed 4 GiB");
    return;
  }
  std::uint8_t fileHeader[kFileHeaderSize] = {kSignature[0], kSignature[1]};
  PutU32LE(fileHeader + kOffFileSize, std::uint32_t(fileSize));
  PutU32LE(fileHeader + kOffDataOffset, std::uint32_t(pixelStart_ - start_));
  // The core header has no image-size field; only the bit count is added.
  if (core_) {
    PutU16LE(header_.data() + kOffCoreBitCount, std::uint32_t(bits_));
  } else {
    PutU16LE(header_.data() + kOffBitCount, std::uint32_t(bits_));
    // The image size is everything after pixelStart_, RLE end codes included.
    PutU32LE(header_.data() + kOffImageSize, std::uint32_t(end - pixelStart_));
  }
  // The headers are rewritten in place, then the stream goes back to the end so its position is
  // left after the bitmap.
  if (!stream_.Seek(start_) || !Put(fileHeader, sizeof fileHeader) || !Put(header_.data(), header_.size()) ||
      !stream_.Seek(end)) {
    // No I/O failure is reported while an abort is pending.
    if (!progress_.Aborting()) progress_.Fail(ErrorKind::Io, "cannot complete the BMP headers");
  }
}

}  // namespace

std::int32_t PelsPerMeterFromDpi(int dpi) {
  // Converts dots per inch to dots per metre: 96 gives 96 / 2.54 * 100 = 3779.53, rounded to 3780,
  // then clamped into int32.
  const double pels = std::nearbyint(double(dpi) / 2.54 * 100.0);
  return std::int32_t(std::clamp<double>(pels, INT32_MIN, INT32_MAX));
}

void WriteBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              bool storeAlpha) {
  // A temporary Writer does the whole write.
  Writer(stream, image, params, progress, storeAlpha).Run();
}

bool WritesRowsOf(const image::IOParams& params) {
  // True when the parameters ask for neither 1 nor 4 bits per sample nor a single sample, the
  // cases ChooseBits does not give a palette.
  return params.BitsPerSample != 1 && params.BitsPerSample != 4 && params.SamplesPerPixel != 1;
}

void WriteBmpRows(image::Stream& stream, int width, int height, const image::RowSupplier& rows,
                  image::IOParams& params, image::Progress& progress) {
  if (!WritesRowsOf(params)) {
    progress.Fail(ErrorKind::Unsupported, "a bitmap with a palette is written from the whole picture");
    return;
  }
  // RunRows takes its rows from `rows` and never reads this buffer; alpha is not stored.
  image::ImageBuffer unused;
  Writer(stream, unused, params, progress, false).RunRows(width, height, rows);
}

void SaveBmp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  // Whether alpha is kept comes from params.BmpKeepAlpha.
  WriteBmp(stream, image, params, progress, params.BmpKeepAlpha);
}

}  // namespace lumastamp::formats::bmp
