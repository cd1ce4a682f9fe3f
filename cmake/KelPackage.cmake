# The Debian packages (cpack -G DEB, from a Release build configured with
# -DCMAKE_INSTALL_PREFIX=/usr), one per install component, split as Debian
# splits a daemon with its client library:
#   kelsvc         the daemon, its systemd unit, /etc/default/kelsvc, kelsvc(8)
#   libvidoze1     the shared library (named after its SONAME)
#   libvidoze-dev  headers, the libvidoze.so link, vidoze.pc, the CMake package
#   kelctl         the command line, its completion and man page
# The simulator (component "simulator") is for developers working from the
# source tree and is not packaged. The packaged binaries are stripped; their
# debug symbols stay in <build>/debug/.build-id (KelStrip.cmake).
set(KEL_MAINTAINER "kelsvc developers <maintainers@users.noreply.c-seed-1a6f80a6.example>"
  CACHE STRING "Maintainer of the Debian packages (Name <address>)")
# The Debian revision: the fourth number of the project's version unless
# the packager gives another (the upgrade check builds an older one).
set(KEL_DEB_RELEASE ${PROJECT_VERSION_TWEAK} CACHE STRING "Debian revision of the packages")
set(kel_upstream ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(KEL_DEB_VERSION ${kel_upstream}-${KEL_DEB_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelsvc)
set(CPACK_PACKAGE_VERSION ${kel_upstream})
set(CPACK_PACKAGE_VENDOR "the kelsvc developers")
set(CPACK_PACKAGE_CONTACT "${KEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kelsvc)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEL_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon lib dev cli)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kelctl links the library built here, which no installed package owns yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/KelStrip.cmake)
set(CPACK_KEL_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)

# Descriptions: the synopsis, then the long text (CPack indents it and
# marks the empty lines).
set(kel_about "kelsvc owns the serial line to a KEL management controller card and
relays its messages to local programs over a Unix socket.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME kelsvc)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "host service of the KEL management controller
${kel_about}

Its event thread acts on the card's events: it shuts the host down or
restarts it, reports host information and holds traffic while the card
resets.")

# Until revision 2 a single kelsvc package carried the library, its
# development files and kelctl: these packages take their files over from it.
set(kel_split_from "kelsvc (<< ${kel_upstream}-2~)")
foreach(component LIB DEV CLI)
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS ${kel_split_from})
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES ${kel_split_from})
endforeach()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvidoze1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The HTTPS transport loads libssl at run time only.
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS "libssl3")
set(CPACK_DEBIAN_LIB_DESCRIPTION "client library of the KEL management controller
${kel_about}

libvidoze reaches the card through kelsvc, over TCP with a CHAP login and
FTP, or over HTTPS with XML documents.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvidoze-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the KEL management controller - development files
${kel_about}

This package has the headers of libvidoze, its pkg-config file and its
CMake package (find_package(vidoze)).")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME kelctl)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION admin)
# Component depends give "libvidoze1 (= this build's version)": kelctl uses
# the library's private helpers, versioned for this build alone.
set(CPACK_COMPONENT_CLI_DEPENDS lib)
set(CPACK_DEBIAN_CLI_DESCRIPTION "command line of the KEL management controller
${kel_about}

kelctl sends firmware commands, reads and sets controller objects and
moves files, through kelsvc or over the network.")

# Maintainer scripts: the daemon's start and stop; the library's ldconfig.
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/debian/conffiles @ONLY)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/libvidoze1/triggers
  ${CMAKE_SOURCE_DIR}/packaging/libvidoze1/postinst
  ${CMAKE_SOURCE_DIR}/packaging/libvidoze1/postrm)

# /usr/share/doc/<package>: the machine-readable copyright and the Debian
# changelog, compressed without name or time stamp.
string(TIMESTAMP kel_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(kel_doc_dir ${CMAKE_BINARY_DIR}/debian/doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${kel_doc_dir}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${kel_doc_dir}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${kel_doc_dir}/changelog.Debian.gz
  COMMAND gzip -9nc ${kel_doc_dir}/changelog.Debian > ${kel_doc_dir}/changelog.Debian.gz
  DEPENDS ${kel_doc_dir}/changelog.Debian)
add_custom_target(kel_deb_docs ALL DEPENDS ${kel_doc_dir}/changelog.Debian.gz)
# The lintian overrides, each with the reason it is needed: those of every
# package (packaging/lintian-overrides.in), then a package's own
# (packaging/<package>/lintian-overrides).
file(READ ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides.in kel_overrides_common)
foreach(component daemon lib dev cli)
  string(TOUPPER ${component} c)
  set(package ${CPACK_DEBIAN_${c}_PACKAGE_NAME})
  install(FILES ${kel_doc_dir}/copyright ${kel_doc_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  set(overrides "${kel_overrides_common}")
  set(own ${CMAKE_SOURCE_DIR}/packaging/${package}/lintian-overrides)
  if(EXISTS ${own})
    file(READ ${own} own_overrides)
    string(APPEND overrides "${own_overrides}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/debian/${package}.lintian-overrides "${overrides}")
  install(FILES ${CMAKE_BINARY_DIR}/debian/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()
include(CPack)
