// Runtime configuration shared by the three programs: which database address
// to use in the runtime mode, and the machine secrets kept in protected files
// under the product's ProgramData folder.
//
// Data protection stands in for the Windows user-scope one: a 32-byte key of
// the account (mode 0600 in "~/.orvaling", outside ProgramData) seals data
// with XChaCha20-Poly1305, so a file protected under one account or machine
// does not open under another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace runtimeconfig {

inline const core::ErrorKind ErrDatabaseURLRequired{"DATABASE_URL is required"};
inline const core::ErrorKind ErrDatabaseURLNotAllowed{
    "DATABASE_URL is not allowed in installed runtime mode"};
inline const core::ErrorKind ErrDatabasePortNotConfigured{
    "product database port is not configured"};
inline const core::ErrorKind ErrDatabaseSecretUnavailable{
    "installed database secret is unavailable"};
inline const core::ErrorKind ErrMachineSecretUnavailable{
    "installed machine secret is unavailable"};

inline constexpr std::size_t kMaxSecretSize = 1024;
inline constexpr std::size_t kMaxProtectedSize = 4096;
inline constexpr std::size_t kMaxPasswordSize = 1024;

// The machine secret names that are accepted.
inline constexpr std::string_view kApprovedMachineSecretNames[] = {
    "connector", "oauth-session", "line-sync", "ai-provider"};

// Installed exactly when the (already trimmed) mode text is "installed".
bool IsInstalled(std::string_view mode);

// The database address for the runtime mode: in installed mode built from the
// product identity and the protected password file, in development mode the
// given address as it stands.
std::string DatabaseURL(const core::Context& ctx, std::string_view mode,
                        std::string_view development_url);
using DatabaseURLResolver = std::function<std::string(
    const core::Context&, std::string_view, std::string_view)>;

// The installed address for a password: postgresql://<slug>_app:<password>@
// 127.0.0.1:<port>/<slug>?sslmode=disable, the password percent-encoded.
std::string InstalledDatabaseURL(std::string_view password);
// Percent-encoding of URL user information.
std::string EscapeUserInfo(std::string_view s);
// One trailing LF, then one trailing CR, removed; nullopt when the rest is
// empty or holds CR, LF or NUL.
std::optional<std::string> NormalizePassword(std::string_view plain);

std::vector<std::uint8_t> ReadInstalledMachineSecret(const core::Context& ctx,
                                                     std::string_view name);
void ReplaceInstalledMachineSecret(const core::Context& ctx,
                                   std::string_view name,
                                   std::span<const std::uint8_t> value);
void DeleteInstalledMachineSecret(const core::Context& ctx,
                                  std::string_view name);

// "PROGRAMDATA" when set (it must be absolute), else /var/lib; nullopt when
// it is set but relative.
std::optional<std::filesystem::path> ProgramDataDir();
// ProgramData/Orvaling/<InstallName>/config/database.dpapi.
std::optional<std::filesystem::path> DatabasePasswordPath();
// ProgramData/Orvaling/<InstallName>/config/secrets/<name>.dpapi, or nullopt
// for a refused name.
std::optional<std::filesystem::path> MachineSecretPath(std::string_view name);

// The current account's protection (creating its key on first use). Throw
// core::Error on any failure, without detail of the data.
std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain);
std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> sealed);

}  // namespace runtimeconfig
