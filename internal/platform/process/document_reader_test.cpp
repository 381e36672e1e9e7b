// The default document reader on files made here the way real writers leave
// them: stale sheet ranges, styled far corners, formatted numbers, formulas
// without results, strict workbooks, encrypted ones, lists in the encodings
// spreadsheets save, long Word tables. Each reading is compared whole (or,
// when long, by its start and its last row), run as the server runs it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/process/process.h"

namespace process {
namespace {

using namespace std::chrono_literals;

// Debian's interpreter, which has the spreadsheet and Word libraries.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Helpers the cases' Python uses to write the file at sys.argv[1]:
// xlsx(sheet data, ...) a one-sheet workbook (and a chart sheet), stating
// the range `dimension` when given, with cell styles 1.. using
// `formats` and string table `strings`; c() a cell, text() an inline
// string cell, row() a row; ole() a compound file; demand() a Word file
// whose demand table has `n` rows.
constexpr std::string_view kMake = R"PY(
import sys, zipfile
T = ("http://schemas.openxmlformats.org/spreadsheetml/2006/main",
     "http://schemas.openxmlformats.org/officeDocument/2006/relationships")
S = ("http://purl.oclc.org/ooxml/spreadsheetml/main",
     "http://purl.oclc.org/ooxml/officeDocument/relationships")
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
def c(ref, v=None, t=None, s=None, f=None):
    a = ' r="%s"' % ref + (' t="%s"' % t if t else "") + (' s="%d"' % s if s else "")
    return "<c%s>%s%s</c>" % (a, "<f>%s</f>" % f if f else "", "<v>%s</v>" % v if v is not None else "")
def text(ref, value):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, value)
def row(n, *cells):
    return '<row r="%d">%s</row>' % (n, "".join(cells))
def xlsx(data, dimension=None, formats=(), codes={}, strings=(), strict=False, date1904=False):
    main, rel = S if strict else T
    z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
    ct = "application/vnd.openxmlformats-officedocument.spreadsheetml."
    z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/>' + "".join(
                   '<Override PartName="/xl/%s" ContentType="%s%s+xml"/>' % p for p in
                   [("workbook.xml", ct, "sheet.main"), ("worksheets/sheet1.xml", ct, "worksheet"),
                    ("styles.xml", ct, "styles"), ("sharedStrings.xml", ct, "sharedStrings")]) + "</Types>")
    z.writestr("_rels/.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
               'Target="xl/workbook.xml"/></Relationships>' % (PKG, rel))
    z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s">%s<sheets><sheet name="Sheet1" sheetId="1" '
               'r:id="rId1"/><sheet name="Chart" sheetId="2" r:id="rId4"/></sheets></workbook>'
               % (main, rel, '<workbookPr date1904="1"/>' if date1904 else ""))
    z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="%s">'
               '<Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
               '<Relationship Id="rId2" Type="%s/styles" Target="/xl/styles.xml"/>'
               '<Relationship Id="rId3" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
               '<Relationship Id="rId4" Type="%s/chartsheet" Target="chartsheets/sheet1.xml"/>'
               '</Relationships>' % (PKG, rel, rel, rel, rel))
    z.writestr("xl/styles.xml", '<styleSheet xmlns="%s"><numFmts>%s</numFmts><cellStyleXfs><xf numFmtId="14"/>'
               '</cellStyleXfs><cellXfs><xf numFmtId="0"/>%s</cellXfs></styleSheet>'
               % (main, "".join('<numFmt numFmtId="%d" formatCode="%s"/>' % i for i in codes.items()),
                  "".join('<xf numFmtId="%d"/>' % n for n in formats)))
    z.writestr("xl/sharedStrings.xml", '<sst xmlns="%s">%s</sst>' % (main, "".join("<si>%s</si>" % s for s in strings)))
    z.writestr("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s">%s<sheetData>%s</sheetData></worksheet>'
               % (main, '<dimension ref="%s"/>' % dimension if dimension else "", data))
    z.close()
def ole(*streams):
    data = bytearray(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504))
    for name in streams:
        data += name.encode("utf-16-le").ljust(128, b"\0")
    open(sys.argv[1], "wb").write(data)
def demand(n):
    import docx
    from docx.oxml import parse_xml
    rows = [["名稱", "單位", "數量", "位置"]] + [["item %d" % i, "m", "%d.5" % i, "B%d" % (i % 3)]
                                             for i in range(1, n + 1)]
    d = docx.Document()
    d.element.body.sectPr.addprevious(parse_xml(
        '<w:tbl xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:tblGrid>%s'
        '</w:tblGrid>%s</w:tbl>' % ("<w:gridCol/>" * 4, "".join(
            "<w:tr>%s</w:tr>" % "".join("<w:tc><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:tc>" % v for v in r)
            for r in rows))))
    d.save(sys.argv[1])
)PY";

// One file to make and the reading expected of it. The tables below fill the fields by position,
// so their order matters, and a case that sets a later field has to give the ones before it, as
// the far-corner case does with {} for `last` ahead of its 1s.
struct Case {
  // Shown with a failure, to tell apart cases that share the same assertions.
  const char* name;
  // The reader's first argument: "list" for workbooks and delimited text, "docx" for Word tables.
  const char* command;
  // kMake ends with a newline, so a snippet of one line still starts on its own line and can use
  // the helpers and imports. A cell's s counts from 1 into `formats`, since xlsx() puts a default
  // style at index 0: with formats=(4, 1), s=2 picks number format 1.
  std::string make;  // Python after kMake
  // The whole reading; with `last`, its start.
  std::string reading;
  // Left empty, it makes Check compare the whole output. Long readings set it so that thousands of
  // rows need not be spelled out; the rows between the start and the end are then not compared.
  std::string last = {};  // the reading's end
  // Compared with the processor time measured for the reader alone; making the file does not
  // count.
  std::chrono::milliseconds cpu = 60s;  // the reader's processor time stays below
  // Zero turns the check off. The repetitive workbook sets 8 << 10, which is 8192 bytes, to prove
  // that its 15,000 rows really were packed that small before they are read.
  std::uintmax_t file_below = 0;        // the made file is smaller than this
};

// Gives a test its own temporary directory and runs a case as two child processes in turn: one
// makes the file, the other reads it. The test sees the reader through its exit code, processor
// time and standard output.
class DocumentReaderTest : public testing::Test {
 protected:
  // Runs once, before the suite's first test. By default SIGPIPE ends a process that writes to a
  // pipe nobody reads, which here would be the whole test program.
  static void SetUpTestSuite() { IgnoreSigpipe(); }
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/document-reader-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no case is made without a
    // directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // Runs after a failed test too, since a failed ASSERT returns from its function rather than
  // ending the program.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads the file made by the case, named with the extension given.
  void Check(const Case& c, std::string_view extension) {
    // Holds until Check returns, so failures of both the making and the reading step carry the
    // case's name.
    SCOPED_TRACE(c.name);
    // The cases of one test share this path, which differs between tests by directory and
    // extension.
    const std::string path = dir_ + "/file" + std::string(extension);
    // Without this, a snippet that wrote nothing would leave the previous case's file to be read
    // in its place. Removing a file that does not exist is no error, as happens with the first
    // case.
    std::filesystem::remove(path);
    Command make;
    make.program = Python();
    // With -c, Python sets sys.argv[0] to "-c", so the path arrives as sys.argv[1], where the
    // helpers and snippets expect it.
    make.args = {"-c", std::string(kMake) + c.make, path};
    make.env = Environ();
    // The making step runs under a plain context, without the deadline and limits that the reader
    // gets below.
    Result made = process::Run(core::Context(), make);
    // Reading makes no sense without the file. The return leaves Check only, so the caller's loop
    // goes on with its next case.
    ASSERT_FALSE(made.Err()) << made.stderr_tail;
    if (c.file_below != 0) {
      // Tests the case's own premise rather than the reader, and is not fatal, so the reading is
      // still compared when it fails.
      EXPECT_LT(std::filesystem::file_size(path), c.file_below);
    }

    Command cmd;
    cmd.program = Python();
    // BH_SOURCE_ROOT has to be a string literal, because it is joined to the path by literal
    // concatenation. The script takes the command first and the file second.
    cmd.args = {BH_SOURCE_ROOT "/doc-reader/read_document.py", c.command, path};
    cmd.env = Environ();
    // 64 << 20 is 67,108,864 bytes, far above the longest reading here.
    cmd.stdout_limit = 64 << 20;
    // The shift is done in 64 bits and gives 1 GiB. Memory use that grows with a sheet's claimed
    // range would meet this limit in the far-corner case, whose range spans 1,048,576 rows of
    // 16,384 columns.
    cmd.address_space_limit = std::uint64_t{1} << 30;
    // Kept above the 60s default of Case::cpu, so that a reader that is somewhat too slow can
    // still finish and fail the comparison with its measured time.
    cmd.cpu_time_limit = 120s;
    cmd.open_files_limit = 64;
    // The deadline of 300s counts elapsed time, which also covers waiting that uses no processor
    // time, and so it is set well above the processor limit.
    Result r = process::Run(core::Context().WithTimeout(300s), cmd);
    // Holds for refused files too: the cases that expect FAILED or PARTIAL still need exit code 0,
    // since the refusal is told in the JSON. The end of standard error is printed when the script
    // itself breaks.
    ASSERT_EQ(r.exit_code, 0) << r.stderr_tail;
    // Not fatal, so a slow reading is still checked for its content.
    EXPECT_LT(r.cpu_time, c.cpu);
    if (c.last.empty()) {
      // The match is exact to the byte: order of members, spacing and the end, where the expected
      // texts have no newline.
      EXPECT_EQ(r.stdout_data, c.reading);
    } else {
      // substr stops at the end of a shorter output, so a reading cut short fails the comparison
      // instead of throwing.
      EXPECT_EQ(r.stdout_data.substr(0, c.reading.size()), c.reading);
      // Must stop the case here: with an output shorter than `last`, the unsigned subtraction
      // below would wrap to a huge position and substr would throw.
      ASSERT_GE(r.stdout_data.size(), c.last.size());
      EXPECT_EQ(r.stdout_data.substr(r.stdout_data.size() - c.last.size()), c.last);
    }
  }

  // The path as mkdtemp made it, without a slash at the end; Check adds one.
  std::string dir_;
};

// One row per fault the reader once had, with the cells it now gives.
TEST_F(DocumentReaderTest, WorkbooksGiveEveryStoredValue) {
  // Row 1 becomes the header and a row's location names its first stored cell: in the stale
  // dimension case row 4 starts at B4, so its cells are padded from column A to "","x","","y".
  // Serial 45292 reads as 2024-01-01, and 1.5 under an elapsed-hours format as 36:00:00. In the
  // formula case thirteen cells lack a result, C2 and B4 to M4; ten are named and the rest become
  // "and 3 more", while D3 holds a stored empty string and is not counted. 1E99999999 and -1E-400
  // lie outside a double's range, yet keep their exponents.
  const Case cases[] = {
      {"stale dimension", "list", R"(
xlsx(row(1, text("A1", "a"), text("B1", "b"), text("C1", "c"), text("D1", "d")) +
     row(2, c("A2", "1"), c("B2", "2"), c("C2", "3"), c("D2", "4")) +
     row(4, text("B4", "x"), text("D4", "y")), dimension="A1:A1"))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["a","b","c","d"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["1","2","3","4"]},)"
       R"({"location":"Sheet1!B4","cells":["","x","","y"]}]}]})"},
      {"styled empty cell at the far corner", "list", R"(
xlsx(row(1, text("A1", "name"), text("B1", "qty")) + row(2, text("A2", "rebar"), c("B2", "12")) +
     '<row r="1048576"><c r="XFD1048576" s="1"/></row>', dimension="A1:XFD1048576", formats=(4,)))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["name","qty"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["rebar","12"]}]}]})",
       {}, 1s},
      // #,##0.00; 0; 0.0; #,##0; 0%; #,##0.00_);[Red](#,##0.00)
      {"formatted numbers", "list", R"(
xlsx(row(1, text("A1", "name"), text("B1", "qty")) +
     "".join(row(n, text("A%d" % n, "n%d" % n), c("B%d" % n, v, s=n - 1)) for n, v in
             [(2, "1200"), (3, "12.6"), (4, "0.45"), (5, "435.84000000000003"), (6, "0.05"), (7, "1234.5")]),
     formats=(4, 1, 164, 3, 9, 40), codes={164: "0.0"}))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["name","qty"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["n2","1200"]},{"location":"Sheet1!A3","cells":["n3","12.6"]},)"
       R"({"location":"Sheet1!A4","cells":["n4","0.45"]},{"location":"Sheet1!A5","cells":["n5","435.84"]},)"
       R"({"location":"Sheet1!A6","cells":["n6","0.05"]},{"location":"Sheet1!A7","cells":["n7","1234.5"]}]}]})"},
      {"huge and tiny numbers in scientific formats", "list", R"(
xlsx(row(1, text("A1", "v")) + row(2, c("A2", "1.2E+3", s=1), c("B2", "1E99999999", s=1),
     c("C2", "-1E-400", s=1), c("D2", "12345678901234567890"), c("E2", "1.5E+300", s=1)), formats=(11,)))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["v"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["1200","1E+99999999","-1E-400","12345678901234567890","15)" +
           std::string(299, '0') + R"("]}]}]})"},
      {"formulas without a stored result", "list", R"(
xlsx(row(1, text("A1", "name"), text("B1", "qty"), text("C1", "total")) +
     row(2, text("A2", "a"), c("B2", "2"), c("C2", f="B2*3")) +
     row(3, text("A3", "b"), c("B3", "2"), c("C3", "6", f="B3*3"), c("D3", "", t="str", f='""')) +
     row(4, *[c("%s4" % col, f="1") for col in "BCDEFGHIJKLM"])))",
       R"({"status":"PARTIAL","error":"formulas without a stored result: Sheet1!C2, Sheet1!B4, )"
       R"(Sheet1!C4, Sheet1!D4, Sheet1!E4, Sheet1!F4, Sheet1!G4, Sheet1!H4, Sheet1!I4, Sheet1!J4 )"
       R"(and 3 more","sheets":[{"sheet":"Sheet1","header":["name","qty","total"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["a","2",""]},{"location":"Sheet1!A3","cells":["b","2","6"]},)"
       R"({"location":"Sheet1!B4","cells":["","","","","","","","","","","","",""]}]}]})"},
      {"strict workbook", "list", R"(
xlsx(row(1, c("A1", "0", t="s"), c("B1", "1", t="s")) + row(2, c("A2", "2", t="s"), c("B2", "45292", s=1)),
     strict=True, formats=(14,), strings=("<t>name</t>", "<t>date</t>", "<r><t>re</t></r><r><t>bar</t></r>")))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["name","date"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["rebar","2024-01-01"]}]}]})"},
      // The reader goes by the bytes, so a .csv upload of one is refused alike.
      {"encrypted workbook", "list", R"(ole("EncryptionInfo", "EncryptedPackage"))",
       R"({"status":"FAILED","error":"the workbook is encrypted"})"},
      {"workbook of the 97-2003 format", "list", R"(ole("Workbook"))",
       R"({"status":"FAILED","error":"the file is a compound document (such as an Excel 97-2003 )"
       R"(workbook), which is not read: save it as XLSX or CSV"})"},
      // [h]:mm:ss; [hh]:mm; [mm]:ss; yyyy-mm-dd hh:mm; m/d/yy; h:mm; the
      // Traditional Chinese built-in yyyy"年"m"月"d"日" (31).
      {"durations, dates, booleans and errors", "list", R"(
xlsx(row(1, text("A1", "v")) + row(2, c("A2", "1.5", s=1), c("B2", "0.0625", s=2), c("C2", "0.5", s=3),
     c("D2", "45292.5", s=4), c("E2", "45292", s=5), c("F2", "0.75", s=6), c("G2", "45292", s=7),
     c("H2", "1", t="b"), c("I2", "0", t="b"), c("J2", "#DIV/0!", t="e"), c("K2", "2024-03-01T00:00:00", t="d"),
     c("L2", "-0.5", s=1)),
     formats=(46, 164, 165, 166, 14, 20, 31), codes={164: "[hh]:mm", 165: "[mm]:ss", 166: "yyyy-mm-dd hh:mm"}))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["v"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["36:00:00","1:30:00","12:00:00","2024-01-01 12:00:00",)"
       R"("2024-01-01","18:00:00","2024-01-01","TRUE","FALSE","#DIV/0!","2024-03-01","-12:00:00"]}]}]})"},
      {"1904 date system", "list", R"(
xlsx(row(1, text("A1", "d")) + row(2, c("A2", "1", s=1)), formats=(14,), date1904=True))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["d"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["1904-01-02"]}]}]})"},
      {"shared strings with phonetic runs and escapes", "list", R"(
xlsx(row(1, c("A1", "0", t="s"), c("B1", "1", t="s"), c("C1", "2", t="s")),
     strings=("<t>鋼筋</t><rPh sb=\"0\" eb=\"2\"><t>こうきん</t></rPh>", "<t>a_x000D__x000A_b</t>",
              "<t>_x005F_x0041_</t>")))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["鋼筋","a\r\nb","_x0041_"],"rows":[]}]})"},
      {"workbook whose sheets hold no value", "list", R"(
xlsx('<row r="1"><c r="A1" s="1"/></row>', formats=(4,)))",
       R"({"status":"FAILED","error":"no sheet of the workbook holds a value",)"
       R"("sheets":[{"sheet":"Sheet1","header":[],"rows":[]}]})"},
      // 15,000 repetitive rows inflate to about 1 MB from a few KB: read,
      // since the ratio holds only past the floor.
      {"small repetitive workbook", "list", R"(
xlsx(row(1, text("A1", "name"), text("B1", "qty")) +
     '<row><c t="inlineStr"><is><t>rebar</t></is></c><c><v>1</v></c></row>' * 15000))",
       R"({"status":"SUCCEEDED","sheets":[{"sheet":"Sheet1","header":["name","qty"],"rows":[)"
       R"({"location":"Sheet1!A2","cells":["rebar","1"]},{"location":"Sheet1!A3","cells":["rebar","1"]},)",
       R"({"location":"Sheet1!A15001","cells":["rebar","1"]}]}]})", 60s, 8 << 10},
      {"inflating workbook past the floor", "list", R"(
xlsx(" " * (40 << 20)))",
       R"({"status":"FAILED","error":"the file inflates to more than 100 times its size )"
       "(at xl/worksheets/sheet1.xml)\"}"},
  };
  // The two compound files made by ole() get this extension as well, though they are no ZIP
  // archives, and must be refused with a reason of their own rather than as a broken workbook.
  for (const Case& c : cases) Check(c, ".xlsx");
}

TEST_F(DocumentReaderTest, ListsAreReadInTheirEncoding) {
  const std::string rows = R"("sheets":[{"sheet":"CSV","header":["名稱","數量"],"rows":[)"
                           R"({"location":"line 2","cells":["鋼筋","1200"]}]}]})";
  // The tail for the semicolon-separated case; the accented letters, one byte each in the file,
  // must come back as two-byte UTF-8.
  const std::string latin = R"("sheets":[{"sheet":"CSV","header":["Bezeichnung","Menge"],"rows":[)"
                            R"({"location":"line 2","cells":["Müller Café","3"]}]}]})";
  const Case cases[] = {
      {"UTF-8", "list", R"(open(sys.argv[1], "w", encoding="utf-8").write("名稱,數量\n鋼筋,1200\n"))",
       R"({"status":"SUCCEEDED","encoding":"UTF-8",)" + rows},
      {"UTF-8 with a byte order mark", "list",
       R"(open(sys.argv[1], "w", encoding="utf-8-sig").write("名稱,數量\n鋼筋,1200\n"))",
       R"({"status":"SUCCEEDED","encoding":"UTF-8",)" + rows},
      // Excel's "Unicode text": UTF-16LE with a byte order mark, tabs.
      {"UTF-16LE", "list",
       R"(open(sys.argv[1], "wb").write(b"\xff\xfe" + "名稱\t數量\r\n鋼筋\t1200\r\n".encode("utf-16-le")))",
       R"({"status":"SUCCEEDED","encoding":"UTF-16LE",)" + rows},
      {"UTF-16BE", "list",
       R"(open(sys.argv[1], "wb").write(b"\xfe\xff" + "名稱,數量\n鋼筋,1200\n".encode("utf-16-be")))",
       R"({"status":"SUCCEEDED","encoding":"UTF-16BE",)" + rows},
      {"Big5", "list", R"(open(sys.argv[1], "wb").write("名稱,數量\r\n鋼筋,1200\r\n".encode("cp950")))",
       R"({"status":"SUCCEEDED","encoding":"Big5",)" + rows},
      {"Windows-1252", "list",
       R"(open(sys.argv[1], "wb").write("Bezeichnung;Menge\r\nMüller Café;3\r\n".encode("cp1252")))",
       R"({"status":"SUCCEEDED","encoding":"Windows-1252",)" + latin},
      {"UTF-16 without a byte order mark", "list",
       R"(open(sys.argv[1], "wb").write("name,qty\n".encode("utf-16-le")))",
       R"({"status":"FAILED","error":"line 1 holds a NUL character: the file is not text in )"
       R"(UTF-8, UTF-16, Big5 or Windows-1252"})"},
  };
  // The encoding is not passed to the reader, so it has to be found from the file's bytes.
  for (const Case& c : cases) Check(c, ".csv");
}

TEST_F(DocumentReaderTest, WordTablesAreWalkedOnce) {
  // Both demand tables begin alike, so they share this start. Table row 1 is the header, which
  // puts item 1 at row 2 with quantity 1.5 and location B1, as 1 % 3 is 1. Columns the table
  // lacks, such as specification, come out as empty strings. The comma at the end requires another
  // item to follow.
  const std::string head =
      R"({"status":"SUCCEEDED","templateMatched":true,"identification":{},)"
      R"("missingIdentification":["project","documentNumber","revision","date"],"items":[)"
      R"({"location":"table 1, row 2","fields":{"name":"item 1","specification":"","unit":"m",)"
      R"("quantity":"1.5","supplyScope":"","location":"B1"}},)";
  // Item i stands in table row i + 1, and its location is B followed by i % 3: item 1500 is at row
  // 1501 with B0, item 5000 at row 5001 with B2. Work that grew with the square of the rows would
  // cost about eleven times as much for 5,000 rows as for 1,500, which is what the 5s bound on the
  // larger table watches for. The merged case has no `last` and is compared whole; its spanning
  // "t" lands in both unit and quantity, so a quantity need not be a number.
  const Case cases[] = {
      {"demand table of 1,500 rows", "docx", "demand(1500)", head,
       R"({"location":"table 1, row 1501","fields":{"name":"item 1500","specification":"",)"
       R"("unit":"m","quantity":"1500.5","supplyScope":"","location":"B0"}}]})"},
      {"demand table of 5,000 rows", "docx", "demand(5000)", head,
       R"({"location":"table 1, row 5001","fields":{"name":"item 5000","specification":"",)"
       R"("unit":"m","quantity":"5000.5","supplyScope":"","location":"B2"}}]})",
       5s},
      // A cell spanning two columns repeats; one merged down repeats the
      // text above; a row with a cell fewer leaves the last column empty.
      {"merged cells", "docx", R"(
import docx
d = docx.Document()
t = d.add_table(rows=4, cols=4)
for i, h in enumerate(["名稱", "單位", "數量", "位置"]): t.cell(0, i).text = h
t.cell(1, 0).merge(t.cell(2, 0)).text = "rebar"
t.cell(1, 1).merge(t.cell(1, 2)).text = "t"
t.cell(2, 1).text = "m"; t.cell(2, 2).text = "3"; t.cell(2, 3).text = "B1"
t.cell(3, 0).text = "last"
t.rows[3]._tr.remove(t.rows[3]._tr.tc_lst[-1])
d.save(sys.argv[1]))",
       R"({"status":"SUCCEEDED","templateMatched":true,"identification":{},)"
       R"("missingIdentification":["project","documentNumber","revision","date"],"items":[)"
       R"({"location":"table 1, row 2","fields":{"name":"rebar","specification":"","unit":"t",)"
       R"("quantity":"t","supplyScope":"","location":""}},)"
       R"({"location":"table 1, row 3","fields":{"name":"rebar","specification":"","unit":"m",)"
       R"("quantity":"3","supplyScope":"","location":"B1"}},)"
       R"({"location":"table 1, row 4","fields":{"name":"last","specification":"","unit":"",)"
       R"("quantity":"","supplyScope":"","location":""}}]})"},
  };
  // The case run last removes the file of the one before it, so the large tables do not pile up in
  // the directory.
  for (const Case& c : cases) Check(c, ".docx");
}

}  // namespace
}  // namespace process
