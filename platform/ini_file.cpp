#include "platform/ini_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/gbk_text.h"

namespace lumastamp::platform {

namespace {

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
  return !key.empty() && key[0] != ';';
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back({line});
  }
}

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

std::optional<std::string> IniFile::ReadText(const std::string& section, const std::string& key) const {
  const auto index = FindKey(section, key, nullptr);
  if (!index) return std::nullopt;
  std::string k, v;
  SplitKey(lines_[*index].raw, k, v);
  return GbkToUtf8(v);
}

std::string IniFile::ReadText(const std::string& section, const std::string& key, const std::string& fallback) const {
  return ReadText(section, key).value_or(fallback);
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
  const auto text = ReadText(section, key);
  if (!text) return fallback;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  return ec == std::errc() && ptr == end ? value : fallback;
}

void IniFile::WriteText(const std::string& section, const std::string& key, const std::string& utf8) {
  const std::string line = key + "=" + Utf8ToGbk(utf8);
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

bool IniFile::Save() {
  lastError_.clear();
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  for (const Line& line : lines_) out << line.raw << "\r\n";
  out.flush();
  if (!out) {
    lastError_ = "Unable to write to " + path_;
    return false;
  }
  return true;
}

std::string DefaultSettingsPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "lumastamp";
  return exe.replace_extension(".ini").string();
}

}  // namespace lumastamp::platform
