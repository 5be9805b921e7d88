// Old-style JPEG pages (compression 6): what the writer stores, strips that
// share one interchange stream, one JPEG measured by its markers, and
// hostile layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "image/stream.h"
#include "tiff_test_support.h"

namespace lumastamp::formats::tiff::testing {
namespace {

using image::ErrorKind;
using image::IOParams;

// Fixture for the old-JPEG tests; InitializeFormats runs once for the whole suite, before its
// first test, not once per test.
class TiffOldJpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

// Builds a tag from its number, field type and numeric values, with the byte payload empty and the
// trailing count field 0.
TagValue Tag(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values) {
  return TagValue{tag, type, std::move(values), {}, 0};
}

// Sets the value field of `tag` in the first directory of a little-endian
// file.
void PatchTag(std::vector<std::uint8_t>& file, std::uint16_t tag, std::uint32_t value) {
  // The first-directory offset sits at byte 4 of the header, and each directory entry is 12 bytes
  // after a 2-byte count. Every entry with a matching tag gets its 4-byte value field at entry+8
  // overwritten, so the new value must fit one field: a single value, or the offset of an array. A
  // tag missing from the directory leaves the file unchanged, which is why the tag lists include
  // every tag the tests later patch.
  const std::uint32_t dir = image::GetU32LE(&file[4]);
  for (std::uint32_t e = 0; e < image::GetU16LE(&file[dir]); ++e) {
    std::uint8_t* entry = &file[dir + 2 + 12 * e];
    if (image::GetU16LE(entry) == tag) image::PutU32LE(entry + 8, value);
  }
}

// Appends `bytes` at an even offset; returns the offset.
std::uint32_t Append(std::vector<std::uint8_t>& file, std::span<const std::uint8_t> bytes) {
  // One zero byte keeps data offsets even; e.g. a 101-byte file grows to 102 and 102 is returned.
  if (file.size() % 2) file.push_back(0);
  const auto offset = std::uint32_t(file.size());
  file.insert(file.end(), bytes.begin(), bytes.end());
  return offset;
}

// A JPEG with a restart marker after every row of blocks, made by cjpeg from
// a PPM of the gradient; 1 x 1 sampling so that rows never depend on their
// neighbours. Empty when cjpeg is missing.
std::vector<std::uint8_t> RestartJpeg(int width, int height, std::string& path) {
  // Writes a binary PPM (P6) of the gradient; each pixel's three scanline bytes are taken in
  // reverse order, p[2] first.
  const auto picture = MakeGradient(width, height);
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> bytes(ppm.begin(), ppm.end());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = picture->Scanline(y) + 3 * x;
      bytes.insert(bytes.end(), {p[2], p[1], p[0]});
    }
  const std::string ppmPath = TempPath("old_jpeg_source.ppm");
  path = TempPath("old_jpeg_restart.jpg");
  WriteFileBytes(ppmPath, bytes);
  int status = 0;
  // -sample 1x1 stops chroma subsampling and -restart 1 puts a restart marker after every row of
  // blocks. stderr is folded into the output, so only the exit status decides: any failure,
  // including a missing cjpeg, yields an empty vector, which the tests turn into a skip.
  RunCommand("cjpeg -quality 90 -sample 1x1 -restart 1 -outfile '" + path + "' '" + ppmPath + "' 2>&1", &status);
  return status == 0 ? ReadFileBytes(path) : std::vector<std::uint8_t>{};
}

// The JPEG cut as old-style writers lay it out: the interchange stream up to
// the start of scan, the first strip from there, each later strip one row of
// blocks of entropy-coded data without its restart marker.
struct SplitJpeg {
  // Every byte from the start-of-image marker up to, but not including, the start-of-scan marker.
  std::vector<std::uint8_t> interchange;
  // The first strip begins at the start-of-scan marker and keeps the scan header. Each later strip
  // begins just after a restart marker.
  std::vector<std::vector<std::uint8_t>> strips;
};
// Starts past the 2-byte start-of-image marker and hops whole marker segments by their big-endian
// lengths until FF DA is found. It then cuts the scan at each FF D0..FF D9, the restart markers
// and end-of-image, and drops the marker bytes. Stuffed FF 00 bytes in entropy data never match.
// Example: 40 rows in 8-row blocks give three restarts plus the end marker, so there are four cuts
// and four closed strips.
SplitJpeg Split(const std::vector<std::uint8_t>& jpeg) {
  SplitJpeg split;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && !(jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xDA))
    pos += 2 + image::GetU16BE(&jpeg[pos + 2]);
  split.interchange.assign(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(pos));
  std::size_t start = pos;
  // Scanning starts past the scan header's own segment, so the header stays inside the first
  // strip.
  for (std::size_t i = pos + 2 + image::GetU16BE(&jpeg[pos + 2]); i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] < 0xD0 || jpeg[i + 1] > 0xD9) continue;
    split.strips.emplace_back(jpeg.begin() + std::ptrdiff_t(start), jpeg.begin() + std::ptrdiff_t(i));
    start = i + 2;
  }
  return split;
}

// Tag set for an 8-bit, 3-sample page with compression 6 and photometric 6. Tags 513 and 514 are
// listed so that their entries exist for PatchTag to overwrite once the interchange stream has
// been appended.
std::vector<TagValue> OldJpegTags(int width, int height, int rowsPerStrip) {
  return {Tag(256, 4, {std::uint32_t(width)}), Tag(257, 4, {std::uint32_t(height)}), Tag(258, 3, {8, 8, 8}),
          Tag(259, 3, {6}),   Tag(262, 3, {6}), Tag(277, 3, {3}), Tag(278, 4, {std::uint32_t(rowsPerStrip)}),
          Tag(512, 3, {1}),   Tag(513, 4, {8}), Tag(514, 4, {1})};
}

// Largest absolute difference on any of the three colour channels, alpha left out, over the
// reference's width and height. 0 means the two decodes agree pixel for pixel.
int WorstDifference(const image::ImageBuffer& ours, const DecodedImage& theirs) {
  int worst = 0;
  for (int y = 0; y < theirs.height; ++y)
    for (int x = 0; x < theirs.width; ++x)
      for (std::size_t k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(int(RgbaAt(ours, x, y)[k]) - int(theirs.At(x, y)[k])));
  return worst;
}

TEST_F(TiffOldJpeg, WriterStoresTheJpegWithTheStripAtItsStartOfScan) {
  // Smooth colours: libtiff spreads the chroma by repetition where libjpeg
  // interpolates, which only edges would show.
  const auto picture = MakeGradient(203, 77);
  // Each channel varies linearly and stays below 256 without wrapping: x reaches 202 and 3*y
  // reaches 228.
  for (int y = 0; y < 77; ++y)
    for (int x = 0; x < 203; ++x) {
      std::uint8_t* p = picture->Scanline(y) + 3 * x;
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y * 3), p[2] = std::uint8_t(255 - x);
    }
  IOParams params;
  params.TiffCompression = IOParams::tcOldJpeg;
  params.TiffJpegQuality = 90;
  const std::vector<std::uint8_t> bytes = WriteToBytes(*picture, params);
  const std::string path = TempPath("written_old_jpeg.tif");
  WriteFileBytes(path, bytes);

  // tiffdump prints an entry as count<values>, so 2<2 2> is two values, both 2.
  const std::string dump = RunCommand("tiffdump '" + path + "'");
  EXPECT_NE(dump.find("Compression (259) SHORT (3) 1<6>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("JPEGProcessingMode (512) SHORT (3) 1<1>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("YCbCrSubsampling (530) SHORT (3) 2<2 2>"), std::string::npos) << dump;
  const ReadResult ours = ReadFromBytes(bytes);
  ASSERT_EQ(ours.error, ErrorKind::None) << ours.message;
  EXPECT_EQ(ours.params.TiffCompression, IOParams::tcOldJpeg);

  // The interchange stream is the whole JPEG; the strip is its scan.
  const std::uint32_t dir = image::GetU32LE(&bytes[4]);
  std::uint32_t interchange = 0, length = 0, strip = 0, count = 0;
  for (std::uint32_t e = 0; e < image::GetU16LE(&bytes[dir]); ++e) {
    const std::uint8_t* entry = &bytes[dir + 2 + 12 * e];
    const std::uint32_t value = image::GetU32LE(entry + 8);
    switch (image::GetU16LE(entry)) {
      case 513: interchange = value; break;
      case 514: length = value; break;
      case 273: strip = value; break;
      case 279: count = value; break;
    }
  }
  // The strip must be the tail of the interchange stream and not a separate copy. The interchange
  // stream starts at FF D8, the strip starts at FF DA, and both end on the same byte.
  ASSERT_LE(std::uint64_t(interchange) + length, bytes.size());
  EXPECT_EQ(bytes[interchange], 0xFF);
  EXPECT_EQ(bytes[interchange + 1], 0xD8);
  EXPECT_EQ(bytes[strip], 0xFF);
  EXPECT_EQ(bytes[strip + 1], 0xDA);
  EXPECT_EQ(strip + count, interchange + length);

  // libtiff reads it too.
  const DecodedImage libtiff = DecodeWithTiff2Rgba(path);
  ASSERT_TRUE(libtiff.error.empty()) << libtiff.error;
  ASSERT_EQ(libtiff.width, 203);
  // total compares our decode with libtiff's, and fromSource compares our decode with the
  // uncompressed source. Both become a mean per channel over 203*77*3 = 46893 samples, so under
  // 1.0 means less than one level on average.
  double total = 0, fromSource = 0;
  for (int y = 0; y < 77; ++y)
    for (int x = 0; x < 203; ++x)
      for (std::size_t k = 0; k < 3; ++k) {
        total += std::abs(int(RgbaAt(*ours.image, x, y)[k]) - int(libtiff.At(x, y)[k]));
        fromSource += std::abs(int(RgbaAt(*ours.image, x, y)[k]) - int(RgbaAt(*picture, x, y)[k]));
      }
  EXPECT_LT(total / (203 * 77 * 3), 1.0);
  EXPECT_LT(fromSource / (203 * 77 * 3), 2.0) << "lossy, but the picture";
}

TEST_F(TiffOldJpeg, StripsShareTheInterchangeStreamAndTheFirstScanHeader) {
  std::string jpegPath;
  const std::vector<std::uint8_t> jpeg = RestartJpeg(61, 40, jpegPath);
  if (jpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  const SplitJpeg split = Split(jpeg);
  // 40 rows in 8-row blocks give 5 rows of blocks. Each later strip is one of them without its
  // restart marker.
  ASSERT_EQ(split.strips.size(), 5u) << "one strip per row of blocks";
  const DecodedImage expected = DecodeWithPillow(jpegPath);
  ASSERT_TRUE(expected.error.empty()) << expected.error;

  // 8 rows per strip matches the block height that 1x1 sampling gives, so each strip decodes on
  // its own rows.
  PageSpec page{OldJpegTags(61, 40, 8), split.strips};
  std::vector<std::uint8_t> file = BuildTiff({page});
  PatchTag(file, 514, std::uint32_t(split.interchange.size()));
  PatchTag(file, 513, Append(file, split.interchange));
  const ReadResult r = ReadFromBytes(file);
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  ASSERT_EQ(r.image->Width(), 61);
  // Pillow decodes the untouched JPEG file, so 0 means the pieces, the shared tables, the first
  // strip's scan header and the bare later strips, rebuild exactly the same picture.
  EXPECT_EQ(WorstDifference(*r.image, expected), 0);
}

TEST_F(TiffOldJpeg, WithoutByteCountsTheJpegIsMeasuredByItsMarkers) {
  std::string jpegPath;
  const std::vector<std::uint8_t> jpeg = RestartJpeg(30, 20, jpegPath);
  if (jpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  const DecodedImage expected = DecodeWithPillow(jpegPath);
  // The JPEG is reached once through 513 and once through the strip offset itself. In neither case
  // is there a byte count to say where it ends.
  for (bool viaInterchange : {true, false}) {
    SCOPED_TRACE(viaInterchange ? "at JPEGInterchangeFormat" : "at the strip offset");
    // 20 rows per strip puts the whole 20-row picture in one strip.
    PageSpec page{OldJpegTags(30, 20, 20), {}};
    // Drops both 513 and 514, then adds a strip offset with no byte-count tag. In the interchange
    // case only 513 is added back, still with no length.
    std::erase_if(page.tags, [](const TagValue& t) { return t.tag == 513 || t.tag == 514; });
    page.tags.push_back(Tag(273, 4, {8}));
    if (viaInterchange) page.tags.push_back(Tag(513, 4, {8}));
    std::vector<std::uint8_t> file = BuildTiff({page});
    std::vector<std::uint8_t> trailing = jpeg;
    // Whatever follows the end-of-image marker must be ignored, so the reader has to stop at the
    // marker and not at the end of the file.
    trailing.insert(trailing.end(), 100, 0xAB);  // what follows is not part of it
    const std::uint32_t at = Append(file, trailing);
    // Only the tag chosen for this pass gets the real offset. When it is the strip offset, that
    // strip begins with a complete JPEG, start-of-image included.
    PatchTag(file, viaInterchange ? 513 : 273, at);
    const ReadResult r = ReadFromBytes(file);
    ASSERT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(WorstDifference(*r.image, expected), 0);
  }
}

TEST_F(TiffOldJpeg, HostileLayoutsFailWithAReason) {
  std::string jpegPath;
  const std::vector<std::uint8_t> jpeg = RestartJpeg(16, 16, jpegPath);
  if (jpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  const SplitJpeg split = Split(jpeg);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    ErrorKind expected;
  };
  std::vector<Case> cases;
  // Every case starts from the same sound two-strip page with the interchange stream appended and
  // its tags patched. Only then does `change` damage one thing.
  const auto make = [&](const char* name, ErrorKind expected, auto&& change) {
    PageSpec page{OldJpegTags(16, 16, 8), split.strips};
    std::vector<std::uint8_t> file = BuildTiff({page});
    PatchTag(file, 514, std::uint32_t(split.interchange.size()));
    PatchTag(file, 513, Append(file, split.interchange));
    change(file);
    cases.push_back({name, std::move(file), expected});
  };
  make("sound", ErrorKind::None, [](auto&) {});
  // Offset 4 lies inside the 8-byte file header.
  make("interchange inside the file header", ErrorKind::Corrupt, [](auto& f) { PatchTag(f, 513, 4); });
  // 0xFFFFFFF0 added to any offset of 16 or more goes past 32 bits. The reader must report
  // Truncated here and not let the sum wrap.
  make("interchange length past the end", ErrorKind::Truncated, [](auto& f) { PatchTag(f, 514, 0xFFFFFFF0); });
  make("interchange offset past the end", ErrorKind::Truncated, [](auto& f) { PatchTag(f, 513, 0x7FFFFFF0); });
  make("strip offsets array past the end", ErrorKind::Corrupt, [](auto& f) { PatchTag(f, 273, 0x7FFFFFF0); });
  // With 16 rows at 8 per strip there are two strips, so the 273 value field holds the offset of a
  // 2-entry array. The second entry sits 4 bytes into that array.
  const auto secondStripAt = [](std::vector<std::uint8_t>& f, std::uint32_t offset) {
    const std::uint32_t dir = image::GetU32LE(&f[4]);
    for (std::uint32_t e = 0; e < image::GetU16LE(&f[dir]); ++e) {
      const std::uint8_t* entry = &f[dir + 2 + 12 * e];
      if (image::GetU16LE(entry) == 273) image::PutU32LE(&f[image::GetU32LE(entry + 8) + 4], offset);
    }
  };
  make("second strip past the end", ErrorKind::Truncated, [&](auto& f) { secondStripAt(f, 0x7FFFFFF0); });
  make("second strip inside the file header", ErrorKind::Corrupt, [&](auto& f) { secondStripAt(f, 2); });
  // Searches the appended interchange stream for the FF C0 frame header. The segment is laid out
  // as marker (2), length (2), precision (1), height (2), width (2), so bytes i+5..i+8 are the
  // height and then the width.
  make("frame header far larger than the picture", ErrorKind::Corrupt, [&](auto& f) {
    // The frame header's height and width become 60000 x 60000.
    const std::size_t start = f.size() - split.interchange.size();
    for (std::size_t i = start; i + 9 < f.size(); ++i)
      if (f[i] == 0xFF && f[i + 1] == 0xC0) {
        f[i + 5] = 0xEA, f[i + 6] = 0x60, f[i + 7] = 0xEA, f[i + 8] = 0x60;
        break;
      }
  });
  {
    // Twenty thousand strips, every one the same scan.
    PageSpec page{OldJpegTags(16, 20000, 1), {}};
    // 20000 one-row strips, each claiming 0x7FFFFFFF bytes. The offsets are rewritten below once
    // the scan has been appended.
    page.tags.push_back(TagValue{273, 4, std::vector<std::uint32_t>(20000, 8), {}, 0});
    page.tags.push_back(TagValue{279, 4, std::vector<std::uint32_t>(20000, 0x7FFFFFFF), {}, 0});
    std::vector<std::uint8_t> file = BuildTiff({page});
    PatchTag(file, 514, std::uint32_t(split.interchange.size()));
    PatchTag(file, 513, Append(file, split.interchange));
    const std::uint32_t scan = Append(file, split.strips[0]);
    const std::uint32_t dir = image::GetU32LE(&file[4]);
    for (std::uint32_t e = 0; e < image::GetU16LE(&file[dir]); ++e) {
      const std::uint8_t* entry = &file[dir + 2 + 12 * e];
      if (image::GetU16LE(entry) != 273) continue;
      // Every entry of the offset array gets the same scan offset, so all 20000 strips start at
      // the same byte and cover one another.
      for (std::uint32_t i = 0; i < 20000; ++i) image::PutU32LE(&file[image::GetU32LE(entry + 8) + 4 * i], scan);
    }
    cases.push_back({"overlapping strips", std::move(file), ErrorKind::Corrupt});
  }
  {
    // No byte counts and a JPEG that never ends.
    PageSpec page{OldJpegTags(16, 16, 16), {}};
    // One 16-row strip, with the interchange offset moved onto a JPEG that lacks its last 10
    // bytes. The scan for the end-of-image marker runs into the end of the file, which must give
    // Truncated.
    page.tags.push_back(Tag(273, 4, {8}));
    std::vector<std::uint8_t> file = BuildTiff({page});
    PatchTag(file, 513, Append(file, std::span(jpeg).first(jpeg.size() - 10)));
    cases.push_back({"JPEG without an end", std::move(file), ErrorKind::Truncated});
  }
  // Each file must give its expected error kind, and every failure must come with a message.
  for (const Case& c : cases) {
    const ReadResult r = ReadFromBytes(c.file);
    EXPECT_EQ(r.error, c.expected) << c.name << ": " << r.message;
    if (c.expected != ErrorKind::None) {
      EXPECT_FALSE(r.message.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumastamp::formats::tiff::testing
