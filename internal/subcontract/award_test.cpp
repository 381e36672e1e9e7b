/*
 * Checks two JSON readers against literal documents, then the subcontract store against a
 * database. The reader tests turn each result into short strings, so one comparison covers order,
 * ids and fields. The store tests share a fixture: a package is tendered, documents are issued to
 * its suppliers for a round, replies are recorded against those documents, and comparison, award
 * or detail is read back. That order matters, because a reply needs an issued document and an
 * award needs a reply. The fixture carries the package revision and a reply counter from one step
 * to the next.
 */
#include <gtest/gtest.h>

#include "internal/rfq/test_support.h"
#include "internal/subcontract/store.h"
#include "internal/subcontract/test_support.h"

namespace subcontract {
namespace {

// Members the reader has no use for, such as "extra" and "other", are passed over without an
// error. Amounts stay text throughout, so "99" is compared as written.
TEST(ParseOfferTest, ReadsLinesLenientlyAndCounts) {
  Offer o = ParseOffer(R"({"documentNo":"Q-1","extra":{"x":1},"totals":{"netTotal":"99",
    "taxAmount":"5","grossTotal":"104"},"lines":[
    {"rfqLineId":"b","status":"QUOTED","originalUnitPrice":"1","normalizedNetUnitPrice":"1.0000",
     "lineTotal":"1","alternative":{"name":"Alt","normalizedNetUnitPrice":"0.5000","lineTotal":"1",
     "other":true}},
    {"rfqLineId":"a","status":"QUOTED","taxBasis":"TAX_INCLUSIVE","normalizedNetUnitPrice":"2"},
    {"rfqLineId":"a","status":"DECLINED"}]})");
  EXPECT_EQ(o.document_no, "Q-1");
  EXPECT_EQ(o.net_total, "99");
  EXPECT_EQ(o.gross_total, "104");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines.begin()->first, "a");  // by id; the later "a" replaced the earlier
  EXPECT_EQ(o.lines["a"].status, "DECLINED");
  // The later "a" replaces the earlier one as a whole: its TAX_INCLUSIVE is not carried over, and
  // a line that names no basis reads as TAX_EXCLUSIVE.
  EXPECT_EQ(o.lines["a"].tax_basis, "TAX_EXCLUSIVE");
  EXPECT_EQ(o.lines["b"].alternative->unit_price, "0.5000");
  // After the replacement "a" is the one declined line and "b" the one with an alternative. Either
  // is enough to make an offer not comparable.
  EXPECT_EQ(o.declined_lines, 1);
  EXPECT_EQ(o.alternative_lines, 1);
  EXPECT_FALSE(o.comparable);
  // Text that ends too early throws instead of giving a half-filled offer.
  EXPECT_THROW(ParseOffer("{"), core::Error);
}

// Line "2" sits two groups deep and still comes before "3", because a group is walked to its end
// before its next sibling. Groups give no line themselves, and the type is matched by case, so
// "line" is skipped.
TEST(IssuedLinesTest, DepthFirstLinesOnly) {
  auto lines = IssuedLines(R"({"nodes":[
    {"nodeType":"GROUP","id":"g","children":[
      {"nodeType":"LINE","id":"1","itemNo":"1.1","name":"A","unit":"m","quantity":"2.50"},
      {"nodeType":"GROUP","id":"g2","children":[{"nodeType":"LINE","id":"2"}]}]},
    {"nodeType":"line","id":"x"},
    {"nodeType":"LINE","id":"3","specification":"S"}]})");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfq_line_id, "1");
  EXPECT_EQ(lines[0].quantity, "2.50");
  EXPECT_EQ(lines[1].rfq_line_id, "2");
  EXPECT_EQ(lines[2].specification, "S");
}

// Where a member repeats the last one counts, as it would in a tree of the
// document; containers elsewhere that reuse the names are not read.
TEST(ParseOfferTest, LastMemberCountsAndOtherContainersAreIgnored) {
  // Expected values for one document. A field that is absent leaves its place empty:
  // "b:DECLINED::-" is line b, declined, with no unit price and no alternative.
  struct Case {
    const char* name;
    const char* doc;
    std::string document_no, net_total, tax_amount;
    std::vector<std::string> lines;  // "id:status:unitPrice:alternative price or -"
  } cases[] = {
      {"totals replaced by a later object", R"({"totals":{"netTotal":"1","taxAmount":"2"},"totals":{"taxAmount":"3"}})",
       "", "", "3", {}},
      {"totals replaced by text", R"({"totals":{"netTotal":"1"},"totals":"x"})", "", "", "", {}},
      {"numbers as written, literals empty", R"({"documentNo":1.50,"totals":{"netTotal":12,"taxAmount":true}})",
       "1.50", "12", "", {}},
      {"lines replaced by a later list",
       R"({"lines":[{"rfqLineId":"a","status":"QUOTED"}],"lines":[{"rfqLineId":"b","status":"DECLINED"}]})",
       "", "", "", {"b:DECLINED::-"}},
      {"lines replaced by text", R"({"lines":[{"rfqLineId":"a"}],"lines":null})", "", "", "", {}},
      {"only objects are lines",
       R"({"lines":[1,"x",[{"rfqLineId":"n"}],{"rfqLineId":"a","normalizedNetUnitPrice":"2.0000"}]})",
       "", "", "", {"a::2.0000:-"}},
      {"alternative dropped by a later null",
       R"({"lines":[{"rfqLineId":"a","alternative":{"normalizedNetUnitPrice":"1"},"alternative":null}]})",
       "", "", "", {"a:::-"}},
      {"alternative replaced by a later one",
       R"({"lines":[{"alternative":{"normalizedNetUnitPrice":"1","name":"x"},"rfqLineId":"a",)"
       R"("alternative":{"normalizedNetUnitPrice":"2"}}]})",
       "", "", "", {"a:::2"}},
      {"last line id, fields after nested containers",
       R"({"lines":[{"rfqLineId":"a","note":{"status":"NO"},"status":"QUOTED","rfqLineId":"b"}]})",
       "", "", "", {"b:QUOTED::-"}},
      {"names inside other containers",
       R"({"extra":{"documentNo":"X","totals":{"netTotal":"9"},"lines":[{"rfqLineId":"z"}]},)"
       R"("documentNo":"Q","note":["documentNo"]})",
       "Q", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o = ParseOffer(c.doc);
    EXPECT_EQ(o.document_no, c.document_no);
    EXPECT_EQ(o.net_total, c.net_total);
    EXPECT_EQ(o.tax_amount, c.tax_amount);
    // The offer's lines are flattened to strings in the map's id order, so the comparison below
    // also catches a missing or extra line.
    std::vector<std::string> lines;
    for (const auto& [id, l] : o.lines) {
      std::string line = id + ":" + l.status + ":" + l.unit_price + ":";
      // The dash keeps "no alternative" apart from an alternative whose price is empty.
      line += l.alternative ? l.alternative->unit_price : "-";
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    // The cases use "note" for an object inside a line and for a list at the top level; neither
    // may end up as the offer's note text.
    EXPECT_EQ(o.note, "");
  }
  // The whole text must be one JSON object in valid UTF-8. In turn these are a list, a bare
  // string, text after the object, a leading byte order mark, and a byte that UTF-8 does not
  // allow.
  for (const char* bad : {"[]", "\"x\"", "{\"a\":1} x", "\xEF\xBB\xBF{}", "{\"a\":\"\xFF\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseOffer(bad), core::Error);
  }
}

// A node comes before its children even when "children" is written ahead of its own members. In
// the first case "c" is read before "p" is known to be a LINE, yet the result is p, c, s.
TEST(IssuedLinesTest, LastMemberCountsAndOrderIsDepthFirst) {
  // Absent fields still leave their separating spaces, so a line with only an id is expected as
  // the id and two spaces, as in "p  ".
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> lines;  // "id itemNo quantity"
  } cases[] = {
      {"children before the node's own members",
       R"({"nodes":[{"children":[{"nodeType":"LINE","id":"c"}],"nodeType":"LINE","id":"p"},)"
       R"({"nodeType":"LINE","id":"s"}]})",
       {"p  ", "c  ", "s  "}},
      {"children replaced by a later list",
       R"({"nodes":[{"nodeType":"GROUP","children":[{"nodeType":"LINE","id":"a"}],)"
       R"("children":[{"nodeType":"LINE","id":"b","children":[{"nodeType":"LINE","id":"d"}]}]}]})",
       {"b  ", "d  "}},
      {"children replaced by text",
       R"({"nodes":[{"nodeType":"GROUP","children":[{"nodeType":"LINE","id":"a"}],"children":1}]})",
       {}},
      {"nodes replaced by a later list",
       R"({"nodes":[{"nodeType":"LINE","id":"a"}],"nodes":[{"nodeType":"LINE","id":"b"}]})", {"b  "}},
      {"last node type counts, only as text",
       R"({"nodes":[{"nodeType":"LINE","nodeType":"GROUP","id":"a"},)"
       R"({"nodeType":"GROUP","nodeType":"LINE","id":"b"},{"nodeType":["LINE"],"id":"c"}]})",
       {"b  "}},
      {"numbers as written, literals empty",
       R"({"nodes":[{"nodeType":"LINE","id":"a","itemNo":7,"quantity":2.50,"unit":false}]})",
       {"a 7 2.50"}},
      {"only objects are nodes",
       R"({"nodes":[[{"nodeType":"LINE","id":"x"}],"LINE",{"nodeType":"LINE","id":"a",)"
       R"("note":{"nodeType":"LINE","id":"y"}}]})",
       {"a  "}},
      {"nodes inside a node are not read",
       R"({"nodes":[{"nodeType":"GROUP","nodes":[{"nodeType":"LINE","id":"x"}]}]})", {}},
      {"not an object", R"([{"nodes":[{"nodeType":"LINE","id":"x"}]}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const CompareLine& l : IssuedLines(c.doc)) {
      got.push_back(l.rfq_line_id + " " + l.item_no + " " + l.quantity);
    }
    EXPECT_EQ(got, c.lines);
  }
  // Unlike a root that is not an object, which gives no lines, a document that breaks off is an
  // error.
  EXPECT_THROW(IssuedLines("{\"nodes\":["), core::Error);
}

// Adds round and reply helpers to the shared tendering suite. Suppliers are addressed by their
// position in the package: 0 is A, 1 is B and 2 is C.
class AwardTest : public testing::TenderingSuite {
 protected:
  // Lines of the package: "Membrane" 10 and "Flashing" 12.5; suppliers A
  // (tax:12345678), B (name:Sup B) and C (tax:87654321).
  core::Uuid Tendered() {
    // Moves time on for each package, so that times taken from the clock differ between packages;
    // the list test depends on this for its order.
    clock_.Advance(std::chrono::seconds(1));
    core::Uuid id = NewSubcontract();
    // Adding a supplier gives the package a revision that the next issue must name. Only the
    // revision of the last package tendered is kept, so a test with several packages issues to one
    // before tendering the next.
    revision_ = AddSupplier(id, rfq::Party{"Sup C", "87654321", "", "", ""});
    return id;
  }

  // `who` holds supplier positions. The tests leave `new_round` at true, so each call opens a
  // further round. The returned documents are what Reply answers.
  std::vector<rfq::IssuedDocument> Issue(const core::Uuid& id, std::vector<int64_t> who,
                                         bool new_round = true) {
    return sub_->IssueRound(ctx_, id, revision_, who, new_round, "Ann");
  }

  // A manual reply; a price "" declines the line. Each reply is received a
  // minute after the one before.
  core::Uuid Reply(const core::Uuid& package, const core::Uuid& document, std::string p1,
                   std::string p2) {
    // Line ids are taken from the package as it stands now, so a document is answered before the
    // package's lines are edited.
    rfq::Package p = store_->GetPackage(ctx_, package);
    rfq::ManualReplyInput in;
    in.channel = "PHONE";
    in.contact_name = "Lee";
    in.source_note = "called";
    // The counter is raised before use, so the first reply is stamped one minute ahead of the
    // clock and the second two. It is not reset within a test, which keeps a later reply later
    // even while the clock stands still.
    in.received_at = core::ZonedTime{clock_.Now() + std::chrono::minutes(++replies_)};
    in.price_basis = "TAX_EXCLUSIVE";
    int i = 0;
    // Prices and nodes are walked in step: the first price goes to "Membrane", the second to
    // "Flashing". The package needs at least two top-level nodes for this.
    for (const std::string& price : {p1, p2}) {
      std::string line = p.input.nodes[i++].id.String();
      in.lines.push_back(price.empty() ? rfq::ManualLineInput{line, "DECLINED", "", "", ""}
                                       : rfq::ManualLineInput{line, "QUOTED", price, "", ""});
    }
    return store_->RecordManualReply(ctx_, "Ann", document, in).document_id;
  }

  // Revision passed to IssueRound. It has to be set again after each change to the package, as
  // Tendered does for the added supplier and a test does after EditLines.
  int64_t revision_ = 0;
  // Number of replies so far in the test, used as their offset in minutes.
  int replies_ = 0;
};

// Follows one round from no replies to a tie and a withdrawal, reading the comparison again after
// each change. Totals are 10 times the first price plus 12.5 times the second, so "10" and "72"
// give 100 + 900 = 1000.
TEST_F(AwardTest, ComparisonLatestRepliesAndLowestComparable) {
  core::Uuid id = Tendered();
  // A registered subcontract without rounds gives an empty list, while a package that was not
  // registered as one is ErrNotFound.
  EXPECT_TRUE(sub_->Comparison(ctx_, id).empty());
  EXPECT_KIND(sub_->Comparison(ctx_, NewPackage()), ErrNotFound);

  auto docs = Issue(id, {0, 1, 2});  // A, B, C in document-number order
  // An issued round is listed before anyone replies, with its bidders present, their offers unset
  // and no lowest.
  auto none = sub_->Comparison(ctx_, id);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].lowest_comparable);
  EXPECT_FALSE(none[0].bidders[0].offer);

  Reply(id, docs[0].document_id, "10", "72");   // A: 100 + 900 = 1000
  Reply(id, docs[1].document_id, "1", "");      // B: 10, one line declined
  Reply(id, docs[2].document_id, "9.9", "72");  // C: 99 + 900 = 999
  auto rounds = sub_->Comparison(ctx_, id);
  ASSERT_EQ(rounds.size(), 1u);
  RoundComparison r = rounds[0];
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1].quantity, "12.5");
  ASSERT_EQ(r.bidders.size(), 3u);
  EXPECT_EQ(r.bidders[0].key, "tax:12345678");
  EXPECT_EQ(r.bidders[1].offer->declined_lines, 1);
  // B's total of 10 is the smallest number in the round, but it leaves a line out and so does not
  // compete for the lowest.
  EXPECT_FALSE(r.bidders[1].offer->comparable);
  EXPECT_EQ(r.bidders[2].offer->net_total, "999");
  EXPECT_EQ(r.bidders[2].offer->channel, "MANUAL");
  // 999 is lower than 1000 as a number, though not as a text.
  EXPECT_EQ(r.lowest_comparable, "tax:87654321");

  // A's second reply ties C: the first document number wins.
  Reply(id, docs[0].document_id, "9.9", "72");
  // The comparison is read anew, since the earlier result does not change. A now has two replies:
  // the latest is shown and the one before it is only counted.
  r = sub_->Comparison(ctx_, id)[0];
  EXPECT_EQ(r.bidders[0].offer->earlier_replies, 1);
  EXPECT_EQ(r.bidders[0].offer->net_total, "999");
  EXPECT_TRUE(r.bidders[0].offer->latest_for_bidder);
  EXPECT_EQ(r.lowest_comparable, "tax:12345678");

  // A withdrawn bidder is shown but never lowest.
  sub_->Withdraw(ctx_, id, "tax:12345678", "busy", "Ann");
  // With A out of the running, C's equal 999 becomes the lowest.
  r = sub_->Comparison(ctx_, id)[0];
  EXPECT_TRUE(r.bidders[0].withdrawn);
  EXPECT_EQ(r.lowest_comparable, "tax:87654321");
}

// Takes one package through refused awards, an award, its revocation, an award with a declined
// line, a withdrawal and a final award. Each step relies on the state the one before it left
// behind.
TEST_F(AwardTest, AwardRevokeAndAwardAgain) {
  core::Uuid id = Tendered();
  core::Uuid demand = core::Uuid::New();
  // Ties a demand to the first line, so LinePlans can show what is awarded for it: "10" while an
  // award is live and "0" once it is revoked.
  AddSource(id, 0, demand, "20", "10");
  auto docs = Issue(id, {0, 1, 2});
  core::Uuid a_first = Reply(id, docs[0].document_id, "10", "72");
  core::Uuid a = Reply(id, docs[0].document_id, "9.9", "72");
  core::Uuid b = Reply(id, docs[1].document_id, "1", "");
  core::Uuid c = Reply(id, docs[2].document_id, "9.9", "72");

  // None of these refusals may leave an award behind, or the valid one below would fail as already
  // awarded. A blank reason and a blank name give the same error, and so do an overtaken reply and
  // an unknown id.
  EXPECT_KIND(sub_->AwardTo(ctx_, id, c, " ", "Ann"), ErrReasonRequired);
  EXPECT_KIND(sub_->AwardTo(ctx_, id, c, "best", " "), ErrReasonRequired);
  EXPECT_KIND(sub_->AwardTo(ctx_, id, a_first, "best", "Ann"), ErrNotLatestReply);
  EXPECT_KIND(sub_->AwardTo(ctx_, id, core::Uuid::New(), "best", "Ann"), ErrNotLatestReply);
  EXPECT_KIND(sub_->AwardTo(ctx_, NewPackage(), c, "best", "Ann"), ErrNotFound);

  // Not the lowest (A's earlier document wins the tie): recorded as such.
  Award first = sub_->AwardTo(ctx_, id, c, " fair ", "Ann");
  EXPECT_EQ(first.bidder_key, "tax:87654321");
  EXPECT_EQ(first.bidder_name, "Sup C");
  EXPECT_EQ(first.round_no, 1);
  // The reason was passed as " fair "; outer spaces are trimmed before it is stored.
  EXPECT_EQ(first.reason, "fair");
  EXPECT_EQ(first.net_total, "999");
  EXPECT_EQ(first.channel, "MANUAL");
  EXPECT_EQ(first.price_basis, "TAX_EXCLUSIVE");
  EXPECT_FALSE(first.lowest_comparable);
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_EQ(first.lines[0].name, "Membrane");
  EXPECT_EQ(first.lines[0].quantity, "10");
  // The award keeps both forms of a price: the net price with four decimals and, further down, the
  // text the bidder gave, "9.9". The line total is 10 x 9.9 = 99.
  EXPECT_EQ(first.lines[0].unit_price, "9.9000");
  EXPECT_EQ(first.lines[0].line_total, "99");
  EXPECT_EQ(first.lines[0].tax_basis, "TAX_EXCLUSIVE");
  EXPECT_EQ(first.lines[0].original_unit_price, "9.9");
  EXPECT_EQ(sub_->LinePlans(ctx_, {demand})[demand].awarded, "10");

  // A live award blocks a second one, even for the lowest bidder, and blocks closing too. It has
  // to be revoked before either can happen.
  EXPECT_KIND(sub_->AwardTo(ctx_, id, a, "best", "Ann"), ErrAlreadyAwarded);
  // Time moves between the steps so that the awards do not share a moment; the detail check at the
  // end expects them in the order they were made.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_KIND(sub_->Close(ctx_, id, "stop", "Ann"), ErrAlreadyAwarded);
  sub_->Revoke(ctx_, id, "mistake", "Ann");
  EXPECT_KIND(sub_->Revoke(ctx_, id, "again", "Ann"), ErrNotAwarded);
  // No award is live here, yet the blank reason is what gets reported, so the reason is checked
  // before the state.
  EXPECT_KIND(sub_->Revoke(ctx_, id, " ", "Ann"), ErrReasonRequired);
  EXPECT_EQ(sub_->LinePlans(ctx_, {demand})[demand].awarded, "0");

  // A declined line is recorded without prices.
  clock_.Advance(std::chrono::seconds(1));
  Award declined = sub_->AwardTo(ctx_, id, b, "only one", "Ann");
  EXPECT_EQ(declined.lines[1].status, "DECLINED");
  EXPECT_FALSE(declined.lines[1].unit_price);
  EXPECT_FALSE(declined.lines[1].line_total);
  // The basis is empty here, although an offer line without one reads as TAX_EXCLUSIVE: a declined
  // line has no price for a basis to describe.
  EXPECT_EQ(declined.lines[1].tax_basis, "");
  sub_->Revoke(ctx_, id, "no", "Ann");
  clock_.Advance(std::chrono::seconds(1));

  sub_->Withdraw(ctx_, id, "name:Sup B", "gone", "Ann");
  // The same reply could be awarded a few steps earlier; the withdrawal alone now rules it out.
  EXPECT_KIND(sub_->AwardTo(ctx_, id, b, "x", "Ann"), ErrBidderWithdrawn);
  Award again = sub_->AwardTo(ctx_, id, a, "lowest", "Ann");
  // A and C both stand at 999, and A's document number comes first.
  EXPECT_TRUE(again.lowest_comparable);

  // The live award and the revoked ones are reported apart, so revoking moves an award to the
  // other list and does not lose it.
  Detail d = sub_->Get(ctx_, id);
  EXPECT_EQ(d.summary.status, "AWARDED");
  EXPECT_EQ(d.summary.awarded_to, "Sup A");
  ASSERT_TRUE(d.award);
  EXPECT_EQ(d.award->id, again.id);
  ASSERT_EQ(d.revoked_awards.size(), 2u);
  EXPECT_EQ(d.revoked_awards[0].id, first.id);
  EXPECT_EQ(d.revoked_awards[0].revoke_reason, "mistake");
  EXPECT_EQ(d.revoked_awards[1].id, declined.id);
  // Awards, their lines and sources stay as recorded.
  EXPECT_THROW(DbPool().WithConn(ctx_, [&](database::Conn& conn) {
    // This goes straight to the database, past the store, so the refusal has to come from the
    // database itself.
    conn.Exec("DELETE FROM sub.award_sources WHERE award_id = $1::uuid", first.id);
  }), core::Error);
}

// A bidder's latest reply is judged over all rounds, not within one. The test then checks that
// closing stops an award, and how an alternative's price is taken over.
TEST_F(AwardTest, LatestAcrossRoundsClosedAndAlternatives) {
  core::Uuid id = Tendered();
  auto r1 = Issue(id, {0, 1});
  core::Uuid old_a = Reply(id, r1[0].document_id, "10", "72");
  // Editing changes the package revision, and the second round has to be issued with the new one.
  revision_ = EditLines(id);
  auto r2 = Issue(id, {0});
  core::Uuid new_a = Reply(id, r2[0].document_id, "10", "70");
  auto rounds = sub_->Comparison(ctx_, id);
  // Each round keeps its own comparison, so A appears in both, but only the reply in round 2
  // counts as the latest and can be awarded.
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_FALSE(rounds[0].bidders[0].offer->latest_for_bidder);
  EXPECT_TRUE(rounds[1].bidders[0].offer->latest_for_bidder);
  EXPECT_EQ(rounds[0].lowest_comparable, "tax:12345678");  // still compared in its round
  EXPECT_EQ(rounds[1].lines[0].name, "Membrane (rev)");
  EXPECT_KIND(sub_->AwardTo(ctx_, id, old_a, "x", "Ann"), ErrNotLatestReply);

  sub_->Close(ctx_, id, "hold", "Ann");
  // Even the latest reply cannot be awarded while the subcontract is closed, hence the reopening
  // before the award below.
  EXPECT_KIND(sub_->AwardTo(ctx_, id, new_a, "x", "Ann"), ErrClosed);
  sub_->Reopen(ctx_, id, "back", "Ann");

  // A reply with an alternative on the first line (stored directly: the
  // manual entry offers none).
  rfq::Package p = store_->GetPackage(ctx_, id);
  core::Uuid alt = core::Uuid::New();
  // The figures fit together: 20 x 10 = 200 and 24 x 12.5 = 300 make the net total of 500, and 25
  // of tax makes 525. The original prices contain 5% tax: 21 for 20 and 25.2 for 24. The
  // alternative is 18.5 x 10 = 185 and is not part of the totals.
  std::string content = R"({"documentNo":"Q-9","priceBasis":"TAX_INCLUSIVE","totals":{)"
                        R"("netTotal":"500","taxAmount":"25","grossTotal":"525"},"lines":[)"
                        R"({"rfqLineId":")" + p.input.nodes[0].id.String() +
                        R"(","status":"QUOTED","taxBasis":"TAX_INCLUSIVE",)"
                        R"("originalUnitPrice":"21","normalizedNetUnitPrice":"20.0000",)"
                        R"("lineTotal":"200","alternative":{"name":"Alt",)"
                        R"("normalizedNetUnitPrice":"18.5000","lineTotal":"185"}},)"
                        R"({"rfqLineId":")" + p.input.nodes[1].id.String() +
                        R"(","status":"QUOTED","taxBasis":"TAX_INCLUSIVE",)"
                        R"("originalUnitPrice":"25.2","normalizedNetUnitPrice":"24.0000",)"
                        R"("lineTotal":"300"}]})";
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // Received an hour ahead of the clock, after the two manual replies at one and two minutes, so
    // this is A's latest. It answers the second round's document, which is why the award names
    // round 2.
    c.Exec("INSERT INTO rfq.replies (document_id, rfq_document_id, channel, sender_confirmed_by, "
           "content, content_sha256, received_by, received_at) "
           "VALUES ($1::uuid, $2::uuid, 'FILE', 'Ann', $3, '', 'Ann', $4)",
           alt, r2[0].document_id, database::Bytes(content), clock_.Now() + std::chrono::hours(1));
  });
  Award a = sub_->AwardTo(ctx_, id, alt, "alt is fine", "Ann");
  EXPECT_EQ(a.round_no, 2);
  EXPECT_FALSE(a.lowest_comparable);  // an alternative is not comparable
  EXPECT_EQ(a.price_basis, "TAX_INCLUSIVE");
  EXPECT_EQ(a.gross_total, "525");
  EXPECT_EQ(a.channel, "FILE");
  // Where a line has an alternative, its price and total are awarded in place of the line's own
  // 20.0000 and 200.
  EXPECT_EQ(a.lines[0].unit_price, "18.5000");
  EXPECT_EQ(a.lines[0].line_total, "185");
  // The alternative has only a net price, so the line becomes TAX_EXCLUSIVE and that net price
  // also serves as the original. The line's TAX_INCLUSIVE and 21 would not belong to it. The
  // second line has no alternative and keeps its own basis and 25.2.
  EXPECT_EQ(a.lines[0].tax_basis, "TAX_EXCLUSIVE");
  EXPECT_EQ(a.lines[0].original_unit_price, "18.5000");
  EXPECT_EQ(a.lines[1].tax_basis, "TAX_INCLUSIVE");
  EXPECT_EQ(a.lines[1].original_unit_price, "25.2");
}

// Builds one package for each status and names the variable after it. AWARDED is covered by the
// award test above.
TEST_F(AwardTest, ListStatusesAndDetail) {
  core::Uuid planning = Tendered();
  EXPECT_KIND(sub_->Get(ctx_, NewPackage()), ErrNotFound);
  core::Uuid inviting = Tendered();
  Issue(inviting, {0, 1});
  core::Uuid negotiating = Tendered();
  Issue(negotiating, {0, 1});
  Issue(negotiating, {0});
  sub_->AddNote(ctx_, negotiating, 2, "tax:12345678", "5% off", "Ann");
  sub_->Withdraw(ctx_, negotiating, "name:Sup B", "busy", "Ann");
  core::Uuid closed = Tendered();
  // Closing, reopening and closing again leaves two closure records, of which only the second is
  // still open.
  sub_->Close(ctx_, closed, "hold", "Ann");
  sub_->Reopen(ctx_, closed, "back", "Ann");
  sub_->Close(ctx_, closed, "again", "Ann");

  std::unordered_map<core::Uuid, Summary> by_id;
  std::vector<Summary> list = sub_->List(ctx_);
  for (Summary& s : list) by_id[s.package_id] = s;
  // The last one updated comes first.
  ASSERT_GE(list.size(), 4u);
  // The list is ordered by the package's update time, which the SQL of Close and Reopen does not
  // set. This package leads because it was tendered last, at a later clock time.
  EXPECT_EQ(list[0].package_id, closed);
  EXPECT_EQ(by_id[planning].status, "PLANNING");
  // One round means INVITING, and the second round turns the status into NEGOTIATING.
  EXPECT_EQ(by_id[inviting].status, "INVITING");
  EXPECT_EQ(by_id[negotiating].status, "NEGOTIATING");
  EXPECT_EQ(by_id[negotiating].bidders, 2);  // A counted once over both rounds
  EXPECT_EQ(by_id[closed].status, "CLOSED");
  EXPECT_TRUE(by_id[closed].closed);

  Detail d = sub_->Get(ctx_, negotiating);
  EXPECT_EQ(d.summary.rounds, 2);
  ASSERT_EQ(d.rounds.size(), 2u);
  EXPECT_EQ(d.rounds[0].bidders.size(), 2u);
  // The second round went to A alone, so B is missing from it for that reason and not because of
  // the withdrawal.
  EXPECT_EQ(d.rounds[1].bidders.size(), 1u);
  EXPECT_EQ(d.rounds[1].bidders[0].replies, 0);
  EXPECT_EQ(d.notes.size(), 1u);
  EXPECT_EQ(d.withdrawals.size(), 1u);
  EXPECT_FALSE(d.award);
  EXPECT_EQ(sub_->Get(ctx_, closed).closures.size(), 2u);
}

// Bidders are placed by round number, also when the numbers have a gap.
TEST_F(AwardTest, DetailPlacesBiddersByRoundNumber) {
  core::Uuid id = Tendered();
  Issue(id, {0});
  // A round number with a gap, as only a repaired record could have it.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // Round 3 is added before the document is moved to it, since a document without its round
    // makes reading the detail fail. Round 1 stays, now without bidders. Rounds 1 and 3 lie at
    // positions 0 and 1, so a position worked out from the number, 3 - 1 = 2, would be past the
    // end.
    c.Exec("INSERT INTO sub.rounds VALUES ($1::uuid, 3, 0, 'Ann', now())", id);
    c.Exec("UPDATE sub.round_documents SET round_no = 3 WHERE package_id = $1::uuid", id);
  });
  Detail d = sub_->Get(ctx_, id);
  ASSERT_EQ(d.rounds.size(), 2u);
  EXPECT_TRUE(d.rounds[0].bidders.empty());
  EXPECT_EQ(d.rounds[1].round_no, 3);
  EXPECT_EQ(d.rounds[1].bidders.size(), 1u);
}

}  // namespace
}  // namespace subcontract
