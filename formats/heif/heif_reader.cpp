#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "formats/metadata/exif_block.h"
#include "formats/heif/heif.h"
#include "formats/heif/heif_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::heif {

using namespace detail;
using image::ErrorKind;

namespace {

// Files with every picture in them are read whole; the largest we take is
// what a 32-bit box size can describe many times over.
constexpr std::int64_t kMaxFileBytes = std::int64_t(1) << 34;
constexpr image::WholeFileLimits kWholeFile{"HEIF", "file-type box", std::int64_t(kMinFtypBytes), kMaxFileBytes};

// The family the file names must have a decoder here.
bool CheckDecoder(std::span<const std::uint8_t> bytes, image::Progress& progress) {
  const Family family = FamilyOf(bytes);
  if (family == Family::None) {
    progress.Fail(ErrorKind::Corrupt, "not an AVIF or HEIC file (no known brand in the file-type box)");
    return false;
  }
  if (family == Family::Avif ? !CanReadAvif() : !CanReadHeic()) {
    progress.Fail(ErrorKind::Unsupported, std::string("this libheif has no ") +
                                              (family == Family::Avif ? "AV1" : "HEVC") + " decoder");
    return false;
  }
  return true;
}

// libheif names a file cut short by the first box it then misses; the
// top-level boxes say where the cut is.
bool CheckTopLevelBoxes(std::span<const std::uint8_t> bytes, image::Progress& progress) {
  std::uint64_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = image::GetU32BE(bytes.data() + at);
    const std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (size == 1) {
      if (at + 16 > bytes.size()) break;
      size = (std::uint64_t(image::GetU32BE(bytes.data() + at + 8)) << 32) | image::GetU32BE(bytes.data() + at + 12);
    } else if (size == 0) {
      return true;  // the last box runs to the end of the file
    }
    if (size < 8) {
      progress.Fail(ErrorKind::Corrupt, "HEIF box '" + type + "' has an impossible size of " + std::to_string(size));
      return false;
    }
    if (size > bytes.size() - at) {
      progress.Fail(ErrorKind::Truncated, "HEIF file ends early: box '" + type + "' of " + std::to_string(size) +
                                              " bytes runs past its end");
      return false;
    }
    at += size;
  }
  if (at != bytes.size()) {
    progress.Fail(ErrorKind::Truncated, "HEIF file ends inside a box header");
    return false;
  }
  return true;
}

constexpr std::uint64_t kTileSide = 512;

// The library refuses any picture of the file (the primary one, its tiles,
// its alpha and depth pictures, thumbnails) with a side above `side`.
void SetLimits(heif_context* context, std::uint64_t side) {
  heif_context_set_maximum_image_size_limit(context, int(std::min<std::uint64_t>(side, INT_MAX)));
  heif_context_set_max_decoding_threads(context, 0);
}

// The file opened with every picture in it held to `side`, and its primary
// picture; none after a failure, which `progress` has.
struct OpenFile {
  ContextHandle context;
  ImageHandle primary;
};
std::optional<OpenFile> Open(const std::vector<std::uint8_t>& bytes, std::uint64_t side, image::Progress& progress) {
  OpenFile file{ContextHandle(heif_context_alloc()), nullptr};
  if (!file.context) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to open the HEIF file");
    return std::nullopt;
  }
  SetLimits(file.context.get(), side);
  if (Failed(heif_context_read_from_memory_without_copy(file.context.get(), bytes.data(), bytes.size(), nullptr),
             "HEIF file structure is damaged", progress))
    return std::nullopt;
  heif_image_handle* primary = nullptr;
  const heif_error found = heif_context_get_primary_image_handle(file.context.get(), &primary);
  file.primary.reset(primary);
  if (Failed(found, "HEIF file has no usable primary picture", progress)) return std::nullopt;
  return file;
}

std::vector<std::uint8_t> MetadataBlock(heif_image_handle* handle, heif_item_id id, image::Progress& progress,
                                        const char* what) {
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (!image::CheckMetadataSize(size, progress, what)) return {};
  std::vector<std::uint8_t> bytes(size);
  if (Failed(heif_image_handle_get_metadata(handle, id, bytes.data()), what, progress)) return {};
  return bytes;
}

// An Exif item starts with the distance from its fifth byte to the TIFF
// header; the parser wants the JPEG segment's prefix in front of that.
void TakeExif(std::span<const std::uint8_t> item, image::IOParams& params) {
  if (item.size() < 4) return;
  const std::uint64_t skip = 4 + std::uint64_t(image::GetU32BE(item.data()));
  if (skip >= item.size()) return;
  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  const std::span<const std::uint8_t> tiff = item.subspan(std::size_t(skip));
  if (tiff.size() >= 6 && std::memcmp(tiff.data(), "Exif\0\0", 6) == 0)
    payload.assign(tiff.begin(), tiff.end());
  else
    payload.insert(payload.end(), tiff.begin(), tiff.end());
  if (!metadata::ParseExifPayload(payload, params)) return;
  // The pixels come out already turned by the file's own transforms; an
  // orientation kept from the EXIF block would turn them a second time.
  params.ExifOrientation = 1;
  params.TiffOrientation = 1;
}

bool TakeMetadata(heif_image_handle* handle, image::IOParams& params, image::Progress& progress) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  if (!image::CheckFrameCount(std::uint64_t(std::max(count, 0)), progress, "HEIF metadata blocks")) return false;
  std::vector<heif_item_id> ids(std::size_t(std::max(count, 0)));
  heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (const heif_item_id id : ids) {
    const std::string type = heif_image_handle_get_metadata_type(handle, id);
    const char* content = heif_image_handle_get_metadata_content_type(handle, id);
    if (type == "Exif") {
      const std::vector<std::uint8_t> item = MetadataBlock(handle, id, progress, "HEIF EXIF block");
      if (progress.Aborting()) return false;
      TakeExif(item, params);
    } else if (type == "mime" && content && std::strcmp(content, "application/rdf+xml") == 0) {
      const std::vector<std::uint8_t> item = MetadataBlock(handle, id, progress, "HEIF XMP packet");
      if (progress.Aborting()) return false;
      params.XmpPacket.assign(item.begin(), item.end());
    }
  }
  const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    if (!image::CheckMetadataSize(iccSize, progress, "HEIF ICC profile")) return false;
    std::vector<std::uint8_t> icc(iccSize);
    if (Failed(heif_image_handle_get_raw_color_profile(handle, icc.data()), "HEIF ICC profile", progress)) return false;
    params.IccProfile.Assign(std::move(icc));
  }
  return true;
}

void FillParams(heif_image_handle* handle, image::IOParams& params) {
  params.Width = params.OriginalWidth = heif_image_handle_get_width(handle);
  params.Height = params.OriginalHeight = heif_image_handle_get_height(handle);
  params.BitsPerSample = std::max(8, heif_image_handle_get_luma_bits_per_pixel(handle));
  params.SamplesPerPixel = heif_image_handle_has_alpha_channel(handle) ? 4 : 3;
  params.ColorMap.clear();
  params.SetImageCount(1);
}

struct Layout {
  bool deep = false;   // pfRGB48 rows from 16-bit little-endian samples
  bool alpha = false;
  bool premultiplied = false;
  int bits = 8;        // of the decoded samples
};

heif_chroma ChromaFor(const Layout& layout) {
  if (layout.deep) return layout.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
  return layout.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
}

// Samples of `bits` bits scaled to the full 16-bit range.
std::uint16_t Widen(std::uint16_t value, int bits) {
  const std::uint32_t max = (1u << bits) - 1u;
  return std::uint16_t((std::uint32_t(std::min<std::uint32_t>(value, max)) * 65535u + max / 2) / max);
}

// A colour sample multiplied by its alpha divided out again, rounded; the
// colour of a fully transparent pixel stays black.
std::uint32_t Unpremultiply(std::uint32_t value, std::uint32_t alpha, std::uint32_t max) {
  if (alpha == 0) return 0;
  return std::min(max, (value * max + alpha / 2) / alpha);
}

void StoreRows(const std::uint8_t* plane, int stride, const Layout& layout, image::ImageBuffer& image,
               image::ImageBuffer* alpha) {
  const int channels = layout.alpha ? 4 : 3;
  const bool divide = layout.alpha && layout.premultiplied;
  for (int y = 0; y < image.Height(); ++y) {
    const std::uint8_t* in = plane + std::size_t(stride) * std::size_t(y);
    std::uint8_t* out = image.Scanline(y);
    std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int x = 0; x < image.Width(); ++x) {
      if (layout.deep) {
        const std::uint8_t* p = in + std::size_t(x) * std::size_t(channels) * 2;
        const std::uint32_t max = (1u << layout.bits) - 1u;
        const std::uint32_t opacity = layout.alpha ? std::min<std::uint32_t>(image::GetU16LE(p + 6), max) : max;
        for (int c = 0; c < 3; ++c) {
          std::uint32_t v = std::min<std::uint32_t>(image::GetU16LE(p + 2 * c), max);
          if (divide) v = Unpremultiply(v, opacity, max);
          image::PutU16LE(out + 6 * x + 2 * c, Widen(std::uint16_t(v), layout.bits));
        }
        if (a) a[x] = std::uint8_t(Widen(std::uint16_t(opacity), layout.bits) >> 8);
      } else {
        const std::uint8_t* p = in + std::size_t(x) * std::size_t(channels);
        for (int c = 0; c < 3; ++c) out[3 * x + 2 - c] = divide ? std::uint8_t(Unpremultiply(p[c], p[3], 255)) : p[c];
        if (a) a[x] = p[3];
      }
    }
  }
}

bool Decode(heif_image_handle* handle, Layout layout, image::ImageBuffer& image, image::Progress& progress) {
  const DecodingOptionsHandle options(heif_decoding_options_alloc());
  if (!options) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to decode the HEIF picture");
    return false;
  }
  options->convert_hdr_to_8bit = layout.deep ? 0 : 1;
  heif_image* decoded = nullptr;
  const heif_error error = heif_decode_image(handle, &decoded, heif_colorspace_RGB, ChromaFor(layout), options.get());
  const PictureHandle picture(decoded);
  if (Failed(error, "HEIF picture cannot be decoded", progress)) return false;
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(picture.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(picture.get(), heif_channel_interleaved);
  const std::int64_t rowBytes = std::int64_t(width) * (layout.alpha ? 4 : 3) * (layout.deep ? 2 : 1);
  if (layout.deep) layout.bits = std::clamp(heif_image_get_bits_per_pixel_range(picture.get(), heif_channel_interleaved), 9, 16);
  if (!plane || width <= 0 || height <= 0 || stride < rowBytes) {
    progress.Fail(ErrorKind::Corrupt, "HEIF decoder gave no usable picture");
    return false;
  }
  if (!image.Allocate(width, height, layout.deep ? image::pfRGB48 : image::pf24RGB)) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels");
    return false;
  }
  auto alpha = layout.alpha ? std::make_unique<image::ImageBuffer>(width, height, image::pf8g) : nullptr;
  if (alpha && alpha->IsEmpty()) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate the picture's transparency");
    return false;
  }
  StoreRows(plane, stride, layout, image, alpha.get());
  if (alpha && !alpha->CheckAllOpaque()) image.SetAlphaChannel(std::move(alpha));
  return true;
}

}  // namespace

void LoadHeif(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options) {
  progress.Report(0);
  std::vector<std::uint8_t> bytes;
  if (!image::ReadWholeFile(stream, bytes, progress, kWholeFile) || !CheckDecoder(bytes, progress) ||
      !CheckTopLevelBoxes(bytes, progress))
    return;
  // Any side the pixel budget allows, to learn the primary picture's size.
  const std::optional<OpenFile> header = Open(bytes, image::MaxPixels(), progress);
  if (!header) return;
  FillParams(header->primary.get(), params);
  if (!image::CheckPictureSize(params.Width, params.Height, progress) ||
      !TakeMetadata(header->primary.get(), params, progress) || options.paramsOnly)
    return;
  // Tiles, alpha and depth pictures are no larger than the picture they
  // belong to, but for the coding's padding (blocks of up to 128 pixels;
  // tiles of 512): opened again held to its side, rounded up to that, a
  // file cannot make the decoder allocate for a larger picture, be it an
  // alpha picture or the frame its coded parameters claim.
  const std::uint64_t pictureSide = std::uint64_t(std::max({heif_image_handle_get_ispe_width(header->primary.get()),
                                                            heif_image_handle_get_ispe_height(header->primary.get()),
                                                            params.Width, params.Height, 1}));
  const std::uint64_t side = (pictureSide + kTileSide - 1) / kTileSide * kTileSide;
  const std::optional<OpenFile> file = Open(bytes, side, progress);
  if (!file) return;
  const ImageHandle& handle = file->primary;
  Layout layout;
  layout.alpha = params.SamplesPerPixel == 4;
  layout.bits = params.BitsPerSample;
  layout.premultiplied = heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  layout.deep = params.BitsPerSample > 8 && (params.NativePixelFormat || params.Keep16Bits);
  const std::uint64_t decodedBytes =
      std::uint64_t(params.Width) * std::uint64_t(params.Height) * (layout.alpha ? 4u : 3u) * (layout.deep ? 2u : 1u);
  if (!image::CheckExpansion(decodedBytes, bytes.size(), kHeifMaxRatio, progress, "HEIF")) return;
  if (Decode(handle.get(), layout, image, progress)) progress.Report(100);
}

}  // namespace lumastamp::formats::heif
