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

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumastamp-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs a program with its arguments; standard error goes through a file so
  // both streams arrive separately.
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string command = ShellQuote(program);
    for (const std::string& arg : args) command += ' ' + ShellQuote(arg);
    const fs::path errPath = dir_ / "stderr.txt";
    command += " 2>" + ShellQuote(errPath.string());
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int waitStatus = pclose(pipe);
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    result.err = ReadFile(errPath);
    return result;
  }

  RunResult Lumastamp(const std::vector<std::string>& args) { return RunProgram(LUMASTAMP_BIN, args); }

  RunResult Python(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", script});
    return RunProgram(LUMASTAMP_PYTHON, args);
  }

  // Placeholders in table rows: {in} a corpus picture, {out} an output in the
  // scratch folder, {missing} a file that does not exist, {dir} the folder.
  std::string Expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"{in}", kRgb24}, {"{out}", Out()}, {"{missing}", Missing()}, {"{dir}", dir_.string()}};
    for (const auto& [key, value] : names)
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }
  std::string Out() const { return (dir_ / "out.bmp").string(); }
  std::string Missing() const { return (dir_ / "missing.bmp").string(); }

  fs::path dir_;
};

// ------------------------------------------------------------ exit statuses

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stdoutHas;
  const char* stderrHas;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CliExitTest : public CliTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CliExitTest, StatusAndMessages) {
  const ExitCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(Expand(arg));
  const RunResult result = Lumastamp(args);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.out.find(Expand(c.stdoutHas)), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(Expand(c.stderrHas)), std::string::npos) << result.err;
  if (c.status == 2) {
    EXPECT_NE(result.err.find("--help"), std::string::npos) << "usage errors point to --help";
  }
  // Failed or refused conversions must not leave an output behind.
  EXPECT_FALSE(fs::exists(Out()));
}

const ExitCase kExitCases[] = {
    {"Help", {"--help"}, 0, "convert IN OUT", ""},
    {"HelpAfterCommand", {"convert", "--help"}, 0, "info FILE", ""},
    {"Version", {"--version"}, 0, "lumastamp " LUMASTAMP_VERSION, ""},
    {"NoArguments", {}, 2, "", "Usage:"},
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
};

INSTANTIATE_TEST_SUITE_P(Cases, CliExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ convert

struct ConvertCase {
  const char* name;
  std::vector<std::string> params;
  const char* modeAndSize;  // as Pillow reports the output
  double maxMeanError;      // mean absolute difference per sample from the input
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class CliConvertTest : public CliTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(CliConvertTest, OutputLoadsBackInPillow) {
  const ConvertCase& c = GetParam();
  std::vector<std::string> args = {"convert", kRgb24, Out(), "--verbose"};
  args.insert(args.end(), c.params.begin(), c.params.end());
  const RunResult result = Lumastamp(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "wrote " + Out() + "\n");
  EXPECT_EQ(result.err, "");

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

// ------------------------------------------------------------ info

TEST_F(CliTest, InfoPrintsTheHeaderOfEveryReadableFile) {
  const RunResult result = Lumastamp({"info", Missing(), kRgb24});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("lumastamp: " + Missing() + ": ", 0), 0u) << result.err;
  const std::string expected = "File: " + kRgb24 +
                               "\nFileType: 5\nFormat: Windows Bitmap\nWidth: 127\nHeight: 64\n"
                               "PixelFormat: pf24RGB\n";
  EXPECT_EQ(result.out.rfind(expected, 0), 0u) << result.out;
  for (const char* line : {"\nFrames: 1\n", "\nBmpCompression: 0\n", "\nColorMapCount: 0\n"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
}

TEST_F(CliTest, InfoJsonParsesWithAwkwardFileNames) {
  // Quotes, backslash, control characters, non-ASCII and a byte that is not
  // UTF-8 (which has to arrive as U+FFFD).
  const std::string oddName = "odd \"name\" \\ tab\t line\n \xC3\xA9 \xFF.bmp";
  const fs::path odd = dir_ / oddName;
  fs::copy_file(kRgb24, odd);
  const RunResult result = Lumastamp({"info", "--json", odd.string(), Missing(), kRgb24});
  EXPECT_EQ(result.status, 1) << result.err;

  const fs::path jsonPath = dir_ / "info.json";
  std::ofstream(jsonPath, std::ios::binary) << result.out;
  const RunResult check = Python(
      "import json, sys\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(len(d), d[0]['File'].encode().hex(), d[0]['Width'], d[0]['Height'], d[1]['FileType'],"
      " d[1]['PixelFormat'])\n",
      {jsonPath.string()});
  ASSERT_EQ(check.status, 0) << check.err << "\n" << result.out;
  const std::string expectedName = (dir_ / "odd \"name\" \\ tab\t line\n \xC3\xA9 \xEF\xBF\xBD.bmp").string();
  EXPECT_EQ(check.out, "2 " + Hex(expectedName) + " 127 64 5 pf24RGB\n");
}

}  // namespace
