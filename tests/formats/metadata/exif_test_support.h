// Shared pieces of the EXIF tests: files, exiftool as the independent
// reader, and hand-made APP1 payloads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "image/io_params.h"
#include "support/test_files.h"

namespace lumastamp::formats::metadata::testing {

using Bytes = std::vector<std::uint8_t>;

using test_support::CorpusPath;
std::string TempPath(const std::string& name);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes);
using test_support::RunCommand;
// No corpus TIFF has EXIF directories: exiftool copies a camera's (Canon
// 40D, with GPS) into a plain RGB TIFF at `path`. False when it failed.
bool MakeCameraTiff(const std::string& path);

// The tags below as exiftool reads them (-n: numbers unconverted), by tag
// name; "-" for a tag the file does not have.
std::map<std::string, std::string> ExiftoolValues(const std::string& path);
// Tag names (group:name) the comparisons go through, each with the record's
// reading of the same field in exiftool's -n notation.
struct ComparedTag {
  const char* exiftoolTag;
  std::string (*ours)(const image::IOParams&);
};
const std::vector<ComparedTag>& ComparedTags();
// exiftool's value and ours are the same text, or the same number within
// 1e-6 relative (lists of numbers element by element).
bool SameValue(const std::string& theirs, const std::string& ours);

// A little-endian TIFF structure of directories written by hand, inside an
// APP1 payload ("Exif", 0, 0, then the TIFF). Offsets in entries count from
// the TIFF's start.
class PayloadBuilder {
 public:
  PayloadBuilder();
  // Appends raw bytes at the end, returning their TIFF offset.
  std::uint32_t Append(std::span<const std::uint8_t> bytes);
  // Appends a directory of (tag, type, count, value field) entries and the
  // next offset; returns its TIFF offset.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  std::uint32_t AppendDirectory(const std::vector<Entry>& entries, std::uint32_t next = 0);
  void SetFirstDirectory(std::uint32_t offset);
  std::uint32_t Size() const { return std::uint32_t(bytes_.size() - 6); }
  const Bytes& Payload() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace lumastamp::formats::metadata::testing
