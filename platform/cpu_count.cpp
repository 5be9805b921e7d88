#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace lumastamp::platform {

namespace {

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // cpu.max and /proc/self/cgroup are a line or a few; more is not them.
  text.resize(4096);
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text;
}

std::optional<long long> ParsePositive(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The path of the cgroup v2 hierarchy from the "0::PATH" line.
std::optional<std::string> UnifiedCgroupPath(std::string_view procSelfCgroup) {
  std::istringstream lines{std::string(procSelfCgroup)};
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = text.substr(0, space);
  const std::optional<long long> period = ParsePositive(text.substr(space + 1));
  if (!period || quotaText == "max") return std::nullopt;
  const std::optional<long long> quota = ParsePositive(quotaText);
  if (!quota) return std::nullopt;
  // Both are at most a few hundred thousand microseconds times the CPU count,
  // far from overflowing; the result is capped to an int all the same.
  const long long cpus = (*quota + *period - 1) / *period;
  return int(std::min<long long>(cpus, 1 << 20));
}

std::optional<int> CgroupCpuLimit(std::string_view procSelfCgroup, const std::filesystem::path& mount) {
  const std::optional<std::string> cgroup = UnifiedCgroupPath(procSelfCgroup);
  if (!cgroup || cgroup->empty() || cgroup->front() != '/') return std::nullopt;
  std::optional<int> limit;
  // A parent's quota binds every cgroup below it, so each level counts.
  std::filesystem::path level = std::filesystem::path(*cgroup).lexically_normal();
  while (true) {
    const std::filesystem::path file = mount / level.relative_path() / "cpu.max";
    if (const std::optional<int> cpus = ParseCpuMax(ReadSmallFile(file)))
      limit = limit ? std::min(*limit, *cpus) : *cpus;
    if (level == level.root_path() || level.empty()) break;
    level = level.parent_path();
  }
  return limit;
}

std::optional<int> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  return count > 0 ? std::optional<int>(count) : std::nullopt;
}

int UsableCpus() {
  // A mask too large for cpu_set_t (over 1024 CPUs) cannot be read.
  int cpus = AffinityCpus().value_or(int(std::thread::hardware_concurrency()));
  const std::string cgroup = ReadSmallFile("/proc/self/cgroup");
  if (const std::optional<int> quota = CgroupCpuLimit(cgroup, "/sys/fs/cgroup")) cpus = std::min(cpus, *quota);
  return std::max(1, cpus);
}

}  // namespace lumastamp::platform
