#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/stamp_command.h"
#include "app/stamp_presets.h"
#include "platform/gbk_text.h"
#include "platform/ini_file.h"

namespace lumastamp {
namespace {

namespace fs = std::filesystem;

// "版权所有" in GBK.
constexpr char kRightsGbk[] = "\xB0\xE6\xC8\xA8\xCB\xF9\xD3\xD0";
// The same text as kRightsGbk, written as UTF-8, so each case can set the two spellings side by
// side.
constexpr char kRightsUtf8[] = "\u7248\u6743\u6240\u6709";

TEST(GbkText, LoneA9IsTheCopyrightSign) {
  const struct {
    std::string gbk, utf8;
  } cases[] = {
      {std::string(kRightsGbk) + " \xA9 2010", std::string(kRightsUtf8) + " \u00A9 2010"},
      {"\xA9", "\u00A9"},             // at the end
      {"\xA9" "2010", "\u00A9" "2010"},  // digits are no trail bytes
      {"a\xFF" "b", "a\uFFFD" "b"},    // never a lead byte
      {"\xB0", "\uFFFD"},             // a lead byte cut off
  };
  // The GBK input is streamed into the failure message so a failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(platform::GbkToUtf8(c.gbk), c.utf8) << c.gbk;
}

TEST(GbkText, EncodingKeepsTheStoredBytes) {
  const std::string stored = std::string(kRightsGbk) + " \xA9 2010 Orvanta";
  EXPECT_EQ(platform::Utf8ToGbk(platform::GbkToUtf8(stored)), stored);
  // A character GBK has no code for becomes a single '?', and the text after it is kept.
  EXPECT_EQ(platform::Utf8ToGbk("\U0001F600A"), "?A");  // no GBK code
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests in one process run one after
    // another, so they can share the name.
    path_ = fs::temp_directory_path() / ("lumastamp_settings_" + std::to_string(::getpid()) + ".ini");
  }
  void TearDown() override { fs::remove(path_); }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  fs::path path_;
};

TEST_F(SettingsFile, StampTextComesFromTheSettingsFile) {
  Write("[Other]\r\nCopyright=no\r\n[copyright form]\r\nLeft=12\r\nCopyright=" + std::string(kRightsGbk) +
        " \xA9 2010\r\n");
  EXPECT_EQ(app::DefaultStampText(path_.string()), std::string(kRightsUtf8) + " \u00A9 2010");
  Write("[Copyright Form]\r\nCopyright=\r\n");
  // An empty value comes back as an empty string, the same as a missing file does.
  EXPECT_EQ(app::DefaultStampText(path_.string()), "") << "empty: the mode's fallback text";
  fs::remove(path_);
  EXPECT_EQ(app::DefaultStampText(path_.string()), "");
}

TEST_F(SettingsFile, IntegersAndWritesKeepTheGbkBytes) {
  Write("[Copyright Form]\r\nLeft=12\r\nTop=x\r\n\r\n[Later]\r\nA=1\r\n");
  platform::IniFile ini(path_.string());
  EXPECT_EQ(ini.ReadInteger("Copyright Form", "Left", 0), 12);
  // A value that is not a number (Top=x) and a missing key (Width) both return the caller's
  // default.
  EXPECT_EQ(ini.ReadInteger("Copyright Form", "Top", 7), 7);
  EXPECT_EQ(ini.ReadInteger("Copyright Form", "Width", 640), 640);
  // The text is given in UTF-8 and is stored as GBK, as the expected bytes below show.
  ini.WriteText("Copyright Form", "Copyright", std::string(kRightsUtf8) + " \u00A9 2010");
  ini.WriteInteger("Copyright Form", "Left", 5);
  ASSERT_TRUE(ini.Save()) << ini.LastError();
  std::ifstream in(path_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Left is replaced where it stood and Top=x is untouched. The new key goes at the end of its
  // section, before the blank line, and [Later] keeps its bytes.
  EXPECT_EQ(bytes, "[Copyright Form]\r\nLeft=5\r\nTop=x\r\nCopyright=" + std::string(kRightsGbk) +
                       " \xA9 2010\r\n\r\n[Later]\r\nA=1\r\n");
}

// Presets are UTF-8, so any notice comes back as typed; presets saved in
// GBK by earlier versions still load.
TEST_F(SettingsFile, PresetsKeepEveryCharacterAndOlderGbkPresetsStillLoad) {
  Write("[Copyright Form]\r\nCopyright=" + std::string(kRightsGbk) + "\r\n"
        "[Stamp Preset old]\r\nsaved=1\r\ntext=" + std::string(kRightsGbk) + " \xA9\r\n");
  // The user file sits in a folder that does not exist yet; the save below must still succeed and
  // the load must find it.
  const std::string user = (fs::path(path_).parent_path() / ("lumastamp_user_" + std::to_string(::getpid())) /
                            "lumastamp.ini").string();
  const std::string text = "\u00A9 {year} \u05E9\u05DC\u05D5\u05DD Ng\u1ECDc \U0001F4F7";
  std::string error;
  // The pair names the file to read from and the file to write to. Keys are stored in the order
  // given.
  ASSERT_TRUE(app::SavePreset({path_.string(), user}, "new", {{"text", text}, {"position", "top"}}, error)) << error;

  const auto loaded = app::LoadPreset(user, "new");
  ASSERT_TRUE(loaded.has_value());
  // A loaded preset comes back as "--key=value" arguments, in the order they were saved.
  EXPECT_EQ(*loaded, (std::vector<std::string>{"--text=" + text, "--position=top"}));
  const auto old = app::LoadPreset(user, "old");
  ASSERT_TRUE(old.has_value()) << "the file read from carries over into the one written";
  // The old GBK preset was carried into the written file and now loads as UTF-8.
  EXPECT_EQ(*old, std::vector<std::string>{"--text=" + std::string(kRightsUtf8) + " \u00A9"});
  EXPECT_EQ(app::DefaultStampText(user), kRightsUtf8) << "the window's key stays GBK and readable";
  fs::remove_all(fs::path(user).parent_path());
}

}  // namespace
}  // namespace lumastamp
