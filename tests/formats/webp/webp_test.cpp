// WebP: files made by libwebp's own tools (cwebp, img2webp, webpmux) read
// against dwebp and Pillow, our files read back by them and by exiftool,
// and damaged files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/webp/webp.h"
#include "image/size_guard.h"
#include "image/stream.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::formats::webp {
namespace {

using image::ErrorKind;
using image::ImageBuffer;
using test_support::PillowDecode;
using test_support::ReadFileBytes;
using test_support::RunCommand;
using test_support::RunTool;
using test_support::TempPath;
using test_support::WriteFileBytes;

// Carries one load's outcome: the picture behind a unique_ptr so the struct can be returned by
// value, the parameters the reader filled, the abort flag that Progress is built over, and the
// error kind and message copied out of Progress once loading ends.
struct ReadResult {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
};

// Decodes from memory: the wanted frame goes into params before LoadWebp runs, since the reader
// takes the frame index from there, and paramsOnly travels in ReadOptions. Every call in this file
// leaves paramsOnly false.
ReadResult Read(std::span<const std::uint8_t> bytes, int frame = 0, bool paramsOnly = false) {
  ReadResult r;
  r.params.SetImageIndex(frame);
  image::Progress progress(r.aborting);
  image::MemoryStream stream(bytes);
  LoadWebp(stream, *r.image, r.params, progress, image::ReadOptions{paramsOnly});
  // Copied out here because progress is local to this function and is gone once Read returns.
  r.error = progress.Error();
  r.message = progress.Message();
  return r;
}

// Reads the whole file into memory first, so file-based tests take the same MemoryStream path as
// the byte-based damage tests.
ReadResult ReadFile(const std::string& path, int frame = 0) { return Read(ReadFileBytes(path), frame); }

// Encodes into memory and returns whatever the stream holds, even after a failed save; the failure
// shows up as a non-fatal expectation carrying the Progress message.
std::vector<std::uint8_t> Write(ImageBuffer& picture, image::IOParams& params) {
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  SaveWebp(stream, picture, params, progress);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_FALSE(aborting) << progress.Message();
  return stream.Bytes();
}

// A 40 x 24 picture with smooth and sharp parts; the right third is
// transparent in steps and the bottom row fully transparent.
std::string SourcePng(bool withAlpha) {
  const std::string path = TempPath(withAlpha ? "source_rgba.png" : "source_rgb.png");
  // Alpha is 255 for x < 27; from there it is 40 * (x - 27) % 256, so x = 27 gives 0, x = 33 gives
  // 240 and x = 34 wraps to 24. The bottom row is forced to 0. Red and green ramp with x and y,
  // and blue alternates between 255 and 30 on a 4 x 4 checkerboard, which gives the codec sharp
  // edges. The RGB variant drops alpha through convert('RGB').
  RunTool(std::string(LUMASTAMP_PYTHON) + " -c \"from PIL import Image\n"
      "im = Image.new('RGBA', (40, 24))\n"
      "for y in range(24):\n"
      "  for x in range(40):\n"
      "    a = 255 if x < 27 else 40 * (x - 27) % 256\n"
      "    a = 0 if y == 23 else a\n"
      "    im.putpixel((x, y), ((x * 6) % 256, (y * 10) % 256, 255 if (x // 4 + y // 4) % 2 else 30, a))\n"
      "im = im if " + (withAlpha ? "True" : "False") + " else im.convert('RGB')\n"
      "im.save('" + path + "')\"");
  return path;
}

// Pillow's RGBA of a file, to compare a picture against.
void ExpectPixels(const ImageBuffer& image, const std::string& reference, int tolerance, bool compareAlpha) {
  // The reference comes from Pillow's decode of `reference`; the picture is held blue-green-red,
  // so p[2] is matched with red (want[0]) and p[0] with blue.
  const test_support::RgbaImage expected = test_support::AsRgba(PillowDecode(reference));
  ASSERT_TRUE(expected.error.empty()) << expected.error;
  ASSERT_EQ(image.Width(), expected.width);
  ASSERT_EQ(image.Height(), expected.height);
  ASSERT_EQ(image.PixelFormat(), image::pf24RGB);
  int worst = 0;
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) {
      const std::uint8_t* p = image.Scanline(y) + 3 * x;
      const auto want = expected.At(x, y);
      if (compareAlpha && want[3] == 0) continue;  // the colour under a hole is free
      worst = std::max({worst, std::abs(p[2] - want[0]), std::abs(p[1] - want[1]), std::abs(p[0] - want[2])});
      // Alpha is checked only where the reference is not fully transparent, because the continue
      // above skips both checks. A picture without an alpha channel counts as 255 everywhere, so
      // an opaque reference still passes.
      if (compareAlpha) {
        const int alpha = image.HasAlphaChannel() ? image.AlphaChannelIfAny()->Scanline(y)[x] : 255;
        ASSERT_EQ(alpha, want[3]) << "alpha at " << x << "," << y;
      }
    }
  }
  // worst is the largest single-channel difference over all compared pixels; a tolerance of 0
  // demands an exact match.
  EXPECT_LE(worst, tolerance);
}

// The mean difference per sample against Pillow's reading of `reference`.
double MeanError(const ImageBuffer& image, const std::string& reference) {
  // Compares colour only and ignores alpha. A size mismatch returns 1e9 so that any bound the
  // caller sets fails. For 40 x 24 the sum is divided by 2880 samples.
  const test_support::RgbaImage expected = test_support::AsRgba(PillowDecode(reference));
  EXPECT_TRUE(expected.error.empty()) << expected.error;
  if (expected.width != image.Width() || expected.height != image.Height()) return 1e9;
  double sum = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      const std::uint8_t* p = image.Scanline(y) + 3 * x;
      const auto want = expected.At(x, y);
      sum += std::abs(p[2] - want[0]) + std::abs(p[1] - want[1]) + std::abs(p[0] - want[2]);
    }
  return sum / (3.0 * image.Width() * image.Height());
}

// ------------------------------------------------------------------ reading

struct ToolCase {
  const char* name;
  const char* cwebpOptions;
  // Chooses SourcePng's alpha variant and the expected SamplesPerPixel, alpha channel and alpha
  // comparison.
  bool alpha;
  // The value the reader must report in WebpLossless.
  bool lossless;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

class WebpToolFiles : public ::testing::TestWithParam<ToolCase> {};

// What cwebp writes decodes to exactly what dwebp makes of it.
TEST_P(WebpToolFiles, DecodeLikeDwebp) {
  const ToolCase& c = GetParam();
  const std::string webp = TempPath(std::string(c.name) + ".webp");
  const std::string decoded = TempPath(std::string(c.name) + "_dwebp.png");
  // cwebp encodes the source and dwebp decodes that same file to PNG. Our reader's result is then
  // held to that PNG with zero tolerance, and alpha is compared only for the alpha cases.
  RunTool(std::string("cwebp -quiet ") + c.cwebpOptions + " '" + SourcePng(c.alpha) + "' -o '" + webp + "'");
  RunTool("dwebp -quiet '" + webp + "' -o '" + decoded + "'");
  const ReadResult r = ReadFile(webp);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.Width, 40);
  EXPECT_EQ(r.params.Height, 24);
  EXPECT_EQ(r.params.SamplesPerPixel, c.alpha ? 4 : 3);
  EXPECT_EQ(r.params.WebpLossless, c.lossless);
  EXPECT_EQ(r.image->HasAlphaChannel(), c.alpha);
  ExpectPixels(*r.image, decoded, 0, c.alpha);
}

// The name lambda turns each case's name into the test name, for example
// Cwebp/WebpToolFiles.DecodeLikeDwebp/lossy_alpha.
INSTANTIATE_TEST_SUITE_P(Cwebp, WebpToolFiles,
                         ::testing::Values(ToolCase{"lossy", "-q 75", false, false},
                                           ToolCase{"lossy_alpha", "-q 60 -alpha_q 100", true, false},
                                           ToolCase{"lossless", "-lossless -exact", false, true},
                                           ToolCase{"lossless_alpha", "-lossless -exact", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three frames of one colour each, the second covering only part of the canvas.
std::string AnimatedFile() {
  const std::string dir = TempPath("anim");
  RunTool("mkdir -p '" + dir + "'");
  // Frames 0 and 2 are solid red and solid blue. Frame 1 is red with a green 8 x 6 block pasted at
  // the top-left, so its bottom-right pixel (15, 11) stays red.
  RunTool(std::string(LUMASTAMP_PYTHON) + " -c \"from PIL import Image\n"
      "Image.new('RGB', (16, 12), (200, 10, 10)).save('" + dir + "/f0.png')\n"
      "im = Image.new('RGB', (16, 12), (200, 10, 10))\n"
      "im.paste((10, 200, 10), (0, 0, 8, 6))\n"
      "im.save('" + dir + "/f1.png')\n"
      "Image.new('RGB', (16, 12), (10, 10, 200)).save('" + dir + "/f2.png')\"");
  const std::string path = dir + "/anim.webp";
  // img2webp assembles the three PNGs, in order, into one lossless animation.
  RunTool("img2webp -lossless '" + dir + "/f0.png' '" + dir + "/f1.png' '" + dir + "/f2.png' -o '" + path + "'");
  return path;
}

TEST(WebpRead, FrameOfAnAnimationIsTheCanvasAfterIt) {
  const std::string path = AnimatedFile();
  struct Expect {
    int frame;
    std::array<int, 3> topLeft, bottomRight;
  };
  // Each row gives a frame index and the canvas colours expected after that frame is drawn, in
  // red-green-blue order; frame 1 shows green at (0, 0) and red at (15, 11).
  for (const Expect& e : {Expect{0, {200, 10, 10}, {200, 10, 10}}, Expect{1, {10, 200, 10}, {200, 10, 10}},
                          Expect{2, {10, 10, 200}, {10, 10, 200}}}) {
    const ReadResult r = ReadFile(path, e.frame);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.ImageCount(), 3);
    ASSERT_EQ(r.image->Width(), 16);
    const auto rgb = [&](int x, int y) {
      const std::uint8_t* p = r.image->Scanline(y) + 3 * x;
      // Reverses the stored blue-green-red bytes so they compare directly with the red-green-blue
      // expectations.
      return std::array<int, 3>{p[2], p[1], p[0]};
    };
    EXPECT_EQ(rgb(0, 0), e.topLeft) << "frame " << e.frame;
    EXPECT_EQ(rgb(15, 11), e.bottomRight) << "frame " << e.frame;
    EXPECT_FALSE(r.image->HasAlphaChannel());  // every frame covers the canvas opaquely
  }
  // Frames are numbered from 0, so index 3 is one past the last of the three, and the reader must
  // abort with a message that gives the frame count.
  const ReadResult missing = ReadFile(path, 3);
  EXPECT_TRUE(missing.aborting);
  EXPECT_EQ(missing.message, "no frame 3 in the file (it has 3)");
}

TEST(WebpRead, MetadataChunksOfWebpmux) {
  const std::string plain = TempPath("meta_plain.webp");
  const std::string withMeta = TempPath("meta.webp");
  RunTool("cwebp -quiet -q 80 '" + SourcePng(false) + "' -o '" + plain + "'");
  // An EXIF block exiftool wrote, an XMP packet and a stand-in profile (the
  // chunk is carried as bytes, never interpreted).
  const std::string exifSource = TempPath("exif_source.jpg");
  // ImageMagick makes a small grey JPEG whose only use is to give exiftool somewhere to write the
  // two tags.
  RunTool("convert -size 8x8 xc:gray '" + exifSource + "'");
  RunTool("exiftool -q -overwrite_original -Copyright='(c) Test Owner' -Artist='Ann' '" + exifSource + "'");
  const std::string exifBlock = TempPath("block.exif");
  // exiftool -b -exif writes out the raw EXIF block alone, which webpmux then embeds as the EXIF
  // chunk.
  RunTool("exiftool -b -exif '" + exifSource + "' > '" + exifBlock + "'");
  const std::string xmp = TempPath("block.xmp");
  // 24 is the length of the literal without its terminating zero.
  WriteFileBytes(xmp, std::span(reinterpret_cast<const std::uint8_t*>("<x:xmpmeta>t</x:xmpmeta>"), 24));
  const std::string icc = TempPath("profile.icc");
  std::vector<std::uint8_t> profile(200, 7);
  // The first four bytes hold 200 big-endian, so the profile's own size field matches its length
  // of 200 bytes; the remaining bytes are all 7.
  profile[0] = 0, profile[1] = 0, profile[2] = 0, profile[3] = 200;
  WriteFileBytes(icc, profile);
  // Three webpmux passes each add one chunk; the second and third read withMeta and write their
  // result back over it.
  RunTool("webpmux -set exif '" + exifBlock + "' '" + plain + "' -o '" + withMeta + "'");
  RunTool("webpmux -set xmp '" + xmp + "' '" + withMeta + "' -o '" + withMeta + "'");
  RunTool("webpmux -set icc '" + icc + "' '" + withMeta + "' -o '" + withMeta + "'");

  const ReadResult r = ReadFile(withMeta);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ExifCopyright, "(c) Test Owner");
  EXPECT_EQ(r.params.ExifArtist, "Ann");
  EXPECT_EQ(r.params.XmpPacket, "<x:xmpmeta>t</x:xmpmeta>");
  EXPECT_EQ(std::vector<std::uint8_t>(r.params.IccProfile.Bytes().begin(), r.params.IccProfile.Bytes().end()),
            profile);
}

// ------------------------------------------------------------------ writing

// Fills a picture from a PNG through Pillow, with its alpha when asked.
void LoadSource(const std::string& png, ImageBuffer& image, bool withAlpha) {
  // Splits Pillow's RGBA into a blue-green-red picture plus an 8-bit grey alpha plane.
  const test_support::RgbaImage src = test_support::AsRgba(PillowDecode(png));
  ASSERT_TRUE(src.error.empty()) << src.error;
  ASSERT_TRUE(image.Allocate(src.width, src.height, image::pf24RGB));
  auto alpha = std::make_unique<ImageBuffer>(src.width, src.height, image::pf8g);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      const auto p = src.At(x, y);
      std::uint8_t* out = image.Scanline(y) + 3 * x;
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
      alpha->Scanline(y)[x] = p[3];
    }
  // The alpha plane is attached only when asked for and only if some pixel is not opaque, so an
  // opaque source yields a picture with no alpha channel.
  if (withAlpha && !alpha->CheckAllOpaque()) image.SetAlphaChannel(std::move(alpha));
}

TEST(WebpWrite, LosslessRoundTripThroughDwebpIsExact) {
  const std::string source = SourcePng(true);
  ImageBuffer picture;
  LoadSource(source, picture, true);
  image::IOParams params;
  params.WebpLossless = true;
  const std::string out = TempPath("ours_lossless.webp");
  WriteFileBytes(out, Write(picture, params));
  const std::string decoded = TempPath("ours_lossless_dwebp.png");
  RunTool("dwebp -quiet '" + out + "' -o '" + decoded + "'");
  // Every pixel, the colour under transparent ones included.
  const test_support::RgbaImage back = test_support::AsRgba(PillowDecode(decoded));
  const test_support::RgbaImage want = test_support::AsRgba(PillowDecode(source));
  ASSERT_TRUE(back.error.empty()) << back.error;
  EXPECT_EQ(back.rgba, want.rgba);
}

TEST(WebpWrite, LossyQualityAndMethodReachTheEncoder) {
  const std::string source = SourcePng(false);
  ImageBuffer picture;
  LoadSource(source, picture, false);
  std::size_t previous = 0;
  // Quality rises across the loop, and each file must be larger than the one before; previous
  // starts at 0 so the first size only has to be non-zero.
  for (int quality : {10, 50, 95}) {
    image::IOParams params;
    params.WebpQuality = quality;
    params.WebpMethod = 6;
    const std::vector<std::uint8_t> bytes = Write(picture, params);
    EXPECT_GT(bytes.size(), previous) << "quality " << quality;
    previous = bytes.size();
    const std::string out = TempPath("ours_q" + std::to_string(quality) + ".webp");
    WriteFileBytes(out, bytes);
    const ReadResult r = ReadFile(out);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_FALSE(r.params.WebpLossless);
    EXPECT_FALSE(r.image->HasAlphaChannel());
    // cwebp at the same settings makes the same picture.
    const std::string tool = TempPath("cwebp_q" + std::to_string(quality) + ".webp");
    RunTool("cwebp -quiet -q " + std::to_string(quality) + " -m 6 '" + source + "' -o '" + tool + "'");
    // Both files are read through a Pillow decode at the same quality and method 6, and a mean
    // error of 0 means identical pixels.
    EXPECT_EQ(MeanError(*r.image, tool), 0.0) << "quality " << quality;
  }
}

TEST(WebpWrite, MetadataReadByExiftool) {
  ImageBuffer picture;
  LoadSource(SourcePng(false), picture, false);
  image::IOParams params;
  // EXIF fields are written only with ExifPresent set; the reader-side test above finds them in
  // webpmux's EXIF chunk.
  params.ExifPresent = true;
  params.ExifCopyright = "(c) 2026 Lumastamp Test";
  params.ExifArtist = "Bo";
  params.XmpPacket = "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>";
  const std::vector<std::uint8_t> icc(300, 9);
  params.IccProfile.Assign(icc);
  const std::string out = TempPath("ours_meta.webp");
  WriteFileBytes(out, Write(picture, params));
  // With -s -s -s, exiftool prints bare values one per line in the requested order, which gives
  // the exact string checked below.
  const std::string tags = RunCommand("exiftool -s -s -s -Copyright -Artist '" + out + "'");
  EXPECT_EQ(tags, "(c) 2026 Lumastamp Test\nBo\n");
  // 2>&1 captures webpmux's output whatever stream it writes to.
  const std::string chunks = RunCommand("webpmux -info '" + out + "' 2>&1");
  EXPECT_NE(chunks.find("EXIF"), std::string::npos) << chunks;
  EXPECT_NE(chunks.find("XMP"), std::string::npos) << chunks;
  EXPECT_NE(chunks.find("ICC profile"), std::string::npos) << chunks;
  // And back through our reader.
  const ReadResult r = ReadFile(out);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ExifCopyright, params.ExifCopyright);
  EXPECT_EQ(r.params.XmpPacket, params.XmpPacket);
  EXPECT_EQ(std::vector<std::uint8_t>(r.params.IccProfile.Bytes().begin(), r.params.IccProfile.Bytes().end()), icc);
}

TEST(WebpWrite, SideBeyondTheFormatIsRefusedByName) {
  // One pixel past the limit on the width, with a single row, keeps the test's allocation small.
  ImageBuffer picture(16384, 1, image::pf24RGB);
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  SaveWebp(stream, picture, params, progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(progress.Error(), ErrorKind::Unsupported);
  EXPECT_EQ(progress.Message(), "WebP pictures are at most 16383 pixels on a side; this one is 16384 x 1");
  // Nothing may be written once the size is refused, so no partial file can come out.
  EXPECT_TRUE(stream.Bytes().empty());
}

// ------------------------------------------------------------------ damage

std::vector<std::uint8_t> ToolFile(const char* options) {
  const std::string out = TempPath("damage_base.webp");
  RunTool(std::string("cwebp -quiet ") + options + " '" + SourcePng(true) + "' -o '" + out + "'");
  return ReadFileBytes(out);
}

// An animation whose canvas is `width` x `height` with one 1 x 1 frame in
// its corner: a few dozen bytes that ask for the whole canvas.
std::vector<std::uint8_t> BigCanvasAnimation(std::uint32_t width, std::uint32_t height) {
  const std::string dot = TempPath("dot.png");
  const std::string dotWebp = TempPath("dot.webp");
  RunTool(std::string(LUMASTAMP_PYTHON) + " -c \"from PIL import Image; Image.new('RGB', (1, 1)).save('" + dot + "')\"");
  RunTool("cwebp -quiet -lossless '" + dot + "' -o '" + dotWebp + "'");
  const std::vector<std::uint8_t> tiny = ReadFileBytes(dotWebp);
  // Skips the 12-byte RIFF header ("RIFF", size, "WEBP"), keeping the complete VP8L chunk of the 1
  // x 1 picture.
  const std::vector<std::uint8_t> frameChunk(tiny.begin() + 12, tiny.end());  // "VP8L", size, data

  const auto u24 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)});
  };
  const auto u32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  // The four zero bytes after "RIFF" are a placeholder for the total size, filled in at the end.
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // The VP8X payload is 10 bytes: four bytes of flags, then canvas width - 1 and height - 1 as
  // 24-bit little-endian values.
  u32(b, 10);
  b.insert(b.end(), {0x02, 0, 0, 0});  // animation
  u24(b, width - 1);
  u24(b, height - 1);
  b.insert(b.end(), {'A', 'N', 'I', 'M'});
  // The ANIM payload is six bytes: a four-byte background colour and a two-byte loop count, all
  // zero here.
  u32(b, 6);
  b.insert(b.end(), {0, 0, 0, 0, 0, 0});
  b.insert(b.end(), {'A', 'N', 'M', 'F'});
  // The ANMF header is 16 bytes (x and y offset, width - 1, height - 1 and duration at 3 bytes
  // each, plus one flag byte), followed by the embedded frame chunk.
  u32(b, std::uint32_t(16 + frameChunk.size()));
  u24(b, 0);
  u24(b, 0);
  u24(b, 0);  // width - 1
  u24(b, 0);  // height - 1
  u24(b, 100);
  b.push_back(0);
  b.insert(b.end(), frameChunk.begin(), frameChunk.end());
  // The RIFF size counts everything after its own 8-byte "RIFF" and size prefix.
  image::PutU32LE(b.data() + 4, std::uint32_t(b.size() - 8));
  return b;
}

TEST(WebpDamage, EachFaultNamedWithItsKind) {
  const std::vector<std::uint8_t> lossy = ToolFile("-q 70");
  const std::vector<std::uint8_t> lossless = ToolFile("-lossless");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    const char* messagePart;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ErrorKind::Truncated, "ends inside its header"});
  cases.push_back({"not riff", std::vector<std::uint8_t>(64, 'x'), ErrorKind::Corrupt, "not a WebP file"});
  {
    // The cut removes the back half of the file while the header still declares the full length.
    std::vector<std::uint8_t> cut(lossy.begin(), lossy.begin() + std::ptrdiff_t(lossy.size() / 2));
    cases.push_back({"lossy cut in half", cut, ErrorKind::Truncated, "ends early"});
  }
  {
    // Keeps only the first 40 bytes, ending inside the lossless header.
    std::vector<std::uint8_t> cut(lossless.begin(), lossless.begin() + 40);
    cases.push_back({"lossless cut in its header", cut, ErrorKind::Truncated, "ends early"});
  }
  {
    // The RIFF size made honest for the cut, so only the bitstream is short.
    std::vector<std::uint8_t> cut(lossless.begin(), lossless.begin() + std::ptrdiff_t(lossless.size() - 30));
    // Offset 4 holds the RIFF size and offset 16 the size of the first chunk, which begins after
    // 20 bytes of headers.
    image::PutU32LE(cut.data() + 4, std::uint32_t(cut.size() - 8));
    image::PutU32LE(cut.data() + 16, std::uint32_t(cut.size() - 20));
    cases.push_back({"lossless bitstream short", cut, ErrorKind::Corrupt, "WebP"});
  }
  {
    std::vector<std::uint8_t> scrambled = lossless;
    // Flipping every third byte from offset 30 onward leaves the file and chunk headers readable,
    // so the fault lies in the compressed data.
    for (std::size_t i = 30; i < scrambled.size(); i += 3) scrambled[i] ^= 0x5A;
    cases.push_back({"lossless scrambled", scrambled, ErrorKind::Corrupt, "damaged"});
  }
  // A 16384 x 16384 canvas asks for 268,435,456 pixels from a few dozen bytes, and the reader is
  // expected to refuse it as TooLarge.
  cases.push_back({"canvas bomb", BigCanvasAnimation(16384, 16384), ErrorKind::TooLarge, "decompression bomb"});
  for (const Case& c : cases) {
    const ReadResult r = Read(c.bytes);
    EXPECT_TRUE(r.aborting) << c.name;
    EXPECT_EQ(r.error, c.kind) << c.name << ": " << r.message;
    // Only part of the message is matched, so each case checks the kind of fault and its wording
    // without fixing the whole text.
    EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << c.name << ": " << r.message;
  }
}

TEST(WebpDamage, PixelLimitBitesBeforeDecoding) {
  const std::vector<std::uint8_t> bytes = ToolFile("-q 70");
  const std::uint64_t saved = image::MaxPixels();
  // One pixel under the file's 40 x 24 = 960 pixels, so the limit alone decides the outcome.
  image::SetMaxPixels(40 * 24 - 1);
  const ReadResult r = Read(bytes);
  // The limit is restored before any check, so a failure here cannot leave later tests under the
  // lowered limit.
  image::SetMaxPixels(saved);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, ErrorKind::TooLarge) << r.message;
}

// ------------------------------------------------------------- through the frame

TEST(WebpFormat, FoundByExtensionAndContent) {
  // Formats are registered first; the lookups below only find what has been registered.
  InitializeFormats();
  const image::FileFormatInfo* byName = image::ImageIO::FindFileFormat("WebP");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->FileType, image::ioWEBP);
  EXPECT_EQ(image::ImageIO::SaveFormatFor("out.webp"), image::ioWEBP);
  image::MemoryStream stream(ToolFile("-q 70"));
  EXPECT_EQ(image::ImageIO::FindStreamFormat(stream), image::ioWEBP);
  // Shares the "RIFF" tag but carries the form type "AVI ", so content detection has to look past
  // the first four bytes to tell the two apart.
  image::MemoryStream avi(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0});
  EXPECT_EQ(image::ImageIO::FindStreamFormat(avi), image::ioAVI);
}

}  // namespace
}  // namespace lumastamp::formats::webp
