# Installation and packages: `cmake --install` puts the program in bin/ and its manual page in
# share/man/man1/; `cpack` makes a .deb on Linux and a .zip on Windows.

# The version is written once, in src/app/version.h.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/version.h version_line
     REGEX "^#define OSTRABEL_VERSION_TEXT ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" OSTRABEL_VERSION "${version_line}")

if(WIN32)
  # The .zip holds the program and a read-me for Windows users side by side, to be unpacked
  # anywhere; the README of the sources speaks of Linux packages and builds. The read-me has
  # CR LF line ends, which every Windows editor shows as lines.
  install(TARGETS ostrabel RUNTIME DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/resources/README-windows.txt.in
                 ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(TARGETS ostrabel RUNTIME DESTINATION bin)
  configure_file(${PROJECT_SOURCE_DIR}/docs/ostrabel.1.in ${PROJECT_BINARY_DIR}/ostrabel.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ostrabel.1 DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/ostrabel)
endif()

set(CPACK_PACKAGE_NAME ostrabel)
set(CPACK_PACKAGE_VENDOR "the Ostrabel authors")
set(CPACK_PACKAGE_VERSION ${OSTRABEL_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "finds files with identical content and replaces copies by hard links")
set(CPACK_PACKAGE_CONTACT "the Ostrabel authors <ostrabel@localhost>")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are read off the built program by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
