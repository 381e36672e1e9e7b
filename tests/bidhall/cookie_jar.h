// A signed-in browser's side of bidhall's local sessions, for tests and
// benchmarks: the cookies the server sets, sent back with the CSRF header.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "internal/platform/core/context.h"
#include "internal/platform/httpclient/client.h"

namespace bhtest {

// Keeps the cookies the server sets, as a browser would.
struct CookieJar {
  std::map<std::string, std::string> cookies;
  void Take(const httpclient::Response& r) {
    for (const std::string& set : r.HeaderValues("Set-Cookie")) {
      std::string pair = set.substr(0, set.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      bool expired = set.find("Max-Age=0") != std::string::npos ||
                     set.find("Max-Age=-1") != std::string::npos;
      if (value.empty() || expired) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
  httpclient::HeaderList Headers() const {
    std::string line;
    for (auto& [k, v] : cookies) line += (line.empty() ? "" : "; ") + k + "=" + v;
    httpclient::HeaderList h;
    if (!line.empty()) h.emplace_back("Cookie", line);
    auto csrf = cookies.find("rfq_local_csrf");
    if (csrf != cookies.end()) h.emplace_back("X-CSRF-Token", csrf->second);
    return h;
  }
};

// One request with the jar's cookies (and a JSON body when there is one);
// the answer's cookies go into the jar.
inline httpclient::Response Send(httpclient::Client& client, const std::string& base,
                                 const std::string& method, const std::string& path,
                                 const std::string& body, CookieJar& jar) {
  httpclient::Request req{method, base + path, jar.Headers(), body};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto res = client.Do(core::Context().WithTimeout(std::chrono::seconds(30)), req);
  jar.Take(res);
  return res;
}

// First-run setup and the terms accepted: the jar then holds a session that
// reaches the business routes. False when either step was refused.
inline bool SetUpAdministrator(httpclient::Client& client, const std::string& base,
                               CookieJar& jar) {
  return Send(client, base, "POST", "/api/auth/local-admin/setup",
              R"({"password":"s3cret-pass"})", jar)
                 .status == 201 &&
         Send(client, base, "POST", "/api/auth/local-admin/terms-acceptance",
              R"({"accepted":true})", jar)
                 .status == 204;
}

}  // namespace bhtest
