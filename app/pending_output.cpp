#include "app/pending_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lumastamp::app {

namespace {

// A new file beside `target`, created with the usual permissions (0666
// less the umask, as any new output gets).
int CreateBeside(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target + ".lumastamp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

PendingOutput::PendingOutput(std::string target) : target_(std::move(target)) {
  const int fd = CreateBeside(target_, temp_);
  if (fd < 0) {
    error_ = target_ + ": cannot create file: " + std::strerror(errno);
    return;
  }
  struct stat existing {};
  if (stat(target_.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
  stream_ = image::FileStream::FromWriteDescriptor(fd);
}

PendingOutput::~PendingOutput() {
  if (!stream_) return;
  stream_->Close();
  unlink(temp_.c_str());
}

std::string PendingOutput::Keep() {
  // As ImageIO's save: the bytes reach the disk before they replace an
  // existing file, so a crash leaves the old file or the whole new one.
  struct stat existing {};
  const bool replacing = stat(target_.c_str(), &existing) == 0;
  bool written = !stream_->Failed() && (!replacing || stream_->Sync());
  written = stream_->Close() && written;
  const int writeError = stream_->ErrorNumber();
  stream_.reset();
  if (!written) {
    unlink(temp_.c_str());
    return target_ + ": write error" + (writeError ? std::string(": ") + std::strerror(writeError) : "");
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    unlink(temp_.c_str());
    return target_ + ": cannot replace the file: " + std::strerror(error);
  }
  return "";
}

}  // namespace lumastamp::app
