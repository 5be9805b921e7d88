// Damaged copies of real files, made here from the corpus: a copy an
// independent decoder calls damaged loads with a warning that names the file
// and says what is missing, and the undamaged file loads without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "image/image_io.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::test_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The independent decoder that judges a copy, and what it says about it.
enum class Oracle { Pillow, TiffInfo, ImageMagick };

std::string OracleComplaint(Oracle oracle, const std::string& path) {
  int status = 0;
  switch (oracle) {
    case Oracle::Pillow: return PillowDecode(path).error;
    case Oracle::TiffInfo: return RunCommand("tiffinfo -D '" + path + "' 2>&1 >/dev/null");
    case Oracle::ImageMagick: {
      const std::string out = RunCommand("convert -regard-warnings '" + path + "' png:/dev/null 2>&1", &status);
      return status == 0 ? std::string() : out + " ";
    }
  }
  return {};
}

Bytes KeepFraction(Bytes file, double fraction) {
  file.resize(std::size_t(double(file.size()) * fraction));
  return file;
}

Bytes DropTail(Bytes file, std::size_t bytes) {
  file.resize(file.size() - std::min(bytes, file.size()));
  return file;
}

// The first run of the PCX data made 63 bytes long, past the end of its row.
Bytes LengthenFirstRun(Bytes file) {
  const auto run = std::find_if(file.begin() + 128, file.end(), [](std::uint8_t b) { return b >= 0xC0; });
  if (run != file.end()) *run = 0xFF;
  return file;
}

// A corpus TIFF with its directory moved to the front, so that a cut copy
// keeps its tags and loses the end of its picture data.
Bytes FrontDirectory(const std::string& tiff) {
  static int made = 0;
  const std::string path = TempPath("front" + std::to_string(made++) + ".tif");
  RunTool(std::string(LUMASTAMP_PYTHON) + " '" + LUMASTAMP_SOURCE_DIR + "/tests/formats/damage/front_directory.py' '" +
          tiff + "' '" + path + "'");
  return ReadFileBytes(path);
}

// A Deflate TIFF made by libtiff's own tool from a corpus file.
Bytes DeflateTiff() {
  const std::string path = TempPath("deflate.tif");
  RunTool("tiffcp -c zip '" + CorpusPath("tiff/strike.tif") + "' '" + path + "'");
  return FrontDirectory(path);
}

struct Case {
  const char* name;
  std::function<Bytes()> source;
  std::function<Bytes(Bytes)> damage;  // null: the file as it is
  const char* extension;
  Oracle oracle;
  const char* warning;  // a piece of the warning; null: none expected
};

Bytes Corpus(const char* file) { return ReadFileBytes(CorpusPath(file)); }

TEST(ReaderDamage, WarnedAboutExactlyWhereAnIndependentDecoderFindsIt) {
  formats::InitializeFormats();
  const auto corpus = [](const char* file) { return [file] { return Corpus(file); }; };
  const auto front = [](const char* file) { return [file] { return FrontDirectory(CorpusPath(file)); }; };
  const auto keep = [](double fraction) { return [fraction](Bytes b) { return KeepFraction(std::move(b), fraction); }; };
  const auto drop = [](std::size_t n) { return [n](Bytes b) { return DropTail(std::move(b), n); }; };
  const Case cases[] = {
      // PCX: data that stops early, a run past its row, a palette cut off.
      {"PCX 4-bit cut", corpus("pcx/16color.pcx"), keep(0.6), "pcx", Oracle::Pillow, "rows decoded"},
      {"PCX 24-bit cut", corpus("pcx/rgb.pcx"), keep(0.9), "pcx", Oracle::Pillow, "rows decoded"},
      {"PCX run past its row", corpus("pcx/bw.pcx"), LengthenFirstRun, "pcx", Oracle::Pillow, "passes the end of row"},
      {"PCX 8-bit palette cut", corpus("pcx/indexed8.pcx"), keep(0.6), "pcx", Oracle::ImageMagick,
       "palette behind the pixel data is cut short"},
      {"PCX undamaged", corpus("pcx/bw.pcx"), nullptr, "pcx", Oracle::Pillow, nullptr},
      {"PCX 8-bit undamaged", corpus("pcx/indexed8.pcx"), nullptr, "pcx", Oracle::ImageMagick, nullptr},
      // TIFF: each codec's data cut short, byte counts past the end.
      {"TIFF LZW strips cut", front("tiff/strike.tif"), keep(0.6), "tif", Oracle::TiffInfo, "rows decoded"},
      {"TIFF LZW byte counts outside", corpus("tiff/oxford.tif"), keep(0.98), "tif", Oracle::TiffInfo,
       "lie outside the file"},
      {"TIFF LZW tiles cut", front("tiff/quad-tile.tif"), keep(0.7), "tif", Oracle::Pillow, "tile"},
      {"TIFF PackBits cut", front("tiff/jello.tif"), keep(0.6), "tif", Oracle::TiffInfo, "rows decoded"},
      {"TIFF Adobe Deflate cut", front("tiff/ladoga.tif"), keep(0.6), "tif", Oracle::TiffInfo, "rows decoded"},
      {"TIFF Deflate cut", DeflateTiff, keep(0.6), "tif", Oracle::TiffInfo, "rows decoded"},
      {"TIFF Group 4 cut", front("tiff/fax4.tiff"), keep(0.6), "tif", Oracle::TiffInfo, "rows decoded"},
      {"TIFF JPEG strip cut", front("tiff/quad-jpeg.tif"), keep(0.8), "tif", Oracle::TiffInfo, "JPEG data of strip"},
      {"TIFF JPEG tiles cut", front("tiff/tiled-jpeg-rgb-u8.tif"), keep(0.8), "tif", Oracle::Pillow, "tile"},
      {"TIFF LZW undamaged", front("tiff/strike.tif"), nullptr, "tif", Oracle::TiffInfo, nullptr},
      {"TIFF Deflate undamaged", DeflateTiff, nullptr, "tif", Oracle::TiffInfo, nullptr},
      {"TIFF Group 4 undamaged", front("tiff/fax4.tiff"), nullptr, "tif", Oracle::TiffInfo, nullptr},
      {"TIFF JPEG tiles undamaged", front("tiff/tiled-jpeg-rgb-u8.tif"), nullptr, "tif", Oracle::TiffInfo, nullptr},
      // ICO: the mask at the end of a bitmap image cut off; at 32 bits with
      // alpha the mask is not needed, and its loss is no damage.
      {"ICO 24-bit mask cut", corpus("ico/bmp-24bpp-mask.ico"), drop(20), "ico", Oracle::Pillow, "cut short"},
      {"ICO profile in place of the mask cut", corpus("ico/bmp_v5_with_icc.ico"), drop(200), "ico", Oracle::Pillow,
       "cut short"},
      {"ICO 32-bit alpha, mask cut", corpus("ico/bmp-32bpp-alpha.ico"), drop(20), "ico", Oracle::Pillow, nullptr},
      {"ICO 24-bit undamaged", corpus("ico/bmp-24bpp-mask.ico"), nullptr, "ico", Oracle::Pillow, nullptr},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = c.source();
    ASSERT_FALSE(original.empty());
    const Bytes bytes = c.damage ? c.damage(original) : original;
    if (c.damage) {
      ASSERT_NE(bytes, original) << "the damage changed nothing";
    }
    const std::string path = TempPath("damaged" + std::to_string(number++) + "." + c.extension);
    WriteFileBytes(path, bytes);

    const std::string complaint = OracleComplaint(c.oracle, path);
    if (c.warning) {
      ASSERT_NE(complaint, "") << "the independent decoder reads this copy without complaint";
    } else {
      ASSERT_EQ(complaint, "");
    }

    image::ImageIO io;
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    ASSERT_FALSE(io.Image()->IsEmpty());
    if (!c.warning) {
      EXPECT_TRUE(io.LastWarnings().empty()) << io.LastWarnings().front();
      continue;
    }
    ASSERT_FALSE(io.LastWarnings().empty()) << "the independent decoder says: " << complaint;
    const std::string& warning = io.LastWarnings().front();
    EXPECT_EQ(warning.rfind(path, 0), 0u) << warning;
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace lumastamp::test_support
