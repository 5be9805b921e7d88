// AVIF and HEIC: files made by libheif's own tools (heif-enc) and through its
// API (for the orientation boxes heif-enc does not write) read against
// heif-convert, our files read back by heif-convert and exiftool, and
// damaged files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <libheif/heif.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/heif/heif.h"
#include "image/size_guard.h"
#include "image/stream.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::formats::heif {
namespace {

using image::ErrorKind;
using image::ImageBuffer;
using test_support::PillowDecode;
using test_support::ReadFileBytes;
using test_support::RunCommand;
using test_support::RunTool;
using test_support::TempPath;
using test_support::WriteFileBytes;

// What one read leaves behind: the picture, the parameters the loader filled in, and the
// progress's abort flag, error kind and message.
struct ReadResult {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
};

ReadResult Read(std::span<const std::uint8_t> bytes, bool native = false) {
  ReadResult r;
  // NativePixelFormat asks the loader to keep samples deeper than 8 bits: the tool cases expect
  // pfRGB48 only with it set and more than 8 bits in the file.
  r.params.NativePixelFormat = native;
  // The progress writes through r.aborting, so the flag LoadHeif sets is the one returned.
  image::Progress progress(r.aborting);
  image::MemoryStream stream(bytes);
  LoadHeif(stream, *r.image, r.params, progress, image::ReadOptions{});
  r.error = progress.Error();
  r.message = progress.Message();
  return r;
}

ReadResult ReadFile(const std::string& path, bool native = false) { return Read(ReadFileBytes(path), native); }

// A 40 x 24 picture (optionally 16-bit, optionally with a transparent
// right part), saved by Pillow or, for 16 bits, by ImageMagick.
std::string SourcePng(const std::string& name, bool alpha, bool deep = false) {
  const std::string path = TempPath(name + ".png");
  // The script sets red to 6x, green to 10y, blue to 40 + 4x, and alpha to 255 left of x = 30,
  // then 20 a column from 0 at x = 30 to 180 at x = 39; without alpha, the RGB conversion drops
  // that channel.
  RunTool(std::string(LUMASTAMP_PYTHON) + " -c \"from PIL import Image\n"
          "im = Image.new('RGBA', (40, 24))\n"
          "for y in range(24):\n"
          "  for x in range(40):\n"
          "    im.putpixel((x, y), (x * 6, y * 10, 40 + x * 4, 255 if x < 30 else 20 * (x - 30)))\n"
          "im = im if " + (alpha ? "True" : "False") + " else im.convert('RGB')\n"
          "im.save('" + path + "')\"");
  // ImageMagick rewrites the same path as a 16-bit PNG, PNG64 with alpha and PNG48 without.
  if (deep) RunTool("convert '" + path + "' -depth 16 '" + (alpha ? "PNG64:" : "PNG48:") + path + "'");
  return path;
}

struct RgbaPixels {
  int width = 0, height = 0;
  std::vector<int> rgba;  // 0..255 each
};

RgbaPixels Ours(const ImageBuffer& image) {
  RgbaPixels p{image.Width(), image.Height(), {}};
  // Only pfRGB48 is read as 16-bit; any other format is taken as three bytes a pixel.
  const bool deep = image.PixelFormat() == image::pfRGB48;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      const std::uint8_t* s = image.Scanline(y);
      if (deep) {
        // The 16-bit samples are little-endian and keep their high byte, so 0xABCD gives 0xAB.
        for (int c = 0; c < 3; ++c) p.rgba.push_back(image::GetU16LE(s + 6 * x + 2 * c) >> 8);
      } else {
        // Eight-bit scanlines are blue, green, red, so the bytes are taken in reverse to put red
        // first.
        p.rgba.insert(p.rgba.end(), {s[3 * x + 2], s[3 * x + 1], s[3 * x]});
      }
      // A picture without alpha counts as opaque, 255, so both sides of a comparison carry four
      // values a pixel.
      p.rgba.push_back(image.HasAlphaChannel() ? image.AlphaChannelIfAny()->Scanline(y)[x] : 255);
    }
  return p;
}

// heif-convert's PNG of the same file, 8 bits a sample.
RgbaPixels Reference(const std::string& heifPath) {
  const std::string png = heifPath + ".ref.png";
  RunTool("heif-convert -q 100 '" + heifPath + "' '" + png + "' >/dev/null");
  // AsRgba gives four values a pixel, as Ours does.
  const test_support::RgbaImage ref = test_support::AsRgba(PillowDecode(png));
  EXPECT_TRUE(ref.error.empty()) << ref.error;
  RgbaPixels p{ref.width, ref.height, {}};
  for (std::uint8_t v : ref.rgba) p.rgba.push_back(v);
  return p;
}

int WorstDifference(const RgbaPixels& a, const RgbaPixels& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Different sample counts return 1000, above any real difference of at most 255, so every
  // tolerance check fails.
  if (a.rgba.size() != b.rgba.size()) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) worst = std::max(worst, std::abs(a.rgba[i] - b.rgba[i]));
  return worst;
}

// ------------------------------------------------------------------ reading

struct ToolCase {
  const char* name;
  const char* options;  // for heif-enc
  const char* extension;
  bool alpha;
  bool deep;
  // bits is the depth the reader must report; deep marks a 16-bit source PNG; native is passed to
  // Read.
  int bits;
  bool native;
  int tolerance;  // against heif-convert's PNG
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

class HeifToolFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(HeifToolFiles, DecodeLikeHeifConvert) {
  const ToolCase& c = GetParam();
  // The file takes its name from the case, so each case writes a separate file.
  const std::string file = TempPath(std::string(c.name) + "." + c.extension);
  RunTool(std::string("heif-enc ") + c.options + " '" + SourcePng(c.name, c.alpha, c.deep) + "' -o '" + file +
          "' >/dev/null");
  const ReadResult r = ReadFile(file, c.native);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.Width, 40);
  EXPECT_EQ(r.params.Height, 24);
  EXPECT_EQ(r.params.BitsPerSample, c.bits);
  EXPECT_EQ(r.params.SamplesPerPixel, c.alpha ? 4 : 3);
  EXPECT_EQ(r.image->HasAlphaChannel(), c.alpha);
  // Eight-bit files, and deep ones read without the native format, come back as pf24RGB.
  EXPECT_EQ(r.image->PixelFormat(), c.native && c.bits > 8 ? image::pfRGB48 : image::pf24RGB);
  EXPECT_LE(WorstDifference(Ours(*r.image), Reference(file)), c.tolerance);
}

// heif-convert writes 16-bit PNGs for deep files; ours keep 16 bits only
// when asked, else libheif rounds to 8: a step apart at most. (Deep AVIF
// files are made at 12 bits: Debian 12's libaom stops on an assertion when
// heif-enc asks it for 10.)
INSTANTIATE_TEST_SUITE_P(
    HeifEnc, HeifToolFiles,
    ::testing::Values(ToolCase{"avif8", "-A -q 70", "avif", false, false, 8, false, 0},
                      ToolCase{"avif8_alpha", "-A -q 70", "avif", true, false, 8, false, 0},
                      ToolCase{"heic8", "-q 70", "heic", false, false, 8, false, 0},
                      ToolCase{"heic8_alpha", "-q 70", "heic", true, false, 8, false, 0},
                      ToolCase{"avif12", "-A -q 70 -b 12 -p chroma=444", "avif", false, true, 12, false, 1},
                      ToolCase{"avif12_native", "-A -q 70 -b 12 -p chroma=444", "avif", false, true, 12, true, 1},
                      ToolCase{"avif12_alpha_native", "-A -q 70 -b 12 -p chroma=444", "avif", true, true, 12, true, 1},
                      ToolCase{"heic10", "-q 70 -b 10", "heic", false, true, 10, false, 1},
                      ToolCase{"heic10_native", "-q 70 -b 10", "heic", true, true, 10, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose irot/imir boxes turn the stored picture: libheif writes them
// from the encoding options' orientation (heif-enc has no switch for it).
std::string OrientedFile(heif_orientation orientation) {
  // The orientation's number goes into the file name so each case writes its own file.
  const std::string path = TempPath("oriented" + std::to_string(int(orientation)) + ".avif");
  heif_context* context = heif_context_alloc();
  heif_image* picture = nullptr;
  // A 4 × 2 RGB picture with one interleaved plane of 8 bits a sample; stride is the row pitch in
  // bytes that libheif reports.
  heif_image_create(4, 2, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture);
  heif_image_add_plane(picture, heif_channel_interleaved, 4, 2, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  // Stored: the left half red, the right half blue, green in the top row.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = plane + y * stride + 3 * x;
      // So the top left is red and green, the top right blue and green, the bottom left red alone,
      // the bottom right blue alone.
      p[0] = x < 2 ? 255 : 0, p[1] = y == 0 ? 255 : 0, p[2] = x < 2 ? 0 : 255;
    }
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_AV1, &encoder);
  // Lossless AV1 keeps the corners' colours exact, so the 128 threshold and the exact comparison
  // with heif-convert hold.
  heif_encoder_set_lossless(encoder, 1);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // libheif records this orientation as irot/imir boxes beside the unturned picture.
  options->image_orientation = orientation;
  const heif_error encoded = heif_context_encode_image(context, picture, encoder, options, nullptr);
  const heif_error written = heif_context_write_to_file(context, path.c_str());
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(picture);
  heif_context_free(context);
  EXPECT_EQ(encoded.code, heif_error_Ok) << encoded.message;
  EXPECT_EQ(written.code, heif_error_Ok) << written.message;
  return path;
}

TEST(HeifRead, OrientationBoxesAreApplied) {
  struct Case {
    heif_orientation orientation;
    std::array<bool, 3> cornerRgb;  // which channels are lit at the top left
  };
  // Turned right, the stored bottom-left comes to the top left; mirrored, the
  // top right; half a turn, the bottom right.
  for (const auto& [orientation, cornerRgb] : {Case{heif_orientation_rotate_90_cw, {true, false, false}},
                                               Case{heif_orientation_flip_horizontally, {false, true, true}},
                                               Case{heif_orientation_rotate_180, {false, false, true}}}) {
    // For the quarter turn the stored pixel (0, 1) is red only, hence {true, false, false}; the
    // flip brings (3, 0), blue and green; the half turn (3, 1), blue only.
    const std::string path = OrientedFile(orientation);
    // heif-info must list a primary image, so the written file is known to be readable before our
    // reader tries it.
    ASSERT_NE(RunCommand("heif-info '" + path + "'").find("primary"), std::string::npos);
    const ReadResult r = ReadFile(path);
    ASSERT_FALSE(r.aborting) << r.message;
    // Only the quarter turn swaps the sides, giving 2 × 4; the flip and the half turn keep 4 × 2.
    const bool turned = orientation == heif_orientation_rotate_90_cw;
    EXPECT_EQ(r.image->Width(), turned ? 2 : 4) << int(orientation);
    EXPECT_EQ(r.image->Height(), turned ? 4 : 2) << int(orientation);
    const std::uint8_t* corner = r.image->Scanline(0);
    // Scanlines are blue, green, red, so byte 2 is red; above 128 counts as lit.
    const std::array<bool, 3> lit = {corner[2] > 128, corner[1] > 128, corner[0] > 128};
    EXPECT_EQ(lit, cornerRgb) << "orientation " << int(orientation);
    EXPECT_EQ(WorstDifference(Ours(*r.image), Reference(path)), 0) << int(orientation);
  }
}

TEST(HeifRead, MetadataOfHeifEnc) {
  const std::string jpeg = TempPath("meta_source.jpg");
  // The source goes through a JPEG so that exiftool can give it EXIF and XMP for heif-enc to carry
  // over.
  RunTool("convert '" + SourcePng("meta", false) + "' -quality 95 '" + jpeg + "'");
  RunTool("exiftool -q -overwrite_original -Orientation#=6 -Copyright='(c) Heif Owner' -Artist='Cy' -XMP-dc:Title='T1' '" +
          jpeg + "'");
  for (const char* extension : {"avif", "heic"}) {
    const std::string file = TempPath(std::string("meta.") + extension);
    RunTool("heif-enc -q 80 '" + jpeg + "' -o '" + file + "' >/dev/null");
    const ReadResult r = ReadFile(file);
    ASSERT_FALSE(r.aborting) << r.message;
    // Both containers must yield the EXIF block and its fields, and the XMP packet as text
    // containing the title.
    EXPECT_TRUE(r.params.ExifPresent) << extension;
    EXPECT_EQ(r.params.ExifCopyright, "(c) Heif Owner") << extension;
    EXPECT_EQ(r.params.ExifArtist, "Cy") << extension;
    // The file shows the stored picture upright; the EXIF turn is void.
    EXPECT_EQ(r.params.ExifOrientation, 1) << extension;
    EXPECT_EQ(r.params.TiffOrientation, 1) << extension;
    EXPECT_NE(r.params.XmpPacket.find("T1"), std::string::npos) << extension;
  }
}

// ------------------------------------------------------------------ writing

void LoadSource(const std::string& png, ImageBuffer& image) {
  const test_support::RgbaImage src = test_support::AsRgba(PillowDecode(png));
  ASSERT_TRUE(src.error.empty()) << src.error;
  ASSERT_TRUE(image.Allocate(src.width, src.height, image::pf24RGB));
  auto alpha = std::make_unique<ImageBuffer>(src.width, src.height, image::pf8g);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      const auto p = src.At(x, y);
      std::uint8_t* out = image.Scanline(y) + 3 * x;
      // Pillow's RGBA is reordered into the buffer's blue-first bytes, and alpha goes to its own
      // 8-bit grey plane.
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
      alpha->Scanline(y)[x] = p[3];
    }
  // The alpha plane is attached only if some pixel is below 255, so an opaque source gives a
  // picture without alpha.
  if (!alpha->CheckAllOpaque()) image.SetAlphaChannel(std::move(alpha));
}

std::vector<std::uint8_t> Write(ImageBuffer& picture, image::IOParams& params, bool heic = false) {
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  (heic ? SaveHeic : SaveAvif)(stream, picture, params, progress);
  EXPECT_FALSE(aborting) << progress.Message();
  // The bytes are returned even if the save aborted; the expectation above reports that case.
  return stream.Bytes();
}

TEST(HeifWrite, AvifReadBackByHeifConvertAndExiftool) {
  ImageBuffer picture;
  LoadSource(SourcePng("write_src", true), picture);
  image::IOParams params;
  // Quality 90 with EXIF, an XMP packet and an ICC profile, to check that each piece of metadata
  // is written and read back.
  params.HeifQuality = 90;
  params.ExifPresent = true;
  params.ExifCopyright = "(c) 2026 Avif Test";
  params.XmpPacket = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  const std::string iccPath = TempPath("srgb.icc");
  // Pillow's ImageCms builds an sRGB profile, giving a real ICC block to embed.
  RunTool(std::string(LUMASTAMP_PYTHON) + " -c \"from PIL import ImageCms\n"
          "open('" + iccPath + "', 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\"");
  params.IccProfile.Assign(ReadFileBytes(iccPath));
  const std::string out = TempPath("ours.avif");
  WriteFileBytes(out, Write(picture, params));
  // heif-info reports the file's main brand, which must be avif.
  EXPECT_NE(RunCommand("heif-info '" + out + "'").find("main brand: avif"), std::string::npos);
  // With -s -s -s, exiftool prints the bare value followed by a newline.
  EXPECT_EQ(RunCommand("exiftool -s -s -s -Copyright '" + out + "'"), "(c) 2026 Avif Test\n");
  const ReadResult r = ReadFile(out);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_TRUE(r.image->HasAlphaChannel());
  EXPECT_EQ(r.params.ExifCopyright, params.ExifCopyright);
  EXPECT_EQ(r.params.XmpPacket, params.XmpPacket);
  // Only the profile's size is compared, not its bytes.
  EXPECT_EQ(r.params.IccProfile.Size(), params.IccProfile.Size());
  // Lossy, but close: within a few steps of the source everywhere it is seen.
  const RgbaPixels source = Ours(picture), back = Ours(*r.image);
  double sum = 0;
  for (std::size_t i = 0; i < source.rgba.size(); ++i) sum += std::abs(source.rgba[i] - back.rgba[i]);
  // The mean absolute difference over every sample, alpha included, must stay under 4 of 255.
  EXPECT_LT(sum / double(source.rgba.size()), 4.0);
  EXPECT_EQ(WorstDifference(back, Reference(out)), 0);
}

TEST(HeifWrite, QualityAndSpeedReachTheEncoder) {
  ImageBuffer picture;
  LoadSource(SourcePng("quality_src", false), picture);
  std::size_t low = 0, high = 0;
  {
    image::IOParams params;
    params.HeifQuality = 20;
    low = Write(picture, params).size();
  }
  {
    image::IOParams params;
    params.HeifQuality = 95;
    high = Write(picture, params).size();
  }
  // A lower quality must give a smaller file, showing that HeifQuality reaches the encoder.
  EXPECT_LT(low, high);
  image::IOParams bad;
  // With HeifSpeed 9 the save must still produce bytes.
  bad.HeifSpeed = 9;
  EXPECT_FALSE(Write(picture, bad).empty());
}

// A 16-bit picture whose neighbouring samples differ by less than an 8-bit
// step, with a transparent band on the right when asked.
std::unique_ptr<ImageBuffer> DeepPicture(bool alpha) {
  // Sample = 2000 + 1300x + 37y + 3000c: from 2000 for red at (0, 0) up to 59551 for blue at (39,
  // 23), within 16 bits; one row down adds only 37, about a seventh of the 257 that one 8-bit step
  // spans.
  auto made = std::make_unique<ImageBuffer>(40, 24, image::pfRGB48);
  ImageBuffer& picture = *made;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 3; ++c)
        image::PutU16LE(picture.Scanline(y) + 6 * x + 2 * c, std::uint16_t(2000 + 1300 * x + 37 * y + 3000 * c));
  if (alpha) {
    auto plane = std::make_unique<ImageBuffer>(40, 24, image::pf8g);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40; ++x) plane->Scanline(y)[x] = x < 30 ? 255 : std::uint8_t(20 * (x - 30) + 10);
    picture.SetAlphaChannel(std::move(plane));
  }
  return made;
}

// The largest difference between two pictures' 16-bit samples.
int WorstDeepDifference(const ImageBuffer& a, const ImageBuffer& b) {
  EXPECT_EQ(b.PixelFormat(), image::pfRGB48);
  // A mismatch in size or format returns 65536, beyond any 16-bit difference.
  if (a.Width() != b.Width() || a.Height() != b.Height() || b.PixelFormat() != image::pfRGB48) return 65536;
  int worst = 0;
  // Each row holds 3 × width little-endian 16-bit samples, compared one by one.
  for (int y = 0; y < a.Height(); ++y)
    for (int i = 0; i < 3 * a.Width(); ++i)
      worst = std::max(worst, std::abs(image::GetU16LE(a.Scanline(y) + 2 * i) - image::GetU16LE(b.Scanline(y) + 2 * i)));
  return worst;
}

// heif-convert's 16-bit PNG of a file as little-endian RGB samples (by
// ImageMagick, since Pillow reads such PNGs at 8 bits).
std::vector<std::uint8_t> HeifConvertSamples(const std::string& heifPath) {
  const std::string png = heifPath + ".deep.png", raw = heifPath + ".rgb";
  RunTool("heif-convert '" + heifPath + "' '" + png + "' >/dev/null");
  // ImageMagick turns the PNG into raw little-endian 16-bit RGB with alpha dropped, six bytes a
  // pixel.
  RunTool("convert '" + png + "' -alpha off -depth 16 -endian LSB 'rgb:" + raw + "'");
  return ReadFileBytes(raw);
}

TEST(HeifWrite, DeepPicturesKeepTheirDepth) {
  struct Case {
    const char* name;
    bool heic;
    int asked;     // HeifBitDepth
    bool alpha;
    int written;   // the depth the file says
  };
  // AVIF has no 10 bits here (see DepthFor): it gets 12.
  const Case cases[] = {
      {"heic default", true, 0, false, 10}, {"heic 12 with alpha", true, 12, true, 12},
      {"heic 8", true, 8, false, 8},        {"avif default", false, 0, false, 12},
      {"avif 12 with alpha", false, 12, true, 12}, {"avif 8", false, 8, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HEIC cases are skipped when this libheif can write no HEIC.
    if (c.heic && !CanWriteHeic()) continue;
    const auto sourceOwned = DeepPicture(c.alpha);
    const ImageBuffer& source = *sourceOwned;
    image::IOParams params;
    // Lossless coding leaves the depth written as the only limit on how close the read-back comes.
    params.HeifLossless = true;
    params.HeifBitDepth = c.asked;
    // The write gets a second picture built the same way, leaving source for the comparisons.
    const std::vector<std::uint8_t> bytes = Write(*DeepPicture(c.alpha), params, c.heic);
    // Read with the native format, so deep files come back as pfRGB48.
    const ReadResult r = Read(bytes, true);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.BitsPerSample, c.written);
    // Lossless: back within half a step of the written depth (8-bit files
    // are read as 8-bit pictures, whose view of the source truncates).
    const int step = 65535 / ((1 << c.written) - 1);
    if (c.written > 8) {
      const int worst = WorstDeepDifference(source, *r.image);
      // Half a step plus one for rounding: at most 33 at 10 bits and 9 at 12.
      EXPECT_LE(worst, step / 2 + 1);
      // The bound is 128, half an 8-bit step of 257, which 8-bit samples could not meet.
      EXPECT_LT(worst, 65535 / 255 / 2) << "finer than 8 bits";
    } else {
      // Eight-bit files are compared through the 8-bit view, within one level.
      EXPECT_LE(WorstDifference(Ours(source), Ours(*r.image)), 1);
    }
    EXPECT_EQ(r.image->HasAlphaChannel(), c.alpha);
    if (c.alpha) {
      EXPECT_LE(WorstDifference(Ours(source), Ours(*r.image)), 1) << "8-bit view with alpha";
    }

    // libheif's own converter finds the same samples.
    const std::string file = TempPath(std::string("deep_") + (c.heic ? "h" : "a") + std::to_string(c.asked) +
                                      (c.alpha ? "a" : "") + (c.heic ? ".heic" : ".avif"));
    WriteFileBytes(file, bytes);
    const std::vector<std::uint8_t> samples = HeifConvertSamples(file);
    // 40 × 24 pixels of three 16-bit samples each.
    ASSERT_EQ(samples.size(), std::size_t(40 * 24 * 6));
    // Its PNG holds the file's samples shifted to the top of 16 bits.
    const int max = (1 << c.written) - 1;
    int worstTool = 0;
    for (int y = 0; y < 24; ++y)
      for (int i = 0; i < 120; ++i) {
        // The PNG keeps the file's value in the top bits of each sample, so shifting right by 16 −
        // depth recovers it.
        const int stored = image::GetU16LE(samples.data() + (y * 120 + i) * 2) >> (16 - c.written);
        // Widened back to 16 bits with rounding: at 12 bits, stored 4095 gives 65535, and 2048
        // gives (2048 × 65535 + 2047) / 4095 = 32776.
        const int widened = (stored * 65535 + max / 2) / max;
        worstTool = std::max(worstTool, std::abs(image::GetU16LE(source.Scanline(y) + 2 * i) - widened));
      }
    EXPECT_LE(worstTool, step / 2 + 1);
  }
}

TEST(HeifWrite, LossyDeepPictureIsWrittenDeepAndCloseToTheSource) {
  const auto source = DeepPicture(false);
  image::IOParams params;
  params.HeifQuality = 90;
  const ReadResult r = Read(Write(*DeepPicture(false), params), true);
  ASSERT_FALSE(r.aborting) << r.message;
  // Without HeifBitDepth, AVIF is written at 12 bits.
  EXPECT_EQ(r.params.BitsPerSample, 12);
  // 65535 / 40 is 1638, about 2.5 per cent of full scale.
  EXPECT_LT(WorstDeepDifference(*source, *r.image), 65535 / 40) << "within a few per cent";
}

TEST(HeifWrite, BitDepthParameterTakesOnlyTheDepthsWritten) {
  // The parameter is looked up by name in the table of settings given as text.
  const image::ParamField* field = image::FindParamField("HeifBitDepth");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->saveField);
  image::IOParams params;
  // Each accepted value is stored; the last, 12, remains.
  for (const char* good : {"0", "8", "10", "12"}) EXPECT_TRUE(field->set(params, good)) << good;
  EXPECT_EQ(params.HeifBitDepth, 12);
  // Rejected: a depth not written (9), 16, a negative number and a non-number.
  for (const char* bad : {"9", "16", "-1", "ten"}) EXPECT_FALSE(field->set(params, bad)) << bad;
}

// A file whose colours are stored multiplied by their alpha, flagged so:
// libheif writes the flag from the picture's (heif-enc has a switch for it,
// but takes only PNG sources it leaves as they are). Lossless, 4:4:4 and
// RGB, so the stored samples are exactly the ones made here.
std::string PremultipliedFile(std::array<std::uint8_t, 3> colour, const std::vector<std::uint8_t>& alphas) {
  // One pixel per alpha value, in a single row.
  const int width = int(alphas.size());
  const std::string path = TempPath("premultiplied" + std::to_string(width) + ".avif");
  heif_context* context = heif_context_alloc();
  heif_image* picture = nullptr;
  heif_image_create(width, 1, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &picture);
  heif_image_add_plane(picture, heif_channel_interleaved, width, 1, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  for (int x = 0; x < width; ++x) {
    // Each channel is stored as colour × alpha / 255, rounded: red 200 at alpha 128 gives (25600 +
    // 127) / 255 = 100.
    for (int c = 0; c < 3; ++c) plane[4 * x + c] = std::uint8_t((colour[c] * alphas[x] + 127) / 255);
    plane[4 * x + 3] = alphas[x];
  }
  // Flags the colours as premultiplied, so a reader must divide them by alpha.
  heif_image_set_premultiplied_alpha(picture, 1);
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  // The GBR matrix with full range stores R, G and B as they are, without conversion to YCbCr, so
  // lossless coding keeps the exact premultiplied values.
  nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  nclx->full_range_flag = 1;
  heif_image_set_nclx_color_profile(picture, nclx);
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_AV1, &encoder);
  heif_encoder_set_lossless(encoder, 1);
  // 4:4:4 keeps every pixel's colour samples, without chroma subsampling.
  heif_encoder_set_parameter_string(encoder, "chroma", "444");
  heif_encoding_options* options = heif_encoding_options_alloc();
  // The output profile must also say GBR; options only point to nclx, which is freed after
  // encoding.
  options->output_nclx_profile = nclx;
  const heif_error encoded = heif_context_encode_image(context, picture, encoder, options, nullptr);
  const heif_error written = heif_context_write_to_file(context, path.c_str());
  heif_nclx_color_profile_free(nclx);
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(picture);
  heif_context_free(context);
  EXPECT_EQ(encoded.code, heif_error_Ok) << encoded.message;
  EXPECT_EQ(written.code, heif_error_Ok) << written.message;
  return path;
}

TEST(HeifRead, PremultipliedColoursAreDividedOut) {
  const std::array<std::uint8_t, 3> colour = {200, 120, 40};
  // From opaque down to fully transparent; for alpha 0 only the alpha value is checked.
  const std::vector<std::uint8_t> alphas = {255, 200, 128, 64, 16, 0};
  const ReadResult r = ReadFile(PremultipliedFile(colour, alphas));
  ASSERT_FALSE(r.aborting) << r.message;
  ASSERT_TRUE(r.image->HasAlphaChannel());
  const std::uint8_t* row = r.image->Scanline(0);
  for (std::size_t x = 0; x < alphas.size(); ++x) {
    SCOPED_TRACE("alpha " + std::to_string(alphas[x]));
    EXPECT_EQ(r.image->AlphaChannelIfAny()->Scanline(0)[x], alphas[x]);
    // At alpha 0 every premultiplied colour is 0, and the colour cannot be recovered.
    if (alphas[x] == 0) continue;
    // Stored to the nearest step of colour x alpha: back within half of
    // 255 / alpha, and the division's rounding.
    const int slack = (128 + alphas[x] - 1) / alphas[x] + 1;
    // Byte 2 − c of the blue-first pixel holds channel c of the red-first colour.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(row[3 * x + 2 - c], colour[c], slack) << "channel " << c;
  }
}

TEST(HeifWrite, HeicNeedsAnHevcEncoder) {
  ImageBuffer picture;
  LoadSource(SourcePng("heic_src", false), picture);
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  SaveHeic(stream, picture, params, progress);
  // The expected outcome depends on whether this libheif has an HEVC encoder.
  if (CanWriteHeic()) {
    ASSERT_FALSE(aborting) << progress.Message();
    const std::string out = TempPath("ours.heic");
    WriteFileBytes(out, stream.Bytes());
    EXPECT_NE(RunCommand("heif-info '" + out + "'").find("main brand: heic"), std::string::npos);
  } else {
    EXPECT_TRUE(aborting);
    // The writer's message names the missing encoder exactly.
    EXPECT_EQ(progress.Message(), "writing HEIC needs an HEVC encoder, and this libheif has none");
  }
}

// ------------------------------------------------------------------ damage

TEST(HeifDamage, EachFaultNamedWithItsKind) {
  const std::string file = TempPath("damage.avif");
  // A valid AVIF is cut and patched to make each fault.
  RunTool("heif-enc -A -q 50 '" + SourcePng("damage_src", false) + "' -o '" + file + "' >/dev/null");
  const std::vector<std::uint8_t> good = ReadFileBytes(file);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    const char* messagePart;
  };
  std::vector<Case> cases;
  // An empty stream counts as truncated, ending before its file-type box.
  cases.push_back({"empty", {}, ErrorKind::Truncated, "ends inside its file-type box"});
  cases.push_back({"no ftyp", std::vector<std::uint8_t>(64, 'x'), ErrorKind::Corrupt, "not an AVIF or HEIC file"});
  // 100 bytes end partway through the box structure.
  cases.push_back({"cut in the boxes", std::vector<std::uint8_t>(good.begin(), good.begin() + 100),
                   ErrorKind::Truncated, "runs past its end"});
  // Dropping the last 10 bytes cuts into the media data box.
  cases.push_back({"cut in the data", std::vector<std::uint8_t>(good.begin(), good.end() - 10), ErrorKind::Truncated,
                   "box 'mdat'"});
  {
    std::vector<std::uint8_t> tiny = good;
    // The first box's 32-bit big-endian size becomes 4, smaller than a box's own size and type
    // fields.
    tiny[0] = 0, tiny[1] = 0, tiny[2] = 0, tiny[3] = 4;
    cases.push_back({"box of 4 bytes", tiny, ErrorKind::Corrupt, "impossible size"});
  }
  {
    // The meta box renamed: the structure is whole, its content missing.
    std::vector<std::uint8_t> noMeta = good;
    // The file-type box's size, big-endian at offset 0, locates the box after it, whose type at
    // offset size + 4 becomes 'free'; the case expects that box to be meta.
    const std::size_t ftyp = image::GetU32BE(noMeta.data());
    std::memcpy(noMeta.data() + ftyp + 4, "free", 4);
    cases.push_back({"no meta box", noMeta, ErrorKind::Corrupt, "meta"});
  }
  for (const Case& c : cases) {
    const ReadResult r = Read(c.bytes);
    EXPECT_TRUE(r.aborting) << c.name;
    // Each case must abort with its kind and a message containing the given part.
    EXPECT_EQ(r.error, c.kind) << c.name << ": " << r.message;
    EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << c.name << ": " << r.message;
  }
}

// A 901-byte HEIC, found by fuzzing, whose 24 x 16 picture has an alpha
// picture coded at 24950 x 26982: the decoder used to allocate about 3 GB
// for it.
TEST(HeifDamage, PictureCodedLargerThanItClaimsIsRefusedCheaply) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(std::string(LUMASTAMP_SOURCE_DIR) +
                                                        "/fuzz/regressions/heif/oom-486bd7c59a882feb83b26a0f4d1d3a5a53c834c5");
  rusage before{};
  // Peak resident size is taken before and after the read; on Linux ru_maxrss is in kilobytes.
  getrusage(RUSAGE_SELF, &before);
  const ReadResult r = Read(bytes);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(r.aborting);
  EXPECT_NE(r.message.find("exceeds the maximum image size"), std::string::npos) << r.message;
  // The peak may grow by at most 256 × 1024 KB, that is 256 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KB more at the peak";
}

TEST(HeifDamage, PixelLimitBitesBeforeDecoding) {
  const std::string file = TempPath("limit.heic");
  RunTool("heif-enc -q 50 '" + SourcePng("limit_src", false) + "' -o '" + file + "' >/dev/null");
  const std::uint64_t saved = image::MaxPixels();
  // One pixel fewer than the 40 × 24 = 960 the file holds; the limit is restored before the
  // checks.
  image::SetMaxPixels(40 * 24 - 1);
  const ReadResult r = ReadFile(file);
  image::SetMaxPixels(saved);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, ErrorKind::TooLarge) << r.message;
}

// ------------------------------------------------------------- through the frame

TEST(HeifFormat, FoundByExtensionAndContent) {
  // Registers the format table that the lookups below search.
  InitializeFormats();
  EXPECT_EQ(image::ImageIO::FindFileFormat("avif")->FileType, image::ioAVIF);
  // Extensions match regardless of case, and heif maps to HEIC too.
  EXPECT_EQ(image::ImageIO::FindFileFormat("HEIC")->FileType, image::ioHEIC);
  EXPECT_EQ(image::ImageIO::FindFileFormat("heif")->FileType, image::ioHEIC);
  // SaveFormatFor takes the type from the file name's extension.
  EXPECT_EQ(image::ImageIO::SaveFormatFor("x.avif"), image::ioAVIF);
  const std::string avif = TempPath("sniff.avif"), heic = TempPath("sniff.heic");
  RunTool("heif-enc -A -q 50 '" + SourcePng("sniff_src", false) + "' -o '" + avif + "' >/dev/null");
  RunTool("heif-enc -q 50 '" + SourcePng("sniff_src", false) + "' -o '" + heic + "' >/dev/null");
  image::MemoryStream a(ReadFileBytes(avif)), h(ReadFileBytes(heic));
  // FindStreamFormat tells AVIF from HEIC by content alone.
  EXPECT_EQ(image::ImageIO::FindStreamFormat(a), image::ioAVIF);
  EXPECT_EQ(image::ImageIO::FindStreamFormat(h), image::ioHEIC);
  // The format list says when HEIC cannot be written here.
  const image::FileFormatInfo* entry = image::FindFormatByType(image::ioHEIC);
  EXPECT_EQ(entry->CanWrite, CanWriteHeic());
  // The full name carries "read only" exactly when HEIC cannot be written.
  EXPECT_EQ(entry->FullName.find("read only") != std::string::npos, !CanWriteHeic());
}

}  // namespace
}  // namespace lumastamp::formats::heif
