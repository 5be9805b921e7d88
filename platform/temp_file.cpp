/*
 * Opens an unnamed file in a folder, reserves its full size on disk and maps it shared read-write.
 * MappedTempFile owns both the descriptor and the mapping and releases them in Reset, which the
 * destructor, move assignment and every Create call run first.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace lumastamp::platform {

namespace {

// O_TMPFILE makes a file with no name at all; where that flag is missing or refused, mkostemp
// makes a named file that is unlinked at once, so only the descriptor keeps it alive.
int OpenAnonymous(const std::string& folder) {
#ifdef O_TMPFILE
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = folder + "/IMGXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd2 = mkostemp(name.data(), O_CLOEXEC);
  if (fd2 >= 0) unlink(name.data());
  return fd2;
}

}  // namespace

MappedTempFile::~MappedTempFile() { Reset(); }

// The moved-from object is left closed, so its destructor releases nothing.
MappedTempFile::MappedTempFile(MappedTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedTempFile& MappedTempFile::operator=(MappedTempFile&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool MappedTempFile::Create(const std::string& folder, std::uint64_t size) {
  Reset();
  // A zero-sized request is refused before anything is opened.
  if (size == 0) return false;
  const int fd = OpenAnonymous(folder);
  if (fd < 0) return false;
  // posix_fallocate reserves the blocks, so a full disk fails here instead of
  // with SIGBUS on first touch of a mapped page.
  if (posix_fallocate(fd, 0, off_t(size)) != 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return false;
  }
  fd_ = fd;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  return true;
}

void MappedTempFile::Reset() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace lumastamp::platform
