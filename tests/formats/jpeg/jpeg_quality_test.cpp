// The quality and chroma sampling a JPEG was saved with, as the reader
// tells them: files written by cjpeg, checked against ImageMagick's own
// estimate and against Pillow's view of the quantization tables.
#include <gtest/gtest.h>

#include <string>

#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

using test_support::RunCommand;

// A JPEG made by cjpeg from a corpus picture with the given options.
std::string MadeByCjpeg(const std::string& name, const std::string& options) {
  const std::string path = TempPath(name);
  int status = -1;
  RunCommand("cjpeg " + options + " -outfile '" + path + "' '" + CorpusPath("bmp/rgb24.bmp") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << options;
  return path;
}

image::IOParams HeaderOf(const std::string& path) {
  JpegReadOptions options;
  options.headerOnly = true;
  return ReadBytes(ReadFileBytes(path), options).params;
}

// ImageMagick's estimate and sampling, "Q 2x2,1x1,1x1".
std::string MagickSays(const std::string& path) {
  return RunCommand("identify -format '%Q %[jpeg:sampling-factor]' '" + path + "' 2>&1");
}

// Whether Pillow's tables of the file are the standard ones scaled for
// `quality`, computed here from the published formula on its own.
bool PillowTablesAreStandardAt(const std::string& path, int quality) {
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "L=[16,11,10,16,24,40,51,61,12,12,14,19,26,58,60,55,14,13,16,24,40,57,69,56,14,17,22,29,51,87,80,62,"
      "18,22,37,56,68,109,103,77,24,35,55,64,81,104,113,92,49,64,78,87,103,121,120,101,72,92,95,98,112,100,103,99]\n"
      "C=[17,18,24,47]+[99]*4+[18,21,26,66]+[99]*4+[24,26,56]+[99]*5+[47,66]+[99]*38\n"
      "q=int(sys.argv[2]); s=5000//q if q<50 else 200-2*q\n"
      "scaled=lambda t:[min(255,max(1,(v*s+50)//100)) for v in t]\n"
      "t=Image.open(sys.argv[1]).quantization\n"
      "print('same' if list(t[0])==scaled(L) and list(t[1])==scaled(C) else 'differ')\n";
  const std::string out =
      RunCommand("/usr/bin/python3 -c \"" + script + "\" '" + path + "' " + std::to_string(quality) + " 2>&1");
  return out.rfind("same", 0) == 0;
}

TEST(JpegQuality, CjpegFilesAreEstimatedAsImageMagickAndPillowSeeThem) {
  struct Case {
    const char* options;
    int quality;
    int sampling;  // JpegChromaSubsampling code
    const char* magick;
  };
  const Case cases[] = {
      {"-quality 65", 65, 1, "65 2x2,1x1,1x1"},
      {"-quality 75", 75, 1, "75 2x2,1x1,1x1"},
      {"-quality 85", 85, 1, "85 2x2,1x1,1x1"},
      {"-quality 96", 96, 1, "96 2x2,1x1,1x1"},
      {"-quality 96 -sample 1x1", 96, 2, "96 1x1,1x1,1x1"},
      {"-quality 90 -sample 2x1", 90, 0, "90 2x1,1x1,1x1"},
      {"-quality 70 -sample 1x2", 70, 3, "70 1x2,1x1,1x1"},
      {"-quality 80 -sample 4x1", 80, 4, "80 4x1,1x1,1x1"},
  };
  for (const Case& c : cases) {
    const std::string path = MadeByCjpeg("quality.jpg", c.options);
    const image::IOParams params = HeaderOf(path);
    EXPECT_EQ(params.JpegQualityEstimate, c.quality) << c.options;
    EXPECT_FALSE(params.JpegQualityCustom) << c.options;
    EXPECT_EQ(params.JpegFileSampling, c.sampling) << c.options;
    EXPECT_EQ(params.JpegQuality, 80) << c.options << ": the save setting is not the file's";
    EXPECT_EQ(MagickSays(path), c.magick) << c.options;
    EXPECT_TRUE(PillowTablesAreStandardAt(path, c.quality)) << c.options;
  }
}

TEST(JpegQuality, GreyFilesAndTablesOfTheEncodersOwn) {
  const std::string grey = MadeByCjpeg("grey.jpg", "-quality 55 -grayscale");
  const image::IOParams greyParams = HeaderOf(grey);
  EXPECT_EQ(greyParams.JpegQualityEstimate, 55);
  EXPECT_FALSE(greyParams.JpegQualityCustom);
  EXPECT_EQ(greyParams.JpegFileSampling, -1);

  // Flat tables fit no scaled standard table.
  const std::string tables = TempPath("flat.txt");
  std::string flat;
  for (int i = 0; i < 64; ++i) flat += "20 ";
  WriteFileBytes(tables, ToBytes(flat + "\n" + flat + "\n"));
  const image::IOParams custom = HeaderOf(MadeByCjpeg("flat.jpg", "-qtables '" + tables + "' -qslots 0,1,1"));
  EXPECT_TRUE(custom.JpegQualityCustom);
  EXPECT_GE(custom.JpegQualityEstimate, 1);
}

TEST(JpegQuality, EveryStandardQualityIsFoundAgainAndNearMissesStillFit) {
  for (int quality = 1; quality <= 100; ++quality) {
    const auto luma = StandardQuantTable(quality, false), chroma = StandardQuantTable(quality, true);
    const QualityEstimate estimate = EstimateQuality(luma, std::span<const std::uint16_t, 64>(chroma));
    // Where two qualities give the same tables the higher is named.
    EXPECT_EQ(StandardQuantTable(estimate.quality, false), luma) << quality;
    EXPECT_EQ(StandardQuantTable(estimate.quality, true), chroma) << quality;
    EXPECT_FALSE(estimate.custom) << quality;
  }
  // Rounded another way: off by one here and there, still quality 85.
  auto luma = StandardQuantTable(85, false);
  for (std::size_t i = 0; i < 64; i += 3) luma[i] = std::uint16_t(luma[i] + 1);
  const QualityEstimate near = EstimateQuality(luma, std::nullopt);
  EXPECT_EQ(near.quality, 85);
  EXPECT_FALSE(near.custom);
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing
