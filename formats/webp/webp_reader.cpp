/*
 * Loads a WebP file by reading it whole, checking its RIFF header, then opening libwebp's
 * demultiplexer over the in-memory bytes. The demultiplexer supplies canvas size, frame count,
 * format flags and the ICCP, EXIF and XMP chunks, which fill the parameter record before any pixel
 * is decoded. A one-frame file is decoded directly by DecodeStill; an animated one goes through
 * CanvasReader, which runs the animation decoder up to the asked frame. Both paths end in
 * StoreRows, which splits blue-green-red(-alpha) rows into a pf24RGB picture and a separate alpha
 * channel. Failures go to Progress, and each step returns early once one is reported.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/metadata/exif_block.h"
#include "formats/webp/webp.h"
#include "formats/webp/webp_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::webp {

using namespace detail;
using image::ErrorKind;

namespace {

// Lets unique_ptr release a demultiplexer with libwebp's own delete call, so every early return in
// LoadWebp frees it.
struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using DemuxHandle = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
using AnimDecoderHandle = std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter>;

// RIFF sizes are 32 bits: a WebP file is at most 4 GiB and 8 bytes. The
// demultiplexer needs every chunk in memory, so the file is read whole.
constexpr std::int64_t kMaxFileBytes = (std::int64_t(1) << 32) + 8;
// The bounds ReadWholeFile is given: no shorter than the 12-byte RIFF header, no longer than
// kMaxFileBytes.
constexpr image::WholeFileLimits kWholeFile{"WebP", "header", std::int64_t(kRiffHeaderBytes), kMaxFileBytes};

// Rejects anything without the RIFF and WEBP tags as Corrupt, and a file shorter than its header
// claims as Truncated; a file longer than claimed passes.
bool CheckRiffHeader(std::span<const std::uint8_t> bytes, image::Progress& progress) {
  if (!IsWebp(bytes, std::int64_t(bytes.size()))) {
    progress.Fail(ErrorKind::Corrupt, "not a WebP file (no RIFF WEBP header)");
    return false;
  }
  // The RIFF size counts what follows its own 8 bytes of tag and size, so 8 is added back; a size
  // field of 1000 needs at least 1008 bytes. Widening to 64 bits keeps 0xFFFFFFFF + 8 from
  // wrapping.
  const std::uint64_t declared = std::uint64_t(image::GetU32LE(bytes.data() + kOffRiffSize)) + 8;
  if (declared > bytes.size()) {
    progress.Fail(ErrorKind::Truncated, "WebP file ends early: its header promises " + std::to_string(declared) +
                                            " bytes, the file has " + std::to_string(bytes.size()));
    return false;
  }
  return true;
}

// The reason libwebp gives for a bitstream, in words.
void FailFromStatus(VP8StatusCode status, const std::string& what, image::Progress& progress) {
  // Any status not named here is reported as Corrupt.
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: progress.Fail(ErrorKind::Truncated, what + ": the data ends early"); break;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      progress.Fail(ErrorKind::Unsupported, what + " uses a feature libwebp does not support");
      break;
    case VP8_STATUS_OUT_OF_MEMORY: progress.Fail(ErrorKind::TooLarge, what + ": not enough memory"); break;
    default: progress.Fail(ErrorKind::Corrupt, what + " is damaged (bad bitstream)"); break;
  }
}

// WebPDemuxPartial accepts incomplete data and reports in `state` how far it parsed, which is what
// separates a cut file (Truncated) from a malformed one (Corrupt); only WEBP_DEMUX_DONE, meaning
// every chunk was found, is accepted. The demultiplexer keeps pointers into `bytes`, so that
// vector must outlive the handle.
DemuxHandle OpenDemux(std::span<const std::uint8_t> bytes, image::Progress& progress) {
  const WebPData data{bytes.data(), bytes.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  DemuxHandle demux(WebPDemuxPartial(&data, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR) {
    progress.Fail(ErrorKind::Corrupt, "WebP file structure is damaged (bad chunk layout)");
    return nullptr;
  }
  if (state != WEBP_DEMUX_DONE) {
    progress.Fail(ErrorKind::Truncated, "WebP file ends early (inside its chunks)");
    return nullptr;
  }
  return demux;
}

// Returns the first chunk with the given FourCC (libwebp counts chunks from 1), or an empty span
// when the file has none.
std::span<const std::uint8_t> Chunk(WebPDemuxer* demux, const char fourcc[4]) {
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) return {};
  const std::span<const std::uint8_t> bytes(chunk.chunk.bytes, chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);  // the bytes belong to the file's buffer, not to the iterator
  return bytes;
}

// EXIF chunks hold the TIFF structure itself; some writers put the JPEG
// segment's "Exif" prefix in front of it, which the parser wants anyway.
void TakeExif(std::span<const std::uint8_t> chunk, image::IOParams& params) {
  static constexpr std::uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> payload;
  // kPrefix is "Exif" and two zero bytes. A chunk already starting with it is passed on unchanged;
  // any other chunk, including one shorter than six bytes, gets the prefix put in front, so
  // ParseExifPayload always sees the prefixed form.
  if (chunk.size() < sizeof kPrefix || !std::equal(std::begin(kPrefix), std::end(kPrefix), chunk.begin()))
    payload.assign(std::begin(kPrefix), std::end(kPrefix));
  payload.insert(payload.end(), chunk.begin(), chunk.end());
  metadata::ParseExifPayload(payload, params);
}

// All three sizes are checked before anything is stored, so a refused chunk leaves the record's
// metadata as it was; absent chunks leave their fields untouched.
bool TakeMetadata(WebPDemuxer* demux, image::IOParams& params, image::Progress& progress) {
  const std::span<const std::uint8_t> icc = Chunk(demux, "ICCP");
  const std::span<const std::uint8_t> exifChunk = Chunk(demux, "EXIF");
  const std::span<const std::uint8_t> xmp = Chunk(demux, "XMP ");
  if (!image::CheckMetadataSize(icc.size(), progress, "WebP ICC profile") ||
      !image::CheckMetadataSize(exifChunk.size(), progress, "WebP EXIF chunk") ||
      !image::CheckMetadataSize(xmp.size(), progress, "WebP XMP packet"))
    return false;
  if (!icc.empty()) params.IccProfile.Assign(std::vector<std::uint8_t>(icc.begin(), icc.end()));
  if (!exifChunk.empty()) TakeExif(exifChunk, params);
  if (!xmp.empty()) params.XmpPacket.assign(xmp.begin(), xmp.end());
  return true;
}

// The first frame's features: whether it is lossless, and a damaged or cut
// bitstream named before the animation decoder (which only says "failed")
// sees it.
bool InspectFirstFrame(WebPDemuxer* demux, image::IOParams& params, image::Progress& progress) {
  // Frame 1 is the first frame; a file whose demultiplexer lists none fails here.
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux, 1, &frame)) {
    progress.Fail(ErrorKind::Corrupt, "WebP file holds no picture");
    return false;
  }
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features);
  WebPDemuxReleaseIterator(&frame);
  if (status != VP8_STATUS_OK) {
    FailFromStatus(status, "WebP picture data", progress);
    return false;
  }
  // In WebPBitstreamFeatures, format 2 is lossless (1 is lossy, 0 mixed or undefined); for an
  // animated file only the first frame decides.
  params.WebpLossless = features.format == 2;
  return true;
}

// Width and height are the canvas's, not the first frame's. Samples per pixel follow the file's
// ALPHA_FLAG, so a file declaring alpha reports 4 even when StoreRows later drops an all-opaque
// channel. WebpQuality is set to kDefaultQuality, so a later save uses 90 unless the record is
// changed.
void FillParams(WebPDemuxer* demux, int frames, image::IOParams& params) {
  const std::uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
  params.Width = params.OriginalWidth = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  params.Height = params.OriginalHeight = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  params.BitsPerSample = 8;
  params.SamplesPerPixel = (flags & ALPHA_FLAG) != 0 ? 4 : 3;
  params.SetImageCount(frames);
  params.ColorMap.clear();
  params.WebpQuality = kDefaultQuality;
}

// Holds the animation decoder beyond Decode because the canvas it returns belongs to that decoder;
// data_ points into the file bytes, which must outlive the reader.
class CanvasReader {
 public:
  CanvasReader(std::span<const std::uint8_t> bytes, image::Progress& progress) : progress_(progress) {
    data_ = WebPData{bytes.data(), bytes.size()};
  }

  // The canvas after frame `index` as BGRA rows of the canvas's width, or
  // null after a failure. Valid while this reader lives.
  const std::uint8_t* Decode(int index, int frames) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Fail(ErrorKind::Unsupported, "libwebp version mismatch");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    // A fresh decoder on each call, so the walk always starts at frame 0; reset also frees an
    // earlier decoder and the canvas it handed out.
    decoder_.reset(WebPAnimDecoderNew(&data_, &options));
    if (!decoder_) return Fail(ErrorKind::Corrupt, "WebP file cannot be decoded (damaged frame layout)");
    std::uint8_t* canvas = nullptr;
    // Frames are composited in order, so reaching frame `index` takes index + 1 calls to GetNext;
    // the canvas from the last call is the one returned.
    for (int i = 0; i <= index; ++i) {
      int timestamp = 0;
      if (!WebPAnimDecoderHasMoreFrames(decoder_.get()) || !WebPAnimDecoderGetNext(decoder_.get(), &canvas, &timestamp))
        return Fail(ErrorKind::Corrupt, "WebP frame " + std::to_string(i) + " is damaged (bad bitstream)");
      // The frames share 0 to 90 percent: with 4 frames, reading the last reports 22, 45, 67 and
      // 90. The 64-bit product avoids overflow, and max(frames, 1) a division by zero.
      progress_.Report(int(std::int64_t(i + 1) * 90 / std::max(frames, 1)));
      // A cancel returns null without a failure message; LoadWebp then simply stops.
      if (progress_.Aborting()) return nullptr;
    }
    return canvas;
  }

 private:
  const std::uint8_t* Fail(ErrorKind kind, const std::string& message) {
    progress_.Fail(kind, message);
    return nullptr;
  }

  image::Progress& progress_;
  WebPData data_{};
  AnimDecoderHandle decoder_;
};

// Blue-green-red rows (with alpha when `channels` is 4) into the picture
// and its alpha channel; an alpha channel that is opaque everywhere is
// dropped.
bool StoreRows(const std::uint8_t* rows, std::size_t stride, int channels, int width, int height,
               image::ImageBuffer& image, image::Progress& progress) {
  if (!image.Allocate(width, height, image::pf24RGB)) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels");
    return false;
  }
  // Only 4-channel input gets an alpha buffer; an empty buffer after construction is taken as a
  // failed allocation.
  auto alpha = channels == 4 ? std::make_unique<image::ImageBuffer>(width, height, image::pf8g) : nullptr;
  if (alpha && alpha->IsEmpty()) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate the picture's transparency");
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = rows + stride * std::size_t(y);
    std::uint8_t* out = image.Scanline(y);
    if (!alpha) {
      // Without alpha, a row's 3 * width bytes are copied at once; `stride` can exceed that, which
      // is why each row is found by stride.
      std::memcpy(out, in, std::size_t(width) * 3);
      continue;
    }
    std::uint8_t* outAlpha = alpha->Scanline(y);
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      outAlpha[x] = in[3];
    }
  }
  // The alpha buffer is attached only when CheckAllOpaque is false; otherwise the unique_ptr frees
  // it on return.
  if (alpha && !alpha->CheckAllOpaque()) image.SetAlphaChannel(std::move(alpha));
  return true;
}

struct DecBufferGuard {
  WebPDecBuffer& buffer;
  ~DecBufferGuard() { WebPFreeDecBuffer(&buffer); }
};

// A still picture decoded to blue-green-red rows in one pass: the animation
// decoder would first composite it on two canvases of its own, with alpha
// whether the picture has any or not.
bool DecodeStill(std::span<const std::uint8_t> bytes, int width, int height, bool withAlpha, image::ImageBuffer& image,
                 image::Progress& progress) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    progress.Fail(ErrorKind::Unsupported, "libwebp version mismatch");
    return false;
  }
  // Made before decoding so that config.output is freed on every return, including after a failed
  // WebPDecode.
  const DecBufferGuard guard{config.output};
  // An opaque file is decoded to three channels, saving the alpha byte and the later split.
  config.output.colorspace = withAlpha ? MODE_BGRA : MODE_BGR;
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  if (status != VP8_STATUS_OK) {
    FailFromStatus(status, "WebP picture data", progress);
    return false;
  }
  // StoreRows reads width x height pixels from this buffer, so a bitstream whose own size differs
  // from the canvas size is refused.
  if (config.output.width != width || config.output.height != height || config.output.u.RGBA.rgba == nullptr) {
    progress.Fail(ErrorKind::Corrupt, "WebP picture does not fill the canvas its header declares");
    return false;
  }
  progress.Report(90);
  return StoreRows(config.output.u.RGBA.rgba, std::size_t(config.output.u.RGBA.stride), withAlpha ? 4 : 3, width,
                   height, image, progress);
}

}  // namespace

// Only the RIFF and WEBP tags are compared; the size field is left to CheckRiffHeader. Both the
// file size and the bytes given must cover the 12-byte header.
bool IsWebp(std::span<const std::uint8_t> head, std::int64_t size) {
  return size >= std::int64_t(kRiffHeaderBytes) && head.size() >= kRiffHeaderBytes &&
         std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + kOffFormTag, "WEBP", 4) == 0;
}

void LoadWebp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options) {
  progress.Report(0);
  std::vector<std::uint8_t> bytes;
  if (!image::ReadWholeFile(stream, bytes, progress, kWholeFile) || !CheckRiffHeader(bytes, progress)) return;
  const DemuxHandle demux = OpenDemux(bytes, progress);
  if (!demux) return;
  const int width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  const int height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  const int frames = int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  if (!image::CheckPictureSize(width, height, progress) || !image::CheckFrameCount(frames, progress, "WebP frames"))
    return;
  FillParams(demux.get(), frames, params);
  // Metadata and the lossless flag are filled even when only parameters are asked for, so
  // paramsOnly callers see them.
  if (!TakeMetadata(demux.get(), params, progress) || !InspectFirstFrame(demux.get(), params, progress)) return;
  if (options.paramsOnly) return;

  // A still picture ignores ImageIndex; otherwise the index must be below the frame count, so
  // index 3 in a 3-frame file fails.
  const int index = frames == 1 ? 0 : params.ImageIndex();
  if (index < 0 || index >= frames) {
    progress.Fail(ErrorKind::Unsupported,
                  "no frame " + std::to_string(index) + " in the file (it has " + std::to_string(frames) + ")");
    return;
  }
  // Four bytes per canvas pixel, what the decoder holds, weighed against the file's size with
  // kWebpMaxRatio (131072); a full 16383 x 16383 canvas is about 1.07 GB, which that ratio matches
  // only from a file of about 8 KB.
  const std::uint64_t canvasBytes = std::uint64_t(width) * std::uint64_t(height) * 4;
  if (!image::CheckExpansion(canvasBytes, bytes.size(), kWebpMaxRatio, progress, "WebP")) return;

  if (frames == 1) {
    if (DecodeStill(bytes, width, height, params.SamplesPerPixel == 4, image, progress)) progress.Report(100);
    return;
  }
  CanvasReader reader(bytes, progress);
  const std::uint8_t* canvas = reader.Decode(index, frames);
  if (!canvas) return;
  // The animation decoder's canvas rows are packed BGRA at the canvas width, so the stride is
  // width * 4.
  if (StoreRows(canvas, std::size_t(width) * 4, 4, width, height, image, progress)) progress.Report(100);
}

}  // namespace lumastamp::formats::webp
