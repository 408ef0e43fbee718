# SPDX-License-Identifier: MIT
# ctest labels for the fast loop (scripts/test.sh plain -L unit):
#   unit     in-process tests that finish in a second or two;
#   service  tests that start the daemon, or sockets end to end, but quick;
#   slow     the soak, the exhaustion tests, long stop cases, install checks.
#
# tarnlink_label_discovered(TARGET [DEFAULT label] [label regex]...)
# labels the tests that gtest_discover_tests finds in TARGET when ctest
# runs: the first regex that matches a test's name gives its label, else
# DEFAULT. Call it after gtest_discover_tests for the same target; the
# discovered list (TARGET_TESTS) exists only at ctest time, so the rule is
# a ctest include file read after the discovery's own. EXTRA labels are
# added to every test of the target (exhaustion, soak).
function(tarnlink_label_discovered target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEFAULT" "RULES;EXTRA")
  if(NOT arg_DEFAULT)
    set(arg_DEFAULT unit)
  endif()
  set(rules "")
  set(rest ${arg_RULES})
  while(rest)
    list(POP_FRONT rest label regex)
    string(APPEND rules "  if(NOT matched AND test MATCHES [==[${regex}]==])\n    set(labels ${label})\n    set(matched ON)\n  endif()\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "foreach(test IN LISTS ${target}_TESTS)
  set(labels ${arg_DEFAULT})
  set(matched OFF)
${rules}  list(APPEND labels ${arg_EXTRA})
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
