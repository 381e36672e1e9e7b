// Facts about this test process and the loopback interface: resident
// memory, its peak while something runs, and a port nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace bhtest {

// This process's resident memory in bytes (0 when it cannot be read).
inline int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples resident memory every 20 ms from construction until Stop (or the
// end of its life); Peak is the largest sample, Before the first.
class ResidentPeak {
 public:
  ResidentPeak() : before_(ResidentBytes()), peak_(before_), sampler_([this] {
    while (sampling_) {
      peak_ = std::max(peak_.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~ResidentPeak() { Stop(); }
  void Stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  int64_t Before() const { return before_; }
  // Growth of the peak over the first sample.
  int64_t Growth() const { return peak_.load() - before_; }

 private:
  const int64_t before_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

// A loopback port that was free a moment ago.
inline int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace bhtest
