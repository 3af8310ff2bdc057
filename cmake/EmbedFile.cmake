# Turns one file into a C++ source that defines `std::span<const uint8_t> NAME()` in
# vantir::assets. Run as a script: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P EmbedFile.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed: ${INPUT} is missing")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embed: ${INPUT} is empty")
endif()
# Sixteen bytes a line keeps the generated source readable and the compiler fast.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace vantir::assets {\nnamespace {\nalignas(16) const uint8_t kData[] = {\n"
  "${bytes}\n};\n}  // namespace\n\n"
  "std::span<const uint8_t> ${NAME}() { return {kData, sizeof kData}; }\n\n"
  "}  // namespace vantir::assets\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
