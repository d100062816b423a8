# Installation and the Debian package. Layout under the prefix:
#   lib/trellexternal/   TrellExternal, trellctl and webext/ together: the program finds its
#                        extension beside itself, trellctl finds the program beside itself
#   bin/                 links to both
#   lib/                 libzkcipc, libtrellhost, libzkchostframe.a, pkgconfig/, cmake/TrellHost/
#   include/             zkcipc/ and trell/
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRELL_VERSION 1.0.0)
set(TRELL_PROGRAM_DIR lib/trellexternal)

set_target_properties(TrellExternal trellctl PROPERTIES INSTALL_RPATH "$ORIGIN/..")
set_target_properties(trellhost zkcipc PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS TrellExternal trellctl RUNTIME DESTINATION ${TRELL_PROGRAM_DIR} COMPONENT runtime)
install(TARGETS trell_webext LIBRARY DESTINATION ${TRELL_PROGRAM_DIR}/webext COMPONENT runtime)
install(TARGETS zkcipc trellhost LIBRARY DESTINATION lib COMPONENT runtime)
install(TARGETS zkchostframe ARCHIVE DESTINATION lib COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/ipc/include/zkcipc/zkcipc.h ${PROJECT_SOURCE_DIR}/ipc/include/zkcipc/host_frame.h
        ${TRELL_GENERATED_DIR}/zkcipc/host_frame_types.h
        DESTINATION include/zkcipc COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/include/trell/host.h ${PROJECT_SOURCE_DIR}/sdk/include/trell/notification.h
              ${PROJECT_SOURCE_DIR}/sdk/include/trell/off_screen.h
        ${TRELL_GENERATED_DIR}/trell/host_frames.h ${TRELL_GENERATED_DIR}/trell/host_commands.inc
        ${TRELL_GENERATED_DIR}/trell/host_callbacks.inc
        DESTINATION include/trell COMPONENT runtime)
foreach(program TrellExternal trellctl)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${TRELL_PROGRAM_DIR}/${program} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)"
    COMPONENT runtime)
endforeach()

foreach(pc zkcipc trellhost)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pc}.pc DESTINATION lib/pkgconfig COMPONENT runtime)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/TrellHostConfig.cmake.in ${CMAKE_BINARY_DIR}/install/TrellHostConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/TrellHostConfigVersion.cmake
                                 VERSION ${TRELL_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/TrellHostConfig.cmake ${CMAKE_BINARY_DIR}/install/TrellHostConfigVersion.cmake
        DESTINATION lib/cmake/TrellHost COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trellexternal)
set(CPACK_PACKAGE_VERSION ${TRELL_VERSION})
set(CPACK_PACKAGE_VENDOR "TrellExternal")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Embedded-browser process for X11 hosts, with trellctl and the host SDK")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TrellExternal developers <trellexternal@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from the libraries the binaries really load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
include(CPack)
