# Host unit tests: GoogleTest built -m32 from the distribution's sources; the
# portable kernel sources compiled for the host with test doubles of the
# services they call (tests/host/doubles.cpp). Every *_test.cpp in the tree is
# a host test; the portable sources are lib/*.cpp plus tests/host/portable.txt.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
# The sources of the setup step's GoogleTest package; -D GTEST_SOURCE_DIR=...
# points elsewhere.
find_path(GTEST_SOURCE_DIR googletest/CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH REQUIRED)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/host/gtest_no_stream.h)
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
# The framework itself is never debugged here: half the compile time.
target_compile_options(gtest PRIVATE -O1 -g0)
target_compile_options(gtest_main PRIVATE -O1 -g0)

file(GLOB_RECURSE HOST_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/lib/*_test.cpp ${CMAKE_SOURCE_DIR}/arch/*_test.cpp
     ${CMAKE_SOURCE_DIR}/kernel/*_test.cpp ${CMAKE_SOURCE_DIR}/mm/*_test.cpp
     ${CMAKE_SOURCE_DIR}/init/*_test.cpp ${CMAKE_SOURCE_DIR}/drivers/*_test.cpp
     ${CMAKE_SOURCE_DIR}/security/*_test.cpp ${CMAKE_SOURCE_DIR}/fs/*_test.cpp
     ${CMAKE_SOURCE_DIR}/block/*_test.cpp ${CMAKE_SOURCE_DIR}/net/*_test.cpp
     ${CMAKE_SOURCE_DIR}/crypto/*_test.cpp
     ${CMAKE_SOURCE_DIR}/tests/host/*_test.cpp)
file(GLOB HOST_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/*.cpp)
list(FILTER HOST_LIB_SOURCES EXCLUDE REGEX "_k?test\\.cpp$")
# The decompressors' wrappers call libraries built for the kernel only.
list(FILTER HOST_LIB_SOURCES EXCLUDE REGEX "/lib/decompress[^/]*\\.cpp$")
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/host/portable.txt HOST_PORTABLE REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/portable.txt)
foreach(f ${HOST_PORTABLE})
  list(APPEND HOST_LIB_SOURCES ${CMAKE_SOURCE_DIR}/${f})
endforeach()

add_library(tovra_host STATIC ${HOST_LIB_SOURCES} ${CMAKE_SOURCE_DIR}/tests/host/doubles.cpp)
target_include_directories(tovra_host PUBLIC ${CMAKE_SOURCE_DIR}/include
                           ${CMAKE_SOURCE_DIR}/arch/x86/include ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_definitions(tovra_host PUBLIC TOVRA_HOST=1)
target_compile_options(tovra_host PRIVATE -fno-exceptions -fno-rtti -fno-strict-aliasing
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -O1 -g)

# The test files are many and compile slowly (GoogleTest's macros): -O1, at
# which their loops still run fast under the emulator, and line tables only
# (-g1), which halves their compile time; the code under test keeps full
# debug information. A precompiled GoogleTest header was measured slower
# here (an 87 MB file read and hashed for every test file), so none is used.
add_executable(host_tests ${HOST_TEST_SOURCES})
target_link_libraries(host_tests PRIVATE tovra_host gtest gtest_main)
target_link_options(host_tests PRIVATE -static ${TOVRA_LINK_WERROR})
target_compile_options(host_tests PRIVATE -fno-strict-aliasing -Wall -Wno-unused-parameter -O1 -g1)

# The partition readers' tests read images that the partitioning tools of the
# setup step write (tools/mkpartimg.py), with what each tool reported.
set(PART_IMAGE_DIR ${CMAKE_BINARY_DIR}/partimg)
add_custom_command(OUTPUT ${PART_IMAGE_DIR}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkpartimg.py ${PART_IMAGE_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkpartimg.py
  COMMENT "Writing the partition-table test images")
add_custom_target(partition_images DEPENDS ${PART_IMAGE_DIR}/stamp)
add_dependencies(host_tests partition_images)
set_source_files_properties(${CMAKE_SOURCE_DIR}/block/partitions/partitions_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "PART_IMAGE_DIR=\"${PART_IMAGE_DIR}\"")

include(cmake/host_suites.cmake)
tovra_host_suites(host_tests)

# The loader's tests read the build's module files and their malformed
# copies (cmake/modules.cmake).
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/module/elf_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULES_DIR=\"${MODULES_DIR}\";BADMODULES_DIR=\"${BADMODULES_DIR}\"")
add_dependencies(host_tests badmodules module_modtest_a module_modtest_b)

# The interpreter's tests read QEMU's DSDTs (tools/dump_acpi_tables.py).
set_source_files_properties(${CMAKE_SOURCE_DIR}/drivers/acpi/acpica/aml_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/acpica/aml_ops_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/acpica/evgpe_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/acpica/rsxface_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/pci_irq_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/pci_root_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/acpi/resource_test.cpp
  ${CMAKE_SOURCE_DIR}/drivers/pnp/pnpacpi/rsparser_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "ACPI_TESTDATA_DIR=\"${CMAKE_SOURCE_DIR}/drivers/acpi/testdata\"")

# The decoder's test compares it with the host disassembler on the image.
set(INSN_LENGTHS ${CMAKE_BINARY_DIR}/insn_lengths.txt)
add_custom_command(OUTPUT ${INSN_LENGTHS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/insn_lengths.py $<TARGET_FILE:vmtovra> ${INSN_LENGTHS}
  DEPENDS vmtovra ${CMAKE_SOURCE_DIR}/tools/insn_lengths.py
  COMMENT "Listing the image's instruction lengths")
add_custom_target(insn_lengths DEPENDS ${INSN_LENGTHS})
add_dependencies(host_tests insn_lengths)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/x86/lib/insn_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "KERNEL_IMAGE=\"$<TARGET_FILE:vmtovra>\";INSN_LENGTHS=\"${INSN_LENGTHS}\"")
# The host's 32-bit C library has the SSE code the kernel lacks.
if(EXISTS /usr/lib32/libc.so.6)
  set(LIBC_LENGTHS ${CMAKE_BINARY_DIR}/insn_lengths_libc.txt)
  add_custom_command(OUTPUT ${LIBC_LENGTHS}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/insn_lengths.py /usr/lib32/libc.so.6 ${LIBC_LENGTHS}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/insn_lengths.py
    COMMENT "Listing the C library's instruction lengths")
  add_custom_target(insn_lengths_libc DEPENDS ${LIBC_LENGTHS})
  add_dependencies(host_tests insn_lengths_libc)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/arch/x86/lib/insn_test.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "LIBC_IMAGE=\"/usr/lib32/libc.so.6\";LIBC_LENGTHS=\"${LIBC_LENGTHS}\"")
endif()

# The profile module's unpacker tests read blobs of the policy builder.
set(MARVESSA_BLOB_DIR ${CMAKE_BINARY_DIR}/marvessa_blobs)
add_custom_command(OUTPUT ${MARVESSA_BLOB_DIR}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py --selftest-dir ${MARVESSA_BLOB_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py
  COMMENT "Writing the profile module's test blobs")
add_custom_target(marvessa_blobs DEPENDS ${MARVESSA_BLOB_DIR}/stamp)
add_dependencies(host_tests marvessa_blobs)
set_source_files_properties(${CMAKE_SOURCE_DIR}/security/marvessa/unpack_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "MARVESSA_BLOB_DIR=\"${MARVESSA_BLOB_DIR}\"")

# The type-enforcement server's tests load policies of the policy builder.
set(SETOVRA_POLICY_DIR ${CMAKE_BINARY_DIR}/setovra_policies)
file(GLOB SETOVRA_POLICY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/security/setovra/testdata/*.pol)
add_custom_command(OUTPUT ${SETOVRA_POLICY_DIR}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py --out-dir ${SETOVRA_POLICY_DIR}
          ${SETOVRA_POLICY_SOURCES} ${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py ${SETOVRA_POLICY_SOURCES}
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants
  COMMENT "Writing the type-enforcement server's test policies")
add_custom_target(setovra_policies DEPENDS ${SETOVRA_POLICY_DIR}/stamp)
add_dependencies(host_tests setovra_policies)
set_source_files_properties(${CMAKE_SOURCE_DIR}/security/setovra/ss/server_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "SETOVRA_POLICY_DIR=\"${SETOVRA_POLICY_DIR}\"")
