/*
 * Requests go through the router and a Store backed by the test database, while the clock, the
 * receiver and the plan reader are fakes the tests control. The helpers create a project, a sheet
 * and lines over HTTP, and the ids in each answer build the next target. A line must be confirmed
 * before a revision can hold it, and a revision must exist before it can be exported or
 * transferred, so the order of calls within a test matters. The error table test needs no fixture
 * and calls WriteError and MapError directly.
 */
#include "internal/precon/routes.h"

#include <gtest/gtest.h>

#include "internal/platform/core/log.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

using testing::FakePlanReader;
using testing::FakeReceiver;
using testing::T0;

// Holds copies of the status, body and headers, so checks can run after the response is gone. The
// body is parsed afresh on each Json call. Code follows error.code without a null check, so it is
// meant for error answers only, just as Data is for successful ones.
struct Answer {
  int status;
  std::string body;
  httpserver::Headers headers;

  json::Value Json() const { return json::Parse(body); }
  std::string Code() const {
    return Json().Find("error")->Find("code")->Text();
  }
  // Returns a copy, because the parsed document is a temporary and a pointer into it would dangle.
  const json::Value Data() const { return *Json().Find("data"); }
};

// Collects log lines.
class Lines : public core::LogSink {
 public:
  void Write(std::string_view line) override { text += std::string(line); }
  std::string text;
};

// Wires the routes to a new store for each test. Tests reach the store only through Call, and
// steer the fakes through the fixture's members.
class RoutesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp does not end this function, so it has to return before
    // asking for the pool.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    Register(router_, *store_, rx_, plans_);
  }

  // Without a body no content type is sent either. An empty string is still a body and gets the
  // header, while an empty content_type leaves the header out.
  Answer Call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
              std::string content_type = "application/json", std::string actor = "Ann") {
    httpserver::Request r(method, target);
    if (body) {
      if (!content_type.empty()) r.Header().Set("Content-Type", content_type);
      r.SetBody(*body);
    }
    // The actor travels in the request context, which is where handlers get the value of
    // c.Actor().
    r.SetContext(httpjson::WithActor(core::Context(), actor));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader()};
  }

  // The members are spelled "NAME" and "Title", so each use also covers the case-insensitive
  // matching of ReadName.
  std::string NewSheet() {
    Answer p = Call("POST", "/api/v1/precon/projects", R"({"NAME":" Tower "})");
    EXPECT_EQ(p.status, 201) << p.body;
    std::string project = p.Data().Find("id")->Text();
    Answer s = Call("POST", "/api/v1/precon/projects/" + project + "/sheets", R"({"Title":"S"})");
    EXPECT_EQ(s.status, 201) << s.body;
    return s.Data().Find("id")->Text();
  }

  // The quantity is pasted in as raw JSON, so text needs its own quotes: the default gives "2.50",
  // and passing null gives a line without a quantity. The comma and quotes in the name matter to
  // the CSV check.
  std::string AddLine(const std::string& sheet, const std::string& quantity = "\"2.50\"") {
    Answer a = Call("POST", "/api/v1/precon/sheets/" + sheet + "/lines",
                    R"({"level":"WORK_ITEM","name":"Pipe, \"big\"","specification":"",)"
                    R"("unit":"m","quantity":)" + quantity + R"(,"scope":"supply"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Data().Find("id")->Text();
  }

  // Members are destroyed in reverse order, so the router goes before the fakes and the store its
  // handlers point to, and the clock outlasts the store.
  core::FakeClock clock_{T0()};
  std::unique_ptr<Store> store_;
  FakeReceiver rx_;
  FakePlanReader plans_;
  httpserver::Router router_;
};

TEST(ErrorTable, EveryEntry) {
  struct Case {
    const core::ErrorKind* kind;
    int status;
    const char* code;
  };
  // Expected values are spelled out instead of read from the table, so changing a status or code
  // there makes this test fail.
  const Case cases[] = {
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
  for (const auto& c : cases) {
    // Wrapped errors map as their cause.
    core::Error err = core::Error::Wrap("step", core::Error(*c.kind));
    httpserver::Response w;
    WriteError(w, err);
    EXPECT_EQ(w.Status(), c.status) << c.code;
    EXPECT_EQ(w.Body(), std::string(R"({"error":{"code":")") + c.code +
                            R"(","status":)" + std::to_string(c.status) + "}}\n");
  }
  // The first matching entry wins.
  core::Error both(ErrNothingConfirmed);
  // ErrNotFound is added last but stands earlier in the table, so the table's order decides and
  // not the error's.
  both.Add(ErrNotFound);
  EXPECT_EQ(MapError(both)->code, "NOT_FOUND");

  auto lines = std::make_shared<Lines>();
  // The sink is global, so the old one is put back right after the single call that should log.
  auto old = core::SetLogSink(lines);
  httpserver::Response w;
  // This error has no kind from the table, so it takes the 500 path: its text goes to the log, and
  // the body carries only the generic code.
  WriteError(w, core::Error("connection refused <secret detail>"));
  core::SetLogSink(old);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"status\":500}}\n");
  EXPECT_NE(lines->text.find("precon: connection refused <secret detail>"), std::string::npos);
}

TEST_F(RoutesTest, BodiesAndPaths) {
  const std::string sheet = NewSheet();
  const std::string line = AddLine(sheet);
  const std::string confirm = "/api/v1/precon/lines/" + line + "/confirm";
  // An empty code marks a case that should succeed, where there is no error to read.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string code;
  };
  // The statuses follow how far a request gets. A missing or wrong content type gives 415, and a
  // body or path value of the wrong shape gives 400. Well-formed input the store refuses gives
  // 422, and unknown things give 404. So quantity 2 as a number is 400, but an overlong quantity
  // string is 422. Revision "+-1" does not parse and is 400, while 0 and -3 parse and are 404. The
  // "NOTHING_CONFIRMED" case relies on every confirm case before it failing.
  const Case cases[] = {
      {"POST", confirm, std::nullopt, "", 415, "JSON_REQUIRED"},
      {"POST", confirm, "", "application/json", 400, "INVALID_REQUEST"},
      {"POST", confirm, "{}", "text/plain", 415, "JSON_REQUIRED"},
      {"POST", confirm, R"({"x":1})", "application/json", 400, "INVALID_REQUEST"},
      {"POST", confirm, "[]", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/lines/nope/confirm", "{}", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/projects", R"({"name":"  "})", "application/json", 422, "VALIDATION_ERROR"},
      {"POST", "/api/v1/precon/projects", R"({"name":1})", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/projects", R"({"name":"a","x":1})", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/projects", R"({"name":"a\u0000b"})", "application/json", 422, "VALIDATION_ERROR"},
      {"POST", "/api/v1/precon/sheets/" + sheet + "/lines",
       R"({"level":"WORK_ITEM","quantity":2})", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/sheets/" + sheet + "/lines",
       R"({"LEVEL":"WORK_ITEM"})", "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/precon/sheets/" + sheet + "/lines",
       R"({"level":"WORK_ITEM","quantity":"1.)" + std::string(20000, '1') + R"("})",
       "application/json", 422, "VALIDATION_ERROR"},
      {"POST", "/api/v1/precon/sheets/" + sheet + "/lines",
       R"({"level":"WORK_ITEM","name":"\u0000"})", "application/json", 422, "VALIDATION_ERROR"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/revisions/abc", std::nullopt, "", 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/revisions/+-1", std::nullopt, "", 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/revisions/99999999999999999999", std::nullopt, "", 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/revisions/0", std::nullopt, "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/revisions/-3/export.csv", std::nullopt, "", 404, "NOT_FOUND"},
      {"POST", "/api/v1/precon/sheets/" + sheet + "/revisions", "{}", "application/json", 422, "NOTHING_CONFIRMED"},
      {"GET", "/api/v1/precon/sheets/" + sheet + "/coverage", std::nullopt, "", 200, ""},
      {"GET", "/api/v1/precon/sheets/00000000-0000-4000-8000-000000000000/coverage", std::nullopt, "", 404, "NOT_FOUND"},
      {"PUT", "/api/v1/precon/lines/" + line + "/disposition",
       R"({"disposition":"self_performed","reason":"r"})", "application/json", 422, "VALIDATION_ERROR"},
      {"DELETE", "/api/v1/precon/lines/" + line + "/disposition", std::nullopt, "", 404, "NOT_FOUND"},
      {"POST", "/api/v1/precon/transfers/00000000-0000-4000-8000-000000000000/retry", std::nullopt, "", 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target.substr(0, 120) << " " << a.body;
    // The code is read only when the status matched, since Code would dereference a missing error
    // member on an unexpected success.
    if (!c.code.empty() && a.status == c.status) {
      EXPECT_EQ(a.Code(), c.code) << c.target.substr(0, 120);
    }
  }
  // Nothing was stored by the refused additions.
  Answer s = Call("GET", "/api/v1/precon/sheets/" + sheet);
  // Only the line added at the start of the test is left.
  EXPECT_EQ(s.Data().Find("lines")->Items().size(), 1u);
}

TEST_F(RoutesTest, LinesRevisionsAndCSV) {
  const std::string sheet = NewSheet();
  const std::string a = AddLine(sheet);
  // Without a quantity this line cannot be confirmed, so it stays on the sheet but out of the
  // revision.
  const std::string b = AddLine(sheet, "null");
  EXPECT_EQ(Call("POST", "/api/v1/precon/lines/" + b + "/confirm", "{}").Code(), "LINE_NOT_CONFIRMABLE");
  // The media type is matched in any letter case, and a charset parameter is allowed.
  Answer ok = Call("POST", "/api/v1/precon/lines/" + a + "/confirm", "{}", "Application/JSON; charset=utf-8");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"data\":null}\n");
  EXPECT_EQ(Call("POST", "/api/v1/precon/lines/" + a + "/confirm", "{}").Code(), "ALREADY_CONFIRMED");
  // The actor is checked before the line is looked at.
  EXPECT_EQ(Call("POST", "/api/v1/precon/lines/" + a + "/confirm", "{}", "application/json", " ").Code(),
            "VALIDATION_ERROR");

  Answer rev = Call("POST", "/api/v1/precon/sheets/" + sheet + "/revisions", "{}");
  EXPECT_EQ(rev.status, 201);
  EXPECT_EQ(rev.body, "{\"data\":{\"revision\":1}}\n");

  Answer got = Call("GET", "/api/v1/precon/sheets/" + sheet);
  ASSERT_EQ(got.status, 200);
  // Kept in a named value because lines below is a reference into it; calling Find on the
  // temporary would leave that reference dangling.
  const json::Value data = got.Data();
  const auto& lines = data.Find("lines")->Items();
  ASSERT_EQ(lines.size(), 2u);
  // The trailing zero survives storage, as the quantity is handled as text.
  EXPECT_EQ(lines[0].Find("quantity")->Text(), "2.50");
  EXPECT_EQ(lines[0].Find("lastConfirmedRevision")->Text(), "1");
  EXPECT_TRUE(lines[1].Find("quantity")->IsNull());
  EXPECT_TRUE(lines[1].Find("sourceLocation")->IsNull());
  // The sheet lists two lines, but the revision counts only the confirmed one.
  EXPECT_EQ(data.Find("revisions")->Items()[0].Find("lineCount")->Text(), "1");

  Answer csv = Call("GET", "/api/v1/precon/sheets/" + sheet + "/revisions/1/export.csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.Get("Content-Disposition"),
            "attachment; filename=\"demand-" + sheet + "-r1.csv\"");
  // With position 0, rfind can match only at the very start, so the file must open with the UTF-8
  // byte order mark and the first column heading.
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF清單ID,", 0), 0u);
  // The name holds a comma and quotes, so its field is quoted and the inner quotes are doubled.
  // The empty field after it is the specification.
  EXPECT_NE(csv.body.find("\"Pipe, \"\"big\"\"\",,m,2.50,已確認,supply,Ann,"), std::string::npos);

  // The plus sign is accepted, so this reads the same revision as "1".
  Answer snap = Call("GET", "/api/v1/precon/sheets/" + sheet + "/revisions/+1");
  ASSERT_EQ(snap.status, 200);
  EXPECT_EQ(snap.Data().Items().size(), 1u);

  EXPECT_EQ(Call("DELETE", "/api/v1/precon/lines/" + b).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/precon/lines/" + b).Code(), "NOT_FOUND");
  // A confirmed line can still be replaced, and the body may leave out the specification.
  Answer put = Call("PUT", "/api/v1/precon/lines/" + a,
                    R"({"level":"RESOURCE","name":"n","unit":"m","quantity":"3","scope":"s"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"data\":null}\n");
}

TEST_F(RoutesTest, TransfersAndCoverage) {
  const std::string sheet = NewSheet();
  const std::string a = AddLine(sheet);
  // Confirming and then creating a revision gives revision 1, which the transfers path names.
  Call("POST", "/api/v1/precon/lines/" + a + "/confirm", "{}");
  Call("POST", "/api/v1/precon/sheets/" + sheet + "/revisions", "{}");
  const std::string transfers = "/api/v1/precon/sheets/" + sheet + "/revisions/1/transfers";

  // The same line is selected twice, 1 and 1 out of 2.50. The request is refused, yet the attempt
  // is stored and appears in the list further down.
  Answer bad = Call("POST", transfers,
                    R"({"selections":[{"lineId":")" + a + R"(","requestedQuantity":"1"},{"lineId":")" + a +
                        R"(","requestedQuantity":"1"}]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Code(), "INVALID_TRANSFER");
  // This request and the next two are turned away without storing a transfer, as the list of two
  // items below shows.
  EXPECT_EQ(Call("POST", transfers, R"({"selections":[]})").Code(), "VALIDATION_ERROR");
  EXPECT_EQ(Call("POST", transfers, R"({"selections":[{"lineId":"x"}]})").Code(), "INVALID_REQUEST");
  EXPECT_EQ(Call("POST", transfers,
                 R"({"selections":[{"lineId":")" + a + R"(","requestedQuantity":"1\u0000"}]})")
                .Code(),
            "VALIDATION_ERROR");

  // Moves the clock so that the next transfer gets a later time than the refused one; the list is
  // expected to show the newer one first.
  clock_.Advance(std::chrono::seconds(1));
  // Only the next delivery fails, so the later retry can succeed. The error has no entry in the
  // table and is therefore answered 500.
  rx_.fail_next = core::Error("rfq side down");
  Answer down = Call("POST", transfers,
                     R"({"selections":[{"lineId":")" + a + R"(","requestedQuantity":"2.5"}]})");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.Code(), "INTERNAL_ERROR");

  Answer list = Call("GET", "/api/v1/precon/sheets/" + sheet + "/transfers");
  ASSERT_EQ(list.status, 200);
  // Plain auto copies the items, which is needed because the value returned by Data ends with this
  // statement.
  const auto items = list.Data().Items();
  ASSERT_EQ(items.size(), 2u);
  // The list shows a code for the failure, not the receiver's own text.
  EXPECT_EQ(items[0].Find("lastError")->Text(), "RECEIVE_FAILED");
  EXPECT_EQ(items[1].Find("lastError")->Text(), "INVALID_TRANSFER");
  const std::string id = items[0].Find("transferId")->Text();

  Answer retry = Call("POST", "/api/v1/precon/transfers/" + id + "/retry");
  ASSERT_EQ(retry.status, 200) << retry.body;
  const json::Value result = retry.Data();
  EXPECT_EQ(result.Find("lineCount")->Text(), "1");
  EXPECT_TRUE(result.Find("lastError")->IsNull());
  const std::string package = result.Find("draftPackageId")->Text();
  // Retrying a delivered transfer gives the same package again instead of a second one. The stray
  // body without a content type does no harm, because this route never reads it.
  Answer again = Call("POST", "/api/v1/precon/transfers/" + id + "/retry", "ignored", "");
  EXPECT_EQ(again.Data().Find("draftPackageId")->Text(), package);

  // Gives the fake an entry for this line, and the coverage below then reports it as "PLANNED".
  plans_.plans[core::Uuid::Parse(a)] = {"2.5", "1"};
  Answer cov = Call("GET", "/api/v1/precon/sheets/" + sheet + "/coverage");
  ASSERT_EQ(cov.status, 200);
  // The first 30 characters reach exactly to the colon after "lines", so this pins the member
  // order as well as the revision.
  EXPECT_EQ(cov.body.substr(0, 30), "{\"data\":{\"revision\":1,\"lines\":");
  const json::Value line = cov.Data().Find("lines")->Items()[0];
  // Coverage gives the quantity without its trailing zero: 2.50 was entered and 2.5 comes back.
  EXPECT_EQ(line.Find("confirmed")->Text(), "2.5");
  EXPECT_EQ(line.Find("status")->Text(), "PLANNED");
  EXPECT_TRUE(line.Find("disposition")->IsNull());

  EXPECT_EQ(Call("PUT", "/api/v1/precon/lines/" + a + "/disposition",
                 R"({"disposition":"NOT_SUBCONTRACTED","reason":"in house"})").status, 200);
  // The plan entry is still in place, so this shows that a disposition takes precedence over the
  // planned status.
  EXPECT_EQ(Call("GET", "/api/v1/precon/sheets/" + sheet + "/coverage")
                .Data().Find("lines")->Items()[0].Find("status")->Text(), "NOT_SUBCONTRACTED");
  EXPECT_EQ(Call("DELETE", "/api/v1/precon/lines/" + a + "/disposition").status, 200);
}

}  // namespace
}  // namespace precon
