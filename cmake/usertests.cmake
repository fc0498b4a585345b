# User-space test programs: static i386 executables with our own runtime
# (usr/lib), packed with their directories into the initial RAM file system.
set(USER_CFLAGS -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-pic -fno-pie -nostdinc -isystem ${GCC_INCLUDE}
    -fno-asynchronous-unwind-tables -O2 -Wall)
add_library(ulib STATIC ${CMAKE_SOURCE_DIR}/usr/lib/crt0.S ${CMAKE_SOURCE_DIR}/usr/lib/ulib.cpp)
target_include_directories(ulib PUBLIC ${CMAKE_SOURCE_DIR}/usr/include ${CMAKE_SOURCE_DIR}/include)
target_compile_options(ulib PUBLIC ${USER_CFLAGS})

file(GLOB USER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/tests/*.cpp)
file(GLOB USER_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/bench/*.cpp)
set(USER_PROGRAMS)
set(USER_PROGRAM_NAMES)
set(USER_TEST_NAMES)
set(INITRAMFS_SPECS dir:/bin dir:/dev dir:/proc dir:/sys dir:/tmp nod:/dev/console=c:5:1)
foreach(src ${USER_TEST_SOURCES})
  get_filename_component(prog ${src} NAME_WE)
  list(APPEND USER_TEST_NAMES ${prog})
endforeach()
foreach(src ${USER_TEST_SOURCES} ${USER_BENCH_SOURCES})
  get_filename_component(prog ${src} NAME_WE)
  add_executable(u_${prog} ${src})
  set_target_properties(u_${prog} PROPERTIES OUTPUT_NAME ${prog} SUFFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
  target_link_libraries(u_${prog} PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
  target_link_options(u_${prog} PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                      ${TOVRA_LINK_WERROR})
  list(APPEND USER_PROGRAMS u_${prog})
  list(APPEND USER_PROGRAM_NAMES ${prog})
  list(APPEND INITRAMFS_SPECS file:/bin/${prog}=${CMAKE_BINARY_DIR}/usr/${prog})
  list(APPEND INITRAMFS_EXPECT /bin/${prog})
endforeach()
# /sbin/request-key: the key service's helper for the key tests (usr/sbin).
add_executable(u_request_key ${CMAKE_SOURCE_DIR}/usr/sbin/request_key.cpp)
set_target_properties(u_request_key PROPERTIES OUTPUT_NAME request-key SUFFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
target_link_libraries(u_request_key PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
target_link_options(u_request_key PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                    ${TOVRA_LINK_WERROR})
list(APPEND USER_PROGRAMS u_request_key)
list(APPEND INITRAMFS_SPECS dir:/sbin file:/sbin/request-key=${CMAKE_BINARY_DIR}/usr/request-key)
# /sbin/auditd: the audit daemon stand-in (usr/sbin).
add_executable(u_auditd ${CMAKE_SOURCE_DIR}/usr/sbin/auditd.cpp)
set_target_properties(u_auditd PROPERTIES OUTPUT_NAME auditd SUFFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
target_link_libraries(u_auditd PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
target_link_options(u_auditd PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                    ${TOVRA_LINK_WERROR})
list(APPEND USER_PROGRAMS u_auditd)
list(APPEND INITRAMFS_SPECS file:/sbin/auditd=${CMAKE_BINARY_DIR}/usr/auditd)
# /sbin/pmon: the performance-event tool (usr/sbin): counting, sampling to a
# file and printing the samples with kernel symbols.
add_executable(u_pmon ${CMAKE_SOURCE_DIR}/usr/sbin/pmon.cpp)
set_target_properties(u_pmon PROPERTIES OUTPUT_NAME pmon SUFFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
target_link_libraries(u_pmon PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
target_link_options(u_pmon PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                    ${TOVRA_LINK_WERROR})
list(APPEND USER_PROGRAMS u_pmon)
list(APPEND INITRAMFS_SPECS file:/sbin/pmon=${CMAKE_BINARY_DIR}/usr/pmon)
# initramfs: the normal image's first program (usr/init). Busybox comes in
# an archive of its own (cmake/initramfs.cmake).
add_executable(u_init ${CMAKE_SOURCE_DIR}/usr/init/init.cpp)
set_target_properties(u_init PROPERTIES OUTPUT_NAME init SUFFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
target_link_libraries(u_init PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
target_link_options(u_init PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                    ${TOVRA_LINK_WERROR})
list(APPEND USER_PROGRAMS u_init)
list(APPEND INITRAMFS_SPECS file:/init=${CMAKE_BINARY_DIR}/usr/init)

# kobject: without their debug information the programs leave the test
# archive below the 2 MiB that the padded boot disks (cmake/tests.cmake) keep
# for it.
foreach(t ${USER_PROGRAMS})
  target_link_options(${t} PRIVATE -Wl,--strip-debug)
endforeach()

# The partition-table images of the setup step's tools, their non-zero
# sectors only, for the in-kernel disk suite (block/genhd_ktest.cpp).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/partimg.pack
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkpartpack.py ${PART_IMAGE_DIR}
          ${CMAKE_BINARY_DIR}/partimg.pack
  DEPENDS ${PART_IMAGE_DIR}/stamp ${CMAKE_SOURCE_DIR}/tools/mkpartpack.py
  COMMENT "Packing the partition-table test images")
list(APPEND INITRAMFS_SPECS file:/partimg.pack=${CMAKE_BINARY_DIR}/partimg.pack)

# The type-enforcement program's policy, built from the in-kernel suite's
# (security/setovra/testdata/fs.pol); suite setovra_fs runs the program.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/setovra-test.pol
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/fs.pol ${CMAKE_BINARY_DIR}/setovra-test.pol
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py ${CMAKE_SOURCE_DIR}/security/setovra/testdata/fs.pol
  COMMENT "Writing the type-enforcement program's policy")
list(APPEND INITRAMFS_SPECS file:/setovra-test.pol=${CMAKE_BINARY_DIR}/setovra-test.pol:0644)
list(APPEND INITRAMFS_EXPECT /setovra-test.pol)

# Marvessa's program's profiles, a blob and its replacement
# (security/marvessa/testdata); suite marvessa runs the program.
foreach(blob user user_v2)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/marvessa-${blob}.bin
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py
            ${CMAKE_SOURCE_DIR}/security/marvessa/testdata/${blob}.prof ${CMAKE_BINARY_DIR}/marvessa-${blob}.bin
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py ${CMAKE_SOURCE_DIR}/security/marvessa/testdata/${blob}.prof
    COMMENT "Writing Marvessa's program's profiles (${blob})")
  list(APPEND INITRAMFS_SPECS file:/marvessa-${blob}.bin=${CMAKE_BINARY_DIR}/marvessa-${blob}.bin:0644)
  list(APPEND INITRAMFS_EXPECT /marvessa-${blob}.bin)
  list(APPEND MARVESSA_USER_BLOBS ${CMAKE_BINARY_DIR}/marvessa-${blob}.bin)
endforeach()

# firmware: the images the loader's suite asks for (drivers/base/firmware_ktest.cpp):
# one over a page, one newer under updates/, one empty under updates/ with
# a usable copy in the main directory.
set(FW_DIR ${CMAKE_BINARY_DIR}/fwimg)
string(REPEAT "0123456789abcdef" 320 FW_BIG)
file(WRITE ${FW_DIR}/fw-big.bin.new "${FW_BIG}")
file(WRITE ${FW_DIR}/fw-update-new.bin.new "updated image")
file(WRITE ${FW_DIR}/fw-update-old.bin.new "stale image")
file(WRITE ${FW_DIR}/fw-empty.bin.new "")
file(WRITE ${FW_DIR}/fw-empty-main.bin.new "image after an empty one")
set(FW_FILES)
foreach(f fw-big fw-update-new fw-update-old fw-empty fw-empty-main)
  file(COPY_FILE ${FW_DIR}/${f}.bin.new ${FW_DIR}/${f}.bin ONLY_IF_DIFFERENT)
  list(APPEND FW_FILES ${FW_DIR}/${f}.bin)
endforeach()
list(APPEND INITRAMFS_SPECS dir:/lib dir:/lib/firmware dir:/lib/firmware/tovra
     dir:/lib/firmware/updates dir:/lib/firmware/updates/tovra
     file:/lib/firmware/tovra/fw-big.bin=${FW_DIR}/fw-big.bin
     file:/lib/firmware/updates/tovra/fw-update.bin=${FW_DIR}/fw-update-new.bin
     file:/lib/firmware/tovra/fw-update.bin=${FW_DIR}/fw-update-old.bin
     file:/lib/firmware/updates/tovra/fw-empty.bin=${FW_DIR}/fw-empty.bin
     file:/lib/firmware/tovra/fw-empty.bin=${FW_DIR}/fw-empty-main.bin)
# modules: the benchmark program's module (its insmod and rmmod row).
list(APPEND INITRAMFS_SPECS file:/lib/bench_module.ko=${MODULES_DIR}/modtest_a.ko:0644)

# microcode: the early loaders' update files (tools/mkucode.py), found in
# the archive at start-up.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/GenuineIntel.bin ${CMAKE_BINARY_DIR}/AuthenticAMD.bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkucode.py intel ${CMAKE_BINARY_DIR}/GenuineIntel.bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkucode.py amd ${CMAKE_BINARY_DIR}/AuthenticAMD.bin
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkucode.py)
list(APPEND INITRAMFS_SPECS dir:/kernel dir:/kernel/x86 dir:/kernel/x86/microcode
     file:/kernel/x86/microcode/GenuineIntel.bin=${CMAKE_BINARY_DIR}/GenuineIntel.bin
     file:/kernel/x86/microcode/AuthenticAMD.bin=${CMAKE_BINARY_DIR}/AuthenticAMD.bin)

add_custom_command(OUTPUT tovra-initramfs.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py tovra-initramfs.cpio ${INITRAMFS_SPECS}
  DEPENDS ${USER_PROGRAMS} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py ${CMAKE_BINARY_DIR}/partimg.pack
          ${CMAKE_BINARY_DIR}/setovra-test.pol ${MARVESSA_USER_BLOBS}
          ${FW_FILES} ${CMAKE_BINARY_DIR}/GenuineIntel.bin ${CMAKE_BINARY_DIR}/AuthenticAMD.bin
          ${MODULES_DIR}/modtest_a.ko
  VERBATIM)
add_custom_target(initramfs ALL DEPENDS tovra-initramfs.cpio)
# The start-up benchmark's archive (scripts/bench.sh): the first program and
# the microcode files only, so that the start-up rows count the kernel's work
# and do not grow with every test program the test archive gains. The
# user_reset rows' archive is the same with their first program beside it.
set(BENCH_STARTUP_SPECS dir:/bin dir:/dev dir:/proc dir:/sys dir:/tmp nod:/dev/console=c:5:1
    file:/init=${CMAKE_BINARY_DIR}/usr/init
    dir:/kernel dir:/kernel/x86 dir:/kernel/x86/microcode
    file:/kernel/x86/microcode/GenuineIntel.bin=${CMAKE_BINARY_DIR}/GenuineIntel.bin
    file:/kernel/x86/microcode/AuthenticAMD.bin=${CMAKE_BINARY_DIR}/AuthenticAMD.bin)
add_custom_command(OUTPUT tovra-bench-startup.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py tovra-bench-startup.cpio
          ${BENCH_STARTUP_SPECS}
  DEPENDS u_init ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py ${CMAKE_BINARY_DIR}/GenuineIntel.bin
          ${CMAKE_BINARY_DIR}/AuthenticAMD.bin
  VERBATIM)
add_custom_command(OUTPUT tovra-bench-ureset.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py tovra-bench-ureset.cpio
          ${BENCH_STARTUP_SPECS} file:/bin/ureset=${CMAKE_BINARY_DIR}/usr/ureset
  DEPENDS u_init u_ureset ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py
          ${CMAKE_BINARY_DIR}/GenuineIntel.bin ${CMAKE_BINARY_DIR}/AuthenticAMD.bin
  VERBATIM)
add_custom_target(initramfs_bench_startup ALL DEPENDS tovra-bench-startup.cpio tovra-bench-ureset.cpio)

# One case of suite "uprog" per test program; the programs run from the
# initial RAM file system through execve (tests/uprog).
set(UPROG_CASES ${CMAKE_BINARY_DIR}/generated/uprog_cases_ktest.cpp)
set(UPROG_CASES_TEXT "// Generated by cmake/usertests.cmake: one case per test program.\n#include <tovra/ktest.h>\n#include \"${CMAKE_SOURCE_DIR}/kernel/ktest/uprog.h\"\n")
# hello prints a greeting, not results: suite uprog_loader checks it.
list(REMOVE_ITEM USER_TEST_NAMES hello)
# kobject: umh_helper is the program the user-mode helper tests start.
list(REMOVE_ITEM USER_TEST_NAMES umh_helper)
# The freezer and task-work suites start freezer_helper themselves.
list(REMOVE_ITEM USER_TEST_NAMES freezer_helper)
# The user-space probe suite starts uprobe_target itself.
list(REMOVE_ITEM USER_TEST_NAMES uprobe_target)
# The memory controller's script starts memcg_hog and memcg_events itself.
list(REMOVE_ITEM USER_TEST_NAMES memcg_hog memcg_events)
# userland: the fuzzer runs on its own, through the normal image's init
# (cmake/tests.cmake, fuzz-smp*), not as a case.
list(REMOVE_ITEM USER_TEST_NAMES fuzz)
# epoll: the self-pipe stress needs two CPUs or more to race its writer with
# the waiter, and the lone loop's time-out a CPU that idles once its
# clients left: boots of their own (epoll-selfpipe-smp*), not cases.
list(REMOVE_ITEM USER_TEST_NAMES epoll_selfpipe epoll_idle)
# IPv4: nettool is the UDP client and server and the ping-socket ping of the
# user-mode network's
# script (usr/init/usernetapplets.sh).
list(REMOVE_ITEM USER_TEST_NAMES nettool)
# reboot: reboot_end ends the machine; its boots run it (cmake/initramfs.cmake).
list(REMOVE_ITEM USER_TEST_NAMES reboot_end)
# modules: the module program needs the busybox archive's module files; it
# runs in the busybox boots (init-busybox-proc*).
list(REMOVE_ITEM USER_TEST_NAMES modules)
# setovra needs a boot that chose the type-enforcement module: suite
# setovra_fs runs it (ktest-setovra, ktest-setovra-smp4).
list(REMOVE_ITEM USER_TEST_NAMES setovra)
# marvessa, likewise: suite marvessa runs it (ktest-marvessa, ktest-marvessa-smp4).
list(REMOVE_ITEM USER_TEST_NAMES marvessa)
# slab_leak: slabwork is the work of suite slab_leak, which runs it itself.
list(REMOVE_ITEM USER_TEST_NAMES slabwork)
# pmu_counts needs the simulated counting unit: suite x86_pmu starts it.
list(REMOVE_ITEM USER_TEST_NAMES pmu_counts)
# suspend: its sleep needs the runner's wake-up; its boots run it (init-suspend-*).
list(REMOVE_ITEM USER_TEST_NAMES suspend)
# userland: the terminal programs are suite "uprog_tty" (ktest-uprog-tty-*).
# reclaim: the huge-page program needs whole free blocks of 2 MiB, which
# swapping and the stress run leave scattered at 64 MiB: it runs first and
# memstress last. The compiler lays a file's cases out last first, so
# their cases are written last and first.
list(REMOVE_ITEM USER_TEST_NAMES memstress hugetlb)
list(PREPEND USER_TEST_NAMES memstress)
list(APPEND USER_TEST_NAMES hugetlb)
foreach(prog ${USER_TEST_NAMES})
  if(prog MATCHES "^(tty|pty|ntty|serial)")
    set(suite uprog_tty)
  elseif(prog STREQUAL "mcelog")
    # The machine-check program needs error banks and the runner's
    # injection: suite uprog_mce, in the boot with them (ktest-mce-*).
    set(suite uprog_mce)
  elseif(prog STREQUAL "inetwire")
    # IPv4 with the host frame peer: a tool of the busybox script
    # inetpeerapplets.sh (init-busybox-proc*), no case of its own.
    continue()
  elseif(prog STREQUAL "tcpwire")
    # TCP against a scripted peer behind a dummy device (a module): run by
    # the busybox script tcpapplets.sh (init-busybox-usernet-*).
    continue()
  elseif(prog STREQUAL "sockrace")
    # Threads racing on one socket want several CPUs: suite uprog_race, in
    # ktest-uprog-tty-smp2 and ktest-noreplace-paravirt-smp4.
    set(suite uprog_race)
  elseif(prog STREQUAL "packet_wire")
    # Packet sockets on the NE2000 card and the host frame peer: suite
    # uprog_nic, in the boots with them (ktest-ne2k_pci-*).
    set(suite uprog_nic)
  elseif(prog STREQUAL "vga_arbiter")
    # The VGA arbiter's device file: suite uprog_vgaarb, with the two VGA
    # cards in ktest-fb-vesa8-vgaarb-smp4 (one card in the "all" runs).
    set(suite uprog_vgaarb)
  elseif(prog STREQUAL "hibernation")
    # Hibernation through /dev/snapshot freezes the machine and takes as much
    # memory again for its image's file: suite uprog_hibernate, in two boots
    # with room for it (ktest-uprog-smp1, ktest-hibernate-smp4), not in
    # every boot that runs the programs.
    set(suite uprog_hibernate)
  elseif(prog STREQUAL "ipfwd_wire")
    # Forwarding between two NE2000 cards, each on a host frame peer of its
    # own: suite uprog_fwd, in the boots with them (ktest-ipfwd-*).
    set(suite uprog_fwd)
  elseif(prog STREQUAL "mroute6d")
    # The multicast routing daemon between two test links that suite
    # uprog_mroute6 (net/ipv6/ip6mr_ktest.cpp) makes around it: no
    # generated case.
    continue()
  elseif(prog STREQUAL "agpgart")
    # /dev/agpgart needs a bridge: suite uprog_agp (drivers/char/agp)
    # crafts one and runs the program itself (ktest-agp-uprog-smp4).
    continue()
  elseif(prog STREQUAL "ram_above_4g")
    # RAM above 4 GiB: the normal image's program in the boots with that
    # much memory (cmake/tests.cmake), no case of its own.
    continue()
  elseif(prog MATCHES "^(swapout|swapon|oomkill|tmpfs|hugetlb|ksm|highmem|memstress)$")
    # reclaim: the memory programs, in the boots of the memory matrix.
    set(suite uprog_mem)
  elseif(prog STREQUAL "watchdog")
    # The watchdog file and the power-supply files need the test devices that
    # suite uprog_devfw registers around the program
    # (kernel/ktest/uprog_devfw_ktest.cpp): no generated case.
    continue()
  else()
    set(suite uprog)
  endif()
  string(APPEND UPROG_CASES_TEXT "KTEST(${suite}, ${prog}) { uprog_ktest_program(__kt, \"${prog}\"); }\n")
endforeach()
file(WRITE ${UPROG_CASES}.new "${UPROG_CASES_TEXT}")
file(COPY_FILE ${UPROG_CASES}.new ${UPROG_CASES} ONLY_IF_DIFFERENT)

# The starter itself is test-only too (tests/uprog).
target_sources(ktest_objs PRIVATE ${UPROG_CASES} ${CMAKE_SOURCE_DIR}/tests/uprog/uprog.cpp)
target_sources(kbench_objs PRIVATE ${CMAKE_SOURCE_DIR}/tests/uprog/uprog.cpp)

# userland: the terminal programs (suite uprog_tty), with two CPUs (with one
# in ktest-uprog-smp1, beside the other programs); the socket races
# (uprog_race) and packet binds racing a device's removal (af_packet_race)
# share the boot.
set(RUNNER_PY ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ktest_runner.py)
set(UPROG_TTY_NAMES ${USER_TEST_NAMES})
list(FILTER UPROG_TTY_NAMES INCLUDE REGEX "^(tty|pty|ntty|serial)")
if(UPROG_TTY_NAMES)
  foreach(smp 2)
    add_test(NAME ktest-uprog-tty-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra-test.img
             --suites uprog_tty,uprog_race,af_packet_race --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --memory 256
             --smp ${smp} --timeout 180)
  endforeach()
endif()

# reclaim: the memory programs (suite uprog_mem: swap beyond free memory,
# the killer, tmpfs, shared anonymous memory, huge pages, merging, high
# memory and the distribution's stress-ng), in one boot per amount of RAM
# and number of CPUs, with the archive that carries stress-ng. Their swap is
# one test disk, smaller than the RAM so that the machine has room to run
# short of: 8 MiB at 80 MiB (the least that swapon's cases use: the pool of
# huge pages needs the rest), and at 1 GiB, where high memory is in use, 24
# MiB, which bounds the swap traffic. The smallest machine holds the
# unpacked archive (about 21 MiB) in its root, which gets half of the memory
# left beside the test kernel and the RAM disk: 64 MiB left it 20 MiB, and
# 72 MiB too little once the test kernel passed 16 MiB.
foreach(mem 80 256 1024)
  if(mem EQUAL 80)
    set(disk_mb 8)
  elseif(mem EQUAL 256)
    set(disk_mb 32)
  else()
    set(disk_mb 24)
  endif()
  foreach(smp 1 4)
    add_test(NAME ktest-uprog-mem-${mem}M-smp${smp} COMMAND ${RUNNER_PY}
             --image ${CMAKE_BINARY_DIR}/tovra-test.img --suites uprog_mem
             --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-memstress.cpio --memory ${mem}
             --smp ${smp} --append "testblk.nr_disks=1 testblk.size_mb=${disk_mb}" --timeout 240)
  endforeach()
endforeach()

# reclaim: the shared-memory stressors alone ("memstress shm") on two CPUs
# without swap, two workers at once through whole rounds of their objects:
# every operation done, and the shared memory, the commit charge and the
# segments of each run given back.
add_test(NAME init-memstress-shm-smp2 COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-memstress.cpio --append "/bin/memstress,shm"
         --memory 256 --smp 2 --timeout 180 --expect "init: all programs passed")

# userland: the system-call fuzzer as the normal image's program, with a
# fixed seed, one CPU and two. Any oops, panic, warning or hang fails it; a
# failing run is repeated from the child it names (usr/tests/fuzz.cpp).
foreach(smp 1 2)
  add_test(NAME fuzz-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "/bin/fuzz,1801,800,64"
           --memory 256 --smp ${smp} --timeout 300
           --expect "fuzz: done" --expect "init: all programs passed")
endforeach()

# userland: the fuzzer's racing mode with fixed seeds at two and four CPUs:
# two racers on each CPU make calls on one fresh object at once
# (usr/tests/fuzz.cpp). Besides an oops, panic, warning or hang, a stall or
# lock-up report, a packet hook that was not where its socket left it and a
# list found corrupt fail it at once; a kernel tainted at the end fails the
# program.
set(FUZZ_RACE_FAIL_ON --fail-on "detected stalls? on CPU" --fail-on "self-detected stall"
    --fail-on "BUG: soft lockup" --fail-on "blocked for more than"
    --fail-on "dev_remove_pack: .* not found" --fail-on "list_(add|del) corruption"
    --fail-on "WARNING: CPU: [0-9]+")
foreach(smp 2 4)
  add_test(NAME fuzz-race-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "/bin/fuzz,race,1,8"
           --memory 256 --smp ${smp} --timeout 120 --ceiling 900 ${FUZZ_RACE_FAIL_ON}
           --expect "fuzz: done" --expect "init: all programs passed")
endforeach()

# epoll: a thread writes to a unix socket pair at every point of its owner's
# way into epoll_wait, many rounds, on two and four CPUs; then a loop whose
# clients left waits for its time-out alone on an idle CPU.
foreach(smp 2 4)
  add_test(NAME epoll-selfpipe-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "/bin/epoll_selfpipe /bin/epoll_idle"
           --memory 128 --smp ${smp} --timeout 300 --expect "init: all programs passed")
endforeach()

# serial: the terminal programs with a chip on the second serial line too
# (QEMU gives ttyS1 one with a second -serial), so that the settings and
# loop-back programs reach the hardware instead of an unknown port.
if(UPROG_TTY_NAMES)
  add_test(NAME ktest-uprog-tty-ttyS1 COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra-test.img
           --suites uprog_tty --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --memory 256
           --smp 2 --timeout 180 --qemu-arg=-serial --qemu-arg=null)
endif()

# serial on PCI: QEMU's 1-, 2- and 4-port 16550 boards bound by their class
# (layout guessed from the BAR), their lines, addresses and interrupts,
# unbinding and binding again, suspend and error recovery (suite
# serial_pci), and the terminal programs, whose loop-back and modem-line
# checks then also run on every PCI line. Twelve slots and a chip on ttyS1,
# so that the boards find lines of their own. One CPU and four.
if(UPROG_TTY_NAMES)
  foreach(smp 1 4)
    add_test(NAME ktest-uprog-tty-pciserial-smp${smp} COMMAND ${RUNNER_PY}
             --image ${CMAKE_BINARY_DIR}/tovra-test.img --suites serial_pci,uprog_tty
             --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --memory 256 --smp ${smp}
             --timeout 240 --append "s8250_pci_required 8250.nr_uarts=12"
             --qemu-arg=-serial --qemu-arg=null
             --qemu-arg=-chardev --qemu-arg=null,id=pser1 --qemu-arg=-chardev --qemu-arg=null,id=pser2
             --qemu-arg=-device --qemu-arg=pci-serial-2x,chardev1=pser1,chardev2=pser2
             --qemu-arg=-device --qemu-arg=pci-serial-4x
             --qemu-arg=-chardev --qemu-arg=null,id=pser3 --qemu-arg=-device --qemu-arg=pci-serial,chardev=pser3)
  endforeach()
endif()

# slab_leak: no slab cache grows with the number of rounds of real work
# (mm/slab_leak_ktest.cpp), with two CPUs, with the C library's programs and
# busybox in the archive so that each round also runs usr/init/slabwork.sh
# (the memory boots, ktest-memory-*, name the suite with the static work
# alone; a run of "all" leaves it out, its work changes what later suites
# expect untouched).
add_test(NAME ktest-slab-leak-smp2 COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra-test.img
         --suites slab_leak --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-glibc.cpio --memory 256
         --smp 2 --timeout 300)

# hpet: /dev/hpet on the q35 machine, whose HPET can route its free
# comparator to a line above the legacy ones: there the interrupts must
# come. One CPU and four; on four, mapping is switched off ("hpet_mmap=0").
add_test(NAME init-hpet-q35-smp1 COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "run=/bin/hpet,irq"
         --qemu-arg=-machine --qemu-arg=q35 --memory 256 --smp 1 --timeout 90
         --expect "init: all programs passed")
add_test(NAME init-hpet-q35-smp4 COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "hpet_mmap=0 run=/bin/hpet,irq,nomap"
         --qemu-arg=-machine --qemu-arg=q35 --memory 256 --smp 4 --timeout 90
         --expect "\\] HPET mmap disabled$" --expect "init: all programs passed")

# rtc: without the HPET the CMOS clock's own interrupt on IRQ 8 carries its
# alarm and update events (the uprog boots take them through the HPET's
# emulation). One CPU and four.
foreach(smp 1 4)
  add_test(NAME init-rtc-nohpet-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "nohpet run=/bin/rtc;/bin/alarmtimer"
           --memory 256 --smp ${smp} --timeout 120 --expect "init: all programs passed")
endforeach()

# suspend: /sys/power, suspend to RAM woken by the monitor (the runner's
# request once QEMU reports the guest suspended) and by the CMOS alarm, and
# suspend to idle woken by an alarm timer; on one CPU and on four, whose
# other CPUs go down and come back. Four CPUs run under instruction
# counting, in one emulator thread: with a thread per vCPU a busy host once
# left a CPU that never reached its start-up code after both STARTUP IPIs
# (QEMU loses them when they come while the stalled thread still takes the
# INIT before them).
foreach(smp 1 4)
  set(clock "")
  if(smp GREATER 1)
    set(clock --icount-shift 3)
  endif()
  add_test(NAME init-suspend-smp${smp} COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "run=/bin/suspend"
           --memory 256 --smp ${smp} ${clock} --timeout 300 --expect "init: all programs passed")
endforeach()
# suspend with the wake-up code's real-mode flags: the video ROM set up again
# and the boot's video mode set, a beep; then SysRq 'o' powers the machine
# off, which QEMU's exit status (0, not the exit device's code) tells.
add_test(NAME init-suspend-flags-sysrq-o COMMAND ${RUNNER_PY} --image ${CMAKE_BINARY_DIR}/tovra.img
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "acpi_sleep=s3_bios,s3_mode,s3_beep run=/bin/suspend,sysrq-o"
         --memory 256 --timeout 90 --expect "ACPI: video ROM set up again on wake-up"
         --expect "suspend: all passed, SysRq o next" --expect "SysRq : Power Off"
         --expect "reboot: Power down" --expect-exit 0)
