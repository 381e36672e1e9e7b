// Shared JSON answers and request decoding of the API: the success envelope
// {"data":...}, the error envelope {"error":{"code","details","status"}}, the
// strict body decoder, identifier path values and the acting user's name.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace httpjson {

using httpserver::Request;
using httpserver::Response;

// An error that brings its own status and code, for answers passed on from
// another service (its codes are not known in advance). A table row of its
// kind with the status 0 answers with them.
class AnswerError : public core::Error {
 public:
  AnswerError(const core::ErrorKind& kind, int status, std::string code, std::string text)
      : core::Error(kind, std::move(text)), status_(status), code_(std::move(code)) {}
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// One row of an area's error table: an error of the kind answers the status
// and code.
// `details`, when set, writes the envelope's "details" member from the error
// (a derived error type carries what it needs).
struct ErrorCode {
  const core::ErrorKind* kind;
  int status;
  std::string_view code;
  void (*details)(json::Writer& out, const core::Error& err) = nullptr;
};
// The first row whose kind the error carries (order matters); nullopt when
// none does.
std::optional<ErrorCode> FindErrorCode(const core::Error& err,
                                       std::span<const ErrorCode> table);

// Writes one JSON value.
using ValueWriter = std::function<void(json::Writer& out)>;

// Largest request body Decode reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Content-Type "application/json", the status, then {"data":<value>} and a
// line feed.
void WriteData(Response& w, int status, const ValueWriter& value);
void WriteData(Response& w, int status, const json::Value& value);

// The error envelope with `details` when given (an empty function: none).
void WriteErrorDetails(Response& w, int status, std::string_view code,
                       const ValueWriter& details);
void WriteErrorDetails(Response& w, int status, std::string_view code,
                       const json::Value& details);
void WriteError(Response& w, int status, std::string_view code);
// The code-only error body of the access routes: Content-Type
// "application/json", the status, {"error":{"code":<code>}} and a line feed
// (no "status" member, unlike WriteError).
void WriteCodeError(Response& w, int status, std::string_view code);

// Reads the body as one JSON value: a media type other than application/json
// answers 415 "JSON_REQUIRED"; a body over 1 MiB, empty or malformed answers
// 400 "INVALID_REQUEST". Data after the first value is ignored. nullopt once
// an answer was written.
std::optional<json::Value> Decode(Response& w, Request& r);

// Decode followed by `into`, which turns the value into the caller's target
// (through json::ObjectReader, say, so unknown members are refused); any
// core::Error it throws answers 400 "INVALID_REQUEST". False once an answer
// was written.
bool Decode(Response& w, Request& r, const std::function<void(const json::Value&)>& into);

// The path value `name` as a UUID (hyphenated, 32 digits, braced or
// "urn:uuid:" forms); otherwise answers 400 "INVALID_REQUEST" and returns
// nullopt.
std::optional<core::Uuid> PathID(Response& w, const Request& r, std::string_view name);

// The acting user's display name carried by the context.
core::Context WithActor(const core::Context& ctx, std::string name);
// The display name, or the empty text when none was set.
std::string Actor(const Request& r);
std::string Actor(const core::Context& ctx);

}  // namespace httpjson
