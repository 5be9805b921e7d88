#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumastamp::platform {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumastamp-ini-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Bytes(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// What reaches the disk for texts GBK can and cannot hold, and what a
// fresh read gives back.
TEST_F(IniFileTest, TextsGbkCannotHoldAreKeptWholeBesideTheGbkKey) {
  const struct {
    const char* name;
    std::string text;      // UTF-8
    std::string stored;    // the file's bytes after the write
  } cases[] = {
      {"chinese and sign", "\u7248\u6743 \u00A9 2010", "[Copyright Form]\r\nCopyright=\xB0\xE6\xC8\xA8 \xA9 2010\r\n"},
      {"hebrew", "\u00A9 \u05E9\u05DC\u05D5\u05DD",
       "[Copyright Form]\r\nCopyright=\xA9 ????\r\nCopyright.utf8=\u00A9 \u05E9\u05DC\u05D5\u05DD\r\n"},
      {"emoji", "\U0001F4F7 Studio", "[Copyright Form]\r\nCopyright=? Studio\r\nCopyright.utf8=\U0001F4F7 Studio\r\n"},
      {"vietnamese", "Ng\u1ECDc", "[Copyright Form]\r\nCopyright=Ng?c\r\nCopyright.utf8=Ng\u1ECDc\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove(Path("a.ini"));
    IniFile ini(Path("a.ini"));
    ini.WriteText("Copyright Form", "Copyright", c.text);
    ASSERT_TRUE(ini.Save()) << ini.LastError();
    EXPECT_EQ(Bytes(Path("a.ini")), c.stored) << c.name;
    EXPECT_EQ(IniFile(Path("a.ini")).ReadText("Copyright Form", "Copyright"), c.text) << c.name;
  }
}

TEST_F(IniFileTest, TheUtf8CopyFollowsTheGbkKey) {
  IniFile ini(Path("a.ini"));
  ini.WriteText("Copyright Form", "Copyright", "\u05E9\u05DC\u05D5\u05DD");
  // Back to a text GBK holds: the copy goes, or it would shadow the key.
  ini.WriteText("Copyright Form", "Copyright", "Orvanta");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(Bytes(Path("a.ini")), "[Copyright Form]\r\nCopyright=Orvanta\r\n");

  // An older copy of the program rewrote the key and left the copy behind:
  // the key it wrote is what the user last saw.
  std::ofstream(Path("b.ini"), std::ios::binary) << "[Copyright Form]\r\nCopyright=New\r\n"
                                                    "Copyright.utf8=\u05E9\u05DC\u05D5\u05DD\r\n";
  EXPECT_EQ(IniFile(Path("b.ini")).ReadText("Copyright Form", "Copyright"), "New");
  // A copy that is not UTF-8 at all is ignored.
  std::ofstream(Path("c.ini"), std::ios::binary) << "[Copyright Form]\r\nCopyright=?\r\nCopyright.utf8=\xFF\r\n";
  EXPECT_EQ(IniFile(Path("c.ini")).ReadText("Copyright Form", "Copyright"), "?");
}

TEST_F(IniFileTest, SectionsMarkedUtf8KeepTheirBytes) {
  IniFile ini(Path("a.ini"));
  ini.WriteText("Copyright Form", "Copyright", "\u7248\u6743");
  ini.MarkSectionUtf8("Stamp Preset web");
  ini.WriteText("Stamp Preset web", "text", "\u7248\u6743 \u05E9\u05DC\u05D5\u05DD");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(Bytes(Path("a.ini")),
            "[Copyright Form]\r\nCopyright=\xB0\xE6\xC8\xA8\r\n"
            "[Stamp Preset web]\r\nEncoding=UTF-8\r\ntext=\u7248\u6743 \u05E9\u05DC\u05D5\u05DD\r\n");
  const IniFile again(Path("a.ini"));
  EXPECT_EQ(again.ReadText("Stamp Preset web", "text"), "\u7248\u6743 \u05E9\u05DC\u05D5\u05DD");
  EXPECT_EQ(again.ReadText("Copyright Form", "Copyright"), "\u7248\u6743");
}

TEST_F(IniFileTest, SaveAsMakesTheFolderAndReplacesTheFileWhole) {
  std::ofstream(Path("read.ini"), std::ios::binary) << "[Other]\r\nKeep=1\r\n";
  IniFile ini(Path("read.ini"));
  ini.WriteInteger("Copyright Form", "Left", 3);
  const std::string target = (dir_ / "new" / "folder" / "lumastamp.ini").string();
  ASSERT_TRUE(ini.SaveAs(target)) << ini.LastError();
  EXPECT_EQ(Bytes(target), "[Other]\r\nKeep=1\r\n[Copyright Form]\r\nLeft=3\r\n");
  EXPECT_EQ(Bytes(Path("read.ini")), "[Other]\r\nKeep=1\r\n") << "the file read from stays as it was";
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(target).parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  // A replaced file keeps its permissions.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(ini.SaveAs(target));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A folder that cannot be made: the error names the file.
  std::ofstream(Path("plain")) << "x";
  const std::string blocked = (dir_ / "plain" / "lumastamp.ini").string();
  EXPECT_FALSE(ini.SaveAs(blocked));
  EXPECT_EQ(ini.LastError(), "Unable to write to " + blocked);
}

}  // namespace
}  // namespace lumastamp::platform
