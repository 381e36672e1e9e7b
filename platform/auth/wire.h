// What the company session and the sign-in share on the wire: cookies of the
// "__Host-" kind, values signed as Base64(JSON) "." Base64(HMAC), lenient
// reading of JSON objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/json/value.h"

namespace auth {

// A Set-Cookie value with Path "/", Expires, Max-Age, Secure and SameSite
// Lax, no Domain.
std::string SecureCookieHeader(std::string_view name, std::string_view value,
                               int64_t expires_unix, int max_age, bool http_only);

int64_t UnixSeconds(core::Time t);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
std::string RandomToken();

// payload_json in unpadded URL-safe Base64, ".", and the HMAC-SHA-256 of that
// text under `key`, in the same Base64.
std::string SignValue(std::string_view key, std::string_view payload_json);
// The payload JSON when the text is cut at its first "." and the signature
// matches; nullopt otherwise.
std::optional<std::string> VerifySignedValue(std::string_view key, std::string_view text);

// Reads an object keeping only the named members (unknown ones ignored).
// Throws core::Error when `v` is not an object or a named member has the
// wrong type on access.
json::ObjectReader LenientObject(const json::Value& v,
                                 std::initializer_list<std::string_view> names,
                                 json::Value& holder);

}  // namespace auth
