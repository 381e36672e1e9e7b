// Outbound HTTP(S) over libcurl with the limits every caller needs: an
// overall time-out, capped answer bodies, redirects only when asked, TLS
// verification always on, and cancellation through the context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace httpclient {

// The exchange failed before a whole answer arrived (connection, TLS,
// protocol). Time-outs carry core::ErrDeadlineExceeded as well, cancellation
// core::ErrCanceled.
inline const core::ErrorKind ErrTransport{"http transport failure"};
// The answer body was larger than the client's cap.
inline const core::ErrorKind ErrBodyTooLarge{"http: response body too large"};
// A redirect was refused by the redirect rule.
inline const core::ErrorKind ErrRedirect{"http: redirect refused"};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct Response {
  int status = 0;
  HeaderList headers;
  std::string body;
  // The URL that gave this answer (after any redirects followed).
  std::string url;

  // First value of the header (names without regard to case), or empty.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Decides on one redirect: `next` is the absolute target, `via` the URLs
// requested so far (the first request first). Return true to follow it,
// false to take the redirect answer as the final answer, or throw a
// core::Error to fail the exchange.
using RedirectRule = std::function<bool(const std::string& next, const std::vector<std::string>& via)>;

// Follows up to `max` redirects; the next one fails with ErrRedirect
// "stopped after N redirects".
RedirectRule FollowRedirects(int max = 10);

struct Options {
  // Limit of the whole exchange, redirects included; zero means none (the
  // context's deadline still applies).
  std::chrono::milliseconds timeout{0};
  // Answer bodies over this many bytes fail with ErrBodyTooLarge.
  size_t max_body = size_t(10) << 20;
  // Keep the first max_body bytes and end the answer there instead of
  // failing with ErrBodyTooLarge (for callers whose decoder then refuses it).
  bool cut_body = false;
  // None: never follow; a redirect answer is the final answer.
  RedirectRule redirect;
  // Ignore proxies, even those named by the environment.
  bool no_proxy = false;
  // A CA bundle to trust instead of the system's (tests).
  std::string ca_file;
  // Connection routes "host:port:connect-host:connect-port": the request
  // keeps its URL, Host and TLS name but connects elsewhere (tests reach a
  // loopback stand-in of an outside HTTPS origin this way).
  std::vector<std::string> connect_to;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Sends the request and returns the answer, whatever its status. Throws
  // ErrTransport, ErrBodyTooLarge, ErrRedirect, core::ErrCanceled or
  // core::ErrDeadlineExceeded.
  Response Do(const core::Context& ctx, const Request& request) const;

  Response Get(const core::Context& ctx, const std::string& url, HeaderList headers = {}) const;
  Response Post(const core::Context& ctx, const std::string& url, std::string content_type,
                std::string body, HeaderList headers = {}) const;

  const Options& GetOptions() const { return options_; }

 private:
  Options options_;
};

// Resolves `ref` against `base` as a browser would; throws core::Error when
// either is malformed.
std::string ResolveURL(const std::string& base, const std::string& ref);

}  // namespace httpclient
