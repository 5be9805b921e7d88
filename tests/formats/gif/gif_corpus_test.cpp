// Every corpus GIF, frame by frame, against Pillow's decode made at run time;
// the broken files must fail cleanly or give what could be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/gif/format_oracle.h"
#include "formats/gif/gif_test_support.h"

namespace lumastamp::formats::gif::testing {
namespace {

using formats::testing::ComparePictures;
using formats::testing::CorpusPath;
using formats::testing::DecodeWithPillow;
using formats::testing::ReadFileBytes;
using formats::testing::ToRgba;

struct CorpusCase {
  const char* file;
  // Frames whose pixels follow our composition rules rather than Pillow's;
  // each is listed with the reason.
  std::vector<int> differentFrames = {};
  const char* why = "";
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

const CorpusCase kCorpus[] = {
    {"2x2.gif"},
    {"alpha_gif_a.gif"},
    {"anim-gr.gif"},
    {"any-disposal.gif"},
    {"beacon_icc.gif"},
    {"beacon_xmp.gif"},
    // Screen area that no frame has covered yet is the background colour
    // with alpha 0 here; Pillow shows it opaque when the frame has no
    // transparent colour.
    {"border_touching_layers.gif", {0, 1}, "uncovered screen is transparent"},
    {"interlaced.gif"},
    {"issue-209-extension-block-type.gif"},
    {"large-gif-anim-combine.gif"},
    // Frame 1 has disposal 3: frames 2 to 4 show frame 0's pixels again.
    {"mixed-disposal.gif"},
    {"moon_impact.gif"},
    // A single image is the picture itself (16 x 16), not placed on the
    // screen as Pillow does (which also grows the screen to 40 x 40).
    {"oob.gif", {0}, "a single image is not placed on the screen"},
    {"sample_1.gif"},
};

class GifCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(GifCorpusTest, EveryFrameMatchesPillow) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("gif/") + c.file);
  const formats::testing::Decoded expected = DecodeWithPillow(path);
  ASSERT_EQ(expected.error, "");
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  for (int i = 0; i < int(expected.frames.size()); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Result r = LoadGifBytes(bytes, i);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.ImageCount(), int(expected.frames.size()));
    const std::string difference = ComparePictures(expected.frames[std::size_t(i)], ToRgba(*r.image));
    if (r.params.ImageCount() > 1) {
      EXPECT_EQ(r.params.GifXPos, 0) << "a composed picture sits at the origin";
    }
    const bool listed = std::find(c.differentFrames.begin(), c.differentFrames.end(), i) != c.differentFrames.end();
    if (listed)
      EXPECT_NE(difference, "") << "listed as different (" << c.why << ") but matches";
    else
      EXPECT_EQ(difference, "");
  }
}

// Broken files: a clear error or the picture that could be read, never a
// crash (the sanitizer build runs these too).
TEST(GifCorpusBadTest, BrokenFilesFailCleanly) {
  struct BadCase {
    const char* file;
    image::ErrorKind error;
  };
  const BadCase cases[] = {
      // An image of width 0 on a 6727 x 65351 screen.
      {"issue-101-infinite-empty-loop.gif", image::ErrorKind::Corrupt},
      // Junk where the LZW data should be.
      {"issue-117-out-of-range.gif", image::ErrorKind::Corrupt},
      // An image of height 0.
      {"issue-96-small-codesize.gif", image::ErrorKind::Corrupt},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath(std::string("gif/bad/") + c.file));
    for (int index : {0, 1000}) {
      const Result r = LoadGifBytes(bytes, index);
      EXPECT_TRUE(r.aborting);
      EXPECT_EQ(r.error, c.error) << r.message;
      EXPECT_NE(r.message, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, GifCorpusTest, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace lumastamp::formats::gif::testing
