/*
 * Performs blocking HTTP requests with libcurl and follows redirects in its own loop. For each hop
 * Do() sets up a fresh handle, and the callbacks fill a Response through an Exchange on its stack.
 * The answer is then returned, or the redirect rule is asked and the request rewritten for the
 * next hop. One deadline, the earlier of the client's timeout and the context's, covers the whole
 * chain. Transport failures are thrown, while an HTTP error status comes back as an ordinary
 * Response.
 */
#include "internal/platform/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/core/text.h"

namespace httpclient {

namespace {

// Runs the process-wide curl setup once, even when several threads arrive together. ResolveURL
// calls it too, because it can be used without a Client.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines arrive with their line ending, so CR and LF are trimmed at the back. The result
// still points into the caller's buffer.
std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one hop, handed to curl as the callbacks' user pointer. It borrows ctx and res, so both
// must stay alive until the transfer has ended.
struct Exchange {
  const core::Context* ctx;
  size_t max_body;
  bool cut_body;
  Response* res;
  // Tells a stop at the size limit from a real write failure; curl reports the same code for both.
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The stored body never exceeds max_body, so the subtraction below cannot wrap. With a limit of
  // 10, 8 bytes held and 5 arriving, 13 > 10 and a cut body takes 2 more; a body of exactly 10
  // passes.
  if (ex->res->body.size() + len > ex->max_body) {
    ex->too_large = true;
    if (ex->cut_body) ex->res->body.append(data, ex->max_body - ex->res->body.size());
    // Any count other than len makes curl abort the transfer.
    return 0;
  }
  ex->res->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say) starts a fresh answer.
    ex->res->headers.clear();
    return len;
  }
  // Splits at the first colon, so a value may contain colons itself. The blank line that ends the
  // headers has none and is skipped, yet len must still be returned or curl would abort.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->res->headers.emplace_back(std::string(TrimHeaderSpace(line.substr(0, colon))),
                                  std::string(TrimHeaderSpace(line.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // A nonzero result aborts the transfer. Curl also calls this while no data moves, so a cancelled
  // context can end a stalled request.
  return ex->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (core::EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  // The string belongs to curl, so it is copied before curl_free releases it.
  std::string out(host);
  curl_free(host);
  return out;
}

// Other 3xx answers, 304 for one, go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Gives the first match. A missing header and an empty one look the same, which Do() relies on for
// Location.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

RedirectRule FollowRedirects(int max) {
  return [max](const std::string&, const std::vector<std::string>& via) {
    // via already includes the first URL, so its size is the number of the redirect about to be
    // followed. With max = 2 the third redirect finds 3 entries and throws; with max = 0 the first
    // one does.
    if (int(via.size()) > max) {
      throw core::Error(ErrRedirect, fmt::format("stopped after {} redirects", max));
    }
    return true;
  };
}

std::string ResolveURL(const std::string& base, const std::string& ref) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Setting a second URL on the same handle resolves it against the first: base path /a/b with "c"
  // gives /a/c.
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    throw core::Error(ErrTransport, fmt::format("invalid redirect location {:?}", ref));
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    throw core::Error(ErrTransport, fmt::format("invalid redirect location {:?}", ref));
  }
  std::string s(out);
  curl_free(out);
  return s;
}

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Response Client::Do(const core::Context& ctx, const Request& request) const {
  auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A timeout of zero or less sets no limit of its own. The deadline is fixed before the loop, so
  // redirects share one budget instead of each getting a new one.
  if (options_.timeout.count() > 0) deadline = started + options_.timeout;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;

  // Redirects rewrite the URL, method, headers and body, so the loop works on a copy.
  Request current = request;
  std::vector<std::string> via;
  while (true) {
    ctx.Check();
    via.push_back(current.url);
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw core::Error(ErrTransport, "cannot create a transfer");
    CURL* c = curl.get();
    Response res;
    Exchange ex{&ctx, options_.max_body, options_.cut_body, &res};

    curl_easy_setopt(c, CURLOPT_URL, current.url.c_str());
    // Set on every hop, so a redirect cannot lead to another scheme either.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Curl must not follow by itself, or the redirect rule and the header removal below would be
    // bypassed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    std::unique_ptr<curl_slist, SlistDeleter> routes;
    for (const auto& route : options_.connect_to) {
      // The append returns the head of the list, so ownership is given up for the call and taken
      // back from its result. Curl does not copy the list; it has to outlive the transfer.
      routes.reset(curl_slist_append(routes.release(), route.c_str()));
    }
    if (routes) curl_easy_setopt(c, CURLOPT_CONNECT_TO, routes.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    // Without this curl never calls the progress function, and cancellation would go unnoticed
    // during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // Curl reads a timeout of 0 as no limit, so a remainder that truncates to 0 ms must fail
      // here.
      if (left.count() <= 0) {
        throw core::Error(core::ErrDeadlineExceeded,
                          fmt::format("{} {:?}: context deadline exceeded", current.method, current.url));
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
    }

    if (current.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (current.method != "GET" || !current.body.empty()) {
      // Only replaces the method word. It is needed for a GET with a body as well, since setting
      // post fields would otherwise make curl send POST.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, current.method.c_str());
      // POST, PUT and PATCH announce a zero-length body even when empty; a DELETE without a body
      // sends none.
      if (!current.body.empty() || current.method == "POST" || current.method == "PUT" ||
          current.method == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(current.body.size()));
        // Curl keeps this pointer without copying, so current.body must stay untouched until the
        // transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, current.body.data());
      }
    }
    curl_slist* raw_list = nullptr;
    for (const auto& [k, v] : current.headers) {
      // Curl takes "Name:" as an order to drop a header; "Name;" sends it with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // No "Expect: 100-continue" wait before large bodies.
    raw_list = curl_slist_append(raw_list, "Expect:");
    // A bodiless POST carries no content type (curl would claim a form).
    if (current.body.empty() && !HasHeader(current.headers, "Content-Type")) {
      raw_list = curl_slist_append(raw_list, "Content-Type:");
    }
    std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    // The error code stems from the deliberate stop in OnBody. Status and headers have already
    // arrived, so the shortened body counts as success.
    if (ex.too_large && options_.cut_body) {
      rc = CURLE_OK;
    } else if (ex.too_large) {
      throw core::Error(ErrBodyTooLarge,
                        fmt::format("{} {:?}: answer body over {} bytes", current.method,
                                    current.url, options_.max_body));
    }
    if (rc != CURLE_OK) {
      // The context's own error goes first; if Check() returns, the abort is reported as a
      // transport error.
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        ctx.Check();
      }
      core::Error err(ErrTransport, fmt::format("{} {:?}: {}", current.method, current.url,
                                                curl_easy_strerror(rc)));
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Either limit may have run out. When it was not the context's, the transport error also
        // gets the deadline kind.
        if (ctx.DeadlinePassed()) ctx.Check();
        err.Add(core::ErrDeadlineExceeded);
      }
      throw err;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    res.status = int(status);
    res.url = current.url;

    std::string location = res.Header("Location");
    // With no redirect rule set, the redirect answer itself is the result.
    if (!IsRedirect(res.status) || location.empty() || !options_.redirect) return res;
    std::string next = ResolveURL(current.url, location);
    // The rule may also throw to end the chain; returning false hands this answer to the caller.
    if (!options_.redirect(next, via)) return res;

    // As browsers do: 301, 302 and 303 turn into a bodiless GET (HEAD
    // stays), 307 and 308 repeat the request as it was.
    if (res.status == 301 || res.status == 302 || res.status == 303) {
      if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
      current.body.clear();
      // These headers describe the body just dropped; left in, they would announce content that is
      // not sent.
      std::erase_if(current.headers, [](const auto& h) {
        return core::EqualFoldASCII(h.first, "Content-Type") || core::EqualFoldASCII(h.first, "Content-Length");
      });
    }
    // Credentials never travel to another host.
    if (HostOf(next) != HostOf(current.url)) {
      std::erase_if(current.headers, [](const auto& h) {
        return core::EqualFoldASCII(h.first, "Authorization") || core::EqualFoldASCII(h.first, "Cookie") ||
               core::EqualFoldASCII(h.first, "Www-Authenticate");
      });
    }
    current.url = std::move(next);
  }
}

Response Client::Get(const core::Context& ctx, const std::string& url, HeaderList headers) const {
  return Do(ctx, Request{"GET", url, std::move(headers), {}});
}

Response Client::Post(const core::Context& ctx, const std::string& url, std::string content_type,
                      std::string body, HeaderList headers) const {
  // Being in the list also keeps Do() from suppressing the content type when the body is empty.
  headers.emplace_back("Content-Type", std::move(content_type));
  return Do(ctx, Request{"POST", url, std::move(headers), std::move(body)});
}

}  // namespace httpclient
