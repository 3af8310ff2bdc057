# Build helpers shared by every folder: warnings, sanitizers, and the core source lists.

if(VANTIR_SANITIZE AND VANTIR_TSAN)
  message(FATAL_ERROR "VANTIR_SANITIZE and VANTIR_TSAN cannot be combined")
endif()
if(VANTIR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VANTIR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR VANTIR_SANITIZE OR VANTIR_TSAN)
    message(FATAL_ERROR "VANTIR_FUZZ needs clang and brings its own sanitizers")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  # Pointer overflow stays recoverable so scripts/ubsan.supp can excuse the one system header
  # that trips it; halt_on_error still stops on every other report.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VANTIR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Warnings for the project's own code only; errors only where VANTIR_WERROR asks for them.
function(vantir_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VANTIR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Anonymous structs inside anonymous unions: g++ and MSVC accept them; only clang (the fuzz
    # build) calls them an extension.
    target_compile_options(${target} PRIVATE -Wno-nested-anon-types)
  endif()
endfunction()

# vantir_core_sources([PORTABLE] files...): adds sources to the core library. PORTABLE sources
# use nothing but the standard library and the platform layer, so the Windows compile check
# builds them too; the others are skipped there.
function(vantir_core_sources)
  cmake_parse_arguments(ARG "PORTABLE" "" "" ${ARGN})
  if(VANTIR_PORTABLE_ONLY AND NOT ARG_PORTABLE)
    return()
  endif()
  foreach(src IN LISTS ARG_UNPARSED_ARGUMENTS)
    target_sources(vantir_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

# vantir_release_keys_source(OUTPUT KEYS TARGET): a rule (run through TARGET) that writes OUTPUT,
# the source of builtin_release_keys() with the key lines of the file KEYS (empty: none). A
# program that compiles its own OUTPUT before linking vantir_core carries those keys instead.
function(vantir_release_keys_source output keys target)
  set(depends ${PROJECT_SOURCE_DIR}/release/embed_release_keys.cmake)
  if(keys)
    list(APPEND depends ${keys})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DKEYS=${keys} -DOUTPUT=${output} -P
            ${PROJECT_SOURCE_DIR}/release/embed_release_keys.cmake
    DEPENDS ${depends}
    COMMENT "Embedding the release keys"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()
