# Checks one catalog against the template and compiles it: cmake -DPO=... -DPOT=... -DMO=...
# -DAWK=... -DMSGFMT=... -DMSGCMP=... -P Compile.cmake. A catalog that misses or leaves a
# message untranslated, changes a placeholder or breaks its plural forms stops the build.
get_filename_component(dir "${MO}" DIRECTORY)
get_filename_component(name "${PO}" NAME)
set(flagged "${dir}/${name}")
execute_process(COMMAND "${AWK}" -f "${CMAKE_CURRENT_LIST_DIR}/brace-flags.awk" "${PO}"
                OUTPUT_FILE "${flagged}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "catalog ${PO}: cannot read it")
endif()
execute_process(COMMAND "${MSGFMT}" --check --output-file=${MO} "${flagged}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "catalog ${PO}: msgfmt --check failed")
endif()
execute_process(COMMAND "${MSGCMP}" "${PO}" "${POT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "catalog ${PO}: a message of the template is missing or untranslated")
endif()
