# The Debian package (cpack -G DEB, from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr): everything `cmake --install` puts in place,
# dependencies found by dpkg-shlibdeps, the defaults file as a conffile, and
# maintainer scripts that start the service only where its device exists.
set(CPACK_PACKAGE_NAME kelsvc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGE_VENDOR "the kelsvc developers")
set(CPACK_PACKAGE_CONTACT "kelsvc developers <kelsvc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host service and client library of the KEL management controller")
set(CPACK_PACKAGE_DESCRIPTION "kelsvc owns the serial line to the KEL management card and relays its
messages to local programs over a Unix socket; its event thread acts on the
card's events. The package has the daemon, its systemd unit, the client
library libvidoze with headers, kelctl, and the controller simulator.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PROJECT_VERSION_TWEAK})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The XML transport loads libssl at run time; the simulator is Python.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/debian/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/triggers
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
include(CPack)
