# What `cmake --install` puts on a desktop (the program, its desktop entry
# and its icons in the hicolor theme) and the Debian package made of it by
# CPack (`make package`), which also carries what Debian asks of every
# package: its copyright, changelog and manual page.
include(GNUInstallDirs)

set(CORVANE_MAINTAINER "Corvane <packages@corvane.app>")

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The sizes desktops ask for, and the drawings: the program's icon, and the
# tray's with its symbolic variant.
set(hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icons/hicolor/ DESTINATION ${hicolor})
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION ${hicolor}/${size}/apps RENAME corvane.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/corvane.svg DESTINATION ${hicolor}/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/icons/corvane-tray.svg ${PROJECT_SOURCE_DIR}/icons/corvane-tray-symbolic.svg
        DESTINATION ${hicolor}/scalable/status)

# The package's own documents, compressed as Debian wants them; installed
# only into the package (the component is left out of a plain install).
set(package_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_dir}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/corvane.1.in ${package_dir}/corvane.1 @ONLY)
add_custom_command(
  OUTPUT ${package_dir}/changelog.gz ${package_dir}/corvane.1.gz
  COMMAND sh -c "gzip -9nc changelog > changelog.gz && gzip -9nc corvane.1 > corvane.1.gz"
  WORKING_DIRECTORY ${package_dir}
  DEPENDS ${package_dir}/changelog ${package_dir}/corvane.1
  VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${package_dir}/changelog.gz ${package_dir}/corvane.1.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${package_dir}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT ${CORVANE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program opens WebKitGTK when its first page opens instead of linking it
# (src/shell/webkit/loader.cpp), so the library scan does not find it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PACKAGE_WEBKIT REQUIRED webkit2gtk-4.1)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0 (>= ${PACKAGE_WEBKIT_VERSION})")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Seamless keyboard, mouse, and clipboard sharing across nearby computers\n\
Corvane makes computers that sit side by side one workspace: pointer and\n\
keyboard cross a screen edge into the neighbouring computer, the clipboard\n\
follows, and a member can watch another member's screen. Computers find\n\
each other on the local network, talk over mutually authenticated,\n\
encrypted channels, and can meet through an Internet relay. Corvane runs\n\
in an X11 session.")
include(CPack)

add_test(NAME package_test COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
# A guard against a hang, not a speed check: lintian alone takes half a minute
# of a busy CPU.
set_tests_properties(package_test PROPERTIES TIMEOUT 600)
