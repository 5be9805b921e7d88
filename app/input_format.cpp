/*
 * Chooses the reader for an input file: the extension names a format first, then content detection
 * on the same file may override it when the bytes belong to a different readable format and fail
 * every content test of the named one, producing a warning. LoadInput then loads by path as usual
 * or, when content decided, through an opened stream so the chosen reader is used. InputWarnings
 * replaces the "(stream)" prefix in the frame's warnings with the path.
 */
#include "app/input_format.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "image/stream.h"

namespace lumastamp::app {

namespace {

// At most this many leading bytes are handed to the named format's content tests.
constexpr std::size_t kHeadBytes = 64 * 1024;

std::string FirstExtension(const image::FileFormatInfo& format) {
  // Takes the text before the first ';' and lowers it, so "JPG;JPEG" gives "jpg".
  std::string ext = format.Extensions.substr(0, format.Extensions.find(';'));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

}  // namespace

InputFormat DetectInputFormat(const std::string& path) {
  InputFormat result;
  const std::string ext = image::ExtensionOf(path);
  const image::FileFormatInfo* byName = image::ImageIO::FindFileFormat(ext);
  result.format = byName;
  const std::unique_ptr<image::FileStream> file = image::FileStream::OpenRead(path, nullptr);
  // An unopenable file keeps the format chosen by name; the later load then reports the error.
  if (!file) return result;  // the load says why
  std::vector<std::uint8_t> head(std::size_t(std::clamp<std::int64_t>(file->Size(), 0, kHeadBytes)));
  // Shrinks to the bytes actually read; the rewind comes before detection so it sees the file from
  // its start.
  head.resize(file->Read(head.data(), head.size()));
  file->Seek(0);
  const image::FileFormatInfo* byContent = image::FindFormatByType(image::ImageIO::FindStreamFormat(*file));
  // No content match, a match without a reader, or agreement with the name: the name stands.
  if (byContent == nullptr || byContent->Read == nullptr || byContent == byName) return result;
  // A tie: the name's own format takes these bytes too.
  if (byName != nullptr && byName->Tests.empty()) return result;  // no test to contradict the name
  if (byName != nullptr && std::any_of(byName->Tests.begin(), byName->Tests.end(), [&](const image::ContentTest& t) {
        return t.test != nullptr && t.test(head, file->Size());
      }))
    return result;
  result.format = byContent;
  result.byContent = true;
  // Gives, for example, "a.png: warning: named .png but holds X data; read as .x".
  result.warning = path + ": warning: " +
                   (byName != nullptr ? "named ." + ext + " but holds " + byContent->FullName + " data"
                                      : "holds " + byContent->FullName + " data") +
                   "; read as ." + FirstExtension(*byContent);
  return result;
}

void LoadInput(image::ImageIO& io, const std::string& path, const InputFormat& detected, bool paramsOnly) {
  // Without an override, path loading picks the reader by name as before.
  if (!detected.byContent) {
    if (paramsOnly) io.ParamsFromFile(path);
    else io.LoadFromFile(path);
    return;
  }
  const std::unique_ptr<image::FileStream> file = image::FileStream::OpenRead(path, nullptr);
  if (!file) {
    io.ParamsFromFile(path);  // fails, naming the file and the reason
    return;
  }
  if (paramsOnly) io.ParamsFromStream(*file);
  else io.LoadFromStream(*file);
  // A stream carries no file name, so the path is put back into the record.
  io.Params().FileName = path;
}

std::string NameStream(const std::string& message, const std::string& path) {
  constexpr std::string_view kStream = "(stream)";
  // "(stream): bad header" becomes "a.jpg: bad header"; other messages are returned unchanged.
  if (!message.starts_with(kStream)) return message;
  return path + message.substr(kStream.size());
}

std::vector<std::string> InputWarnings(const image::ImageIO& io, const std::string& path) {
  std::vector<std::string> warnings;
  for (const std::string& warning : io.LastWarnings()) warnings.push_back(NameStream(warning, path));
  return warnings;
}

}  // namespace lumastamp::app
