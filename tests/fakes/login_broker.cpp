#include "tests/fakes/login_broker.h"

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace fakes {
namespace {

void WriteJSON(httpserver::Response& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

std::string ErrorBody(std::string_view code) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject().Key("error").BeginObject().Key("code").String(code).EndObject().EndObject();
  return out;
}

}  // namespace

LoginBroker::LoginBroker(std::string origin, std::string credential)
    : origin_(std::move(origin)), credential_(std::move(credential)) {
  server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Response& w, httpserver::Request& r) {
        if (r.Method() == "POST" && r.Path() == "/api/broker/exchange") return HandleExchange(w, r);
        httpserver::Error(w, "404 page not found", 404);
      });
  server_->Listen("127.0.0.1:0");
  address_ = server_->Addr();
  thread_ = std::thread([this] { server_->Serve(); });
}

LoginBroker::~LoginBroker() {
  server_->Shutdown();
  thread_.join();
}

std::function<httpclient::Response(const core::Context&, const httpclient::Request&)>
LoginBroker::Transport(httpclient::Options options) const {
  auto client = std::make_shared<httpclient::Client>(std::move(options));
  return [client, origin = origin_, address = address_](const core::Context& ctx,
                                                        const httpclient::Request& req) {
    if (!req.url.starts_with(origin + "/")) {
      throw core::Error(httpclient::ErrTransport, "fake broker: unknown host");
    }
    httpclient::Request local = req;
    local.url = "http://" + address + req.url.substr(origin.size());
    return client->Do(ctx, local);
  };
}

void LoginBroker::Approve(std::string code, std::string challenge, Identity identity) {
  std::lock_guard lock(mu_);
  grants_.emplace_back(std::move(code), Grant{std::move(challenge), std::move(identity)});
}

void LoginBroker::Script(Answer answer) {
  std::lock_guard lock(mu_);
  script_ = std::move(answer);
}

std::vector<LoginBroker::Exchange> LoginBroker::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::string LoginBroker::IdentityBody(const Identity& identity) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject()
      .Key("data").BeginObject()
      .Key("subject").String(identity.subject)
      .Key("account").String(identity.account)
      .Key("displayName").String(identity.display_name)
      .Key("organizationId").String(identity.organization_id)
      .EndObject()
      .EndObject();
  return out;
}

void LoginBroker::HandleExchange(httpserver::Response& w, httpserver::Request& r) {
  Exchange ex{r.Header().Get("Authorization"), r.Header().Get("Content-Type"), r.ReadAll(1 << 16)};
  std::lock_guard lock(mu_);
  exchanges_.push_back(ex);
  if (script_) {
    if (!script_->location.empty()) w.Header().Set("Location", script_->location);
    w.Header().Set("Content-Type", script_->content_type);
    w.WriteHeader(script_->status);
    w.Write(script_->body);
    return;
  }
  if (!credential_.empty() && ex.authorization != "Bearer " + credential_) {
    return WriteJSON(w, 401, ErrorBody("INSTALLATION_CREDENTIAL_REJECTED"));
  }
  std::string code, verifier;
  try {
    json::Value v = json::Parse(ex.body);
    json::ObjectReader o(v, {"code", "codeVerifier"});
    code = o.String("code").value_or("");
    verifier = o.String("codeVerifier").value_or("");
  } catch (const core::Error&) {
    return WriteJSON(w, 400, ErrorBody("INVALID_REQUEST"));
  }
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    if (it->first != code) continue;
    Grant g = it->second;
    grants_.erase(it);
    std::string challenge = crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256(verifier));
    if (challenge != g.challenge) break;
    return WriteJSON(w, 200, IdentityBody(g.identity));
  }
  WriteJSON(w, 400, ErrorBody("INVALID_GRANT"));
}

}  // namespace fakes
