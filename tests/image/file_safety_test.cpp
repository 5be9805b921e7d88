// Files the program opens and replaces, as the system sees them: special
// files refused without waiting on them, saves through links, the old
// file's attributes kept, and temporary files of dead processes swept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/pending_file.h"
#include "image/stream.h"

namespace lumastamp::image {
namespace {

namespace fs = std::filesystem;

// Streams the whole file into a string as raw bytes. A path that cannot be opened gives an empty
// string rather than an exception, so the caller's expectation reports the difference.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary ofstream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes are on disk before the next line runs. An existing file is truncated first.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Saves `text` to `target` as every picture save does; "" or why not.
std::string Save(const std::string& target, const std::string& text) {
  PendingFile file(target);
  // A null stream means the temporary file could not be made, so the saved error number becomes
  // the message. Callers then only need to compare the result with "".
  if (file.Stream() == nullptr) return std::strerror(file.CreateError());
  file.Stream()->WriteAll(text.data(), text.size());
  // Keep's message is passed on unchanged, so an empty result means the replacement took place.
  return file.Keep();
}

// Names in a folder other than the expected ones: what a save left behind.
std::vector<std::string> Leftovers(const fs::path& folder, const std::set<std::string>& expected) {
  // Only the folder's own entries are listed, not those of subfolders. The iteration order is
  // unspecified, so callers check the count or emptiness, never the order.
  std::vector<std::string> extra;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (!expected.contains(entry.path().filename().string())) extra.push_back(entry.path().filename().string());
  return extra;
}

class FileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call the pattern holds the name
    // of the folder it created. Each test therefore gets a fresh, empty folder.
    std::string pattern = (fs::temp_directory_path() / "lumastamp-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a folder that is already gone, or that cannot be removed, from
    // throwing during teardown.
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// ------------------------------------------------------------ special files

struct SpecialFile {
  // Either a plain name that Make creates inside the test folder, or an absolute system path that
  // is used as it stands.
  const char* name;
  const char* reason;  // part of the refusal
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const SpecialFile& c, std::ostream* os) { *os << c.name; }

class SpecialFileTest : public FileSafetyTest, public ::testing::WithParamInterface<SpecialFile> {
 protected:
  // The path for the case, made when it is not a system file.
  std::string Make(const std::string& name) {
    // Absolute names are existing system files: nothing is created for them and nothing is removed
    // afterwards.
    if (name.front() == '/') return name;
    const std::string path = (dir_ / name).string();
    if (name == "fifo") {
      // No process opens the FIFO for writing, so a plain blocking open for reading would wait
      // forever.
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (name == "socket") {
      // The descriptor is kept in socket_ so that TearDown closes it. bind is what creates the
      // socket file at the path.
      socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The value-initialised address keeps its last byte zero, and copying at most size - 1 bytes
      // keeps that terminator.
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    if (name == "folder") fs::create_directory(path);
    return path;
  }
  void TearDown() override {
    // socket_ stays -1 unless the socket case ran, so other cases close nothing.
    if (socket_ >= 0) close(socket_);
    // The base teardown runs last, so the folder is removed only after the socket is closed.
    FileSafetyTest::TearDown();
  }
  int socket_ = -1;
};

// A FIFO with no writer would block an ordinary open for good, /dev/zero
// and /proc/self/mem never end or fault on reading: each is refused before
// a byte is read, at once.
TEST_P(SpecialFileTest, RefusedAtOnceWithTheReason) {
  const std::string path = Make(GetParam().name);
  // Only OpenRead is timed. The 100 ms bound is what shows that the FIFO was not opened in a
  // blocking way.
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  const std::unique_ptr<FileStream> stream = FileStream::OpenRead(path, &reason);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stream, nullptr);
  // The reason only needs to contain the case's word, for example "FIFO" or "/proc", somewhere in
  // its text.
  EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialFileTest,
                         ::testing::Values(SpecialFile{"fifo", "FIFO"}, SpecialFile{"socket", "socket"},
                                           SpecialFile{"folder", "directory"},
                                           SpecialFile{"/dev/zero", "device"},
                                           SpecialFile{"/proc/self/mem", "/proc"},
                                           SpecialFile{"/proc/self/status", "/proc"},
                                           SpecialFile{"/sys/kernel/mm/transparent_hugepage/enabled", "/sys"}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in test names, so
                           // every other character becomes '_'. For example, "/proc/self/mem"
                           // becomes "_proc_self_mem".
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(FileSafetyTest, RegularFileStillReads) {
  WriteText(dir_ / "plain", "bytes");
  std::string reason;
  const std::unique_ptr<FileStream> stream = FileStream::OpenRead((dir_ / "plain").string(), &reason);
  ASSERT_NE(stream, nullptr) << reason;
  char text[5];
  // Exactly the five bytes written are asked for, so a reader that refuses regular files, or
  // returns short, fails here.
  EXPECT_TRUE(stream->ReadExact(text, sizeof text));
  EXPECT_EQ(std::string(text, 5), "bytes");
}

// ------------------------------------------------------------ links

TEST_F(FileSafetyTest, SaveThroughLinksWritesTheFileTheyLeadTo) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "links");
  WriteText(dir_ / "real/picture.bmp", "old");
  // A chain: an absolute link to a relative one.
  fs::create_symlink("../real/picture.bmp", dir_ / "links/relative.bmp");
  // The absolute link leads to the relative one. That link is resolved from the links folder, so
  // the chain has to be followed twice to reach real/picture.bmp.
  fs::create_symlink(dir_ / "links/relative.bmp", dir_ / "links/absolute.bmp");

  PendingFile file((dir_ / "links/absolute.bmp").string());
  ASSERT_NE(file.Stream(), nullptr);
  // Between writing and Keep, the temporary file has to exist in the real file's folder and
  // nowhere next to the links.
  file.Stream()->WriteAll("new", 3);
  // Written beside the real file, where the rename cannot cross devices.
  EXPECT_EQ(Leftovers(dir_ / "real", {"picture.bmp"}).size(), 1u);
  EXPECT_TRUE(Leftovers(dir_ / "links", {"relative.bmp", "absolute.bmp"}).empty());
  EXPECT_EQ(file.Keep(), "");

  EXPECT_EQ(ReadText(dir_ / "real/picture.bmp"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "links/absolute.bmp"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "links/relative.bmp"));
  // The save must replace the file the links lead to, not the links themselves, so their targets
  // still read exactly as they were created.
  EXPECT_EQ(fs::read_symlink(dir_ / "links/relative.bmp"), "../real/picture.bmp");
  EXPECT_TRUE(Leftovers(dir_ / "real", {"picture.bmp"}).empty());
}

TEST_F(FileSafetyTest, DanglingLinkGetsItsFileMade) {
  // The link's target, made.bmp, does not exist yet. The save is expected to create it in the
  // folder while leaving the link in place.
  fs::create_symlink("made.bmp", dir_ / "link.bmp");
  EXPECT_EQ(Save((dir_ / "link.bmp").string(), "new"), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.bmp"));
  EXPECT_EQ(ReadText(dir_ / "made.bmp"), "new");
}

TEST_F(FileSafetyTest, LinkLoopIsReplacedAsAName) {
  // Two links that point at each other never resolve, so the save has to replace a.bmp itself,
  // which then becomes a regular file.
  fs::create_symlink("b.bmp", dir_ / "a.bmp");
  fs::create_symlink("a.bmp", dir_ / "b.bmp");
  EXPECT_EQ(Save((dir_ / "a.bmp").string(), "new"), "");
  EXPECT_EQ(ReadText(dir_ / "a.bmp"), "new");
  EXPECT_FALSE(fs::is_symlink(dir_ / "a.bmp"));
}

// The rename that keeps a save whole gives the name a new file: other names
// of the old one keep the old bytes.
TEST_F(FileSafetyTest, HardLinkIsSplit) {
  WriteText(dir_ / "one.bmp", "old");
  fs::create_hard_link(dir_ / "one.bmp", dir_ / "two.bmp");
  EXPECT_EQ(Save((dir_ / "one.bmp").string(), "new"), "");
  EXPECT_EQ(ReadText(dir_ / "one.bmp"), "new");
  EXPECT_EQ(ReadText(dir_ / "two.bmp"), "old");
  // one.bmp now names a new file, so two.bmp is the only name left for the old one and its link
  // count drops back to 1.
  EXPECT_EQ(fs::hard_link_count(dir_ / "two.bmp"), 1u);
}

// ------------------------------------------------------------ attributes

class AttributeTest : public FileSafetyTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(AttributeTest, ReplacementKeepsOwnerModeAndExtendedAttributes) {
  const fs::path target = dir_ / "picture.bmp";
  WriteText(target, "old");
  // Only root can hand the file to arbitrary user and group ids, so the ownership part of the test
  // runs only as root.
  const bool root = geteuid() == 0;
  // Another owner first: changing it clears the set-ID bits, which must come back.
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(chmod(target.c_str(), GetParam()), 0);
  const std::string value = "Studio X, licence 17";
  if (setxattr(target.c_str(), "user.lumastamp.rights", value.data(), value.size(), 0) != 0)
    GTEST_SKIP() << "the temporary folder takes no extended attributes: " << std::strerror(errno);

  EXPECT_EQ(Save(target.string(), "new"), "");
  EXPECT_EQ(ReadText(target), "new");
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // Masking with 07777 keeps the set-ID and sticky bits, so the set-group-ID bit in 02755 is
  // checked as well.
  EXPECT_EQ(info.st_mode & 07777, GetParam());
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
  }
  char read[64] = {};
  const ssize_t length = getxattr(target.c_str(), "user.lumastamp.rights", read, sizeof read);
  // getxattr returns -1 on failure. Clamping that to 0 turns a failure into a readable mismatch
  // with an empty string instead of constructing a string with an invalid length.
  EXPECT_EQ(std::string(read, std::size_t(std::max<ssize_t>(length, 0))), value);
}

// Covers two ordinary modes and one with the set-group-ID bit set.
INSTANTIATE_TEST_SUITE_P(Modes, AttributeTest, ::testing::Values(mode_t(0640), mode_t(0600), mode_t(02755)));

TEST_F(FileSafetyTest, NewFileHasNoBorrowedAttributes) {
  // The umask can only be read by setting it, so the old value is put straight back.
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(Save((dir_ / "fresh.bmp").string(), "new"), "");
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "fresh.bmp").c_str(), &info), 0);
  // A new file gets 0666 minus the umask and nothing taken from elsewhere. For example, a umask of
  // 022 gives 0644.
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
}

// ------------------------------------------------------------ stale files

// A process id that no process has now: a child that has ended and been
// waited for.
pid_t EndedProcess() {
  // The child is reaped before its id is returned, so no live process holds that id unless the
  // system reuses it.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(FileSafetyTest, StaleTemporaryFilesOfEndedProcessesAreRemoved) {
  const pid_t ended = EndedProcess();
  // The second child sleeps in pause until the test kills it, so its id belongs to a live process
  // while the sweep runs.
  const pid_t alive = fork();
  if (alive == 0) {
    pause();
    _exit(0);
  }
  // Both names carry a process id and a random-looking suffix. The dead one has an ended owner,
  // the live one a running owner.
  const std::string deadName = ".a.bmp." + std::to_string(ended) + "-0123456789abcdef.tmp";
  const std::string liveName = ".b.bmp." + std::to_string(alive) + "-0123456789abcdef.tmp";
  const std::string otherName = ".c.bmp.notours.tmp";
  for (const std::string& name : {deadName, liveName, otherName, std::string("c.bmp")}) WriteText(dir_ / name, "x");
  // Taken before the recent file is written. The 20 ms sleep keeps that file's time after runStart
  // even where file times are coarse.
  const auto runStart = std::chrono::system_clock::now();
  const std::string recentName = ".d.bmp." + std::to_string(ended) + "-fedcba9876543210.tmp";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteText(dir_ / recentName, "x");

  // Exactly one file is removed: deadName. The others survive for these reasons: liveName's owner
  // is running, recentName is newer than runStart, otherName and c.bmp do not match the temporary
  // pattern.
  EXPECT_EQ(PendingFile::RemoveStale(dir_.string(), runStart), 1);
  // The live child is killed only after the sweep and then reaped, so it cannot be left behind as
  // a zombie.
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
  EXPECT_FALSE(fs::exists(dir_ / deadName));
  EXPECT_TRUE(fs::exists(dir_ / liveName)) << "its process may still rename it";
  EXPECT_TRUE(fs::exists(dir_ / recentName)) << "written since the run began";
  EXPECT_TRUE(fs::exists(dir_ / otherName));
  EXPECT_TRUE(fs::exists(dir_ / "c.bmp"));
}

TEST_F(FileSafetyTest, AbandonedFilesAreRemovedAndNoMoreAreMade) {
  // In a child: the refusal afterwards is for the whole process.
  const pid_t child = fork();
  // The child reports through its exit status. _exit skips destructors, so it is AbandonAll, not
  // the objects going out of scope, that has to have removed the files.
  if (child == 0) {
    PendingFile open((dir_ / "a.bmp").string());
    open.Stream()->WriteAll("partial", 7);
    // Flushing makes the partial bytes reach the temporary file before AbandonAll runs.
    open.Stream()->Flush();
    PendingFile::AbandonAll();
    // With an empty expected set, any entry at all counts: neither a temporary file nor a.bmp may
    // exist.
    const bool gone = Leftovers(dir_, {}).empty();
    PendingFile later((dir_ / "b.bmp").string());
    _exit(gone && later.Stream() == nullptr && Leftovers(dir_, {}).empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent checks the folder again after the child has exited, independently of the child's
  // own report.
  EXPECT_TRUE(Leftovers(dir_, {}).empty());
}

}  // namespace
}  // namespace lumastamp::image
