/*
 * Tests the CPU count in three steps: parsing quota texts, finding the quota through a made-up
 * proc tree, and applying a real affinity mask in forked children. The first two use fixed
 * expectations. The last depends on the machine, so it derives its expectations from the mask and
 * quota it finds at run time.
 */
#include "internal/platform/core/cpus.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(CpusTest, QuotaTexts) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  };
  // 150000 over 100000 is 1.5 and rounds up to 2, while 1 over 100000 is lifted to 1. A zero or
  // missing period, a minus sign and trailing characters all read as no limit, not as an error.
  const Case v2[] = {
      {"max 100000", std::nullopt}, {"max 100000\n", std::nullopt},
      {"150000 100000", 2},         {"50000 100000", 1},
      {"100000 100000\n", 1},       {"1200000 100000", 12},
      {"1 100000", 1},              {"150000 0", std::nullopt},
      {"", std::nullopt},           {"150000", std::nullopt},
      {"-1 100000", std::nullopt},  {"15x 100000", std::nullopt},
  };
  for (const Case& c : v2) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(CpusOfCpuMax(c.cpu_max), c.cpus);
  }
  struct V1 {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  };
  // Texts with and without the final newline must read alike; 250000 over 100000 is 2.5, so 3.
  const V1 v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 3}, {"50000", "100000", 1},
      {"200000", "100000", 2},            {"200000", "0", std::nullopt},
  };
  for (const V1& c : v1) {
    SCOPED_TRACE(std::string(c.quota) + "/" + c.period);
    EXPECT_EQ(CpusOfCfsQuota(c.quota, c.period), c.cpus);
  }
}

// A fake /proc and cgroup mounts under a temporary folder: the quota is
// found through the process's own group, whatever the layout.
TEST(CpusTest, QuotaOfTheOwnGroup) {
  char tmpl[] = "/tmp/cpus-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Case {
    const char* name;
    const char* cgroup;
    const char* mountinfo;  // "@" stands for the temporary folder
    std::map<std::string, std::string> files;
    std::optional<unsigned> cpus;
  };
  const char* v2_mount = "30 23 0:26 / @/cg rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // The "v1 quota" case also mounts a v2 hierarchy that has no cpu.max, so the search has to fall
  // back to v1, where 2.5 rounds up to 3. The cpuacct case does have quota files, but they must be
  // ignored because that hierarchy does not hold the cpu controller.
  const Case cases[] = {
      {"v2 service quota", "0::/system.slice/bidhall.service\n", v2_mount,
       {{"cg/system.slice/cpu.max", "max 100000\n"},
        {"cg/system.slice/bidhall.service/cpu.max", "150000 100000\n"}},
       2},
      {"v2 a parent's quota is tighter", "0::/system.slice/bidhall.service\n", v2_mount,
       {{"cg/system.slice/cpu.max", "50000 100000\n"},
        {"cg/system.slice/bidhall.service/cpu.max", "400000 100000\n"}},
       1},
      {"v2 no quota", "0::/user.slice\n", v2_mount, {{"cg/user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 container namespace", "0::/\n", v2_mount, {{"cg/cpu.max", "300000 100000\n"}}, 3},
      {"v2 mount root is the group", "0::/docker/abc\n",
       "30 23 0:26 /docker/abc @/cg rw - cgroup2 cgroup2 rw\n",
       {{"cg/cpu.max", "200000 100000\n"}},
       2},
      {"v2 escaped mount point", "0::/a\n", "30 23 0:26 / @/c\\040g rw - cgroup2 cgroup2 rw\n",
       {{"c g/a/cpu.max", "120000 100000\n"}},
       2},
      {"v1 quota", "12:pids:/\n4:cpu,cpuacct:/docker/abc\n0::/\n",
       "33 32 0:30 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
       "42 32 0:39 / @/unified rw - cgroup2 cgroup2 rw\n",
       {{"cpu/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 no quota", "4:cpu,cpuacct:/\n",
       "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 cpuacct alone is not cpu", "2:cpuacct:/a\n",
       "34 32 0:31 / @/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       {{"cpuacct/a/cpu.cfs_quota_us", "50000\n"}, {"cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cgroup mount", "0::/\n", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, whose leftover quota files could otherwise change this result.
    fs::remove_all(dir / "case");
    const fs::path root = dir / "case";
    fs::create_directories(root / "proc/self");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // CgroupCpus reads it.
    std::ofstream(root / "proc/self/cgroup") << c.cgroup;
    std::string mountinfo = c.mountinfo;
    // Mount points must be absolute, and the folder's name is known only at run time. Each pass
    // removes one "@", and the path put in has none, so the loop ends.
    for (size_t at; (at = mountinfo.find('@')) != std::string::npos;) {
      mountinfo.replace(at, 1, root.string());
    }
    std::ofstream(root / "proc/self/mountinfo") << mountinfo;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(CgroupCpus((root / "proc").string()), c.cpus);
  }
  fs::remove_all(dir);
}

// A process held to some CPUs by its affinity mask counts only those.
TEST(CpusTest, AffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // The allowed CPUs need not start at 0 or be consecutive, so their real numbers are collected
  // for the children to choose from.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  const std::optional<unsigned> quota = CgroupCpus();
  EXPECT_GE(UsableCpus(), 1u);
  // The quota can only lower the count, so the size of the mask is an upper bound on any machine.
  EXPECT_LE(UsableCpus(), allowed.size());
  EXPECT_EQ(UsableCpus(), CountUsableCpus());
  for (size_t held : {size_t{1}, size_t{2}}) {
    if (held > allowed.size()) continue;
    SCOPED_TRACE(held);
    // The machine's own quota still applies in the child: held to 2 CPUs under a quota of 1, it
    // must report 1.
    unsigned want = quota ? std::min<unsigned>(held, *quota) : held;
    // The mask is narrowed in a child so that the test process keeps its own. The child must call
    // CountUsableCpus, because it inherits the value that UsableCpus has already stored in the
    // parent.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < held; ++i) CPU_SET(allowed[i], &set);
      // The count travels back as the exit status, which holds only 8 bits. Counts are capped at
      // 99, which leaves 100 to mean that the mask could not be set. _exit skips the exit handlers
      // inherited from the test program.
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(100);
      ::_exit(static_cast<int>(std::min(CountUsableCpus(), 99u)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that returned a count.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(want));
  }
}

}  // namespace
}  // namespace core
