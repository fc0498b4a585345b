# What comes from outside the tree (scripts/deps.sh, cached outside the
# checkout): the compression libraries the kernel links, busybox for the
# user-space tests, and the C library with a few of its programs.
execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/deps.sh
                OUTPUT_VARIABLE TOVRA_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0 OR NOT EXISTS ${TOVRA_DEPS}/done)
  message(FATAL_ERROR "scripts/deps.sh failed: the compression libraries and busybox are missing")
endif()
file(GLOB deps_inputs ${CMAKE_SOURCE_DIR}/scripts/deps.sh ${CMAKE_SOURCE_DIR}/scripts/deps/include/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps_inputs})
set(TOVRA_DEPS_INCLUDE ${TOVRA_DEPS}/include)
set(TOVRA_DEPS_LIBS ${TOVRA_DEPS}/lib/libz.a ${TOVRA_DEPS}/lib/liblzma.a ${TOVRA_DEPS}/lib/liblz4.a
    ${TOVRA_DEPS}/lib/liblzo2.a ${TOVRA_DEPS}/lib/libbz2.a)
set(BUSYBOX ${TOVRA_DEPS}/bin/busybox)
# The C library's programs, unpacked as the distribution lays them out.
set(GLIBC_ROOT ${TOVRA_DEPS}/glibc)
