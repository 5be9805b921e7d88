// A file written beside its name and renamed over it once whole, so an
// existing file is either replaced whole or kept as it was, and a failed
// write leaves nothing behind. Every picture saved to a named file goes
// through one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "image/stream.h"

namespace lumastamp::image {

class PendingFile {
 public:
  // Creates the file beside `target`, with the target's permissions when it
  // replaces one (else the umask's, as for any new file). A target that is
  // a symbolic link is followed: the file the link leads to is the one
  // written, and the link stays.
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
  // The errno of the last failure (creating, writing or replacing), or 0.
  int ErrorNumber() const;

  // Closes the file and renames it over the target, first making its bytes
  // reach the disk when an existing file is replaced (a new name has no old
  // bytes to lose). The replacement takes the old file's owner, group, mode
  // and extended attributes, as far as this process may set them (a hard
  // link to the old file keeps the old file). "" or why not: a write error,
  // or that the target could not be replaced.
  std::string Keep();

  // Removes the files of every PendingFile still open in the process and
  // refuses new ones from then on: for a process about to end at once.
  static void AbandonAll();
  // Removes the files of earlier processes that ended before renaming
  // them: those in `folder` last written before `before` whose process is
  // gone. Returns how many were removed.
  static int RemoveStale(const std::string& folder, std::chrono::system_clock::time_point before);

 private:
  std::string target_, temp_;
  int createError_ = 0;
  int lastError_ = 0;
  std::unique_ptr<FileStream> stream_;
};

// The file a path names, its symbolic links followed (the last one may
// lead to a name that does not exist yet); the path itself when it is not
// a link or its links go round in a loop.
std::string FollowLinks(const std::string& path);

}  // namespace lumastamp::image
