/*
 * Turns the command-line arguments into the list of picture files to stamp, names each file's
 * output, checks those outputs for clashes, and parses and hashes the run's shard. A single Walker
 * serves every argument and walks folders depth first. It knows each folder by its device and
 * inode, so a folder reached twice is walked once, and it sorts each folder's entries by path.
 * Unreadable folders become messages and the walk goes on; only a folder given without --recursive
 * ends the collection.
 */
#include "app/stamp_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "image/image_io.h"

namespace lumastamp::app {

namespace {

namespace fs = std::filesystem;

bool IsPictureName(const fs::path& path) {
  const std::string ext = image::ExtensionOf(path.string());
  return !ext.empty() && image::ImageIO::FindFileFormat(ext) != nullptr;
}

// A folder's identity, so a folder reached twice (a symlink loop, or a link
// back up the tree) is walked once.
struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> IdOf(const fs::path& folder) {
  struct stat info {};
  // stat follows symlinks, so a link to a folder gets its target's identity, which is what lets
  // seen_ catch a loop.
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

class Walker {
 public:
  Walker(WalkResult& result, std::optional<FolderId> skip) : result_(result), skip_(skip) {}

  void Walk(const fs::path& root) { Folder(root, root); }

 private:
  void Folder(const fs::path& root, const fs::path& folder) {
    const std::optional<FolderId> id = IdOf(folder);
    if (!id) {
      result_.problems.push_back("lumastamp: " + folder.string() + ": cannot open the folder; skipped");
      return;
    }
    if (skip_ && *id == *skip_) return;
    if (!seen_.insert(*id).second) {
      result_.problems.push_back("lumastamp: " + folder.string() +
                                 ": leads back to a folder already walked (a symlink loop?); skipped");
      return;
    }
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Every entry is read before any is visited, so a read error part way through skips the whole
    // folder with none of its files taken; the sort also needs them all.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      result_.problems.push_back("lumastamp: " + folder.string() + ": cannot read the folder (" + ec.message() +
                                 "); skipped");
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) {
      std::error_code typeError;
      // A link to a folder counts as a folder here and is walked, with any loop caught by seen_;
      // an entry whose type cannot be read is neither a folder nor a file and is passed over.
      if (entry.is_directory(typeError))
        Folder(root, entry.path());
      else if (entry.is_regular_file(typeError) && IsPictureName(entry.path()))
        result_.files.push_back({entry.path().string(), entry.path().lexically_relative(root).string()});
    }
  }

  WalkResult& result_;
  std::optional<FolderId> skip_;
  std::set<FolderId> seen_;
};

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

}  // namespace

// An argument that is not a folder, including one that does not exist, is taken as a file as it
// stands, with no extension check. A folder without --recursive returns at once with only the
// files gathered so far.
WalkResult CollectInputs(const std::vector<std::string>& arguments, bool recursive, const std::string& skip) {
  WalkResult result;
  // With an empty or unreadable skip path, no folder is left out.
  Walker walker(result, skip.empty() ? std::nullopt : IdOf(skip));
  for (const std::string& argument : arguments) {
    std::error_code ec;
    if (!fs::is_directory(argument, ec)) {
      result.files.push_back({argument, fs::path(argument).filename().string()});
      continue;
    }
    if (!recursive) {
      result.usageError = "'" + argument + "' is a folder: add --recursive to stamp the pictures in it";
      return result;
    }
    walker.Walk(argument);
  }
  return result;
}

std::optional<Shard> ParseShard(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // from_chars takes no '+' or space, and the digits must fill the part: "2/5" gives part 2 of 5,
  // while "5/5" and "2/+5" are refused.
  const auto number = [](std::string_view digits, int& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  Shard shard;
  const std::string_view all(text);
  if (!number(all.substr(0, slash), shard.index) || !number(all.substr(slash + 1), shard.count)) return std::nullopt;
  if (shard.count < 1 || shard.index < 0 || shard.index >= shard.count) return std::nullopt;
  return shard;
}

std::uint64_t PathHash(const std::string& path) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::optional<std::string> CheckNameTemplate(const std::string& nameTemplate, std::string& error) {
  std::size_t pos = 0;
  if (nameTemplate.empty() || nameTemplate.find('/') != std::string::npos) {
    error = "--name expects a file name such as \"{stem}-stamped.{ext}\", without folders";
    return std::nullopt;
  }
  // Each brace found must open a span that closes before any other '{': "a}b", "{stem" and
  // "{{stem}}" are refused, and "{}" reaches the field check with an empty name.
  while ((pos = nameTemplate.find_first_of("{}", pos)) != std::string::npos) {
    const std::size_t close = nameTemplate.find('}', pos);
    if (nameTemplate[pos] == '}' || close == std::string::npos ||
        nameTemplate.find('{', pos + 1) < close) {
      error = "--name has an unbalanced brace in '" + nameTemplate + "'";
      return std::nullopt;
    }
    const std::string field = nameTemplate.substr(pos + 1, close - pos - 1);
    if (field != "stem" && field != "ext") {
      error = "--name knows the fields {stem} and {ext}, not {" + field + "}";
      return std::nullopt;
    }
    pos = close + 1;
  }
  return nameTemplate;
}

// -o wins outright. Otherwise the extension is "." plus the format, or the input's own, and the
// default name adds "-stamped" only when the output sits beside the input. With input "a/b.jpg",
// format "png" and template "{stem}-x.{ext}" the name is "b-x.png"; with --out-dir "out" and
// relative path "sub/b.jpg" the result is "out/sub/b-x.png".
std::string OutputFor(const OutputRule& rule, const WalkedFile& file) {
  if (!rule.output.empty()) return rule.output;
  const fs::path input(file.path), relative(file.relative);
  const std::string ext = rule.format.empty() ? input.extension().string() : "." + rule.format;
  std::string name = input.stem().string() + (rule.outDir.empty() ? "-stamped" : "") + ext;
  if (!rule.nameTemplate.empty()) {
    name.clear();
    const std::string& t = rule.nameTemplate;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Near the end of the template, compare only sees the characters that are left, so a partial
      // field is copied as text.
      if (t.compare(i, 6, "{stem}") == 0) {
        name += input.stem().string();
        i += 5;
      } else if (t.compare(i, 5, "{ext}") == 0) {
        // An input without an extension and no --format gives an empty {ext}.
        name += ext.empty() ? "" : ext.substr(1);
        i += 4;
      } else {
        name += t[i];
      }
    }
  }
  if (!rule.outDir.empty()) return (fs::path(rule.outDir) / relative.parent_path() / name).string();
  return (input.parent_path() / name).string();
}

std::string FindOutputClash(const std::vector<WalkedFile>& files, const std::vector<std::string>& outputs) {
  std::map<std::string, std::size_t> inputs, written;
  // Paths are compared in canonical form, so "./a.jpg" and "a.jpg" match; emplace keeps the first
  // index of an input listed twice.
  for (std::size_t i = 0; i < files.size(); ++i) inputs.emplace(Canonical(files[i].path), i);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string key = Canonical(outputs[i]);
    if (const auto [at, fresh] = written.emplace(key, i); !fresh)
      return files[at->second].path + " and " + files[i].path + " would both be written to " + outputs[i];
    // An output equal to its own input is not reported here; only an output that lands on another
    // file's input is.
    if (const auto input = inputs.find(key); input != inputs.end() && input->second != i)
      return "the output of " + files[i].path + " would overwrite the input " + files[input->second].path;
  }
  return {};
}

}  // namespace lumastamp::app
