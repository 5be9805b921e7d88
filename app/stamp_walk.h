// Which files a `lumastamp stamp` run takes and where each result goes:
// the folder walk of --recursive (unreadable folders and symlink loops are
// reported and skipped) and the output names (--out-dir, --name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumastamp::app {

struct WalkedFile {
  std::string path;      // as it can be opened
  std::string relative;  // below the folder it was found in; the bare name for a FILE argument
};

struct WalkResult {
  std::vector<WalkedFile> files;
  std::vector<std::string> problems;  // complete messages for folders that were skipped
  std::string usageError;             // a folder given without --recursive
};

// Pictures are recognised by the reader table's extensions. Directories
// are walked in name order; `skip` (the output folder) is never entered.
WalkResult CollectInputs(const std::vector<std::string>& arguments, bool recursive, const std::string& skip);

// "{stem}-stamped.{ext}": fields {stem} (name without extension) and {ext}
// (the output's extension, without the dot). None, with `error`, for
// another field, unbalanced braces or a folder separator.
std::optional<std::string> CheckNameTemplate(const std::string& nameTemplate, std::string& error);

struct OutputRule {
  std::string output;        // -o: the one output
  std::string outDir;        // outputs below this folder, keeping relative paths
  std::string format;        // extension of the outputs; empty: the input's
  std::string nameTemplate;  // empty: NAME-stamped.EXT beside the input, NAME.EXT in --out-dir
};

std::string OutputFor(const OutputRule& rule, const WalkedFile& file);

// The first pair of files whose outputs are the same file, or whose output
// is another input: a message naming both; empty when there is none.
std::string FindOutputClash(const std::vector<WalkedFile>& files, const std::vector<std::string>& outputs);

// One of N parts of a run, for N tasks that share the inputs without
// talking to each other: a file belongs to part I when the hash of its path
// modulo N is I, so every task given the same paths takes each file once.
struct Shard {
  int index = 0;  // from 0
  int count = 1;
};

// "I/N" with 0 <= I < N; none when the text is not that.
std::optional<Shard> ParseShard(const std::string& text);

// FNV-1a of the path's bytes: the same on every machine and every run.
std::uint64_t PathHash(const std::string& path);

inline bool InShard(const std::string& path, const Shard& shard) {
  return PathHash(path) % std::uint64_t(shard.count) == std::uint64_t(shard.index);
}

}  // namespace lumastamp::app
