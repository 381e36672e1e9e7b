// A same-run ratio of two paths, for the benchmarks that compare the path
// users take with a floor: RUNS runs (default 3), each timing both sides in
// alternating turns so that both meet the same load of a shared machine, and
// the median of the runs' ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// RUNS, at least one; 3 when unset.
inline int Runs() {
  const char* env = std::getenv("RUNS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 3;
}

inline double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times `measured` and `floor`, `turns` calls of each a run in turns of one
// call, and prints each run, the medians and the median ratio against `aim`.
template <class A, class B>
double CompareRuns(const char* measured_name, const char* floor_name, int turns, double aim,
                   A&& measured, B&& floor) {
  using Clock = std::chrono::steady_clock;
  const int runs = Runs();
  std::printf("%d runs, median; %d calls of each side a run, alternating; load average %s\n",
              runs, turns, LoadAverage().c_str());
  auto time = [](auto& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  measured();  // warm both sides
  floor();
  std::vector<double> ms, fs, ratios;
  for (int run = 0; run < runs; ++run) {
    double m = 0, f = 0;
    for (int i = 0; i < turns; ++i) {
      m += time(measured);
      f += time(floor);
    }
    ms.push_back(m / turns);
    fs.push_back(f / turns);
    ratios.push_back(ms.back() / fs.back());
    std::printf("run %d: %s %.2f ms, %s %.2f ms, ratio %.2f\n", run + 1, measured_name, ms.back(),
                floor_name, fs.back(), ratios.back());
    std::fflush(stdout);
  }
  const double ratio = MedianOf(ratios);
  std::printf("median: %s %.2f ms, %s %.2f ms; ratio %.2f (aim <= %.1f); load average %s\n",
              measured_name, MedianOf(ms), floor_name, MedianOf(fs), ratio, aim,
              LoadAverage().c_str());
  return ratio;
}

}  // namespace bench
