// The pairing client: the three calls the installation makes to the maker's
// cloud connector (start a pairing, poll it, check the activation). Every
// answer that is not one of the expected outcomes reads as
// ErrActivationUnavailable, and every field of an activation is checked
// before it is returned, so the cloud cannot push an unchecked value into
// the binding. The client logs nothing and never retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/httpclient/client.h"
#include "platform/companyconnection/binding_store.h"
#include "platform/companyconnection/connector_secret.h"

namespace companyconnection {

inline const core::ErrorKind ErrActivationUnavailable{"activation unavailable"};
inline const core::ErrorKind ErrPairingExpired{"pairing expired"};
inline const core::ErrorKind ErrPairingConsumed{"pairing already consumed"};
inline const core::ErrorKind ErrPairingRejected{"pairing rejected"};
inline const core::ErrorKind ErrPairingInvalid{"pairing invalid"};
inline const core::ErrorKind ErrInstallationDisabled{"installation disabled"};
inline const core::ErrorKind ErrInstallationCredentialRejected{
    "installation credential rejected"};
// Not yet an outcome: the connector polls again.
inline const core::ErrorKind ErrPairingPending{"pairing pending"};
inline const core::ErrorKind ErrPairingProvisioning{"pairing provisioning"};
inline const core::ErrorKind ErrInvalidUUIDText{"invalid uuid"};

inline constexpr std::size_t kMaxConnectorAnswer = 8192;
inline constexpr std::chrono::seconds kConnectorTimeout{10};

inline constexpr std::string_view kActivationStateActive = "ACTIVE";
inline constexpr std::string_view kActivationStateAwaiting =
    "AWAITING_CONNECTION";

// What the company connector needs of the cloud connector.
class PairingClient {
 public:
  virtual ~PairingClient() = default;
  // Throws ErrActivationUnavailable for every failure, the transport's
  // included.
  virtual PairingStart StartPairing(const core::Context& ctx) = 0;
  // Throws ErrPairingPending or ErrPairingProvisioning while the pairing
  // waits; ErrPairingConsumed, ErrPairingRejected, ErrPairingExpired or
  // ErrPairingInvalid once it has ended without activation; else
  // ErrActivationUnavailable.
  virtual Activation PollPairing(const core::Context& ctx,
                                 const PairingStart& start) = 0;
  // "ACTIVE" or "AWAITING_CONNECTION"; throws ErrInstallationDisabled,
  // ErrInstallationCredentialRejected or ErrActivationUnavailable.
  virtual std::string CheckActivation(
      const core::Context& ctx, std::string_view installation_id,
      std::string_view installation_credential) = 0;
};

class HTTPPairingClient final : public PairingClient {
 public:
  // `transport` may only bring trust roots and connection routes (tests);
  // the client sets its own limits over it: no proxy, 10 seconds overall,
  // no redirects, answers read to one byte past 8192.
  HTTPPairingClient(std::string origin, std::string website_base,
                    const httpclient::Options& transport = {});

  PairingStart StartPairing(const core::Context& ctx) override;
  Activation PollPairing(const core::Context& ctx,
                         const PairingStart& start) override;
  std::string CheckActivation(
      const core::Context& ctx, std::string_view installation_id,
      std::string_view installation_credential) override;

  const std::string& Origin() const { return origin_; }
  const std::string& WebsiteBase() const { return website_base_; }

 private:
  struct Answer;
  Answer Send(const core::Context& ctx, std::string_view method,
              std::string_view path, std::string_view bearer,
              const std::string* body) const;
  bool ValidVerificationURL(std::string_view url,
                            std::string_view user_code) const;

  std::string origin_;
  std::string website_base_;
  httpclient::Client client_;
};

// The client for an activation endpoint setting (the endpoint rules; throws
// ErrInvalidActivationEndpoint). The second form judges the setting against
// the given approved test origin instead of the build's, which must itself
// be usable.
HTTPPairingClient NewHTTPPairingClient(
    std::string_view setting, const httpclient::Options& transport = {});
HTTPPairingClient NewHTTPPairingClient(std::string_view setting,
                                       std::string_view approved_test_origin,
                                       const httpclient::Options& transport);

// The hyphenated 36-character form in either letter case, not nil; throws
// ErrInvalidUUIDText.
core::Uuid ParseDFormatUUID(std::string_view text);

}  // namespace companyconnection
