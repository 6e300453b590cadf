# Turns files into a C++ source holding their bytes, so that a program carries
# them inside its executable. Run as a script:
#   cmake -DOUT=<file.cpp> -DFUNCTION=<ns::name> -DFILES=<a|b|...> -P embed_files.cmake
# The source defines `std::span<const ost::EmbeddedFile> ns::name()`, one
# entry per file, named by the file's base name, in the order given.
string(REPLACE "|" ";" files "${FILES}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")

set(body "// Generated from the files it embeds; do not edit.\n#include \"platform/embedded.h\"\n\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  # A trailing 0 keeps an empty file's array legal; it is not part of the file.
  string(APPEND body "const unsigned char file${i}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${name}\", {file${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const ost::EmbeddedFile files[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "namespace ${ns} {\n\nstd::span<const ost::EmbeddedFile> ${fn}() { return files; }\n\n}  // namespace ${ns}\n")

# Rewritten only when different, so that unchanged files build nothing anew.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
