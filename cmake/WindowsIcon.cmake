# vantir_windows_icon(target png): gives a Windows program the PNG as its first icon resource,
# generated at build time from the picture the build embeds.
function(vantir_windows_icon target png)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_icon.rc)
  add_custom_command(
    OUTPUT ${rc}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${png} -DOUTPUT=${rc}
            -P ${PROJECT_SOURCE_DIR}/cmake/IconResource.cmake
    DEPENDS ${png} ${PROJECT_SOURCE_DIR}/cmake/IconResource.cmake
    COMMENT "Making the icon resource of ${target}")
  target_sources(${target} PRIVATE ${rc})
endfunction()
