# Writes a C++ source holding every *.sql file of DIR as bytes:
#   cmake -DDIR=<dir> -DOUT=<file.cpp> -DNS=<namespace> -P embed_migrations.cmake
# It defines NS::EmbeddedMigrations(), the files in name order.
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.sql")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(REPLACE "\\" "\\\\" cname "${f}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND entries "      {\"${cname}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(ret "  return {};\n")
else()
  set(ret "  static const database::EmbeddedFile kFiles[] = {\n${entries}  };\n  return kFiles;\n")
endif()
set(content "// Generated from ${DIR}; do not edit.
#include \"internal/platform/database/migrate.h\"

namespace ${NS} {
namespace {
${arrays}}  // namespace

std::span<const database::EmbeddedFile> EmbeddedMigrations() {
${ret}}

}  // namespace ${NS}
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
