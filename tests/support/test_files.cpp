/*
 * Provides the tests' file and process helpers. File reads and writes report failures through
 * GoogleTest. One temporary folder per process is created on first use and removed when the
 * program exits. A shell runner collects standard output and the exit status.
 */
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumastamp::test_support {

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  // A file that cannot be opened gives an empty vector after the failure is recorded.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

namespace {

// The folder goes when the test program ends, so runs do not pile up in
// the system's temporary folder.
class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so path_ then names the created
  // folder.
  TempFolder() : path_(::testing::TempDir() + "lumastamp_test_XXXXXX") {
    if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary directory";
  }
  ~TempFolder() {
    std::error_code ignored;
    // Errors are ignored, so a failed removal does not fail the run.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string TempPath(const std::string& name) {
  // The folder is created on the first call and destroyed at program exit, so every path shares
  // one folder.
  static const TempFolder folder;
  return folder.Path() + "/" + name;
}

std::string CorpusPath(const std::string& relative) { return std::string(LUMASTAMP_CORPUS_DIR) + "/" + relative; }

std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot start reports status -1 and no output.
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char chunk[65536];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  // pclose returns the command's wait status, which is nonzero when the command failed.
  const int result = pclose(pipe);
  if (status) *status = result;
  return output;
}

void RunTool(const std::string& command) {
  int status = 0;
  // Standard error is merged into the log, so a failing tool's messages appear in the failure
  // report.
  const std::string log = RunCommand(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << log;
}

}  // namespace lumastamp::test_support
