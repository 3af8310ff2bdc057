# Installation into the standard Linux folders and the .deb that CPack makes of it
# (scripts/package): the two programs, the menu entry, the icon, the AppStream metainfo and the
# embedded fonts' licences.
include(GNUInstallDirs)

set(VANTIR_PACKAGE_NAME vantir-launcher)

set(VANTIR_APP_ID online.vantir.Launcher)
install(TARGETS VantirLauncher vantirctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${VANTIR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
get_target_property(large_icon vantir_assets VANTIR_LARGE_ICON_PNG)
if(large_icon)
  install(FILES ${large_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
          RENAME ${VANTIR_APP_ID}.png)
endif()

get_target_property(font_licences vantir_assets VANTIR_FONT_LICENCES)
install(FILES ${font_licences}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VANTIR_PACKAGE_NAME})

# The release date: the reproducible-builds time when a packager sets one, else today.
string(TIMESTAMP VANTIR_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${VANTIR_APP_ID}.metainfo.xml
               ${PROJECT_BINARY_DIR}/packaging/${VANTIR_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VANTIR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VANTIR_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Vantir Online")
set(CPACK_PACKAGE_CONTACT "Vantir Online <support@vantir-online.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates and starts Vantir Online")
set(CPACK_PACKAGE_DESCRIPTION
    "The Vantir Online launcher installs the game into a folder of the player's choice, \
keeps its files up to date from the update server, checks every file against its published \
digest, shows the patch notes and starts the game. vantirctl runs the same work from the \
command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The library dependencies as dpkg-shlibdeps finds them in the built programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
