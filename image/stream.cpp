/*
 * Implements the two byte streams: FileStream over a POSIX descriptor and MemoryStream over a
 * borrowed span or an owned vector. FileStream keeps one buffer, which is a read cache in read
 * mode and a run of pending bytes in write mode. Every read and write goes through pread/pwrite at
 * position_, so seeking only moves position_, after flushing any pending writes. Errors set
 * failed_ and errno_, and Close reports any failure since opening.
 */
#include "image/stream.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace lumastamp::image {

namespace {
// Reads of at least this many bytes skip the buffer, and a write buffer this full is written out
// at once.
constexpr std::size_t kBufferSize = 256 * 1024;
}

// Clamped because both stream types allow seeking past the end.
std::int64_t Stream::Remaining() const { return std::max<std::int64_t>(0, Size() - Position()); }

// ---------------------------------------------------------------- FileStream

FileStream::FileStream(int fd, Mode mode) : fd_(fd), mode_(mode) { buffer_.resize(kBufferSize); }

// Close flushes pending writes; a failure here is only recorded in failed_, since a destructor
// cannot return it.
FileStream::~FileStream() { Close(); }

namespace {

// Why a file of this type is not read as a picture; "" for a regular file.
std::string_view KindOfFile(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

// The kernel's own files look regular but are made as they are read: some
// never end, some cannot be read in pieces; none is a picture.
bool OnKernelFileSystem(int fd) {
  struct statfs info {};
  // If fstatfs fails, the file is not refused here; the other checks still decide.
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return true;
    default: return false;
  }
}

}  // namespace

std::unique_ptr<FileStream> FileStream::OpenRead(const std::string& path, std::string* error) {
  const auto refuse = [error](std::string_view why) {
    if (error) *error = std::string(why);
    return nullptr;
  };
  // Looked at before opening: opening a FIFO waits for a writer, and some
  // devices act on being opened.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return refuse(std::strerror(errno));
  if (const std::string_view kind = KindOfFile(info.st_mode); !kind.empty()) return refuse(kind);
  // Not blocking until the opened file is known to be the regular one
  // looked at, which a rename in between could have changed.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // The open uses O_NONBLOCK so a FIFO swapped in after stat cannot block it; fstat then checks
  // the descriptor itself before blocking mode is restored.
  if (fd < 0) return refuse(std::strerror(errno));
  std::string_view why;
  if (fstat(fd, &info) != 0) why = "cannot be examined";
  else if (const std::string_view kind = KindOfFile(info.st_mode); !kind.empty()) why = kind;
  else if (OnKernelFileSystem(fd)) why = "is a system file (/proc, /sys), not a picture";
  else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    why = "cannot be read in blocking mode";
  if (!why.empty()) {
    close(fd);
    return refuse(why);
  }
  // Only advice to the kernel; its result is ignored.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<FileStream>(new FileStream(fd, Mode::Read));
}

std::unique_ptr<FileStream> FileStream::FromWriteDescriptor(int fd) {
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileStream>(new FileStream(fd, Mode::Write));
}

// Bytes come from the buffer while position_ lies inside [bufferStart_, bufferStart_ +
// bufferFill_); otherwise the buffer is refilled from position_. Example: the buffer holds offsets
// 0..262143, position_ is 262100 and n is 100: 44 bytes are copied, then 56 remain, which is under
// the buffer size, so the buffer is refilled from 262144.
std::size_t FileStream::Read(void* destination, std::size_t n) {
  if (mode_ != Mode::Read || fd_ < 0) return 0;
  auto* out = static_cast<std::uint8_t*>(destination);
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t offsetInBuffer = position_ - bufferStart_;
    // The offset is negative after a backward seek, so the cached bytes are skipped.
    if (offsetInBuffer >= 0 && offsetInBuffer < std::int64_t(bufferFill_)) {
      const std::size_t take = std::min(n - done, bufferFill_ - std::size_t(offsetInBuffer));
      std::memcpy(out + done, buffer_.data() + offsetInBuffer, take);
      done += take;
      position_ += std::int64_t(take);
      continue;
    }
    // Large reads bypass the buffer.
    if (n - done >= buffer_.size()) {
      // pread returning 0 means end of file, so the loop stops with done < n.
      const ssize_t got = pread(fd_, out + done, n - done, position_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) failed_ = true, errno_ = errno;
        break;
      }
      done += std::size_t(got);
      position_ += got;
      continue;
    }
    ssize_t got;
    do got = pread(fd_, buffer_.data(), buffer_.size(), position_);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) failed_ = true, errno_ = errno;
      // Emptied so that a later read asks the file again rather than trusting stale bytes.
      bufferFill_ = 0;
      break;
    }
    bufferStart_ = position_;
    bufferFill_ = std::size_t(got);
  }
  return done;
}

// Writes the pending run at its own file offset; pwrite returning 0 is reported as ENOSPC. On
// failure the pending bytes are dropped.
bool FileStream::FlushWrites() {
  std::size_t written = 0;
  while (written < bufferFill_) {
    const ssize_t n = pwrite(fd_, buffer_.data() + written, bufferFill_ - written, bufferStart_ + std::int64_t(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      errno_ = n < 0 ? errno : ENOSPC;
      bufferFill_ = 0;
      return false;
    }
    written += std::size_t(n);
  }
  if (size_ >= 0) size_ = std::max(size_, bufferStart_ + std::int64_t(bufferFill_));
  bufferFill_ = 0;
  return true;
}

std::size_t FileStream::Write(const void* source, std::size_t n) {
  if (mode_ != Mode::Write || fd_ < 0 || failed_) return 0;
  const auto* in = static_cast<const std::uint8_t*>(source);
  std::size_t done = 0;
  while (done < n) {
    // The buffer holds one contiguous run only, so bytes not ending at position_ are written out
    // first.
    if (bufferFill_ > 0 && bufferStart_ + std::int64_t(bufferFill_) != position_) {
      if (!FlushWrites()) return done;
    }
    if (bufferFill_ == 0) bufferStart_ = position_;
    const std::size_t take = std::min(n - done, buffer_.size() - bufferFill_);
    std::memcpy(buffer_.data() + bufferFill_, in + done, take);
    bufferFill_ += take;
    done += take;
    position_ += std::int64_t(take);
    if (bufferFill_ == buffer_.size() && !FlushWrites()) return done;
  }
  return done;
}

bool FileStream::Seek(std::int64_t position) {
  if (position < 0 || fd_ < 0) return false;
  // Pending bytes go out before moving, which keeps the buffer a single run that ends at
  // position_.
  if (mode_ == Mode::Write && bufferFill_ > 0 && !FlushWrites()) return false;
  position_ = position;
  return true;
}

std::int64_t FileStream::Size() const {
  if (fd_ < 0) return 0;
  // Read mode fstats once and caches the result, including 0 when fstat fails. Write mode
  // recomputes each time, because unflushed bytes may extend the file beyond its size on disk.
  if (mode_ == Mode::Read && size_ >= 0) return size_;
  struct stat info {};
  std::int64_t onDisk = fstat(fd_, &info) == 0 ? std::int64_t(info.st_size) : 0;
  if (mode_ == Mode::Write) return std::max(onDisk, bufferStart_ + std::int64_t(bufferFill_));
  size_ = onDisk;
  return size_;
}

bool FileStream::Flush() {
  // The result of FlushWrites is not needed here, because failed_ already records it.
  if (mode_ == Mode::Write && bufferFill_ > 0) FlushWrites();
  return !failed_;
}

bool FileStream::Sync() {
  if (!Flush() || fd_ < 0) return false;
  if (fsync(fd_) != 0) {
    failed_ = true;
    errno_ = errno;
  }
  return !failed_;
}

bool SyncPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  // errno is saved across close so the caller sees the error from fsync.
  const int error = errno;
  close(fd);
  errno = error;
  return synced;
}

// "a/b/c.jpg" gives "a/b", "/c.jpg" gives "/", and "c.jpg" gives ".".
std::string FolderOfPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FileStream::Close() {
  // A second Close repeats the first result.
  if (fd_ < 0) return !failed_;
  Flush();
  // A close error is recorded only when nothing failed before, so errno_ keeps the first error.
  if (close(fd_) != 0 && !failed_) {
    failed_ = true;
    errno_ = errno;
  }
  fd_ = -1;
  return !failed_;
}

// ---------------------------------------------------------------- MemoryStream

MemoryStream::MemoryStream(std::span<const std::uint8_t> bytes) : view_(bytes), readOnly_(true) {}

// readOnly_ stays false, so this stream grows on write.
MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}

std::int64_t MemoryStream::Size() const { return readOnly_ ? std::int64_t(view_.size()) : std::int64_t(owned_.size()); }

std::size_t MemoryStream::Read(void* destination, std::size_t n) {
  const std::int64_t size = Size();
  // Readers ask for zero bytes into empty buffers, whose data() may be null.
  if (n == 0 || position_ >= size) return 0;
  // Example: size 10, position_ 7, n 8 gives take 3.
  const std::size_t take = std::size_t(std::min<std::int64_t>(std::int64_t(n), size - position_));
  const std::uint8_t* data = readOnly_ ? view_.data() : owned_.data();
  std::memcpy(destination, data + position_, take);
  position_ += std::int64_t(take);
  return take;
}

std::size_t MemoryStream::Write(const void* source, std::size_t n) {
  // A span-backed stream refuses writes and marks itself failed.
  if (readOnly_) {
    failed_ = true;
    return 0;
  }
  if (n == 0) return 0;
  const std::size_t end = std::size_t(position_) + n;
  // After a seek past the end, resize value-initialises the gap to zero. Example: size 4,
  // position_ 10, n 2 grows the vector to 12, and bytes 4..9 become zero.
  if (end > owned_.size()) owned_.resize(end);
  std::memcpy(owned_.data() + position_, source, n);
  position_ = std::int64_t(end);
  return n;
}

bool MemoryStream::Seek(std::int64_t position) {
  if (position < 0) return false;
  // A write stream may be positioned past its end (the gap fills on write);
  // a read stream only up to its end.
  if (readOnly_ && position > Size()) return false;
  position_ = position;
  return true;
}

}  // namespace lumastamp::image
