// The GIF reader on hand-made files: image selection, pixel formats,
// transparency, frame composition, and hostile structures.
#include <gtest/gtest.h>

#include <chrono>

#include "formats/gif/format_oracle.h"
#include "formats/gif/gif_test_support.h"
#include "support/test_files.h"

namespace lumastamp::formats::gif::testing {
namespace {

using image::BgrTriple;
using image::ErrorKind;

// Fields go blue, green, red, so {0, 0, 255} is red; Pixel reports red, green, blue, alpha.
constexpr BgrTriple kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0};

// Converts the whole image to RGBA on each call and reads one pixel of it.
std::array<std::uint8_t, 4> Pixel(const image::ImageBuffer& image, int x, int y) {
  return formats::testing::ToRgba(image).At(x, y);
}

std::vector<std::uint8_t> Filled(int n, std::uint8_t v) { return std::vector<std::uint8_t>(std::size_t(n), v); }

// Reads image 1 of 3 without composing it. The control block and comment in front of it must be
// reported, its 2 x 2 area is returned at offset 1, 2, and its index 3 is transparent. The
// progress callback must report exactly 0, 30, 70 and 100.
TEST(GifReadTest, ChosenImageOfThreeWithItsOwnControlValues) {
  const auto table = TestTable(2);
  const auto bytes = GifBuilder(4, 4, table)
                         .Control(1, 0, false, 10)
                         .Image(0, 0, 4, 4, Filled(16, 1), 2)
                         .Control(2, 3, true, 25)
                         .Comment("second")
                         .Image(1, 2, 2, 2, {2, 3, 3, 2}, 2)
                         .Image(0, 0, 4, 4, Filled(16, 0), 2)
                         .Build();
  const Result r = ReadGifBytes(bytes, 1);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ImageCount(), 3);
  EXPECT_EQ(r.params.GifDelayTime, 25);
  EXPECT_EQ(r.params.GifDisposalMethod, 2);
  EXPECT_TRUE(r.params.GifHasTransparentColor);
  EXPECT_EQ(r.params.GifXPos, 1);
  EXPECT_EQ(r.params.GifYPos, 2);
  EXPECT_EQ(r.params.GifComments, std::vector<std::string>{"second"});
  ASSERT_EQ(r.image->Width(), 2);
  // Index 2 of TestTable is red.
  EXPECT_EQ(Pixel(*r.image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(*r.image, 1, 0)[3], 0) << "index 3 is transparent";
  EXPECT_EQ(r.reports, (std::vector<int>{0, 30, 70, 100}));
}

// A black-then-white two-entry table gives 1-bit grey; the same colours in reverse, or more
// colours, give 24-bit RGB. A width of 9 makes 1-bit rows end partway through a byte.
TEST(GifReadTest, PixelFormatFollowsTheTable) {
  struct Case {
    std::vector<BgrTriple> table;
    int width;
    image::PixelFormatCode format;
  };
  const Case cases[] = {
      {{kBlack, kWhite}, 9, image::pf1g},
      {{kWhite, kBlack}, 9, image::pf24RGB},
      {{kBlack, kWhite, kRed, kGreen}, 3, image::pf24RGB},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> indices;
    for (int i = 0; i < c.width * 2; ++i) indices.push_back(std::uint8_t((i * 7 / 3) % 2));
    const Result r = ReadGifBytes(GifBuilder(c.width, 2, c.table).Image(0, 0, c.width, 2, indices, 1).Build());
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.image->PixelFormat(), c.format);
    for (int i = 0; i < c.width * 2; ++i) {
      // The table entry for each index, turned into RGBA order, must be what the pixel shows.
      const BgrTriple want = c.table[indices[std::size_t(i)]];
      EXPECT_EQ(Pixel(*r.image, i % c.width, i / c.width), (std::array<std::uint8_t, 4>{want.r, want.g, want.b, 255}))
          << "pixel " << i;
    }
  }
}

// Transparency is declared for index 3 but only 0 and 1 occur, so the image gets no alpha channel.
TEST(GifReadTest, TransparentIndexThatNeverOccursGivesNoAlpha) {
  const Result r = ReadGifBytes(GifBuilder(2, 1, TestTable(2)).Control(0, 3, true).Image(0, 0, 2, 1, {0, 1}, 2).Build());
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_TRUE(r.params.GifHasTransparentColor);
  EXPECT_FALSE(r.image->HasAlphaChannel());
}

// ReadGif with an index past the last image gives an empty image without aborting and still counts
// the images; LoadGif with the same index composes every frame. The green 1 x 1 last frame covers
// (0, 0), and frame 0's red still shows at (1, 1).
TEST(GifReadTest, IndexPastTheImages) {
  const auto bytes = GifBuilder(2, 2, TestTable(2))
                         .Image(0, 0, 2, 2, Filled(4, 2), 2)
                         .Image(0, 0, 1, 1, {3}, 2)
                         .Build();
  const Result read = ReadGifBytes(bytes, 5);
  EXPECT_FALSE(read.aborting);
  EXPECT_TRUE(read.image->IsEmpty());
  EXPECT_EQ(read.params.ImageCount(), 2);
  const Result load = LoadGifBytes(bytes, 5);
  ASSERT_FALSE(load.aborting) << load.message;
  EXPECT_EQ(Pixel(*load.image, 0, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255})) << "the last frame on top";
  EXPECT_EQ(Pixel(*load.image, 1, 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

// Background index 2 is red. Frame 0 has disposal 2, so before frame 1 is drawn its whole area
// turns red with alpha 0, and frame 1 puts green over (10..14, 10..14). The reported disposal is
// 2, although frame 1's own control block says 0.
TEST(GifReadTest, DisposalToBackgroundClearsTheFrameArea) {
  std::vector<std::uint8_t> second(25, 3);
  const auto bytes = GifBuilder(20, 20, TestTable(2), 2)
                         .Control(2, 0, false)
                         .Image(0, 0, 20, 20, Filled(400, 1), 2)
                         .Control(0, 0, false)
                         .Image(10, 10, 5, 5, second, 2)
                         .Build();
  const Result r = LoadGifBytes(bytes, 1);
  ASSERT_FALSE(r.aborting) << r.message;
  ASSERT_EQ(r.image->Width(), 20);
  EXPECT_EQ(r.params.Width, 20);
  EXPECT_EQ(Pixel(*r.image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 0})) << "background, alpha 0";
  EXPECT_EQ(Pixel(*r.image, 12, 12), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(r.params.GifDisposalMethod, 2);
}

// Restore-to-previous frames, alone, in a row, partly off the screen and
// partly transparent: every composed frame as Pillow composes it. (Pillow's
// background disposal differs from ours, so it stays out of this file.)
TEST(GifReadTest, DisposalToPreviousMatchesPillowFrameByFrame) {
  // Builds seven frames on an 8 x 8 screen with background white (index 1): white underneath, then
  // red, green and black squares with disposal 3 that must vanish again. The green square has a
  // transparent centre, and the red one hangs two pixels off the right and bottom edges.
  std::vector<std::uint8_t> holed = Filled(9, 3);
  holed[4] = 0;  // transparent centre
  const auto bytes = GifBuilder(8, 8, TestTable(2), 1)
                         .Control(1, 0, false)
                         .Image(0, 0, 8, 8, Filled(64, 1), 2)
                         .Control(3, 0, false)
                         .Image(2, 2, 4, 4, Filled(16, 2), 2)
                         .Control(3, 0, true)
                         .Image(4, 4, 3, 3, holed, 2)
                         .Control(1, 0, false)
                         .Image(0, 0, 3, 3, Filled(9, 3), 2)
                         .Control(3, 0, false)
                         .Image(1, 1, 3, 3, Filled(9, 0), 2)
                         .Control(3, 0, true)
                         .Image(6, 6, 4, 4, Filled(16, 2), 2)
                         .Control(0, 3, true)
                         .Image(5, 0, 2, 2, Filled(4, 0), 2)
                         .Build();
  // Written to disk because Pillow decodes from a path.
  const std::string path = formats::testing::TempPath("restore_previous.gif");
  formats::testing::WriteFileBytes(path, bytes);
  const formats::testing::Decoded pillow = formats::testing::DecodeWithPillow(path);
  ASSERT_EQ(pillow.error, "");
  ASSERT_EQ(pillow.frames.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Result r = LoadGifBytes(bytes, i);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(formats::testing::ComparePictures(pillow.frames[std::size_t(i)], formats::testing::ToRgba(*r.image)), "");
  }
  // Frame 2's red square is gone by then, restored to frame 0's white.
  const Result third = LoadGifBytes(bytes, 2);
  EXPECT_EQ(Pixel(*third.image, 2, 2), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(*third.image, 5, 5), (std::array<std::uint8_t, 4>{255, 255, 255, 255})) << "transparent centre";
}

// Frame 1 is screen-sized but shifted to (5, 5), so only its top-left quarter lands on screen.
// Frame 2 lies wholly off the screen. Every composed result keeps the 10 x 10 screen size.
TEST(GifReadTest, FramesPastTheScreenAreClipped) {
  const auto table = TestTable(2);
  const auto bytes = GifBuilder(10, 10, table)
                         .Control(2, 0, false)
                         .Image(0, 0, 10, 10, Filled(100, 1), 2)
                         .Control(2, 0, false)
                         .Image(5, 5, 10, 10, Filled(100, 2), 2)  // screen-sized, shifted
                         .Image(60000, 60000, 3, 3, Filled(9, 3), 2)
                         .Build();
  for (int index : {1, 2}) {
    const Result r = LoadGifBytes(bytes, index);
    ASSERT_FALSE(r.aborting) << r.message;
    ASSERT_EQ(r.image->Width(), 10);
    ASSERT_EQ(r.image->Height(), 10);
    // At frame 1 the corner is red; at frame 2 frame 1 has been disposed to background and frame 2
    // draws nothing on screen, so red is 0.
    EXPECT_EQ(Pixel(*r.image, 9, 9)[0], index == 1 ? 255 : 0);
  }
}

TEST(GifReadTest, LookupsPastShortOrMissingTablesAreBlack) {
  // Two-entry table, indices up to 200, background index 99, transparent 150.
  std::vector<std::uint8_t> indices = {0, 1, 200, 150};
  // Eight-bit codes, so index 200 can be written. A two-entry table is stored as exactly two
  // entries.
  const auto bytes = GifBuilder(4, 1, {kRed, kWhite}, 99).Control(0, 150, true).Image(0, 0, 4, 1, indices, 8).Build();
  const Result r = LoadGifBytes(bytes);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.GifBackground, kBlack);
  EXPECT_EQ(r.params.GifTransparentColor, kBlack);
  EXPECT_EQ(Pixel(*r.image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(*r.image, 2, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(Pixel(*r.image, 3, 0)[3], 0);
  // No global and no local table: every index reads as black.
  const Result noTable = LoadGifBytes(GifBuilder(2, 1).Image(0, 0, 2, 1, {3, 9}, 4).Build());
  ASSERT_FALSE(noTable.aborting) << noTable.message;
  EXPECT_EQ(Pixel(*noTable.image, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

// Each 1 x 1 frame lands on one of the 16 screen pixels in turn. Composing the last of 20000
// frames must finish under 20 seconds.
TEST(GifReadTest, ManyTinyFramesStayLinear) {
  GifBuilder builder(4, 4, TestTable(2));
  const int frames = 20000;
  for (int i = 0; i < frames; ++i) builder.Control(0, 0, false).Image(i % 4, (i / 4) % 4, 1, 1, {std::uint8_t(i % 4)}, 2);
  const auto bytes = builder.Build();
  const auto start = std::chrono::steady_clock::now();
  const Result r = LoadGifBytes(bytes, frames - 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.ImageCount(), frames);
  EXPECT_LT(seconds, 20.0);
}

// ErrorKind::None marks a file that must load without aborting; every other case must abort with
// that error kind and a message.
TEST(GifReadTest, HostileFilesFailWithAReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind error;
  };
  const auto table = TestTable(2);
  const std::vector<std::uint8_t> good = GifBuilder(2, 2, table).Image(0, 0, 2, 2, {0, 1, 2, 3}, 2).Build();
  // Drops the last four bytes: the trailer, the data terminator and the end of the code data.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 4);
  const Case cases[] = {
      {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0}, ErrorKind::Corrupt},
      {"ends inside the screen descriptor", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, ErrorKind::Truncated},
      {"header then nothing", GifBuilder(2, 2, table).Build(false), ErrorKind::Truncated},
      {"header and trailer only", GifBuilder(2, 2, table).Build(), ErrorKind::Corrupt},
      {"image of width 0", GifBuilder(2, 2, table).RawImage(0, 0, 0, 5, PackCodes(2, {{4, 3}, {5, 3}})).Build(),
       ErrorKind::Corrupt},
      {"code size 12", GifBuilder(2, 2, table).RawImage(0, 0, 2, 2, PackCodes(12, {{4096, 13}, {1, 13}})).Build(),
       ErrorKind::Corrupt},
      {"code past the table",
       GifBuilder(2, 2, table).RawImage(0, 0, 2, 2, PackCodes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}})).Build(),
       ErrorKind::Corrupt},
      {"65535 x 65535 with a few bytes",
       GifBuilder(2, 2, table).RawImage(0, 0, 65535, 65535, PackCodes(2, {{4, 3}, {1, 3}, {5, 3}})).Build(),
       ErrorKind::TooLarge},
      {"ends inside the image data", truncated, ErrorKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = LoadGifBytes(c.bytes);
    if (c.error == ErrorKind::None) {
      EXPECT_FALSE(r.aborting) << r.message;
      continue;
    }
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, c.error) << r.message;
    EXPECT_NE(r.message, "");
  }
}

TEST(GifReadTest, MissingTrailerStillReads) {
  // Build(false) leaves out the 0x3B trailer; the image before it must still load, index 2 showing
  // red.
  const Result r = LoadGifBytes(GifBuilder(2, 1, TestTable(2)).Image(0, 0, 2, 1, {2, 3}, 2).Build(false));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(Pixel(*r.image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

// ResetInfo must clear what was read from the last picture (transparency, position, comments) but
// keep the delay, which is also a save setting.
TEST(GifReadTest, PictureInformationIsClearedBeforeTheNextLoad) {
  image::IOParams params;
  params.GifHasTransparentColor = true;
  params.GifTransparentColor = kRed;
  params.GifXPos = 7;
  params.GifYPos = 9;
  params.GifComments = {"old"};
  params.GifDelayTime = 40;
  params.ResetInfo();
  EXPECT_FALSE(params.GifHasTransparentColor);
  EXPECT_EQ(params.GifTransparentColor, kBlack);
  EXPECT_EQ(params.GifXPos, 0);
  EXPECT_EQ(params.GifYPos, 0);
  EXPECT_TRUE(params.GifComments.empty());
  EXPECT_EQ(params.GifDelayTime, 40) << "a save setting stays";
}

}  // namespace
}  // namespace lumastamp::formats::gif::testing

namespace lumastamp::formats::gif::testing {
namespace {

// Corpus files cut short: a frame whose data stops before its last pixel
// is decoded and warned about exactly when Pillow finds that frame
// truncated; a cut that leaves the frame whole warns of nothing.
TEST(GifReadTest, CutFramesWarnAsPillowFindsThemTruncated) {
  const char* const kFiles[] = {"alpha_gif_a.gif", "interlaced.gif", "oob.gif", "anim-gr.gif", "moon_impact.gif"};
  for (const char* name : kFiles) {
    const std::vector<std::uint8_t> whole = test_support::ReadFileBytes(test_support::CorpusPath(std::string("gif/") + name));
    // Keeps the first 60 % of each corpus file.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 6 / 10));
    const std::string path = test_support::TempPath(std::string("cut-") + name);
    test_support::WriteFileBytes(path, cut);
    // Pillow prints "whole" when load() succeeds and "truncated" when it throws; the path is
    // passed in single quotes.
    const std::string pillow = test_support::RunCommand(
        "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\ntry:\n Image.open(sys.argv[1]).load(); print('whole')\n"
        "except Exception as e: print('truncated')\" '" + path + "'");
    const Result loaded = LoadGifBytes(cut);
    EXPECT_FALSE(loaded.aborting) << name << ": " << loaded.message;
    // A warning must appear exactly when Pillow's output starts with "truncated".
    EXPECT_EQ(!loaded.warnings.empty(), pillow.rfind("truncated", 0) == 0) << name << ": Pillow " << pillow;
    // The uncut file must load with no warning.
    EXPECT_TRUE(LoadGifBytes(whole).warnings.empty()) << name;
  }
}

}  // namespace
}  // namespace lumastamp::formats::gif::testing
