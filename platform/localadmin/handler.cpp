/*
 * Serves the local administrator's setup, login, password, terms and logout routes, and two
 * middlewares that guard other handlers. ServeHTTP admits only requests from this machine, finds
 * the route in one table and runs its method inside a guard that turns thrown error kinds into the
 * answers listed in kErrors. Methods that change state first check where the request came from,
 * then the session where one is needed, then the body, and only then call the store. Login and
 * password change share one failure limiter. Middleware puts the acting user into the request's
 * context and TermsMiddleware reads it from there, so Middleware must run first.
 */
#include "platform/localadmin/handler.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/hostport.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace localadmin {
namespace {

using httpjson::Call;
using httpjson::Reply;
using httpserver::Request;
using httpserver::Response;

// Answers decided by the routes and guards; every other failure is logged
// and answered 500.
inline const core::ErrorKind ErrLocalOnly{"request is not local"};
inline const core::ErrorKind ErrCSRF{"cross-site request refused"};
inline const core::ErrorKind ErrTermsRequired{"terms acceptance required"};
inline const core::ErrorKind ErrRateLimited{"too many failed password checks"};
inline const core::ErrorKind ErrRouteNotFound{"no such route"};
inline const core::ErrorKind ErrMethod{"method not allowed"};

// Several kinds share a status, such as the three with 403, so a client has to tell them apart by
// the code. A kind added above needs a row here, or it is answered 500.
const httpjson::ErrorCode kErrors[] = {
    {&ErrLocalOnly, 403, "LOCAL_ONLY"},
    {&ErrCSRF, 403, "CSRF_REJECTED"},
    {&ErrRateLimited, 429, "RATE_LIMITED"},
    {&ErrInvalidCredentials, 401, "INVALID_CREDENTIALS"},
    {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrTermsRequired, 403, "TERMS_ACCEPTANCE_REQUIRED"},
    {&ErrAlreadyConfigured, 409, "LOCAL_ADMIN_ALREADY_CONFIGURED"},
    {&ErrSetupNotAllowed, 409, "LOCAL_ADMIN_SETUP_NOT_ALLOWED"},
    {&ErrSetupRequired, 409, "LOCAL_ADMIN_SETUP_REQUIRED"},
    {&ErrInvalidPassword, 422, "PASSWORD_POLICY_VIOLATION"},
    {&ErrRouteNotFound, 404, "NOT_FOUND"},
    {&ErrMethod, 405, "METHOD_NOT_ALLOWED"},
};

// Being noreturn, these two can end a branch of a function that returns a value.
[[noreturn]] void Refuse(const core::ErrorKind& kind) { throw core::Error(kind); }
[[noreturn]] void InvalidRequest() { Refuse(httpjson::ErrBadRequest); }

// Passes on a store failure of the kinds this step answers; any other is
// unexpected, whatever kinds it carries.
[[noreturn]] void Only(const core::Error& e, std::initializer_list<const core::ErrorKind*> kinds,
                       std::string_view step) {
  for (const core::ErrorKind* k : kinds) {
    if (e.Is(*k)) throw e;
  }
  // The new error keeps the text but drops the kind, so no row of the table can match it. A login
  // that fails with ErrAlreadyConfigured, for one, is logged as "login: ..." and answered 500
  // instead of 409.
  throw core::Error(std::string(step) + ": " + e.Text());
}

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return ntohl(v4.s_addr) == 0x7f000001;
  }
  in6_addr v6{};
  // A listener for both IP versions reports IPv4 peers as ::ffff:127.0.0.1. The last 4 of the 16
  // bytes hold the IPv4 address. Plain ::1 isn't a mapped address and is refused.
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
    return std::memcmp(v6.s6_addr + 12, kLoopback, 4) == 0;
  }
  return false;
}

// The Origin names this listener: "http://" and exactly the request's Host,
// with no user information, query or fragment.
bool SameOrigin(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  // An Origin of "null", which browsers send for opaque origins, has no "://" and is refused here.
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

// Comes first in the state-changing methods, before a body is read or the store is asked. A
// request without an Origin header passes that check, since many clients other than browsers send
// none.
void StateChangeGuard(const Request& r, bool json_body) {
  if (r.Header().Get("Sec-Fetch-Site") == "cross-site") Refuse(ErrCSRF);
  std::string origin = r.Header().Get("Origin");
  if (!origin.empty() && !SameOrigin(origin, r.Host())) Refuse(ErrCSRF);
  if (!json_body) return;
  try {
    // An HTML form can't send this media type, so a body route can't be reached by a plain form
    // post. A header that fails to parse gets the same answer as a wrong type.
    if (httpserver::ParseMediaType(r.Header().Get("Content-Type")).type != "application/json") {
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
    // A body over the limit and one that breaks off are both answered as a bad request, not as a
    // server failure.
    body = r.ReadAll(kMaxBodyBytes);
  } catch (const core::Error&) {
    InvalidRequest();
  }
  if (!core::ValidUTF8(body)) InvalidRequest();
  try {
    json::Value v = json::Parse(body);
    // An array, a string or a bare null is valid JSON but is refused here, so callers can rely on
    // an object.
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
  std::string name = core::HostWithoutPort(r.Host());
  return name == "127.0.0.1" || core::EqualFoldASCII(name, "localhost");
}

Handler::Handler(LocalAdminStore& store, const SessionManager& sessions,
                 FailureLimiter& limiter, CloudStateReader cloud_state)
    : store_(store),
      sessions_(sessions),
      limiter_(limiter),
      cloud_state_(std::move(cloud_state)),
      area_({"/api/auth/", kErrors, httpjson::ErrorStyle::kCodeOnly, "localadmin"}) {}

// The one list of routes, built on first use and read by both Patterns and ServeHTTP, so an entry
// added here is served and listed. Paths are relative to "/api/auth/".
const std::vector<Handler::Route>& Handler::Routes() {
  static const std::vector<Route> routes = {
      {"GET", "local-admin/status", &Handler::Status},
      {"POST", "local-admin/setup", &Handler::Setup},
      {"POST", "local-admin/session", &Handler::Login},
      {"PUT", "local-admin/password", &Handler::ChangePassword},
      {"POST", "local-admin/terms-acceptance", &Handler::AcceptTerms},
      {"DELETE", "session", &Handler::Logout},
  };
  return routes;
}

std::vector<std::string> Handler::Patterns() {
  std::vector<std::string> out;
  for (const Route& route : Routes()) {
    // Gives, for example, "GET /api/auth/local-admin/status".
    out.push_back(std::string(route.method) + " /api/auth/" + std::string(route.path));
  }
  return out;
}

httpserver::Handler Handler::AsHandler() const {
  // The function keeps a bare pointer to this object, which must therefore outlive the router it
  // is registered with.
  return [this](Response& w, Request& r) { ServeHTTP(w, r); };
}

void Handler::Register(httpserver::Router& router) const {
  router.Handle("/api/auth/", AsHandler());
}

void Handler::ServeHTTP(Response& w, Request& r) const {
  // Set before the guard runs, so that refusals are not cached either.
  w.Header().Set("Cache-Control", "no-store");
  area_.Guard(w, [&] {
    // Checked before the route lookup, so a caller from elsewhere gets the same answer for known
    // and unknown paths.
    if (!IsLocalRequest(r)) Refuse(ErrLocalOnly);
    for (const Route& route : Routes()) {
      if (r.Path() != "/api/auth/" + std::string(route.path)) continue;
      // Refusing at once is right only while each path stands in the table once. With a second
      // method on the same path, the first entry would refuse it before the second was reached.
      if (r.Method() != route.method) {
        w.Header().Set("Allow", std::string(route.method));
        Refuse(ErrMethod);
      }
      httpjson::Call c(r);
      (this->*route.serve)(c).Send(w);
      return;
    }
    Refuse(ErrRouteNotFound);
  });
}

namespace {

// The session is what the cookie says; the principal is what the store answered for it just now.
struct SignedIn {
  Session session;
  Principal principal;  // carries the current terms flag
};

// The request's session cookie, valid in the store.
SignedIn Authenticated(const Request& r, const SessionManager& sessions,
                       LocalAdminStore& store) {
  SignedIn out;
  try {
    // Whatever is wrong with the cookie, the answer is the same 401, with no hint at the cause.
    out.session = sessions.Parse(r);
  } catch (const core::Error&) {
    Refuse(ErrUnauthenticated);
  }
  try {
    // A cookie that parses isn't enough: the store has to accept the user and the session version
    // it names.
    out.principal = store.ValidateSession(r.Context(), out.session.principal.UserID,
                                          out.session.principal.SessionVersion);
  } catch (const core::Error& e) {
    Only(e, {&ErrUnauthenticated}, "validate session");
  }
  return out;
}

// As Authenticated, and the CSRF cookie and header match the session.
Principal CheckSession(const Request& r, const SessionManager& sessions,
                       LocalAdminStore& store) {
  SignedIn in = Authenticated(r, sessions, store);
  if (!SessionManager::ValidateCSRF(r, in.session)) Refuse(ErrCSRF);
  // Returns the store's principal, not the cookie's, so the terms flag is current.
  return in.principal;
}

// One password check under the limiter. Admission and counting happen under
// the limiter's lock together with the checks still running, so concurrent
// guesses can never get more than the limit of checks into one window. A
// wrong password counts and answers 429 once the limit is reached, else 401;
// of the other failures only the kinds in `answered` pass, the rest is 500.
template <class Check>
Principal LimitedPasswordCheck(FailureLimiter& limiter, Check&& check,
                               std::initializer_list<const core::ErrorKind*> answered,
                               std::string_view step) {
  // Must come before the check runs, as it reserves the place in the window. When it isn't
  // admitted, the password is never looked at.
  FailureLimiter::Attempt attempt = limiter.Begin();
  if (!attempt.Admitted()) Refuse(ErrRateLimited);
  Principal p;
  try {
    p = check();
  } catch (const core::Error& e) {
    if (e.Is(ErrInvalidCredentials)) {
      // Failed() counts the wrong password and tells whether the limit is now reached. The guess
      // that reaches it is thus answered 429 itself, not only the one after it.
      if (attempt.Failed()) Refuse(ErrRateLimited);
      Refuse(ErrInvalidCredentials);
    }
    // These failures don't say that the password was wrong, so neither Failed nor Succeeded is
    // called for them.
    Only(e, answered, step);
  }
  attempt.Succeeded();
  return p;
}

}  // namespace

// Needs no session, so a page can learn before login whether setup is still due.
Reply Handler::Status(Call& c) const {
  AccessStatus st = store_.Status(c.Context());
  // The reader is optional. If there is none, or it returns an empty string, the cloud state from
  // the store stays.
  if (cloud_state_) {
    std::string cloud = cloud_state_();
    if (!cloud.empty()) st.CloudState = std::move(cloud);
  }
  // The status moves into the function, which writes the body when the reply is sent, after this
  // method has returned.
  return Reply::Data(200, [st = std::move(st)](json::Writer& out) {
    out.BeginObject();
    out.Key("state").String(st.State);
    out.Key("companyAccessStage").String(st.CompanyAccessStage);
    out.Key("hostname").OptString(st.Hostname);
    out.Key("cloudState").OptString(st.CloudState);
    out.Key("termsVersion").String(st.TermsVersion);
    out.Key("termsUrl").String(st.TermsURL);
    out.EndObject();
  });
}

// Creates the administrator and signs in at once. No session can exist yet, so none is asked for;
// the store decides whether setup is still allowed.
Reply Handler::Setup(Call& c) const {
  Request& r = c.Req();
  StateChangeGuard(r, true);
  auto [password] = ReadStrings<1>(r, {"password"});
  Principal p;
  try {
    p = store_.Setup(r.Context(), password);
  } catch (const core::Error& e) {
    Only(e, {&ErrAlreadyConfigured, &ErrSetupNotAllowed, &ErrInvalidPassword}, "setup");
  }
  return Reply::Raw([this, p](Response& w) {
    // Issue comes before the body is written, because cookies travel in the headers and can't be
    // added after them. `p` is captured by value, since this runs after Setup has returned.
    sessions_.Issue(w, p);
    httpjson::WriteData(w, 201, [](json::Writer& out) { out.BeginObject().EndObject(); });
  });
}

Reply Handler::Login(Call& c) const {
  Request& r = c.Req();
  StateChangeGuard(r, true);
  auto [password] = ReadStrings<1>(r, {"password"});
  Principal p = LimitedPasswordCheck(
      limiter_, [&] { return store_.Authenticate(r.Context(), password); },
      {&ErrSetupRequired}, "login");
  return SignedInAs(p);
}

Reply Handler::ChangePassword(Call& c) const {
  Request& r = c.Req();
  StateChangeGuard(r, true);
  Principal current = CheckSession(r, sessions_, store_);
  // Refused before the body is read and before the limiter is asked, so a user with open terms
  // uses up no password attempts.
  if (current.TermsAcceptanceRequired) Refuse(ErrTermsRequired);
  auto [old_password, new_password] = ReadStrings<2>(r, {"currentPassword", "newPassword"});
  // Uses the same limiter as Login, so wrong current passwords here and failed logins add up to
  // one limit.
  Principal p = LimitedPasswordCheck(
      limiter_,
      [&] {
        return store_.ChangePassword(r.Context(), current.UserID, current.SessionVersion,
                                     old_password, new_password);
      },
      {&ErrInvalidPassword, &ErrUnauthenticated}, "change password");
  // Issues cookies from the principal the change returned, so the caller goes on with the session
  // version that belongs to it.
  return SignedInAs(p);
}

// Doesn't ask whether terms are still open: this route is how a user gets past that refusal, and
// it may be called again.
Reply Handler::AcceptTerms(Call& c) const {
  Request& r = c.Req();
  StateChangeGuard(r, true);
  Principal current = CheckSession(r, sessions_, store_);
  json::Value v = ReadObject(r);
  try {
    json::ObjectReader reader(v, {"accepted"});
    std::optional<bool> accepted = reader.Bool("accepted");
    // Only a literal true counts; false, null and a missing member are all bad requests, so
    // nothing is accepted by default.
    if (!accepted || !*accepted) InvalidRequest();
  } catch (const core::Error&) {
    InvalidRequest();
  }
  try {
    store_.AcceptTerms(r.Context(), current.UserID, current.SessionVersion);
  } catch (const core::Error& e) {
    Only(e, {&ErrUnauthenticated}, "accept terms");
  }
  return Reply::Empty();
}

Reply Handler::Logout(Call& c) const {
  // There is no body to check, hence false; the Origin check still applies.
  StateChangeGuard(c.Req(), false);
  // Called for its checks alone. Without a matching CSRF token, another site could sign the user
  // out.
  CheckSession(c.Req(), sessions_, store_);
  return Reply::Raw([](Response& w) {
    SessionManager::Clear(w);
    w.WriteHeader(204);
  });
}

// Ends both login and password change: new cookies first, then 204, since headers can't follow the
// status.
Reply Handler::SignedInAs(const Principal& p) const {
  return Reply::Raw([this, p](Response& w) {
    sessions_.Issue(w, p);
    w.WriteHeader(204);
  });
}

httpserver::Handler Handler::Middleware(httpserver::Handler next) const {
  return [this, next = std::move(next)](Response& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    bool pass = area_.Guard(w, [&] {
      if (!IsLocalRequest(r)) Refuse(ErrLocalOnly);
      SignedIn in = Authenticated(r, sessions_, store_);
      const std::string& m = r.Method();
      // These methods are meant to change nothing, so they need no CSRF token; handlers behind
      // this must keep to that.
      if (m != "GET" && m != "HEAD" && m != "OPTIONS" &&
          !SessionManager::ValidateCSRF(r, in.session)) {
        Refuse(ErrCSRF);
      }
      // Leaves the user's ID for the handlers that follow, TermsMiddleware among them.
      r.SetContext(core::WithActorID(r.Context(), in.principal.UserID));
    });
    // `next` runs outside the guard, so its errors aren't answered with this area's codes. When
    // the guard refused, the answer is already written and nothing more may follow.
    if (pass) next(w, r);
  };
}

httpserver::Handler Handler::TermsMiddleware(httpserver::Handler next) const {
  return [this, next = std::move(next)](Response& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    bool pass = area_.Guard(w, [&] {
      std::optional<core::Uuid> user = core::ActorID(r.Context());
      // Happens when Middleware didn't run before this one. That is a wiring mistake and not the
      // client's fault, so it carries no kind and is answered 500.
      if (!user) throw core::Error("terms guard: no acting user in the request");
      // The store is asked on each request, so accepting the terms takes effect with the next one,
      // without a new login.
      if (store_.TermsAcceptanceRequired(r.Context(), *user)) Refuse(ErrTermsRequired);
    });
    if (pass) next(w, r);
  };
}

}  // namespace localadmin
