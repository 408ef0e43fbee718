# SPDX-License-Identifier: MIT
# tarnlinkd.8 is made by help2man from the daemon's own --help and
# --version, with the sections that --help has no room for (exit status,
# files, see also) from daemon/tarnlinkd.h2m. The page is committed as
# daemon/tarnlinkd.8, so that no build, a cross build least of all, has to
# run the daemon for it; a native build regenerates it with
#   cmake --build build --target tarnlinkd-manpage
# and the test tarnlinkd.ManPageIsCurrent (and the package build) fail
# while it differs from what the built daemon says.

set(TARNLINK_MAN_PAGE ${PROJECT_SOURCE_DIR}/daemon/tarnlinkd.8)
set(TARNLINK_MAN_INCLUDE ${PROJECT_SOURCE_DIR}/daemon/tarnlinkd.h2m)
install(FILES ${TARNLINK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)

find_program(TARNLINK_HELP2MAN help2man)
if(NOT TARNLINK_HELP2MAN OR CMAKE_CROSSCOMPILING)
  return()
endif()
add_custom_target(tarnlinkd-manpage
  COMMAND ${CMAKE_COMMAND} -DDAEMON=$<TARGET_FILE:tarnlinkd> -DPAGE=${TARNLINK_MAN_PAGE}
          -DINCLUDE=${TARNLINK_MAN_INCLUDE} -DUPDATE=ON -P ${CMAKE_CURRENT_LIST_DIR}/ManPageCheck.cmake
  DEPENDS tarnlinkd
  COMMENT "Regenerating daemon/tarnlinkd.8 from tarnlinkd --help"
  VERBATIM)
if(TARNLINK_TESTS)
  add_test(NAME tarnlinkd.ManPageIsCurrent
           COMMAND ${CMAKE_COMMAND} -DDAEMON=$<TARGET_FILE:tarnlinkd> -DPAGE=${TARNLINK_MAN_PAGE}
                   -DINCLUDE=${TARNLINK_MAN_INCLUDE} -P ${CMAKE_CURRENT_LIST_DIR}/ManPageCheck.cmake)
  set_tests_properties(tarnlinkd.ManPageIsCurrent PROPERTIES LABELS unit TIMEOUT 60)
endif()
