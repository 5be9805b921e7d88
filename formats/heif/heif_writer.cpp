#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "formats/metadata/exif_block.h"
#include "formats/heif/heif.h"
#include "formats/heif/heif_layout.h"

namespace lumastamp::formats::heif {

using namespace detail;
using image::ErrorKind;

namespace {

// The encoded file collected in memory; the stream gets it in one piece.
heif_error CollectBytes(heif_context*, const void* data, size_t size, void* userdata) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(userdata);
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
  }
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// The depth a picture is written with: as the record asks, else 10 bits
// for a 16-bit picture and 8 for the rest. The AV1 encoder gets 12 bits for
// 10: Debian 12's libaom, as libheif drives it, stops the whole process on
// an assertion for 10-bit frames (4:2:2 without alpha aside), and 12 bits
// hold every 10-bit value.
int DepthFor(const image::ImageBuffer& image, const image::IOParams& params, heif_compression_format format,
             image::Progress& progress) {
  const bool deep = image.PixelFormat() == image::pfRGB48 || image.PixelFormat() == image::pf16g;
  const int asked = params.HeifBitDepth != 0 ? params.HeifBitDepth : deep ? 10 : 8;
  if (format != heif_compression_AV1 || asked != 10) return asked;
  if (params.HeifBitDepth == 10) progress.Warn("AVIF written with 12 bits a sample: this AV1 encoder cannot write 10");
  return 12;
}

// A 16-bit sample rounded to `bits` bits.
std::uint16_t Narrow(std::uint32_t value, int bits) {
  const std::uint32_t max = (1u << bits) - 1u;
  return std::uint16_t((value * max + 32767u) / 65535u);
}

// Red, green and blue of pixel x at 16 bits: pfRGB48 and pf16g as they are,
// pf24RGB widened.
void Rgb16(const image::ImageBuffer& image, const std::uint8_t* row, int x, std::uint32_t (&rgb)[3]) {
  switch (image.PixelFormat()) {
    case image::pfRGB48:
      for (int c = 0; c < 3; ++c) rgb[c] = image::GetU16LE(row + 6 * x + 2 * c);
      break;
    case image::pf16g: rgb[0] = rgb[1] = rgb[2] = image::GetU16LE(row + 2 * x); break;
    default:
      for (int c = 0; c < 3; ++c) rgb[c] = row[3 * x + 2 - c] * 257u;
      break;
  }
}

void FillRow(const image::ImageBuffer& image, const std::uint8_t* alpha, int y, int bits, std::uint8_t* out) {
  const std::uint8_t* in = image.Scanline(y);
  const int channels = alpha ? 4 : 3;
  if (image.PixelFormat() == image::pf24RGB && bits == 8) {
    for (int x = 0; x < image.Width(); ++x, out += channels) {
      out[0] = in[3 * x + 2];
      out[1] = in[3 * x + 1];
      out[2] = in[3 * x];
      if (alpha) out[3] = alpha[x];
    }
    return;
  }
  // Two bytes a sample above 8 bits; 16-bit pictures rounded to 8 as well.
  const auto put = [bits](std::uint8_t* at, std::uint32_t value) {
    if (bits > 8) image::PutU16LE(at, Narrow(value, bits));
    else *at = std::uint8_t(Narrow(value, 8));
  };
  const int bytes = bits > 8 ? 2 : 1;
  std::uint32_t rgb[3];
  for (int x = 0; x < image.Width(); ++x, out += bytes * channels) {
    Rgb16(image, in, x, rgb);
    for (int c = 0; c < 3; ++c) put(out + bytes * c, rgb[c]);
    if (alpha) put(out + 3 * bytes, alpha[x] * 257u);
  }
}

// The picture as libheif's interleaved RGB or RGBA plane of `bits` bits a
// sample (two bytes each above 8).
PictureHandle MakePicture(const image::ImageBuffer& image, const image::ImageBuffer* alpha, int bits,
                          image::Progress& progress) {
  heif_image* created = nullptr;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  const heif_error error = heif_image_create(image.Width(), image.Height(), heif_colorspace_RGB, chroma, &created);
  PictureHandle picture(created);
  if (Failed(error, "cannot make the HEIF picture", progress)) return nullptr;
  if (Failed(heif_image_add_plane(picture.get(), heif_channel_interleaved, image.Width(), image.Height(), bits),
             "cannot make the HEIF picture", progress))
    return nullptr;
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < image.Height(); ++y)
    FillRow(image, alpha ? alpha->Scanline(y) : nullptr, y, bits, plane + std::size_t(stride) * std::size_t(y));
  return picture;
}

// x265's presets by speed 0 .. 9; "placebo" is left out: it refuses
// pictures smaller than its largest coding block.
constexpr const char* kHevcPresets[] = {"veryslow", "veryslow", "slower",   "slow",      "medium",
                                        "fast",     "faster",   "veryfast", "superfast", "ultrafast"};

EncoderHandle MakeEncoder(heif_context* context, heif_compression_format format, const image::IOParams& params,
                          image::Progress& progress) {
  heif_encoder* created = nullptr;
  const heif_error error = heif_context_get_encoder_for_format(context, format, &created);
  EncoderHandle encoder(created);
  if (Failed(error, "no HEIF encoder", progress)) return nullptr;
  if (params.HeifLossless) {
    // Lossless only with every chroma sample kept (and the colours left
    // in RGB, which the encoding options ask for).
    if (Failed(heif_encoder_set_lossless(encoder.get(), 1), "HEIF lossless setting", progress) ||
        Failed(heif_encoder_set_parameter_string(encoder.get(), "chroma", "444"), "HEIF lossless setting", progress))
      return nullptr;
  } else if (Failed(heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.HeifQuality, 0, 100)),
                    "HEIF quality setting", progress)) {
    return nullptr;
  }
  const int speed = std::clamp(params.HeifSpeed, 0, 9);
  const heif_error speedSet = format == heif_compression_AV1
                                  ? heif_encoder_set_parameter_integer(encoder.get(), "speed", speed)
                                  : heif_encoder_set_parameter_string(encoder.get(), "preset", kHevcPresets[speed]);
  if (Failed(speedSet, "HEIF speed setting", progress)) return nullptr;
  return encoder;
}

// The EXIF item holds the TIFF structure; libheif puts the offset before it.
std::vector<std::uint8_t> ExifTiff(const image::IOParams& params) {
  std::vector<std::uint8_t> payload = metadata::BuildExifPayload(params, false);
  constexpr std::size_t kPrefixBytes = 6;
  if (payload.size() <= kPrefixBytes) return {};
  payload.erase(payload.begin(), payload.begin() + kPrefixBytes);
  return payload;
}

bool AddMetadata(heif_context* context, heif_image_handle* handle, const image::IOParams& params,
                 image::Progress& progress) {
  if (params.ExifPresent) {
    const std::vector<std::uint8_t> tiff = ExifTiff(params);
    if (!tiff.empty() && Failed(heif_context_add_exif_metadata(context, handle, tiff.data(), int(tiff.size())),
                                "cannot add the EXIF block", progress))
      return false;
  }
  if (!params.XmpPacket.empty() &&
      Failed(heif_context_add_XMP_metadata(context, handle, params.XmpPacket.data(), int(params.XmpPacket.size())),
             "cannot add the XMP packet", progress))
    return false;
  return true;
}

struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

// A lossless file keeps its colours in RGB: the YCbCr matrix would round
// them. The colour box saying so goes beside an ICC profile.
struct EncodingOptions {
  EncodingOptionsHandle options;
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx;
};
EncodingOptions OptionsFor(const image::IOParams& params) {
  EncodingOptions made{EncodingOptionsHandle(heif_encoding_options_alloc()), nullptr};
  if (!made.options || !params.HeifLossless) return made;
  made.nclx.reset(heif_nclx_color_profile_alloc());
  if (!made.nclx) return {};
  made.nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  made.nclx->full_range_flag = 1;
  made.options->output_nclx_profile = made.nclx.get();
  made.options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  return made;
}

void Save(image::Stream& stream, image::ImageBuffer& image, const image::IOParams& params, image::Progress& progress,
          heif_compression_format format, const char* name) {
  progress.Report(0);
  if (heif_have_encoder_for_format(format) == 0) {
    progress.Fail(ErrorKind::Unsupported, std::string("writing ") + name + " needs an " +
                                              (format == heif_compression_AV1 ? "AV1" : "HEVC") +
                                              " encoder, and this libheif has none");
    return;
  }
  const int bits = DepthFor(image, params, format, progress);
  const bool deep = image.PixelFormat() == image::pfRGB48 || image.PixelFormat() == image::pf16g;
  if (image.PixelFormat() != image::pf24RGB && !deep) image.SetPixelFormat(image::pf24RGB);
  const image::ImageBuffer* alpha =
      image.HasAlphaChannel() && !image.AlphaChannelIfAny()->AllOpaque() ? image.AlphaChannelIfAny() : nullptr;
  const ContextHandle context(heif_context_alloc());
  if (!context) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the HEIF file");
    return;
  }
  const PictureHandle picture = MakePicture(image, alpha, bits, progress);
  if (!picture) return;
  if (!params.IccProfile.Empty()) {
    const auto icc = params.IccProfile.Bytes();
    if (Failed(heif_image_set_raw_color_profile(picture.get(), "prof", icc.data(), icc.size()),
               "cannot add the ICC profile", progress))
      return;
  }
  const EncoderHandle encoder = MakeEncoder(context.get(), format, params, progress);
  if (!encoder) return;
  const EncodingOptions options = OptionsFor(params);
  if (!options.options) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the HEIF file");
    return;
  }
  // The picture says it is RGB too, or libheif converts it to YCbCr first.
  if (options.nclx && Failed(heif_image_set_nclx_color_profile(picture.get(), options.nclx.get()),
                             "cannot set the HEIF colour box", progress))
    return;
  heif_image_handle* encoded = nullptr;
  const heif_error error =
      heif_context_encode_image(context.get(), picture.get(), encoder.get(), options.options.get(), &encoded);
  const ImageHandle handle(encoded);
  if (Failed(error, std::string("the ") + name + " encoder failed", progress)) return;
  if (!AddMetadata(context.get(), handle.get(), params, progress)) return;
  progress.Report(90);

  std::vector<std::uint8_t> bytes;
  heif_writer writer{1, CollectBytes};
  if (Failed(heif_context_write(context.get(), &writer, &bytes), std::string("cannot assemble the ") + name + " file",
             progress))
    return;
  if (!stream.WriteAll(bytes.data(), bytes.size())) {
    progress.Fail(ErrorKind::Io, "write error");
    return;
  }
  progress.Report(100);
}

}  // namespace

void SaveAvif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  Save(stream, image, params, progress, heif_compression_AV1, "AVIF");
}

void SaveHeic(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  Save(stream, image, params, progress, heif_compression_HEVC, "HEIC");
}

}  // namespace lumastamp::formats::heif
