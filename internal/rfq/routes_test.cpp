/*
 * Drives the RFQ routes in process, from a request through the router and a real store on a
 * migrated database to the finished response, and checks status, body and headers. A fixed clock
 * and fake company bindings make whole bodies comparable as text. The fixture tests cover
 * packages, attachments, upload limits and the buyer profile, while the last two tests need no
 * database and call the error and result writers directly. One test also measures allocator use
 * from a second thread while an upload runs.
 */
#include "internal/rfq/routes.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// Provided by the address sanitizer's runtime, so it is declared only in builds that have it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <thread>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/log.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::FakeBindings;
using testing::T0;

// A finished response with shortcuts into its JSON. Call Code only on an error body and Data only
// on a success envelope, because neither checks that its key is there.
struct Answer {
  int status;
  std::string body;
  httpserver::Headers headers;

  json::Value Json() const { return json::Parse(body); }
  std::string Code() const { return Json().Find("error")->Find("code")->Text(); }
  json::Value Data() const { return *Json().Find("data"); }
};

// Collects log output in one string. Nothing is added between writes, so the line breaks the tests
// look for come from the logger.
class Lines : public core::LogSink {
 public:
  void Write(std::string_view line) override { text += std::string(line); }
  std::string text;
};

constexpr std::string_view kBoundary = "XyZ";

// Builds a complete form of one part. An empty filename drops the parameter, which turns the part
// into a plain value. The declared type is fixed at text/html, so an answer of image/png can only
// come from looking at the content.
std::string Multipart(std::string_view field, std::string_view filename, std::string_view content) {
  std::string b = "--" + std::string(kBoundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"";
  if (!filename.empty()) b += "; filename=\"" + std::string(filename) + "\"";
  b += "\r\nContent-Type: text/html\r\n\r\n";
  b += content;
  b += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return b;
}

class RoutesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base set-up does not end this function, so it must return before the pool is
    // used.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    Register(router_, *store_);
  }

  // Sends one request straight to the router, with no socket. Without a body no content type is
  // set either, and an empty content type sends the body without the header. The context carries
  // both an actor name and an actor id, the latter being what a new package records as its
  // creator.
  Answer Call(std::string method, std::string target,
              std::optional<std::string> body = std::nullopt,
              std::string content_type = "application/json") {
    httpserver::Request r(method, target);
    if (body) {
      if (!content_type.empty()) r.Header().Set("Content-Type", content_type);
      r.SetBody(*body);
    }
    r.SetContext(core::WithActorID(httpjson::WithActor(core::Context(), "Ann"), actor_));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader()};
  }

  Answer Upload(const std::string& package, std::string body) {
    return Call("POST", "/api/v1/rfq/packages/" + package + "/attachments", std::move(body),
                "multipart/form-data; boundary=" + std::string(kBoundary));
  }

  // Creates a package with a single line node and returns the id the server gave it. It uses
  // EXPECT because the ASSERT macros work only in functions returning void.
  std::string NewPackage() {
    Answer a = Call("POST", "/api/v1/rfq/packages",
                    R"({"title":"Pipes","nodes":[{"id":")" + core::Uuid::New().String() +
                        R"(","nodeType":"LINE","name":"Pipe","unit":"m","quantity":"2"}]})");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Data().Find("id")->Text();
  }

  core::Uuid actor_ = core::Uuid::New();
  core::FakeClock clock_{T0()};
  FakeBindings bindings_;
  // Declared before the router, so it is destroyed after it; the registered handlers hold a raw
  // pointer to this store.
  std::unique_ptr<Store> store_;
  httpserver::Router router_;
};

// Takes one package through create, read, save, a stale save, listing, planning and delete. Every
// step relies on the state the one before it left.
TEST_F(RoutesTest, PackageLifecycle) {
  core::Uuid node = core::Uuid::New(), line = core::Uuid::New();
  // The key "TITLE" and the padded value check that keys match in any case and that the title is
  // trimmed: " Pipes " reads back as "Pipes".
  Answer created = Call("POST", "/api/v1/rfq/packages",
                        R"({"TITLE":" Pipes ","requestedValidDays":7,"nodes":[)"
                        R"({"id":")" + node.String() + R"(","nodeType":"GROUP","name":"G",)"
                        R"("children":[{"id":")" + line.String() +
                        R"(","nodeType":"LINE","name":"L","quantity":"1.50"}]}],)"
                        R"("suppliers":[{"name":"Acme"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.Data().Find("id")->Text();
  EXPECT_EQ(created.body, R"({"data":{"id":")" + id + "\"}}\n");

  // The clock stands still at T0, so both timestamps can be matched as exact text, written in the
  // local zone.
  std::string t0 = core::FormatRFC3339Nano(core::InLocalZone(T0()));
  Answer got = Call("GET", "/api/v1/rfq/packages/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"data":{"id":")" + id + R"(","revision":1,"title":"Pipes","projectName":"",)"
            R"("siteAddress":"","requestedDelivery":"","replyDueAt":null,)"
            R"("requestedValidDays":7,"paymentTerms":"","deliveryTerms":"","note":"",)"
            R"("nodes":[{"id":")" + node.String() + R"(","nodeType":"GROUP","itemNo":"",)"
            R"("name":"G","specification":"","unit":"","quantity":null,"itemKind":"",)"
            R"("note":"","pccesCode":"","pccesResourceCode":"","children":[{"id":")" +
            line.String() + R"(","nodeType":"LINE","itemNo":"","name":"L","specification":"",)"
            R"("unit":"","quantity":"1.50","itemKind":"","note":"","pccesCode":"",)"
            R"("pccesResourceCode":"","children":null}]}],)"
            R"("suppliers":[{"name":"Acme","taxId":"","contactName":"","phone":"","email":""}],)"
            R"("attachments":[],"createdAt":")" + t0 + R"(","updatedAt":")" + t0 + "\"}}\n");
  // The package answer does not show its creator, so the column is read from the table.
  EXPECT_EQ(DbPool().WithConn(core::Context(), [&](database::Conn& c) {
    return c.QueryOne("SELECT created_by_user_id::text FROM rfq.packages WHERE id = $1::uuid", id)
        .Text(0);
  }), actor_.String());

  std::string save = R"({"revision":1,"package":{"title":"Pipes 2"}})";
  Answer saved = Call("PUT", "/api/v1/rfq/packages/" + id, save);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"data\":null}\n");
  // The same body a second time: the first save moved the package past revision 1, so naming 1
  // again must conflict.
  Answer stale = Call("PUT", "/api/v1/rfq/packages/" + id, save);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.Code(), "STALE_REVISION");

  Answer list = Call("GET", "/api/v1/rfq/packages");
  EXPECT_NE(list.body.find("\"title\":\"Pipes 2\""), std::string::npos);
  Answer planning = Call("GET", "/api/v1/rfq/packages/" + id + "/planning");
  EXPECT_EQ(planning.body, "{\"data\":[]}\n");

  EXPECT_EQ(Call("DELETE", "/api/v1/rfq/packages/" + id).status, 200);
  Answer gone = Call("GET", "/api/v1/rfq/packages/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Code(), "NOT_FOUND");
}

// All four years lie outside roughly 1677 to 2262, the span a signed 64-bit count of nanoseconds
// from 1970 can hold, so a time squeezed through such a count would come back wrong. Instants are
// compared instead of text, which leaves the zone and the fraction's form free.
TEST_F(RoutesTest, ReplyDueAtInAnyRfc3339Year) {
  for (std::string due : {"2300-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1600-06-01T12:30:00.5Z",
                          "9999-12-31T23:59:59.999999Z"}) {
    SCOPED_TRACE(due);
    Answer created =
        Call("POST", "/api/v1/rfq/packages", R"({"title":"Far","replyDueAt":")" + due + "\"}");
    ASSERT_EQ(created.status, 201) << created.body;
    Answer got = Call("GET", "/api/v1/rfq/packages/" + created.Data().Find("id")->Text());
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(core::ParseRFC3339(got.Data().Find("replyDueAt")->Text()).instant,
              core::ParseRFC3339(due).instant);
  }
}

// Each row is one request that must be refused. The 400 rows are input that cannot be read, such
// as a malformed id, an unknown key, a number sent as a string or an unparsable time. The 422 rows
// read well but hold a value that is not allowed, such as a blank title or a NUL character.
TEST_F(RoutesTest, RequestFailures) {
  std::string id = NewPackage();
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"GET", "/api/v1/rfq/packages/not-a-uuid", std::nullopt, "", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"x"})", "text/plain", 415, "JSON_REQUIRED"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"x","color":"red"})", "application/json",
       400, "INVALID_REQUEST"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"x","requestedValidDays":"7"})",
       "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"x","replyDueAt":"tomorrow"})",
       "application/json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"x\u0000"})", "application/json", 422,
       "VALIDATION_ERROR"},
      {"POST", "/api/v1/rfq/packages", R"({"title":"  "})", "application/json", 422,
       "VALIDATION_ERROR"},
      {"PUT", "/api/v1/rfq/packages/" + core::Uuid::New().String(),
       R"({"revision":1,"package":{"title":"x"}})", "application/json", 404, "NOT_FOUND"},
      {"PUT", "/api/v1/rfq/buyer-profile", R"({"name":"a\u0000"})", "application/json", 422,
       "VALIDATION_ERROR"},
      {"DELETE", "/api/v1/rfq/packages/" + id + "/attachments/" + core::Uuid::New().String(),
       std::nullopt, "", 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    EXPECT_EQ(a.Code(), c.code) << a.body;
  }
}

TEST_F(RoutesTest, AttachmentUploadAndDownload) {
  std::string id = NewPackage();
  // Eight signature bytes plus "rest" make the 12 expected as the size below.
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
  // The name tests two things: the folders before the last backslash are cut, and the space and
  // percent sign left in "a b%.png" must appear as "a%20b%25.png" in the download header.
  Answer up = Upload(id, Multipart("file", "C:\\plans\\a b%.png", png));
  ASSERT_EQ(up.status, 201) << up.body;
  json::Value a = up.Data();
  EXPECT_EQ(a.Find("name")->Text(), "a b%.png");
  EXPECT_EQ(a.Find("mediaType")->Text(), "image/png");  // not the part's own type
  EXPECT_EQ(a.Find("size")->Text(), "12");

  std::string target = "/api/v1/rfq/packages/" + id + "/attachments/" + a.Find("id")->Text();
  Answer down = Call("GET", target);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, png);
  EXPECT_EQ(down.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(down.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b%25.png");

  // A stored HTML page is still only a download.
  Answer html = Upload(id, Multipart("file", "x.html", "<html><script>alert(1)</script>"));
  EXPECT_EQ(html.Data().Find("mediaType")->Text(), "text/html");
  Answer html_down = Call("GET", "/api/v1/rfq/packages/" + id + "/attachments/" +
                                     html.Data().Find("id")->Text());
  EXPECT_EQ(html_down.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html_down.headers.Get("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(Call("DELETE", target).status, 200);
  // The first delete removed the attachment, so a repeat must report that instead of succeeding
  // quietly.
  EXPECT_EQ(Call("DELETE", target).Code(), "NOT_FOUND");
  EXPECT_EQ(Call("GET", target).Code(), "NOT_FOUND");
}

// Covers two separate limits, the store's on one attachment and the reader's on the whole body,
// which share an answer, and then the malformed forms.
TEST_F(RoutesTest, UploadLimits) {
  std::string id = NewPackage();
  std::string max(kMaxAttachmentBytes, 'a');
  EXPECT_EQ(Upload(id, Multipart("file", "max.txt", max)).status, 201);

  // One byte past the attachment limit, which the upload before it exactly met.
  Answer store_cap = Upload(id, Multipart("file", "big.txt", max + "a"));
  EXPECT_EQ(store_cap.status, 413);
  EXPECT_EQ(store_cap.Code(), "ATTACHMENT_TOO_LARGE");
  // The content alone is as long as the body cap, so the boundary and part headers push the body
  // over it.
  Answer body_cap = Upload(id, Multipart("file", "huge.txt", std::string(kMaxUploadBytes, 'a')));
  EXPECT_EQ(body_cap.status, 413);
  EXPECT_EQ(body_cap.Code(), "ATTACHMENT_TOO_LARGE");

  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    int status;
    const char* code;
  };
  const std::string form = "multipart/form-data; boundary=" + std::string(kBoundary);
  // A part named "file" without a filename counts as no file at all, hence 400. An empty file is
  // still a file: it passes the form reader and is refused afterwards, hence 422.
  const Case cases[] = {
      {"no file part", Multipart("other", "a.txt", "a"), form, 400, "INVALID_REQUEST"},
      {"a plain value named file", Multipart("file", "", "a"), form, 400, "INVALID_REQUEST"},
      {"not multipart", "a", "text/plain", 400, "INVALID_REQUEST"},
      {"cut form", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"", form, 400,
       "INVALID_REQUEST"},
      {"empty file", Multipart("file", "e.txt", ""), form, 422, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/api/v1/rfq/packages/" + id + "/attachments", c.body,
                    c.content_type);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.what;
  }
  // The id is well formed but names no package, so the form itself is fine and the failure comes
  // from the lookup.
  Answer unknown = Upload(core::Uuid::New().String(), Multipart("file", "a.txt", "a"));
  EXPECT_EQ(unknown.Code(), "NOT_FOUND");
}

// Bytes held by the allocator now (freed memory held back by the address
// sanitizer does not count).
size_t Allocated() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  // Large blocks are mapped outside the arenas and counted only in hblkhd; without it a big buffer
  // would go unnoticed.
  return m.uordblks + m.hblkhd;
#endif
}

// An upload keeps its file part and nothing else of the form: parts of other
// names, however many, are passed over unkept.
TEST_F(RoutesTest, UploadKeepsOnlyItsFilePart) {
  std::string id = NewPackage();
  std::string body;
  const std::string junk = Multipart("other", "o.txt", std::string(16 << 10, 'x'));
  // Cutting at the closing delimiter leaves a part that ends in a line break, so copies can follow
  // one another and the real file part closes the form.
  const std::string part = junk.substr(0, junk.rfind("--" + std::string(kBoundary) + "--"));
  // 900 parts of 16 KiB are about 14 MiB: under the 26 MiB body cap, but well over the 8 MiB of
  // growth allowed at the end, so a reader that kept them would fail the test.
  for (int i = 0; i < 900; ++i) body += part;
  body += Multipart("file", "kept.txt", "kept");
  // Taken once the body exists, so the form's own memory is part of the baseline; it is later
  // moved, not copied, which keeps it from counting twice.
  size_t before = Allocated();
  std::atomic<size_t> peak{before};
  std::atomic<bool> sampling{true};
  // The peak falls inside the router call, which blocks this thread, so another one samples about
  // every millisecond. Once started, it is the only writer of peak, so a plain load and store are
  // enough.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), Allocated());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // In pieces, as a connection delivers it.
  auto shared = std::make_shared<std::string>(std::move(body));
  httpserver::Request r("POST", "/api/v1/rfq/packages/" + id + "/attachments");
  r.Header().Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  r.SetBody(
      [shared](const httpserver::BodySink& sink) {
        for (size_t at = 0; at < shared->size(); at += 64 * 1024) {
          // Stops feeding when the sink declines more. The last substr is shortened to what
          // remains.
          if (!sink(std::string_view(*shared).substr(at, 64 * 1024))) return true;
        }
        return true;
      },
      static_cast<int64_t>(shared->size()));
  r.SetContext(core::WithActorID(httpjson::WithActor(core::Context(), "Ann"), actor_));
  httpserver::Response w;
  router_(w, r);
  Answer a{w.Status(), w.Body(), w.SentHeader()};
  sampling = false;
  // Joined before peak is read, so the value compared below is final.
  sampler.join();
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Data().Find("name")->Text(), "kept.txt");
  EXPECT_LT(static_cast<int64_t>(peak.load()) - static_cast<int64_t>(before),
            int64_t{8} << 20);
}

// Reads the profile in three states: nothing stored, a saved profile, and a saved profile with a
// company binding. The binding's name and tax id take the place of the saved "Own" and "1" and
// raise both flags, while the contact still comes from the saved profile, trimmed to "Ann".
TEST_F(RoutesTest, BuyerProfile) {
  Answer empty = Call("GET", "/api/v1/rfq/buyer-profile");
  EXPECT_EQ(empty.body,
            R"({"data":{"name":"","taxId":"","contactName":"","phone":"","email":"",)"
            R"("nameFromCompany":false,"taxIdFromCompany":false}})"
            "\n");
  Answer put = Call("PUT", "/api/v1/rfq/buyer-profile",
                    R"({"name":" Own ","taxId":"1","contactName":" Ann ","phone":"","email":""})");
  EXPECT_EQ(put.body, "{\"data\":null}\n");
  companyconnection::CompanyBinding b;
  b.InstallationID = "i";
  b.OrganizationName = "Org";
  b.TaxID = "12345678";
  // Set after the store was built, so the next read has to pick the binding up by itself.
  bindings_.binding = b;
  Answer bound = Call("GET", "/api/v1/rfq/buyer-profile");
  EXPECT_EQ(bound.body,
            R"({"data":{"name":"Org","taxId":"12345678","contactName":"Ann","phone":"",)"
            R"("email":"","nameFromCompany":true,"taxIdFromCompany":true}})"
            "\n");
}

TEST(ErrorTable, EveryEntry) {
  struct Case {
    const core::ErrorKind* kind;
    int status;
    const char* code;
  };
  // Only kinds without details are listed; the two with details have longer answers and are
  // checked separately below.
  const Case cases[] = {
      {&ErrReplyConflict, 409, "REPLY_CONFLICT"},
      {&ErrHasIssuedDocuments, 409, "PACKAGE_HAS_ISSUED_DOCUMENTS"},
      {&ErrNotFound, 404, "NOT_FOUND"},
      {&ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {&ErrStaleRevision, 409, "STALE_REVISION"},
      {&ErrMergeMismatch, 422, "MERGE_MISMATCH"},
      {&transfer::ErrInvalid, 422, "INVALID_TRANSFER"},
      {&transfer::ErrConflict, 409, "TRANSFER_CONFLICT"},
      {&ErrNotPccesBudget, 422, "PCCES_BUDGET_INVALID"},
      {&ErrNotPccesDictionary, 422, "PCCES_DICTIONARY_INVALID"},
      {&ErrTooLarge, 413, "ATTACHMENT_TOO_LARGE"},
      {&ErrSubcontractPackage, 409, "SUBCONTRACT_ISSUE_ONLY"},
      {&ErrAwarded, 409, "PACKAGE_AWARDED"},
      {&ErrClosed, 409, "SUBCONTRACT_CLOSED"},
  };
  for (const auto& c : cases) {
    // Wrapped on purpose: the kind must be found beneath the added context, and the word "step"
    // must not show in the answer.
    core::Error err = core::Error::Wrap("step", core::Error(*c.kind));
    httpserver::Response w;
    WriteError(w, err);
    EXPECT_EQ(w.Status(), c.status) << c.code;
    EXPECT_EQ(w.Body(), std::string(R"({"error":{"code":")") + c.code + R"(","status":)" +
                            std::to_string(c.status) + "}}\n");
  }
  // Earlier entries win.
  core::Error both(ErrClosed);
  // The error now carries two kinds, added in the opposite order to the table's. ErrNotFound is
  // the fifth row and ErrClosed the last, so the table's order decides, not the order of adding.
  both.Add(ErrNotFound);
  EXPECT_EQ(MapError(both)->code, "NOT_FOUND");

  httpserver::Response doc;
  WriteError(doc, DocumentError("Acme", {{"/supplier/taxId", "PATTERN", "bad"}}));
  EXPECT_EQ(doc.Status(), 422);
  EXPECT_EQ(doc.Body(),
            R"({"error":{"code":"DOCUMENT_INVALID","details":{"supplier":"Acme","fields":)"
            R"([{"path":"/supplier/taxId","code":"PATTERN","message":"bad"}]},"status":422}})"
            "\n");
  httpserver::Response reply;
  WriteError(reply, ReplyRejected({{"/lines", "X", "m"}}));
  EXPECT_EQ(reply.Body(),
            R"({"error":{"code":"REPLY_REJECTED","details":[{"path":"/lines","code":"X",)"
            R"("message":"m"}],"status":422}})"
            "\n");

  auto lines = std::make_shared<Lines>();
  // The sink is shared by the whole process, so the old one is kept and put back before the
  // checks.
  auto old = core::SetLogSink(lines);
  httpserver::Response w;
  // An error of no listed kind and, below, an exception that is not a core::Error take the same
  // way out: the client sees only INTERNAL_ERROR, and the text goes to the log.
  WriteError(w, core::Error("connection reset"));
  httpserver::Response bug;
  WriteError(bug, std::runtime_error("boom"));
  core::SetLogSink(old);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), R"({"error":{"code":"INTERNAL_ERROR","status":500}})" "\n");
  EXPECT_EQ(bug.Status(), 500);
  EXPECT_NE(lines->text.find("rfq: connection reset\n"), std::string::npos);
  EXPECT_NE(lines->text.find("rfq: boom\n"), std::string::npos);
}

// The op leaves an array open and then throws. The body must be the error alone, with 404 in place
// of the requested 200, so nothing of the partial value may reach the response.
TEST(WriteResult, FailureHalfWayAnswersOnlyTheError) {
  httpserver::Response w;
  WriteResult(w, 200, [](json::Writer& out) {
    out.BeginArray().String("partial");
    throw core::Error(ErrNotFound);
  });
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), R"({"error":{"code":"NOT_FOUND","status":404}})" "\n");
}

}  // namespace
}  // namespace rfq
