// Valid IFC models of a given size written for the benchmarks.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// A model of about `bytes` bytes: walls with three quantities and one point.
inline void WriteQuantityModel(const std::string& path, std::size_t bytes) {
  // Writes shared entities under fixed low ids, then blocks of seven entities per wall until the
  // size is reached, and last the one relation that puts the walls on the storey.
  std::ofstream out(path);
  // Lengths are in millimetres, areas and volumes in square and cubic metres. In this notation $
  // is an unset value and * a derived one, and an entity may refer to an id defined further down,
  // as #1 does to #2.
  out << "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
         "#1=IFCPROJECT('P',$,'Bench',$,$,$,$,$,#2);\n#2=IFCUNITASSIGNMENT((#3,#4,#5));\n"
         "#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#4=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
         "#5=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);\n"
         "#6=IFCBUILDINGSTOREY('S',$,'Level 1',$,$,$,$,$,.ELEMENT.,0.);\n"
         "#7=IFCRELAGGREGATES('A',$,$,$,#1,(#6));\n"
         "#10=IFCCARTESIANPOINT((0.,0.,0.));\n";
  // Counts the wall blocks only, so the file ends up larger than `bytes` by the header, the rest
  // of the last block and the closing relation.
  std::size_t written = 0;
  // Starts above the fixed ids, the highest of which is #10.
  int id = 100;
  std::string contained;
  while (written < bytes) {
    // The first wall is #100 with quantities #101 to #103, their set #104, the relation #105 and a
    // point #106. One letter and 21 padded digits give the 22 characters of an IFC GlobalId, and
    // the letter keeps wall, set and relation apart. IFC4 quantities have a fifth attribute, hence
    // the last $.
    std::string chunk = fmt::format(
        "#{0}=IFCWALL('W{0:021}',$,'Wall {0}',$,$,#10,$,'T{0}',.STANDARD.);\n"
        "#{1}=IFCQUANTITYLENGTH('Length',$,$,{0}.5,$);\n"
        "#{2}=IFCQUANTITYAREA('NetSideArea',$,$,12.25,$);\n"
        "#{3}=IFCQUANTITYVOLUME('NetVolume',$,$,2.45,$);\n"
        "#{4}=IFCELEMENTQUANTITY('Q{0:021}',$,'Qto_WallBaseQuantities',$,$,(#{1},#{2},#{3}));\n"
        "#{5}=IFCRELDEFINESBYPROPERTIES('R{0:021}',$,$,$,(#{0}),#{4});\n"
        "#{6}=IFCCARTESIANPOINT(({0}.,1.5,0.));\n",
        id, id + 1, id + 2, id + 3, id + 4, id + 5, id + 6);
    contained += (contained.empty() ? "#" : ",#") + std::to_string(id);
    written += chunk.size();
    out << chunk;
    // Has to equal the number of ids used in the block above, or blocks would overlap.
    id += 7;
  }
  out << "#" << id << "=IFCRELCONTAINEDINSPATIALSTRUCTURE('C',$,$,$,(" << contained << "),#6);\n"
      << "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A model of about `bytes` bytes shaped as exporters write buildings.
inline void WriteBuildingModel(const std::string& path, std::size_t bytes) {
  std::ofstream out(path);
  out << "ISO-10303-21;\nHEADER;\n"
         "FILE_DESCRIPTION(('ViewDefinition [CoordinationView_V2.0]'),'2;1');\n"
         "FILE_NAME('bench.ifc','2026-01-01T00:00:00',(''),(''),'bench','bench','');\n"
         "FILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n"
         "#1=IFCPROJECT('0P',#8,'Bench',$,$,$,$,(#9),#2);\n"
         "#2=IFCUNITASSIGNMENT((#3,#4,#5));\n"
         "#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#4=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
         "#5=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);\n"
         "#6=IFCPERSON($,'Bench',$,$,$,$,$,$);\n#7=IFCORGANIZATION($,'Bench',$,$,$);\n"
         "#8=IFCOWNERHISTORY(#60,#61,$,.ADDED.,$,$,$,1767225600);\n"
         "#60=IFCPERSONANDORGANIZATION(#6,#7,$);\n#61=IFCAPPLICATION(#7,'1','Bench','B');\n"
         "#9=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#10,$);\n"
         "#10=IFCAXIS2PLACEMENT3D(#11,$,$);\n#11=IFCCARTESIANPOINT((0.,0.,0.));\n"
         "#12=IFCDIRECTION((0.,0.,1.));\n#13=IFCDIRECTION((1.,0.,0.));\n"
         "#20=IFCSITE('0S',#8,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
         "#21=IFCBUILDING('0B',#8,'\\X2\\793A7BC4\\X0\\ Block A',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
         "#22=IFCRELAGGREGATES('0A',#8,$,$,#1,(#20));\n#23=IFCRELAGGREGATES('0C',#8,$,$,#20,(#21));\n";
  constexpr int kStoreys = 20;
  for (int s = 0; s < kStoreys; ++s) {
    // The third storey (s = 2) is "Level 3" at 6400 mm.
    out << fmt::format("#{}=IFCBUILDINGSTOREY('0L{}',#8,'Level {}',$,$,$,$,$,.ELEMENT.,{}.);\n",
                       30 + s, s, s + 1, s * 3200);
  }
  out << "#29=IFCRELAGGREGATES('0D',#8,$,$,#21,(";
  for (int s = 0; s < kStoreys; ++s) out << (s ? ",#" : "#") << 30 + s;
  out << "));\n";
  std::size_t written = 0;
  int id = 1000;
  std::vector<std::string> contained(kStoreys);
  static const char* kClasses[] = {"IFCWALLSTANDARDCASE", "IFCSLAB", "IFCBEAM", "IFCCOLUMN",
                                   "IFCDOOR", "IFCWINDOW"};
  // Only the size ends the loop; n selects class, position and storey. An element uses 45 ids, so
  // element 0 has 1000 to 1044 and element 1 starts at 1045.
  for (int n = 0; written < bytes; ++n) {
    std::string e;
    int el = id++;
    // Ids are taken in declarations, which run in order. Several id++ among the arguments of one
    // call would have no fixed order.
    int place = id++, axis = id++, origin = id++;
    // The height n % 20 * 3200 is the elevation of the storey the element is listed under, so 20
    // has to follow kStoreys. The x and y pair first repeats after 997 * 991 = 988,027 elements.
    e += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n#{}=IFCAXIS2PLACEMENT3D(#{},#12,#13);\n"
                     "#{}=IFCCARTESIANPOINT(({}.,{}.,{}.));\n",
                     place, axis, axis, origin, origin, n % 997 * 100, n % 991 * 50, n % 20 * 3200);
    // A box as a faceted solid: 8 points, 6 faces.
    int pts = id;
    id += 8;
    for (int p = 0; p < 8; ++p) {
      // The bits of p choose the corner: p = 5 is x 4000, y 0, z 3000. The decimals depend on n
      // alone, so they shift the box without changing its size.
      e += fmt::format("#{}=IFCCARTESIANPOINT(({}.{},{}.{},{}.));\n", pts + p, p & 1 ? 4000 : 0,
                       n % 10, p & 2 ? 200 : 0, n % 7, p & 4 ? 3000 : 0);
    }
    // A row goes round the edge of its face, so neighbours differ in one bit of the index; 0, 1,
    // 2, 3 would cut across the face.
    static const int kFaces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                     {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    std::string faces;
    for (const auto& f : kFaces) {
      int loop = id++, bound = id++, face = id++;
      e += fmt::format("#{}=IFCPOLYLOOP((#{},#{},#{},#{}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n"
                       "#{}=IFCFACE((#{}));\n",
                       loop, pts + f[0], pts + f[1], pts + f[2], pts + f[3], bound, loop, face,
                       bound);
      faces += (faces.empty() ? "#" : ",#") + std::to_string(face);
    }
    int shell = id++, brep = id++, rep = id++, shape = id++;
    e += fmt::format("#{}=IFCCLOSEDSHELL(({}));\n#{}=IFCFACETEDBREP(#{});\n"
                     "#{}=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#{}));\n"
                     "#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n",
                     shell, faces, brep, shell, rep, brep, shape, rep);
    const char* cls = kClasses[n % 6];
    // Skipping three characters drops "IFC" from the class: n = 45 gives "COLUMN 45" with "Type
    // 5". Two prefix characters and 20 digits again make 22, and the prefix separates kinds that
    // share n.
    e += fmt::format("#{}={}('1E{:020}',#8,'{} {}',$,'Type {}',#{},#{},'T{}');\n", el, cls, n,
                     cls + 3, n, n % 40, place, shape, n);
    int v1 = id++, v2 = id++, v3 = id++, v4 = id++, pset = id++, prel = id++;
    e += fmt::format(
        "#{}=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);\n"
        "#{}=IFCPROPERTYSINGLEVALUE('LoadBearing',$,IFCBOOLEAN(.F.),$);\n"
        "#{}=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI 60'),$);\n"
        "#{}=IFCPROPERTYSINGLEVALUE('Reference',$,IFCIDENTIFIER('R{}'),$);\n"
        "#{}=IFCPROPERTYSET('2P{:020}',#8,'Pset_Common',$,(#{},#{},#{},#{}));\n"
        "#{}=IFCRELDEFINESBYPROPERTIES('3R{:020}',#8,$,$,(#{}),#{});\n",
        v1, v2, v3, v4, n, pset, n, v1, v2, v3, v4, prel, n, el, pset);
    int q1 = id++, q2 = id++, q3 = id++, qset = id++, qrel = id++;
    // IFC2X3 quantities have four attributes, so there is no closing $ as in the IFC4 model.
    e += fmt::format(
        "#{}=IFCQUANTITYLENGTH('Length',$,$,{}.5);\n#{}=IFCQUANTITYAREA('NetSideArea',$,$,12.25);\n"
        "#{}=IFCQUANTITYVOLUME('NetVolume',$,$,2.45);\n"
        "#{}=IFCELEMENTQUANTITY('4Q{:020}',#8,'BaseQuantities',$,'Bench',(#{},#{},#{}));\n"
        "#{}=IFCRELDEFINESBYPROPERTIES('5R{:020}',#8,$,$,(#{}),#{});\n",
        q1, 4000 + n % 100, q2, q3, qset, n, q1, q2, q3, qrel, n, el, qset);
    std::string& list = contained[n % kStoreys];
    list += (list.empty() ? "#" : ",#") + std::to_string(el);
    written += e.size();
    out << e;
  }
  for (int s = 0; s < kStoreys; ++s) {
    // A model of fewer than 20 elements leaves storeys empty, and a containment relation needs at
    // least one element.
    if (contained[s].empty()) continue;
    out << fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('6C{:020}',#8,$,$,({}),#{});\n", id++,
                       s, contained[s], 30 + s);
  }
  out << "ENDSEC;\nEND-ISO-10303-21;\n";
}

}  // namespace bench
