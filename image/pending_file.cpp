#include "image/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <utility>
#include <vector>

namespace lumastamp::image {

namespace {

constexpr int kMaxLinkHops = 40;  // as the system's own path lookup allows
// Keeps the hidden name within the 255 bytes a name may have.
constexpr std::size_t kMaxBaseInName = 200;

// The names of the files being written now, so an interrupted process can
// remove them before it ends.
struct OpenFiles {
  std::mutex lock;
  std::set<std::string> names;
  bool closed = false;
};

OpenFiles& Registry() {
  static OpenFiles registry;
  return registry;
}

// A new hidden file beside the target, named after it and this process
// (RemoveStale reads the process back); the umask applies as for any new
// file.
int CreateSibling(const std::string& target, std::string& tempName) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix = FolderOfPath(target) + "/." + base.substr(0, kMaxBaseInName) + "." +
                             std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    tempName = prefix + suffix + ".tmp";
    const int fd = open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Registers the new file; false (the file removed) once AbandonAll ran.
bool Register(const std::string& name) {
  OpenFiles& registry = Registry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  if (registry.closed) return false;
  registry.names.insert(name);
  return true;
}

void Unregister(const std::string& name) {
  OpenFiles& registry = Registry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.names.erase(name);
}

// The extended attributes of `path` (its links not followed again: it is
// the real file) onto the open file. Attributes the process may not set
// (another user's security labels) are left out.
void CopyExtendedAttributes(const std::string& path, int fd) {
  const ssize_t listSize = llistxattr(path.c_str(), nullptr, 0);
  if (listSize <= 0) return;
  std::vector<char> names(std::size_t(listSize) + 1, '\0');
  const ssize_t got = llistxattr(path.c_str(), names.data(), names.size() - 1);
  if (got <= 0) return;
  std::vector<char> value;
  for (std::size_t at = 0; at < std::size_t(got); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    const ssize_t valueSize = lgetxattr(path.c_str(), name, nullptr, 0);
    if (valueSize < 0) continue;
    value.resize(std::size_t(valueSize) + 1);
    const ssize_t read = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (read < 0) continue;
    fsetxattr(fd, name, value.data(), std::size_t(read), 0);
  }
}

// Owner and group first: a change of owner clears the set-user-ID bits,
// which the mode then puts back. Each where the process may: another
// user's file keeps at least its group when the process belongs to it.
void CopyOwnerAndMode(const struct stat& old, int fd) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  fchmod(fd, old.st_mode & 07777);
}

// Whether the process that named a file is gone. A file older than this
// process's run that bears its number was left by an earlier process that
// had the same number.
bool ProcessGone(pid_t pid) { return pid > 0 && (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH)); }

std::chrono::system_clock::time_point WrittenAt(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> link(std::size_t(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = readlink(current.c_str(), link.data(), link.size());
    if (length <= 0 || std::size_t(length) >= link.size()) return path;
    const std::string leadsTo(link.data(), std::size_t(length));
    current = leadsTo.front() == '/' ? leadsTo : FolderOfPath(current) + "/" + leadsTo;
  }
  return path;
}

PendingFile::PendingFile(std::string target) : target_(FollowLinks(target)) {
  const int fd = CreateSibling(target_, temp_);
  if (fd < 0) {
    createError_ = errno;
    return;
  }
  if (!Register(temp_)) {
    close(fd);
    unlink(temp_.c_str());
    createError_ = ECANCELED;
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
  Unregister(temp_);
}

int PendingFile::ErrorNumber() const {
  if (createError_) return createError_;
  return stream_ ? stream_->ErrorNumber() : lastError_;
}

std::string PendingFile::WriteError() const {
  const int error = stream_ ? stream_->ErrorNumber() : lastError_;
  return std::string("write error") + (error ? std::string(": ") + std::strerror(error) : "");
}

std::string PendingFile::Keep() {
  struct stat existing {};
  const bool replacing = stat(target_.c_str(), &existing) == 0;
  if (replacing && S_ISREG(existing.st_mode) && !stream_->Failed()) {
    // Before the bytes are synced, so the attributes reach the disk with them.
    if (stream_->Flush()) CopyExtendedAttributes(target_, stream_->Descriptor());
    CopyOwnerAndMode(existing, stream_->Descriptor());
  }
  bool written = !stream_->Failed() && (!replacing || stream_->Sync());
  written = stream_->Close() && written;
  lastError_ = stream_->ErrorNumber();
  stream_.reset();
  if (!written) {
    unlink(temp_.c_str());
    Unregister(temp_);
    return WriteError();
  }
  const int renamed = std::rename(temp_.c_str(), target_.c_str());
  const int error = errno;
  if (renamed != 0) unlink(temp_.c_str());
  Unregister(temp_);
  if (renamed != 0) {
    lastError_ = error;
    return std::string("cannot replace the file: ") + std::strerror(error);
  }
  return "";
}

void PendingFile::AbandonAll() {
  OpenFiles& registry = Registry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.closed = true;
  for (const std::string& name : registry.names) unlink(name.c_str());
  registry.names.clear();
}

int PendingFile::RemoveStale(const std::string& folder, std::chrono::system_clock::time_point before) {
  static const std::regex kOurs(R"(\..+\.([0-9]{1,9})-[0-9a-f]{16}\.tmp)");
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::cmatch match;
    if (entry->d_name[0] != '.' || !std::regex_match(entry->d_name, match, kOurs)) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || WrittenAt(info) >= before) continue;
    if (!ProcessGone(pid_t(std::stol(match[1].str())))) continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace lumastamp::image
