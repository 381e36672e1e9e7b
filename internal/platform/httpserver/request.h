// Incoming request as handlers see it: method, raw target, decoded path,
// query, headers, remote address, context and a body read through a cap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/httpserver/headers.h"

namespace httpserver {

inline const core::ErrorKind ErrBodyTooLarge{"http: request body too large"};
inline const core::ErrorKind ErrBodyRead{"request body read failed"};
inline const core::ErrorKind ErrBadRequestTarget{"malformed request target"};

// Receives body bytes in order; returning false stops the reading early.
using BodySink = std::function<bool(std::string_view chunk)>;
// Feeds the raw body to the sink; false when the transfer failed (or the
// sink stopped it).
using BodySource = std::function<bool(const BodySink& sink)>;

// Query parameters in the order of their first appearance per name.
class QueryValues {
 public:
  static QueryValues Parse(std::string_view raw_query);
  // The first value, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return values_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Percent-decoding of one path segment or path ("+" stays "+"); throws
// ErrBadRequestTarget on a malformed escape.
std::string PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" is a blank); throws the same.
std::string QueryUnescape(std::string_view s);

class Request {
 public:
  // Throws ErrBadRequestTarget when the target is not an origin-form or
  // absolute-form request target with well-formed escapes.
  Request(std::string method, std::string target);

  const std::string& Method() const { return method_; }
  // The request target exactly as it arrived.
  const std::string& Target() const { return target_; }
  // The decoded path (an escaped "/" is decoded too, so match on RawPath).
  const std::string& Path() const { return path_; }
  // The path as sent, escapes kept.
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The Host header (or the authority of an absolute-form target).
  std::string Host() const;

  // "ip:port", with the IPv6 address in brackets.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The address without the port.
  std::string RemoteIP() const;
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

  const core::Context& Context() const { return ctx_; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  // Value of the matched pattern's wildcard, or the empty text.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Declared length of the body, -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }
  void SetBody(BodySource source, int64_t content_length);
  // Convenience for tests and in-process callers.
  void SetBody(std::string body);

  // Feeds at most `limit` body bytes to the sink. Throws ErrBodyTooLarge when
  // the body holds more (after the first `limit` bytes were delivered), and
  // ErrBodyRead when the transfer failed. The body can be read once; later
  // reads see an empty body.
  void ReadBody(size_t limit, const BodySink& sink);
  // The whole body, at most `limit` bytes; throws as ReadBody.
  std::string ReadAll(size_t limit);
  // True once the body was read to its end (or there was none).
  bool BodyDone() const { return body_done_; }
  bool BodyStarted() const { return body_started_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string host_from_target_;
  QueryValues query_;
  Headers headers_;
  std::string remote_addr_;
  core::Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  BodySource body_;
  int64_t content_length_ = 0;
  bool body_started_ = false;
  bool body_done_ = true;
};

}  // namespace httpserver
