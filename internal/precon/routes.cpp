#include "internal/precon/routes.h"

#include <charconv>
#include <functional>
#include <streambuf>

#include "internal/platform/core/log.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/precon/csv.h"
#include "internal/precon/encode.h"

namespace precon {
namespace {

using httpserver::Request;
using httpserver::Response;

constexpr std::string_view kPrefix = "/api/v1/precon/";

// Writes the value in the success envelope.
template <class T>
void Data(Response& w, int status, const T& value) {
  httpjson::WriteData(w, status, [&](json::Writer& out) { Write(out, value); });
}

void Null(Response& w, int status) {
  httpjson::WriteData(w, status, [](json::Writer& out) { out.Null(); });
}

// Runs one handler body; errors go through the table.
void Serve(Response& w, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    WriteError(w, e);
  }
}

// `{revision}`: an optional sign and digits within 64 bits.
std::optional<int64_t> ParseRevision(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads `{sheetId}` and then `{revision}`; false once an answer was written.
bool ReadSheetRevision(Response& w, Request& r, core::Uuid& sheet, int64_t& revision) {
  auto id = httpjson::PathID(w, r, "sheetId");
  if (!id) return false;
  auto rev = ParseRevision(r.PathValue("revision"));
  if (!rev) {
    httpjson::WriteError(w, 400, "INVALID_REQUEST");
    return false;
  }
  sheet = *id;
  revision = *rev;
  return true;
}

// Decodes an object body (null reads as an object without members) and
// hands its reader to `read`; unknown members and wrong types answer 400.
template <class F>
bool DecodeObject(Response& w, Request& r,
                  std::initializer_list<std::string_view> allowed, F&& read,
                  json::ObjectReader::Match match = json::ObjectReader::Match::kExact) {
  return httpjson::Decode(w, r, [&](const json::Value& v) {
    static const json::Value kEmpty = json::Value::MakeObject();
    json::ObjectReader o(v.IsNull() ? kEmpty : v, allowed, match);
    read(o);
  });
}

bool ReadLineInput(Response& w, Request& r, LineInput& in) {
  return DecodeObject(
      w, r, {"level", "name", "specification", "unit", "quantity", "scope"},
      [&](const json::ObjectReader& o) {
        in.level = o.String("level").value_or("");
        in.name = o.String("name").value_or("");
        in.specification = o.String("specification").value_or("");
        in.unit = o.String("unit").value_or("");
        in.quantity = o.String("quantity");
        in.scope = o.String("scope").value_or("");
      });
}

bool ReadSelections(Response& w, Request& r, std::vector<Selection>& out) {
  return DecodeObject(w, r, {"selections"}, [&](const json::ObjectReader& o) {
    const json::Value* list = o.Array("selections");
    if (list == nullptr) return;
    for (const json::Value& item : list->Items()) {
      Selection s;
      if (!item.IsNull()) {
        json::ObjectReader sel(item, {"lineId", "requestedQuantity"});
        if (auto id = sel.String("lineId")) s.line_id = core::Uuid::Parse(*id);
        s.requested_quantity = sel.String("requestedQuantity").value_or("");
      }
      out.push_back(std::move(s));
    }
  });
}

// An empty object body.
bool ReadEmpty(Response& w, Request& r) {
  return DecodeObject(w, r, {}, [](const json::ObjectReader&) {});
}

// Streams CSV bytes into the answer.
class ResponseBuf : public std::streambuf {
 public:
  explicit ResponseBuf(Response& w) : w_(w) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_.Write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      w_.Write(std::string_view(&ch, 1));
    }
    return c;
  }

 private:
  Response& w_;
};

std::string Route(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(kPrefix) + std::string(path);
}

const httpjson::ErrorCode kErrorTable[] = {
    {&ErrNotFound, 404, "NOT_FOUND"},
    {&ErrInvalidInput, 422, "VALIDATION_ERROR"},
    {&ErrNotConfirmable, 422, "LINE_NOT_CONFIRMABLE"},
    {&ErrAlreadyConfirmed, 409, "ALREADY_CONFIRMED"},
    {&transfer::ErrInvalid, 422, "INVALID_TRANSFER"},
    {&transfer::ErrConflict, 409, "TRANSFER_CONFLICT"},
    {&ErrReaderNotAvailable, 409, "READER_NOT_AVAILABLE"},
    {&ErrTooLarge, 413, "FILE_TOO_LARGE"},
    {&ErrReasonRequired, 422, "REASON_REQUIRED"},
    {&ErrAlreadyDecided, 409, "ALREADY_DECIDED"},
    {&ErrNotConfirmableResource, 422, "RESOURCE_PENDING"},
    {&ErrNoDecision, 422, "NO_DECISION"},
    {&ErrNothingConfirmed, 422, "NOTHING_CONFIRMED"},
};

}  // namespace

std::span<const httpjson::ErrorCode> ErrorTable() { return kErrorTable; }

std::optional<ErrorAnswer> MapError(const core::Error& err) {
  return httpjson::FindErrorCode(err, kErrorTable);
}

void WriteError(Response& w, const std::exception& err) {
  if (const auto* e = dynamic_cast<const core::Error*>(&err)) {
    if (auto a = MapError(*e)) {
      httpjson::WriteError(w, a->status, a->code);
      return;
    }
  }
  core::Logf("precon: {}", err.what());
  httpjson::WriteError(w, 500, "INTERNAL_ERROR");
}

void Register(httpserver::Router& router, Store& store,
              transfer::Receiver& receiver, transfer::PlanReader& plans) {
  Store* s = &store;
  transfer::Receiver* rx = &receiver;
  transfer::PlanReader* pr = &plans;

  router.Handle(Route("GET", "projects"), [s](Response& w, Request& r) {
    Serve(w, [&] { Data(w, 200, s->ListProjects(r.Context())); });
  });

  router.Handle(Route("POST", "projects"), [s](Response& w, Request& r) {
    std::string name;
    if (!DecodeObject(
            w, r, {"name"},
            [&](const json::ObjectReader& o) { name = o.String("name").value_or(""); },
            json::ObjectReader::Match::kCaseInsensitive)) {
      return;
    }
    Serve(w, [&] { Data(w, 201, s->CreateProject(r.Context(), name)); });
  });

  router.Handle(Route("GET", "projects/{projectId}/sheets"), [s](Response& w, Request& r) {
    auto project = httpjson::PathID(w, r, "projectId");
    if (!project) return;
    Serve(w, [&] { Data(w, 200, s->ListSheets(r.Context(), *project)); });
  });

  router.Handle(Route("POST", "projects/{projectId}/sheets"), [s](Response& w, Request& r) {
    auto project = httpjson::PathID(w, r, "projectId");
    if (!project) return;
    std::string title;
    if (!DecodeObject(
            w, r, {"title"},
            [&](const json::ObjectReader& o) { title = o.String("title").value_or(""); },
            json::ObjectReader::Match::kCaseInsensitive)) {
      return;
    }
    Serve(w, [&] { Data(w, 201, s->CreateSheet(r.Context(), *project, title)); });
  });

  router.Handle(Route("GET", "sheets/{sheetId}"), [s](Response& w, Request& r) {
    auto sheet = httpjson::PathID(w, r, "sheetId");
    if (!sheet) return;
    Serve(w, [&] { Data(w, 200, s->GetSheet(r.Context(), *sheet)); });
  });

  router.Handle(Route("POST", "sheets/{sheetId}/lines"), [s](Response& w, Request& r) {
    auto sheet = httpjson::PathID(w, r, "sheetId");
    if (!sheet) return;
    LineInput in;
    if (!ReadLineInput(w, r, in)) return;
    Serve(w, [&] {
      core::Uuid id = s->AddLine(r.Context(), *sheet, in);
      httpjson::WriteData(w, 201, [&](json::Writer& out) {
        out.BeginObject().Key("id").String(id.String()).EndObject();
      });
    });
  });

  router.Handle(Route("PUT", "lines/{lineId}"), [s](Response& w, Request& r) {
    auto line = httpjson::PathID(w, r, "lineId");
    if (!line) return;
    LineInput in;
    if (!ReadLineInput(w, r, in)) return;
    Serve(w, [&] {
      s->UpdateLine(r.Context(), *line, in);
      Null(w, 200);
    });
  });

  router.Handle(Route("DELETE", "lines/{lineId}"), [s](Response& w, Request& r) {
    auto line = httpjson::PathID(w, r, "lineId");
    if (!line) return;
    Serve(w, [&] {
      s->RemoveLine(r.Context(), *line);
      Null(w, 200);
    });
  });

  router.Handle(Route("POST", "lines/{lineId}/confirm"), [s](Response& w, Request& r) {
    auto line = httpjson::PathID(w, r, "lineId");
    if (!line) return;
    if (!ReadEmpty(w, r)) return;
    Serve(w, [&] {
      s->ConfirmLine(r.Context(), httpjson::Actor(r), *line);
      Null(w, 200);
    });
  });

  router.Handle(Route("POST", "sheets/{sheetId}/revisions"), [s](Response& w, Request& r) {
    auto sheet = httpjson::PathID(w, r, "sheetId");
    if (!sheet) return;
    if (!ReadEmpty(w, r)) return;
    Serve(w, [&] {
      int32_t rev = s->CreateSheetRevision(r.Context(), httpjson::Actor(r), *sheet);
      httpjson::WriteData(w, 201, [&](json::Writer& out) {
        out.BeginObject().Key("revision").Int(rev).EndObject();
      });
    });
  });

  router.Handle(Route("GET", "sheets/{sheetId}/revisions/{revision}"),
                [s](Response& w, Request& r) {
                  core::Uuid sheet;
                  int64_t rev = 0;
                  if (!ReadSheetRevision(w, r, sheet, rev)) return;
                  Serve(w, [&] { Data(w, 200, s->SheetRevisionLines(r.Context(), sheet, rev)); });
                });

  router.Handle(
      Route("GET", "sheets/{sheetId}/revisions/{revision}/export.csv"),
      [s](Response& w, Request& r) {
        core::Uuid sheet;
        int64_t rev = 0;
        if (!ReadSheetRevision(w, r, sheet, rev)) return;
        std::vector<SnapshotLine> lines;
        try {
          lines = s->SheetRevisionLines(r.Context(), sheet, rev);
        } catch (const std::exception& e) {
          WriteError(w, e);
          return;
        }
        w.Header().Set("Content-Type", "text/csv; charset=utf-8");
        w.Header().Set("Content-Disposition",
                       "attachment; filename=\"demand-" + sheet.String() + "-r" +
                           std::to_string(rev) + ".csv\"");
        w.WriteHeader(200);
        ResponseBuf buf(w);
        std::ostream out(&buf);
        try {
          WriteCSV(out, static_cast<int32_t>(rev), lines, sheet);
        } catch (const core::Error&) {
          // The status is already sent; the client went away.
        }
      });

  router.Handle(Route("GET", "sheets/{sheetId}/coverage"), [s, pr](Response& w, Request& r) {
    auto sheet = httpjson::PathID(w, r, "sheetId");
    if (!sheet) return;
    Serve(w, [&] { Data(w, 200, s->SheetCoverage(r.Context(), *sheet, *pr)); });
  });

  router.Handle(Route("PUT", "lines/{lineId}/disposition"), [s](Response& w, Request& r) {
    auto line = httpjson::PathID(w, r, "lineId");
    if (!line) return;
    std::string disposition, reason;
    if (!DecodeObject(w, r, {"disposition", "reason"}, [&](const json::ObjectReader& o) {
          disposition = o.String("disposition").value_or("");
          reason = o.String("reason").value_or("");
        })) {
      return;
    }
    Serve(w, [&] {
      s->SetDisposition(r.Context(), *line, disposition, reason, httpjson::Actor(r));
      Null(w, 200);
    });
  });

  router.Handle(Route("DELETE", "lines/{lineId}/disposition"), [s](Response& w, Request& r) {
    auto line = httpjson::PathID(w, r, "lineId");
    if (!line) return;
    Serve(w, [&] {
      s->ClearDisposition(r.Context(), *line);
      Null(w, 200);
    });
  });

  router.Handle(Route("POST", "sheets/{sheetId}/revisions/{revision}/transfers"),
                [s, rx](Response& w, Request& r) {
                  core::Uuid sheet;
                  int64_t rev = 0;
                  if (!ReadSheetRevision(w, r, sheet, rev)) return;
                  std::vector<Selection> selections;
                  if (!ReadSelections(w, r, selections)) return;
                  Serve(w, [&] {
                    Delivery d = s->InitiateTransfer(r.Context(), sheet, rev, selections,
                                                     httpjson::Actor(r), *rx);
                    if (d.receiver_error) throw *d.receiver_error;
                    Data(w, 201, d.result);
                  });
                });

  router.Handle(Route("GET", "sheets/{sheetId}/transfers"), [s](Response& w, Request& r) {
    auto sheet = httpjson::PathID(w, r, "sheetId");
    if (!sheet) return;
    Serve(w, [&] { Data(w, 200, s->ListTransfers(r.Context(), *sheet)); });
  });

  router.Handle(Route("POST", "transfers/{transferId}/retry"), [s, rx](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "transferId");
    if (!id) return;
    Serve(w, [&] {
      Delivery d = s->RetryTransfer(r.Context(), *id, *rx);
      if (d.receiver_error) throw *d.receiver_error;
      Data(w, 200, d.result);
    });
  });
}

}  // namespace precon
