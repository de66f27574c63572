# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux three Debian packages, libvextal1 (the shared library),
# libvextal-dev (headers, development link, static library, pkg-config
# file, CMake package, manual pages) and vextal-tools (the tool and the
# collector); on Windows one zip.
include(CMakePackageConfigHelpers)

# Where the development files go: on Windows everything side by side in the
# zip's one folder, the CMake package in cmake/ (which find_package looks
# into, and from which the package finds the folder) and the guides in doc/.
if(WIN32)
  set(VEXTAL_INCLUDE_DIR .)
  set(VEXTAL_CMAKE_DIR cmake)
  set(VEXTAL_PC_DIR .)
  set(VEXTAL_DEV_DOC_DIR doc)
else()
  set(VEXTAL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(VEXTAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vextal)
  set(VEXTAL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(VEXTAL_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvextal-dev)
endif()

if(WIN32)
  # A zip as Windows users take one: the .def with the DLL and its import
  # library, and a CMake package and pkg-config file that find them where
  # the zip was unpacked.
  install(TARGETS vextal EXPORT vextalTargets
    RUNTIME DESTINATION . COMPONENT library
    ARCHIVE DESTINATION . COMPONENT development
    PUBLIC_HEADER DESTINATION . COMPONENT development
    INCLUDES DESTINATION ${VEXTAL_INCLUDE_DIR})
  install(FILES library/vextal.def DESTINATION . RENAME Vextal.def COMPONENT development)
  install(FILES LICENSE DESTINATION . COMPONENT library)
  set(VEXTAL_PC_PREFIX_LINE "prefix=\${pcfiledir}")
  set(VEXTAL_PC_LIBDIR "\${prefix}")
  set(VEXTAL_PC_INCLUDEDIR "\${prefix}")
  set(VEXTAL_PC_LIBRARY Vextal)
  set(VEXTAL_PC_PRIVATE "")
else()
  install(TARGETS vextal vextal_static EXPORT vextalTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    PUBLIC_HEADER DESTINATION ${VEXTAL_INCLUDE_DIR} COMPONENT development
    INCLUDES DESTINATION ${VEXTAL_INCLUDE_DIR})
  # The prefix as installed, written in at install time (below), so that
  # `cmake --install --prefix` is followed: pkg-config leaves the system's
  # own folders out of what it prints, and PKG_CONFIG_SYSROOT_DIR puts a
  # copy unpacked elsewhere in its place.
  set(VEXTAL_PC_PREFIX_LINE "prefix=@VEXTAL_INSTALLED_PREFIX@")
  set(VEXTAL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VEXTAL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(VEXTAL_PC_LIBRARY vextal)
  # What the static library needs beside it, for pkg-config --static.
  set(VEXTAL_PC_PRIVATE "Libs.private: -lstdc++ -lm -pthread")
endif()
install(EXPORT vextalTargets NAMESPACE vextal:: DESTINATION ${VEXTAL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/vextalConfig.cmake.in ${PROJECT_BINARY_DIR}/vextalConfig.cmake
  INSTALL_DESTINATION ${VEXTAL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vextalConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vextalConfig.cmake ${PROJECT_BINARY_DIR}/vextalConfigVersion.cmake
  DESTINATION ${VEXTAL_CMAKE_DIR} COMPONENT development)
configure_file(cmake/vextal.pc.in ${PROJECT_BINARY_DIR}/vextal.pc.installing @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/vextal.pc.installing\" pc)
  string(REPLACE \"@VEXTAL_INSTALLED_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/pc/vextal.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VEXTAL_PC_DIR}\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/pc/vextal.pc\")" COMPONENT development)

# The library's guide goes with the documents it links to, and with the
# examples that use the installed library alone.
install(FILES docs/library.md docs/protocol.md docs/reliability.md docs/collector.md docs/scaling.md
  DESTINATION ${VEXTAL_DEV_DOC_DIR} COMPONENT development)
install(DIRECTORY examples/ DESTINATION ${VEXTAL_DEV_DOC_DIR}/examples COMPONENT development)

if(NOT WIN32)

  # Debian wants what it reads installed compressed as gzip -9n makes it,
  # without a name or time inside, so that every build gives the same bytes.
  set(VEXTAL_COMPRESSED ${PROJECT_BINARY_DIR}/compressed)
  function(vextal_gzip source name)
    add_custom_command(OUTPUT ${VEXTAL_COMPRESSED}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VEXTAL_COMPRESSED}
      COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${VEXTAL_COMPRESSED}/${name}.gz
      DEPENDS ${source} VERBATIM)
    set_property(GLOBAL APPEND PROPERTY VEXTAL_COMPRESSED_FILES ${VEXTAL_COMPRESSED}/${name}.gz)
  endfunction()

  set(packages libvextal1:library libvextal-dev:development)
  if(VEXTAL_BUILD_TOOLS)
    list(APPEND packages vextal-tools:tools)
  endif()
  vextal_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
  foreach(package ${packages})
    string(REPLACE ":" ";" parts ${package})
    list(GET parts 0 name)
    list(GET parts 1 component)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} RENAME copyright COMPONENT ${component})
    install(FILES ${VEXTAL_COMPRESSED}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
      COMPONENT ${component})
  endforeach()
  # A manual page for every operation of the library, in section 3, and
  # vextal(3) for what they share.
  file(GLOB VEXTAL_MAN3_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man3/*.3)
  foreach(page ${VEXTAL_MAN3_PAGES})
    get_filename_component(name ${page} NAME)
    configure_file(${page} ${PROJECT_BINARY_DIR}/man3/${name} @ONLY)
    vextal_gzip(${PROJECT_BINARY_DIR}/man3/${name} ${name})
    install(FILES ${VEXTAL_COMPRESSED}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  endforeach()
endif()

if(VEXTAL_BUILD_TOOLS)
  if(WIN32)
    install(TARGETS vextaltest RUNTIME DESTINATION . COMPONENT tools)
  else()
    install(TARGETS vextaltest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(TARGETS vextal-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # The unit names the program and its documents where this install puts
    # them: the prefix is the one of the install (a package's is /usr), not
    # the one the build was configured with.
    # The plain unit runs one collector; the template, instances that share
    # its port; the serve unit, the web view of what they keep.
    foreach(unit vextal-collector.service vextal-collector@.service vextal-collector-serve.service)
      set(written ${PROJECT_BINARY_DIR}/installed/${unit})
      install(CODE "
        set(VEXTAL_COLLECTOR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vextal-collector\")
        set(VEXTAL_TOOLS_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/vextal-tools\")
        configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${unit}.in\" \"${written}\" @ONLY)"
        COMPONENT tools)
      install(FILES ${written} DESTINATION lib/systemd/system COMPONENT tools)
    endforeach()
    install(FILES docs/collector.md docs/protocol.md docs/scaling.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vextal-tools
      COMPONENT tools)
    # The licences of what the page's map is built of, when it was.
    if(VEXTAL_WEB_LICENCES)
      install(FILES ${VEXTAL_WEB_LICENCES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vextal-tools
        RENAME map-licences.txt COMPONENT tools)
    endif()
    # Where the instances' and serve's options go (docs/collector.md): the
    # package makes it, empty, as /etc/vextal-collector; an install under
    # another prefix, given when configuring or when installing, its etc.
    install(CODE "
      if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"(^|/)usr$\")
        string(REGEX REPLACE \"usr$\" \"etc\" etc \"\${CMAKE_INSTALL_PREFIX}\")
      else()
        set(etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
      endif()
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${etc}/vextal-collector\")
      " COMPONENT tools)
    foreach(program vextaltest vextal-collector)
      configure_file(packaging/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
      vextal_gzip(${PROJECT_BINARY_DIR}/man/${program}.1 ${program}.1)
      install(FILES ${VEXTAL_COMPRESSED}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endforeach()
  endif()
endif()

if(NOT WIN32)
  get_property(compressed GLOBAL PROPERTY VEXTAL_COMPRESSED_FILES)
  add_custom_target(vextal_compressed ALL DEPENDS ${compressed})
endif()

set(CPACK_PACKAGE_NAME vextal)
set(CPACK_PACKAGE_VENDOR "the vextaltest authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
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
  # Each package's first line of description is its own synopsis, and the
  # lines after it are the paragraph that CPack indents.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvextal1)
  set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "Vextal reporting library\nReports the radio stations an application hears, by callsign, to a\ncollection server over UDP, with confirmed delivery.")
  # The library's exports for dpkg-shlibdeps, and the loader's cache renewed
  # by dpkg's trigger (cmake/deb_triggers.cmake takes out the maintainer
  # scripts that CPack writes for it).
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/control/libvextal1/symbols ${PROJECT_BINARY_DIR}/control/libvextal1/triggers)
  configure_file(packaging/libvextal1.symbols ${PROJECT_BINARY_DIR}/control/libvextal1/symbols COPYONLY)
  configure_file(packaging/libvextal1.triggers ${PROJECT_BINARY_DIR}/control/libvextal1/triggers COPYONLY)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_triggers.cmake)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvextal-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvextal1 (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Vextal reporting library: development files\nThe header, the development link, a pkg-config file and a CMake package\n(find_package(vextal) gives vextal::vextal), with the library's guide\nand examples.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vextal-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION hamradio)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvextal1 (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Vextal reporting library: the test tool and the collection server\nvextaltest drives the library from the command line; vextal-collector is\nthe collection server, with SQLite or PostgreSQL storage and a systemd unit.")
  # Packages install under /usr, and the places inside it (the multiarch
  # folder of the library above all) are those GNUInstallDirs gives a build
  # for /usr: cpack says so in one line for a build configured for another
  # prefix (cmake/cpack_checks.cmake).
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_VEXTAL_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_checks.cmake)
  # The tools link libvextal1's library, which dpkg-shlibdeps then finds in
  # that package's staging folder.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/packages/_CPack_Packages/Linux/DEB/vextal-${PROJECT_VERSION}-Linux/library/usr/${CMAKE_INSTALL_LIBDIR})
endif()
set(CPACK_COMPONENTS_ALL library development)
if(VEXTAL_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
include(CPack)
