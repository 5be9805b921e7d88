/*
 * Runs the stamp command end to end through RunStamp and checks exit codes, messages and the
 * pixels it writes. Each test gets a fresh temporary directory named after the process and the
 * test. MakePicture saves a flat-coloured BMP there, and Run clears the captured output and error
 * streams before each call. Changed counts the pixels that no longer match that flat colour, which
 * shows whether a file was stamped. The cases cover the summary line, antialiasing, batches with a
 * missing file, overwrite rules, pictures too small to stamp, usage errors and colour parsing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/stamp_command.h"
#include "formats/formats.h"
#include "image/image_io.h"

namespace lumastamp::app {
namespace {

namespace fs = std::filesystem;

class StampCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    formats::InitializeFormats();
    // The process id keeps concurrent runs apart, and the test name keeps the tests apart;
    // remove_all first clears anything left by an earlier run with the same name.
    dir_ = fs::temp_directory_path() / ("lumastamp_stamp_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every picture is one flat colour, so Changed can tell stamped pixels from untouched ones
  // without keeping a reference copy.
  std::string MakePicture(const std::string& name, int w = 640, int h = 240) {
    image::ImageBuffer picture(w, h, image::pf24RGB);
    picture.Fill(platform::MakeColor(30, 40, 50));
    image::ImageIO io(&picture);
    const std::string path = (dir_ / name).string();
    io.SaveToFile(path);
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    return path;
  }

  // Both streams are emptied so each check sees only this run's text. The tests expect 0 on
  // success, 1 when a file fails or is refused, and 2 for usage errors.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunStamp(args, out_, err_);
  }

  // Pixels of a stamped output that differ from the plain picture.
  long Changed(const std::string& path) {
    image::ImageIO io;
    io.LoadFromFile(path);
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    const image::ImageBuffer& p = *io.Image();
    long changed = 0;
    for (int y = 0; y < p.Height(); ++y)
      for (int x = 0; x < p.Width(); ++x) {
        // Each pf24RGB pixel takes 3 bytes, so pixel x starts at byte 3 * x.
        const std::uint8_t* px = p.Scanline(y) + 3 * x;
        // MakeColor(30, 40, 50) is stored as the bytes 50, 40, 30, so a pixel counts as unchanged
        // only when it still equals the fill.
        changed += !(px[0] == 50 && px[1] == 40 && px[2] == 30);
      }
    return changed;
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(StampCommand, StampsAndSummarises) {
  const std::string in = MakePicture("a.bmp");
  const std::string out = (dir_ / "out.bmp").string();
  ASSERT_EQ(Run({in, "-o", out, "--text", "Studio", "--color", "#FFFFFF", "--frame"}), 0) << err_.str();
  EXPECT_GT(Changed(out), 1000);
  EXPECT_NE(err_.str().find("stamped 1 of 1 file (0 failed)"), std::string::npos) << err_.str();
  EXPECT_EQ(out_.str(), "") << "standard output is kept for pictures and --json";
  image::ImageIO io;
  io.LoadFromFile(out);
  // The frame widens the 640-pixel picture by 160 columns in all.
  EXPECT_EQ(io.Image()->Width(), 640 + 160);
  EXPECT_EQ(Changed(in), 0) << "the input stays as it was";
}

TEST_F(StampCommand, NoAntialiasDrawsHardEdgedText) {
  const std::string in = MakePicture("a.bmp");
  // The colours the notice leaves: the picture's, the text's, and with
  // smoothing the blends between them.
  const auto colours = [](const std::string& path) {
    image::ImageIO io;
    io.LoadFromFile(path);
    std::set<std::uint32_t> seen;
    const image::ImageBuffer& p = *io.Image();
    for (int y = 0; y < p.Height(); ++y)
      for (int x = 0; x < p.Width(); ++x) {
        const std::uint8_t* px = p.Scanline(y) + 3 * x;
        seen.insert(std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16);
      }
    return seen.size();
  };
  const struct {
    const char* flag;
    bool blends;
  } cases[] = {{"--antialias", true}, {"--no-antialias", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // c.flag + 2 skips the leading "--", so the outputs are named antialias.bmp and
    // no-antialias.bmp.
    const std::string out = (dir_ / (std::string(c.flag + 2) + ".bmp")).string();
    // Without the shadow only the fill and the white text can appear, so hard-edged text leaves
    // exactly 2 colours and smoothed text leaves more.
    ASSERT_EQ(Run({in, "-o", out, "--text", "Studio 2026", "--color", "#FFFFFF", "--no-shadow", c.flag}), 0) << err_.str();
    EXPECT_GT(Changed(out), 100);
    if (c.blends) EXPECT_GT(colours(out), 2u);
    else EXPECT_EQ(colours(out), 2u);
  }
}

TEST_F(StampCommand, BatchesKeepGoingPastBadFiles) {
  const std::string a = MakePicture("a.bmp"), b = MakePicture("b.bmp");
  const std::string missing = (dir_ / "missing.bmp").string();
  // The missing file sits between two good ones and two jobs run. Exit code 1 reports the failure,
  // while a.bmp and b.bmp are still written under their own names in the output directory.
  EXPECT_EQ(Run({a, missing, b, "--mode", "raster", "-j", "2", "--out-dir", (dir_ / "o").string()}), 1);
  EXPECT_NE(err_.str().find("lumastamp: "), std::string::npos);
  EXPECT_NE(err_.str().find("missing.bmp"), std::string::npos) << err_.str();
  EXPECT_GT(Changed((dir_ / "o" / "a.bmp").string()), 100);
  EXPECT_GT(Changed((dir_ / "o" / "b.bmp").string()), 100);
  EXPECT_NE(err_.str().find("stamped 2 of 3 files (1 failed)"), std::string::npos) << err_.str();
}

TEST_F(StampCommand, ExistingOutputsNeedOverwrite) {
  const std::string in = MakePicture("a.bmp");
  const std::string out = (dir_ / "a-stamped.bmp").string();
  // Without -o the output is written beside the input as a-stamped.bmp.
  ASSERT_EQ(Run({in}), 0) << err_.str();
  const auto size = fs::file_size(out);
  // The output is backdated by an hour, so any rewrite during the refused run would show up as a
  // newer time.
  fs::last_write_time(out, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(out);
  EXPECT_EQ(Run({in}), 1);
  EXPECT_NE(err_.str().find("--overwrite"), std::string::npos);
  EXPECT_EQ(fs::last_write_time(out), stamp);
  EXPECT_EQ(Run({in, "--overwrite", "--no-shadow"}), 0);
  // With --overwrite the refused run now succeeds, and the new file has the same size as the first
  // output.
  EXPECT_EQ(fs::file_size(out), size);
  // The input itself is replaced only when asked, by renaming a whole file
  // over it: no partial file is left beside it.
  EXPECT_EQ(Run({in, "-o", in}), 1);
  EXPECT_EQ(Changed(in), 0);
  EXPECT_EQ(Run({in, "-o", in, "--overwrite"}), 0) << err_.str();
  EXPECT_GT(Changed(in), 100);
  // Any file name containing ".partial" left in the directory would mean a write stopped halfway.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

TEST_F(StampCommand, TooSmallPictureIsSkippedWithTheOptionsThatFit) {
  const std::string in = MakePicture("tiny.bmp", 1, 1);
  // A 1x1 picture has no room for the notice. With --json the per-file record goes to standard
  // output, while the explanation goes to the error stream.
  EXPECT_EQ(Run({in, "--json"}), 1);
  EXPECT_NE(err_.str().find("no room"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("options that fit it: --frame, or --position with --size"), std::string::npos) << err_.str();
  EXPECT_NE(out_.str().find("\"status\":\"skipped-too-small\""), std::string::npos) << out_.str();
  EXPECT_FALSE(fs::exists(dir_ / "tiny-stamped.bmp"));
  // A file that cannot be read keeps the plain failure, so scripts tell the two apart.
  EXPECT_EQ(Run({(dir_ / "missing.bmp").string(), "--json"}), 1);
  EXPECT_NE(out_.str().find("\"status\":\"failed\""), std::string::npos) << out_.str();
}

TEST_F(StampCommand, UsageErrors) {
  const std::string in = MakePicture("a.bmp");
  // Each case must exit with 2 and point to the help: no input, an unknown mode, an unreadable
  // colour, a font with no name or a size that is not a number, two inputs with a single -o, an
  // unknown option, an unknown --param field, zero jobs, and a value given to a flag.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {in, "--mode", "vector"},
      {in, "--color", "mauve-ish"},
      {in, "--font", ",12"},
      {in, "--font", "Arial,huge"},
      {in, in, "-o", "x.bmp"},
      {in, "--bogus"},
      {in, "--param", "NoSuchField=1"},
      {in, "-j", "0"},
      {in, "--frame=yes"},
  };
  for (const auto& args : cases) {
    // The label is the case's second argument, usually the option under test.
    EXPECT_EQ(Run(args), 2) << (args.size() > 1 ? args[1] : "(none)");
    EXPECT_NE(err_.str().find("lumastamp stamp --help"), std::string::npos);
  }
}

TEST(ParseColor, Forms) {
  const struct {
    const char* text;
    // Red sits in the low byte of the value, so "#FF8000" and "255,128,0" both give 0x0080FF.
    // Names match regardless of case and spaces, and the cl prefix is also accepted.
    platform::ColorValue value;
  } cases[] = {{"yellow", 0x00FFFF},   {"#FF8000", 0x0080FF},        {"255,128,0", 0x0080FF},
               {"0x00FF0000", 0xFF0000}, {"btnface", platform::kColorButtonFace}, {"clWhite", 0xFFFFFF},
               {"Sky Blue", 0xF0CAA6},   {"skyblue", 0xF0CAA6},       {"clMoneyGreen", 0xC0DCC0},
               {"grey", 0x808080},       {"Info Background", 0xE1FFFF}, {"window", platform::kColorWindow}};
  for (const auto& c : cases) {
    platform::ColorValue value = 1;
    EXPECT_TRUE(ParseColor(c.text, value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  platform::ColorValue value = 0;
  // Refused inputs: empty text, a five-digit hex code, a component over 255, hex wider than 32
  // bits, only two components, a bare prefix, and a misspelled name.
  for (const char* bad : {"", "#12345", "256,0,0", "0x1200000000", "1,2", "cl", "sky  blu"})
    EXPECT_FALSE(ParseColor(bad, value)) << bad;
  // Every colour the window's box offers is a name the command line takes.
  for (const platform::NamedColor& named : platform::NamedColors()) {
    ASSERT_TRUE(ParseColor(named.name, value)) << named.name;
    EXPECT_EQ(platform::ResolveColor(value), named.value) << named.name;
  }
}

}  // namespace
}  // namespace lumastamp::app
