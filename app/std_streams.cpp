/*
 * Helpers for the command line's "-" streams. Standard input is read whole into memory and its
 * format is told from the bytes. It is then saved under a private temporary folder, and a result
 * file is copied back to an output stream. ScratchFolder owns that folder's lifetime; the free
 * functions share no state.
 */
#include "app/std_streams.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "image/image_io.h"
#include "image/stream.h"
#include "platform/system_info.h"

namespace lumastamp::app {

std::vector<std::uint8_t> ReadAll(std::istream& in) {
  std::vector<std::uint8_t> bytes;
  char buffer[1 << 16];
  // The condition also keeps the final short read: read fails when fewer than 64 KiB remain, yet
  // gcount still holds what arrived, and the next pass ends with gcount 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  return bytes;
}

std::string ExtensionByContent(const std::vector<std::uint8_t>& bytes) {
  image::MemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  const image::FileFormatInfo* format = image::FindFormatByType(image::ImageIO::FindStreamFormat(stream));
  if (format == nullptr || format->Read == nullptr) return "";
  // Extensions is a ';'-separated list whose first entry is taken, so "jpg;jpeg" gives "jpg"; with
  // no ';', find yields npos and the whole string is returned.
  return format->Extensions.substr(0, format->Extensions.find(';'));
}

ScratchFolder::ScratchFolder() {
  std::string pattern = platform::TemporaryFolder() + "/lumastamp-XXXXXX";
  // mkdtemp rewrites the six X characters in place, so pattern then holds the created folder's
  // path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder in " + platform::TemporaryFolder() + ": " +
                             std::strerror(errno));
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Failures are ignored through the error_code overload, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open or write leaves the stream failed, and flush then reports it.
  return bool(file.flush());
}

bool CopyFileTo(const std::string& path, std::ostream& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out << file.rdbuf();
  return bool(out.flush());
}

std::vector<std::string> SplitFileList(const std::string& text, bool nullSeparated) {
  const char separator = nullSeparated ? '\0' : '\n';
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    // Adjacent or trailing separators give empty spans that are dropped, so "a\n\nb\n" yields "a"
    // and "b".
    if (end > start) paths.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace lumastamp::app
