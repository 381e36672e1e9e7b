#include "internal/rfq/issue_routes.h"

#include <charconv>
#include <chrono>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/routes.h"

namespace rfq {
namespace {

using httpserver::Request;
using httpserver::Response;
using Match = json::ObjectReader::Match;

const json::Value& ObjectOrEmpty(const json::Value& v) {
  static const json::Value kEmpty = json::Value::MakeObject();
  return v.IsNull() ? kEmpty : v;
}

[[noreturn]] void Wrong(std::string_view member, std::string_view want) {
  throw core::Error(json::ErrDecode,
                    "json: member \"" + std::string(member) + "\": want " + std::string(want));
}

struct IssueBody {
  int64_t revision = 0;
  std::vector<int64_t> supplier_indexes;
};

IssueBody ReadIssueBody(const json::Value& v) {
  json::ObjectReader o(ObjectOrEmpty(v), {"revision", "supplierIndexes"},
                       Match::kCaseInsensitive);
  IssueBody b;
  b.revision = o.Int("revision").value_or(0);
  if (const json::Value* list = o.Array("supplierIndexes")) {
    for (const json::Value& item : list->Items()) {
      json::Value holder = json::Value::MakeObject();
      holder.Members().push_back({"i", item});
      json::ObjectReader one(holder, {"i"});
      b.supplier_indexes.push_back(one.Int("i").value_or(0));
    }
  }
  return b;
}

// A base-10 integer as strconv.Atoi reads it; nullopt otherwise.
std::optional<int64_t> ParseIndex(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The file `fn` fetches, or nullopt once the error was answered.
template <class F>
auto Fetch(Response& w, F&& fn) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (const std::exception& e) {
    WriteError(w, e);
    return std::nullopt;
  }
}

// Go's zero time (1 January of year 1, UTC), which clients write for "no
// time", lies outside core::Time; it is recognised on its text as absent.
// Years 0 and 1 moved by 2000 years (five 400-year cycles) keep their
// calendar, so the moved text is the zero time moved as well.
bool IsZeroTime(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 3) != "000" || (text[3] != '0' && text[3] != '1')) {
    return false;
  }
  std::string moved = std::string(text[3] == '0' ? "2000" : "2001") + std::string(text.substr(4));
  try {
    return core::ParseRFC3339(moved).instant == core::Time(std::chrono::seconds(978307200));
  } catch (const core::Error&) {
    return false;
  }
}

void WriteNamedFile(Response& w, std::string_view media_type, const std::string& file_name,
                    std::string_view content) {
  w.Header().Set("Content-Type", std::string(media_type));
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  w.WriteHeader(200);
  w.Write(content);
}

}  // namespace

ContactEventInput ReadContactEventInput(const json::Value& v) {
  json::ObjectReader o(ObjectOrEmpty(v),
                       {"kind", "channel", "contactName", "note", "occurredAt",
                        "nextFollowUpOn", "updateFollowUp"},
                       Match::kCaseInsensitive);
  ContactEventInput in;
  in.kind = o.String("kind").value_or("");
  in.channel = o.String("channel").value_or("");
  in.contact_name = o.String("contactName").value_or("");
  in.note = o.String("note").value_or("");
  if (auto t = o.String("occurredAt")) {
    try {
      in.occurred_at = core::ParseRFC3339(*t);
    } catch (const core::Error&) {
      // The zero time stays absent and is refused as invalid input.
      if (!IsZeroTime(*t)) Wrong("occurredAt", "an RFC 3339 time");
    }
  }
  in.next_follow_up_on = o.String("nextFollowUpOn");
  in.update_follow_up = o.Bool("updateFollowUp").value_or(false);
  return in;
}

void RegisterIssued(httpserver::Router& router, IssuedStore& store) {
  IssuedStore* s = &store;

  router.Handle(Route("GET", "follow-ups/due"), [s](Response& w, Request& r) {
    WriteResult(w, 200, [&](json::Writer& out) { Write(out, s->DueFollowUps(r.Context())); });
  });

  router.Handle(Route("POST", "packages/{packageId}/issue"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    IssueBody body;
    if (!httpjson::Decode(w, r, [&](const json::Value& v) { body = ReadIssueBody(v); })) return;
    WriteResult(w, 201, [&](json::Writer& out) {
      Write(out, s->Issue(r.Context(), *id, body.revision, body.supplier_indexes,
                          httpjson::Actor(r)));
    });
  });

  router.Handle(Route("GET", "packages/{packageId}/issued"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    WriteResult(w, 200,
                [&](json::Writer& out) { Write(out, s->IssuedDocuments(r.Context(), *id)); });
  });

  router.Handle(Route("GET", "issued/{documentId}"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "documentId");
    if (!id) return;
    WriteResult(w, 200, [&](json::Writer& out) { out.Raw(s->IssuedContent(r.Context(), *id)); });
  });

  router.Handle(Route("GET", "issued/{documentId}/contacts"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "documentId");
    if (!id) return;
    WriteResult(w, 200,
                [&](json::Writer& out) { Write(out, s->ContactEvents(r.Context(), *id)); });
  });

  router.Handle(Route("POST", "issued/{documentId}/contacts"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "documentId");
    if (!id) return;
    ContactEventInput in;
    if (!httpjson::Decode(w, r, [&](const json::Value& v) { in = ReadContactEventInput(v); })) {
      return;
    }
    WriteResult(w, 201, [&](json::Writer& out) {
      Write(out, s->AddContactEvent(r.Context(), httpjson::Actor(r), *id, in));
    });
  });

  router.Handle(Route("GET", "issued/{documentId}/attachments/{index}"),
                [s](Response& w, Request& r) {
                  auto id = httpjson::PathID(w, r, "documentId");
                  if (!id) return;
                  auto f = Fetch(w, [&] {
                    auto index = ParseIndex(r.PathValue("index"));
                    if (!index) throw core::Error(ErrNotFound);
                    return s->IssuedAttachment(r.Context(), *id, *index);
                  });
                  if (f) WriteDownload(w, f->media_type, f->name, f->content);
                });

  router.Handle(Route("GET", "issued/{documentId}/export.json"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "documentId");
    if (!id) return;
    auto f = Fetch(w, [&] { return s->ExportDocument(r.Context(), *id); });
    if (f) WriteNamedFile(w, "application/json; charset=utf-8", f->document_no + ".json", f->content);
  });

  router.Handle(Route("GET", "issued/{documentId}/export.csv"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "documentId");
    if (!id) return;
    auto f = Fetch(w, [&] { return s->IssuedCSV(r.Context(), *id); });
    if (f) WriteNamedFile(w, "text/csv; charset=utf-8", f->document_no + ".csv", f->content);
  });
}

}  // namespace rfq
