// The sample-data installer on fresh databases.
#include "internal/demo/demo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

// Joined by literal concatenation, so BH_SOURCE_ROOT must be defined as a string literal.
constexpr std::string_view kWebDir = BH_SOURCE_ROOT "/web/dist";

// The shipped files, less those named missing.
class ShippedFiles final : public Files {
 public:
  // Only the presence of a key counts; the bool is not read. The transparent comparison lets a
  // string_view be looked up without building a string.
  std::map<std::string, bool, std::less<>> missing;
  std::string ReadFile(std::string_view path) override {
    // Tests compare this text in full behind the installer's prefix, so changing it breaks their
    // expectations.
    if (missing.contains(path)) throw core::Error("open " + std::string(path) + ": gone");
    return dir_.ReadFile(path);
  }

 private:
  DirFiles dir_{std::string(kWebDir)};
};

// What one document import was given. The size stands for the content, enough to show that the
// file was really read.
struct ImportCall {
  std::string kind, file_name, provider, label, actor;
  size_t size = 0;
};

// Runs the installer against real stores on a migrated database, with a fixed clock and fake
// bindings. Each test builds its installer through Make, runs it through InstallError and then
// checks the result through the stores or plain SQL.
class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::IgnoreSigpipe(); }
  void SetUp() override {
    db_ = dbtest::Migrated();
    // The skip returns from SetUp with the stores still null. The test body does not run then, but
    // TearDown does, so it may not touch the database.
    if (!db_) GTEST_SKIP() << dbtest::Unavailable();
    // The order follows the references: issued_ needs *rfq_, and sub_ needs both.
    rfq_ = std::make_unique<rfq::Store>(Pool(), clock_, bindings_);
    issued_ = std::make_unique<rfq::IssuedStore>(Pool(), clock_, *rfq_);
    sub_ = std::make_unique<subcontract::Store>(Pool(), *rfq_, *issued_, clock_);
    precon_ = std::make_unique<precon::Store>(Pool(), clock_);
    sources_ = std::make_unique<precon::Sources>(Pool(), clock_);
  }
  void TearDown() override {
    // Empty unless Make(true) created a folder, so remove_all runs only on a folder of this test.
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_);
  }
  database::Pool& Pool() { return db_->Pool(); }

  // No interpreter unless `with_reader`; then the real IFC reader runs and
  // document imports are recorded.
  Installer Make(bool with_reader) {
    precon::SourceReader reader;
    if (with_reader) {
      // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/demo-test.XXXXXX";
      data_dir_ = ::mkdtemp(tmpl);
      reader.Python = "python3";
      reader.Script = BH_SOURCE_ROOT "/ifc-reader/read_ifc.py";
      reader.DataDir = data_dir_;
    }
    // Records the arguments and stores nothing, so document samples leave no rows in the database.
    // It captures `this`, so the installer must not outlive the fixture.
    auto import = [this](const core::Context&, const precon::SourceReader&, const core::Uuid&,
                         std::string_view kind, std::string_view file_name,
                         std::string_view content, std::string_view provider,
                         std::string_view label, std::string_view actor) {
      imports_.push_back(ImportCall{std::string(kind), std::string(file_name),
                                    std::string(provider), std::string(label),
                                    std::string(actor), content.size()});
      return precon::SourceVersion{};
    };
    return Installer(Stores{Pool(), *precon_, *sources_, import, *rfq_, *issued_, *sub_},
                     reader, files_, clock_);
  }

  // Dereferences the row unchecked, which suits count(*): it yields one row even for an empty
  // table.
  int64_t Count(const std::string& sql) {
    return Pool().WithConn(ctx_, [&](database::Conn& c) { return c.QueryRow(sql)->Int64(0); });
  }
  std::string Text(const std::string& sql) {
    return Pool().WithConn(ctx_, [&](database::Conn& c) { return c.QueryRow(sql)->Text(0); });
  }
  core::Uuid PackageId() {
    return core::Uuid::Parse(Text("SELECT id::text FROM rfq.packages"));
  }
  // Gives the error text, or an empty string on success, so a failed comparison prints the cause.
  // Other exception types pass through and fail the test.
  std::string InstallError(Installer& installer) {
    try {
      installer.Install(ctx_);
    } catch (const core::Error& e) {
      return e.Text();
    }
    return "";
  }

  core::Context ctx_;
  // 2026-01-01T18:00:00Z: already 2 January in Taipei.
  core::FakeClock clock_{rfq::testing::T0() + 18h};
  rfq::testing::FakeBindings bindings_;
  ShippedFiles files_;
  std::vector<ImportCall> imports_;
  std::string data_dir_;
  // Declared before the stores, so it is destroyed after them; members go in reverse order and the
  // stores are built on its pool.
  std::unique_ptr<dbtest::Database> db_;
  std::unique_ptr<rfq::Store> rfq_;
  std::unique_ptr<rfq::IssuedStore> issued_;
  std::unique_ptr<subcontract::Store> sub_;
  std::unique_ptr<precon::Store> precon_;
  std::unique_ptr<precon::Sources> sources_;
};

// Walks through everything the installer leaves behind when no reader is available: the imports
// are skipped and the rest still runs.
TEST_F(InstallerTest, FullRunWithoutReader) {
  Installer installer = Make(false);
  ASSERT_EQ(InstallError(installer), "");
  EXPECT_TRUE(imports_.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM precon.source_versions"), 0);
  EXPECT_EQ(Text("SELECT name FROM precon.projects"), "示範－獨棟住宅新建工程");
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_lines"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_sheet_revisions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_transfers"), 1);

  const core::Uuid id = PackageId();
  rfq::Package p = rfq_->GetPackage(ctx_, id);
  EXPECT_EQ(p.input.title, "示範－屋頂防水工程");
  EXPECT_EQ(p.input.reply_due_at, clock_.Now() + std::chrono::hours(24 * 14));
  EXPECT_EQ(p.input.note.find("分包類型：包工包料\n包含："), 0u);
  // Three demand lines exist but just one was handed over, so the package has a single node.
  ASSERT_EQ(p.input.nodes.size(), 1u);
  EXPECT_EQ(p.input.nodes[0].name, "屋頂防水");
  EXPECT_EQ(p.input.nodes[0].quantity, "120");
  EXPECT_EQ(p.input.nodes[0].item_kind, "MATERIAL_AND_LABOR");
  ASSERT_EQ(p.input.suppliers.size(), 4u);
  EXPECT_EQ(p.input.suppliers[1].name, "示範－陳建宏防水工班");
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].name, "示範－屋頂防水規範.docx");
  EXPECT_EQ(Text("SELECT kind FROM sub.subcontracts"), "MATERIAL_AND_LABOR");

  std::vector<rfq::IssuedDocument> docs = issued_->IssuedDocuments(ctx_, id);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].supplier_tax_id, "24680132");
  // Eight events are added directly: three for the first document, one for the second, two each
  // for the third and fourth. The two recorded replies add the REPLY_RECEIVED events, which makes
  // ten.
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.contact_events"), 10);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.contact_events WHERE kind = 'REPLY_RECEIVED'"), 2);
  // The temporary buyer stood in the documents and is gone again.
  EXPECT_NE(issued_->IssuedContent(ctx_, docs[0].document_id).find("53124682"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.buyer_profile"), 0);

  // Two tax-exclusive replies at 380 and 350 on every line.
  std::vector<rfq::ReplySummary> replies = rfq_->Replies(ctx_, id);
  ASSERT_EQ(replies.size(), 2u);
  std::map<std::string, std::string> price_by_document;
  for (const rfq::ReplySummary& r : replies) {
    json::Value q = json::Parse(r.content);
    EXPECT_EQ(q.Find("priceBasis")->Text(), "TAX_EXCLUSIVE");
    for (const json::Value& line : q.Find("lines")->Items()) {
      // Keeps one price per document, the last line's; with a single line in the package nothing
      // is lost.
      price_by_document[r.rfq_document_id.String()] = line.Find("originalUnitPrice")->Text();
    }
  }
  EXPECT_EQ(price_by_document[docs[0].document_id.String()], "380");
  EXPECT_EQ(price_by_document[docs[1].document_id.String()], "350");
  // Picks the reply by its document id, so the test does not depend on the order in which Replies
  // returns them.
  EXPECT_EQ(replies[0].rfq_document_id == docs[1].document_id ? replies[0].manual_channel
                                                              : replies[1].manual_channel,
            "PHONE");

  // Only document 4 is due, on today's date in Taipei.
  std::vector<rfq::DueFollowUp> due = issued_->DueFollowUps(ctx_);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].document_id, docs[3].document_id);
  // The clock stands at 18:00 UTC on 1 January; eight hours more give 02:00 on 2 January, so a UTC
  // date would fail here.
  EXPECT_EQ(due[0].next_follow_up_on, "2026-01-02");
}

TEST_F(InstallerTest, ReaderImportsTheFourSamplesAndAStoredBuyerStays) {
  // With a named buyer stored first, the installer neither saves its own nor arms the removal,
  // which the check on "Own Builder" below confirms.
  rfq_->SaveBuyerProfile(ctx_, rfq::Party{"Own Builder", "", "Ann", "", ""});
  Installer installer = Make(true);
  ASSERT_EQ(InstallError(installer), "");
  // Shows just the IFC file because that import runs for real, while the three document imports
  // end in the recorder.
  EXPECT_EQ(Text("SELECT file_name || ' ' || parse_status || ' ' || provider || ' ' || "
                 "revision_label || ' ' || imported_by FROM precon.source_versions"),
            "示範－獨棟住宅.ifc SUCCEEDED 示範建築師事務所 A 版 admin");
  EXPECT_GT(Count("SELECT count(*) FROM precon.quantity_observations"), 0);
  ASSERT_EQ(imports_.size(), 3u);
  const std::string expected[][3] = {{"LIST", "sample-list.xlsx", "示範營造工務"},
                                     {"DOCX", "sample-structured-demand.docx", "示範建築師事務所"},
                                     {"SPEC", "sample-spec.docx", "示範建築師事務所"}};
  // The expected order is that of kSamples without its IFC entry, and the file names have lost
  // their "samples/" folder.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(imports_[i].kind, expected[i][0]);
    EXPECT_EQ(imports_[i].file_name, expected[i][1]);
    EXPECT_EQ(imports_[i].provider, expected[i][2]);
    EXPECT_EQ(imports_[i].label + "/" + imports_[i].actor, "A 版/admin");
    EXPECT_GT(imports_[i].size, 0u);
  }
  EXPECT_EQ(Text("SELECT name FROM rfq.buyer_profile"), "Own Builder");
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.issued_documents"), 4);
}

TEST_F(InstallerTest, MissingModelStopsRightAfterTheProject) {
  // This is the first entry of kSamples, so the run ends before any import and before the demand
  // sheet is created.
  files_.missing["samples/sample-house.ifc"] = true;
  Installer installer = Make(true);
  EXPECT_EQ(InstallError(installer),
            "read samples/sample-house.ifc: open samples/sample-house.ifc: gone");
  EXPECT_EQ(Count("SELECT count(*) FROM precon.projects"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_sheets"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.source_versions"), 0);
}

TEST_F(InstallerTest, MissingAttachmentKeepsTheSavedPackageAndRemovesTheBuyer) {
  // The same file is also the SPEC sample. Without a reader the imports are skipped, so its first
  // read is the one for the attachment.
  files_.missing["samples/sample-spec.docx"] = true;
  Installer installer = Make(false);
  EXPECT_EQ(InstallError(installer), "read demo attachment: open samples/sample-spec.docx: gone");
  rfq::Package p = rfq_->GetPackage(ctx_, PackageId());
  EXPECT_EQ(p.input.suppliers.size(), 4u);
  // Takes the text after the last line break, which shows that the note was stored through to its
  // end.
  EXPECT_EQ(p.input.note.substr(p.input.note.rfind('\n') + 1), "應附文件：施工計畫、材料型錄");
  EXPECT_TRUE(p.attachments.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.buyer_profile"), 0);
  // Registering the subcontract comes after the attachment, so the failure must leave none.
  EXPECT_EQ(Count("SELECT count(*) FROM sub.subcontracts"), 0);
}

TEST_F(InstallerTest, FailingHandOverIsNamed) {
  // A package the transfer cannot be received into: the receiver refuses.
  Pool().WithConn(ctx_, [](database::Conn& c) {
    // Raises from inside the insert into rfq.packages, so the refusal starts in the database and
    // has to travel through the delivery to the installer's message.
    c.Exec("CREATE OR REPLACE FUNCTION public.demo_refuse() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'no packages today'; END$$");
    c.Exec("CREATE TRIGGER demo_refuse BEFORE INSERT ON rfq.packages "
           "FOR EACH ROW EXECUTE FUNCTION public.demo_refuse()");
  });
  Installer installer = Make(false);
  std::string text = InstallError(installer);
  // Checks both ends of the message: the step's name in front and the database's own reason
  // further in.
  EXPECT_TRUE(text.starts_with("hand over demo line: ")) << text;
  EXPECT_NE(text.find("no packages today"), std::string::npos) << text;
  // The transfer stays recorded on the sending side even though the receiver refused it.
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_transfers"), 1);
}

TEST(DemoManualReplyTest, LinesInPreOrderAndValidityOneMonthOn) {
  // Top level a, group g and d; g holds b and group g2, which holds c. Visiting a group's children
  // where the group stands gives a, b, c, d. Here "children" comes before "nodeType", so the
  // result may not depend on member order.
  constexpr std::string_view kDoc =
      R"({"nodes":[{"id":"a","nodeType":"LINE"},{"children":[{"id":"b","nodeType":"LINE"},)"
      R"({"children":[{"id":"c","nodeType":"LINE"}],"id":"g2","nodeType":"GROUP"}],"id":"g",)"
      R"("nodeType":"GROUP"},{"id":"d","nodeType":"LINE"}],"supplier":{"name":"Sup"}})";
  struct Case {
    std::string received;  // RFC 3339 with offset
    std::string valid_until;
  } cases[] = {
      {"2026-01-15T10:00:00+08:00", "2026-02-15"},
      {"2026-01-31T10:00:00+08:00", "2026-02-28"},
      {"2026-12-31T23:00:00+08:00", "2027-01-31"},
  };
  // The second case has no 31 February and falls back to the 28th; the third crosses the year. The
  // instants are 02:00 and 15:00 UTC, so the dates come out the same on a machine set to UTC and
  // on one at +08:00.
  for (const Case& c : cases) {
    core::ZonedTime at = core::ParseRFC3339(c.received);
    rfq::ManualReplyInput in = DemoManualReply(kDoc, "380", at);
    EXPECT_EQ(in.valid_until, c.valid_until) << c.received;
    EXPECT_EQ(in.received_at, at);
  }
  rfq::ManualReplyInput in =
      DemoManualReply(kDoc, "380", core::ParseRFC3339("2026-01-15T10:00:00+08:00"));
  EXPECT_EQ(in.channel, "EMAIL");
  EXPECT_EQ(in.contact_name, "Sup");
  EXPECT_EQ(in.price_basis, "TAX_EXCLUSIVE");
  EXPECT_FALSE(in.evidence_id.has_value());
  std::string ids;
  // Joins id, status, price and lead time for each line, so one comparison covers order, values
  // and the empty lead time.
  for (const auto& l : in.lines) ids += l.rfq_line_id + l.status + l.unit_price + l.lead_time + ",";
  EXPECT_EQ(ids, "aQUOTED380,bQUOTED380,cQUOTED380,dQUOTED380,");

  // In turn: broken JSON, a document without a supplier, and nodes given as an object where an
  // array is wanted.
  for (std::string_view bad : {"{", R"({"nodes":[]})", R"({"supplier":{"name":"S"},"nodes":{}})"}) {
    EXPECT_THROW(DemoManualReply(bad, "1", in.received_at.value()), core::Error) << bad;
  }
}

TEST(DirFilesTest, RefusesPathsLeavingTheRoot) {
  DirFiles files{std::string(kWebDir)};
  EXPECT_FALSE(files.ReadFile("samples/sample-house.ifc").empty());
  // Each path breaks a different rule: a ".." part, a leading slash, an empty part, a "." part and
  // an empty path.
  for (std::string_view bad : {"../CMakeLists.txt", "/etc/passwd", "samples//x", "samples/./x", ""}) {
    EXPECT_THROW(files.ReadFile(bad), core::Error) << bad;
  }
  // This path is well formed and passes the checks, so the error comes from opening a file that
  // does not exist.
  EXPECT_THROW(files.ReadFile("samples/none.ifc"), core::Error);
}

}  // namespace
}  // namespace demo
