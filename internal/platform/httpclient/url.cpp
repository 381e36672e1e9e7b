/*
 * Splits a URL by cutting off one part at a time: fragment, scheme, query, authority, and what is
 * left is the path. The order matters, as each cut removes text whose characters could be taken
 * for a later delimiter. Delimiters are searched for in the raw text, and escapes are decoded only
 * once a part has been cut out; the query and an opaque rest stay as written. Malformed text
 * leaves through Invalid as ErrInvalidURL. The query functions work the other way and build
 * escaped text from plain pairs.
 */
#include "internal/platform/httpclient/url.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/core/text.h"

namespace httpclient {
namespace {

[[noreturn]] void Invalid(std::string_view why) {
  throw core::Error(ErrInvalidURL, std::string(why));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Unescape(std::string_view s) {
  std::optional<std::string> out = core::PercentDecode(s, false);
  if (!out) Invalid("invalid URL escape");
  return std::move(*out);
}

// Characters a host may hold besides letters and digits.
bool HostByte(char c) {
  static constexpr std::string_view kExtra = ".-_~!$&'()*+,;=:[]%";
  return IsAlpha(c) || IsDigit(c) || kExtra.find(c) != std::string_view::npos;
}

// Checks the authority as written, after the user information is removed and before escapes are
// decoded. An empty host passes, and so does an empty port, as in "example.com:".
void CheckHost(std::string_view host) {
  for (char c : host) {
    if (!HostByte(c)) Invalid(fmt::format("invalid character {:?} in host name", c));
  }
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:443" leaves ":443" and the port "443".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) Invalid("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') Invalid("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      // Without brackets a second colon would make the port ambiguous, so "::1" is refused.
      if (host.substr(0, colon).find(':') != std::string_view::npos) {
        Invalid("invalid host");
      }
    }
  }
  for (char c : port) {
    if (!IsDigit(c)) Invalid("invalid port");
  }
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    // For "[::1]:8443" the bracket closes at 4, so three characters from 1 give "::1".
    return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  // Starting at the closing bracket skips the colons inside an IPv6 address.
  size_t start = h.starts_with('[') ? h.find(']') : 0;
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

URL ParseURL(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Invalid("invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = Unescape(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    // These may not come first, so "1a:b" has no scheme and is read as a path.
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) Invalid("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/') && !u.scheme.empty()) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@c" has user "a@b" and host "c".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = Unescape(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    CheckHost(authority);
    u.host = Unescape(authority);
  }
  // After decoding, "/a%2Fb" and "/a/b" give the same path.
  u.path = Unescape(rest);
  return u;
}

std::string QueryEscape(std::string_view s) {
  // A blank is "+" in a query; every other byte as in a path.
  std::string out;
  // Escapes the text between blanks piece by piece: "x y&z" becomes "x", "+", "y%26z". The last
  // piece has no blank after it and ends the loop.
  for (std::string_view rest = s;;) {
    size_t blank = rest.find(' ');
    out += core::PercentEncode(rest.substr(0, blank), "-_.~");
    if (blank == std::string_view::npos) return out;
    out += '+';
    rest.remove_prefix(blank + 1);
  }
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair adds at least "=", so the text is empty only before the first pair, even if keys
    // are empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace httpclient
