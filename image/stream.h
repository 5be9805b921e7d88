// Byte streams the readers and writers work on: files and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumastamp::image {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes; fewer only at the end of the stream or on error.
  virtual std::size_t Read(void* destination, std::size_t n) = 0;
  // Writes n bytes; fewer only on error (Failed() then tells).
  virtual std::size_t Write(const void* source, std::size_t n) = 0;
  // Absolute positioning; false when the position is negative or unreachable.
  virtual bool Seek(std::int64_t position) = 0;
  virtual std::int64_t Position() const = 0;
  virtual std::int64_t Size() const = 0;
  virtual bool Flush() { return !Failed(); }
  virtual bool Failed() const { return false; }

  bool ReadExact(void* destination, std::size_t n) { return Read(destination, n) == n; }
  bool WriteAll(const void* source, std::size_t n) { return Write(source, n) == n; }
  bool Skip(std::int64_t n) { return n >= 0 && Seek(Position() + n); }
  // Bytes between the position and the end (never negative).
  std::int64_t Remaining() const;
};

// A file opened through POSIX calls, with its own buffer for reading and
// writing, so codecs can read and write small pieces cheaply.
class FileStream final : public Stream {
 public:
  enum class Mode { Read, Write };
  ~FileStream() override;

  // Opens for reading; null with a reason in `error` on failure.
  static std::unique_ptr<FileStream> OpenRead(const std::string& path, std::string* error);
  // Takes over a file descriptor opened for writing.
  static std::unique_ptr<FileStream> FromWriteDescriptor(int fd);

  std::size_t Read(void* destination, std::size_t n) override;
  std::size_t Write(const void* source, std::size_t n) override;
  bool Seek(std::int64_t position) override;
  std::int64_t Position() const override { return position_; }
  std::int64_t Size() const override;
  bool Flush() override;
  bool Failed() const override { return failed_; }
  // Flushes and asks the system to put the bytes on the disk (fsync).
  bool Sync();
  // Flushes and closes; false when anything failed since opening.
  bool Close();
  int ErrorNumber() const { return errno_; }
  int Descriptor() const { return fd_; }

 private:
  FileStream(int fd, Mode mode);
  bool FlushWrites();

  int fd_ = -1;
  Mode mode_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t bufferStart_ = 0;   // file offset of buffer_[0]
  std::size_t bufferFill_ = 0;     // valid bytes (read) or pending bytes (write)
  std::int64_t position_ = 0;
  mutable std::int64_t size_ = -1;
  bool failed_ = false;
  int errno_ = 0;
};

// Puts a written file's bytes, or a folder's entries after a rename, on the
// disk (fsync); false with errno set when the system refuses.
bool SyncPath(const std::string& path);
// The folder part of a path ("." when it has none).
std::string FolderOfPath(const std::string& path);

// A stream over bytes in memory: read-only over a span, or growing on write.
class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::span<const std::uint8_t> bytes);
  explicit MemoryStream(std::vector<std::uint8_t> bytes);

  std::size_t Read(void* destination, std::size_t n) override;
  std::size_t Write(const void* source, std::size_t n) override;
  bool Seek(std::int64_t position) override;
  std::int64_t Position() const override { return position_; }
  std::int64_t Size() const override;
  bool Failed() const override { return failed_; }

  const std::vector<std::uint8_t>& Bytes() const { return owned_; }
  std::vector<std::uint8_t> TakeBytes() { return std::move(owned_); }

 private:
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool readOnly_ = false;
  std::int64_t position_ = 0;
  bool failed_ = false;
};

// Little-endian and big-endian access to bytes in memory.
inline std::uint16_t GetU16LE(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t GetU32LE(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::int32_t GetI32LE(const std::uint8_t* p) { return std::int32_t(GetU32LE(p)); }
inline std::uint16_t GetU16BE(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t GetU32BE(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline void PutU16LE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void PutU32LE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace lumastamp::image
