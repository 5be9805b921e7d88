// `lumastamp stamp` over folders and named option sets: the walk, output
// names, --skip-existing, --dry-run, --json, presets, and the bad inputs
// that must stop a run before anything is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "app/stamp_command.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "marking/marking_pictures.h"

namespace lumastamp::app {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder named after the process and the test. Any leftover from an earlier run
// is removed first.
class StampBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The format registry must be set up before any picture is saved or loaded.
    formats::InitializeFormats();
    dir_ = fs::temp_directory_path() / ("lumastamp_batch_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Run passes this file with --settings every time, so presets never touch real user settings.
    settings_ = (dir_ / "settings.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    // Gives owner permissions back so remove_all can enter the locked folder. The error_code form
    // keeps a missing folder from throwing.
    fs::permissions(dir_ / "tree" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }

  // Writes a solid (30, 40, 50) picture. Ink later counts pixels that differ from that colour, so
  // an unstamped input counts 0.
  std::string Picture(const std::string& relative, int w = 320, int h = 200) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    image::ImageBuffer picture(w, h, image::pf24RGB);
    picture.Fill(platform::MakeColor(30, 40, 50));
    image::ImageIO io(&picture);
    io.SaveToFile(path.string());
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    return path.string();
  }

  // Puts --settings in front, empties both captured streams, and supplies input as standard input.
  // It returns RunStamp's exit code: 0 for success, 1 when some file fails, 2 for bad input.
  int Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--settings", settings_});
    out_.str("");
    err_.str("");
    std::istringstream in(input);
    return RunStamp(args, in, out_, err_);
  }

  // The "input" of every --json line.
  std::vector<std::string> JsonInputs() {
    // Every line must start with {"input":". The path is taken up to the next quote.
    std::vector<std::string> inputs;
    std::istringstream lines(out_.str());
    const std::string key = "{\"input\":\"";
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind(key, 0), 0u) << line;
      inputs.push_back(line.substr(key.size(), line.find('"', key.size()) - key.size()));
    }
    return inputs;
  }

  // Every file below `root`, relative, sorted.
  std::set<std::string> Files(const fs::path& root) {
    // skip_permission_denied leaves out a folder that cannot be read. Incrementing with an
    // error_code stops the walk on an error instead of throwing.
    std::set<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) files.insert(fs::relative(it->path(), root).string());
    return files;
  }

  marking::test::Ink Ink(const std::string& path) {
    image::ImageIO io;
    io.LoadFromFile(path);
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    // Finds the ink against the background colour that Picture used.
    return marking::test::FindInk(*io.Image(), {30, 40, 50});
  }

  fs::path dir_;
  std::string settings_;
  std::ostringstream out_, err_;
};

TEST_F(StampBatch, RecursiveRunKeepsTheTreeAndSkipsWhatItCannotWalk) {
  Picture("tree/top.bmp");
  Picture("tree/a/one.png");
  Picture("tree/a/b/two.bmp");
  std::ofstream(dir_ / "tree" / "a" / "notes.txt") << "not a picture";
  // A link back to the parent makes the walk circular. The run must report it by name rather than
  // loop.
  fs::create_directory_symlink("..", dir_ / "tree" / "a" / "b" / "loop");
  Picture("tree/locked/hidden.bmp");
  fs::permissions(dir_ / "tree" / "locked", fs::perms::none);
  // Root opens any folder whatever its permission bits, so then the folder
  // is simply walked; for everyone else it is reported and skipped.
  const bool locked = ::geteuid() != 0;

  const fs::path outDir = dir_ / "out";
  // Exit 1 means the run went on but something failed, here the loop and, for other users, the
  // locked folder.
  EXPECT_EQ(Run({"-r", (dir_ / "tree").string(), "--out-dir", outDir.string(), "--position", "center"}), 1)
      << err_.str();
  // Outputs keep their paths relative to the walked root.
  std::set<std::string> expected = {"top.bmp", "a/one.png", "a/b/two.bmp"};
  if (!locked) expected.insert("locked/hidden.bmp");
  EXPECT_EQ(Files(outDir), expected);
  EXPECT_NE(err_.str().find("loop"), std::string::npos) << err_.str();
  if (locked) {
    EXPECT_NE(err_.str().find("locked: cannot read the folder"), std::string::npos) << err_.str();
  }
  // More than 100 ink pixels show the output was actually stamped.
  EXPECT_GT(Ink((outDir / "a" / "b" / "two.bmp").string()).count, 100);
  EXPECT_EQ(Ink((dir_ / "tree" / "a" / "b" / "two.bmp").string()).count, 0) << "inputs stay as they were";

  // Again with --skip-existing: nothing to do, nothing failed but the walk.
  EXPECT_EQ(Run({"-r", (dir_ / "tree").string(), "--out-dir", outDir.string(), "--skip-existing", "--json"}), 1);
  std::istringstream lines(out_.str());
  int skipped = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_NE(line.find("\"status\":\"skipped\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"route\":"), std::string::npos) << line;
    ++skipped;
  }
  // There is one skipped JSON line for each output written by the first run.
  EXPECT_EQ(skipped, int(expected.size()));
}

TEST_F(StampBatch, NamesDryRunAndJson) {
  const std::string a = Picture("in/a.bmp"), b = Picture("in/b.bmp");
  const fs::path outDir = dir_ / "out";
  ASSERT_EQ(Run({a, b, "--out-dir", outDir.string(), "--name", "{stem}-web.{ext}", "--format", "png", "--dry-run"}),
            0)
      << err_.str();
  // A dry run prints "input -> output", the name built from --name and --format.
  EXPECT_NE(out_.str().find(a + " -> " + (outDir / "a-web.png").string()), std::string::npos) << out_.str();
  EXPECT_FALSE(fs::exists(outDir)) << "a dry run writes nothing";

  ASSERT_EQ(Run({a, b, "--out-dir", outDir.string(), "--name", "{stem}-web.{ext}", "--format", "png", "--json"}), 0)
      << err_.str();
  EXPECT_EQ(Files(outDir), (std::set<std::string>{"a-web.png", "b-web.png"}));
  EXPECT_NE(out_.str().find("{\"input\":\"" + a + "\",\"output\":\"" + (outDir / "a-web.png").string() +
                            "\",\"status\":\"stamped\",\"error\":\"\""),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("stamped 2 of 2"), std::string::npos) << "the summary goes to standard error with --json";

  // A failing file reports its error in its object.
  ASSERT_EQ(Run({a, "--out-dir", outDir.string(), "--name", "{stem}-web.{ext}", "--format", "png", "--json"}), 1);
  EXPECT_NE(out_.str().find("\"status\":\"failed\",\"error\":\"" + (outDir / "a-web.png").string() + ": exists"),
            std::string::npos)
      << out_.str();
}

TEST_F(StampBatch, PresetsSaveLoadAndYieldToTheCommandLine) {
  const std::string in = Picture("p.bmp", 400, 300);
  // An existing settings file keeps the window's keys.
  std::ofstream(settings_) << "[Copyright Form]\nCopyright=Window text\nLeft=5\n";
  // Saving a preset needs no input pictures and exits 0.
  ASSERT_EQ(Run({"--save-preset", "web", "--position", "top-right", "--size", "10%", "--no-shadow", "--color",
                 "white", "--margin", "5"}),
            0)
      << err_.str();
  std::ifstream file(settings_);
  const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The window's keys already in the file survive the save.
  EXPECT_NE(saved.find("Copyright=Window text"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Left=5"), std::string::npos) << saved;

  const std::string out1 = (dir_ / "o1.bmp").string(), out2 = (dir_ / "o2.bmp").string();
  ASSERT_EQ(Run({"--preset", "web", in, "-o", out1}), 0) << err_.str();
  const marking::test::Ink topRight = Ink(out1);
  // In a 400 by 300 picture, top-right ink starts past x 200 and ends above y 60. Its right edge
  // lies near 399 - 5 = 394, within 5.
  EXPECT_GT(topRight.left, 200);
  EXPECT_LT(topRight.bottom, 60);
  EXPECT_NEAR(400 - 1 - topRight.right, 5, 5);

  // The command line's --position replaces the preset's, while the preset's other options still
  // apply.
  ASSERT_EQ(Run({"--preset", "web", "--position", "bottom-left", in, "-o", out2}), 0) << err_.str();
  const marking::test::Ink bottomLeft = Ink(out2);
  EXPECT_LT(bottomLeft.left, 20);
  EXPECT_GT(bottomLeft.top, 240);
  // Heights within 2 pixels show the preset's --size 10% still applied.
  EXPECT_NEAR(bottomLeft.Height(), topRight.Height(), 2) << "the preset's size still holds";
}

TEST_F(StampBatch, BadInputStopsBeforeAnythingIsWritten) {
  const std::string a = Picture("a.bmp");
  Picture("sub/a.bmp");
  const std::string sub = (dir_ / "sub" / "a.bmp").string();
  const std::string stampedName = Picture("a-stamped.bmp");
  const std::string outDir = (dir_ / "out").string();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{a, "--text", "{year} {bogus}"}, "unknown field {bogus}"},
      {{a, "--text", "(c) {year"}, "unbalanced '{'"},
      {{a, "--text", "(c) }"}, "unbalanced '}'"},
      {{a, "--size", "0%"}, "--size"},
      {{a, "--size", "101%"}, "--size"},
      {{a, "--margin", "60%"}, "--margin"},
      {{a, "--opacity", "0"}, "--opacity"},
      {{a, "--opacity", "150"}, "--opacity"},
      {{a, "--tile", "30,0"}, "spacing must be above 0"},
      {{a, "--tile=45,0%"}, "spacing must be above 0"},
      {{a, "--position", "middle"}, "--position is one of"},
      {{a, "--outline", "0"}, "--outline"},
      {{a, "--preset", "missing"}, "no preset 'missing'"},
      {{a, "--name", "{stem}-{size}.{ext}"}, "--name knows"},
      {{a, "--name", "x/{stem}.{ext}"}, "without folders"},
      {{(dir_).string()}, "is a folder: add --recursive"},
      {{"-r", (dir_).string()}, "--out-dir"},
      {{a, sub, "--out-dir", outDir}, "would both be written to"},
      {{a, stampedName, "--overwrite"}, "would overwrite the input"},
      {{a, "--skip-existing", "--overwrite"}, "either --skip-existing or --overwrite"},
      {{a, "--format", "xyz"}, "--format 'xyz' names no format"},
      {{a, "--shard", "2/2"}, "--shard expects I/N"},
      {{a, "--shard", "0/0"}, "--shard expects I/N"},
      {{a, "--shard", "-1/3"}, "--shard expects I/N"},
      {{a, "--shard", "1"}, "--shard expects I/N"},
      {{a, "--shard", "1/x"}, "--shard expects I/N"},
      {{"-", "-", "-o", "x.png"}, "read only once"},
      {{"-", "--files-from", "-", "-o", "x.png"}, "read only once"},
      {{"-"}, "standard input needs -o"},
      {{a, "-o", "-", "--json"}, "--json would go too"},
      {{a, "--null"}, "--null describes a --files-from list"},
      {{"--files-from", (dir_ / "no-list.txt").string()}, "cannot read"},
      {{a, "--param", "TiffCompression=zip"}, "invalid value 'zip'"},
  };
  // A snapshot of the folder before any case runs. Each case must exit 2 with its message and
  // leave the folder exactly as it was.
  const std::set<std::string> before = Files(dir_);
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    EXPECT_EQ(Run(c.args), 2) << joined;
    EXPECT_NE(err_.str().find(c.says), std::string::npos) << joined << "\n" << err_.str();
    EXPECT_EQ(Files(dir_), before) << joined;
  }
}

TEST_F(StampBatch, ShardsCoverEveryFileExactlyOnce) {
  for (const char* name : {"a.bmp", "b.bmp", "c/d.bmp", "c/e.bmp", "c/f/g.bmp", "c/f/h.bmp", "i.bmp", "j.bmp",
                           "k/l.bmp", "k/m.bmp", "n.bmp", "o.bmp", "p.bmp"})
    Picture(std::string("tree/") + name, 8, 8);
  const std::string tree = (dir_ / "tree").string(), outDir = (dir_ / "out").string();
  // An unsharded dry run lists all 13 inputs as the reference set.
  ASSERT_EQ(Run({"-r", tree, "--out-dir", outDir, "--dry-run", "--json"}), 0) << err_.str();
  const std::vector<std::string> all = JsonInputs();
  ASSERT_EQ(all.size(), 13u);
  // Shard indices start at 0. The shards' outputs are merged into a multiset, so a file listed by
  // two shards would show up as a duplicate.
  for (const int count : {1, 2, 7}) {
    std::multiset<std::string> union_;
    for (int index = 0; index < count; ++index) {
      const std::string shard = std::to_string(index) + "/" + std::to_string(count);
      ASSERT_EQ(Run({"-r", tree, "--out-dir", outDir, "--dry-run", "--json", "--shard", shard}), 0) << err_.str();
      for (const std::string& input : JsonInputs()) union_.insert(input);
    }
    EXPECT_EQ(union_, std::multiset<std::string>(all.begin(), all.end())) << count << " shards";
  }
  // The split is a function of the path alone: the same every run.
  ASSERT_EQ(Run({"-r", tree, "--out-dir", outDir, "--dry-run", "--json", "--shard", "3/7"}), 0);
  const std::vector<std::string> first = JsonInputs();
  ASSERT_EQ(Run({"-r", tree, "--out-dir", outDir, "--dry-run", "--json", "--shard", "3/7"}), 0);
  EXPECT_EQ(JsonInputs(), first);
}

TEST_F(StampBatch, FilesFromReportsMissingEntriesAndStampsTheRest) {
  const std::string a = Picture("a.bmp"), b = Picture("b.bmp");
  const std::string missing = (dir_ / "missing.bmp").string();
  const fs::path outDir = dir_ / "out";
  for (const bool nul : {false, true}) {
    fs::remove_all(outDir);
    const char separator = nul ? '\0' : '\n';
    // The doubled separator makes an empty entry, which is skipped. The missing file fails on its
    // own while a and b are still stamped.
    const std::string list = a + separator + missing + separator + separator + b + separator;
    std::vector<std::string> args = {"--files-from", "-", "--out-dir", outDir.string(), "-q"};
    if (nul) args.push_back("--null");
    // Exit 1 comes from the missing entry.
    EXPECT_EQ(Run(args, list), 1) << nul;
    EXPECT_NE(err_.str().find("lumastamp: " + missing + ": "), std::string::npos) << err_.str();
    EXPECT_EQ(err_.str().find("stamped"), std::string::npos) << "-q leaves the summary out: " << err_.str();
    EXPECT_EQ(Files(outDir), (std::set<std::string>{"a.bmp", "b.bmp"})) << nul;
  }
}

TEST_F(StampBatch, StandardInputAndOutput) {
  const std::string a = Picture("a.bmp");
  std::ifstream file(a, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // "-" reads the picture from standard input and "-o -" writes it to standard output, which Run
  // captures.
  ASSERT_EQ(Run({"-", "-o", "-", "--format", "png", "--no-shadow"}, bytes), 0) << err_.str();
  const std::string png = out_.str();
  ASSERT_GT(png.size(), 8u);
  // A PNG's signature carries "PNG" in bytes 1 to 3.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The captured bytes are decoded from memory to check that the stamp is in them.
  image::MemoryStream stream(std::vector<std::uint8_t>(png.begin(), png.end()));
  image::ImageIO io;
  io.LoadFromStream(stream);
  ASSERT_TRUE(io.Ok()) << io.LastError();
  EXPECT_GT(marking::test::FindInk(*io.Image(), {30, 40, 50}).count, 100);
  EXPECT_NE(err_.str().find("stamped 1 of 1"), std::string::npos) << err_.str();

  // From standard input to a named file; the source's type is read from its bytes.
  const std::string out = (dir_ / "from-stdin.bmp").string();
  ASSERT_EQ(Run({"-", "-o", out}, bytes), 0) << err_.str();
  EXPECT_GT(Ink(out).count, 100);
  // --overwrite is needed because the output exists from the run above. Bytes that are no picture
  // fail that file with exit 1.
  EXPECT_EQ(Run({"-", "-o", out, "--overwrite"}, "not a picture at all"), 1);
  EXPECT_NE(err_.str().find("lumastamp: -: not a picture"), std::string::npos) << err_.str();
}

TEST_F(StampBatch, SourcesWithoutAWriterBecomePng) {
  const std::string dicom = LUMASTAMP_CORPUS_DIR "/dicom/SC_rgb_dcmtk_eb_cr.dcm";
  const fs::path outDir = dir_ / "out";
  // DICOM can be read but not written, so the output falls back to PNG.
  ASSERT_EQ(Run({dicom, "--out-dir", outDir.string(), "--position", "center", "--size", "20%"}), 0) << err_.str();
  // Only the extension changes; the stem stays the input's.
  EXPECT_EQ(Files(outDir), (std::set<std::string>{"SC_rgb_dcmtk_eb_cr.png"}));
  EXPECT_NE(err_.str().find("note: .dcm pictures cannot be written in their own format; writing PNG"),
            std::string::npos)
      << err_.str();
}

}  // namespace
}  // namespace lumastamp::app
