/*
 * Sends requests through a real router into Handler and a PostgresStore on a migrated test
 * database. Helpers build multipart and JSON bodies as text, and the fixture's Call runs them as a
 * chosen user and returns status, body and headers. Decision bodies are built from an earlier
 * answer, whose revision and digests they repeat, so the steps of those tests depend on their
 * order. The last test leaves HTTP out and races threads on the store.
 */
#include "platform/pcces/diagnostics/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/json/value.h"
#include "platform/pcces/sheet.h"
#include "tests/dbtest/dbtest.h"

namespace pcces::diagnostics {
namespace {

// One answer as the client sees it. The accessors parse the body anew on each call and dereference
// what they look up, so they suit only success answers that hold the member. Text also serves
// numbers, giving their digits: revision 1 reads as "1".
struct Answer {
  int status;
  std::string body;
  httpserver::Headers headers;

  json::Value Data() const { return *json::Parse(body).Find("data"); }
  std::string Text(std::string_view member) const { return Data().Find(member)->Text(); }
};

// The exact bytes of an error answer, final newline included, so a comparison also proves that no
// message text leaks into the body.
std::string Err(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

struct Part {
  std::string name;
  // Without a value the filename attribute is left out, which differs from sending an empty name.
  std::optional<std::string> filename;
  std::string content;
};

// Must not occur as a delimiter line within a part's content. The broken form in RefusedRequests
// spells it out and has to change along with it.
constexpr std::string_view kBoundary = "b0undary";
const std::string kMultipart = "multipart/form-data; boundary=" + std::string(kBoundary);

// Joins the parts in the order given: delimiter line, header, blank line, content, line break, and
// at the end the delimiter with two more dashes. Names and contents go in unescaped, so a quote in
// a name would end the attribute early.
std::string Form(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
         "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--" + std::string(kBoundary) + "--\r\n";
}

// Values are inserted without XML escaping, so they must not hold markup characters.
std::string Pay(const std::string& code, const std::string& name, const std::string& unit) {
  return "<PayItem refItemCode=\"" + code + "\"><Description language=\"zh-TW\">" + name +
         "</Description><Unit language=\"zh-TW\">" + unit + "</Unit></PayItem>";
}

// row-1 matches dictionary-1 exactly; row-2 has dictionary-2 (another unit)
// as a candidate; the unknown top-level element makes the job incomplete.
const std::string kSource =
    "<ETenderSheet xmlns=\"" + std::string(kETenderNamespace) +
    "\" documentType=\"budget\"><DetailList>" + Pay("0321340003", "鋼筋加工及組立", "t") +
    Pay("0321349999", "鋼筋續接", "式") + "</DetailList><Extra/></ETenderSheet>";
// The second record shares code and name with row-2 and differs in the unit, 處 against 式. That
// difference is what the correction plan test later settles.
const std::string kDictionary =
    "<NewDataSet><mrsbaseA><pccesCode>0321340003</pccesCode><cName>鋼筋加工及組立</cName>"
    "<unitName>t</unitName></mrsbaseA><mrsbaseA><pccesCode>0321349999</pccesCode>"
    "<cName>鋼筋續接</cName><unitName>處</unitName></mrsbaseA></NewDataSet>";

// Tests rely on the order: index 0 is the source file, index 2 the version, and removing the last
// part removes the version.
std::vector<Part> GoodParts(std::optional<std::string> filename = "budget.xml") {
  return {{"file", std::move(filename), kSource},
          {"dictionary", "dict.xml", kDictionary},
          {"dictionaryVersion", std::nullopt, "113-1"}};
}

// Each test gets its own store, handler, router and random owner. Members are destroyed in reverse
// order, so the router with its routes goes before the store and the clock those routes point to.
class HandlerTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the store
    // would be set up for a skipped test.
    if (IsSkipped()) return;
    store_ = std::make_unique<PostgresStore>(DbPool());
    handler_ = std::make_unique<Handler>(*store_, clock_);
    handler_->Register(router_);
  }

  // Runs one request synchronously through the router. Without a body no Content-Type is set
  // either, and an empty content_type leaves the header out even with a body. A user is always
  // attached, the fixture's owner by default, so the case without one has to build its request by
  // hand.
  Answer Call(std::string method, std::string target, std::optional<std::string> body = {},
              std::string content_type = "application/json",
              std::optional<core::Uuid> actor = std::nullopt) {
    httpserver::Request r(method, target);
    if (body) {
      if (!content_type.empty()) r.Header().Set("Content-Type", content_type);
      r.SetBody(*body);
    }
    r.SetContext(core::WithActorID(core::Context(), actor.value_or(owner_)));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader()};
  }

  Answer Upload(const std::vector<Part>& parts) {
    return Call("POST", "/api/v1/pcces-diagnostics", Form(parts), kMultipart);
  }

  std::string NewJob() {
    Answer a = Upload(GoodParts());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Text("id");
  }

  // Copies both digests, and the revision unless one is given, from the answer passed in. An older
  // answer therefore yields a stale body, which the conflict checks use on purpose. The decisions
  // argument is raw JSON text.
  std::string DecisionBody(const Answer& job, std::string decisions,
                           std::optional<int> revision = std::nullopt) {
    return "{\"revision\":" +
           std::to_string(revision.value_or(std::stoi(job.Data().Find("revision")->Text()))) +
           ",\"sourceSha256\":\"" + job.Text("sourceSha256") + "\",\"dictionarySha256\":\"" +
           job.Text("dictionarySha256") + "\",\"decisions\":" + decisions + "}";
  }

  // Has digits below a microsecond, so the tests can see that createdAt is cut to .123456.
  core::FakeClock clock_{core::ParseRFC3339("2026-12-17T01:02:03.123456789Z").instant};
  std::unique_ptr<PostgresStore> store_;
  std::unique_ptr<Handler> handler_;
  httpserver::Router router_;
  // Fresh for each test, so a list read as this user holds only jobs the test itself made.
  core::Uuid owner_ = core::Uuid::New();
};

TEST_F(HandlerTest, UploadReadListAndReport) {
  // A Windows path as file name: only the part after the last backslash may show up as sourceName.
  Answer created = Upload(GoodParts("C:\\Users\\ann\\預算.xml"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(created.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(created.Text("sourceName"), "預算.xml");
  EXPECT_EQ(created.Text("dictionaryName"), "dict.xml");
  EXPECT_EQ(created.Text("createdAt"), "2026-12-17T01:02:03.123456Z");
  EXPECT_EQ(created.Text("dictionaryVersion"), "113-1");
  EXPECT_EQ(created.Text("revision"), "1");
  // False because of the Extra element in kSource.
  EXPECT_FALSE(created.Data().Find("complete")->Bool());
  const std::string id = created.Text("id");

  // The job reads back as it was answered, under any usual form of its id.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Plain, in braces with capitals, and as a URN: all three must name the same job.
  for (const std::string& form : {id, "{" + upper + "}", "urn:uuid:" + id}) {
    Answer read = Call("GET", "/api/v1/pcces-diagnostics/" + form);
    EXPECT_EQ(read.status, 200) << form;
    // Compares whole bodies, so any field that storing changes or drops would show up here.
    EXPECT_EQ(read.body, created.body) << form;
  }

  Answer report = Call("GET", "/api/v1/pcces-diagnostics/{" + upper + "}/report");
  EXPECT_EQ(report.status, 200);
  // The report is the same document in the same data envelope; only the download header differs.
  EXPECT_EQ(report.body, created.body);
  EXPECT_EQ(report.headers.Get("Content-Disposition"),
            "attachment; filename=pcces-diagnostic-" + id + ".json");
  EXPECT_EQ(report.headers.Get("Cache-Control"), "no-store");

  // Gives the second job a later time, so that the newest-first order checked below is settled.
  clock_.Advance(std::chrono::seconds(1));
  const std::string second = NewJob();
  Answer list = Call("GET", "/api/v1/pcces-diagnostics");
  ASSERT_EQ(list.status, 200);
  const json::Value jobs = list.Data();
  ASSERT_EQ(jobs.Items().size(), 2u);
  EXPECT_EQ(jobs.Items()[0].Find("id")->Text(), second);
  const json::Value& oldest = jobs.Items()[1];
  EXPECT_EQ(oldest.Find("id")->Text(), id);
  EXPECT_EQ(oldest.Find("sourceName")->Text(), "預算.xml");
  // As the column keeps it, and as the job itself answered it.
  EXPECT_EQ(oldest.Find("createdAt")->Text(), created.Text("createdAt"));
  EXPECT_EQ(oldest.Find("revision")->Text(), "1");

  // Another user sees none of it.
  const core::Uuid other = core::Uuid::New();
  // A user without jobs gets an empty array, not an error.
  EXPECT_EQ(Call("GET", "/api/v1/pcces-diagnostics", {}, "", other).body, "{\"data\":[]}\n");
  for (std::string path : {"", "/report", "/corrections"}) {
    std::string target = "/api/v1/pcces-diagnostics/" + id + path;
    Answer a = Call("GET", target, {}, "", other);
    EXPECT_EQ(a.status, 404) << path;
    // The same answer as for an id that does not exist, so the other user cannot tell that the job
    // is there.
    EXPECT_EQ(a.body, Err("NOT_FOUND")) << path;
  }
  // The body carries the right revision and digests, so only the ownership can cause the 404.
  Answer put = Call("PUT", "/api/v1/pcces-diagnostics/" + id + "/decisions",
                    DecisionBody(created, "[]"), "application/json", other);
  EXPECT_EQ(put.status, 404);
}

// Runs a table of requests that must be refused, plus one upload just within the version limit
// that must succeed. Afterwards it counts the stored jobs and tries requests without a user and
// with HEAD.
TEST_F(HandlerTest, RefusedRequests) {
  const std::string job = NewJob();
  const std::string base = "/api/v1/pcces-diagnostics";
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    // Empty means that the body is not compared, as for the upload that succeeds.
    std::string answer;
  };
  std::vector<Part> fourth = GoodParts();
  fourth.push_back({"note", std::nullopt, "x"});
  std::vector<Part> twice = GoodParts();
  twice.push_back({"file", "again.xml", kSource});
  std::vector<Part> long_version = GoodParts();
  // One byte over kMaxVersionBytes, so the form reader itself refuses it.
  long_version[2].content = std::string(801, 'v');
  std::vector<Part> many_chars = GoodParts();
  // Well below the byte cap, so this refusal comes after the form has been read; 200 characters,
  // below, are the longest accepted.
  many_chars[2].content = std::string(201, 'v');
  std::vector<Part> fitting = GoodParts();
  fitting[2].content = std::string(200, 'v');
  std::vector<Part> nul_version = GoodParts();
  // The explicit length keeps the zero byte, which would otherwise end the string after "v".
  nul_version[2].content = std::string("v\0", 2);
  std::vector<Part> missing = GoodParts();
  missing.pop_back();
  std::vector<Part> big_file = GoodParts();
  // One byte over the cap of a single file, so it is refused while the part is being read, before
  // any analysis.
  big_file[0].content = std::string(MaxFileBytes + 1, ' ');
  // The PUT with a malformed id gets 404 and not 422, because the id is checked before the body is
  // read. The oversized body tests the limit of the whole upload rather than that of one part.
  const Case cases[] = {
      {"GET", base + "/not-a-uuid", {}, "", 404, Err("NOT_FOUND")},
      {"GET", base + "/not-a-uuid/corrections", {}, "", 404, Err("NOT_FOUND")},
      {"PUT", base + "/not-a-uuid/decisions", "{}", "application/json", 404, Err("NOT_FOUND")},
      {"GET", base + "/" + core::Uuid::New().String(), {}, "", 404, Err("NOT_FOUND")},
      {"POST", base, Form(fourth), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(twice), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(long_version), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(many_chars), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(nul_version), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(missing), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(big_file), kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, std::string(kMaxUploadBytes + 1, 'x'), kMultipart, 422,
       Err("VALIDATION_ERROR")},
      {"POST", base, "{}", "application/json", 422, Err("VALIDATION_ERROR")},
      {"POST", base, "--b0undary\r\nbroken", kMultipart, 422, Err("VALIDATION_ERROR")},
      {"POST", base, Form(fitting), kMultipart, 201, ""},
  };
  for (const Case& tc : cases) {
    // Cut short, since the largest body here is over 42 million bytes.
    SCOPED_TRACE(tc.method + " " + tc.target.substr(0, 80) + " " +
                 tc.body.value_or("").substr(0, 300));
    Answer a = Call(tc.method, tc.target, tc.body, tc.content_type);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(a.body, tc.answer);
    }
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  }
  // Refused uploads stored nothing.
  EXPECT_EQ(Call("GET", base).Data().Items().size(), 2u);

  // Without a signed-in user nothing is served, in the area's own envelope.
  httpserver::Request r("GET", base);
  httpserver::Response w;
  router_(w, r);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.Body(), Err("UNAUTHENTICATED"));
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");

  // HEAD reaches the GET routes and is not served.
  Answer head = Call("HEAD", base + "/" + job);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Type"), "");
}

TEST_F(HandlerTest, UploadNames) {
  const std::string n251(251, 'n');
  const struct {
    std::optional<std::string> sent;
    // No file name shows as ".", a path is reduced to its last part, and a name of 251 letters is
    // replaced as a whole instead of being cut.
    std::string shown;
  } cases[] = {{std::nullopt, "."}, {"dir\\sub\\a.xml", "a.xml"}, {n251, "source.xml"}};
  for (const auto& tc : cases) {
    Answer a = Upload(GoodParts(tc.sent));
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.Text("sourceName"), tc.shown);
  }
}

// Walks one job through revisions 1 to 4. Refused bodies must leave it at 1, then a decision that
// allows no plan gives 2, one that does gives 3, and an empty list gives 4.
TEST_F(HandlerTest, DecisionsAndCorrectionPlan) {
  Answer job = Upload(GoodParts());
  const std::string id = job.Text("id");
  const std::string put = "/api/v1/pcces-diagnostics/" + id + "/decisions";
  const std::string plan = "/api/v1/pcces-diagnostics/" + id + "/corrections";
  // Accepts the candidate with the other unit but says nothing about replacing the unit; this can
  // be stored, yet no plan can be built from it.
  const std::string accept_unit_kept =
      R"([{"rowId":"row-2","action":"ACCEPT_CANDIDATE","candidateId":"dictionary-2"}])";
  // Adds both flags, the replacement and its confirmation, and also marks row-1 as a special item
  // with a note.
  const std::string accept_unit_replaced =
      R"([{"rowId":"row-2","action":"ACCEPT_CANDIDATE","candidateId":"dictionary-2",)"
      R"("replaceUnit":true,"unitChangeConfirmed":true},)"
      R"({"rowId":"row-1","action":"SPECIAL_ITEM","note":"先保留"}])";

  struct Case {
    std::string body, content_type;
    int status;
    std::string answer;
  };
  std::string upper = job.Text("sourceSha256");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_digest = DecisionBody(job, "[]");
  // 64 is the length of a SHA-256 digest in hex. The same digest in capitals must count as a
  // mismatch, since digests are compared exactly.
  upper_digest.replace(upper_digest.find(job.Text("sourceSha256")), 64, upper);
  const Case refused[] = {
      {DecisionBody(job, "[]", 2), "application/json", 409, Err("REVISION_CONFLICT")},
      {upper_digest, "application/json", 409, Err("REVISION_CONFLICT")},
      {DecisionBody(job,
                    R"([{"rowId":"row-1","action":"KEEP_ORIGINAL","candidateId":"dictionary-1"}])"),
       "application/json", 422, Err("VALIDATION_ERROR")},
      {DecisionBody(job, "[]"), "text/plain", 422, Err("VALIDATION_ERROR")},
      {DecisionBody(job, "[]") + " {}", "application/json", 422, Err("VALIDATION_ERROR")},
      {R"({"revision":1,"unknown":true})", "application/json", 422, Err("VALIDATION_ERROR")},
      {DecisionBody(job, R"([{"rowId":"row-1","action":"SPECIAL_ITEM","note":"a\u0000"}])"),
       "application/json", 422, Err("VALIDATION_ERROR")},
      {DecisionBody(job, "[]") + std::string(kMaxDecisionBytes, ' '), "application/json", 422,
       Err("VALIDATION_ERROR")},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.body.substr(0, 200));
    Answer a = Call("PUT", put, tc.body, tc.content_type);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.answer);
  }

  // Stored although the plan cannot be built from it.
  Answer kept =
      Call("PUT", put, DecisionBody(job, accept_unit_kept), "application/json; charset=utf-8");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Going from 1 straight to 2 shows that none of the refused requests was stored.
  EXPECT_EQ(kept.Text("revision"), "2");
  EXPECT_EQ(Call("GET", plan).body, Err("VALIDATION_ERROR"));
  // The previous revision is stale now.
  EXPECT_EQ(Call("PUT", put, DecisionBody(job, accept_unit_replaced)).status, 409);

  // Built from the answer with revision 2, so it matches the stored state and raises it to 3.
  Answer replaced = Call("PUT", put, DecisionBody(kept, accept_unit_replaced));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Call("GET", "/api/v1/pcces-diagnostics/" + id).body, replaced.body);
  Answer corrections = Call("GET", plan);
  ASSERT_EQ(corrections.status, 200) << corrections.body;
  // Only row-2 appears: the special item on row-1 yields no correction. Positions count from one,
  // so PayItem[2] is the second item, and the unit changes from 式 to 處. The digest members are
  // spelled SHA256 here, unlike Sha256 in the job.
  EXPECT_EQ(corrections.body,
            "{\"data\":{\"jobId\":\"" + id + "\",\"revision\":3,\"sourceSHA256\":\"" +
                job.Text("sourceSha256") + "\",\"dictionarySHA256\":\"" +
                job.Text("dictionarySha256") +
                "\",\"xmlExportAvailable\":false,\"limitations\":["
                "\"OFFICIAL_XML_IMPORT_NOT_VALIDATED\",\"OFFICIAL_SIGNATURE_NOT_VALIDATED\","
                "\"OFFICIAL_RATES_NOT_VALIDATED\",\"REFERENCES_NOT_VALIDATED\","
                "\"UNRECOGNIZED_STRUCTURE\"],\"corrections\":[{\"rowId\":\"row-2\",\"position\":"
                "\"/ETenderSheet[1]/DetailList[1]/PayItem[2]\",\"before\":{\"code\":"
                "\"0321349999\",\"name\":\"鋼筋續接\",\"unit\":\"式\"},\"after\":{\"code\":"
                "\"0321349999\",\"name\":\"鋼筋續接\",\"unit\":\"處\"}}]}}\n");

  // An empty list clears the decisions and still raises the revision.
  Answer cleared = Call("PUT", put, DecisionBody(replaced, "[]"));
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.Text("revision"), "4");
  EXPECT_TRUE(cleared.Data().Find("decisions")->Items().empty());
}

// Eight threads send a decision list for revision 1 at the same time. The store must let exactly
// one through, or a user's decisions could be overwritten unnoticed.
TEST_F(HandlerTest, ConcurrentDecisionListsOneWins) {
  Answer job = Upload(GoodParts());
  const core::Uuid id = core::Uuid::Parse(job.Text("id"));
  Job stored = store_->Read(core::Context(), owner_, id);
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      try {
        // All threads share the job read before they started, so each one claims revision 1 with
        // matching digests.
        store_->Update(core::Context(), owner_, id,
                       {1, stored.SourceSHA256, stored.DictionarySHA256, {}});
        ++won;
      } catch (const core::Error& e) {
        // Other core errors are counted nowhere, so the sum of 1 and 7 also proves that each
        // refusal was a conflict.
        if (e.Is(core::ErrConflict)) ++lost;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 7);
  // One step up from 1: the losers left no trace in the revision.
  EXPECT_EQ(store_->Read(core::Context(), owner_, id).Revision, 2);
}

}  // namespace
}  // namespace pcces::diagnostics
