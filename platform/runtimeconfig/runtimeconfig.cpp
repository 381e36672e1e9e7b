#include "platform/runtimeconfig/runtimeconfig.h"

#include "internal/platform/core/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/platform/core/safefile.h"
#include "internal/platform/core/unique_fd.h"
#include "platform/product/product.h"

namespace runtimeconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr unsigned char kFormat = 1;
constexpr std::string_view kAssociated = "orvaling data protection v1";

// Overwrites secret bytes before their memory goes back.
template <class C>
void ClearBytes(C& c) {
  if (!c.empty()) sodium_memzero(c.data(), c.size());
}

using Fd = core::UniqueFd;

bool WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a regular file of at most `max` bytes; nullopt on any failure or when
// it is larger.
std::optional<std::vector<std::uint8_t>> ReadSmallFile(const fs::path& path,
                                                       std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> out(max + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ClearBytes(out);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) {
    ClearBytes(out);
    return std::nullopt;
  }
  out.resize(got);
  return out;
}

void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw core::Error("data protection: libsodium unavailable");
}

fs::path AccountHome() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return home;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    throw core::Error("data protection: account home unknown");
  }
  return pw.pw_dir;
}

bool Inside(const fs::path& child, const fs::path& parent) {
  fs::path rel = child.lexically_normal().lexically_relative(
      parent.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::vector<std::uint8_t> MachineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = ReadSmallFile(p, 256)) return *id;
  }
  return {};
}

// The account's key, created (0600, in a 0700 folder) on first use; bound to
// this machine by mixing in its machine id.
std::vector<std::uint8_t> AccountKey() {
  InitSodium();
  fs::path dir = AccountHome() / ".orvaling";
  if (auto pd = ProgramDataDir(); pd && Inside(dir, *pd)) {
    throw core::Error("data protection: key folder inside ProgramData");
  }
  fs::path key_path = dir / "data-protection.key";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw core::Error("data protection: cannot create key folder");
  }
  std::vector<std::uint8_t> key(kKeySize);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() >= 0) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
          st.st_size != static_cast<off_t>(kKeySize) ||
          ::read(fd.get(), key.data(), kKeySize) !=
              static_cast<ssize_t>(kKeySize)) {
        ClearBytes(key);
        throw core::Error("data protection: account key unusable");
      }
      break;
    }
    if (errno != ENOENT || attempt > 0) {
      throw core::Error("data protection: account key unreadable");
    }
    // Create it whole under a temporary name and link it into place, so a
    // concurrent first use agrees on one key.
    randombytes_buf(key.data(), key.size());
    std::string temp = (dir / ".key-XXXXXX").string();
    Fd tfd(::mkostemp(temp.data(), O_CLOEXEC));
    if (tfd.get() < 0) throw core::Error("data protection: cannot create key");
    bool ok = ::fchmod(tfd.get(), 0600) == 0 && WriteAll(tfd.get(), key) &&
              ::fsync(tfd.get()) == 0 && tfd.Close();
    int rc = ok ? ::link(temp.c_str(), key_path.c_str()) : -1;
    int err = errno;
    ::unlink(temp.c_str());
    if (!ok || (rc != 0 && err != EEXIST)) {
      ClearBytes(key);
      throw core::Error("data protection: cannot create key");
    }
    if (rc == 0) {
      core::SyncDirectory(dir.string());
      break;
    }
    // Another process created it first: read theirs.
  }
  std::vector<std::uint8_t> id = MachineId();
  std::vector<std::uint8_t> sub(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  crypto_generichash_state st;
  crypto_generichash_init(&st, key.data(), key.size(), sub.size());
  crypto_generichash_update(
      &st, reinterpret_cast<const unsigned char*>(kAssociated.data()),
      kAssociated.size());
  crypto_generichash_update(&st, id.data(), id.size());
  crypto_generichash_final(&st, sub.data(), sub.size());
  ClearBytes(key);
  return sub;
}

bool ApprovedName(std::string_view name) {
  return std::find(std::begin(kApprovedMachineSecretNames),
                   std::end(kApprovedMachineSecretNames),
                   name) != std::end(kApprovedMachineSecretNames);
}

std::optional<fs::path> ProductConfigDir() {
  auto pd = ProgramDataDir();
  if (!pd) return std::nullopt;
  return *pd / "Orvaling" / product::Current().install_name / "config";
}

[[noreturn]] void SecretUnavailable() {
  throw core::Error(ErrMachineSecretUnavailable);
}

}  // namespace

bool IsInstalled(std::string_view mode) { return mode == "installed"; }

std::string EscapeUserInfo(std::string_view s) { return core::PercentEncode(s, "-_.~$&+,;="); }

std::optional<std::string> NormalizePassword(std::string_view plain) {
  if (plain.ends_with('\n')) plain.remove_suffix(1);
  if (plain.ends_with('\r')) plain.remove_suffix(1);
  if (plain.empty() ||
      plain.find_first_of(std::string_view("\r\n\0", 3)) !=
          std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(plain);
}

std::string InstalledDatabaseURL(std::string_view password) {
  product::Identity id = product::Current();
  return "postgresql://" + id.slug + "_app:" + EscapeUserInfo(password) +
         "@127.0.0.1:" + std::to_string(id.database_port) + "/" + id.slug +
         "?sslmode=disable";
}

namespace {

std::string ReadInstalledDatabasePassword() {
  auto unavailable = [] { return core::Error(ErrDatabaseSecretUnavailable); };
  auto path = DatabasePasswordPath();
  if (!path) throw unavailable();
  auto sealed = ReadSmallFile(*path, 64 * 1024);
  if (!sealed || sealed->empty()) throw unavailable();
  std::vector<std::uint8_t> plain;
  try {
    plain = Unprotect(*sealed);
  } catch (const core::Error&) {
    throw unavailable();
  }
  std::optional<std::string> password;
  if (!plain.empty() && plain.size() <= kMaxPasswordSize) {
    password = NormalizePassword(std::string_view(
        reinterpret_cast<const char*>(plain.data()), plain.size()));
  }
  ClearBytes(plain);
  if (!password) throw unavailable();
  return *password;
}

}  // namespace

std::string DatabaseURL(const core::Context& ctx, std::string_view mode,
                        std::string_view development_url) {
  if (!IsInstalled(mode)) {
    if (development_url.empty()) throw core::Error(ErrDatabaseURLRequired);
    return std::string(development_url);
  }
  if (!development_url.empty()) throw core::Error(ErrDatabaseURLNotAllowed);
  int port = product::Current().database_port;
  if (port < 1 || port > 65535) {
    throw core::Error(ErrDatabasePortNotConfigured);
  }
  std::string password = ReadInstalledDatabasePassword();
  std::string url = InstalledDatabaseURL(password);
  ClearBytes(password);
  return url;
}

std::optional<fs::path> ProgramDataDir() {
  const char* v = std::getenv("PROGRAMDATA");
  if (v == nullptr || *v == '\0') return fs::path("/var/lib");
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> DatabasePasswordPath() {
  auto dir = ProductConfigDir();
  if (!dir) return std::nullopt;
  return *dir / "database.dpapi";
}

std::optional<fs::path> MachineSecretPath(std::string_view name) {
  if (!ApprovedName(name) ||
      name.find_first_of("\\/:*?\"<>|") != std::string_view::npos ||
      fs::path(name).filename() != fs::path(name)) {
    return std::nullopt;
  }
  auto dir = ProductConfigDir();
  if (!dir) return std::nullopt;
  return *dir / "secrets" / (std::string(name) + ".dpapi");
}

std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> key = AccountKey();
  std::vector<std::uint8_t> out(
      1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
      crypto_aead_xchacha20poly1305_ietf_ABYTES);
  out[0] = kFormat;
  unsigned char* nonce = out.data() + 1;
  randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &n, plain.data(),
      plain.size(), reinterpret_cast<const unsigned char*>(kAssociated.data()),
      kAssociated.size(), nullptr, nonce, key.data());
  ClearBytes(key);
  return out;
}

std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> sealed) {
  constexpr std::size_t kOverhead = 1 +
                                    crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                    crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (sealed.size() < kOverhead || sealed[0] != kFormat) {
    throw core::Error("data protection: not protected data");
  }
  std::vector<std::uint8_t> key = AccountKey();
  const unsigned char* nonce = sealed.data() + 1;
  const unsigned char* cipher =
      nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::size_t cipher_len = sealed.size() - 1 -
                           crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::vector<std::uint8_t> plain(cipher_len -
                                  crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &n, nullptr, cipher, cipher_len,
      reinterpret_cast<const unsigned char*>(kAssociated.data()),
      kAssociated.size(), nonce, key.data());
  ClearBytes(key);
  if (rc != 0) {
    ClearBytes(plain);
    throw core::Error("data protection: data does not open under this account");
  }
  return plain;
}

std::vector<std::uint8_t> ReadInstalledMachineSecret(const core::Context& ctx,
                                                     std::string_view name) {
  auto path = MachineSecretPath(name);
  if (!path) SecretUnavailable();
  auto sealed = ReadSmallFile(*path, kMaxProtectedSize);
  if (!sealed || sealed->empty()) SecretUnavailable();
  std::vector<std::uint8_t> plain;
  try {
    plain = Unprotect(*sealed);
  } catch (const core::Error&) {
    SecretUnavailable();
  }
  if (plain.empty() || plain.size() > kMaxSecretSize) {
    ClearBytes(plain);
    SecretUnavailable();
  }
  return plain;
}

void ReplaceInstalledMachineSecret(const core::Context& ctx,
                                   std::string_view name,
                                   std::span<const std::uint8_t> value) {
  auto path = MachineSecretPath(name);
  if (!path || value.empty() || value.size() > kMaxSecretSize) {
    SecretUnavailable();
  }
  std::vector<std::uint8_t> copy(value.begin(), value.end());
  std::vector<std::uint8_t> sealed;
  std::string temp;
  // Clears the copies and removes the temporary file on every way out.
  struct Cleanup {
    std::vector<std::uint8_t>& copy;
    std::vector<std::uint8_t>& sealed;
    std::string& temp;
    ~Cleanup() {
      ClearBytes(copy);
      ClearBytes(sealed);
      if (!temp.empty()) ::unlink(temp.c_str());
    }
  } cleanup{copy, sealed, temp};

  try {
    sealed = Protect(copy);
  } catch (const core::Error&) {
    SecretUnavailable();
  }
  if (sealed.empty() || sealed.size() > kMaxProtectedSize) SecretUnavailable();

  fs::path dir = path->parent_path();
  std::string pattern = (dir / ".machine-secret-XXXXXX").string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) SecretUnavailable();
  temp = pattern;
  // Flushed before the move, so a crash leaves the old or the new secret
  // whole, never an empty or torn one.
  bool written = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), sealed) &&
                 ::fsync(fd.get()) == 0;
  bool closed = fd.Close();
  if (!written || !closed) SecretUnavailable();
  if (::rename(temp.c_str(), path->c_str()) != 0) SecretUnavailable();
  temp.clear();
  try {
    core::SyncDirectory(dir.string());
  } catch (const core::Error&) {
    SecretUnavailable();
  }
}

void DeleteInstalledMachineSecret(const core::Context& ctx,
                                  std::string_view name) {
  auto path = MachineSecretPath(name);
  if (!path) SecretUnavailable();
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return;
    SecretUnavailable();
  }
  try {
    core::SyncDirectory(path->parent_path().string());
  } catch (const core::Error&) {
    SecretUnavailable();
  }
}

}  // namespace runtimeconfig
