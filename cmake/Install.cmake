# SPDX-License-Identifier: MIT
# `cmake --install`: the library with its SONAME links, its headers, a
# pkg-config file, a CMake package (find_package(tarnlink)), the host
# stand-in library, the daemon, its man page and its systemd units.
#
# Three components, which are also the three Debian packages (debian/):
#   lib     libtarnlink.so.0                                  -> libtarnlink0
#   dev     headers, libtarnhost.a, libtarnlink.so, .pc, CMake -> libtarnlink-dev
#   daemon  tarnlinkd, man page, units, /etc/default file      -> tarnlinkd
#
# The units go to TARNLINK_SYSTEMD_UNIT_DIR if it is set. Otherwise, with
# TARNLINK_PACKAGING (set by debian/rules), to systemd's own folder as its
# pkg-config file names it (systemdsystemunitdir: /lib/systemd/system on
# Debian 12, /usr/lib/systemd/system from Debian 13 on); else below the
# prefix, in lib/systemd/system, which systemd reads for /usr/local too.

include(CMakePackageConfigHelpers)
option(TARNLINK_PACKAGING "Lay the install out for the Debian packages (debian/rules)" OFF)
set(TARNLINK_SYSTEMD_UNIT_DIR "" CACHE PATH "Folder for the systemd units (default: see cmake/Install.cmake)")
if(TARNLINK_SYSTEMD_UNIT_DIR)
  set(TARNLINK_UNIT_DIR ${TARNLINK_SYSTEMD_UNIT_DIR})
elseif(TARNLINK_PACKAGING)
  pkg_get_variable(TARNLINK_UNIT_DIR systemd systemdsystemunitdir)
  if(NOT TARNLINK_UNIT_DIR)
    message(FATAL_ERROR "TARNLINK_PACKAGING: pkg-config knows no systemdsystemunitdir; "
                        "install systemd.pc (package systemd-dev, or systemd on Debian 12)")
  endif()
else()
  set(TARNLINK_UNIT_DIR lib/systemd/system)
endif()

set(TARNLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnlink)

install(TARGETS tarnlink tarnhost EXPORT tarnlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnlink)
# A daemon for the administrator, as its man page's section 8 says.
install(TARGETS tarnlinkd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)

# An explicit list: what is installed is a decision, not a glob's accident.
install(FILES
  ${PROJECT_SOURCE_DIR}/include/ConnectedClientObj.h
  ${PROJECT_SOURCE_DIR}/include/MessageQueue.h
  ${PROJECT_SOURCE_DIR}/include/RequestFraming.h
  ${PROJECT_SOURCE_DIR}/include/TarnlinkExport.h
  ${PROJECT_SOURCE_DIR}/include/TcpConnectionListener.h
  ${PROJECT_SOURCE_DIR}/src/host/DaemonObj.h
  ${PROJECT_SOURCE_DIR}/src/host/cTarnlog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnlink COMPONENT dev)

install(EXPORT tarnlinkTargets NAMESPACE tarnlink:: DESTINATION ${TARNLINK_CMAKE_DIR} COMPONENT dev)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(PkgConfig)
# tarnhost links log4cpp through the same imported target as in the build.
if(NOT TARGET PkgConfig::LOG4CPP)
  pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/tarnlinkTargets.cmake")
check_required_components(tarnlink)
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfig.cmake
  INSTALL_DESTINATION ${TARNLINK_CMAKE_DIR})
# 0.x: the SONAME is libtarnlink.so.0, so any 0.y.z satisfies 0.y.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tarnlinkConfigVersion.cmake
  DESTINATION ${TARNLINK_CMAKE_DIR} COMPONENT dev)

# pkg-config: paths relative to the file itself, so `--prefix` at install
# time works too. The packages' prefix is fixed (/usr), and written as it
# is, so that pkg-config prints the plain link line for it, without -L.
if(TARNLINK_PACKAGING)
  set(TARNLINK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TARNLINK_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  set(TARNLINK_PC_PREFIX "\${pcfiledir}/${TARNLINK_PC_TO_PREFIX}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc.in [=[
prefix=@TARNLINK_PC_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: tarnlink
Description: Share one field device with many TCP clients (libtarnlink and the tarnhost base)
Version: @PROJECT_VERSION@
# What a host links: libtarnlink.so.0, which brings its own log4cpp, and
# the static libtarnhost.a with the DaemonObj base class and a default
# cTarnlog::getLog over log4cpp's categories. A host that defines its own
# cTarnlog::getLog keeps the archive's out of its link. log4cpp is the
# host's too: cTarnlog.h includes its headers, and the host's registry
# and libtarnhost.a call it.
Requires: log4cpp
Cflags: -I${includedir}/tarnlink
Libs: -L${libdir} -ltarnlink -ltarnhost
Libs.private: -pthread
]=])
configure_file(${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The units name the daemon where this install puts it; written at install
# time, so that `cmake --install --prefix DIR` is honoured. A daemon built
# without notify (TARNLINK_NOTIFY=OFF) never reports ready or alive: its
# units are Type=exec, without a watchdog.
if(TARNLINK_NOTIFY)
  set(TARNLINK_UNIT_EDITS "")
else()
  set(TARNLINK_UNIT_EDITS "
    string(REPLACE \"Type=notify\" \"Type=exec\" text \"\${text}\")
    string(REPLACE \"WatchdogSec=30\" \"WatchdogSec=0\" text \"\${text}\")")
endif()
foreach(unit tarnlinkd.service tarnlinkd@.service)
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/contrib/${unit}\" text)
    string(REPLACE \"/usr/local/sbin/tarnlinkd\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/tarnlinkd\" text \"\${text}\")${TARNLINK_UNIT_EDITS}
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/${unit}\" \"\${text}\")
  " COMPONENT daemon)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${unit} DESTINATION ${TARNLINK_UNIT_DIR} COMPONENT daemon)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake)

# A host program finds libtarnlink.so.0 through ld.so's cache, so a system
# install refreshes it, as the package's ldconfig trigger does. Skipped for
# staged installs (DESTDIR), other prefixes and users other than root.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_program(TARNLINK_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
    if(uid STREQUAL "0" AND TARNLINK_LDCONFIG)
      message(STATUS "Running ${TARNLINK_LDCONFIG}")
      execute_process(COMMAND ${TARNLINK_LDCONFIG} RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(WARNING "ldconfig failed (${rc}): run it by hand before a host uses libtarnlink.so.0")
      endif()
    endif()
  endif()
]] COMPONENT lib)
