// Which road a JPEG takes through `lumastamp stamp`, why it falls back, and
// that the coefficient road keeps the picture outside the mark untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <thread>

#include "app/stamp_file.h"
#include "app/stamp_route.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "platform/fonts.h"

namespace lumastamp::app {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class StampRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::StartFontSystem());
    formats::InitializeFormats();
    dir_ = fs::temp_directory_path() / ("lumastamp_route_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    source_ = (dir_ / "source.jpg").string();
    fs::copy_file(std::string(LUMASTAMP_CORPUS_DIR) + "/jpeg/landscape_6.jpg", source_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  FileOutcome Stamp(StampJob job, stamping::StampOptions options = {}) {
    options.text = "Copyright 2026 Lumastamp";
    stamping::Stamper stamper(options);
    std::string error;
    EXPECT_TRUE(stamper.Prepare(error)) << error;
    job.input = source_;
    if (job.output.empty()) job.output = (dir_ / "out.jpg").string();
    FileOutcome outcome = StampFile(stamper, job);
    EXPECT_TRUE(outcome.ok) << outcome.error.Text();
    return outcome;
  }

  fs::path dir_;
  std::string source_;
};

TEST_F(StampRoute, JpegToJpegKeepsThePictureOutsideTheMark) {
  const FileOutcome outcome = Stamp({});
  EXPECT_EQ(outcome.route, Route::Coefficients);
  EXPECT_EQ(outcome.routeNote, "");
  image::ImageIO before, after;
  before.LoadFromFile(source_);
  after.LoadFromFile(outcome.output);
  ASSERT_TRUE(after.LastError().empty()) << after.LastError();
  const image::ImageBuffer &a = *before.Image(), &b = *after.Image();
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  // The notice sits in the bottom margin: rows above it (one MCU and the
  // upsampling's pixel of slack) keep their pixels, and the mark shows.
  const int keep = a.Height() - 60 - 16 - 1;
  long above = 0, below = 0;
  for (int y = 0; y < a.Height(); ++y)
    (y < keep ? above : below) += std::memcmp(a.Scanline(y), b.Scanline(y), std::size_t(a.Width()) * 3) != 0;
  EXPECT_EQ(above, 0);
  EXPECT_GT(below, 0);
}

TEST_F(StampRoute, FallsBackToTheFullRoadAndSaysWhy) {
  struct Case {
    const char* name;
    StampJob job;
    stamping::StampOptions options;
    const char* note;
    Route route;  // a single JPEG streams while a core is free
  };
  StampJob reencode;
  reencode.fullReencode = true;
  StampJob quality;
  std::string error;
  quality.params.push_back(image::ParseParamAssignment("JpegQuality=70", error));
  ASSERT_EQ(error, "");
  stamping::StampOptions framed;
  framed.addFrame = true;
  StampJob png;
  png.output = (dir_ / "out.png").string();
  const Case cases[] = {
      {"full re-encode", reencode, {}, "a full re-encode was asked for", Route::Streamed},
      {"quality", quality, {}, "--param JpegQuality recodes every pixel", Route::Streamed},
      {"frame", {}, framed, "the frame enlarges the picture", Route::Streamed},
      {"other format", png, {}, "", Route::WholePicture},
  };
  for (const Case& c : cases) {
    StampJob job = c.job;
    if (job.output.empty()) job.output = (dir_ / (std::string(c.name) + ".jpg")).string();
    const FileOutcome outcome = Stamp(job, c.options);
    EXPECT_EQ(outcome.route, c.route) << c.name;
    EXPECT_EQ(RouteName(outcome.route), "full") << c.name;
    EXPECT_EQ(outcome.routeNote, c.note) << c.name;
  }
}

// The planner alone: which road each kind of job is given, and why, from
// the names, the job, the header and whether a core is free.
TEST_F(StampRoute, PlansEachRoadFromTheHeaderOnce) {
  const std::string garbage = (dir_ / "garbage.jpg").string();
  std::ofstream(garbage, std::ios::binary) << "not a JPEG at all";
  stamping::StampOptions plain;
  stamping::StampOptions framed;
  framed.addFrame = true;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool fullReencode;
    bool allowStreaming;
    bool coreToSpare;
    const stamping::StampOptions* options;
    Route route;
    Route fallback;
    const char* reason;
    bool header;
  };
  // GIF's writer needs the whole picture (its palette is chosen over all of it).
  const std::string jpg = (dir_ / "out.jpg").string(), gif = (dir_ / "out.gif").string();
  const Case cases[] = {
      {"jpeg to jpeg", source_, jpg, false, true, true, &plain, Route::Coefficients, Route::Streamed, "", true},
      {"busy, small file", source_, jpg, false, true, false, &plain, Route::Coefficients, Route::WholePicture, "",
       true},
      {"re-encode", source_, jpg, true, true, true, &plain, Route::Streamed, Route::Streamed,
       "a full re-encode was asked for", true},
      {"frame", source_, jpg, false, true, true, &framed, Route::Streamed, Route::Streamed,
       "the frame enlarges the picture", true},
      {"no streaming", source_, jpg, true, false, true, &plain, Route::WholePicture, Route::WholePicture,
       "a full re-encode was asked for", true},
      {"other target", source_, gif, false, true, true, &plain, Route::WholePicture, Route::WholePicture, "", false},
      {"unreadable header", garbage, jpg, false, true, true, &framed, Route::WholePicture, Route::WholePicture, "",
       false},
  };
  for (const Case& c : cases) {
    StampJob job;
    job.input = c.input;
    job.output = c.output;
    job.fullReencode = c.fullReencode;
    job.allowStreaming = c.allowStreaming;
    const RoutePlan plan = PlanRoute(job, *c.options, c.coreToSpare);
    EXPECT_EQ(plan.route, c.route) << c.name;
    EXPECT_EQ(plan.fallback, c.fallback) << c.name;
    EXPECT_EQ(plan.reason, c.reason) << c.name;
    EXPECT_EQ(plan.header.has_value(), c.header) << c.name;
  }
}

// The fields of a notice come from the picture's record and its size as
// the viewer sees it, all in the header: the coefficient road fills them
// as the full road does and draws the same notice.
TEST_F(StampRoute, FieldsTemplateTakesTheCoefficientRoad) {
  std::string error;
  const std::optional<TextTemplate> fields =
      TextTemplate::Parse("\u00A9 {year} {author|Nobody} {width}x{height} {camera|no camera}", error);
  ASSERT_TRUE(fields.has_value()) << error;
  auto stamp = [&](const std::string& name, const TextTemplate* textTemplate, const std::string& text, bool full) {
    stamping::StampOptions options;
    options.text = text;
    stamping::Stamper stamper(options);
    std::string prepareError;
    EXPECT_TRUE(stamper.Prepare(prepareError)) << prepareError;
    StampJob job;
    job.input = source_;
    job.output = (dir_ / name).string();
    job.textTemplate = textTemplate;
    job.setCopyright = true;  // the notice as stamped, readable from the file
    job.fullReencode = full;
    FileOutcome outcome = StampFile(stamper, job);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error.Text();
    return outcome;
  };
  auto copyrightOf = [](const std::string& path) {
    image::ImageIO io;
    io.ParamsFromFile(path);
    return io.Params().ExifCopyright;
  };
  const FileOutcome coefficients = stamp("fields-coefficients.jpg", &*fields, "", false);
  EXPECT_EQ(coefficients.route, Route::Coefficients);
  const FileOutcome full = stamp("fields-full.jpg", &*fields, "", true);
  EXPECT_EQ(full.route, Route::Streamed);
  const std::string notice = copyrightOf(full.output);
  EXPECT_EQ(copyrightOf(coefficients.output), notice);

  // The size as the viewer sees it: the corpus picture is turned a quarter.
  image::ImageIO header;
  header.ParamsFromFile(source_);
  const image::IOParams& params = header.Params();
  const bool turned = params.TiffOrientation >= 5 && params.TiffOrientation <= 8;
  ASSERT_TRUE(turned) << "orientation " << params.TiffOrientation;
  EXPECT_NE(notice.find(std::to_string(params.Height) + "x" + std::to_string(params.Width)), std::string::npos)
      << notice;

  // The very notice, given as plain text, stamps the same bytes.
  const FileOutcome plain = stamp("plain-coefficients.jpg", nullptr, notice, false);
  EXPECT_EQ(plain.route, Route::Coefficients);
  EXPECT_EQ(ReadBytes(coefficients.output), ReadBytes(plain.output));
}

// A batch reads its files while the fonts start: each road waits for them
// only to draw, and writes nothing when they never come.
TEST_F(StampRoute, WaitsForTheFontsOnlyToDraw) {
  for (const auto& [output, route] : {std::pair{"out.jpg", Route::Coefficients}, std::pair{"out.png", Route::WholePicture}}) {
    StampJob late;
    late.output = (dir_ / (std::string("late-") + output)).string();
    std::promise<bool> started;
    late.fontsReady = started.get_future().share();
    std::thread fonts([&started] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started.set_value(true);
    });
    const FileOutcome stamped = Stamp(late);
    fonts.join();
    EXPECT_EQ(stamped.route, route);
    EXPECT_TRUE(fs::exists(late.output)) << output;

    stamping::StampOptions options;
    options.text = "Copyright 2026 Lumastamp";
    stamping::Stamper stamper(options);
    StampJob never;
    never.input = source_;
    never.output = (dir_ / (std::string("never-") + output)).string();
    std::promise<bool> failed;
    failed.set_value(false);
    never.fontsReady = failed.get_future().share();
    const FileOutcome outcome = StampFile(stamper, never);
    EXPECT_FALSE(outcome.ok) << output;
    EXPECT_EQ(outcome.error.Text(), source_ + ": " + kNoFontsError) << output;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("never-", 0), std::string::npos) << name;
    EXPECT_EQ(name.find(".lumastamp-"), std::string::npos) << name;  // no temporary left behind
  }
}

}  // namespace
}  // namespace lumastamp::app
