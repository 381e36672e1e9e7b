// HTTPS in front of a plain loopback listener, for fakes of outside HTTPS
// services. The certificate is made when the terminator starts: a throwaway
// certificate authority (written to a PEM file the test's HTTP client
// trusts) and a server certificate for the one host name the fake stands in
// for. Each accepted TLS connection is relayed, byte for byte, to a new
// connection to the plain listener.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class TLSTerminator {
 public:
  // Serves TLS for `host_name` on 127.0.0.1 (free port) and relays to
  // `plain_address` ("127.0.0.1:port"). Throws std::runtime_error when the
  // certificate or the listener cannot be set up.
  TLSTerminator(std::string host_name, std::string plain_address);
  ~TLSTerminator();
  TLSTerminator(const TLSTerminator&) = delete;
  TLSTerminator& operator=(const TLSTerminator&) = delete;

  int Port() const { return port_; }
  // PEM file of the certificate authority that signed the server
  // certificate; removed with the terminator.
  const std::string& CAFile() const { return ca_file_; }

 private:
  struct Tls;
  void AcceptLoop();
  void Relay(int client_fd);

  std::string host_name_;
  std::string plain_address_;
  std::unique_ptr<Tls> tls_;
  std::string ca_dir_;
  std::string ca_file_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace fakes
