// The settings file: an INI file of sections and keys whose texts are
// stored in the GBK code page. Reads give UTF-8, writes take UTF-8.
//
// GBK cannot hold every text (Hebrew, emoji, most accented Latin), and a
// notice must never come back with '?' in it. A text GBK cannot hold is
// still written to its key in GBK, as well as it goes, for older copies of
// the program, and in full as UTF-8 under the key's name with ".utf8"
// added; reads take that copy while it still matches the GBK key (an older
// copy that rewrote the key leaves it stale). A section whose "Encoding"
// key says "UTF-8" keeps all its texts in UTF-8.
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
  void RemoveKey(const std::string& section, const std::string& key);
  // Marks the section as UTF-8 (see above); texts written before the mark
  // are rewritten by the caller.
  void MarkSectionUtf8(const std::string& section);

  // Writes the file; false with LastError "Unable to write to <path>".
  bool Save();
  // Writes to `path`, creating its folder: into a temporary file beside it,
  // flushed to disk and renamed over it, so a failed write never leaves a
  // half-written file in place of the old one.
  bool SaveAs(const std::string& path);
  const std::string& LastError() const { return lastError_; }

 private:
  struct Line {
    std::string raw;  // bytes as stored, without the line end
  };
  std::optional<std::size_t> FindKey(const std::string& section, const std::string& key,
                                     std::size_t* sectionEnd) const;
  std::optional<std::string> RawValue(const std::string& section, const std::string& key) const;
  void WriteRaw(const std::string& section, const std::string& key, const std::string& bytes);
  bool SectionIsUtf8(const std::string& section) const;

  std::string path_;
  std::vector<Line> lines_;
  std::string lastError_;
};

// The settings file beside the executable: its name with the extension
// replaced by ".ini".
std::string DefaultSettingsPath();

}  // namespace lumastamp::platform
