// Every corpus DICOM file against pydicom's decode, mapped to the grey
// levels this program shows (same rescale, window and stretch).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "formats/dicom/dicom_test_support.h"

namespace lumastamp::testing {
namespace {

using image::ErrorKind;

struct CorpusCase {
  const char* file;
  ErrorKind error;   // None: the pixels match pydicom's
  int tolerance;     // largest sample difference accepted
  const char* note;  // why the result is what it is
};

const CorpusCase kCases[] = {
    {"dicom/CT_small.dcm", ErrorKind::None, 0, "signed 16-bit, rescale and window"},
    {"dicom/ExplVR_BigEnd.dcm", ErrorKind::None, 0, "explicit big-endian RGB"},
    {"dicom/MR_small_implicit.dcm", ErrorKind::None, 0, "implicit VR, 16-bit"},
    {"dicom/MR_small_bigendian.dcm", ErrorKind::None, 0, "big-endian 16-bit"},
    {"dicom/MR_small_RLE.dcm", ErrorKind::None, 0, "RLE, two segments per sample"},
    {"dicom/SC_rgb_rle.dcm", ErrorKind::None, 0, "RLE colour, one segment per colour"},
    {"dicom/SC_rgb_rle_2frame.dcm", ErrorKind::None, 0, "first of two RLE frames"},
    {"dicom/SC_rgb_dcmtk_eb_cr.dcm", ErrorKind::None, 0, "JPEG baseline, RGB"},
    {"dicom/SC_rgb_dcmtk_eb_cy_np.dcm", ErrorKind::None, 1, "JPEG baseline, YCbCr 4:2:2 (libjpeg's integer YCbCr)"},
    {"dicom/SC_rgb_jpeg_dcmtk.dcm", ErrorKind::None, 1, "JPEG baseline, YCbCr (libjpeg's integer YCbCr)"},
    {"dicom/SC_ybr_full_422_uncompressed.dcm", ErrorKind::None, 1, "native YCbCr 4:2:2, converted to RGB"},
    // Bits allocated 1: each bit is a sample shown as 0 or 128 (moved to
    // the top of the byte like any sample of up to 8 bits).
    {"dicom/liver_1frame.dcm", ErrorKind::None, 0, "1-bit samples packed in bytes"},
    {"dicom/JPEG2000.dcm", ErrorKind::None, 0, "JPEG 2000, 16-bit grey through the JPEG 2000 reader"},
    {"dicom/JPGExtended.dcm", ErrorKind::Unsupported, 0, "12-bit JPEG refused by the 8-bit JPEG reader"},
    {"dicom/image_dfl.dcm", ErrorKind::None, 0, "deflated data set, 8-bit grey"},
    // The sequence delimiter inside the pixel data becomes a code stream
    // header of 4 billion tiles, which the JPEG 2000 reader refuses.
    {"dicom/bad/JPEG2000-embedded-sequence-delimiter.dcm", ErrorKind::Corrupt, 0, "damaged JPEG 2000 frame"},
    {"dicom/bad/MR_truncated.dcm", ErrorKind::Truncated, 0, "pixel data 62 bytes short"},
};

class DicomCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(DicomCorpus, MatchesPydicomOrFailsAsExpected) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(c.file);
  const DicomResult ours = ReadDicomBytes(ReadFileBytes(path));
  if (c.error != ErrorKind::None) {
    EXPECT_EQ(ours.error, c.error) << c.note << ": " << ours.message;
    EXPECT_FALSE(ours.message.empty());
    return;
  }
  ASSERT_EQ(ours.error, ErrorKind::None) << ours.message;
  const OracleResult oracle = PydicomDecode(path);
  ASSERT_TRUE(oracle.error.empty()) << oracle.error;
  ASSERT_EQ(ours.width, oracle.width);
  ASSERT_EQ(ours.height, oracle.height);
  const image::PixelFormatCode format = oracle.format == "RGB"   ? image::pf24RGB
                                        : oracle.format == "G16" ? image::pf16g
                                                                 : image::pf8g;
  ASSERT_EQ(ours.format, format);
  ASSERT_EQ(ours.samples.size(), oracle.samples.size());
  int worst = 0;
  std::size_t worstAt = 0;
  for (std::size_t i = 0; i < ours.samples.size(); ++i) {
    const int difference = std::abs(int(ours.samples[i]) - int(oracle.samples[i]));
    if (difference > worst) worst = difference, worstAt = i;
  }
  EXPECT_LE(worst, c.tolerance) << c.note << ": sample " << worstAt << " is " << ours.samples[worstAt]
                                << ", pydicom gives " << oracle.samples[worstAt];
}

std::string CaseName(const ::testing::TestParamInfo<CorpusCase>& info) {
  std::string name = info.param.file;
  name = name.substr(name.rfind('/') + 1);
  std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, DicomCorpus, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace lumastamp::testing
