// Hostile files made here, imported through the store with the default
// readers under their limits: each ends within seconds as a version whose
// reading failed (or one read within bounds), the reader's peak memory below
// its limit, and nothing stored beyond the version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/platform/process/process.h"
#include "internal/precon/documents.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/sources.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHead =
    "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";

// A zip archive with one part of `size` blanks, deflated; `lie` sets the
// size its directory declares. Written by Python at argv[1].
std::string ZipMaker(std::string_view part, size_t size, std::optional<uint32_t> lie = {}) {
  return fmt::format(R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("{0}", b" " * {1})
lie = {2}
if lie is not None:
    data = bytearray(open(sys.argv[1], "rb").read())
    at = data.rfind(b"PK\x01\x02")
    struct.pack_into("<I", data, at + 24, lie)
    open(sys.argv[1], "wb").write(data)
)",
                     part, size, lie ? std::to_string(*lie) : "None");
}

// An interpreter that runs the real one as its child and appends the
// child's peak resident size (KiB) to `log`: the reader's own peak, or the
// small wrapper's size at the start when that is larger, never the
// server's.
std::string MeasuringPython(const std::string& dir, const std::string& python,
                            const std::string& log) {
  std::string path = dir + "/measuring-python";
  testing::WriteFile(path, fmt::format(R"(#!{0}
import os, resource, signal, subprocess, sys
r = subprocess.run(["{0}"] + sys.argv[1:])
with open("{1}", "a") as f:
    f.write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
if r.returncode < 0:
    os.kill(os.getpid(), -r.returncode)
sys.exit(r.returncode)
)",
                                       python, log));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

class HostileFilesTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    process::IgnoreSigpipe();
    dbtest::MigratedSuite::SetUpTestSuite();
  }
  std::string Made(const std::string& code) {
    std::string path = dir_ / "made";
    process::Command cmd{testing::SystemPython(), {"-c", code, path}, process::Environ()};
    process::Result r = process::Run(ctx_, cmd);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_tail;
    return testing::ReadFile(path);
  }
  int64_t Count(const std::string& table, const core::Uuid& id) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM precon." + table + " WHERE source_id = $1::uuid",
                        id).Int64(0);
    });
  }

  core::Context ctx_;
  core::FakeClock clock_{testing::T0()};
  testing::ScratchDir dir_;
};

TEST_F(HostileFilesTest, EachEndsWithinItsBounds) {
  Store store(DbPool(), clock_);
  Sources sources(DbPool(), clock_);
  Documents documents(DbPool(), clock_);
  core::Uuid project = store.CreateProject(ctx_, "Tower").id;
  const std::string head(kHead);
  struct Case {
    std::string name;
    std::string kind;  // "IFC" or a document kind
    std::string file;
    std::string content;
    std::string status;
    std::string error_has;
    uint64_t memory;  // the reader's address-space limit
  } cases[] = {
      {"kept string past the memory limit", "IFC", "huge.ifc",
       head + "#1=IFCWALL('G',$,'" + std::string(100 << 20, 'n') + "',$);\n", "FAILED",
       "the reader exceeded its memory limit", 128 << 20},
      {"unterminated string", "IFC", "open.ifc",
       head + "#1=IFCWALL('G',$,'" + std::string(20 << 20, 'x') + "\n", "FAILED",
       "unterminated string", 256 << 20},
      {"long closed strings", "IFC", "long.ifc",
       head + "#1=IFCPROJECT('P',$,'P',$,$,$,$,$,$);\n#2=IFCWALL('G',$,'" +
           std::string(8 << 20, 'n') + "',$,$,$,$,$,$);\n#3=IFCSTYLEDITEM($,(),'" +
           std::string(8 << 20, 's') + "');\nENDSEC;\n",
       "SUCCEEDED", "", 256 << 20},
      {"inflating DOCX", "DOCX", "bomb.docx", Made(ZipMaker("word/document.xml", 40 << 20)),
       "FAILED", "the file inflates to more than", 256 << 20},
      {"inflating XLSX", "LIST", "bomb.xlsx",
       Made(ZipMaker("xl/worksheets/sheet1.xml", 40 << 20)), "FAILED",
       "the file inflates to more than", 256 << 20},
      {"part whose declared size lies", "SPEC", "lying.docx",
       Made(ZipMaker("word/document.xml", 40 << 20, 10)), "FAILED", "word/document.xml",
       256 << 20},
      // Each cell holds 40 control characters, each read as an escape.
      {"huge row count", "LIST", "rows.csv", "name\n" + [] {
         std::string rows;
         std::string row = std::string(40, '\x01') + "\n";
         for (int i = 0; i < 1000000; ++i) rows += row;
         return rows;
       }(),
       "FAILED", "the list is too large", 256 << 20},
  };
  const std::string peaks = dir_ / "peaks";
  const std::string python = MeasuringPython(dir_.Path(), testing::SystemPython(), peaks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(peaks);
    SourceReader reader;
    reader.Python = python;
    reader.Script = BH_SOURCE_ROOT "/ifc-reader/read_ifc.py";
    reader.DocumentScript = BH_SOURCE_ROOT "/doc-reader/read_document.py";
    reader.DataDir = dir_ / "data";
    reader.MemoryLimit = c.memory;
    reader.Timeout = 120s;
    auto start = std::chrono::steady_clock::now();
    SourceVersion v =
        c.kind == "IFC"
            ? sources.ImportIFC(ctx_, reader, project, c.file, c.content, "", "", "Ann")
            : documents.ImportDocument(ctx_, reader, project, c.kind, c.file, c.content, "",
                                       "", "Ann");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    std::string peak = testing::ReadFile(peaks);
    ASSERT_FALSE(peak.empty());
    EXPECT_LT(std::stoull(peak) * 1024, c.memory);
    EXPECT_EQ(v.parse_status, c.status) << v.error.value_or("");
    if (!c.error_has.empty()) {
      EXPECT_NE(v.error.value_or("").find(c.error_has), std::string::npos)
          << v.error.value_or("");
    }
    EXPECT_EQ(v.error.value_or("").find(dir_.Path()), std::string::npos) << *v.error;
    if (c.status == "FAILED") {
      int64_t kept = 0;
      for (const char* t : {"source_elements", "quantity_observations", "source_issues",
                            "document_rows", "spec_sections"}) {
        kept += Count(t, v.id);
      }
      EXPECT_EQ(kept, 0);
    }
  }
  // The store holds each file once, under the name its version gives.
  std::set<std::string> named, present;
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    for (const auto& r : c.Exec("SELECT stored_path FROM precon.source_versions")) {
      named.insert(std::filesystem::path(r.Text(0)).filename());
    }
  });
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "data/sources")) {
    present.insert(e.path().filename());
  }
  EXPECT_EQ(present, named);
}

}  // namespace
}  // namespace precon
