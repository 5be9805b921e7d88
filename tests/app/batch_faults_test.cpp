// A batch of `lumastamp stamp` under the faults of a shared server, each
// caused for real on a child process: signals, a killed run, a full disk,
// a vanishing output folder, special files as inputs, a memory limit.
// Outputs are checked with Pillow, an independent decoder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/stamp_batch.h"

namespace lumastamp::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every input is a copy of this file, and so is the old output in the full-disk test; this is why
// the Pillow script expects every decoded output to be 127 x 64.
const std::string kSmallPicture = LUMASTAMP_CORPUS_DIR "/bmp/rgb24.bmp";  // 127 x 64, 24-bit

// Reads in binary mode, so content compares byte for byte, as the full-disk test does when
// checking that the old p005.bmp kept its bytes.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A temporary stream truncates or creates the file and flushes it when the statement ends.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A Run that times out returns this default, so its status of -1 matches no expected exit status.
struct Finished {
  int status = -1;    // exit status, or -1 when a signal ended it
  int signal = 0;     // the signal that ended it
  std::string out, err;
};

// The program running as a child, its output in files.
class Child {
 public:
  // Forks the program under test. The parent gets the child's pid and returns at once, and a
  // failed fork gives -1, which the destructor skips. In the child, stdout and stderr go to files
  // in `folder`, so the text can be read whole once the child has ended. Each env entry is added
  // with putenv before the child execs the binary.
  Child(const fs::path& folder, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : outPath_(folder / "stdout.txt"), errPath_(folder / "stderr.txt") {
    pid_ = fork();
    if (pid_ != 0) return;
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv{const_cast<char*>(LUMASTAMP_BIN)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(LUMASTAMP_BIN, argv.data());
    // Reached only when execv fails. _exit skips the destructors and exit handlers of the copied
    // test process, so the child runs none of the test framework's teardown.
    _exit(127);
  }
  // A child whose result was never collected is killed and reaped, so no run outlives its test and
  // no zombie is left behind.
  ~Child() {
    if (pid_ > 0 && !result_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int signalNumber) { kill(pid_, signalNumber); }

  // None when it did not end within `limit`.
  std::optional<Finished> Wait(std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 5 ms. On timeout it returns nothing and leaves the child running
    // for the destructor to kill.
    const auto end = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Finished finished;
    // A normal exit gives its status and signal 0; a child ended by SIGKILL gives status -1 and
    // signal SIGKILL.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Read only after the child has ended, so both files hold everything it wrote.
    finished.out = ReadText(outPath_);
    finished.err = ReadText(errPath_);
    // Keeps the destructor from signalling a pid that has already been reaped.
    result_ = finished;
    return finished;
  }

 private:
  fs::path outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<Finished> result_;
};

class BatchFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "lumastamp-batch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "in");
  }
  void TearDown() override {
    // Detaches the tmpfs of the full-disk test first, so its mount point becomes an ordinary
    // folder that remove_all can delete.
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // `count` copies of the small picture; their paths.
  std::vector<std::string> Inputs(int count) {
    std::vector<std::string> paths;
    // Zero-padded names (p000.bmp, p001.bmp, ...) keep sorted order equal to input order; the
    // tests refer to p005, p009 and p199 by name.
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.bmp", i);
      const fs::path path = dir_ / "in" / name;
      fs::copy_file(kSmallPicture, path, fs::copy_options::overwrite_existing);
      paths.push_back(path.string());
    }
    return paths;
  }

  std::vector<std::string> StampArgs(const fs::path& outDir, const std::vector<std::string>& inputs,
                                     std::vector<std::string> options) {
    // Options go before the inputs; for example, out, {a, b}, {"-j", "2"} gives stamp --out-dir
    // out -j 2 a b.
    std::vector<std::string> args = {"stamp", "--out-dir", outDir.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
  }

  Finished Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Child child(dir_, args, env);
    // After a timeout the failure is recorded here and the Child destructor kills the
    // still-running program.
    const std::optional<Finished> finished = child.Wait(std::chrono::seconds(60));
    if (!finished) ADD_FAILURE() << "the run did not end within a minute";
    return finished.value_or(Finished{});
  }

  // Names in a folder: the pictures, and everything else.
  static std::pair<int, std::vector<std::string>> Contents(const fs::path& folder) {
    int pictures = 0;
    std::vector<std::string> others;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Hidden names count as leftovers even when they end in .bmp, so a temporary file such as
      // .p199.bmp.<pid>-....tmp shows up in the second list, not as a picture.
      if (name.front() != '.' && entry.path().extension() == ".bmp") ++pictures;
      else others.push_back(name);
    }
    return {pictures, others};
  }

  // Every picture in the folder decoded whole by Pillow; how many.
  int PillowDecodesAll(const fs::path& folder) const {
    // The script skips the same hidden and non-.bmp names as Contents. It raises on any picture
    // that fails to decode or has another size, which gives a non-zero exit, and it prints the
    // count otherwise.
    const fs::path script = dir_ / "decode_all.py";
    WriteText(script,
              "import sys, os\n"
              "from PIL import Image\n"
              "n = 0\n"
              "for name in sorted(os.listdir(sys.argv[1])):\n"
              "    if name.startswith('.') or not name.endswith('.bmp'): continue\n"
              "    with Image.open(os.path.join(sys.argv[1], name)) as im:\n"
              "        im.load()\n"
              "        assert im.size == (127, 64), name\n"
              "    n += 1\n"
              "print(n)\n");
    // Both paths are single-quoted for the shell. 2>&1 puts any Python traceback into the text
    // that is reported on failure.
    const std::string command = std::string(LUMASTAMP_PYTHON) + " '" + script.string() + "' '" + folder.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) ADD_FAILURE() << "Pillow could not decode every output: " << text;
    // -1 on failure never equals a picture count, so the caller's EXPECT_EQ fails as well.
    return status == 0 ? std::stoi(text) : -1;
  }

  // Waits until the first output appears under a final name.
  static bool WaitForFirstOutput(const fs::path& folder) {
    // The output folder is made by the child, so its existence is checked without throwing while
    // it is still absent; the first non-hidden .bmp ends the wait.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      std::error_code ec;
      if (fs::exists(folder, ec) && Contents(folder).first > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  fs::path dir_;
  // Empty unless the full-disk test mounted a tmpfs, which TearDown then detaches.
  std::string mounted_;
};

// ------------------------------------------------------------ signals

struct SignalCase {
  int signal;
  // The expected exit status is 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
  int status;
  const char* name;
  bool twice;  // a second signal: the files running are abandoned at once
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name << (c.twice ? " twice" : ""); }

class SignalStopTest : public BatchFaultTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalStopTest, StopsStartingFilesAndReportsWhatIsNotDone) {
  // 200 inputs keep the batch running after the first output appears, so the signal lands
  // mid-batch.
  const std::vector<std::string> inputs = Inputs(200);
  const fs::path out = dir_ / "out";
  const std::vector<std::string> args = StampArgs(out, inputs, {"-j", "2"});
  Child child(dir_, args);
  ASSERT_TRUE(WaitForFirstOutput(out));
  child.Signal(GetParam().signal);
  // The second signal is sent straight after the first, with no wait between them.
  if (GetParam().twice) child.Signal(GetParam().signal);
  const auto signalled = Clock::now();
  const std::optional<Finished> finished = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(finished);
  EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(2500));
  EXPECT_EQ(finished->status, GetParam().status) << finished->err;
  EXPECT_NE(finished->err.find(std::string("stopped by ") + GetParam().name), std::string::npos) << finished->err;
  EXPECT_NE(finished->err.find(": not done"), std::string::npos) << finished->err;
  // Two separate checks: ": not done" for an unfinished file and " not done, " for the summary
  // line.
  EXPECT_NE(finished->err.find(" not done, "), std::string::npos) << finished->err;  // the summary

  const auto [pictures, others] = Contents(out);
  EXPECT_LT(pictures, 200) << "the signal came after the batch";
  // others.front() is streamed only when the expectation fails, that is when the list is not
  // empty.
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_EQ(PillowDecodesAll(out), pictures);

  // The rerun must finish the rest and report as skipped exactly the number of pictures the
  // stopped run had completed.
  const Finished rerun = Run(StampArgs(out, inputs, {"-j", "2", "--skip-existing"}));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(Contents(out).first, 200);
  EXPECT_NE(rerun.err.find(std::to_string(pictures) + " skipped"), std::string::npos) << rerun.err;
}

// Test names come out as SIGINT, SIGTERM and SIGINTTwice.
INSTANTIATE_TEST_SUITE_P(Signals, SignalStopTest,
                         ::testing::Values(SignalCase{SIGINT, 130, "SIGINT", false},
                                           SignalCase{SIGTERM, 143, "SIGTERM", false},
                                           SignalCase{SIGINT, 130, "SIGINT", true}),
                         [](const auto& info) { return std::string(info.param.name) + (info.param.twice ? "Twice" : ""); });

TEST_F(BatchFaultTest, KilledRunLeavesNoPartialOutputAndTheRerunFinishes) {
  const std::vector<std::string> inputs = Inputs(200);
  const fs::path out = dir_ / "out";
  {
    Child child(dir_, StampArgs(out, inputs, {"-j", "2"}));
    ASSERT_TRUE(WaitForFirstOutput(out));
    child.Signal(SIGKILL);
    const std::optional<Finished> finished = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->signal, SIGKILL);
  }
  // Every file under a final name is whole; temporary files may be left.
  const int pictures = Contents(out).first;
  EXPECT_LT(pictures, 200) << "the kill came after the batch";
  EXPECT_EQ(PillowDecodesAll(out), pictures);
  // One certainly left by an ended process, as a kill mid-write leaves it.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  WriteText(out / (".p199.bmp." + std::to_string(ended) + "-00000000000000aa.tmp"), "partial");

  const Finished rerun = Run(StampArgs(out, inputs, {"-j", "2", "--skip-existing"}));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const auto [after, others] = Contents(out);
  EXPECT_EQ(after, 200);
  EXPECT_TRUE(others.empty()) << "left: " << others.front();
  EXPECT_EQ(PillowDecodesAll(out), 200);
}

// ------------------------------------------------------------ full disks, vanishing folders

TEST_F(BatchFaultTest, FullDiskFailsEachFileKeepsOldOutputsAndStopsAfterARun) {
  // Mounting needs root, so the test is skipped rather than failed when run as a normal user.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path full = dir_ / "full";
  fs::create_directories(full);
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = full.string();
  // Room for two outputs (seven pages each) beside an old one of the same size.
  WriteText(full / "filler", std::string(168 * 1024, 'f'));
  const std::vector<std::string> inputs = Inputs(10);
  // With 4 KiB pages, the 256 KiB mount has 64. The filler takes 42 and the old p005.bmp takes 7,
  // leaving 15: two new 7-page outputs fit and a third does not.
  fs::copy_file(kSmallPicture, full / "p005.bmp");
  const std::string old = ReadText(kSmallPicture);

  // A limit of 0 never stops the batch, so all 10 files are tried: 2 are stamped and 8 fail. p005
  // is overwritten only on success, so its old bytes stay.
  const Finished goesOn = Run(StampArgs(full, inputs, {"-j", "1", "--overwrite", "--max-failures", "0"}));
  EXPECT_EQ(goesOn.status, 1);
  EXPECT_NE(goesOn.err.find("p009.bmp: cannot complete the BMP headers: write error: No space left on device"), std::string::npos) << goesOn.err;
  EXPECT_NE(goesOn.err.find("stamped 2 of 10 files (8 failed)"), std::string::npos) << goesOn.err;
  EXPECT_EQ(ReadText(full / "p005.bmp"), old);
  auto [pictures, others] = Contents(full);
  // No temporary file is left behind by any of the failed writes.
  EXPECT_EQ(others, std::vector<std::string>{"filler"});

  // With a limit of 3 the batch stops after three failures in a row, so 3 failed plus 7 not done
  // accounts for all 10. The three pictures still present must decode.
  const Finished stops = Run(StampArgs(full, inputs, {"-j", "1", "--overwrite", "--max-failures", "3"}));
  EXPECT_EQ(stops.status, 1);
  EXPECT_NE(stops.err.find("stopping: 3 files in a row failed with \"No space left on device\""), std::string::npos)
      << stops.err;
  EXPECT_NE(stops.err.find("p009.bmp: not done"), std::string::npos) << stops.err;
  EXPECT_NE(stops.err.find("7 not done"), std::string::npos) << stops.err;
  EXPECT_EQ(ReadText(full / "p005.bmp"), old);
  EXPECT_EQ(PillowDecodesAll(full), 3);
}

TEST_F(BatchFaultTest, VanishedOutputFolderFailsTheFilesMeantForIt) {
  const std::vector<std::string> inputs = Inputs(4);
  const fs::path out = dir_ / "out";
  // The hook deletes the output folder between files, so p000 is written and p001 then finds no
  // folder.
  const std::string hook = "LUMASTAMP_TEST_BETWEEN_FILES=rm -rf '" + out.string() + "'";
  const Finished run = Run(StampArgs(out, inputs, {"-j", "1", "--max-failures", "2"}), {hook});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("p001.bmp: cannot create a temporary file beside it: No such file or directory"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("stopping: 2 files in a row failed with \"No such file or directory\""), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("p003.bmp: not done"), std::string::npos) << run.err;
  // The program must not recreate the output folder it lost.
  EXPECT_FALSE(fs::exists(out)) << "the folder was made again";
}

// ------------------------------------------------------------ inputs and memory

TEST_F(BatchFaultTest, SpecialFilesAreRefusedWithoutWaiting) {
  // Opening a FIFO for reading blocks until a writer appears, so the 20-second limit below catches
  // a run that opens it instead of refusing it.
  const fs::path fifo = dir_ / "in/pipe.bmp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Named as pictures, as a link planted among them would be.
  fs::create_symlink("/dev/zero", dir_ / "in/zero.bmp");
  // Links to special files are named as pictures, so the extension alone does not stop them.
  fs::create_symlink("/proc/self/mem", dir_ / "in/mem.jpg");
  const std::vector<std::string> specials = {fifo.string(), (dir_ / "in/zero.bmp").string(),
                                             (dir_ / "in/mem.jpg").string()};
  Child child(dir_, StampArgs(dir_ / "out", specials, {}));
  const std::optional<Finished> run = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(run) << "a special file was waited on";
  EXPECT_EQ(run->status, 1);
  for (const char* reason : {"pipe.bmp: cannot open: is a FIFO", "zero.bmp: cannot open: is a device",
                             "mem.jpg: cannot open: is a system file"})
    EXPECT_NE(run->err.find(reason), std::string::npos) << reason << "\n" << run->err;

  // The convert command must refuse the FIFO in the same way.
  const Finished convert = Run({"convert", fifo.string(), (dir_ / "out.png").string()});
  EXPECT_EQ(convert.status, 1);
  EXPECT_NE(convert.err.find("is a FIFO"), std::string::npos) << convert.err;
}

TEST_F(BatchFaultTest, FileAboveTheMemoryLimitFailsNamingIt) {
  // 64 bytes claiming 16000 x 16000 pixels at 8 bits, run-length coded.
  const unsigned char sparse[64] = {
      'B', 'M', 64, 0, 0, 0, 0, 0, 0, 0, 58, 0, 0, 0, 40, 0, 0, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3E, 0, 0, 1, 0, 8, 0,
      1, 0, 0, 0, 6, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0,
      0, 2, 255, 255, 0, 1};
  const fs::path hostile = dir_ / "in/huge.bmp";
  WriteText(hostile, std::string(reinterpret_cast<const char*>(sparse), sizeof sparse));
  std::vector<std::string> inputs = Inputs(1);
  inputs.push_back(hostile.string());
  const Finished run = Run(StampArgs(dir_ / "out", inputs, {"--max-memory", "300M"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("huge.bmp: needs about 1.4 GiB of memory, more than the 300 MiB of --max-memory"),
            std::string::npos)
      << run.err;
  // The valid picture is still stamped although the one above the limit fails.
  EXPECT_TRUE(fs::exists(dir_ / "out/p000.bmp"));
  EXPECT_FALSE(fs::exists(dir_ / "out/huge.bmp"));
}

// ------------------------------------------------------------ the rules behind them

TEST(BatchRules, ByteSizes) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"512M", 512ull << 20}, {"2g", 2ull << 30}, {"1000", 1000}, {"64K", 64 << 10}, {"3T", 3ull << 40},
      {"100B", 100},          {"0", std::nullopt}, {"", std::nullopt}, {"12X", std::nullopt}, {"-5M", std::nullopt},
      {"1.5G", std::nullopt}, {"99999999999999999999", std::nullopt}, {"20000000000T", std::nullopt},
  };
  // Suffixes are binary multiples in either case. Zero, empty text, an unknown suffix, a sign, a
  // fraction and values beyond 64 bits all give no size.
  for (const auto& c : cases) EXPECT_EQ(ParseByteSize(c.text), c.bytes) << c.text;
}

TEST(BatchRules, DefaultLimitIsHalfOfTheTighterOfMachineAndCgroup) {
  const std::string meminfo = "MemTotal:       24683572 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n";
  // With no cgroup limit the result is half of MemAvailable: 8000000 kB x 1024 / 2 = 4096000000
  // bytes, and "max" counts as no limit.
  EXPECT_EQ(MemoryLimitFrom(meminfo, "", 0), 8000000ull * 1024 / 2);
  EXPECT_EQ(MemoryLimitFrom(meminfo, "max\n", 0), 8000000ull * 1024 / 2);
  // Under a 1 GiB cgroup with 256 MiB in use, half the headroom is (1073741824 - 268435456) / 2 =
  // 402653184. When usage exceeds the limit the result is 0.
  EXPECT_EQ(MemoryLimitFrom(meminfo, "1073741824\n", 268435456), (1073741824ull - 268435456) / 2);
  EXPECT_EQ(MemoryLimitFrom(meminfo, "1073741824\n", 2000000000), 0u);
  // Without meminfo, the cgroup limit alone sets the result: 1073741824 / 2 = 536870912.
  EXPECT_EQ(MemoryLimitFrom("", "1073741824\n", 0), 1073741824ull / 2);
}

// Builds a file outcome that has either succeeded or failed with the given error text.
FileOutcome Outcome(bool ok, const std::string& output, const std::string& error) {
  FileOutcome outcome;
  outcome.output = output;
  if (ok) outcome.Succeed();
  else outcome.Fail(error);
  return outcome;
}

// Only consecutive write failures with the same cause count. A source error is ignored, and a
// success resets the run. In the second streak, a.jpg counts 1 and b.jpg resets it; c.jpg starts
// an EIO run; d.jpg starts a new "no space" run at 1, and e.jpg reaches 2 and stops the batch.
TEST(BatchRules, OnlyARunOfOneWriteCauseStopsTheBatch) {
  const std::string full = std::strerror(ENOSPC);
  FailureStreak streak(3);
  EXPECT_FALSE(streak.Record(Outcome(false, "a.jpg", "a.jpg: write error: " + full)));
  EXPECT_FALSE(streak.Record(Outcome(false, "b.jpg", "b.jpg: write error: " + full)));
  // A damaged source says nothing about the disk: it neither counts nor breaks the run.
  EXPECT_FALSE(streak.Record(Outcome(false, "c.jpg", "in/c.jpg: JPEG: file ends early")));
  EXPECT_TRUE(streak.Record(Outcome(false, "d.jpg", "d.jpg: write error: " + full)));
  EXPECT_EQ(streak.Cause(), full);

  FailureStreak broken(2);
  EXPECT_FALSE(broken.Record(Outcome(false, "a.jpg", "a.jpg: write error: " + full)));
  EXPECT_FALSE(broken.Record(Outcome(true, "b.jpg", "")));
  EXPECT_FALSE(broken.Record(Outcome(false, "c.jpg", "c.jpg: write error: " + std::string(std::strerror(EIO)))));
  EXPECT_FALSE(broken.Record(Outcome(false, "d.jpg", "d.jpg: write error: " + full)));
  EXPECT_TRUE(broken.Record(Outcome(false, "e.jpg", "e.jpg: write error: " + full)));

  // A limit of 0 never reports a stop, however many failures there are.
  FailureStreak never(0);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(never.Record(Outcome(false, "a.jpg", "a.jpg: write error: " + full)));
}

}  // namespace
}  // namespace lumastamp::app
