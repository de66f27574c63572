# Hardened programs and libraries. On Linux the flags Debian builds its
# packages with, all of its hardening features on (dpkg-buildflags with
# hardening=+all): the stack protector, fortified functions, read-only
# relocations bound at once, PIE; besides, where the compiler offers them and
# this dpkg does not give them yet, stack clash protection and control-flow
# protection, which newer dpkg gives. Without dpkg-buildflags the same flags
# are written out here. On Windows: ASLR, DEP and the stack protector, the
# runtime that protector needs linked in, so that the programs need nothing
# but Windows.
#
# The sanitizer presets turn this off: their runtimes replace the very
# functions that fortifying checks.
option(VEXTAL_HARDENING "Build with the platform's hardening flags" ON)
if(NOT VEXTAL_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# Flags for C and C++ only: the resource compiler of a Windows build takes none.
function(vextal_compile_flags languages)
  string(REPLACE ";" " " text "${ARGN}")
  separate_arguments(flags UNIX_COMMAND "${text}")
  foreach(flag IN LISTS flags)
    add_compile_options("$<$<COMPILE_LANGUAGE:${languages}>:${flag}>")
  endforeach()
endfunction()

if(WIN32)
  vextal_compile_flags("C,CXX" -fstack-protector-strong -D_FORTIFY_SOURCE=2)
  # The protector's runtime (libssp) is linked in as the compiler's own is.
  add_link_options(-fstack-protector-strong -static -Wl,--dynamicbase -Wl,--nxcompat)
  return()
endif()

set(VEXTAL_HARDENING_CPPFLAGS "-D_FORTIFY_SOURCE=2")
set(VEXTAL_HARDENING_CFLAGS "-fstack-protector-strong -Wformat -Werror=format-security")
set(VEXTAL_HARDENING_LDFLAGS "-Wl,-z,relro -Wl,-z,now")
find_program(VEXTAL_DPKG_BUILDFLAGS dpkg-buildflags)
if(VEXTAL_DPKG_BUILDFLAGS AND NOT CMAKE_CROSSCOMPILING)
  # The optimization and debugging levels stay those of the build type.
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all "DEB_${kind}_MAINT_STRIP=-g -O2"
        ${VEXTAL_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE VEXTAL_HARDENING_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
else()
  set(VEXTAL_HARDENING_CXXFLAGS "${VEXTAL_HARDENING_CFLAGS}")
endif()

set(newer_flags -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND newer_flags -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND newer_flags -mbranch-protection=standard)
endif()
foreach(flag IN LISTS newer_flags)
  string(MAKE_C_IDENTIFIER "VEXTAL_TAKES${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known} AND NOT VEXTAL_HARDENING_CFLAGS MATCHES "(^| )${flag}( |$)")
    string(APPEND VEXTAL_HARDENING_CFLAGS " ${flag}")
    string(APPEND VEXTAL_HARDENING_CXXFLAGS " ${flag}")
  endif()
endforeach()

vextal_compile_flags("C,CXX" "${VEXTAL_HARDENING_CPPFLAGS}")
vextal_compile_flags(C "${VEXTAL_HARDENING_CFLAGS}")
vextal_compile_flags(CXX "${VEXTAL_HARDENING_CXXFLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${VEXTAL_HARDENING_LDFLAGS}")
add_link_options(${link_flags})
message(STATUS "Hardening: ${VEXTAL_HARDENING_CPPFLAGS} | ${VEXTAL_HARDENING_CXXFLAGS} | ${VEXTAL_HARDENING_LDFLAGS}")
