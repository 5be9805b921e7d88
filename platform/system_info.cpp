/*
 * Physical memory and the temporary folder are read once per process and kept in function-local
 * statics, while free temporary space is asked of the filesystem on every call.
 */
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

namespace lumastamp::platform {

std::uint64_t PhysicalMemoryBytes() {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::uint64_t{0};
    return std::uint64_t(pages) * std::uint64_t(pageSize);
  }();
  return bytes;
}

const std::string& TemporaryFolder() {
  static const std::string folder = [] {
    const char* env = std::getenv("TMPDIR");
    return std::string(env && *env ? env : "/tmp");
  }();
  return folder;
}

std::uint64_t FreeTemporarySpace() {
  struct statvfs info {};
  if (statvfs(TemporaryFolder().c_str(), &info) != 0) return 0;
  // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize; a failed
  // statvfs gives 0.
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

}  // namespace lumastamp::platform
