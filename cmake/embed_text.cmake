# Writes a C++ source that holds a file's bytes as a char array, so that a page kept as its own
# file (diffable, lintable) is built into the executable on every target.
#
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DNAME=<identifier> -P cmake/embed_text.cmake
#
# The source defines, in namespace vg::embedded, `const char NAME[]` (the bytes, then a NUL
# that is not counted) and `const std::size_t NAME_size`.
cmake_minimum_required(VERSION 3.25)
foreach(v INPUT OUTPUT NAME)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "usage: cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DNAME=<identifier> -P embed_text.cmake")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
get_filename_component(from "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${from} by cmake/embed_text.cmake at build time; edit ${from} instead.\n"
  "#include <cstddef>\n\n"
  "namespace vg::embedded {\n\n"
  "extern const char ${NAME}[];\n"
  "extern const std::size_t ${NAME}_size;\n"
  "const char ${NAME}[] = {\n${bytes}'\\0'};\n"
  "const std::size_t ${NAME}_size = ${size};\n\n"
  "}  // namespace vg::embedded\n")
# Rewritten only when it changes, so that a touched page with the same text rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
