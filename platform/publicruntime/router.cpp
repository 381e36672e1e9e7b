/*
 * Decides for each request on the public origin whether to answer it here or hand it to the
 * pre-sign-in table, the sign-in handler, the web application or the business table.
 * ServePublicHTTP loads the binding, builds a sign-in handler from it and works down a fixed
 * series of checks, each of which ends the request or lets it fall through. The constructor
 * prepares what does not vary by request: the broker origin and the wrapped business handler.
 * Refusals with a code go through one shared error area; the others are bare statuses.
 */
#include "platform/publicruntime/router.h"

#include <vector>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpjson/area.h"
#include "platform/auth/wire.h"
#include "platform/companyconnection/endpoints.h"

namespace publicruntime {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

void Bare(httpserver::Response& w, int status) { w.WriteHeader(status); }

const httpjson::ErrorCode kErrors[] = {
    {&ErrOAuthConfigurationInvalid, 503, "OAUTH_CONFIGURATION_INVALID"},
    {&ErrOAuthSecretUnavailable, 503, "OAUTH_SECRET_UNAVAILABLE"},
    {&ErrCompanyNotActive, 403, "COMPANY_NOT_ACTIVE"},
    {&ErrAccessNotGranted, 403, "ACCESS_NOT_GRANTED"},
};

// Code-only answers; unexpected failures are logged as "publicruntime: <cause>".
const httpjson::Area& Public() {
  static const httpjson::Area area(
      httpjson::AreaSpec{"/", kErrors, httpjson::ErrorStyle::kCodeOnly, "publicruntime"});
  return area;
}

void Refuse(httpserver::Response& w, const core::Error& err) { Public().WriteError(w, err); }

bool StageAllowed(std::string_view stage) {
  return stage == companyconnection::kStageCompanyPending ||
         stage == companyconnection::kStageActive;
}

// A missing loader, a failed load and a stage outside the two allowed ones all become nullopt, so
// callers have one case to refuse.
std::optional<companyconnection::CompanyBinding> LoadBinding(
    companyconnection::BindingLoader* loader, const core::Context& ctx) {
  if (loader == nullptr) return std::nullopt;
  try {
    companyconnection::CompanyBinding b = loader->Load(ctx);
    if (!StageAllowed(b.Stage)) return std::nullopt;
    return b;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

bool AllowedStatic(const httpserver::Request& r, std::string_view stage, bool has_web_app) {
  const std::string& p = r.Path();
  if (!has_web_app || (r.Method() != "GET" && r.Method() != "HEAD") || !IsCleanPath(p) ||
      p.starts_with("/api/") || p == "/health" || p.starts_with("/health/")) {
    return false;
  }
  // A pending company gets only the completion page and the assets; an active one gets whatever
  // passed the exclusions above, such as /projects/12.
  return p == auth::kCompletePath || p.starts_with("/assets/") ||
         stage == companyconnection::kStageActive;
}

}  // namespace

// Rebuilds the path from its elements and compares the result with the input: "/a/../b" becomes
// "/b", so it is not clean.
bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  // After a trailing slash i equals the size, which yields one empty last part; the next step sets
  // i past the size and ends the loop.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, but not a ".." that was kept: "a/../../b" becomes
      // "../b". Above the root there is nothing to remove, so "/.." becomes "/".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
        ++dotdots;
      }
      continue;
    }
    out.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) clean += '/';
    clean += out[k];
  }
  if (clean.empty()) clean = ".";
  return clean == path;
}

// Keeps a reference to users, which must outlive the returned handler. A throw inside Guard writes
// the error answer and leaves pass false; next runs outside Guard, so its own errors are not
// answered here.
httpserver::Handler NewCompanyAccessGate(members::CurrentUserReader& users,
                                         httpserver::Handler next) {
  return [&users, next = std::move(next)](httpserver::Response& w, httpserver::Request& r) {
    bool pass = Public().Guard(w, [&] {
      std::optional<core::Uuid> actor = core::ActorID(r.Context());
      if (!actor) throw core::Error("company access gate: no acting user in the request");
      members::CurrentUser user = users.CurrentUser(r.Context(), *actor);
      if (user.IsSystemAdministrator || user.CompanyAccessStage != members::kStageActive) {
        throw core::Error(ErrAccessNotGranted);
      }
    });
    if (pass) next(w, r);
  };
}

Router::Router(Dependencies deps) : deps_(std::move(deps)) {
  try {
    // An invalid endpoint does not stop construction. The origin stays empty, and sign-in is then
    // refused as misconfigured on each request.
    broker_origin_ = companyconnection::OrvalingConnectorOrigin(deps_.ActivationEndpoint);
  } catch (const core::Error&) {
    broker_origin_.clear();
  }
  // The handler holds its own copy of the table instead of pointing into this object, so it stays
  // valid when the Router is moved. deps_.Business remains for the route match in ServePublicHTTP.
  httpserver::Handler table = [business = deps_.Business](httpserver::Response& w,
                                                          httpserver::Request& r) {
    business(w, r);
  };
  business_ = deps_.WrapBusiness ? deps_.WrapBusiness(std::move(table)) : std::move(table);
}

Router NewRouter(Dependencies deps) { return Router(std::move(deps)); }

// Sets exactly one of handler and refusal. A null result from auth is answered as a missing
// session secret, an exception as a bad configuration.
Router::Built Router::BuildSignIn(const core::Context& ctx,
                                  const companyconnection::CompanyBinding& b) const {
  if (deps_.ConnectorSecrets == nullptr || deps_.SessionSecrets == nullptr) {
    return {nullptr, &ErrOAuthConfigurationInvalid};
  }
  companyconnection::SecretStore* secrets = deps_.ConnectorSecrets;
  auth::OAuthConfig config{
      broker_origin_, b.InstallationID, b.OrganizationName,
      [secrets](const core::Context& c) {
        return companyconnection::InstallationCredential(c, *secrets);
      }};
  try {
    auto h = auth::NewOAuthHandlerIfSessionSecretAvailable(
        ctx, std::move(config), *deps_.SessionSecrets, deps_.Clock, deps_.Claimer,
        deps_.BrokerTransport);
    if (!h) return {nullptr, &ErrOAuthSecretUnavailable};
    return {std::move(h), nullptr};
  } catch (const core::Error&) {
    return {nullptr, &ErrOAuthConfigurationInvalid};
  }
}

void Router::Health(httpserver::Response& w, httpserver::Request& r,
                    const PublicOriginState& state) const {
  bool ok = false;
  if (state.Ready) {
    auto b = LoadBinding(deps_.Bindings, r.Context());
    // Building the handler needs the session secret too, so health reports 503 when only that
    // secret is missing.
    ok = b && b->Hostname == state.Hostname && BuildSignIn(r.Context(), *b).handler != nullptr;
  }
  Bare(w, ok ? 204 : 503);
}

void Router::ServePublicHTTP(httpserver::Response& w, httpserver::Request& r,
                             const PublicOriginState& state) const {
  // Runs first so that the headers set below replace any of the same name.
  if (deps_.Headers) deps_.Headers(w);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
  w.Header().Set("X-Content-Type-Options", "nosniff");

  std::string host = r.Host();
  // The match is exact: a port suffix or different letter case gets 404.
  if (host.empty() || state.Hostname.empty() || host != state.Hostname) return Bare(w, 404);
  const std::string& method = r.Method();
  const std::string& path = r.Path();
  bool no_query = r.RawQuery().empty();
  // Comes before the readiness check, so an origin that is not ready answers health with 503 and
  // not 404.
  if (method == "GET" && path == "/health" && no_query) return Health(w, r, state);
  if (!state.Ready) return Bare(w, 404);

  auto binding = LoadBinding(deps_.Bindings, r.Context());
  if (!binding) return Refuse(w, core::Error(ErrOAuthConfigurationInvalid));
  if (binding->Hostname != state.Hostname) return Bare(w, 404);

  // Comes before BuildSignIn, so these endpoints work without a session secret.
  if (deps_.PreAuth.Matches(method, r.RawPath())) return deps_.PreAuth(w, r);

  Built built = BuildSignIn(r.Context(), *binding);
  if (!built.handler) return Refuse(w, core::Error(*built.refusal));
  const auth::OAuthHandler& signin = *built.handler;

  // The callback carries its code and state in the query; the login path must have none.
  if (method == "GET" && ((path == auth::kLoginPath && no_query) || path == auth::kCallbackPath)) {
    return signin.ServeHTTP(w, r);
  }
  if (method == "DELETE" && path == "/api/auth/session" && no_query) {
    return signin.LogoutHandler()(w, r);
  }
  if (!path.starts_with("/api/v1/")) {
    if (AllowedStatic(r, binding->Stage, static_cast<bool>(deps_.WebApp))) {
      return deps_.WebApp(w, r);
    }
    // Reached for "/" when the company is still pending or there is no web application.
    if (method == "GET" && path == "/" && no_query) {
      w.Header().Set("Location", std::string(auth::kLoginPath));
      return Bare(w, 303);
    }
    return Bare(w, 404);
  }
  // Unknown routes get 404 before the stage or the session is looked at.
  if (!deps_.Business.Matches(method, r.RawPath())) return Bare(w, 404);
  if (binding->Stage != companyconnection::kStageActive) {
    return Refuse(w, core::Error(ErrCompanyNotActive));
  }
  if (deps_.LocalUsers == nullptr || deps_.CurrentUsers == nullptr) {
    return Refuse(w, core::Error("public router: local user loader or current user reader not set"));
  }
  // The session middleware runs the gate, and the gate runs the business handler, all while built
  // still owns the sign-in handler.
  signin.Middleware(*deps_.LocalUsers, NewCompanyAccessGate(*deps_.CurrentUsers, business_))(w, r);
}

}  // namespace publicruntime
