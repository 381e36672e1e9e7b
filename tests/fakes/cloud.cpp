#include "tests/fakes/cloud.h"

#include <chrono>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/writer.h"
#include "platform/companyconnection/buildvalues.h"

namespace fakes {
namespace {

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string RandomToken(size_t bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, crypto::RandomBytes(bytes));
}

std::string RandomUserCode() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string raw = crypto::RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += kAlphabet[static_cast<unsigned char>(raw[i]) % kAlphabet.size()];
  }
  return code;
}

std::string Bearer(const Cloud::Call& call) {
  std::string h = call.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

}  // namespace

std::string Cloud::Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

Cloud::Activation Cloud::Activation::Sample() {
  Activation a;
  a.installation_id = core::Uuid::New().String();
  a.hostname = "acme." + std::string(companyconnection::kCompanyDomain);
  a.tunnel_token = "tunnel-" + RandomToken(24);
  a.organization_id = core::Uuid::New().String();
  a.organization_name = "Acme Builders";
  a.tax_id = "12345678";
  a.installation_credential =
      std::string(companyconnection::kInstallationCredentialPrefix) + RandomToken(32);
  a.subject = "orvalen:admin-1";
  a.account = "admin@acme.example";
  a.display_name = "Acme Admin";
  return a;
}

std::string Cloud::Activation::DataJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("state").String("CONNECTED")
      .Key("installationId").String(installation_id)
      .Key("product").String(product)
      .Key("hostname").String(hostname)
      .Key("tunnelToken").String(tunnel_token)
      .Key("organizationId").String(organization_id)
      .Key("organizationName").String(organization_name)
      .Key("taxId").String(tax_id)
      .Key("installationCredential").String(installation_credential)
      .Key("administrator").BeginObject()
      .Key("subject").String(subject)
      .Key("account").String(account)
      .Key("displayName").String(display_name)
      .EndObject()
      .EndObject();
  return out;
}

Cloud::Cloud(std::string origin) : origin_(std::move(origin)) {
  host_ = origin_.substr(origin_.find("://") + 3);
  server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Response& w, httpserver::Request& r) { Serve(w, r); });
  server_->Listen("127.0.0.1:0");
  thread_ = std::thread([this] { server_->Serve(); });
  tls_ = std::make_unique<TLSTerminator>(host_, server_->Addr());
}

Cloud::~Cloud() {
  tls_.reset();
  server_->Shutdown();
  thread_.join();
}

std::string Cloud::ActivationEndpoint() const { return origin_ + "/api/connector/activate"; }

httpclient::Options Cloud::Transport() const {
  httpclient::Options o;
  o.ca_file = tls_->CAFile();
  o.connect_to.push_back(host_ + ":443:127.0.0.1:" + std::to_string(tls_->Port()));
  return o;
}

Cloud::Route Cloud::ParsePattern(std::string_view pattern) {
  Route r;
  size_t space = pattern.find(' ');
  r.method = std::string(pattern.substr(0, space));
  r.segments = Split(pattern.substr(space + 1));
  for (const auto& s : r.segments) {
    if (!s.starts_with('{')) ++r.literals;
  }
  return r;
}

bool Cloud::Matches(const Route& route, std::string_view method, std::string_view path) {
  if (route.method != method) return false;
  std::vector<std::string> got = Split(path);
  if (got.size() != route.segments.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& want = route.segments[i];
    if (want.starts_with('{') ? got[i].empty() : want != got[i]) return false;
  }
  return true;
}

Cloud::Route& Cloud::RouteFor(std::string_view pattern) {
  Route parsed = ParsePattern(pattern);
  for (auto& r : routes_) {
    if (r.method == parsed.method && r.segments == parsed.segments) return r;
  }
  routes_.push_back(std::move(parsed));
  return routes_.back();
}

void Cloud::Script(std::string_view pattern, Answer answer) {
  std::lock_guard lock(mu_);
  RouteFor(pattern).scripted.push_back(std::move(answer));
}

void Cloud::Handle(std::string_view pattern, Handler handler) {
  std::lock_guard lock(mu_);
  RouteFor(pattern).handler = std::move(handler);
}

std::vector<Cloud::Call> Cloud::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Cloud::Call> Cloud::Calls(std::string_view pattern) const {
  Route route = ParsePattern(pattern);
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (Matches(route, c.method, c.raw_path)) out.push_back(c);
  }
  return out;
}

std::vector<Cloud::Pairing> Cloud::Pairings() const {
  std::lock_guard lock(mu_);
  return pairings_;
}

void Cloud::SetPairingState(std::string_view pairing_id, std::string state) {
  SetPairingState(pairing_id, std::move(state), Activation::Sample());
}

void Cloud::SetPairingState(std::string_view pairing_id, std::string state,
                            Activation activation) {
  std::lock_guard lock(mu_);
  for (auto& p : pairings_) {
    if (p.id != pairing_id) continue;
    p.state = std::move(state);
    if (p.state == "CONNECTED") p.activation = std::move(activation);
  }
}

void Cloud::SetInstallationState(std::string_view installation_id, std::string state) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : installation_states_) {
    if (id == installation_id) {
      s = std::move(state);
      return;
    }
  }
  installation_states_.emplace_back(installation_id, std::move(state));
}

Cloud::Answer Cloud::Data(int status, std::string data_json) {
  return Answer{status, "application/json", "{\"data\":" + data_json + "}\n", {}};
}

Cloud::Answer Cloud::Error(int status, std::string_view code) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("error").BeginObject().Key("code").String(code).EndObject().EndObject();
  return Answer{status, "application/json", out + "\n", {}};
}

bool Cloud::BuiltIn(const Call& call, Answer& out) {
  static const Route kStart = ParsePattern("POST /api/connector/pairings");
  static const Route kPoll = ParsePattern("GET /api/connector/pairings/{id}");
  static const Route kCheck =
      ParsePattern("POST /api/connector/installations/{id}/activation-check");
  std::lock_guard lock(mu_);
  if (Matches(kStart, call.method, call.raw_path)) {
    Pairing p{RandomToken(16),
              std::string(companyconnection::kDeviceSecretPrefix) + RandomToken(32),
              RandomUserCode(), "PENDING", {}};
    pairings_.push_back(p);
    std::string data;
    json::Writer w(data);
    w.BeginObject()
        .Key("pairingId").String(p.id)
        .Key("deviceSecret").String(p.device_secret)
        .Key("userCode").String(p.user_code)
        .Key("verificationUrl").String(origin_ + "/connect")
        .Key("expiresAt").String(core::FormatRFC3339(core::SystemClock().Now() + std::chrono::minutes(10)))
        .EndObject();
    out = Data(201, data);
    return true;
  }
  if (Matches(kPoll, call.method, call.raw_path)) {
    std::string id = Split(call.raw_path).back();
    for (const auto& p : pairings_) {
      if (p.id != id) continue;
      if (Bearer(call) != p.device_secret) {
        out = Error(401, "UNAUTHORIZED");
      } else if (p.state == "CONNECTED") {
        out = Data(200, p.activation.DataJSON());
      } else if (p.state == "PENDING" || p.state == "PROVISIONING") {
        out = Data(200, "{\"state\":\"" + p.state + "\"}");
      } else {
        out = Error(410, "PAIRING_" + p.state);
      }
      return true;
    }
    out = Error(404, "PAIRING_NOT_FOUND");
    return true;
  }
  if (Matches(kCheck, call.method, call.raw_path)) {
    std::string id = Split(call.raw_path)[3];
    out = Error(401, "INSTALLATION_CREDENTIAL_REJECTED");
    for (const auto& p : pairings_) {
      if (p.state != "CONNECTED" || p.activation.installation_id != id ||
          Bearer(call) != p.activation.installation_credential) {
        continue;
      }
      std::string state = "ACTIVE";
      for (const auto& [iid, s] : installation_states_) {
        if (iid == id) state = s;
      }
      out = state == "DISABLED" ? Error(403, "INSTALLATION_DISABLED")
                                : Data(200, "{\"state\":\"" + state + "\"}");
    }
    return true;
  }
  return false;
}

void Cloud::Serve(httpserver::Response& w, httpserver::Request& r) {
  Call call{r.Method(), r.Target(), r.Path(), r.RawPath(), r.RawQuery(), {},
            r.ReadAll(size_t(64) << 20)};
  for (const auto& f : r.Header().Fields()) call.headers.push_back(f);

  std::optional<Answer> answer;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The most literal matching route that has something to give; the later
    // one on a tie.
    Route* best = nullptr;
    for (auto& route : routes_) {
      if (!Matches(route, call.method, call.raw_path)) continue;
      if (route.scripted.empty() && !route.handler) continue;
      if (best == nullptr || route.literals >= best->literals) best = &route;
    }
    if (best != nullptr && !best->scripted.empty()) {
      answer = std::move(best->scripted.front());
      best->scripted.pop_front();
    } else if (best != nullptr) {
      handler = best->handler;
    }
  }
  if (!answer && handler) answer = handler(call);
  if (!answer) {
    Answer built;
    answer = BuiltIn(call, built) ? built : Error(404, "NOT_FOUND");
  }
  for (const auto& [k, v] : answer->headers) w.Header().Add(k, v);
  if (!answer->content_type.empty()) w.Header().Set("Content-Type", answer->content_type);
  w.WriteHeader(answer->status);
  w.Write(answer->body);
}

}  // namespace fakes
