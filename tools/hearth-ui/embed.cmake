# cmake -DOUT=file.cpp -DFILES="a;b;c" -P embed.cmake
# Writes a C++ file holding every given file's bytes, looked up by base name (uiPageFile).
set(body "")
set(table "")
set(i 0)
foreach(f ${FILES})
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by embed.cmake from the page folder; edit the page files, not this.
#include <map>
#include <string>
#include <string_view>
namespace {
${body}}  // namespace
namespace hearthui {
const std::map<std::string, std::string_view>& pageFiles() {
  static const std::map<std::string, std::string_view> files = {
${table}  };
  return files;
}
}  // namespace hearthui
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
