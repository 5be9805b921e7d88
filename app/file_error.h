// Why one file of a command failed: what kind of failure, which file, and
// the reason. The command prints it as "lumastamp: FILE: reason" and
// --json gives the same text, so the two never drift apart.
#pragma once

#include <string>

#include "image/image_io.h"

namespace lumastamp::app {

enum class FailureKind {
  None,
  Read,      // the source could not be read, or not without damage
  Write,     // the output could not be written
  Refused,   // the command would not touch it (existing output, no writer)
  TooSmall,  // the picture has no room for the notice as placed
  Drawing,   // the notice could not be drawn
  Other,     // a runner's reason of no known kind
};

struct FileError {
  FailureKind kind = FailureKind::None;
  std::string file;    // empty when the reason already names it
  std::string reason;

  bool empty() const { return kind == FailureKind::None && reason.empty(); }
  std::string Text() const { return file.empty() ? reason : file + ": " + reason; }
  std::string Line() const { return "lumastamp: " + Text(); }
};

// The I/O frame's last error as a record: its message already starts with
// the file's name, which becomes the record's file; `fallback` stands in
// when the frame gave no message.
inline FileError IoError(const image::ImageIO& io, FailureKind kind, const std::string& file,
                         const std::string& fallback) {
  std::string message = io.LastError();
  if (message.starts_with("(stream): ")) message = file + message.substr(8);
  if (message.empty()) return {kind, file, fallback};
  const std::string prefix = file + ": ";
  if (message.starts_with(prefix)) return {kind, file, message.substr(prefix.size())};
  return {kind, "", message};
}

}  // namespace lumastamp::app
