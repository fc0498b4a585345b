# Loadable modules: tovra_module(NAME SOURCES src... [USES other-module...]
# [STAGING]) builds NAME.ko in ${MODULES_DIR} from the sources with the
# kernel's flags: the objects are linked into one relocatable object,
# tools/modpost.py writes the descriptor and the symbol versions from the
# kernel image's (and the used modules') export checksums, and a last
# relocatable link (tools/module.lds) joins them. MODULES_KO lists every
# module file; the test archives install them under /lib/modules/<release>.
set(MODULES_DIR ${CMAKE_BINARY_DIR}/modules)
file(MAKE_DIRECTORY ${MODULES_DIR})
set(MODPOST_PY ${CMAKE_SOURCE_DIR}/tools/modpost.py)
set(MODULE_LDS ${CMAKE_SOURCE_DIR}/tools/module.lds)
set_property(GLOBAL PROPERTY TOVRA_MODULES_KO "")

function(tovra_module name)
  cmake_parse_arguments(M "STAGING" "" "SOURCES;USES" ${ARGN})
  set(out ${MODULES_DIR}/${name})
  tovra_kernel_objects(${name}_modobjs ${M_SOURCES})
  tovra_kernel_objects(${name}_moddesc ${out}.mod.cpp)
  foreach(t ${name}_modobjs ${name}_moddesc)
    target_compile_definitions(${t} PRIVATE MODULE KBUILD_MODNAME="${name}")
    target_include_directories(${t} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  endforeach()
  set(symvers_in)
  set(symvers_deps)
  foreach(u ${M_USES})
    list(APPEND symvers_in --symvers-in ${MODULES_DIR}/${u}.symvers)
    list(APPEND symvers_deps ${MODULES_DIR}/${u}.symvers)
  endforeach()
  set(staging)
  if(M_STAGING)
    set(staging --staging)
  endif()
  add_custom_command(OUTPUT ${out}.o
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o ${out}.o $<TARGET_OBJECTS:${name}_modobjs>
    DEPENDS $<TARGET_OBJECTS:${name}_modobjs> COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${out}.mod.cpp ${out}.symvers
    COMMAND ${Python3_EXECUTABLE} ${MODPOST_PY} --kernel $<TARGET_FILE:vmtovra> --name ${name}
            --object ${out}.o --out ${out}.mod.cpp --symvers-out ${out}.symvers
            ${symvers_in} ${staging}
    DEPENDS ${out}.o vmtovra ${MODPOST_PY} ${symvers_deps} VERBATIM)
  add_custom_command(OUTPUT ${out}.ko
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r --strip-debug -T ${MODULE_LDS} -o ${out}.ko
            ${out}.o $<TARGET_OBJECTS:${name}_moddesc>
    DEPENDS ${out}.o $<TARGET_OBJECTS:${name}_moddesc> ${MODULE_LDS} COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(module_${name} ALL DEPENDS ${out}.ko)
  set_property(GLOBAL APPEND PROPERTY TOVRA_MODULES_KO ${out}.ko)
endfunction()

# The test modules (tests/modules).
tovra_module(modtest_a SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_a.cpp)
tovra_module(modtest_b SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_b.cpp USES modtest_a)
# A qdisc kind the traffic-control netlink side loads on demand (usr/init/tcapplets.sh).
tovra_module(sch_ktestmod SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/sch_ktestmod.cpp)
# A congestion-control algorithm the net.ipv4 settings load on demand
# (usr/init/ipv4sysctlapplets.sh).
tovra_module(tcp_ktestcc SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/tcp_ktestcc.cpp)

# Drivers built as modules only (KERNEL_MODULE_SOURCES in cmake/kernel.cmake):
# the C2 port core, the least data-acquisition framework and the 8255 driver
# on it.
tovra_module(core SOURCES ${CMAKE_SOURCE_DIR}/drivers/misc/c2port/core.cpp)
tovra_module(ostrel SOURCES ${CMAKE_SOURCE_DIR}/drivers/daq/ostrel.cpp)
tovra_module(ppidaq SOURCES ${CMAKE_SOURCE_DIR}/drivers/daq/ppidaq.cpp USES ostrel STAGING)
# The NS8390 core library, the NE2000 front ends on it (each with the board
# code of ne2k.h) and the dummy network devices.
set(NET8390_DIR ${CMAKE_SOURCE_DIR}/drivers/net/ethernet/8390)
tovra_module(ringnic SOURCES ${NET8390_DIR}/ringnic.cpp)
tovra_module(ne2k_pci SOURCES ${NET8390_DIR}/ne2k_pci.cpp USES ringnic)
tovra_module(ne2k_isa SOURCES ${NET8390_DIR}/ne2k_isa.cpp USES ringnic)
tovra_module(dummy SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/dummy.cpp)
# Their design names keep their C names, checked with the image's
# (tools/check_names.py).
set(KERNEL_MODULES_KO ${MODULES_DIR}/core.ko ${MODULES_DIR}/ostrel.ko ${MODULES_DIR}/ppidaq.ko
    ${MODULES_DIR}/ringnic.ko ${MODULES_DIR}/dummy.ko)
add_custom_command(OUTPUT ${MODULES_DIR}/names.checked
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_names.py $<TARGET_FILE:vmtovra>
          ${KERNEL_MODULES_KO}
  COMMAND ${CMAKE_COMMAND} -E touch ${MODULES_DIR}/names.checked
  DEPENDS vmtovra ${KERNEL_MODULES_KO} ${CMAKE_SOURCE_DIR}/tools/check_names.py
          ${CMAKE_SOURCE_DIR}/tools/c_names.txt ${CMAKE_SOURCE_DIR}/tools/c_names_pending.txt VERBATIM)
add_custom_target(module_names ALL DEPENDS ${MODULES_DIR}/names.checked)
# Their test boards (tests/modules): a simulated C2 target on two lines in
# memory, and a simulated 8255 with interrupt samples.
tovra_module(c2port_testboard SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/c2port_testboard.cpp USES core)
target_include_directories(c2port_testboard_modobjs PRIVATE ${CMAKE_SOURCE_DIR}/drivers/misc/c2port)
tovra_module(ppidaq_testboard SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/ppidaq_testboard.cpp
             USES ostrel ppidaq)

# Malformed copies of modtest_a for the loader's refusals (usr/tests/modules.cpp
# in the guest, kernel/module/elf_test.cpp on the host).
set(BADMODULES_DIR ${CMAKE_BINARY_DIR}/badmodules)
add_custom_command(OUTPUT ${BADMODULES_DIR}/cases.txt ${BADMODULES_DIR}/specs.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkbadmodules.py ${MODULES_DIR}/modtest_a.ko
          ${BADMODULES_DIR} /tests/badmodules
  DEPENDS ${MODULES_DIR}/modtest_a.ko ${CMAKE_SOURCE_DIR}/tools/mkbadmodules.py VERBATIM)
add_custom_target(badmodules ALL DEPENDS ${BADMODULES_DIR}/cases.txt)
# Paravirtual sites of a module, patched when it loads (usr/tests/modules.cpp).
tovra_module(pv_ktestmod SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/pv_ktestmod.cpp)
# The idle-state tracepoint fired from a module (usr/tests/modules.cpp).
tovra_module(idle_trace_ktestmod SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/idle_trace_ktestmod.cpp)
# Kernel probes from a module (usr/init/kprobeapplets.sh).
tovra_module(kprobe_ktestmod SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/kprobe_ktestmod.cpp)
# A user-space probe on busybox from a module (usr/init/uprobeapplets.sh).
tovra_module(uprobe_ktestmod SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/uprobe_ktestmod.cpp)
