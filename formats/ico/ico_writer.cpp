// Writing icons: the picture resampled to each requested size, colour-reduced
// to that size's depth, with an AND mask from the alpha channel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/ico/ico.h"
#include "formats/ico/ico_layout.h"
#include "image/resample.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::ico {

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

constexpr IOParams::IcoSize kDefaultSize{64, 64};
constexpr int kDefaultDepth = 8;

struct WrittenImage {
  int width = 0, height = 0, depth = 0;
  std::int64_t start = 0;  // from the icon's first byte
  std::int64_t bytes = 0;
};

// Depths 1, 4, 8 and 32 pass through unchanged, and any other non-zero request becomes 24. A
// request of 0 takes its depth from the record: more than one sample per pixel gives 24, otherwise
// the bits per sample are rounded up to 1, 4 or 8. For example, one sample at 2 bits gives 4, and
// one sample at 16 bits gives 8.
int ChooseDepth(int requested, const IOParams& params) {
  switch (requested) {
    case 1:
    case 4:
    case 8:
    case 32: return requested;
    case 0:
      if (params.SamplesPerPixel != 1) return 24;
      return params.BitsPerSample <= 1 ? 1 : params.BitsPerSample <= 4 ? 4 : 8;
    default: return 24;
  }
}

// One size of the picture, in the format its depth is written from, with
// the alpha channel scaled alongside so colours and transparency line up.
class SizedCopy {
 public:
  // A pf1g picture keeps its one bit per pixel and is resized by nearest neighbour. Every other
  // format is first converted to pf24RGB and resized linearly. The result is then converted to
  // pf1g for depth 1, or to pf24RGB for every other depth. A picture already at the requested size
  // skips the resize.
  bool Make(const ImageBuffer& picture, int width, int height, int depth) {
    const image::PixelFormatCode target = depth == 1 ? image::pf1g : image::pf24RGB;
    const bool oneBit = picture.PixelFormat() == image::pf1g;
    ImageBuffer converted;  // the filter works on 24-bit pixels only
    const ImageBuffer* source = &picture;
    if (!oneBit && picture.PixelFormat() != image::pf24RGB) {
      if (!image::ConvertImage(picture, converted, image::pf24RGB)) return false;
      source = &converted;
    }
    if (source->Width() == width && source->Height() == height) {
      if (!image::ConvertImage(*source, pixels_, target)) return false;
    } else {
      ImageBuffer resized;
      const bool ok = oneBit ? image::ResizeNearest(*source, resized, width, height)
                             : image::ResizeLinear(*source, resized, width, height);
      if (!ok || !image::ConvertImage(resized, pixels_, target)) return false;
    }
    // The alpha channel is always scaled by nearest neighbour, from the original picture, to
    // exactly width x height, so its coordinates match those of pixels_.
    if (const ImageBuffer* alpha = picture.AlphaChannelIfAny(); alpha != nullptr) {
      if (!image::ResizeNearest(*alpha, alpha_, width, height)) return false;
      hasAlpha_ = true;
    }
    return true;
  }

  const ImageBuffer& Pixels() const { return pixels_; }
  bool HasAlpha() const { return hasAlpha_; }
  // Without an alpha channel every pixel reads as 255, which the writers treat as opaque. x and y
  // must lie inside the sized copy.
  std::uint8_t Alpha(int x, int y) const { return hasAlpha_ ? alpha_.Scanline(y)[x] : 255; }

 private:
  ImageBuffer pixels_;
  ImageBuffer alpha_;
  bool hasAlpha_ = false;
};

// Writes one icon at the stream's position. Run writes the directory header and a zeroed
// placeholder directory, then each image in turn, and finally seeks back to fill in the directory.
// start_ holds the icon's first byte, so that image offsets are relative to it.
class Writer {
 public:
  Writer(Stream& stream, IOParams& params, Progress& progress)
      : stream_(stream), params_(params), progress_(progress) {}

  void Run(const ImageBuffer& picture, std::span<const IOParams::IcoSize> sizes, std::span<const int> bitCounts);

 private:
  // Any short write is recorded in progress as an Io failure, and every caller stops on false.
  bool Put(const void* bytes, std::size_t n) {
    if (stream_.WriteAll(bytes, n)) return true;
    progress_.Fail(ErrorKind::Io, "write error");
    return false;
  }
  bool WriteImage(const ImageBuffer& picture, WrittenImage& image);
  bool WriteHeader(const WrittenImage& image);
  bool WriteColourRows(const SizedCopy& copy, int depth);
  bool WriteIndexedRows(const SizedCopy& copy, int depth);
  bool WriteMaskRows(const SizedCopy& copy, int depth);
  bool WriteDirectory(const std::vector<WrittenImage>& images);

  Stream& stream_;
  IOParams& params_;
  Progress& progress_;
  std::int64_t start_ = 0;
};

// The height field is doubled because the colour rows are followed by the same number of AND-mask
// rows. The size field is 0 for depths of 24 and above; otherwise it is the colour bytes plus
// width*height/8 for the mask.
bool Writer::WriteHeader(const WrittenImage& image) {
  const std::int64_t colourBytes = RowLength(image.width, image.depth) * image.height;
  const std::int64_t imageSize =
      image.depth >= 24 ? 0 : colourBytes + std::int64_t(image.width) * image.height / 8;
  std::uint8_t h[kInfoHeaderSize] = {};
  PutU32LE(h + kOffHeaderSize, kInfoHeaderSize);
  PutU32LE(h + kOffWidth, std::uint32_t(image.width));
  PutU32LE(h + kOffHeight, std::uint32_t(image.height) * 2);
  PutU16LE(h + kOffPlanes, 1);
  PutU16LE(h + kOffBitCount, std::uint32_t(image.depth));
  PutU32LE(h + kOffImageSize, std::uint32_t(imageSize));
  PutU32LE(h + kOffXPelsPerMeter, std::uint32_t(bmp::PelsPerMeterFromDpi(params_.DpiX())));
  PutU32LE(h + kOffYPelsPerMeter, std::uint32_t(bmp::PelsPerMeterFromDpi(params_.DpiY())));
  return Put(h, sizeof h);
}

// Index 0 is black and reserved for transparent pixels; the quantizer's
// colours, built from this size's own pixels, follow it.
bool Writer::WriteIndexedRows(const SizedCopy& copy, int depth) {
  const ImageBuffer& pixels = copy.Pixels();
  const int entries = 1 << depth;
  std::vector<BgrTriple> palette(static_cast<std::size_t>(entries));
  // The quantizer fills only entries 1 to entries-1, so it can choose at most 15 or 255 colours,
  // and index 0 stays free for transparency.
  quant::Quantizer quantizer(pixels, std::span<BgrTriple>(palette.data() + 1, palette.size() - 1));
  // Each table entry is blue, green, red and a zero byte. Entry 0 is left all zero, which is the
  // black reserved entry.
  std::vector<std::uint8_t> table(std::size_t(entries) * 4, 0);
  for (int i = 1; i < entries; ++i) {
    table[std::size_t(i) * 4] = palette[std::size_t(i)].b;
    table[std::size_t(i) * 4 + 1] = palette[std::size_t(i)].g;
    table[std::size_t(i) * 4 + 2] = palette[std::size_t(i)].r;
  }
  if (!Put(table.data(), table.size())) return false;

  const int width = pixels.Width();
  std::vector<std::uint8_t> row(std::size_t(RowLength(width, depth)));
  // Rows go bottom-up, as in BMP pixel data.
  for (int y = pixels.Height() - 1; y >= 0; --y) {
    // The row is cleared each time because 4-bit pixels are ORed in, and padding bytes must stay
    // zero.
    std::fill(row.begin(), row.end(), 0);
    const std::uint8_t* src = pixels.Scanline(y);
    for (int x = 0; x < width; ++x, src += 3) {
      // Any alpha below 255 maps to index 0. Other pixels get the quantizer's index plus 1 to skip
      // the reserved entry. At depth 4, an even x fills the high nibble and an odd x the low one;
      // for example, x=3 goes to the low nibble of byte 1.
      const int index = copy.Alpha(x, y) != 255 ? 0 : quantizer.ColorIndex(BgrTriple{src[0], src[1], src[2]}) + 1;
      if (depth == 8)
        row[std::size_t(x)] = std::uint8_t(index);
      else
        row[std::size_t(x >> 1)] |= std::uint8_t(index << ((x & 1) ? 0 : 4));
    }
    if (!Put(row.data(), row.size())) return false;
  }
  return true;
}

bool Writer::WriteColourRows(const SizedCopy& copy, int depth) {
  if (depth == 4 || depth == 8) return WriteIndexedRows(copy, depth);
  const ImageBuffer& pixels = copy.Pixels();
  const int width = pixels.Width();
  if (depth == 1) {
    // Two palette entries in blue, green, red, zero order: index 0 is black and index 1 is white.
    static constexpr std::uint8_t kBlackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    if (!Put(kBlackWhite, sizeof kBlackWhite)) return false;
  }
  std::vector<std::uint8_t> row(std::size_t(RowLength(width, depth)), 0);
  for (int y = pixels.Height() - 1; y >= 0; --y) {
    const std::uint8_t* src = pixels.Scanline(y);
    if (depth == 1) {
      // This copies the (width+7)/8 packed bytes. The row was zeroed once and only this prefix is
      // ever overwritten, so the padding stays zero.
      std::memcpy(row.data(), src, std::size_t((width + 7) / 8));
    } else if (depth == 24) {
      std::memcpy(row.data(), src, std::size_t(width) * 3);
    } else {
      // Depth 32 widens each 3-byte pixel with its alpha value as the fourth byte.
      for (int x = 0; x < width; ++x) {
        std::memcpy(&row[std::size_t(x) * 4], src + std::size_t(x) * 3, 3);
        row[std::size_t(x) * 4 + 3] = copy.Alpha(x, y);
      }
    }
    if (!Put(row.data(), row.size())) return false;
  }
  return true;
}

// The AND mask has one bit per pixel, with the leftmost pixel in the high bit. A bit is set
// wherever alpha is below 255. At depth 24, or without alpha, all-zero rows are still written,
// because the mask is always present.
bool Writer::WriteMaskRows(const SizedCopy& copy, int depth) {
  const int width = copy.Pixels().Width();
  std::vector<std::uint8_t> row(std::size_t(RowLength(width, 1)));
  const bool masked = copy.HasAlpha() && depth != 24;
  for (int y = copy.Pixels().Height() - 1; y >= 0; --y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; masked && x < width; ++x)
      if (copy.Alpha(x, y) != 255) row[std::size_t(x >> 3)] |= std::uint8_t(0x80 >> (x & 7));
    if (!Put(row.data(), row.size())) return false;
  }
  return true;
}

// A failure to allocate or build the sized copy is reported as TooLarge before anything for this
// image is written.
bool Writer::WriteImage(const ImageBuffer& picture, WrittenImage& image) {
  SizedCopy copy;
  if (!ImageBuffer::CanAllocate(image.width, image.height, image::pf24RGB) ||
      !copy.Make(picture, image.width, image.height, image.depth)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot make the " + std::to_string(image.width) + " x " +
                                            std::to_string(image.height) + " copy of the picture");
    return false;
  }
  image.start = stream_.Position() - start_;
  if (!WriteHeader(image) || !WriteColourRows(copy, image.depth) || !WriteMaskRows(copy, image.depth)) return false;
  // The image's length is measured from the stream positions around the header, colour and mask
  // writes.
  image.bytes = stream_.Position() - start_ - image.start;
  return true;
}

bool Writer::WriteDirectory(const std::vector<WrittenImage>& images) {
  std::vector<std::uint8_t> directory(images.size() * kEntrySize, 0);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const WrittenImage& image = images[i];
    std::uint8_t* p = directory.data() + i * kEntrySize;
    // Sizes are truncated to 8 bits, so 256 is stored as 0.
    p[kOffEntryWidth] = std::uint8_t(image.width);
    p[kOffEntryHeight] = std::uint8_t(image.height);
    if (image.depth >= 24) {
      PutU16LE(p + kOffEntryPlanes, 1);
      PutU16LE(p + kOffEntryBitCount, std::uint32_t(image.depth));
    } else {
      // Palette depths give a colour count of 2, 16, or 255 for depth 8, since 256 does not fit in
      // the byte.
      p[kOffEntryColorCount] = std::uint8_t(std::min(1 << image.depth, 255));
    }
    PutU32LE(p + kOffEntrySize, std::uint32_t(image.bytes));
    PutU32LE(p + kOffEntryOffset, std::uint32_t(image.start));
  }
  // After the directory is patched in, the stream returns to the end, so the position follows the
  // last image.
  const std::int64_t end = stream_.Position();
  if (!stream_.Seek(start_ + kDirectoryHeaderSize) || !Put(directory.data(), directory.size()) ||
      !stream_.Seek(end)) {
    // When progress is already aborting, no second failure is recorded.
    if (!progress_.Aborting()) progress_.Fail(ErrorKind::Io, "cannot write the icon directory");
    return false;
  }
  return true;
}

void Writer::Run(const ImageBuffer& picture, std::span<const IOParams::IcoSize> sizes,
                 std::span<const int> bitCounts) {
  // An icon without images is no icon: with nothing left to write, the
  // default size stands in.
  const IOParams::IcoSize fallback[1] = {kDefaultSize};
  const int fallbackDepth[1] = {kDefaultDepth};
  // Both spans are replaced together, so the default size also gets the default depth of 8.
  if (sizes.empty()) sizes = fallback, bitCounts = fallbackDepth;
  // The count is capped at 0xFFFF because the header stores it in 16 bits.
  const int count = int(std::min<std::size_t>(sizes.size(), 0xFFFF));

  start_ = stream_.Position();
  std::uint8_t header[kDirectoryHeaderSize] = {};
  PutU16LE(header + kOffType, kTypeIcon);
  PutU16LE(header + kOffCount, std::uint32_t(count));
  // The zeroed entries reserve the directory's space. If the run stops early, they stay zero.
  const std::vector<std::uint8_t> placeholder(std::size_t(count) * kEntrySize, 0);
  if (!Put(header, sizeof header) || !Put(placeholder.data(), placeholder.size())) return;
  params_.ColorMap.clear();
  // A picture that is not pf24RGB is recorded as one sample at one bit, so a depth of 0 chooses 1
  // through ChooseDepth.
  if (picture.PixelFormat() != image::pf24RGB) params_.BitsPerSample = params_.SamplesPerPixel = 1;

  std::vector<WrittenImage> images;
  for (int i = 0; i < count; ++i) {
    // For example, image 1 of 4 reports 25 percent.
    progress_.Report(int(std::int64_t(i) * 100 / count));
    if (progress_.Aborting()) return;
    WrittenImage image;
    image.width = sizes[std::size_t(i)].width;
    image.height = sizes[std::size_t(i)].height;
    // A width or height below 1 stops the run, and the directory is left as placeholders.
    if (image.width < 1 || image.height < 1) {
      progress_.Fail(ErrorKind::Corrupt, "icon size " + std::to_string(image.width) + " x " +
                                             std::to_string(image.height) + " cannot be written");
      return;
    }
    // A size with no matching bit count asks for depth 0, which means a depth derived from the
    // record.
    image.depth = ChooseDepth(std::size_t(i) < bitCounts.size() ? bitCounts[std::size_t(i)] : 0, params_);
    if (!WriteImage(picture, image)) return;
    images.push_back(image);
  }
  // The directory is written only after every image has its start and length.
  WriteDirectory(images);
}

}  // namespace

void WriteIco(Stream& stream, const ImageBuffer& image, IOParams& params, Progress& progress,
              std::span<const IOParams::IcoSize> sizes, std::span<const int> bitCounts) {
  Writer(stream, params, progress).Run(image, sizes, bitCounts);
}

void SaveIco(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress) {
  // The buffer itself is converted when it is neither pf24RGB nor pf1g.
  if (image.PixelFormat() != image::pf24RGB && image.PixelFormat() != image::pf1g)
    image.SetPixelFormat(image::pf24RGB);
  std::size_t count = 0;
  while (count < params.IcoSizes.size() && params.IcoSizes[count].width > 0) ++count;
  WriteIco(stream, image, params, progress, std::span(params.IcoSizes.data(), count),
           std::span(params.IcoBitCounts.data(), count));
}

}  // namespace lumastamp::formats::ico
