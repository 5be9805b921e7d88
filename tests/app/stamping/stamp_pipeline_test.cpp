// The whole-picture road with decoding and encoding on two threads: it must
// write the very file the one-after-the-other road writes, fail where and as
// that road fails, and leave an existing target alone when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app/stamp_file.h"
#include "app/stamp_pipeline.h"
#include "app/stamp_route.h"
#include "app/stamp_template.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/row_gate.h"
#include "platform/cpu_count.h"
#include "platform/fonts.h"
#include "support/test_files.h"

namespace lumastamp::app {
namespace {

// A free photograph of the shared samples, beside the corpus.
const std::string kRocket = LUMASTAMP_CORPUS_DIR "/../samples/rocket.jpg";

namespace fs = std::filesystem;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

class StampPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::UsableCpus() < 2) GTEST_SKIP() << "one usable CPU: the road never overlaps";
    ASSERT_TRUE(platform::StartFontSystem());
    formats::InitializeFormats();
    dir_ = fs::temp_directory_path() / ("lumastamp_pipeline_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A corpus or sample file copied in as `name`.
  std::string CopyIn(const std::string& from, const std::string& name) {
    const std::string to = Path(name);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // rgb.jpg coded again as one gray component.
  std::string GrayJpeg() {
    image::ImageIO io;
    io.LoadFromFile(test_support::CorpusPath("jpeg/rgb.jpg"));
    io.Params().JpegColorSpace = image::jcsGray;
    io.SaveToFile(Path("gray.jpg"));
    EXPECT_EQ(io.LastError(), "");
    return Path("gray.jpg");
  }

  static FileOutcome Run(const stamping::StampOptions& options, StampJob job, bool overlap) {
    stamping::Stamper stamper(options);
    std::string error;
    EXPECT_TRUE(stamper.Prepare(error)) << error;
    job.allowStreaming = overlap;
    job.overwrite = true;
    return StampFile(stamper, job);
  }

  // Names in the folder besides `expected`: a temporary file left behind.
  std::vector<std::string> Strays(const std::vector<std::string>& expected) const {
    std::vector<std::string> strays;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) strays.push_back(name);
    }
    return strays;
  }

  fs::path dir_;
};

stamping::StampOptions Notice() {
  stamping::StampOptions options;
  options.text = "Copyright \u00A9 2026 Lumastamp";
  return options;
}

image::ParamAssignment Param(const char* text) {
  std::string error;
  image::ParamAssignment assignment = image::ParseParamAssignment(text, error);
  EXPECT_EQ(error, "") << text;
  return assignment;
}

TEST_F(StampPipeline, WritesTheFileTheSequentialRoadWrites) {
  std::string error;
  const std::optional<TextTemplate> fields = TextTemplate::Parse("{camera|unknown} {width} x {height} {year}", error);
  ASSERT_TRUE(fields) << error;

  stamping::StampOptions raster = Notice();
  raster.useObjects = false;
  stamping::StampOptions rasterTop = raster;
  rasterTop.inMargin = false;
  stamping::StampOptions objectTop = Notice();
  objectTop.inMargin = false;
  // Turned by the EXIF orientation the text runs down the stored rows: a
  // short one leaves most of them to overlap.
  stamping::StampOptions placedTop = Notice();
  placedTop.text = "\u00A9 Lumastamp";
  placedTop.mark.position = stamping::Anchor::TopRight;
  placedTop.mark.opacity = 70;
  stamping::StampOptions placedBottom = Notice();
  placedBottom.mark.position = stamping::Anchor::BottomRight;
  stamping::StampOptions noShadow = Notice();
  noShadow.softShadow = false;
  stamping::StampOptions framed = Notice();
  framed.addFrame = true;
  stamping::StampOptions framedRasterTop = rasterTop;
  framedRasterTop.addFrame = true;
  stamping::StampOptions framedPlaced = placedTop;
  framedPlaced.addFrame = true;

  struct Case {
    const char* name;
    std::string source;
    stamping::StampOptions options;
    bool quality90 = true;  // else a full re-encode at the default settings
    const TextTemplate* textTemplate = nullptr;
    bool setCopyright = false;
  };
  const std::string rocket = CopyIn(kRocket, "rocket.jpg");  // 4:4:4
  const std::string turned = CopyIn(test_support::CorpusPath("jpeg/landscape_6.jpg"), "turned.jpg");  // 4:2:0, EXIF 6
  const std::string wide = CopyIn(test_support::CorpusPath("jpeg/mjpeg.jpg"), "wide.jpg");  // 4:2:2
  const std::string gray = GrayJpeg();
  const Case cases[] = {
      {"object mode, margin, quality 90", rocket, Notice()},
      {"object mode, full re-encode", rocket, Notice(), false},
      {"object mode at the top", wide, objectTop},
      {"raster mode, margin", wide, raster},
      {"raster mode at the top", rocket, rasterTop, false},
      {"placed top right", turned, placedTop},
      {"placed bottom right", rocket, placedBottom, false},
      {"turned by EXIF, fields", turned, Notice(), true, &*fields},
      {"fields and copyright metadata", rocket, noShadow, true, &*fields, true},
      {"gray", gray, Notice()},
      {"gray, raster", gray, raster, false},
      // The frame: the notice in its lower band, over the picture, turned.
      {"framed, margin", rocket, framed},
      {"framed, raster mode at the top", wide, framedRasterTop, false},
      {"framed, placed, turned by EXIF", turned, framedPlaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampJob job;
    job.input = c.source;
    if (c.quality90)
      job.params.push_back(Param("JpegQuality=90"));
    else
      job.fullReencode = true;
    job.textTemplate = c.textTemplate;
    job.setCopyright = c.setCopyright;
    // The 4:2:2 source has stray bytes before a restart marker, which
    // counts as damage; both roads are asked to write what decodes.
    job.allowDamaged = true;
    job.output = Path("sequential.jpg");
    const FileOutcome sequential = Run(c.options, job, false);
    job.output = Path("overlapped.jpg");
    const FileOutcome overlapped = Run(c.options, job, true);
    ASSERT_TRUE(sequential.ok) << sequential.error.Text();
    ASSERT_TRUE(overlapped.ok) << overlapped.error.Text();
    EXPECT_EQ(sequential.route, Route::WholePicture);
    EXPECT_EQ(overlapped.route, Route::Streamed);
    EXPECT_EQ(overlapped.messages, sequential.messages);
    EXPECT_TRUE(ReadFileBytes(Path("overlapped.jpg")) == ReadFileBytes(Path("sequential.jpg")));
  }
}

// A PNG with its first text chunk moved after the image data, where only a
// whole read finds it.
std::vector<std::uint8_t> TextAfterImageData(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> before(png.begin(), png.begin() + 8), text, after;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 |
                               std::size_t(png[at + 2]) << 8 | png[at + 3];
    const std::string type(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8));
    const auto chunk = png.begin() + std::ptrdiff_t(at), end = chunk + std::ptrdiff_t(length + 12);
    if (type == "tEXt" && text.empty())
      text.assign(chunk, end);
    else if (type == "IEND")
      after.insert(after.end(), chunk, end);
    else
      before.insert(before.end(), chunk, end);
    at += length + 12;
  }
  const std::size_t iend = before.size();
  before.insert(before.end(), text.begin(), text.end());
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_FALSE(text.empty());
  EXPECT_GT(before.size(), iend);
  return before;
}

// PNG and BMP rows stream between the reader and the writer of either side
// where both take them one at a time, and the file is the whole road's;
// where a side needs the whole picture (Adam7 passes, a palette or grey
// levels chosen over all pixels, transparency, texts after the pixels, a
// turn upright) the whole road writes it.
TEST_F(StampPipeline, PngAndBmpRowsStreamWhereBothSidesTakeThemOneAtATime) {
  const std::string rocket = CopyIn(kRocket, "rocket.jpg");
  const auto save = [&](const std::string& name, const std::vector<image::ParamAssignment>& fields) {
    image::ImageIO io;
    io.LoadFromFile(rocket);
    io.Params().PngTextKeys = {"Title"};
    io.Params().PngTextValues = {"Rocket"};
    for (const image::ParamAssignment& field : fields) field.field->set(io.Params(), field.value);
    io.SaveToFile(Path(name));
    EXPECT_EQ(io.LastError(), "") << name;
    return Path(name);
  };
  const std::string rgb = save("rgb.png", {});
  const std::string interlaced = save("interlaced.png", {Param("PngInterlaced=1")});
  const std::string palette = save("palette.png", {Param("SamplesPerPixel=1")});
  image::ImageIO grayLoad;
  grayLoad.LoadFromFile(GrayJpeg());
  grayLoad.SaveToFile(Path("gray.png"));
  ASSERT_EQ(grayLoad.LastError(), "");
  const std::string bmp = save("rgb.bmp", {});
  const std::string paletteBmp = save("palette.bmp", {Param("SamplesPerPixel=1")});
  // Bottom-up rows cut short: the picture's top is missing, black on both roads.
  std::vector<std::uint8_t> cut = ReadFileBytes(bmp);
  cut.resize(cut.size() - cut.size() / 5);
  WriteFileBytes(Path("cut.bmp"), cut);
  WriteFileBytes(Path("late-text.png"), TextAfterImageData(ReadFileBytes(rgb)));
  image::ImageIO transparent;
  transparent.LoadFromFile(rgb);
  image::ImageBuffer& alpha = transparent.Image()->AlphaChannel();
  alpha.SetAllOpaque(false);
  for (int y = 0; y < alpha.Height(); ++y) std::memset(alpha.Scanline(y), y % 7 == 0 ? 128 : 255, std::size_t(alpha.Width()));
  transparent.SaveToFile(Path("alpha.png"));
  ASSERT_EQ(transparent.LastError(), "");
  const std::string turned = CopyIn(test_support::CorpusPath("jpeg/landscape_6.jpg"), "turned.jpg");

  stamping::StampOptions framed = Notice();
  framed.addFrame = true;
  struct Case {
    const char* name;
    std::string source;
    const char* target;
    stamping::StampOptions options;
    Route route;
    bool damaged = false;
  };
  const Case cases[] = {
      {"PNG to PNG", rgb, "png", Notice(), Route::Streamed},
      {"PNG to PNG, framed", rgb, "png", framed, Route::Streamed},
      {"PNG to JPEG", rgb, "jpg", Notice(), Route::Streamed},
      {"JPEG to PNG, framed", rocket, "png", framed, Route::Streamed},
      {"palette PNG to JPEG", palette, "jpg", Notice(), Route::Streamed},
      {"palette PNG to PNG", palette, "png", Notice(), Route::WholePicture},
      {"grey PNG to JPEG", Path("gray.png"), "jpg", Notice(), Route::Streamed},
      {"grey PNG to PNG", Path("gray.png"), "png", Notice(), Route::WholePicture},
      {"Adam7 PNG", interlaced, "png", Notice(), Route::WholePicture},
      {"PNG with transparency", Path("alpha.png"), "png", Notice(), Route::WholePicture},
      {"PNG with a text after its pixels", Path("late-text.png"), "png", Notice(), Route::WholePicture},
      {"JPEG turned by EXIF to PNG", turned, "png", Notice(), Route::WholePicture},
      {"BMP to BMP", bmp, "bmp", Notice(), Route::Streamed},
      {"BMP to PNG, framed", bmp, "png", framed, Route::Streamed},
      {"PNG to BMP", rgb, "bmp", Notice(), Route::Streamed},
      {"JPEG to BMP, framed", rocket, "bmp", framed, Route::Streamed},
      {"BMP cut short", Path("cut.bmp"), "bmp", Notice(), Route::Streamed, true},
      {"palette BMP to BMP", paletteBmp, "bmp", Notice(), Route::WholePicture},
      {"palette BMP to JPEG", paletteBmp, "jpg", Notice(), Route::WholePicture},
      {"JPEG turned by EXIF to BMP", turned, "bmp", Notice(), Route::WholePicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampJob job;
    job.input = c.source;
    job.allowDamaged = c.damaged;
    job.output = Path(std::string("sequential.") + c.target);
    const FileOutcome sequential = Run(c.options, job, false);
    job.output = Path(std::string("overlapped.") + c.target);
    const FileOutcome overlapped = Run(c.options, job, true);
    ASSERT_TRUE(sequential.ok) << sequential.error.Text();
    ASSERT_TRUE(overlapped.ok) << overlapped.error.Text();
    EXPECT_EQ(overlapped.route, c.route);
    EXPECT_EQ(overlapped.messages, sequential.messages);
    EXPECT_EQ(overlapped.warnings.empty(), !c.damaged);
    EXPECT_TRUE(ReadFileBytes(Path(std::string("overlapped.") + c.target)) ==
                ReadFileBytes(Path(std::string("sequential.") + c.target)));
  }
}

// A tiling over the whole picture leaves nothing to overlap.
TEST_F(StampPipeline, MarksThatNeedThePictureStaySequential) {
  stamping::StampOptions tiled = Notice();
  tiled.mark.tile = true;
  for (const stamping::StampOptions& options : {tiled}) {
    StampJob job;
    job.input = CopyIn(kRocket, "rocket.jpg");
    job.output = Path("out.jpg");
    job.fullReencode = true;
    const FileOutcome outcome = Run(options, job, true);
    EXPECT_TRUE(outcome.ok) << outcome.error.Text();
    EXPECT_EQ(outcome.route, Route::WholePicture);
  }
}

// With every core busy a second thread costs more than it saves: a small
// picture is left to the sequential road, with nothing written, while a
// large one still streams, so it is never held whole.
TEST_F(StampPipeline, WithEveryCoreBusyOnlyLargePicturesStream) {
  image::ImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(2000, 1500, image::pf24RGB));  // 9 MB of pixels
  std::uint32_t noise = 1;
  for (int y = 0; y < 1500; ++y) {
    std::uint8_t* row = io.Image()->Scanline(y);
    for (int i = 0; i < 6000; ++i) row[i] = std::uint8_t((noise = noise * 1664525u + 1013904223u) >> 24);
  }
  io.SaveToFile(Path("large.jpg"));
  ASSERT_EQ(io.LastError(), "");
  ASSERT_GE(fs::file_size(Path("large.jpg")), 512u << 10);
  const std::string small = CopyIn(kRocket, "small.jpg");

  stamping::StampOptions framed = Notice();
  framed.addFrame = true;
  stamping::Stamper stamper(framed);
  std::string error;
  ASSERT_TRUE(stamper.Prepare(error)) << error;
  StampJob job;
  job.fullReencode = true;
  job.overwrite = true;
  job.input = small;
  job.output = Path("small-out.jpg");
  // The planner leaves the small file to the whole-picture road before
  // anything is read or written.
  const RoutePlan smallPlan = PlanRoute(job, framed, false);
  EXPECT_EQ(smallPlan.route, Route::WholePicture);
  EXPECT_FALSE(fs::exists(job.output));

  job.input = Path("large.jpg");
  job.output = Path("streamed.jpg");
  const RoutePlan largePlan = PlanRoute(job, framed, false);
  ASSERT_EQ(largePlan.route, Route::Streamed);
  FileOutcome outcome;
  ASSERT_TRUE(StampStreamed(stamper, job, *largePlan.header, outcome));
  EXPECT_TRUE(outcome.ok) << outcome.error.Text();
  EXPECT_EQ(outcome.route, Route::Streamed);
  job.output = Path("sequential.jpg");
  ASSERT_TRUE(Run(framed, job, false).ok);
  EXPECT_TRUE(ReadFileBytes(Path("streamed.jpg")) == ReadFileBytes(Path("sequential.jpg")));
}

// A damaged source: where the sequential road fails the overlapped one fails
// with its words and keeps the old target; where it decodes what it can, the
// files agree.
TEST_F(StampPipeline, DamagedSourcesEndAsTheSequentialRoadEnds) {
  const std::vector<std::uint8_t> good = ReadFileBytes(kRocket);
  std::vector<std::uint8_t> huge = good;
  // The frame header claims 60000 x 60000: refused after the header is read.
  for (std::size_t i = 0; i + 9 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0xEA;
      huge[i + 6] = huge[i + 8] = 0x60;
      break;
    }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool fails;
    bool allowDamaged = false;
  };
  const std::vector<std::uint8_t> half(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  const Case cases[] = {
      {"cut in the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 300), true},
      {"claims a huge picture", huge, true},
      // Damage: nothing written unless what decodes is asked for.
      {"cut in the middle of the rows", half, true},
      {"cut in the middle of the rows, allowed", half, false, true},
      {"empty", {}, true},
  };
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  stamping::StampOptions framed = Notice();
  framed.addFrame = true;
  for (const Case& c : cases)
    for (const stamping::StampOptions& options : {Notice(), framed}) {
      SCOPED_TRACE(std::string(c.name) + (options.addFrame ? ", framed" : ""));
      WriteFileBytes(Path("source.jpg"), c.bytes);
      StampJob job;
      job.input = Path("source.jpg");
      job.params.push_back(Param("JpegQuality=90"));
      job.allowDamaged = c.allowDamaged;
      FileOutcome outcomes[2];
      for (const bool overlap : {false, true}) {
        job.output = Path(overlap ? "overlapped.jpg" : "sequential.jpg");
        WriteFileBytes(job.output, old);
        outcomes[overlap] = Run(options, job, overlap);
        EXPECT_EQ(outcomes[overlap].ok, !c.fails) << outcomes[overlap].error.Text();
      }
      EXPECT_EQ(outcomes[1].error.Text(), outcomes[0].error.Text());
      EXPECT_EQ(outcomes[1].messages, outcomes[0].messages);
      if (c.fails) {
        EXPECT_FALSE(outcomes[1].error.empty());
        EXPECT_TRUE(ReadFileBytes(Path("overlapped.jpg")) == old);
      } else {
        EXPECT_EQ(outcomes[1].route, Route::Streamed);
        EXPECT_TRUE(ReadFileBytes(Path("overlapped.jpg")) == ReadFileBytes(Path("sequential.jpg")));
      }
      EXPECT_EQ(Strays({"source.jpg", "sequential.jpg", "overlapped.jpg"}), std::vector<std::string>{});
    }
}

// White raster text is refused only once it is drawn, after the rows above
// the mark were encoded: the half-written file must go.
TEST_F(StampPipeline, AStampFailingAfterTheEncoderStartedKeepsTheTarget) {
  stamping::StampOptions white = Notice();
  white.useObjects = false;
  white.textColor = 0xFFFFFF;
  StampJob job;
  job.input = CopyIn(kRocket, "rocket.jpg");
  job.fullReencode = true;
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  FileOutcome outcomes[2];
  for (const bool overlap : {false, true}) {
    job.output = Path(overlap ? "overlapped.jpg" : "sequential.jpg");
    WriteFileBytes(job.output, old);
    outcomes[overlap] = Run(white, job, overlap);
    EXPECT_FALSE(outcomes[overlap].ok);
    EXPECT_TRUE(ReadFileBytes(job.output) == old);
  }
  EXPECT_EQ(outcomes[1].route, Route::Streamed);
  EXPECT_NE(outcomes[1].error.Text().find("white text vanishes"), std::string::npos) << outcomes[1].error.Text();
  EXPECT_EQ(outcomes[1].error.Text(), outcomes[0].error.Text());
  EXPECT_EQ(Strays({"rocket.jpg", "sequential.jpg", "overlapped.jpg"}), std::vector<std::string>{});
}

// Many runs of small pictures, where the two threads meet most often: under
// the thread sanitizer this is the race detector's workload.
TEST_F(StampPipeline, RepeatedRunsAgree) {
  const std::string sources[] = {CopyIn(test_support::CorpusPath("jpeg/testorig.jpg"), "a.jpg"),
                                 CopyIn(test_support::CorpusPath("jpeg/rgb.jpg"), "b.jpg"),
                                 CopyIn(test_support::CorpusPath("jpeg/landscape_6.jpg"), "c.jpg")};
  stamping::StampOptions placed = Notice();
  placed.text = "\u00A9 Lumastamp";
  placed.mark.position = stamping::Anchor::Center;
  for (const std::string& source : sources) {
    StampJob job;
    job.input = source;
    job.fullReencode = true;
    job.output = Path("reference.jpg");
    ASSERT_TRUE(Run(placed, job, false).ok);
    const std::vector<std::uint8_t> reference = ReadFileBytes(job.output);
    job.output = Path("again.jpg");
    for (int run = 0; run < 12; ++run) {
      const FileOutcome outcome = Run(placed, job, true);
      ASSERT_TRUE(outcome.ok) << outcome.error.Text();
      ASSERT_EQ(outcome.route, Route::Streamed);
      ASSERT_TRUE(ReadFileBytes(job.output) == reference) << source << " run " << run;
    }
  }
}

TEST(RowGate, HandsRowsOverInOrderAndWakesTheWaiterWhenTheDecoderStops) {
  constexpr int kRows = 200;
  std::vector<int> rows(kRows, -1);
  image::RowGate gate;
  std::thread decoder([&] {
    for (int y = 0; y < kRows; ++y) {
      rows[std::size_t(y)] = y * 3;
      gate.Publish(y + 1);
    }
    gate.End();
  });
  ASSERT_TRUE(gate.WaitOpen());
  for (int y = 0; y < kRows; ++y) {
    ASSERT_TRUE(gate.WaitRows(y + 1));
    EXPECT_EQ(rows[std::size_t(y)], y * 3);
  }
  EXPECT_FALSE(gate.WaitRows(kRows + 1));  // ended short of it: no hang
  decoder.join();

  image::RowGate never;
  std::thread failing([&] { never.End(); });
  EXPECT_FALSE(never.WaitOpen());
  failing.join();

  image::RowGate abandoned;
  EXPECT_TRUE(abandoned.Publish(0));
  abandoned.Abandon();
  EXPECT_FALSE(abandoned.Publish(1));  // the decoder hears it at its next row
}

// The encoder holds the decoder to the rows it allows; giving up releases
// a decoder that waits.
TEST(RowGate, HoldsTheDecoderToTheAllowedRows) {
  image::RowGate gate;
  gate.Allow(10);
  std::atomic<int> returned{0};
  std::thread decoder([&] {
    for (int rows = 1; rows <= 30; ++rows) {
      if (!gate.Publish(rows)) return;
      returned = rows;
    }
    gate.End();
  });
  ASSERT_TRUE(gate.WaitRows(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gate.Rows(), 10);
  EXPECT_EQ(returned.load(), 9);  // waiting in its tenth row's hand-over
  gate.Allow(5);                  // a smaller number changes nothing
  gate.Allow(20);
  ASSERT_TRUE(gate.WaitRows(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gate.Rows(), 20);
  gate.Abandon();
  decoder.join();
  EXPECT_EQ(returned.load(), 19);
}

}  // namespace
}  // namespace lumastamp::app
