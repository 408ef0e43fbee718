# SPDX-License-Identifier: MIT
# Debian packages made by CPack from the install components (Install.cmake):
#   libtarnlink0     the shared library              (component lib)
#   libtarnlink-dev  what a host builds against      (component dev)
#   tarnlinkd        the daemon, man page and units  (component daemon)
# scripts/package.sh configures with TARNLINK_PACKAGING=ON, builds, and runs
# `cpack -G DEB` for amd64 and for the armhf cross build.
#
# Depends come from dpkg-shlibdeps, the library's shlibs file from CPack,
# and the ldconfig trigger from the library's triggers file. CPack 3.25 cannot
# write a Multi-Arch field, so libtarnlink0 of two architectures cannot be
# installed side by side.

if(NOT TARNLINK_PACKAGING)
  return()
endif()

# The Debian architecture: the build machine's, or that of the cross
# compiler's target (arm-linux-gnueabihf -> armhf); -f: not a DEB_HOST_ARCH
# that the environment may hold from another build.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -f -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE TARNLINK_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE TARNLINK_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT TARNLINK_DEB_ARCH)
  message(FATAL_ERROR "cannot tell the Debian architecture of this build (dpkg-dev installed?)")
endif()

set(TARNLINK_MAINTAINER "The tarnlink developers <tarnlink@example.org>")
set(TARNLINK_DEB_PACKAGES libtarnlink0 libtarnlink-dev tarnlinkd)
set(TARNLINK_DEB_COMPONENTS lib dev daemon)

# Each package carries the licence as a machine-readable copyright file and
# a changelog, both under /usr/share/doc/PACKAGE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${CMAKE_BINARY_DIR}/debian-doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnlink

Files: *
Copyright: 2026 The tarnlink developers
License: Expat
 ${licence}
")
# The date of the source, not of the build, if the caller gives one.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/debian-doc/changelog
"tarnlink (${PROJECT_VERSION}) unstable; urgency=medium

  * Packaged with CPack: libtarnlink0, libtarnlink-dev and tarnlinkd.

 -- ${TARNLINK_MAINTAINER}  ${changelog_date}
")
execute_process(COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/debian-doc/changelog)
foreach(package component IN ZIP_LISTS TARNLINK_DEB_PACKAGES TARNLINK_DEB_COMPONENTS)
  install(FILES ${CMAKE_BINARY_DIR}/debian-doc/copyright ${CMAKE_BINARY_DIR}/debian-doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The /etc/default file, a commented example, belongs to the package only:
# a source install must not overwrite an administrator's copy.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/tarnlinkd.default DESTINATION /etc/default
  RENAME tarnlinkd COMPONENT daemon)
file(WRITE ${CMAKE_BINARY_DIR}/debian-control/daemon/conffiles "/etc/default/tarnlinkd\n")
# libc-bin's ldconfig runs once after dpkg has unpacked everything.
file(WRITE ${CMAKE_BINARY_DIR}/debian-control/lib/triggers "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tarnlink developers")
set(CPACK_PACKAGE_CONTACT "${TARNLINK_MAINTAINER}")
# DESTDIR staging: install() code sees the real prefix (/usr), so the units
# name /usr/sbin/tarnlinkd, and /etc and /lib land where they belong.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TARNLINK_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARNLINK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNLINK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE tarnlink)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtarnlink.so.0 of this build, for the daemon's dpkg-shlibdeps run; it
# belongs to no installed package, so its Depends entry is written below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarnlink0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/lib/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "share one serial device with many TCP clients - library
libtarnlink runs inside a host daemon and lets any number of TCP clients
share one serial device. Every TCP receive is one request; requests from all
clients reach the device one at a time through the host's request handler,
and each answer goes back only to the client that asked.
This package contains the shared library libtarnlink.so.0.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarnlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtarnlink0 (= ${PROJECT_VERSION}), liblog4cpp5-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "share one serial device with many TCP clients - development files
libtarnlink runs inside a host daemon and lets any number of TCP clients
share one serial device, one request at a time.
This package contains the headers, the static host base library tarnhost
(the logging registry and the DaemonObj base class), the pkg-config file
tarnlink.pc and the CMake package for find_package(tarnlink).")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tarnlinkd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libtarnlink0 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/daemon/conffiles)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "share one serial device with many TCP clients - daemon
tarnlinkd owns one serial device (RS-232 or RS-485, a USB adapter or an
on-board UART), or a built-in simulated device, and serves it on a TCP port.
Requests from all clients reach the device one at a time, and each answer
goes back only to the client that asked.
This package contains the daemon, its man page, the systemd units
tarnlinkd.service and tarnlinkd@.service (one instance per device) and a
commented /etc/default/tarnlinkd.")

include(CPack)
