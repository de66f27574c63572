# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux three Debian packages, libvextal1 (the shared library),
# libvextal-dev (header, development link, pkg-config file, CMake package)
# and vextal-tools (the tool and the collector); on Windows one zip.
include(CMakePackageConfigHelpers)

if(WIN32)
  # A zip as Windows users take one: everything side by side, the .def with
  # the DLL and its import library.
  install(TARGETS vextal
    RUNTIME DESTINATION . COMPONENT library
    ARCHIVE DESTINATION . COMPONENT development
    PUBLIC_HEADER DESTINATION . COMPONENT development)
  install(FILES library/vextal.def DESTINATION . RENAME Vextal.def COMPONENT development)
  install(FILES LICENSE DESTINATION . COMPONENT library)
else()
  set(VEXTAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vextal)
  install(TARGETS vextal EXPORT vextalTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  install(EXPORT vextalTargets NAMESPACE vextal:: DESTINATION ${VEXTAL_CMAKE_DIR} COMPONENT development)
  configure_package_config_file(cmake/vextalConfig.cmake.in ${PROJECT_BINARY_DIR}/vextalConfig.cmake
    INSTALL_DESTINATION ${VEXTAL_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/vextalConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/vextalConfig.cmake ${PROJECT_BINARY_DIR}/vextalConfigVersion.cmake
    DESTINATION ${VEXTAL_CMAKE_DIR} COMPONENT development)

  # pkg-config finds the prefix from where the file lies, so that the package
  # may be unpacked anywhere.
  set(VEXTAL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH VEXTAL_PC_PREFIX /root/${VEXTAL_PC_DIR} /root)
  string(REGEX REPLACE "/$" "" VEXTAL_PC_PREFIX "${VEXTAL_PC_PREFIX}")
  configure_file(cmake/vextal.pc.in ${PROJECT_BINARY_DIR}/vextal.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vextal.pc DESTINATION ${VEXTAL_PC_DIR} COMPONENT development)

  set(packages libvextal1:library libvextal-dev:development)
  if(VEXTAL_BUILD_TOOLS)
    list(APPEND packages vextal-tools:tools)
  endif()
  foreach(package ${packages})
    string(REPLACE ":" ";" parts ${package})
    list(GET parts 0 name)
    list(GET parts 1 component)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} RENAME copyright COMPONENT ${component})
  endforeach()
  install(FILES docs/library.md docs/protocol.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvextal-dev
    COMPONENT development)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvextal-dev/examples
    COMPONENT development)
endif()

if(VEXTAL_BUILD_TOOLS)
  if(WIN32)
    install(TARGETS vextaltest RUNTIME DESTINATION . COMPONENT tools)
  else()
    install(TARGETS vextaltest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(TARGETS vextal-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(FILES packaging/vextal-collector.service DESTINATION lib/systemd/system COMPONENT tools)
    install(FILES docs/collector.md docs/protocol.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vextal-tools
      COMPONENT tools)
  endif()
endif()

set(CPACK_PACKAGE_NAME vextal)
set(CPACK_PACKAGE_VENDOR "the vextaltest authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reports the radio stations an application hears to a collection server")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vextal-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the vextaltest authors <vextaltest@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvextal1)
  set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "Vextal reporting library\n Reports the radio stations an application hears, by callsign, to a\n collection server over UDP, with confirmed delivery.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvextal-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvextal1 (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Vextal reporting library: development files\n The header, the development link, a pkg-config file and a CMake package\n (find_package(vextal) gives vextal::vextal), with examples.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vextal-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION hamradio)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvextal1 (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Vextal reporting library: vextaltest and vextal-collector\n vextaltest drives the library from the command line; vextal-collector is\n the collection server, with SQLite storage and a systemd unit.")
  # The tools link libvextal1's library, which dpkg-shlibdeps then finds in
  # that package's staging folder.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/packages/_CPack_Packages/Linux/DEB/vextal-${PROJECT_VERSION}-Linux/library/${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
endif()
set(CPACK_COMPONENTS_ALL library development)
if(VEXTAL_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
include(CPack)
