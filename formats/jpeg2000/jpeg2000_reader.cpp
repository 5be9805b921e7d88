#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_layout.h"
#include "image/size_guard.h"

namespace lumastamp::formats::jpeg2000 {

using namespace detail;
using image::ErrorKind;

namespace {

enum class Model { Gray, Rgb, YCbCr };

// Which decoded components make the picture, and how to read them.
struct Layout {
  Model model = Model::Gray;
  std::array<int, 3> components = {0, 0, 0};
  int used = 1;
};

bool StartsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> signature) {
  return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

// The first colour components in order, skipping opacity ones.
std::vector<int> ColourComponents(const opj_image_t& image) {
  std::vector<int> result;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
    if (image.comps[i].alpha == 0) result.push_back(int(i));
  return result;
}

// OpenJPEG marks a CIELab colour box with an ICC buffer of length 0.
bool IsLab(const opj_image_t& image) { return image.icc_profile_buf != nullptr && image.icc_profile_len == 0; }

bool ChooseLayout(const opj_image_t& image, Layout& layout, image::Progress& progress) {
  const std::vector<int> colour = ColourComponents(image);
  Model model;
  switch (image.color_space) {
    case OPJ_CLRSPC_GRAY: model = Model::Gray; break;
    case OPJ_CLRSPC_SRGB: model = Model::Rgb; break;
    case OPJ_CLRSPC_SYCC: model = Model::YCbCr; break;
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED:
      if (IsLab(image)) {
        progress.Fail(ErrorKind::Unsupported, "JPEG 2000 in the CIELab colour space is not supported");
        return false;
      }
      // Code streams name no colour space: three components or more are colour.
      model = colour.size() >= 3 ? Model::Rgb : Model::Gray;
      break;
    default:
      progress.Fail(ErrorKind::Unsupported, "JPEG 2000 colour space " + std::to_string(int(image.color_space)) +
                                                " is not supported");
      return false;
  }
  layout.model = model;
  layout.used = model == Model::Gray ? 1 : 3;
  if (int(colour.size()) < layout.used) {
    progress.Fail(ErrorKind::Corrupt, "JPEG 2000 picture lacks the components its colour space needs");
    return false;
  }
  for (int i = 0; i < layout.used; ++i) layout.components[std::size_t(i)] = colour[std::size_t(i)];
  return true;
}

bool CheckComponents(const opj_image_t& image, const Layout& layout, bool decoded, image::Progress& progress) {
  for (int i = 0; i < layout.used; ++i) {
    const opj_image_comp_t& c = image.comps[layout.components[std::size_t(i)]];
    if (c.prec < 1 || c.prec > 32) {
      progress.Fail(ErrorKind::Corrupt, "JPEG 2000 component precision " + std::to_string(c.prec) + " is not 1..32");
      return false;
    }
    if (c.dx == 0 || c.dy == 0) {
      progress.Fail(ErrorKind::Corrupt, "JPEG 2000 component with a sampling step of 0");
      return false;
    }
    if (decoded && c.data == nullptr && c.w > 0 && c.h > 0) {
      progress.Fail(ErrorKind::Corrupt, "JPEG 2000 component was not decoded");
      return false;
    }
  }
  return true;
}

// Every component becomes 32-bit samples in memory: bound their total before decoding.
bool CheckDecodedSize(const opj_image_t& image, image::Progress& progress) {
  std::uint64_t samples = 0;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
    const auto size = image::CheckedMul(image.comps[i].w, image.comps[i].h);
    const auto total = size ? image::CheckedAdd(samples, *size) : std::nullopt;
    if (!total || *total > 4 * image::MaxPixels()) {
      progress.Fail(ErrorKind::TooLarge, "JPEG 2000 components hold too many samples");
      return false;
    }
    samples = *total;
  }
  return true;
}

// The top 8 bits of a sample of `prec` bits, signed samples offset to unsigned.
struct Scale {
  explicit Scale(const opj_image_comp_t& c)
      : prec(c.prec), offset(c.sgnd ? std::uint32_t(1) << (c.prec - 1) : 0),
        max(c.prec >= 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << c.prec) - 1) {}

  std::uint8_t operator()(OPJ_INT32 sample) const {
    std::int64_t v = std::int64_t(sample) + offset;
    v = std::clamp<std::int64_t>(v, 0, max);
    const std::uint32_t u = std::uint32_t(v);
    return std::uint8_t(prec >= 8 ? u >> (prec - 8) : u << (8 - prec));
  }

  OPJ_UINT32 prec;
  std::uint32_t offset;
  std::uint32_t max;
};

// Picture position to component position, -1 outside the component.
std::vector<int> CoordinateMap(int count, OPJ_UINT32 origin, OPJ_UINT32 step, OPJ_UINT32 componentOrigin,
                               OPJ_UINT32 componentSize) {
  std::vector<int> map(static_cast<std::size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    const std::int64_t cell = (std::int64_t(origin) + i) / step - std::int64_t(componentOrigin);
    map[std::size_t(i)] = cell >= 0 && cell < std::int64_t(componentSize) ? int(cell) : -1;
  }
  return map;
}

// Rounded 256-entry tables of the YCbCr to RGB factors.
struct YccTables {
  YccTables() {
    for (int i = 0; i < 256; ++i) {
      const double d = i - 128;
      crRed[std::size_t(i)] = int(std::nearbyint(1.402 * d));
      cbGreen[std::size_t(i)] = int(std::nearbyint(-0.344136 * d));
      crGreen[std::size_t(i)] = int(std::nearbyint(-0.714136 * d));
      cbBlue[std::size_t(i)] = int(std::nearbyint(1.772 * d));
    }
  }
  std::array<int, 256> crRed, cbGreen, crGreen, cbBlue;
};

std::uint8_t Clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

class PixelMapper {
 public:
  PixelMapper(const opj_image_t& image, const Layout& layout, int width, int height) : layout_(layout) {
    for (int i = 0; i < layout.used; ++i) {
      const opj_image_comp_t& c = image.comps[layout.components[std::size_t(i)]];
      components_[std::size_t(i)] = &c;
      scales_.emplace_back(c);
      columns_[std::size_t(i)] = CoordinateMap(width, image.x0, c.dx, c.x0, c.w);
      rows_[std::size_t(i)] = CoordinateMap(height, image.y0, c.dy, c.y0, c.h);
    }
  }

  void FillRow(int y, image::ImageBuffer& picture) const {
    std::uint8_t* out = picture.Scanline(y);
    const int width = picture.Width();
    if (picture.PixelFormat() == image::pf1g) {
      std::fill_n(out, std::size_t(picture.RowSize()), std::uint8_t(0));
      for (int x = 0; x < width; ++x)
        if (Value(0, x, y) != 0) out[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
      return;
    }
    for (int x = 0; x < width; ++x, out += 3) {
      switch (layout_.model) {
        case Model::Gray: out[0] = out[1] = out[2] = Value(0, x, y); break;
        case Model::Rgb:
          out[2] = Value(0, x, y);
          out[1] = Value(1, x, y);
          out[0] = Value(2, x, y);
          break;
        case Model::YCbCr: {
          const int luma = Value(0, x, y), cb = Value(1, x, y), cr = Value(2, x, y);
          out[2] = Clamp8(luma + ycc_.crRed[std::size_t(cr)]);
          out[1] = Clamp8(luma + ycc_.cbGreen[std::size_t(cb)] + ycc_.crGreen[std::size_t(cr)]);
          out[0] = Clamp8(luma + ycc_.cbBlue[std::size_t(cb)]);
          break;
        }
      }
    }
  }

 private:
  std::uint8_t Value(int i, int x, int y) const {
    const std::size_t k = std::size_t(i);
    const int column = columns_[k][std::size_t(x)];
    const int row = rows_[k][std::size_t(y)];
    if (column < 0 || row < 0) return 0;
    const opj_image_comp_t& c = *components_[k];
    return scales_[k](c.data[std::size_t(row) * c.w + std::size_t(column)]);
  }

  const Layout& layout_;
  std::array<const opj_image_comp_t*, 3> components_ = {};
  std::vector<Scale> scales_;
  std::array<std::vector<int>, 3> columns_, rows_;
  YccTables ycc_;
};

void StoreParams(const opj_image_t& image, const Layout& layout, image::IOParams& params) {
  const int width = int(image.x1 - image.x0), height = int(image.y1 - image.y0);
  params.BitsPerSample = int(image.comps[layout.components[0]].prec);
  params.SamplesPerPixel = layout.used;
  params.SetDpiX(image::kDefaultDpi);
  params.SetDpiY(image::kDefaultDpi);
  params.ColorMap.clear();
  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
}

std::string LibraryReason(const Messages& messages) {
  return messages.error.empty() ? std::string("damaged data") : messages.error;
}

// The library's decoder over one of our streams, with its main header read.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool Open(image::Stream& stream, image::Progress& progress);
  bool Decode(image::Stream& stream, image::Progress& progress);
  opj_image_t& Image() const { return *image_; }

 private:
  Messages messages_;
  CodecPtr codec_;
  StreamPtr input_;
  ImagePtr image_;
};

bool Decoder::Open(image::Stream& stream, image::Progress& progress) {
  std::uint8_t head[sizeof kJp2Signature] = {};
  const std::int64_t start = stream.Position();
  const std::size_t got = stream.Read(head, sizeof head);
  stream.Seek(start);
  const std::span<const std::uint8_t> bytes(head, got);
  // The format is named to the library: its guessing would hand other
  // content to decoders this program does not need.
  OPJ_CODEC_FORMAT format;
  if (StartsWith(bytes, kJp2Signature)) {
    format = OPJ_CODEC_JP2;
  } else if (StartsWith(bytes, kJ2kSignature)) {
    format = OPJ_CODEC_J2K;
  } else {
    progress.Fail(ErrorKind::Corrupt, "not a JPEG 2000 file (no JP2 or code stream signature)");
    return false;
  }
  codec_.reset(opj_create_decompress(format));
  input_ = MakeStream(stream, true);
  if (!codec_ || !input_) {
    progress.Fail(ErrorKind::TooLarge, "cannot create the JPEG 2000 decoder");
    return false;
  }
  SetHandlers(codec_.get(), messages_);
  opj_dparameters_t settings;
  opj_set_default_decoder_parameters(&settings);
  if (!opj_setup_decoder(codec_.get(), &settings)) {
    progress.Fail(ErrorKind::Unsupported, "JPEG 2000 decoder: " + LibraryReason(messages_));
    return false;
  }
  UseThreads(codec_.get());
  opj_image_t* header = nullptr;
  const bool headerRead = opj_read_header(input_.get(), codec_.get(), &header);
  image_.reset(header);
  if (!headerRead || !image_) {
    progress.Fail(ErrorKind::Corrupt, "JPEG 2000 header: " + LibraryReason(messages_));
    return false;
  }
  if (image_->numcomps == 0 || image_->x1 <= image_->x0 || image_->y1 <= image_->y0) {
    progress.Fail(ErrorKind::Corrupt, "JPEG 2000 header describes an empty picture");
    return false;
  }
  return image::CheckPictureSize(std::int64_t(image_->x1) - image_->x0, std::int64_t(image_->y1) - image_->y0,
                                 progress) &&
         CheckDecodedSize(*image_, progress);
}

bool Decoder::Decode(image::Stream& stream, image::Progress& progress) {
  if (opj_decode(codec_.get(), input_.get(), image_.get()) && opj_end_decompress(codec_.get(), input_.get()))
    return true;
  progress.Fail(stream.Remaining() == 0 ? ErrorKind::Truncated : ErrorKind::Corrupt,
                "JPEG 2000 data: " + LibraryReason(messages_));
  return false;
}

}  // namespace

void ReadJpeg2000(image::Stream& stream, image::ImageBuffer& picture, image::IOParams& params,
                  image::Progress& progress, bool paramsOnly) {
  Decoder decoder;
  if (!decoder.Open(stream, progress)) return;
  opj_image_t* decoded = &decoder.Image();
  Layout layout;
  if (!ChooseLayout(*decoded, layout, progress) || !CheckComponents(*decoded, layout, false, progress)) return;
  StoreParams(*decoded, layout, params);
  if (paramsOnly) return;

  if (!decoder.Decode(stream, progress)) return;
  // A JP2 palette or channel definition changes the components while decoding.
  if (!ChooseLayout(*decoded, layout, progress) || !CheckComponents(*decoded, layout, true, progress)) return;
  StoreParams(*decoded, layout, params);

  const int width = params.Width, height = params.Height;
  const bool bilevel = params.BitsPerSample == 1 && params.SamplesPerPixel == 1;
  if (!picture.Allocate(width, height, bilevel ? image::pf1g : image::pf24RGB)) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory for a " + std::to_string(width) + " x " +
                                           std::to_string(height) + " picture");
    return;
  }
  const PixelMapper mapper(*decoded, layout, width, height);
  progress.perRow = 100.0 / height;
  progress.lastPercent = -1;
  for (int y = 0; y < height; ++y) {
    mapper.FillRow(y, picture);
    progress.ReportRow(y);
    if (progress.Aborting()) return;
  }
}

void DecodeJpeg2000Samples(image::Stream& stream, Jpeg2000Samples& out, image::Progress& progress) {
  Decoder decoder;
  if (!decoder.Open(stream, progress) || !decoder.Decode(stream, progress)) return;
  const opj_image_t& decoded = decoder.Image();
  const OPJ_UINT32 width = decoded.x1 - decoded.x0;
  const OPJ_UINT32 height = decoded.y1 - decoded.y0;
  const opj_image_comp_t& first = decoded.comps[0];
  // Containers describe one sample grid for every component: anything
  // subsampled or of mixed precision is not what they declared.
  for (OPJ_UINT32 i = 0; i < decoded.numcomps; ++i) {
    const opj_image_comp_t& c = decoded.comps[i];
    if (c.w != width || c.h != height || c.dx != 1 || c.dy != 1 || c.data == nullptr) {
      progress.Fail(ErrorKind::Unsupported, "JPEG 2000 component " + std::to_string(i) +
                                                " does not cover the picture sample for sample");
      return;
    }
    if (c.prec < 1 || c.prec > 16 || c.prec != first.prec || c.sgnd != first.sgnd) {
      progress.Fail(ErrorKind::Unsupported, "JPEG 2000 component precision " + std::to_string(c.prec) +
                                                (c.sgnd ? " (signed)" : "") + " is not 1..16 bits like the first");
      return;
    }
  }
  out.width = int(width);
  out.height = int(height);
  out.components = int(decoded.numcomps);
  out.precision = int(first.prec);
  out.isSigned = first.sgnd != 0;
  const std::size_t pixels = std::size_t(width) * height;
  out.samples.resize(pixels * decoded.numcomps);
  for (std::size_t c = 0; c < decoded.numcomps; ++c) {
    const OPJ_INT32* data = decoded.comps[c].data;
    for (std::size_t i = 0; i < pixels; ++i) out.samples[i * decoded.numcomps + c] = data[i];
  }
}

void LoadJpeg2000(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                  image::Progress& progress, const image::ReadOptions& options) {
  ReadJpeg2000(stream, image, params, progress, options.paramsOnly);
}

bool IsJp2(std::span<const std::uint8_t> head, std::int64_t) { return StartsWith(head, kJp2Signature); }

bool IsJ2k(std::span<const std::uint8_t> head, std::int64_t) { return StartsWith(head, kJ2kSignature); }

}  // namespace lumastamp::formats::jpeg2000
