// Reading PCX files: 1-bit, 2-bit (CGA) and 4-bit packed, 16-colour bit
// planes, 8-bit with the 256-colour palette at the end, and 24-bit as three
// colour planes.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/pcx/pcx.h"
#include "formats/pcx/pcx_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::pcx {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::GetU16LE;
using image::GetU32LE;
using image::ImageBuffer;
using image::IOParams;
using image::Progress;
using image::Stream;
using namespace detail;

// Pictures this large must have the data to fill them before they are allocated.
constexpr std::int64_t kBombCheckPixels = std::int64_t(1) << 24;

// The plane and bit combinations that have a pixel conversion; kOther covers every other header,
// whose parameters are still stored but whose pixels are refused.
enum class Layout { kIndexed8, kPacked4, kPacked2, kMono, kRgb, kPlanes16, kOther };

// The header fields as the conversions use them; width and height come from the inclusive bounds
// and may be zero or negative for a damaged header, which ReadHeader refuses.
struct Header {
  std::uint8_t version = 0;
  bool rle = false;
  int bitsPerPixel = 0;
  int planes = 0;
  std::int64_t width = 0, height = 0;
  std::int64_t bytesPerLine = 0;
  int dpiX = 0, dpiY = 0;
  // Used by the 2-bit, 4-bit and four-plane conversions, and copied into ColorMap for other depths
  // below 8 bits.
  std::array<BgrTriple, kHeaderPaletteEntries> palette{};
};

// Chosen from planes and bits per plane alone: 3 planes of 8 bits is kRgb, 4 planes of 1 bit is
// kPlanes16, while 3 planes of 1 bit or 1 plane of 5 bits fall to kOther.
Layout LayoutOf(const Header& h) {
  if (h.planes == 1 && h.bitsPerPixel == 8) return Layout::kIndexed8;
  if (h.planes == 1 && h.bitsPerPixel == 4) return Layout::kPacked4;
  if (h.planes == 1 && h.bitsPerPixel == 2) return Layout::kPacked2;
  if (h.planes == 1 && h.bitsPerPixel == 1) return Layout::kMono;
  // Three planes only as whole bytes per sample: anything else is not RGB.
  if (h.planes == 3 && h.bitsPerPixel == 8) return Layout::kRgb;
  if (h.planes == 4 && h.bitsPerPixel == 1) return Layout::kPlanes16;
  return Layout::kOther;
}

// Bytes of each plane line that the conversion of `layout` reads; a layout
// without a conversion still needs room for its bits.
std::int64_t NeededLineBytes(Layout layout, std::int64_t width, int bitsPerPixel) {
  switch (layout) {
    case Layout::kIndexed8:
    case Layout::kRgb: return width;
    case Layout::kPacked4: return (width + 1) / 2;
    case Layout::kPacked2: return (width + 3) / 4;
    case Layout::kMono:
    // Four-plane pictures hold one bit per pixel in each plane, so each plane line needs as many
    // bytes as a 1-bit line: width 10 gives 2.
    case Layout::kPlanes16: return (width + 7) / 8;
    case Layout::kOther: break;
  }
  // Bits are rounded up to whole bytes: 2 planes of 4 bits at width 10 need (40 + 7) / 8 = 5 bytes
  // per plane line.
  return (width * bitsPerPixel + 7) / 8;
}

// Decodes plane lines one after the other; a run may carry over from one
// line into the next.
class LineDecoder {
 public:
  // Keeps a reference to `data`, which must outlive the decoder; the position and any pending run
  // persist between calls.
  LineDecoder(const std::vector<std::uint8_t>& data, bool rle) : data_(data), rle_(rle) {}

  // False when the data ends before the line is full.
  bool Decode(std::uint8_t* line, std::size_t n) {
    std::size_t filled = 0;
    // A pending run is used up before new bytes are read, so a run longer than the space left
    // carries over. Example: C5 07 with n = 3 fills 07 07 07 and leaves two 07 bytes for the next
    // line.
    while (filled < n) {
      if (runLeft_ > 0) {
        const std::size_t take = std::min<std::size_t>(runLeft_, n - filled);
        std::memset(line + filled, runValue_, take);
        filled += take;
        runLeft_ -= int(take);
        continue;
      }
      if (pos_ >= data_.size()) return false;
      const std::uint8_t byte = data_[pos_++];
      // Only RLE data treats bytes of 0xC0 and up as run codes; raw data copies them as pixels. A
      // run code with no value after it ends the data.
      if (rle_ && byte >= kRunFlag) {
        if (pos_ >= data_.size()) return false;
        // 0xC0 gives a run of zero, which writes nothing; 0xFF gives the longest run, 63.
        runLeft_ = byte - kRunFlag;
        runValue_ = data_[pos_++];
      } else {
        line[filled++] = byte;
      }
    }
    return true;
  }
  // Bytes taken so far.
  std::size_t Position() const { return pos_; }
  // A run is still being repeated: it passed the end of the line it began in.
  bool RunPending() const { return runLeft_ > 0; }

 private:
  const std::vector<std::uint8_t>& data_;
  const bool rle_;
  std::size_t pos_ = 0;
  int runLeft_ = 0;
  std::uint8_t runValue_ = 0;
};

// Run takes the steps in order: header, layout, 256-colour palette, parameters, then for full
// loads the checks, data read, allocation and row decoding. lines_ holds one decoded line per
// plane for the row being converted.
class Reader {
 public:
  Reader(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress)
      : stream_(stream), image_(image), params_(params), progress_(progress) {}

  void Run(bool paramsOnly, std::int64_t dataSize);

 private:
  bool ReadHeader(std::int64_t dataSize);
  void ReadVgaPalette(std::int64_t dataSize);
  void StoreParams();
  bool CheckLayout();
  bool ReadData(std::int64_t dataSize, std::vector<std::uint8_t>& data);
  void DecodeRows(const std::vector<std::uint8_t>& data);
  void ConvertRow(int row);

  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  // Stream position of the PCX header; the palette lookup seeks relative to it and back to the
  // first data byte.
  std::int64_t start_ = 0;
  Header header_;
  Layout layout_ = Layout::kOther;
  std::array<BgrTriple, kVgaPaletteEntries> vga_{};
  std::vector<std::vector<std::uint8_t>> lines_;
};

bool Reader::ReadHeader(std::int64_t dataSize) {
  std::uint8_t h[kHeaderSize] = {};
  // Never reads more than dataSize bytes, so a framed picture takes nothing from past its frame.
  const std::size_t got = stream_.Read(h, std::size_t(std::min<std::int64_t>(kHeaderSize, std::max<std::int64_t>(dataSize, 0))));
  // Checked before the length, so a foreign file is reported as not PCX even when it is short.
  if (got >= 1 && h[0] != kManufacturer) {
    progress_.Fail(ErrorKind::Corrupt, "not a PCX file (manufacturer byte " + std::to_string(h[0]) + ")");
    return false;
  }
  // At least one byte must follow the 128-byte header.
  if (dataSize <= kHeaderSize || got < kHeaderSize) {
    progress_.Fail(ErrorKind::Truncated, "file too short for a PCX header and pixel data");
    return false;
  }
  // Only the per-plane bit count is limited here; whether planes and bits form a usable layout is
  // left to LayoutOf.
  if (h[kOffBitsPerPixel] > kMaxBitsPerPixel) {
    progress_.Fail(ErrorKind::Unsupported, std::to_string(h[kOffBitsPerPixel]) + " bits per pixel per plane");
    return false;
  }
  if (h[kOffEncoding] > 1) {
    progress_.Fail(ErrorKind::Unsupported, "unknown encoding " + std::to_string(h[kOffEncoding]));
    return false;
  }
  header_.version = h[kOffVersion];
  header_.rle = h[kOffEncoding] == 1;
  header_.bitsPerPixel = h[kOffBitsPerPixel];
  header_.planes = h[kOffPlanes];
  // Read as 64-bit so reversed bounds stay negative instead of wrapping: XMin 0 and XMax 639 give
  // 640, XMin 10 and XMax 5 give -4.
  header_.width = std::int64_t(GetU16LE(h + kOffXMax)) - GetU16LE(h + kOffXMin) + 1;
  header_.height = std::int64_t(GetU16LE(h + kOffYMax)) - GetU16LE(h + kOffYMin) + 1;
  header_.bytesPerLine = GetU16LE(h + kOffBytesPerLine);
  header_.dpiX = GetU16LE(h + kOffHorizontalDpi);
  header_.dpiY = GetU16LE(h + kOffVerticalDpi);
  for (int i = 0; i < kHeaderPaletteEntries; ++i) {
    const std::uint8_t* p = h + kOffPalette + 3 * i;
    // The file stores each entry as red, green, blue; BgrTriple takes them reversed.
    header_.palette[std::size_t(i)] = BgrTriple{p[2], p[1], p[0]};
  }
  if (header_.width < 1 || header_.height < 1) {
    progress_.Fail(ErrorKind::Corrupt, "picture bounds give " + std::to_string(header_.width) + " x " +
                                           std::to_string(header_.height) + " pixels");
    return false;
  }
  return true;
}

// The 256-colour palette is the last 768 bytes of the data; a file too short
// to hold it gets a black one.
void Reader::ReadVgaPalette(std::int64_t dataSize) {
  // Looked up for one plane of more than 4 bits, though only the 8-bit layout uses vga_; the data
  // must hold at least the header plus 768 bytes. The 0x0C marker is not checked.
  if (!(header_.planes == 1 && header_.bitsPerPixel > 4) || dataSize < kMinSizeForVgaPalette) return;
  std::uint8_t rgb[kVgaPaletteSize];
  // When the seek or read fails, vga_ keeps its zeroed entries and the colours come out black.
  if (stream_.Seek(start_ + dataSize - kVgaPaletteSize) && stream_.ReadExact(rgb, sizeof rgb)) {
    for (int i = 0; i < kVgaPaletteEntries; ++i)
      vga_[std::size_t(i)] = BgrTriple{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
  }
  // Always returns to the first byte after the header, where ReadData expects the pixel data to
  // start.
  stream_.Seek(start_ + kHeaderSize);
}

// Runs before the paramsOnly return and before the layout is refused, so unsupported pictures
// still report size, depth and DPI.
void Reader::StoreParams() {
  params_.Width = params_.OriginalWidth = int(header_.width);
  params_.Height = params_.OriginalHeight = int(header_.height);
  // A zero on either axis replaces both with the default.
  if (header_.dpiX == 0 || header_.dpiY == 0) {
    params_.SetDpiX(image::kDefaultDpi);
    params_.SetDpiY(image::kDefaultDpi);
  } else {
    params_.SetDpiX(header_.dpiX);
    params_.SetDpiY(header_.dpiY);
  }
  params_.BitsPerSample = header_.bitsPerPixel;
  params_.SamplesPerPixel = header_.planes;
  params_.PcxVersion = header_.version;
  // Pictures of 8 bits per plane in more than one plane, 24-bit among them, end with an empty map.
  params_.ColorMap.clear();
  if (header_.planes == 1 && header_.bitsPerPixel == 8) {
    params_.ColorMap.assign(vga_.begin(), vga_.end());
  } else if (layout_ == Layout::kPlanes16) {
    params_.ColorMap.assign(header_.palette.begin(), header_.palette.end());
    params_.BitsPerSample = 4;
    params_.SamplesPerPixel = 1;
  } else if (header_.bitsPerPixel < 8) {
    // The header holds 16 entries; deeper palettes are black past them.
    params_.ColorMap.assign(std::size_t(1) << header_.bitsPerPixel, BgrTriple{});
    std::copy_n(header_.palette.begin(), std::min<std::size_t>(params_.ColorMap.size(), kHeaderPaletteEntries),
                params_.ColorMap.begin());
  }
}

bool Reader::CheckLayout() {
  const std::int64_t needed = NeededLineBytes(layout_, header_.width, header_.bitsPerPixel);
  // Makes every index ConvertRow uses fall inside the plane lines. Example: a 640-pixel 1-bit
  // picture needs 80 bytes, so a header claiming 72 is refused.
  if (header_.bytesPerLine < needed) {
    progress_.Fail(ErrorKind::Corrupt, "bytes per line " + std::to_string(header_.bytesPerLine) + " is below the " +
                                           std::to_string(needed) + " a row of " + std::to_string(header_.width) +
                                           " pixels needs");
    return false;
  }
  return image::CheckPictureSize(header_.width, header_.height, progress_);
}

bool Reader::ReadData(std::int64_t dataSize, std::vector<std::uint8_t>& data) {
  const std::int64_t bytes = dataSize - kHeaderSize;
  // A run of 63 bytes costs two: data that cannot fill a huge picture is
  // refused before the picture is allocated.
  const std::int64_t decodedNeeded = header_.height * header_.planes * header_.bytesPerLine;
  // Each two-byte run code yields at most 63 bytes, plus one partial run: 1000 RLE data bytes give
  // at most 500 * 63 + 63 = 31563; raw data gives exactly its size.
  const std::int64_t decodedMax = header_.rle ? bytes / 2 * kMaxRun + kMaxRun : bytes;
  // Applied only above 2^24 pixels; smaller pictures are allocated whatever the data holds.
  if (header_.width * header_.height > kBombCheckPixels && decodedNeeded > decodedMax) {
    progress_.Fail(ErrorKind::Truncated, "the " + std::to_string(bytes) + " data bytes cannot hold a picture of " +
                                             std::to_string(header_.width) + " x " + std::to_string(header_.height) +
                                             " pixels");
    return false;
  }
  try {
    data.resize(std::size_t(bytes));
  } catch (const std::bad_alloc&) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate memory for the pixel data");
    return false;
  }
  // Shrinks the buffer to the bytes actually read, so a short stream gives DecodeRows a shorter
  // input rather than trailing zeros.
  data.resize(stream_.Read(data.data(), data.size()));
  return true;
}

void Reader::Run(bool paramsOnly, std::int64_t dataSize) {
  start_ = stream_.Position();
  // Never reads past the stream's end, whatever size the caller or a stream header states.
  dataSize = std::min(dataSize, stream_.Size() - start_);
  if (!ReadHeader(dataSize)) return;
  layout_ = LayoutOf(header_);
  // Must precede StoreParams, which takes the 8-bit colour map from vga_.
  ReadVgaPalette(dataSize);
  StoreParams();
  if (paramsOnly) return;
  if (layout_ == Layout::kOther) {
    progress_.Fail(ErrorKind::Unsupported, "PCX pictures of " + std::to_string(header_.planes) + " plane(s) of " +
                                               std::to_string(header_.bitsPerPixel) +
                                               " bit(s) are not supported");
    return;
  }
  if (!CheckLayout()) return;
  std::vector<std::uint8_t> data;
  if (!ReadData(dataSize, data)) return;
  // 1-bit pictures keep their packed bits; every other layout is expanded to 24-bit colour.
  const image::PixelFormatCode format = layout_ == Layout::kMono ? image::pf1g : image::pf24RGB;
  if (!image_.Allocate(int(header_.width), int(header_.height), format)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate the picture");
    return;
  }
  // Rows the data does not reach stay black.
  image_.ZeroPixels();
  DecodeRows(data);
}

void Reader::DecodeRows(const std::vector<std::uint8_t>& data) {
  // One decoder spans all rows, so a run may cross from one plane line into the next.
  LineDecoder decoder(data, header_.rle);
  // Each row is stored as one line per plane, plane 0 first; the decoder fills them in that order
  // before the row is converted.
  lines_.assign(std::size_t(header_.planes), std::vector<std::uint8_t>(std::size_t(header_.bytesPerLine), 0));
  const int height = int(header_.height);
  int firstOverrun = -1;
  for (int row = 0; row < height; ++row) {
    // Reports 0 to 99 percent; an abort leaves the rows not yet converted black.
    progress_.Report(int(std::int64_t(row) * 100 / height));
    if (progress_.Aborting()) return;
    for (std::vector<std::uint8_t>& line : lines_) {
      if (!decoder.Decode(line.data(), line.size())) {
        // Rows the data does not reach stay black.
        const std::string where = "pixel data ends in row " + std::to_string(row + 1) + " of " +
                                  std::to_string(height) + " (" + std::to_string(row) + " rows decoded";
        // The row in which the data ran out is not converted either. Without one full row this is
        // a failure; otherwise the decoded rows are kept with a warning.
        if (row == 0) progress_.Fail(ErrorKind::Truncated, where + ")");
        else progress_.Warn(where + ", the rest left black)");
        return;
      }
    }
    // Only the first row that ends with a run still pending is remembered.
    if (firstOverrun < 0 && decoder.RunPending()) firstOverrun = row;
    ConvertRow(row);
  }
  // Encoders end every run with its row; one that goes on into the next
  // row is a damaged count, and the rows after it are shifted.
  if (firstOverrun >= 0)
    progress_.Warn("a run of repeated bytes passes the end of row " + std::to_string(firstOverrun + 1) + " of " +
                   std::to_string(height) + "; the rows after it may be shifted");
  // The 256-colour palette follows the pixel data; a file that ends before
  // it has room for the palette is cut short, and the colours read from
  // its last bytes are pixel data.
  const std::size_t behind = data.size() - std::min(decoder.Position(), data.size());
  // `behind` counts data bytes left after the last decoded one. Example: 1000 data bytes of which
  // 500 were decoded leave 500, under 768, so the palette read from the end overlapped pixel data.
  if (layout_ == Layout::kIndexed8 && behind < std::size_t(kVgaPaletteSize))
    progress_.Warn("the 256-colour palette behind the pixel data is cut short (" + std::to_string(behind) +
                   " of its " + std::to_string(kVgaPaletteSize) + " bytes are in the file); the colours are wrong");
}

// Fills one output row from lines_ according to layout_, expanding palette indices to blue, green,
// red triples.
void Reader::ConvertRow(int row) {
  std::uint8_t* out = image_.Scanline(row);
  const int width = int(header_.width);
  const auto put = [&out](const BgrTriple& c) {
    out[0] = c.b, out[1] = c.g, out[2] = c.r;
    out += 3;
  };
  switch (layout_) {
    case Layout::kIndexed8:
      for (int x = 0; x < width; ++x) put(vga_[lines_[0][std::size_t(x)]]);
      break;
    case Layout::kPacked4:
      for (int x = 0; x < width; ++x) {
        const std::uint8_t byte = lines_[0][std::size_t(x / 2)];
        // Two pixels per byte, high nibble first: x = 5 reads the low nibble of byte 2.
        put(header_.palette[std::size_t((x & 1) ? byte & 0x0F : byte >> 4)]);
      }
      break;
    case Layout::kPacked2:
      for (int x = 0; x < width; ++x) {
        const std::uint8_t byte = lines_[0][std::size_t(x / 4)];
        // Four pixels per byte, leftmost in the top two bits: x = 5 is in byte 1, shifted right by
        // 4.
        put(header_.palette[std::size_t((byte >> (6 - 2 * (x & 3))) & 3)]);
      }
      break;
    // The plane line's bytes are copied as they are into the 1-bit row.
    case Layout::kMono: std::memcpy(out, lines_[0].data(), std::size_t(width + 7) / 8); break;
    case Layout::kRgb:
      for (int x = 0; x < width; ++x, out += 3) {
        // Planes come as red, green, blue; the output row stores blue first.
        out[2] = lines_[0][std::size_t(x)];
        out[1] = lines_[1][std::size_t(x)];
        out[0] = lines_[2][std::size_t(x)];
      }
      break;
    case Layout::kPlanes16:
      for (int x = 0; x < width; ++x) {
        const std::size_t byte = std::size_t(x >> 3);
        const int shift = 7 - (x & 7);
        int index = 0;
        // Plane k supplies bit k of the index, plane 0 the lowest; x = 10 reads bit 5 of byte 1 in
        // each plane.
        for (int k = 0; k < 4; ++k) index |= ((lines_[std::size_t(k)][byte] >> shift) & 1) << k;
        put(header_.palette[std::size_t(index)]);
      }
      break;
    case Layout::kOther: break;
  }
}

}  // namespace

void ReadPcx(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool paramsOnly,
             std::int64_t dataSize) {
  // A fresh Reader per call, so no state carries over between pictures.
  Reader(stream, image, params, progress).Run(paramsOnly, dataSize);
}

void LoadPcx(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
             const image::ReadOptions& options) {
  const std::int64_t start = stream.Position();
  std::uint8_t prefix[kStreamHeaderSize] = {};
  // Up to 12 bytes are peeked and the position restored, so each branch seeks from the same start.
  const std::size_t got = stream.Read(prefix, sizeof prefix);
  stream.Seek(start);
  if (got >= 3 && std::memcmp(prefix, "PCX", 3) == 0) {
    // The full 12 bytes are needed for the size; a "PCX2" prefix with fewer bytes behind it is
    // handled like the 4-byte prefix. Bytes 4 to 7 are not checked.
    if (got == sizeof prefix && prefix[3] == '2') {
      // The size comes from the stream: never past its end.
      const std::int64_t size = std::min<std::int64_t>(GetU32LE(prefix + 8), stream.Size() - start - kStreamHeaderSize);
      stream.Seek(start + kStreamHeaderSize);
      ReadPcx(stream, image, params, progress, options.paramsOnly, size);
      // Leaves the stream just past this frame, whatever the reader consumed, so the next framed
      // picture can be read.
      stream.Seek(start + kStreamHeaderSize + std::max<std::int64_t>(size, 0));
      return;
    }
    // Any other prefix beginning "PCX" is skipped as 4 bytes and the rest of the stream is taken
    // as the picture.
    stream.Seek(start + kStreamPrefixSize);
    ReadPcx(stream, image, params, progress, options.paramsOnly, stream.Size() - start - kStreamPrefixSize);
    return;
  }
  ReadPcx(stream, image, params, progress, options.paramsOnly, stream.Size() - start);
}

bool IsPcx(std::span<const std::uint8_t> head, std::int64_t size) {
  // More than 128 bytes means a full header plus some data; versions above 5 are rejected.
  return size > 128 && head.size() > 1 && head[0] == kManufacturer && head[1] <= 5;
}

}  // namespace lumastamp::formats::pcx
