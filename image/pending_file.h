// A file written beside its name and renamed over it once whole, so an
// existing file is either replaced whole or kept as it was, and a failed
// write leaves nothing behind. Every picture saved to a named file goes
// through one.
#pragma once

#include <memory>
#include <string>

#include "image/stream.h"

namespace lumastamp::image {

class PendingFile {
 public:
  // Creates the file beside `target`, with the target's permissions when it
  // replaces one (else the umask's, as for any new file).
  explicit PendingFile(std::string target);
  // Removes the file unless Keep put it in its place.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Null when the file could not be created; CreateError() is the errno.
  FileStream* Stream() const { return stream_.get(); }
  int CreateError() const { return createError_; }
  // "write error", with the system's reason when there is one.
  std::string WriteError() const;

  // Closes the file and renames it over the target, first making its bytes
  // reach the disk when an existing file is replaced (a new name has no old
  // bytes to lose). "" or why not: a write error, or that the target could
  // not be replaced.
  std::string Keep();

 private:
  std::string target_, temp_;
  int createError_ = 0;
  int lastError_ = 0;
  std::unique_ptr<FileStream> stream_;
};

}  // namespace lumastamp::image
