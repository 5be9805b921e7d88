// Reading icons and cursors: the directory, then one image, stored either as
// a bitmap without file header (colour rows and an AND mask) or as PNG data.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/ico/ico.h"
#include "formats/ico/ico_layout.h"
#include "formats/png/png.h"
#include "image/size_guard.h"

namespace lumastamp::formats::ico {

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::GetI32LE;
using image::GetU16LE;
using image::GetU32LE;
using image::ImageBuffer;
using image::ImageMask;
using image::IOParams;
using image::Progress;
using image::Stream;
using namespace detail;

enum class Kind { Icon, Cursor };

struct Entry {
  int width = 0, height = 0;
  int colorCount = 0;  // 255 already read as 256
  int planes = 0, bitCount = 0;
  std::uint32_t size = 0, offset = 0;
};

// What the image header says, with the size and depth already settled.
struct ImageLayout {
  std::int64_t headerSize = 0;
  int bits = 0;
  std::int64_t width = 0, height = 0;
  int tableEntries = 0;  // colour-table entries stored after the header
};

int EntryDepth(const Entry& e) {
  if (e.bitCount != 0) return e.bitCount;
  const int fromCount = DepthFromColorCount(e.colorCount);
  return fromCount != 0 ? fromCount : 24;
}

// Writers that embed a colour profile may leave the AND mask out and put
// the profile where it would be; those bytes are no mask.
bool ProfileOverlaps(const ImageLayout& layout, const std::vector<std::uint8_t>& data, std::int64_t start,
                     std::int64_t length) {
  if (layout.headerSize < kProfileHeaderSize || std::int64_t(data.size()) < kProfileHeaderSize) return false;
  const std::int64_t profile = GetU32LE(data.data() + kOffProfileData);
  const std::int64_t profileSize = GetU32LE(data.data() + kOffProfileSize);
  return profileSize > 0 && profile < start + length && profile + profileSize > start;
}

int DpiFromPelsPerMeter(std::int32_t pelsPerMeter) {
  if (pelsPerMeter < 1) return image::kDefaultDpi;
  return int(std::nearbyint(double(pelsPerMeter) / 100.0 * 2.54));
}

class Reader {
 public:
  Reader(Kind kind, Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
         bool ignoreTransparency, ImageMask* alphaOut, bool paramsOnly)
      : kind_(kind), stream_(stream), image_(image), params_(params), progress_(progress),
        wantAlpha_(!ignoreTransparency && alphaOut != nullptr), alphaOut_(alphaOut), paramsOnly_(paramsOnly) {}

  void Run();

 private:
  bool ReadDirectory();
  void RecordSizes();
  bool LocateData(const Entry& e);
  void ReadPngEntry();
  bool ReadLayout(const Entry& e, const std::vector<std::uint8_t>& head, ImageLayout& layout);
  bool StoreParams(const Entry& e, const ImageLayout& layout, const std::vector<std::uint8_t>& data);
  // False when the pixels carry their own alpha and the mask was not needed.
  bool Decode(const ImageLayout& layout, const std::vector<std::uint8_t>& data);
  void DecodeOneBit(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask);
  void DecodeIndexed(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask);
  // False when the pixels carry their own alpha and the mask was not needed.
  bool DecodeTrueColour(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask);
  void HandOverAlpha();
  const BgrTriple& Background() const {
    return kind_ == Kind::Icon ? params_.IcoBackground : params_.CurBackground;
  }
  bool MaskBit(const std::uint8_t* mask, std::int64_t rowLength, std::int64_t height, std::int64_t x,
               std::int64_t y) const {
    const std::uint8_t* row = mask + (height - 1 - y) * rowLength;
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
  }

  const Kind kind_;
  Stream& stream_;
  ImageBuffer& image_;
  IOParams& params_;
  Progress& progress_;
  const bool wantAlpha_;
  ImageMask* alphaOut_;
  const bool paramsOnly_;
  std::int64_t start_ = 0;
  std::int64_t fileEnd_ = 0;
  std::vector<Entry> entries_;
  int index_ = 0;
  std::int64_t dataStart_ = 0;
  std::int64_t available_ = 0;  // bytes from the chosen image to the end of the file
  std::array<BgrTriple, 256> palette_{};  // indices past the stored table stay black
  std::vector<std::uint8_t> alpha_;       // top-down, one byte per pixel
};

bool Reader::ReadDirectory() {
  std::uint8_t header[kDirectoryHeaderSize];
  if (!stream_.ReadExact(header, sizeof header)) {
    progress_.Fail(ErrorKind::Truncated, "file too short for an icon directory");
    return false;
  }
  const std::uint16_t type = GetU16LE(header + kOffType);
  if (GetU16LE(header) != 0 || (type != kTypeIcon && type != kTypeCursor)) {
    progress_.Fail(ErrorKind::Corrupt, "not an icon or cursor file (type " + std::to_string(type) + ")");
    return false;
  }
  const int count = GetU16LE(header + kOffCount);
  if (!image::CheckFrameCount(std::uint64_t(count), progress_, "images in the icon file")) return false;
  const std::int64_t directoryBytes = std::int64_t(count) * kEntrySize;
  if (!image::CheckBytesLeft(stream_, std::uint64_t(directoryBytes), progress_, "the icon directory")) return false;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(directoryBytes));
  if (!stream_.ReadExact(raw.data(), raw.size())) {
    progress_.Fail(ErrorKind::Truncated, "the icon directory is cut short");
    return false;
  }
  entries_.resize(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* p = raw.data() + std::size_t(i) * kEntrySize;
    Entry& e = entries_[std::size_t(i)];
    e.width = p[kOffEntryWidth];
    e.height = p[kOffEntryHeight];
    e.colorCount = ColorCountOf(p[kOffEntryColorCount]);
    e.planes = GetU16LE(p + kOffEntryPlanes);
    e.bitCount = GetU16LE(p + kOffEntryBitCount);
    e.size = GetU32LE(p + kOffEntrySize);
    e.offset = GetU32LE(p + kOffEntryOffset);
  }
  return true;
}

// Positional, so that a save writes the sizes back in the file's order; an
// entry that leaves its size to its image header records 0 x 0.
void Reader::RecordSizes() {
  params_.IcoSizes.fill({});
  params_.IcoBitCounts.fill(0);
  const int recorded = std::min<int>(int(entries_.size()), kMaxRecordedEntries);
  for (int i = 0; i < recorded; ++i) {
    const Entry& e = entries_[std::size_t(i)];
    if (e.width == 0 || e.height == 0) continue;
    params_.IcoSizes[std::size_t(i)] = {e.width, e.height};
    params_.IcoBitCounts[std::size_t(i)] = EntryDepth(e);
  }
}

bool Reader::LocateData(const Entry& e) {
  dataStart_ = start_ + std::int64_t(e.offset);
  if (dataStart_ >= fileEnd_) {
    progress_.Fail(ErrorKind::Corrupt, "image " + std::to_string(index_) + " starts at offset " +
                                           std::to_string(e.offset) + ", past the end of the file");
    return false;
  }
  // Directories written by some tools understate an entry's size; the image
  // header and the depth say how much it needs, so the bound is the file.
  available_ = fileEnd_ - dataStart_;
  return image::SeekWithin(stream_, dataStart_, progress_, "icon image");
}

// Current icons store their large images as PNG files; the entry's bytes are
// handed to the PNG reader on their own, so it cannot read past them.
void Reader::ReadPngEntry() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(available_));
  if (!stream_.ReadExact(bytes.data(), bytes.size())) {
    progress_.Fail(ErrorKind::Truncated, "the PNG data of image " + std::to_string(index_) + " is cut short");
    return;
  }
  image::MemoryStream png(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  png::ReadPng(png, image_, params_, progress_, paramsOnly_);
  if (progress_.Aborting() || paramsOnly_ || !image_.HasAlphaChannel()) return;
  const ImageBuffer& alpha = *image_.AlphaChannelIfAny();
  if (wantAlpha_ && alpha.PixelFormat() == image::pf8g && alphaOut_->Allocate(alpha.Width(), alpha.Height(), 8)) {
    for (int y = 0; y < alpha.Height(); ++y)
      std::memcpy(alphaOut_->Scanline(y), alpha.Scanline(y), std::size_t(alpha.Width()));
  }
  image_.RemoveAlphaChannel(false);
}

bool Reader::ReadLayout(const Entry& e, const std::vector<std::uint8_t>& head, ImageLayout& layout) {
  const std::string which = "image " + std::to_string(index_);
  layout.headerSize = GetU32LE(head.data() + kOffHeaderSize);
  if (layout.headerSize < kInfoHeaderSize) {
    progress_.Fail(ErrorKind::Unsupported, which + " has a bitmap header of " + std::to_string(layout.headerSize) +
                                               " bytes; icons use 40 or more");
    return false;
  }
  const std::int64_t headerWidth = GetI32LE(head.data() + kOffWidth);
  const std::int64_t headerHeight = GetI32LE(head.data() + kOffHeight);
  const int headerBits = GetU16LE(head.data() + kOffBitCount);
  const int countBits = DepthFromColorCount(e.colorCount);
  if (kind_ == Kind::Icon)
    layout.bits = headerBits != 0 ? headerBits : e.bitCount != 0 ? e.bitCount : countBits;
  else
    layout.bits = headerBits != 0 ? headerBits : countBits;
  if (layout.bits == 0) {
    progress_.Fail(ErrorKind::Corrupt, which + " gives its bit depth nowhere (header, entry and colour count are 0)");
    return false;
  }
  if (layout.bits != 1 && layout.bits != 4 && layout.bits != 8 && layout.bits != 24 && layout.bits != 32) {
    progress_.Fail(ErrorKind::Unsupported, which + " has " + std::to_string(layout.bits) +
                                               "-bit pixels; icons are read at 1, 4, 8, 24 and 32 bits");
    return false;
  }

  layout.width = e.width != 0 ? e.width : headerWidth;
  layout.height = e.height != 0 ? e.height : headerHeight / 2;
  if (e.width != 0 && headerWidth != 0 && headerWidth != e.width && headerWidth < kHeaderSizeTrustLimit &&
      headerHeight < kHeaderSizeTrustLimit) {
    layout.width = headerWidth;
    layout.height = headerHeight / 2;
  }
  if (!image::CheckPictureSize(layout.width, layout.height, progress_)) return false;

  if (layout.bits <= 8) {
    const int full = 1 << layout.bits;
    layout.tableEntries = kind_ == Kind::Cursor && e.colorCount != 0 ? e.colorCount : full;
  }
  return true;
}

bool Reader::StoreParams(const Entry& e, const ImageLayout& layout, const std::vector<std::uint8_t>& data) {
  params_.SetDpiX(DpiFromPelsPerMeter(GetI32LE(data.data() + kOffXPelsPerMeter)));
  params_.SetDpiY(DpiFromPelsPerMeter(GetI32LE(data.data() + kOffYPelsPerMeter)));
  if (kind_ == Kind::Icon) {
    params_.BitsPerSample = std::min(layout.bits, 8);
    params_.SamplesPerPixel = layout.bits == 32 ? 4 : layout.bits > 8 ? 3 : 1;
  } else {
    params_.CurHotSpotX = e.planes;
    params_.CurHotSpotY = e.bitCount;
    params_.BitsPerSample = layout.bits;
    params_.SamplesPerPixel = 1;
  }
  params_.ColorMap.clear();
  for (int i = 0; i < layout.tableEntries; ++i) {
    const std::uint8_t* p = data.data() + layout.headerSize + std::int64_t(i) * 4;
    palette_[std::size_t(i)] = BgrTriple{p[0], p[1], p[2]};
    params_.ColorMap.push_back(palette_[std::size_t(i)]);
  }
  params_.Width = params_.OriginalWidth = int(layout.width);
  params_.Height = params_.OriginalHeight = int(layout.height);
  return true;
}

void Reader::DecodeOneBit(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask) {
  const std::int64_t colourRow = RowLength(layout.width, 1), maskRow = RowLength(layout.width, 1);
  const std::size_t rowBytes = std::size_t((layout.width + 7) / 8);
  for (std::int64_t y = 0; y < layout.height; ++y)
    std::memcpy(image_.Scanline(int(y)), colour + (layout.height - 1 - y) * colourRow, rowBytes);
  // Masked pixels whose colour bit is set are the "inverted screen" ones; on
  // a white background inverting gives black, masked black pixels give white.
  const bool invert = Background() == BgrTriple{255, 255, 255};
  for (std::int64_t y = 0; y < layout.height; ++y) {
    std::uint8_t* row = image_.Scanline(int(y));
    for (std::int64_t x = 0; x < layout.width; ++x) {
      if (!MaskBit(mask, maskRow, layout.height, x, y)) continue;
      alpha_[std::size_t(y * layout.width + x)] = 0;
      if (invert) row[x >> 3] ^= std::uint8_t(0x80 >> (x & 7));
    }
  }
}

void Reader::DecodeIndexed(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask) {
  const std::int64_t colourRow = RowLength(layout.width, layout.bits), maskRow = RowLength(layout.width, 1);
  const BgrTriple background = Background();
  for (std::int64_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* src = colour + (layout.height - 1 - y) * colourRow;
    std::uint8_t* dst = image_.Scanline(int(y));
    for (std::int64_t x = 0; x < layout.width; ++x, dst += 3) {
      BgrTriple c;
      if (MaskBit(mask, maskRow, layout.height, x, y)) {
        c = background;
        alpha_[std::size_t(y * layout.width + x)] = 0;
      } else {
        const int index = layout.bits == 8 ? src[x] : (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        c = palette_[std::size_t(index)];
      }
      dst[0] = c.b, dst[1] = c.g, dst[2] = c.r;
    }
  }
}

// At 32 bits the fourth byte is the alpha; icons from before alpha existed
// leave it 0 and rely on the AND mask, as 24-bit icons always do.
bool Reader::DecodeTrueColour(const ImageLayout& layout, const std::uint8_t* colour, const std::uint8_t* mask) {
  const int bytesPerPixel = layout.bits / 8;
  const std::int64_t colourRow = RowLength(layout.width, layout.bits);
  bool anyAlpha = false;
  for (std::int64_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* src = colour + (layout.height - 1 - y) * colourRow;
    std::uint8_t* dst = image_.Scanline(int(y));
    for (std::int64_t x = 0; x < layout.width; ++x, src += bytesPerPixel, dst += 3) {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      if (bytesPerPixel == 4) {
        alpha_[std::size_t(y * layout.width + x)] = src[3];
        anyAlpha = anyAlpha || src[3] != 0;
      }
    }
  }
  if (bytesPerPixel == 4 && anyAlpha) return false;
  // Without a mask in the file there is nothing to say which pixels are
  // transparent: the picture is taken as opaque rather than invisible.
  const std::int64_t maskRow = RowLength(layout.width, 1);
  for (std::int64_t y = 0; y < layout.height; ++y)
    for (std::int64_t x = 0; x < layout.width; ++x)
      alpha_[std::size_t(y * layout.width + x)] =
          mask != nullptr && MaskBit(mask, maskRow, layout.height, x, y) ? 0 : 255;
  return true;
}

bool Reader::Decode(const ImageLayout& layout, const std::vector<std::uint8_t>& data) {
  const std::uint8_t* colour = data.data() + layout.headerSize + std::int64_t(layout.tableEntries) * 4;
  const std::int64_t colourBytes = RowLength(layout.width, layout.bits) * layout.height;
  const std::int64_t maskBytes = RowLength(layout.width, 1) * layout.height;
  const std::uint8_t* mask = colour + colourBytes;
  const bool haveMask = std::int64_t(data.size()) - (mask - data.data()) >= maskBytes &&
                        !ProfileOverlaps(layout, data, mask - data.data(), maskBytes);
  switch (layout.bits) {
    case 1: DecodeOneBit(layout, colour, mask); return true;
    case 4:
    case 8: DecodeIndexed(layout, colour, mask); return true;
    case 24:
    case 32: return DecodeTrueColour(layout, colour, haveMask ? mask : nullptr);
    default: return false;  // refused with the layout
  }
}

void Reader::HandOverAlpha() {
  if (!wantAlpha_) return;
  const bool opaque = std::all_of(alpha_.begin(), alpha_.end(), [](std::uint8_t a) { return a == 255; });
  if (opaque && kind_ == Kind::Icon) return;
  const int width = image_.Width(), height = image_.Height();
  if (!alphaOut_->Allocate(width, height, 8)) return;
  for (int y = 0; y < height; ++y)
    std::memcpy(alphaOut_->Scanline(y), alpha_.data() + std::size_t(y) * std::size_t(width), std::size_t(width));
  alphaOut_->allOpaque = opaque;
}

void Reader::Run() {
  start_ = stream_.Position();
  fileEnd_ = stream_.Size();
  if (kind_ == Kind::Icon && fileEnd_ - start_ >= 2) {
    std::uint8_t magic[2] = {};
    if (stream_.ReadExact(magic, 2) && magic[0] == 'B' && magic[1] == 'M') {
      stream_.Seek(start_);
      bmp::ReadBmp(stream_, image_, params_, progress_, fileEnd_ - start_, !wantAlpha_, alphaOut_, paramsOnly_);
      return;
    }
    stream_.Seek(start_);
  }
  if (!ReadDirectory()) return;
  params_.SetImageCount(int(entries_.size()));
  index_ = params_.ImageIndex();
  if (index_ < 0 || index_ >= int(entries_.size())) return;
  if (kind_ == Kind::Icon) RecordSizes();
  const Entry& e = entries_[std::size_t(index_)];
  if (!LocateData(e)) return;

  if (available_ >= std::int64_t(sizeof kPngSignature)) {
    std::uint8_t signature[sizeof kPngSignature];
    if (stream_.ReadExact(signature, sizeof signature) && std::equal(signature, signature + 8, kPngSignature)) {
      stream_.Seek(dataStart_);
      if (kind_ == Kind::Cursor) params_.CurHotSpotX = e.planes, params_.CurHotSpotY = e.bitCount;
      return ReadPngEntry();
    }
    stream_.Seek(dataStart_);
  }
  if (available_ < kInfoHeaderSize) {
    progress_.Fail(ErrorKind::Truncated, "image " + std::to_string(index_) + " is too short for a bitmap header");
    return;
  }
  // The whole image goes into memory once its size is known to be what the
  // file holds: every later access is then an index checked here.
  std::vector<std::uint8_t> data(kInfoHeaderSize);
  if (!stream_.ReadExact(data.data(), data.size())) {
    progress_.Fail(ErrorKind::Truncated, "the bitmap header of image " + std::to_string(index_) + " is cut short");
    return;
  }
  ImageLayout layout;
  if (!ReadLayout(e, data, layout)) return;
  const std::int64_t tableEnd = layout.headerSize + std::int64_t(layout.tableEntries) * 4;
  const std::int64_t colourBytes = RowLength(layout.width, layout.bits) * layout.height;
  const std::int64_t maskBytes = RowLength(layout.width, 1) * layout.height;
  // Only indexed images depend on their mask: at 24 and 32 bits it merely
  // stands in for an alpha channel, and a file without it is taken as opaque.
  const bool needsMask = layout.bits <= 8;
  const std::int64_t needed = tableEnd + (paramsOnly_ ? 0 : colourBytes + (needsMask ? maskBytes : 0));
  if (needed > available_) {
    progress_.Fail(ErrorKind::Truncated,
                   "image " + std::to_string(index_) + " (" + std::to_string(layout.width) + " x " +
                       std::to_string(layout.height) + ", " + std::to_string(layout.bits) + " bits) needs " +
                       std::to_string(needed) + " bytes; the file holds " + std::to_string(available_));
    return;
  }
  const std::int64_t toRead = paramsOnly_ ? tableEnd : std::min(available_, tableEnd + colourBytes + maskBytes);
  data.resize(std::size_t(toRead));
  if (!stream_.ReadExact(data.data() + kInfoHeaderSize, data.size() - kInfoHeaderSize)) {
    progress_.Fail(ErrorKind::Truncated, "image " + std::to_string(index_) + " is cut short");
    return;
  }
  StoreParams(e, layout, data);
  if (paramsOnly_) return;

  if (!image_.Allocate(int(layout.width), int(layout.height), layout.bits == 1 ? image::pf1g : image::pf24RGB)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(layout.width) + " x " +
                                            std::to_string(layout.height) + " pixels");
    return;
  }
  alpha_.assign(std::size_t(layout.width * layout.height), 255);
  // The mask lies at the end of the bytes the directory gives the image;
  // when the file ends before them, the mask is cut short or missing.
  if (Decode(layout, data) && std::int64_t(e.size) > available_)
    progress_.Warn("image " + std::to_string(index_) + " is cut short: the file holds " + std::to_string(available_) +
                   " of the " + std::to_string(e.size) + " bytes its directory entry gives, so its transparency "
                   "mask is incomplete");
  HandOverAlpha();
}

void AttachAlpha(ImageBuffer& image, const ImageMask& mask) {
  if (mask.IsEmpty() || mask.Width() != image.Width() || mask.Height() != image.Height()) return;
  ImageBuffer& alpha = image.AlphaChannel();
  alpha.AlphaFromMask(&mask);
  alpha.CheckAllOpaque();
}

}  // namespace

void ReadIco(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool ignoreTransparency,
             ImageMask* alphaOut, bool paramsOnly) {
  Reader(Kind::Icon, stream, image, params, progress, ignoreTransparency, alphaOut, paramsOnly).Run();
}

void ReadCur(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, bool ignoreTransparency,
             ImageMask* alphaOut, bool paramsOnly) {
  Reader(Kind::Cursor, stream, image, params, progress, ignoreTransparency, alphaOut, paramsOnly).Run();
}

void LoadIco(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
             const image::ReadOptions& options) {
  ImageMask mask;
  ReadIco(stream, image, params, progress, options.paramsOnly, &mask, options.paramsOnly);
  if (!progress.Aborting() && !options.paramsOnly) AttachAlpha(image, mask);
}

void LoadCur(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
             const image::ReadOptions& options) {
  ImageMask mask;
  ReadCur(stream, image, params, progress, options.paramsOnly, &mask, options.paramsOnly);
  if (!progress.Aborting() && !options.paramsOnly) AttachAlpha(image, mask);
}

namespace {

// Reserved 0, the wanted type, at least one entry whose data lies after the
// directory and inside the file: enough to tell icons from headers of other
// formats that also start with zero bytes.
bool IsDirectory(std::span<const std::uint8_t> head, std::int64_t size, std::uint16_t type) {
  if (head.size() < std::size_t(kDirectoryHeaderSize + kEntrySize)) return false;
  const int count = GetU16LE(head.data() + kOffCount);
  if (GetU16LE(head.data()) != 0 || GetU16LE(head.data() + kOffType) != type || count == 0) return false;
  const std::int64_t offset = GetU32LE(head.data() + kDirectoryHeaderSize + kOffEntryOffset);
  return offset >= kDirectoryHeaderSize + std::int64_t(count) * kEntrySize && offset < size;
}

}  // namespace

bool IsIco(std::span<const std::uint8_t> head, std::int64_t size) { return IsDirectory(head, size, kTypeIcon); }

bool IsCur(std::span<const std::uint8_t> head, std::int64_t size) { return IsDirectory(head, size, kTypeCursor); }

}  // namespace lumastamp::formats::ico
