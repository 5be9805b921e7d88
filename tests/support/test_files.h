// File and process helpers shared by the format tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumastamp::test_support {

// A missing or unreadable file fails the current test.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes);
// A path inside one temporary folder made once per test program and
// removed with everything in it when the program ends.
std::string TempPath(const std::string& name);
std::string CorpusPath(const std::string& relative);
// Standard output of a shell command; `status` gets pclose's status, or -1
// when the command could not be started.
std::string RunCommand(const std::string& command, int* status = nullptr);
// Runs a shell command that makes a fixture; a failure fails the current
// test with the command and what it printed.
void RunTool(const std::string& command);

}  // namespace lumastamp::test_support
