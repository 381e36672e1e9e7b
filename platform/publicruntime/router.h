// The public router: every request that comes through the tunnel to the
// loopback public origin, after the server's source-freeze check. In a fixed
// order it checks the company hostname, answers the health check, serves the
// gateway's pre-sign-in endpoints, company sign-in, callback and logout, an
// allow-listed part of the web application, and the business API behind the
// company session and the company access gate. Nothing is cached: the
// binding and the session secret are read again for every request.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpserver/handler.h"
#include "internal/platform/httpserver/router.h"
#include "platform/auth/claim.h"
#include "platform/auth/oauth.h"
#include "platform/auth/session.h"
#include "platform/companyconnection/binding_store.h"
#include "platform/companyconnection/connector_secret.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/members/store.h"

namespace publicruntime {

using companyconnection::PublicOriginState;

// Refusals of the public router and the company access gate.
inline const core::ErrorKind ErrOAuthConfigurationInvalid{"company sign-in is not configured"};
inline const core::ErrorKind ErrOAuthSecretUnavailable{"session secret is not available"};
inline const core::ErrorKind ErrCompanyNotActive{"company binding is not active"};
inline const core::ErrorKind ErrAccessNotGranted{"company access not granted"};

struct Dependencies {
  // The activation endpoint setting; the broker is the connector origin.
  std::string ActivationEndpoint;
  companyconnection::SecretStore* ConnectorSecrets = nullptr;
  companyconnection::BindingLoader* Bindings = nullptr;
  auth::OAuthSessionSecretReader* SessionSecrets = nullptr;
  auth::IdentityClaimer* Claimer = nullptr;
  auth::LocalUserLoader* LocalUsers = nullptr;
  members::CurrentUserReader* CurrentUsers = nullptr;
  // Served before sign-in (the gateway's enrollment and trigger).
  httpserver::Router PreAuth;
  httpserver::Router Business;
  httpserver::Handler WebApp;
  // Adds headers to every answer before the security headers.
  std::function<void(httpserver::Response&)> Headers;
  // Wraps the business table (the acting-user step and the online-route
  // gate at start-up).
  std::function<httpserver::Handler(httpserver::Handler)> WrapBusiness;
  // Left empty at start-up: the wall clock and the product broker client.
  const core::Clock* Clock = nullptr;
  auth::BrokerTransport BrokerTransport;
};

class Router final : public companyconnection::PublicOriginRouter {
 public:
  explicit Router(Dependencies deps);
  void ServePublicHTTP(httpserver::Response& w, httpserver::Request& r,
                       const PublicOriginState& state) const override;

 private:
  struct Built {
    std::unique_ptr<auth::OAuthHandler> handler;
    const core::ErrorKind* refusal = nullptr;  // the 503 answer when there is no handler
  };
  Built BuildSignIn(const core::Context& ctx, const companyconnection::CompanyBinding& b) const;
  // 204 when ready, bound in an allowed stage to the state's hostname and a
  // sign-in handler can be built; else 503. Never a body.
  void Health(httpserver::Response& w, httpserver::Request& r, const PublicOriginState& state) const;

  Dependencies deps_;
  std::string broker_origin_;  // empty when the setting is invalid
  httpserver::Handler business_;
};

Router NewRouter(Dependencies deps);

// Needs the acting user (else 500 "INTERNAL_ERROR"); an unreadable current
// user is 500 "INTERNAL_ERROR"; the system administrator, or a company that
// is not active, 403 "ACCESS_NOT_GRANTED".
httpserver::Handler NewCompanyAccessGate(members::CurrentUserReader& users,
                                         httpserver::Handler next);

// A path that cleaning ("." and ".." elements, repeated and trailing
// slashes) leaves as it is.
bool IsCleanPath(std::string_view path);

}  // namespace publicruntime
