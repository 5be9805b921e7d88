// The icon and cursor readers: every corpus file against Pillow's decode of
// the same entry, the mask rules on hand-made icons, and hostile directories.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "formats/ico/ico_test_support.h"

namespace lumastamp::formats::ico::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::CorpusPath;
using formats::testing::ReadFileBytes;
using formats::testing::RgbaPicture;
using formats::testing::TempPath;
using formats::testing::ToRgba;
using image::BgrTriple;
using image::ErrorKind;

enum class Compare {
  Rgba,        // colours and transparency as Pillow has them
  ColourOnly,  // Pillow's transparency is wrong (see the case); ours must be opaque
  Masked,      // 1-8 bits: Pillow keeps masked pixels' own colour, here they take the background
};

struct CorpusCase {
  const char* file;
  int index;  // the entry compared; Pillow itself would show the largest one
  Compare compare;
  int bitsPerSample, samplesPerPixel, colorMapCount;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file << '#' << c.index; }

const CorpusCase kCorpus[] = {
    {"24bipp-6x6.cur", 0, Compare::Rgba, 32, 1, 0},
    {"deerstalker.cur", 0, Compare::Rgba, 32, 1, 0},
    // 24 bits: the AND mask is the only transparency.
    {"bmp-24bpp-mask.ico", 0, Compare::Rgba, 8, 3, 0},
    {"bmp-32bpp-alpha.ico", 0, Compare::Rgba, 8, 4, 0},
    // Real alpha values win over an AND mask that says otherwise.
    {"bmp-32bpp-conflicting-and-mask.ico", 0, Compare::Rgba, 8, 4, 0},
    // A 124-byte header: the colour rows follow the whole header.
    // It has no AND mask: its ICC profile follows the colour rows (20 bytes
    // on). Pillow takes the entry's last bytes, and ImageMagick the bytes
    // after the colour rows, as a mask and show parts of the picture
    // transparent; only the colours are compared.
    {"bmp_v5_with_icc.ico", 0, Compare::ColourOnly, 8, 3, 0},
    // PNG entries: a 256-pixel one (size 0 in the directory, 500 "bits") and
    // three 32-pixel ones.
    {"lenient-bpp.ico", 0, Compare::Rgba, 1, 1, 2},
    {"png-32bpp-alpha.ico", 0, Compare::Rgba, 8, 4, 0},
    {"png_l8.ico", 0, Compare::Rgba, 8, 1, 0},
    {"png_rgb8.ico", 0, Compare::Rgba, 8, 3, 0},
    {"multiple_entries_with_different_bit_depth.ico", 0, Compare::Masked, 4, 1, 16},
    {"multiple_entries_with_different_bit_depth.ico", 1, Compare::Masked, 4, 1, 16},
    {"multiple_entries_with_different_bit_depth.ico", 2, Compare::Masked, 8, 1, 256},
    {"multiple_entries_with_different_bit_depth.ico", 3, Compare::Masked, 8, 1, 256},
    {"multiple_entries_with_different_bit_depth.ico", 4, Compare::Masked, 8, 1, 256},
    {"multiple_entries_with_different_bit_depth.ico", 5, Compare::Rgba, 8, 4, 0},
    {"multiple_entries_with_different_bit_depth.ico", 8, Compare::Rgba, 8, 4, 0},
    {"smile.ico", 0, Compare::Masked, 4, 1, 16},
    {"smile.ico", 1, Compare::Masked, 4, 1, 16},
    // Two entries of the same size and depth, fully opaque.
    {"two-entry-order-test.ico", 0, Compare::Rgba, 8, 1, 256},
    {"two-entry-order-test.ico", 1, Compare::Rgba, 8, 1, 256},
    // The AND mask is cut short and the alpha bytes are all 0: opaque.
    {"bad/truncated_mask_32bpp.ico", 0, Compare::Rgba, 8, 4, 0},
};

class IcoCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(IcoCorpusTest, EntryMatchesPillow) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("ico/") + c.file);
  const std::string name(c.file);
  const FileKind kind = name.ends_with(".cur") ? FileKind::Cursor : FileKind::Icon;
  const Result r = LoadBytes(ReadFileBytes(path), kind, c.index);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(r.params.SamplesPerPixel, c.samplesPerPixel);
  EXPECT_EQ(r.params.ColorMapCount(), c.colorMapCount);

  std::string error;
  RgbaPicture expected = PillowEntry(path, c.index, error);
  ASSERT_EQ(error, "");
  const RgbaPicture ours = ToRgba(*r.image);
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);
  if (c.compare == Compare::ColourOnly) {
    EXPECT_FALSE(r.image->HasAlphaChannel());
    for (std::size_t i = 3; i < expected.rgba.size(); i += 4) expected.rgba[i] = 255;
  }
  EXPECT_EQ(ComparePictures(expected, ours), "");
  if (c.compare == Compare::Masked) {
    int masked = 0;
    for (int y = 0; y < ours.height; ++y)
      for (int x = 0; x < ours.width; ++x)
        if (ours.At(x, y)[3] == 0) {
          ++masked;
          EXPECT_EQ(ours.At(x, y), (std::array<std::uint8_t, 4>{255, 255, 255, 0})) << x << "," << y;
        }
    EXPECT_GT(masked, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, IcoCorpusTest, ::testing::ValuesIn(kCorpus), [](const auto& info) {
  std::string name = std::string(info.param.file) + "_" + std::to_string(info.param.index);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(IcoReadTest, DirectoryIsRecordedPositionally) {
  const Result r = LoadBytes(ReadFileBytes(CorpusPath("ico/multiple_entries_with_different_bit_depth.ico")));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ImageCount(), 9);
  const int sides[] = {32, 16, 48, 32, 16, 48, 32, 24, 16};
  const int depths[] = {4, 4, 8, 8, 8, 32, 32, 32, 32};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(r.params.IcoSizes[std::size_t(i)], (image::IOParams::IcoSize{sides[i], sides[i]})) << i;
    EXPECT_EQ(r.params.IcoBitCounts[std::size_t(i)], depths[i]) << i;
  }
  EXPECT_EQ(r.params.IcoSizes[9], image::IOParams::IcoSize{});

  // An entry that leaves its size to the image data records 0 x 0.
  const Result png = LoadBytes(ReadFileBytes(CorpusPath("ico/lenient-bpp.ico")));
  ASSERT_FALSE(png.aborting) << png.message;
  EXPECT_EQ(png.params.IcoSizes[0], image::IOParams::IcoSize{});
  EXPECT_EQ(png.image->Width(), 256);
}

TEST(IcoReadTest, CursorHotspot) {
  const Result r = LoadBytes(ReadFileBytes(CorpusPath("ico/24bipp-6x6.cur")), FileKind::Cursor);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.CurHotSpotX, 4);
  EXPECT_EQ(r.params.CurHotSpotY, 1);
}

TEST(IcoReadTest, BitmapBehindAnIconNameOpensAsBitmap) {
  const Result r = LoadBytes(ReadFileBytes(CorpusPath("bmp/rgb24.bmp")));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.image->Width(), 127);
  EXPECT_EQ(r.image->Height(), 64);
}

// 8 x 2 at 1 bit. Colour bits (top row first): 1100 1100 / 0000 1111;
// mask bits: 1010 0000 / 0000 0011.
std::vector<std::uint8_t> OneBitIcon() {
  std::vector<std::uint8_t> data = BitmapHeader(8, 4, 1, {{0, 0, 0}, {255, 255, 255}});
  data.insert(data.end(), {0x0F, 0, 0, 0, 0xCC, 0, 0, 0});  // colour rows, bottom-up
  data.insert(data.end(), {0x03, 0, 0, 0, 0xA0, 0, 0, 0});  // mask rows, bottom-up
  return BuildDirectory({{.width = 8, .height = 2, .colorCount = 2, .bitCount = 1, .data = data}});
}

TEST(IcoReadTest, OneBitMaskOnWhiteBackground) {
  const Result r = LoadBytes(OneBitIcon());
  ASSERT_FALSE(r.aborting) << r.message;
  ASSERT_EQ(r.image->PixelFormat(), image::pf1g);
  // Masked black pixels show white, masked white ("inverted screen") ones black.
  EXPECT_EQ(r.image->Scanline(0)[0], 0b0110'1100);
  EXPECT_EQ(r.image->Scanline(1)[0], 0b0000'1100);
  ASSERT_TRUE(r.image->HasAlphaChannel());
  const std::uint8_t* alpha = r.image->AlphaChannel().Scanline(0);
  EXPECT_EQ(std::vector<std::uint8_t>(alpha, alpha + 8), (std::vector<std::uint8_t>{0, 255, 0, 255, 255, 255, 255, 255}));

  // Any other background leaves the colour bits alone.
  image::IOParams start;
  start.IcoBackground = BgrTriple{0, 0, 255};
  const Result red = LoadBytes(OneBitIcon(), FileKind::Icon, 0, &start);
  ASSERT_FALSE(red.aborting) << red.message;
  EXPECT_EQ(red.image->Scanline(0)[0], 0b1100'1100);
}

TEST(IcoReadTest, ThirtyTwoBitsWithoutAlphaTakeTheMask) {
  // 2 x 1, alpha bytes 0; mask bit set on the first pixel only.
  std::vector<std::uint8_t> data = BitmapHeader(2, 2, 32);
  data.insert(data.end(), {10, 20, 30, 0, 40, 50, 60, 0});
  data.insert(data.end(), {0x80, 0, 0, 0});
  const Result r = LoadBytes(BuildDirectory({{.width = 2, .height = 1, .bitCount = 32, .data = data}}));
  ASSERT_FALSE(r.aborting) << r.message;
  const RgbaPicture ours = ToRgba(*r.image);
  EXPECT_EQ(ours.At(0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 0}));
  EXPECT_EQ(ours.At(1, 0), (std::array<std::uint8_t, 4>{60, 50, 40, 255}));
}

TEST(IcoReadTest, CursorColourTableShorterThanItsIndices) {
  // Colour count 2 at 8 bits: index 255 has no table entry and shows black.
  std::vector<std::uint8_t> data = BitmapHeader(2, 2, 8, {{1, 2, 3}, {4, 5, 6}});
  data.insert(data.end(), {1, 255, 0, 0});  // one colour row
  data.insert(data.end(), {0, 0, 0, 0});    // one mask row
  const Result r = LoadBytes(BuildDirectory({{.width = 2, .height = 1, .colorCount = 2, .planes = 3, .bitCount = 7,
                                              .data = data}},
                                            2),
                             FileKind::Cursor);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ColorMapCount(), 2);
  EXPECT_EQ(r.params.CurHotSpotX, 3);
  EXPECT_EQ(r.params.CurHotSpotY, 7);
  const RgbaPicture ours = ToRgba(*r.image);
  EXPECT_EQ(ours.At(0, 0), (std::array<std::uint8_t, 4>{6, 5, 4, 255}));
  EXPECT_EQ(ours.At(1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  // A cursor hands its transparency back even when nothing is masked.
  EXPECT_TRUE(r.image->HasAlphaChannel());
}

// ------------------------------------------------------------ hostile files

// A valid 4 x 2 icon at 4 bits to start each corruption from.
EntrySpec FourBitEntry() {
  std::vector<BgrTriple> table(16);
  table[1] = {0, 0, 255};
  std::vector<std::uint8_t> data = BitmapHeader(4, 4, 4, table);
  data.insert(data.end(), {0x11, 0x11, 0, 0, 0x10, 0x01, 0, 0});  // colour rows
  data.insert(data.end(), {0, 0, 0, 0, 0x90, 0, 0, 0});          // mask rows
  return {.width = 4, .height = 2, .colorCount = 16, .bitCount = 4, .data = data};
}

struct HostileCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> build;
  ErrorKind error;  // None: loads, at the size below
  int width = 0, height = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kHostile[] = {
    {"Valid", [] { return BuildDirectory({FourBitEntry()}); }, ErrorKind::None, 4, 2},
    {"OffsetPastEnd",
     [] {
       EntrySpec e = FourBitEntry();
       e.offsetOverride = 1 << 30;
       return BuildDirectory({e});
     },
     ErrorKind::Corrupt},
    {"SizePastEnd",
     [] {
       EntrySpec e = FourBitEntry();
       e.sizeOverride = 0xFFFFFFFF;
       e.data.resize(e.data.size() - 6);  // the mask ends early
       return BuildDirectory({e});
     },
     ErrorKind::Truncated},
    {"MaskCutShort",
     [] {
       EntrySpec e = FourBitEntry();
       e.data.resize(e.data.size() - 1);
       return BuildDirectory({e});
     },
     ErrorKind::Truncated},
    {"DirectoryCutShort",
     [] {
       std::vector<std::uint8_t> file = BuildDirectory({FourBitEntry()});
       image::PutU16LE(&file[4], 5000);
       return file;
     },
     ErrorKind::Truncated},
    {"TooShortForDirectory", [] { return std::vector<std::uint8_t>{0, 0, 1}; }, ErrorKind::Truncated},
    // Entry 0 x 0 and a header of 30000 x 30000 pixels: the data cannot hold it.
    {"HugeHeaderSize",
     [] {
       EntrySpec e = FourBitEntry();
       e.width = e.height = 0;
       image::PutU32LE(&e.data[4], 30000);
       image::PutU32LE(&e.data[8], 60000);
       return BuildDirectory({e});
     },
     ErrorKind::Truncated},
    // A header that disagrees but is 2048 or wider loses to the entry.
    {"WideHeaderLoses",
     [] {
       EntrySpec e = FourBitEntry();
       image::PutU32LE(&e.data[4], 5000);
       return BuildDirectory({e});
     },
     ErrorKind::None, 4, 2},
    // A smaller header that disagrees wins: 2 x 1 out of the same rows.
    {"SmallHeaderWins",
     [] {
       EntrySpec e = FourBitEntry();
       image::PutU32LE(&e.data[4], 2);
       image::PutU32LE(&e.data[8], 2);
       return BuildDirectory({e});
     },
     ErrorKind::None, 2, 1},
    {"NoDepthAnywhere",
     [] {
       EntrySpec e = FourBitEntry();
       e.colorCount = e.bitCount = 0;
       image::PutU16LE(&e.data[14], 0);
       return BuildDirectory({e});
     },
     ErrorKind::Corrupt},
    // Depths that icons may name but that no decoding exists for: refused
    // rather than shown as a black picture.
    {"DepthTwo",
     [] {
       EntrySpec e = FourBitEntry();
       image::PutU16LE(&e.data[14], 2);
       return BuildDirectory({e});
     },
     ErrorKind::Unsupported},
    {"DepthSixteen",
     [] {
       EntrySpec e = FourBitEntry();
       e.bitCount = 16;
       image::PutU16LE(&e.data[14], 16);
       return BuildDirectory({e});
     },
     ErrorKind::Unsupported},
    {"DepthBeyond32",
     [] {
       EntrySpec e = FourBitEntry();
       image::PutU16LE(&e.data[14], 40);
       return BuildDirectory({e});
     },
     ErrorKind::Unsupported},
    {"CoreHeader",
     [] {
       EntrySpec e = FourBitEntry();
       image::PutU32LE(&e.data[0], 12);
       return BuildDirectory({e});
     },
     ErrorKind::Unsupported},
    {"NotADirectory", [] { return std::vector<std::uint8_t>(64, 0x41); }, ErrorKind::Corrupt},
    {"PngEntryCutShort",
     [] {
       std::vector<std::uint8_t> png = ReadFileBytes(CorpusPath("ico/png_rgb8.ico"));
       png.resize(png.size() / 2);
       return png;
     },
     ErrorKind::Truncated},
};

class IcoHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(IcoHostileTest, FailsCleanlyOrLoads) {
  const HostileCase& c = GetParam();
  const Result r = LoadBytes(c.build());
  if (c.error == ErrorKind::None) {
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.image->Width(), c.width);
    EXPECT_EQ(r.image->Height(), c.height);
    return;
  }
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, c.error) << r.message;
  EXPECT_NE(r.message, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, IcoHostileTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IcoReadTest, IndexOutOfRangeReadsNothing) {
  const Result r = LoadBytes(BuildDirectory({FourBitEntry()}), FileKind::Icon, 1);
  EXPECT_FALSE(r.aborting) << r.message;
  EXPECT_TRUE(r.image->IsEmpty());
  EXPECT_EQ(r.params.ImageCount(), 1);
}

TEST(IcoReadTest, MaskedIndexedPixelsTakeTheBackground) {
  image::IOParams start;
  start.IcoBackground = BgrTriple{0, 255, 0};
  const Result r = LoadBytes(BuildDirectory({FourBitEntry()}), FileKind::Icon, 0, &start);
  ASSERT_FALSE(r.aborting) << r.message;
  const RgbaPicture ours = ToRgba(*r.image);
  // Top row (stored second): indices 1 0 0 1 with mask 1001.
  EXPECT_EQ(ours.At(0, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 0}));
  EXPECT_EQ(ours.At(1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(ours.At(3, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 0}));
  EXPECT_EQ(ours.At(0, 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

// Directories that understate an entry's size, as some cursor editors
// write them: the image is bounded by the file, not by the stated size, and
// decodes as Pillow decodes the file with the honest size.
TEST(IcoReadTest, UnderstatedEntrySizeIsBoundedByTheFile) {
  struct Case {
    const char* name;
    std::string file;  // under ico/, or made by ImageMagick when it ends in "magick"
    FileKind kind;
    std::uint32_t statedSize;
  };
  const std::string magickCursor = TempPath("magick_cursor.cur");
  ASSERT_EQ(test_support::RunCommand("convert -size 32x32 radial-gradient:yellow-purple -alpha set -channel A -fx "
                                     "'(i+j)%7==0?0:1' +channel '" + magickCursor + "' 2>&1"),
            "");
  const Case cases[] = {
      {"cursor 6 x 6 stated 22 bytes", CorpusPath("ico/24bipp-6x6.cur"), FileKind::Cursor, 22},
      {"cursor stated 0 bytes", CorpusPath("ico/deerstalker.cur"), FileKind::Cursor, 0},
      {"ImageMagick cursor stated 40 bytes", magickCursor, FileKind::Cursor, 40},
      {"icon stated 16 bytes", CorpusPath("ico/bmp-24bpp-mask.ico"), FileKind::Icon, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = ReadFileBytes(c.file);
    ASSERT_GT(bytes.size(), 22u);
    std::string error;
    const RgbaPicture expected = PillowEntry(c.file, 0, error);
    ASSERT_EQ(error, "");
    image::PutU32LE(&bytes[6 + 8], c.statedSize);
    const Result r = LoadBytes(bytes, c.kind);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(ComparePictures(expected, ToRgba(*r.image)), "");
  }
}

}  // namespace
}  // namespace lumastamp::formats::ico::testing
