# Host unit tests as one CTest entry per GoogleTest suite, so that a crash
# names its suite (the last "[ RUN ]" line names the case) and the suites run
# in parallel. Two modes:
#  - at build time (cmake -P, after host_tests links): list the binary's
#    suites through the emulator and write OUT, a CTest file with one entry
#    per suite;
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
# parameterised suites carry a "  # TypeParam" comment.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suites "${listing}")
set(text "")
foreach(s ${suites})
  string(STRIP "${s}" s)
  string(REGEX REPLACE "\\.$" "" s "${s}")
  string(REPLACE "/" "." name "${s}")
  string(APPEND text "add_test(host-${name} \"${EMULATOR}\" \"${BINARY}\" \"--gtest_filter=${s}.*\")\n"
                     "set_tests_properties(host-${name} PROPERTIES TIMEOUT 120 LABELS host)\n")
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${BINARY} lists no test suite")
endif()
# Rewritten only when the list changes, so that CTest files stay put.
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
