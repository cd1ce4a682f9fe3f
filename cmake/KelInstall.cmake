# What `cmake --install` puts where (GNU directories under the prefix): the
# daemon, kelctl, the shared library with its headers and the two ways an
# outside build finds it (pkg-config, find_package), the simulator for
# developers of management programs, the systemd unit with its defaults,
# man pages and bash completion. Each file belongs to the component whose
# Debian package carries it (KelPackage.cmake): daemon (kelsvc), cli
# (kelctl), lib (libvidoze1), dev (libvidoze-dev); the simulator's component
# is left out of the packages.
include(CMakePackageConfigHelpers)

# libvidoze.so.1 carries the SONAME; libvidoze.so is the development link.
set_target_properties(vidoze PROPERTIES
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(vidoze INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# kelctl finds the library by the system's search path when it lands in a
# system directory; elsewhere (/usr/local, /opt) by a path relative to itself.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" kel_libdir_is_system)
if(kel_libdir_is_system EQUAL -1)
  file(RELATIVE_PATH kel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(kelctl PROPERTIES INSTALL_RPATH "$ORIGIN/${kel_bin_to_lib}")
endif()

install(TARGETS kelsvc DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
install(TARGETS kelctl DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(TARGETS vidoze EXPORT vidozeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES include/vidoze.h include/kelaccess.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)

# find_package(vidoze): the imported target vidoze::vidoze.
set(kel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vidoze)
install(EXPORT vidozeTargets NAMESPACE vidoze:: DESTINATION ${kel_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/vidozeConfig.cmake.in ${CMAKE_BINARY_DIR}/vidozeConfig.cmake
  INSTALL_DESTINATION ${kel_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vidozeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vidozeConfig.cmake ${CMAKE_BINARY_DIR}/vidozeConfigVersion.cmake
  DESTINATION ${kel_cmake_dir} COMPONENT dev)

# pkg-config --cflags --libs vidoze
configure_file(cmake/vidoze.pc.in ${CMAKE_BINARY_DIR}/vidoze.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vidoze.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The controller simulator: a tool for developers, not for the host's PATH.
file(GLOB kel_tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.py)
# Scripts with a #! line are programs; the modules they import are not.
set(kel_tool_programs)
foreach(tool ${kel_tools})
  file(STRINGS ${tool} first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^#!")
    list(APPEND kel_tool_programs ${tool})
  endif()
endforeach()
list(REMOVE_ITEM kel_tools ${kel_tool_programs})
install(PROGRAMS ${kel_tool_programs} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelsvc COMPONENT simulator)
install(FILES ${kel_tools} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelsvc COMPONENT simulator)
install(FILES tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME simulator.md
  COMPONENT simulator)

# systemd: units of packages live in /lib/systemd/system on Debian; a
# local install keeps them under its prefix (systemd reads
# /usr/local/lib/systemd/system as well).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kel_unit_default /lib/systemd/system)
else()
  set(kel_unit_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(KEL_SYSTEMD_UNITDIR ${kel_unit_default} CACHE PATH "Where the systemd unit is installed")
configure_file(packaging/kelsvc.service.in ${CMAKE_BINARY_DIR}/kelsvc.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelsvc.service DESTINATION ${KEL_SYSTEMD_UNITDIR} COMPONENT daemon)
# /etc for the prefix /usr (GNUInstallDirs), <prefix>/etc otherwise.
install(FILES packaging/kelsvc.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME kelsvc
  COMPONENT daemon)

# Man pages are installed compressed, as man-db and Debian expect
# (gzip -n: no name or time stamp, so the same page gives the same bytes).
set(KEL_MAN_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(kel_man_gz)
foreach(page_component kelsvc.8:daemon kelctl.1:cli)
  string(REPLACE ":" ";" page_component ${page_component})
  list(GET page_component 0 page)
  list(GET page_component 1 component)
  configure_file(man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page})
  list(APPEND kel_man_gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  string(REGEX REPLACE ".*\\." "man" section ${page})
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section}
    COMPONENT ${component})
endforeach()
add_custom_target(kel_man_pages ALL DEPENDS ${kel_man_gz})
install(FILES ${CMAKE_BINARY_DIR}/completion/kelctl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT cli)
