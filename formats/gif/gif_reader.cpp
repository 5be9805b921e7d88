// Reading GIF files: one pass over the block structure collects every image's
// descriptor and graphic control values, then the wanted image is decoded, or
// the frames up to it are composed onto the logical screen.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/gif/gif.h"
#include "formats/gif/gif_layout.h"
#include "formats/gif/gif_lzw.h"
#include "image/size_guard.h"

namespace lumastamp::formats::gif {

namespace detail {

// Bounds how many pixels `dataBytes` of LZW data could produce. It counts the k-th code after a
// clear as yielding at most k pixels, and each code past 4096 as yielding at most 4096. For
// example, 100 bytes at minimum code size 8 give 800 / 9 = 88 codes, so at most 88 * 89 / 2 = 3916
// pixels; 5000 codes give 4096 * 4097 / 2 + 904 * 4096.
std::int64_t MaxLzwPixels(std::int64_t dataBytes, int minCodeSize) {
  const std::int64_t tableSize = 4096;
  // Codes are counted at their narrowest width, minimum code size plus one. A size below 2 is
  // treated as 3-bit codes, so the divisor is never zero.
  const std::int64_t codes = dataBytes * 8 / std::max(minCodeSize + 1, 3);
  if (codes <= tableSize) return codes * (codes + 1) / 2;
  return tableSize * (tableSize + 1) / 2 + (codes - tableSize) * tableSize;
}

}  // namespace detail

namespace {

using image::BgrTriple;
using image::ErrorKind;
using image::GetU16LE;
using image::ImageBuffer;
using image::IOParams;
using image::Progress;
using image::Stream;
using namespace detail;

// Sides that make a picture worth checking against the data that must fill it.
constexpr std::int64_t kBombCheckPixels = std::int64_t(1) << 24;

// True only when one byte was actually read, so the end of the stream reads as failure.
bool ReadByte(Stream& stream, std::uint8_t& byte) { return stream.Read(&byte, 1) == 1; }

// Skips sub-blocks up to the zero length; false when the stream ends first.
bool SkipSubBlocks(Stream& stream, std::int64_t* payload = nullptr) {
  for (;;) {
    std::uint8_t length = 0;
    if (!ReadByte(stream, length)) return false;
    if (length == 0) return true;
    // A sub-block longer than what remains counts only the bytes present and jumps to the end.
    // Callers then see a false result, and any later read fails.
    if (stream.Remaining() < length) {
      if (payload) *payload += stream.Remaining();
      stream.Seek(stream.Size());
      return false;
    }
    // Only the data bytes are summed, not the length bytes. The total becomes the frame's data
    // size for the decompression bomb check.
    if (payload) *payload += length;
    stream.Skip(length);
  }
}

// The file stores 2^bits RGB triples; they are turned into BGR order. A cut table keeps only
// complete triples, so it can be shorter than 2^bits. For example, with bits 3 (24 bytes) and 20
// bytes read, there are 6 entries.
std::vector<BgrTriple> ReadColorTable(Stream& stream, int bits) {
  const std::size_t entries = std::size_t(1) << bits;
  std::vector<std::uint8_t> rgb(entries * 3, 0);
  const std::size_t got = stream.Read(rgb.data(), rgb.size());
  std::vector<BgrTriple> table(got / 3);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = BgrTriple{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
  return table;
}

// Entries past the lookup's capacity are dropped, and entries the table lacks stay
// value-initialized (black). Indexing the lookup with any index below its size is therefore always
// defined.
ColorLookup MakeLookup(const std::vector<BgrTriple>& table) {
  ColorLookup lookup{};
  std::copy_n(table.begin(), std::min<std::size_t>(table.size(), lookup.size()), lookup.begin());
  return lookup;
}

// Reads the header and walks every block to the trailer (or the end of the
// stream, which counts as the trailer).
class Scanner {
 public:
  Scanner(Stream& stream, Progress& progress) : stream_(stream), progress_(progress) {}

  // Fails only on a bad header, an abort after an extension, or too many images. A stream that
  // ends inside the blocks still counts as success.
  bool Run(GifStructure& gif);

 private:
  bool ReadHeader(GifStructure& gif);
  void ReadExtension(GifStructure& gif);
  bool ReadImage(GifStructure& gif);

  Stream& stream_;
  Progress& progress_;
  FrameRecord pending_;  // graphic control values for the next image
  // Running total over every comment sub-block, checked against the metadata limit after each one.
  std::uint64_t commentBytes_ = 0;
};

// Header and screen descriptor come in one read, so a missing signature (Corrupt) is told apart
// from a short file (Truncated).
bool Scanner::ReadHeader(GifStructure& gif) {
  std::uint8_t bytes[kHeaderSize + kScreenDescriptorSize];
  const std::size_t got = stream_.Read(bytes, sizeof bytes);
  if (got < 3 || std::memcmp(bytes, "GIF", 3) != 0) {
    progress_.Fail(ErrorKind::Corrupt, "not a GIF file (no \"GIF\" signature)");
    return false;
  }
  if (got < sizeof bytes) {
    progress_.Fail(ErrorKind::Truncated, "file ends inside the logical screen descriptor");
    return false;
  }
  gif.version.assign(reinterpret_cast<const char*>(bytes), kHeaderSize);
  gif.screenWidth = GetU16LE(bytes + 6);
  gif.screenHeight = GetU16LE(bytes + 8);
  const std::uint8_t flags = bytes[10];
  gif.backgroundIndex = bytes[11];
  gif.aspect = bytes[12];
  // The table size field plus one gives the bits per entry, so a field of 0 means a table of 2
  // entries.
  if (flags & kTablePresent) {
    gif.globalBits = (flags & kTableSizeMask) + 1;
    gif.globalTable = ReadColorTable(stream_, gif.globalBits);
  }
  // A short global table is accepted, but nothing at all after the header and table fails.
  if (stream_.Remaining() <= 0) {
    progress_.Fail(ErrorKind::Truncated, "file ends after the header: no image");
    return false;
  }
  return true;
}

void Scanner::ReadExtension(GifStructure& gif) {
  std::uint8_t label = 0;
  // A missing label returns quietly; Run's next ReadByte then ends the scan.
  if (!ReadByte(stream_, label)) return;
  if (label == kGraphicControlLabel) {
    std::uint8_t size = 0;
    if (!ReadByte(stream_, size)) return;
    std::uint8_t fields[kMaxSubBlock] = {};
    const std::size_t got = stream_.Read(fields, size);
    // A block shorter than four bytes leaves the pending values as they were. Otherwise they hold
    // the packed flags, the 16-bit delay and the transparent index.
    if (got >= 4) {
      pending_.controlFlags = fields[0];
      pending_.delay = GetU16LE(fields + 1);
      pending_.transparentIndex = fields[3];
    }
    // The remaining sub-blocks up to the terminator are skipped only when the whole block arrived.
    // A short read means the stream has already ended.
    if (got == size) SkipSubBlocks(stream_);
    return;
  }
  if (label == kCommentLabel) {
    for (;;) {
      std::uint8_t length = 0;
      // The zero-length terminator is consumed here, so a comment never falls through to the final
      // SkipSubBlocks.
      if (!ReadByte(stream_, length) || length == 0) return;
      char text[kMaxSubBlock];
      const std::size_t got = stream_.Read(text, length);
      // Text stops at the first NUL. A sub-block that is empty after that adds no comment string.
      const std::size_t used = std::find(text, text + got, '\0') - text;
      if (used > 0) gif.comments.emplace_back(text, used);
      // Comments are kept in memory, so they count against the metadata
      // limit like any other block the record carries.
      commentBytes_ += used;
      // When the limit fails, reading stops; Run checks Aborting after each extension.
      if (!image::CheckMetadataSize(commentBytes_, progress_, "the GIF comments")) return;
      if (got < length) return;
    }
  }
  // Every other extension is skipped up to and including its terminator.
  SkipSubBlocks(stream_);
}

bool Scanner::ReadImage(GifStructure& gif) {
  std::uint8_t d[kImageDescriptorSize];
  // A short descriptor returns false, which Run treats as the end of the file.
  if (stream_.Read(d, sizeof d) != sizeof d) return false;
  FrameRecord frame = pending_;
  // Graphic control values apply to the next image only, so they are reset as soon as they are
  // taken.
  pending_ = FrameRecord{};
  frame.left = GetU16LE(d);
  frame.top = GetU16LE(d + 2);
  frame.width = GetU16LE(d + 4);
  frame.height = GetU16LE(d + 6);
  frame.interlaced = (d[8] & kInterlacedFlag) != 0;
  if (d[8] & kTablePresent) {
    frame.localBits = (d[8] & kTableSizeMask) + 1;
    frame.localTable = ReadColorTable(stream_, frame.localBits);
  }
  // Position of the minimum code size byte, which DecodeIndices later seeks back to.
  frame.dataPosition = stream_.Position();
  std::uint8_t minCodeSize = 0;
  // If that byte is missing, the frame is still recorded, with default code size and zero data
  // bytes; decoding reports the problem later.
  if (ReadByte(stream_, minCodeSize)) {
    frame.minCodeSize = minCodeSize;
    SkipSubBlocks(stream_, &frame.dataBytes);
  }
  gif.frames.push_back(std::move(frame));
  return true;
}

bool Scanner::Run(GifStructure& gif) {
  if (!ReadHeader(gif)) return false;
  for (;;) {
    std::uint8_t byte = 0;
    // The end of the stream is handled exactly like the trailer byte.
    if (!ReadByte(stream_, byte) || byte == kTrailer) break;
    if (byte == kExtensionIntroducer) {
      ReadExtension(gif);
      if (progress_.Aborting()) return false;
    } else if (byte == kImageSeparator) {
      if (!ReadImage(gif)) break;
      // Checked after each image so a file with huge numbers of tiny images stops early.
      if (!image::CheckFrameCount(gif.frames.size(), progress_, "images in the GIF file")) return false;
    }
    // Any other byte is stray data between blocks: skipped.
  }
  return true;
}

// One image's indices and what they mean.
struct DecodedFrame {
  // width x height bytes, row after row, top row first.
  std::vector<std::uint8_t> indices;
  ColorLookup lookup{};
  bool transparent = false;
  // Kept as int and compared against each uint8 index when drawing or building alpha.
  int transparentIndex = 0;
  // Chosen by StoreFrameParams; drives FillPicture, the allocation and the composed result.
  image::PixelFormatCode format = image::pf24RGB;
};

// The record's fields for image `frame`, as a read of that image leaves them.
void StoreFrameParams(const GifStructure& gif, const FrameRecord& frame, IOParams& params, DecodedFrame& out) {
  // A frame's own table, when present, always replaces the global table.
  const bool local = frame.localBits > 0;
  out.lookup = MakeLookup(local ? frame.localTable : gif.globalTable);
  out.transparent = (frame.controlFlags & kTransparentFlag) != 0;
  out.transparentIndex = frame.transparentIndex;
  // Set from the lookup even when the transparency flag is off.
  params.GifTransparentColor = out.lookup[std::size_t(frame.transparentIndex)];
  params.GifXPos = frame.left;
  params.GifYPos = frame.top;
  params.Width = params.OriginalWidth = frame.width;
  params.Height = params.OriginalHeight = frame.height;
  params.GifDelayTime = frame.delay;
  params.GifHasTransparentColor = out.transparent;
  params.GifInterlaced = frame.interlaced;
  params.GifDisposalMethod = (frame.controlFlags >> kDisposalShift) & kDisposalMask;
  // Without any table every index is black: an 8-bit map of black entries.
  const int bits = local ? frame.localBits : gif.globalBits > 0 ? gif.globalBits : 8;
  params.BitsPerSample = bits;
  // The map holds exactly 2^bits entries, e.g. 4 entries at 2 bits.
  params.ColorMap.assign(out.lookup.begin(), out.lookup.begin() + (std::ptrdiff_t(1) << bits));
  // One-bit output is used only for a 2-entry table that is exactly black then white. Otherwise
  // the result is a palette when NativePixelFormat is set, and 24-bit colour when it is not.
  const bool blackWhite = bits == 1 && out.lookup[0] == BgrTriple{0, 0, 0} && out.lookup[1] == BgrTriple{255, 255, 255};
  out.format = blackWhite ? image::pf1g : params.NativePixelFormat ? image::pf8p : image::pf24RGB;
}

// Decodes the indices of `frame`; false (with the reason in `progress`)
// when the image is broken.
bool DecodeIndices(Stream& stream, const FrameRecord& frame, IOParams& params, Progress& progress,
                   DecodedFrame& out) {
  // Zero sides are rejected before any size check or allocation.
  if (frame.width == 0 || frame.height == 0) {
    progress.Fail(ErrorKind::Corrupt, "image of " + std::to_string(frame.width) + " x " +
                                          std::to_string(frame.height) + " pixels has no pixels");
    return false;
  }
  if (!image::CheckPictureSize(frame.width, frame.height, progress)) return false;
  const std::int64_t pixels = std::int64_t(frame.width) * frame.height;
  const std::int64_t reachable = MaxLzwPixels(frame.dataBytes, frame.minCodeSize);
  // Only pictures above 2^24 pixels are checked. A 5000 x 5000 image (25,000,000 pixels) with 100
  // data bytes can reach at most 3916 pixels, so it fails as TooLarge.
  if (pixels > kBombCheckPixels && pixels > reachable) {
    progress.Fail(ErrorKind::TooLarge, "image of " + std::to_string(frame.width) + " x " +
                                           std::to_string(frame.height) + " pixels has only " +
                                           std::to_string(frame.dataBytes) + " bytes of data");
    return false;
  }
  try {
    // The buffer is zero-filled, so pixels the data never reaches stay at index 0.
    out.indices.assign(std::size_t(pixels), 0);
  } catch (const std::bad_alloc&) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate the index buffer of the image");
    return false;
  }
  // A hook set on these params wins over the process-wide default.
  IOParams::GifLzwDecoderHook decoder = params.GifLzwDecoder ? params.GifLzwDecoder : IOParams::DefaultGifLzwDecoder;
  if (decoder == nullptr) {
    progress.Fail(ErrorKind::Unsupported, "no GIF LZW decoder is installed");
    return false;
  }
  if (!stream.Seek(frame.dataPosition)) {
    progress.Fail(ErrorKind::Truncated, "file ends before the image data");
    return false;
  }
  // Only the built-in decoder reports completeness. A foreign hook leaves `complete` true.
  bool complete = true;
  if (decoder == &GifLzwDecode)
    DecodeGifLzw(stream, frame.height, frame.width, out.indices.data(), frame.interlaced, &complete);
  else
    decoder(stream, frame.height, frame.width, out.indices.data(), frame.interlaced);
  // An unmoved stream is the only failure signal the hook form gives.
  if (stream.Position() == frame.dataPosition) {
    // The hook leaves the stream unmoved on failure; ours can say why.
    const char* reason = "broken LZW image data";
    if (decoder == &GifLzwDecode) {
      // The data is decoded again into a scratch buffer just to get a status for the message. The
      // position is then put back at the minimum code size byte.
      std::vector<std::uint8_t> scratch(out.indices.size());
      reason = LzwStatusText(DecodeGifLzw(stream, frame.height, frame.width, scratch.data(), frame.interlaced));
      stream.Seek(frame.dataPosition);
    }
    progress.Fail(ErrorKind::Corrupt, std::string("image data: ") + reason);
    return false;
  }
  // Data that stops short (a cut file) leaves the rest of the frame at index 0.
  if (!complete)
    progress.Warn("image data of the " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                  " frame ends before its last pixel; the rest is filled");
  return true;
}

bool CheckHugeTail(Stream& stream, const FrameRecord& frame, const DecodedFrame& decoded, Progress& progress) {
  // Bilevel frames, and frames with both sides within kHugeSide, pass without a check.
  if (decoded.format == image::pf1g || (frame.width <= kHugeSide && frame.height <= kHugeSide)) return true;
  // Runs after decoding, so Remaining counts the bytes that follow this image's data.
  if (stream.Remaining() >= kHugeSideMinTail) return true;
  progress.Fail(ErrorKind::Truncated, "image wider or taller than 65000 pixels at the end of the file");
  return false;
}

void FillPicture(const DecodedFrame& frame, int width, int height, ImageBuffer& image, int bits) {
  const std::uint8_t* src = frame.indices.data();
  if (frame.format == image::pf8p) {
    // All 256 lookup entries go into the palette, but only 2^bits are marked as used.
    for (int i = 0; i < 256; ++i) image.SetPaletteEntry(i, frame.lookup[std::size_t(i)]);
    image.SetPaletteUsed(1 << bits);
  }
  for (int y = 0; y < height; ++y, src += width) {
    std::uint8_t* row = image.Scanline(y);
    switch (frame.format) {
      case image::pf8p: std::memcpy(row, src, std::size_t(width)); break;
      case image::pf1g:
        // Rows are cleared first because bits are only ORed in. Only bit 0 of each index counts,
        // packed most significant bit first: x = 10 sets mask 0x20 in byte 1.
        std::memset(row, 0, std::size_t(width + 7) / 8);
        for (int x = 0; x < width; ++x)
          if (src[x] & 1) row[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
        break;
      default:
        // Each pixel writes blue, green, red from the lookup.
        for (int x = 0; x < width; ++x, row += 3) {
          const BgrTriple& c = frame.lookup[src[x]];
          row[0] = c.b, row[1] = c.g, row[2] = c.r;
        }
        break;
    }
  }
}

// Transparent pixels give alpha 0; a plane that stays all opaque is dropped.
void AttachTransparency(const DecodedFrame& frame, int width, int height, ImageBuffer& image) {
  const std::uint8_t key = std::uint8_t(frame.transparentIndex);
  // If the key index never occurs, no alpha plane is attached.
  if (std::find(frame.indices.begin(), frame.indices.end(), key) == frame.indices.end()) return;
  auto alpha = std::make_unique<ImageBuffer>();
  // A failed allocation leaves the picture without alpha rather than failing the read.
  if (!alpha->Allocate(width, height, image::pf8g)) return;
  const std::uint8_t* src = frame.indices.data();
  for (int y = 0; y < height; ++y, src += width) {
    std::uint8_t* row = alpha->Scanline(y);
    for (int x = 0; x < width; ++x) row[x] = src[x] == key ? 0 : 255;
  }
  image.SetAlphaChannel(std::move(alpha));
}

void SetScreenParams(const GifStructure& gif, IOParams& params, int imageCount) {
  params.GifVersion = gif.version;
  params.GifScreenWidth = gif.screenWidth;
  params.GifScreenHeight = gif.screenHeight;
  params.GifAspectRatio = gif.aspect;
  // The background index looks into the global table only; with no global table it yields black.
  params.GifBackground = MakeLookup(gif.globalTable)[std::size_t(gif.backgroundIndex)];
  params.GifComments = gif.comments;
  params.SetDpiX(image::kDefaultDpi);
  params.SetDpiY(image::kDefaultDpi);
  params.SamplesPerPixel = 1;
  // The count is the number of image descriptors the scan found, whether their data decodes or
  // not.
  params.SetImageCount(imageCount);
}

// Decodes frame `index` into `image` as a single picture.
void ReadOneFrame(Stream& stream, const GifStructure& gif, int index, ImageBuffer& image, IOParams& params,
                  Progress& progress, bool ignoreTransparency, bool paramsOnly) {
  // The caller guarantees `index` lies within the frame list.
  const FrameRecord& frame = gif.frames[std::size_t(index)];
  progress.Report(30);
  if (progress.Aborting()) return;
  DecodedFrame decoded;
  // Parameters are stored before the paramsOnly return, so a parameters-only read still reports
  // the frame's values.
  StoreFrameParams(gif, frame, params, decoded);
  if (paramsOnly) return;
  if (!DecodeIndices(stream, frame, params, progress, decoded)) return;
  progress.Report(70);
  if (progress.Aborting()) return;
  // Must follow DecodeIndices, because the check reads the stream position it leaves behind.
  if (!CheckHugeTail(stream, frame, decoded, progress)) return;
  if (!image.Allocate(frame.width, frame.height, decoded.format)) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate the picture");
    return;
  }
  FillPicture(decoded, frame.width, frame.height, image, params.BitsPerSample);
  if (decoded.transparent && !ignoreTransparency) AttachTransparency(decoded, frame.width, frame.height, image);
}

bool Scan(Stream& stream, Progress& progress, GifStructure& gif) {
  const std::int64_t start = stream.Position();
  const bool ok = Scanner(stream, progress).Run(gif);
  // The position is restored whether the scan succeeded or not. Decoding later seeks by each
  // frame's absolute data position.
  stream.Seek(start);
  return ok;
}

// The logical screen that an animation's frames are drawn onto.
class Composer {
 public:
  Composer(IOParams& params, Progress& progress) : params_(params), progress_(progress) {}

  bool Draw(const FrameRecord& frame, const DecodedFrame& decoded);
  void Finish(ImageBuffer& image, image::PixelFormatCode format);
  bool Empty() const { return canvas_.IsEmpty(); }

 private:
  bool Allocate(int width, int height);
  bool Grow(int width, int height);
  void FillArea(int left, int top, int width, int height, std::uint8_t alpha);
  void SaveArea(int left, int top, int width, int height);
  void RestoreArea();

  IOParams& params_;
  Progress& progress_;
  // 24-bit canvas, at least the logical screen size, grown to fit any larger frame.
  ImageBuffer canvas_;
  // Coverage per pixel: 255 where a frame drew, 0 where nothing drew or a disposal cleared to
  // background.
  std::unique_ptr<ImageBuffer> alpha_;
  // The previous frame's rectangle and disposal method.
  int prevLeft_ = 0, prevTop_ = 0, prevWidth_ = 0, prevHeight_ = 0, prevDisposal_ = 0;
  // What a "restore to previous" frame covered, as it was before the frame
  // was drawn; already clipped to the canvas.
  struct SavedArea {
    // y1 equal to y0 marks an empty save, which RestoreArea then skips.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::uint8_t> pixels, alpha;
  } saved_;
};

// Fills a rectangle, clipped to the canvas, with the background colour.
void Composer::FillArea(int left, int top, int width, int height, std::uint8_t alpha) {
  // Clipping can leave x1 <= x0. Then the colour loop does nothing and the alpha memset is
  // skipped.
  const int x0 = std::max(left, 0), x1 = std::min<int>(left + width, canvas_.Width());
  const int y0 = std::max(top, 0), y1 = std::min<int>(top + height, canvas_.Height());
  const BgrTriple bg = params_.GifBackground;
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = canvas_.Scanline(y) + std::size_t(x0) * 3;
    for (int x = x0; x < x1; ++x, row += 3) row[0] = bg.b, row[1] = bg.g, row[2] = bg.r;
    if (x1 > x0) std::memset(alpha_->Scanline(y) + x0, alpha, std::size_t(x1 - x0));
  }
}

void Composer::SaveArea(int left, int top, int width, int height) {
  // Each end is clamped to no less than its start, so the saved width and height are never
  // negative.
  saved_.x0 = std::clamp(left, 0, canvas_.Width()), saved_.x1 = std::clamp(left + width, saved_.x0, canvas_.Width());
  saved_.y0 = std::clamp(top, 0, canvas_.Height()), saved_.y1 = std::clamp(top + height, saved_.y0, canvas_.Height());
  const std::size_t w = std::size_t(saved_.x1 - saved_.x0), h = std::size_t(saved_.y1 - saved_.y0);
  if (w == 0 || h == 0) {
    // A frame wholly off the canvas covers nothing: nothing to save or restore.
    saved_.y1 = saved_.y0;
    return;
  }
  saved_.pixels.resize(w * h * 3);
  saved_.alpha.resize(w * h);
  for (int y = saved_.y0; y < saved_.y1; ++y) {
    const std::size_t r = std::size_t(y - saved_.y0);
    std::memcpy(saved_.pixels.data() + r * w * 3, canvas_.Scanline(y) + std::size_t(saved_.x0) * 3, w * 3);
    std::memcpy(saved_.alpha.data() + r * w, alpha_->Scanline(y) + saved_.x0, w);
  }
}

// The canvas only grows, so the saved rectangle still lies inside it.
void Composer::RestoreArea() {
  // The saved area always comes from the previous Draw. That Draw saved exactly when its own
  // disposal was restore-to-previous, the value that becomes prevDisposal_.
  const std::size_t w = std::size_t(saved_.x1 - saved_.x0);
  for (int y = saved_.y0; y < saved_.y1; ++y) {
    const std::size_t r = std::size_t(y - saved_.y0);
    std::memcpy(canvas_.Scanline(y) + std::size_t(saved_.x0) * 3, saved_.pixels.data() + r * w * 3, w * 3);
    std::memcpy(alpha_->Scanline(y) + saved_.x0, saved_.alpha.data() + r * w, w);
  }
}

// alpha_ is replaced only when both buffers were allocated. A failure leaves the reason in
// progress_.
bool Composer::Allocate(int width, int height) {
  if (!image::CheckPictureSize(width, height, progress_)) return false;
  auto alpha = std::make_unique<ImageBuffer>();
  if (!canvas_.Allocate(width, height, image::pf24RGB) || !alpha->Allocate(width, height, image::pf8g)) {
    progress_.Fail(ErrorKind::TooLarge, "cannot allocate the logical screen of " + std::to_string(width) + " x " +
                                            std::to_string(height) + " pixels");
    return false;
  }
  alpha_ = std::move(alpha);
  return true;
}

// A larger frame enlarges the screen; the old content stays at the top left
// and the added area is the background colour, opaque.
bool Composer::Grow(int width, int height) {
  ImageBuffer old;
  canvas_.MoveTo(old);
  const std::unique_ptr<ImageBuffer> oldAlpha = std::move(alpha_);
  if (!Allocate(std::max(width, old.Width()), std::max(height, old.Height()))) return false;
  // The whole new canvas is filled opaque first, then the old content is copied over its top left.
  // For example, a 100 x 80 canvas grown for a 120-wide frame gets opaque background in columns
  // 100 to 119.
  FillArea(0, 0, canvas_.Width(), canvas_.Height(), 255);
  for (int y = 0; y < old.Height(); ++y) {
    std::memcpy(canvas_.Scanline(y), old.Scanline(y), std::size_t(old.Width()) * 3);
    std::memcpy(alpha_->Scanline(y), oldAlpha->Scanline(y), std::size_t(old.Width()));
  }
  return true;
}

bool Composer::Draw(const FrameRecord& frame, const DecodedFrame& decoded) {
  // The previous frame's disposal is applied before this frame is drawn. Background disposal also
  // makes that area transparent.
  if (prevDisposal_ == kDisposeToBackground) FillArea(prevLeft_, prevTop_, prevWidth_, prevHeight_, 0);
  else if (prevDisposal_ == kDisposeToPrevious) RestoreArea();
  const int needWidth = std::max(params_.GifScreenWidth, frame.width);
  const int needHeight = std::max(params_.GifScreenHeight, frame.height);
  if (canvas_.IsEmpty()) {
    if (!Allocate(needWidth, needHeight)) return false;
    // A new canvas starts as background colour, fully transparent.
    FillArea(0, 0, needWidth, needHeight, 0);
  } else if (needWidth > canvas_.Width() || needHeight > canvas_.Height()) {
    if (!Grow(needWidth, needHeight)) return false;
  }
  // Saved before drawing, so a later restore brings back what this frame covers.
  if (params_.GifDisposalMethod == kDisposeToPrevious) SaveArea(frame.left, frame.top, frame.width, frame.height);
  // Frames that reach past the screen are clipped to it.
  const int x0 = std::min(frame.left, canvas_.Width()), x1 = std::min(frame.left + frame.width, canvas_.Width());
  const int y0 = std::min(frame.top, canvas_.Height()), y1 = std::min(frame.top + frame.height, canvas_.Height());
  for (int y = y0; y < y1; ++y) {
    // Only the rows and columns kept by clipping are read, offset by the frame's own position.
    const std::uint8_t* src = decoded.indices.data() + std::size_t(y - frame.top) * std::size_t(frame.width);
    std::uint8_t* row = canvas_.Scanline(y);
    std::uint8_t* alpha = alpha_->Scanline(y);
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t index = src[x - frame.left];
      // Transparent pixels leave the canvas pixel and its coverage as they were.
      if (decoded.transparent && index == decoded.transparentIndex) continue;
      const BgrTriple& c = decoded.lookup[index];
      row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
      alpha[x] = 255;
    }
  }
  prevLeft_ = frame.left, prevTop_ = frame.top, prevWidth_ = frame.width, prevHeight_ = frame.height;
  // StoreFrameParams set this frame's disposal before Draw. It is recorded, then the params are
  // rewritten to describe the composed screen: disposal to background at position 0,0.
  prevDisposal_ = params_.GifDisposalMethod;
  params_.GifDisposalMethod = kDisposeToBackground;
  params_.GifXPos = params_.GifYPos = 0;
  return true;
}

// Does nothing when no frame was drawn. Otherwise the reported size becomes the canvas size, which
// may exceed the logical screen.
void Composer::Finish(ImageBuffer& image, image::PixelFormatCode format) {
  if (canvas_.IsEmpty()) return;
  params_.Width = params_.OriginalWidth = canvas_.Width();
  params_.Height = params_.OriginalHeight = canvas_.Height();
  canvas_.MoveTo(image);
  // The alpha plane is attached only if some pixel is not fully opaque.
  if (!alpha_->CheckAllOpaque()) image.SetAlphaChannel(std::move(alpha_));
  image.SetPixelFormat(format);
}

void ComposeFrames(Stream& stream, const GifStructure& gif, ImageBuffer& image, IOParams& params,
                   Progress& progress) {
  const int count = int(gif.frames.size());
  // The requested index is clamped. Asking for frame 10 of a 4-frame file composes frames 0 to 3.
  const int last = std::clamp(params.ImageIndex(), 0, count - 1);
  Composer composer(params, progress);
  image::PixelFormatCode format = image::pf24RGB;
  for (int i = 0; i <= last; ++i) {
    const FrameRecord& frame = gif.frames[std::size_t(i)];
    DecodedFrame decoded;
    StoreFrameParams(gif, frame, params, decoded);
    // A failing frame stops the loop, but Finish still delivers whatever was drawn before it.
    if (!DecodeIndices(stream, frame, params, progress, decoded)) break;
    if (!composer.Draw(frame, decoded)) break;
    format = decoded.format;
    progress.Report(int(std::int64_t(i) * 100 / count));
    if (progress.Aborting()) break;
  }
  composer.Finish(image, format);
}

}  // namespace

// An index outside the frame list yields only the screen values and the count: no picture and no
// failure.
void ReadGif(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, int* imageCount,
             bool ignoreTransparency, bool paramsOnly) {
  progress.Report(0);
  if (progress.Aborting()) return;
  GifStructure gif;
  if (!Scan(stream, progress, gif)) return;
  const int count = int(gif.frames.size());
  if (imageCount) *imageCount = count;
  SetScreenParams(gif, params, count);
  const int index = params.ImageIndex();
  if (index >= 0 && index < count) {
    ReadOneFrame(stream, gif, index, image, params, progress, ignoreTransparency, paramsOnly);
  }
  if (!progress.Aborting()) progress.Report(100);
}

void LoadGif(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
             const image::ReadOptions& options) {
  progress.Report(0);
  if (progress.Aborting()) return;
  GifStructure gif;
  if (!Scan(stream, progress, gif)) return;
  const int count = int(gif.frames.size());
  SetScreenParams(gif, params, count);
  // Unlike ReadGif, a file with no images is an error here.
  if (count == 0) {
    progress.Fail(ErrorKind::Corrupt, "the file holds no image");
    return;
  }
  if (count == 1 || options.paramsOnly) {
    const int index = std::clamp(params.ImageIndex(), 0, count - 1);
    // A parameters-only read also ignores transparency, because paramsOnly is passed for both
    // flags.
    ReadOneFrame(stream, gif, index, image, params, progress, options.paramsOnly, options.paramsOnly);
  } else {
    // Several frames are composed onto the screen up to the requested index, instead of one frame
    // being read alone.
    ComposeFrames(stream, gif, image, params, progress);
  }
  if (!progress.Aborting()) progress.Report(100);
}

bool IsGif(std::span<const std::uint8_t> head, std::int64_t size) {
  // Requires more than 13 bytes and the three signature letters; the version bytes are not
  // checked.
  return size > 13 && head.size() >= 3 && head[0] == 'G' && head[1] == 'I' && head[2] == 'F';
}

// These defaults serve params that carry no hook of their own. DecodeIndices compares against
// GifLzwDecode to reach the status-reporting decoder.
void InstallGifLzwHooks() {
  IOParams::DefaultGifLzwDecoder = &GifLzwDecode;
  IOParams::DefaultGifLzwEncoder = &GifLzwEncode;
}

}  // namespace lumastamp::formats::gif
