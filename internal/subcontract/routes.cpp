/*
 * Maps HTTP calls to Store operations and turns their results and errors into JSON answers.
 * Handlers with path ids parse them first, then read the body, then call the store, so a bad id is
 * answered before the body is looked at. Missing members become empty text, 0 or false. The
 * handlers share only the store pointer, and thrown errors are matched against one table built on
 * first use.
 */
#include "internal/subcontract/routes.h"

#include <vector>

#include "internal/platform/httpjson/area.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/routes.h"

namespace subcontract {
namespace {

using httpjson::Call;
using httpjson::Reply;
using Match = json::ObjectReader::Match;

// Member names match as the other business areas match them.
constexpr Match kMatch = Match::kCaseInsensitive;

// Refusals of input answer 422 and refusals by state 409: a blank reason gives 422, a second award
// 409. The RFQ rows are appended because IssueRound lets RFQ kinds through, such as a stale
// revision.
std::vector<httpjson::ErrorCode> BuildTable() {
  std::vector<httpjson::ErrorCode> rows = {
      {&ErrNotFound, 404, "NOT_FOUND"},
      {&ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {&ErrAlreadyIssued, 409, "PACKAGE_ALREADY_ISSUED"},
      {&ErrOverageReasonRequired, 422, "OVERAGE_REASON_REQUIRED"},
      {&ErrBidderWithdrawn, 409, "BIDDER_WITHDRAWN"},
      {&ErrBidderInRound, 409, "BIDDER_IN_ROUND"},
      {&ErrRoundRevisionChanged, 409, "ROUND_REVISION_CHANGED"},
      {&ErrReasonRequired, 422, "SUBCONTRACT_REASON_REQUIRED"},
      {&ErrNotLatestReply, 409, "NOT_LATEST_REPLY"},
      {&ErrAlreadyAwarded, 409, "ALREADY_AWARDED"},
      {&ErrNotAwarded, 409, "NOT_AWARDED"},
      {&ErrClosed, 409, "SUBCONTRACT_CLOSED"},
  };
  for (const httpjson::ErrorCode& row : rfq::ErrorTable()) rows.push_back(row);
  return rows;
}

// The body's one text member `name` (empty when absent).
std::string ReasonBody(Call& c, std::string_view name) {
  // A missing member and an empty one both end as "", which the store refuses as a blank reason,
  // so the handlers need no check of their own.
  std::string text;
  c.Object({name}, [&](const json::ObjectReader& o) { text = o.String(name).value_or(""); },
           kMatch);
  return text;
}

// A list of integers; a null item reads as 0, anything else fails.
std::vector<int64_t> IntList(const json::Value* list) {
  std::vector<int64_t> out;
  if (list == nullptr) return out;
  for (const json::Value& item : list->Items()) {
    // Integers are read through ObjectReader, so each item is wrapped as a one-member object
    // first. [0, null, 2] gives 0, 0, 2 with positions kept, while 0.5 fails the request.
    json::Value holder = json::Value::MakeObject();
    holder.Members().push_back({"i", item});
    out.push_back(json::ObjectReader(holder, {"i"}).Int("i").value_or(0));
  }
  return out;
}

// Writes the items as one array.
template <class T>
Reply Items(int status, std::vector<T> items) {
  // The closure owns the items, so the body can be written after the handler's locals are gone.
  return Reply::Data(status, [items = std::move(items)](json::Writer& out) {
    out.BeginArray();
    for (const T& item : items) Write(out, item);
    out.EndArray();
  });
}

}  // namespace

std::span<const httpjson::ErrorCode> ErrorTable() {
  // Built once, on the first call, and not changed afterwards, so the returned span stays valid
  // until the program ends.
  static const std::vector<httpjson::ErrorCode> table = BuildTable();
  return table;
}

void Register(httpserver::Router& router, Store& store) {
  // The handlers outlive this call and each copies this pointer; none of them owns the store.
  Store* s = &store;
  httpjson::Area area(router, {"/api/v1/sub/subcontracts", ErrorTable(),
                               httpjson::ErrorStyle::kEnvelope, "rfq"});

  area.Get("", [s](Call& c) { return Items(200, s->List(c.Context())); });

  area.Post("", [s](Call& c) {
    core::Uuid package_id;
    std::string kind;
    c.Object(
        {"packageId", "kind"},
        [&](const json::ObjectReader& o) {
          // Malformed text throws here, before the store is called. With an empty object the id
          // keeps its default and the empty kind is what the store refuses.
          if (auto id = o.String("packageId")) package_id = core::Uuid::Parse(*id);
          kind = o.String("kind").value_or("");
        },
        kMatch);
    s->Register(c.Context(), package_id, kind, c.Actor());
    return Reply::Null(201);
  });

  area.Get("/{packageId}", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    return Reply::Data(200, s->Get(c.Context(), id));
  });

  area.Post("/{packageId}/close", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    std::string reason = ReasonBody(c, "reason");
    // Closing answers 201 with the closure record it created; reopening only ends that record and
    // answers 200 with null data.
    return Reply::Data(201, s->Close(c.Context(), id, reason, c.Actor()));
  });

  area.Post("/{packageId}/reopen", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    std::string reason = ReasonBody(c, "reason");
    s->Reopen(c.Context(), id, reason, c.Actor());
    return Reply::Null(200);
  });

  area.Post("/{packageId}/rounds", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    int64_t revision = 0;
    std::vector<int64_t> indexes;
    bool new_round = false;
    c.Object(
        {"revision", "supplierIndexes", "newRound"},
        [&](const json::ObjectReader& o) {
          revision = o.Int("revision").value_or(0);
          indexes = IntList(o.Array("supplierIndexes"));
          // A body without newRound joins the latest round, so a new round opens only when it is
          // asked for.
          new_round = o.Bool("newRound").value_or(false);
        },
        kMatch);
    auto issued = s->IssueRound(c.Context(), id, revision, indexes, new_round, c.Actor());
    return Reply::Data(201, [issued = std::move(issued)](json::Writer& out) {
      out.BeginArray();
      for (const rfq::IssuedDocument& d : issued) rfq::Write(out, d);
      out.EndArray();
    });
  });

  // Storing a reason again for the same line replaces the earlier one, so repeating this call is
  // accepted.
  area.Put("/{packageId}/overage-reasons/{sourceLineId}", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    core::Uuid line = c.Id("sourceLineId");
    std::string reason = ReasonBody(c, "reason");
    s->SetOverageReason(c.Context(), id, line, reason, c.Actor());
    return Reply::Null(200);
  });

  area.Post("/{packageId}/withdrawals", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    std::string key, reason;
    c.Object(
        {"bidderKey", "reason"},
        [&](const json::ObjectReader& o) {
          // The key must match the form BidderKey builds, such as "tax:12345678"; it is passed on
          // untrimmed.
          key = o.String("bidderKey").value_or("");
          reason = o.String("reason").value_or("");
        },
        kMatch);
    s->Withdraw(c.Context(), id, key, reason, c.Actor());
    return Reply::Null(201);
  });

  area.Post("/{packageId}/notes", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    // Rounds start at 1, so a missing roundNo stays 0 and fails the range check in AddNote.
    int64_t round_no = 0;
    std::string key, note;
    c.Object(
        {"roundNo", "bidderKey", "note"},
        [&](const json::ObjectReader& o) {
          round_no = o.Int("roundNo").value_or(0);
          key = o.String("bidderKey").value_or("");
          note = o.String("note").value_or("");
        },
        kMatch);
    return Reply::Data(201, s->AddNote(c.Context(), id, round_no, key, note, c.Actor()));
  });

  area.Get("/{packageId}/comparison", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    return Items(200, s->Comparison(c.Context(), id));
  });

  area.Post("/{packageId}/award", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    core::Uuid reply;
    std::string reason;
    c.Object(
        {"replyDocumentId", "reason"},
        [&](const json::ObjectReader& o) {
          // An absent id stays at its default for AwardTo to refuse, while malformed text fails in
          // Parse.
          if (auto r = o.String("replyDocumentId")) reply = core::Uuid::Parse(*r);
          reason = o.String("reason").value_or("");
        },
        kMatch);
    return Reply::Data(201, s->AwardTo(c.Context(), id, reply, reason, c.Actor()));
  });

  area.Post("/{packageId}/award/revoke", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    std::string reason = ReasonBody(c, "reason");
    // The award is kept as history, so there is no new record to return.
    s->Revoke(c.Context(), id, reason, c.Actor());
    return Reply::Null(200);
  });
}

}  // namespace subcontract
