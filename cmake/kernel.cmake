# The kernel: every .cpp/.S under the kernel directories, except host unit
# tests (*_test.cpp) and in-kernel test suites (*_ktest.cpp), which only the
# test image links. New files are picked up without editing this file.
set(KERNEL_DIRS arch/x86/kernel arch/x86/lib arch/x86/mm arch/x86/pci arch/x86/platform arch/x86/power arch/x86/realmode arch/x86/xen init kernel lib mm
    drivers fs block net security crypto ipc)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-libgcc-file-name
                OUTPUT_VARIABLE LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KERNEL_GLOBS)
foreach(d ${KERNEL_DIRS})
  list(APPEND KERNEL_GLOBS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.S)
endforeach()
file(GLOB_RECURSE KERNEL_ALL CONFIGURE_DEPENDS ${KERNEL_GLOBS})
# The link order sets the order of the init calls of one level: the PCI
# core's come before the other drivers' (the slot set exists when the ACPI
# host bridges' scan makes slots), the platform's PCI start-up after them
# (it finds the root buses that scan created).
set(pci_core_sources ${KERNEL_ALL})
list(FILTER pci_core_sources INCLUDE REGEX "/drivers/pci/")
# The port-services bus exists before the service drivers register on it.
set(pcie_port_sources ${pci_core_sources})
list(FILTER pcie_port_sources INCLUDE REGEX "/drivers/pci/pcie/portdrv[^/]*$")
list(FILTER pci_core_sources EXCLUDE REGEX "/drivers/pci/pcie/portdrv[^/]*$")
list(PREPEND pci_core_sources ${pcie_port_sources})
set(pci_arch_sources ${KERNEL_ALL})
list(FILTER pci_arch_sources INCLUDE REGEX "/arch/x86/pci/")
list(FILTER KERNEL_ALL EXCLUDE REGEX "/drivers/pci/|/arch/x86/pci/")
set(ordered)
set(state before)
foreach(f ${KERNEL_ALL})
  string(FIND "${f}" "${CMAKE_SOURCE_DIR}/drivers/" at)
  if(state STREQUAL "before" AND at EQUAL 0)
    list(APPEND ordered ${pci_core_sources})
    set(state drivers)
  elseif(state STREQUAL "drivers" AND NOT at EQUAL 0)
    list(APPEND ordered ${pci_arch_sources})
    set(state after)
  endif()
  list(APPEND ordered ${f})
endforeach()
if(state STREQUAL "before")
  list(APPEND ordered ${pci_core_sources})
endif()
if(NOT state STREQUAL "after")
  list(APPEND ordered ${pci_arch_sources})
endif()
set(KERNEL_ALL ${ordered})
# Development aid: a regular expression of sources to leave out, so that one
# engineer's half-finished file does not block another's link.
set(KERNEL_EXCLUDE "" CACHE STRING "regex of kernel sources to leave out")
if(KERNEL_EXCLUDE)
  list(FILTER KERNEL_ALL EXCLUDE REGEX "${KERNEL_EXCLUDE}")
endif()
set(KERNEL_EXTRA_SOURCES "" CACHE STRING "extra kernel sources outside the tree (development only)")
set(KERNEL_SOURCES ${KERNEL_EXTRA_SOURCES})
set(KTEST_SOURCES)
set(KBENCH_SOURCES)
# Drivers built only as loadable modules (cmake/modules.cmake): the images
# leave them out, except the test image, whose suites call them directly.
set(KERNEL_MODULE_SOURCES drivers/misc/c2port/core.cpp drivers/daq/ostrel.cpp drivers/daq/ppidaq.cpp
    drivers/net/ethernet/8390/ringnic.cpp drivers/net/ethernet/8390/ne2k_pci.cpp drivers/net/ethernet/8390/ne2k_isa.cpp drivers/net/dummy.cpp)
list(TRANSFORM KERNEL_MODULE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
foreach(f ${KERNEL_ALL})
  if(f IN_LIST KERNEL_MODULE_SOURCES)
    continue()
  elseif(f MATCHES "_ktest\\.cpp$")
    list(APPEND KTEST_SOURCES ${f})
  elseif(f MATCHES "_kbench\\.cpp$")
    list(APPEND KBENCH_SOURCES ${f})
  elseif(NOT f MATCHES "_test\\.cpp$")
    list(APPEND KERNEL_SOURCES ${f})
  endif()
endforeach()
list(APPEND KERNEL_SOURCES ${FONT_SOURCES})   # generated: cmake/fonts.cmake
# A built-in file's debug messages belong to the module named after it.
foreach(f ${KERNEL_ALL})
  if(f MATCHES "\\.cpp$")
    get_filename_component(m ${f} NAME_WE)
    string(REPLACE "-" "_" m ${m})
    set_property(SOURCE ${f} APPEND PROPERTY COMPILE_DEFINITIONS "KBUILD_MODNAME=\"${m}\"")
  endif()
endforeach()

# A frame past this bound is a big buffer on an 8 KiB stack (which also
# takes interrupts and nested calls): the buffer goes off the stack, the
# bound stays.
set(TOVRA_FRAME_LIMIT -Wframe-larger-than=1024)

# Generic tuning: the i686 tuning saves registers with moves below a stack
# adjustment, two instructions more than pushes in every short function.
set(KERNEL_CFLAGS
  -m32 -march=i686 -mtune=generic -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-pic -fno-pie -mno-sse -mno-sse2 -mno-mmx -mno-80387
  -mno-fp-ret-in-387 -mpreferred-stack-boundary=2 -fno-omit-frame-pointer
  -fno-strict-aliasing -fno-common -fno-delete-null-pointer-checks
  -fno-use-cxa-atexit -nostdinc -isystem ${GCC_INCLUDE}
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Wno-format-zero-length -Werror=return-type -Werror=implicit-fallthrough -Wno-pointer-arith
  ${TOVRA_FRAME_LIMIT}
  -O2 -g)

function(tovra_kernel_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/arch/x86/include)
  target_compile_definitions(${target} PRIVATE __KERNEL__)
  target_compile_options(${target} PRIVATE ${KERNEL_CFLAGS}
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLER__>)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 20)
endfunction()

# Cases of the test or benchmark image; without any, an empty placeholder.
function(tovra_case_objects target)
  if(ARGN)
    tovra_kernel_objects(${target} ${ARGN})
  else()
    tovra_kernel_objects(${target} ${CMAKE_SOURCE_DIR}/tests/ktest/empty_suite.cpp)
  endif()
endfunction()

tovra_kernel_objects(kernel_objs ${KERNEL_SOURCES})
# The decompressors' wrappers see the libraries' headers.
target_include_directories(kernel_objs SYSTEM PRIVATE ${TOVRA_DEPS_INCLUDE})
# The vDSO's directory also holds the images' own sources (cmake/vdso.cmake),
# so it is not globbed: its case file is named here.
list(APPEND KTEST_SOURCES ${CMAKE_SOURCE_DIR}/arch/x86/vdso/vdso32_ktest.cpp)
tovra_case_objects(ktest_objs ${KTEST_SOURCES} ${KERNEL_MODULE_SOURCES})
# So do the cases that build test algorithms on them.
target_include_directories(ktest_objs SYSTEM PRIVATE ${TOVRA_DEPS_INCLUDE})
# Benchmark cases (*_kbench.cpp) go only into the benchmark image, which is
# otherwise the normal kernel: figures measure what ships. The NE2000 row
# needs its driver, a module elsewhere, built in.
tovra_case_objects(kbench_objs ${KBENCH_SOURCES}
  ${CMAKE_SOURCE_DIR}/drivers/net/ethernet/8390/ringnic.cpp
  ${CMAKE_SOURCE_DIR}/drivers/net/ethernet/8390/ne2k_pci.cpp)

set(KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vmtovra.lds)
function(tovra_link_image name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX SUFFIX "")
  target_link_options(${name} PRIVATE -m32 -nostdlib -static -no-pie
    -Wl,-T,${KERNEL_LDS} -Wl,--build-id=none -Wl,-z,noexecstack
    -Wl,--no-warn-rwx-segments -Wl,-Map,${name}.map ${TOVRA_LINK_WERROR})
  # The compression libraries (cmake/deps.cmake) after the kernel's objects,
  # whose string functions they call.
  target_link_libraries(${name} PRIVATE ${TOVRA_DEPS_LIBS} ${LIBGCC})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${KERNEL_LDS})
endfunction()

# The symbol table is built from a linked image and linked into the next one:
# a first link with an empty table, a second with the real names (the sizes
# are final, start-up text moves), a third with the second's addresses. The
# second table must be as large as the first (the generator checks), so the
# third link lays out the image the second did.
set(KALLSYMS_PY ${CMAKE_SOURCE_DIR}/tools/kallsyms.py)
set(KALLSYMS_DIR ${CMAKE_BINARY_DIR}/kallsyms)
file(MAKE_DIRECTORY ${KALLSYMS_DIR})
# Generates and assembles one table: tovra_kallsyms_object(OUT.o [IMAGE-TARGET]
# generator-arguments...).
function(tovra_kallsyms_object out image)
  set(from)
  if(image)
    set(from $<TARGET_FILE:${image}>)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${KALLSYMS_PY} --nm ${CMAKE_NM} ${ARGN} ${from} ${out}.S
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -c ${out}.S -o ${out}
    DEPENDS ${image} ${KALLSYMS_PY} VERBATIM)
endfunction()
tovra_kallsyms_object(${KALLSYMS_DIR}/empty.o "" --empty)

function(tovra_kernel_image name)
  set(k ${KALLSYMS_DIR}/${name})
  tovra_link_image(${name}.kall1 ${ARGN} ${KALLSYMS_DIR}/empty.o)
  tovra_kallsyms_object(${k}.1.o ${name}.kall1)
  tovra_link_image(${name}.kall2 ${ARGN} ${k}.1.o)
  tovra_kallsyms_object(${k}.2.o ${name}.kall2 --settle ${k}.1.o.S)
  tovra_link_image(${name} ${ARGN} ${k}.2.o)
  # A freestanding image cannot run global constructors: refuse any.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_image.py $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

tovra_kernel_image(vmtovra $<TARGET_OBJECTS:kernel_objs>)
# Design names must keep their C names (tools/c_names.txt). The test and
# benchmark images hold the same kernel objects: one check, and a test's
# change relinks without it.
add_custom_command(TARGET vmtovra POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_names.py $<TARGET_FILE:vmtovra>
  VERBATIM)
tovra_kernel_image(vmtovra-test $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:ktest_objs>)
tovra_kernel_image(vmtovra-bench $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:kbench_objs>)

# Build texts of the version banner.
set(TOVRA_RELEASE "0.1.0-rt")
string(TIMESTAMP TOVRA_BUILD_DATE "%a %b %d %Y" UTC)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE _ccver OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" TOVRA_COMPILER_ID "${_ccver}")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/generated)
file(WRITE ${CMAKE_BINARY_DIR}/generated/generated/compile.h.tmp
"#pragma once
#define UTS_RELEASE \"${TOVRA_RELEASE}\"
#define UTS_VERSION \"#1 SMP PREEMPT RT (${TOVRA_RELEASE} ${TOVRA_BUILD_DATE})\"
#define TOVRA_COMPILE_BY \"builder\"
#define TOVRA_COMPILE_HOST \"tovra\"
#define TOVRA_COMPILER \"${TOVRA_COMPILER_ID}\"
")
configure_file(${CMAKE_BINARY_DIR}/generated/generated/compile.h.tmp
               ${CMAKE_BINARY_DIR}/generated/generated/compile.h COPYONLY)
target_include_directories(kernel_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_include_directories(ktest_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_include_directories(kbench_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)
# The normal kernel with the boot suite alone: its loaded bytes stay far
# below 15 MiB however many cases the test image gains, which the boot with
# an initial RAM disk moved below 16 MiB above them needs.
tovra_case_objects(kboot_objs ${CMAKE_SOURCE_DIR}/arch/x86/kernel/head_ktest.cpp)
tovra_kernel_image(vmtovra-boot $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:kboot_objs>)
