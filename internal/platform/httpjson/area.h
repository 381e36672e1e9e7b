// Route areas: one way to write a group of JSON routes. An area has a path
// prefix, one error table, an error-body style and a log tag. A route is a
// function that receives the call (request, decoded path values, body
// readers) and returns the reply, or throws. The area maps every failure:
// a row of its table answers the row's status and code; anything else is
// logged as "<tag>: <cause>" and answered 500 "INTERNAL_ERROR".
//
//   static const httpjson::ErrorCode kErrors[] = {
//       {&core::ErrNotFound, 404, "NOT_FOUND"},
//       {&core::ErrInvalidInput, 422, "VALIDATION_ERROR"}};
//   httpjson::Area area(router, {"/api/v1/precon/", kErrors,
//                                httpjson::ErrorStyle::kEnvelope, "precon"});
//   area.Get("sheets/{sheetId}", [&](httpjson::Call& c) {
//     return httpjson::Reply::Data(200, store.GetSheet(c.Context(), c.Id("sheetId")));
//   });
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace httpjson {

// Request-shape failures raised by the call's readers. Unless an area's table
// answers them otherwise, they answer 400 "INVALID_REQUEST" and 415
// "JSON_REQUIRED".
inline const core::ErrorKind ErrBadRequest{"malformed request"};
inline const core::ErrorKind ErrJSONRequired{"request body is not JSON"};

enum class ErrorStyle {
  // {"error":{"code":..,"details":..,"status":..}}
  kEnvelope,
  // {"error":{"code":..}} (the access routes)
  kCodeOnly,
};

// What a route answers.
class Reply {
 public:
  using RawWriter = std::function<void(Response& w)>;

  // {"data":<value>} with the status.
  static Reply Data(int status, ValueWriter value);
  static Reply Data(int status, const json::Value& value);
  // Any value with a `Write(json::Writer&, const T&)` found by lookup.
  template <class T>
    requires requires(json::Writer& w, const T& v) { Write(w, v); }
  static Reply Data(int status, T value) {
    auto held = std::make_shared<T>(std::move(value));
    return Data(status, [held](json::Writer& out) { Write(out, *held); });
  }
  // {"data":null}.
  static Reply Null(int status = 200);
  // The status without a body (204, say).
  static Reply Empty(int status = 204);
  // The function writes the whole answer itself (downloads, CSV, redirects).
  // It runs after the route returned; a failure it throws before anything is
  // sent is answered through the table.
  static Reply Raw(RawWriter write);

  // Writes the reply. The JSON value is produced before the status goes out,
  // so a failure half-way still answers as an error (thrown from here).
  void Send(Response& w) const;

 private:
  int status_ = 200;
  enum class Kind { kData, kEmpty, kCustom } kind_ = Kind::kEmpty;
  ValueWriter value_;
  RawWriter custom_;
};

// One request as a route sees it.
class Call {
 public:
  explicit Call(Request& r) : r_(r) {}

  Request& Req() { return r_; }
  const Request& Req() const { return r_; }
  const core::Context& Context() const { return r_.Context(); }
  // The acting user's display name (empty when none).
  std::string Actor() const;

  // The path value `name` as a UUID; a malformed one throws ErrBadRequest.
  core::Uuid Id(std::string_view name) const;
  // The decoded path value `name`, or the empty text.
  std::string Path(std::string_view name) const { return r_.PathValue(name); }
  // The first query value of `name`, or the empty text.
  std::string Query(std::string_view name) const { return r_.Query().Get(name); }

  // The body as one JSON value, at most `cap` bytes (data after the value is
  // ignored). A media type other than application/json throws
  // ErrJSONRequired; an empty, oversize or malformed body ErrBadRequest.
  json::Value Json(size_t cap = kMaxBodyBytes);
  // The body as an object read through `read(const json::ObjectReader&)`; a
  // JSON null reads as an object without members. Unknown members (unless
  // `match` says otherwise), wrong types and any core::Error thrown by
  // `read` become ErrBadRequest.
  template <class F>
  void Object(std::initializer_list<std::string_view> allowed, F&& read,
              json::ObjectReader::Match match = json::ObjectReader::Match::kExact) {
    json::Value v = Json();
    ReadObject(v, allowed, match, [&](const json::ObjectReader& o) { read(o); });
  }
  // An empty object (or null) body; anything else throws ErrBadRequest.
  void EmptyObject() {
    Object({}, [](const json::ObjectReader&) {});
  }
  // Json() handed to `read(const json::Value&)`, for bodies read by an
  // area's own decoder; any core::Error it throws becomes ErrBadRequest.
  template <class F>
  auto Value(F&& read) -> decltype(read(std::declval<const json::Value&>())) {
    json::Value v = Json();
    try {
      return read(static_cast<const json::Value&>(v));
    } catch (const core::Error& e) {
      throw BadRequest(e);
    }
  }
  // The raw body, at most `cap` bytes, whatever its media type; an
  // oversize or unreadable body throws ErrBadRequest.
  std::string Body(size_t cap);
  // `cause` as ErrBadRequest (unchanged when it already is one).
  static core::Error BadRequest(const core::Error& cause);

 private:
  static void ReadObject(const json::Value& v, std::initializer_list<std::string_view> allowed,
                         json::ObjectReader::Match match,
                         const std::function<void(const json::ObjectReader&)>& read);
  Request& r_;
};

using RouteFn = std::function<Reply(Call& c)>;

struct AreaSpec {
  // Prefix of every pattern, such as "/api/v1/precon/".
  std::string prefix;
  // Kind to status and code, first matching row first. The rows for
  // ErrBadRequest and ErrJSONRequired come after these.
  std::span<const ErrorCode> errors;
  ErrorStyle style = ErrorStyle::kEnvelope;
  // Names unexpected failures in the log: "<tag>: <cause>".
  std::string log_tag;
};

class Area {
 public:
  // The router must outlive the area's routes; the table must outlive the
  // area (a static array, usually).
  Area(httpserver::Router& router, AreaSpec spec);
  // An area whose owner dispatches its requests itself: only Wrap,
  // WriteError and Guard apply (registering a route throws).
  explicit Area(AreaSpec spec);

  // Registers "METHOD <prefix><pattern>". GET also answers HEAD.
  Area& Get(std::string_view pattern, RouteFn fn);
  Area& Post(std::string_view pattern, RouteFn fn);
  Area& Put(std::string_view pattern, RouteFn fn);
  Area& Patch(std::string_view pattern, RouteFn fn);
  Area& Delete(std::string_view pattern, RouteFn fn);
  // A route written against the plain handler signature, for the rare one
  // that must stream or read the body its own way. It may throw; the area
  // answers failures as for any route while nothing was sent.
  Area& Raw(std::string_view method, std::string_view pattern, httpserver::Handler h);

  // Answers a failure through the table in the area's style; anything
  // unexpected is logged with its cause and answered 500.
  void WriteError(Response& w, const std::exception& err) const;
  // Runs `fn` (a gate step, say) and answers what it throws as WriteError
  // does; false once an answer was written.
  bool Guard(Response& w, const std::function<void()>& fn) const;

  // The handler that runs `fn` with the area's error mapping (also for
  // routes that must be registered elsewhere, such as behind a gate).
  httpserver::Handler Wrap(RouteFn fn) const;

  const AreaSpec& Spec() const { return *spec_; }

 private:
  Area& Add(std::string_view method, std::string_view pattern, RouteFn fn);
  httpserver::Router& Table() const;
  httpserver::Router* router_;
  std::shared_ptr<const AreaSpec> spec_;
};

// Answers `err` through `table` in `style`, logging unexpected failures as
// "<log_tag>: <cause>" and answering them 500 "INTERNAL_ERROR". A
// request-shape failure (ErrBadRequest, ErrJSONRequired) answers as one even
// when its cause carries other kinds of the table; only the table's rows for
// those two kinds answer it otherwise.
void WriteAreaError(Response& w, const std::exception& err, std::span<const ErrorCode> table,
                    ErrorStyle style, std::string_view log_tag);

}  // namespace httpjson
