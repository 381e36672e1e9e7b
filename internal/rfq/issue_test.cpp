#include <gtest/gtest.h>

#include <thread>

#include "internal/exchange/document.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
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
const std::string kDay1 = "RFQ-20260101-";

struct Answer {
  int status;
  std::string body;
  httpserver::Headers headers;

  json::Value Json() const { return json::Parse(body); }
  std::string Code() const { return Json().Find("error")->Find("code")->Text(); }
  json::Value Data() const { return *Json().Find("data"); }
};

Node Line(std::string item_no, std::string name, std::string quantity = "2.5") {
  Node n = testing::Line(core::Uuid::New(), std::move(name), std::move(quantity));
  n.item_no = std::move(item_no);
  n.item_kind = "SHIPMENT";
  return n;
}

class IssueTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    issued_ = std::make_unique<IssuedStore>(DbPool(), clock_, *store_);
    Register(router_, *store_);
    RegisterIssued(router_, *issued_);
    store_->SaveBuyerProfile(ctx_, Party{"Buyer Co", "01234567", "Bo", "", ""});
  }

  Answer Call(std::string method, std::string target,
              std::optional<std::string> body = std::nullopt) {
    httpserver::Request r(method, target);
    if (body) {
      r.Header().Set("Content-Type", "application/json");
      r.SetBody(*body);
    }
    r.SetContext(httpjson::WithActor(core::Context(), "Ann"));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader()};
  }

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

  Answer IssueRoute(const core::Uuid& pkg, std::string indexes, int64_t revision = 1) {
    return Call("POST", "/api/v1/rfq/packages/" + pkg.String() + "/issue",
                R"({"revision":)" + std::to_string(revision) + R"(,"supplierIndexes":)" +
                    indexes + "}");
  }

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
  httpserver::Router router_;
};

TEST_F(IssueTest, TwoSuppliersNumberedHashedAndDownloadable) {
  core::Uuid pkg = NewPackage(Draft());
  store_->AddAttachment(ctx_, pkg, "spec.pdf", "application/pdf", "%PDF-1 bytes");

  Answer a = IssueRoute(pkg, "[0,1]");
  ASSERT_EQ(a.status, 201) << a.body;
  json::Value data = a.Data();
  const auto& docs = data.Items();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Find("documentNo")->Text(), kDay1 + "001");
  EXPECT_EQ(docs[1].Find("documentNo")->Text(), kDay1 + "002");
  EXPECT_EQ(docs[1].Find("supplierName")->Text(), "Sup B");
  EXPECT_EQ(docs[0].Find("issuedBy")->Text(), "Ann");
  EXPECT_EQ(docs[0].Find("issuedAt")->Text(), docs[1].Find("issuedAt")->Text());
  EXPECT_TRUE(docs[0].Find("exportedAt")->IsNull());
  EXPECT_EQ(docs[0].Find("replyCount")->Text(), "0");

  for (const auto& d : docs) {
    std::string id = d.Find("documentId")->Text();
    std::string content = StoredContent(id);
    EXPECT_EQ(crypto::Sha256Hex(content), d.Find("sha256")->Text());
    auto parsed = exchange::ParseRFQ(content);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.view->document_id, id);
    EXPECT_EQ(parsed.view->supplier.name, d.Find("supplierName")->Text());
    ASSERT_EQ(parsed.view->attachments.size(), 1u);

    Answer j = Call("GET", "/api/v1/rfq/issued/" + id + "/export.json");
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(j.body, content);
    EXPECT_EQ(j.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(j.headers.Get("Content-Disposition"),
              "attachment; filename=\"" + d.Find("documentNo")->Text() + ".json\"");

    Answer c = Call("GET", "/api/v1/rfq/issued/" + id + "/export.csv");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(c.headers.Get("Content-Disposition"),
              "attachment; filename=\"" + d.Find("documentNo")->Text() + ".csv\"");
    EXPECT_TRUE(c.body.starts_with("\xEF\xBB\xBF詢價單號," + d.Find("documentNo")->Text()));
    EXPECT_NE(c.body.find("\n附件,spec.pdf,"), std::string::npos);

    Answer att = Call("GET", "/api/v1/rfq/issued/" + id + "/attachments/0");
    EXPECT_EQ(att.status, 200);
    EXPECT_EQ(att.body, "%PDF-1 bytes");
    EXPECT_EQ(att.headers.Get("Content-Type"), "application/pdf");
    EXPECT_EQ(att.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''spec.pdf");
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
      R"({"data":{"attachments":[{"mediaType":"application/pdf","name":"spec.pdf"}],"buyer":)"))
      << view.body;

  // The first export is kept.
  clock_.Advance(std::chrono::hours(1));
  Call("GET", "/api/v1/rfq/issued/" + first + "/export.json");
  Answer list = Call("GET", "/api/v1/rfq/packages/" + pkg.String() + "/issued");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Data().Items().size(), 2u);
  EXPECT_EQ(list.Data().Items()[0].Find("exportedAt")->Text(),
            docs[0].Find("issuedAt")->Text());

  // Numbering goes on within the day, across packages, and restarts the next day.
  core::Uuid other = NewPackage(Draft("Other"));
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
  Answer next = IssueRoute(other, "[0]");
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(next.Data().Items()[0].Find("documentNo")->Text(), "RFQ-20260102-001");

  // Stored documents never change.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    EXPECT_THROW(c.Exec("UPDATE rfq.issued_documents SET content = '\\x7b7d'::bytea "
                        "WHERE document_id = $1::uuid",
                        first),
                 core::Error);
    EXPECT_THROW(c.Exec("DELETE FROM rfq.issued_documents WHERE document_id = $1::uuid", first),
                 core::Error);
  });
  EXPECT_EQ(crypto::Sha256Hex(StoredContent(first)), docs[0].Find("sha256")->Text());
}

TEST_F(IssueTest, EmptyPackageListsDraftProblems) {
  store_->SaveBuyerProfile(ctx_, Party{});
  PackageInput in;
  in.title = "Empty";
  in.suppliers = {Party{"Sup A", "", "", "", ""}};
  core::Uuid pkg = NewPackage(in);
  Answer a = IssueRoute(pkg, "[0]");
  EXPECT_EQ(a.status, 422);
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

TEST_F(IssueTest, RefusalsIssueNothing) {
  PackageInput bad_tax = Draft();
  bad_tax.suppliers.push_back(Party{"Sup C", "123", "", "", ""});
  core::Uuid pkg = NewPackage(bad_tax);
  struct Case {
    std::string pkg, indexes;
    int64_t revision;
    int status;
    std::string code;
  };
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
  EXPECT_EQ(Call("POST", "/api/v1/rfq/packages/" + pkg.String() + "/issue",
                 R"({"revision":1,"supplierIndexes":[0.5]})")
                .status,
            400);
  EXPECT_EQ(CountIssued(pkg), 0);
}

TEST_F(IssueTest, SubcontractIssuesOnlyWithHook) {
  core::Uuid pkg = NewPackage(Draft());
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
                                   EXPECT_EQ(docs.size(), 2u);
                                   throw core::Error(ErrAwarded);
                                 }),
              ErrAwarded);
  EXPECT_EQ(CountIssued(pkg), 0);

  std::vector<std::string> seen;
  auto docs = issued_->IssueWith(
      ctx_, pkg, 1, {1}, "Ann",
      [&](const core::Context&, database::Tx& tx, const std::vector<IssuedDocument>& issued) {
        // The hook sees the rows it is told about.
        for (const auto& d : issued) {
          seen.push_back(tx.QueryOne("SELECT supplier_name FROM rfq.issued_documents "
                                     "WHERE document_id = $1::uuid",
                                     d.document_id)
                             .Text(0));
        }
      });
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"Sup B"});
}

TEST_F(IssueTest, PccesCodeAddsRequestFormLast) {
  PackageInput in = Draft();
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
    EXPECT_EQ(atts[1].Find("name")->Text(), d.Find("documentNo")->Text() + "_pcces_request.xml");
    Answer xml = Call("GET", "/api/v1/rfq/issued/" + id + "/attachments/1");
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.headers.Get("Content-Type"), "application/xml");
    EXPECT_NE(xml.body.find(d.Find("documentNo")->Text()), std::string::npos);
  }
}

// Two issues of different packages at once must not draw the same number.
TEST_F(IssueTest, ConcurrentIssuesNumberDistinctly) {
  clock_.Set(kNoon + std::chrono::hours(24 * 40));
  constexpr int kPackages = 6;
  std::vector<core::Uuid> pkgs;
  for (int i = 0; i < kPackages; ++i) pkgs.push_back(NewPackage(Draft("P" + std::to_string(i))));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kPackages);
  for (int i = 0; i < kPackages; ++i) {
    threads.emplace_back([&, i] {
      try {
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
    for (const auto& row : c.Exec("SELECT document_no FROM rfq.issued_documents "
                                  "WHERE document_no LIKE 'RFQ-20260210-%' ORDER BY 1")) {
      out.push_back(row.Text(0));
    }
    return out;
  });
  ASSERT_EQ(numbers.size(), 2u * kPackages);
  EXPECT_EQ(numbers.front(), "RFQ-20260210-001");
  EXPECT_EQ(numbers.back(), "RFQ-20260210-012");
}

}  // namespace
}  // namespace rfq
