// The default IFC reader on generated valid models of a given size (default
// 200 MB), run as the server runs it (its own process, through the process
// runner): time and peak memory against the input size. Two shapes of model:
//  - "building": each element with its placement, a faceted solid, a
//    property set and a quantity set, as exporters write them (geometry is
//    the bulk of the file);
//  - "quantities": each wall with three quantities and one point (almost
//    everything is kept: the reader's hardest case).
// With a second script (an earlier reader, e.g. from `git show
// REV:ifc-reader/read_ifc.py > old.py`), both are run in turns on the same
// files in the same run, and their outputs compared byte for byte. The
// reader's output goes to a file, not to memory.
// The reader's peak is the runner's figure: an upper bound that also holds
// this bench's own peak, printed beside it.
//
//   run from the repository root: ifc_reader_bench [MB] [BASELINE_SCRIPT] [PYTHON]
// PYTHON defaults to python3; /usr/bin/python3 is the interpreter installs use.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ifc_models.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  double output_mb = 0;
  std::string status;
};

Run Read(const std::string& python, const std::string& script, const std::string& model,
         const std::string& out_path) {
  core::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  process::Command cmd;
  cmd.program = python;
  cmd.args = {script, "observe", model};
  cmd.env = process::Environ();
  cmd.stdout_fd = out.get();
  auto start = Clock::now();
  process::Result r = process::Run(core::Context(), cmd);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_mb = r.max_rss / 1e6;
  run.output_mb = std::filesystem::file_size(out_path) / 1e6;
  run.status = r.Err() ? r.Err()->Text() + ": " + r.stderr_tail : "exit status 0";
  return run;
}

// This process's peak resident size, which the reader's figure includes.
double OwnPeakMb() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) * 1024 / 1e6;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
    if (fa.gcount() == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  process::IgnoreSigpipe();
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::string baseline = argc > 2 ? argv[2] : "";
  std::string python = argc > 3 ? argv[3] : "python3";
  std::string script = "ifc-reader/read_ifc.py";
  std::string dir = std::filesystem::temp_directory_path() / fmt::format("ifc-reader-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::printf("reader: %s %s, no resource limits, output to a file; models of %zu MB\n",
              python.c_str(), script.c_str(), mb);
  struct Shape {
    const char* name;
    void (*write)(const std::string&, std::size_t);
  } shapes[] = {{"building", bench::WriteBuildingModel}, {"quantities", bench::WriteQuantityModel}};
  for (const Shape& shape : shapes) {
    std::string model = dir + "/" + shape.name + ".ifc";
    shape.write(model, mb << 20);
    double input_mb = std::filesystem::file_size(model) / 1e6;
    std::printf("%s model: %.1f MB\n", shape.name, input_mb);
    std::string sides[] = {script, baseline};
    for (int i = 0; i < 2; ++i) {
      if (sides[i].empty()) continue;
      Run r = Read(python, sides[i], model, fmt::format("{}/out{}.json", dir, i));
      std::printf("  %-28s %6.1f s  peak at most %7.1f MB (%.2f x input; this bench's own peak %.1f MB)"
                  "  output %7.1f MB  %s\n",
                  sides[i].c_str(), r.seconds, r.peak_mb, r.peak_mb / input_mb, OwnPeakMb(), r.output_mb,
                  r.status.c_str());
    }
    if (!baseline.empty()) {
      bool same = SameBytes(dir + "/out0.json", dir + "/out1.json");
      std::printf("  outputs %s\n", same ? "identical" : "DIFFER");
    }
    std::filesystem::remove(model);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
