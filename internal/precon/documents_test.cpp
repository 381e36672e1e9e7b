/*
 * Exercises document import, row listing, line creation and specification comparison over a
 * loopback HTTP server, with direct calls where a thrown error or stored text matters. The fixture
 * wires a migrated database, a fixed clock, the routes and a reader; the fake reader prints
 * whatever recipe was set last, so a recipe has to be set before the upload that uses it. A test
 * then uploads a file, takes the version id from the answer and feeds it to the other routes or to
 * the store. A derived fixture swaps in the Python reader script and repeats the path on real CSV,
 * XLSX and DOCX content.
 */
#include "internal/precon/documents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

using testing::FakeReader;
using testing::ScratchDir;

// An HTTP answer reduced to what the tests compare. Data() and Code() dereference what Find gives
// without a check, so Data() fits only success bodies and Code() only error bodies; check the
// status first. Both return by value because the parsed document is a temporary.
struct Answer {
  int status = 0;
  std::string body;
  json::Value Data() const { return *json::Parse(body).Find("data"); }
  std::string Code() const { return json::Parse(body).Find("error")->Find("code")->Text(); }
};

// Encodes text as a JSON string, quotes included, so that one JSON document can sit inside
// another: a reading {"a":1} becomes "{\"a\":1}" in the recipe's stdout member.
std::string Quoted(std::string_view s) {
  return json::Serialize(json::Value::MakeString(std::string(s)));
}

// Two sheets of 3 and 2 rows.
constexpr std::string_view kTwoSheets = R"({"status":"SUCCEEDED","sheets":[
  {"sheet":"Sheet1","header":["name","unit","qty"],"rows":[
    {"location":"Sheet1!A2","cells":["A","B","12.50"]},
    {"location":"Sheet1!A3","cells":["Rebar ","t"," 1,200"]},
    {"location":"Sheet1!A4","cells":["Short"]}]},
  {"sheet":"Other","header":[],"rows":[
    {"location":"Other!A1","cells":["x"]},{"location":"Other!A2","cells":["y","m","3"]}]}]})";

// Shared state of one test: a project, an empty sheet and a running server. Tests that need
// another reader override RouteReader rather than SetUp.
class DocumentsTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    // Writing to a peer or child process that has already closed its end raises SIGPIPE, whose
    // default action would end the whole test binary instead of failing one test.
    process::IgnoreSigpipe();
    dbtest::MigratedSuite::SetUpTestSuite();
  }

  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before anything uses the database pool.
    if (IsSkipped()) return;
    // The document reader is run from its own script setting; pointing it at the fake script makes
    // document imports follow the recipes too.
    fake_.settings.DocumentScript = fake_.settings.Script;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    documents_ = std::make_unique<Documents>(DbPool(), clock_);
    router_ = std::make_unique<httpserver::Router>();
    RegisterDocuments(*router_, *documents_, RouteReader());
    // The routes take the actor from the request context, so the wrapper sets one before the
    // router runs. The lambda uses this fixture's router, which must therefore exist before
    // serving starts.
    base_ = server_.Serve(
        [this](httpserver::Response& w, httpserver::Request& r) {
          r.SetContext(httpjson::WithActor(r.Context(), " Ann "));
          (*router_)(w, r);
        });
    project_ = store_->CreateProject(ctx_, "Tower").id.String();
    sheet_ = store_->CreateSheet(ctx_, core::Uuid::Parse(project_), "Demand").id;
  }
  // GoogleTest also calls this after a skipped SetUp, when nothing was served. Stopping here ends
  // request handling before the members that the handler uses are destroyed.
  void TearDown() override { server_.Stop(); }
  // The reader the routes run.
  virtual SourceReader RouteReader() { return fake_.settings; }

  Answer Get(const std::string& path) {
    auto r = client_.Get(ctx_, base_ + path);
    return {r.status, r.body};
  }
  Answer Post(const std::string& path, const std::string& body) {
    auto r = client_.Post(ctx_, base_ + path, "application/json", body);
    return {r.status, r.body};
  }
  // Builds the multipart body by hand. Name and content go in raw: a name must not hold a double
  // quote and content must not hold the boundary. The revision label is sent as " B " so that
  // tests can see it come back trimmed as "B".
  Answer Upload(std::string_view kind, std::string_view file_name,
                std::string_view content = "bytes") {
    std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\n" +
        std::string(kind) +
        "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"revisionLabel\"\r\n\r\n B \r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        std::string(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
        std::string(content) + "\r\n--b0undary--\r\n";
    auto r = client_.Post(ctx_, base_ + "projects/" + project_ + "/documents",
                          "multipart/form-data; boundary=b0undary", body);
    return {r.status, r.body};
  }
  // Imports with the reader printing `reading` for the kind's command.
  std::string Imported(std::string_view kind, std::string_view file_name,
                       std::string_view reading, std::string_view content = "bytes") {
    fake_.Recipe(R"({"stdout":)" + Quoted(reading) + "}");
    Answer a = Upload(kind, file_name, content);
    // 201 means that a version was recorded, not that the reading succeeded: a FAILED version also
    // answers 201 and gives an id. Callers that care must check parseStatus.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Data().Find("id")->Text();
  }
  int64_t Lines() { return static_cast<int64_t>(store_->GetSheet(ctx_, sheet_).lines.size()); }

  core::Context ctx_;
  // Documents and Store are built on this clock and Documents keeps a reference to it, so it is
  // declared before them and destroyed after them. The same holds for dir_, which fake_ is
  // constructed from.
  core::FakeClock clock_{testing::T0()};
  ScratchDir dir_;
  FakeReader fake_{dir_};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Documents> documents_;
  std::unique_ptr<httpserver::Router> router_;
  testing::LoopbackServer server_;
  std::string base_;
  httpclient::Client client_;
  std::string project_;
  core::Uuid sheet_;
};

TEST_F(DocumentsTest, ListRowsAcrossSheetsBecomeDraftLines) {
  // Output that is not JSON still leaves a version behind, which takes import number 1.
  fake_.Recipe(R"({"stdout":"not json"})");
  Answer first = Upload("LIST", "C:\\files\\Quantities.XLSX");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Data().Find("parseStatus")->Text(), "FAILED");
  // The client's folder path is cut off at the last backslash, while the case of the name is kept.
  EXPECT_EQ(first.Data().Find("fileName")->Text(), "Quantities.XLSX");
  // The file stays stored although its reading failed. Its name on disk is the content hash plus
  // the extension in lower case, so .XLSX is found as .xlsx.
  EXPECT_EQ(::access((fake_.settings.DataDir + "/sources/" +
                      first.Data().Find("fileSha256")->Text() + ".xlsx").c_str(), F_OK), 0);

  std::string id = Imported("LIST", "list.csv", kTwoSheets, "other bytes");
  Answer v = Get("sources/" + id);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.Data().Find("sourceType")->Text(), "LIST");
  EXPECT_EQ(v.Data().Find("parseStatus")->Text(), "SUCCEEDED");
  EXPECT_EQ(v.Data().Find("revisionLabel")->Text(), "B");
  // The failed import before this one used up number 1, so the count covers versions of any
  // outcome.
  EXPECT_EQ(v.Data().Find("importSeq")->Text(), "2");
  EXPECT_EQ(json::Serialize(*v.Data().Find("documentMeta")), "{}");

  auto rows = Get("sources/" + id + "/rows").Data().Items();
  ASSERT_EQ(rows.size(), 5u);
  // Row numbers start at 1 and run on across sheets: Sheet1 holds rows 1 to 3, so the first row of
  // Other is 4.
  EXPECT_EQ(rows[3].Find("rowIndex")->Text(), "4");
  EXPECT_EQ(rows[3].Find("location")->Text(), "Other!A1");
  // Compares exact text, so key order counts: cells and sheet come before the longer header,
  // unlike the order in which the reader printed them.
  EXPECT_EQ(json::Serialize(*rows[0].Find("fields")),
            R"({"cells":["A","B","12.50"],"sheet":"Sheet1","header":["name","unit","qty"]})");

  // Only name and quantity mapped: the other indexes are 0.
  Answer made = Post("sheets/" + sheet_.String() + "/lines/from-rows",
                     R"({"sourceId":")" + id +
                         R"(","level":"WORK_ITEM","rows":[1,2,3,1],"mapping":{"name":0,"quantity":2}})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Row 1 was asked for twice and gives two lines; repeated indexes are not merged.
  ASSERT_EQ(made.Data().Items().size(), 4u);
  Sheet sheet = store_->GetSheet(ctx_, sheet_);
  ASSERT_EQ(sheet.lines.size(), 4u);
  const Line& a = sheet.lines[0];
  EXPECT_EQ(a.id.String(), made.Data().Items()[0].Text());
  EXPECT_EQ(a.input.name, "A");
  // Row 1 has the cells A, B and 12.50. Specification, unit and scope were left out of the mapping
  // and fall back to index 0, so they repeat the name cell; only a negative index leaves a field
  // empty.
  EXPECT_EQ(a.input.specification, "A");
  EXPECT_EQ(a.input.unit, "A");
  EXPECT_EQ(a.input.scope, "A");
  // The trailing zero survives, which a round trip through a floating-point number would lose.
  EXPECT_EQ(a.input.quantity, "12.50");
  EXPECT_EQ(a.status, "DRAFT");
  EXPECT_EQ(a.source.source_document_id, core::Uuid::Parse(id));
  EXPECT_EQ(a.source.source_location, "Sheet1!A2");
  EXPECT_EQ(sheet.lines[1].input.name, "Rebar");
  EXPECT_FALSE(sheet.lines[1].input.quantity);  // 1,200 is not a typed quantity
  EXPECT_FALSE(sheet.lines[2].input.quantity);  // beyond the row's cells
  EXPECT_EQ(sheet.lines[3].source.source_location, "Sheet1!A2");

  // Unmapped columns (negative) are empty.
  Answer neg = Post("sheets/" + sheet_.String() + "/lines/from-rows",
                    R"({"sourceId":")" + id +
                        R"(","level":"RESOURCE","rows":[5],"mapping":{"name":0,"specification":-1,"unit":1,"quantity":2,"scope":-1}})");
  ASSERT_EQ(neg.status, 201) << neg.body;
  // New lines go to the end of the sheet, so the last one is from row 5, the second row of Other,
  // with the cells y, m and 3.
  const Line y = store_->GetSheet(ctx_, sheet_).lines.back();
  EXPECT_EQ(y.input.level, "RESOURCE");
  EXPECT_EQ(y.input.specification, "");
  EXPECT_EQ(y.input.unit, "m");
  EXPECT_EQ(y.input.quantity, "3");

  // A well-formed request with unacceptable values gives 422, an unknown version 404, and a body
  // of the wrong shape, such as row 1.5 or mapping key "x", 400. Rows 1 and 9 mix a present row
  // with an absent one; 99999999999 does not fit the 32-bit row index. Name is refused as -1,
  // though specification and scope may be.
  struct Refused {
    std::string body;
    int status;
    std::string code;
  } refused[] = {
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1,9]})", 422,
       "VALIDATION_ERROR"},
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[99999999999]})", 422,
       "VALIDATION_ERROR"},
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[]})", 422, "VALIDATION_ERROR"},
      {R"({"sourceId":")" + id + R"(","level":"LINE","rows":[1]})", 422, "VALIDATION_ERROR"},
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1],"mapping":{"name":-1}})",
       422, "VALIDATION_ERROR"},
      {R"({"sourceId":")" + core::Uuid::New().String() + R"(","level":"WORK_ITEM","rows":[1]})",
       404, "NOT_FOUND"},
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1.5]})", 400,
       "INVALID_REQUEST"},
      {R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1],"mapping":{"x":1}})", 400,
       "INVALID_REQUEST"},
  };
  int64_t before = Lines();
  for (const auto& r : refused) {
    Answer a = Post("sheets/" + sheet_.String() + "/lines/from-rows", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    // Code() dereferences the error member, which a success body need not have, so it is read only
    // once the status is as expected.
    if (a.status == r.status) EXPECT_EQ(a.Code(), r.code) << r.body;
  }
  EXPECT_EQ(Lines(), before);  // a missing row keeps nothing of the request
  Answer no_sheet = Post("sheets/" + core::Uuid::New().String() + "/lines/from-rows",
                         R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1]})");
  EXPECT_EQ(no_sheet.status, 404) << no_sheet.body;
}

TEST_F(DocumentsTest, DemandDocumentsKeepItemsOnlyWhenTheTemplateIsFollowed) {
  // A fragment without outer braces: each import below puts its own status and templateMatched in
  // front. The second item has no fields on purpose.
  constexpr std::string_view kItems =
      R"("identification":{"revision":"B"},"missingIdentification":["date"],
         "items":[{"location":"table 2, row 2","fields":{"name":"Rebar","specification":"SD420",
           "unit":"t","quantity":" 12.5 ","supplyScope":"supply","location":"B1"}},
                  {"location":"table 2, row 3"}])";
  std::string off = Imported(
      "DOCX", "demand.docx",
      std::string(R"({"status":"SUCCEEDED","templateMatched":false,)") + std::string(kItems) + "}");
  Answer v = Get("sources/" + off);
  // The reader said SUCCEEDED, but templateMatched false lowers the version to PARTIAL and
  // supplies the error text.
  EXPECT_EQ(v.Data().Find("parseStatus")->Text(), "PARTIAL");
  EXPECT_EQ(v.Data().Find("error")->Text(), "document does not follow the structured template");
  // The identification is kept even though the items are dropped, so a reader of the version can
  // still see what was recognised.
  EXPECT_EQ(json::Serialize(*v.Data().Find("documentMeta")),
            R"({"identification":{"revision":"B"},"templateMatched":false,)"
            R"("missingIdentification":["date"]})");
  EXPECT_TRUE(Get("sources/" + off + "/rows").Data().Items().empty());

  std::string partial = Imported(
      "DOCX", "demand.docx",
      std::string(R"({"status":"PARTIAL","templateMatched":true,)") + std::string(kItems) + "}",
      "b2");
  // A matched template is not enough: with the reader's own status PARTIAL the items are dropped
  // as well. Only SUCCEEDED together with a match keeps them, as the third import shows.
  EXPECT_TRUE(Get("sources/" + partial + "/rows").Data().Items().empty());

  std::string ok = Imported(
      "DOCX", "demand.docx",
      std::string(R"({"status":"SUCCEEDED","templateMatched":true,)") + std::string(kItems) + "}",
      "b3");
  auto rows = Get("sources/" + ok + "/rows").Data().Items();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].Find("fields")->IsNull());
  // No mapping is sent: rows of demand documents are read by field name, not by cell index.
  Answer made = Post("sheets/" + sheet_.String() + "/lines/from-rows",
                     R"({"sourceId":")" + ok + R"(","level":"WORK_ITEM","rows":[1,2]})");
  ASSERT_EQ(made.status, 201) << made.body;
  Sheet sheet = store_->GetSheet(ctx_, sheet_);
  EXPECT_EQ(sheet.lines[0].input.name, "Rebar");
  // Supply scope and location share the line's single scope field, joined by a space: "supply" and
  // "B1" give "supply B1".
  EXPECT_EQ(sheet.lines[0].input.scope, "supply B1");
  EXPECT_EQ(sheet.lines[0].input.quantity, "12.5");
  EXPECT_EQ(sheet.lines[0].source.source_location, "table 2, row 2");
  EXPECT_EQ(sheet.lines[1].input.name, "");  // an item without fields: an empty draft
}

TEST_F(DocumentsTest, ImportRefusalsAndFailures) {
  // Uploads refused before any version is recorded: an extension that does not suit the kind, a
  // kind in the wrong case, a kind this route does not take, a name without extension, an empty
  // file and a name that is not valid UTF-8.
  struct Case {
    std::string kind, file;
    std::string content;
    int status;
    std::string code;
  } cases[] = {
      {"SPEC", "spec.csv", "x", 422, "VALIDATION_ERROR"},
      {"spec", "spec.docx", "x", 422, "VALIDATION_ERROR"},
      {"IFC", "model.ifc", "x", 422, "VALIDATION_ERROR"},
      {"LIST", "list", "x", 422, "VALIDATION_ERROR"},
      {"LIST", "list.csv", "", 422, "VALIDATION_ERROR"},
      {"LIST", "list\xff.csv", "x", 422, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    Answer a = Upload(c.kind, c.file, c.content);
    EXPECT_EQ(a.status, c.status) << c.kind << " " << c.file << " " << a.body;
    if (a.status == c.status) EXPECT_EQ(a.Code(), c.code);
  }
  auto r = client_.Post(ctx_, base_ + "projects/" + project_ + "/documents", "application/json",
                        "{}");
  EXPECT_EQ(r.status, 400) << r.body;

  fake_.Recipe(R"({"stderr":"cannot open","exit":1})");
  Answer failed = Upload("SPEC", "spec.docx");
  ASSERT_EQ(failed.status, 201) << failed.body;
  EXPECT_EQ(failed.Data().Find("parseStatus")->Text(), "FAILED");
  // The recorded error joins the exit status and the reader's stderr, which is the only hint a
  // user gets about the cause.
  EXPECT_EQ(failed.Data().Find("error")->Text(), "reader failed: exit status 1: cannot open");

  // A value of the wrong type is unreadable output, not a server failure.
  Imported("LIST", "l.csv", R"({"status":"SUCCEEDED","sheets":[{"rows":[{"cells":[1]}]}]})", "n");
  Imported("DOCX", "d.docx", R"({"status":"SUCCEEDED","items":[{"fields":{"q":1}}]})", "n2");
  // In a raw string the escape reaches the JSON parser as written and becomes a NUL character
  // inside the sheet name.
  Imported("LIST", "l.csv", R"({"status":"SUCCEEDED","sheets":[{"sheet":"a\u0000"}]})", "n3");
  // The document meta is kept as JSON, whose numbers the database keeps as
  // numerics: one beyond their range is unreadable output too.
  Imported("DOCX", "d.docx", R"({"status":"SUCCEEDED","identification":{"n":1e-20000}})", "n4");
  for (const auto& v : documents_->VersionReader().ListSources(ctx_, core::Uuid::Parse(project_))) {
    // Number 1 is the exit-status failure checked above; the later numbers are the four unreadable
    // outputs.
    if (v.import_seq > 1) {
      EXPECT_EQ(v.parse_status, "FAILED") << v.import_seq;
      EXPECT_EQ(v.error->rfind("reader failed: ", 0), 0u) << *v.error;
    }
  }

  // An empty interpreter path means that no reader is available. That throws instead of leaving a
  // FAILED version, since the file was never at fault.
  SourceReader none = fake_.settings;
  none.Python = "";
  EXPECT_THROW(documents_->ImportDocument(ctx_, none, core::Uuid::Parse(project_), "LIST",
                                          "a.csv", "x", "", "", "Ann"),
               core::Error);
  // The reading itself is good here, so the unknown project is the only reason left for the import
  // to fail.
  fake_.Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\"}"})");
  try {
    documents_->ImportDocument(ctx_, fake_.settings, core::Uuid::New(), "LIST", "a.csv", "x",
                               "", "", "Ann");
    ADD_FAILURE() << "unknown project imported";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrNotFound));
  }
}

TEST_F(DocumentsTest, SpecificationsCompareSectionBySection) {
  // The old reading has sections 1, 2 and 3. The new one has 4, 2 and 1 in that order, with a new
  // body for 2 and only another location for 1.
  std::string old_id = Imported("SPEC", "spec.docx", R"({"status":"SUCCEEDED","tablesNotRead":2,
    "sections":[{"code":"1","title":"General","body":"a","location":"section 1"},
                {"code":"2","title":"Concrete","body":"280","location":"section 2"},
                {"code":"3","title":"Steel","body":"SD420","location":"section 3"}]})");
  std::string new_id = Imported("SPEC", "spec.docx", R"({"status":"SUCCEEDED",
    "sections":[{"code":"4","title":"Paint","body":"","location":"section 4"},
                {"code":"2","title":"Concrete","body":"350","location":"section 2"},
                {"code":"1","title":"General","body":"a","location":"moved"}]})", "v2");
  EXPECT_EQ(json::Serialize(*Get("sources/" + old_id).Data().Find("documentMeta")),
            R"({"tablesNotRead":2})");
  // Sections come back in document order, so code 4 stays first rather than being sorted last.
  auto sections = Get("sources/" + new_id + "/sections").Data().Items();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(json::Serialize(sections[0]),
            R"({"code":"4","title":"Paint","body":"","location":"section 4"})");

  auto diff = Get("sources/" + old_id + "/spec-diff/" + new_id).Data().Items();
  // Walking the new order gives 4 as added and 2 as changed. Section 1 is left out because a
  // different location alone is no change. Section 3, found only in the old reading, follows as
  // removed.
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_EQ(diff[0].Find("change")->Text(), "ADDED");
  EXPECT_TRUE(diff[0].Find("old")->IsNull());
  EXPECT_EQ(diff[1].Find("change")->Text(), "CHANGED");
  EXPECT_EQ(diff[1].Find("old")->Find("body")->Text(), "280");
  EXPECT_EQ(diff[1].Find("new")->Find("body")->Text(), "350");
  EXPECT_EQ(diff[2].Find("change")->Text(), "REMOVED");
  EXPECT_EQ(diff[2].Find("code")->Text(), "3");
  Answer same = Get("sources/" + old_id + "/spec-diff/" + old_id);
  // No differences give an empty array, not null.
  EXPECT_EQ(json::Serialize(*json::Parse(same.body).Find("data")), "[]");
  EXPECT_EQ(Get("sources/" + core::Uuid::New().String()).status, 404);
  // An id that is not a UUID is a malformed request, whereas a well-formed unknown id is not
  // found.
  EXPECT_EQ(Get("sources/x/rows").status, 400);

  // Sections are not rows: lines come only from lists and demand documents.
  Answer a = Post("sheets/" + sheet_.String() + "/lines/from-rows",
                  R"({"sourceId":")" + old_id + R"(","level":"WORK_ITEM","rows":[1]})");
  EXPECT_EQ(a.status, 422) << a.body;
}

// The default document reader on files made here.
class DocumentReaderTest : public DocumentsTest {
 protected:
  SourceReader RouteReader() override { return Real(); }
  SourceReader Real() {
    SourceReader r;
    r.Python = testing::SystemPython();
    // BH_SOURCE_ROOT is joined to the path by literal concatenation, so the build must define it
    // as a quoted string.
    r.DocumentScript = BH_SOURCE_ROOT "/doc-reader/read_document.py";
    r.DataDir = dir_ / "real";
    return r;
  }
  // Runs a Python snippet that writes a file at argv[1].
  std::string Made(std::string_view name, std::string_view code) {
    std::string path = dir_ / name;
    testing::WriteFile(dir_ / "make.py", code);
    // The script and the import both run under the system Python, which needs openpyxl and
    // python-docx installed for the snippets to work. A failing snippet reports its stderr below.
    process::Command cmd{testing::SystemPython(), {dir_ / "make.py", path}, process::Environ()};
    process::Result r = process::Run(ctx_, cmd);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_tail;
    return testing::ReadFile(path);
  }
  // Bypasses HTTP, so tests get the SourceVersion with its stored document_meta text and its error
  // directly.
  SourceVersion Import(std::string_view kind, std::string_view name, std::string_view content) {
    return documents_->ImportDocument(ctx_, Real(), core::Uuid::Parse(project_), kind, name,
                                      content, "", "", "Ann");
  }
};

TEST_F(DocumentReaderTest, ReadsTheSheetsOfAWorkbook) {
  std::string xlsx = Made("book.xlsx", R"(import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws.append(["name", "unit", "quantity"])
ws.append(["Rebar", "t", 12.5])
ws["B4"] = "m3"
ws["C4"] = 1200.5
ws["C4"].number_format = "#,##0.00"
ws2 = wb.create_sheet("Doors")
ws2.append(["name", "count"])
ws2.append(["D1", 3])
wb.save(sys.argv[1])
)");
  SourceVersion v = Import("LIST", "book.xlsx", xlsx);
  ASSERT_EQ(v.parse_status, "SUCCEEDED") << v.error.value_or("");
  auto rows = documents_->DocumentRows(ctx_, v.id);
  // Row 3 of the first sheet was never written and is skipped, and header rows are not counted:
  // two rows of Sheet1 and one of Doors remain.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].location, "Sheet1!A2");
  // The text is compared as the database gives it back, with a space after each colon and comma;
  // answers passed through json::Serialize have none.
  EXPECT_EQ(rows[0].fields,
            R"({"cells": ["Rebar", "t", "12.5"], "sheet": "Sheet1", "header": ["name", "unit", "quantity"]})");
  // The location names the first filled cell. A4 is empty, so the row is found at B4, while its
  // cells still start with an empty string to keep the column indexes aligned.
  EXPECT_EQ(rows[1].location, "Sheet1!B4");
  EXPECT_NE(rows[1].fields.find(R"(["", "m3", "1200.5"])"), std::string::npos) << rows[1].fields;
  EXPECT_EQ(rows[2].location, "Doors!A2");
  EXPECT_NE(rows[2].fields.find(R"("sheet": "Doors")"), std::string::npos);

  SourceVersion csv = Import("LIST", "list.csv", "name,qty\n\"multi\nline\",2\n\nlast,3\n");
  ASSERT_EQ(csv.parse_status, "SUCCEEDED") << csv.error.value_or("");
  rows = documents_->DocumentRows(ctx_, csv.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].location, "line 2");
  EXPECT_EQ(rows[1].location, "line 5");

  // Starts with the ZIP signature that workbooks have, so only opening it shows that it is broken.
  SourceVersion broken = Import("LIST", "bad.xlsx", "PK\x03\x04 not a workbook");
  EXPECT_EQ(broken.parse_status, "FAILED");
}

// Quantities a sheet shows with thousands separators and fixed decimals
// become the quantities of lines made from its rows, through the routes.
TEST_F(DocumentReaderTest, FormattedQuantitiesBecomeLineQuantities) {
  std::string xlsx = Made("quantities.xlsx", R"(import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["name", "unit", "quantity"])
for name, unit, q in [("Rebar", "t", 1200), ("Concrete", "m³", 1234.5), ("Formwork", "m²", 0.456)]:
    ws.append([name, unit, q])
    ws.cell(row=ws.max_row, column=3).number_format = "#,##0.00"
wb.save(sys.argv[1])
)");
  Answer up = Upload("LIST", "quantities.xlsx", xlsx);
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(up.Data().Find("parseStatus")->Text(), "SUCCEEDED") << up.body;
  std::string id = up.Data().Find("id")->Text();
  auto rows = Get("sources/" + id + "/rows").Data().Items();
  ASSERT_EQ(rows.size(), 3u);
  // The reader gives the cell's value, not its displayed form 1,234.50. This matters because text
  // with a thousands separator is not accepted as a quantity.
  EXPECT_EQ(json::Serialize(*rows[1].Find("fields")->Find("cells")), R"(["Concrete","m³","1234.5"])");

  Answer made = Post("sheets/" + sheet_.String() + "/lines/from-rows",
                     R"({"sourceId":")" + id + R"(","level":"WORK_ITEM","rows":[1,2,3],)"
                     R"("mapping":{"name":0,"specification":-1,"unit":1,"quantity":2,"scope":-1}})");
  ASSERT_EQ(made.status, 201) << made.body;
  Sheet sheet = store_->GetSheet(ctx_, sheet_);
  ASSERT_EQ(sheet.lines.size(), 3u);
  const char* quantities[] = {"1200", "1234.5", "0.456"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sheet.lines[i].input.quantity) << sheet.lines[i].input.name;
    EXPECT_EQ(*sheet.lines[i].input.quantity, quantities[i]) << sheet.lines[i].input.name;
  }
  EXPECT_EQ(sheet.lines[1].input.unit, "m³");
  // openpyxl names the first sheet "Sheet" by default; the header is row 1, so the third item is
  // in row 4.
  EXPECT_EQ(sheet.lines[2].source.source_location, "Sheet!A4");
}

TEST_F(DocumentReaderTest, ReadsTheDemandTemplateAndSpecificationSections) {
  // The first table holds identification pairs, here the revision and the document number, and the
  // second holds items under the headings name, specification, unit, quantity and location. No
  // date is given, so it is reported as missing without lowering the status.
  std::string demand = Made("demand.docx", R"(import sys, docx
d = docx.Document()
d.add_paragraph("工程名稱：Tower A")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "版次"; t.cell(0, 1).text = "B"
t.cell(1, 0).text = "文件編號"; t.cell(1, 1).text = "D-7"
t = d.add_table(rows=3, cols=5)
for i, h in enumerate(["名稱", "規格", "單位", "數量", "位置"]): t.cell(0, i).text = h
for i, h in enumerate(["Rebar", "SD420", "t", "12.5", "B1"]): t.cell(1, i).text = h
for i, h in enumerate(["Concrete", "280", "m³", "30", "1F"]): t.cell(2, i).text = h
d.save(sys.argv[1])
)");
  SourceVersion v = Import("DOCX", "demand.docx", demand);
  ASSERT_EQ(v.parse_status, "SUCCEEDED") << v.error.value_or("");
  json::Value meta = json::Parse(v.document_meta);
  EXPECT_TRUE(meta.Find("templateMatched")->Bool());
  EXPECT_EQ(meta.Find("identification")->Find("revision")->Text(), "B");
  EXPECT_EQ(json::Serialize(*meta.Find("missingIdentification")), R"(["date"])");
  auto rows = documents_->DocumentRows(ctx_, v.id);
  ASSERT_EQ(rows.size(), 2u);
  // The identification table counts as table 1 and the heading as row 1, so the second item is at
  // table 2, row 3.
  EXPECT_EQ(rows[1].location, "table 2, row 3");
  json::Value f = json::Parse(rows[1].fields);
  EXPECT_EQ(f.Find("name")->Text(), "Concrete");
  EXPECT_EQ(f.Find("unit")->Text(), "m³");
  EXPECT_EQ(f.Find("quantity")->Text(), "30");
  EXPECT_EQ(f.Find("location")->Text(), "1F");
  // The template table has no supply scope column; the field is present but empty rather than
  // absent.
  EXPECT_EQ(f.Find("supplyScope")->Text(), "");

  std::string letter = Made("letter.docx", R"(import sys, docx
d = docx.Document()
d.add_paragraph("Dear supplier, please quote.")
d.save(sys.argv[1])
)");
  SourceVersion off = Import("DOCX", "letter.docx", letter);
  EXPECT_EQ(off.parse_status, "PARTIAL");
  EXPECT_EQ(off.error, "document does not follow the structured template");

  // The second body paragraph begins with a number but is a sentence, so it must not open a
  // section 2. The table is there to be counted, not read.
  std::string spec = Made("spec.docx", R"(import sys, docx
d = docx.Document()
d.add_paragraph("3.1 General")
d.add_paragraph("All concrete shall be 280.")
d.add_paragraph("2 layers of membrane shall be applied.")
d.add_paragraph("3.2 Rebar")
d.add_paragraph("SD420.")
d.add_table(rows=1, cols=1)
d.save(sys.argv[1])
)");
  SourceVersion s = Import("SPEC", "spec.docx", spec);
  ASSERT_EQ(s.parse_status, "SUCCEEDED") << s.error.value_or("");
  EXPECT_EQ(s.document_meta, R"({"tablesNotRead": 1})");
  auto sections = documents_->SpecSections(ctx_, s.id);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].code, "3.1");
  EXPECT_EQ(sections[0].title, "General");
  // Paragraphs up to the next heading are joined with a newline, the one starting with "2"
  // included.
  EXPECT_EQ(sections[0].body, "All concrete shall be 280.\n2 layers of membrane shall be applied.");
  EXPECT_EQ(sections[1].location, "section 3.2");
}

}  // namespace
}  // namespace precon
