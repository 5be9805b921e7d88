// What a convert carries to PNG and TIFF, read back by exiftool, libtiff
// and our own reader: a table of source kinds and targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "image/image_io.h"
#include "support/test_files.h"

namespace lumastamp::formats::metadata::testing {
namespace {

using test_support::CorpusPath;
using test_support::RunCommand;
using test_support::TempPath;

// exiftool's lines of the given groups, less the ones a new file cannot
// keep (offsets count from the container, which differs).
std::vector<std::string> Items(const std::string& path, const std::string& groups) {
  std::istringstream lines(RunCommand("exiftool -a -G1 -s " + groups + " '" + path + "' 2>/dev/null"));
  std::vector<std::string> items;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Offset") == std::string::npos && line.find("ExifByteOrder") == std::string::npos)
      items.push_back(line);
  std::sort(items.begin(), items.end());
  return items;
}

image::IOParams ParamsOf(const std::string& path) {
  image::ImageIO io;
  io.ParamsFromFile(path);
  return io.Params();
}

std::string Convert(const std::string& from, const std::string& name) {
  const std::string to = TempPath(name);
  std::filesystem::remove(to);
  image::ImageIO io;
  io.LoadFromFile(from);
  io.SaveToFile(to);
  EXPECT_TRUE(io.LastError().empty()) << from << " -> " << name << ": " << io.LastError();
  return to;
}

struct PngCase {
  const char* source;
  bool exif, xmp, icc;  // what the source has, and so the PNG must keep
};

class PngCarries : public ::testing::TestWithParam<PngCase> {
 protected:
  void SetUp() override { InitializeFormats(); }
};

TEST_P(PngCarries, ProfileExifAndXmpSurviveJpegToPngAndPngToPng) {
  const PngCase& c = GetParam();
  const std::string source = CorpusPath(c.source);
  const std::string png = Convert(source, "carry-" + std::filesystem::path(c.source).stem().string() + ".png");
  const std::string again = Convert(png, "carry-again.png");
  // exiftool finds nothing wrong that the source did not have already.
  const std::string sourceWarnings = RunCommand("exiftool -validate -warning -a '" + source + "' 2>&1");
  std::istringstream pngWarnings(RunCommand("exiftool -validate -warning -a '" + png + "' 2>&1"));
  for (std::string line; std::getline(pngWarnings, line);) {
    if (line.rfind("Warning", 0) != 0) continue;
    EXPECT_NE(sourceWarnings.find(line), std::string::npos) << line;
  }

  const std::string groups = "-EXIF:all -XMP:all -ICC_Profile:all";
  const std::vector<std::string> before = Items(source, groups);
  EXPECT_EQ(Items(png, groups), before) << "JPEG to PNG";
  EXPECT_EQ(Items(again, groups), before) << "PNG to PNG";
  EXPECT_EQ(Items(png, "-EXIF:all").empty(), !c.exif);
  EXPECT_EQ(Items(png, "-XMP:all").empty(), !c.xmp) << "an XMP chunk only for a packet";
  EXPECT_EQ(Items(png, "-ICC_Profile:all").empty(), !c.icc);

  // Our reader takes all three back.
  const image::IOParams original = ParamsOf(source), reread = ParamsOf(again);
  EXPECT_EQ(reread.ExifPresent, original.ExifPresent);
  EXPECT_EQ(reread.ExifModel, original.ExifModel);
  EXPECT_EQ(reread.XmpPacket, original.XmpPacket);
  EXPECT_TRUE(std::ranges::equal(reread.IccProfile.Bytes(), original.IccProfile.Bytes()));
  // Pillow sees the profile and the EXIF block too.
  const std::string pillow = RunCommand(
      "/usr/bin/python3 -c \"from PIL import Image; i=Image.open('" + again +
      "'); print(len(i.info.get('icc_profile', b'')) > 0, len(i.info.get('exif', b'')) > 0)\"");
  EXPECT_EQ(pillow, std::string(c.icc ? "True" : "False") + " " + (c.exif ? "True" : "False") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Sources, PngCarries,
                         ::testing::Values(PngCase{"jpeg/Canon_40D.jpg", true, false, true},
                                           PngCase{"jpeg/BlueSquare.jpg", true, true, true},
                                           PngCase{"jpeg/cat.jpg", true, false, true},
                                           PngCase{"jpeg/testorig.jpg", false, false, false}),
                         [](const auto& info) {
                           std::string name = std::filesystem::path(info.param.source).stem().string();
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

TEST(TiffCarries, VersionTagsAsLibtiffReadsThemAndNoPageNumberMadeUp) {
  InitializeFormats();
  const std::string fromJpeg = Convert(CorpusPath("jpeg/Canon_40D.jpg"), "carry-canon.tif");
  const std::string libtiff = RunCommand("tiffinfo '" + fromJpeg + "' 2>&1");
  EXPECT_EQ(libtiff.find("Wrong data type"), std::string::npos) << libtiff;  // versions, sources, dimensions
  EXPECT_EQ(libtiff.find("incorrect count"), std::string::npos) << libtiff;
  const std::vector<std::string> versions = Items(fromJpeg, "-ExifVersion -FlashpixVersion");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_NE(versions[0].find("0221"), std::string::npos);
  EXPECT_NE(versions[1].find("0100"), std::string::npos);

  // A page without PageNumber stays without one; a page with one keeps it.
  EXPECT_TRUE(Items(Convert(CorpusPath("tiff/jello.tif"), "carry-jello.tif"), "-PageNumber").empty());
  EXPECT_TRUE(Items(fromJpeg, "-PageNumber").empty());
  EXPECT_EQ(Items(Convert(CorpusPath("tiff/fax2d.tif"), "carry-fax.tif"), "-PageNumber"),
            Items(CorpusPath("tiff/fax2d.tif"), "-PageNumber"));
}

struct OrientationCase {
  const char* extension;
  bool upright;  // the target has no orientation tag viewers honour
};

class OrientationOnConvert : public ::testing::TestWithParam<OrientationCase> {
 protected:
  void SetUp() override { InitializeFormats(); }
};

// The source is stored turned (orientation 6, 450 x 600 as stored, 600 x 450
// as seen).
TEST_P(OrientationOnConvert, UprightPixelsOrTheTagKept) {
  const OrientationCase& c = GetParam();
  const std::string source = CorpusPath("jpeg/landscape_6.jpg");
  const std::string out = Convert(source, std::string("carry-turned.") + c.extension);
  // Turned as a viewer turns it (orientation 6 only: what this source has);
  // the JPEG target is coded again, so a small difference is allowed.
  const std::string seen = RunCommand(
      "/usr/bin/python3 -c \"from PIL import Image\n"
      "import numpy as np\n"
      "def seen(path):\n"
      "    im = Image.open(path)\n"
      "    if im.getexif().get(274, 1) == 6: im = im.transpose(Image.Transpose.ROTATE_270)\n"
      "    return np.asarray(im.convert('RGB'), int)\n"
      "a, b = seen('" + source + "'), seen('" + out + "')\n"
      "print(a.shape == b.shape and float(abs(a - b).mean()) < 6)\"");
  // Pillow turns some TIFF pictures by their orientation while it decodes
  // them and not others, so it is no judge of a TIFF's stored pixels; the
  // size and tag below are.
  if (std::string(c.extension) != "tif") {
    EXPECT_EQ(seen, "True\n") << "the viewer sees the same picture";
  }
  const image::IOParams written = ParamsOf(out);
  EXPECT_EQ(written.Width, c.upright ? 600 : 450);
  EXPECT_EQ(written.TiffOrientation, c.upright ? 1 : 6);
  if (std::string(c.extension) == "png") {
    EXPECT_EQ(Items(out, "-IFD0:Orientation").size(), 1u);
    EXPECT_NE(Items(out, "-IFD0:Orientation -n").at(0).find(": 1"), std::string::npos) << "the EXIF carried along";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, OrientationOnConvert,
                         ::testing::Values(OrientationCase{"png", true}, OrientationCase{"bmp", true},
                                           OrientationCase{"pcx", true}, OrientationCase{"jp2", true},
                                           OrientationCase{"jpg", false}, OrientationCase{"tif", false}),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
}  // namespace lumastamp::formats::metadata::testing
