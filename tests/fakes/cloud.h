// A stand-in for the maker's cloud: the cloud connector (pairing, activation
// check, machine-transfer steps) and the B2B document gateway, served on one
// HTTPS origin as a test build's approved test origin is. Nothing leaves the
// machine: the fake listens on 127.0.0.1 with a certificate it makes at
// start, and Transport() gives the HTTP client options that route the
// origin's host to that listener and trust that certificate. TLS
// verification stays on and the production clients run unchanged:
//
//   fakes::Cloud cloud;  // https://cloud.test
//   auto client = companyconnection::NewHTTPPairingClient(
//       cloud.ActivationEndpoint(), cloud.Origin(), cloud.Transport());
//
// Every request is recorded (Calls()). Answers come, in this order, from:
//   1. Script(pattern, answer): one-shot answers, used once each in the
//      order given, for requests matching the pattern;
//   2. Handle(pattern, handler): a handler that computes the answer from the
//      call (replaces any earlier handler of the same pattern);
//   3. the built-in connector model below;
//   4. otherwise 404 {"error":{"code":"NOT_FOUND"}}.
// Patterns are "METHOD /path" where a "{name}" segment matches any one
// segment; where several match, the one with more literal segments wins,
// then the later one. Segments are matched as sent (an escaped "/" stays in
// its segment); query strings are not part of the match.
//
// Built-in connector model (enough for a whole pairing):
//   POST /api/connector/pairings: 201 with a new pending pairing (valid id,
//     device secret, user code, verification page Origin()+"/connect",
//     expiry ten minutes on).
//   GET /api/connector/pairings/{id}: the device secret as bearer, else 401;
//     unknown id 404; a pending pairing 200 {"state":"PENDING"}; after
//     SetPairingState the state given: "PROVISIONING" 200, "CONNECTED" 200
//     with the activation, "CONSUMED"/"REJECTED"/"EXPIRED" 410 with
//     "PAIRING_CONSUMED"/"PAIRING_REJECTED"/"PAIRING_EXPIRED".
//   POST /api/connector/installations/{id}/activation-check: for a connected
//     pairing's installation and its credential as bearer, 200 with the
//     installation's state (SetInstallationState; "ACTIVE" at first); a
//     state "DISABLED" answers 403 "INSTALLATION_DISABLED"; otherwise 401.
// The gateway has no built-in answers: tests script the calls they make.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/server.h"
#include "tests/fakes/tls_terminator.h"

namespace fakes {

class Cloud {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  struct Answer {
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type
    std::string body;
    HeaderList headers;  // more headers, e.g. {"Location", "..."}
  };
  // One request as the fake received it.
  struct Call {
    std::string method;
    std::string target;    // path and query as sent
    std::string path;      // decoded path
    std::string raw_path;  // path as sent; routes match its segments
    std::string query;     // raw query
    HeaderList headers;
    std::string body;
    // First value of the header (name without regard to case), or empty.
    std::string Header(std::string_view name) const;
  };
  using Handler = std::function<Answer(const Call&)>;

  // What a connected pairing brings; Sample gives valid values throughout.
  struct Activation {
    std::string installation_id;
    std::string product = "RFQ";
    std::string hostname;
    std::string tunnel_token;
    std::string organization_id;
    std::string organization_name;
    std::string tax_id;
    std::string installation_credential;
    std::string subject;
    std::string account;
    std::string display_name;

    static Activation Sample();
    // The "data" object of a CONNECTED poll answer.
    std::string DataJSON() const;
  };
  struct Pairing {
    std::string id;
    std::string device_secret;
    std::string user_code;  // "ABCD-EFGH"
    std::string state;      // "PENDING" at first
    Activation activation;
  };

  explicit Cloud(std::string origin = "https://cloud.test");
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  const std::string& Origin() const { return origin_; }
  // Origin() + "/api/connector/activate".
  std::string ActivationEndpoint() const;
  // Trust root and connection route for Origin(); clients add their limits.
  httpclient::Options Transport() const;
  // The PEM file of the fake's certificate authority.
  const std::string& CAFile() const { return tls_->CAFile(); }

  void Script(std::string_view pattern, Answer answer);
  void Handle(std::string_view pattern, Handler handler);
  // Every request so far, oldest first; Calls(pattern) those matching it.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view pattern) const;

  // Built-in connector model. States as listed above; SetPairingState with
  // "CONNECTED" delivers `activation` (Activation::Sample() when omitted).
  std::vector<Pairing> Pairings() const;
  void SetPairingState(std::string_view pairing_id, std::string state);
  void SetPairingState(std::string_view pairing_id, std::string state,
                       Activation activation);
  void SetInstallationState(std::string_view installation_id,
                            std::string state);

  // Answer bodies: {"data":<data_json>} and {"error":{"code":"..."}}.
  static Answer Data(int status, std::string data_json);
  static Answer Error(int status, std::string_view code);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::deque<Answer> scripted;
    Handler handler;
    int literals = 0;
  };
  static Route ParsePattern(std::string_view pattern);
  static bool Matches(const Route& route, std::string_view method,
                      std::string_view path);
  Route& RouteFor(std::string_view pattern);
  void Serve(httpserver::Response& w, httpserver::Request& r);
  bool BuiltIn(const Call& call, Answer& out);

  std::string origin_;
  std::string host_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Call> calls_;
  std::vector<Pairing> pairings_;
  std::vector<std::pair<std::string, std::string>> installation_states_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::unique_ptr<TLSTerminator> tls_;
};

}  // namespace fakes
