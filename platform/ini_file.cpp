/*
 * Keeps a settings file as its raw lines in memory, so comments and the order of entries survive
 * editing. Sections and keys are found by name, ignoring case. Text is stored as GBK unless the
 * section is marked Encoding=UTF-8. When GBK cannot hold a value, a "key.utf8" companion carries
 * the full UTF-8 text, and ReadText prefers it while it still matches. Save writes every line with
 * CRLF to a temporary file and renames it over the target.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/gbk_text.h"

namespace lumastamp::platform {

namespace {

// Only spaces and tabs are trimmed; the constructor has already dropped a trailing carriage
// return.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// "[name]" gives name; anything else gives nothing.
std::optional<std::string> SectionName(const std::string& line) {
  const std::string trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return Trim(trimmed.substr(1, trimmed.size() - 2));
}

bool SplitKey(const std::string& line, std::string& key, std::string& value) {
  const auto equals = line.find('=');
  if (equals == std::string::npos) return false;
  key = Trim(line.substr(0, equals));
  value = Trim(line.substr(equals + 1));
  // A key starting with ';' is a commented-out line, and a line without '=' is no key at all.
  return !key.empty() && key[0] != ';';
}

constexpr const char* kEncodingKey = "Encoding";
constexpr const char* kUtf8Name = "UTF-8";
constexpr const char* kUtf8Suffix = ".utf8";

bool IsUtf8(std::string_view text) {
  // A stale or hand-edited copy must not hand the window broken text.
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    // Lead bytes 0x80..0xC1 and above 0xF4 are refused; after that only the count of continuation
    // bytes is checked.
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted writes are retried; a write of zero bytes counts as failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary sits beside the target, so the rename stays within one file system and replaces
  // the old file in one step; mkstemp fills in the X's. If create_directories failed, mkstemp
  // fails too and the save reports false.
  std::string temporary = path + ".tmp-XXXXXX";
  bool ok = false;
  {
    const FileDescriptor file(::mkstemp(temporary.data()));
    if (file.Get() < 0) return false;
    // mkstemp makes the file private to its writer; the file it replaces
    // keeps its own permissions, a new one is readable as settings usually are.
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    ok = ::fchmod(file.Get(), mode) == 0 && WriteAll(file.Get(), bytes) && ::fsync(file.Get()) == 0;
  }
  // The descriptor is closed when the block ends, before the rename. Any failed step removes the
  // temporary and leaves the old file untouched.
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts only once the folder is on disk; best effort,
  // as some file systems refuse to sync a folder.
  const FileDescriptor folder(::open(target.has_parent_path() ? target.parent_path().c_str() : ".",
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) ::fsync(folder.Get());
  return true;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Strips the CR of CRLF line ends. A missing or unreadable file simply gives no lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back({line});
  }
}

// Returns the first line in the section that holds the key. When sectionEnd is given, it becomes
// the index of the header after the matching section, or lines_.size() if the section runs to the
// end. It is left untouched when no header matches. For a section that appears twice, it describes
// the last occurrence.
std::optional<std::size_t> IniFile::FindKey(const std::string& section, const std::string& key,
                                            std::size_t* sectionEnd) const {
  bool inSection = false;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionName(lines_[i].raw)) {
      if (inSection && sectionEnd) *sectionEnd = i;
      inSection = SameName(*name, section);
      if (inSection && sectionEnd) *sectionEnd = lines_.size();
      continue;
    }
    std::string k, v;
    if (inSection && SplitKey(lines_[i].raw, k, v) && SameName(k, key) && !found) found = i;
  }
  return found;
}

std::optional<std::string> IniFile::RawValue(const std::string& section, const std::string& key) const {
  const auto index = FindKey(section, key, nullptr);
  if (!index) return std::nullopt;
  std::string k, v;
  SplitKey(lines_[*index].raw, k, v);
  return v;
}

bool IniFile::SectionIsUtf8(const std::string& section) const {
  const auto encoding = RawValue(section, kEncodingKey);
  return encoding && SameName(*encoding, kUtf8Name);
}

std::optional<std::string> IniFile::ReadText(const std::string& section, const std::string& key) const {
  const auto raw = RawValue(section, key);
  if (!raw) return std::nullopt;
  // In a section marked Encoding=UTF-8, values are stored as UTF-8 and returned unchanged.
  if (SectionIsUtf8(section)) return *raw;
  // The companion wins only while it is valid UTF-8 and still encodes to exactly the stored GBK
  // value. A main value edited by hand without its companion is therefore read from GBK instead.
  if (const auto full = RawValue(section, key + kUtf8Suffix); full && IsUtf8(*full) && Utf8ToGbk(*full) == *raw)
    return *full;
  return GbkToUtf8(*raw);
}

std::string IniFile::ReadText(const std::string& section, const std::string& key, const std::string& fallback) const {
  return ReadText(section, key).value_or(fallback);
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
  const auto text = ReadText(section, key);
  if (!text) return fallback;
  int value = 0;
  const char* end = text->data() + text->size();
  // The whole trimmed value must parse as an int: "12abc", "+5" or an out-of-range number give the
  // fallback.
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  return ec == std::errc() && ptr == end ? value : fallback;
}

void IniFile::WriteText(const std::string& section, const std::string& key, const std::string& utf8) {
  if (SectionIsUtf8(section)) {
    WriteRaw(section, key, utf8);
    return;
  }
  const std::string gbk = Utf8ToGbk(utf8);
  WriteRaw(section, key, gbk);
  // When GBK holds the text losslessly, the companion is dropped. Otherwise the companion carries
  // the full UTF-8 beside the lossy GBK, and ReadText then prefers it.
  if (GbkToUtf8(gbk) == utf8) {
    RemoveKey(section, key + kUtf8Suffix);
  } else {
    WriteRaw(section, key + kUtf8Suffix, utf8);
  }
}

void IniFile::MarkSectionUtf8(const std::string& section) { WriteRaw(section, kEncodingKey, kUtf8Name); }

void IniFile::RemoveKey(const std::string& section, const std::string& key) {
  if (const auto index = FindKey(section, key, nullptr)) lines_.erase(lines_.begin() + std::ptrdiff_t(*index));
}

void IniFile::WriteRaw(const std::string& section, const std::string& key, const std::string& bytes) {
  const std::string line = key + "=" + bytes;
  // The sentinel survives FindKey only when no header names the section, and that case appends a
  // new section at the end.
  std::size_t sectionEnd = lines_.size() + 1;  // beyond: no such section yet
  if (const auto index = FindKey(section, key, &sectionEnd)) {
    lines_[*index].raw = line;
    return;
  }
  if (sectionEnd > lines_.size()) {
    lines_.push_back({"[" + section + "]"});
    lines_.push_back({line});
    return;
  }
  // After the section's last key, before any blank lines that end it.
  std::size_t at = sectionEnd;
  while (at > 0 && Trim(lines_[at - 1].raw).empty()) --at;
  lines_.insert(lines_.begin() + std::ptrdiff_t(at), Line{line});
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteText(section, key, std::to_string(value));
}

bool IniFile::Save() { return SaveAs(path_); }

bool IniFile::SaveAs(const std::string& path) {
  // Cleared first, so lastError_ only ever describes the latest save.
  lastError_.clear();
  std::string bytes;
  for (const Line& line : lines_) bytes += line.raw + "\r\n";
  if (!WriteFileAtomically(path, bytes)) {
    lastError_ = "Unable to write to " + path;
    return false;
  }
  return true;
}

std::string DefaultSettingsPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "lumastamp";
  // "/usr/bin/lumastamp" becomes "/usr/bin/lumastamp.ini". When /proc/self/exe cannot be read, the
  // result is "lumastamp.ini", relative to the working directory.
  return exe.replace_extension(".ini").string();
}

}  // namespace lumastamp::platform
