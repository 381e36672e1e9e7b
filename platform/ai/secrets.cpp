/*
 * Checks provider API keys and keeps them in process memory or in the machine secret. In both of
 * these stores Replace runs the key rule before it touches storage, and Read runs it again on what
 * comes back, so a caller gets a key that meets the rule or an exception. Failures end in
 * Unavailable, which drops the cause. The memory store shares one string between threads under its
 * mutex; the machine store has no state of its own and passes its calls to runtimeconfig.
 */
#include "platform/ai/secrets.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/platform/core/text.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace ai {
namespace {

constexpr size_t kMaxKeyBytes = 1024;

[[noreturn]] void Unavailable() {
  throw core::Error(ErrProviderSecretUnavailable);
}

// Wipes a working copy of the key before it is freed.
void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping writes to bytes that are
  // not read again.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

bool ValidProviderAPIKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  // "sk-test\t" has 8 bytes and trims to 7, so it fails; a space inside the key changes nothing.
  if (core::TrimSpace(key).size() != key.size()) return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL.
  return key.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

void ValidateProviderAPIKey(std::string_view key) {
  if (!ValidProviderAPIKey(key)) Unavailable();
}

void MemoryProviderSecretStore::Delete(const core::Context&) {
  std::lock_guard lock(mu_);
  Wipe(value_);
}

std::string MemoryProviderSecretStore::Read(const core::Context&) const {
  std::lock_guard lock(mu_);
  if (!ValidProviderAPIKey(value_)) Unavailable();
  return value_;
}

void MemoryProviderSecretStore::Replace(const core::Context&,
                                        std::string_view key) {
  // Must come before Wipe, so that a rejected key leaves the old value in place.
  ValidateProviderAPIKey(key);
  std::lock_guard lock(mu_);
  Wipe(value_);
  value_.assign(key);
}

void MachineProviderSecretStore::Delete(const core::Context& ctx) {
  try {
    runtimeconfig::DeleteInstalledMachineSecret(ctx, kProviderSecretName);
  } catch (const std::exception&) {
    Unavailable();
  }
}

std::string MachineProviderSecretStore::Read(const core::Context& ctx) const {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = runtimeconfig::ReadInstalledMachineSecret(ctx, kProviderSecretName);
  } catch (const std::exception&) {
    Unavailable();
  }
  std::string key(bytes.begin(), bytes.end());
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  // Replace is not the only way to write the machine secret, so the stored bytes may break the
  // rule.
  if (!ValidProviderAPIKey(key)) {
    Wipe(key);
    Unavailable();
  }
  return key;
}

void MachineProviderSecretStore::Replace(const core::Context& ctx,
                                         std::string_view key) {
  ValidateProviderAPIKey(key);
  try {
    runtimeconfig::ReplaceInstalledMachineSecret(
        ctx, kProviderSecretName,
        std::span(reinterpret_cast<const std::uint8_t*>(key.data()),
                  key.size()));
  } catch (const std::exception&) {
    Unavailable();
  }
}

void UnavailableProviderSecretStore::Delete(const core::Context&) {
  Unavailable();
}
std::string UnavailableProviderSecretStore::Read(const core::Context&) const {
  Unavailable();
}
void UnavailableProviderSecretStore::Replace(const core::Context&,
                                             std::string_view) {
  Unavailable();
}

std::shared_ptr<ProviderSecretStore> NewRuntimeProviderSecretStore(
    bool installed) {
  if (installed) return std::make_shared<MachineProviderSecretStore>();
  return std::make_shared<MemoryProviderSecretStore>();
}

}  // namespace ai
