// The default IFC reader script on small models made here.
#include <gtest/gtest.h>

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

SourceReader DefaultReader(const std::string& data_dir) {
  SourceReader r;
  r.Python = "python3";
  r.Script = BH_SOURCE_ROOT "/ifc-reader/read_ifc.py";
  r.DataDir = data_dir;
  return r;
}

class IfcReaderTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    process::IgnoreSigpipe();
    dbtest::MigratedSuite::SetUpTestSuite();
  }
  core::Context ctx_;
  core::FakeClock clock_{testing::T0()};
  testing::ScratchDir dir_;
};

TEST_F(IfcReaderTest, ImportsWallQuantitiesInSIUnits) {
  Store store(DbPool(), clock_);
  Sources sources(DbPool(), clock_);
  SourceReader reader = DefaultReader(dir_.Path());
  auto project = store.CreateProject(ctx_, "Tower").id;
  SourceVersion v = sources.ImportIFC(ctx_, reader, project, "wall.ifc", std::string(kModel),
                                      "", "", "Ann");
  EXPECT_EQ(v.parse_status, "SUCCEEDED") << v.error.value_or("");
  EXPECT_EQ(v.ifc_schema, "IFC4");

  Element wall = sources.GetElement(ctx_, v.id, 30);
  EXPECT_EQ(wall.summary.global_id, "7YvctVUKr0kugbFTf53O9L");
  EXPECT_EQ(wall.summary.name, "Wall 'North'");
  EXPECT_EQ(wall.summary.type_name, "Concrete 200");
  EXPECT_EQ(wall.summary.container, "Site / Block A / Level 1");
  struct Want {
    std::string name, dimension, value, unit, factor, source;
  } want[] = {
      {"Height", "LENGTH", "10", "foot", "0.3048", "QUANTITY"},
      {"Length", "LENGTH", "5000", "mm", "0.001", "PROJECT"},
      {"NetSideArea", "AREA", "15", "m2", "1", "PROJECT"},
      {"NetVolume", "VOLUME", "3", "m3", "1", "PROJECT"},
  };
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
  EXPECT_EQ(report.elements, 2);
  EXPECT_EQ(report.without_quantities, 1);  // the slab
  EXPECT_EQ(report.skipped_quantities, 1);  // the time quantity
  auto slab = sources.ListElements(ctx_, v.id, "IfcSlab", "", "");
  ASSERT_EQ(slab.size(), 1u);
  EXPECT_EQ(slab[0].name, "Slab \xc3\xa9");  // decoded from its \X2\ escape

  json::Value entity = json::Parse(sources.RawEntity(ctx_, reader, v.id, 9));
  EXPECT_EQ(json::Serialize(*entity.Find("attributes")),
            R"([{"type":"IfcLengthMeasure","value":0.3048},{"ref":10}])");
  EXPECT_KIND(sources.RawEntity(ctx_, reader, v.id, 999), ErrNotFound);
}

TEST_F(IfcReaderTest, UnreadableFilesFail) {
  testing::WriteFile(dir_ / "notifc.txt", "hello");
  testing::WriteFile(dir_ / "old.ifc",
                     "ISO-10303-21;\nHEADER;FILE_SCHEMA(('IFC2X2_FINAL'));ENDSEC;\nDATA;\nENDSEC;");
  SourceReader reader = DefaultReader(dir_.Path());
  for (const char* name : {"notifc.txt", "old.ifc"}) {
    json::Value doc = json::Parse(
        RunReader(ctx_, reader, reader.Script, {"observe", dir_ / name}).Text());
    EXPECT_EQ(doc.Find("status")->Text(), "FAILED") << name;
    EXPECT_FALSE(doc.Find("error")->Text().empty()) << name;
  }
}

}  // namespace
}  // namespace precon
