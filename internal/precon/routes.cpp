/*
 * Each handler turns path values and a JSON body into arguments for a Store call, then wraps what
 * comes back as JSON, a null reply or raw CSV. Failures leave a handler as thrown errors, and one
 * table gives them a status and a code, for the routes as well as for WriteError and MapError.
 * Path values are read before the body, so a bad id or revision is answered first. Handlers hold
 * plain pointers to the objects given to Register, the store included.
 */
#include "internal/precon/routes.h"

#include <charconv>
#include <functional>
#include <streambuf>

#include "internal/platform/core/log.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpjson/attachment.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/precon/csv.h"
#include "internal/precon/encode.h"
#include "platform/ai/errors.h"

namespace precon {
namespace {

using httpjson::Call;
using httpjson::Reply;
using httpserver::Response;
using Match = json::ObjectReader::Match;

// `{revision}`: an optional sign and digits within 64 bits.
std::optional<int64_t> ParseRevision(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first: "+1" is
  // read as 1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Without this check "+-1" would lose its plus and be read as -1.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An out-of-range value such as 99999999999999999999 sets ec, and trailing text as in "12a"
  // leaves end short of the last character. Zero and negative numbers pass and are left to the
  // store.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// `{revision}` of the call, after its `{sheetId}` was read.
int64_t Revision(const Call& c) {
  auto rev = ParseRevision(c.Path("revision"));
  if (!rev) throw core::Error(httpjson::ErrBadRequest, "path value revision");
  return *rev;
}

// Missing text members become empty strings, but quantity stays optional, so a line without one
// differs from a line with empty text. Quantity travels as a JSON string, which keeps "2.50" as
// written. Member names must match in exact case here, unlike in ReadName.
LineInput ReadLineInput(Call& c) {
  LineInput in;
  c.Object({"level", "name", "specification", "unit", "quantity", "scope"},
           [&](const json::ObjectReader& o) {
             in.level = o.String("level").value_or("");
             in.name = o.String("name").value_or("");
             in.specification = o.String("specification").value_or("");
             in.unit = o.String("unit").value_or("");
             in.quantity = o.String("quantity");
             in.scope = o.String("scope").value_or("");
           });
  return in;
}

// A missing list gives the same empty result as an empty one, and the store decides what that
// means.
std::vector<Selection> ReadSelections(Call& c) {
  std::vector<Selection> out;
  c.Object({"selections"}, [&](const json::ObjectReader& o) {
    const json::Value* list = o.Array("selections");
    if (list == nullptr) return;
    for (const json::Value& item : list->Items()) {
      Selection s;
      // A null item still adds a selection with default fields, so the result has as many entries
      // as the list, in the same order.
      if (!item.IsNull()) {
        json::ObjectReader sel(item, {"lineId", "requestedQuantity"});
        if (auto id = sel.String("lineId")) s.line_id = core::Uuid::Parse(*id);
        s.requested_quantity = sel.String("requestedQuantity").value_or("");
      }
      out.push_back(std::move(s));
    }
  });
  return out;
}

// One string member of an object body, its name in any letter case.
std::string ReadName(Call& c, std::string_view member) {
  std::string v;
  c.Object({member}, [&](const json::ObjectReader& o) { v = o.String(member).value_or(""); },
           Match::kCaseInsensitive);
  return v;
}

// Streams CSV bytes into the answer.
class ResponseBuf : public std::streambuf {
 public:
  // Keeps only a reference, so the response must outlive the buffer.
  explicit ResponseBuf(Response& w) : w_(w) {}

 protected:
  // No put area is ever set up, so bytes go straight to the response and nothing is left to flush
  // when the buffer is destroyed.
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

// The writer lambda can run after this function has returned, so it owns copies of the name and
// the id instead of the caller's view.
Reply Id(std::string_view member, const core::Uuid& id) {
  std::string name(member);
  return Reply::Data(201, [name, id](json::Writer& out) {
    out.BeginObject().Key(name).String(id.String()).EndObject();
  });
}

// A delivery's result, or its receiver's failure.
Reply Delivered(int status, Delivery d) {
  // Throwing sends the receiver's failure through the same error table as a failure of the store.
  if (d.receiver_error) throw *d.receiver_error;
  return Reply::Data(status, std::move(d.result));
}

// The order matters, because the first matching entry wins: an error carrying both
// ErrNothingConfirmed and ErrNotFound is answered 404 "NOT_FOUND".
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
    {&ai::ErrAINotConfigured, 503, "AI_DISABLED"},
    {&ai::ErrModelUnavailable, 503, "AI_UNAVAILABLE"},
    {&ai::ErrProviderTimeout, 503, "AI_UNAVAILABLE"},
    {&ai::ErrProviderSecretUnavailable, 503, "AI_UNAVAILABLE"},
    {&ai::ErrModelOutput, 502, "AI_OUTPUT_INVALID"},
    {&ErrAlreadyDecided, 409, "ALREADY_DECIDED"},
    {&ErrNotConfirmableResource, 422, "RESOURCE_PENDING"},
    {&ErrNoDecision, 422, "NO_DECISION"},
    {&ErrNothingConfirmed, 422, "NOTHING_CONFIRMED"},
};

// Built on first use and then shared, so the routes and WriteError answer with the same table,
// style and log tag.
const httpjson::AreaSpec& Spec() {
  static const httpjson::AreaSpec spec{"/api/v1/precon/", kErrorTable,
                                       httpjson::ErrorStyle::kEnvelope, "precon"};
  return spec;
}

}  // namespace

std::span<const httpjson::ErrorCode> ErrorTable() { return kErrorTable; }

std::optional<ErrorAnswer> MapError(const core::Error& err) {
  return httpjson::FindErrorCode(err, kErrorTable);
}

void WriteError(Response& w, const std::exception& err) {
  const httpjson::AreaSpec& s = Spec();
  httpjson::WriteAreaError(w, err, s.errors, s.style, s.log_tag);
}

void Register(httpserver::Router& router, Store& store,
              transfer::Receiver& receiver, transfer::PlanReader& plans) {
  // Handlers copy these pointers. Capturing the locals by reference would leave the handlers
  // dangling once Register returns.
  Store* s = &store;
  transfer::Receiver* rx = &receiver;
  transfer::PlanReader* pr = &plans;
  httpjson::Area area(router, Spec());

  area.Get("projects", [s](Call& c) { return Reply::Data(200, s->ListProjects(c.Context())); });
  area.Post("projects", [s](Call& c) {
    std::string name = ReadName(c, "name");
    return Reply::Data(201, s->CreateProject(c.Context(), name));
  });
  area.Get("projects/{projectId}/sheets", [s](Call& c) {
    return Reply::Data(200, s->ListSheets(c.Context(), c.Id("projectId")));
  });
  area.Post("projects/{projectId}/sheets", [s](Call& c) {
    // Locals fix the order of reading; as arguments of one call, the path and the body could be
    // read in either order.
    core::Uuid project = c.Id("projectId");
    std::string title = ReadName(c, "title");
    return Reply::Data(201, s->CreateSheet(c.Context(), project, title));
  });
  area.Get("sheets/{sheetId}", [s](Call& c) {
    return Reply::Data(200, s->GetSheet(c.Context(), c.Id("sheetId")));
  });
  area.Post("sheets/{sheetId}/lines", [s](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    LineInput in = ReadLineInput(c);
    return Id("id", s->AddLine(c.Context(), sheet, in));
  });
  area.Put("lines/{lineId}", [s](Call& c) {
    core::Uuid line = c.Id("lineId");
    LineInput in = ReadLineInput(c);
    // Omitted members arrive as empty text or as no quantity, so the body has to describe the
    // whole line, not just the changes.
    s->UpdateLine(c.Context(), line, in);
    return Reply::Null();
  });
  area.Delete("lines/{lineId}", [s](Call& c) {
    s->RemoveLine(c.Context(), c.Id("lineId"));
    return Reply::Null();
  });
  area.Post("lines/{lineId}/confirm", [s](Call& c) {
    core::Uuid line = c.Id("lineId");
    c.EmptyObject();
    s->ConfirmLine(c.Context(), c.Actor(), line);
    return Reply::Null();
  });
  area.Post("sheets/{sheetId}/revisions", [s](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    c.EmptyObject();
    int32_t rev = s->CreateSheetRevision(c.Context(), c.Actor(), sheet);
    return Reply::Data(201, [rev](json::Writer& out) {
      out.BeginObject().Key("revision").Int(rev).EndObject();
    });
  });
  area.Get("sheets/{sheetId}/revisions/{revision}", [s](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    int64_t rev = Revision(c);
    return Reply::Data(200, s->SheetRevisionLines(c.Context(), sheet, rev));
  });
  area.Get("sheets/{sheetId}/revisions/{revision}/export.csv", [s](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    int64_t rev = Revision(c);
    // The lines are loaded before the raw reply starts, so an unknown revision can still get a
    // proper error status. The shared pointer lets copies of the lambda share one list.
    auto lines = std::make_shared<std::vector<SnapshotLine>>(
        s->SheetRevisionLines(c.Context(), sheet, rev));
    return Reply::Raw([sheet, rev, lines](Response& w) {
      w.Header().Set("Content-Type", "text/csv; charset=utf-8");
      httpjson::SetAttachment(w, "demand-" + sheet.String() + "-r" + std::to_string(rev) + ".csv");
      w.WriteHeader(200);
      ResponseBuf buf(w);
      std::ostream out(&buf);
      try {
        // CreateSheetRevision hands out int32_t numbers, so a revision that exists fits this cast.
        WriteCSV(out, static_cast<int32_t>(rev), *lines, sheet);
      } catch (const core::Error&) {
        // The status is already sent; the client went away.
      }
    });
  });
  area.Get("sheets/{sheetId}/coverage", [s, pr](Call& c) {
    return Reply::Data(200, s->SheetCoverage(c.Context(), c.Id("sheetId"), *pr));
  });
  area.Put("lines/{lineId}/disposition", [s](Call& c) {
    core::Uuid line = c.Id("lineId");
    std::string disposition, reason;
    c.Object({"disposition", "reason"}, [&](const json::ObjectReader& o) {
      disposition = o.String("disposition").value_or("");
      reason = o.String("reason").value_or("");
    });
    s->SetDisposition(c.Context(), line, disposition, reason, c.Actor());
    return Reply::Null();
  });
  area.Delete("lines/{lineId}/disposition", [s](Call& c) {
    s->ClearDisposition(c.Context(), c.Id("lineId"));
    return Reply::Null();
  });
  area.Post("sheets/{sheetId}/revisions/{revision}/transfers", [s, rx](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    int64_t rev = Revision(c);
    std::vector<Selection> selections = ReadSelections(c);
    // A receiver failure is thrown even though the transfer stays listed for the sheet, and its id
    // can then be used for a retry.
    return Delivered(201, s->InitiateTransfer(c.Context(), sheet, rev, selections, c.Actor(), *rx));
  });
  area.Get("sheets/{sheetId}/transfers", [s](Call& c) {
    return Reply::Data(200, s->ListTransfers(c.Context(), c.Id("sheetId")));
  });
  area.Post("transfers/{transferId}/retry", [s, rx](Call& c) {
    // Answers 200 instead of 201 because the transfer already exists. The request body is not
    // read.
    return Delivered(200, s->RetryTransfer(c.Context(), c.Id("transferId"), *rx));
  });
}

}  // namespace precon
