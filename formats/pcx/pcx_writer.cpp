// Writing PCX files at 1, 4, 8 and 24 bits; colours are reduced by the
// palette quantizer for 4 and 8 bits.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/pcx/pcx.h"
#include "formats/pcx/pcx_layout.h"
#include "platform/colors.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::pcx {

namespace detail {

// Each call encodes one line, so runs never pass its end; stride lets the 24-bit writer take one
// channel from interleaved pixels. Example: 05 05 05 C8 07 becomes C3 05 C1 C8 07.
void EncodeLine(const std::uint8_t* source, std::size_t count, std::size_t stride, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < count) {
    const std::uint8_t value = source[i * stride];
    std::size_t run = 1;
    while (i + run < count && run < std::size_t(kMaxRun) && source[(i + run) * stride] == value) ++run;
    // A lone byte of 0xC0 or more is written as a run of one, since the reader would otherwise
    // take it as a run code.
    if (run > 1 || value >= kRunFlag) {
      out.push_back(std::uint8_t(kRunFlag + run));
      out.push_back(value);
    } else {
      out.push_back(value);
    }
    i += run;
  }
  // The pad is a literal 0, below 0xC0, so it decodes as one byte.
  if (count & 1) out.push_back(0);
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

constexpr BgrTriple kBlack{0, 0, 0};
constexpr BgrTriple kWhite{255, 255, 255};
// Bounds are stored as size minus 1 in 16 bits, so 65536 is the largest side.
constexpr std::int64_t kMaxSide = 0x10000;
// Bytes per line is a 16-bit field and always even.
constexpr std::size_t kMaxBytesPerLine = 65534;

// Run picks depth and compression, sizes the line, prepares a source and palette, then writes the
// header, the rows and, at 8 bits, the trailing palette. source_ may point at a copy owned by Run,
// so it is valid only during Run.
class Writer {
 public:
  Writer(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress)
      : stream_(stream), image_(image), params_(params), progress_(progress) {}

  void Run();

 private:
  int ChooseDepth() const;
  bool PrepareMono(ImageBuffer& copy);
  bool PrepareRgb(ImageBuffer& copy);
  void WriteHeader();
  bool WriteRows();
  bool PutLine(const std::uint8_t* source, std::size_t count, std::size_t stride);
  bool Put(const std::uint8_t* bytes, std::size_t n);

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  int depth_ = 24;
  bool rle_ = true;
  std::size_t bytesPerLine_ = 0;
  const ImageBuffer* source_ = nullptr;  // pf1g for 1 bit, pf24RGB otherwise
  std::array<BgrTriple, 16> headerPalette_{};
  // Given to the quantizer as 16 or 256 entries; Run then copies it into the header palette,
  // ColorMap and, at 8 bits, the trailing palette.
  std::array<BgrTriple, 256> palette_{};
  std::unique_ptr<quant::Quantizer> quantizer_;
  // For a two-colour picture written at 1 bit: the colour that becomes 1.
  bool twoColors_ = false;
  BgrTriple light_;
  std::vector<std::uint8_t> encoded_;
};

// Every total but 1, 4 and 8 bits is written as 24-bit, so a depth left
// over from another format never gives a file without pixels.
int Writer::ChooseDepth() const {
  if (params_.BitsPerSample == 1) return 1;
  // Example: a picture read as four 1-bit planes reports 4 bits in 1 sample and is written packed
  // at 4 bits; 8 bits in 3 samples gives 24, and so does 2 bits in 1 sample.
  const int total = params_.BitsPerSample * params_.SamplesPerPixel;
  return total == 4 || total == 8 ? total : 24;
}

bool Writer::PrepareRgb(ImageBuffer& copy) {
  source_ = &image_;
  if (image_.PixelFormat() == image::pf24RGB) return true;
  if (!ConvertImage(image_, copy, image::pf24RGB)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 24-bit copy of the picture");
    return false;
  }
  source_ = &copy;
  return true;
}

// A 1-bit picture is written black and white; a picture of exactly two
// colours keeps them (darker one as 0); anything else goes through the 1-bit
// conversion.
bool Writer::PrepareMono(ImageBuffer& copy) {
  headerPalette_[0] = kBlack;
  headerPalette_[1] = kWhite;
  // A 1-bit picture keeps the black and white palette set above.
  if (image_.PixelFormat() == image::pf1g) {
    source_ = &image_;
    return true;
  }
  if (!PrepareRgb(copy)) return false;
  BgrTriple seen[2];
  int distinct = 0;
  // Counting stops at a third colour; a one-colour picture also goes to the 1-bit conversion.
  for (int y = 0; y < source_->Height() && distinct <= 2; ++y) {
    const std::uint8_t* p = source_->Scanline(y);
    for (int x = 0; x < source_->Width(); ++x, p += 3) {
      const BgrTriple c{p[0], p[1], p[2]};
      if ((distinct > 0 && c == seen[0]) || (distinct > 1 && c == seen[1])) continue;
      if (distinct == 2) {
        distinct = 3;
        break;
      }
      seen[distinct++] = c;
    }
  }
  if (distinct == 2) {
    const auto grey = [](const BgrTriple& c) { return platform::GreyOf(c.r, c.g, c.b); };
    // The darker by GreyOf becomes index 0; pixels equal to light_ become 1.
    if (grey(seen[1]) < grey(seen[0])) std::swap(seen[0], seen[1]);
    headerPalette_[0] = seen[0];
    headerPalette_[1] = seen[1];
    light_ = seen[1];
    twoColors_ = true;
    return true;
  }
  ImageBuffer mono;
  // Converts from image_, not the 24-bit copy, and replaces that copy; the palette stays black and
  // white.
  if (!ConvertImage(image_, mono, image::pf1g)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate a 1-bit copy of the picture");
    return false;
  }
  mono.MoveTo(copy);
  source_ = &copy;
  return true;
}

bool Writer::Put(const std::uint8_t* bytes, std::size_t n) {
  if (stream_.WriteAll(bytes, n)) return true;
  progress_.Fail(ErrorKind::Io, "cannot write the PCX data");
  return false;
}

void Writer::WriteHeader() {
  const int width = image_.Width(), height = image_.Height();
  // XMin and YMin stay 0, so 640 x 480 gives XMax 639 and YMax 479.
  std::uint8_t h[kHeaderSize] = {};
  h[0] = kManufacturer;
  h[kOffVersion] = params_.PcxVersion;
  h[kOffEncoding] = rle_ ? 1 : 0;
  // 24-bit pictures are written as 3 planes of 8 bits.
  h[kOffBitsPerPixel] = std::uint8_t(depth_ == 24 ? 8 : depth_);
  PutU16LE(h + kOffXMax, std::uint32_t(width - 1));
  PutU16LE(h + kOffYMax, std::uint32_t(height - 1));
  // DPI values above 65535 keep only their low 16 bits.
  PutU16LE(h + kOffHorizontalDpi, std::uint32_t(params_.DpiX()) & 0xFFFF);
  PutU16LE(h + kOffVerticalDpi, std::uint32_t(params_.DpiY()) & 0xFFFF);
  // Only 1- and 4-bit files use the header palette; 8-bit files append theirs after the rows.
  if (depth_ <= 4) {
    for (int i = 0; i < kHeaderPaletteEntries; ++i) {
      const BgrTriple& c = headerPalette_[std::size_t(i)];
      h[kOffPalette + 3 * i] = c.r, h[kOffPalette + 3 * i + 1] = c.g, h[kOffPalette + 3 * i + 2] = c.b;
    }
  }
  h[kOffPlanes] = depth_ == 24 ? 3 : 1;
  PutU16LE(h + kOffBytesPerLine, std::uint32_t(bytesPerLine_));
  PutU16LE(h + kOffPaletteInfo, depth_ == 24 ? 0 : 1);
  Put(h, sizeof h);
}

bool Writer::PutLine(const std::uint8_t* source, std::size_t count, std::size_t stride) {
  encoded_.clear();
  // RLE lines are as long as the encoding needs; raw lines are zero-padded to exactly
  // bytesPerLine_.
  if (rle_) {
    EncodeLine(source, count, stride, encoded_);
  } else {
    encoded_.assign(bytesPerLine_, 0);
    for (std::size_t i = 0; i < count; ++i) encoded_[i] = source[i * stride];
  }
  return Put(encoded_.data(), encoded_.size());
}

bool Writer::WriteRows() {
  const int width = image_.Width(), height = image_.Height();
  std::vector<std::uint8_t> line(std::size_t(width) + 1, 0);
  for (int y = 0; y < height; ++y) {
    progress_.Report(int(std::int64_t(y) * 100 / height));
    if (progress_.Aborting()) return false;
    const std::uint8_t* p = source_->Scanline(y);
    bool ok = true;
    switch (depth_) {
      case 1: {
        const std::size_t n = (std::size_t(width) + 7) / 8;
        if (twoColors_) {
          std::fill(line.begin(), line.end(), std::uint8_t(0));
          for (int x = 0; x < width; ++x, p += 3)
            if (BgrTriple{p[0], p[1], p[2]} == light_) line[std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x & 7));
        } else {
          std::memcpy(line.data(), p, n);
        }
        // Bits past the last pixel are whatever the row held: written as 0.
        if (width % 8) line[n - 1] &= std::uint8_t(0xFF << (8 - width % 8));
        ok = PutLine(line.data(), n, 1);
        break;
      }
      case 4: {
        const std::size_t n = (std::size_t(width) + 1) / 2;
        std::fill(line.begin(), line.end(), std::uint8_t(0));
        for (int x = 0; x < width; ++x, p += 3) {
          // Even x takes the high nibble, so x = 3 fills the low nibble of byte 1.
          const int index = quantizer_->ColorIndex(BgrTriple{p[0], p[1], p[2]}) & 0x0F;
          line[std::size_t(x) / 2] |= std::uint8_t((x & 1) ? index : index << 4);
        }
        ok = PutLine(line.data(), n, 1);
        break;
      }
      case 8:
        for (int x = 0; x < width; ++x, p += 3)
          line[std::size_t(x)] = std::uint8_t(quantizer_->ColorIndex(BgrTriple{p[0], p[1], p[2]}));
        ok = PutLine(line.data(), std::size_t(width), 1);
        break;
      default:
        // A red, a green and a blue plane line per row, each taking every third byte of the
        // blue-first row, in the order the reader expects.
        ok = PutLine(p + 2, std::size_t(width), 3) && PutLine(p + 1, std::size_t(width), 3) &&
             PutLine(p, std::size_t(width), 3);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

void Writer::Run() {
  if (image_.IsEmpty()) {
    progress_.Fail(ErrorKind::Unsupported, "the picture is empty");
    return;
  }
  if (image_.Width() > kMaxSide || image_.Height() > kMaxSide) {
    progress_.Fail(ErrorKind::TooLarge, "a PCX file holds at most 65536 x 65536 pixels");
    return;
  }
  depth_ = ChooseDepth();
  // Any nonzero PcxCompression selects run-length encoding.
  rle_ = params_.PcxCompression != 0;
  const std::size_t width = std::size_t(image_.Width());
  const std::size_t needed = depth_ == 1 ? (width + 7) / 8 : depth_ == 4 ? (width + 1) / 2 : width;
  // Rounded up to even: 641 pixels at 8 bits need 641 bytes and get 642; at 24 bits this is per
  // plane.
  bytesPerLine_ = (needed + 1) / 2 * 2;
  // The header's 16-bit field would wrap to a line length no reader can use.
  if (bytesPerLine_ > kMaxBytesPerLine) {
    progress_.Fail(ErrorKind::TooLarge, "a PCX row of " + std::to_string(width) + " pixels at " +
                                            std::to_string(depth_) + " bits needs " + std::to_string(bytesPerLine_) +
                                            " bytes per line; the header holds at most " +
                                            std::to_string(kMaxBytesPerLine));
    return;
  }
  ImageBuffer copy;
  // `copy` lives until Run returns, covering every use of source_ in WriteRows.
  if (!(depth_ == 1 ? PrepareMono(copy) : PrepareRgb(copy))) return;
  params_.ColorMap.clear();
  if (depth_ == 4 || depth_ == 8) {
    const std::size_t colors = depth_ == 4 ? 16 : 256;
    // Built over the 24-bit source_ before WriteRows asks it for indices.
    quantizer_ = std::make_unique<quant::Quantizer>(*source_, std::span(palette_.data(), colors));
    std::copy_n(palette_.begin(), kHeaderPaletteEntries, headerPalette_.begin());
    params_.ColorMap.assign(palette_.begin(), palette_.begin() + std::ptrdiff_t(colors));
  } else if (depth_ == 1) {
    params_.ColorMap.assign(headerPalette_.begin(), headerPalette_.begin() + 2);
  }
  WriteHeader();
  if (progress_.Aborting() || !WriteRows()) return;
  if (depth_ == 8) {
    // The 0x0C marker and 256 RGB triples, 769 bytes.
    std::vector<std::uint8_t> tail = {kVgaPaletteMarker};
    for (const BgrTriple& c : palette_) tail.insert(tail.end(), {c.r, c.g, c.b});
    Put(tail.data(), tail.size());
  }
}

}  // namespace

void WritePcx(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  Writer(stream, image, params, progress).Run();
}

void WritePcxFramed(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool streamHeader) {
  if (!streamHeader) {
    WritePcx(stream, image, params, progress);
    return;
  }
  const std::int64_t start = stream.Position();
  std::uint8_t header[kStreamHeaderSize] = {};
  // Twelve zero bytes hold the place; "PCX2" and the size are filled in once the picture's length
  // is known, and bytes 4 to 7 stay zero.
  if (!stream.WriteAll(header, sizeof header)) {
    progress.Fail(ErrorKind::Io, "cannot write the PCX stream header");
    return;
  }
  WritePcx(stream, image, params, progress);
  // After an abort the placeholder is left unfilled.
  if (progress.Aborting()) return;
  const std::int64_t end = stream.Position();
  if (end - start - kStreamHeaderSize > std::int64_t(UINT32_MAX)) {
    progress.Fail(ErrorKind::TooLarge, "the PCX data exceed the 4 GiB a stream header can state");
    return;
  }
  std::memcpy(header, "PCX2", 4);
  // Counts only the bytes after the stream header: a 5000-byte picture stores 5000, which LoadPcx
  // uses to find the next picture.
  PutU32LE(header + 8, std::uint32_t(end - start - kStreamHeaderSize));
  // Ends back at the picture's end so another can follow.
  if (!stream.Seek(start) || !stream.WriteAll(header, sizeof header) || !stream.Seek(end))
    progress.Fail(ErrorKind::Io, "cannot complete the PCX stream header");
}

void SavePcx(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  WritePcx(stream, image, params, progress);
}

}  // namespace lumastamp::formats::pcx
