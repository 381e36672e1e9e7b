/*
 * Builds and checks the signed text that goes into cookies, and holds the small helpers around it
 * for time, random values and JSON reading. SignValue and VerifySignedValue are a pair and must
 * agree on the encoding, the separator and the bytes under the HMAC.
 */
#include "platform/auth/wire.h"

#include <algorithm>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpserver/cookie.h"
#include "internal/platform/json/writer.h"

namespace auth {
namespace {

// This alphabet has no '.', '=' or ';', so the result can stand in a cookie and be split at a '.'.
std::string Url64(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

}  // namespace

std::string SecureCookieHeader(std::string_view name, std::string_view value,
                               int64_t expires_unix, int max_age, bool http_only) {
  return httpserver::FormatSetCookie({.name = name,
                                      .value = value,
                                      .expires_unix = expires_unix,
                                      .max_age = max_age,
                                      .http_only = http_only,
                                      .secure = true,
                                      .same_site = httpserver::SameSite::kLax});
}

int64_t UnixSeconds(core::Time t) {
  // Floor rounds down before 1970 as well: 1.9 s gives 1 and -0.5 s gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string RandomToken() { return Url64(crypto::RandomBytes(32)); }

std::string SignValue(std::string_view key, std::string_view payload_json) {
  std::string body = Url64(payload_json);
  // The HMAC covers the encoded text, not the JSON, so a reader can check it before decoding the
  // payload.
  return body + "." + Url64(crypto::HmacSha256(key, body));
}

std::optional<std::string> VerifySignedValue(std::string_view key, std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, dot);
  try {
    // A second '.' stays in the signature part, where it is no valid Base64 character. Malformed
    // Base64 ends as nullopt, just like a wrong signature.
    std::string sig = crypto::Base64Decode(crypto::Base64::kRawURL, text.substr(dot + 1));
    if (!crypto::ConstantTimeEqual(crypto::HmacSha256(key, body), sig)) return std::nullopt;
    return crypto::Base64Decode(crypto::Base64::kRawURL, body);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

json::ObjectReader LenientObject(const json::Value& v,
                                 std::initializer_list<std::string_view> names,
                                 json::Value& holder) {
  if (!v.IsObject()) throw core::Error(json::ErrDecode, "json: want an object");
  // The kept members are copied into `holder`, which the caller owns and must keep alive while it
  // uses the returned reader.
  holder = json::Value::MakeObject();
  for (const json::Member& m : v.Members()) {
    if (std::find(names.begin(), names.end(), m.key) != names.end()) {
      holder.Members().push_back(m);
    }
  }
  return json::ObjectReader(holder, names);
}

}  // namespace auth
