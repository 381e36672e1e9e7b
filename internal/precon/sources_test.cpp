/*
 * Drives the source import, query, diff and start-up sweep against a real database, a scripted
 * fake reader and an HTTP server on loopback. An upload passes through the router into Sources,
 * which spools the file, runs the reader and records what it printed; the tests then read the
 * result back over HTTP, by row counts and from the store's folder. SourcesTest owns that stack,
 * and RecordTest skips upload and reader by handing output text straight to RecordObservation. The
 * reader's behaviour is set through a recipe, which has to be written before the request that runs
 * it. Expected counts lean on the exact content of the Observed document, so a change there moves
 * many numbers below.
 */
#include "internal/precon/sources.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <random>
#include <thread>

#include "internal/platform/core/log.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/precon/routes.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "internal/precon/upload.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/captured_log.h"
#include "tests/matchers/host.h"

namespace precon {
namespace {

using testing::FakeReader;
using testing::ScratchDir;

// One observation document: two walls (one without a global id), a slab
// without quantities, one issue.
std::string Observed(std::string_view status = "SUCCEEDED", std::string_view area = "12.50",
                     std::string_view unit = "m2") {
  // Status, area and unit are spliced in as raw JSON text, so they must need no escaping. Wall 30
  // carries both quantities, wall 31 has neither global id nor containment, and slab 40 has the
  // NO_QUANTITY issue. Tests edit this text by searching for exact fragments, so spacing and
  // member order matter. In the note, x\\y is JSON for x, one backslash, y.
  return std::string(R"({"status":")") + std::string(status) + R"(","schema":"IFC4","extra":1,
    "entityCounts":{"IfcWall":2},
    "elements":[
      {"stepId":30,"globalId":"G30","ifcClass":"IfcWall","name":"North wall","typeName":"Concrete",
       "containment":[{"name":"Site"},{"name":null},{"name":"Level 1"}],"note":"x\\y"},
      {"stepId":31,"globalId":null,"ifcClass":"IfcWall","name":"Odd 100%","typeName":null,
       "containment":[]},
      {"stepId":40,"globalId":"G40","ifcClass":"IfcSlab","name":null,"typeName":"Floor",
       "containment":[{"name":"Site"}]}],
    "quantities":[
      {"ownerStepId":30,"ownerClass":"IfcWall","ownerName":"North wall","quantityStepId":35,
       "source":"OCCURRENCE","quantitySet":"Qto","methodOfMeasurement":null,"name":"NetSideArea",
       "dimension":"AREA","value":")" + std::string(area) + R"(","unit":")" + std::string(unit) + R"(",
       "unitFactorToSI":1,"unitSource":"PROJECT","formula":null},
      {"ownerStepId":30,"ownerClass":"IfcWall","ownerName":"North wall","quantityStepId":36,
       "source":"OCCURRENCE","quantitySet":"Qto","name":"NetVolume","dimension":"VOLUME",
       "value":"2.5","unit":null,"unitFactorToSI":null,"unitSource":"NONE"}],
    "issues":[{"kind":"NO_QUANTITY","stepId":40,"reason":"none"},
              {"kind":"UNSUPPORTED_QUANTITY","stepId":39,"reason":"time"}]})";
}

// A response kept as status and raw text, parsed anew at each call. Data and Code dereference what
// Find returns, which is null for an absent member, so check the status before asking for either.
struct Answer {
  int status = 0;
  std::string body;
  json::Value Json() const { return json::Parse(body); }
  // The value is returned as a copy because the parsed document is a temporary that ends with this
  // statement.
  json::Value Data() const { return *Json().Find("data"); }
  std::string Code() const { return Json().Find("error")->Find("code")->Text(); }
};

// Fixture with one project named Tower, a fake reader and a running server for each test. Tests
// may call Serve again to put another reader configuration behind the same Sources.
class SourcesTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    // Tests close connections while the server may still be writing to them; without this, such a
    // write could raise SIGPIPE and end the whole test process.
    process::IgnoreSigpipe();
    dbtest::MigratedSuite::SetUpTestSuite();
  }

  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base class returns only from the base SetUp, so it has to be checked here
    // before the database pool is used.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    sources_ = std::make_unique<Sources>(DbPool(), clock_);
    Serve(fake_.settings);
    project_ = store_->CreateProject(ctx_, "Tower").id.String();
  }
  // The handler reaches into router_ and sources_, so the server is stopped before the members are
  // destroyed.
  void TearDown() override { server_.Stop(); }

  // Stops the old server first, since its handler calls through router_, which is replaced on the
  // next line. The new base_ ends in the route prefix, and callers append paths without a leading
  // slash.
  void Serve(const SourceReader& reader) {
    server_.Stop();
    router_ = std::make_unique<httpserver::Router>();
    RegisterSources(*router_, *sources_, reader);
    base_ = server_.Serve(
        [this](httpserver::Response& w, httpserver::Request& r) {
          // The actor is given with blanks around it so that the import test can see it recorded
          // as "Ann".
          r.SetContext(httpjson::WithActor(r.Context(), " Ann "));
          (*router_)(w, r);
        });
  }

  Answer Get(const std::string& path) {
    auto r = client_.Get(ctx_, base_ + path);
    return {r.status, r.body};
  }
  // Builds the multipart body by hand. The provider has blanks around it and the file name a
  // Windows path in front, so that trimming to "Acme" and cutting to "model.ifc" are exercised by
  // each upload. `extra` lands after the file part's line end and must therefore consist of whole
  // parts, each ending in a line break.
  Answer Upload(const std::string& project, std::string_view content,
                std::string file_name = "model.ifc", std::string extra = "") {
    std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\n  Acme \r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\x\\\\" +
        file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
        std::string(content) + "\r\n" + extra + "--b0undary--\r\n";
    auto r = client_.Post(ctx_, base_ + "projects/" + project + "/sources",
                          "multipart/form-data; boundary=b0undary", body);
    return {r.status, r.body};
  }
  // A raw connection to the server, for requests the client cannot send.
  int Dial() {
    // The number follows the last colon of the base address; stoi stops at the slash after it.
    int port = std::stoi(base_.substr(base_.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 on failure with the descriptor already closed. On success the caller owns the
    // descriptor and has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Names in the store's folder that are spools of unfinished uploads.
  std::vector<std::string> Spools() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that does not exist yet yields an empty list instead of
    // an exception.
    for (auto& e : std::filesystem::directory_iterator(fake_.settings.DataDir + "/sources", ec)) {
      // Stored files are named by their digest, so a leading dot sets the temporary ones apart.
      // The sweep test also puts dot names of its own here, and those are listed too.
      std::string name = e.path().filename().string();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }
  // The path is derived from the content alone, so uploading the same bytes twice leads to the
  // same file.
  std::string StoredPath(std::string_view content) {
    return fake_.settings.DataDir + "/sources/" + crypto::Sha256Hex(content) + ".ifc";
  }
  // Rows of the table for one version, or for every version of the project.
  int64_t Count(const std::string& table, const std::string& source = "") {
    // For source_versions the count covers the fixture's project and ignores `source`; other
    // tables are counted by source id. The table name is joined into the SQL because a parameter
    // cannot stand for an identifier.
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      if (table == "source_versions") {
        return c.QueryOne("SELECT count(*) FROM precon.source_versions WHERE project_id = "
                          "$1::uuid", project_).Int64(0);
      }
      return c.QueryOne("SELECT count(*) FROM precon." + table + " WHERE source_id = $1::uuid",
                        source).Int64(0);
    });
  }

  // Declaration order matters here: fake_ is built on dir_, and server_ comes after the router and
  // sources its handler uses, so it is destroyed before them.
  core::Context ctx_;
  core::FakeClock clock_{testing::T0()};
  ScratchDir dir_;
  FakeReader fake_{dir_};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Sources> sources_;
  std::unique_ptr<httpserver::Router> router_;
  testing::LoopbackServer server_;
  std::string base_;
  httpclient::Client client_;
  std::string project_;
};

TEST_F(SourcesTest, ImportStoresTheFileAndWhatTheReaderSaw) {
  // The recipe is itself JSON, so the document is serialised into a JSON string inside it. The
  // observe and entity runs get separate outputs; the blanks and the newline around the entity
  // value are there to be dropped.
  fake_.Recipe(R"({"observe":{"stdout":)" + json::Serialize(json::Value::MakeString(Observed())) +
               R"(},"entity":{"stdout":" {\"stepId\": 30, \"x\": \"<b>\"} \n"}})");
  Answer a = Upload(project_, "ISO-10303-21;wall");
  ASSERT_EQ(a.status, 201) << a.body;
  json::Value v = a.Data();
  EXPECT_EQ(v.Find("parseStatus")->Text(), "SUCCEEDED");
  EXPECT_EQ(v.Find("fileName")->Text(), "model.ifc");
  EXPECT_EQ(v.Find("provider")->Text(), "Acme");
  EXPECT_EQ(v.Find("importedBy")->Text(), "Ann");
  EXPECT_EQ(v.Find("importSeq")->Text(), "1");
  EXPECT_EQ(v.Find("fileSha256")->Text(), crypto::Sha256Hex("ISO-10303-21;wall"));
  EXPECT_EQ(v.Find("stored_path"), nullptr);
  // The unknown member "extra" in the document does not disturb the reading, and the counts come
  // back as a JSON object, not as a string.
  EXPECT_EQ(json::Serialize(*v.Find("entityCounts")), R"({"IfcWall":2})");
  struct stat st;
  ASSERT_EQ(::stat(StoredPath("ISO-10303-21;wall").c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read-only for owner, group and
  // others, so a stored source is not changed by accident.
  EXPECT_EQ(st.st_mode & 07777, 0444);
  std::string id = v.Find("id")->Text();

  Answer report = Get("sources/" + id + "/report");
  ASSERT_EQ(report.status, 200) << report.body;
  json::Value r = report.Data();
  // Traced from the document: of three elements only wall 30 has quantities, and NetVolume is the
  // one without a unit. Wall 31 and slab 40 both lack quantities, yet withoutQuantities is 1,
  // matching the single NO_QUANTITY issue; the UNSUPPORTED_QUANTITY issue likewise gives one
  // skipped quantity.
  std::vector<std::pair<std::string, std::string>> counts = {
      {"elements", "3"},  {"withQuantities", "1"}, {"withoutQuantities", "1"},
      {"unitUnknown", "1"}, {"withoutGlobalId", "1"}, {"failedElements", "0"},
      {"skippedQuantities", "1"}, {"quantities", "2"}};
  for (const auto& [k, want] : counts) EXPECT_EQ(r.Find(k)->Text(), want) << k;
  EXPECT_EQ(r.Find("issues")->Items()[0].Find("kind")->Text(), "NO_QUANTITY");

  Answer all = Get("sources/" + id + "/elements");
  ASSERT_EQ(all.status, 200);
  // Ordered by container, then class: "" < "Site" < "Site / Level 1".
  auto items = all.Data().Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Find("stepId")->Text(), "31");
  // The containment of wall 30 is Site, null, Level 1: the null name is left out and the others
  // are joined with " / ".
  EXPECT_EQ(items[2].Find("container")->Text(), "Site / Level 1");
  EXPECT_EQ(items[2].Find("quantityCount")->Text(), "2");

  // The search ignores case and also looks into the details text, where the note's backslash is
  // written twice. A backslash stands for itself, even at the end of the term, while an underscore
  // matches one character of any kind: o_d finds "Odd". The container filter compares the whole
  // path, so Site gives slab 40 but not wall 30 in "Site / Level 1".
  struct Filter {
    std::string query;
    size_t want;
  } filters[] = {{"q=WALL", 2}, {"q=100%25", 1}, {"q=x%5C%5Cy", 1},  // details hold x\\y
                 {"q=%5C", 1},  {"q=ends%5C", 0}, {"class=IfcSlab", 1},
                 {"container=Site", 1}, {"q=o_d", 1}};
  for (const auto& f : filters) {
    Answer l = Get("sources/" + id + "/elements?" + f.query);
    ASSERT_EQ(l.status, 200) << f.query << " " << l.body;
    EXPECT_EQ(l.Data().Items().size(), f.want) << f.query;
  }

  // A plus sign before the step id is accepted. The details also keep members the import has no
  // column for, such as the note.
  Answer one = Get("sources/" + id + "/elements/+30");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Data().Find("details")->Find("note")->Text(), "x\\y");
  EXPECT_EQ(one.Data().Find("quantities")->Items().size(), 2u);
  // Values travel as decimal text, so the trailing zero of 12.50 survives the database and the
  // answer.
  EXPECT_EQ(one.Data().Find("quantities")->Items()[0].Find("value")->Text(), "12.50");

  // Text that is not a number is a bad request, while a well-formed id that cannot exist is simply
  // not found: 99999999999 is past 32 bits and must not turn into a database error.
  struct Status {
    std::string path;
    int status;
  } statuses[] = {{"elements/12a", 400}, {"elements/99", 404},
                  {"elements/99999999999", 404}, {"entities/x", 400}};
  for (const auto& s : statuses) {
    EXPECT_EQ(Get("sources/" + id + "/" + s.path).status, s.status) << s.path;
  }

  Answer entity = Get("sources/" + id + "/entities/30");
  ASSERT_EQ(entity.status, 200) << entity.body;
  // The reader's value is written out again in compact form, with the angle brackets escaped,
  // inside the usual envelope and its closing newline.
  EXPECT_EQ(entity.body, "{\"data\":{\"stepId\":30,\"x\":\"\\u003cb\\u003e\"}}\n");

  Answer q = Get("sources/" + id + "/quantities");
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(q.Data().Items().size(), 2u);

}

TEST_F(SourcesTest, EntityOutputThatIsNotOneValueIsNotFound) {
  // A document holding nothing but its status is enough for a successful version, which the entity
  // route needs. The entity run then prints two values in a row, and passing them on would make
  // the answer invalid JSON.
  fake_.Recipe(R"({"observe":{"stdout":"{\"status\":\"SUCCEEDED\"}"},"entity":{"stdout":"{} {}"}})");
  Answer a = Upload(project_, "entity");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Get("sources/" + a.Data().Find("id")->Text() + "/entities/1").status, 404);
}

TEST_F(SourcesTest, FailingReaderRecordsAFailedVersion) {
  // The reader prints a perfectly readable document and then exits with 1, which shows that the
  // exit status outweighs the output. Of its error output, 500 of the 600 letters are kept, and
  // the line "trace" does not appear.
  fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(Observed())) +
               R"(,"stderr":"trace\n)" + std::string(600, 'e') + R"(\n","exit":1})");
  Answer a = Upload(project_, "fails");
  ASSERT_EQ(a.status, 201) << a.body;
  json::Value v = a.Data();
  EXPECT_EQ(v.Find("parseStatus")->Text(), "FAILED");
  EXPECT_EQ(v.Find("error")->Text(), "reader failed: exit status 1: " + std::string(500, 'e'));
  EXPECT_EQ(json::Serialize(*v.Find("entityCounts")), "{}");
  EXPECT_TRUE(v.Find("ifcSchema")->IsNull());
  std::string id = v.Find("id")->Text();
  // The readable document on standard output must not have left rows behind; the version row
  // stands alone.
  EXPECT_EQ(Count("source_elements", id) + Count("quantity_observations", id) +
                Count("source_issues", id),
            0);
  // Its raw entities are refused.
  EXPECT_EQ(Get("sources/" + v.Find("id")->Text() + "/entities/30").status, 404);

  // Here the reader exits normally but its output is not JSON. This too becomes a FAILED version,
  // and it takes number 2, so failed versions use up import numbers.
  fake_.Recipe(R"({"stdout":"not json"})");
  Answer b = Upload(project_, "garbage");
  ASSERT_EQ(b.status, 201);
  EXPECT_TRUE(b.Data().Find("error")->Text().starts_with("reader failed: ")) << b.body;
  EXPECT_EQ(b.Data().Find("importSeq")->Text(), "2");
}

// Output the database cannot hold as it stands is unreadable output: a
// FAILED version and nothing else, never a server failure.
TEST_F(SourcesTest, OutputTheDatabaseCannotHoldIsAFailedVersion) {
  // Each case swaps the first occurrence of one fragment for a value just outside what a column
  // holds: 2147483648 is one past the largest 32-bit integer, and 4294967296 would become 0 if cut
  // to 32 bits. The issue case includes "reason" in its search text because slab 40 has the same
  // step id earlier in the document. The counts are stored as JSON in the database, whose numbers
  // share the limits of numeric.
  struct Case {
    std::string name, from, to;
  } cases[] = {
      {"NUL in a name", R"("name":"North wall")", R"("name":"North\u0000wall")"},
      {"NUL in details", R"("note":"x\\y")", R"("note":"x\u0000")"},
      {"step id past 32 bits", R"("stepId":30)", R"("stepId":2147483648)"},
      {"owner below 32 bits", R"("ownerStepId":30)", R"("ownerStepId":-2147483649)"},
      {"quantity step id", R"("quantityStepId":35)", R"("quantityStepId":99999999999)"},
      {"issue step id", R"("stepId":40,"reason")", R"("stepId":4294967296,"reason")"},
      {"value too large", R"("value":"12.50")", R"("value":"1e131073")"},
      {"value too fine", R"("value":"12.50")", R"("value":"1.5e-16383")"},
      {"value not a number", R"("value":"12.50")", R"("value":"12.50 m")"},
      {"counts too fine", R"({"IfcWall":2})", R"({"IfcWall":1e-20000})"},
  };
  int64_t seq = 0;
  for (const auto& c : cases) {
    std::string doc = Observed();
    // A fragment that no longer occurs in the document would make the replace below throw; this
    // names the case instead.
    ASSERT_NE(doc.find(c.from), std::string::npos) << c.name;
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(doc)) + "}");
    Answer a = Upload(project_, "content " + c.name);
    ASSERT_EQ(a.status, 201) << c.name << " " << a.body;
    EXPECT_EQ(a.Data().Find("importSeq")->Text(), std::to_string(++seq));
    EXPECT_EQ(a.Data().Find("parseStatus")->Text(), "FAILED") << c.name;
    EXPECT_TRUE(a.Data().Find("error")->Text().starts_with("reader failed: ")) << a.body;
    std::string id = a.Data().Find("id")->Text();
    EXPECT_EQ(Count("source_elements", id) + Count("quantity_observations", id) +
                  Count("source_issues", id),
              0)
        << c.name;
  }
  // The edges of the ranges are stored as they stand.
  std::string edge = Observed();
  // Both edits go into one document. The step id is the largest 32-bit integer, and 1e-16383 needs
  // exactly the 16383 decimal places numeric allows. The quantities still name owner 30, which is
  // no longer an element, and the import succeeds all the same.
  for (auto [from, to] : {std::pair<std::string, std::string>{R"("stepId":30)", R"("stepId":2147483647)"},
                          {R"("value":"12.50")", R"("value":"1e-16383")"}}) {
    edge.replace(edge.find(from), from.size(), to);
  }
  fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(edge)) + "}");
  Answer a = Upload(project_, "edges");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Data().Find("parseStatus")->Text(), "SUCCEEDED") << a.body;
}

// PostgreSQL's numeric holds 131072 digits before the point and 16383 after it. So 123e131069 fits
// with 3 + 131069 = 131072 digits and 1234e131069 is one too many; 0.001e131075 equals 1e131072,
// which has 131073. Decimal places count even for zero, hence 0e-99999999 is outside. Text that is
// no number gives false, so a false answer does not prove that the text is a number.
TEST(NumericRangeTest, TellsNumbersBeyondTheDatabaseRange) {
  struct Case {
    std::string text;
    bool outside;
  } cases[] = {
      {"12.50", false},        {"1e131071", false},      {"123e131069", false},
      {"1234e131069", true},   {"0.001e131074", false},  {"0.001e131075", true},
      {"1e-16383", false},     {"1.5e-16383", true},     {"15e-16384", true},
      {"0e-99999999", true},   {" +1.5E3 ", false},      {"1e99999999999999999999", true},
      {"abc", false},          {"1e", false},            {".", false},
      {"0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutsideNumericRange(c.text), c.outside) << c.text;
}

// The reader ran well and its document was readable, but the document itself says FAILED. Unlike a
// reader failure, this keeps quantities and issues and drops the elements alone.
TEST_F(SourcesTest, FailedStatusKeepsQuantitiesAndIssuesButNoElements) {
  fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(Observed("FAILED"))) + "}");
  Answer a = Upload(project_, "failed status");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Data().Find("parseStatus")->Text(), "FAILED");
  std::string id = a.Data().Find("id")->Text();
  EXPECT_EQ(Count("source_elements", id), 0);
  EXPECT_EQ(Count("quantity_observations", id), 2);
  EXPECT_EQ(Count("source_issues", id), 2);
}

// A document whose lists come before its status, as a reader may write it.
std::string StatusLast(std::string doc, std::string_view status) {
  // Works on documents made by Observed("FAILED") only: the exact text is searched for, and erase
  // throws when it is absent. The new status goes in before the last brace, which closes the
  // document.
  std::string first = R"("status":"FAILED",)";
  doc.erase(doc.find(first), first.size());
  doc.insert(doc.rfind('}'), R"(,"status":")" + std::string(status) + "\"");
  return doc;
}

// Output large enough that its rows go to the database in several pieces
// before its end is read: one wall with `count` quantities, the last one's
// value `last`.
std::string ManyQuantities(int count, std::string_view last) {
  std::string out = R"({"status":"SUCCEEDED","elements":[{"stepId":30,"ifcClass":"IfcWall"}],)"
                    R"("quantities":[)";
  // Step ids run from 1000 and names from Q0, so no two quantities are alike. The long formula is
  // padding that brings the size up with fewer rows.
  for (int i = 0; i < count; ++i) {
    out += fmt::format(
        R"({}{{"ownerStepId":30,"quantityStepId":{},"source":"OCCURRENCE","name":"Q{}",)"
        R"("dimension":"LENGTH","value":"{}","unit":"mm","unitSource":"PROJECT",)"
        R"("formula":"a fairly long formula text that makes the rows larger"}})",
        i ? "," : "", 1000 + i, i, i + 1 == count ? last : "1.25");
  }
  return out + R"(],"issues":[]})";
}

// Feeds text to RecordObservation as if a reader had printed it, so that a test controls the
// document and the context exactly.
class RecordTest : public SourcesTest {
 protected:
  // Describes a stored file without writing one; recording uses these fields and does not need the
  // file on disk. The digest has the length of a SHA-256 in hex.
  ImportFile File() {
    ImportFile f;
    f.project_id = core::Uuid::Parse(project_);
    f.file_name = "m.ifc";
    f.digest = std::string(64, 'a');
    f.stored_path = fake_.settings.DataDir + "/sources/" + f.digest + ".ifc";
    f.actor = "Ann";
    return f;
  }
  SourceVersion Record(std::string_view output, const core::Context& ctx) {
    // The empty last argument says that the reader itself did not fail, so the outcome depends on
    // the text alone.
    return sources_->RecordObservation(ctx, File(), ReaderOutput::FromText(output),
                                       std::nullopt);
  }
  SourceVersion Record(std::string_view output) { return Record(output, ctx_); }
  // Row counts in the order elements, quantities, issues, which the expected arrays below follow.
  std::array<int64_t, 3> Rows(const SourceVersion& v) {
    std::string id = v.id.String();
    return {Count("source_elements", id), Count("quantity_observations", id),
            Count("source_issues", id)};
  }
};

// The rows go to the database while the output is still being read; an
// output found unreadable at its end keeps none of them, and its FAILED
// version takes the next number.
TEST_F(RecordTest, UnreadableEndKeepsNoRowsCopiedBefore) {
  std::string cut = Observed();
  // Drops the closing bracket of the issues and the closing brace of the document, so everything
  // before the end is still well formed.
  cut.resize(cut.size() - 2);
  struct Case {
    std::string name, output, error;
  } cases[] = {
      {"bad last value", ManyQuantities(12000, "12.50 m"),
       R"(reader failed: json: member "value": want a number in the numeric range)"},
      {"cut short", cut, ""},
  };
  // Guards the premise of the test: with a document of 2 MiB or less, the rows might not be sent
  // before the bad last value is met.
  ASSERT_GT(cases[0].output.size(), std::size_t{2} << 20);
  int32_t seq = 0;
  for (const auto& c : cases) {
    SourceVersion v = Record(c.output);
    EXPECT_EQ(v.import_seq, ++seq) << c.name;
    EXPECT_EQ(v.parse_status, "FAILED") << c.name;
    ASSERT_TRUE(v.error) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(v.error->starts_with("reader failed: ")) << *v.error;
    } else {
      EXPECT_EQ(*v.error, c.error) << c.name;
    }
    EXPECT_EQ(v.entity_counts, "{}");
    EXPECT_EQ(Rows(v), (std::array<int64_t, 3>{0, 0, 0})) << c.name;
  }
  // A good import after the two failures takes number 3 and all its rows, so the discarded rows
  // leave nothing in its way.
  SourceVersion good = Record(Observed());
  EXPECT_EQ(good.import_seq, ++seq);
  EXPECT_EQ(good.parse_status, "SUCCEEDED");
  EXPECT_EQ(Rows(good), (std::array<int64_t, 3>{3, 2, 2}));
}

// The document's last word on its status decides, wherever it stands: a
// FAILED one keeps no elements, even when they came first and the database
// would have refused them.
TEST_F(RecordTest, StatusAfterTheListsDecidesTheElements) {
  std::string twice = Observed("FAILED");
  // The document now names its status twice, first FAILED and then SUCCEEDED, and the later one
  // counts.
  twice.insert(twice.rfind('}'), R"(,"status":"SUCCEEDED")");
  std::string repeated_step = Observed("FAILED");
  // Two elements share step id 30, which the database refuses when elements are kept. With a
  // FAILED status they are dropped, so the repetition must do no harm. The 11 is the length of the
  // fragment replaced.
  repeated_step.replace(repeated_step.find(R"("stepId":31)"), 11, R"("stepId":30)");
  struct Case {
    std::string name, output, status;
    std::array<int64_t, 3> rows;
  } cases[] = {
      {"failed at the end", StatusLast(Observed("FAILED"), "FAILED"), "FAILED", {0, 2, 2}},
      {"succeeded at the end", StatusLast(Observed("FAILED"), "SUCCEEDED"), "SUCCEEDED",
       {3, 2, 2}},
      {"failed, then succeeded", twice, "SUCCEEDED", {3, 2, 2}},
      {"repeated step, failed at the end", StatusLast(repeated_step, "FAILED"), "FAILED",
       {0, 2, 2}},
  };
  for (const auto& c : cases) {
    SourceVersion v = Record(c.output);
    EXPECT_EQ(v.parse_status, c.status) << c.name;
    EXPECT_EQ(v.ifc_schema, "IFC4") << c.name;
    // The text is read back from the database, which writes a blank after the colon; the document
    // itself had none.
    EXPECT_EQ(v.entity_counts, R"({"IfcWall": 2})") << c.name;
    EXPECT_EQ(Rows(v), c.rows) << c.name;
  }
  EXPECT_EQ(Count("source_versions"), 4);
}

// What the database refuses fails the import and records nothing, unless
// the output is unreadable as well: that is recorded, as it would be had
// the whole output been checked first.
TEST_F(RecordTest, UnreadableOutputComesBeforeADatabaseRefusal) {
  // The text is readable and the status is SUCCEEDED, so the repeated step id reaches the database
  // and breaks its unique rule there.
  std::string repeated_step = Observed();
  repeated_step.replace(repeated_step.find(R"("stepId":31)"), 11, R"("stepId":30)");
  try {
    Record(repeated_step);
    ADD_FAILURE() << "a repeated step id was stored";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(database::ErrUniqueViolation)) << e.Text();
  }
  // The error undoes the whole transaction, so not even a version row stays behind.
  EXPECT_EQ(Count("source_versions"), 0);

  std::string also_unreadable = repeated_step;
  // The bad value stands in the quantities, after the repeated step id in the elements. The
  // database may therefore object first, and the rest of the output must still be read to find
  // that it is unreadable.
  also_unreadable.replace(also_unreadable.find(R"("value":"2.5")"), 13, R"("value":"x")");
  SourceVersion v = Record(also_unreadable);
  // The refused import before gave its number back with the rollback, so this version is the
  // first.
  EXPECT_EQ(v.import_seq, 1);
  EXPECT_EQ(v.parse_status, "FAILED");
  EXPECT_EQ(v.error, R"(reader failed: json: member "value": want a number in the numeric range)");
  EXPECT_EQ(Rows(v), (std::array<int64_t, 3>{0, 0, 0}));
}

// A caller gone before or while the output is read: nothing is recorded and
// the reading thread is not left behind.
TEST_F(RecordTest, CancelledImportRecordsNothing) {
  // Cancelled before the call, so the outcome is certain and a normal return is a failure.
  auto [gone, cancel] = ctx_.WithCancel();
  cancel();
  try {
    Record(ManyQuantities(3000, "1.25"), gone);
    ADD_FAILURE() << "a cancelled import was recorded";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(core::ErrCanceled)) << e.Text();
  }
  auto [going, stop] = ctx_.WithCancel();
  // Here the cancellation races with the import, and both outcomes are accepted, which is why no
  // failure is reported when the call returns normally.
  std::thread stopper([&stop = stop] { stop(); });
  try {
    Record(ManyQuantities(3000, "1.25"), going);
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(core::ErrCanceled)) << e.Text();
  }
  // Joined before the context and its cancel function go out of scope; destroying a thread that
  // was not joined would end the process.
  stopper.join();
  // Either it was in time, or it is stored whole.
  for (const auto& v : sources_->ListSources(ctx_, core::Uuid::Parse(project_))) {
    EXPECT_EQ(Rows(v), (std::array<int64_t, 3>{1, 3000, 0}));
  }
  // The first import was cancelled for certain, so at most the second one can have left a version.
  EXPECT_LE(Count("source_versions"), 1);
}

TEST_F(SourcesTest, RefusalsStoreNothing) {
  SourceReader none = fake_.settings;
  // An empty interpreter path makes the reader unavailable. The upload is then refused before the
  // sources folder is even created.
  none.Python = "";
  Serve(none);
  Answer a = Upload(project_, "no reader");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Code(), "READER_NOT_AVAILABLE");
  EXPECT_FALSE(std::filesystem::exists(fake_.settings.DataDir + "/sources"));
  // The id belongs to no version, yet the answer is about the reader: its availability is checked
  // before the version is looked up.
  EXPECT_EQ(Get("sources/" + core::Uuid::New().String() + "/entities/1").Code(),
            "READER_NOT_AVAILABLE");

  Serve(fake_.settings);
  // In order: a project id that is no UUID, an empty file, a file name that is blank once the path
  // is cut off, and a name with a byte that is not valid UTF-8.
  struct Case {
    std::string project, content, name, extra;
    int status;
    std::string code;
  } cases[] = {
      {"nope", "x", "m.ifc", "", 400, "INVALID_REQUEST"},
      {project_, "", "m.ifc", "", 422, "VALIDATION_ERROR"},
      {project_, "x", " ", "", 422, "VALIDATION_ERROR"},
      {project_, "x", "m\xff.ifc", "", 422, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    Answer r = Upload(c.project, c.content, c.name, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code);
  }
  EXPECT_FALSE(std::filesystem::exists(StoredPath("x")));
  auto r = client_.Post(ctx_, base_ + "projects/" + project_ + "/sources", "text/plain", "x");
  EXPECT_EQ(r.status, 400);

  // Unknown project: the file is kept, no version is.
  fake_.Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\"}"})");
  // The id is well formed, so the lack of a project shows only when the version is recorded, after
  // the file has been stored and read.
  Answer unknown = Upload(core::Uuid::New().String(), "orphan");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_TRUE(std::filesystem::exists(StoredPath("orphan")));
  EXPECT_EQ(Count("source_versions"), 0);
}

// The file part goes to disk as it arrives; whatever the answer, no spool
// is left behind, and what is kept is exactly what was sent.
TEST_F(SourcesTest, UploadsLeaveNoSpoolOnAnyWayOut) {
  fake_.Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\"}"})");
  // Three MiB of random bytes cover line breaks and zero bytes inside the file part. The seed is
  // fixed, so each run sends the same content.
  std::string big(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  std::string head =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.ifc\"\r\n\r\n";
  struct Case {
    std::string name, project, body;
    int status;
  } cases[] = {
      {"stored", project_, head + big + "\r\n--b0undary--\r\n", 201},
      {"cut off", project_, head + "partial content", 400},
      {"value too large",
       project_,
       head + "x\r\n--b0undary\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\n" +
           std::string(kMaxFormValueBytes + 1, 'p') + "\r\n--b0undary--\r\n",
       400},
      {"unknown project", core::Uuid::New().String(), head + "orphan\r\n--b0undary--\r\n", 404},
      {"blank name", project_,
       "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\" \"\r\n\r\nx\r\n"
       "--b0undary--\r\n",
       422},
  };
  for (const auto& c : cases) {
    auto r = client_.Post(ctx_, base_ + "projects/" + c.project + "/sources",
                          "multipart/form-data; boundary=b0undary", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(Spools(), std::vector<std::string>{}) << c.name;
  }
  // Reads the stored file back whole, since a status of 201 alone would not show a byte lost at a
  // buffer edge.
  EXPECT_EQ(testing::ReadFile(StoredPath(big)), big);
}

// A body far past the cap is refused without being held: the server grows
// by little, and the spool is gone.
TEST_F(SourcesTest, AGigabyteBodyIsRefusedWithoutBeingHeld) {
  int fd = Dial();
  ASSERT_GE(fd, 0);
  // One GiB is twice the accepted file size, so the cap is reached about halfway through the body.
  constexpr uint64_t kSize = uint64_t{1} << 30;
  std::string head =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.ifc\"\r\n\r\n";
  std::string request = "POST /api/v1/precon/projects/" + project_ +
                        "/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                        std::to_string(kSize) + "\r\n\r\n" + head;

  bhtest::ResidentPeak memory;
  // The answer is read as it comes: the server closes once it has answered.
  std::string answer;
  // Reading runs beside sending because the server may answer and close while the body is still on
  // its way; an answer left unread until later could be lost when the connection is reset.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  });
  auto send_all = [fd](std::string_view data) {
    while (!data.empty()) {
      // The flag turns a write to a closed connection into an error return. That is an expected
      // end here, since the server stops reading once it has refused the body.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string block(1 << 20, 'x');
  // The announced length includes the part header already sent with the request, so the count
  // starts there and not at zero.
  uint64_t sent = head.size();
  bool open = send_all(request);
  while (open && sent < kSize) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), kSize - sent));
    open = send_all(std::string_view(block).substr(0, n));
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  // The thread ends when the server closes its side or the connection fails. The descriptor is
  // closed after that, so it is not reused under a running recv.
  reader.join();
  ::close(fd);
  memory.Stop();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 300);
  EXPECT_NE(answer.find("FILE_TOO_LARGE"), std::string::npos) << answer.substr(0, 300);
  // The server runs in this process, so the growth covers it. Holding the body up to the cap would
  // take 512 MiB, far above the 64 MiB allowed.
  EXPECT_LT(memory.Growth(), int64_t{64} << 20);
  EXPECT_EQ(Spools(), std::vector<std::string>{});
  EXPECT_EQ(Count("source_versions"), 0);
}

// Start-up removes the temporary files an interrupted import left, and only
// those no live process holds; a stored file stays whatever names it, the
// unnamed ones counted in one line.
TEST_F(SourcesTest, StartUpSweepRemovesOnlyUnheldTemporaryFiles) {
  fake_.Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\"}"})");
  ASSERT_EQ(Upload(project_, "kept").status, 201);
  // A version recorded under another spelling of the data folder.
  ImportFile moved;
  // This version names its file under a folder that does not exist here. The sweep has to match by
  // file name, so the file of 64 b's below counts as named.
  moved.project_id = core::Uuid::Parse(project_);
  moved.file_name = "m.docx";
  moved.digest = std::string(64, 'b');
  moved.stored_path = "/old/place/sources/" + moved.digest + ".docx";
  moved.actor = "Ann";
  // A failure text is given, so this is recorded as a FAILED version; that is enough for its file
  // to count as named.
  sources_->RecordObservation(ctx_, moved, ReaderOutput(), std::string("x"));

  std::string folder = fake_.settings.DataDir + "/sources/";
  // Two of these names go: the spool prefix followed by six letters or digits, and a dot, a
  // digest, an extension and ".tmp-" with six more. The near misses are one character short, hold
  // a "!", carry a further extension or have no digest, and they stay. Upper-case C's do not form
  // a digest name either, so that file is not counted as stored.
  struct File {
    std::string name;
    bool stays;
  } files[] = {
      {std::string(64, 'b') + ".docx", true},
      {std::string(64, 'c') + ".ifc", true},  // no version names it
      {std::string(64, 'f') + ".xlsx", true},  // nor this
      {std::string(kSpoolPrefix) + "x1Y2z3", false},
      {"." + std::string(64, 'd') + ".ifc.tmp-AbCdEf", false},
      {std::string(kSpoolPrefix) + "x1Y2z3.keep", true},  // not a name the code gives
      {std::string(kSpoolPrefix) + "x1Y2z", true},
      {"." + std::string(64, 'd') + ".ifc.tmp-AbCdE!", true},
      {".notes.tmp-AbCdEf", true},
      {"notes.txt", true},
      {std::string(64, 'C') + ".ifc", true},
  };
  for (const auto& f : files) testing::WriteFile(folder + f.name, "x");
  // Directories under names that would otherwise match: the sweep must neither remove nor count
  // them.
  std::filesystem::create_directory(folder + std::string(64, 'e') + ".ifc");
  std::filesystem::create_directory(folder + std::string(kSpoolPrefix) + "dIr123");
  // An upload under way, in this process or another server's on the folder.
  SpooledFile live(fake_.settings.DataDir, 4);
  live.Append("live");
  auto check = [&](const std::string& logged) {
    EXPECT_TRUE(std::filesystem::exists(StoredPath("kept")));
    EXPECT_TRUE(std::filesystem::is_directory(folder + std::string(64, 'e') + ".ifc"));
    EXPECT_TRUE(std::filesystem::is_directory(folder + std::string(kSpoolPrefix) + "dIr123"));
    for (const auto& f : files) {
      // The log line is matched with its newline, because the removed spool's name is also the
      // beginning of the ".keep" name, which must not be logged.
      EXPECT_EQ(std::filesystem::exists(folder + f.name), f.stays) << f.name;
      EXPECT_EQ(logged.find("removed leftover temporary file " + f.name + "\n") !=
                    std::string::npos,
                !f.stays)
          << logged;
    }
  };

  // Versions that cannot be read: temporary files still go, stored files
  // are not counted.
  {
    bhtest::CapturedLog log;
    // Nothing is expected to listen there, so the query for the versions fails. The sweep must log
    // that and go on, not throw.
    database::Pool unreachable("postgres://nobody@127.0.0.1:1/none?connect_timeout=2");
    SweepSourceFiles(ctx_, unreachable, fake_.settings.DataDir);
    check(log.Text());
    EXPECT_NE(log.Text().find("stored source files were not checked: "), std::string::npos)
        << log.Text();
  }
  // The first sweep removed two of the files, so they are written again to give the second one the
  // same start.
  for (const auto& f : files) testing::WriteFile(folder + f.name, "x");
  {
    bhtest::CapturedLog log;
    SweepSourceFiles(ctx_, DbPool(), fake_.settings.DataDir);
    check(log.Text());
    // The two are the files of 64 c's and 64 f's. The upload "kept" and the file of b's are named
    // by versions, and the other entries do not have the form of stored names.
    EXPECT_NE(log.Text().find("2 stored files are named by no source version\n"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("removed leftover temporary file " + std::string(kSpoolPrefix) +
                              "x1Y2z3.keep"),
              std::string::npos);
  }
  // The live spool was left whole and is kept as any other.
  size_t before = Spools().size();
  StoredFile stored = live.Keep(".ifc");
  EXPECT_EQ(testing::ReadFile(stored.path), "live");
  EXPECT_EQ(Spools().size(), before - 1);
}

// A client that goes away while its import is read ends the reader.
TEST_F(SourcesTest, ClientGoneEndsTheReader) {
  std::string pid_file = dir_ / "reader.pid";
  // The reader writes its process id to a file and then sleeps for 60 seconds, far longer than the
  // test waits, so it can end in time only by being stopped.
  fake_.Recipe(R"({"pidFile":")" + pid_file + R"(","sleep":60})");
  int fd = Dial();
  ASSERT_GE(fd, 0);
  std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.ifc\"\r\n\r\n"
      "slow\r\n--b0undary--\r\n";
  std::string request = "POST /api/v1/precon/projects/" + project_ +
                        "/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  auto waited = std::chrono::steady_clock::now();
  // The process id file shows that the reader is running. Closing the connection earlier would
  // test a broken upload instead of an import under way.
  while (testing::ReadFile(pid_file).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reader = testing::ReadFile(pid_file);
  ASSERT_TRUE(testing::Alive(reader));
  ::close(fd);
  auto gone = std::chrono::steady_clock::now();
  // Polls for at most 10 seconds so that a reader left running is reported as a failure and does
  // not hang the test.
  while (testing::Alive(reader) &&
         std::chrono::steady_clock::now() - gone < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(testing::Alive(reader));
  // Within a second as a rule; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(3));
}

TEST_F(SourcesTest, TimeOutRecordsAFailedVersion) {
  SourceReader quick = fake_.settings;
  // Half a second against a sleep of 60: the time limit has to end the run. Running out of time
  // counts as a reader failure, so the upload still answers 201 with a FAILED version.
  quick.Timeout = std::chrono::milliseconds(500);
  Serve(quick);
  fake_.Recipe(R"({"grandchild":60,"sleep":60})");
  Answer a = Upload(project_, "slow");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(a.Data().Find("error")->Text().starts_with("reader failed: context deadline exceeded"))
      << a.body;
}

TEST_F(SourcesTest, ConcurrentImportsTakeDistinctNumbers) {
  // Written once before the threads start, so that the four imports share one recipe.
  fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(Observed())) + "}");
  core::Uuid project = core::Uuid::Parse(project_);
  std::vector<std::thread> threads;
  // An exception leaving a thread would end the process, so failures are counted instead, and the
  // counter is shared by four threads.
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        // The four imports send the same bytes, so they also meet at the same stored path, not
        // only at the project's number.
        sources_->ImportIFC(ctx_, fake_.settings, project, "m.ifc", "same", "", "",
                            "Ann" + std::to_string(i));
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto list = sources_->ListSources(ctx_, project);
  ASSERT_EQ(list.size(), 4u);
  // The list has the newest first. Four imports ending at 4 and starting at 1 mean that no number
  // was given twice or left out.
  EXPECT_EQ(list[0].import_seq, 4);
  EXPECT_EQ(list[3].import_seq, 1);
}

TEST_F(SourcesTest, DiffComparesQuantitiesByGlobalId) {
  core::Uuid project = core::Uuid::Parse(project_);
  // Sets the recipe and then imports, so calls must follow one another. The document doubles as
  // the file's content, which gives different documents different stored files.
  auto import = [&](std::string doc) {
    fake_.Recipe(R"({"stdout":)" + json::Serialize(json::Value::MakeString(doc)) + "}");
    return sources_->ImportIFC(ctx_, fake_.settings, project, "m.ifc", doc, "", "", "Ann").id;
  };
  core::Uuid base = import(Observed());
  // 12.5 and 12.50 are the same number, so this version must show no quantity change although the
  // texts differ.
  core::Uuid same_value = import(Observed("SUCCEEDED", "12.5"));
  core::Uuid other_unit = import(Observed("SUCCEEDED", "12.50", "mm2"));
  std::string moved = Observed();
  moved.replace(moved.find("G40"), 3, "G41");
  core::Uuid renamed = import(moved);

  // Elements without a global id are never matched, so they always show.
  auto d1 = sources_->DiffSources(ctx_, base, same_value);
  ASSERT_TRUE(d1);
  for (const auto& c : *d1) EXPECT_TRUE(c.change.starts_with("NO_GLOBAL_ID")) << c.change;

  auto d2 = sources_->DiffSources(ctx_, base, other_unit);
  ASSERT_TRUE(d2);
  std::vector<std::string> words;
  for (const auto& c : *d2) words.push_back(c.change);
  // Changes are ordered by their word. Wall 31 has no global id and appears twice, once for each
  // version. Wall 30 is the QUANTITY_CHANGED entry, which stands last, so back() picks it below.
  EXPECT_EQ(words, (std::vector<std::string>{"NO_GLOBAL_ID_NEW", "NO_GLOBAL_ID_OLD",
                                             "QUANTITY_CHANGED"}));
  const auto& qc = *d2->back().quantities;
  ASSERT_EQ(qc.size(), 1u);
  // The key is made of the definition level, the quantity set and the name. NetVolume is the same
  // in both versions and is left out of the list.
  EXPECT_EQ(qc[0].key, "OCCURRENCE Qto.NetSideArea");
  EXPECT_EQ(qc[0].new_unit, "mm2");

  auto d3 = sources_->DiffSources(ctx_, base, renamed);
  ASSERT_TRUE(d3);
  words.clear();
  for (const auto& c : *d3) words.push_back(c.change + ":" + c.global_id.value_or(""));
  // A changed global id is not recognised as the same slab: G41 counts as added and G40 as
  // removed.
  EXPECT_EQ(words, (std::vector<std::string>{"ADDED:G41", "NO_GLOBAL_ID_NEW:",
                                             "NO_GLOBAL_ID_OLD:", "REMOVED:G40"}));
  // Ids of no version hold no elements to compare, so the result is empty and not an error.
  EXPECT_FALSE(sources_->DiffSources(ctx_, core::Uuid::New(), core::Uuid::New()));

  std::string all_named = Observed();
  // Wall 31 needs a global id here; without one, comparing the version with itself would still
  // list it. Once each element can be matched nothing is left to report, and the route answers
  // null, not an empty list.
  all_named.replace(all_named.find(R"("globalId":null)"), 15, R"("globalId":"G31")");
  std::string id = import(all_named).String();
  EXPECT_EQ(Get("sources/" + id + "/diff/" + id).body, "{\"data\":null}\n");
}

}  // namespace
}  // namespace precon
