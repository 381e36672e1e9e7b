/*
 * Splits at the closing bracket or at a lone colon, then checks both parts for stray characters;
 * HostWithoutPort builds on this and falls back to its input.
 */
#include "internal/platform/core/hostport.h"

namespace core {

std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort out;
  std::string_view host = s;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = s.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.has_port = true;
      out.port = std::string(after.substr(1));
    }
    host = s.substr(1, close - 1);
  } else {
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      // In "::1" nothing tells an address colon from a port colon.
      if (s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      out.has_port = true;
      out.port = std::string(s.substr(colon + 1));
      host = s.substr(0, colon);
    }
  }
  // Catches what both branches let through: "a]:80" has the host "a]", "[::1]:80:90" the port
  // "80:90".
  if (host.find_first_of("[]") != std::string_view::npos ||
      out.port.find_first_of("[]:") != std::string::npos) {
    return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

std::string HostWithoutPort(std::string_view s) {
  auto hp = SplitHostPort(s);
  // "[::1]" therefore keeps its brackets, while "[::1]:80" gives "::1".
  if (!hp || !hp->has_port) return std::string(s);
  return hp->host;
}

}  // namespace core
