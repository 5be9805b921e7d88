// The program as a system sees it once installed: a start without a
// display, the jobs it picks under an affinity mask, where it keeps its
// settings, and the files installed beside it (completions, manual page,
// desktop entry, icons) kept in step with its options.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using lumastamp::test_support::RunCommand;

// The sample picture's path is joined to the source-tree macro at compile time; the display, job
// and settings tests all stamp it.
const std::string kPicture = LUMASTAMP_SOURCE_DIR "/samples/chelsea.png";
const fs::path kData = LUMASTAMP_SOURCE_DIR "/data";

// Wraps text in single quotes for a POSIX shell, so spaces, `$` and `;` reach the program
// literally. Each embedded quote becomes '\'' (close, escaped quote, reopen): it's turns into
// 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Quotes every word and separates them with one space, giving a line RunCommand can hand to the
// shell. Example: {"a b", "c"} gives 'a b' 'c'. An empty word still becomes '', so it is not
// dropped.
std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + Quote(word);
  return line;
}

// Reads in binary so CRLF endings and non-UTF-8 bytes come back exactly as stored, which the
// settings test compares byte for byte.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `command -v` exits 0 only when the shell can find the name; its output is discarded, so only the
// status matters.
bool HaveTool(const std::string& name) {
  int status = -1;
  RunCommand("command -v " + Quote(name) + " >/dev/null 2>&1", &status);
  return status == 0;
}

// The exit code is -1 when the program did not exit normally.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// `env` settings before the program and its arguments: every "-u NAME"
// first, then "NAME=value".
Outcome Lumastamp(const std::vector<std::string>& env, const std::vector<std::string>& args,
              const std::string& program = LUMASTAMP_BIN) {
  // `env` must come first so that its "-u NAME" and "NAME=value" words change only the child's
  // environment, never the test's own.
  std::vector<std::string> words = {"env"};
  words.insert(words.end(), env.begin(), env.end());
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  Outcome run;
  int status = -1;
  // 2>&1 folds standard error into the captured text, and </dev/null keeps the program from
  // waiting on the terminal for input.
  run.output = RunCommand(Join(words) + " 2>&1 </dev/null", &status);
  // The raw wait status is decoded here. A run ended by a signal becomes -1, so it can never pass
  // for the 0, 1 or 2 the tests expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Each test gets its own fresh temporary folder and loses it afterwards, so outputs from one test
// never meet another.
class InstalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern lives in a writable
    // std::string and is passed through data().
    std::string pattern = (fs::temp_directory_path() / "lumastamp-install-XXXXXX").string();
    // A failed ASSERT in SetUp stops the test before it can run with an empty dir_.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives the absolute path of a name inside the test's folder.
  std::string In(const std::string& relative) const { return (dir_ / relative).string(); }

  fs::path dir_;
};

// ------------------------------------------------------------ display

const std::vector<std::string> kNoDisplay = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};

// Each case removes every display variable, or names a platform whose display is absent. The
// program must then exit 1 with exactly this one line, so no abort trace or toolkit warning may be
// printed beside it.
TEST_F(InstalledProgram, WindowWithoutADisplaySaysSoInsteadOfAborting) {
  const std::string message = "lumastamp: no display: set DISPLAY or use a command (stamp, convert, info)\n";
  const struct {
    const char* name;
    std::vector<std::string> env, args;
  } cases[] = {
      {"bare start", kNoDisplay, {}},
      {"picture to open", kNoDisplay, {kPicture}},
      {"X platform asked for, no X display", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"}, {}},
      {"Wayland then X, neither there",
       {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=wayland;xcb"}, {}},
  };
  // The case name is streamed into each failure so the message shows which environment broke.
  for (const auto& c : cases) {
    const Outcome run = Lumastamp(c.env, c.args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.output, message) << c.name;
  }
}

// DISPLAY=:79 names a display that is not running, so any attempt by stamp or info to connect
// would make them fail.
TEST_F(InstalledProgram, CommandsNeverTouchTheDisplay) {
  // A display that does not exist: a command that tried it would fail.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "DISPLAY=:79"},
        std::vector<std::string>{"DISPLAY=:79", "QT_QPA_PLATFORM=xcb"}, kNoDisplay}) {
    // The output name carries the environment's word count (5, 2 and 6 here), so each of the three
    // runs writes a file of its own.
    const std::string out = In("stamped-" + std::to_string(env.size()) + ".png");
    const Outcome stamp = Lumastamp(env, {"stamp", kPicture, "-o", out});
    EXPECT_EQ(stamp.status, 0) << stamp.output;
    EXPECT_TRUE(fs::exists(out));
    // Reading the stamped file back with info shows that what stamp wrote is a picture the program
    // accepts.
    EXPECT_EQ(Lumastamp(env, {"info", out}).status, 0);
  }
}

// ------------------------------------------------------------ jobs

TEST_F(InstalledProgram, DefaultJobsFollowTheAffinityMask) {
  // GTEST_SKIP ends the test here, so nothing below needs taskset.
  if (!HaveTool("taskset")) GTEST_SKIP() << "taskset (util-linux) is not installed";
  std::vector<std::string> inputs;
  // Three copies, so the verbose line has three files to report.
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    fs::copy_file(kPicture, In(name));
    inputs.push_back(In(name));
  }
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* line;
  } cases[] = {
      {"one CPU", {}, "lumastamp: 3 files, 1 job (1 usable CPU)\n"},
      {"-j still wins", {"-j", "2"}, "lumastamp: 3 files, 2 jobs (1 usable CPU)\n"},
  };
  // `taskset -c 0` limits the process to CPU 0. The default job count must follow that mask down
  // to 1, while an explicit -j 2 still wins.
  for (const auto& c : cases) {
    std::vector<std::string> words = {"taskset", "-c", "0", LUMASTAMP_BIN, "stamp", "-v", "--overwrite",
                                      "--out-dir", In("out")};
    words.insert(words.end(), inputs.begin(), inputs.end());
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    int status = -1;
    // The order matters: 2>&1 first points standard error at the captured pipe, then >/dev/null
    // sends standard output away, so only standard error is captured.
    const std::string output = RunCommand(Join(words) + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": " << output;
    // rfind(line, 0) == 0 is a prefix test: the job line must be the very first thing on standard
    // error.
    EXPECT_EQ(output.rfind(c.line, 0), 0u) << c.name << ": " << output;
  }
}

// ------------------------------------------------------------ settings

// A copy of the program in a folder of the test's own, so that whether a
// settings file sits beside it is up to the test.
class SettingsPlaces : public InstalledProgram {
 protected:
  // The program is copied into bin so the test decides whether bin/lumastamp.ini exists. HOME and
  // both XDG variables point inside the folder, so the tester's real settings are neither read nor
  // written.
  void SetUp() override {
    InstalledProgram::SetUp();
    fs::create_directories(dir_ / "bin");
    fs::copy_file(LUMASTAMP_BIN, In("bin/lumastamp"));
    env_ = {"HOME=" + In("home"), "XDG_CONFIG_HOME=" + In("config"), "XDG_CONFIG_DIRS=" + In("etc/xdg")};
  }
  // The arguments are taken by value so "stamp" can be put in front. The copied program is run,
  // not LUMASTAMP_BIN.
  Outcome Stamp(std::vector<std::string> args) {
    args.insert(args.begin(), "stamp");
    return Lumastamp(env_, args, In("bin/lumastamp"));
  }
  // Parent folders are created first. The bytes go out in binary, so CRLF and GBK bytes land
  // exactly as given.
  void Write(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(In(relative)).parent_path());
    std::ofstream(In(relative), std::ios::binary) << bytes;
  }

  std::vector<std::string> env_;
};

// XDG_CONFIG_DIRS points at etc/xdg, so the file written below plays the system-wide defaults.
TEST_F(SettingsPlaces, UserFileUnderXdgConfigHomeSeededFromTheSystemDefaults) {
  // The system's defaults: the window's keys and a preset the admin made.
  const std::string system = "[Copyright Form]\r\nCopyright=House \xA9\r\n"
                             "[Stamp Preset house]\r\nEncoding=UTF-8\r\nsaved=1\r\nposition=top-left\r\n";
  Write("etc/xdg/lumastamp/lumastamp.ini", system);
  // The preset "house" exists only in the system file, so this run succeeds only if that file is
  // read.
  Outcome run = Stamp({"--preset", "house", kPicture, "-o", In("house.png")});
  ASSERT_EQ(run.status, 0) << run.output;

  // A text GBK cannot hold, saved by the user, lands in their own file whole.
  const std::string text = "\u00A9 {year} \u05E9\u05DC\u05D5\u05DD \U0001F4F7";
  // Saving must go to $XDG_CONFIG_HOME/lumastamp/lumastamp.ini. The confirmation line names that
  // path.
  run = Stamp({"--save-preset", "mine", "--text", text});
  const std::string user = In("config/lumastamp/lumastamp.ini");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "saved preset 'mine' in " + user + "\n");
  const std::string saved = ReadText(user);
  // The text is stored as UTF-8 byte for byte with a CRLF ending, not squeezed into GBK.
  EXPECT_NE(saved.find("text=" + text + "\r\n"), std::string::npos) << saved;
  // A prefix test: the user file begins with the system file's exact bytes, \xA9 and CRLFs
  // included, and the new preset comes after them.
  EXPECT_EQ(saved.rfind(system, 0), 0u) << "the defaults carried over: " << saved;
  EXPECT_EQ(ReadText(In("etc/xdg/lumastamp/lumastamp.ini")), system) << "the system's file is not written";
  // The saved preset now loads back from the user file.
  run = Stamp({"--preset", "mine", kPicture, "-o", In("mine.png")});
  EXPECT_EQ(run.status, 0) << run.output;

  // A file beside the program, where older setups keep it, still wins.
  Write("bin/lumastamp.ini", "[Copyright Form]\r\n");
  // Once a file sits beside the program, saves go there instead of the user file.
  run = Stamp({"--save-preset", "beside", "--position", "top"});
  EXPECT_EQ(run.output, "saved preset 'beside' in " + In("bin/lumastamp.ini") + "\n");
  // Exit 2 is the bad-input code. 'mine' lives only in the user file, so failing to find it shows
  // that file is no longer consulted.
  EXPECT_EQ(Stamp({"--preset", "mine", kPicture, "-o", In("gone.png")}).status, 2)
      << "the user's file is not read while the program has its own";
}

// ------------------------------------------------------------ installed files

// Every long option the help of the program and of `stamp` lists.
std::set<std::string> LongOptions() {
  // Runs both help screens and collects every long option they mention, with no duplicates.
  std::set<std::string> options;
  for (const char* command : {"--help", "stamp --help"}) {
    const std::string help = RunCommand(std::string(LUMASTAMP_BIN) + " " + command);
    // An option counts only after start of line, whitespace, a comma, "(", "/" or "[", so a "--"
    // in the middle of a word is ignored. Group 2 stops at "=" or punctuation: "--size=N" yields
    // "--size".
    const std::regex option("(^|[\\s,(/\\[])(--[a-z][a-z0-9-]*)");
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
      options.insert((*it)[2].str());
  }
  return options;
}

TEST(InstalledFiles, CompletionsAndManualPageKnowEveryOption) {
  const std::set<std::string> options = LongOptions();
  // More than 30 options guards against a regex or help change that would match almost nothing and
  // let the loops below pass trivially.
  ASSERT_GT(options.size(), 30u) << "the help lists the options";
  const std::string bash = ReadText(kData / "completions/lumastamp.bash");
  const std::string zsh = ReadText(kData / "completions/_lumastamp");
  for (const std::string& option : options) {
    // Neither side may be a letter or hyphen, so a longer option that merely starts with this one
    // does not count as a mention.
    const std::regex word("(^|[^a-z-])" + option + "([^a-z-]|$)");
    EXPECT_TRUE(std::regex_search(bash, word)) << option << " missing from the bash completion";
    EXPECT_TRUE(std::regex_search(zsh, word)) << option << " missing from the zsh completion";
  }
  // The skip comes after the completion checks, so a missing man only drops the manual-page half.
  if (!HaveTool("man")) GTEST_SKIP() << "man (man-db) is not installed";
  int status = -1;
  // Only standard error is kept, since the rendered page goes to /dev/null. man must report no
  // warnings at all. The wide MANWIDTH keeps lines long when the page is rendered.
  const std::string warnings =
      RunCommand("LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l " + Quote(LUMASTAMP_MAN_PAGE) + " 2>&1 >/dev/null",
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(warnings, "");
  // The same page is rendered again, this time keeping the text and dropping the warnings, so it
  // can be searched for each option.
  const std::string page = RunCommand("LC_ALL=C.UTF-8 MANWIDTH=200 man -l " + Quote(LUMASTAMP_MAN_PAGE) + " 2>/dev/null");
  for (const std::string& option : options)
    EXPECT_NE(page.find(option), std::string::npos) << option << " missing from the manual page";
  EXPECT_NE(page.find("$XDG_CONFIG_HOME/lumastamp/lumastamp.ini"), std::string::npos);
  // The version macro is joined to the literal at compile time, so the page must name the version
  // this build carries.
  EXPECT_NE(page.find("lumastamp " LUMASTAMP_VERSION), std::string::npos);
}

// Each case fakes the state bash hands a completion function and compares the reply word for word.
TEST(InstalledFiles, BashCompletionOffersWhatFitsTheWord) {
  const struct {
    std::vector<std::string> words;  // the line so far, the last word being completed
    std::string expected;            // COMPREPLY, space-separated
  } cases[] = {
      {{"lumastamp", "st"}, "stamp"},
      {{"lumastamp", "--max-pixels", "100", "in"}, "info"},
      {{"lumastamp", "stamp", "--no-s"}, "--no-shadow"},
      {{"lumastamp", "stamp", "--position", "bottom-"}, "bottom-left bottom-right"},
      {{"lumastamp", "stamp", "--mode", ""}, "object raster"},
      {{"lumastamp", "info", "--j"}, "--json"},
      {{"lumastamp", "convert", "--ap"}, "--append"},
      {{"lumastamp", "stamp", "--text", "--fr"}, ""},  // a value, not an option
  };
  // Where no file name starts like a command, so only the commands fit.
  std::string empty = (fs::temp_directory_path() / "lumastamp-completion-XXXXXX").string();
  // A fresh empty folder, so file-name completion has nothing to offer and only commands or values
  // can appear.
  ASSERT_NE(mkdtemp(empty.data()), nullptr);
  for (const auto& c : cases) {
    // The script sources the completion, fills COMP_WORDS and COMP_CWORD the way bash would, calls
    // _lumastamp, and prints COMPREPLY joined by spaces.
    std::string script = "cd " + Quote(empty) + " && source " +
                         Quote((kData / "completions/lumastamp.bash").string()) + "; COMP_WORDS=(";
    for (const std::string& word : c.words) script += Quote(word) + " ";
    // COMP_CWORD is the index of the last word. For {"lumastamp", "st"} it is 1.
    script += "); COMP_CWORD=" + std::to_string(c.words.size() - 1) + "; _lumastamp; echo \"${COMPREPLY[*]}\"";
    int status = -1;
    // The whole script is quoted into one argument, so bash -c sees it as a single program.
    const std::string reply = RunCommand("bash -c " + Quote(script), &status);
    EXPECT_EQ(status, 0);
    // echo always adds a newline, so a case expecting no words must see exactly "\n".
    EXPECT_EQ(reply, c.expected + "\n") << Join(c.words);
  }
  // fs::remove deletes only an empty folder; the script merely changes into it, so it stays empty.
  fs::remove(empty);
  if (!HaveTool("zsh")) GTEST_SKIP() << "zsh is not installed";
  int status = -1;
  // zsh -n parses the completion file without running it, so only syntax errors fail.
  const std::string errors = RunCommand("zsh -n " + Quote((kData / "completions/_lumastamp").string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << errors;
}

TEST(InstalledFiles, DesktopEntryAndIcons) {
  if (!HaveTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed";
  int status = -1;
  // desktop-file-validate's exit status and report are both checked.
  const std::string report = RunCommand("desktop-file-validate " + Quote((kData / "lumastamp.desktop").string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  // A report may carry hints, but none may contain the word "error".
  EXPECT_EQ(report.find("error"), std::string::npos) << report;

  // Each PNG is the size its folder will claim, with an alpha channel for
  // the rounded corners.
  std::string script = "import sys\nfrom PIL import Image\nfor size in sys.argv[1:]:\n"
                       "    im = Image.open('" + (kData / "icons").string() + "/lumastamp-%s.png' % size)\n"
                       "    print(size, im.size[0], im.size[1], im.mode, im.getpixel((0, 0))[3])\n";
  // The seven sizes are passed as script arguments and are read back from sys.argv.
  const std::string sizes = RunCommand(std::string(LUMASTAMP_PYTHON) + " -c " + Quote(script) +
                                       " 16 24 32 48 64 128 256", &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(sizes);
  int count = 0;
  // Each pass reads one printed line: its size token, then the four values that follow it.
  for (std::string size, mode; lines >> size;) {
    int width = 0, height = 0, cornerAlpha = -1;
    lines >> width >> height >> mode >> cornerAlpha;
    EXPECT_EQ(std::to_string(width), size);
    EXPECT_EQ(std::to_string(height), size);
    EXPECT_EQ(mode, "RGBA") << size;
    // A corner alpha of 0 means the top-left pixel is fully transparent, as rounded corners need.
    EXPECT_EQ(cornerAlpha, 0) << size;
    ++count;
  }
  // Exactly seven lines confirm that every requested size was opened and printed.
  EXPECT_EQ(count, 7);
  const std::string svg = ReadText(kData / "icons/lumastamp.svg");
  // The scalable icon must declare a 256 by 256 canvas.
  EXPECT_NE(svg.find("viewBox=\"0 0 256 256\""), std::string::npos);
}

}  // namespace
