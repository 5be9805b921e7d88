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

// The picture as libheif's interleaved RGB or RGBA plane.
PictureHandle MakePicture(const image::ImageBuffer& image, const image::ImageBuffer* alpha, image::Progress& progress) {
  heif_image* created = nullptr;
  const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  const heif_error error = heif_image_create(image.Width(), image.Height(), heif_colorspace_RGB, chroma, &created);
  PictureHandle picture(created);
  if (Failed(error, "cannot make the HEIF picture", progress)) return nullptr;
  if (Failed(heif_image_add_plane(picture.get(), heif_channel_interleaved, image.Width(), image.Height(), 8),
             "cannot make the HEIF picture", progress))
    return nullptr;
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < image.Height(); ++y) {
    const std::uint8_t* in = image.Scanline(y);
    const std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    std::uint8_t* out = plane + std::size_t(stride) * std::size_t(y);
    for (int x = 0; x < image.Width(); ++x, in += 3, out += channels) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      if (a) out[3] = a[x];
    }
  }
  return picture;
}

EncoderHandle MakeEncoder(heif_context* context, heif_compression_format format, const image::IOParams& params,
                          image::Progress& progress) {
  heif_encoder* created = nullptr;
  const heif_error error = heif_context_get_encoder_for_format(context, format, &created);
  EncoderHandle encoder(created);
  if (Failed(error, "no HEIF encoder", progress)) return nullptr;
  if (params.HeifLossless) {
    if (Failed(heif_encoder_set_lossless(encoder.get(), 1), "HEIF lossless setting", progress)) return nullptr;
  } else if (Failed(heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.HeifQuality, 0, 100)),
                    "HEIF quality setting", progress)) {
    return nullptr;
  }
  // Only the AV1 encoder has a speed; the HEVC one keeps its preset.
  if (format == heif_compression_AV1 &&
      Failed(heif_encoder_set_parameter_integer(encoder.get(), "speed", std::clamp(params.HeifSpeed, 0, 9)),
             "AVIF speed setting", progress))
    return nullptr;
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

void Save(image::Stream& stream, image::ImageBuffer& image, const image::IOParams& params, image::Progress& progress,
          heif_compression_format format, const char* name) {
  progress.Report(0);
  if (heif_have_encoder_for_format(format) == 0) {
    progress.Fail(ErrorKind::Unsupported, std::string("writing ") + name + " needs an " +
                                              (format == heif_compression_AV1 ? "AV1" : "HEVC") +
                                              " encoder, and this libheif has none");
    return;
  }
  if (image.PixelFormat() != image::pf24RGB) image.SetPixelFormat(image::pf24RGB);
  const image::ImageBuffer* alpha =
      image.HasAlphaChannel() && !image.AlphaChannelIfAny()->AllOpaque() ? image.AlphaChannelIfAny() : nullptr;
  const ContextHandle context(heif_context_alloc());
  if (!context) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the HEIF file");
    return;
  }
  const PictureHandle picture = MakePicture(image, alpha, progress);
  if (!picture) return;
  if (!params.IccProfile.Empty()) {
    const auto icc = params.IccProfile.Bytes();
    if (Failed(heif_image_set_raw_color_profile(picture.get(), "prof", icc.data(), icc.size()),
               "cannot add the ICC profile", progress))
      return;
  }
  const EncoderHandle encoder = MakeEncoder(context.get(), format, params, progress);
  if (!encoder) return;
  heif_image_handle* encoded = nullptr;
  const heif_error error = heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, &encoded);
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
