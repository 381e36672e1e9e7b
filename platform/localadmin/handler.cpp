#include "platform/localadmin/handler.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace localadmin {
namespace {

using httpserver::Request;
using httpserver::Response;

constexpr std::string_view kStatusPath = "/api/auth/local-admin/status";
constexpr std::string_view kSetupPath = "/api/auth/local-admin/setup";
constexpr std::string_view kLoginPath = "/api/auth/local-admin/session";
constexpr std::string_view kPasswordPath = "/api/auth/local-admin/password";
constexpr std::string_view kTermsPath = "/api/auth/local-admin/terms-acceptance";
constexpr std::string_view kLogoutPath = "/api/auth/session";

// An answer decided early; thrown inside a route and written by its caller.
struct Refusal {
  int status;
  std::string_view code;
};

[[noreturn]] void Refuse(int status, std::string_view code) {
  throw Refusal{status, code};
}

[[noreturn]] void InvalidRequest() { Refuse(400, "INVALID_REQUEST"); }
[[noreturn]] void Internal() { Refuse(500, "INTERNAL_ERROR"); }

using httpjson::WriteCodeError;

void NoContent(Response& w) { w.WriteHeader(204); }

// Runs a route or guard step, writing an early answer as an error body; any
// unexpected failure is 500 with no detail.
template <class F>
void Answer(Response& w, F&& fn) {
  try {
    fn();
  } catch (const Refusal& r) {
    WriteCodeError(w, r.status, r.code);
  } catch (const std::exception&) {
    WriteCodeError(w, 500, "INTERNAL_ERROR");
  }
}

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return ntohl(v4.s_addr) == 0x7f000001;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
    return std::memcmp(v6.s6_addr + 12, kLoopback, 4) == 0;
  }
  return false;
}

// The host without its port, when there is one.
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos &&
        (close + 1 == host.size() || host[close + 1] == ':')) {
      return host.substr(1, close - 1);
    }
    return host;
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) !=
                                              std::string_view::npos) {
    return host;  // no port, or not a host:port form
  }
  return host.substr(0, colon);
}

// The Origin names this listener: "http://" and exactly the request's Host,
// with no user information, query or fragment.
bool SameOrigin(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!core::EqualFoldASCII(scheme, "http")) return false;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return false;
  }
  return core::EqualFoldASCII(authority, host);
}

void StateChangeGuard(const Request& r, bool json_body) {
  if (r.Header().Get("Sec-Fetch-Site") == "cross-site") {
    Refuse(403, "CSRF_REJECTED");
  }
  std::string origin = r.Header().Get("Origin");
  if (!origin.empty() && !SameOrigin(origin, r.Host())) {
    Refuse(403, "CSRF_REJECTED");
  }
  if (!json_body) return;
  try {
    if (httpserver::ParseMediaType(r.Header().Get("Content-Type")).type !=
        "application/json") {
      InvalidRequest();
    }
  } catch (const core::Error&) {
    InvalidRequest();
  }
}

// Exactly one JSON object of at most kMaxBodyBytes bytes of valid UTF-8,
// with nothing but white space after it.
json::Value ReadObject(Request& r) {
  std::string body;
  try {
    body = r.ReadAll(kMaxBodyBytes);
  } catch (const core::Error&) {
    InvalidRequest();
  }
  if (!core::ValidUTF8(body)) InvalidRequest();
  try {
    json::Value v = json::Parse(body);
    if (!v.IsObject()) InvalidRequest();
    return v;
  } catch (const core::Error&) {
    InvalidRequest();
  }
}

// The named string members, all required (absent or null is missing).
template <size_t N>
std::array<std::string, N> ReadStrings(
    Request& r, const std::array<std::string_view, N>& names) {
  json::Value v = ReadObject(r);
  std::array<std::string, N> out;
  try {
    json::ObjectReader reader(
        v, std::vector<std::string_view>(names.begin(), names.end()));
    for (size_t i = 0; i < N; ++i) {
      auto s = reader.String(names[i]);
      if (!s) InvalidRequest();
      out[i] = std::move(*s);
    }
  } catch (const core::Error&) {
    InvalidRequest();
  }
  return out;
}

}  // namespace

bool IsLocalRequest(const Request& r) {
  if (!IsLoopbackAddress(r.RemoteIP())) return false;
  std::string host = r.Host();
  std::string_view name = HostWithoutPort(host);
  return name == "127.0.0.1" || core::EqualFoldASCII(name, "localhost");
}

Handler::Handler(LocalAdminStore& store, const SessionManager& sessions,
                 FailureLimiter& limiter, CloudStateReader cloud_state)
    : store_(store),
      sessions_(sessions),
      limiter_(limiter),
      cloud_state_(std::move(cloud_state)) {}

httpserver::Handler Handler::AsHandler() const {
  return [this](Response& w, Request& r) { ServeHTTP(w, r); };
}

void Handler::Register(httpserver::Router& router) const {
  router.Handle("/api/auth/", AsHandler());
}

void Handler::ServeHTTP(Response& w, Request& r) const {
  w.Header().Set("Cache-Control", "no-store");
  if (!IsLocalRequest(r)) return WriteCodeError(w, 403, "LOCAL_ONLY");

  struct Route {
    std::string_view path;
    std::string_view method;
    void (Handler::*serve)(Response&, Request&) const;
  };
  static constexpr Route kRoutes[] = {
      {kStatusPath, "GET", &Handler::Status},
      {kSetupPath, "POST", &Handler::Setup},
      {kLoginPath, "POST", &Handler::Login},
      {kPasswordPath, "PUT", &Handler::ChangePassword},
      {kTermsPath, "POST", &Handler::AcceptTerms},
      {kLogoutPath, "DELETE", &Handler::Logout},
  };
  for (const Route& route : kRoutes) {
    if (r.Path() != route.path) continue;
    if (r.Method() != route.method) {
      w.Header().Set("Allow", route.method);
      return WriteCodeError(w, 405, "METHOD_NOT_ALLOWED");
    }
    return Answer(w, [&] { (this->*route.serve)(w, r); });
  }
  WriteCodeError(w, 404, "NOT_FOUND");
}

namespace {

struct SignedIn {
  Session session;
  Principal principal;  // carries the current terms flag
};

// The request's session cookie, valid in the store.
SignedIn Authenticated(const Request& r, const SessionManager& sessions,
                       LocalAdminStore& store) {
  SignedIn out;
  try {
    out.session = sessions.Parse(r);
  } catch (const core::Error&) {
    Refuse(401, "UNAUTHENTICATED");
  }
  try {
    out.principal =
        store.ValidateSession(r.Context(), out.session.principal.UserID,
                              out.session.principal.SessionVersion);
  } catch (const core::Error& e) {
    if (e.Is(ErrUnauthenticated)) Refuse(401, "UNAUTHENTICATED");
    Internal();
  }
  return out;
}

// As Authenticated, and the CSRF cookie and header match the session.
Principal CheckSession(const Request& r, const SessionManager& sessions,
                       LocalAdminStore& store) {
  SignedIn in = Authenticated(r, sessions, store);
  if (!SessionManager::ValidateCSRF(r, in.session)) {
    Refuse(403, "CSRF_REJECTED");
  }
  return in.principal;
}

// One password check under the limiter. Admission and counting happen under
// the limiter's lock together with the checks still running, so concurrent
// guesses can never get more than the limit of checks into one window. A
// wrong password counts and answers 429 once the limit is reached, else 401;
// `other` maps the route's own errors, anything left is 500.
template <class Check, class Other>
Principal LimitedPasswordCheck(FailureLimiter& limiter, Check&& check,
                               Other&& other) {
  FailureLimiter::Attempt attempt = limiter.Begin();
  if (!attempt.Admitted()) Refuse(429, "RATE_LIMITED");
  Principal p;
  try {
    p = check();
  } catch (const core::Error& e) {
    if (e.Is(ErrInvalidCredentials)) {
      if (attempt.Failed()) Refuse(429, "RATE_LIMITED");
      Refuse(401, "INVALID_CREDENTIALS");
    }
    other(e);
    Internal();
  }
  attempt.Succeeded();
  return p;
}

}  // namespace

void Handler::Status(Response& w, Request& r) const {
  AccessStatus st = store_.Status(r.Context());
  if (cloud_state_) {
    std::string cloud = cloud_state_();
    if (!cloud.empty()) st.CloudState = std::move(cloud);
  }
  httpjson::WriteData(w, 200, [&](json::Writer& out) {
    out.BeginObject();
    out.Key("state").String(st.State);
    out.Key("companyAccessStage").String(st.CompanyAccessStage);
    out.Key("hostname");
    st.Hostname ? out.String(*st.Hostname) : out.Null();
    out.Key("cloudState");
    st.CloudState ? out.String(*st.CloudState) : out.Null();
    out.Key("termsVersion").String(st.TermsVersion);
    out.Key("termsUrl").String(st.TermsURL);
    out.EndObject();
  });
}

void Handler::Setup(Response& w, Request& r) const {
  StateChangeGuard(r, true);
  auto [password] = ReadStrings<1>(r, {"password"});
  Principal p;
  try {
    p = store_.Setup(r.Context(), password);
  } catch (const core::Error& e) {
    if (e.Is(ErrAlreadyConfigured)) Refuse(409, "LOCAL_ADMIN_ALREADY_CONFIGURED");
    if (e.Is(ErrSetupNotAllowed)) Refuse(409, "LOCAL_ADMIN_SETUP_NOT_ALLOWED");
    if (e.Is(ErrInvalidPassword)) Refuse(422, "PASSWORD_POLICY_VIOLATION");
    Internal();
  }
  sessions_.Issue(w, p);
  httpjson::WriteData(
      w, 201, [](json::Writer& out) { out.BeginObject().EndObject(); });
}

void Handler::Login(Response& w, Request& r) const {
  StateChangeGuard(r, true);
  auto [password] = ReadStrings<1>(r, {"password"});
  Principal p = LimitedPasswordCheck(
      limiter_, [&] { return store_.Authenticate(r.Context(), password); },
      [](const core::Error& e) {
        if (e.Is(ErrSetupRequired)) Refuse(409, "LOCAL_ADMIN_SETUP_REQUIRED");
      });
  sessions_.Issue(w, p);
  NoContent(w);
}

void Handler::ChangePassword(Response& w, Request& r) const {
  StateChangeGuard(r, true);
  Principal current = CheckSession(r, sessions_, store_);
  if (current.TermsAcceptanceRequired) Refuse(403, "TERMS_ACCEPTANCE_REQUIRED");
  auto [old_password, new_password] =
      ReadStrings<2>(r, {"currentPassword", "newPassword"});
  Principal p = LimitedPasswordCheck(
      limiter_,
      [&] {
        return store_.ChangePassword(r.Context(), current.UserID,
                                     current.SessionVersion, old_password,
                                     new_password);
      },
      [](const core::Error& e) {
        if (e.Is(ErrInvalidPassword)) Refuse(422, "PASSWORD_POLICY_VIOLATION");
        if (e.Is(ErrUnauthenticated)) Refuse(401, "UNAUTHENTICATED");
      });
  sessions_.Issue(w, p);
  NoContent(w);
}

void Handler::AcceptTerms(Response& w, Request& r) const {
  StateChangeGuard(r, true);
  Principal current = CheckSession(r, sessions_, store_);
  json::Value v = ReadObject(r);
  try {
    json::ObjectReader reader(v, {"accepted"});
    std::optional<bool> accepted = reader.Bool("accepted");
    if (!accepted || !*accepted) InvalidRequest();
  } catch (const core::Error&) {
    InvalidRequest();
  }
  try {
    store_.AcceptTerms(r.Context(), current.UserID, current.SessionVersion);
  } catch (const core::Error& e) {
    if (e.Is(ErrUnauthenticated)) Refuse(401, "UNAUTHENTICATED");
    Internal();
  }
  NoContent(w);
}

void Handler::Logout(Response& w, Request& r) const {
  StateChangeGuard(r, false);
  CheckSession(r, sessions_, store_);
  SessionManager::Clear(w);
  NoContent(w);
}

httpserver::Handler Handler::Middleware(httpserver::Handler next) const {
  return [this, next = std::move(next)](Response& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    bool pass = false;
    Answer(w, [&] {
      if (!IsLocalRequest(r)) Refuse(403, "LOCAL_ONLY");
      SignedIn in = Authenticated(r, sessions_, store_);
      const std::string& m = r.Method();
      if (m != "GET" && m != "HEAD" && m != "OPTIONS" &&
          !SessionManager::ValidateCSRF(r, in.session)) {
        Refuse(403, "CSRF_REJECTED");
      }
      r.SetContext(core::WithActorID(r.Context(), in.principal.UserID));
      pass = true;
    });
    if (pass) next(w, r);
  };
}

httpserver::Handler Handler::TermsMiddleware(httpserver::Handler next) const {
  return [this, next = std::move(next)](Response& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    bool pass = false;
    Answer(w, [&] {
      std::optional<core::Uuid> user = core::ActorID(r.Context());
      if (!user) Internal();
      if (store_.TermsAcceptanceRequired(r.Context(), *user)) {
        Refuse(403, "TERMS_ACCEPTANCE_REQUIRED");
      }
      pass = true;
    });
    if (pass) next(w, r);
  };
}

}  // namespace localadmin
