# Writes a source defining builtin_release_keys() with the text of KEYS (a file of public-key
# lines), or with no keys when KEYS is empty: an unsigned build.
if(KEYS)
  file(READ "${KEYS}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.new"
     "// Generated from the release key file; do not edit.\n"
     "#include \"release/release_signing.h\"\n\n"
     "namespace vantir {\n\n"
     "std::string_view builtin_release_keys() {\n"
     "  static constexpr char kKeys[] = {${bytes} '\\0'};\n"
     "  return std::string_view(kKeys, ${size});\n"
     "}\n\n"
     "}  // namespace vantir\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
