/*
 * Decodes JPEG 2000 through OpenJPEG, either into pictures (1-bit, 8-bit blue-green-red, or 16-bit
 * grey or RGB) or into raw interleaved samples for deeper containers. Decoder picks the codec from
 * the signature, reads the main header and bounds the sizes before any data is decoded.
 * ReadJpeg2000 reads CIELab parameters from the file's colour box first, chooses a Layout from the
 * colour space and opacity flags, stores the record, decodes, and chooses the layout again.
 * PixelMapper then fills the picture row by row, mapping each picture position to each component's
 * own subsampled grid. DecodeJpeg2000Samples skips layouts entirely and copies full-size
 * components unchanged.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_layout.h"
#include "image/colour.h"
#include "image/size_guard.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg2000 {

using namespace detail;
using image::ErrorKind;

namespace {

// Decides how FillRow turns the component values into blue-green-red.
enum class Model { Gray, Rgb, YCbCr, Cmyk, Lab };

// Which decoded components make the picture, and how to read them.
struct Layout {
  Model model = Model::Gray;
  // Indices into image.comps of the colour components; only the first `used` entries are
  // meaningful.
  std::array<int, 4> components = {0, 0, 0, 0};
  int used = 1;              // colour components
  // -1 when the picture has no opacity component.
  int opacity = -1;          // the component that becomes the alpha channel
  // Set when the opacity flag is 2, and FillRow then divides the colours back by the opacity.
  bool premultiplied = false;
};

// Rgb, YCbCr and Lab each take three components.
int ColourComponentsOf(Model model) {
  switch (model) {
    case Model::Gray: return 1;
    case Model::Cmyk: return 4;
    default: return 3;
  }
}

bool StartsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> signature) {
  return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

// The first colour components in order, skipping opacity ones.
std::vector<int> ColourComponents(const opj_image_t& image) {
  // Components flagged as opacity are skipped. For example, flags [0,0,0,1] give {0,1,2}.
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
    case OPJ_CLRSPC_CMYK: model = Model::Cmyk; break;
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED:
      if (IsLab(image)) {
        model = Model::Lab;
        break;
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
  layout.used = ColourComponentsOf(model);
  // For example, a CMYK colour space with only three colour components fails here.
  if (int(colour.size()) < layout.used) {
    progress.Fail(ErrorKind::Corrupt, "JPEG 2000 picture lacks the components its colour space needs");
    return false;
  }
  for (int i = 0; i < layout.used; ++i) layout.components[std::size_t(i)] = colour[std::size_t(i)];
  layout.opacity = -1;
  layout.premultiplied = false;
  // Only the first flagged opacity component is used; any later ones are ignored.
  for (OPJ_UINT32 i = 0; i < image.numcomps && layout.opacity < 0; ++i)
    if (image.comps[i].alpha != 0) {
      layout.opacity = int(i);
      layout.premultiplied = image.comps[i].alpha == 2;
    }
  // Without a channel definition, one component beyond grey or RGB is
  // opacity, as other readers take it.
  if (layout.opacity < 0 && (model == Model::Gray || model == Model::Rgb) &&
      int(colour.size()) == layout.used + 1)
    layout.opacity = colour[std::size_t(layout.used)];
  return true;
}

// The components read, colour and opacity.
std::vector<int> UsedComponents(const Layout& layout) {
  // Colour first, then opacity. Sample and Value use this same order, so the opacity is read at
  // index `used`.
  std::vector<int> used(layout.components.begin(), layout.components.begin() + layout.used);
  if (layout.opacity >= 0) used.push_back(layout.opacity);
  return used;
}

// Before decoding (`decoded` false) only header fields are checked; afterwards a non-empty
// component must also have data.
bool CheckComponents(const opj_image_t& image, const Layout& layout, bool decoded, image::Progress& progress) {
  for (const int index : UsedComponents(layout)) {
    const opj_image_comp_t& c = image.comps[index];
    // Scale shifts by prec - 8 and prec - 1, so a precision of 0 would make those shift counts
    // negative.
    if (c.prec < 1 || c.prec > 32) {
      progress.Fail(ErrorKind::Corrupt, "JPEG 2000 component precision " + std::to_string(c.prec) + " is not 1..32");
      return false;
    }
    // The step is a divisor in CoordinateMap.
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
  // Counts every component, not only the ones read, against 4 × MaxPixels. A multiplication or sum
  // that overflows fails the same way.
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
  // A signed sample is shifted up by half its range, so an 8-bit signed -128 becomes 0. `max` is
  // all ones, and 32 bits is a special case because shifting 1 by 32 is undefined.
  explicit Scale(const opj_image_comp_t& c)
      : prec(c.prec), offset(c.sgnd ? std::uint32_t(1) << (c.prec - 1) : 0),
        max(c.prec >= 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << c.prec) - 1) {}

  // To 16 bits, the top bits repeated below so that the full scale stays full.
  std::uint16_t Wide(OPJ_INT32 sample) const {
    std::int64_t v = std::int64_t(sample) + offset;
    const std::uint32_t u = std::uint32_t(std::clamp<std::int64_t>(v, 0, max));
    // Sixteen bits or more keep only the top 16.
    if (prec >= 16) return std::uint16_t(u >> (prec - 16));
    // For a 12-bit sample of 0xFFF: 0xFFF << 4 | 0xFFF >> 8 = 0xFFF0 | 0xF = 0xFFFF.
    return std::uint16_t(u << (16 - prec) | u >> (2 * prec - 16));
  }

  std::uint8_t operator()(OPJ_INT32 sample) const {
    std::int64_t v = std::int64_t(sample) + offset;
    v = std::clamp<std::int64_t>(v, 0, max);
    const std::uint32_t u = std::uint32_t(v);
    // Values above 8 bits keep their top 8 and smaller ones are shifted up: 12-bit 4095 gives 255,
    // and 1-bit 1 gives 128.
    return std::uint8_t(prec >= 8 ? u >> (prec - 8) : u << (8 - prec));
  }

  OPJ_UINT32 prec;
  std::uint32_t offset;
  std::uint32_t max;
};

// Picture position to component position, -1 outside the component.
std::vector<int> CoordinateMap(int count, OPJ_UINT32 origin, OPJ_UINT32 step, OPJ_UINT32 componentOrigin,
                               OPJ_UINT32 componentSize) {
  // Built once per axis, so each pixel costs only a table lookup for each component.
  std::vector<int> map(static_cast<std::size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    // For example, with origin 10, step 2 and component origin 5, position 0 lands in cell 10 / 2
    // - 5 = 0. Cells outside 0..componentSize-1 become -1.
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
      // Tables are indexed by 8-bit chroma centred on 128; for example, cr 255 gives 1.402 × 127 ≈
      // 178.
      crRed[std::size_t(i)] = int(std::nearbyint(1.402 * d));
      cbGreen[std::size_t(i)] = int(std::nearbyint(-0.344136 * d));
      crGreen[std::size_t(i)] = int(std::nearbyint(-0.714136 * d));
      cbBlue[std::size_t(i)] = int(std::nearbyint(1.772 * d));
    }
  }
  std::array<int, 256> crRed, cbGreen, crGreen, cbBlue;
};

std::uint8_t Clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// The ranges and offsets of a CIELab colour box (JPX enumerated
// space 14): sample v of n bits gives (v - offset) x range / (2^n - 1).
// Zero ranges stand for the defaults: L* 100 from 0, a* 170 from 2^(n-1),
// b* 200 from 2^(n-2) + 2^(n-3).
struct LabParameters {
  // A zero range means that component uses the default from the comment above.
  std::array<double, 3> range = {0, 0, 0};
  std::array<double, 3> offset = {0, 0, 0};
};

// Reads the parameters from the colour box of a JP2 file at the stream's
// position, which is restored; the defaults when the box has none.
LabParameters ReadLabParameters(image::Stream& stream) {
  LabParameters lab;
  const std::int64_t start = stream.Position();
  // Top-level boxes, then the header superbox's, each a 32-bit length
  // (from its own start) and a type.
  std::int64_t at = start, end = stream.Size();
  // Depth 0 walks the top-level boxes. On finding jp2h, the walk narrows `end` to that box and
  // steps into it, so depth 1 looks only inside the header.
  for (int depth = 0; depth < 2;) {
    std::uint8_t box[8];
    if (at + 8 > end || !stream.Seek(at) || !stream.ReadExact(box, 8)) break;
    const std::uint32_t length = image::GetU32BE(box);
    // Lengths 0 and 1 (to end of file, and 64-bit length) are below 8, so they end the search
    // along with any box overrunning its parent.
    if (length < 8 || at + length > end) break;
    if (depth == 0 && std::memcmp(box + 4, "jp2h", 4) == 0) {
      end = at + length;
      at += 8;
      ++depth;
      continue;
    }
    // The body is the method byte, precedence and approximation bytes, and a 32-bit enumerated
    // space, followed by seven 32-bit values. The range and offset pairs for L*, a* and b* are at
    // body + 7 + 8k and body + 11 + 8k.
    if (depth == 1 && std::memcmp(box + 4, "colr", 4) == 0 && length >= 8 + 7 + 28) {
      std::uint8_t body[7 + 28];
      // Method 1 means an enumerated space, and 14 is CIELab per the comment above.
      if (stream.ReadExact(body, sizeof body) && body[0] == 1 && image::GetU32BE(body + 3) == 14)
        for (std::size_t k = 0; k < 3; ++k) {
          lab.range[k] = image::GetU32BE(body + 7 + 8 * k);
          lab.offset[k] = image::GetU32BE(body + 11 + 8 * k);
        }
      break;
    }
    at += length;
  }
  // Restores the position so Decoder::Open sees the file's start; the result of the seek is not
  // checked.
  stream.Seek(start);
  return lab;
}

class PixelMapper {
 public:
  PixelMapper(const opj_image_t& image, const Layout& layout, int width, int height, const LabParameters& lab = {})
      : layout_(layout) {
    // One slot for each component read, in UsedComponents order. That is at most five: four for
    // CMYK plus opacity.
    const std::vector<int> used = UsedComponents(layout);
    for (std::size_t k = 0; k < used.size(); ++k) {
      const opj_image_comp_t& c = image.comps[used[k]];
      components_[k] = &c;
      scales_.emplace_back(c);
      // Maps picture columns, counted from the picture origin x0, onto this component's own
      // columns.
      columns_[k] = CoordinateMap(width, image.x0, c.dx, c.x0, c.w);
      rows_[k] = CoordinateMap(height, image.y0, c.dy, c.y0, c.h);
    }
    // Runs after components_ is filled, because the Lab scales need each component's precision and
    // sign.
    if (layout.model == Model::Lab) SetUpLab(lab);
  }

  // pf16g or pfRGB48 rows from grey or RGB components of 9 to 16 bits.
  void FillDeepRow(int y, image::ImageBuffer& picture) const {
    std::uint8_t* out = picture.Scanline(y);
    const int width = picture.Width();
    // Two little-endian bytes per sample: one sample per pixel for pf16g and three for pfRGB48.
    const int colours = picture.PixelFormat() == image::pf16g ? 1 : 3;
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < colours; ++k) {
        const auto sample = Sample(k, x, y);
        // A position outside the component's grid writes 0.
        image::PutU16LE(out + (std::size_t(x) * std::size_t(colours) + std::size_t(k)) * 2,
                        sample ? scales_[std::size_t(k)].Wide(*sample) : 0);
      }
    if (layout_.opacity < 0) return;
    std::uint8_t* alpha = picture.AlphaChannel().Scanline(y);
    // Opacity stays 8-bit even in deep pictures.
    for (int x = 0; x < width; ++x) alpha[x] = Value(layout_.used, x, y);
  }

  void FillRow(int y, image::ImageBuffer& picture) const {
    if (picture.PixelFormat() == image::pf16g || picture.PixelFormat() == image::pfRGB48) return FillDeepRow(y, picture);
    std::uint8_t* out = picture.Scanline(y);
    const int width = picture.Width();
    if (picture.PixelFormat() == image::pf1g) {
      // The row is cleared first because bits are ORed in. Any non-zero value sets a bit, most
      // significant first: x = 0 is 0x80 of byte 0 and x = 9 is 0x40 of byte 1.
      std::fill_n(out, std::size_t(picture.RowSize()), std::uint8_t(0));
      for (int x = 0; x < width; ++x)
        if (Value(0, x, y) != 0) out[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
      return;
    }
    for (int x = 0; x < width; ++x, out += 3) {
      switch (layout_.model) {
        case Model::Gray: out[0] = out[1] = out[2] = Value(0, x, y); break;
        case Model::Rgb:
          // Output is blue-green-red, so red goes in out[2].
          out[2] = Value(0, x, y);
          out[1] = Value(1, x, y);
          out[0] = Value(2, x, y);
          break;
        case Model::YCbCr: {
          const int luma = Value(0, x, y), cb = Value(1, x, y), cr = Value(2, x, y);
          // For example, luma 100 with cr 255 gives 100 + 178 = 278, clamped to 255.
          out[2] = Clamp8(luma + ycc_.crRed[std::size_t(cr)]);
          out[1] = Clamp8(luma + ycc_.cbGreen[std::size_t(cb)] + ycc_.crGreen[std::size_t(cr)]);
          out[0] = Clamp8(luma + ycc_.cbBlue[std::size_t(cb)]);
          break;
        }
        case Model::Cmyk: {
          // Ink amounts: the colour is what the inks leave of white.
          const int white = 255 - Value(3, x, y);
          // With all inks 0 every channel is 255. K = 255 gives black, and C = 255 with K = 0
          // gives a red channel of 0.
          out[2] = std::uint8_t((255 - Value(0, x, y)) * white / 255);
          out[1] = std::uint8_t((255 - Value(1, x, y)) * white / 255);
          out[0] = std::uint8_t((255 - Value(2, x, y)) * white / 255);
          break;
        }
        case Model::Lab: LabPixel(x, y, out); break;
      }
    }
    if (layout_.opacity < 0) return;
    std::uint8_t* alpha = picture.AlphaChannel().Scanline(y);
    out = picture.Scanline(y);
    // Opacity is read at index `used`, where UsedComponents placed it.
    const int k = layout_.used;
    for (int x = 0; x < width; ++x, out += 3) {
      // For a premultiplied pixel with colour 64 and opacity 128, the colour comes back as 64 ×
      // 255 / 128 = 127.
      const std::uint8_t a = Value(k, x, y);
      alpha[x] = a;
      // Premultiplied colours are divided back by their opacity.
      if (layout_.premultiplied)
        for (int c = 0; c < 3; ++c) out[c] = a == 0 ? 0 : std::uint8_t(std::min(255, out[c] * 255 / a));
    }
  }

 private:
  // Returns nullopt when the position falls outside this component's grid. Otherwise it returns
  // the sample at row × w + column in the component's data.
  std::optional<OPJ_INT32> Sample(int i, int x, int y) const {
    const std::size_t k = std::size_t(i);
    const int column = columns_[k][std::size_t(x)];
    const int row = rows_[k][std::size_t(y)];
    if (column < 0 || row < 0) return std::nullopt;
    const opj_image_comp_t& c = *components_[k];
    return c.data[std::size_t(row) * c.w + std::size_t(column)];
  }

  std::uint8_t Value(int i, int x, int y) const {
    const auto sample = Sample(i, x, y);
    return sample ? scales_[std::size_t(i)](*sample) : 0;
  }

  void SetUpLab(const LabParameters& lab) {
    static constexpr double kDefaultRange[3] = {100, 170, 200};
    for (std::size_t k = 0; k < 3; ++k) {
      const opj_image_comp_t& c = *components_[k];
      const double bits = c.prec;
      // For 8-bit samples the default offsets are L* 0, a* 128 and b* 64 + 32 = 96.
      const double defaultOffset = k == 0 ? 0 : k == 1 ? std::exp2(bits - 1) : std::exp2(bits - 2) + std::exp2(bits - 3);
      const bool given = lab.range[k] != 0;
      // For example, an 8-bit L* component with the default range gives 100 / 255 per step.
      labScale_[k] = (given ? lab.range[k] : kDefaultRange[k]) / (std::exp2(bits) - 1);
      // Signed samples count from the middle of the range.
      labZero_[k] = (given ? lab.offset[k] : defaultOffset) - (c.sgnd ? std::exp2(bits - 1) : 0);
    }
  }

  void LabPixel(int x, int y, std::uint8_t* bgr) const {
    double v[3];
    for (int k = 0; k < 3; ++k)
      v[k] = (double(Sample(k, x, y).value_or(0)) - labZero_[std::size_t(k)]) * labScale_[std::size_t(k)];
    image::LabToBgr(v[0], v[1], v[2], bgr);
  }

  // Held by reference, so the mapper must not outlive the Layout; in ReadJpeg2000 both are locals.
  const Layout& layout_;
  std::array<const opj_image_comp_t*, 5> components_ = {};
  std::vector<Scale> scales_;
  std::array<std::vector<int>, 5> columns_, rows_;
  std::array<double, 3> labScale_ = {}, labZero_ = {};
  YccTables ycc_;
};

void StoreParams(const opj_image_t& image, const Layout& layout, image::IOParams& params) {
  // The size comes from the reference grid, not from any component, which may be subsampled.
  const int width = int(image.x1 - image.x0), height = int(image.y1 - image.y0);
  // The bit depth is taken from the first colour component alone.
  params.BitsPerSample = int(image.comps[layout.components[0]].prec);
  params.SamplesPerPixel = layout.used + (layout.opacity >= 0 ? 1 : 0);
  // The file's resolution is not read; both axes take the default.
  params.SetDpiX(image::kDefaultDpi);
  params.SetDpiY(image::kDefaultDpi);
  params.ColorMap.clear();
  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
}

std::string LibraryReason(const Messages& messages) {
  // Used when the library failed without sending any error message.
  return messages.error.empty() ? std::string("damaged data") : messages.error;
}

// The library's decoder over one of our streams, with its main header read.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Open must succeed before Decode or Image are used; Image refers to the header's image, which
  // Decode later fills in.
  bool Open(image::Stream& stream, image::Progress& progress);
  bool Decode(image::Stream& stream, image::Progress& progress);
  opj_image_t& Image() const { return *image_; }

 private:
  // Its address is handed to the library's error handler, which is one reason a Decoder cannot be
  // copied.
  Messages messages_;
  CodecPtr codec_;
  StreamPtr input_;
  ImagePtr image_;
};

bool Decoder::Open(image::Stream& stream, image::Progress& progress) {
  // The buffer is zeroed, and the span covers only the `got` bytes, so a short file simply fails
  // to match.
  std::uint8_t head[sizeof kJp2Signature] = {};
  const std::int64_t start = stream.Position();
  const std::size_t got = stream.Read(head, sizeof head);
  // Rewinds so the library reads the file from its start.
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
  // The header image gives the component geometry but holds no samples until Decode.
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
  // Both bounds are checked before decoding allocates any sample memory.
  return image::CheckPictureSize(std::int64_t(image_->x1) - image_->x0, std::int64_t(image_->y1) - image_->y0,
                                 progress) &&
         CheckDecodedSize(*image_, progress);
}

bool Decoder::Decode(image::Stream& stream, image::Progress& progress) {
  if (opj_decode(codec_.get(), input_.get(), image_.get()) && opj_end_decompress(codec_.get(), input_.get()))
    return true;
  // Reported as truncated when the stream ran out, and as corrupt otherwise.
  progress.Fail(stream.Remaining() == 0 ? ErrorKind::Truncated : ErrorKind::Corrupt,
                "JPEG 2000 data: " + LibraryReason(messages_));
  return false;
}

}  // namespace

void ReadJpeg2000(image::Stream& stream, image::ImageBuffer& picture, image::IOParams& params,
                  image::Progress& progress, bool paramsOnly) {
  // Read before Open because the decoder then consumes the stream; ReadLabParameters restores the
  // position itself.
  const LabParameters lab = ReadLabParameters(stream);
  Decoder decoder;
  if (!decoder.Open(stream, progress)) return;
  opj_image_t* decoded = &decoder.Image();
  Layout layout;
  if (!ChooseLayout(*decoded, layout, progress) || !CheckComponents(*decoded, layout, false, progress)) return;
  StoreParams(*decoded, layout, params);
  // A params-only read stops after the header, without decoding anything.
  if (paramsOnly) return;

  if (!decoder.Decode(stream, progress)) return;
  // A JP2 palette or channel definition changes the components while decoding.
  if (!ChooseLayout(*decoded, layout, progress) || !CheckComponents(*decoded, layout, true, progress)) return;
  // Stores the record again so it reflects the components as decoded.
  StoreParams(*decoded, layout, params);

  const int width = params.Width, height = params.Height;
  // One 1-bit component without opacity becomes a pf1g picture.
  const bool bilevel = params.BitsPerSample == 1 && params.SamplesPerPixel == 1 && layout.opacity < 0;
  // Deeper grey or RGB samples stay deep for a target that holds them;
  // premultiplied colours need the 8-bit division.
  const bool deep = params.Keep16Bits && params.BitsPerSample > 8 && !layout.premultiplied &&
                    (layout.model == Model::Gray || layout.model == Model::Rgb);
  const image::PixelFormatCode format =
      bilevel ? image::pf1g : !deep ? image::pf24RGB : layout.model == Model::Gray ? image::pf16g : image::pfRGB48;
  if (!picture.Allocate(width, height, format) ||
      (layout.opacity >= 0 && picture.AlphaChannel().IsEmpty())) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory for a " + std::to_string(width) + " x " +
                                           std::to_string(height) + " picture");
    return;
  }
  // Built after decoding, because the mapper reads each component's data pointer.
  const PixelMapper mapper(*decoded, layout, width, height, lab);
  progress.perRow = 100.0 / height;
  progress.lastPercent = -1;
  for (int y = 0; y < height; ++y) {
    mapper.FillRow(y, picture);
    progress.ReportRow(y);
    if (progress.Aborting()) return;
  }
  if (layout.opacity >= 0) picture.AlphaChannel().CheckAllOpaque();
}

void DecodeJpeg2000Samples(image::Stream& stream, Jpeg2000Samples& out, image::Progress& progress) {
  Decoder decoder;
  if (!decoder.Open(stream, progress) || !decoder.Decode(stream, progress)) return;
  const opj_image_t& decoded = decoder.Image();
  // Dimensions from the reference grid, which every component must match exactly.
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
    // Every component must have the first one's precision (1..16 bits) and the same signedness.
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
  // Interleaved by pixel: with three components, component 1 of pixel 2 lands at index 2 × 3 + 1 =
  // 7.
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

// The size argument is unused; only the signature at the head decides.
bool IsJp2(std::span<const std::uint8_t> head, std::int64_t) { return StartsWith(head, kJp2Signature); }

bool IsJ2k(std::span<const std::uint8_t> head, std::int64_t) { return StartsWith(head, kJ2kSignature); }

}  // namespace lumastamp::formats::jpeg2000
