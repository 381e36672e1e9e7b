// A stand-in for the maker's login broker, listening on loopback over plain
// HTTP. The installation knows the broker by an HTTPS origin; Transport()
// sends what is addressed to that origin to the loopback listener instead,
// so the sign-in code runs unchanged and nothing leaves the machine.
//
// The exchange endpoint checks PKCE and the bearer credential like the real
// broker: a code approved for a challenge is exchanged once, for the
// identity given with it, when SHA-256 of the verifier matches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/server.h"

namespace fakes {

class LoginBroker {
 public:
  struct Identity {
    std::string subject;
    std::string account;
    std::string display_name;
    std::string organization_id;
  };
  // A scripted answer that replaces the normal exchange.
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string location;
  };
  struct Exchange {
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  explicit LoginBroker(std::string origin = "https://broker.test",
                       std::string credential = "");
  ~LoginBroker();
  LoginBroker(const LoginBroker&) = delete;
  LoginBroker& operator=(const LoginBroker&) = delete;

  const std::string& Origin() const { return origin_; }
  // Sends requests for Origin() to the loopback listener with an HTTP client
  // of the given options; other addresses fail as a transport error.
  std::function<httpclient::Response(const core::Context&, const httpclient::Request&)>
  Transport(httpclient::Options options = {}) const;

  // The member signs in at the broker: `code` now stands for `identity`
  // until it is exchanged with the verifier of `challenge`.
  void Approve(std::string code, std::string challenge, Identity identity);
  // Every exchange from now on gets this answer instead.
  void Script(Answer answer);
  std::vector<Exchange> Exchanges() const;

  // {"data":{...}} of an identity, members in the broker's order.
  static std::string IdentityBody(const Identity& identity);

 private:
  struct Grant {
    std::string challenge;
    Identity identity;
  };
  void HandleExchange(httpserver::Response& w, httpserver::Request& r);

  std::string origin_;
  std::string credential_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Grant>> grants_;
  std::optional<Answer> script_;
  std::vector<Exchange> exchanges_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string address_;
};

}  // namespace fakes
