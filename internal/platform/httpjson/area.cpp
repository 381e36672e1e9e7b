/*
 * Turns route functions into HTTP handlers that answer failures as JSON. For each request the
 * wrapped handler builds a Call, runs the route and sends its Reply; an exception from any of
 * these steps goes to WriteAreaError, or only to the log once the header is written.
 * WriteAreaError tries the area's table, then the built-in request rows, and at last logs the
 * cause and answers 500. Handlers share ownership of the AreaSpec, so they do not need the Area
 * object to live on, but the error table it points to must.
 */
#include "internal/platform/httpjson/area.h"

#include "internal/platform/core/log.h"
#include "internal/platform/httpserver/multipart.h"

namespace httpjson {
namespace {

// Answers of the request-shape failures when an area's table does not
// answer them first.
const ErrorCode kRequestErrors[] = {
    {&ErrJSONRequired, 415, "JSON_REQUIRED"},
    {&ErrBadRequest, 400, "INVALID_REQUEST"},
};

// False when the row takes its answer from an error that brings none.
bool WriteRow(Response& w, ErrorCode row, const core::Error& err, ErrorStyle style) {
  std::string own_code;
  // Status 0 marks a row whose status and code come from the error itself. The row is a copy, so
  // filling it in leaves the table unchanged.
  if (row.status == 0) {
    const auto* answer = dynamic_cast<const AnswerError*>(&err);
    // Nothing has been written yet, so the caller can still answer in another way.
    if (answer == nullptr) return false;
    own_code = answer->Code();
    row.status = answer->Status();
    row.code = own_code;
  }
  // This style has no place for details, so a row's details function is not run.
  if (style == ErrorStyle::kCodeOnly) {
    WriteCodeError(w, row.status, row.code);
    return true;
  }
  if (row.details != nullptr) {
    WriteErrorDetails(w, row.status, row.code,
                      [&](json::Writer& out) { row.details(out, err); });
    return true;
  }
  WriteError(w, row.status, row.code);
  return true;
}

}  // namespace

Reply Reply::Data(int status, ValueWriter value) {
  Reply r;
  r.status_ = status;
  r.kind_ = Kind::kData;
  r.value_ = std::move(value);
  return r;
}

Reply Reply::Data(int status, const json::Value& value) {
  // The value is copied because the writer runs in Send, after the route has returned and its
  // locals are gone. The shared pointer spares a further copy of the value whenever the function
  // object is copied.
  auto held = std::make_shared<json::Value>(value);
  return Data(status, [held](json::Writer& out) { json::WriteValue(out, *held); });
}

Reply Reply::Null(int status) {
  return Data(status, [](json::Writer& out) { out.Null(); });
}

Reply Reply::Empty(int status) {
  Reply r;
  r.status_ = status;
  r.kind_ = Kind::kEmpty;
  return r;
}

Reply Reply::Raw(RawWriter write) {
  Reply r;
  // The status stays at its default and is not used: the writer sets its own.
  r.kind_ = Kind::kCustom;
  r.custom_ = std::move(write);
  return r;
}

void Reply::Send(Response& w) const {
  switch (kind_) {
    case Kind::kData: {
      std::string body;
      {
        // The inner scope ends the writer before the text is used.
        json::Writer out(body);
        value_(out);
      }
      // A writer that wrote nothing would leave "data" without a value, which is not valid JSON.
      if (body.empty()) body = "null";
      WriteData(w, status_, [&](json::Writer& out) { out.Raw(body); });
      return;
    }
    case Kind::kEmpty:
      w.WriteHeader(status_);
      return;
    case Kind::kCustom:
      custom_(w);
      return;
  }
}

std::string Call::Actor() const { return httpjson::Actor(r_); }

core::Uuid Call::Id(std::string_view name) const {
  try {
    return core::Uuid::Parse(r_.PathValue(name));
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrBadRequest, "path value " + std::string(name), e);
  }
}

json::Value Call::Json(size_t cap) {
  bool json_type = false;
  try {
    // Only the type is compared, so parameters such as a charset do not matter. A header that
    // cannot be parsed counts as not JSON.
    json_type = httpserver::ParseMediaType(r_.Header().Get("Content-Type")).type ==
                "application/json";
  } catch (const core::Error&) {
    json_type = false;
  }
  if (!json_type) throw core::Error(ErrJSONRequired);
  std::string body;
  bool cut = false;
  try {
    // Chunks are gathered as they arrive, so what was read before the cap is still there when
    // ReadBody throws.
    r_.ReadBody(cap, [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
  } catch (const core::Error& e) {
    if (!e.Is(httpserver::ErrBodyTooLarge)) throw core::Error::Wrap(ErrBadRequest, "body", e);
    // Past the cap: a value that already ended within it still counts.
    cut = true;
  }
  try {
    json::ParseOptions opts;
    opts.detect_duplicates = false;  // the last member wins
    // Needed for bodies over the cap too: a complete object followed by blanks that run past the
    // cap is accepted, while an object cut before its closing brace fails to parse.
    opts.allow_trailing = true;
    opts.max_depth = json::kMaxDepthLimit;
    json::Value v = json::Parse(body, opts);
    // A number cut by the cap might have gone on.
    if (cut && v.IsNumber()) throw core::Error(json::ErrInvalidJson);
    return v;
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrBadRequest, "body", e);
  }
}

std::string Call::Body(size_t cap) {
  try {
    return r_.ReadAll(cap);
  } catch (const core::Error& e) {
    throw BadRequest(e);
  }
}

core::Error Call::BadRequest(const core::Error& cause) {
  // Returned as it is, so that the error is not wrapped a second time.
  if (cause.Is(ErrBadRequest)) return cause;
  return core::Error::Wrap(ErrBadRequest, "body", cause);
}

void Call::ReadObject(const json::Value& v, std::initializer_list<std::string_view> allowed,
                      json::ObjectReader::Match match,
                      const std::function<void(const json::ObjectReader&)>& read) {
  // `read` runs inside the try, so a core::Error from the area's own checks also becomes a bad
  // request. Other exceptions pass through and end as a 500.
  try {
    json::ObjectReader o(json::ObjectOrEmpty(v), allowed, match);
    read(o);
  } catch (const core::Error& e) {
    if (e.Is(ErrBadRequest)) throw;
    throw core::Error::Wrap(ErrBadRequest, "body", e);
  }
}

void WriteAreaError(Response& w, const std::exception& err, std::span<const ErrorCode> table,
                    ErrorStyle style, std::string_view log_tag) {
  if (const auto* e = dynamic_cast<const core::Error*>(&err)) {
    // A malformed request answers as one, whatever its cause carries.
    if (e->Is(ErrJSONRequired) || e->Is(ErrBadRequest)) {
      // Only rows for these two kinds are considered: an ErrBadRequest caused by core::ErrNotFound
      // answers 400 here even if the table has a 404 row for the cause.
      for (const ErrorCode& row : table) {
        if ((row.kind == &ErrJSONRequired || row.kind == &ErrBadRequest) && e->Is(*row.kind)) {
          WriteRow(w, row, *e, style);
          return;
        }
      }
      // The lookup cannot come back empty, since the error is one of the two kinds and the
      // built-in table has a row for both.
      WriteRow(w, *FindErrorCode(*e, kRequestErrors), *e, style);
      return;
    }
    // A row that yields no answer counts as no match, and the error goes on towards the log and
    // the 500.
    if (auto row = FindErrorCode(*e, table); row && WriteRow(w, *row, *e, style)) return;
    if (auto row = FindErrorCode(*e, kRequestErrors)) {
      WriteRow(w, *row, *e, style);
      return;
    }
  }
  // Exceptions other than core::Error arrive here directly. The cause goes to the log alone; the
  // client gets just the general code.
  core::Logf("{}: {}", log_tag, err.what());
  if (style == ErrorStyle::kCodeOnly) {
    WriteCodeError(w, 500, "INTERNAL_ERROR");
  } else {
    WriteError(w, 500, "INTERNAL_ERROR");
  }
}

Area::Area(httpserver::Router& router, AreaSpec spec)
    : router_(&router), spec_(std::make_shared<const AreaSpec>(std::move(spec))) {}

Area::Area(AreaSpec spec)
    : router_(nullptr), spec_(std::make_shared<const AreaSpec>(std::move(spec))) {}

httpserver::Router& Area::Table() const {
  // Reached when a route is registered on an area built without a router.
  if (router_ == nullptr) throw core::Error("area " + spec_->log_tag + " has no route table");
  return *router_;
}

Area& Area::Get(std::string_view pattern, RouteFn fn) {
  return Add("GET", pattern, std::move(fn));
}
Area& Area::Post(std::string_view pattern, RouteFn fn) {
  return Add("POST", pattern, std::move(fn));
}
Area& Area::Put(std::string_view pattern, RouteFn fn) {
  return Add("PUT", pattern, std::move(fn));
}
Area& Area::Patch(std::string_view pattern, RouteFn fn) {
  return Add("PATCH", pattern, std::move(fn));
}
Area& Area::Delete(std::string_view pattern, RouteFn fn) {
  return Add("DELETE", pattern, std::move(fn));
}

Area& Area::Raw(std::string_view method, std::string_view pattern, httpserver::Handler h) {
  // The handler captures the shared spec and not `this`, so it stays valid when the Area is gone.
  std::shared_ptr<const AreaSpec> spec = spec_;
  Table().Handle(std::string(method) + " " + spec_->prefix + std::string(pattern),
                 [spec, h = std::move(h)](Response& w, Request& r) {
                   try {
                     h(w, r);
                   } catch (const std::exception& e) {
                     // Once the header is out, no other status can be sent, so the failure is only
                     // logged.
                     if (w.HeaderWritten()) {
                       core::Logf("{}: {}", spec->log_tag, e.what());
                       return;
                     }
                     WriteAreaError(w, e, spec->errors, spec->style, spec->log_tag);
                   }
                 });
  return *this;
}

void Area::WriteError(Response& w, const std::exception& err) const {
  WriteAreaError(w, err, spec_->errors, spec_->style, spec_->log_tag);
}

// Expects that nothing has been sent yet: unlike Wrap, it answers a failure without looking at
// HeaderWritten. On false the caller must stop, as the answer is complete.
bool Area::Guard(Response& w, const std::function<void()>& fn) const {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    WriteError(w, e);
    return false;
  }
}

httpserver::Handler Area::Wrap(RouteFn fn) const {
  std::shared_ptr<const AreaSpec> spec = spec_;
  return [spec, fn = std::move(fn)](Response& w, Request& r) {
    try {
      Call c(r);
      Reply reply = fn(c);
      // Inside the try, because a data reply produces its JSON only now and may still fail with
      // nothing sent.
      reply.Send(w);
    } catch (const std::exception& e) {
      if (w.HeaderWritten()) {
        // The status is out; the client sees a cut answer.
        core::Logf("{}: {}", spec->log_tag, e.what());
        return;
      }
      WriteAreaError(w, e, spec->errors, spec->style, spec->log_tag);
    }
  };
}

Area& Area::Add(std::string_view method, std::string_view pattern, RouteFn fn) {
  // The parts are joined as they stand: prefix "/api/v1/precon/" and pattern "sheets/{sheetId}"
  // under GET give "GET /api/v1/precon/sheets/{sheetId}". No slash is added between them.
  Table().Handle(std::string(method) + " " + spec_->prefix + std::string(pattern),
                 Wrap(std::move(fn)));
  return *this;
}

}  // namespace httpjson
