#include "image/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace lumastamp::image {

namespace {

// A new hidden file beside the target; the umask applies as for any new file.
int CreateSibling(const std::string& target, std::string& tempName) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix = FolderOfPath(target) + "/." + base + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    tempName = prefix + suffix + ".tmp";
    const int fd = open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
  const int fd = CreateSibling(target_, temp_);
  if (fd < 0) {
    createError_ = errno;
    return;
  }
  struct stat existing {};
  if (stat(target_.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
  stream_ = FileStream::FromWriteDescriptor(fd);
}

PendingFile::~PendingFile() {
  if (!stream_) return;
  stream_->Close();
  unlink(temp_.c_str());
}

std::string PendingFile::WriteError() const {
  const int error = stream_ ? stream_->ErrorNumber() : lastError_;
  return std::string("write error") + (error ? std::string(": ") + std::strerror(error) : "");
}

std::string PendingFile::Keep() {
  struct stat existing {};
  const bool replacing = stat(target_.c_str(), &existing) == 0;
  bool written = !stream_->Failed() && (!replacing || stream_->Sync());
  written = stream_->Close() && written;
  lastError_ = stream_->ErrorNumber();
  stream_.reset();
  if (!written) {
    unlink(temp_.c_str());
    return WriteError();
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    unlink(temp_.c_str());
    return std::string("cannot replace the file: ") + std::strerror(error);
  }
  return "";
}

}  // namespace lumastamp::image
