// TIFF files made at test time by other programs (Pillow draws the picture,
// libtiff's tiffcp stores it), read by this reader and compared with
// libtiff's and Pillow's own decoding of the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "tiff_test_support.h"

namespace lumastamp::formats::tiff::testing {
namespace {

enum class Oracle { Pillow, Tiff2Rgba };

struct ForeignCase {
  const char* name;
  const char* mode;      // Pillow's mode of the drawn picture: CMYK, RGB, RGBA, L or 1
  const char* tiffcp;    // how tiffcp stores it
  Oracle oracle;
  bool native;           // read into the file's own pixel format
  int tolerance;         // per channel, largest
  double meanTolerance;  // per channel, on average
  // Damage: bits flipped inside the first strip, spread over it. The
  // damaged file is then compared pixel by pixel, allowing this share of
  // pixels to differ from libtiff's decode, and must give a warning.
  int flips = 0;
  double wrongShare = 0;
};

// Sizes are not multiples of the strip, tile or JPEG block sizes.
constexpr int kWidth = 203, kHeight = 77;

const ForeignCase kCases[] = {
    // JPEG inside TIFF holds ink amounts; both reading paths must turn them
    // into the same colours libtiff shows. The colours go through the CMYK
    // formula once more here than in Pillow, hence a step of rounding.
    {"cmyk_jpeg", "CMYK", "-c jpeg -r 16", Oracle::Pillow, false, 3, 1.0},
    {"cmyk_jpeg_native", "CMYK", "-c jpeg -r 16", Oracle::Pillow, true, 3, 1.0},
    {"cmyk_jpeg_tiles", "CMYK", "-c jpeg -t -w 64 -l 32", Oracle::Tiff2Rgba, false, 3, 1.0},
    // Flipped bits in Group 3 data: libtiff resynchronises at the next
    // end-of-line code and so must this reader. Rows hit by damage are
    // decoded differently in their damaged part only.
    {"g3_2d", "1", "-c g3:2d -r 1000", Oracle::Pillow, false, 0, 0},
    {"g3_2d_damaged", "1", "-c g3:2d -r 1000", Oracle::Pillow, false, 0, 0, 3, 0.005},
    {"g3_1d_damaged", "1", "-c g3:1d -r 1000", Oracle::Pillow, false, 0, 0, 3, 0.005},
    {"g3_2d_fill_damaged", "1", "-c g3:2d:fill -r 1000", Oracle::Pillow, false, 0, 0, 5, 0.005},
    // BigTIFF (tiffcp -8): 8-byte offsets and counts, in every compression
    // and layout the classic reader has.
    {"big_rgb_none", "RGB", "-8 -c none -r 10", Oracle::Pillow, false, 0, 0},
    {"big_rgb_lzw_predictor", "RGB", "-8 -c lzw:2 -r 16", Oracle::Pillow, false, 0, 0},
    {"big_rgb_deflate", "RGB", "-8 -c zip", Oracle::Pillow, false, 0, 0},
    // Pillow reads no big-endian BigTIFF; libtiff itself does.
    {"big_rgb_packbits_bigendian", "RGB", "-8 -B -c packbits -r 7", Oracle::Tiff2Rgba, false, 0, 0},
    {"big_rgba_lzw", "RGBA", "-8 -c lzw", Oracle::Pillow, false, 0, 0},
    {"big_rgb_tiles", "RGB", "-8 -c zip -t -w 32 -l 48", Oracle::Pillow, false, 0, 0},
    {"big_rgb_planar", "RGB", "-8 -c lzw -p separate", Oracle::Pillow, false, 0, 0},
    {"big_grey_deflate", "L", "-8 -c zip -r 5", Oracle::Pillow, true, 0, 0},
    {"big_palette_lzw", "P", "-8 -c lzw", Oracle::Pillow, true, 0, 0},
    {"big_cmyk_none", "CMYK", "-8 -c none", Oracle::Pillow, true, 1, 1.0},
    {"big_rgb_jpeg", "RGB", "-8 -c jpeg -r 16", Oracle::Pillow, false, 2, 1.0},
    {"big_cmyk_jpeg", "CMYK", "-8 -c jpeg -r 16", Oracle::Pillow, false, 3, 1.0},
    {"big_bilevel_g3_1d", "1", "-8 -c g3:1d", Oracle::Pillow, false, 0, 0},
    {"big_bilevel_g3_2d", "1", "-8 -c g3:2d", Oracle::Pillow, false, 0, 0},
    {"big_bilevel_g4_bigendian", "1", "-8 -B -c g4", Oracle::Tiff2Rgba, false, 0, 0},
    {"big_bilevel_none", "1", "-8 -c none", Oracle::Pillow, false, 0, 0},
};

// Draws a picture with gradients and edges in `mode` and stores it through
// tiffcp; the file's path, or empty with the tools' output in `log`.
std::string MakeFixture(const ForeignCase& c, std::string& log) {
  const std::string base = TempPath(std::string(c.name) + "_base.tif");
  const std::string path = TempPath(std::string(c.name) + ".tif");
  const std::string script =
      "from PIL import Image\n"
      "w, h = " + std::to_string(kWidth) + ", " + std::to_string(kHeight) + "\n"
      "im = Image.new('" + c.mode + "', (w, h))\n"
      "bands = len(im.getbands())\n"
      "def value(x, y, b):\n"
      "    v = [x * 255 // (w - 1), y * 255 // (h - 1), ((x // 9) ^ (y // 7)) * 37 % 256, (x * y) % 200][b % 4]\n"
      "    return 255 if b == 3 and bands == 4 and im.mode == 'RGBA' and x % 5 else v\n"
      "px = im.load()\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        if im.mode == '1': px[x, y] = 255 if (x // 3 + y // 2) % 3 else 0\n"
      "        elif bands == 1: px[x, y] = value(x, y, 0)\n"
      "        else: px[x, y] = tuple(value(x, y, b) for b in range(bands))\n"
      "im.save('" + base + "')\n";
  const std::string scriptPath = TempPath(std::string(c.name) + ".py");
  WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  int status = 0;
  log = RunCommand("/usr/bin/python3 '" + scriptPath + "' 2>&1", &status);
  if (status != 0) return "";
  log += RunCommand("tiffcp " + std::string(c.tiffcp) + " '" + base + "' '" + path + "' 2>&1", &status);
  if (status != 0 || c.flips == 0) return status == 0 ? path : "";
  const std::string damage =
      "from PIL import Image\n"
      "path = '" + path + "'\n"
      "with Image.open(path) as im:\n"
      "    offset, count = im.tag_v2[273][0], im.tag_v2[279][0]\n"
      "data = bytearray(open(path, 'rb').read())\n"
      "for k in range(1, " + std::to_string(c.flips + 1) + "):\n"
      "    bit = count * 8 * k // " + std::to_string(c.flips + 1) + "\n"
      "    data[offset + bit // 8] ^= 0x80 >> (bit % 8)\n"
      "open(path, 'wb').write(data)\n";
  const std::string damagePath = TempPath(std::string(c.name) + "_damage.py");
  WriteFileBytes(damagePath, std::span(reinterpret_cast<const std::uint8_t*>(damage.data()), damage.size()));
  log += RunCommand("/usr/bin/python3 '" + damagePath + "' 2>&1", &status);
  return status == 0 ? path : "";
}

class TiffForeign : public ::testing::TestWithParam<ForeignCase> {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

TEST_P(TiffForeign, MatchesLibtiff) {
  const ForeignCase& c = GetParam();
  std::string log;
  const std::string path = MakeFixture(c, log);
  ASSERT_FALSE(path.empty()) << log;
  const ReadResult ours = ReadFromFile(path, c.native);
  ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
  const DecodedImage ref = c.oracle == Oracle::Pillow ? DecodeWithPillow(path) : DecodeWithTiff2Rgba(path);
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  ASSERT_EQ(ours.image->Width(), ref.width);
  ASSERT_EQ(ours.image->Height(), ref.height);
  int worst = 0, wrongPixels = 0;
  double total = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const auto a = RgbaAt(*ours.image, x, y), b = ref.At(x, y);
      int pixelWorst = 0;
      // tiff2rgba premultiplies colours by alpha; Pillow's are comparable.
      const std::size_t channels = c.oracle == Oracle::Pillow ? 4 : 3;
      for (std::size_t k = 0; k < channels; ++k) {
        const int d = std::abs(int(a[k]) - int(b[k]));
        pixelWorst = std::max(pixelWorst, d);
        total += d;
      }
      worst = std::max(worst, pixelWorst);
      if (pixelWorst > c.tolerance) ++wrongPixels;
    }
  const double pixels = double(ref.width) * ref.height;
  if (c.flips > 0) {
    EXPECT_LE(wrongPixels / pixels, c.wrongShare) << wrongPixels << " pixels differ";
    ASSERT_FALSE(ours.warnings.empty());
    EXPECT_NE(ours.warnings[0].find("damaged"), std::string::npos) << ours.warnings[0];
    return;
  }
  EXPECT_LE(worst, c.tolerance);
  EXPECT_LE(total / (double(c.oracle == Oracle::Pillow ? 4 : 3) * pixels), c.meanTolerance);
  EXPECT_TRUE(ours.warnings.empty()) << ours.warnings[0];
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffForeign, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A BigTIFF is found by content, counts its pages, and a damaged one is
// refused with a message that names it.
TEST(TiffForeignBig, DetectedPagedAndNamedInMessages) {
  InitializeFormats();
  std::string log;
  const ForeignCase single{"big_detect", "RGB", "-8 -c lzw", Oracle::Pillow, false, 0, 0};
  const std::string path = MakeFixture(single, log);
  ASSERT_FALSE(path.empty()) << log;
  const std::string paged = TempPath("big_paged.tif");
  int status = 0;
  log = RunCommand("tiffcp -8 '" + path + "' '" + path + "' '" + path + "' '" + paged + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  const std::vector<std::uint8_t> bytes = ReadFileBytes(paged);
  EXPECT_TRUE(IsPlainTiff(bytes, std::int64_t(bytes.size())));
  const ReadResult third = ReadFromBytes(bytes, false, 2);
  ASSERT_EQ(third.error, image::ErrorKind::None) << third.message;
  EXPECT_EQ(third.pages, 3);
  EXPECT_EQ(third.image->Width(), kWidth);

  const ReadResult missing = ReadFromBytes(bytes, false, 3);
  EXPECT_EQ(missing.error, image::ErrorKind::Corrupt);
  EXPECT_NE(missing.message.find("BigTIFF"), std::string::npos) << missing.message;
  // The first directory's strips cut away.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 200);
  const ReadResult truncated = ReadFromBytes(cut);
  EXPECT_NE(truncated.error, image::ErrorKind::None);
  EXPECT_NE(truncated.message.find("BigTIFF"), std::string::npos) << truncated.message;

  // Hostile counts: the entry count of the first directory, and the strip
  // offsets' value count, set to 2^64 - 1: no overflow, no huge buffer.
  const std::uint64_t first = image::GetU32LE(&bytes[8]) | std::uint64_t(image::GetU32LE(&bytes[12])) << 32;
  ASSERT_LT(first + 8, bytes.size());
  std::vector<std::uint8_t> manyEntries = bytes;
  std::fill_n(manyEntries.begin() + std::ptrdiff_t(first), 8, 0xFF);
  // As in classic files, the entries that fit in the file are read.
  const ReadResult entries = ReadFromBytes(manyEntries);
  EXPECT_EQ(entries.error, image::ErrorKind::None) << entries.message;
  EXPECT_EQ(entries.image->Width(), kWidth);
  std::vector<std::uint8_t> manyOffsets = bytes;
  const std::uint64_t count = image::GetU32LE(&bytes[first]);
  bool found = false;
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint8_t* entry = &manyOffsets[first + 8 + 20 * e];
    if (image::GetU16LE(entry) != 273) continue;
    std::fill_n(entry + 4, 8, 0xFF);
    found = true;
  }
  ASSERT_TRUE(found);
  const ReadResult offsets = ReadFromBytes(manyOffsets);
  EXPECT_EQ(offsets.error, image::ErrorKind::Corrupt);
  EXPECT_NE(offsets.message.find("BigTIFF"), std::string::npos) << offsets.message;
  // A header that does not declare 8-byte offsets.
  std::vector<std::uint8_t> badHeader = bytes;
  badHeader[4] = 4;
  const ReadResult header = ReadFromBytes(badHeader);
  EXPECT_EQ(header.error, image::ErrorKind::Corrupt);
  EXPECT_NE(header.message.find("BigTIFF"), std::string::npos) << header.message;
}

}  // namespace
}  // namespace lumastamp::formats::tiff::testing
