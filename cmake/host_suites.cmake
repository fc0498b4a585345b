# Host unit tests as CTest entries of a few GoogleTest suites each, so that
# the suites run in parallel and a failure names its suites (the last
# "[ RUN ]" line names the case). Two modes:
#  - at build time (cmake -P, after host_tests links): list the binary's
#    suites through the emulator and write OUT, a CTest file with their
#    entries;
#  - at test time, CTest includes the stub written at configure time, which
#    includes OUT, or adds one failing entry if the binary was never built.
# A new *_test.cpp or TEST() is picked up by the next build without editing
# any list.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(tovra_host_suites target)
    set(out ${CMAKE_BINARY_DIR}/host_suites_tests.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EMULATOR=${QEMU_I386} -D BINARY=$<TARGET_FILE:${target}>
              -D OUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/host_suites.cmake
      VERBATIM)
    file(WRITE ${CMAKE_BINARY_DIR}/host_suites_include.cmake
"if(EXISTS \"${out}\")
  include(\"${out}\")
else()
  add_test(host-suites-not-built \"${CMAKE_COMMAND}\" -E false)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_BINARY_DIR}/host_suites_include.cmake)
  endfunction()
  return()
endif()

execute_process(COMMAND ${EMULATOR} ${BINARY} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${rc})")
endif()
# Suite lines start in column 0 and end with '.', cases are indented;
# parameterised suites carry a "  # TypeParam" comment. Consecutive suites
# share an entry, up to ten suites or forty cases: each emulator process
# costs about half a second of processor time before its first case, more
# than most suites take. The entry is named after its first and last suite,
# host-FIRST..LAST; a crash names its case (the last "[ RUN ]" line).
string(REPLACE "\n" ";" listing_lines "${listing}")
set(groups "")
set(group "")
set(group_suites 0)
set(group_cases 0)
foreach(l ${listing_lines})
  if(l MATCHES "^[^ #][^ ]*\\.( |$)")
    string(REGEX REPLACE "\\.( .*)?$" "" s "${l}")
    if(group_suites GREATER_EQUAL 10 OR group_cases GREATER_EQUAL 40)
      list(APPEND groups "${group}")
      set(group "")
      set(group_suites 0)
      set(group_cases 0)
    endif()
    string(APPEND group "${s}|")
    math(EXPR group_suites "${group_suites} + 1")
  elseif(l MATCHES "^  [^ ]")
    math(EXPR group_cases "${group_cases} + 1")
  endif()
endforeach()
if(NOT group STREQUAL "")
  list(APPEND groups "${group}")
endif()
set(text "")
foreach(g ${groups})
  string(REGEX REPLACE "\\|$" "" g "${g}")
  string(REPLACE "|" ";" members "${g}")
  list(GET members 0 first)
  list(GET members -1 last)
  set(name "${first}")
  if(NOT first STREQUAL last)
    set(name "${first}..${last}")
  endif()
  string(REPLACE "/" "." name "${name}")
  list(TRANSFORM members APPEND ".*")
  string(REPLACE ";" ":" filter "${members}")
  string(APPEND text "add_test(host-${name} \"${EMULATOR}\" \"${BINARY}\" \"--gtest_filter=${filter}\")\n"
                     "set_tests_properties(host-${name} PROPERTIES TIMEOUT 300 LABELS host)\n")
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${BINARY} lists no test suite")
endif()
# Rewritten only when the list changes, so that CTest files stay put.
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
