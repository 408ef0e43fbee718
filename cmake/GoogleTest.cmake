# SPDX-License-Identifier: MIT
# GoogleTest is built from Debian's source package so that it carries the
# same sanitizer instrumentation (and target architecture) as the code.
set(TARNLINK_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
if(EXISTS "${TARNLINK_GTEST_SOURCE}/CMakeLists.txt")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TARNLINK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(TARNLINK_GTEST gtest)
else()
  find_package(GTest REQUIRED)
  set(TARNLINK_GTEST GTest::gtest)
endif()
include(GoogleTest)
