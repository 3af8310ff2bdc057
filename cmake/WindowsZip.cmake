# The Windows download: VantirLauncher.exe and vantirctl.exe in one zip with the licences of the
# libraries built into them, which scripts/windows collects from Debian's copyright files into
# the dependency folder, and of the two embedded fonts, which scripts/setup fetches beside them.
file(GLOB licences CONFIGURE_DEPENDS ${VANTIR_WINDOWS_DEPS}/licences/*.txt)
if(NOT licences)
  message(STATUS "No licences in ${VANTIR_WINDOWS_DEPS}/licences: the zip is not made")
  return()
endif()
get_target_property(font_licences vantir_assets VANTIR_FONT_LICENCES)
foreach(licence IN LISTS font_licences)
  if(NOT EXISTS ${licence})
    message(FATAL_ERROR "${licence} is missing: run scripts/setup first")
  endif()
endforeach()
list(APPEND licences ${font_licences})

set(zip ${PROJECT_BINARY_DIR}/VantirOnline-${PROJECT_VERSION}-windows.zip)
set(stage ${PROJECT_BINARY_DIR}/zip)
add_custom_command(
  OUTPUT ${zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/licences
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:VantirLauncher> $<TARGET_FILE:vantirctl> ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${licences} ${stage}/licences
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip
          VantirLauncher.exe vantirctl.exe licences
  DEPENDS VantirLauncher vantirctl ${licences}
  COMMENT "Packing VantirOnline-${PROJECT_VERSION}-windows.zip"
  VERBATIM)
add_custom_target(vantir_windows_zip ALL DEPENDS ${zip})
