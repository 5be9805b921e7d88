// Every corpus JPEG against Pillow (same libjpeg-turbo, same accurate
// integer DCT and upsampling, so pixels must agree exactly, except where our
// CMYK conversion truncates and Pillow's rounds), and the broken ones for a
// clean result.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

using image::ErrorKind;

enum class Expect {
  SameAsPillow,    // decodes with Pillow's pixels
  CleanError,      // fails with a reason, nothing out of bounds
  RowsOrError,     // Pillow refuses it; we give rows (with warnings) or a reason
};

struct CorpusCase {
  const char* file;
  Expect expect;
  int colorSpace;  // JpegColorSpace the reader reports (-1: not checked)
  bool progressive = false;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

const CorpusCase kCorpus[] = {
    {"16bit-qtables.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"BlueSquare.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"Canon_40D.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"cat.jpg", Expect::SameAsPillow, image::jcsYCbCr, true},
    {"grayscale_16x24_sampling2x2.jpg", Expect::SameAsPillow, image::jcsGray},
    {"iptc.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"jpg-cmyk-1.jpg", Expect::SameAsPillow, image::jcsCMYK},
    {"jpg-cmyk-2.jpg", Expect::SameAsPillow, image::jcsCMYK},
    {"jpg-gray.jpg", Expect::SameAsPillow, image::jcsGray},
    {"jpg-progressive.jpg", Expect::SameAsPillow, image::jcsYCbCr, true},
    {"jpg-size-17x17.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"jpg-size-1x1.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"landscape_6.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"mjpeg.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"non-interleaved-mcu.jpg", Expect::SameAsPillow, image::jcsYCbCr, true},
    {"portrait_2.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"restarts.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    // Adobe transform 0: the components are red, green, blue.
    {"rgb.jpg", Expect::SameAsPillow, image::jcsRGB},
    {"testimgari.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"testorig.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"bad/derive-huffman-codes-overflow.jpg", Expect::RowsOrError, -1},
    // Broken EXIF and XMP around good pixels.
    {"bad/image01137.jpg", Expect::SameAsPillow, image::jcsYCbCr},
    {"bad/missing-sos.jpg", Expect::CleanError, -1},
};

class JpegCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(JpegCorpusTest, DecodesLikePillow) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("jpeg/") + c.file);
  const Bytes bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;

  const ReadResult ours = ReadBytes(bytes);
  switch (c.expect) {
    case Expect::SameAsPillow: {
      ASSERT_EQ(ours.error, ErrorKind::None) << ours.message;
      ASSERT_FALSE(ours.aborting);
      const PillowImage pillow = DecodeWithPillow(path, true);
      ASSERT_EQ(pillow.error, "");
      EXPECT_EQ(ours.image->PixelFormat(), image::pf24RGB);
      EXPECT_EQ(ours.rows, pillow.height);
      // Our CMYK conversion truncates C x K / 255, Pillow's rounds.
      const int tolerance = pillow.mode == "CMYK" ? 1 : 0;
      EXPECT_LE(MaxDifference(*ours.image, pillow), tolerance);
      if (c.colorSpace >= 0) {
        EXPECT_EQ(ours.params.JpegColorSpace, c.colorSpace);
      }
      EXPECT_EQ(ours.params.JpegProgressive, c.progressive);
      EXPECT_EQ(ours.params.OriginalWidth, pillow.width);
      EXPECT_EQ(ours.params.OriginalHeight, pillow.height);
      EXPECT_EQ(ours.params.IccProfile.Size(), std::size_t(pillow.iccSize));
      break;
    }
    case Expect::CleanError:
      EXPECT_TRUE(ours.aborting);
      EXPECT_NE(ours.error, ErrorKind::None);
      EXPECT_FALSE(ours.message.empty());
      break;
    case Expect::RowsOrError:
      if (ours.error == ErrorKind::None) {
        EXPECT_GT(ours.rows, 0);
        EXPECT_GT(ours.params.JpegWarningTotal, 0);
      } else {
        EXPECT_TRUE(ours.aborting);
        EXPECT_FALSE(ours.message.empty());
      }
      break;
  }
}

// With NativePixelFormat the file's own layout comes through: gray as pf8g,
// CMYK as the stored (inverted) bytes.
class JpegCorpusNativeTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(JpegCorpusNativeTest, KeepsTheFileLayout) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("jpeg/") + c.file);
  JpegReadOptions options;
  options.nativePixelFormat = true;
  const ReadResult ours = ReadBytes(ReadFileBytes(path), options);
  ASSERT_EQ(ours.error, ErrorKind::None) << ours.message;
  const PillowImage pillow = DecodeWithPillow(path, false);
  ASSERT_EQ(pillow.error, "");
  const image::PixelFormatCode expected = pillow.mode == "L"      ? image::pf8g
                                          : pillow.mode == "CMYK" ? image::pfCMYK
                                                                  : image::pf24RGB;
  EXPECT_EQ(ours.image->PixelFormat(), expected);
  EXPECT_EQ(MaxDifference(*ours.image, pillow), 0);
}

std::string CaseName(const ::testing::TestParamInfo<CorpusCase>& info) {
  std::string name;
  for (const char* p = info.param.file; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

std::vector<CorpusCase> Decodable() {
  std::vector<CorpusCase> cases;
  for (const CorpusCase& c : kCorpus)
    if (c.expect == Expect::SameAsPillow) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, JpegCorpusTest, ::testing::ValuesIn(kCorpus), CaseName);
INSTANTIATE_TEST_SUITE_P(Corpus, JpegCorpusNativeTest, ::testing::ValuesIn(Decodable()), CaseName);

// The table must not fall behind the folder.
TEST(JpegCorpusTable, ListsEveryFile) {
  std::set<std::string> listed;
  for (const CorpusCase& c : kCorpus) listed.insert(c.file);
  const std::filesystem::path root = CorpusPath("jpeg");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    EXPECT_TRUE(listed.count(relative)) << relative << " is not in the corpus table";
  }
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing
