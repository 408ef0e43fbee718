# SPDX-License-Identifier: MIT
# tarnlinkd.8, made by help2man from the daemon's own --help and --version,
# so that the man page and the built-in help cannot drift apart. The
# sections that --help has no room for (files, exit status, see also) come
# from daemon/tarnlinkd.h2m. A cross build runs the daemon under its
# emulator to read the help. Without help2man the page is skipped, except in
# a packaging build, which needs it.

find_program(TARNLINK_HELP2MAN help2man)
if(NOT TARNLINK_HELP2MAN)
  if(TARNLINK_PACKAGING)
    message(FATAL_ERROR "help2man is needed for the man page of the packages (apt-get install help2man)")
  endif()
  message(STATUS "help2man not found: tarnlinkd.8 is not built")
  return()
endif()

set(TARNLINK_MAN_PROGRAM $<TARGET_FILE:tarnlinkd>)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(TARNLINK_MAN_PROGRAM ${CMAKE_BINARY_DIR}/tarnlinkd-under-emulator)
  file(GENERATE OUTPUT ${TARNLINK_MAN_PROGRAM}
    CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:tarnlinkd>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

set(TARNLINK_MAN_INCLUDE ${PROJECT_SOURCE_DIR}/daemon/tarnlinkd.h2m)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tarnlinkd.8 ${CMAKE_BINARY_DIR}/tarnlinkd.8.gz
  COMMAND ${TARNLINK_HELP2MAN} --section=8 --no-info
          "--name=share one serial device with many TCP clients"
          --include=${TARNLINK_MAN_INCLUDE}
          --output=${CMAKE_BINARY_DIR}/tarnlinkd.8 ${TARNLINK_MAN_PROGRAM}
  # -n: no name or time stamp in the archive, so that a rebuild is identical.
  COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/tarnlinkd.8
  DEPENDS tarnlinkd ${TARNLINK_MAN_INCLUDE}
  COMMENT "Generating tarnlinkd.8 from tarnlinkd --help"
  VERBATIM)
add_custom_target(tarnlinkd-manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/tarnlinkd.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/tarnlinkd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
