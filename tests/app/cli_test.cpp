// The command line as scripts see it: the built program's exit status,
// standard output and standard error. Pictures written by it are checked
// with Pillow, an independent decoder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kRgb24 = LUMASTAMP_CORPUS_DIR "/bmp/rgb24.bmp";  // 127 x 64, 24-bit
// Nine images: 32, 16 at 4 bits; 48, 32, 16 at 8; 48, 32, 24, 16 at 32.
#define LUMASTAMP_ICON LUMASTAMP_CORPUS_DIR "/ico/multiple_entries_with_different_bit_depth.ico"
const std::string kIcon = LUMASTAMP_ICON;
const std::string kMultipageTiff = LUMASTAMP_CORPUS_DIR "/tiff/seq-1c-8b-multipage.tiff";  // 3 pages

// Outcome of one child run. `status` keeps -1 when popen fails or the child ends without a normal
// exit, so any test expecting 0, 1 or 2 fails in those cases.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps the text in single quotes for /bin/sh, where nothing inside is special. Each embedded
// quote becomes the four characters quote, backslash, quote, quote, which close the quoting, add a
// literal quote and reopen it. For example, it's becomes 'it'\''s'. File names with spaces, quotes
// or control bytes therefore reach the program unchanged.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Reads the whole file as raw bytes, so BMP data and stderr text come back byte for byte.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Turns each byte into two lowercase hex digits, high nibble first; 0xC3 gives "c3". The digits
// match what Python's bytes.hex() prints, so names can be compared as hex text instead of raw
// bytes. The loop variable is unsigned char so bytes at or above 0x80 index the table from 0 to 15
// and never go negative.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Fixture giving every test its own fresh scratch folder, plus helpers that run the built program,
// Python and other tools as child processes through the shell.
class CliTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the six X characters in place, so it needs the writable buffer that data()
  // gives a non-const string. On failure the ASSERT ends the test before dir_ is set.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumastamp-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The error_code overload keeps cleanup from throwing, for example when dir_ is still empty
  // because SetUp failed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs a program with its arguments; standard error goes through a file so
  // both streams arrive separately.
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    // Every word is quoted separately, so arguments that hold spaces or shell characters stay one
    // argument each.
    std::string command = ShellQuote(program);
    for (const std::string& arg : args) command += ' ' + ShellQuote(arg);
    // The stderr file is rewritten on every call, so `err` holds only this run's messages.
    const fs::path errPath = dir_ / "stderr.txt";
    command += " 2>" + ShellQuote(errPath.string());
    RunResult result;
    // popen starts the command under /bin/sh with a pipe to its standard output only; standard
    // error already goes to the file.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads until end of stream before pclose, so a child writing more than the pipe holds is
    // never left blocked while the parent waits for it.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    // pclose waits for the child, so the stderr file is complete by the time it is read below.
    const int waitStatus = pclose(pipe);
    // A normal exit gives its code; death by a signal, such as a crash, gives -1.
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    result.err = ReadFile(errPath);
    return result;
  }

  // LUMASTAMP_BIN comes from the build and names the program under test.
  RunResult Lumastamp(const std::vector<std::string>& args) { return RunProgram(LUMASTAMP_BIN, args); }

  // `args` is taken by value so the script can be prepended. The interpreter then sees `-c script`
  // first, which makes the given args the script's sys.argv[1:].
  RunResult Python(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", script});
    return RunProgram(LUMASTAMP_PYTHON, args);
  }

  // Placeholders in table rows: {in} a corpus picture, {out} an output in the
  // scratch folder, {missing} a file that does not exist, {dir} the folder.
  std::string Expand(std::string text) const {
    // Placeholders are replaced in this order, each at every occurrence, searching again from the
    // start after each replacement. For example, "{dir}/out.abc" becomes the scratch folder
    // followed by /out.abc.
    const std::pair<std::string, std::string> names[] = {
        {"{in}", kRgb24}, {"{out}", Out()}, {"{missing}", Missing()}, {"{dir}", dir_.string()}};
    for (const auto& [key, value] : names)
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }
  // Default output path in the scratch folder; the exit-status test checks it was never created.
  std::string Out() const { return (dir_ / "out.bmp").string(); }
  // Never created by any test, so reading it always fails.
  std::string Missing() const { return (dir_ / "missing.bmp").string(); }

  // Scratch folder made in SetUp and removed with all its contents in TearDown.
  fs::path dir_;
};

// ------------------------------------------------------------ exit statuses

struct ExitCase {
  // Becomes the test's name suffix, so it must be a unique identifier made of letters and digits.
  const char* name;
  std::vector<std::string> args;
  // Expected exit code: 0 for success, 1 for a failed file, 2 for a usage error.
  int status;
  // Searched for in stdout after placeholder expansion. An empty string matches at position 0, so
  // "" means the stream is not checked.
  const char* stdoutHas;
  const char* stderrHas;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CliExitTest : public CliTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CliExitTest, StatusAndMessages) {
  const ExitCase& c = GetParam();
  std::vector<std::string> args;
  // Placeholders are expanded here, per test, because the scratch folder exists only once SetUp
  // has run.
  for (const std::string& arg : c.args) args.push_back(Expand(arg));
  const RunResult result = Lumastamp(args);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.out.find(Expand(c.stdoutHas)), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(Expand(c.stderrHas)), std::string::npos) << result.err;
  // Every usage error, not just some, must mention --help.
  if (c.status == 2) {
    EXPECT_NE(result.err.find("--help"), std::string::npos) << "usage errors point to --help";
  }
  // Failed or refused conversions must not leave an output behind.
  EXPECT_FALSE(fs::exists(Out()));
}

// For PictureOverPixelLimit, the corpus bitmap has 127 × 64 = 8128 pixels, just over the limit of
// 8000, so the read is refused with status 1. For ConvertFramePastTheEnd, the icon's nine images
// are numbered 0 to 8, so 9 is the first number past the end.
const ExitCase kExitCases[] = {
    {"Help", {"--help"}, 0, "convert IN OUT", ""},
    {"HelpAfterCommand", {"convert", "--help"}, 0, "info FILE", ""},
    {"Version", {"--version"}, 0, "lumastamp " LUMASTAMP_VERSION, ""},
    {"UnknownCommand", {"frobnicate"}, 2, "", "lumastamp: unknown command 'frobnicate'"},
    {"UnknownGlobalOption", {"--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
    {"ConvertMissingInput", {"convert", "{missing}", "{out}"}, 1, "", "lumastamp: {missing}: "},
    {"ConvertOneOperand", {"convert", "{in}"}, 2, "", "exactly two files"},
    {"ConvertUnknownParam", {"convert", "{in}", "{out}", "--param", "NoSuchField=1"}, 2, "",
     "unknown parameter 'NoSuchField'"},
    {"ConvertBadValue", {"convert", "{in}", "{out}", "--param", "BitsPerSample=abc"}, 2, "",
     "invalid value 'abc' for parameter 'BitsPerSample'"},
    {"ConvertOutOfRangeValue", {"convert", "{in}", "{out}", "--param=BmpCompression=7"}, 2, "", "invalid value '7'"},
    {"ConvertReadOnlyParam", {"convert", "{in}", "{out}", "--param", "Width=5"}, 2, "", "not a save setting"},
    {"ConvertParamWithoutValue", {"convert", "{in}", "{out}", "--param", "BitsPerSample"}, 2, "", "Name=Value"},
    {"ConvertParamMissing", {"convert", "{in}", "{out}", "--param"}, 2, "", "needs a value"},
    {"ConvertUnknownExtension", {"convert", "{in}", "{dir}/out.abc"}, 2, "", "no writer for"},
    {"PictureOverPixelLimit", {"--max-pixels", "8000", "convert", "{in}", "{out}"}, 1, "",
     "exceeds the limit of 8000 pixels"},
    {"BadPixelLimit", {"--max-pixels", "lots", "info", "{in}"}, 2, "", "invalid pixel limit"},
    {"InfoWithoutFiles", {"info"}, 2, "", "at least one FILE"},
    {"InfoUnknownOption", {"info", "--bogus", "{in}"}, 2, "", "unknown option '--bogus'"},
    {"ConvertBadFrame", {"convert", "{in}", "{out}", "--frame", "two"}, 2, "", "--frame expects a frame number"},
    {"InfoNegativePage", {"info", "--page=-1", "{in}"}, 2, "", "--page expects a frame number"},
    {"ConvertFramePastTheEnd", {"convert", LUMASTAMP_ICON, "{out}", "--frame", "9"}, 1, "", "no frame 9"},
    {"AppendToBitmap", {"convert", "{in}", "{out}", "--append"}, 2, "", "--append adds pages to TIFF files only"},
};

// The name generator turns each row's `name` into the test's suffix, for example
// Cases/CliExitTest.StatusAndMessages/Help.
INSTANTIATE_TEST_SUITE_P(Cases, CliExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ convert

struct ConvertCase {
  const char* name;
  std::vector<std::string> params;
  // Pillow's mode followed by width and height, as the check script prints them on its first line.
  const char* modeAndSize;  // as Pillow reports the output
  // 0.0 demands an exact copy; the palette row allows some quantisation error.
  double maxMeanError;      // mean absolute difference per sample from the input
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class CliConvertTest : public CliTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(CliConvertTest, OutputLoadsBackInPillow) {
  const ConvertCase& c = GetParam();
  // With --verbose a successful convert prints exactly one "wrote OUT" line and nothing on stderr;
  // both are checked below.
  std::vector<std::string> args = {"convert", kRgb24, Out(), "--verbose"};
  args.insert(args.end(), c.params.begin(), c.params.end());
  const RunResult result = Lumastamp(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "wrote " + Out() + "\n");
  EXPECT_EQ(result.err, "");

  // The script converts both pictures to RGB and averages the absolute difference per byte. If the
  // byte counts differ it prints 999, above every threshold in the table, so a size mismatch
  // always fails.
  const RunResult check = Python(
      "import sys\n"
      "from PIL import Image\n"
      "a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])\n"
      "pa, pb = a.convert('RGB').tobytes(), b.convert('RGB').tobytes()\n"
      "error = sum(abs(x - y) for x, y in zip(pa, pb)) / len(pa) if len(pa) == len(pb) else 999\n"
      "print(b.mode, b.size[0], b.size[1])\n"
      "print(error)\n",
      {kRgb24, Out()});
  ASSERT_EQ(check.status, 0) << check.err;
  std::istringstream lines(check.out);
  std::string modeAndSize;
  // Starts negative so that unparsable script output fails the EXPECT_GE below instead of passing
  // as a zero error.
  double meanError = -1;
  std::getline(lines, modeAndSize);
  lines >> meanError;
  EXPECT_EQ(modeAndSize, c.modeAndSize);
  EXPECT_GE(meanError, 0.0) << check.out;
  EXPECT_LE(meanError, c.maxMeanError);
}

const ConvertCase kConvertCases[] = {
    {"TrueColour", {}, "RGB 127 64", 0.0},
    // The input has 6835 colours; Pillow's own 256-colour quantizers land at a
    // mean error of 5 to 8 on it, a wrong palette or index far above 10.
    {"Palette256", {"--param", "BitsPerSample=8", "--param", "SamplesPerPixel=1"}, "P 127 64", 10.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliConvertTest, ::testing::ValuesIn(kConvertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ frames

struct FrameCase {
  const char* name;
  std::string input;
  const char* option;
  // Zero-based frame number, passed as the value of `option`.
  int frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class CliFrameTest : public CliTest, public ::testing::WithParamInterface<FrameCase> {};

// The frame read is the one Pillow shows after seeking to it; for the icon,
// entry 5 is the one Pillow shows by itself (its largest, deepest image),
// while the default entry 0 is a 32-pixel one.
TEST_P(CliFrameTest, ConvertReadsTheFrameAsked) {
  const FrameCase& c = GetParam();
  // PNG output, so the Pillow comparison below can be made in RGBA.
  const std::string out = (dir_ / "frame.png").string();
  const RunResult result = Lumastamp({"convert", c.input, out, c.option, std::to_string(c.frame)});
  ASSERT_EQ(result.status, 0) << result.err;
  // The script seeks to frame n only for non-icon inputs; an icon is compared as Pillow opens it.
  // That is why the icon row must ask for entry 5. It prints True only when both size and RGBA
  // bytes match.
  const RunResult check = Python(
      "import sys\n"
      "from PIL import Image\n"
      "a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])\n"
      "n = int(sys.argv[3])\n"
      "if not sys.argv[1].endswith('.ico'): a.seek(n)\n"
      "print(a.size == b.size and a.convert('RGBA').tobytes() == b.convert('RGBA').tobytes(), b.size)\n",
      {c.input, out, std::to_string(c.frame)});
  ASSERT_EQ(check.status, 0) << check.err;
  // print() writes the boolean followed by a space and the size tuple, so the first five
  // characters are "True " only on an exact match.
  EXPECT_EQ(check.out.substr(0, 5), "True ") << check.out;
}

// For TiffPage, --page 2 is the third and last page of the three-page TIFF.
const FrameCase kFrameCases[] = {
    {"IconImage", kIcon, "--frame", 5},
    {"TiffPage", kMultipageTiff, "--page", 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliFrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, AppendAddsTiffPages) {
  // Written three times; each later run appends to the file the earlier runs made.
  const std::string tiff = (dir_ / "pages.tif").string();
  // Without the file, --append writes a new one.
  for (const std::string& input : {kRgb24, kIcon, kMultipageTiff}) {
    // Each run adds one page, and the expected sizes below show the icon contributes its 32 × 32
    // entry 0, the default frame.
    const RunResult result = Lumastamp({"convert", input, tiff, "--append"});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  const RunResult check = Python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "sizes = []\n"
      "for i in range(im.n_frames):\n"
      "    im.seek(i)\n"
      "    sizes.append('%dx%d' % im.size)\n"
      "print(' '.join(sizes))\n",
      {tiff});
  ASSERT_EQ(check.status, 0) << check.err;
  // One page per run, in run order, with nothing added beyond the three.
  EXPECT_EQ(check.out, "127x64 32x32 16x16\n");
  const RunResult info = Lumastamp({"info", tiff});
  // The program's own reader must count the same three pages that Pillow found.
  EXPECT_NE(info.out.find("\nFrames: 3\n"), std::string::npos) << info.out;
}

// Stamping with --frame (the border option) keeps the picture inside, so a
// bigger icon image gives a bigger output; an image past the end is an error.
// A metafile is drawn while it is read. Stamped as the first file of a run,
// its reading used to race the font system's start on the main thread and
// crash now and then; a few fresh processes make the race likely to show.
TEST_F(CliTest, StampedMetafilesWaitForTheDrawingSystem) {
  // One WMF and one EMF file; the loop alternates between them, stamping each three times.
  const std::string metafiles[] = {LUMASTAMP_CORPUS_DIR "/wmf/fulltest.wmf", LUMASTAMP_CORPUS_DIR "/wmf/test-001.emf"};
  for (int run = 0; run < 6; ++run) {
    const std::string& input = metafiles[run % 2];
    // A distinct output per run, so the existence check below cannot be satisfied by a file left
    // by an earlier run.
    const std::string out = (dir_ / ("metafile" + std::to_string(run) + ".png")).string();
    // Each iteration is a fresh process with the metafile as its only input, so the reading starts
    // as the first work of that run.
    const RunResult result = Lumastamp({"stamp", "--text", "(c) X", "-j", "1", "-o", out, input});
    ASSERT_EQ(result.status, 0) << input << ": " << result.err;
    EXPECT_TRUE(fs::exists(out));
  }
}

// A source cut short: its reader decodes the rows present and warns. Both
// commands say so; without --allow-damaged nothing is written and the file
// counts as failed, with it what decoded is written and the warning stays.
TEST_F(CliTest, DamagedSourcesAreReportedAndWrittenOnlyWhenAllowed) {
  // The 24-bit, 127-pixel-wide bitmap pads each row from 381 to 384 bytes. Dropping the last 800
  // bytes therefore cuts off a little over two rows.
  const std::string bytes = ReadFile(kRgb24);
  const fs::path cut = dir_ / "cut.bmp";
  // The temporary stream is flushed and closed at the end of the statement, before any run reads
  // the file.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 800);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool written;
    // Only the stamp cases give a JSON fragment; "" matches any stdout.
    const char* stdoutHas;
  };
  const std::string out = (dir_ / "out.png").string();
  const Case cases[] = {
      {"convert", {"convert", cut.string(), out}, 1, false, ""},
      {"convert allowed", {"convert", "--allow-damaged", cut.string(), out}, 0, true, ""},
      {"stamp", {"stamp", "--frame", "--json", "-o", out, cut.string()}, 1, false, "\"warnings\":[\""},
      {"stamp allowed", {"stamp", "--frame", "--json", "--allow-damaged", "-o", out, cut.string()}, 0, true,
       "\"status\":\"stamped\""},
  };
  for (const Case& c : cases) {
    // Removes the previous case's output so the existence check reflects this run alone.
    fs::remove(out);
    const RunResult result = Lumastamp(c.args);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(fs::exists(out), c.written) << c.name;
    // The warning naming the cut file is required in every case, allowed or not.
    EXPECT_NE(result.err.find(cut.string() + ": warning: "), std::string::npos) << c.name << ": " << result.err;
    EXPECT_NE(result.out.find(c.stdoutHas), std::string::npos) << c.name << ": " << result.out;
    if (!c.written) {
      EXPECT_NE(result.err.find("damaged: nothing written"), std::string::npos) << c.name;
    }
  }
}

// A JPEG cut short, on every road a stamp can take and through convert: the
// library's "premature end" is told, and nothing is written unless asked.
TEST_F(CliTest, DamagedJpegIsReportedOnEveryRoute) {
  const fs::path whole = dir_ / "whole.jpg", cut = dir_ / "cut.jpg";
  // cjpeg builds the JPEG from the corpus bitmap, so the test needs the libjpeg command-line tools
  // on PATH.
  ASSERT_EQ(RunProgram("cjpeg", {"-quality", "90", "-outfile", whole.string(), kRgb24}).status, 0);
  const std::string bytes = ReadFile(whole);
  // Keeps only the first half of the encoded data.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Value expected in the --json output; "" matches anything, which suits convert since it
    // prints no route.
    const char* route;  // in --json, "" for convert
  };
  const std::string out = (dir_ / "out.jpg").string();
  const Case cases[] = {
      {"convert", {"convert", cut.string(), out}, ""},
      {"coefficients", {"stamp", "--json", "-o", out, cut.string()}, "\"route\":\"coefficients\""},
      {"frame", {"stamp", "--json", "--frame", "-o", out, cut.string()}, "\"route\":\"full\""},
      {"full re-encode", {"stamp", "--json", "--full-reencode", "-o", out, cut.string()}, "\"route\":\"full\""},
  };
  for (const Case& c : cases) {
    for (const bool allowed : {false, true}) {
      fs::remove(out);
      std::vector<std::string> args = c.args;
      // Inserted right after the command name, where both convert and stamp accept it.
      if (allowed) args.insert(args.begin() + 1, "--allow-damaged");
      const RunResult result = Lumastamp(args);
      // `allowed` streams as 0 or 1 after the case name, which tells the two runs apart in failure
      // messages.
      EXPECT_EQ(result.status, allowed ? 0 : 1) << c.name << allowed << ": " << result.err;
      EXPECT_EQ(fs::exists(out), allowed) << c.name << allowed;
      EXPECT_NE(result.err.find(cut.string() + ": warning: damaged JPEG data: Premature end of JPEG file"),
                std::string::npos)
          << c.name << ": " << result.err;
      EXPECT_NE(result.out.find(c.route), std::string::npos) << c.name << ": " << result.out;
    }
  }
  // The whole file is not damaged.
  fs::remove(out);
  // A control run on the intact file, so the damage messages above cannot come from something
  // other than the cut.
  const RunResult clean = Lumastamp({"stamp", "-o", out, whole.string()});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err.find("damaged"), std::string::npos) << clean.err;
}

// A whole-picture encode of a JPEG keeps the quality and sampling it was
// saved with (as ImageMagick reads them back), unless the user sets a
// quality; other sources get the default.
TEST_F(CliTest, JpegReencodesKeepTheSourcesQualityAndSampling) {
  const fs::path q65 = dir_ / "q65.jpg", q96 = dir_ / "q96-444.jpg";
  // cjpeg's default sampling gives 2x2,1x1,1x1, the q65 rows' expectation. In the q96 file -sample
  // 1x1 gives full-resolution chroma.
  ASSERT_EQ(RunProgram("cjpeg", {"-quality", "65", "-outfile", q65.string(), kRgb24}).status, 0);
  ASSERT_EQ(RunProgram("cjpeg", {"-quality", "96", "-sample", "1x1", "-outfile", q96.string(), kRgb24}).status, 0);
  const std::string out = (dir_ / "out.jpg").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // ImageMagick's %Q quality, a space, then its jpeg:sampling-factor list, exactly as identify
    // prints them with no newline.
    const char* magick;  // quality and sampling of the output
  };
  // Quality and sampling each follow the source JPEG unless the row sets that one alone.
  // JpegQuality=50 changes only the quality, and JpegChromaSubsampling=1 changes only the
  // sampling, to 2x2. Non-JPEG sources get quality 80 with 2x2 sampling.
  const Case cases[] = {
      {"convert q65", {"convert", q65.string(), out}, "65 2x2,1x1,1x1"},
      {"convert q96 4:4:4", {"convert", q96.string(), out}, "96 1x1,1x1,1x1"},
      {"convert with a quality", {"convert", "--param", "JpegQuality=50", q96.string(), out}, "50 1x1,1x1,1x1"},
      {"convert with a sampling", {"convert", "--param", "JpegChromaSubsampling=1", q96.string(), out},
       "96 2x2,1x1,1x1"},
      {"convert from BMP", {"convert", kRgb24, out}, "80 2x2,1x1,1x1"},
      {"full re-encode", {"stamp", "--full-reencode", "-o", out, q96.string()}, "96 1x1,1x1,1x1"},
      {"frame", {"stamp", "--frame", "-o", out, q65.string()}, "65 2x2,1x1,1x1"},
      {"frame with --quality", {"stamp", "--frame", "--quality", "90", "-o", out, q65.string()}, "90 2x2,1x1,1x1"},
      {"stamp from BMP", {"stamp", "-o", out, kRgb24}, "80 2x2,1x1,1x1"},
  };
  for (const Case& c : cases) {
    // Each row overwrites the same path, so it is cleared first.
    fs::remove(out);
    const RunResult result = Lumastamp(c.args);
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    // Needs ImageMagick's identify on PATH.
    EXPECT_EQ(RunProgram("identify", {"-format", "%Q %[jpeg:sampling-factor]", out}).out, c.magick) << c.name;
  }
  // info: the estimate beside the record's own value.
  const RunResult info = Lumastamp({"info", q96.string()});
  // The record's own JpegQuality reads 80 even for the quality-96 file, while the estimate taken
  // from the file reads 96.
  EXPECT_NE(info.out.find("JpegQuality: 80\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("JpegQualityEstimate: 96\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("JpegFileSampling: 4:4:4\n"), std::string::npos) << info.out;
}

// convert onto its own input, by any path, only when asked.
TEST_F(CliTest, ConvertRefusesToReplaceItsInputUnlessAsked) {
  const fs::path picture = dir_ / "picture.bmp";
  // Works on a copy so the corpus file is never at risk.
  fs::copy_file(kRgb24, picture);
  const std::string original = ReadFile(picture);
  // The second spelling adds a "." component, so the refusal must compare the files themselves,
  // not the text of the paths.
  for (const fs::path& output : {picture, dir_ / "." / "picture.bmp"}) {
    const RunResult refused = Lumastamp({"convert", picture.string(), output.string(), "--param", "BmpVersion=1"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("is the input itself"), std::string::npos) << refused.err;
    // The input must still be byte-identical after each refusal.
    EXPECT_EQ(ReadFile(picture), original);
  }
  // --overwrite lifts the refusal; the same path given twice then succeeds.
  const RunResult replaced = Lumastamp({"convert", "--overwrite", picture.string(), picture.string()});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
}

TEST_F(CliTest, StampReadsThePageAsked) {
  int widths[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string out = (dir_ / ("stamped" + std::to_string(i) + ".png")).string();
    const RunResult result =
        Lumastamp({"stamp", "--frame", "--text", "(c) X", "--page", i == 0 ? "0" : "2", "-o", out, kIcon});
    ASSERT_EQ(result.status, 0) << result.err;
    const RunResult size = Python("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).size[0])\n", {out});
    ASSERT_EQ(size.status, 0) << size.err;
    // stoi reads the leading digits and ignores the trailing newline.
    widths[i] = std::stoi(size.out);
  }
  EXPECT_GT(widths[1], widths[0]);  // entry 2 is 48 pixels wide, entry 0 32
  // Entry 9 lies past the icon's nine entries; the run fails with status 1 and leaves no output.
  const RunResult past = Lumastamp({"stamp", "--page", "9", "-o", (dir_ / "none.png").string(), kIcon});
  EXPECT_EQ(past.status, 1) << past.err;
  EXPECT_FALSE(fs::exists(dir_ / "none.png"));
}

// ------------------------------------------------------------ web and camera formats

// A camera RAW (a DNG from the test generator) through convert and stamp,
// then on through WebP and AVIF; each output is checked by another reader.
TEST_F(CliTest, RawWebpAndAvifConvertStampAndDescribe) {
  const std::string dng = (dir_ / "photo.dng").string();
  const RunResult made = RunProgram(LUMASTAMP_PYTHON, {LUMASTAMP_SOURCE_DIR "/tests/formats/raw/make_dng.py", dng,
                                                       "320", "240", "--preview", "--copyright", "(c) Cam"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string jpg = (dir_ / "photo.jpg").string();
  const std::string stampedJpg = (dir_ / "stamped.jpg").string();
  const std::string webp = (dir_ / "photo.webp").string();
  const std::string avif = (dir_ / "photo.avif").string();
  const std::string stampedAvif = (dir_ / "stamped.avif").string();
  // Each step reads the previous step's output: DNG to JPEG, JPEG to WebP, WebP to AVIF. Stamps
  // are also taken from the DNG and from the AVIF. EXPECT, not ASSERT, lets every step report.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"convert", dng, jpg},
           {"stamp", dng, "--format", "jpg", "--text", "(c) X", "-o", stampedJpg},
           {"convert", jpg, webp},
           {"convert", webp, avif},
           {"stamp", avif, "--text", "(c) X", "-o", stampedAvif}}) {
    const RunResult result = Lumastamp(args);
    EXPECT_EQ(result.status, 0) << args[0] << " " << args[1] << ": " << result.err;
  }
  // Pillow checks the sizes of the two JPEGs and the WebP; the stamped AVIF is checked by
  // heif-info below.
  const RunResult sizes = Python(
      "import sys\nfrom PIL import Image\nprint(*(Image.open(p).size for p in sys.argv[1:]))\n",
      {jpg, stampedJpg, webp});
  EXPECT_EQ(sizes.out, "(320, 240) (320, 240) (320, 240)\n") << sizes.err;
  // Three -s flags make exiftool print bare values. With several files it prints a header line per
  // file and a count at the end, which the expected text spells out.
  const RunResult exif = RunProgram("exiftool", {"-s", "-s", "-s", "-Copyright", jpg, webp, avif});
  EXPECT_EQ(exif.out, "======== " + jpg + "\n(c) Cam\n======== " + webp + "\n(c) Cam\n======== " + avif +
                          "\n(c) Cam\n    3 image files read\n");
  EXPECT_NE(RunProgram("heif-info", {stampedAvif}).out.find("320x240"), std::string::npos);

  // The Format line of each new kind must appear as a whole line.
  for (const auto& [file, format] : {std::pair{dng, "Format: Camera RAW"}, std::pair{webp, "Format: WebP"},
                                     std::pair{avif, "Format: AVIF"}}) {
    const RunResult info = Lumastamp({"info", file});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("\n") + format + "\n"), std::string::npos) << info.out;
  }
  const RunResult back = Lumastamp({"convert", webp, (dir_ / "back.dng").string()});
  // A .dng output has no writer, so convert stops with status 2.
  EXPECT_EQ(back.status, 2) << "RAW is read only";
}

// ------------------------------------------------------------ info

struct InfoCase {
  const char* name;
  std::vector<std::string> args;
  // Each line must appear whole, and in this order, though other lines may come between them.
  std::vector<std::string> lines;  // each must appear as a whole line, in this order
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class CliInfoTest : public CliTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CliInfoTest, ListsFramesAndMetadata) {
  const InfoCase& c = GetParam();
  std::vector<std::string> args = {"info"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult result = Lumastamp(args);
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t from = 0;
  for (const std::string& line : c.lines) {
    // A newline is prepended so the first output line can match like the rest. `at` is the index
    // of the line's leading newline in that prefixed text. For example, with output "A\nB\n", "A"
    // is found at 0 and "B" at 2.
    const std::size_t at = ("\n" + result.out).find("\n" + line + "\n", from);
    ASSERT_NE(at, std::string::npos) << line << " (in order) in\n" << result.out;
    // This points at the last character of the matched line, so its trailing newline can serve as
    // the next line's leading newline. Adjacent lines therefore match, while an earlier occurrence
    // never does.
    from = at + line.size();
  }
}

// In IconFrame, --frame 2 makes the header describe entry 2 (48 pixels, 8 bits) while Frames still
// counts all nine.
const InfoCase kInfoCases[] = {
    {"IconImages",
     {kIcon},
     {"Width: 32", "Frames: 9", "Image0: 32x32, 4 bits", "Image2: 48x48, 8 bits", "Image5: 48x48, 32 bits",
      "Image8: 16x16, 32 bits"}},
    {"IconFrame", {"--frame", "2", kIcon}, {"Width: 48", "BitsPerSample: 8", "Frames: 9"}},
    // Its first entry is PNG data of 256 pixels, which the directory records as 0.
    {"IconSizeInTheData", {LUMASTAMP_CORPUS_DIR "/ico/lenient-bpp.ico"},
     {"Width: 256", "Frames: 1", "Image0: size given by the image data"}},
    {"AnimatedGif", {LUMASTAMP_CORPUS_DIR "/gif/anim-gr.gif"}, {"Frames: 2"}},
    {"TiffPages", {"--page", "1", kMultipageTiff}, {"Frames: 3"}},
    {"JpegIptc",
     {LUMASTAMP_CORPUS_DIR "/jpeg/iptc.jpg"},
     {"Markers: 1", "Marker: APP13 Photoshop 3.0, 126 bytes", "IptcItems: 9", "Iptc 2:90: Budapest",
      "Iptc 2:101: Hungary", "Iptc 2:25: HvK", "IccProfile: none", "XmpPacket: none"}},
    {"JpegExif", {LUMASTAMP_CORPUS_DIR "/jpeg/Canon_40D.jpg"},
     {"ExifPresent: true", "ExifMake: Canon", "ExifModel: Canon EOS 40D"}},
    {"JpegWithoutMetadata", {LUMASTAMP_CORPUS_DIR "/jpeg/testorig.jpg"},
     {"IptcItems: 0", "IccProfile: none", "XmpPacket: none"}},
};

// The row names become test suffixes, as in the other parameterised suites.
INSTANTIATE_TEST_SUITE_P(Cases, CliInfoTest, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The JSON form carries the same metadata; its sizes and IPTC items are
// those Pillow finds in the file.
TEST_F(CliTest, InfoJsonJpegMetadataMatchesPillow) {
  const std::string jpeg = LUMASTAMP_CORPUS_DIR "/jpeg/BlueSquare.jpg";
  // --json prints an array with one object per input; the script reads element 0.
  const RunResult result = Lumastamp({"info", "--json", jpeg});
  ASSERT_EQ(result.status, 0) << result.err;
  const fs::path jsonPath = dir_ / "info.json";
  // The JSON goes through a file so Python can parse it without shell quoting.
  std::ofstream(jsonPath, std::ios::binary) << result.out;
  // XMP size is taken as the APP1 payload after the namespace header, and ICC size as Pillow's
  // icc_profile length. IPTC items are compared as sorted "record:dataset: value" strings. The
  // last four checks require each kind of data to be present, so the equalities are not met on
  // empty data.
  const RunResult check = Python(
      "import json, sys\n"
      "from PIL import Image, IptcImagePlugin\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))[0]\n"
      "im = Image.open(sys.argv[2])\n"
      "icc = len(im.info.get('icc_profile', b''))\n"
      "head = b'http://ns.adobe.com/xap/1.0/\\x00'\n"
      "xmp = sum(len(v) - len(head) for k, v in im.applist if k == 'APP1' and v.startswith(head))\n"
      "iptc = []\n"
      "for (r, s), v in (IptcImagePlugin.getiptcinfo(im) or {}).items():\n"
      "    for item in (v if isinstance(v, list) else [v]):\n"
      "        iptc.append('%d:%d: %s' % (r, s, item.decode('utf-8', 'replace')))\n"
      "print(d['iccProfile'] == '%d bytes' % icc, d['xmpPacket'] == '%d bytes' % xmp,\n"
      "      sorted(d['iptcItems']) == sorted(iptc), len(iptc) > 0, icc > 0, xmp > 0,\n"
      "      len(d['markers']) > 0)\n",
      {jsonPath.string(), jpeg});
  ASSERT_EQ(check.status, 0) << check.err << "\n" << result.out;
  EXPECT_EQ(check.out, "True True True True True True True\n") << result.out;
}

// ------------------------------------------------------------ info (header)

TEST_F(CliTest, InfoPrintsTheHeaderOfEveryReadableFile) {
  // The missing file comes first, so the readable file must still be described after a failure;
  // any failed file makes the status 1.
  const RunResult result = Lumastamp({"info", Missing(), kRgb24});
  EXPECT_EQ(result.status, 1);
  // rfind with position 0 can only match at the start, so this checks that stderr begins with the
  // prefix.
  EXPECT_EQ(result.err.rfind("lumastamp: " + Missing() + ": ", 0), 0u) << result.err;
  const std::string expected = "File: " + kRgb24 +
                               "\nFileType: 5\nFormat: Windows Bitmap\nWidth: 127\nHeight: 64\n"
                               "PixelFormat: pf24RGB\n";
  // Output must begin with this exact header, which means the missing file printed nothing to
  // stdout.
  EXPECT_EQ(result.out.rfind(expected, 0), 0u) << result.out;
  for (const char* line : {"\nFrames: 1\n", "\nBmpCompression: 0\n", "\nColorMapCount: 0\n"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
}

TEST_F(CliTest, StampJsonParsesWithAwkwardFileNames) {
  // Contains a quote, a backslash, a two-byte UTF-8 sequence and a lone byte that is not valid
  // UTF-8; the output name below holds another such byte.
  const std::string oddName = "odd \"name\" \\ \xC3\xA9 \xFF.bmp";
  const fs::path odd = dir_ / oddName;
  fs::copy_file(kRgb24, odd);
  const fs::path out = dir_ / "out \xFE.png";
  const RunResult result = Lumastamp({"stamp", "--json", "--frame", "--text", "(c) X", "-o", out.string(), odd.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  const fs::path jsonPath = dir_ / "stamp.json";
  std::ofstream(jsonPath, std::ios::binary) << result.out;
  // Python decodes the file strictly as UTF-8 and prints the names as hex of their UTF-8 encoding.
  // That avoids comparing raw text through the console's encoding.
  const RunResult check = Python(
      "import json, sys\n"
      "d = json.loads(open(sys.argv[1], encoding='utf-8').read().strip())\n"
      "print(d['input'].encode().hex(), d['output'].encode().hex(), d['status'])\n",
      {jsonPath.string()});
  ASSERT_EQ(check.status, 0) << check.err << "\n" << result.out;
  // The expected names keep the valid sequence and replace each invalid byte with the three UTF-8
  // bytes of U+FFFD.
  const std::string expectedIn = (dir_ / "odd \"name\" \\ \xC3\xA9 \xEF\xBF\xBD.bmp").string();
  const std::string expectedOut = (dir_ / "out \xEF\xBF\xBD.png").string();
  EXPECT_EQ(check.out, Hex(expectedIn) + " " + Hex(expectedOut) + " stamped\n");
}

TEST_F(CliTest, InfoJsonParsesWithAwkwardFileNames) {
  // Quotes, backslash, control characters, non-ASCII and a byte that is not
  // UTF-8 (which has to arrive as U+FFFD).
  const std::string oddName = "odd \"name\" \\ tab\t line\n \xC3\xA9 \xFF.bmp";
  const fs::path odd = dir_ / oddName;
  fs::copy_file(kRgb24, odd);
  // Three inputs with a missing one in the middle; the status becomes 1, yet the JSON must still
  // parse.
  const RunResult result = Lumastamp({"info", "--json", odd.string(), Missing(), kRgb24});
  EXPECT_EQ(result.status, 1) << result.err;

  const fs::path jsonPath = dir_ / "info.json";
  std::ofstream(jsonPath, std::ios::binary) << result.out;
  // len(d) must be 2, so the missing file adds no entry and d[1] describes the corpus bitmap. Its
  // BmpCompression appears as the name "none" with its code 0 beside it.
  const RunResult check = Python(
      "import json, sys\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(len(d), d[0]['input'].encode().hex(), d[0]['width'], d[0]['height'], d[1]['fileType'],"
      " d[1]['pixelFormat'], d[1]['bmpCompression'], d[1]['bmpCompressionCode'])\n",
      {jsonPath.string()});
  ASSERT_EQ(check.status, 0) << check.err << "\n" << result.out;
  const std::string expectedName = (dir_ / "odd \"name\" \\ tab\t line\n \xC3\xA9 \xEF\xBF\xBD.bmp").string();
  // The tab and newline stay as they were in the decoded name; only the invalid byte becomes
  // U+FFFD.
  EXPECT_EQ(check.out, "2 " + Hex(expectedName) + " 127 64 5 pf24RGB none 0\n");
}

// ------------------------------------------------------------ scripting

TEST_F(CliTest, FormatsListsReadWriteExtensionsAndNamedFields) {
  // Both spellings must give the same listing.
  for (const char* spelling : {"formats", "--list-formats"}) {
    const RunResult text = Lumastamp({spelling});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* line : {"TIFF Bitmap\n  read: yes  write: yes  extensions: tif tiff",
                             "  --param TiffCompression (none=0, ccitt-rle=1", "lzw=5",
                             "  --param JpegColorSpace (rgb=0, gray=1, ycbcr=2"})
      EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  }
  const RunResult json = Lumastamp({"formats", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const fs::path jsonPath = dir_ / "formats.json";
  std::ofstream(jsonPath, std::ios::binary) << json.out;
  // Rows are keyed by their first extension. Index 5 of the TiffCompression value list must be
  // lzw, the same pairing the text listing shows as lzw=5.
  const RunResult check = Python(
      "import json, sys\n"
      "rows = {r['extensions'][0]: r for r in json.load(open(sys.argv[1]))}\n"
      "print(rows['dcm']['read'], rows['dcm']['write'], rows['png']['write'],\n"
      "      [f['values'] for f in rows['tif']['saveFields'] if f['name'] == 'TiffCompression'][0][5])\n",
      {jsonPath.string()});
  ASSERT_EQ(check.status, 0) << check.err << json.out;
  EXPECT_EQ(check.out, "True False True lzw\n");
}

TEST_F(CliTest, EnumeratedFieldsTakeNames) {
  const std::string out = (dir_ / "lzw.tif").string();
  // The name lzw is accepted where a number is expected and stored as its code.
  const RunResult result = Lumastamp({"convert", kRgb24, out, "--param", "TiffCompression=lzw"});
  ASSERT_EQ(result.status, 0) << result.err;
  const RunResult info = Lumastamp({"info", out});
  EXPECT_NE(info.out.find("TiffCompression: 5\n"), std::string::npos) << info.out;
  // libtiff's tiffinfo confirms the compression independently of the program's own reader.
  const RunResult tiffinfo = RunProgram("tiffinfo", {out});
  EXPECT_NE(tiffinfo.out.find("Compression Scheme: LZW"), std::string::npos) << tiffinfo.out;
  const RunResult bad = Lumastamp({"convert", kRgb24, out, "--param", "JpegColorSpace=purple"});
  EXPECT_EQ(bad.status, 2);
  // An unknown name is a usage error, and the message lists every accepted name with its code.
  EXPECT_NE(bad.err.find("one of rgb=0 gray=1 ycbcr=2"), std::string::npos) << bad.err;
}

// The content decides the reader; the name only breaks ties and a
// disagreement is a warning.
TEST_F(CliTest, InputTypeComesFromTheContent) {
  const std::string png = LUMASTAMP_CORPUS_DIR "/png/basn2c08.png";
  const std::string jpeg = LUMASTAMP_CORPUS_DIR "/jpeg/testorig.jpg";
  const fs::path pngAsJpg = dir_ / "photo.jpg", jfif = dir_ / "photo.jfif";
  // PNG content under a .jpg name, and JPEG content under the .jfif extension.
  fs::copy_file(png, pngAsJpg);
  fs::copy_file(jpeg, jfif);
  const RunResult misnamed = Lumastamp({"info", pngAsJpg.string()});
  EXPECT_EQ(misnamed.status, 0) << misnamed.err;
  // The reported type follows the PNG content, not the .jpg name, and the mismatch is warned about
  // on stderr.
  EXPECT_NE(misnamed.out.find("FileType: 8\n"), std::string::npos) << misnamed.out;
  EXPECT_NE(misnamed.err.find(pngAsJpg.string() + ": warning: named .jpg but holds"), std::string::npos)
      << misnamed.err;
  // A .jfif input still converts, because the reader is chosen from the content.
  const RunResult unknownName = Lumastamp({"convert", jfif.string(), (dir_ / "photo.png").string()});
  EXPECT_EQ(unknownName.status, 0) << unknownName.err;
  const RunResult stamped = Lumastamp({"stamp", pngAsJpg.string(), "-o", (dir_ / "s.png").string(), "-q", "--frame"});
  EXPECT_EQ(stamped.status, 0) << stamped.err;
  // The mismatch warning still appears with -q passed to stamp.
  EXPECT_NE(stamped.err.find("warning: named .jpg"), std::string::npos) << stamped.err;
  // Control case: a matching name leaves stderr empty.
  EXPECT_EQ(Lumastamp({"info", kRgb24}).err, "") << "a name that matches says nothing";
}

TEST_F(CliTest, ConvertThroughStandardStreams) {
  // Uses std::system instead of RunProgram because both streams are redirected to files. "-" names
  // standard input and output, and --format png is needed since no output name shows the format.
  const std::string command = ShellQuote(LUMASTAMP_BIN) + " convert - - --format png < " + ShellQuote(kRgb24) +
                              " > " + ShellQuote((dir_ / "piped.png").string());
  // A zero result means the shell ran the command and it exited with 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const RunResult check = Python(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.format, im.size)\n",
      {(dir_ / "piped.png").string()});
  EXPECT_EQ(check.out, "PNG (127, 64)\n") << check.err;
  const RunResult noFormat = Lumastamp({"convert", kRgb24, "-"});
  // Writing to standard output without --format is a usage error.
  EXPECT_EQ(noFormat.status, 2);
  EXPECT_NE(noFormat.err.find("needs --format"), std::string::npos) << noFormat.err;
  const RunResult badFormat = Lumastamp({"convert", kRgb24, "-", "--format", "xyz"});
  EXPECT_EQ(badFormat.status, 2);
  EXPECT_NE(badFormat.err.find("--format 'xyz' names no format"), std::string::npos) << badFormat.err;
}

}  // namespace
