# Writes OUTPUT, a C++ source holding every *.crt under ROOTS_DIR (sorted by name) as one PEM
# blob: the launcher's built-in root certificates. Run with cmake -P at build time.
file(GLOB roots LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates under ${ROOTS_DIR} (install ca-certificates)")
endif()

set(hex "")
foreach(root IN LISTS roots)
  file(READ "${root}" content HEX)
  # Each file ends with a line feed already; one more keeps PEM blocks apart if one does not.
  string(APPEND hex "${content}0a")
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One source line per PEM line.
string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${count} certificates under ${ROOTS_DIR}; do not edit.
#include \"fetch/builtin_roots.h\"

namespace vantir {
namespace {
const unsigned char kRoots[${size}] = {
${bytes}
};
}  // namespace

std::string_view builtin_roots_pem() {
  return std::string_view(reinterpret_cast<const char*>(kRoots), sizeof kRoots);
}

}  // namespace vantir
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
