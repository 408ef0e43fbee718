# `cmake --install`: the library with its SONAME links, its headers, a
# pkg-config file, a CMake package (find_package(tarnlink)), the host
# stand-in library, the daemon and its systemd unit.

include(CMakePackageConfigHelpers)

set(TARNLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnlink)

install(TARGETS tarnlink tarnhost EXPORT tarnlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnlink)
install(TARGETS tarnlinkd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# An explicit list: what is installed is a decision, not a glob's accident.
install(FILES
  ${PROJECT_SOURCE_DIR}/include/ConnectedClientObj.h
  ${PROJECT_SOURCE_DIR}/include/MessageQueue.h
  ${PROJECT_SOURCE_DIR}/include/TarnlinkExport.h
  ${PROJECT_SOURCE_DIR}/include/TcpConnectionListener.h
  ${PROJECT_SOURCE_DIR}/src/host/DaemonObj.h
  ${PROJECT_SOURCE_DIR}/src/host/cTarnlog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnlink)

install(EXPORT tarnlinkTargets NAMESPACE tarnlink:: DESTINATION ${TARNLINK_CMAKE_DIR})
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
  DESTINATION ${TARNLINK_CMAKE_DIR})

# pkg-config: paths relative to the file itself, so `--prefix` at install
# time works too.
file(RELATIVE_PATH TARNLINK_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc.in [=[
prefix=${pcfiledir}/@TARNLINK_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: tarnlink
Description: Share one serial device with many TCP clients (libtarnlink and the tarnhost base)
Version: @PROJECT_VERSION@
Requires: log4cpp
Cflags: -I${includedir}/tarnlink
Libs: -L${libdir} -ltarnlink -ltarnhost
Libs.private: -pthread
]=])
configure_file(${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The unit names the daemon where this install puts it; written at install
# time, so that `cmake --install --prefix DIR` is honoured.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/contrib/tarnlinkd.service\" unit)
  string(REPLACE \"/usr/local/bin/tarnlinkd\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnlinkd\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/tarnlinkd.service\" \"\${unit}\")
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnlinkd.service DESTINATION lib/systemd/system)
