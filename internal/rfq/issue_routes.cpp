/*
 * Turns requests about issued documents into IssuedStore calls and shapes what comes back. A
 * handler reads ids from the path and, for a POST, converts the JSON body into plain values before
 * the store is called, so a malformed body never reaches it. Results leave either as a JSON data
 * reply or as a file download whose bytes are held until they are written. Handlers share nothing
 * but the store pointer, and they let thrown core::Error values pass through uncaught.
 */
#include "internal/rfq/issue_routes.h"

#include <charconv>
#include <chrono>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpjson/attachment.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/routes.h"

namespace rfq {
namespace {

using httpjson::Call;
using httpjson::Reply;
using httpserver::Response;
using Match = json::ObjectReader::Match;


// Raises the same error kind as a wrong JSON type, so text that is a string but no valid time is
// refused in the same way.
[[noreturn]] void Wrong(std::string_view member, std::string_view want) {
  throw core::Error(json::ErrDecode,
                    "json: member \"" + std::string(member) + "\": want " + std::string(want));
}

struct IssueBody {
  int64_t revision = 0;
  std::vector<int64_t> supplier_indexes;
};

IssueBody ReadIssueBody(const json::Value& v) {
  json::ObjectReader o(json::ObjectOrEmpty(v), {"revision", "supplierIndexes"},
                       Match::kCaseInsensitive);
  IssueBody b;
  b.revision = o.Int("revision").value_or(0);
  if (const json::Value* list = o.Array("supplierIndexes")) {
    for (const json::Value& item : list->Items()) {
      // ObjectReader reads by member name, so each bare array element is wrapped in a one-member
      // object to get the same integer check as revision; an element such as 0.5 is thus refused.
      json::Value holder = json::Value::MakeObject();
      holder.Members().push_back({"i", item});
      json::ObjectReader one(holder, {"i"});
      b.supplier_indexes.push_back(one.Int("i").value_or(0));
    }
  }
  return b;
}

// A base-10 integer within 64 bits with an optional sign; nullopt otherwise.
std::optional<int64_t> ParseIndex(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so "+5" has to lose its sign first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "1x", and ec reports values beyond 64 bits. A
  // negative number parses and is left for the store to refuse.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}


struct File {
  std::string name, media_type, content;
  httpjson::FileName form = httpjson::FileName::kQuoted;
};

Reply Download(File f) {
  // The callback shares ownership of the file, so the bytes stay alive for as long as the callback
  // does, and copying it doesn't copy the content.
  auto held = std::make_shared<File>(std::move(f));
  return Reply::Raw([held](Response& w) {
    httpjson::WriteAttachment(w, held->media_type, held->name, held->content, held->form);
  });
}

// Attachment names came from users.
Reply Download(const IssuedAttachmentFile& f) {
  return Download(File{f.name, f.media_type, f.content, httpjson::FileName::kExtended});
}

}  // namespace

ContactEventInput ReadContactEventInput(const json::Value& v) {
  json::ObjectReader o(json::ObjectOrEmpty(v),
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
      Wrong("occurredAt", "an RFC 3339 time");
    }
  }
  // Stays optional: with update_follow_up set, no date means that the stored date is cleared.
  in.next_follow_up_on = o.String("nextFollowUpOn");
  in.update_follow_up = o.Bool("updateFollowUp").value_or(false);
  return in;
}

void RegisterIssued(httpserver::Router& router, IssuedStore& store) {
  // The handlers outlive this call, so they capture a copied pointer and not the local reference.
  IssuedStore* s = &store;
  httpjson::Area area(router, AreaSpec());

  area.Get("follow-ups/due", [s](Call& c) {
    return Reply::Data(200, s->DueFollowUps(c.Context()));
  });
  area.Post("packages/{packageId}/issue", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    IssueBody body = c.Value(ReadIssueBody);
    return Reply::Data(201, s->Issue(c.Context(), id, body.revision, body.supplier_indexes,
                                     c.Actor()));
  });
  area.Get("packages/{packageId}/issued", [s](Call& c) {
    return Reply::Data(200, s->IssuedDocuments(c.Context(), c.Id("packageId")));
  });
  area.Get("issued/{documentId}", [s](Call& c) {
    std::string content = s->IssuedContent(c.Context(), c.Id("documentId"));
    // The content is already JSON text, so it is embedded raw; writing it as a string would quote
    // and escape it.
    return Reply::Data(200, [content](json::Writer& out) { out.Raw(content); });
  });
  area.Get("issued/{documentId}/contacts", [s](Call& c) {
    return Reply::Data(200, s->ContactEvents(c.Context(), c.Id("documentId")));
  });
  area.Post("issued/{documentId}/contacts", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    ContactEventInput in = c.Value(ReadContactEventInput);
    return Reply::Data(201, s->AddContactEvent(c.Context(), c.Actor(), id, in));
  });
  area.Get("issued/{documentId}/attachments/{index}", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    auto index = ParseIndex(c.Path("index"));
    // An index that is no number answers like an attachment that doesn't exist.
    if (!index) throw core::Error(ErrNotFound);
    return Download(s->IssuedAttachment(c.Context(), id, *index));
  });
  area.Get("issued/{documentId}/export.json", [s](Call& c) {
    // This GET has a lasting effect: the first JSON export sets the document's export time. The
    // CSV route below leaves it alone.
    auto f = s->ExportDocument(c.Context(), c.Id("documentId"));
    return Download(File{f.document_no + ".json", "application/json; charset=utf-8", f.content});
  });
  area.Get("issued/{documentId}/export.csv", [s](Call& c) {
    auto f = s->IssuedCSV(c.Context(), c.Id("documentId"));
    return Download(File{f.document_no + ".csv", "text/csv; charset=utf-8", f.content});
  });
}

}  // namespace rfq
