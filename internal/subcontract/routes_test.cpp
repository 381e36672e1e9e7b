/*
 * Drives the subcontract routes through a router backed by the suite's store, checking status,
 * error code and answer shape. Each test gives Run an ordered list of steps, and the state one
 * step leaves is what the next relies on, so steps cannot be moved freely. Refusals often stand
 * just before the accepted call, which shows that they changed nothing. Setup that is not under
 * test goes straight to the stores or the suite's helpers.
 */
#include "internal/subcontract/routes.h"

#include <gtest/gtest.h>

#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/subcontract/test_support.h"

namespace subcontract {
namespace {

// Adds a router with the subcontract routes to the suite, which supplies the stores, the clock and
// the package helpers.
class RoutesTest : public testing::TenderingSuite {
 protected:
  void SetUp() override {
    TenderingSuite::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the next line
    // would go on to dereference a store that may not have been created.
    if (IsSkipped()) return;
    Register(router_, *sub_);
  }

  // One request and its expected answer. The content type comes last and has a default, so a step
  // names it only to send something other than JSON.
  struct Step {
    std::string method, path, body;
    int status;
    std::string code;  // error code, or "" for success
    std::string content_type = "application/json";
  };

  // Runs the steps in order; gives the last answer's body.
  std::string Run(const std::vector<Step>& steps) {
    std::string last;
    // The checks do not stop the loop, so one failed step can make later ones fail too; look at
    // the first reported failure.
    for (const Step& s : steps) {
      httpserver::Request r(s.method, "/api/v1/sub/subcontracts" + s.path);
      r.Header().Set("Content-Type", s.content_type);
      r.SetBody(s.body);
      // The handlers take the actor from the request context, so every step acts as Ann; the
      // note's recordedBy confirms it below.
      r.SetContext(httpjson::WithActor(core::Context(), "Ann"));
      httpserver::Response w;
      router_(w, r);
      std::string where = s.method + " " + s.path + " " + s.body + " -> " + w.Body();
      EXPECT_EQ(w.Status(), s.status) << where;
      json::Value v = json::Parse(w.Body());
      // Success means a "data" member is present, which holds for null replies as well.
      if (s.code.empty()) {
        EXPECT_NE(v.Find("data"), nullptr) << where;
      } else if (const json::Value* e = v.Find("error")) {
        EXPECT_EQ(e->Find("code")->Text(), s.code) << where;
      } else {
        // An error was expected but the body has no "error" member, so the step fails here instead
        // of passing unnoticed.
        ADD_FAILURE() << where;
      }
      last = w.Body();
    }
    return last;
  }

  httpserver::Router router_;
};

// Takes one package from registration through a first round, a withdrawal and a note to a second
// round after a content edit.
TEST_F(RoutesTest, RegisterRoundsAndRefusals) {
  std::string pkg = NewPackage().String();
  std::string plain = NewPackage().String();
  // This package is issued outside the subcontract routes, so registering it finds an issued
  // document and is refused.
  issued_->Issue(ctx_, core::Uuid::Parse(plain), 1, {0}, "Ann");
  std::string reg = R"({"packageId":")" + pkg + R"(","kind":"LABOR_ONLY"})";
  // The order carries the meaning. The same registration body is refused as text/plain, accepted
  // as JSON, then refused because the row exists. Joining fails while there is no round, and
  // revision 2 is stale because the package is still at 1. The second withdrawal inserts nothing
  // and so answers 422.
  Run({
      {"POST", "", "{}", 422, "VALIDATION_ERROR"},
      {"POST", "", reg, 415, "JSON_REQUIRED", "text/plain"},
      {"POST", "", R"({"packageId":")" + pkg + R"(","kind":"LABOR_ONLY","x":1})", 400,
       "INVALID_REQUEST"},
      {"POST", "", R"({"packageId":"nope","kind":"LABOR_ONLY"})", 400, "INVALID_REQUEST"},
      {"POST", "", R"({"packageId":")" + plain + R"(","kind":"LABOR_ONLY"})", 409,
       "PACKAGE_ALREADY_ISSUED"},
      {"POST", "", reg, 201, ""},
      {"POST", "", reg, 422, "VALIDATION_ERROR"},
      {"POST", "/" + pkg + "/rounds", R"({"revision":1,"supplierIndexes":[0]})", 422,
       "VALIDATION_ERROR"},
      {"POST", "/" + pkg + "/rounds", R"({"revision":2,"supplierIndexes":[0],"newRound":true})",
       409, "STALE_REVISION"},
      {"POST", "/" + pkg + "/rounds", R"({"revision":1,"supplierIndexes":[0.5],"newRound":true})",
       400, "INVALID_REQUEST"},
      {"POST", "/" + pkg + "/rounds", R"({"revision":1,"supplierIndexes":[0],"newRound":true})",
       201, ""},
      {"POST", "/" + pkg + "/rounds", R"({"revision":1,"supplierIndexes":[0]})", 409,
       "BIDDER_IN_ROUND"},
      {"POST", "/" + pkg + "/withdrawals", R"({"bidderKey":"tax:12345678","reason":" "})", 422,
       "SUBCONTRACT_REASON_REQUIRED"},
      {"POST", "/" + pkg + "/withdrawals", R"({"bidderKey":"tax:12345678","reason":"busy"})",
       201, ""},
      {"POST", "/" + pkg + "/withdrawals", R"({"bidderKey":"tax:12345678","reason":"busy"})",
       422, "VALIDATION_ERROR"},
      {"POST", "/" + pkg + "/rounds", R"({"revision":1,"supplierIndexes":[0],"newRound":true})",
       409, "BIDDER_WITHDRAWN"},
      {"POST", "/" + pkg + "/notes", R"({"roundNo":1,"bidderKey":"tax:12345678","note":"  "})",
       422, "VALIDATION_ERROR"},
      {"POST", "/" + pkg + "/notes", R"({"roundNo":2,"bidderKey":"tax:12345678","note":"x"})",
       422, "VALIDATION_ERROR"},
  });
  // The answers' shapes.
  EXPECT_EQ(Run({{"POST", "/" + pkg + "/withdrawals",
                  R"({"bidderKey":"name:Sup B","reason":"busy"})", 422, "VALIDATION_ERROR"}}),
            R"({"error":{"code":"VALIDATION_ERROR","status":422}})"
            "\n");
  // A withdrawn bidder can still get a note on a round it was invited to. Only the outer blanks of
  // the note are trimmed.
  std::string note = Run({{"POST", "/" + pkg + "/notes",
                           R"({"roundNo":1,"bidderKey":"tax:12345678","note":" 5% off "})", 201,
                           ""}});
  json::Value n = *json::Parse(note).Find("data");
  EXPECT_EQ(n.Find("roundNo")->Text(), "1");
  // The request carries just the key; the name comes from the round's document row.
  EXPECT_EQ(n.Find("bidderName")->Text(), "Sup A");
  EXPECT_EQ(n.Find("note")->Text(), "5% off");
  EXPECT_EQ(n.Find("recordedBy")->Text(), "Ann");

  // A content edit: joining is refused, a new round opens.
  int64_t rev = EditLines(core::Uuid::Parse(pkg));
  // The current revision is sent, so the RFQ issue accepts it and the refusal below comes from the
  // round's older content revision.
  std::string r = std::to_string(rev);
  // Sup B has neither withdrawn nor been invited yet, so only the changed content can refuse the
  // join. The same body with newRound succeeds.
  std::string issued = Run({
      {"POST", "/" + pkg + "/rounds", R"({"revision":)" + r + R"(,"supplierIndexes":[1]})", 409,
       "ROUND_REVISION_CHANGED"},
      {"POST", "/" + pkg + "/rounds",
       R"({"revision":)" + r + R"(,"supplierIndexes":[1],"newRound":true})", 201, ""},
  });
  json::Value docs = *json::Parse(issued).Find("data");
  // Fatal on purpose, because the next line indexes the first item.
  ASSERT_EQ(docs.Items().size(), 1u);
  EXPECT_EQ(docs.Items()[0].Find("supplierName")->Text(), "Sup B");
  // The round refused as BIDDER_WITHDRAWN had already inserted its row inside the transaction. A
  // count of 3 here would mean that its rollback was lost.
  EXPECT_EQ(Rounds(core::Uuid::Parse(pkg)).size(), 2u);
}

// Clears an overage with a reason, then closes and reopens the subcontract, and last checks what
// an existing award blocks.
TEST_F(RoutesTest, OveragesClosureAndAward) {
  core::Uuid id = NewSubcontract();
  std::string pkg = id.String();
  core::Uuid line = core::Uuid::New();
  // Puts the demand line over its confirmed quantity with no reason recorded, which is what
  // refuses the first round.
  AddSource(id, 0, line, "1", "2");
  std::string round = R"({"revision":1,"supplierIndexes":[0],"newRound":true})";
  // The malformed line id is sent as text/plain and still answers 400 rather than 415, because the
  // path is parsed before the body.
  Run({
      {"POST", "/" + pkg + "/rounds", round, 422, "OVERAGE_REASON_REQUIRED"},
      {"PUT", "/" + pkg + "/overage-reasons/not-a-uuid", "x", 400, "INVALID_REQUEST",
       "text/plain"},
      {"PUT", "/" + pkg + "/overage-reasons/" + line.String(), R"({"reason":""})", 422,
       "SUBCONTRACT_REASON_REQUIRED"},
      {"PUT", "/" + pkg + "/overage-reasons/" + line.String(), R"({"reason":"waste"})", 200, ""},
  });
  // Reopening before any closure answers 404. The same round body is refused while closed and
  // accepted once reopened.
  Run({
      {"POST", "/not-a-uuid/close", R"({"reason":"x"})", 400, "INVALID_REQUEST"},
      {"POST", "/" + pkg + "/reopen", R"({"reason":"x"})", 404, "NOT_FOUND"},
      {"POST", "/" + pkg + "/close", R"({"reason":" "})", 422, "SUBCONTRACT_REASON_REQUIRED"},
      {"POST", "/" + pkg + "/close", R"({"reason":"on hold"})", 201, ""},
      {"POST", "/" + pkg + "/close", R"({"reason":"on hold"})", 409, "SUBCONTRACT_CLOSED"},
      {"POST", "/" + pkg + "/rounds", round, 409, "SUBCONTRACT_CLOSED"},
      {"POST", "/" + pkg + "/reopen", R"({"reason":"back"})", 200, ""},
      {"POST", "/" + pkg + "/rounds", round, 201, ""},
  });
  core::Uuid awarded = NewSubcontract();
  rfq::testing::InsertAward(DbPool(), awarded);
  // One award gives two codes: the round answers with the RFQ kind, closing with the subcontract's
  // own.
  Run({
      {"POST", "/" + awarded.String() + "/rounds", round, 409, "PACKAGE_AWARDED"},
      {"POST", "/" + awarded.String() + "/close", R"({"reason":"x"})", 409, "ALREADY_AWARDED"},
  });
}

// Two bidders quote 10 and 8 in one round; the cheaper is awarded, revoked, and the dearer awarded
// instead.
TEST_F(RoutesTest, ListDetailComparisonAndAward) {
  core::Uuid id = NewSubcontract();
  std::string pkg = "/" + id.String();
  std::string plain = "/" + NewPackage().String();
  auto docs = sub_->IssueRound(ctx_, id, 1, {0, 1}, true, "Ann");
  rfq::Package p = store_->GetPackage(ctx_, id);
  // Quotes each node at one price and returns the reply's own id, which is what an award takes,
  // not the id of the RFQ document.
  auto reply = [&](const core::Uuid& doc, std::string price) {
    rfq::ManualReplyInput in;
    in.channel = "EMAIL";
    in.contact_name = "Lee";
    in.source_note = "mail";
    in.received_at = core::ZonedTime{clock_.Now()};
    in.price_basis = "TAX_EXCLUSIVE";
    for (const rfq::Node& n : p.input.nodes) {
      in.lines.push_back({n.id.String(), "QUOTED", price, "", ""});
    }
    return store_->RecordManualReply(ctx_, "Ann", doc, in).document_id.String();
  };
  std::string a = reply(docs[0].document_id, "10");
  std::string b = reply(docs[1].document_id, "8");
  // The values are spliced in without escaping, so they must not contain quotes or backslashes.
  auto award = [](const std::string& reply, const std::string& reason) {
    return R"({"replyDocumentId":")" + reply + R"(","reason":")" + reason + R"("})";
  };
  // A well-formed id that belongs to no reply answers NOT_LATEST_REPLY, not 404. The plain package
  // exists but was never registered, so it does answer 404.
  Run({
      {"GET", "/not-a-uuid", "", 400, "INVALID_REQUEST"},
      {"GET", plain, "", 404, "NOT_FOUND"},
      {"GET", plain + "/comparison", "", 404, "NOT_FOUND"},
      {"GET", "/x/comparison", "", 400, "INVALID_REQUEST"},
      {"POST", pkg + "/award", award("nope", "best"), 400, "INVALID_REQUEST"},
      {"POST", pkg + "/award", award(b, "best"), 415, "JSON_REQUIRED", "text/plain"},
      {"POST", pkg + "/award", award(b, " "), 422, "SUBCONTRACT_REASON_REQUIRED"},
      {"POST", pkg + "/award", award(core::Uuid::New().String(), "x"), 409, "NOT_LATEST_REPLY"},
      {"POST", pkg + "/award/revoke", R"({"reason":"x"})", 409, "NOT_AWARDED"},
  });
  json::Value rounds = *json::Parse(Run({{"GET", pkg + "/comparison", "", 200, ""}})).Find("data");
  ASSERT_EQ(rounds.Items().size(), 1u);
  const json::Value& r = rounds.Items()[0];
  // The value is a bidder key. Sup B has no tax id, so its key is built from the name, and 8 is
  // below 10.
  EXPECT_EQ(r.Find("lowestComparable")->Text(), "name:Sup B");
  const json::Value& offer = *r.Find("bidders")->Items()[1].Find("offer");
  EXPECT_EQ(offer.Find("documentId")->Text(), b);
  // At a unit price of 8, 180 means 22.5 units in all; changing the quantities in the suite's
  // package changes this number.
  EXPECT_EQ(offer.Find("netTotal")->Text(), "180");
  // The reply was entered with channel EMAIL, so this field does not repeat that input.
  EXPECT_EQ(offer.Find("channel")->Text(), "MANUAL");
  std::string line = p.input.nodes[1].id.String();
  EXPECT_EQ(offer.Find("lines")->Find(line)->Find("unitPrice")->Text(), "8.0000");

  json::Value won = *json::Parse(Run({{"POST", pkg + "/award", award(b, "lowest"), 201, ""}}))
                         .Find("data");
  EXPECT_EQ(won.Find("bidderName")->Text(), "Sup B");
  EXPECT_TRUE(won.Find("lowestComparable")->Bool());
  // The member is present with a null value while the award is active, not left out.
  EXPECT_TRUE(won.Find("revokedAt")->IsNull());
  EXPECT_EQ(won.Find("lines")->Items().size(), 2u);
  // The active award blocks a second one. After the revocation the dearer reply can win, since it
  // is still its bidder's latest.
  Run({
      {"POST", pkg + "/award", award(a, "again"), 409, "ALREADY_AWARDED"},
      {"POST", pkg + "/award/revoke", R"({"reason":" "})", 422, "SUBCONTRACT_REASON_REQUIRED"},
      {"POST", pkg + "/award/revoke", R"({"reason":"redo"})", 200, ""},
      {"POST", pkg + "/award", award(a, "redo"), 201, ""},
  });
  json::Value d = *json::Parse(Run({{"GET", pkg, "", 200, ""}})).Find("data");
  EXPECT_EQ(d.Find("status")->Text(), "AWARDED");
  EXPECT_EQ(d.Find("awardedTo")->Text(), "Sup A");
  EXPECT_EQ(d.Find("award")->Find("bidderName")->Text(), "Sup A");
  // The award to Sup B stays as history beside the active one.
  EXPECT_EQ(d.Find("revokedAwards")->Items().size(), 1u);
  EXPECT_EQ(d.Find("roundList")->Items()[0].Find("bidders")->Items()[0].Find("replies")->Text(),
            "1");
  EXPECT_TRUE(d.Find("closures")->IsArray());
  json::Value list = *json::Parse(Run({{"GET", "", "", 200, ""}})).Find("data");
  ASSERT_TRUE(list.IsArray());
  // Only emptiness is checked, so other subcontracts in the database do not disturb the test.
  EXPECT_FALSE(list.Items().empty());
}

}  // namespace
}  // namespace subcontract
