// Host and port of "host:port" texts (Host headers, listen addresses).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  bool has_port = false;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". An IPv6 literal must
// stand in brackets: nullopt for a second colon outside brackets, a bracket
// out of place, or text after "]" other than ":port".
std::optional<HostPort> SplitHostPort(std::string_view s);

// The host of "host:port" or "[v6]:port"; the whole text, unchanged, when it
// has no port or does not split that way.
std::string HostWithoutPort(std::string_view s);

}  // namespace core
