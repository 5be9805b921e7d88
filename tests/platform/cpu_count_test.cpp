#include "platform/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumastamp::platform {
namespace {

namespace fs = std::filesystem;

TEST(CpuMax, QuotaOverPeriodRoundsUp) {
  const struct {
    const char* text;
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},      // no limit
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},              // a partial CPU still runs a job
      {"50000 100000\n", 1},
      {"1000 100000", 1},
      {"100000 100000", 1},
      {"400000 50000\n", 8},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000", std::nullopt},            // no period
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 max", std::nullopt},
      {"12x 100000", std::nullopt},
      {"99999999999999999999 100000", std::nullopt},  // out of range
      {"9000000000000000 1", 1 << 20},     // absurd quotas are capped, not wrapped
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuMax(c.text), c.cpus) << '"' << c.text << '"';
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lumastamp-cgroup-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "system.slice" / "job.scope");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Limit(const fs::path& cgroup, const char* text) { std::ofstream(root_ / cgroup / "cpu.max") << text; }

  fs::path root_;
};

TEST_F(CgroupTree, TightestQuotaOnTheWayUpWins) {
  const char* self = "0::/system.slice/job.scope\n";
  EXPECT_EQ(CgroupCpuLimit(self, root_), std::nullopt) << "no cpu.max anywhere";
  Limit("system.slice/job.scope", "max 100000\n");
  EXPECT_EQ(CgroupCpuLimit(self, root_), std::nullopt);
  Limit("system.slice", "300000 100000\n");
  EXPECT_EQ(CgroupCpuLimit(self, root_), 3) << "a parent's quota binds its children";
  Limit("system.slice/job.scope", "100000 100000\n");
  EXPECT_EQ(CgroupCpuLimit(self, root_), 1);
  // Inside a container's own namespace the process sits at the root.
  Limit("", "250000 100000\n");
  EXPECT_EQ(CgroupCpuLimit("0::/\n", root_), 3);
  // Hosts with both hierarchies list v1 lines first; only the v2 line counts.
  EXPECT_EQ(CgroupCpuLimit("12:cpu,cpuacct:/elsewhere\n0::/system.slice/job.scope\n", root_), 1);
  EXPECT_EQ(CgroupCpuLimit("12:cpu,cpuacct:/system.slice\n", root_), std::nullopt) << "no v2 line";
  EXPECT_EQ(CgroupCpuLimit("", root_), std::nullopt);
}

TEST(UsableCpus, NeverAboveTheAffinityMaskNorBelowOne) {
  const int usable = UsableCpus();
  EXPECT_GE(usable, 1);
  ASSERT_TRUE(AffinityCpus().has_value());
  EXPECT_LE(usable, *AffinityCpus());

  // Narrowed to one CPU, as `taskset -c N` does, the count follows.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int narrowed = UsableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1);
}

}  // namespace
}  // namespace lumastamp::platform
