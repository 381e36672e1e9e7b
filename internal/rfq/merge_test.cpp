/*
 * Tests line merging against a migrated database, first through Store and then through its HTTP
 * route, together with the PCCES budget and dictionary routes. The fixture builds a store on a
 * fake clock and registers the routes on an in-process router, so requests pass through Call
 * without a network. Several tests reuse one package or dictionary from case to case, which makes
 * the order of their steps part of the test.
 */
#include <gtest/gtest.h>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/pcces_routes.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/store.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::ContentRevision;
using testing::DemandLine;
using testing::FakeBindings;
using testing::Group;
using testing::Line;
using testing::T0;
using testing::TransferOf;

// The store is given the clock and the bindings, so they are declared before it and outlive it.
// The router comes last because its routes use the store.
class MergeTest : public dbtest::MigratedSuite {
 protected:
  // The base class goes first because the store needs its pool. A skipped suite leaves store_
  // null, and no routes are registered.
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    RegisterMergeAndPcces(router_, *store_);
  }

  struct Answer {
    int status;
    std::string body;
  };
  // Puts the actor "Ann" into the request context directly, so no login takes part. An empty
  // content type leaves the header out, as the GET cases need.
  Answer Call(std::string method, std::string target, std::string body,
              std::string content_type = "application/json") {
    httpserver::Request r(method, target);
    if (!content_type.empty()) r.Header().Set("Content-Type", content_type);
    r.SetBody(body);
    r.SetContext(httpjson::WithActor(core::Context(), "Ann"));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body()};
  }

  core::Context ctx_;
  core::FakeClock clock_{T0()};
  FakeBindings bindings_;
  std::unique_ptr<Store> store_;
  httpserver::Router router_;
};

// Merges two of three like lines: 3 and 2.50 become 5.5 on the first. The third keeps item number
// 3, although it is now second. Moving the clock one hour makes a fresh updated_at distinguishable
// from the creation time.
TEST_F(MergeTest, LikeLinesBecomeOneWithEverySource) {
  transfer::Transfer t = TransferOf({DemandLine("Pipe", "10", "3"),
                                     DemandLine("Pipe", "10", "2.50"),
                                     DemandLine("Pipe", "10", "1")});
  core::Uuid id = store_->ReceiveTransfer(ctx_, transfer::Encode(t).bytes);
  Package before = store_->GetPackage(ctx_, id);
  ASSERT_EQ(before.input.nodes.size(), 3u);
  const core::Uuid keep = before.input.nodes[0].id,
                   other = before.input.nodes[1].id;

  clock_.Advance(std::chrono::hours(1));
  store_->MergeLines(ctx_, before.revision, {keep, other}, id);

  Package after = store_->GetPackage(ctx_, id);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.content_revision, before.content_revision + 1);
  EXPECT_EQ(after.updated_at, T0() + std::chrono::hours(1));
  ASSERT_EQ(after.input.nodes.size(), 2u);
  EXPECT_EQ(after.input.nodes[0].id, keep);
  EXPECT_EQ(after.input.nodes[0].quantity, "5.5");
  EXPECT_EQ(after.input.nodes[0].item_no, "1");
  EXPECT_EQ(after.input.nodes[1].item_no, "3");  // not renumbered

  // All three sources survive, two of them now under the kept line with their own requested
  // amounts. They are sorted because their order within a line is not what is tested, and as text
  // "2.50" comes before "3".
  auto plan = store_->PackagePlanning(ctx_, id);
  ASSERT_EQ(plan.size(), 3u);
  std::vector<std::string> requested;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(plan[i].node_id, keep);
    requested.push_back(plan[i].requested_here);
  }
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"2.50", "3"}));
}

TEST_F(MergeTest, RefusalsChangeNothing) {
  // Gives every line the same specification and code, so that each variant below differs from the
  // first in one respect only.
  auto line = [](std::string name, std::optional<std::string> q) {
    Node n = Line(core::Uuid::New(), std::move(name), std::move(q));
    n.specification = "S";
    n.pcces_code = "0311";
    return n;
  };
  PackageInput in;
  in.title = "P";
  Node a = line("Pipe", "3"), b = line("Pipe", "2");
  Node upper = line("Pipe", "1");
  upper.unit = "M";
  Node code = line("Pipe", "1");
  code.pcces_code = "0312";
  Node resource = line("Pipe", "1");
  resource.pcces_resource_code = "M01";
  Node spaced = line("Pipe ", "1");
  spaced.specification = "S ";  // stored trimmed: equal after all
  Node empty = line("Pipe", std::nullopt);
  Node group = Group(core::Uuid::New(), "G", {line("Pipe", "1")});
  in.nodes = {a, b, upper, code, resource, spaced, empty, group};
  core::Uuid id = store_->CreatePackage(ctx_, in, core::Uuid());
  core::Uuid elsewhere_line = core::Uuid::New();
  PackageInput other;
  other.title = "Q";
  other.nodes = {Line(elsewhere_line, "Pipe", "1")};
  store_->CreatePackage(ctx_, other, core::Uuid());

  struct Case {
    const char* what;
    std::vector<core::Uuid> ids;
    int64_t revision;
    const core::ErrorKind& kind;
  };
  // All cases use the same package, whose revision stays at 1 as long as nothing is written. The
  // case with an unknown id after a differing line expects ErrInvalidInput, which holds only if
  // the merge reads all lines before it reports a mismatch. A missing quantity is tried on either
  // side, since the kept line is handled first.
  const Case cases[] = {
      {"one id", {a.id}, 1, ErrInvalidInput},
      {"the kept line twice", {a.id, b.id, a.id}, 1, ErrInvalidInput},
      {"a group", {a.id, group.id}, 1, ErrInvalidInput},
      {"a line of another package", {a.id, elsewhere_line}, 1, ErrInvalidInput},
      {"an unknown node", {a.id, core::Uuid::New()}, 1, ErrInvalidInput},
      {"missing after a mismatch",
       {a.id, upper.id, core::Uuid::New()},
       1,
       ErrInvalidInput},
      {"unit letter case", {a.id, upper.id}, 1, ErrMergeMismatch},
      {"PCCES code", {a.id, code.id}, 1, ErrMergeMismatch},
      {"PCCES resource code", {a.id, resource.id}, 1, ErrMergeMismatch},
      {"no quantity", {a.id, empty.id}, 1, ErrMergeMismatch},
      {"no quantity on the kept line", {empty.id, a.id}, 1, ErrMergeMismatch},
      {"stale revision", {a.id, b.id}, 0, ErrStaleRevision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_KIND(store_->MergeLines(ctx_, c.revision, c.ids, id), c.kind);
  }
  EXPECT_KIND(store_->MergeLines(ctx_, 1, {a.id, b.id}, core::Uuid::New()),
              ErrNotFound);
  // After all refusals both counters and the number of top-level nodes are as they were; the line
  // inside the group is not among the 8.
  Package p = store_->GetPackage(ctx_, id);
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.input.nodes.size(), 8u);
  EXPECT_EQ(ContentRevision(DbPool(), id), 0);

  // Trimmed on save, the spaced line equals the first.
  store_->MergeLines(ctx_, 1, {a.id, spaced.id, b.id}, id);
  // 3 + 1 + 2 makes 6, and two of the 8 nodes are gone.
  p = store_->GetPackage(ctx_, id);
  EXPECT_EQ(p.input.nodes[0].quantity, "6");
  EXPECT_EQ(p.input.nodes.size(), 6u);

  // These two lines differ in code and would be a mismatch, so getting ErrAwarded shows that the
  // award is checked before the lines. Revision 2 is current after the merge above, which rules
  // out a stale answer. The award is revoked before the closure is added so that ErrClosed has one
  // cause.
  core::Uuid award = testing::InsertAward(DbPool(), id);
  EXPECT_KIND(store_->MergeLines(ctx_, 2, {a.id, code.id}, id), ErrAwarded);
  testing::RevokeAward(DbPool(), award);
  testing::InsertClosure(DbPool(), id);
  EXPECT_KIND(store_->MergeLines(ctx_, 2, {a.id, code.id}, id), ErrClosed);
}

TEST_F(MergeTest, Route) {
  PackageInput in;
  in.title = "P";
  Node a = Line(core::Uuid::New(), "Pipe", "1"),
       b = Line(core::Uuid::New(), "Pipe", "2");
  Node upper = Line(core::Uuid::New(), "Pipe", "2");
  upper.unit = "M";
  in.nodes = {a, b, upper};
  std::string id = store_->CreatePackage(ctx_, in, core::Uuid()).String();
  const std::string target = "/api/v1/rfq/packages/" + id + "/merge";
  auto body = [](int rev, std::vector<std::string> ids) {
    std::string s = "{\"revision\":" + std::to_string(rev) + ",\"NodeIds\":[";
    for (size_t i = 0; i < ids.size(); ++i)
      s += (i ? ",\"" : "\"") + ids[i] + "\"";
    return s + "]}";
  };
  struct Case {
    std::string target, body, content_type;
    int status;
    std::string answer;
  };
  // Answers are compared byte for byte, so the closing newline belongs to the expected text.
  auto err = [](int status, std::string code) {
    return "{\"error\":{\"code\":\"" + code +
           "\",\"status\":" + std::to_string(status) + "}}\n";
  };
  // The successful merge must stay last: it raises the revision to 2 and removes a line, so later
  // cases with revision 1 would be stale. An id that is not a UUID is a malformed request, 400,
  // while a well-formed id named twice is refused by the merge itself, 422.
  const Case cases[] = {
      {target, body(1, {a.id.String(), upper.id.String()}), "application/json",
       422, err(422, "MERGE_MISMATCH")},
      {target, body(1, {a.id.String(), a.id.String()}), "application/json", 422,
       err(422, "VALIDATION_ERROR")},
      {target, body(1, {a.id.String(), "nope"}), "application/json", 400,
       err(400, "INVALID_REQUEST")},
      {target, R"({"revision":1,"nodeIds":[],"extra":1})", "application/json",
       400, err(400, "INVALID_REQUEST")},
      {target, body(1, {a.id.String(), b.id.String()}), "text/plain", 415,
       err(415, "JSON_REQUIRED")},
      {"/api/v1/rfq/packages/x/merge", body(1, {}), "application/json", 400,
       err(400, "INVALID_REQUEST")},
      {target, body(0, {a.id.String(), b.id.String()}), "application/json", 409,
       err(409, "STALE_REVISION")},
      {target, body(1, {a.id.String(), b.id.String()}), "application/json", 200,
       "{\"data\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer got = Call("POST", c.target, c.body, c.content_type);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
  EXPECT_EQ(
      store_->GetPackage(ctx_, core::Uuid::Parse(id)).input.nodes[0].quantity,
      "3");
}

constexpr std::string_view kBoundary = "XyZ";

// Builds a body with one file part. The boundary must match the one in the content type header,
// and the empty line separates the part's headers from its content.
std::string Form(std::string_view field, std::string_view content) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"a.xml\"\r\n\r\n" + std::string(content) + "\r\n--" +
         std::string(kBoundary) + "--\r\n";
}

TEST_F(MergeTest, PccesRoutes) {
  const std::string form =
      "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::string sheet =
      "<ETenderSheet documentType=\"budget\"><TenderInformation><ContractTitle "
      "language=\"zh-TW\">T</ContractTitle></TenderInformation><DetailList/></"
      "ETenderSheet>";
  // Both entries share one code and the second has no unit. The import therefore reports 2 read
  // but leaves 1 row, whose unit is empty because the last entry wins.
  const std::string dict =
      "<NewDataSet><mrsbaseA><pccesCode>0311</pccesCode><cName>鋼筋</"
      "cName><unitName>t"
      "</unitName></mrsbaseA><mrsbaseA><pccesCode>0311</pccesCode><cName>鋼筋</"
      "cName>"
      "</mrsbaseA></NewDataSet>";
  auto err = [](int status, std::string code) {
    return "{\"error\":{\"code\":\"" + code +
           "\",\"status\":" + std::to_string(status) + "}}\n";
  };
  struct Case {
    std::string method, target, body, content_type;
    int status;
    std::string answer;
  };
  // The dictionary cases depend on their order: the total is 0 before the import, still unfilled
  // after the refused sheet, and 1 afterwards. An empty q is answered like no q, with the total,
  // while "+" decodes to a blank and gives an empty list. The encoded query is the first character
  // of the stored name. In the 413 case the file alone has kMaxUploadBytes bytes, and the form
  // around it adds more.
  const Case cases[] = {
      {"POST", "/api/v1/rfq/pcces/budget-preview", Form("file", sheet), form,
       200,
       R"({"data":{"title":"T","workItems":[],"resources":[],"byWorkItem":[]}})"
       "\n"},
      {"POST", "/api/v1/rfq/pcces/budget-preview", Form("file", "<x/>"), form,
       422, err(422, "PCCES_BUDGET_INVALID")},
      {"POST", "/api/v1/rfq/pcces/budget-preview", Form("other", sheet), form,
       400, err(400, "INVALID_REQUEST")},
      {"POST", "/api/v1/rfq/pcces/budget-preview", sheet, "application/xml",
       400, err(400, "INVALID_REQUEST")},
      {"POST", "/api/v1/rfq/pcces/budget-preview",
       Form("file", std::string(kMaxUploadBytes, 'a')), form, 413,
       err(413, "ATTACHMENT_TOO_LARGE")},
      {"GET", "/api/v1/rfq/pcces/dictionary", "", "", 200,
       "{\"data\":{\"total\":0}}\n"},
      {"POST", "/api/v1/rfq/pcces/dictionary", Form("file", sheet), form, 422,
       err(422, "PCCES_DICTIONARY_INVALID")},
      {"POST", "/api/v1/rfq/pcces/dictionary", Form("file", dict), form, 200,
       "{\"data\":{\"imported\":2,\"total\":1}}\n"},
      {"GET", "/api/v1/rfq/pcces/dictionary?q=", "", "", 200,
       "{\"data\":{\"total\":1}}\n"},
      {"GET", "/api/v1/rfq/pcces/dictionary?q=%E9%8B%BC", "", "", 200,
       R"({"data":{"codes":[{"code":"0311","name":"鋼筋","unit":""}]}})"
       "\n"},
      {"GET", "/api/v1/rfq/pcces/dictionary?q=+", "", "", 200,
       "{\"data\":{\"codes\":[]}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer got = Call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
}

}  // namespace
}  // namespace rfq
