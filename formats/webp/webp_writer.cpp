/*
 * Saves one still WebP: the picture is packed into BGR or BGRA rows, imported into a libwebp
 * picture and encoded into memory with the record's lossless, quality and method settings. When
 * the record carries EXIF, XMP or an ICC profile, the muxer wraps the encoded bitstream with those
 * chunks and assembles a new file; otherwise the encoder's output is written as it is.
 * EncoderPicture and AssembledData own libwebp's buffers, so every early return frees them, and
 * the span handed to the stream points into one of them. Encoder progress and cancellation pass
 * through ReportEncoding.
 */
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "formats/metadata/exif_block.h"
#include "formats/webp/webp.h"
#include "formats/webp/webp_layout.h"

namespace lumastamp::formats::webp {

using namespace detail;
using image::ErrorKind;

namespace {

// libwebp's picture and memory writer, freed whatever happens.
class EncoderPicture {
 public:
  // WebPMemoryWrite appends each encoded block to output_, found through custom_ptr, so output_
  // must keep its address; that is one reason copying is deleted.
  EncoderPicture() {
    valid_ = WebPPictureInit(&picture_) != 0;
    WebPMemoryWriterInit(&output_);
    picture_.writer = WebPMemoryWrite;
    picture_.custom_ptr = &output_;
  }
  // Both are freed whether encoding succeeded, failed or never ran; freeing picture_ also drops
  // the imported pixels.
  ~EncoderPicture() {
    WebPPictureFree(&picture_);
    WebPMemoryWriterClear(&output_);
  }
  EncoderPicture(const EncoderPicture&) = delete;
  EncoderPicture& operator=(const EncoderPicture&) = delete;

  bool Valid() const { return valid_; }
  WebPPicture& Picture() { return picture_; }
  std::span<const std::uint8_t> Output() const { return {output_.mem, output_.size}; }

 private:
  bool valid_ = false;
  WebPPicture picture_{};
  WebPMemoryWriter output_{};
};

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

// Owns the muxer's assembled file; WebPDataClear frees it on destruction, so spans from Bytes()
// are valid only while this object lives.
class AssembledData {
 public:
  AssembledData() { WebPDataInit(&data_); }
  ~AssembledData() { WebPDataClear(&data_); }
  AssembledData(const AssembledData&) = delete;
  AssembledData& operator=(const AssembledData&) = delete;
  WebPData* Get() { return &data_; }
  std::span<const std::uint8_t> Bytes() const { return {data_.bytes, data_.size}; }

 private:
  WebPData data_;
};

std::string EncodeErrorText(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "not enough memory to encode the WebP picture";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture's size cannot be stored in WebP";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the WebP picture is too large for lossy coding at this quality";
    case VP8_ENC_ERROR_USER_ABORT: return "cancelled";
    default: return "the WebP encoder failed (code " + std::to_string(int(error)) + ")";
  }
}

// The encoder's progress, passed on; a set abort flag stops it.
int ReportEncoding(int percent, const WebPPicture* picture) {
  // user_data is the Progress that Encode stores in the picture. Returning 0 makes libwebp stop
  // with VP8_ENC_ERROR_USER_ABORT, which Encode turns into Cancelled.
  auto& progress = *static_cast<image::Progress*>(picture->user_data);
  progress.Report(percent);
  return progress.Aborting() ? 0 : 1;
}

// The rows as the encoder imports them: BGR, or BGRA with the alpha channel.
std::vector<std::uint8_t> PackRows(const image::ImageBuffer& image, const image::ImageBuffer* alpha) {
  // Rows come out packed with no padding, matching the strides Encode passes; the three colour
  // bytes are copied in buffer order and alpha taken at the same x, so a 2 x 1 picture with alpha
  // gives 8 bytes.
  const int width = image.Width(), height = image.Height();
  const std::size_t channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> rows(std::size_t(width) * std::size_t(height) * channels);
  std::uint8_t* out = rows.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = image.Scanline(y);
    const std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int x = 0; x < width; ++x, in += 3, out += channels) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      if (a) out[3] = a[x];
    }
  }
  return rows;
}

bool Configure(const image::IOParams& params, WebPConfig& config, image::Progress& progress) {
  // Out-of-range settings are clamped rather than refused: quality 150 encodes as 100 and -5 as 0,
  // and method likewise stays within 0 to 6.
  const float quality = float(std::clamp(params.WebpQuality, 0, 100));
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality)) {
    progress.Fail(ErrorKind::Unsupported, "libwebp version mismatch");
    return false;
  }
  config.lossless = params.WebpLossless ? 1 : 0;
  config.method = std::clamp(params.WebpMethod, 0, 6);
  // Lossless pictures keep the colour under fully transparent pixels, so
  // that a round trip gives back what was stored.
  config.exact = params.WebpLossless ? 1 : 0;
  if (!WebPValidateConfig(&config)) {
    progress.Fail(ErrorKind::Unsupported, "the WebP settings are not valid");
    return false;
  }
  return true;
}

bool Encode(const image::ImageBuffer& image, const image::IOParams& params, EncoderPicture& encoder,
            image::Progress& progress) {
  WebPConfig config;
  if (!Configure(params, config, progress)) return false;
  // An alpha channel that is opaque everywhere is left out, so the picture is imported as BGR and
  // encoded without alpha.
  const image::ImageBuffer* alpha =
      image.HasAlphaChannel() && !image.AlphaChannelIfAny()->AllOpaque() ? image.AlphaChannelIfAny() : nullptr;
  WebPPicture& picture = encoder.Picture();
  picture.width = image.Width();
  picture.height = image.Height();
  // libwebp keeps a picture as ARGB or as YUV; lossless coding works on ARGB, and the import fills
  // the form this flag selects.
  picture.use_argb = config.lossless;
  picture.progress_hook = ReportEncoding;
  picture.user_data = &progress;
  // The import copies these rows into the picture's own storage, so the vector can go once
  // WebPEncode has the picture.
  const std::vector<std::uint8_t> rows = PackRows(image, alpha);
  const int imported = alpha ? WebPPictureImportBGRA(&picture, rows.data(), image.Width() * 4)
                             : WebPPictureImportBGR(&picture, rows.data(), image.Width() * 3);
  if (!imported) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to encode the WebP picture");
    return false;
  }
  if (!WebPEncode(&config, &picture)) {
    // Only the encoder's user abort counts as Cancelled; every other encoder failure is reported
    // as an I/O error with EncodeErrorText's words.
    const ErrorKind kind = picture.error_code == VP8_ENC_ERROR_USER_ABORT ? ErrorKind::Cancelled : ErrorKind::Io;
    progress.Fail(kind, EncodeErrorText(picture.error_code));
    return false;
  }
  return true;
}

// The EXIF chunk holds the TIFF structure without the JPEG segment's prefix.
std::vector<std::uint8_t> ExifChunk(const image::IOParams& params) {
  std::vector<std::uint8_t> payload = metadata::BuildExifPayload(params, false);
  // The first six bytes, the JPEG segment's prefix, are cut; a payload of six bytes or fewer
  // yields no chunk, and setChunk then skips it.
  constexpr std::size_t kPrefixBytes = 6;
  if (payload.size() <= kPrefixBytes) return {};
  payload.erase(payload.begin(), payload.begin() + kPrefixBytes);
  return payload;
}

bool HasMetadata(const image::IOParams& params) {
  return params.ExifPresent || !params.XmpPacket.empty() || !params.IccProfile.Empty();
}

// The bitstream with the record's ICC profile, EXIF and XMP chunks around it.
bool AddMetadata(std::span<const std::uint8_t> bitstream, const image::IOParams& params, AssembledData& out,
                 image::Progress& progress) {
  const std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
  if (!mux) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to add the WebP metadata");
    return false;
  }
  const WebPData image{bitstream.data(), bitstream.size()};
  // copy_data 0: the muxer refers to the bitstream and to each chunk's bytes without copying, so
  // they must stay alive until WebPMuxAssemble has run.
  bool ok = WebPMuxSetImage(mux.get(), &image, 0) == WEBP_MUX_OK;
  const std::vector<std::uint8_t> exifBytes = params.ExifPresent ? ExifChunk(params) : std::vector<std::uint8_t>{};
  // Empty chunks are skipped, and after the first failure nothing more is added, leaving `ok`
  // false.
  const auto setChunk = [&](const char* fourcc, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !ok) return;
    const WebPData data{bytes.data(), bytes.size()};
    ok = WebPMuxSetChunk(mux.get(), fourcc, &data, 0) == WEBP_MUX_OK;
  };
  setChunk("ICCP", params.IccProfile.Bytes());
  setChunk("EXIF", exifBytes);
  setChunk("XMP ", std::span(reinterpret_cast<const std::uint8_t*>(params.XmpPacket.data()), params.XmpPacket.size()));
  if (ok) ok = WebPMuxAssemble(mux.get(), out.Get()) == WEBP_MUX_OK;
  if (!ok) progress.Fail(ErrorKind::Io, "the WebP metadata chunks could not be added");
  return ok;
}

}  // namespace

void SaveWebp(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  progress.Report(0);
  // The side limit is checked before any conversion, so an oversized picture is refused without
  // its buffer being changed.
  if (image.Width() > kMaxSide || image.Height() > kMaxSide) {
    progress.Fail(ErrorKind::Unsupported, "WebP pictures are at most " + std::to_string(kMaxSide) +
                                              " pixels on a side; this one is " + std::to_string(image.Width()) +
                                              " x " + std::to_string(image.Height()));
    return;
  }
  // The conversion changes the caller's buffer itself, not a copy.
  if (image.PixelFormat() != image::pf24RGB) image.SetPixelFormat(image::pf24RGB);
  EncoderPicture encoder;
  if (!encoder.Valid()) {
    progress.Fail(ErrorKind::Unsupported, "libwebp version mismatch");
    return;
  }
  if (!Encode(image, params, encoder, progress)) return;
  // Points into the encoder's memory writer, or after AddMetadata into `assembled`; both live
  // until SaveWebp returns.
  std::span<const std::uint8_t> bytes = encoder.Output();
  AssembledData assembled;
  if (HasMetadata(params)) {
    if (!AddMetadata(bytes, params, assembled, progress)) return;
    bytes = assembled.Bytes();
  }
  if (!stream.WriteAll(bytes.data(), bytes.size())) {
    progress.Fail(ErrorKind::Io, "write error");
    return;
  }
  progress.Report(100);
}

}  // namespace lumastamp::formats::webp
