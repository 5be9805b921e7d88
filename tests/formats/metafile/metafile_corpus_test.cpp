// The real metafiles of the corpus: their own size, and the rendering against
// ImageMagick's where it has one. Every rendering is made at the reference's
// size on white, as ImageMagick's is, and compared by one of two measures:
//
// Pixelwise: mean absolute difference of the grey level (0..255), at most the
//   table's bound and at most half of what a plain white picture scores.
// Ink: ImageMagick maps some drawings onto its raster at another scale than
//   their placeable header says (it crops them), so pixels cannot be matched.
//   "Ink" is every pixel with a grey level below 224; the share of ink must be
//   within the bound (relative) of the reference's, and the mean ink colour
//   within 40 (Euclidean, 0..255 per channel) of the reference's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "formats/metafile/metafile_test_support.h"
#include "image/image_io.h"
#include "support/test_files.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using test_support::CorpusPath;

enum class Measure { Pixelwise, Ink, Drawn, Refused };

struct CorpusCase {
  const char* file;
  // The own size: ImageMagick's for placeable WMF (both round up at 72
  // pixels per inch), the header bounds for EMF; 0 = not compared (files
  // without a placeable header state no size, and the two renderers guess
  // it differently).
  int width;
  int height;
  Measure measure;
  double bound;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

constexpr double kMaxInkColourDistance = 40.0;

const CorpusCase kCorpus[] = {
    {"ant.wmf", 159, 103, Measure::Ink, 0.3},
    {"arrow01.wmf", 128, 119, Measure::Pixelwise, 6.0},
    {"formula1.wmf", 167, 31, Measure::Ink, 0.3},
    {"fulltest.wmf", 792, 612, Measure::Ink, 0.2},
    {"sample.wmf", 227, 204, Measure::Pixelwise, 12.0},
    {"p0000001.wmf", 0, 0, Measure::Ink, 0.5},
    {"text.wmf", 0, 0, Measure::Ink, 0.6},
    // EMF: ImageMagick has no renderer here, so the size and a share of ink
    // at least the bound (a drawing, not a blank page).
    {"test-000.emf", 492, 212, Measure::Drawn, 0.05},  // dual EMF+ file ending in a no-op bit-block transfer
    {"test-001.emf", 563, 422, Measure::Drawn, 0.01},
    {"test-007.emf", 53, 52, Measure::Drawn, 0.01},
    {"test-013.emf", 545, 489, Measure::Drawn, 0.01},
    {"test-038.emf", 8000, 5656, Measure::Refused, 0},  // drawn in EMF+ records only
    {"test-142.emf", 563, 422, Measure::Drawn, 0.01},
    {"test-154.emf", 252, 145, Measure::Drawn, 0.01},
};

int GreyAt(const image::ImageBuffer& image, int x, int y) {
  const platform::ColorValue c = PixelAt(image, x, y);
  return platform::GreyOf(platform::RedOf(c), platform::GreenOf(c), platform::BlueOf(c));
}

double GreyDifference(const image::ImageBuffer& a, const image::ImageBuffer& b) {
  double total = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) total += std::abs(GreyAt(a, x, y) - GreyAt(b, x, y));
  return total / (double(a.Width()) * a.Height());
}

struct Ink {
  double share = 0;
  double red = 0, green = 0, blue = 0;
};

Ink InkOf(const image::ImageBuffer& image) {
  Ink ink;
  double count = 0;
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) {
      if (GreyAt(image, x, y) >= 224) continue;
      const platform::ColorValue c = PixelAt(image, x, y);
      ink.red += platform::RedOf(c);
      ink.green += platform::GreenOf(c);
      ink.blue += platform::BlueOf(c);
      ++count;
    }
  }
  if (count > 0) {
    ink.red /= count;
    ink.green /= count;
    ink.blue /= count;
  }
  ink.share = count / (double(image.Width()) * image.Height());
  return ink;
}

class MetafileCorpus : public ::testing::TestWithParam<CorpusCase> {
 protected:
  static void SetUpTestSuite() { formats::InitializeFormats(); }
};

TEST_P(MetafileCorpus, OwnSizeAndRendering) {
  const CorpusCase& c = GetParam();
  Loaded own = LoadFile(CorpusPath("wmf/") + c.file);
  if (c.measure == Measure::Refused) {
    EXPECT_TRUE(own.aborting);
    EXPECT_EQ(own.error, image::ErrorKind::Unsupported) << own.message;
    return;
  }
  ASSERT_FALSE(own.aborting) << own.message;
  EXPECT_GT(own.image->Width(), 0);
  if (c.width > 0) {
    // One pixel either way is the same drawing.
    EXPECT_NEAR(own.image->Width(), c.width, 1);
    EXPECT_NEAR(own.image->Height(), c.height, 1);
  }
  EXPECT_EQ(own.params.Width, own.image->Width());
  EXPECT_EQ(own.image->PixelFormat(), image::pf24RGB);
  // For looking at the renderings: LUMASTAMP_METAFILE_DUMP=<folder>.
  if (const char* dump = std::getenv("LUMASTAMP_METAFILE_DUMP")) {
    image::ImageIO out(own.image.get());
    out.SaveToFile(std::string(dump) + "/" + c.file + ".png");
  }
  if (c.measure == Measure::Drawn) {
    EXPECT_GE(InkOf(*own.image).share, c.bound);
    return;
  }

  image::ImageIO reference;
  reference.LoadFromFile(CorpusPath("_ref/wmf/") + c.file + ".png");
  ASSERT_FALSE(reference.Aborting) << reference.LastError();
  image::ImageBuffer& ref = *reference.Image();
  ref.SetPixelFormat(image::pf24RGB);
  Loaded ours = LoadFile(CorpusPath("wmf/") + c.file, {ref.Width(), ref.Height(), false, 0xFFFFFF});
  ASSERT_FALSE(ours.aborting) << ours.message;
  ASSERT_EQ(ours.image->Width(), ref.Width());
  ASSERT_EQ(ours.image->Height(), ref.Height());

  if (c.measure == Measure::Pixelwise) {
    image::ImageBuffer blank(ref.Width(), ref.Height(), image::pf24RGB);
    blank.Fill(0xFFFFFF);
    const double difference = GreyDifference(*ours.image, ref);
    EXPECT_LE(difference, c.bound);
    EXPECT_LE(difference, GreyDifference(blank, ref) / 2) << "hardly better than an empty picture";
    return;
  }
  const Ink mine = InkOf(*ours.image), theirs = InkOf(ref);
  ASSERT_GT(theirs.share, 0.0);
  EXPECT_NEAR(mine.share / theirs.share, 1.0, c.bound) << mine.share << " vs " << theirs.share;
  EXPECT_LE(std::hypot(mine.red - theirs.red, mine.green - theirs.green, mine.blue - theirs.blue),
            kMaxInkColourDistance);
}

INSTANTIATE_TEST_SUITE_P(Corpus, MetafileCorpus, ::testing::ValuesIn(kCorpus));

// Damaged files: what could be drawn, and a clear error, never a crash.
TEST(MetafileCorpusBad, DamagedFilesFailCleanly) {
  for (const char* name : {"bad/bad_corrupted_2014-12-02-215338.emf", "bad/bad_corrupted_2014-12-13-132605.emf"}) {
    SCOPED_TRACE(name);
    Loaded loaded = LoadFile(CorpusPath("wmf/") + name);
    if (!loaded.aborting) {
      EXPECT_GT(loaded.image->Width(), 0);
      continue;
    }
    EXPECT_NE(loaded.error, image::ErrorKind::None);
    EXPECT_FALSE(loaded.message.empty());
  }
}

}  // namespace
}  // namespace lumastamp::formats::metafile::testing
