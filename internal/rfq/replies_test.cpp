/*
 * Drives the reply intake of the RFQ store end to end: quotations imported as files, handed over
 * by the gateway or typed in by hand, and the evidence files beside them. Each test first issues
 * an RFQ to one supplier, then sends requests over loopback HTTP to a server running in a second
 * thread. It checks the answer and, where state matters, counts rows through the database pool
 * directly. Gateway imports and a few other cases call the store without HTTP. Quotation files
 * come from the same builder that manual entries use, so they fit the issued document until a test
 * edits their bytes. A fake clock supplies the store's time, which lets tests predict exact
 * timestamps.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/issue_routes.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/reply_routes.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/sniff.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/zero_time.h"

namespace rfq {
namespace {

using testing::FakeBindings;

// Starting time of the fake clock and the base for the other times computed here, such as the
// reply due date seven days later.
const core::Time kNoon = testing::T0() + std::chrono::hours(12);
// Must match the boundary given in the Content-Type header and must not occur inside any part's
// content, or the body would be split in the wrong place.
constexpr std::string_view kBoundary = "b0undary";

// An HTTP answer with helpers for the JSON envelope: results sit under "data", failures under
// "error" with a "code". The helpers parse the body again on each call and expect the member they
// look for, so check the status before using them.
struct Answer {
  int status = 0;
  std::string body;
  httpclient::Response raw;

  json::Value Json() const { return json::Parse(body); }
  std::string Code() const { return Json().Find("error")->Find("code")->Text(); }
  // Returns a copy because the parsed tree is a temporary that dies at the end of the statement.
  json::Value Data() const { return *Json().Find("data"); }
  // Reduces a member of "data" to text so tests can compare strings: a missing member gives
  // "<absent>", JSON null gives "<null>" and booleans give "true" or "false". This keeps a member
  // left out distinct from one that is written as null.
  std::string Str(std::string_view member) const {
    json::Value data = Data();
    const json::Value* v = data.Find(member);
    if (v == nullptr) return "<absent>";
    if (v->IsNull()) return "<null>";
    if (v->IsBool()) return v->Bool() ? "true" : "false";
    return v->Text();
  }
};

struct Part {
  std::string name;
  std::string filename;  // empty: a plain value
  std::string content;
};

// Writes the parts as a multipart/form-data body by hand, which lets tests send forms a normal
// client would not. Names and contents go in unescaped, so they must not contain quotes or the
// boundary where these would break the framing.
std::string Multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
         "\"";
    // The filename attribute is what marks a part as a file; without it the same content is an
    // ordinary form value, which the import refuses.
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  // The closing delimiter carries two extra hyphens after the boundary; they mark the end of the
  // form.
  return b + "--" + std::string(kBoundary) + "--\r\n";
}

// Fixture that runs the real routes and stores on a migrated test database behind a server on a
// loopback port. Tests call IssueOne first, since Entry and QuotationFile read the line ids it
// leaves in lines_.
class RepliesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it has to be checked here
    // before the database pool is used. TearDown then finds server_ null and has nothing to stop.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    issued_ = std::make_unique<IssuedStore>(DbPool(), clock_, *store_);
    Register(router_, *store_);
    RegisterIssued(router_, *issued_);
    RegisterReplies(router_, *store_);
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          // Stands in for a login: every request acts as "Ann", which is why she appears as
          // receiver, confirmer and uploader in the answers.
          r.SetContext(httpjson::WithActor(r.Context(), "Ann"));
          router_(w, r);
        });
    // Port 0 lets the system pick a free port, so the address can be read only after this call.
    server_->Listen("127.0.0.1:0");
    base_ = "http://" + server_->Addr() + "/api/v1/rfq/";
    // Serve occupies its thread until Shutdown, so it runs beside the test body.
    serving_ = std::thread([this] { server_->Serve(); });
    store_->SaveBuyerProfile(ctx_, Party{"Buyer Co", "01234567", "Bo", "", ""});
  }
  void TearDown() override {
    if (server_) {
      // Shutdown has to come before the join, because the serving thread ends only when Serve
      // returns. Without the join, destroying a still joinable std::thread would terminate the
      // process.
      server_->Shutdown();
      serving_.join();
    }
  }

  // Sends one request and waits for the answer. `path` is relative to the API root in base_ and so
  // has no leading slash; the content type is sent only along with a body.
  Answer Do(std::string method, std::string path, std::string body = "",
            std::string content_type = "application/json") {
    httpclient::Request req{std::move(method), base_ + path, {}, std::move(body)};
    if (!req.body.empty()) req.headers.push_back({"Content-Type", content_type});
    httpclient::Response r = client_.Do(ctx_, req);
    return {r.status, r.body, r};
  }
  Answer Upload(std::string path, const std::vector<Part>& parts) {
    return Do("POST", std::move(path), Multipart(parts),
              "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  // Imports a quotation the way a user does, with the sender confirmation as a second form value.
  // The value is sent as given, so a test can pass something other than "true".
  Answer ImportFile(std::string content, std::string confirmed = "true") {
    return Upload("replies/import", {{"file", "q.json", std::move(content)},
                                     {"senderConfirmed", "", std::move(confirmed)}});
  }

  // A package of three lines of quantity 1 issued to one supplier; gives the
  // issued document's id.
  core::Uuid IssueOne() {
    PackageInput in;
    in.title = "Pipes";
    in.project_name = "Tower";
    in.reply_due_at = kNoon + std::chrono::hours(24 * 7);
    in.requested_valid_days = 30;
    // Only the latest issue is remembered: a second call replaces both lines_ and package_. A test
    // that needs two documents must therefore answer the one issued last.
    lines_.clear();
    for (int i = 0; i < 3; ++i) {
      lines_.push_back(core::Uuid::New());
      in.nodes.push_back(testing::Line(lines_.back(), "Pipe", "1"));
      in.nodes.back().item_no = std::to_string(i + 1);
      in.nodes.back().item_kind = "SHIPMENT";
    }
    in.suppliers = {Party{"Sup A", "12345678", "Al", "", ""}};
    package_ = store_->CreatePackage(ctx_, in, core::Uuid());
    // at(0) throws if nothing was issued, which stops the test here instead of letting it go on
    // with an empty id.
    return issued_->Issue(ctx_, package_, 1, {0}, "Ann").at(0).document_id;
  }

  // Reads the issued document's bytes from its row, because BuildManualQuotation works from
  // exactly what was stored.
  std::string RFQContent(const core::Uuid& doc) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      auto b = c.QueryOne("SELECT content FROM rfq.issued_documents WHERE document_id = $1::uuid",
                          doc)
                   .Bytes(0);
      return std::string(b.begin(), b.end());
    });
  }

  // Builds a valid manual entry for the latest issued lines. An empty price makes the line
  // DECLINED, any other text makes it QUOTED: {"10", "20", ""} gives two quoted lines and one
  // declined.
  ManualReplyInput Entry(std::string basis, std::array<const char*, 3> prices) {
    ManualReplyInput in;
    in.channel = "PHONE";
    in.contact_name = "Lee";
    in.source_note = "called back";
    in.received_at = core::ParseRFC3339("2026-01-01T09:30:00+08:00");
    in.price_basis = std::move(basis);
    in.valid_until = "2026-02-28";
    for (int i = 0; i < 3; ++i) {
      in.lines.push_back({lines_[i].String(), *prices[i] ? "QUOTED" : "DECLINED", prices[i], "", ""});
    }
    return in;
  }

  // A supplier's quotation file for the issued document that reconciles.
  std::string QuotationFile(const core::Uuid& doc, const core::Uuid& id = core::Uuid::New()) {
    // The default id is made anew on each call, so two calls without an id give two separate
    // replies, while a test of repeats or conflicts passes its own id. At quantity 1 the line
    // totals are 10 and 20.
    return BuildManualQuotation(Entry("TAX_EXCLUSIVE", {"10", "20", ""}), RFQContent(doc), id);
  }

  // Runs a count query whose single parameter $1 is the document id.
  int64_t Count(std::string_view sql, const core::Uuid& doc) {
    return DbPool().WithConn(ctx_,
                             [&](database::Conn& c) { return c.QueryOne(sql, doc).Int64(0); });
  }
  int64_t Replies(const core::Uuid& doc) {
    return Count("SELECT count(*) FROM rfq.replies WHERE rfq_document_id = $1::uuid", doc);
  }

  core::Context ctx_;
  core::FakeClock clock_{kNoon};
  FakeBindings bindings_;
  // issued_ holds on to *store_, and the handler uses the router and both stores. Members are
  // destroyed in reverse order, so the server goes first and store_ outlives what depends on it.
  std::unique_ptr<Store> store_;
  std::unique_ptr<IssuedStore> issued_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
  std::string base_;
  // 64 << 20 is 67,108,864 bytes, well above the 26,214,400 of the largest evidence file.
  httpclient::Client client_{[] {
    httpclient::Options o;
    o.max_body = size_t(64) << 20;
    return o;
  }()};
  // The package and line ids of the latest IssueOne call.
  core::Uuid package_;
  std::vector<core::Uuid> lines_;
};

// A reply id is bound to the bytes first stored under it: the same bytes again are answered as a
// duplicate, other bytes are refused with 409.
TEST_F(RepliesTest, FileStoredOnceRepeatIsDuplicateOtherBytesConflict) {
  core::Uuid doc = IssueOne();
  core::Uuid id = core::Uuid::New();
  std::string file = QuotationFile(doc, id);

  Answer first = ImportFile(file);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string t0 = core::FormatRFC3339Nano(core::InLocalZone(kNoon));
  // Compares the whole body, which fixes the member order, the explicit nulls and the closing
  // newline. The file can be pasted in unchanged because the builder already writes compact JSON.
  EXPECT_EQ(first.body, R"({"data":{"documentId":")" + id.String() + R"(","rfqDocumentId":")" +
                            doc.String() + R"(","channel":"FILE","senderConfirmedBy":"Ann",)"
                            R"("receivedBy":"Ann","receivedAt":")" + t0 +
                            R"(","duplicate":false,"content":)" + file +
                            R"(,"manualChannel":null,"sourceNote":null,"evidenceId":null}})"
                            "\n");

  // Moves the clock so that a repeat stamped with its own time would show; the duplicate must
  // still carry the time of the first import.
  clock_.Advance(std::chrono::minutes(5));
  Answer again = ImportFile(file);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.Str("duplicate"), "true");
  EXPECT_EQ(again.Str("receivedAt"), t0);

  // One byte more, white space included, is other content under the same id.
  Answer changed = ImportFile(file + " ");
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(changed.Code(), "REPLY_CONFLICT");
  EXPECT_EQ(Replies(doc), 1);

  Answer list = Do("GET", "packages/" + package_.String() + "/replies");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Data().Items().size(), 1u);
  // The flag describes a single import, not the stored record, so the listing shows false even
  // after a repeat.
  EXPECT_EQ(list.Data().Items()[0].Find("duplicate")->Bool(), false);
  // Stored as the bytes that came in, spaces and all; answered compact with
  // < > & escaped as in every answer.
  ManualReplyInput noted = Entry("TAX_EXCLUSIVE", {"10", "20", ""});
  noted.note = "a<b & c";
  std::string escaped = BuildManualQuotation(noted, RFQContent(doc), core::Uuid::New());
  std::string raw = escaped;
  raw.replace(raw.find("\\u003c"), 6, "<");
  raw.replace(raw.find("\\u0026"), 6, "&");
  std::string spaced = "  " + raw + "\n";
  Answer sp = ImportFile(spaced);
  ASSERT_EQ(sp.status, 201) << sp.body;
  // The comma after the content makes sure the surrounding blanks of the file were dropped in the
  // answer.
  EXPECT_NE(sp.body.find("\"content\":" + escaped + ","), std::string::npos) << sp.body;
  // Reads the column itself, since the answer is compacted and could not show whether the original
  // spaces and newline were kept.
  EXPECT_EQ(DbPool().WithConn(ctx_, [&](database::Conn& c) {
    auto b = c.QueryOne("SELECT content FROM rfq.replies WHERE document_id = $1::uuid",
                        sp.Str("documentId"))
                 .Bytes(0);
    return std::string(b.begin(), b.end());
  }), spaced);
}

// Each refusal must leave no reply behind. The status tells a malformed form (400) from a form
// that was read but whose confirmation or document is refused (422).
TEST_F(RepliesTest, FileImportRefusals) {
  core::Uuid doc = IssueOne();
  std::string good = QuotationFile(doc);
  json::Value bad_total = json::Parse(good);
  // Members are in name order, so the first one of a line is lineTotal as long as Entry leaves the
  // lead time blank; a leadTime would sort before it. Quantity 1 at price 10 needs a total of 10,
  // and 11 breaks that rule.
  for (auto& m : bad_total.Members()) {
    if (m.key == "lines") m.value.Items()[0].Members()[0].value = json::Value::MakeString("11");
  }
  std::string unknown_rfq = good;
  // A UUID in text form is 36 characters, so the swap leaves the rest of the file as it was and
  // the unknown RFQ is its single fault.
  unknown_rfq.replace(unknown_rfq.find(doc.String()), 36, core::Uuid::New().String());

  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string code;
    std::string details;  // compact JSON, or empty to skip
  } cases[] = {
      {"confirmer not true", {{"file", "q.json", good}, {"senderConfirmed", "", "TRUE"}}, 422,
       "VALIDATION_ERROR", ""},
      {"no file part", {{"senderConfirmed", "", "true"}}, 400, "INVALID_REQUEST", ""},
      {"file as plain value", {{"file", "", good}, {"senderConfirmed", "", "true"}}, 400,
       "INVALID_REQUEST", ""},
      {"not JSON", {{"file", "q.json", "{"}, {"senderConfirmed", "", "true"}}, 422,
       "REPLY_REJECTED", ""},
      {"line total", {{"file", "q.json", json::Serialize(bad_total)}, {"senderConfirmed", "", "true"}},
       422, "REPLY_REJECTED",
       R"([{"path":"/lines/0/lineTotal","code":"LINE_TOTAL_MISMATCH",)"
       R"("message":"The line total differs from quantity times net unit price."}])"},
      {"unknown RFQ", {{"file", "q.json", unknown_rfq}, {"senderConfirmed", "", "true"}}, 422,
       "REPLY_REJECTED",
       R"([{"path":"/rfqDocumentId","code":"RFQ_DOCUMENT_UNKNOWN",)"
       R"("message":"The reply cites an RFQ this company did not issue."}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Upload("replies/import", c.parts);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code);
    if (!c.details.empty()) {
      std::string details = json::Serialize(*a.Json().Find("error")->Find("details"));
      // The comparison takes a prefix, but each expected text ends with the closing bracket of the
      // array. A second finding would put a comma in that place and fail the check.
      EXPECT_EQ(details.substr(0, c.details.size()), c.details);
    }
  }
  // Besides showing that nothing was kept, this means the id in `good` is still free for the
  // accepted import that follows.
  EXPECT_EQ(Replies(doc), 0);

  // The confirmation may also come as a query parameter.
  Answer q = Do("POST", "replies/import?senderConfirmed=true",
                Multipart({{"file", "q.json", good}}),
                "multipart/form-data; boundary=" + std::string(kBoundary));
  EXPECT_EQ(q.status, 201) << q.body;
}

// The cited RFQ may be read before the reply is parsed; whatever that early
// read finds, the answer is the one for the document the parsed reply names.
TEST_F(RepliesTest, CitedRFQIsTheOneTheParsedReplyNames) {
  core::Uuid doc = IssueOne();
  core::Uuid broken = core::Uuid::New();
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // This row exists but its content "{}" is no usable RFQ, so a reply citing it passes the
    // lookup and fails when the issued document is read.
    c.Exec("INSERT INTO rfq.issued_documents (document_id, document_no, package_id, "
           "supplier_name, supplier_tax_id, content, content_sha256, issued_by, issued_at) "
           "VALUES ($1::uuid, 'RFQ-BROKEN', $2::uuid, 'Sup A', '12345678', '{}', '', 'Ann', now())",
           broken, package_);
  });
  // The replacement relies on the builder writing no blanks around the colon. If that changed,
  // find would return npos and replace would throw.
  const std::string key = "\"rfqDocumentId\":\"" + doc.String() + "\"";
  auto with = [&](std::string replacement) {
    std::string file = QuotationFile(doc);
    file.replace(file.find(key), key.size(), replacement);
    return file;
  };
  // The second case hides the citation from a plain text search for the compact member, while a
  // JSON parser still finds it. The third answers 500, not 422, because the fault lies in the
  // stored RFQ and not in the reply.
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::string rfq_document_id;  // of the stored reply, when accepted
  } cases[] = {
      {"as written", QuotationFile(doc), 201, doc.String()},
      {"blanks around the colon", with("\"rfqDocumentId\" :\n \"" + doc.String() + "\""), 201,
       doc.String()},
      {"an RFQ that no longer parses", with("\"rfqDocumentId\":\"" + broken.String() + "\""), 500,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ImportFile(c.file);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 201) {
      EXPECT_EQ(a.Str("rfqDocumentId"), c.rfq_document_id);
      EXPECT_EQ(a.Str("duplicate"), "false");
    } else {
      EXPECT_EQ(a.Code(), "INTERNAL_ERROR");
    }
  }
  // The two accepted cases each built a file with its own id, so they count as two replies.
  EXPECT_EQ(Replies(doc), 2);
  EXPECT_EQ(Replies(broken), 0);
}

// Two spellings of one reply id: one is stored, the other is a conflict,
// never a failure.
TEST_F(RepliesTest, LetterCasesOfOneIdAreSerialised) {
  core::Uuid doc = IssueOne();
  // The outcome depends on how the two requests interleave, so several rounds, each with a new id,
  // give a race more chances to show.
  for (int round = 0; round < 8; ++round) {
    core::Uuid id = core::Uuid::New();
    std::string lower = QuotationFile(doc, id);
    std::string upper = lower;
    std::string text = id.String();
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // 14 is the length of "documentId":" with its three quotes and the colon, and 36 that of the
    // id. The opening quote in the search keeps it from matching inside rfqDocumentId.
    upper.replace(upper.find("\"documentId\":\"" + id.String()), 14 + 36,
                  "\"documentId\":\"" + text);
    int statuses[2] = {0, 0};
    // Each thread writes its own array element, and the elements are read only after both joins,
    // so the array needs no lock.
    std::thread a([&] { statuses[0] = ImportFile(lower).status; });
    std::thread b([&] { statuses[1] = ImportFile(upper).status; });
    a.join();
    b.join();
    // Either request may win; sorting puts the 201 first whichever thread got it.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], 201);
    EXPECT_EQ(statuses[1], 409);
  }
}

// Follows one manual reply through all it touches: the reply itself, its manual details, the cited
// evidence, the contact history and the follow-up date.
TEST_F(RepliesTest, ManualReplyTaxInclusiveWithEvidence) {
  core::Uuid other = IssueOne();
  core::Uuid doc = IssueOne();  // the lines of this one are answered
  // Gives the document a follow-up date so that the end of the test can see the reply clear it.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    c.Exec("UPDATE rfq.issued_documents SET next_follow_up_on = '2026-01-05' "
           "WHERE document_id = $1::uuid", doc);
  });
  // The name carries a Windows folder, of which only the last component is kept. Multipart sends
  // no type for the part, so application/pdf is not something the client declared.
  Answer ev = Upload("issued/" + doc.String() + "/evidence", {{"file", "dir\\note.pdf", "%PDF-1.4 x"}});
  ASSERT_EQ(ev.status, 201) << ev.body;
  EXPECT_EQ(ev.Str("name"), "note.pdf");
  EXPECT_EQ(ev.Str("mediaType"), "application/pdf");
  Answer other_ev = Upload("issued/" + other.String() + "/evidence", {{"file", "x.txt", "hello"}});
  ASSERT_EQ(other_ev.status, 201) << other_ev.body;

  // `evidence` is pasted in as raw JSON, so callers pass either null or an id with its quotes. The
  // blanks around the texts are deliberate: the stored values are expected trimmed.
  auto body = [&](std::string evidence, std::string valid_until) {
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += std::string(i ? "," : "") + R"({"rfqLineId":")" + lines_[i].String() +
               R"(","status":"QUOTED","unitPrice":"100","leadTime":" 3 days "})";
    }
    return R"({"channel":"PHONE","contactName":" Lee ","sourceNote":" called back ",)"
           R"("receivedAt":"2026-01-01T09:30:00+08:00","evidenceId":)" + evidence +
           R"(,"priceBasis":"TAX_INCLUSIVE","validUntil":")" + valid_until +
           R"(","lines":[)" + lines + "]}";
  };
  std::string path = "issued/" + doc.String() + "/manual-replies";
  // The cases are, in order, evidence that belongs to another document, a date that is not in the
  // calendar, an unknown issued document, an unknown member and the zero time. The unknown member
  // fails while the body is read (400), whereas the zero time reads well and is refused by
  // validation (422).
  struct Refusal {
    std::string path, body;
    int status;
    std::string code;
  } refusals[] = {
      {path, body("\"" + other_ev.Str("id") + "\"", ""), 422, "VALIDATION_ERROR"},
      {path, body("null", "2026-02-30"), 422, "VALIDATION_ERROR"},
      {"issued/" + core::Uuid::New().String() + "/manual-replies", body("null", ""), 404,
       "NOT_FOUND"},
      {path, R"({"channel":"PHONE","extra":1})", 400, "INVALID_REQUEST"},
      {path, R"({"channel":"PHONE","receivedAt":"0001-01-01T00:00:00Z"})", 422,
       "VALIDATION_ERROR"},
  };
  for (const Refusal& r : refusals) {
    Answer a = Do("POST", r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << "\n" << a.body;
    EXPECT_EQ(a.Code(), r.code);
  }
  EXPECT_EQ(Replies(doc), 0);

  Answer a = Do("POST", path, body("\"" + ev.Str("id") + "\"", ""));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Str("channel"), "MANUAL");
  EXPECT_EQ(a.Str("receivedBy"), "Ann");
  EXPECT_EQ(a.Str("senderConfirmedBy"), "<null>");
  EXPECT_EQ(a.Str("manualChannel"), "PHONE");
  EXPECT_EQ(a.Str("sourceNote"), "called back");
  EXPECT_EQ(a.Str("evidenceId"), ev.Str("id"));
  // Compares instants rather than text, since the same moment may be answered in another zone
  // offset.
  EXPECT_EQ(core::ParseRFC3339(a.Str("receivedAt")).instant,
            core::ParseRFC3339("2026-01-01T09:30:00+08:00").instant);
  json::Value content = *a.Data().Find("content");
  // The document number of a manual reply is "M-" and the first eight characters of its id.
  EXPECT_EQ(content.Find("documentNo")->Text(), "M-" + a.Str("documentId").substr(0, 8));
  // An empty validUntil is left out of the document instead of being written as an empty string.
  EXPECT_EQ(content.Find("validUntil"), nullptr);
  std::vector<std::string> totals;
  for (const auto& l : content.Find("lines")->Items()) {
    totals.push_back(l.Find("lineTotal")->Text());
    EXPECT_EQ(l.Find("leadTime")->Text(), "3 days");
  }
  // Three lines at 100 make 300 with tax, for which the net total is 286. Lines of 95 each would
  // add up to 285, so the first line takes the missing 1 and 96 + 95 + 95 equals the net total.
  EXPECT_EQ(totals, (std::vector<std::string>{"96", "95", "95"}));
  EXPECT_EQ(content.Find("totals")->Find("netTotal")->Text(), "286");

  Answer contacts = Do("GET", "issued/" + doc.String() + "/contacts");
  json::Value events = contacts.Data();
  // Nobody posted a contact event here: recording the reply wrote this one, taking the name and
  // note from the entry.
  ASSERT_EQ(events.Items().size(), 1u);
  const json::Value& event = events.Items()[0];
  EXPECT_EQ(event.Find("kind")->Text(), "REPLY_RECEIVED");
  EXPECT_EQ(event.Find("contactName")->Text(), "Lee");
  EXPECT_EQ(event.Find("note")->Text(), "called back");
  EXPECT_TRUE(event.Find("updateFollowUp")->Bool());
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.issued_documents "
                  "WHERE next_follow_up_on IS NOT NULL AND document_id = $1::uuid", doc),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.manual_reply_details m JOIN rfq.replies r "
                  "ON r.document_id = m.reply_document_id WHERE r.rfq_document_id = $1::uuid", doc),
            1);
}

// Each rule that reads the zero time as no time refuses it in every spelling
// and stores nothing; one second later is an ordinary time and is kept.
TEST_F(RepliesTest, ZeroTimeIsNoTime) {
  core::Uuid doc = IssueOne();
  // With a date set, a manual reply that is kept turns it to NULL, which the count for that rule
  // picks up.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    c.Exec("UPDATE rfq.issued_documents SET next_follow_up_on = '2026-01-05' "
           "WHERE document_id = $1::uuid", doc);
  });
  // Turns an answer into the text the rules compare: empty when stored, otherwise status and code,
  // as in "422 VALIDATION_ERROR".
  auto answer = [](const Answer& a) {
    return a.status == 201 ? std::string() : std::to_string(a.status) + " " + a.Code();
  };
  auto manual_reply = [&](std::string_view at) {
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += std::string(i ? "," : "") + R"({"rfqLineId":")" + lines_[i].String() +
               R"(","status":"QUOTED","unitPrice":"10"})";
    }
    return answer(Do("POST", "issued/" + doc.String() + "/manual-replies",
                     R"({"channel":"PHONE","contactName":"Lee","sourceNote":"called",)"
                     R"("receivedAt":")" + std::string(at) +
                         R"(","priceBasis":"TAX_EXCLUSIVE","lines":[)" + lines + "]}"));
  };
  auto contact_event = [&](std::string_view at) {
    return answer(Do("POST", "issued/" + doc.String() + "/contacts",
                     R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)"
                     R"("occurredAt":")" + std::string(at) + "\"}"));
  };
  auto received_transfer = [&](std::string_view at) -> std::string {
    transfer::Transfer t = testing::TransferOf({testing::DemandLine("Pipe", "1", "1")});
    std::string bytes = transfer::Encode(t).bytes;
    // 15 is the length of "confirmedAt":" so `from` points at the first character of the time.
    // Replacing it after encoding gets each spelling into the bytes exactly as given.
    size_t from = bytes.find("\"confirmedAt\":\"") + 15;
    bytes.replace(from, bytes.find('"', from) - from, at);
    try {
      store_->ReceiveTransfer(ctx_, bytes);
      return "";
    } catch (const core::Error& e) {
      // Any other error returns its own text, so a refusal for the wrong reason fails the
      // comparison and shows what happened.
      return e.Is(transfer::ErrInvalid) ? "invalid transfer" : e.Text();
    }
  };
  auto total = [&](std::string_view sql) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) { return c.QueryOne(sql).Int64(0); });
  };
  struct Rule {
    std::string name;
    std::function<std::string(std::string_view at)> submit;  // the refusal, empty when kept
    std::string refusal;
    // For the manual reply this adds up three tables and the cleared follow-up dates, so a write
    // that went only part of the way would also change the sum.
    std::string stored;  // counts what a kept entry writes
  } rules[] = {
      {"manual reply receivedAt", manual_reply, "422 VALIDATION_ERROR",
       "SELECT (SELECT count(*) FROM rfq.replies) + (SELECT count(*) FROM "
       "rfq.manual_reply_details) + (SELECT count(*) FROM rfq.contact_events) + (SELECT "
       "count(*) FROM rfq.issued_documents WHERE next_follow_up_on IS NULL)"},
      {"contact event occurredAt", contact_event, "422 VALIDATION_ERROR",
       "SELECT count(*) FROM rfq.contact_events"},
      {"received transfer line confirmedAt", received_transfer, "invalid transfer",
       "SELECT count(*) FROM rfq.received_transfers"},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    // The counts cover whole tables and earlier rules add rows, so only the change from this value
    // has meaning.
    const int64_t before = total(rule.stored);
    for (std::string_view at : bhtest::kZeroTimeSpellings) {
      EXPECT_EQ(rule.submit(at), rule.refusal) << at;
      EXPECT_EQ(total(rule.stored), before) << at;
    }
    // The same submission with just the time changed must pass, which proves that the refusals
    // came from the time and from nothing else in the body.
    EXPECT_EQ(rule.submit(bhtest::kJustAfterZeroTime), "");
    EXPECT_GT(total(rule.stored), before);
  }
}

// Covers the size limits, the refusals, listing and download of evidence, and how the store tidies
// the texts it is given.
TEST_F(RepliesTest, EvidenceFiles) {
  core::Uuid doc = IssueOne();
  std::string path = "issued/" + doc.String() + "/evidence";
  std::string exact(kMaxEvidenceBytes, 'a');
  Answer stored = Upload(path, {{"file", "big.txt", exact}});
  ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 200);
  EXPECT_EQ(stored.Str("size"), "26214400");
  EXPECT_EQ(stored.Str("uploadedBy"), "Ann");
  // One byte over the limit gets past the upload cap and is refused by the evidence rule, hence
  // 413 with its own code.
  Answer over = Upload(path, {{"file", "big.txt", exact + "a"}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Code(), "ATTACHMENT_TOO_LARGE");
  // A body past the upload cap never reaches the store.
  Answer body_cap = Upload(path, {{"file", "big.txt", std::string(kMaxUploadBytes, 'a')}});
  // The content alone already has the size of the cap and the form framing comes on top, so the
  // request is refused as a whole with 400, not 413.
  EXPECT_EQ(body_cap.status, 400);
  EXPECT_EQ(body_cap.Code(), "INVALID_REQUEST");

  struct Case {
    std::string path;
    std::vector<Part> parts;
    int status;
    std::string code;
  } cases[] = {
      {path, {{"file", "empty.txt", ""}}, 422, "VALIDATION_ERROR"},
      {path, {{"other", "a.txt", "x"}}, 400, "INVALID_REQUEST"},
      {"issued/" + core::Uuid::New().String() + "/evidence", {{"file", "a.txt", "x"}}, 404,
       "NOT_FOUND"},
      {"issued/nope/evidence", {{"file", "a.txt", "x"}}, 400, "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    Answer a = Upload(c.path, c.parts);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    EXPECT_EQ(a.Code(), c.code);
  }

  // Gives the next file a later upload time, so that its second place in the listing is certain.
  clock_.Advance(std::chrono::seconds(1));
  Answer small = Upload(path, {{"file", "näme 1.txt", "hello"}});
  ASSERT_EQ(small.status, 201);
  Answer list = Do("GET", path);
  ASSERT_EQ(list.status, 200);
  // Two entries, the 25 MiB file and this one: none of the refused uploads left a row.
  ASSERT_EQ(list.Data().Items().size(), 2u);
  EXPECT_EQ(list.Data().Items()[1].Find("id")->Text(), small.Str("id"));
  // SHA-256 of the five bytes "hello" in lower-case hex.
  EXPECT_EQ(list.Data().Items()[1].Find("sha256")->Text(),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  Answer file = Do("GET", path + "/" + small.Str("id"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  EXPECT_EQ(file.raw.Header("Content-Type"), SniffMediaType("hello"));
  // The name is percent-encoded as UTF-8: the letter ä is the two bytes C3 A4 and the blank
  // becomes %20.
  EXPECT_EQ(file.raw.Header("Content-Disposition"), "attachment; filename*=UTF-8''n%C3%A4me%201.txt");
  core::Uuid other = IssueOne();
  // The evidence id is valid but the path names another document; the lookup needs both to match,
  // so files cannot be read across documents.
  Answer wrong = Do("GET", "issued/" + other.String() + "/evidence/" + small.Str("id"));
  EXPECT_EQ(wrong.status, 404);

  // Calls the store directly to pass a blank media type, which becomes application/octet-stream,
  // and a name and uploader with blanks, which are trimmed.
  Evidence e = store_->AddReplyEvidence(ctx_, doc, " a.bin ", "  ", "\x01\x02", " Bo ");
  EXPECT_EQ(e.media_type, "application/octet-stream");
  EXPECT_EQ(e.name, "a.bin");
  EXPECT_EQ(e.uploaded_by, "Bo");
}

// Under a clock with nanoseconds, a time that is written to the database
// and answered is answered as the database keeps it (microseconds), so the
// record reads back with the time it was answered with.
TEST_F(RepliesTest, AnsweredTimesAreTheStoredTimes) {
  // The fraction .123456789 has digits below a microsecond; the database keeps .123456, and the
  // answer must show the same.
  clock_.Set(kNoon + std::chrono::nanoseconds(123456789));
  core::Uuid doc = IssueOne();
  const std::string issued = "issued/" + doc.String();
  auto first_listed = [&](const std::string& path, std::string_view member) {
    Answer list = Do("GET", path);
    return list.Data().Items().at(0).Find(member)->Text();
  };
  // Each case pairs a write with a way to read the same record back. They are functions so that
  // the read runs after the write.
  struct Case {
    std::string name;
    std::function<Answer()> write;
    std::string member;
    std::function<std::string()> read_back;
  } cases[] = {
      {"evidence upload",
       [&] { return Upload(issued + "/evidence", {{"file", "a.txt", "x"}}); }, "uploadedAt",
       [&] { return first_listed(issued + "/evidence", "uploadedAt"); }},
      {"contact event",
       [&] {
         return Do("POST", issued + "/contacts",
                   R"({"kind":"NOTE","channel":"PHONE","contactName":"Al","note":"x",)"
                   R"("occurredAt":"2026-01-02T09:00:00.123456789Z"})");
       },
       "recordedAt",
       [&] {
         Answer list = Do("GET", issued + "/contacts");
         return list.Data().Items().back().Find("recordedAt")->Text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.write();
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.Str(c.member), c.read_back());
    // Equal texts alone could both be wrong in the same way, so the time is also checked against
    // the clock rounded down to microseconds.
    EXPECT_EQ(core::ParseRFC3339(a.Str(c.member)).instant,
              std::chrono::floor<std::chrono::microseconds>(clock_.Now()));
  }
}

// The gateway path checks the envelope against the document and against the recipient the RFQ was
// sent to. The sender is known from the envelope, so no confirmation by a user is involved.
TEST_F(RepliesTest, GatewayReplies) {
  core::Uuid doc = IssueOne();
  core::Uuid id = core::Uuid::New();
  std::string file = QuotationFile(doc, id);
  GatewayQuotation g{"quotation", id.String(), "org-a", "inst-1", file};

  try {
    GatewayQuotation rfq_type = g;
    // The newline shows that the type is quoted and escaped in the message, where it appears as a
    // backslash and an n.
    rfq_type.document_type = "rfq\n";
    store_->ImportReplyFromGateway(ctx_, rfq_type);
    ADD_FAILURE() << "accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "unexpected gateway document type \"rfq\\n\"");
  }
  // Gives the code of the first finding, or "accepted". Other exceptions are not caught here and
  // fail the test.
  auto rejected_code = [&](const GatewayQuotation& q) -> std::string {
    try {
      store_->ImportReplyFromGateway(ctx_, q);
      return "accepted";
    } catch (const ReplyRejected& e) {
      return e.Fields().at(0).code;
    }
  };
  GatewayQuotation mismatch = g;
  mismatch.document_id = core::Uuid::New().String();
  // The RFQ has not been sent through the gateway yet either, so this also fixes the order: the
  // differing id is reported before the sender.
  EXPECT_EQ(rejected_code(mismatch), "GATEWAY_DOCUMENT_MISMATCH");
  // Exported only, never sent through the gateway.
  EXPECT_EQ(rejected_code(g), "GATEWAY_SENDER_NOT_RECIPIENT");

  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // Marks the RFQ as sent to this sender, with the organisation in upper case while the envelope
    // has it in lower case.
    c.Exec("UPDATE rfq.issued_documents SET gateway_recipient_organization_id = 'ORG-A', "
           "gateway_recipient_installation_id = 'inst-1', gateway_sent_by = 'Ann', "
           "gateway_sent_at = now() WHERE document_id = $1::uuid", doc);
  });
  GatewayQuotation wrong_installation = g;
  // Unlike the organisation, the installation id is compared with its letter case.
  wrong_installation.sender_installation_id = "INST-1";
  EXPECT_EQ(rejected_code(wrong_installation), "GATEWAY_SENDER_NOT_RECIPIENT");
  EXPECT_EQ(Replies(doc), 0);

  // The organisation matches in any letter case; a repeat is accepted again.
  EXPECT_EQ(rejected_code(g), "accepted");
  EXPECT_EQ(rejected_code(g), "accepted");

  // The same bytes uploaded as a file are the stored gateway reply.
  Answer a = ImportFile(file);
  ASSERT_EQ(a.status, 201) << a.body;
  // Duplicates are found by id and bytes whatever the channel. The answer describes the stored
  // reply, so it still names the gateway, and Ann's confirmation is not added to it.
  EXPECT_EQ(a.Str("duplicate"), "true");
  EXPECT_EQ(a.Str("channel"), "GATEWAY");
  EXPECT_EQ(a.Str("receivedBy"), "B2B Gateway");
  EXPECT_EQ(a.Str("senderConfirmedBy"), "<null>");
}

TEST_F(RepliesTest, ListedByReceivedTimeThenStoringOrder) {
  core::Uuid doc = IssueOne();
  std::vector<std::string> ids;
  // The clock stands still in this loop, so the three replies share one received time and only the
  // storing order can tell them apart.
  for (int i = 0; i < 3; ++i) {
    Answer a = ImportFile(QuotationFile(doc));
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(a.Str("documentId"));
  }
  // A manual reply received before all of them comes first.
  ManualReplyInput early = Entry("TAX_EXCLUSIVE", {"1", "", ""});
  early.received_at = core::InLocalZone(kNoon - std::chrono::hours(1));
  // Stored last but received an hour earlier, so it is expected at the front of the list.
  ids.insert(ids.begin(), store_->RecordManualReply(ctx_, "Bo", doc, early).document_id.String());

  Answer list = Do("GET", "packages/" + package_.String() + "/replies");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> got;
  // Kept in a variable because the loop walks through references into it; a temporary from Data()
  // would be gone by then.
  json::Value items = list.Data();
  for (const auto& r : items.Items()) got.push_back(r.Find("documentId")->Text());
  EXPECT_EQ(got, ids);
  // An unknown package gives an empty list, not a 404.
  EXPECT_EQ(Do("GET", "packages/" + core::Uuid::New().String() + "/replies").body,
            "{\"data\":[]}\n");
}

}  // namespace
}  // namespace rfq
