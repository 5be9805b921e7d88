// Files made by Pillow and then damaged or written with layouts the reader
// and writer once got wrong: transparent colours at one bit, damage the
// reader can step over (and damage it must not), palette pictures with
// partial alpha read back by Pillow.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/png/pillow_oracle.h"
#include "formats/png/png.h"
#include "formats/png/png_test_support.h"
#include "image/stream.h"
#include "support/test_files.h"

namespace lumastamp::formats::png::testing {
namespace {

using image::ErrorKind;
using lumastamp::testing::Decoded;
using lumastamp::testing::PillowRgba;
using lumastamp::testing::ReadFileBytes;
using lumastamp::testing::TempPath;
using lumastamp::testing::WriteFileBytes;

// Most significant byte first, the byte order of PNG lengths and CRCs.
void PutU32BE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

// Writes the fixture script to one fixed temporary path and runs it with stderr merged into the
// output, so a failing script shows its Python error in the message. A fatal assertion here
// returns only from this helper.
void RunPython(const std::string& script) {
  const std::string path = TempPath("png_fixture.py");
  WriteFileBytes(path, std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  int status = 0;
  const std::string out = test_support::RunCommand(std::string(LUMASTAMP_PYTHON) + " '" + path + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
}

// ru_maxrss is the process's peak resident size since start, so the difference of two calls grows
// only when a read pushes memory above every earlier peak.
long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct ReadWithWarnings {
  ReadResult result;
  std::vector<std::string> warnings;
};

// The Progress writes abort state into result.aborting. Its error kind, message and warnings are
// copied out after ReadPng returns.
ReadWithWarnings Read(std::span<const std::uint8_t> bytes) {
  ReadWithWarnings r;
  image::Progress progress(r.result.aborting);
  image::MemoryStream stream(bytes);
  ReadPng(stream, *r.result.image, r.result.params, progress, false);
  r.result.error = progress.Error();
  r.result.message = progress.Message();
  r.warnings = progress.Warnings();
  return r;
}

// Pixels (and alpha, 255 without a channel) that differ from Pillow's RGBA.
int Mismatches(const image::ImageBuffer& im, const Decoded& want) {
  // -1 flags a Pillow payload of the wrong size, which an expected 0 rejects. Otherwise each pixel
  // whose RGB or alpha differs counts once.
  if (want.bytes.size() != std::size_t(im.Width()) * std::size_t(im.Height()) * 4) return -1;
  const image::ImageBuffer* alpha = im.AlphaChannelIfAny();
  int count = 0;
  for (int y = 0; y < im.Height(); ++y)
    for (int x = 0; x < im.Width(); ++x) {
      const std::uint8_t* w = want.bytes.data() + (std::size_t(y) * std::size_t(im.Width()) + std::size_t(x)) * 4;
      const auto got = RgbAt(im, x, y);
      const std::uint8_t a = alpha ? alpha->Scanline(y)[x] : 255;
      if (got[0] != w[0] || got[1] != w[1] || got[2] != w[2] || a != w[3]) ++count;
    }
  return count;
}

// 1-bit pictures with a transparent colour (gray key or palette alpha):
// written by Pillow, compared with Pillow's RGBA.
TEST(PngOneBitTransparency, MatchesPillow) {
  const std::string gray = TempPath("gray1_trns.png"), palette = TempPath("pal1_trns.png");
  // The grey file keys sample 0 as transparent. The palette file gives index 0 alpha 255 and index
  // 1 alpha 0.
  RunPython("from PIL import Image, ImageDraw\n"
            "im = Image.new('1', (21, 9), 0)\n"
            "ImageDraw.Draw(im).ellipse((2, 1, 18, 8), fill=1)\n"
            "im.save('" + gray + "', transparency=0)\n"
            "p = Image.new('P', (21, 9), 0)\n"
            "p.putpalette([200, 10, 10, 10, 200, 10])\n"
            "ImageDraw.Draw(p).rectangle((4, 2, 12, 6), fill=1)\n"
            "p.save('" + palette + "', bits=1, transparency=bytes([255, 0]))\n");
  for (const std::string& path : {gray, palette}) {
    SCOPED_TRACE(path);
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    // Byte 24 is the IHDR bit depth: 8 signature bytes, 8 of length and type, then 4-byte width
    // and height.
    ASSERT_EQ(bytes[24], 1) << "not a 1-bit file";
    const Decoded want = PillowRgba(path);
    ASSERT_EQ(want.error, "");
    const ReadWithWarnings r = Read(bytes);
    ASSERT_FALSE(r.result.aborting) << r.result.message;
    ASSERT_TRUE(r.result.image->HasAlphaChannel());
    EXPECT_EQ(Mismatches(*r.result.image, want), 0);
  }
}

// One chunk of a file: where it starts and what it is.
struct ChunkAt {
  std::size_t offset = 0;
  std::uint32_t length = 0;
  std::string type;
};

std::vector<ChunkAt> Chunks(const std::vector<std::uint8_t>& file) {
  std::vector<ChunkAt> out;
  // Starts after the 8-byte signature. Each chunk takes 12 bytes of length, type and CRC plus its
  // data. A chunk is recorded once its 12-byte frame fits, even if its data runs past the end, and
  // the walk stops when fewer than 12 bytes remain.
  for (std::size_t p = 8; p + 12 <= file.size();) {
    const std::uint32_t length = image::GetU32BE(&file[p]);
    out.push_back({p, length, std::string(reinterpret_cast<const char*>(&file[p + 4]), 4)});
    p += 12 + std::size_t(length);
  }
  return out;
}

// Returns the first chunk of the type, or the last one when last is set. An absent type gives a
// static empty entry whose type is "", which the callers test for. The result points into chunks,
// so that vector must outlive it.
const ChunkAt& Find(const std::vector<ChunkAt>& chunks, const std::string& type, bool last = false) {
  static const ChunkAt none;
  const ChunkAt* found = &none;
  for (const ChunkAt& c : chunks)
    if (c.type == type) {
      found = &c;
      if (!last) break;
    }
  return *found;
}

std::vector<std::uint8_t> FlipCrc(std::vector<std::uint8_t> file, const ChunkAt& c) {
  // The CRC follows the 4-byte length, the 4-byte type and length data bytes. XOR with 0x5A
  // changes four bits so it no longer matches. The file is taken by value, so the caller's copy
  // stays whole.
  file[c.offset + 8 + c.length] ^= 0x5A;
  return file;
}

std::vector<std::uint8_t> Chunk(const std::string& type, const std::string& text) {
  std::vector<std::uint8_t> c(4);
  PutU32BE(c.data(), std::uint32_t(text.size()));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), text.begin(), text.end());
  // The CRC covers type and data but not the length, so it starts at byte 4.
  const uLong crc = crc32(0, c.data() + 4, uInt(c.size() - 4));
  c.resize(c.size() + 4);
  PutU32BE(c.data() + c.size() - 4, std::uint32_t(crc));
  return c;
}

// Damage Pillow steps over gives the undamaged picture and a warning; damage
// to critical chunks before the end of the image data stays an error.
TEST(PngDamage, StepsOverWhatLiesOutsideTheImageData) {
  const std::string rgb = TempPath("damage_rgb.png"), pal = TempPath("damage_pal.png"),
                    anim = TempPath("damage_anim.png");
  // Makes an RGB file with a tEXt chunk, a 16-colour palette copy and a three-frame animation. The
  // asserts below check that the text precedes IDAT and that fdAT chunks exist, instead of
  // assuming Pillow's chunk order.
  RunPython("from PIL import Image, PngImagePlugin\n"
            "im = Image.radial_gradient('L').resize((48, 40)).convert('RGB')\n"
            "im.paste((250, 120, 0), (8, 8, 30, 20))\n"
            "info = PngImagePlugin.PngInfo()\n"
            "info.add_text('Title', 'before the data')\n"
            "im.save('" + rgb + "', pnginfo=info)\n"
            "im.quantize(16).save('" + pal + "')\n"
            "frames = [im, im.rotate(90), im.rotate(180)]\n"
            "frames[0].save('" + anim + "', save_all=True, append_images=frames[1:], duration=100)\n");
  const std::vector<std::uint8_t> plain = ReadFileBytes(rgb), palette = ReadFileBytes(pal),
                                   animated = ReadFileBytes(anim);
  const std::vector<ChunkAt> plainChunks = Chunks(plain), paletteChunks = Chunks(palette),
                             animChunks = Chunks(animated);
  ASSERT_NE(Find(plainChunks, "tEXt").type, "");
  ASSERT_LT(Find(plainChunks, "tEXt").offset, Find(plainChunks, "IDAT").offset);
  ASSERT_NE(Find(animChunks, "fdAT", true).type, "");

  const ChunkAt& lastIdat = Find(plainChunks, "IDAT", true);
  // Just past the last IDAT's CRC: late chunks are inserted here, and the file is cut here.
  const std::size_t afterData = lastIdat.offset + 12 + lastIdat.length;
  const auto insertAfterData = [&](const std::vector<std::uint8_t>& chunk) {
    std::vector<std::uint8_t> file = plain;
    file.insert(file.begin() + std::ptrdiff_t(afterData), chunk.begin(), chunk.end());
    return file;
  };
  // The explicit length keeps the NUL between keyword and text: 7 + 1 + 15 = 23 bytes. Flipping
  // the last byte spoils the CRC.
  std::vector<std::uint8_t> lateText = Chunk("tEXt", std::string("Comment\0after the data", 23));
  lateText.back() ^= 0xFF;
  std::vector<std::uint8_t> hugeLate = Chunk("zTXt", "x");
  // One data byte follows, but the length field now claims far more than the file holds.
  PutU32BE(hugeLate.data(), 0x7FFFFF00);
  // libpng sizes and clears a plain text's buffer before it finds the file
  // too short: 660 MB and seconds for a 100-byte file.
  std::vector<std::uint8_t> hugeLateText = Chunk("tEXt", "x");
  PutU32BE(hugeLateText.data(), 0x29400069);
  const ChunkAt& lastFrame = Find(animChunks, "fdAT", true);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const std::vector<std::uint8_t>* original;  // what the picture must equal, or null: an error
    ErrorKind error = ErrorKind::None;
  };
  // Cases with an original must load with at least one warning and match Pillow's view of the
  // undamaged file. Cases with null must abort with the given error kind and a message.
  const Case cases[] = {
      {"bad CRC in tEXt before the data", FlipCrc(plain, Find(plainChunks, "tEXt")), &plain},
      {"private chunk with bad CRC before the data",
       [&] {
         std::vector<std::uint8_t> file = plain;
         std::vector<std::uint8_t> chunk = Chunk("prVt", "private");
         chunk.back() ^= 1;
         // The bad private chunk goes just before the first IDAT, so it is met before any image
         // data.
         const std::size_t at = Find(plainChunks, "IDAT").offset;
         file.insert(file.begin() + std::ptrdiff_t(at), chunk.begin(), chunk.end());
         return file;
       }(),
       &plain},
      {"bad CRC in tEXt after the data", insertAfterData(lateText), &plain},
      {"chunk after the data longer than the file", insertAfterData(hugeLate), &plain},
      {"text after the data longer than the file", insertAfterData(hugeLateText), &plain},
      {"cut after the last image data", {plain.begin(), plain.begin() + std::ptrdiff_t(afterData)}, &plain},
      {"bad CRC in IEND", FlipCrc(plain, Find(plainChunks, "IEND")), &plain},
      {"later animation frame cut short",
       {animated.begin(), animated.begin() + std::ptrdiff_t(lastFrame.offset + lastFrame.length / 2)},
       &animated},
      {"bad CRC in IDAT", FlipCrc(plain, Find(plainChunks, "IDAT")), nullptr, ErrorKind::Corrupt},
      {"bad CRC in PLTE", FlipCrc(palette, Find(paletteChunks, "PLTE")), nullptr, ErrorKind::Corrupt},
      {"bad CRC in IHDR", FlipCrc(plain, Find(plainChunks, "IHDR")), nullptr, ErrorKind::Corrupt},
      {"cut inside the image data", {plain.begin(), plain.begin() + std::ptrdiff_t(lastIdat.offset + 30)}, nullptr,
       ErrorKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long peakBefore = PeakResidentKb();
    const ReadWithWarnings r = Read(c.bytes);
    // 64 * 1024 KB is 64 MB of new peak. Allocating a damaged chunk's declared length would go
    // past it.
    EXPECT_LT(PeakResidentKb() - peakBefore, 64 * 1024) << "a damaged chunk's length was allocated";
    if (c.original == nullptr) {
      EXPECT_TRUE(r.result.aborting);
      EXPECT_EQ(r.result.error, c.error) << r.result.message;
      EXPECT_NE(r.result.message, "");
      continue;
    }
    ASSERT_FALSE(r.result.aborting) << r.result.message;
    EXPECT_FALSE(r.warnings.empty());
    // Every warning must carry the "PNG: " prefix.
    for (const std::string& w : r.warnings) EXPECT_EQ(w.rfind("PNG: ", 0), 0u) << w;
    const std::string path = TempPath("damage_original.png");
    WriteFileBytes(path, *c.original);
    const Decoded want = PillowRgba(path);
    ASSERT_EQ(want.error, "");
    EXPECT_EQ(Mismatches(*r.result.image, want), 0);
  }
  // The undamaged files load without a word.
  for (const auto* file : {&plain, &palette, &animated}) {
    const ReadWithWarnings r = Read(*file);
    EXPECT_FALSE(r.result.aborting) << r.result.message;
    // gtest builds the streamed message only when the expectation fails, so front() is reached
    // only with a non-empty list.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  }
}

// Palette saves keep partial alpha: each entry carries its own alpha in
// tRNS. Pillow reads the file back; a pixel's alpha may move by rounding,
// never to fully transparent or opaque, and colours stay close.
TEST(PngPaletteAlpha, PartialAlphaSurvivesInTrns) {
  struct Case {
    const char* name;
    int width, height;
    int colourSpread;  // distinct colour levels along x
    int maxAlphaError;
  };
  const Case cases[] = {
      // Few colours and alpha levels: every pair gets its own entry.
      {"few pairs", 40, 30, 6, 0},
      // Many of both: alpha is rounded and the colours reduced to make room.
      {"many pairs", 300, 200, 200, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image::ImageBuffer picture(c.width, c.height, image::pf24RGB);
    image::ImageMask mask;
    ASSERT_TRUE(mask.Allocate(c.width, c.height, 8));
    int partial = 0;
    for (int y = 0; y < c.height; ++y) {
      std::uint8_t* row = picture.Scanline(y);
      for (int x = 0; x < c.width; ++x) {
        // Levels step across x. For "few pairs" (width 40, spread 6), x = 20 gives 20 * 6 / 40 = 3
        // and level 3 * 255 / 5 = 153. Blue holds the level, green its complement, and red follows
        // y.
        const int level = (x * c.colourSpread / c.width) * 255 / std::max(c.colourSpread - 1, 1);
        row[3 * x] = std::uint8_t(level);
        row[3 * x + 1] = std::uint8_t(255 - level);
        row[3 * x + 2] = std::uint8_t(y * 255 / c.height);
        // Left quarter transparent, right quarter opaque, a ramp between.
        int a = (x - c.width / 4) * 255 / (c.width / 2);
        // For width 40 the ramp starts at x = 10 and spans 20 pixels: x = 20 gives (20 - 10) * 255
        // / 20 = 127. The clamp makes x < 10 zero and x >= 30 opaque.
        a = std::clamp(a, 0, 255);
        // With no alpha error allowed, alpha is cut to multiples of 64 and partial values are
        // raised by 10, leaving few levels: 127 becomes 64 + 10 = 74.
        if (c.maxAlphaError == 0) a = a / 64 * 64 + (a > 0 && a < 255 ? 10 : 0);
        mask.Scanline(y)[x] = std::uint8_t(std::clamp(a, 0, 255));
        partial += a > 0 && a < 255;
      }
    }
    mask.allOpaque = false;
    ASSERT_GT(partial, 0);
    image::IOParams params;
    // One 8-bit sample per pixel asks for a palette file. Colour type 3 and a tRNS of more than
    // one byte show that alpha went into the palette.
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 8;
    bool aborting = false;
    image::Progress progress(aborting);
    image::MemoryStream stream;
    WritePng(stream, picture, params, &mask, progress);
    ASSERT_FALSE(aborting) << progress.Message();
    const std::vector<std::uint8_t> bytes = stream.Bytes();
    const PngFacts facts = Inspect(bytes);
    EXPECT_EQ(facts.colorType, 3);
    ASSERT_NE(facts.Find("tRNS"), nullptr);
    EXPECT_GT(facts.Find("tRNS")->size(), 1u);

    const std::string path = TempPath("palette_alpha.png");
    WriteFileBytes(path, bytes);
    const Decoded back = PillowRgba(path);
    ASSERT_EQ(back.error, "");
    int worstAlpha = 0, worstColour = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const std::uint8_t* p = back.bytes.data() + (std::size_t(y) * std::size_t(c.width) + std::size_t(x)) * 4;
        const int a = mask.Scanline(y)[x];
        // A fully transparent pixel must read back with alpha exactly 0, and a partly transparent
        // one must not fall to 0. The worst alpha and colour errors are taken over all other
        // pixels.
        if (a == 0) {
          ASSERT_EQ(p[3], 0) << x << "," << y;
          continue;
        }
        if (a < 255) { ASSERT_NE(p[3], 0) << "partly transparent pixel lost at " << x << "," << y; }
        worstAlpha = std::max(worstAlpha, std::abs(int(p[3]) - a));
        const std::uint8_t* src = picture.Scanline(y) + 3 * x;
        // The buffer holds blue, green, red, so Pillow's channel k is compared with source byte 2
        // - k.
        for (int k = 0; k < 3; ++k) worstColour = std::max(worstColour, std::abs(int(p[k]) - int(src[2 - k])));
      }
    EXPECT_LE(worstAlpha, c.maxAlphaError);
    EXPECT_LE(worstColour, 48);

    // Our reader sees what Pillow sees.
    const ReadWithWarnings ours = Read(bytes);
    ASSERT_FALSE(ours.result.aborting) << ours.result.message;
    EXPECT_EQ(Mismatches(*ours.result.image, back), 0);
  }
}

}  // namespace
}  // namespace lumastamp::formats::png::testing
