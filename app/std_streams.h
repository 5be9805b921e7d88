// "-" on the command line: a picture read from standard input, or written
// to standard output. The stamp works on files, so standard input is saved
// to a private folder first and a result written there is copied out.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace lumastamp::app {

inline constexpr const char* kStandardStream = "-";

// Everything left on `in`, in binary.
std::vector<std::uint8_t> ReadAll(std::istream& in);

// The extension (without the dot) of the format the bytes hold by their
// content, or "" when no reader knows them.
std::string ExtensionByContent(const std::vector<std::uint8_t>& bytes);

// A private temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();  // throws std::runtime_error when none can be made
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to the file `path`; false when it cannot.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Copies the file at `path` to `out`; false when it cannot be read.
bool CopyFileTo(const std::string& path, std::ostream& out);

// Paths listed one a line, or NUL-separated; empty entries are skipped.
std::vector<std::string> SplitFileList(const std::string& text, bool nullSeparated);

}  // namespace lumastamp::app
