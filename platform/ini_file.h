// The settings file: an INI file of sections and keys whose texts are
// stored in the GBK code page. Reads give UTF-8, writes take UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumastamp::platform {

class IniFile {
 public:
  // Reads the file; a missing or unreadable file is an empty one.
  explicit IniFile(std::string path);

  const std::string& Path() const { return path_; }

  // Section and key names compare without regard to ASCII case.
  std::optional<std::string> ReadText(const std::string& section, const std::string& key) const;
  std::string ReadText(const std::string& section, const std::string& key, const std::string& fallback) const;
  // The fallback also stands for a value that is not an integer.
  int ReadInteger(const std::string& section, const std::string& key, int fallback) const;

  void WriteText(const std::string& section, const std::string& key, const std::string& utf8);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  // Writes the file; false with LastError "Unable to write to <path>".
  bool Save();
  const std::string& LastError() const { return lastError_; }

 private:
  struct Line {
    std::string raw;  // bytes as stored, without the line end
  };
  std::optional<std::size_t> FindKey(const std::string& section, const std::string& key,
                                     std::size_t* sectionEnd) const;

  std::string path_;
  std::vector<Line> lines_;
  std::string lastError_;
};

// The settings file beside the executable: its name with the extension
// replaced by ".ini".
std::string DefaultSettingsPath();

}  // namespace lumastamp::platform
