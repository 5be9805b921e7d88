// DICOM through the I/O component: chosen by extension and by content, the
// default resolution, and a parameters-only read.
#include <gtest/gtest.h>

#include "formats/dicom/dicom_test_support.h"
#include "formats/formats.h"
#include "image/image_io.h"

namespace lumastamp::testing {
namespace {

// Loads by file name and checks the picture and defaults, then detects the format from a memory
// stream.
TEST(DicomIo, LoadsByExtensionAndByContent) {
  formats::InitializeFormats();
  const std::string path = CorpusPath("dicom/MR_small_RLE.dcm");
  image::ImageIO io;
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().FileType, image::ioDICOM);
  EXPECT_EQ(io.Image()->Width(), 64);
  EXPECT_EQ(io.Image()->PixelFormat(), image::pf16g);
  // DICOM stores no resolution; the load's default applies.
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 300);
  // More than ten tags from the file are kept in the parameters.
  EXPECT_GT(io.Params().DicomTags.Count(), 10);

  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  image::MemoryStream stream{std::span<const std::uint8_t>(bytes)};
  // Detection must leave the stream at position 0, so that LoadFromStream can read the file from
  // its start.
  EXPECT_EQ(image::ImageIO::FindStreamFormat(stream), image::ioDICOM);
  EXPECT_EQ(stream.Position(), 0);
  image::ImageIO fromStream;
  fromStream.LoadFromStream(stream);
  ASSERT_FALSE(fromStream.Aborting) << fromStream.LastError();
  EXPECT_EQ(fromStream.Image()->Height(), 64);
}

TEST(DicomIo, ParamsOnlyLeavesThePicture) {
  formats::InitializeFormats();
  image::ImageIO io;
  // Only the parameters are read: width, depth and tags fill in, and the picture stays empty.
  io.ParamsFromFile(CorpusPath("dicom/CT_small.dcm"));
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().Width, 128);
  EXPECT_EQ(io.Params().BitsPerSample, 16);
  EXPECT_TRUE(io.Image()->IsEmpty());
  // A parameter field is looked up by name; a null result means no such field exists.
  const image::ParamField* modality = image::FindParamField("DicomModality");
  ASSERT_NE(modality, nullptr);
  EXPECT_EQ(modality->get(io.Params()), "CT");
}

}  // namespace
}  // namespace lumastamp::testing
