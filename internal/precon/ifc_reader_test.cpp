// The default IFC reader script on small models made here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/sources.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

// A wall in millimetre lengths with areas and volumes in square and cubic
// metres, one height in feet, one time quantity the reader skips, and a slab
// without quantities; contained in a storey of a building on a site.
constexpr std::string_view kModel = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [QuantityTakeOff]'),'2;1');
FILE_NAME('wall.ifc','2026-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
/* units: millimetre lengths, square metre areas, cubic metre volumes, feet */
#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'Tower',$,$,$,$,$,#2);
#2=IFCUNITASSIGNMENT((#3,#4,#5,#6));
#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#4=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);
#5=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);
#6=IFCSIUNIT(*,.MASSUNIT.,.KILO.,.GRAM.);
#7=IFCCONVERSIONBASEDUNIT(#8,.LENGTHUNIT.,'FOOT',#9);
#8=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);
#9=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#10);
#10=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#20=IFCSITE('1YvctVUKr0kugbFTf53O9L',$,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);
#21=IFCBUILDING('2YvctVUKr0kugbFTf53O9L',$,'Block A',$,$,$,$,$,.ELEMENT.,$,$,$);
#22=IFCBUILDINGSTOREY('3YvctVUKr0kugbFTf53O9L',$,'Level 1',$,$,$,$,$,.ELEMENT.,0.);
#23=IFCRELAGGREGATES('4YvctVUKr0kugbFTf53O9L',$,$,$,#1,(#20));
#24=IFCRELAGGREGATES('5YvctVUKr0kugbFTf53O9L',$,$,$,#20,(#21));
#25=IFCRELAGGREGATES('6YvctVUKr0kugbFTf53O9L',$,$,$,#21,(#22));
#30=IFCWALL('7YvctVUKr0kugbFTf53O9L',$,'Wall ''North''',$,$,$,$,'W1',.STANDARD.);
#31=IFCWALLTYPE('8YvctVUKr0kugbFTf53O9L',$,'Concrete 200',$,$,$,$,$,$,.STANDARD.);
#32=IFCRELDEFINESBYTYPE('9YvctVUKr0kugbFTf53O9L',$,$,$,(#30),#31);
#33=IFCRELCONTAINEDINSPATIALSTRUCTURE('AYvctVUKr0kugbFTf53O9L',$,$,$,(#30,#40),#22);
#34=IFCELEMENTQUANTITY('BYvctVUKr0kugbFTf53O9L',$,'Qto_WallBaseQuantities',$,'BaseQuantities',(#35,#36,#37,#38,#39));
#35=IFCQUANTITYLENGTH('Length',$,$,5000.,$);
#36=IFCQUANTITYAREA('NetSideArea',$,$,1.5E1,$);
#37=IFCQUANTITYVOLUME('NetVolume',$,$,3.,$);
#38=IFCQUANTITYLENGTH('Height',$,#7,10.,$);
#39=IFCQUANTITYTIME('Cure',$,$,2.,$);
#41=IFCRELDEFINESBYPROPERTIES('CYvctVUKr0kugbFTf53O9L',$,$,$,(#30),#34);
#40=IFCSLAB('DYvctVUKr0kugbFTf53O9L',$,'Slab \X2\00E9\X0\',$,$,$,$,$,.FLOOR.);
ENDSEC;
END-ISO-10303-21;
)";

// Runs the real reader script from the source tree. Limits are left at the defaults of
// SourceReader, and the document script is not set, since these tests import IFC models only.
SourceReader DefaultReader(const std::string& data_dir) {
  SourceReader r;
  r.Python = testing::SystemPython();  // Debian's, as installs run it
  r.Script = BH_SOURCE_ROOT "/ifc-reader/read_ifc.py";
  r.DataDir = data_dir;
  return r;
}

class IfcReaderTest : public dbtest::MigratedSuite {
 protected:
  // This hides the base class's static method of the same name, so the base set-up has to be
  // called here or the suite would have no database. SIGPIPE is ignored first because writing to a
  // reader process that has already exited would otherwise end the whole test program.
  static void SetUpTestSuite() {
    process::IgnoreSigpipe();
    dbtest::MigratedSuite::SetUpTestSuite();
  }
  core::Context ctx_;
  core::FakeClock clock_{testing::T0()};
  // Serves as the reader's data directory and as the place for files a test writes itself.
  testing::ScratchDir dir_;
};

TEST_F(IfcReaderTest, ImportsWallQuantitiesInSIUnits) {
  Store store(DbPool(), clock_);
  Sources sources(DbPool(), clock_);
  SourceReader reader = DefaultReader(dir_.Path());
  auto project = store.CreateProject(ctx_, "Tower").id;
  // Goes the whole way: the script reads the model, the store keeps what it found, and the checks
  // below read it back through Sources.
  SourceVersion v = sources.ImportIFC(ctx_, reader, project, "wall.ifc", std::string(kModel),
                                      "", "", "Ann");
  EXPECT_EQ(v.parse_status, "SUCCEEDED") << v.error.value_or("");
  EXPECT_EQ(v.ifc_schema, "IFC4");

  // Elements are looked up by their step number in the file, here #30.
  Element wall = sources.GetElement(ctx_, v.id, 30);
  EXPECT_EQ(wall.summary.global_id, "7YvctVUKr0kugbFTf53O9L");
  // The file doubles the apostrophes inside the string; the stored name has them single.
  EXPECT_EQ(wall.summary.name, "Wall 'North'");
  // The type's name is found through the relation #32, which ties wall #30 to type #31.
  EXPECT_EQ(wall.summary.type_name, "Concrete 200");
  // Built from the storey that contains the wall (#33) up through the aggregations #25 and #24,
  // outermost first. The project above the site is left out.
  EXPECT_EQ(wall.summary.container, "Site / Block A / Level 1");
  // Values stay in the unit of the file, with the factor to SI beside them: 5000 mm at 0.001 is 5
  // m, and 10 feet at 0.3048 are 3.048 m. The source is QUANTITY where the quantity names its own
  // unit, as Height does with #7, and PROJECT where it leaves the unit open and the project's unit
  // applies. The rows are in order of name, not of the file, and numbers are normalised: 1.5E1
  // becomes 15.
  struct Want {
    std::string name, dimension, value, unit, factor, source;
  } want[] = {
      {"Height", "LENGTH", "10", "foot", "0.3048", "QUANTITY"},
      {"Length", "LENGTH", "5000", "mm", "0.001", "PROJECT"},
      {"NetSideArea", "AREA", "15", "m2", "1", "PROJECT"},
      {"NetVolume", "VOLUME", "3", "m3", "1", "PROJECT"},
  };
  // Has to stop the test on a mismatch, since the loop indexes both lists by the same number.
  ASSERT_EQ(wall.quantities.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Observation& o = wall.quantities[i];
    EXPECT_EQ(o.name, want[i].name);
    EXPECT_EQ(o.dimension, want[i].dimension) << o.name;
    EXPECT_EQ(o.value, want[i].value) << o.name;
    EXPECT_EQ(o.unit, want[i].unit) << o.name;
    EXPECT_EQ(o.unit_factor_to_si, want[i].factor) << o.name;
    EXPECT_EQ(o.unit_source, want[i].source) << o.name;
    EXPECT_EQ(o.quantity_set, "Qto_WallBaseQuantities");
  }

  ImportReport report = sources.SourceReport(ctx_, v.id);
  // The wall and the slab; the site, building and storey are only containers and do not count.
  EXPECT_EQ(report.elements, 2);
  EXPECT_EQ(report.without_quantities, 1);  // the slab
  EXPECT_EQ(report.skipped_quantities, 1);  // the time quantity
  auto slab = sources.ListElements(ctx_, v.id, "IfcSlab", "", "");
  ASSERT_EQ(slab.size(), 1u);
  // The escape holds the code point 00E9, which is the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(slab[0].name, "Slab \xc3\xa9");  // decoded from its \X2\ escape

  // Step 9 is a unit's measure, not an element, so raw entities can be fetched for other steps
  // too. A typed value comes with its type's name, and a reference comes as the number of its
  // step.
  json::Value entity = json::Parse(sources.RawEntity(ctx_, reader, v.id, 9));
  EXPECT_EQ(json::Serialize(*entity.Find("attributes")),
            R"([{"type":"IfcLengthMeasure","value":0.3048},{"ref":10}])");
  EXPECT_KIND(sources.RawEntity(ctx_, reader, v.id, 999), ErrNotFound);
}

TEST_F(IfcReaderTest, UnreadableFilesFail) {
  testing::WriteFile(dir_ / "notifc.txt", "hello");
  // Well formed as far as it goes, but of a schema the reader does not support; the other file is
  // not a model at all.
  testing::WriteFile(dir_ / "old.ifc",
                     "ISO-10303-21;\nHEADER;FILE_SCHEMA(('IFC2X2_FINAL'));ENDSEC;\nDATA;\nENDSEC;");
  SourceReader reader = DefaultReader(dir_.Path());
  for (const char* name : {"notifc.txt", "old.ifc"}) {
    // Calls the script directly, without the store. A file it cannot read is still answered with a
    // JSON document, which carries the status and a reason.
    json::Value doc = json::Parse(
        RunReader(ctx_, reader, reader.Script, {"observe", dir_ / name}).Text());
    EXPECT_EQ(doc.Find("status")->Text(), "FAILED") << name;
    EXPECT_FALSE(doc.Find("error")->Text().empty()) << name;
  }
}

// Models for the table below: a project in millimetres and square metres,
// a site, building and storey, and a wall with one length in the storey.
std::string Head(std::string_view schema) {
  // Ends before DATA, so that a case can put text of its own between the header and the data
  // section.
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [QuantityTakeOff]'),'2;1');\n"
         "FILE_NAME('m.ifc','2026-01-01T00:00:00',(''),(''),'','','');\n"
         "FILE_SCHEMA(('" + std::string(schema) + "'));\nENDSEC;\n";
}
// The body has to end with a line break, because ENDSEC follows it directly.
std::string Model(std::string_view body, std::string_view schema = "IFC4") {
  return Head(schema) + "DATA;\n" + std::string(body) + "ENDSEC;\nEND-ISO-10303-21;\n";
}
// Points to #2 for its units, which has to come from kUnits or from the case itself; cases about
// faulty units define their own #2.
constexpr std::string_view kProject = "#1=IFCPROJECT('P',$,'P',$,$,$,$,$,#2);\n";
constexpr std::string_view kUnits =
    "#2=IFCUNITASSIGNMENT((#3,#4));\n#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#4=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n";
// Names as written in the file: a quoted text or $.
std::string Spatial(std::string_view site, std::string_view building, std::string_view storey) {
  // The relations chain #1, #20, #21 and #22, from project to storey. Wall places its element in
  // #22, and cases that add statements need step numbers not used here.
  return fmt::format(
      "#20=IFCSITE('S',$,{},$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
      "#21=IFCBUILDING('B',$,{},$,$,$,$,$,.ELEMENT.,$,$,$);\n"
      "#22=IFCBUILDINGSTOREY('L',$,{},$,$,$,$,$,.ELEMENT.,0.);\n"
      "#23=IFCRELAGGREGATES('A1',$,$,$,#1,(#20));\n#24=IFCRELAGGREGATES('A2',$,$,$,#20,(#21));\n"
      "#25=IFCRELAGGREGATES('A3',$,$,$,#21,(#22));\n",
      site, building, storey);
}
// A text in `more` must define step #33 and end with a line break, since any non-empty `more` also
// adds #33 to the quantity set: with the 'Big' area below, the set lists (#32,#33). The name and
// the quantity are inserted as they are, so they bring their own quotes.
std::string Wall(std::string_view name = "'Wall'", std::string_view quantity = "'Len'",
                 std::string_view more = "") {
  return fmt::format(
      "#30=IFCWALL('W',$,{},$,$,$,$,'T',.STANDARD.);\n"
      "#31=IFCRELCONTAINEDINSPATIALSTRUCTURE('C',$,$,$,(#30),#22);\n"
      "#32=IFCQUANTITYLENGTH({},$,$,1500.,$);\n{}"
      "#34=IFCELEMENTQUANTITY('Q',$,'Qto_Wall',$,$,(#32{}));\n"
      "#35=IFCRELDEFINESBYPROPERTIES('D',$,$,$,(#30),#34);\n",
      name, quantity, more, more.empty() ? "" : ",#33");
}
const std::string kSpatial = Spatial("'Site'", "'Block A'", "'Level 1'");
// Uses kSpatial, so it has to be defined after it: strings like these are built at start-up in the
// order they stand in the file.
const std::string kStandard = std::string(kProject) + std::string(kUnits) + kSpatial + Wall();
// Follows from the names in kSpatial; change both together.
const std::string kIn = " | Site / Block A / Level 1";

// The line a text starts on in a model.
int LineOf(const std::string& model, std::string_view text) {
  // Counts the line breaks before the first place where the text occurs, plus one. The text must
  // occur in the model, because a failed search would give a position past its end.
  return 1 + static_cast<int>(std::count(model.begin(), model.begin() + model.find(text), '\n'));
}

// One row per fault the reader had with real models, each a small model made
// here and imported through the store: status, error, the elements ("step
// class name | container"), the quantities ("owner level name value unit
// factor source") and the issues ("kind step reason"), exactly.
TEST_F(IfcReaderTest, ReadsWhatExportersWrite) {
  Store store(DbPool(), clock_);
  Sources sources(DbPool(), clock_);
  SourceReader reader = DefaultReader(dir_.Path());
  auto project = store.CreateProject(ctx_, "Tower").id;
  using Lines = std::vector<std::string>;
  // The standard wall and its one length as the rows print them, shared by the cases that should
  // read like kStandard.
  const Lines wall = {"30 IfcWall Wall" + kIn};
  const Lines length = {"30 OCCURRENCE Len 1500 mm 0.001 PROJECT"};
  const std::string unterminated =
      Model(std::string(kProject) + "#30=IFCWALL('W',$,'Wall,$,$,$,$,$,$);\n" +
            std::string(40, '\n') + "#31=IFCSLAB($);\n");
  const std::string bad_relation =
      Model(kStandard + "#60=IFCRELAGGREGATES('A9',$,$,$,#1,(#20);\n");
  // Three rooms in the storey: #40 has an area of its own, #46 gets one from its type #47, and #45
  // has none. Only the first two are expected as elements.
  const std::string space_type =
      "#40=IFCSPACE('R1',$,'101',$,$,$,$,'Office',.ELEMENT.,.INTERNAL.,$);\n"
      "#41=IFCRELAGGREGATES('A4',$,$,$,#22,(#40,#45,#46));\n"
      "#42=IFCQUANTITYAREA('NetFloorArea',$,$,99.5,$);\n"
      "#43=IFCELEMENTQUANTITY('Q2',$,'Qto_SpaceBaseQuantities',$,$,(#42));\n"
      "#44=IFCRELDEFINESBYPROPERTIES('D2',$,$,$,(#40),#43);\n"
      "#45=IFCSPACE('R2',$,'102',$,$,$,$,'Store',.ELEMENT.,.INTERNAL.,$);\n"
      "#46=IFCSPACE('R3',$,'103',$,$,$,$,'Hall',.ELEMENT.,.INTERNAL.,$);\n"
      "#47=IFCSPACETYPE('T',$,'Hall type',$,$,(#48),$,$,$,.SPACE.,$);\n"
      "#48=IFCELEMENTQUANTITY('Q3',$,'Qto_SpaceBaseQuantities',$,$,(#49));\n"
      "#49=IFCQUANTITYAREA('GrossFloorArea',$,$,12.5,$);\n"
      "#50=IFCRELDEFINESBYTYPE('D3',$,$,$,(#46),#47);\n";
  // An element without quantities. Unlike a room it is still listed, and an issue of kind
  // NO_QUANTITY says what it lacks.
  const std::string course =
      "#36=IFCCOURSE('K',$,'Course',$,$,$,$,$,$);\n"
      "#37=IFCRELCONTAINEDINSPATIALSTRUCTURE('C2',$,$,$,(#36),#22);\n";
  // The limits of PostgreSQL's numeric type. The case writes 1E99999999, which has 100,000,000
  // digits before the point; its quantity is left out with this reason while the rest of the model
  // is kept.
  const std::string out_of_range =
      "quantity value: number out of range: more than 131072 digits before the point or 16383 "
      "after";
  // Rows are filled in the order of the fields, and a row that ends early takes the defaults for
  // the rest. Empty lists are compared too, so a row without issues demands that there are none.
  struct Case {
    std::string name;
    std::string model;
    std::string status = "SUCCEEDED";
    std::string error = "";
    Lines elements, quantities, issues;
    // The schema expected on the version; "" stands for none, as in the rows whose file breaks
    // before it can be read. An unsupported schema is still recorded, although the import fails.
    std::string schema = "IFC4";
    // One raw entity: its step id and attributes.
    int64_t entity = 0;
    std::string attributes = "";
  } cases[] = {
      // A code-page byte whose apostrophe is not doubled, as ArchiCAD 16,
      // Vectorworks 2013 and BricsCAD write it: the model reads whole.
      {"\\S\\' inside and at the end of a string",
       Model(std::string(kProject) + std::string(kUnits) + kSpatial +
             Wall(R"('Raum \S\' 12')", R"('L\S\'')")),
       "SUCCEEDED", "", {"30 IfcWall Raum \u00a7 12" + kIn},
       {"30 OCCURRENCE L\u00a7 1500 mm 0.001 PROJECT"}},
      {"a string left open names its own line", unterminated, "FAILED",
       fmt::format("unterminated string on line {}", LineOf(unterminated, "#30=")), {}, {}, {},
       ""},
      {"an unreadable relation names its line", bad_relation, "FAILED",
       fmt::format("#60 on line {}: unbalanced attribute list", LineOf(bad_relation, "#60=")), {},
       {}, {}, ""},
      {"a string left open in the header names its line",
       "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('m.ifc,$);\nENDSEC;\n"
       "DATA;\nENDSEC;\nEND-ISO-10303-21;\n",
       "FAILED", "unterminated string on line 4", {}, {}, {}, ""},
      // Rooms' quantities, their own and their type's; a room without any is
      // no element.
      {"IfcSpace quantities", Model(kStandard + space_type), "SUCCEEDED", "",
       {"40 IfcSpace 101" + kIn, "46 IfcSpace 103" + kIn, "30 IfcWall Wall" + kIn},
       {"30 OCCURRENCE Len 1500 mm 0.001 PROJECT",
        "40 OCCURRENCE NetFloorArea 99.5 m2 1 PROJECT",
        "46 TYPE GrossFloorArea 12.5 m2 1 PROJECT"}},
      {"IFC4X3_ADD2", Model(kStandard + course, "IFC4X3_ADD2"), "SUCCEEDED", "",
       {"36 IfcCourse Course" + kIn, "30 IfcWall Wall" + kIn}, length,
       {"NO_QUANTITY 36 element has no explicit quantities"}, "IFC4X3_ADD2"},
      {"IFC4X3", Model(kStandard, "IFC4X3"), "SUCCEEDED", "", wall, length, {}, "IFC4X3"},
      {"IFC4X3_RC4", Model(kStandard, "IFC4X3_RC4"), "SUCCEEDED", "", wall, length, {},
       "IFC4X3_RC4"},
      {"IFC2X_FINAL", Model(kStandard, "IFC2X_FINAL"), "SUCCEEDED", "", wall, length, {},
       "IFC2X_FINAL"},
      {"a schema of another layout", Model(kStandard, "IFC2X2_FINAL"), "FAILED",
       "unsupported schema 'IFC2X2_FINAL'", {}, {}, {}, "IFC2X2_FINAL"},
      {"a leading empty container name",
       Model(std::string(kProject) + std::string(kUnits) + Spatial("''", "$", "'Level 1'") +
             Wall()),
       "SUCCEEDED", "", {"30 IfcWall Wall |  / Level 1"}, length},
      {"an inner empty container name",
       Model(std::string(kProject) + std::string(kUnits) + Spatial("'Site'", "''", "'Level 1'") +
             Wall()),
       "SUCCEEDED", "", {"30 IfcWall Wall | Site /  / Level 1"}, length},
      // Unusual and broken files.
      {"a 2 MB comment before DATA",
       Head("IFC4") + "/*" + std::string(2 << 20, 'c') + "*/\nDATA;\n" + kStandard +
           "ENDSEC;\nEND-ISO-10303-21;\n",
       "SUCCEEDED", "", wall, length},
      {"header statements past 4 KiB",
       "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('" + std::string(10000, 'd') +
           "'),'2;1');\nFILE_SCHEMA(/*" + std::string(5000, ' ') + "*/('IFC4'));\nENDSEC;\n"
           "DATA;\n" + kStandard + "ENDSEC;\n",
       "SUCCEEDED", "", wall, length},
      {"a unit that is missing",
       Model(std::string(kProject) +
             "#2=IFCUNITASSIGNMENT((#3,#9));\n#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n" +
             kSpatial + Wall()),
       "PARTIAL", "", wall, length,
       {"UNIT_FAILED 9 project unit: #9 is missing or of a class that is not read"}},
      {"units of the wrong class",
       Model("#1=IFCPROJECT('P',$,'P',$,$,$,$,$,#20);\n" + kSpatial + Wall()), "PARTIAL", "",
       wall, {"30 OCCURRENCE Len 1500 null null NONE"},
       {"UNIT_FAILED 1 project units: #20 is an IfcSite, not a unit assignment"}},
      {"an unbalanced unit list",
       Model(std::string(kProject) + "#2=IFCUNITASSIGNMENT((#3,#4);\n" + kSpatial + Wall()),
       "PARTIAL", "", wall, {"30 OCCURRENCE Len 1500 null null NONE"},
       {"UNIT_FAILED 1 project units: #2: unbalanced attribute list"}},
      {"a conversion unit without its measure",
       Model(std::string(kProject) +
             "#2=IFCUNITASSIGNMENT((#3));\n#3=IFCCONVERSIONBASEDUNIT(#8,.LENGTHUNIT.,'FOOT',#9);\n" +
             kSpatial + Wall()),
       "PARTIAL", "", wall, {"30 OCCURRENCE Len 1500 null null NONE"},
       {"UNIT_FAILED 3 project unit: #9 is missing or of a class that is not read"}},
      {"a number longer than the database holds",
       Model(std::string(kProject) + std::string(kUnits) + kSpatial +
             Wall("'Wall'", "'Len'", "#33=IFCQUANTITYAREA('Big',$,$,1E99999999,$);\n")),
       "PARTIAL", "", wall, length, {"UNSUPPORTED_QUANTITY 33 " + out_of_range}, "IFC4", 33,
       R"(["Big",null,null,{"number":"1E99999999"},null])"},
  };
  // Prints an absent value as "null", which keeps it apart from an empty text. A length without a
  // usable project unit thus reads "1500 null null NONE": the value is kept, but neither unit nor
  // factor is made up.
  auto text = [](const std::optional<std::string>& v) { return v.value_or("null"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one project and one file name. They stay apart because each import gives a
    // version of its own and the queries below ask by its id.
    SourceVersion v = sources.ImportIFC(ctx_, reader, project, "m.ifc", c.model, "", "", "Ann");
    EXPECT_EQ(v.parse_status, c.status);
    EXPECT_EQ(v.error.value_or(""), c.error);
    EXPECT_EQ(v.ifc_schema.value_or(""), c.schema);
    Lines elements, quantities, issues;
    // Elements come by class first: in the room case spaces 40 and 46 stand before wall 30, so
    // expected rows have to follow that order.
    for (const auto& e : sources.ListElements(ctx_, v.id, "", "", "")) {
      elements.push_back(fmt::format("{} {} {} | {}", e.step_id, e.ifc_class, text(e.name),
                                     text(e.container)));
    }
    // Quantities come by the step of their owner instead, 30, 40, 46 in the same case. The level
    // tells whether a quantity is the element's own (OCCURRENCE) or comes from its type (TYPE).
    for (const auto& q : sources.Quantities(ctx_, v.id)) {
      quantities.push_back(fmt::format("{} {} {} {} {} {} {}", q.owner_step_id,
                                       q.definition_level, q.name, text(q.value), text(q.unit),
                                       text(q.unit_factor_to_si), q.unit_source));
    }
    for (const auto& i : sources.SourceReport(ctx_, v.id).issues) {
      // An issue need not belong to a step, so the step is optional here.
      issues.push_back(fmt::format("{} {} {}", i.kind, i.step_id ? std::to_string(*i.step_id) : "null",
                                   i.reason));
    }
    // Whole lists are compared, so a missing, extra or misplaced entry fails the case just as a
    // wrong value does.
    EXPECT_EQ(elements, c.elements);
    EXPECT_EQ(quantities, c.quantities);
    EXPECT_EQ(issues, c.issues);
    // Shows that a number refused as a quantity can still be seen in the raw entity, with its
    // digits kept as text instead of being turned into a number.
    if (c.entity != 0) {
      json::Value e = json::Parse(sources.RawEntity(ctx_, reader, v.id, c.entity));
      EXPECT_EQ(json::Serialize(*e.Find("attributes")), c.attributes);
    }
  }
}

}  // namespace
}  // namespace precon
