// Anonymous temporary files that disappear with the process, even after a crash.
#pragma once

#include <cstdint>
#include <string>

namespace lumastamp::platform {

// An unnamed read-write file in a folder, mapped into memory as one block.
// The file is unlinked at creation (O_TMPFILE, or create-and-unlink), so
// nothing is left behind whatever way the process ends.
class MappedTempFile {
 public:
  MappedTempFile() = default;
  ~MappedTempFile();
  MappedTempFile(const MappedTempFile&) = delete;
  MappedTempFile& operator=(const MappedTempFile&) = delete;
  MappedTempFile(MappedTempFile&& other) noexcept;
  MappedTempFile& operator=(MappedTempFile&& other) noexcept;

  // Creates a file of `size` bytes in `folder` and maps it; false on failure.
  bool Create(const std::string& folder, std::uint64_t size);
  void Reset();

  std::uint8_t* Data() const { return data_; }
  std::uint64_t Size() const { return size_; }
  bool IsOpen() const { return data_ != nullptr; }

 private:
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace lumastamp::platform
