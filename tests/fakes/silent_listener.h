// A loopback listener that takes connections and never answers: the stand-in
// for a database server that hangs.
#pragma once

#include <chrono>
#include <string>

namespace fakes {

class SilentListener {
 public:
  // Listens on 127.0.0.1 on a free port; throws core::Error when it cannot.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  // A database address pointing at the listener.
  std::string DatabaseUrl() const;
  // Waits until a client has connected, at most `limit`; false when none did.
  bool WaitForClient(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fakes
