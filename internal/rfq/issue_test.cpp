/*
 * Tests issuing, exporting and following up RFQ documents against a migrated test database, mostly
 * through the router, so that routes, stores and schema are checked together. A fake clock drives
 * document numbers, timestamps and due dates, so a test moves time instead of waiting. The usual
 * path is to save a draft package, issue it to suppliers by index, then read the result back both
 * over HTTP and with plain SQL. Where no route creates the needed state here, such as subcontract
 * rounds or replies, rows are inserted directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/exchange/document.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/document.h"
#include "internal/rfq/issue_routes.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::FakeBindings;

// Noon UTC, so the server-local date is 2026-01-01 in every zone within
// eleven hours of UTC.
const core::Time kNoon = testing::T0() + std::chrono::hours(12);
// A document number is this prefix plus a three-digit counter that restarts each day, so the first
// one on this date is RFQ-20260101-001.
const std::string kDay1 = "RFQ-20260101-";

// The reply of one in-process request. The body is parsed on first use and cached, so a CSV or PDF
// body is never parsed unless a test asks for JSON. References from Json and Data point into this
// object; copy the value if it must outlive the Answer.
struct Answer {
  int status;
  std::string body;
  httpserver::Headers headers;

  const json::Value& Json() const {
    if (!parsed) parsed = json::Parse(body);
    return *parsed;
  }
  // Usable on an error reply only, because the results of Find are dereferenced without a check.
  std::string Code() const { return Json().Find("error")->Find("code")->Text(); }
  const json::Value& Data() const { return *Json().Find("data"); }

  mutable std::optional<json::Value> parsed;
};

// Draws a new node id on each call, so two trees built from the same arguments still differ.
Node Line(std::string item_no, std::string name, std::string quantity = "2.5") {
  Node n = testing::Line(core::Uuid::New(), std::move(name), std::move(quantity));
  n.item_no = std::move(item_no);
  n.item_kind = "SHIPMENT";
  return n;
}

// Gives each test both stores, the routes and a saved buyer profile. The helpers either go through
// the router as a client would or read the tables directly, which lets a test compare what was
// answered with what was stored.
class IssueTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp ends only that function. Without this check the code below would go
    // on to use a pool that may not be there.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    issued_ = std::make_unique<IssuedStore>(DbPool(), clock_, *store_);
    Register(router_, *store_);
    RegisterIssued(router_, *issued_);
    // Issuing needs a buyer profile; without one it fails with BUYER_PROFILE_MISSING, as
    // EmptyPackageListsDraftProblems shows.
    store_->SaveBuyerProfile(ctx_, Party{"Buyer Co", "01234567", "Bo", "", ""});
  }

  // Runs the router synchronously on the calling thread, with no socket. The content type is set
  // only when there is a body.
  Answer Call(std::string method, std::string target,
              std::optional<std::string> body = std::nullopt) {
    httpserver::Request r(method, target);
    if (body) {
      r.Header().Set("Content-Type", "application/json");
      r.SetBody(*body);
    }
    // The actor comes from the request context and not from the body, which is why "Ann" appears
    // as issuedBy and recordedBy in the answers.
    r.SetContext(httpjson::WithActor(core::Context(), "Ann"));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader()};
  }

  // A draft complete enough to issue: one line inside a group, one at the top level, and two
  // suppliers, the second with nothing but a name. The reply date stays a week after kNoon even
  // when a test moves the clock past it, and issuing still succeeds then.
  PackageInput Draft(std::string title = "Pkg") {
    PackageInput in;
    in.title = std::move(title);
    in.project_name = "Tower";
    in.reply_due_at = kNoon + std::chrono::hours(24 * 7);
    in.requested_valid_days = 30;
    in.nodes = {testing::Group(core::Uuid::New(), "Pipes", {Line("1.1", "Pipe")}),
                Line("2", "Valve", "3")};
    in.suppliers = {Party{"Sup A", "12345678", "Al", "", ""}, Party{"Sup B", "", "", "", ""}};
    return in;
  }

  core::Uuid NewPackage(const PackageInput& in) {
    return store_->CreatePackage(ctx_, in, core::Uuid());
  }

  // The indexes are raw JSON text, so a test can send an empty, negative or out-of-range list.
  // Revision 1 is that of a newly created package.
  Answer IssueRoute(const core::Uuid& pkg, std::string indexes, int64_t revision = 1) {
    return Call("POST", "/api/v1/rfq/packages/" + pkg.String() + "/issue",
                R"({"revision":)" + std::to_string(revision) + R"(,"supplierIndexes":)" +
                    indexes + "}");
  }

  // Reads the column itself and not a route, so that a fault in the export path can't hide a
  // difference in the stored bytes.
  std::string StoredContent(const std::string& id) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      auto b = c.QueryOne("SELECT content FROM rfq.issued_documents WHERE document_id = $1::uuid",
                          id)
                   .Bytes(0);
      return std::string(b.begin(), b.end());
    });
  }

  int64_t CountIssued(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM rfq.issued_documents WHERE package_id = $1::uuid",
                        pkg)
          .Int64(0);
    });
  }

  core::Context ctx_;
  core::FakeClock clock_{kNoon};
  FakeBindings bindings_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<IssuedStore> issued_;
  // Declared after the stores and therefore destroyed before them, which keeps the rule that the
  // store outlives the router. In the same way issued_ goes before the store_ it was built on.
  httpserver::Router router_;
};

// Follows one issue from the answer through the stored bytes, the exports and the attachments,
// then checks export times, numbering across packages and days, and that stored rows can't be
// altered.
TEST_F(IssueTest, TwoSuppliersNumberedHashedAndDownloadable) {
  core::Uuid pkg = NewPackage(Draft());
  // Adding an attachment doesn't raise the package revision, so the issue below still passes with
  // revision 1.
  store_->AddAttachment(ctx_, pkg, "drawings.pdf", "application/pdf", "%PDF-1 bytes");

  Answer a = IssueRoute(pkg, "[0,1]");
  ASSERT_EQ(a.status, 201) << a.body;
  // The docs reference points into this copy, which therefore has to live as long as the test uses
  // docs.
  json::Value data = a.Data();
  const auto& docs = data.Items();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Find("documentNo")->Text(), kDay1 + "001");
  EXPECT_EQ(docs[1].Find("documentNo")->Text(), kDay1 + "002");
  EXPECT_EQ(docs[1].Find("supplierName")->Text(), "Sup B");
  EXPECT_EQ(docs[0].Find("issuedBy")->Text(), "Ann");
  // One issue stamps all its documents with a single time.
  EXPECT_EQ(docs[0].Find("issuedAt")->Text(), docs[1].Find("issuedAt")->Text());
  EXPECT_TRUE(docs[0].Find("exportedAt")->IsNull());
  EXPECT_EQ(docs[0].Find("replyCount")->Text(), "0");

  // The expected document is built from the package as read back. A second Draft() would carry
  // other node ids and could not match.
  const Package stored = store_->GetPackage(ctx_, pkg);
  for (size_t i = 0; i < docs.size(); ++i) {
    const json::Value& d = docs[i];
    std::string id = d.Find("documentId")->Text();
    std::string content = StoredContent(id);
    EXPECT_EQ(crypto::Sha256Hex(content), d.Find("sha256")->Text());
    // The bytes of the document written whole for the same parts.
    DocumentParts parts{core::Uuid::Parse(id),
                        d.Find("documentNo")->Text(),
                        core::ParseRFC3339(d.Find("issuedAt")->Text()).instant,
                        store_->BuyerProfile(ctx_),
                        stored.input.suppliers[i],
                        {{"drawings.pdf", "application/pdf",
                          crypto::Base64Encode(crypto::Base64::kStd, "%PDF-1 bytes")}}};
    // Compares bytes and not parsed values, so member order and number formatting count too. The
    // writer has to give the same output for the same parts, or the stored hash could not be
    // reproduced.
    EXPECT_EQ(content, WriteRFQDocument(stored.input, parts));
    auto parsed = exchange::ParseRFQ(content);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.view->document_id, id);
    EXPECT_EQ(parsed.view->supplier.name, d.Find("supplierName")->Text());
    ASSERT_EQ(parsed.view->attachments.size(), 1u);

    Answer j = Call("GET", "/api/v1/rfq/issued/" + id + "/export.json");
    EXPECT_EQ(j.status, 200);
    // The export is the stored content unchanged, so a recipient can check the file against the
    // sha256 in the listing.
    EXPECT_EQ(j.body, content);
    EXPECT_EQ(j.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(j.headers.Get("Content-Disposition"),
              "attachment; filename=\"" + d.Find("documentNo")->Text() + ".json\"");

    Answer c = Call("GET", "/api/v1/rfq/issued/" + id + "/export.csv");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(c.headers.Get("Content-Disposition"),
              "attachment; filename=\"" + d.Find("documentNo")->Text() + ".csv\"");
    // The three leading bytes are the UTF-8 byte order mark, which spreadsheet programs use to
    // recognise the encoding.
    EXPECT_TRUE(c.body.starts_with("\xEF\xBB\xBF詢價單號," + d.Find("documentNo")->Text()));
    // The leading newline ties the match to the start of a row.
    EXPECT_NE(c.body.find("\n附件,drawings.pdf,"), std::string::npos);

    Answer att = Call("GET", "/api/v1/rfq/issued/" + id + "/attachments/0");
    EXPECT_EQ(att.status, 200);
    EXPECT_EQ(att.body, "%PDF-1 bytes");
    EXPECT_EQ(att.headers.Get("Content-Type"), "application/pdf");
    // Attachments use the extended filename form, unlike the two exports above, whose names are
    // built from the document number.
    EXPECT_EQ(att.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''drawings.pdf");
    // The only attachment has index 0. "1" and "-1" parse and are refused by the store, while "x"
    // and the twenty-digit number, which exceeds 64 bits, already fail in the route; all four must
    // look the same to the client.
    for (std::string bad : {"1", "-1", "x", "99999999999999999999"}) {
      Answer miss = Call("GET", "/api/v1/rfq/issued/" + id + "/attachments/" + bad);
      EXPECT_EQ(miss.status, 404) << bad;
      EXPECT_EQ(miss.Code(), "NOT_FOUND") << bad;
    }
  }

  // The document view: members by name, attachment contents left out.
  std::string first = docs[0].Find("documentId")->Text();
  Answer view = Call("GET", "/api/v1/rfq/issued/" + first);
  ASSERT_EQ(view.status, 200);
  EXPECT_TRUE(view.body.starts_with(
      R"({"data":{"attachments":[{"mediaType":"application/pdf","name":"drawings.pdf"}],"buyer":)"))
      << view.body;

  // The first export is kept.
  clock_.Advance(std::chrono::hours(1));
  Call("GET", "/api/v1/rfq/issued/" + first + "/export.json");
  Answer list = Call("GET", "/api/v1/rfq/packages/" + pkg.String() + "/issued");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Data().Items().size(), 2u);
  // The loop exported this document while the clock still stood at the issue time. If the export
  // an hour later had replaced it, exportedAt would now be 13:00 and not noon.
  EXPECT_EQ(list.Data().Items()[0].Find("exportedAt")->Text(),
            docs[0].Find("issuedAt")->Text());

  // Numbering goes on within the day, across packages, and restarts the next day.
  core::Uuid other = NewPackage(Draft("Other"));
  // Naming a supplier twice isn't collapsed: index 1 gives two documents with two numbers, both
  // for Sup B.
  Answer again = IssueRoute(other, "[1,1]");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.Data().Items()[0].Find("documentNo")->Text(), kDay1 + "003");
  EXPECT_EQ(again.Data().Items()[1].Find("documentNo")->Text(), kDay1 + "004");
  EXPECT_EQ(again.Data().Items()[1].Find("supplierName")->Text(), "Sup B");
  // The CSV is no export.
  Call("GET", "/api/v1/rfq/issued/" + again.Data().Items()[0].Find("documentId")->Text() +
                  "/export.csv");
  Answer other_list = Call("GET", "/api/v1/rfq/packages/" + other.String() + "/issued");
  EXPECT_TRUE(other_list.Data().Items()[0].Find("exportedAt")->IsNull());
  clock_.Advance(std::chrono::hours(24));
  // The clock now reads 13:00 on 2 January, so the counter starts again at 001. Revision 1 is
  // still accepted, which shows that the earlier issue of this package didn't raise it.
  Answer next = IssueRoute(other, "[0]");
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(next.Data().Items()[0].Find("documentNo")->Text(), "RFQ-20260102-001");

  // Stored documents never change.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // Both statements go past the store, so the refusal has to come from the database itself.
    EXPECT_THROW(c.Exec("UPDATE rfq.issued_documents SET content = '\\x7b7d'::bytea "
                        "WHERE document_id = $1::uuid",
                        first),
                 core::Error);
    EXPECT_THROW(c.Exec("DELETE FROM rfq.issued_documents WHERE document_id = $1::uuid", first),
                 core::Error);
  });
  EXPECT_EQ(crypto::Sha256Hex(StoredContent(first)), docs[0].Find("sha256")->Text());
}

// Groups nested `levels - 1` deep around one line.
Node Nested(size_t levels) {
  Node n = Line("1", "Deep line");
  // Counting starts at 1 because the line is itself a level: Nested(3) is a line inside two
  // groups, and Nested(1) is the bare line.
  for (size_t i = 1; i < levels; ++i) n = testing::Group(core::Uuid::New(), "G", {n});
  return n;
}

// The same shape as Nested but as request text, built from the inside out, for sending trees of a
// given depth through the package routes.
std::string NestedJson(size_t levels) {
  std::string line = R"({"nodeType":"LINE","id":")" + core::Uuid::New().String() +
                     R"(","name":"L","unit":"m","quantity":"1","itemKind":"SHIPMENT"})";
  for (size_t i = 1; i < levels; ++i) {
    line = R"({"nodeType":"GROUP","id":")" + core::Uuid::New().String() +
           R"(","name":"G","children":[)" + line + "]}";
  }
  return line;
}

// Ties the depth limit for saving to what the exchange parser can read. If saving took a deeper
// tree than the parser does, a package could be saved and then produce a document that nobody can
// open.
TEST_F(IssueTest, EveryTreeASaveAcceptsIssues) {
  PackageInput in = Draft();
  in.nodes = {Nested(kMaxNodeLevels)};
  core::Uuid pkg = NewPackage(in);
  Answer a = IssueRoute(pkg, "[0]");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string content = StoredContent(a.Data().Items()[0].Find("documentId")->Text());
  EXPECT_NO_THROW(exchange::ParseRFQ(content));

  // The first depth past the limit and a fixed deeper one must both be refused by validation, on
  // create as well as on update.
  for (size_t levels : {kMaxNodeLevels + 1, size_t{70}}) {
    SCOPED_TRACE(levels);
    Answer created = Call("POST", "/api/v1/rfq/packages",
                          R"({"title":"Deep","nodes":[)" + NestedJson(levels) + "]}");
    EXPECT_EQ(created.status, 422) << created.body;
    EXPECT_EQ(created.Code(), "VALIDATION_ERROR");
    Answer saved = Call("PUT", "/api/v1/rfq/packages/" + pkg.String(),
                        R"({"revision":1,"package":{"title":"Deep","nodes":[)" + NestedJson(levels) + "]}}");
    EXPECT_EQ(saved.status, 422) << saved.body;
  }
}

// An answer to a write must show times at the precision the database keeps, or a client would see
// a different value on its next read.
TEST_F(IssueTest, TimesAnsweredAsStored) {
  clock_.Set(kNoon + std::chrono::nanoseconds(210513808));
  core::Uuid pkg = NewPackage(Draft());
  Answer issued = IssueRoute(pkg, "[0]");
  ASSERT_EQ(issued.status, 201) << issued.body;
  const json::Value& doc = issued.Data().Items()[0];
  Answer list = Call("GET", "/api/v1/rfq/packages/" + pkg.String() + "/issued");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(doc.Find("issuedAt")->Text(), list.Data().Items()[0].Find("issuedAt")->Text());
  // PostgreSQL timestamps hold microseconds. 210513808 ns becomes 210513 µs, cut off and not
  // rounded, since rounding would give 210514.
  EXPECT_EQ(core::ParseRFC3339(doc.Find("issuedAt")->Text()).instant,
            kNoon + std::chrono::microseconds(210513));

  std::string base = "/api/v1/rfq/issued/" + doc.Find("documentId")->Text() + "/contacts";
  Answer added = Call("POST", base,
                      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)"
                      R"("occurredAt":"2026-01-01T09:00:00.123456789Z"})");
  ASSERT_EQ(added.status, 201) << added.body;
  Answer events = Call("GET", base);
  const json::Value& listed = events.Data().Items()[0];
  // The occurrence time was sent with nine decimals, and the recording time comes from a clock
  // with nanoseconds set, so both would differ between the two answers if either were returned
  // unshortened.
  for (const char* key : {"occurredAt", "recordedAt"}) {
    EXPECT_EQ(added.Data().Find(key)->Text(), listed.Find(key)->Text()) << key;
  }
}

TEST_F(IssueTest, EmptyPackageListsDraftProblems) {
  // Overwrites the profile saved in SetUp with an empty one, which counts as missing.
  store_->SaveBuyerProfile(ctx_, Party{});
  PackageInput in;
  in.title = "Empty";
  in.suppliers = {Party{"Sup A", "", "", "", ""}};
  // Saving accepts this incomplete draft; its gaps matter only when it is issued.
  core::Uuid pkg = NewPackage(in);
  Answer a = IssueRoute(pkg, "[0]");
  EXPECT_EQ(a.status, 422);
  // The whole body is compared, so this fixes the order of the problems and that all five are
  // reported at once. The supplier is empty because these are faults of the draft and not of one
  // supplier's document.
  EXPECT_EQ(a.body,
            R"({"error":{"code":"DOCUMENT_INVALID","details":{"supplier":"","fields":[)"
            R"({"path":"/buyer","code":"BUYER_PROFILE_MISSING","message":"BUYER_PROFILE_MISSING"},)"
            R"({"path":"/project/name","code":"PROJECT_NAME_MISSING","message":"PROJECT_NAME_MISSING"},)"
            R"({"path":"/replyDueAt","code":"REPLY_DUE_MISSING","message":"REPLY_DUE_MISSING"},)"
            R"({"path":"/requestedValidDays","code":"VALID_DAYS_MISSING","message":"VALID_DAYS_MISSING"},)"
            R"({"path":"/nodes","code":"NO_LINES","message":"NO_LINES"}]},"status":422}})"
            "\n");
  EXPECT_EQ(CountIssued(pkg), 0);
}

// Each refusal must keep its own status and code and must leave no document behind, even when part
// of the request was fine.
TEST_F(IssueTest, RefusalsIssueNothing) {
  PackageInput bad_tax = Draft();
  // Becomes the supplier at index 2. The short tax id passes when the package is saved and fails
  // only when a document is made for it.
  bad_tax.suppliers.push_back(Party{"Sup C", "123", "", "", ""});
  core::Uuid pkg = NewPackage(bad_tax);
  struct Case {
    std::string pkg, indexes;
    int64_t revision;
    int status;
    std::string code;
  };
  // With three suppliers, 5 and -1 are out of range. In the last case supplier 0 is fine and
  // supplier 2 is not, so the whole issue must fail and not just half of it.
  const Case cases[] = {
      {pkg.String(), "[]", 1, 422, "VALIDATION_ERROR"},
      {pkg.String(), "[0,5]", 1, 422, "VALIDATION_ERROR"},
      {pkg.String(), "[-1]", 1, 422, "VALIDATION_ERROR"},
      {pkg.String(), "[0]", 2, 409, "STALE_REVISION"},
      {core::Uuid::New().String(), "[0]", 1, 404, "NOT_FOUND"},
      {pkg.String(), "[0,2]", 1, 422, "DOCUMENT_INVALID"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/api/v1/rfq/packages/" + c.pkg + "/issue",
                    R"({"revision":)" + std::to_string(c.revision) +
                        R"(,"supplierIndexes":)" + c.indexes + "}");
    EXPECT_EQ(a.status, c.status) << c.indexes << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.indexes;
  }
  // The schema names the supplier whose document failed.
  Answer a = IssueRoute(pkg, "[2]");
  auto details = *a.Json().Find("error")->Find("details");
  EXPECT_EQ(details.Find("supplier")->Text(), "Sup C");
  ASSERT_EQ(details.Find("fields")->Items().size(), 1u);
  EXPECT_EQ(details.Find("fields")->Items()[0].Find("path")->Text(), "/supplier/taxId");
  // A fraction is no integer, so it fails while the body is read and answers 400; the integer
  // lists above are well formed and fail later with 422.
  EXPECT_EQ(Call("POST", "/api/v1/rfq/packages/" + pkg.String() + "/issue",
                 R"({"revision":1,"supplierIndexes":[0.5]})")
                .status,
            400);
  EXPECT_EQ(CountIssued(pkg), 0);
}

TEST_F(IssueTest, SubcontractIssuesOnlyWithHook) {
  core::Uuid pkg = NewPackage(Draft());
  // This row turns the package into a subcontract, which the plain issue route then refuses.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    c.Exec("INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
           "VALUES ($1::uuid, 'LABOR_ONLY', 'Ann', now())",
           pkg);
  });
  Answer a = IssueRoute(pkg, "[0]");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Code(), "SUBCONTRACT_ISSUE_ONLY");

  // A failing hook leaves nothing behind.
  EXPECT_KIND(issued_->IssueWith(ctx_, pkg, 1, {0, 1}, "Ann",
                                 [](const core::Context&, database::Tx& tx,
                                    const std::vector<IssuedDocument>& docs) {
                                   // The hook is called once both documents have been made, and
                                   // its exception reaches the caller with its kind intact.
                                   EXPECT_EQ(docs.size(), 2u);
                                   throw core::Error(ErrAwarded);
                                 }),
              ErrAwarded);
  // Zero here shows that the hook runs in the issuing transaction: its exception rolled back both
  // documents.
  EXPECT_EQ(CountIssued(pkg), 0);

  std::vector<std::string> seen;
  auto docs = issued_->IssueWith(
      ctx_, pkg, 1, {1}, "Ann",
      [&](const core::Context&, database::Tx& tx, const std::vector<IssuedDocument>& issued) {
        // The hook sees the rows it is told about.
        for (const auto& d : issued) {
          // Has to read through the tx it was handed. Another connection would not see the rows,
          // since they aren't committed yet.
          seen.push_back(tx.QueryOne("SELECT supplier_name FROM rfq.issued_documents "
                                     "WHERE document_id = $1::uuid",
                                     d.document_id)
                             .Text(0));
        }
      });
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"Sup B"});
}

// A line with a PCCES resource code adds a generated XML request form to each document, after the
// attachments that users uploaded.
TEST_F(IssueTest, PccesCodeAddsRequestFormLast) {
  PackageInput in = Draft();
  // nodes[1] is the valve, the line outside the group; one coded line is enough.
  in.nodes[1].pcces_resource_code = "0301010003";
  core::Uuid pkg = NewPackage(in);
  store_->AddAttachment(ctx_, pkg, "a.txt", "text/plain", "hi");
  Answer a = IssueRoute(pkg, "[0,1]");
  ASSERT_EQ(a.status, 201) << a.body;
  json::Value data = a.Data();
  for (const auto& d : data.Items()) {
    std::string id = d.Find("documentId")->Text();
    json::Value doc = json::Parse(StoredContent(id));
    const auto& atts = doc.Find("attachments")->Items();
    ASSERT_EQ(atts.size(), 2u);
    EXPECT_EQ(atts[0].Find("name")->Text(), "a.txt");
    // The name contains the document number, so the form is made for each document and isn't
    // shared between suppliers.
    EXPECT_EQ(atts[1].Find("name")->Text(), d.Find("documentNo")->Text() + "_pcces_request.xml");
    // Generated forms are counted like uploaded files, so this one is served at index 1.
    Answer xml = Call("GET", "/api/v1/rfq/issued/" + id + "/attachments/1");
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.headers.Get("Content-Type"), "application/xml");
    EXPECT_NE(xml.body.find(d.Find("documentNo")->Text()), std::string::npos);
  }
}

// Two issues of different packages at once must not draw the same number.
TEST_F(IssueTest, ConcurrentIssuesNumberDistinctly) {
  // Forty days after 1 January is 10 February, which gives the RFQ-20260210- prefix that the query
  // below selects.
  clock_.Set(kNoon + std::chrono::hours(24 * 40));
  constexpr int kPackages = 6;
  std::vector<core::Uuid> pkgs;
  // The packages are created before any thread starts, so the threads compete only for numbers.
  for (int i = 0; i < kPackages; ++i) pkgs.push_back(NewPackage(Draft("P" + std::to_string(i))));
  std::vector<std::thread> threads;
  // Sized up front with one slot per thread, so the threads write without a lock and no element
  // moves. The slots are read only after the joins.
  std::vector<std::string> failures(kPackages);
  for (int i = 0; i < kPackages; ++i) {
    threads.emplace_back([&, i] {
      try {
        // An exception that left the thread function would end the whole test program, so it is
        // caught and kept as text.
        issued_->Issue(ctx_, pkgs[i], 1, {0, 1}, "Ann");
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto numbers = DbPool().WithConn(ctx_, [&](database::Conn& c) {
    std::vector<std::string> out;
    // Sorting as text gives numeric order here because the counter is padded to three digits.
    for (const auto& row : c.Exec("SELECT document_no FROM rfq.issued_documents "
                                  "WHERE document_no LIKE 'RFQ-20260210-%' ORDER BY 1")) {
      out.push_back(row.Text(0));
    }
    return out;
  });
  // Six packages with two suppliers each make 12 documents, numbered from 001 to 012.
  ASSERT_EQ(numbers.size(), 2u * kPackages);
  EXPECT_EQ(numbers.front(), "RFQ-20260210-001");
  EXPECT_EQ(numbers.back(), "RFQ-20260210-012");
}

// Adds helpers for contact entries on top of the issuing fixture. They call the store directly, so
// setting up many documents and dates stays short, while the behaviour under test still goes
// through the routes.
class ContactTest : public IssueTest {
 protected:
  // Issues the package to its suppliers; the documents' ids in order.
  std::vector<core::Uuid> IssueAll(const PackageInput& in) {
    core::Uuid pkg = NewPackage(in);
    std::vector<int64_t> all;
    // Supplier i of the input gets index i, so for Draft() the ids returned are those of Sup A and
    // Sup B, in that order.
    for (size_t i = 0; i < in.suppliers.size(); ++i) all.push_back(static_cast<int64_t>(i));
    std::vector<core::Uuid> ids;
    for (const auto& d : issued_->Issue(ctx_, pkg, 1, all, "Ann")) ids.push_back(d.document_id);
    return ids;
  }

  void FollowUpOn(const core::Uuid& doc, std::string date) {
    // The last value is update_follow_up; it must be true, because a date sent without it is
    // refused.
    ContactEventInput in{"FOLLOW_UP", "PHONE", "Al", "call", core::ParseRFC3339("2026-01-01T00:00:00Z"),
                         std::move(date), true};
    issued_->AddContactEvent(ctx_, "Ann", doc, in);
  }

  core::Uuid PackageOf(const core::Uuid& doc) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT package_id FROM rfq.issued_documents WHERE document_id = $1::uuid",
                        doc)
          .Uuid(0);
    });
  }

  // Counts the entire table with no filter, so compare it before and after a step and don't expect
  // a fixed number.
  int64_t CountEvents() {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM rfq.contact_events").Int64(0);
    });
  }
};

// Walks one document through three contacts to show which entry sets the follow-up date and which
// counts as the last contact, then sends entries that have to be refused.
TEST_F(ContactTest, LoggedListedAndFollowUpSetOrCleared) {
  std::vector<core::Uuid> docs = IssueAll(Draft());
  std::string base = "/api/v1/rfq/issued/" + docs[0].String() + "/contacts";
  // The spaces around the kind and the name are trimmed before they are checked and stored.
  Answer a = Call("POST", base,
                  R"({"kind":" FOLLOW_UP ","channel":"PHONE","contactName":" Al ","note":"called",)"
                  R"("occurredAt":"2026-01-02T10:00:00+08:00","nextFollowUpOn":"2026-01-05",)"
                  R"("updateFollowUp":true})");
  ASSERT_EQ(a.status, 201) << a.body;
  json::Value e = a.Data();
  std::vector<std::string> keys;
  for (const auto& m : e.Members()) keys.push_back(m.key);
  // Checks the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "documentId", "kind", "channel", "contactName",
                                            "note", "occurredAt", "nextFollowUpOn",
                                            "updateFollowUp", "recordedAt", "recordedBy"}));
  EXPECT_EQ(e.Find("documentId")->Text(), docs[0].String());
  EXPECT_EQ(e.Find("kind")->Text(), "FOLLOW_UP");
  EXPECT_EQ(e.Find("contactName")->Text(), "Al");
  EXPECT_EQ(e.Find("occurredAt")->Text(), "2026-01-02T10:00:00+08:00");
  EXPECT_EQ(e.Find("nextFollowUpOn")->Text(), "2026-01-05");
  EXPECT_EQ(e.Find("recordedBy")->Text(), "Ann");

  // An earlier contact that leaves the date alone.
  ASSERT_EQ(Call("POST", base,
                 R"({"kind":"SENT","channel":"EMAIL","contactName":"Al","note":"sent",)"
                 R"("occurredAt":"2026-01-01T09:00:00Z"})")
                .status,
            201);
  Answer list = Call("GET", "/api/v1/rfq/packages/" + PackageOf(docs[0]).String() + "/issued");
  json::Value first = list.Data().Items()[0];
  EXPECT_EQ(first.Find("nextFollowUpOn")->Text(), "2026-01-05");
  // The SENT entry was posted last but happened on 1 January, before the FOLLOW_UP of 2 January.
  // The last contact goes by occurredAt and not by order of entry.
  EXPECT_EQ(first.Find("lastContactKind")->Text(), "FOLLOW_UP");
  // Sup B has had no contact so far, which shows as null.
  EXPECT_TRUE(list.Data().Items()[1].Find("lastContactKind")->IsNull());

  // updateFollowUp with no date clears it.
  ASSERT_EQ(Call("POST", base,
                 R"({"kind":"NOTE","channel":"OTHER","contactName":"Al","note":"later",)"
                 R"("occurredAt":"2026-01-03T09:00:00Z","nextFollowUpOn":null,"updateFollowUp":true})")
                .status,
            201);
  list = Call("GET", "/api/v1/rfq/packages/" + PackageOf(docs[0]).String() + "/issued");
  EXPECT_TRUE(list.Data().Items()[0].Find("nextFollowUpOn")->IsNull());
  EXPECT_EQ(list.Data().Items()[0].Find("lastContactKind")->Text(), "NOTE");

  Answer events = Call("GET", base);
  ASSERT_EQ(events.status, 200);
  std::vector<std::string> kinds;
  for (const auto& ev : events.Data().Items()) kinds.push_back(ev.Find("kind")->Text());
  // Listed by time of occurrence, so SENT comes first although it was entered second.
  EXPECT_EQ(kinds, (std::vector<std::string>{"SENT", "FOLLOW_UP", "NOTE"}));
  json::Value last = events.Data().Items()[2];
  EXPECT_TRUE(last.Find("updateFollowUp")->Bool());
  EXPECT_TRUE(last.Find("nextFollowUpOn")->IsNull());
  // The SENT entry left updateFollowUp out, and it is listed as false and not as null.
  EXPECT_FALSE(events.Data().Items()[0].Find("updateFollowUp")->Bool());

  // Refused entries write nothing.
  int64_t before = CountEvents();
  const std::string ok_time = R"("occurredAt":"2026-01-01T09:00:00Z")";
  // In turn: a kind in lower case, an unknown channel, a blank name, an empty note, a missing
  // time, the zero time, the zero time written with an offset (23:00 at -01:00 is midnight UTC),
  // and a follow-up date without updateFollowUp, which is refused and not silently ignored.
  const std::string refused[] = {
      R"({"kind":"note","channel":"PHONE","contactName":"Al","note":"x",)" + ok_time + "}",
      R"({"kind":"NOTE","channel":"FAX","contactName":"Al","note":"x",)" + ok_time + "}",
      R"({"kind":"NOTE","channel":"PHONE","contactName":"  ","note":"x",)" + ok_time + "}",
      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"",)" + ok_time + "}",
      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x"})",
      // The zero time means no time.
      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)"
      R"("occurredAt":"0001-01-01T00:00:00Z"})",
      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)"
      R"("occurredAt":"0000-12-31T23:00:00.000-01:00"})",
      R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)" + ok_time +
          R"(,"nextFollowUpOn":"2026-01-05"})",
  };
  for (const auto& body : refused) {
    Answer r = Call("POST", base, body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.Code(), "VALIDATION_ERROR") << body;
  }
  // Dates must be real and written as YYYY-MM-DD: 30 February, a one-digit month, an added time,
  // year zero, month 13 and missing hyphens all fail.
  for (std::string date : {"2026-02-30", "2026-1-05", "2026-01-05T00:00:00Z", "0000-01-01",
                           "2026-13-01", "20260105"}) {
    Answer r = Call("POST", base,
                    R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)" +
                        ok_time + R"(,"updateFollowUp":true,"nextFollowUpOn":")" + date + "\"}");
    EXPECT_EQ(r.status, 422) << date;
  }
  EXPECT_EQ(CountEvents(), before);

  std::string unknown = "/api/v1/rfq/issued/" + core::Uuid::New().String() + "/contacts";
  Answer missing = Call("POST", unknown,
                        R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)" +
                            ok_time + "}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Code(), "NOT_FOUND");
  // Reading the contacts of an unknown document gives an empty list with 200, unlike adding one,
  // which answers 404.
  Answer none = Call("GET", unknown);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"data\":[]}\n");
  EXPECT_EQ(CountEvents(), before);

  // Times of any RFC 3339 year are kept as given.
  Answer old = Call("POST", "/api/v1/rfq/issued/" + docs[1].String() + "/contacts",
                    R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"old",)"
                    R"("occurredAt":"1600-01-01T00:00:00.123456Z"})");
  ASSERT_EQ(old.status, 201) << old.body;
  // Compares instants and not text, so the offset used in the answer doesn't matter, while the
  // microseconds of a date in 1600 do.
  EXPECT_EQ(core::ParseRFC3339(old.Data().Find("occurredAt")->Text()).instant,
            core::ParseRFC3339("1600-01-01T00:00:00.123456Z").instant);
  Answer old_list = Call("GET", "/api/v1/rfq/issued/" + docs[1].String() + "/contacts");
  EXPECT_EQ(old_list.Data().Items()[0].Find("occurredAt")->Text(),
            old.Data().Find("occurredAt")->Text());
}

// A follow-up is due when its date is today or earlier in UTC+8 and the document still awaits an
// answer. The packages below differ in one respect each, so every exclusion is tested separately.
TEST_F(ContactTest, DueFollowUpsInUtcPlus8) {
  // 17:00 UTC on 1 March is already 2 March in UTC+8.
  clock_.Set(core::ParseRFC3339("2026-03-01T17:00:00Z").instant);
  PackageInput alpha = Draft("Alpha");
  PackageInput beta = Draft("Beta");
  auto a = IssueAll(alpha);  // Sup A, Sup B
  auto b = IssueAll(beta);
  FollowUpOn(a[0], "2026-03-01");
  FollowUpOn(a[1], "2026-03-02");
  FollowUpOn(b[0], "2026-03-02");
  FollowUpOn(b[1], "2026-03-03");  // tomorrow in UTC+8

  // Answered, superseded by a newer round, closed or awarded: not due.
  PackageInput replied_pkg = Draft("Replied");
  // Leaves one supplier, so the reply inserted below covers the only document of this package.
  replied_pkg.suppliers.resize(1);
  auto replied = IssueAll(replied_pkg);
  // This date and the later ones on 1 February are long past, so such a document can be missing
  // from the list only because of its state.
  FollowUpOn(replied[0], "2026-02-01");
  auto rounds = IssueAll(Draft("Rounds"));
  FollowUpOn(rounds[0], "2026-02-01");
  FollowUpOn(rounds[1], "2026-02-01");
  auto closed = IssueAll(Draft("Closed"));
  FollowUpOn(closed[0], "2026-02-01");
  auto awarded = IssueAll(Draft("Awarded"));
  FollowUpOn(awarded[0], "2026-02-01");
  core::Uuid rounds_pkg = PackageOf(rounds[0]);
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // The first id is the reply's own, and rfq_document_id is what links it to the issued
    // document.
    c.Exec("INSERT INTO rfq.replies (document_id, rfq_document_id, channel, sender_confirmed_by, "
           "content, content_sha256, received_by, received_at) "
           "VALUES ($1::uuid, $2::uuid, 'FILE', 'Ann', '\\x7b7d', '', 'Ann', now())",
           core::Uuid::New(), replied[0]);
    // Inserted only after IssueAll, because plain issuing is refused once a package is a
    // subcontract.
    c.Exec("INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
           "VALUES ($1::uuid, 'LABOR_ONLY', 'Ann', now())",
           rounds_pkg);
    // Round numbers start at 1 and vector indexes at 0, so Sup A's document goes into round 1 and
    // Sup B's into round 2. Only the newer one stays due.
    for (int round : {1, 2}) {
      c.Exec("INSERT INTO sub.rounds (package_id, round_no, package_revision, opened_by, "
             "opened_at) VALUES ($1::uuid, $2, 0, 'Ann', now())",
             rounds_pkg, round);
      c.Exec("INSERT INTO sub.round_documents (document_id, package_id, round_no, bidder_key, "
             "bidder_name) VALUES ($1::uuid, $2::uuid, $3, 'name:S', 'S')",
             rounds[round - 1], rounds_pkg, round);
    }
  });
  testing::InsertClosure(DbPool(), PackageOf(closed[0]));
  testing::InsertAward(DbPool(), PackageOf(awarded[0]));

  Answer due = Call("GET", "/api/v1/rfq/follow-ups/due");
  ASSERT_EQ(due.status, 200) << due.body;
  std::vector<std::string> got;
  for (const auto& d : due.Data().Items()) {
    got.push_back(d.Find("nextFollowUpOn")->Text() + " " + d.Find("packageTitle")->Text() + " " +
                  d.Find("supplierName")->Text() + " " +
                  (d.Find("subcontract")->Bool() ? "sub" : "plain"));
  }
  // Ordered by date first; on 2 March, Alpha comes before Beta. Beta's Sup B is missing because
  // its date is 3 March.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-02-01 Rounds Sup B sub",
                                           "2026-03-01 Alpha Sup A plain",
                                           "2026-03-02 Alpha Sup B plain",
                                           "2026-03-02 Beta Sup A plain"}));
  json::Value first = due.Data().Items()[0];
  EXPECT_EQ(first.Find("documentId")->Text(), rounds[1].String());
  EXPECT_EQ(first.Find("packageId")->Text(), rounds_pkg.String());

  // One hour earlier it is still 1 March in UTC+8.
  clock_.Set(core::ParseRFC3339("2026-03-01T15:59:59Z").instant);
  // At 15:59:59 UTC it is 23:59:59 on 1 March in UTC+8, the last second of that day. Both entries
  // for 2 March drop out, leaving the Rounds document and Alpha's Sup A.
  EXPECT_EQ(issued_->DueFollowUps(ctx_).size(), 2u);
}

}  // namespace
}  // namespace rfq
