// Company sign-in through the maker's login broker: an authorisation-code
// flow with PKCE (S256). The login step sends the browser to the broker with
// a signed transaction cookie; the callback checks it, exchanges the code
// server to server for the member's identity, claims a local user and issues
// the company session. The server keeps no sign-in state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/handler.h"
#include "platform/auth/claim.h"
#include "platform/auth/session.h"

namespace auth {

inline const core::ErrorKind ErrBrokerIdentityInvalid{"broker identity is invalid"};
inline const core::ErrorKind ErrInstallationDisabled{"installation disabled"};
inline const core::ErrorKind ErrBrokerExchangeFailed{"broker exchange failed"};
inline const core::ErrorKind ErrOAuthSessionSecretUnavailable{"OAuth session secret unavailable"};

inline constexpr std::string_view kLoginPath = "/api/auth/login/orvalen";
inline constexpr std::string_view kCallbackPath = "/api/auth/callback/orvaling";
inline constexpr std::string_view kCompletePath = "/auth/orvalen/complete";

struct OAuthConfig {
  std::string BrokerBase;  // an HTTPS origin
  std::string InstallationID;
  std::string OrganizationName;
  // The installation credential of the connector secret.
  std::function<std::string(const core::Context&)> InstallationCredential;
};

// Sends one request to the broker and returns its answer. The product one is
// an HTTP client with a 10-second limit that never follows redirects and
// cuts answers at 64 KiB; tests put a fake broker behind it.
using BrokerTransport =
    std::function<httpclient::Response(const core::Context&, const httpclient::Request&)>;
BrokerTransport NewBrokerTransport();

// The company session secret.
class OAuthSessionSecretReader {
 public:
  virtual ~OAuthSessionSecretReader() = default;
  // Throws ErrOAuthSessionSecretUnavailable.
  virtual std::string ReadOAuthSessionSecret(const core::Context& ctx) = 0;
};

// Installed mode: the machine secret "oauth-session", 32 to 1024 bytes
// without NUL, line feed or carriage return.
class MachineOAuthSessionSecretReader final : public OAuthSessionSecretReader {
 public:
  std::string ReadOAuthSessionSecret(const core::Context& ctx) override;
};

// Development mode: never a secret.
class UnavailableOAuthSessionSecretReader final : public OAuthSessionSecretReader {
 public:
  std::string ReadOAuthSessionSecret(const core::Context& ctx) override;
};

bool ValidOAuthSessionSecret(std::string_view secret);

class OAuthHandler {
 public:
  // GET kLoginPath: the login step; GET kCallbackPath: the callback; else
  // 405 "method not allowed".
  void ServeHTTP(httpserver::Response& w, httpserver::Request& r) const;
  httpserver::Handler Middleware(LocalUserLoader& loader, httpserver::Handler next) const {
    return sessions_.Middleware(loader, std::move(next));
  }
  httpserver::Handler LogoutHandler() const { return sessions_.LogoutHandler(); }

  // The code exchange; throws ErrBrokerIdentityInvalid, ErrInstallationDisabled,
  // ErrOrvalenCompanyRequired, ErrBrokerExchangeFailed or the transport's and
  // credential reader's errors.
  OrvalenIdentity Exchange(const core::Context& ctx, std::string_view code,
                           std::string_view verifier) const;

  // The transaction cookie's name: "__Host-" + slug + "_oauth_tx".
  static std::string TransactionCookieName();

 private:
  friend std::unique_ptr<OAuthHandler> NewOAuthHandler(OAuthConfig, const core::Clock*,
                                                       std::string, IdentityClaimer*,
                                                       BrokerTransport);
  OAuthHandler(OAuthConfig config, const core::Clock& clock, std::string secret,
               IdentityClaimer& claimer, BrokerTransport transport);

  void Login(httpserver::Response& w) const;
  void Callback(httpserver::Response& w, httpserver::Request& r) const;

  OAuthConfig config_;
  std::string secret_;
  SessionManager sessions_;
  IdentityClaimer* claimer_;
  BrokerTransport transport_;
  const core::Clock* clock_;
};

// Checks the configuration, in order: broker origin ("login broker must be
// an HTTPS origin"), installation id ("installation ID is required"),
// organisation name ("organization name is required"), credential reader
// ("installation credential reader is required"), secret length ("session
// secret must be at least 32 bytes"), claimer ("identity claimer is
// required"); throws core::Error with that text. A null clock is the system
// clock; an empty transport the product one.
std::unique_ptr<OAuthHandler> NewOAuthHandler(OAuthConfig config, const core::Clock* clock,
                                              std::string secret, IdentityClaimer* claimer,
                                              BrokerTransport transport = {});

// Reads the secret first: unreadable gives nullptr without an error;
// otherwise NewOAuthHandler (whose errors are thrown).
std::unique_ptr<OAuthHandler> NewOAuthHandlerIfSessionSecretAvailable(
    const core::Context& ctx, OAuthConfig config, OAuthSessionSecretReader& secrets,
    const core::Clock* clock, IdentityClaimer* claimer, BrokerTransport transport = {});

// An HTTPS origin: scheme "https", a host, nothing else.
bool ValidBrokerBase(std::string_view base);

}  // namespace auth
