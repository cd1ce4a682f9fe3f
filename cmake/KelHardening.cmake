# Release builds are hardened as Debian builds its packages: the flags
# dpkg-buildflags gives under DEB_BUILD_MAINT_OPTIONS=hardening=+all
# (fortify, strong stack protector, relro, bindnow; PIE is the compiler's
# default), plus stack-clash and control-flow protection, which newer
# dpkg releases give under the same option and bookworm's does not yet.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(kel_hardening_default ON)
else()
  set(kel_hardening_default OFF)
endif()
option(KEL_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${kel_hardening_default})
if(NOT KEL_HARDENING)
  return()
endif()

find_program(KEL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KEL_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "KEL_HARDENING needs dpkg-buildflags (package dpkg-dev)")
endif()
foreach(var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${KEL_DPKG_BUILDFLAGS} --get ${var}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE kel_${var} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(kel_extra -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND kel_extra -fcf-protection)
endif()
foreach(flag ${kel_extra})
  foreach(var CFLAGS CXXFLAGS)
    if(NOT " ${kel_${var}} " MATCHES " ${flag}[ =]")
      string(APPEND kel_${var} " ${flag}")
    endif()
  endforeach()
endforeach()

string(APPEND CMAKE_C_FLAGS " ${kel_CFLAGS} ${kel_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${kel_CXXFLAGS} ${kel_CPPFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kel_LDFLAGS}")
endforeach()
message(STATUS "Hardened build: ${kel_CXXFLAGS} ${kel_CPPFLAGS} ${kel_LDFLAGS}")
