// How many CPUs this process may use: the CPUs its affinity mask allows,
// bounded by its control group's CPU quota. Every thread pool and event loop
// is sized from this, never from the machine's core count, so a server held
// to a few CPUs (taskset, a systemd CPUQuota, a container) does not run more
// threads than it can be given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The CPUs the process may use, at least 1. Worked out on the first call;
// later changes to the mask or the quota are not seen.
unsigned UsableCpus();

// The same, worked out now for the calling thread (whose affinity mask is
// the one asked).
unsigned CountUsableCpus();

// The CPUs a cgroup v2 `cpu.max` text ("<quota> <period>" or "max <period>")
// allows: the quota over the period, rounded up, at least 1; nullopt for no
// limit or a text of another form.
std::optional<unsigned> CpusOfCpuMax(std::string_view cpu_max);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts;
// a quota of -1 is no limit.
std::optional<unsigned> CpusOfCfsQuota(std::string_view quota_us, std::string_view period_us);

// The CPUs the quota of the process's own control group and those above it
// allows, found through `proc`'s self/cgroup and self/mountinfo (cgroup v2's
// cpu.max first, v1's CFS quota where v2 has none); nullopt for no limit.
std::optional<unsigned> CgroupCpus(const std::string& proc = "/proc");

}  // namespace core
