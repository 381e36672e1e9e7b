/*
 * Holds the process-wide product identity and derives cookie names, a loopback address and format
 * tags from it. Configure must come first: reading the identity before that logs a message and
 * ends the process with status 1.
 */
#include "platform/product/product.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/platform/core/log.h"

namespace product {
namespace {

struct State {
  std::shared_mutex mu;
  Identity identity;
  bool configured = false;
};

State& Global() {
  // Built on first use, so it is ready even for calls made during static initialisation.
  static State state;
  return state;
}

[[noreturn]] void Fatal(std::string_view message) {
  core::Log(message);
  // Ends at once, running no destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace

void Configure(const Identity& identity) {
  if (identity.code.empty() || identity.slug.empty() ||
      identity.install_name.empty() || identity.internal_name.empty() ||
      identity.public_origin_port < 1 || identity.public_origin_port > 65535) {
    Fatal("product: incomplete identity");
  }
  State& s = Global();
  std::unique_lock lock(s.mu);
  s.identity = identity;
  s.configured = true;
}

// Returns a copy, so the caller's identity stays intact if Configure later replaces the shared
// one.
Identity Current() {
  State& s = Global();
  {
    std::shared_lock lock(s.mu);
    if (s.configured) return s.identity;
  }
  Fatal("product: Configure was not called");
}

std::string SecureCookie(std::string_view name) {
  // Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain.
  return fmt::format("__Host-{}_{}", Current().slug, name);
}

std::string LocalCookie(std::string_view name) {
  return fmt::format("{}_{}", Current().slug, name);
}

std::string PublicOriginAddress() {
  return fmt::format("127.0.0.1:{}", Current().public_origin_port);
}

std::string ReleaseFormat(std::string_view kind) {
  return fmt::format("orvaling-{}-{}/v1", Current().slug, kind);
}

}  // namespace product
