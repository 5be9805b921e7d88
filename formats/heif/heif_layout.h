// The file-type box that tells AVIF from HEIC before libheif is asked, and
// the small RAII wrappers every libheif object lives in.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image/progress.h"

namespace lumastamp::formats::heif::detail {

// Box size (32 bits), "ftyp", major brand, minor version, compatible brands.
inline constexpr std::size_t kOffBoxType = 4;
inline constexpr std::size_t kOffMajorBrand = 8;
inline constexpr std::size_t kOffCompatibleBrands = 16;
inline constexpr std::size_t kMinFtypBytes = 16;

enum class Family { None, Avif, Heic };

// The coding family the file-type box names: its major brand first, then
// the compatible brands for files that only say "mif1".
Family FamilyOf(std::span<const std::uint8_t> head);

// An AV1 or HEVC frame of uniform colour costs a few bits per 64 x 64 block
// under arithmetic coding: 16 KiB of RGBA per bit. Real photographs are
// thousands of times less dense.
inline constexpr std::uint64_t kHeifMaxRatio = 64ull * 64 * 4 * 8;

struct ContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct DecodingOptionsDeleter {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct EncodingOptionsDeleter {
  void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
using ContextHandle = std::unique_ptr<heif_context, ContextDeleter>;
using ImageHandle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using PictureHandle = std::unique_ptr<heif_image, ImageDeleter>;
using EncoderHandle = std::unique_ptr<heif_encoder, EncoderDeleter>;
using DecodingOptionsHandle = std::unique_ptr<heif_decoding_options, DecodingOptionsDeleter>;
using EncodingOptionsHandle = std::unique_ptr<heif_encoding_options, EncodingOptionsDeleter>;

// Records a libheif failure with the kind that fits it; false when `error`
// is one.
bool Failed(const heif_error& error, const std::string& what, image::Progress& progress);

}  // namespace lumastamp::formats::heif::detail
