// How many CPUs this process may really use. The count of installed cores
// overstates it under `taskset`, in a container or in a batch slot, and a
// run that starts one thread per installed core there only queues behind
// its own threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumastamp::platform {

// The CPUs of the affinity mask, lowered to the cgroup's CPU quota; at
// least 1.
int UsableCpus();

// The CPUs in this process's affinity mask, or none when it cannot be read.
std::optional<int> AffinityCpus();

// A cgroup v2 "cpu.max" file ("QUOTA PERIOD", or "max PERIOD" for no
// limit) as a whole number of CPUs, a partial CPU counting as one. None
// for no limit or text that is not such a line.
std::optional<int> ParseCpuMax(std::string_view text);

// The tightest cpu.max from the process's cgroup up to the root of the
// hierarchy mounted at `mount`; `procSelfCgroup` is the text of
// /proc/self/cgroup, whose "0::PATH" line names the cgroup.
std::optional<int> CgroupCpuLimit(std::string_view procSelfCgroup, const std::filesystem::path& mount);

}  // namespace lumastamp::platform
