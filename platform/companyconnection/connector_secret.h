// The connector secret: what the installation keeps secret about its link to
// the maker's cloud, in one of three forms: idle (never paired), pending
// pairing (the device secret to poll with) or bound (the tunnel token and the
// installation credential). Stores only ever hold and hand out valid texts,
// and every problem reads as ErrConnectorSecretUnavailable. The text is never
// logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace companyconnection {

inline const core::ErrorKind ErrConnectorSecretUnavailable{"connector secret unavailable"};

inline constexpr std::string_view kIdleConnectorSecret = R"({"state":"idle"})";
inline constexpr std::size_t kMaxConnectorSecretSize = 1024;

// A started pairing, as the connector handed it out.
struct PairingStart {
  std::string ID;
  std::string DeviceSecret;
  std::string UserCode;  // "ABCD-EFGH"
  std::string VerificationURL;
  core::Time ExpiresAt;
};

struct BoundConnectorSecret {
  std::string TunnelToken;
  std::string InstallationCredential;
};

// Compact JSON of the pending form; throws ErrConnectorSecretUnavailable for
// a pairing that would not read back.
std::string EncodePendingPairing(const PairingStart& start);
PairingStart DecodePendingPairing(std::string_view text);
std::string EncodeConnectorSecret(std::string_view tunnel_token,
                                  std::string_view installation_credential);
BoundConnectorSecret DecodeConnectorSecret(std::string_view text);

bool IsIdleConnectorSecret(std::string_view text);
// Bound, pending or idle; else throws ErrConnectorSecretUnavailable.
void ValidateConnectorSecret(std::string_view text);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::string Read(const core::Context& ctx) = 0;
  virtual void Replace(const core::Context& ctx, std::string_view text) = 0;
};

// Installed mode: the protected machine secret "connector".
class MachineSecretStore final : public SecretStore {
 public:
  std::string Read(const core::Context& ctx) override;
  void Replace(const core::Context& ctx, std::string_view text) override;
};

// Development mode: in memory for the life of the process, idle at first.
class MemorySecretStore final : public SecretStore {
 public:
  std::string Read(const core::Context& ctx) override;
  void Replace(const core::Context& ctx, std::string_view text) override;

 private:
  std::mutex mu_;
  std::string text_{kIdleConnectorSecret};
};

// The machine store in installed mode, else a new memory store.
std::unique_ptr<SecretStore> NewRuntimeSecretStore(bool installed);

// The bound secret's installation credential; idle, pending and unreadable
// secrets throw ErrConnectorSecretUnavailable.
std::string InstallationCredential(const core::Context& ctx, SecretStore& store);

}  // namespace companyconnection
