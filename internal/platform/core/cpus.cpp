/*
 * Works out the CPU count as the smaller of the affinity mask's count and the control group's
 * quota. For the quota it reads the process's group path and the mount table, joins the two into
 * folders, and takes the tightest limit from the group up to the mount. A file that is missing or
 * malformed counts as no limit, so the affinity count then stands alone. The result is worked out
 * once and kept for the life of the process.
 */
#include "internal/platform/core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace core {
namespace {

// Trailing newlines and spaces are dropped because kernel files end in a newline; the rest must be
// digits to the last character. "-1", "15x", an empty text and a number beyond 64 bits all give
// nullopt.
std::optional<uint64_t> Number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<unsigned> Ceil(uint64_t quota, uint64_t period) {
  if (period == 0) return std::nullopt;
  // Adding one for a remainder rounds up without the overflow that quota + period - 1 could cause:
  // 150000 / 100000 is 1 with a remainder, so 2.
  uint64_t n = quota / period + (quota % period != 0);
  // A quota below one CPU still counts as 1, and the clamp comes before the cast so that a huge
  // value cannot wrap.
  return static_cast<unsigned>(std::clamp<uint64_t>(n, 1, UINT_MAX));
}

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The pieces are views into `s`, which must outlive them. Empty pieces are kept, so an empty input
// gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == s.npos ? s.npos : end - at));
    if (end == s.npos) return out;
    at = end + 1;
  }
}

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // "\040" becomes 0 × 64 + 4 × 8 + 0 = 32, a space. A backslash without three octal digits
    // after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Has(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct Mount {
  std::string root, point;
};

// The mount of the cgroup v2 hierarchy (`controller` empty) or of the v1
// hierarchy that holds `controller`.
std::optional<Mount> FindMount(std::string_view mountinfo, std::string_view controller) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    // The number of optional fields before the " - " separator varies, so the two sides are split
    // apart and indexed separately.
    size_t dash = line.find(" - ");
    if (dash == line.npos) continue;
    std::vector<std::string_view> before = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> after = Split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    // Controllers are compared as whole list items, so a mount that holds only "cpuacct" does not
    // match "cpu".
    bool match = controller.empty()
                     ? after[0] == "cgroup2"
                     : after[0] == "cgroup" && Has(Split(after[2], ','), controller);
    if (match) return Mount{Unescape(before[3]), Unescape(before[4])};
  }
  return std::nullopt;
}

// The process's path in the v2 hierarchy (`controller` empty) or in the v1
// hierarchy that holds `controller`.
std::optional<std::string> OwnPath(std::string_view cgroup, std::string_view controller) {
  for (std::string_view line : Split(cgroup, '\n')) {
    size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may itself contain colons. The v2 entry
    // has id 0 and an empty controller list, as in "0::/a".
    size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view list = line.substr(first + 1, second - first - 1);
    bool match = controller.empty() ? id == "0" && list.empty()
                                    : Has(Split(list, ','), controller);
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// The folders of the process's group and of each group above it up to the
// mount, nearest first. A path outside the mount's root (another cgroup
// namespace's view) gives the mount alone.
std::vector<std::string> GroupFolders(const Mount& m, const std::string& own) {
  std::string rel;
  // With root "/docker/abc", the own path "/docker/abc/x" becomes "/x". The slash added in the
  // comparison keeps "/docker/abcd" from matching.
  if (m.root == "/") {
    rel = own;
  } else if (own == m.root || own.starts_with(m.root + "/")) {
    rel = own.substr(m.root.size());
  }
  // A path with "/.." would lead out of the mount, so it is dropped and only the mount folder
  // remains.
  if (!rel.starts_with('/') || rel.find("/..") != std::string::npos) rel.clear();
  std::vector<std::string> out;
  while (!rel.empty() && rel != "/") {
    out.push_back(m.point + rel);
    // Cuts off the last component: "/a/b" gives "/a", then an empty string, which ends the loop.
    rel.resize(rel.rfind('/'));
  }
  out.push_back(m.point);
  return out;
}

// An empty value means no limit, so the other side decides.
std::optional<unsigned> Least(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

unsigned AffinityCpus() {
  // The kernel refuses a buffer smaller than its own mask, so the size doubles from 1024 until the
  // call succeeds or the bound is passed.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which might change errno.
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    if (err != EINVAL) break;  // EINVAL: the kernel's mask is larger
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

std::optional<unsigned> CpusOfCpuMax(std::string_view cpu_max) {
  std::vector<std::string_view> f = Split(cpu_max.substr(0, cpu_max.find('\n')), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = Number(f[0]), period = Number(f[1]);
  if (!quota || !period) return std::nullopt;
  return Ceil(*quota, *period);
}

std::optional<unsigned> CpusOfCfsQuota(std::string_view quota_us, std::string_view period_us) {
  auto quota = Number(quota_us), period = Number(period_us);
  if (!quota || !period) return std::nullopt;  // -1 is no number here: no limit
  return Ceil(*quota, *period);
}

std::optional<unsigned> CgroupCpus(const std::string& proc) {
  std::optional<std::string> cgroup = ReadSmall(proc + "/self/cgroup");
  std::optional<std::string> mountinfo = ReadSmall(proc + "/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  std::optional<unsigned> v2, v1;
  auto mount = FindMount(*mountinfo, "");
  auto own = OwnPath(*cgroup, "");
  if (mount && own) {
    for (const std::string& dir : GroupFolders(*mount, *own)) {
      // A group is also bound by the groups above it, so the least limit counts: 4 CPUs on the
      // service and 1 on its parent give 1. Folders without the file are skipped.
      if (auto text = ReadSmall(dir + "/cpu.max")) v2 = Least(v2, CpusOfCpuMax(*text));
    }
  }
  // With no v2 limit the search goes on to v1, since both hierarchies can be mounted together.
  if (v2) return v2;
  mount = FindMount(*mountinfo, "cpu");
  own = OwnPath(*cgroup, "cpu");
  if (mount && own) {
    for (const std::string& dir : GroupFolders(*mount, *own)) {
      auto quota = ReadSmall(dir + "/cpu.cfs_quota_us");
      auto period = ReadSmall(dir + "/cpu.cfs_period_us");
      // The quota has no meaning without its period, so a folder counts only if both can be read.
      if (quota && period) v1 = Least(v1, CpusOfCfsQuota(*quota, *period));
    }
  }
  return v1;
}

unsigned CountUsableCpus() {
  unsigned n = AffinityCpus();
  // The quota can lower the affinity count but never raise it.
  if (auto quota = CgroupCpus()) n = std::min(n, *quota);
  return std::max(n, 1u);
}

unsigned UsableCpus() {
  // Initialised once even when threads call together; the mask that counts is that of the thread
  // that gets here first.
  static const unsigned n = CountUsableCpus();
  return n;
}

}  // namespace core
