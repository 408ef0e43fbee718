# SPDX-License-Identifier: MIT
# cmake -DDAEMON=tarnlinkd -DPAGE=tarnlinkd.8 -DINCLUDE=tarnlinkd.h2m [-DUPDATE=ON] -P ManPageCheck.cmake
# Runs help2man on the built daemon and compares the page with PAGE; with
# UPDATE, writes it there instead. The date of the page comes from
# SOURCE_DATE_EPOCH (help2man reads it) or today, and the comparison skips
# the title line, which carries it, and the help2man version.
foreach(var DAEMON PAGE INCLUDE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPageCheck.cmake needs -D${var}=...")
  endif()
endforeach()
find_program(HELP2MAN help2man REQUIRED)
get_filename_component(dir ${DAEMON} DIRECTORY)
set(fresh ${dir}/tarnlinkd.8.fresh)
execute_process(
  COMMAND ${HELP2MAN} --section=8 --no-info "--name=share one field device with many TCP clients"
          --include=${INCLUDE} --output=${fresh} ${DAEMON}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${DAEMON} failed (${rc})")
endif()
if(UPDATE)
  file(RENAME ${fresh} ${PAGE})
  message(STATUS "Wrote ${PAGE}")
  return()
endif()

function(page_body path out)
  file(STRINGS ${path} lines)
  list(FILTER lines EXCLUDE REGEX "^(\\.TH |\\.\\\\\" DO NOT MODIFY)")
  string(REPLACE ";" "\n" text "${lines}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
page_body(${PAGE} committed)
page_body(${fresh} generated)
if(NOT committed STREQUAL generated)
  execute_process(COMMAND diff -u ${PAGE} ${fresh})
  message(FATAL_ERROR "${PAGE} differs from what `${DAEMON} --help` says; regenerate it with\n"
                      "  cmake --build <build dir> --target tarnlinkd-manpage")
endif()
file(REMOVE ${fresh})
message(STATUS "${PAGE} matches ${DAEMON} --help")
