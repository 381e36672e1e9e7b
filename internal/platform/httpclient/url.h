// URL splitting (RFC 3986 components; a scheme, then "//authority" when
// present, path, query and fragment), for the callers that must
// judge an address before using it (origins, verification pages), and query
// escaping for the addresses they build.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"

namespace httpclient {

inline const core::ErrorKind ErrInvalidURL{"invalid URL"};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of "scheme:rest" when rest has no leading "/"
  bool has_user = false;
  std::string user;    // user information, escapes decoded
  std::string host;    // host name and port as written ("[::1]:8443")
  std::string path;    // escapes decoded
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  bool has_fragment = false;
  std::string fragment;

  // The host without its port (IPv6 brackets removed).
  std::string Hostname() const;
  // The port digits, or the empty text.
  std::string Port() const;
};

// Throws ErrInvalidURL for control characters, a malformed scheme, host,
// port or escape.
URL ParseURL(std::string_view text);

// Escapes a query key or value as a form would ("+" for a blank).
std::string QueryEscape(std::string_view s);
// "k=v&k2=v2" with the pairs in the order given, each side escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace httpclient
