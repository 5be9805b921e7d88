// Files written by pydicom (JPEG 2000 frames by Pillow) against pydicom's
// own decode: deflated data sets, palette colour, JPEG 2000 frames and the
// frame choice in native multi-frame data.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/dicom/dicom_test_support.h"

namespace lumastamp::testing {
namespace {

struct PydicomCase {
  const char* kind;
  int frame;
  image::PixelFormatCode format;
};

const PydicomCase kCases[] = {
    {"deflated16", 0, image::pf16g},
    {"palette8", 0, image::pf24RGB},      // 256 entries of 16 bits
    {"palette8lut8", 0, image::pf24RGB},  // 200 packed 8-bit entries from value 20: indexes outside clamp
    {"palette16", 0, image::pf24RGB},     // 12-bit indexes, 3000 entries from value 100
    {"frames8", 2, image::pf8g},
    {"frames8", 9, image::pf8g},  // past the last frame: the last one
    {"frames16", 1, image::pf16g},
    {"frames1", 2, image::pf8g},  // 15-bit frames, not at byte boundaries
    {"framesrgb", 2, image::pf24RGB},
    // 16 bits allocated keep their depth, the stored bits at the top.
    {"rgb16", 1, image::pfRGB48},
    {"rgb12planar", 0, image::pfRGB48},
    {"j2kgrey", 1, image::pf16g},
    {"j2krgb", 1, image::pf24RGB},
};

class DicomPydicom : public ::testing::TestWithParam<PydicomCase> {};

TEST_P(DicomPydicom, MatchesPydicom) {
  const PydicomCase& c = GetParam();
  const std::string path = test_support::TempPath(std::string("pydicom_") + c.kind + ".dcm");
  const std::string made = MakePydicomFixture(c.kind, path);
  ASSERT_TRUE(made.empty()) << made;
  const DicomResult ours = ReadDicomBytes(ReadFileBytes(path), c.frame);
  ASSERT_EQ(ours.error, image::ErrorKind::None) << ours.message;
  const OracleResult oracle = PydicomDecode(path, c.frame);
  ASSERT_TRUE(oracle.error.empty()) << oracle.error;
  ASSERT_EQ(ours.width, oracle.width);
  ASSERT_EQ(ours.height, oracle.height);
  EXPECT_EQ(ours.format, c.format);
  ASSERT_EQ(ours.samples.size(), oracle.samples.size());
  const auto mismatch = std::mismatch(ours.samples.begin(), ours.samples.end(), oracle.samples.begin());
  EXPECT_TRUE(mismatch.first == ours.samples.end())
      << "sample " << (mismatch.first - ours.samples.begin()) << " is " << *mismatch.first << ", pydicom gives "
      << *mismatch.second;
}

std::string CaseName(const ::testing::TestParamInfo<PydicomCase>& info) {
  return std::string(info.param.kind) + "_frame" + std::to_string(info.param.frame);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DicomPydicom, ::testing::ValuesIn(kCases), CaseName);

// Frames differ, so a reader stuck on the first one cannot pass.
TEST(DicomPydicomFrames, FramesOfNativeDataDiffer) {
  const std::string path = test_support::TempPath("pydicom_frames_differ.dcm");
  const std::string made = MakePydicomFixture("frames8", path);
  ASSERT_TRUE(made.empty()) << made;
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  const DicomResult first = ReadDicomBytes(bytes, 0);
  const DicomResult third = ReadDicomBytes(bytes, 2);
  ASSERT_EQ(first.error, image::ErrorKind::None) << first.message;
  ASSERT_EQ(third.error, image::ErrorKind::None) << third.message;
  EXPECT_NE(first.samples, third.samples);
}

}  // namespace
}  // namespace lumastamp::testing
