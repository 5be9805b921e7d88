/*
 * Encodes an ImageBuffer as JPEG 2000 through the OpenJPEG API, either as a JP2 file or as a raw
 * J2K codestream. WriteJpeg2000 first rejects unsupported pixel formats. ChooseComponents then
 * settles on grey or colour, the sample precision and whether to add alpha, and CreateImage
 * allocates matching components. FillRow copies each scanline into them, scaled to that precision,
 * and reports progress per row; an abort stops before any encoding. The encoder settings come only
 * from the option text, which EncoderOptionText writes and TranslateOptions reads back.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_layout.h"
#include "image/stream.h"
#include "platform/colors.h"

namespace lumastamp::formats::jpeg2000 {

using namespace detail;
using image::ErrorKind;
using image::ImageBuffer;

namespace {

// Compared with params.J2000ProgressionOrder; any other value adds no prg token, so the order
// stays at the LRCP default.
enum ProgressionOrder { kLrcp = 0, kRlcp = 1 };

// What the option text asks of the encoder.
struct EncoderOptions {
  bool lossless = true;
  double ratio = 0;  // compression ratio of the single quality layer when lossy
  OPJ_PROG_ORDER order = OPJ_LRCP;
};

// Reads the option text back: the text is what the record asks for, the
// encoder settings follow from it alone.
EncoderOptions TranslateOptions(std::string_view text) {
  EncoderOptions options;
  std::size_t start = 0;
  // Tokens are split on single spaces; an empty token from a doubled space matches nothing and is
  // skipped.
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    start = end + 1;
    if (token.rfind("rate=", 0) == 0) {
      double rate = 1.0;
      const std::string_view value = token.substr(5);
      // If the value does not parse, from_chars leaves rate at 1.0, which keeps the output
      // lossless.
      std::from_chars(value.data(), value.data() + value.size(), rate);
      if (!std::isfinite(rate)) rate = 1.0;
      if (rate < 1.0) {
        options.lossless = false;
        // The ratio is the inverse of the rate, so rate=0.25 gives ratio 4. A rate of zero or
        // below is raised to kMinRate first, which keeps the division finite.
        options.ratio = 1.0 / std::max(rate, kMinRate);
      }
    } else if (token == "prg=lrcp") {
      options.order = OPJ_LRCP;
    } else if (token == "prg=rlcp") {
      options.order = OPJ_RLCP;
    }
  }
  return options;
}

struct Components {
  bool gray = false;
  bool opacity = false;
  OPJ_UINT32 precision = 8;
  bool deep = false;  // from pf16g or pfRGB48 samples
  // An RGB picture with alpha gives 4 components, a grey one without alpha gives 1, and alpha is
  // always the last component.
  int count() const { return (gray ? 1 : 3) + (opacity ? 1 : 0); }
};

bool IsDeep(const ImageBuffer& picture) {
  return picture.PixelFormat() == image::pf16g || picture.PixelFormat() == image::pfRGB48;
}

Components ChooseComponents(const ImageBuffer& picture, const image::IOParams& params) {
  Components c;
  // Bilevel pictures are stored as 8-bit grey of 0 and 255: the coder's
  // 1-bit precision loses pixels and fails outright on busy pictures.
  if (picture.PixelFormat() == image::pf1g) {
    c.gray = true;
    c.precision = 8;
    return c;
  }
  // The record's bits are whatever the last reader left (4 after a 16-colour
  // file): only a 16-bit request changes the depth of a 24-bit picture. A
  // 16-bit picture keeps the precision it was read at (9 to 16 bits).
  c.deep = IsDeep(picture);
  // A deep picture with BitsPerSample 4 is clamped to 9 bits. A 24-bit picture gets 16 only when
  // exactly 16 is requested, and 8 otherwise.
  c.precision = c.deep ? OPJ_UINT32(std::clamp(params.BitsPerSample, 9, 16)) : params.BitsPerSample == 16 ? 16 : 8;
  // A J2000ColorSpace of 0 asks for grey, and pf16g is grey whatever the request.
  c.gray = params.J2000ColorSpace == 0 || picture.PixelFormat() == image::pf16g;
  const ImageBuffer* alpha = picture.AlphaChannelIfAny();
  // Eight-bit grey output never carries alpha. Alpha that is fully opaque, or sized unlike the
  // picture, is dropped.
  c.opacity = (!c.gray || c.deep) && alpha != nullptr && !alpha->AllOpaque() && alpha->Width() == picture.Width() &&
              alpha->Height() == picture.Height();
  return c;
}

ImagePtr CreateImage(const ImageBuffer& picture, const Components& chosen) {
  std::vector<opj_image_cmptparm_t> parameters(std::size_t(chosen.count()));
  for (opj_image_cmptparm_t& p : parameters) {
    p = opj_image_cmptparm_t{};
    p.dx = p.dy = 1;
    p.w = OPJ_UINT32(picture.Width());
    p.h = OPJ_UINT32(picture.Height());
    p.prec = chosen.precision;
    p.sgnd = 0;
  }
  ImagePtr image(opj_image_create(OPJ_UINT32(parameters.size()), parameters.data(),
                                  chosen.gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  // The result is null when opj_image_create fails, and the caller reports that as TooLarge.
  if (!image) return image;
  image->x0 = image->y0 = 0;
  image->x1 = OPJ_UINT32(picture.Width());
  image->y1 = OPJ_UINT32(picture.Height());
  if (chosen.opacity) image->comps[chosen.count() - 1].alpha = 1;
  return image;
}

// Byte values scaled to the precision: (byte x m) div 255, so 255 reaches m.
struct ByteScale {
  explicit ByteScale(OPJ_UINT32 precision) {
    // For precision 8, m is 255 and table[i] equals i. For precision 16, m is 65535 and table[128]
    // is 128*65535/255 = 32896.
    const std::int64_t m = (std::int64_t(1) << precision) - 1;
    for (int i = 0; i < 256; ++i) table[std::size_t(i)] = OPJ_INT32(i * m / 255);
  }
  OPJ_INT32 operator()(std::uint8_t v) const { return table[v]; }
  std::array<OPJ_INT32, 256> table{};
};

// 16-bit samples cut to the precision, and the 8-bit alpha scaled to it.
void FillDeepRow(const ImageBuffer& picture, const Components& chosen, const ByteScale& scale, opj_image_t& image,
                 int y) {
  const int width = picture.Width();
  const std::size_t base = std::size_t(y) * std::size_t(width);
  const std::uint8_t* row = picture.Scanline(y);
  // Keeps the top bits of each 16-bit sample: at precision 12 the shift is 4, so 0xFFFF becomes
  // 4095.
  const int shift = 16 - int(chosen.precision);
  const int colours = chosen.gray ? 1 : 3;
  for (int k = 0; k < colours; ++k) {
    OPJ_INT32* out = image.comps[k].data + base;
    // Samples are interleaved little-endian 16-bit values, so a pixel spans colours*2 bytes and
    // component k sits at byte offset 2k.
    const std::size_t step = std::size_t(colours) * 2;
    for (int x = 0; x < width; ++x) out[x] = OPJ_INT32(image::GetU16LE(row + step * std::size_t(x) + 2 * k) >> shift);
  }
  if (!chosen.opacity) return;
  const ImageBuffer& alpha = *picture.AlphaChannelIfAny();
  const std::uint8_t* a = alpha.Scanline(y);
  OPJ_INT32* out = image.comps[colours].data + base;
  const OPJ_INT32 full = scale(255);
  for (int x = 0; x < width; ++x)
    out[x] = alpha.PixelFormat() == image::pf1g ? (((a[x >> 3] >> (7 - (x & 7))) & 1) ? full : 0) : scale(a[x]);
}

void FillRow(const ImageBuffer& picture, const Components& chosen, const ByteScale& scale, opj_image_t& image,
             int y) {
  if (chosen.deep) return FillDeepRow(picture, chosen, scale, image, y);
  const int width = picture.Width();
  const std::size_t base = std::size_t(y) * std::size_t(width);
  const std::uint8_t* row = picture.Scanline(y);
  if (picture.PixelFormat() == image::pf1g) {
    OPJ_INT32* out = image.comps[0].data + base;
    const OPJ_INT32 white = scale(255);
    // A set bit becomes the precision's full value, which is 255 at the forced 8-bit precision.
    for (int x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? white : 0;
    return;
  }
  if (chosen.gray) {
    OPJ_INT32* out = image.comps[0].data + base;
    // The row holds blue, green, red per pixel, as the offsets show, so offset 2 feeds the first
    // argument.
    for (int x = 0; x < width; ++x) out[x] = scale(platform::GreyOf(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
    return;
  }
  OPJ_INT32* red = image.comps[0].data + base;
  OPJ_INT32* green = image.comps[1].data + base;
  OPJ_INT32* blue = image.comps[2].data + base;
  for (int x = 0; x < width; ++x) {
    red[x] = scale(row[3 * x + 2]);
    green[x] = scale(row[3 * x + 1]);
    blue[x] = scale(row[3 * x]);
  }
  if (!chosen.opacity) return;
  const ImageBuffer& alpha = *picture.AlphaChannelIfAny();
  const std::uint8_t* a = alpha.Scanline(y);
  OPJ_INT32* out = image.comps[3].data + base;
  const OPJ_INT32 full = scale(255);
  for (int x = 0; x < width; ++x)
    out[x] = alpha.PixelFormat() == image::pf1g ? (((a[x >> 3] >> (7 - (x & 7))) & 1) ? full : 0) : scale(a[x]);
}

opj_cparameters_t EncoderSettings(const EncoderOptions& options, const Components& chosen, int width, int height) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.cp_disto_alloc = 1;
  // A rate of 0 for the single layer asks OpenJPEG for lossless coding.
  p.tcp_rates[0] = options.lossless ? 0.0f : float(options.ratio);
  p.irreversible = 0;  // the reversible 5/3 wavelet, also for lossy rates
  // The multiple component transform is applied only when there are three colour components.
  p.tcp_mct = chosen.gray ? 0 : 1;
  p.prog_order = options.order;
  // Small pictures cannot hold five wavelet levels.
  int resolutions = kMaxResolutions;
  while (resolutions > 1 && (1 << (resolutions - 1)) > std::min(width, height)) --resolutions;
  p.numresolution = resolutions;
  return p;
}

}  // namespace

std::string EncoderOptionText(const image::IOParams& params) {
  char digits[64];
  // Fifteen significant digits in general format round-trip the rate closely, and 64 characters
  // leave ample room.
  const auto result = std::to_chars(digits, digits + sizeof digits, params.J2000Rate, std::chars_format::general, 15);
  std::string text = "rate=" + std::string(digits, result.ptr);
  if (params.J2000ProgressionOrder == kLrcp) text += " prg=lrcp";
  if (params.J2000ProgressionOrder == kRlcp) text += " prg=rlcp";
  return text;
}

void WriteJpeg2000(image::Stream& stream, const ImageBuffer& picture, const image::IOParams& params,
                   image::Progress& progress, bool codestream) {
  // An empty picture is refused here, before the division by the height below.
  if (picture.IsEmpty() ||
      (picture.PixelFormat() != image::pf24RGB && picture.PixelFormat() != image::pf1g && !IsDeep(picture))) {
    progress.Fail(ErrorKind::Unsupported, "JPEG 2000 writer takes 24-bit, 16-bit or bilevel pictures");
    return;
  }
  const Components chosen = ChooseComponents(picture, params);
  ImagePtr image = CreateImage(picture, chosen);
  if (!image) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory for the JPEG 2000 components");
    return;
  }
  const ByteScale scale(chosen.precision);
  const int height = picture.Height();
  progress.perRow = 100.0 / height;
  progress.lastPercent = -1;
  for (int y = 0; y < height; ++y) {
    FillRow(picture, chosen, scale, *image, y);
    progress.ReportRow(y);
    // On abort nothing has been written to the stream yet, so the function simply returns.
    if (progress.Aborting()) return;
  }

  // Settings are built from the parsed text alone, so only what the text can express reaches the
  // encoder.
  const EncoderOptions options = TranslateOptions(EncoderOptionText(params));
  opj_cparameters_t settings = EncoderSettings(options, chosen, picture.Width(), height);
  Messages messages;
  // codestream selects the bare J2K codestream; otherwise the JP2 box format is written.
  CodecPtr codec(opj_create_compress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  StreamPtr output = MakeStream(stream, false);
  if (!codec || !output) {
    progress.Fail(ErrorKind::TooLarge, "cannot create the JPEG 2000 encoder");
    return;
  }
  // The handlers collect encoder messages into messages.error, which the failure reports below
  // quote.
  SetHandlers(codec.get(), messages);
  if (!opj_setup_encoder(codec.get(), &settings, image.get())) {
    progress.Fail(ErrorKind::Unsupported, "JPEG 2000 encoder: " + messages.error);
    return;
  }
  UseThreads(codec.get());
  const bool encoded = opj_start_compress(codec.get(), image.get(), output.get()) &&
                       opj_encode(codec.get(), output.get()) && opj_end_compress(codec.get(), output.get());
  // A failed stream is reported as Io even when the encoder also failed, and "write failed" is
  // used when the encoder gave no message.
  if (!encoded || stream.Failed()) {
    progress.Fail(stream.Failed() ? ErrorKind::Io : ErrorKind::Unsupported,
                  "JPEG 2000 encoder: " + (messages.error.empty() ? std::string("write failed") : messages.error));
  }
}

namespace {

void SaveAs(image::Stream& stream, ImageBuffer& image, image::IOParams& params, image::Progress& progress,
            bool codestream) {
  // Any other pixel format is changed to 24-bit RGB in place, so the caller's image is altered
  // before it is written.
  if (image.PixelFormat() != image::pf24RGB && image.PixelFormat() != image::pf1g && !IsDeep(image))
    image.SetPixelFormat(image::pf24RGB);
  WriteJpeg2000(stream, image, params, progress, codestream);
}

}  // namespace

void SaveJp2(image::Stream& stream, ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  SaveAs(stream, image, params, progress, false);
}

void SaveJ2k(image::Stream& stream, ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  SaveAs(stream, image, params, progress, true);
}

}  // namespace lumastamp::formats::jpeg2000
