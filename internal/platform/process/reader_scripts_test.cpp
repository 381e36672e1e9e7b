// The default reader scripts against hostile files made here, run as the
// server runs them: their own process under hard limits. Each must end
// cleanly within seconds (a FAILED reading, or a plain message and a non-zero
// exit), its peak memory far below the limit, and never name the server's
// folders.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "internal/platform/process/process.h"

namespace process {
namespace {

using namespace std::chrono_literals;

// This process's peak resident size: part of every child's max_rss.
std::uint64_t OwnPeak() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return std::uint64_t(u.ru_maxrss) * 1024;
}

// Debian's interpreter, which has the spreadsheet and Word libraries.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

constexpr std::string_view kHead =
    "import sys\nHEAD = \"ISO-10303-21;\\nHEADER;\\nFILE_SCHEMA(('IFC4'));\\nENDSEC;\\nDATA;\\n\"\n";

// A zip archive with one part of `size` bytes of blanks, deflated; `lie`
// sets the size its directory declares.
constexpr std::string_view kZip = R"(
import struct, sys, zipfile
def archive(path, part, size, lie=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr(part, b" " * size)
    if lie is not None:
        data = bytearray(open(path, "rb").read())
        at = data.rfind(b"PK\x01\x02")
        assert data[at + 46:at + 46 + len(part)] == part.encode()
        struct.pack_into("<I", data, at + 24, lie)
        open(path, "wb").write(data)
)";

struct Case {
  const char* name;
  const char* script;  // "ifc" or "doc"
  const char* command;
  const char* file;
  std::string make;  // Python writing the file at sys.argv[1]; empty: no file
  // A reading with this status whose text holds `text`; with no status, a
  // non-zero exit whose standard error is `text`.
  const char* status;
  std::string text;
  std::vector<std::string> env = {};
  std::uint64_t address_space = std::uint64_t{1} << 30;
};

class ReaderScriptsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { IgnoreSigpipe(); }
  void SetUp() override {
    char dir[] = "/tmp/reader-scripts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Make(const std::string& path, const std::string& code) {
    Command make;
    make.program = Python();
    make.args = {"-c", code, path};
    make.env = Environ();
    Result r = process::Run(core::Context(), make);
    ASSERT_FALSE(r.Err()) << r.stderr_tail;
  }

  std::string dir_;
};

TEST_F(ReaderScriptsTest, HostileFilesEndCleanlyWithinBounds) {
  const std::string head(kHead);
  const std::string zip(kZip);
  Case cases[] = {
      {"unterminated IFC string", "ifc", "observe", "open.ifc",
       head + "open(sys.argv[1], 'w').write(HEAD + \"#1=IFCWALL('G',$,'\" + 'x' * (20 << 20) + '\\n')",
       "FAILED", "unterminated string on line 6"},
      {"unterminated IFC string, one entity", "ifc", "entity", "open.ifc",
       head + "open(sys.argv[1], 'w').write(HEAD + \"#1=IFCWALL('G',$,'\" + 'x' * (20 << 20) + '\\n')",
       nullptr, "unterminated string on line 6"},
      // Valid, with 8 MiB strings in a kept and in a passed-over entity.
      {"long closed IFC strings", "ifc", "observe", "long.ifc",
       head + "open(sys.argv[1], 'w').write(HEAD + \"#1=IFCPROJECT('P',$,'P',$,$,$,$,$,$);\\n"
              "#2=IFCWALL('G',$,'\" + 'n' * (8 << 20) + \"',$,$,$,$,$,$);\\n"
              "#3=IFCSTYLEDITEM($,(),'\" + 's' * (8 << 20) + \"');\\nENDSEC;\\n\")",
       "SUCCEEDED", std::string(8 << 20, 'n')},
      // A name spelling how the reader marks plain numbers in its output
      // stays the name, and the output stays JSON.
      {"IFC text spelling a number marker", "ifc", "observe", "marker.ifc",
       head + R"PY(
B = chr(92)
name = 'x"' + B + 'X2' + B + '0000' + B + 'X0' + B + 'num:1' + B + 'X2' + B + '0000' + B + 'X0' + B
open(sys.argv[1], 'w').write(HEAD + "#1=IFCPROJECT('P',$,'P',$,$,$,$,$,$);\n"
    "#10=IFCWALL('W',$,'Wall',$,$,$,$,'T',.STANDARD.);\n"
    "#11=IFCQUANTITYLENGTH('" + name + "',$,$,1.5,$);\n"
    "#14=IFCELEMENTQUANTITY('Q',$,'Qto',$,$,(#11));\n"
    "#15=IFCRELDEFINESBYPROPERTIES('R',$,$,$,(#10),#14);\nENDSEC;\n")
)PY",
       "SUCCEEDED", R"("name":"x\"\u0000num:1\u0000","dimension":"LENGTH","value":"1.5")"},
      // Refused without being written out in 10^8 digits.
      {"IFC number longer than the database holds", "ifc", "observe", "number.ifc",
       head + R"PY(
open(sys.argv[1], 'w').write(HEAD + "#1=IFCPROJECT('P',$,'P',$,$,$,$,$,$);\n"
    "#10=IFCWALL('W',$,'Wall',$,$,$,$,'T',.STANDARD.);\n"
    "#11=IFCQUANTITYLENGTH('Big',$,$,1E99999999,$);\n"
    "#12=IFCQUANTITYLENGTH('Small',$,$,0E-99999999,$);\n"
    "#14=IFCELEMENTQUANTITY('Q',$,'Qto',$,$,(#11,#12));\n"
    "#15=IFCRELDEFINESBYPROPERTIES('R',$,$,$,(#10),#14);\nENDSEC;\n")
)PY",
       "PARTIAL", R"("name":"Small","dimension":"LENGTH","value":"0")"},
      {"IFC kept string past the memory limit", "ifc", "observe", "huge.ifc",
       head + "open(sys.argv[1], 'w').write(HEAD + \"#1=IFCWALL('G',$,'\" + 'n' * (100 << 20) + \"',$);\\n\")",
       nullptr, "the reader exceeded its memory limit", {}, 128 << 20},
      {"inflating DOCX", "doc", "docx", "bomb.docx",
       zip + "archive(sys.argv[1], 'word/document.xml', 40 << 20)", "FAILED",
       "the file inflates to more than 100 times its size (at word/document.xml)"},
      {"inflating XLSX", "doc", "list", "bomb.xlsx",
       zip + "archive(sys.argv[1], 'xl/worksheets/sheet1.xml', 20 << 20)", "FAILED",
       "the file inflates to more than 16 MiB (at xl/worksheets/sheet1.xml)",
       {"RFQ_READER_INFLATE_LIMIT=16777216", "RFQ_READER_INFLATE_RATIO=100000"}},
      {"part whose declared size lies", "doc", "docx", "lying.docx",
       zip + "archive(sys.argv[1], 'word/document.xml', 40 << 20, lie=10)", "FAILED",
       "word/document.xml"},
      // Each cell is written as 40 escapes: a reading many times the file.
      {"huge row count", "doc", "list", "rows.csv",
       "import sys\nopen(sys.argv[1], 'w').write('name\\n' + ('\\x01' * 40 + '\\n') * 1000000)",
       "FAILED", "the list is too large: its reading passes 256 MiB"},
      {"Word file that is not one", "doc", "docx", "plain.docx",
       "import sys\nopen(sys.argv[1], 'w').write('not a zip')", "FAILED",
       "Package not found at 'plain.docx'"},
      {"missing file", "ifc", "observe", "missing.ifc", "", nullptr,
       "read missing.ifc: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.file;
    if (!c.make.empty() && !std::filesystem::exists(path)) Make(path, c.make);
    Command cmd;
    cmd.program = Python();
    cmd.args = {std::string(BH_SOURCE_ROOT) +
                    (c.script == std::string("ifc") ? "/ifc-reader/read_ifc.py"
                                                    : "/doc-reader/read_document.py"),
                c.command, path};
    if (c.command == std::string("entity")) cmd.args.push_back("1");
    cmd.env = Environ();
    cmd.env.insert(cmd.env.end(), c.env.begin(), c.env.end());
    cmd.stdout_limit = 64 << 20;
    cmd.address_space_limit = c.address_space;
    cmd.cpu_time_limit = 60s;
    cmd.open_files_limit = 64;
    auto start = std::chrono::steady_clock::now();
    Result r = process::Run(core::Context().WithTimeout(120s), cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_FALSE(r.stopped);
    // max_rss bounds the reader's peak from above but also holds this
    // test's own peak, so it proves the bound only while that is below it.
    const std::uint64_t bound = std::min<std::uint64_t>(c.address_space, 256 << 20);
    ASSERT_LT(OwnPeak(), bound);
    EXPECT_LT(r.max_rss, bound);
    if (c.status != nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.stderr_tail;
      EXPECT_EQ(r.stdout_data.rfind("{\"status\":\"" + std::string(c.status) + "\"", 0), 0u)
          << r.stdout_data.substr(0, 300);
      EXPECT_NE(r.stdout_data.find(c.text), std::string::npos) << r.stdout_data.substr(0, 300);
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.stderr_tail, c.text + "\n");
    }
    EXPECT_EQ(r.stdout_data.find(dir_), std::string::npos);
    EXPECT_EQ(r.stderr_tail.find(dir_), std::string::npos);
  }
}

// A model whose strings and comments hold what ends statements, strings and
// comments elsewhere: "';" in strings and comments, doubled quotes, "\S\'"
// (a code-page byte whose quote is not doubled, as some exporters write it),
// "\\" and "\X0\" just before a string's end, a comment longer than a chunk
// before DATA and statements longer than one.
constexpr std::string_view kBoundaryModel = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [CoordinationView]','a''; b'),'2;1');
FILE_NAME('m.ifc','2026-01-01T00:00:00',('Author /* not a comment */'),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
/* A comment longer than a chunk: ';' '' ** * / \S\' '; ending only here ';
   ';' '' ** * / \S\' '; ';' '' ** * / \S\' '; ';' '' ** * / \S\' '; ';' '' **/
DATA;
#1=IFCPROJECT('P',$,'Project',$,$,$,$,$,#2);
#2=IFCUNITASSIGNMENT((#3));
#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#10=IFCWALL('W',$,'Raum \S\';x \S\\ \X2\00E9\X0\',/* a ';' comment */'C:\\dir\\','Wall ''A'';B',$,$,'T',.STANDARD.);
#11=IFCQUANTITYLENGTH('L\S\'',$,$,1.5,$);
#12=IFCPROPERTYSET('S',$,'Pset',$,(#13));
#13=IFCPROPERTYSINGLEVALUE('Long',$,IFCTEXT(''';'';'';'';'';'';'';'';'';'';'';'';'';'';'';'';'';'';'),$);
#14=IFCELEMENTQUANTITY('Q',$,'Qto',$,$,(#11));
#15=IFCRELDEFINESBYPROPERTIES('R',$,$,$,(#10),#14);
ENDSEC;
END-ISO-10303-21;
)";

// The IFC reader, on Debian's interpreter, gives the same output wherever its
// chunk boundaries fall: chunks of 64 bytes shifted through every offset, so
// each byte of the model ends a chunk once, with statements over 64 bytes
// followed piece by piece or, in a second round, matched whole.
TEST_F(ReaderScriptsTest, IfcOutputIsTheSameWhereverChunksEnd) {
  const std::string path = dir_ + "/boundary.ifc";
  std::ofstream(path, std::ios::binary) << kBoundaryModel;
  auto read = [&](const std::string& chunks) {
    Command cmd;
    cmd.program = Python();
    cmd.args = {std::string(BH_SOURCE_ROOT) + "/ifc-reader/read_ifc.py", "observe", path};
    cmd.env = Environ();
    if (!chunks.empty()) cmd.env.push_back("READ_IFC_CHUNK=" + chunks);
    Result r = process::Run(core::Context().WithTimeout(120s), cmd);
    EXPECT_EQ(r.exit_code, 0) << chunks << ": " << r.stderr_tail;
    return r.stdout_data;
  };
  const std::string whole = read("");
  for (std::string_view want :
       {R"({"status":"SUCCEEDED","schema":"IFC4")",
        "\"name\":\"Raum \u00a7;x \u00dc \u00e9\",\"typeName\":null,"
        R"("description":"C:\\dir\\","objectType":"Wall 'A';B")",
        "\"name\":\"L\u00a7\",\"dimension\":\"LENGTH\",\"value\":\"1.5\",\"unit\":\"mm\""}) {
    EXPECT_NE(whole.find(want), std::string::npos) << want << "\n" << whole;
  }
  std::vector<std::string> settings;
  for (int first = 1; first <= 64; ++first) {
    for (int long_statement : {64, 1 << 20}) {
      settings.push_back("64," + std::to_string(first) + "," + std::to_string(long_statement));
    }
  }
  // A few readers at a time.
  for (size_t i = 0; i < settings.size(); i += 8) {
    std::vector<std::future<std::string>> runs;
    for (size_t j = i; j < std::min(i + 8, settings.size()); ++j) {
      runs.push_back(std::async(std::launch::async, read, settings[j]));
    }
    for (size_t j = 0; j < runs.size(); ++j) {
      EXPECT_EQ(runs[j].get(), whole) << "READ_IFC_CHUNK=" << settings[i + j];
    }
  }
}

}  // namespace
}  // namespace process
