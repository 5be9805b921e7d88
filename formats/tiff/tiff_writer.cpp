// Writing TIFF pages: the stored layout chosen from the picture and the
// record, the pixel rows through the codecs, then the sorted directory and
// the link that makes it a page of the file.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/fax.h"
#include "formats/tiff/tiff.h"
#include "formats/metadata/tiff_directory.h"
#include "formats/tiff/tiff_layout.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::tiff {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::ImageBuffer;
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

// What the rows hold.
enum class Kind { Bilevel, Gray, Palette, Rgb, Cmyk, Lab, Rgb48, YCbCr };

// The in-memory form of one directory entry, written out field by field in tag order by
// WriteDirectory. value holds the payload itself, left-aligned, when it fits in four bytes, or
// else the little-endian file offset where AddValue already wrote the payload.
struct OutEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint8_t value[4] = {};
};

// Appends the PackBits encoding of n bytes of row to out and never clears out. Runs of four or
// more equal bytes become a repeat packet (header 1 - run, then the byte). Everything between them
// is gathered and flushed as literal packets (header length - 1, then the bytes) of at most 128
// bytes. Example: A A A A A B gives FC 'A' for the five As, then 00 'B' for the lone B.
void PackBitsRow(const std::uint8_t* row, std::size_t n, std::vector<std::uint8_t>& out) {
  std::size_t literalStart = 0, i = 0;
  // Emits every byte from literalStart up to end as literal packets split at 128 bytes. For
  // example, 300 pending bytes become packets of 128, 128 and 44.
  const auto flushLiteral = [&](std::size_t end) {
    while (literalStart < end) {
      const std::size_t len = std::min<std::size_t>(128, end - literalStart);
      out.push_back(std::uint8_t(len - 1));
      out.insert(out.end(), row + literalStart, row + literalStart + len);
      literalStart += len;
    }
  };
  while (i < n) {
    // run counts the equal bytes starting at i. It is capped at 128, so the repeat header 1 - run
    // stays in -127..-3.
    std::size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 4) {
      flushLiteral(i);
      out.push_back(std::uint8_t(1 - int(run)));
      out.push_back(row[i]);
      i += run;
      literalStart = i;
    } else {
      // Runs of one to three bytes are only stepped over. They stay inside the pending literal
      // that literalStart still marks.
      i += run;
    }
  }
  // Flushes whatever literal is still pending, including a whole row that had no run of four.
  flushLiteral(n);
}

// Holds the state for writing one page. ChooseLayout and ChooseCompression fix kind_, bits_,
// samples_, alpha_ and compression_. WriteImage streams the pixel strips and records their
// offsets, and the Add helpers gather entries_, which WriteDirectory sorts and writes last.
class Writer {
 public:
  Writer(Stream& stream, IOParams& params, Progress& progress)
      : stream_(stream), params_(params), progress_(progress) {}

  // Returns the file's page count after the write, or 0 when it failed. On failure, progress_
  // carries the error.
  int Run(bool insert, const ImageBuffer* image);

 private:
  bool PrepareInsert();
  bool ChooseLayout(const ImageBuffer& image);
  void ChooseCompression();
  bool WriteImage();
  bool WriteStrip(int firstRow, int rows);
  void MakeRow(int y, std::vector<std::uint8_t>& row);
  bool WriteJpeg();
  int JpegSampling() const;
  void AddMetadata();
  void AddImageTags();
  bool WriteDirectory(std::uint32_t next, std::int64_t& position);

  // Writes n bytes and reports a write error through progress_ on failure. Zero bytes always
  // succeed without touching the stream.
  bool Put(const void* data, std::size_t n) {
    if (n == 0) return true;
    if (!stream_.WriteAll(data, n)) {
      progress_.Fail(ErrorKind::Io, "write error");
      return false;
    }
    return true;
  }
  // Pads with one zero byte to an even file position, where out-of-line values and the directory
  // start.
  bool PadEven() {
    if (stream_.Position() % 2 == 0) return true;
    const std::uint8_t zero = 0;
    return Put(&zero, 1);
  }
  // Offsets are 32 bits: a file cannot grow past 4 GiB.
  bool Offset32(std::int64_t position, std::uint32_t& out) {
    if (position < 0 || position > 0xFFFFFFFFLL) {
      progress_.Fail(ErrorKind::TooLarge, "the TIFF file would pass 4 GiB");
      return false;
    }
    out = std::uint32_t(position);
    return true;
  }

  void AddValue(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::vector<std::uint8_t>& bytes);
  void AddShort(std::uint16_t tag, std::uint32_t v) { AddShorts(tag, {v}); }
  void AddShorts(std::uint16_t tag, const std::vector<std::uint32_t>& values);
  void AddLong(std::uint16_t tag, std::uint32_t v) { AddLongs(tag, {v}); }
  void AddLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
  void AddRational(std::uint16_t tag, double value);
  void AddAscii(std::uint16_t tag, const std::string& text);

  Stream& stream_;
  IOParams& params_;
  Progress& progress_;
  // Directory entries gathered so far. AddValue keeps one per tag, the latest one.
  std::vector<OutEntry> entries_;

  // The rows' source: the caller's picture or a converted copy of it.
  const ImageBuffer* source_ = nullptr;
  const ImageBuffer* original_ = nullptr;  // holds the alpha channel
  // Owns the copy ChooseLayout makes when the picture's format cannot be stored as it is; source_
  // then points here.
  ImageBuffer converted_;
  Kind kind_ = Kind::Rgb;
  int bits_ = 8;
  // samples_ counts colour samples only. alpha_ adds one extra sample of the same width to each
  // pixel.
  int samples_ = 3;
  bool alpha_ = false;
  // The compression code written to the file. Old-style JPEG is held here as kCompJpeg and only
  // relabelled by AddImageTags.
  std::uint32_t compression_ = kCompNone;
  // Set only for Group 3 two-dimensional coding of a bilevel picture.
  bool twoD_ = false;
  bool predictor_ = false;
  std::vector<BgrTriple> palette_;
  // Set only when ChooseLayout reduces colours to 2 to 8 or 16 bits per pixel. MakeRow then maps
  // each pixel through it, and its presence is how other methods tell quantized rows from stored
  // grey.
  std::unique_ptr<quant::Quantizer> quantizer_;
  // The LZW encoder chosen in ChooseCompression; it stays null unless the request is LZW.
  IOParams::TiffLzwCompressHook lzw_ = nullptr;
  int jpegSpace_ = image::jcsYCbCr;
  // Old-style JPEG: the same single JPEG, but tagged as an interchange
  // format stream with the strip at its start of scan.
  bool oldJpeg_ = false;
  // Offset and length of the whole JPEG stream, for the old-style interchange tags.
  std::uint32_t interchangeOffset_ = 0, interchangeLength_ = 0;

  // One offset and one byte count per strip, in writing order, for the strip tags.
  std::vector<std::uint32_t> stripOffsets_, stripCounts_;
  std::uint32_t rowsPerStrip_ = 0;
  // Rows written over all strips, for progress reports.
  long long rowsDone_ = 0;
};

// Adds or replaces the entry for tag. Payloads of up to four bytes go inline. Larger ones are
// written to the stream at once, at the next even position, so each call can move the stream
// forward and must happen while the stream sits where page data may be appended. If that write
// fails, the entry is dropped and progress_ holds the error.
void Writer::AddValue(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                      const std::vector<std::uint8_t>& bytes) {
  OutEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  if (bytes.size() <= 4) {
    std::copy(bytes.begin(), bytes.end(), e.value);
  } else {
    std::uint32_t offset = 0;
    if (!PadEven() || !Offset32(stream_.Position(), offset) || !Put(bytes.data(), bytes.size())) return;
    image::PutU32LE(e.value, offset);
  }
  // Removing any earlier entry with the same tag keeps tags unique in the directory, so a later
  // call for the same tag overrides an earlier one.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const OutEntry& o) { return o.tag == tag; }),
                 entries_.end());
  entries_.push_back(e);
}

void Writer::AddShorts(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
  // Each value is truncated to 16 bits and stored little-endian, two bytes per value.
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) image::PutU16LE(&bytes[2 * i], values[i]);
  AddValue(tag, kShort, std::uint32_t(values.size()), bytes);
}

void Writer::AddLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) image::PutU32LE(&bytes[4 * i], values[i]);
  AddValue(tag, kLong, std::uint32_t(values.size()), bytes);
}

// Stores value as a fraction whose denominator starts at 1,000,000 and drops by factors of ten
// until the numerator is at most 2147483640. Example: 300 gives 300000000/1000000. 5000 first
// overflows, so it becomes 500000000/100000. Negative values clamp to a numerator of 0.
void Writer::AddRational(std::uint16_t tag, double value) {
  std::uint32_t denominator = 1000000;
  while (value * denominator > 2147483640.0 && denominator > 1) denominator /= 10;
  std::vector<std::uint8_t> bytes(8);
  image::PutU32LE(&bytes[0], std::uint32_t(std::clamp(std::nearbyint(value * denominator), 0.0, 4294967295.0)));
  image::PutU32LE(&bytes[4], denominator);
  AddValue(tag, kRational, 1, bytes);
}

void Writer::AddAscii(std::uint16_t tag, const std::string& text) {
  // Empty text adds no entry at all.
  if (text.empty()) return;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Short texts fill the value field without their terminating zero.
  if (bytes.size() > 4) bytes.push_back(0);
  // Example: "abcd" is stored inline with count 4, while "abcde" becomes six bytes with count 6
  // and is written out of line.
  AddValue(tag, kAscii, std::uint32_t(bytes.size()), bytes);
}

// True only when the picture has an alpha channel with at least one pixel below full opacity. A
// 1-bit alpha counts a clear bit as transparent, and an 8-bit alpha counts any value but 255.
// AllOpaque lets a picture skip the scan.
bool HasTransparency(const ImageBuffer& image) {
  const ImageBuffer* alpha = image.AlphaChannelIfAny();
  if (!alpha || alpha->AllOpaque() || alpha->IsEmpty()) return false;
  for (int y = 0; y < alpha->Height(); ++y) {
    const std::uint8_t* row = alpha->Scanline(y);
    if (alpha->PixelFormat() == image::pf1g) {
      for (int x = 0; x < alpha->Width(); ++x)
        if (!((row[x >> 3] >> (7 - (x & 7))) & 1)) return true;
    } else {
      for (int x = 0; x < alpha->Width(); ++x)
        if (row[x] != 255) return true;
    }
  }
  return false;
}

// Two colours or fewer map exactly (the lighter one white); more go through
// the picture's own threshold conversion.
bool ReduceToBilevel(const ImageBuffer& image, ImageBuffer& out) {
  // Pixels are compared as single 24-bit keys, so other formats are first converted to 24-bit RGB.
  ImageBuffer rgb;
  const ImageBuffer* src = &image;
  if (image.PixelFormat() != image::pf24RGB) {
    if (!image::ConvertImage(image, rgb, image::pf24RGB)) return false;
    src = &rgb;
  }
  std::vector<std::uint32_t> colors;
  // The scan stops as soon as a third colour is found. Only then does the picture take the
  // threshold path.
  for (int y = 0; y < src->Height() && colors.size() <= 2; ++y) {
    const std::uint8_t* p = src->Scanline(y);
    for (int x = 0; x < src->Width() && colors.size() <= 2; ++x, p += 3) {
      // Packs the three stored bytes of a pixel into one key, with the first byte in the low bits.
      const std::uint32_t c = p[0] | (p[1] << 8) | (p[2] << 16);
      if (std::find(colors.begin(), colors.end(), c) == colors.end()) colors.push_back(c);
    }
  }
  if (colors.size() > 2) return image::ConvertImage(*src, out, image::pf1g);
  // Weighted level of a key: 21 parts from its high byte, 71 from the middle and 8 from the low
  // byte, giving 0 to 255. For example, a key with all three bytes at 200 gives 200.
  const auto gray = [](std::uint32_t c) { return (21 * ((c >> 16) & 255) + 71 * ((c >> 8) & 255) + 8 * (c & 255)) / 100; };
  // With two colours, the one with the higher level is white and the other black; a tie picks the
  // first colour found. With one colour, it is white when its level is at least 128. Otherwise the
  // key ~0u, which no 24-bit key can equal, leaves every pixel black.
  const std::uint32_t white = colors.size() == 2 ? (gray(colors[0]) >= gray(colors[1]) ? colors[0] : colors[1])
                                                 : (gray(colors[0]) >= 128 ? colors[0] : ~0u);
  if (!out.Allocate(src->Width(), src->Height(), image::pf1g)) return false;
  std::vector<std::uint8_t> bits(std::size_t(out.RowSize()));
  for (int y = 0; y < src->Height(); ++y) {
    // Bits start cleared each row, so only white pixels are set, most significant bit first. Pixel
    // x is bit 7 - x % 8 of byte x / 8.
    std::fill(bits.begin(), bits.end(), 0);
    const std::uint8_t* p = src->Scanline(y);
    for (int x = 0; x < src->Width(); ++x, p += 3)
      if (std::uint32_t(p[0] | (p[1] << 8) | (p[2] << 16)) == white) bits[std::size_t(x >> 3)] |= std::uint8_t(0x80 >> (x & 7));
    std::memcpy(out.Scanline(y), bits.data(), bits.size());
  }
  return true;
}

// Decides kind_, bits_ and samples_ from the requested BitsPerSample and SamplesPerPixel and the
// picture's format, converting into converted_ when needed. The order of the tests sets
// precedence: a 1-bit, 1-sample request wins first. Next, grey, palette, CMYK and 48-bit buffers
// keep their format whatever was asked. Then 1-sample requests are quantized, and last the
// photometric choice picks CMYK, Lab or RGB. It may rewrite params_.TiffPhotometric and
// TiffCompression.
bool Writer::ChooseLayout(const ImageBuffer& image) {
  PixelFormatCode format = image.PixelFormat();
  const int bps = params_.BitsPerSample, spp = params_.SamplesPerPixel;
  source_ = &image;
  original_ = &image;
  // Replaces source_ with a converted copy and updates format so later tests see the new format.
  // original_ stays on the caller's picture for its alpha channel.
  const auto convert = [&](PixelFormatCode to) {
    if (!image::ConvertImage(image, converted_, to)) {
      progress_.Fail(ErrorKind::TooLarge, "cannot allocate a converted copy of the picture");
      return false;
    }
    source_ = &converted_;
    format = to;
    return true;
  };
  // A picture already at 1 bit is stored from the caller's buffer without a copy.
  if (bps == 1 && spp == 1) {
    if (format != image::pf1g) {
      if (!ReduceToBilevel(image, converted_)) {
        progress_.Fail(ErrorKind::TooLarge, "cannot allocate a bilevel copy of the picture");
        return false;
      }
      source_ = &converted_;
    }
    kind_ = Kind::Bilevel;
    bits_ = samples_ = 1;
    return true;
  }
  // Buffers that already hold one kind of sample are stored as they are.
  switch (format) {
    case image::pf8g: kind_ = Kind::Gray, bits_ = 8, samples_ = 1; return true;
    case image::pf16g: kind_ = Kind::Gray, bits_ = 16, samples_ = 1; return true;
    // The palette always has 256 entries, padded with zeros when the picture has fewer colours.
    case image::pf8p:
      kind_ = Kind::Palette, bits_ = 8, samples_ = 1;
      palette_.assign(256, BgrTriple{});
      for (int i = 0; i < std::min(256, image.PaletteLength()); ++i) palette_[std::size_t(i)] = image.PaletteEntry(i);
      return true;
    case image::pfCMYK: kind_ = Kind::Cmyk, bits_ = 8, samples_ = 4; return true;
    case image::pfRGB48: kind_ = Kind::Rgb48, bits_ = 16, samples_ = 3; return true;
    // 24-bit RGB goes on to the tests below unchanged. Every other format is converted to it
    // first.
    case image::pf24RGB: break;
    default:
      if (!convert(image::pf24RGB)) return false;
      break;
  }
  // One sample of 2 to 8 or 16 bits gets a palette of 2^bits entries, capped at 256: 4 bits gives
  // 16 colours and 16 bits gives 256. The quantizer fills the palette from the picture. Other
  // depths fall through to the colour layouts below.
  if (spp == 1 && ((bps >= 2 && bps <= 8) || bps == 16)) {
    const int colors = std::min(1 << std::min(bps, 8), 256);
    palette_.assign(std::size_t(colors), BgrTriple{});
    quantizer_ = std::make_unique<quant::Quantizer>(*source_, std::span<BgrTriple>(palette_));
    // Only a grey ramp keeps index and grey level equal.
    if (quantizer_->UsedMethod() == quant::Quantizer::Method::GreyRamp) {
      kind_ = Kind::Gray;
      bits_ = bps;
      params_.TiffPhotometric = IOParams::tpBlackIsZero;
    } else {
      kind_ = Kind::Palette;
      bits_ = std::min(bps, 8);
      params_.TiffPhotometric = IOParams::tpPalette;
    }
    samples_ = 1;
    // Only LZW, PackBits and Deflate are kept for these rows. Any other requested compression is
    // replaced by none.
    const auto c = params_.TiffCompression;
    if (c != IOParams::tcLzw && c != IOParams::tcPackBits && c != IOParams::tcDeflate && c != IOParams::tcAdobeDeflate)
      params_.TiffCompression = IOParams::tcNone;
    return true;
  }
  // Every remaining layout stores 8-bit samples. CMYK keeps the 24-bit source and converts each
  // row in MakeRow, while Lab converts the whole picture now.
  switch (params_.TiffPhotometric) {
    case IOParams::tpCmyk: kind_ = Kind::Cmyk, samples_ = 4; break;
    case IOParams::tpCieLab:
      if (!convert(image::pfCIELab)) return false;
      kind_ = Kind::Lab, samples_ = 3;
      break;
    default: kind_ = Kind::Rgb, samples_ = 3; break;
  }
  bits_ = 8;
  return true;
}

// Maps the requested compression onto what the chosen layout allows, falling back to none. Fax
// codes need a bilevel picture, JPEG needs 8-bit grey, RGB or CMYK, and LZW needs an encoder hook.
// It runs after ChooseLayout, may still change kind_ for JPEG, and then settles alpha_ and
// predictor_.
void Writer::ChooseCompression() {
  const bool bilevel = kind_ == Kind::Bilevel;
  switch (params_.TiffCompression) {
    case IOParams::tcCcittRle: compression_ = bilevel ? kCompCcittRle : kCompNone; break;
    case IOParams::tcGroup3OneD: compression_ = bilevel ? kCompGroup3 : kCompNone; break;
    case IOParams::tcGroup3TwoD:
      compression_ = bilevel ? kCompGroup3 : kCompNone;
      twoD_ = bilevel;
      break;
    case IOParams::tcGroup4: compression_ = bilevel ? kCompGroup4 : kCompNone; break;
    case IOParams::tcLzw:
      // A hook set by the caller is used over the default. With neither, the rows are stored
      // uncompressed.
      lzw_ = params_.TiffLzwCompress ? params_.TiffLzwCompress : IOParams::DefaultTiffLzwCompress;
      compression_ = lzw_ ? kCompLzw : kCompNone;
      break;
    case IOParams::tcJpeg:
    case IOParams::tcOldJpeg: {
      // JPEG holds 8-bit grey, colour and CMYK samples only.
      const bool fits = kind_ == Kind::Rgb || kind_ == Kind::Cmyk || (kind_ == Kind::Gray && bits_ == 8);
      compression_ = fits ? kCompJpeg : kCompNone;
      if (!fits) break;
      // Both JPEG requests use the same encoder. oldJpeg_ only changes the tags and where the
      // strip starts.
      oldJpeg_ = params_.TiffCompression == IOParams::tcOldJpeg;
      jpegSpace_ = params_.TiffJpegColorSpace;
      // Grey and CMYK layouts force their own colour space. For RGB, the requested space decides
      // what the file declares: YCbCr relabels the rows as YCbCr, grey or CMYK switch the layout
      // to that kind, and any other space is encoded as RGB.
      if (kind_ == Kind::Gray) jpegSpace_ = image::jcsGray;
      else if (kind_ == Kind::Cmyk) jpegSpace_ = image::jcsCMYK;
      else if (jpegSpace_ == image::jcsYCbCr) kind_ = Kind::YCbCr;
      else if (jpegSpace_ == image::jcsGray) kind_ = Kind::Gray, samples_ = 1;
      else if (jpegSpace_ == image::jcsCMYK) kind_ = Kind::Cmyk, samples_ = 4;
      else jpegSpace_ = image::jcsRGB;
      break;
    }
    case IOParams::tcPackBits: compression_ = kCompPackBits; break;
    case IOParams::tcDeflate:
    case IOParams::tcAdobeDeflate: compression_ = kCompDeflate; break;
    default: compression_ = kCompNone; break;
  }
  // An alpha sample is added only for 24-bit RGB, 48-bit RGB or unquantized 16-bit grey rows, only
  // under no compression, LZW or PackBits, and only when the caller's picture has some
  // transparency. Every RGB layout passes the format test, because its source_ is 24-bit RGB
  // either way.
  alpha_ = ((kind_ == Kind::Rgb && source_->PixelFormat() == image::pf24RGB) || kind_ == Kind::Rgb48 ||
            (kind_ == Kind::Gray && source_->PixelFormat() == image::pf16g && !quantizer_)) &&
           (compression_ == kCompNone || compression_ == kCompLzw || compression_ == kCompPackBits) &&
           HasTransparency(*original_);
  // Horizontal differencing is declared only where MakeRow applies it: LZW, 3-byte RGB pixels and
  // no alpha.
  predictor_ = compression_ == kCompLzw && kind_ == Kind::Rgb && !alpha_;
}

// Fills row with stored row y in the file's sample layout, so its bit order, channel order, ink
// sense and alpha match what the page's tags declare. row must hold at least the stored row size.
void Writer::MakeRow(int y, std::vector<std::uint8_t>& row) {
  const int w = source_->Width();
  const std::uint8_t* in = source_->Scanline(y);
  std::uint8_t* out = row.data();
  switch (kind_) {
    case Kind::Bilevel: {
      // n is the packed width; for example, 10 pixels take 2 bytes.
      const std::size_t n = std::size_t((w + 7) / 8);
      const bool fax = compression_ == kCompCcittRle || compression_ == kCompGroup3 || compression_ == kCompGroup4;
      // The fax encoders take set bits as black.
      for (std::size_t i = 0; i < n; ++i) out[i] = fax ? std::uint8_t(~in[i]) : in[i];
      break;
    }
    case Kind::Gray:
    case Kind::Palette:
      if (!quantizer_ && alpha_) {
        // 16-bit grey and the 8-bit alpha widened.
        const ImageBuffer* alpha = original_->AlphaChannelIfAny();
        // A missing alpha channel leaves each pixel opaque.
        const std::uint8_t* a = alpha != nullptr ? alpha->Scanline(y) : nullptr;
        for (int x = 0; x < w; ++x) {
          std::memcpy(out + std::size_t(x) * 4, in + std::size_t(x) * 2, 2);
          // A 1-bit alpha becomes 0 or 255. Both alpha bytes get the same level, so 255 reads as
          // 65535 and 128 as 32896.
          const std::uint8_t level = a == nullptr ? 255
                                     : alpha->PixelFormat() == image::pf1g ? (((a[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0)
                                                                          : a[x];
          out[std::size_t(x) * 4 + 2] = out[std::size_t(x) * 4 + 3] = level;
        }
        break;
      }
      // Unquantized grey or palette bytes are copied as they are: one byte per pixel at 8 bits,
      // two at 16.
      if (!quantizer_) {
        std::memcpy(out, in, std::size_t(w) * std::size_t(bits_ / 8));
        break;
      }
      // Packed indices are ORed in, so the row is cleared first.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = in + x * 3;
        const int index = quantizer_->ColorIndex(BgrTriple{p[0], p[1], p[2]});
        if (bits_ == 16) {
          // At 16 bits, index * 257 spreads 0..255 over 0..65535; for example, 128 becomes 32896,
          // matching a 16-bit grey ramp.
          image::PutU16LE(out + 2 * x, std::uint32_t(index * 257));
        } else {
          // Indices are packed most significant bit first. shifted places the index so its high
          // byte lands in the pixel's first byte and any overflow in the next. Example: a 3-bit
          // index at x = 2 starts at bit 6. Its top two bits go to bits 1 and 0 of byte 0, and its
          // lowest bit goes to bit 7 of byte 1.
          const std::size_t bit = std::size_t(x) * std::size_t(bits_);
          const std::uint32_t shifted = std::uint32_t(index) << (16 - bits_ - int(bit & 7));
          out[bit >> 3] |= std::uint8_t(shifted >> 8);
          // The second byte is touched only when the pixel crosses a byte boundary, as at bit 6
          // with 3 bits (6 + 3 > 8).
          if ((bit & 7) + std::size_t(bits_) > 8) out[(bit >> 3) + 1] |= std::uint8_t(shifted);
        }
      }
      break;
    case Kind::Rgb:
    case Kind::YCbCr: {
      // Pixels are 4 bytes apart when alpha follows the colours, and 3 apart otherwise.
      const int step = alpha_ ? 4 : 3;
      const ImageBuffer* alpha = alpha_ ? original_->AlphaChannelIfAny() : nullptr;
      for (int x = 0; x < w; ++x, in += 3, out += step) {
        // Each pixel's three bytes are written in reverse order, with the buffer's third byte
        // first.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      if (alpha) {
        // Read after the colours: a file-backed picture maps one row at a time.
        const std::uint8_t* a = alpha->Scanline(y);
        for (int x = 0; x < w; ++x)
          row[std::size_t(x) * 4 + 3] = alpha->PixelFormat() == image::pf1g ? (((a[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0)
                                                                             : a[x];
      }
      // Predictor 2 turns each byte after the first pixel into its difference from the same
      // channel one pixel to the left, modulo 256. Walking backwards keeps every left neighbour
      // unchanged until it has been used. Example: 10 20 30 12 25 33 becomes 10 20 30 2 5 3.
      if (predictor_) {
        for (std::size_t i = std::size_t(w) * 3; i-- > 3;) row[i] = std::uint8_t(row[i] - row[i - 3]);
      }
      break;
    }
    case Kind::Cmyk:
      // A 24-bit source under the CMYK photometric is converted row by row here.
      if (source_->PixelFormat() == image::pfCMYK) {
        std::memcpy(out, in, std::size_t(w) * 4);
      } else {
        jpeg::BgrToCmyk(in, out, w);
      }
      // TIFF counts ink; the picture stores its complement.
      for (std::size_t i = 0; i < std::size_t(w) * 4; ++i) out[i] = std::uint8_t(255 - out[i]);
      break;
    // Lab rows were converted as a whole in ChooseLayout and are copied unchanged.
    case Kind::Lab: std::memcpy(out, in, std::size_t(w) * 3); break;
    case Kind::Rgb48:
      if (!alpha_) {
        std::memcpy(out, in, std::size_t(w) * 6);
        break;
      }
      // With alpha, each pixel takes 8 bytes: six colour bytes, then two alpha bytes.
      for (int x = 0; x < w; ++x) std::memcpy(out + std::size_t(x) * 8, in + std::size_t(x) * 6, 6);
      if (const ImageBuffer* alpha = original_->AlphaChannelIfAny()) {
        // The 8-bit alpha widened; read after the colours, as above.
        const std::uint8_t* a = alpha->Scanline(y);
        for (int x = 0; x < w; ++x) {
          const std::uint8_t level = alpha->PixelFormat() == image::pf1g ? (((a[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0)
                                                                        : a[x];
          out[std::size_t(x) * 8 + 6] = out[std::size_t(x) * 8 + 7] = level;
        }
      }
      break;
  }
}

// Writes rows firstRow through firstRow + rows - 1 as one strip at the current position and
// records its offset and length. Each compression's encoder state lives for this strip only,
// started here and flushed after the last row. LZW and fax encoders write to stream_ themselves,
// while PackBits, Deflate and uncompressed output go through Put.
bool Writer::WriteStrip(int firstRow, int rows) {
  const int w = source_->Width();
  // Stored row size rounded up to whole bytes, computed in 64 bits. For example, 10 RGB pixels
  // with alpha at 8 bits give 40 bytes, and 10 bilevel pixels give (10 + 7) / 8 = 2.
  const std::size_t rowBytes = std::size_t((std::uint64_t(w) * std::uint64_t(samples_ + (alpha_ ? 1 : 0)) *
                                                std::uint64_t(bits_) + 7) / 8);
  std::vector<std::uint8_t> row(rowBytes + 8, 0);
  std::vector<std::uint8_t> packed;
  std::unique_ptr<IOParams::TiffCodecState> lzwState;
  std::unique_ptr<fax::FaxEncoder> faxEncoder;
  z_stream zlib{};
  bool zlibOpen = false;
  std::vector<std::uint8_t> zbuffer;
  switch (compression_) {
    case kCompCcittRle:
    case kCompGroup3:
    case kCompGroup4: {
      const fax::FaxKind faxKind = compression_ == kCompCcittRle ? fax::FaxKind::ModifiedHuffman
                                   : compression_ == kCompGroup4 ? fax::FaxKind::Group4
                                   : twoD_                       ? fax::FaxKind::Group3TwoD
                                                                 : fax::FaxKind::Group3OneD;
      faxEncoder = std::make_unique<fax::FaxEncoder>(faxKind, w, stream_, params_.TiffFillOrder);
      break;
    }
    case kCompDeflate: {
      // TiffDeflateLevel 0, 1 and 2 select fastest, default and best compression. Other values are
      // clamped into that range.
      static constexpr int kLevels[] = {Z_BEST_SPEED, Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION};
      if (deflateInit(&zlib, kLevels[std::clamp(params_.TiffDeflateLevel, 0, 2)]) != Z_OK) {
        progress_.Fail(ErrorKind::TooLarge, "cannot start the Deflate encoder");
        return false;
      }
      zlibOpen = true;
      zbuffer.resize(1 << 16);
      break;
    }
    default: break;
  }
  // Runs deflate into the 64 KiB buffer and writes what it produced. It repeats while the buffer
  // came back full, since more output may still be pending. With Z_NO_FLUSH it consumes the whole
  // row; with Z_FINISH it drains the end of the stream.
  const auto deflateSome = [&](int flush) {
    do {
      zlib.next_out = zbuffer.data();
      zlib.avail_out = uInt(zbuffer.size());
      deflate(&zlib, flush);
      if (!Put(zbuffer.data(), zbuffer.size() - zlib.avail_out)) return false;
    } while (zlib.avail_out == 0);
    return true;
  };

  // start is the strip's offset. Its byte count is the distance to the position after the last
  // flush.
  const std::int64_t start = stream_.Position();
  bool ok = true;
  // On an abort, rows stop early but the strip is still closed and recorded; WriteImage then
  // returns false.
  for (int r = 0; r < rows && ok && !progress_.Aborting(); ++r) {
    MakeRow(firstRow + r, row);
    switch (compression_) {
      case kCompLzw: lzw_(row.data(), rowBytes, stream_, lzwState); break;
      case kCompPackBits:
        packed.clear();
        PackBitsRow(row.data(), rowBytes, packed);
        ok = Put(packed.data(), packed.size());
        break;
      case kCompDeflate:
        zlib.next_in = row.data();
        zlib.avail_in = uInt(rowBytes);
        ok = deflateSome(Z_NO_FLUSH);
        break;
      case kCompCcittRle:
      case kCompGroup3:
      case kCompGroup4: faxEncoder->EncodeRow(row.data()); break;
      default: ok = Put(row.data(), rowBytes); break;
    }
    ++rowsDone_;
    progress_.ReportRow(rowsDone_);
  }
  // A call with no row ends the LZW strip.
  if (compression_ == kCompLzw) lzw_(nullptr, 0, stream_, lzwState);
  if (faxEncoder) {
    faxEncoder->Finish();
    if (faxEncoder->Failed()) ok = false;
  }
  if (zlibOpen) {
    if (ok) ok = deflateSome(Z_FINISH);
    deflateEnd(&zlib);
  }
  if (!ok || stream_.Failed()) {
    // An abort is not turned into a write error.
    if (!progress_.Aborting()) progress_.Fail(ErrorKind::Io, "write error");
    return false;
  }
  std::uint32_t offset = 0, end = 0;
  // Both ends must fit 32-bit offsets, and the byte count is their difference.
  if (!Offset32(start, offset) || !Offset32(stream_.Position(), end)) return false;
  stripOffsets_.push_back(offset);
  stripCounts_.push_back(end - offset);
  return true;
}

// The sampling code of JPEG data in the file: the old-style tags declare
// 2 x 2, and TIFF allows no vertical factor above the horizontal one.
int Writer::JpegSampling() const {
  const int code = params_.JpegChromaSubsampling;
  const image::SamplingFactors factors = image::LumaSampling(code);
  // A code outside the table, a vertical factor above the horizontal one, or old-style JPEG all
  // fall back to code 1.
  if (oldJpeg_ || code < 0 || code >= image::kSamplingCodes || factors.v > factors.h) return 1;
  return code;
}

// Encodes the whole picture as one JPEG in memory, then copies it to the stream as the page's only
// strip. The JPEG markers, IPTC, XMP and ICC profile are cleared in the copied params, so that
// data appears only in the directory tags AddMetadata adds.
bool Writer::WriteJpeg() {
  IOParams jpegParams = params_;
  jpegParams.JpegQuality = std::clamp(params_.TiffJpegQuality, 1, 100);
  jpegParams.JpegColorSpace = jpegSpace_;
  jpegParams.JpegMarkers.Clear();
  jpegParams.IptcInfo.Reset();
  jpegParams.XmpPacket.clear();
  jpegParams.IccProfile.Clear();
  jpegParams.JpegChromaSubsampling = JpegSampling();
  image::MemoryStream memory;
  bool failed = false;
  // inner collects the encoder's failure separately, so its message can be prefixed before it
  // reaches progress_.
  Progress inner(failed);
  // Separated data holds ink amounts. Old-style JPEG is read as a JPEG file
  // of its own, so it keeps that file's inverted form.
  jpeg::JpegWriteOptions options;
  options.inkCmyk = !oldJpeg_;
  jpeg::WriteJpeg(memory, *source_, jpegParams, inner, options);
  if (failed) {
    // A failure without an error kind is reported as an I/O error.
    progress_.Fail(inner.Error() == ErrorKind::None ? ErrorKind::Io : inner.Error(), "JPEG encoding failed: " + inner.Message());
    return false;
  }
  std::uint32_t offset = 0;
  const std::span<const std::uint8_t> bytes = memory.Bytes();
  if (!Offset32(stream_.Position(), offset) || !Put(bytes.data(), bytes.size())) return false;
  std::size_t stripStart = 0;
  if (oldJpeg_) {
    // Walked by segment lengths: table bytes may look like a marker.
    stripStart = 2;
    // Starting after the two-byte start-of-image marker, each segment is skipped by its big-endian
    // length, which counts itself but not the marker, until the FF DA marker. Example: a segment
    // FF DB 00 43 at byte 2 moves the walk to byte 2 + 2 + 67 = 71.
    while (stripStart + 4 <= bytes.size() && bytes[stripStart] == 0xFF && bytes[stripStart + 1] != 0xDA)
      stripStart += 2 + image::GetU16BE(&bytes[stripStart + 2]);
    if (stripStart + 4 > bytes.size() || bytes[stripStart] != 0xFF) {
      progress_.Fail(ErrorKind::Io, "JPEG encoding gave no start of scan");
      return false;
    }
    interchangeOffset_ = offset;
    interchangeLength_ = std::uint32_t(bytes.size());
  }
  // New-style strips hold the whole JPEG. Old-style strips start at the start-of-scan marker,
  // while the interchange tags cover the whole stream.
  stripOffsets_.push_back(offset + std::uint32_t(stripStart));
  stripCounts_.push_back(std::uint32_t(bytes.size() - stripStart));
  // The whole picture is one strip.
  rowsPerStrip_ = std::uint32_t(source_->Height());
  rowsDone_ = source_->Height();
  progress_.ReportRow(rowsDone_);
  return true;
}

// Splits the picture into strips of roughly kStripTarget source bytes each and writes them in
// order; Deflate and JPEG write one strip. Example: 1000 rows holding 45 times kStripTarget bytes
// give n = 45 and rps = 1000 / 45 = 22, so 46 strips, the last of 10 rows.
bool Writer::WriteImage() {
  const int h = source_->Height();
  // Progress is a share of 100 percent per row. The max keeps an empty picture from dividing by
  // zero.
  progress_.perRow = 100.0 / double(std::max(1, h));
  progress_.lastPercent = -1;
  if (compression_ == kCompJpeg) return WriteJpeg();
  int rps = h;
  if (compression_ != kCompDeflate) {
    // There is always at least one strip and one row per strip, even for a picture smaller than
    // the target.
    const std::int64_t n = std::max<std::int64_t>(std::int64_t(h) * source_->RowSize() / kStripTarget, 1);
    rps = int(std::max<std::int64_t>(h / n, 1));
  }
  rowsPerStrip_ = std::uint32_t(rps);
  for (int y = 0; y < h; y += rps)
    if (!WriteStrip(y, std::min(rps, h - y))) return false;
  return !progress_.Aborting();
}

// Runs before any pixel data, so long values written here precede the strips in the file. A failed
// EXIF write is reported, but the other tags are still added.
void Writer::AddMetadata() {
  // With EXIF the description, resolution and the camera's texts come from
  // the EXIF set; without it the texts a file had are still kept.
  std::optional<std::vector<metadata::ExifEntry>> exifEntries;
  if (params_.ExifPresent) {
    exifEntries = metadata::WriteExifDirectories(stream_, 0, params_);
    if (!exifEntries) progress_.Fail(ErrorKind::Io, "cannot write the EXIF directories");
  } else {
    exifEntries = metadata::ImageDirectoryTexts(params_);
    AddAscii(kImageDescription, params_.TiffImageDescription);
    AddRational(kXResolution, params_.DpiX());
    AddRational(kYResolution, params_.DpiY());
    // Resolution unit 2 declares the DpiX and DpiY values as per inch.
    AddShort(kResolutionUnit, 2);
    // A page kept as the source stores it keeps the tag that turns it.
    if (params_.TiffOrientation >= 2 && params_.TiffOrientation <= 8)
      AddShort(kOrientation, std::uint32_t(params_.TiffOrientation));
  }
  // These entries are added after the tags above, so any with the same tag replace them.
  if (exifEntries)
    for (const metadata::ExifEntry& e : *exifEntries) AddValue(e.tag, e.type, e.count, e.bytes);
  AddAscii(kDocumentName, params_.TiffDocumentName);
  AddAscii(kPageName, params_.TiffPageName);
  if (params_.TiffXPos != 0) AddRational(kXPosition, params_.TiffXPos * 10000.0 / 10000.0);
  if (params_.TiffYPos != 0) AddRational(kYPosition, params_.TiffYPos * 10000.0 / 10000.0);
  // Page number and count are written as a pair, and a negative half is written as 0.
  if (params_.TiffPageNumber >= 0 || params_.TiffPageCount >= 0)
    AddShorts(kPageNumber, {std::uint32_t(std::max(0, params_.TiffPageNumber)),
                            std::uint32_t(std::max(0, params_.TiffPageCount))});
  if (const std::vector<std::uint8_t> iptc = metadata::BuildTiffIptc(params_.IptcInfo); !iptc.empty())
    AddValue(kIptc, kLong, std::uint32_t(iptc.size() / 4), iptc);
  if (!params_.XmpPacket.empty())
    AddValue(kXmp, kByte, std::uint32_t(params_.XmpPacket.size()),
             std::vector<std::uint8_t>(params_.XmpPacket.begin(), params_.XmpPacket.end()));
  if (!params_.IccProfile.Empty()) {
    const auto icc = params_.IccProfile.Bytes();
    AddValue(kIccProfile, kUndefined, std::uint32_t(icc.size()), std::vector<std::uint8_t>(icc.begin(), icc.end()));
  }
  if (!params_.ImagingAnnotations.empty())
    AddValue(kImagingAnnotations, kByte, std::uint32_t(params_.ImagingAnnotations.size()), params_.ImagingAnnotations);
}

// Adds the tags that describe the stored pixels. It runs after WriteImage so the strip offsets and
// counts are known. Its values longer than four bytes, such as the strip lists and colour map,
// therefore land after the pixel data.
void Writer::AddImageTags() {
  AddLong(kNewSubfileType, 0);
  AddLong(kImageWidth, std::uint32_t(source_->Width()));
  AddLong(kImageLength, std::uint32_t(source_->Height()));
  // Samples per pixel in the file, alpha included; RGB with alpha gives four BitsPerSample values
  // of 8.
  const int stored = samples_ + (alpha_ ? 1 : 0);
  AddShorts(kBitsPerSample, std::vector<std::uint32_t>(std::size_t(stored), std::uint32_t(bits_)));
  // Old-style JPEG is only relabelled here, since the data came from the same encoder.
  AddShort(kCompression, oldJpeg_ ? kCompOldJpeg : compression_);
  const bool fax = compression_ == kCompCcittRle || compression_ == kCompGroup3 || compression_ == kCompGroup4;
  std::uint32_t photometric = kPhotoRgb;
  switch (kind_) {
    // Fax rows were inverted in MakeRow, so they declare white as zero. Other bilevel rows keep
    // the picture's bits and declare black as zero.
    case Kind::Bilevel: photometric = fax ? kPhotoWhiteIsZero : kPhotoBlackIsZero; break;
    case Kind::Gray: photometric = kPhotoBlackIsZero; break;
    case Kind::Palette: photometric = kPhotoPalette; break;
    case Kind::Cmyk: photometric = kPhotoSeparated; break;
    case Kind::YCbCr: photometric = kPhotoYCbCr; break;
    case Kind::Lab: photometric = kPhotoCieLab; break;
    default: photometric = kPhotoRgb; break;
  }
  AddShort(kPhotometric, photometric);
  if (fax) {
    // Fill order 2 is declared only when asked for; any other value declares 1.
    AddShort(kFillOrder, std::uint32_t(params_.TiffFillOrder == 2 ? 2 : 1));
    AddShort(kCleanFaxData, 0);
    // Bit 0 of T4Options marks two-dimensional coding.
    if (compression_ == kCompGroup3) AddLong(kT4Options, twoD_ ? 1 : 0);
    if (compression_ == kCompGroup4) AddLong(kT6Options, 0);
  }
  AddShort(kPlanarConfiguration, 1);
  AddLong(kRowsPerStrip, rowsPerStrip_);
  AddLongs(kStripOffsets, stripOffsets_);
  AddLongs(kStripByteCounts, stripCounts_);
  AddShort(kSamplesPerPixel, std::uint32_t(stored));
  if (alpha_) AddShort(kExtraSamples, 2);  // unassociated: colours are stored as they are
  if (predictor_) AddShort(kPredictor, 2);
  if (oldJpeg_) {
    AddShort(kJpegProc, 1);
    AddLong(kJpegInterchangeFormat, interchangeOffset_);
    AddLong(kJpegInterchangeFormatLength, interchangeLength_);
    AddShorts(kYCbCrSubSampling, {2, 2});
  } else if (kind_ == Kind::YCbCr) {
    // The declared YCbCr sampling comes from the same code WriteJpeg gave the encoder.
    const image::SamplingFactors sampling = image::LumaSampling(JpegSampling());
    AddShorts(kYCbCrSubSampling, {std::uint32_t(sampling.h), std::uint32_t(sampling.v)});
  }
  // The colour map holds 2^bits_ entries per channel: all reds, then all greens, then all blues,
  // each widened by 257 to 16 bits. At 4 bits that is 48 values, and a red of 255 becomes 65535.
  // Entries past the palette stay 0.
  if (kind_ == Kind::Palette) {
    const std::size_t n = std::size_t(1) << bits_;
    std::vector<std::uint32_t> map(3 * n, 0);
    for (std::size_t i = 0; i < n && i < palette_.size(); ++i) {
      map[i] = palette_[i].r * 257u;
      map[n + i] = palette_[i].g * 257u;
      map[2 * n + i] = palette_[i].b * 257u;
    }
    AddShorts(kColorMap, map);
  }
}

// Writes entries_ at the next even position: a 16-bit count, one kEntrySize block per entry, then
// next as the following directory's offset. position receives where the directory begins, for Run
// to link in. Every out-of-line value must already be written, so this call comes last.
bool Writer::WriteDirectory(std::uint32_t next, std::int64_t& position) {
  if (!PadEven()) return false;
  position = stream_.Position();
  // TIFF requires tags in ascending order, while the Add calls come in any order.
  std::sort(entries_.begin(), entries_.end(), [](const OutEntry& a, const OutEntry& b) { return a.tag < b.tag; });
  std::vector<std::uint8_t> raw(2 + entries_.size() * kEntrySize + 4);
  image::PutU16LE(raw.data(), std::uint32_t(entries_.size()));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::uint8_t* p = raw.data() + 2 + i * kEntrySize;
    image::PutU16LE(p, entries_[i].tag);
    image::PutU16LE(p + 2, entries_[i].type);
    image::PutU32LE(p + 4, entries_[i].count);
    std::memcpy(p + 8, entries_[i].value, 4);
  }
  image::PutU32LE(raw.data() + raw.size() - 4, next);
  return Put(raw.data(), raw.size());
}

// Where the new directory is linked in, found by walking the file's chain.
struct InsertPoint {
  // The place where the 4-byte offset of the new directory goes; 4 is the header's first-directory
  // field.
  std::int64_t linkPosition = 4;
  // What that field held before, which becomes the new directory's next offset.
  std::uint32_t oldValue = 0;
  int pages = 0;
};

// Finds where a new page at position index is linked into a little-endian classic TIFF. Example:
// with three pages and index 1, the link is directory 0's next-offset field, and oldValue is
// directory 1's offset, so the new page sits between them. An index of 0 or less links from the
// header, and an index past the end appends after the last page.
std::optional<InsertPoint> FindInsertPoint(Stream& stream, int index, Progress& progress) {
  std::uint8_t header[8];
  if (!stream.Seek(0) || !stream.ReadExact(header, 8) || header[0] != 'I' || header[1] != 'I') {
    progress.Fail(ErrorKind::Unsupported, "a page can only be added to a little-endian (II) TIFF file");
    return std::nullopt;
  }
  if (image::GetU16LE(header + 2) == kBigVersion) {
    progress.Fail(ErrorKind::Unsupported, "a page cannot be added to a BigTIFF file");
    return std::nullopt;
  }
  Header h;
  h.littleEndian = true;
  h.firstOffset = image::GetU32LE(header + 4);
  // chain lists the directory offsets in order, first page first.
  const std::vector<std::uint64_t> chain = WalkChain(stream, h);
  InsertPoint point;
  point.pages = int(chain.size());
  // A classic file's offsets all fit 32 bits.
  point.oldValue = chain.empty() ? 0 : std::uint32_t(chain[0]);
  // Link k is the header's (k = 0) or the next offset of directory k - 1.
  const std::size_t link = std::min<std::size_t>(std::size_t(std::max(index, 0)), chain.size());
  if (link > 0) {
    const std::uint64_t dir = chain[link - 1];
    std::uint8_t count[2];
    if (!stream.Seek(dir) || !stream.ReadExact(count, 2)) {
      progress.Fail(ErrorKind::Corrupt, "cannot read the directory to link the new page to");
      return std::nullopt;
    }
    // The next-offset field follows the 2-byte count and count entries.
    point.linkPosition = std::int64_t(dir) + 2 + std::int64_t(image::GetU16LE(count)) * kEntrySize;
    // After the last page (or where the chain broke or looped) the new page
    // ends the chain.
    point.oldValue = link < chain.size() ? std::uint32_t(chain[link]) : 0;
  }
  return point;
}

// Writes one page, either as a fresh file from the current position or appended to an existing
// file's end and linked into its chain. Metadata, strips, image tags and the directory are written
// in that order. The link goes in last, once the directory's offset is known. Returns the file's
// page count, or 0 on failure.
int Writer::Run(bool insert, const ImageBuffer* image) {
  std::optional<InsertPoint> point;
  std::int64_t start = stream_.Position();
  if (insert) {
    point = FindInsertPoint(stream_, params_.ImageIndex(), progress_);
    if (!point) return 0;
    start = 0;
    // All of the new page goes after the file's last byte, so nothing already in the file moves.
    if (!stream_.Seek(stream_.Size())) {
      progress_.Fail(ErrorKind::Io, "cannot append to the file");
      return 0;
    }
  } else {
    // Reserves the 8-byte header, which is filled in once the directory's offset is known.
    const std::uint8_t placeholder[8] = {};
    if (!Put(placeholder, 8)) return 0;
  }
  AddMetadata();
  // A missing or empty picture still gets a directory holding only the metadata tags.
  if (image && !image->IsEmpty()) {
    if (!ChooseLayout(*image)) return 0;
    ChooseCompression();
    if (!WriteImage()) return 0;
    AddImageTags();
  }
  if (progress_.Aborting()) return 0;
  std::int64_t position = 0;
  std::uint32_t directory = 0;
  // The new directory points at whatever followed the insert point, or ends the chain with 0.
  if (!WriteDirectory(point ? point->oldValue : 0, position) || !Offset32(position, directory)) return 0;
  const std::int64_t end = stream_.Position();
  // Holds the header bytes II and 42 followed by the directory offset. For an insert, only the
  // four offset bytes are written over the old link.
  std::uint8_t link[8] = {'I', 'I', 42, 0};
  if (insert) {
    image::PutU32LE(link, directory);
    if (!stream_.Seek(point->linkPosition) || !Put(link, 4)) return 0;
  } else {
    image::PutU32LE(link + 4, directory);
    if (!stream_.Seek(start) || !Put(link, 8)) return 0;
  }
  // Returns the stream to the end of the page so later writes append.
  stream_.Seek(end);
  return insert ? point->pages + 1 : 1;
}

}  // namespace

int WriteTiff(Stream& stream, bool insert, const ImageBuffer* image, IOParams& params, Progress& progress) {
  // A fresh Writer for each call, so no state carries over between pages.
  Writer writer(stream, params, progress);
  return writer.Run(insert, image);
}

void SaveTiff(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  WriteTiff(stream, false, &image, params, progress);
}

void AppendTiff(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  const int pages = WriteTiff(stream, true, &image, params, progress);
  // On success, the params learn the file's new page count.
  if (pages > 0) params.SetImageCount(pages);
}

// Writes a kStreamHeaderSize-byte header before the TIFF, with 'TIFF' in its first four bytes and
// the TIFF's length, little-endian, at byte 8. The header is reserved first and filled in after
// the TIFF, once its length is known.
void SaveTiffWithStreamHeader(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  const std::int64_t start = stream.Position();
  const std::uint8_t placeholder[kStreamHeaderSize] = {};
  if (!stream.WriteAll(placeholder, kStreamHeaderSize)) {
    progress.Fail(ErrorKind::Io, "write error");
    return;
  }
  if (WriteTiff(stream, false, &image, params, progress) == 0) return;
  const std::int64_t end = stream.Position();
  // The length counts only the TIFF bytes, not the header.
  const std::int64_t length = end - start - std::int64_t(kStreamHeaderSize);
  if (length > 0xFFFFFFFFLL) {
    progress.Fail(ErrorKind::TooLarge, "TIFF too long for its stream header");
    return;
  }
  std::uint8_t header[kStreamHeaderSize] = {'T', 'I', 'F', 'F'};
  image::PutU32LE(header + 8, std::uint32_t(length));
  // The stream is left at the end of the TIFF.
  if (!stream.Seek(start) || !stream.WriteAll(header, kStreamHeaderSize) || !stream.Seek(end))
    progress.Fail(ErrorKind::Io, "write error");
}

}  // namespace lumastamp::formats::tiff
