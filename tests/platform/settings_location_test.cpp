/*
 * Tests the rule that picks where settings are read from and written to. A fixture builds a
 * program folder, a config home and two system folders under a temporary directory; each test then
 * creates ini files there step by step and calls LocateSettings after each step. The last test
 * sets the XDG variables, checks the places CurrentSettingsPlaces derives from them, and then
 * restores the environment.
 */
#include "platform/settings_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumastamp::platform {
namespace {

namespace fs = std::filesystem;

// A program folder, a user's config home and two system folders.
class SettingsRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name gives each test process its own tree.
    // besideProgramWritable starts true, so the file beside the program takes writes unless a test
    // clears the flag.
    root_ = fs::temp_directory_path() / ("lumastamp-settings-rule-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin");
    places_.besideProgram = Path("bin/lumastamp.ini");
    places_.besideProgramWritable = true;
    places_.configHome = Path("home/.config");
    // Order matters here: xdg-first is searched before etc/xdg, as EachPlaceInItsTurn checks.
    places_.configDirs = {Path("xdg-first"), Path("etc/xdg")};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  // Parent folders are made first because the ofstream would not create them. The tests rely only
  // on the file existing, not on its content.
  void Create(const std::string& relative) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    std::ofstream(Path(relative)) << "[Copyright Form]\n";
  }

  fs::path root_;
  SettingsPlaces places_;
};

TEST_F(SettingsRule, EachPlaceInItsTurn) {
  // The user's file is configHome followed by lumastamp/lumastamp.ini.
  const std::string user = Path("home/.config/lumastamp/lumastamp.ini");
  // Nothing yet: the user's file, read (as empty) and written.
  EXPECT_EQ(LocateSettings(places_).readPath, user);
  EXPECT_EQ(LocateSettings(places_).writePath, user);

  // The system's defaults, the first folder of the list that has them.
  Create("etc/xdg/lumastamp/lumastamp.ini");
  EXPECT_EQ(LocateSettings(places_).readPath, Path("etc/xdg/lumastamp/lumastamp.ini"));
  EXPECT_EQ(LocateSettings(places_).writePath, user) << "the system's file is never written";
  Create("xdg-first/lumastamp/lumastamp.ini");
  EXPECT_EQ(LocateSettings(places_).readPath, Path("xdg-first/lumastamp/lumastamp.ini"));

  // Once the user has a file, it replaces the defaults.
  Create("home/.config/lumastamp/lumastamp.ini");
  EXPECT_EQ(LocateSettings(places_).readPath, user);

  // A file beside the program wins over everything while it exists.
  Create("bin/lumastamp.ini");
  EXPECT_EQ(LocateSettings(places_).readPath, places_.besideProgram);
  EXPECT_EQ(LocateSettings(places_).writePath, places_.besideProgram);
}

TEST_F(SettingsRule, ReadOnlyFileBesideTheProgramSeedsTheUsersFile) {
  Create("bin/lumastamp.ini");
  // A read-only file beside the program is still read, but writes go to the user's file; once that
  // file exists it takes over reading too.
  places_.besideProgramWritable = false;
  const std::string user = Path("home/.config/lumastamp/lumastamp.ini");
  SettingsLocation location = LocateSettings(places_);
  EXPECT_EQ(location.readPath, places_.besideProgram);
  EXPECT_EQ(location.writePath, user);
  // After the first write the user's copy is what both sides read.
  Create("home/.config/lumastamp/lumastamp.ini");
  location = LocateSettings(places_);
  EXPECT_EQ(location.readPath, user);
  EXPECT_EQ(location.writePath, user);
}

TEST_F(SettingsRule, WithoutAHomeTheFileBesideTheProgramIsAllThereIs) {
  // Without a config home there is no user file, so writes fall back to the path beside the
  // program even before that file exists, while reads still find the system defaults.
  places_.configHome.clear();
  EXPECT_EQ(LocateSettings(places_).writePath, places_.besideProgram);
  Create("etc/xdg/lumastamp/lumastamp.ini");
  EXPECT_EQ(LocateSettings(places_).readPath, Path("etc/xdg/lumastamp/lumastamp.ini"));
}

TEST(SettingsPlacesOfTheProcess, XdgVariablesAndTheirDefaults) {
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    // The flag records whether the variable was set at all, so an unset variable is unset again at
    // the end rather than set to an empty value.
    return std::pair<std::string, bool>(value ? value : "", value != nullptr);
  };
  const auto configHome = keep("XDG_CONFIG_HOME"), configDirs = keep("XDG_CONFIG_DIRS"), home = keep("HOME");

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  // The relative entry is dropped: only absolute folders reach configDirs.
  setenv("XDG_CONFIG_DIRS", "/opt/xdg:relative/ignored:/etc/xdg", 1);
  SettingsPlaces places = CurrentSettingsPlaces();
  EXPECT_EQ(places.configHome, "/elsewhere/config");
  EXPECT_EQ(places.configDirs, (std::vector<std::string>{"/opt/xdg", "/etc/xdg"}));

  // A relative XDG_CONFIG_HOME is rejected in favour of HOME plus .config, and an unset
  // XDG_CONFIG_DIRS defaults to /etc/xdg.
  setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  unsetenv("XDG_CONFIG_DIRS");
  places = CurrentSettingsPlaces();
  EXPECT_EQ(places.configHome, "/home/someone/.config");
  EXPECT_EQ(places.configDirs, std::vector<std::string>{"/etc/xdg"});
  // The expected file name follows the name of the test binary.
  EXPECT_EQ(fs::path(places.besideProgram).filename(), "platform_tests.ini");

  for (const auto& [name, saved] : {std::pair{"XDG_CONFIG_HOME", configHome}, std::pair{"XDG_CONFIG_DIRS", configDirs},
                                    std::pair{"HOME", home}})
    saved.second ? setenv(name, saved.first.c_str(), 1) : unsetenv(name);
}

}  // namespace
}  // namespace lumastamp::platform
