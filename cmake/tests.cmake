# Every test of the three layers, run by `ctest` (the README's test command).
enable_testing()
set(RUNNER ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ktest_runner.py)
set(TEST_IMG ${CMAKE_BINARY_DIR}/tovra-test.img)
set(PROD_IMG ${CMAKE_BINARY_DIR}/tovra.img)
# Without a disk the normal image's root is the initial RAM file system:
# its boot tests carry the test archive, whose /init ends the machine. A
# test naming an archive of its own names it later, and the later one wins.
set(PROD_INITRD --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio)

# Each entry gets the label of its layer, for scripts/test.sh's per-layer
# runs and times: "host" (the host unit tests, cmake/host_suites.cmake),
# "kernel" (the in-kernel suites and the runner's checks: ktest-*) and
# "user" (user-space programs, ktest-uprog*, boot-* checks of start-up,
# the tools' checks: every other entry). Costs and processor counts
# follow. Set once every file has added its entries, other helpers' new
# ones included.
function(tovra_label_tests)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  # An entry that needs another's output joins that entry's layer: CTest
  # would otherwise run the provider again with the other layer.
  set(providers "")
  foreach(t ${tests})
    get_test_property(${t} FIXTURES_SETUP fixtures)
    if(fixtures)
      foreach(f ${fixtures})
        list(APPEND providers "${f}|${t}")
      endforeach()
    endif()
  endforeach()
  foreach(t ${tests})
    set(named ${t})
    get_test_property(${t} FIXTURES_REQUIRED needs)
    if(needs)
      list(GET needs 0 need)
      foreach(p ${providers})
        if(p MATCHES "^${need}\\|(.*)$")
          set(named ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
    if(named MATCHES "^ktest-" AND NOT named MATCHES "^ktest-uprog")
      set(label kernel)
    else()
      set(label user)
    endif()
    set_property(TEST ${t} APPEND PROPERTY LABELS ${label})
  endforeach()
  # Longest first (seconds on two busy cores), so that a first run does not
  # end on them.
  set(costs
    ktest-all-128M|336 ktest-smp4-256M|223 ktest-noreplace-paravirt-smp4|214 fuzz-smp2|63
    fuzz-race-smp4|87 fuzz-race-smp2|70 ktest-uprog-mem-1024M-smp1|60
    ktest-uprog-mem-1024M-smp4|58 ktest-sched-group-icount|30
    ktest-clocks-icount|60 epoll-selfpipe-smp2|97 epoll-selfpipe-smp4|91
    init-busybox-usernet-smp4|100 init-busybox-tcp-middlebox-smp2|82
    ktest-net-smp4|76 init-busybox-proc-smp4|76 init-busybox-proc|65 ktest-uprog-tty-smp2|60
    ktest-hibernate-smp4|58 ktest-trace-events-smp4|54 ktest-runner-reports-hang|15
    ktest-devfw-smp4|41 ktest-pci-q35-smp4|36 ktest-pm-q35-smp4|36 ktest-ip6mc-smp4|27
    ktest-input-smp4|27 ktest-setovra-smp4|26
    init-busybox-usernet-smp1|35 ktest-ne2k_pci-smp4|25
    ktest-memory-3584M|99 ktest-memory-1024M|91 boot-smp-32|8 fuzz-smp1|37
    ktest-slab-leak-smp2|37 ktest-uprog-mem-256M-smp4|34 initramfs-tools|33 ktest-uprog-smp1|88
    ktest-tsc-reliable-lpj|25 ktest-runner-hang-report|24 ktest-tsc-unsynchronized|24
    ktest-uprog-mem-256M-smp1|23 ktest-clocks-notsc-icount|22 serial-session|21
    ktest-tick-sched-nohz-off|21
    serial-session-smp2|19 ktest-serial8250-smp4|19 ktest-uprog-tty-ttyS1|17
    ktest-user-mode-smp4|17 ktest-hpet-msi-channel|17 ktest-uprog-mem-80M-smp4|17
    boot-clock-pmtmr-deprecated|16 init-glibc-programs|16
    ktest-clock-shapes-clocksource-hpet|16
    ktest-smp-cpu-not-answering|15
    ktest-panic-stops-other-cpus-nonmi|15 ktest-panic-stops-other-cpus|50
    init-pyasyncio-ssl-icount-smp4|200)
  foreach(entry ${costs})
    string(REPLACE "|" ";" f "${entry}")
    list(GET f 0 t)
    list(GET f 1 cost)
    if(t IN_LIST tests)
      set_tests_properties(${t} PROPERTIES COST ${cost})
    endif()
  endforeach()
  # scripts/test.sh gives CTest four places per processor, and an entry
  # takes as many places as the quarters of a processor it keeps busy: a
  # guest that waits much of its run (sleeping cases, time-outs, the host
  # clock, start-up reading files) leaves room for others, one whose
  # virtual CPUs keep several host threads busy takes more. "shares" holds
  # the measured ones: the entry's host processor time over its time alone,
  # in hundredths (each entry's ctest under /usr/bin/time on an idle host);
  # a loaded run keeps the same shares, as the waits follow the host clock.
  # "waiting" entries were judged, not measured: half a processor. An
  # entry in neither list is busy: four places. The guests that touch
  # several GiB run one at a time.
  set(shares
    boot-smp-bad-cpu-limits|84 epoll-selfpipe-smp2|64 epoll-selfpipe-smp4|69
    fuzz-race-smp2|64 fuzz-race-smp4|119 fuzz-smp1|31 fuzz-smp2|42 init-busybox-acpi-q35-smp4|120
    init-busybox-blkio-smp4|70 init-busybox-kprobes-smp2|52 init-busybox-memcg-smp1|57
    init-busybox-memcg-smp4|72 init-busybox-memcg-swap-smp1|65 init-busybox-proc-smp4|58
    init-busybox-proc|39 init-busybox-tcp-middlebox-smp2|37 init-busybox-tracing-smp4|63
    init-busybox-usernet-smp1|23 init-busybox-usernet-smp4|23 init-cyclictest-wakeup-rt|44
    init-gdb-session|73 init-glibc-keys|63 init-lspci-q35|82 init-memstress-shm-smp2|121
    init-rtc-nohpet-smp1|18 init-rtc-nohpet-smp4|26 init-suspend-flags-sysrq-o|36
    init-suspend-smp1|15 init-suspend-smp4|51 init-trace-cmd|56 initramfs-tools|34
    ktest-all-128M|37 ktest-audit-smp4|83 ktest-clock-shapes-clocksource-pit|85 ktest-devfw-smp4|44
    ktest-fb-smp4|72 ktest-hvsim-xen-smp4|68 ktest-input-smp4|43 ktest-ip6mc-smp4|18
    ktest-ipfwd-smp1|70 ktest-ipfwd-smp4|68 ktest-ipv6-smp4|48 ktest-kprobes-smp4|65
    ktest-lru-rmap-smp4|118 ktest-marvessa-smp4|122 ktest-mce-cpu-max-smp4|81 ktest-memory-1024M|44
    ktest-memory-3584M|44 ktest-ne2k_pci-smp1|61 ktest-ne2k_pci-smp2|68 ktest-ne2k_pci-smp4|71
    ktest-net-smp4|36 ktest-noreplace-paravirt-smp4|77 ktest-panic-stops-other-cpus-nonmi|134
    ktest-pci-pc|76 ktest-pci-q35-smp4|18 ktest-pci-reset-q35-ivrs|26
    ktest-pcie-port-native-smp4|29 ktest-pciehp-poll-smp2|14 ktest-pciehp-smp4|19
    ktest-perf-smp4|55 ktest-pm-q35-smp4|51 ktest-pmu-vendor-smp1|29 ktest-pmu-vendor-smp4|48
    ktest-pstore-panic-survives-restart|83 ktest-rcu-smp4|123 ktest-runner-hang-report|13
    ktest-runner-reports-hang|3 ktest-sched-domains-4sockets|86 ktest-setovra-smp4|55
    ktest-setovra|42 ktest-slab-leak-smp2|43 ktest-smp-cpu-not-answering|136
    ktest-smp-shape-1-2-2|86 ktest-smp4-256M|72 ktest-tessik|33 ktest-trace-events-smp4|52
    ktest-tracing-smp4|49 ktest-uprog-smp1|40 ktest-uprog-tty-pciserial-smp1|43
    ktest-uprog-tty-pciserial-smp4|59 ktest-uprog-tty-smp2|72 ktest-uprog-tty-ttyS1|51
    ktest-user-mode-smp4|82 ktest-watchdog-expiry-resets|78 ktest-xfrm-guests-smp2|124
    reboot-bios-restart-boots-again|56 reboot-bios-restart-smp4|84 serial-session-net|53
    serial-session-smp2|34 serial-session|29)
  set(waiting
    boot-eagerfpu-bad-value boot-identifies-unknown-vendor boot-idle-poll boot-idle-unknown
    boot-irq-options boot-k6-new-style-write-allocation boot-k6-old-style-write-allocation
    boot-lapic-noapictimer boot-lapic-nolapic boot-layout-highmem-one-page-128M
    boot-layout-highmem-one-page-2048M boot-layout-highmem-tiny-3584M
    boot-layout-highmem-zero-2048M boot-poll-idle-with-ht-warns boot-possible-cpus-above-limit
    boot-ppro-ram-erratum boot-xsave-lazy-drops-eager-components check_marks init-busybox-applets
    init-dotted-word-shell-once init-first-program-bz2 init-first-program-gz init-first-program-lz4
    init-first-program-lzma init-first-program-lzo init-hpet-q35-smp1 initramfs-contents
    ktest-clock-shapes-clocksource-hpet ktest-clock-shapes-nohpet ktest-clock-shapes-nolapic
    ktest-cpuid-clearcpuid ktest-cpuid-decode-atom-pse-erratum ktest-cpuid-decode-centaur-model-f
    ktest-cpuid-decode-coreduo ktest-cpuid-decode-pentium3 ktest-cpuid-decode-transmeta
    ktest-doublefault-report ktest-fpu-fxsave-eager ktest-initramfs-lzma ktest-initramfs-lzo
    ktest-acpi-off ktest-resource-options ktest-runner-passes ktest-runner-reports-warning-at-boot
    ktest-security-option ktest-serial8250-earlycon ktest-serial8250-smp1
    run-sh-extra-initrd-folder)
  # A guest that keeps the whole of two processors busy.
  set(several_busy boot-smp-32)
  set(large_memory ktest-memory-3584M ktest-highmem-3584M-pse36)
  foreach(entry ${shares})
    string(REPLACE "|" ";" f "${entry}")
    list(GET f 0 t)
    list(GET f 1 share)
    set(share_of_${t} ${share})
  endforeach()
  foreach(t ${tests})
    if(t IN_LIST several_busy)
      set(places 8)
    elseif(DEFINED share_of_${t})
      math(EXPR places "(4 * ${share_of_${t}} + 50) / 100")
      if(places LESS 1)
        set(places 1)
      endif()
    elseif(t IN_LIST waiting)
      set(places 2)
    else()
      set(places 4)
    endif()
    set_tests_properties(${t} PROPERTIES PROCESSORS ${places})
    if(t IN_LIST large_memory)
      set_tests_properties(${t} PROPERTIES RESOURCE_LOCK host_memory)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovra_label_tests)

# 1. Host unit tests: one entry per GoogleTest suite, host-SUITE (cmake/host_suites.cmake).

# 2. In-kernel suites, all of them in the first thread's context at 128 MiB;
# at 1 GiB (high memory begins below 900 MiB) and at 3.5 GiB those whose
# behaviour depends on the amount of memory (KTEST_MEMORY_SUITES below). The
# sources' list lets the runner fail a run in which a suite of the build did
# not run. The runner marks four CPUs possible (only the boot CPU runs) so
# that per-CPU data has several units.
string(REPLACE ";" "\n" KTEST_SOURCES_TEXT "${KTEST_SOURCES}")
file(WRITE ${CMAKE_BINARY_DIR}/ktest_sources.txt "${KTEST_SOURCES_TEXT}\n")
set(KTEST_SOURCES_LIST --sources-list ${CMAKE_BINARY_DIR}/ktest_sources.txt)
set(KTEST_FIXTURE_ARGS "tovra_env=1 tovra_env=2 pre_init_arg mod.param=3 init=/bin/fixture tovra_arg")
# initramfs: the initial RAM disk stays after unpacking, for the boot suite's look at it.
string(APPEND KTEST_FIXTURE_ARGS " retain_initrd")
# The frame-buffer suites' test devices stay without a console: the console
# suite maps its own device to its consoles itself.
string(APPEND KTEST_FIXTURE_ARGS " fbcon=map:/")
# The suites whose paths change with the amount of memory: the memory map and
# zones, page tables, the page and object allocators, the vmalloc range (its
# start follows the end of low memory) and what allocates there (modules,
# per-CPU chunks, large tables), and everything that reaches pages of high
# memory through kmaps: user memory and the programs, page and block I/O.
# A suite about memory, user copies or page I/O belongs here.
set(KTEST_MEMORY_SUITES
    e820 boot bootargs leftovers pgtable tlb highmem page_alloc page_report vmalloc percpu
    slab slab_leak mempool pagecache shmem fault mmap_regions msync mlock process_vm gup mincore
    madvise mremap mprotect rmap rmap_space lru vmstat usercopy iomap alternative kmod
    decompress fdtable thread traps dumpstack sigframe exec initramfs sysinfo proc vmcore futex
    uprog_loader uprog writeback bio bio_integrity blk_integrity blk_core blk_merge blk_mq blk_tag
    task_io bounce backing_dev bdev_fs swap_io zsmalloc hugetlb ksm migrate compaction memory_failure
    skbuff crypto_types)
list(JOIN KTEST_MEMORY_SUITES "," KTEST_MEMORY_SELECTION)
# The 128 MiB run selects "all,all": every case must still run exactly once.
# It keeps its output for the runner's check below that judges it again.
foreach(mem 128 1024 3584)
  if(mem EQUAL 128)
    set(selection all,all --save-log ${CMAKE_BINARY_DIR}/ktest-all-128M.log ${KTEST_SOURCES_LIST})
    set(name ktest-all-${mem}M)
  else()
    set(selection ${KTEST_MEMORY_SELECTION})
    set(name ktest-memory-${mem}M)
  endif()
  add_test(NAME ${name} COMMAND ${RUNNER} --image ${TEST_IMG} --suites ${selection}
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
           --append "${KTEST_FIXTURE_ARGS}"
           --memory ${mem} --timeout 240)
endforeach()
set_tests_properties(ktest-all-128M PROPERTIES FIXTURES_SETUP ktest-all-128M-log)

# With RAM above 4 GiB only the suites whose behaviour depends on it: add a
# suite here when it does. A processor with 36-bit physical addresses uses
# the RAM the emulator puts above 4 GiB (without it that RAM is left out).
set(KTEST_HIGHMEM_SUITES e820,pgtable,highmem,page_alloc,page_report,vmalloc)
add_test(NAME ktest-highmem-3584M-pse36 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ${KTEST_HIGHMEM_SUITES} --memory 3584 --timeout 240
         --qemu-arg=-cpu --qemu-arg=qemu32,+pse36)

# RAM above 4 GiB on the normal image: a program fills anonymous memory,
# copy-on-write copies and file pages until they reach above 4 GiB where the
# kernel uses RAM there, and checks they read back (usr/tests/ram_above_4g.cpp).
# A row: name|MiB|QEMU machine,CPU|CPUs|expected line. The emulator's
# default processor has PAE but 32-bit physical addresses: its RAM above
# 4 GiB is left out. The others reach it, but the emulator's page walker
# drops the high bits of a page table's address (the boot's probe keeps user
# page tables in low memory there), on the emulator's two placements of RAM
# above 4 GiB (pc: above 3 GiB, q35: above 2 GiB).
foreach(row "qemu32-4200M|4200|pc,qemu32|1|RAM above 0x100000000 is beyond the processor's 32-bit physical addresses: not used$"
            "pentium3-4200M|4200|pc,pentium3|1|^anonymous memory reaches above 4 GiB: PASS$"
            "phenom-8192M-smp2|8192|pc,phenom|2|^anonymous memory reaches above 4 GiB: PASS$"
            "max-8192M|8192|pc,max|1|^anonymous memory reaches above 4 GiB: PASS$"
            "q35-max-4096M|4096|q35,max|1|^anonymous memory reaches above 4 GiB: PASS$")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 mib)
  list(GET parts 2 machine_cpu)
  list(GET parts 3 smp)
  list(GET parts 4 line)
  string(REPLACE "," ";" machine_cpu "${machine_cpu}")
  list(GET machine_cpu 0 machine)
  list(GET machine_cpu 1 cpu)
  add_test(NAME boot-ram-above-4g-${name} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
           --memory ${mib} --smp ${smp} --append "/bin/ram_above_4g" --timeout 120
           --qemu-arg=-machine --qemu-arg=${machine} --qemu-arg=-cpu --qemu-arg=${cpu}
           --expect "${line}" --expect "init: all programs passed")
endforeach()

# The per-CPU first chunk built page by page in the vmalloc range.
add_test(NAME ktest-percpu-page-first-chunk COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites percpu,page_alloc,slab --append "percpu_alloc=page possible_cpus=3"
         --memory 1024 --smp 2 --timeout 120)

# Run-time patching where the boot CPU differs: long no-ops make start-up
# rewrite every jump-label site, and the population-count instruction
# replaces the call. One possible CPU frees the lock-prefix table;
# "noreplace-smp" keeps the prefixes. The memory-type suite runs on the
# one processor with a usable page-attribute table (the default model's is
# switched off as broken, so the all-suites runs take the path without),
# and so do the separate tables, which need no-execute.
foreach(cpu max coreduo)
  set(suites alternative,jump_label)
  if(cpu STREQUAL max)
    string(APPEND suites ",pat,pageattr")
  endif()
  add_test(NAME ktest-patching-cpu-${cpu} COMMAND ${RUNNER} --image ${TEST_IMG}
           --suites ${suites} --qemu-arg=-cpu --qemu-arg=${cpu} --timeout 120)
endforeach()
# Machine checks on a processor with error banks (the emulator's "max", its
# vendor fixed so that four of them make a valid machine): errors injected
# through the monitor on the tests' request, found by polling on each CPU,
# raised as the exception and graded, and read from /dev/mcelog. The other
# vendor's threshold blocks run on a simulated register set on the four,
# paired into two simulated nodes for the shared northbridge bank.
add_test(NAME ktest-mce-cpu-max-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites mce_hw,uprog_mce,mce_amd --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --memory 256
         --smp 4 --qemu-arg=-cpu --qemu-arg=max,vendor=GenuineIntel --timeout 120)

# Memory types on four CPUs with the page-attribute table programmed:
# attribute changes of kernel mappings must reach every CPU's TLB.
add_test(NAME ktest-pat-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pat,paravirt,vdso32 --smp 4
         --memory 256 --qemu-arg=-cpu --qemu-arg=core2duo --timeout 120)
add_test(NAME ktest-patching-one-possible-cpu COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites alternative --append "possible_cpus=1" --timeout 120)
add_test(NAME ktest-patching-noreplace-smp COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites alternative --append "noreplace-smp possible_cpus=4" --timeout 120)

# Real interrupts (PIT, RTC) in the three machine shapes: local APIC and
# IO-APIC from the MADT, the same from the MP table ("acpi=off", boot
# ktest-acpi-off), and the 8259 pair alone ("noapic", boot ktest-noapic).
add_test(NAME ktest-irq-shapes-default COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites irq_shapes,i8259 --timeout 120)

# The clocks under instruction counting, where time is exact, in one boot of
# the default machine: clock-event and tick devices (the tick rate is exact;
# the real-time suite tick_realtime runs with all the others); CPU-time
# accounting (no tick comes late: a sleeping CPU is charged the whole sleep
# as idle time); work queues and asynchronous calls (delayed items end in
# their jiffy; the pools' concurrency on four CPUs runs without icount in
# ktest-smp4-256M); high-resolution timers (expiry times are exact); the
# timer wheel (a timer's softirq runs in the tick that raised it: timers and
# timed sleeps end in their jiffy, not one later); tickless idle (a sleep's
# virtual time passes at once); the timekeeper on a machine whose CMOS clock
# starts at a fixed time and follows the counted time, not the host's
# ("rtc_test_base": the wall clock must start there);
# the TSC and the delay loop as calibrated; the clock sources; and the PC's
# default clock shape with the HPET's register dump ("hpet=verbose"); the
# throttled rates of the blkio suite, bounded from above too. Each
# "..._exact" option tells one suite that time is exact here.
add_test(NAME ktest-clocks-icount COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites clockevents,sched_cputime,workqueue,async,hrtimer,timer_wheel,timer_stats,tick_sched,timekeeping,tsc,calibrate,clocksource,clock_shapes,hpet,blkcg
         --icount --memory 128 --timeout 300
         --append "clock_shapes_exact clockevents_ktest_exact sched_cputime_exact workqueue_ktest_exact hrtimer_ktest_exact ktest_timer_exact blkcg_ktest_exact rtc_test_base hpet=verbose"
         --qemu-arg=-rtc --qemu-arg=base=2020-01-02T03:04:05,clock=vm
         --expect "\\] hpet: ID: 0x8086a201, PERIOD: 0x989680$"
         --expect "\\] Switched to clocksource tsc$")

# Claims made by boot options: "reserve=" pairs (four kept at most) and
# relaxed /dev/mem checks; and "nopat" on a processor whose page-attribute
# table works: memory types then fall back as without one. The inode hash
# size is decimal with a leading zero (read as octal it would be 2048).
add_test(NAME ktest-resource-options COMMAND ${RUNNER} --image ${TEST_IMG} --suites resource,pat
         --append "reserve=0x300,0x20,0x3f0,8,0xfed00000,0x1000,0x310,4,0x320,1,0x330,1 iomem=relaxed nopat ihash_entries=04000"
         --expect "Inode-cache hash table entries: 4096 "
         --qemu-arg=-cpu --qemu-arg=core2duo --timeout 120)

# High-resolution timers with "highres=off", served from the tick at its
# resolution (high-resolution mode: ktest-clocks-icount).
add_test(NAME ktest-hrtimer-highres-off COMMAND ${RUNNER} --image ${TEST_IMG} --suites hrtimer
         --icount --append "hrtimer_ktest_exact highres=off" --timeout 120)

# Interrupt-line options: "noirqdebug" switches spurious detection off, the
# misrouting options are refused in this build, "threadirqs" is taken
# silently (threading is always forced), and a CPU list naming no CPU
# leaves the default affinity alone.
add_test(NAME boot-irq-options COMMAND ${RUNNER} --image ${TEST_IMG}
         --append "noirqdebug irqpoll irqfixup threadirqs irqaffinity=7x"
         --expect "\\] IRQ lockup detection disabled$"
         --expect "\\] irqpoll boot option not supported w/ CONFIG_PREEMPT_RT_BASE$"
         --expect "\\] irqfixup boot option not supported w/ CONFIG_PREEMPT_RT_BASE$"
         --expect "\\] irqaffinity=7x: no usable CPU in the list, ignored$"
         --timeout 60)

# The runner must not pass vacuously: a failing suite, a panicking kernel
# and a hanging kernel are each reported as failures.
add_test(NAME ktest-runner-passes COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_pass --timeout 60)
add_test(NAME ktest-runner-reports-failure COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_fail --timeout 60)
set_tests_properties(ktest-runner-reports-failure PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 1 \\(ktest_selftest_fail.fails_on_purpose\\); first failed checks: ktest_selftest_fail.fails_on_purpose [^ ]*selftest_ktest.cpp:[0-9]+: .*a deliberate failure")
add_test(NAME ktest-runner-reports-panic COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_panic --timeout 60)
set_tests_properties(ktest-runner-reports-panic PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: ktest self-test: deliberate panic")
add_test(NAME ktest-runner-reports-hang COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_hang --timeout 8)
set_tests_properties(ktest-runner-reports-hang PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: no output for 8.0s \\(hang\\)")
# Past twenty seconds in one case (here two), the runner's NMI gets the state
# report (where the reporting CPU was, timers, soft interrupts, the tasks on
# the CPUs, every sleeping task's stack), the CPUs' places, and where the
# CPUs that are not idle went over a few samples.
add_test(NAME ktest-runner-hang-report COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_hang --smp 2 --append ktest_hang_after=2 --timeout 12)
# One ".*" only: nested repeats of lines made CTest's matcher backtrack for
# good over a long report that did not match.
set_tests_properties(ktest-runner-hang-report PROPERTIES
  PASS_REGULAR_EXPRESSION "KTEST HANG-DUMP jiffies=[0-9]+ on CPU [0-9], interrupted at [^\n]*\n.*\nktest-runner: hang: CPU 0 at [^\n]*spin_for_ever[^\n]* < [^\n]*ktest_run_selected[^\n]*\nktest-runner: hang: CPU 1 at [^\n]*\nktest-runner: hang: CPU 0 over [0-9]+ samples: at [^\n]*spin_for_ever[^\n]*; CR2 [0-9a-f]+")
add_test(NAME ktest-runner-reports-unknown-suite COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites no_such_suite --timeout 60)
set_tests_properties(ktest-runner-reports-unknown-suite PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 1 \\(no_such_suite\\)")

# A warning, a bad page or a taint that a case did not declare fails it, and
# so does a declared one that never comes; a warning during start-up fails
# the run.
add_test(NAME ktest-runner-reports-undeclared-reports COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_reports --smp 2 --timeout 60)
set_tests_properties(ktest-runner-reports-undeclared-reports PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 5 \\(ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+\\)")
add_test(NAME ktest-runner-reports-warning-at-boot COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_pass --append ktest_selftest_warn_at_boot --timeout 60)
set_tests_properties(ktest-runner-reports-warning-at-boot PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: reports during start-up: warnings=1 bad_pages=0 taints=0")

# "all" twice runs every case once: ktest-all-128M selects "all,all". A
# suite of the sources that the image lacks fails the run: that run's output
# judged again against the sources plus one more suite, without a boot of
# its own.
file(WRITE ${CMAKE_BINARY_DIR}/ktest_sources_ghost.txt
     "${KTEST_SOURCES_TEXT}\n${CMAKE_SOURCE_DIR}/tools/testdata/ghost_ktest.cpp.txt\n")
add_test(NAME ktest-runner-reports-suite-not-run COMMAND ${RUNNER}
         --replay ${CMAKE_BINARY_DIR}/ktest-all-128M.log --suites all
         --sources-list ${CMAKE_BINARY_DIR}/ktest_sources_ghost.txt)
set_tests_properties(ktest-runner-reports-suite-not-run PROPERTIES
  FIXTURES_REQUIRED ktest-all-128M-log
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: suites that did not run in full: ktest_ghost_suite")

# The core files that user program coredump printed in ktest-uprog-smp1,
# read by the host's readelf and gdb (tools/check_core_dumps.py).
add_test(NAME coredump-host-readers COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/check_core_dumps.py ${CMAKE_BINARY_DIR}/ktest-uprog-smp1.log)
set_tests_properties(coredump-host-readers PROPERTIES FIXTURES_REQUIRED ktest-uprog-smp1-log)

# A boot that ends before start-up does (here: the test device ends QEMU)
# fails an --expect run even when every expression matched.
add_test(NAME ktest-runner-reports-boot-without-end COMMAND ${RUNNER} --image ${TEST_IMG}
         --append ktest=ktest_selftest_pass --expect "KTEST START" --timeout 60)
set_tests_properties(ktest-runner-reports-boot-without-end PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: start-up never reached its end")

# Booting the production image: banner, the command line as given, the
# kernel image write-protected at the end of start-up, and no crash from
# unknown or malformed early options.
add_test(NAME boot-banner-and-cmdline COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60 --isapnp
         --append "foo=bar quiet_not_an_option"
         --expect "\\] Tovra version [^ ]+ .*SMP PREEMPT RT"
         --expect "\\] Kernel command line: earlyprintk=serial,ttyS0,115200 foo=bar quiet_not_an_option$"
         --expect "\\] Write protecting the kernel read-only data: [0-9]+k$")
add_test(NAME boot-malformed-early-options COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "loglevel loglevel=x earlyprintk=serial,0xzz, mem memmap=@@ = \"unterminated"
         --expect "Malformed early option 'loglevel'"
         --expect "\\] Kernel command line: ")

# "idle=": polling idle threads; a value it does not know (or none) is
# reported and start-up completes as with the default.
add_test(NAME boot-idle-poll COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "idle=poll" --expect "process: using polling idle threads$")
add_test(NAME boot-idle-unknown COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "idle=sometimes" --expect "Malformed early option 'idle'")
# The interpreter's workarounds for bad firmware: extra tables not loaded,
# every method run alone; start-up still completes.
add_test(NAME boot-acpi-no-auto-ssdt-serialize COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi_no_auto_ssdt acpi_serialize"
         --expect "\\] ACPI: SSDT auto-load disabled$" --expect "\\] ACPI: serialize enabled$")

# "possible_cpus": more than the build supports is cut to its limit; zero,
# a negative count or no number leave the boot CPU possible.
add_test(NAME boot-possible-cpus-above-limit COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "possible_cpus=99" --expect "smpboot: 99 Processors exceeds NR_CPUS limit of 32$"
         --expect "smpboot: Allowing 32 CPUs, 31 hotplug CPUs$")
foreach(bad 0 -3 x)
  add_test(NAME boot-possible-cpus-${bad} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
           --append "possible_cpus=${bad}" --expect "smpboot: Allowing 1 CPUs, 0 hotplug CPUs$")
endforeach()

# "pnpacpi=off" leaves plug-and-play to the PnP BIOS, which the firmware
# has: it scans instead of standing aside for ACPI.
add_test(NAME boot-pnpbios-when-pnpacpi-off COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "pnpacpi=off" --expect "pnp: PnP ACPI: disabled$"
         --expect "PnPBIOS: Scanning system for PnP BIOS support...$")

# The local APIC: its timer calibrated against the tick and checked against
# the PM timer (the emulator's bus clock is 1 GHz: 4000000 clocks a jiffy,
# within the check's 1%); "noapictimer" leaves it unused; "nolapic" leaves
# the APIC alone; option values it does not know are reported.
add_test(NAME boot-lapic-timer-calibration COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "apic=verbose"
         --expect "\\] \\.\\.\\. PM-Timer delta = [0-9]+$"
         --expect "\\] \\.\\.\\.\\.\\. calibration result: (39[6-9]|40[0-3])[0-9]{4}$"
         --expect "\\] \\.\\.\\.\\.\\. host bus clock speed is (99[0-9]|10[01][0-9])\\.[0-9]{4} MHz\\.$")
add_test(NAME boot-lapic-noapictimer COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "noapictimer" --expect "\\] Disabling APIC timer$")
# Without a local APIC the machine runs on the boot CPU alone.
add_test(NAME boot-lapic-nolapic COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "nolapic" --smp 2 --expect "\\] smpboot: SMP disabled$"
         --expect "\\] x86: Booted up 1 node, 1 CPUs$")
add_test(NAME boot-lapic-bad-options COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "apic=loud disable_cpu_apicid"
         --expect "\\] APIC Verbosity level loud not recognised use apic=verbose or apic=debug$"
         --expect "Malformed early option 'disable_cpu_apicid'")

# PCI: the scan compared with the emulator's "info pci" on both machines,
# with plain devices, bridges, a PCI Express switch and pci-testdev for
# binding; power states (a virtio function behind a root port has the
# power-management capability) and saved state (suite pci_pm); the fix-up table's phases on both edu
# devices (suite pci_fixup); the fix-ups' work on crafted functions and on the
# emulator's chipset, an e100 and a USB controller of each kind (suites
# pci_quirks, which "all" runs too, and pci_quirks_boot); the PIIX machine
# names itself a Toshiba notebook (whose DSDT is loaded from a copy) on a
# board whose NIC loses MSI. The PIIX machine renumbers every bus ("pci=assign-busses"); the
# Q35 machine keeps the firmware's numbers and reaches the extended space
# through MMCONFIG from its MCFG table.
set(PCI_PLAIN_DEVICES -device pci-testdev -device e1000 -device ne2k_pci -device pci-serial-4x
    -device edu -device i82557b -device piix3-usb-uhci -device pci-ohci -device usb-ehci
    -device qemu-xhci)
list(TRANSFORM PCI_PLAIN_DEVICES PREPEND "--qemu-arg=")
add_test(NAME ktest-pci-pc COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci,pci_pm,pci_fixup,pci_quirks,pci_quirks_boot,pnp,pci_bios,pci_irq,pci_root,pcie_aspm
         --append "pci_ktest_full pci=assign-busses pci_root_ktest_slots" --timeout 120 ${PCI_PLAIN_DEVICES}
         --expect "ACPI: PCI Root Bridge \\[PCI0\\] \\(domain 0000 \\[bus 00-ff\\]\\)"
         --expect "_OSC failed \\(AE_NOT_FOUND\\); disabling ASPM"
         --expect "ACPI: Forced DSDT copy: length 0x[0-9A-F]{5} copied locally, original unmapped"
         "--qemu-arg=-smbios" "--qemu-arg=type=1,manufacturer=TOSHIBA,product=Satellite,version=PSM4"
         "--qemu-arg=-smbios" "--qemu-arg=type=2,product=P5N32-SLI PREMIUM"
         --qemu-arg=-device --qemu-arg=pci-bridge,id=br1,chassis_nr=1
         --qemu-arg=-device --qemu-arg=pci-bridge,id=br2,chassis_nr=2,bus=br1,addr=4
         --qemu-arg=-device --qemu-arg=edu,bus=br2,addr=2)
# The same scan through the firmware's PCI BIOS alone ("pci=bios"), with
# the BIOS compared against mechanism 1 (suite pci_bios).
add_test(NAME ktest-pci-bios COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci,pci_bios --smp 2
         --append "pci_ktest_full pci=bios" --timeout 120 ${PCI_PLAIN_DEVICES}
         --qemu-arg=-device --qemu-arg=pci-bridge,id=br1,chassis_nr=1
         --qemu-arg=-device --qemu-arg=edu,bus=br1,addr=2)
# The ACPI OS services (suite acpi_osl) run here on four CPUs too; ATS on
# the virtio function behind a root port ("ats=on"), PRI, PASID,
# HyperTransport interrupts and the ACPI power glue over crafted functions
# (suites pci_ats, pci_htirq, pci_acpi); the hot-plug core with a test
# slot driver (suite pci_hotplug); the firmware's hot-plug settings on a
# crafted domain and on the edu and virtio functions, and native hot-plug's
# ACPI slot detection (suite pci_hp_params); CompactPCI hot-swap with a
# simulated controller over a crafted bus (suite pci_cpci). SR-IOV (suite pci_iov) on
# crafted functions and on the emulator's NVMe controller behind a third
# root port, whose four VFs are real. ASPM and native PME on the root
# ports, whose services the firmware grants once the system declares ASPM
# support, and on crafted links (suites pcie_aspm, pcie_pme). The bus
# core's package extraction, _PLD, private data and events (suite acpi_bus).
add_test(NAME ktest-pci-q35-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci,pci_pm,pci_fixup,acpi_scan,acpi_power,pci_quirks,pci_quirks_boot,pci_link,acpi_events,acpi_hotplug,pnp,pnpbios,pnpacpi,pci_irq,acpi_ec,acpi_dock,acpi_osl,pci_root,pci_slot,acpi_processor,acpi_handlers,acpi_lpss,acpi_bus,pcie_port,pci_reset,pci_ats,pci_htirq,pci_acpi,pci_hotplug,pci_iov,pci_hp_params,pci_cpci,pcie_aspm,pcie_pme --smp 4
         --append "pci_ktest_full pci_ktest_q35 pci_iov_ktest_nvme pciehp.pciehp_detect_mode=acpi" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         --expect "pci_hotplug: PCI Hot Plug PCI Core version: 0.5"
         --expect "pciehp: Using ACPI for slot detection."
         --expect "_OSC: OS supports \\[ExtendedConfig ASPM ClockPM Segments MSI\\]"
         --expect "_OSC: OS now controls \\[PME.* PCIeCapability\\]"
         --expect "pcieport 0000:00:0[0-9a-f].0: Signaling PME through PCIe PME interrupt"
         ${PCI_PLAIN_DEVICES}
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp1,chassis=1
         --qemu-arg=-device --qemu-arg=x3130-upstream,id=up,bus=rp1
         --qemu-arg=-device --qemu-arg=xio3130-downstream,id=dn,bus=up,chassis=2
         --qemu-arg=-device --qemu-arg=e1000,bus=dn
         --qemu-arg=-device --qemu-arg=pci-bridge,id=br1,chassis_nr=3
         --qemu-arg=-device --qemu-arg=edu,bus=br1,addr=3
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp2,chassis=4
         --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp2,ats=on
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp3,chassis=5
         --qemu-arg=-device --qemu-arg=nvme-subsys,id=nsub
         --qemu-arg=-device --qemu-arg=nvme,serial=ktest,bus=rp3,subsys=nsub,sriov_max_vfs=4,sriov_vq_flexible=8,sriov_vi_flexible=4,max_ioqpairs=10,msix_qsize=8)
# Resets (suite pci_reset, also on the machine above, where the virtio
# function behind a root port is reset by FLR, through its sysfs file and
# by its bus) with the AMD IOMMU's IVRS table, under which the AMD south
# bridges' ACS answers come from the device-specific table.
add_test(NAME ktest-pci-reset-q35-ivrs COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_reset
         --append "pci_reset_ktest_ivrs" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         --qemu-arg=-device --qemu-arg=amd-iommu)

# Interrupts of PCI functions with the edu device's driver: the legacy line
# through the MP table's IO-APIC routes ("pci=noacpi"), through the
# firmware's "$PIR" table and the 8259 ("noapic pci=noacpi", with a function
# behind a bridge) or, by default, through _PRT and the interrupt links (on
# the IO-APIC and on the 8259, functions behind two bridges; on q35 with
# "pci=routeirq", every function's link taken at start-up; suite pci_root
# with the host bridge's companion, windows and slots on the ACPI boots),
# message-signalled interrupts and their move between CPUs, DMA whose end
# the device signals (through bounce buffers on the first boot), and the
# table form on virtio-rng-pci.
set(PCI_MSI_DEVICES -device edu -device virtio-rng-pci)
list(TRANSFORM PCI_MSI_DEVICES PREPEND "--qemu-arg=")
add_test(NAME ktest-pci-msi-pc COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq
         --append "pci_msi_ktest_edu pci=noacpi swiotlb=force" --timeout 120 ${PCI_MSI_DEVICES})
add_test(NAME ktest-pci-msi-q35-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq
         --smp 4 --append "pci_msi_ktest_edu pci=noacpi" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         ${PCI_MSI_DEVICES})
add_test(NAME ktest-pci-msi-pc-noapic COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq
         --append "pci_msi_ktest_edu noapic pci=noacpi" --timeout 120 --qemu-arg=-device --qemu-arg=edu
         --qemu-arg=-device --qemu-arg=pci-bridge,id=br1,chassis_nr=1
         --qemu-arg=-device --qemu-arg=edu,bus=br1,addr=2)
add_test(NAME ktest-pci-msi-q35-noapic COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq
         --smp 2 --append "pci_msi_ktest_edu noapic pci=noacpi" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         --qemu-arg=-device --qemu-arg=edu)
set(PCI_ACPI_EDU -device edu -device pci-bridge,id=br1,chassis_nr=1
    -device pci-bridge,id=br2,chassis_nr=2,bus=br1,addr=4 -device edu,bus=br2,addr=2)
list(TRANSFORM PCI_ACPI_EDU PREPEND "--qemu-arg=")
add_test(NAME ktest-pci-msi-pc-acpi COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq,pci_link,pci_root
         --append "pci_msi_ktest_edu pci_root_ktest_nested pci_root_ktest_slots" --timeout 120 ${PCI_ACPI_EDU})
add_test(NAME ktest-pci-msi-q35-acpi-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq,pci_root,pci_slot
         --smp 4 --append "pci_msi_ktest_edu pci=routeirq" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         ${PCI_ACPI_EDU})
add_test(NAME ktest-pci-msi-pc-acpi-noapic COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_msi,pci_irq
         --append "pci_msi_ktest_edu noapic" --timeout 120 ${PCI_ACPI_EDU})

# Firmware labels of functions (suite pci_label). On the PIIX machine from
# QEMU's own on-board device records and acpi-index properties: a record
# alone, an index alone, both (the _DSM wins), neither. On q35 from raw
# type-41 structures, one per file: a well-formed one, one whose string
# number is past its strings, one with string number 0, one shorter than
# its fields and one not enabled; the last four label nothing. Its root
# ports' buses each have a slot the firmware numbers 0 (suite pci_slot);
# their own slot numbers (two alike) wait for the native hot-plug driver.
set(LABEL_BLOBS)
foreach(i RANGE 0 4)
  list(APPEND LABEL_BLOBS ${CMAKE_BINARY_DIR}/smbios-type41-${i}.bin)
endforeach()
execute_process(COMMAND ${Python3_EXECUTABLE} -c [=[
import sys
def rec(handle, fields, strings, length=None):
    body = bytes(fields)
    head = bytes([41, length or 4 + len(body), handle & 0xff, handle >> 8])
    return head + body + b"".join(s + b"\0" for s in strings) + b"\0"
recs = [
    rec(0x4100, [1, 0x85, 200, 0, 0, 0, 5 << 3], ["ktest blob \u00e9".encode()]),
    rec(0x4101, [3, 0x85, 1, 0, 0, 0, 6 << 3], [b"only-one"]),
    rec(0x4102, [0, 0x85, 2, 0, 0, 0, 7 << 3], [b"unused"]),
    rec(0x4103, [1, 0x85, 3, 0, 0, 0, 8 << 3], [b"short"], length=9),
    rec(0x4104, [1, 0x05, 4, 0, 0, 0, 9 << 3], [b"disabled"]),
]
for path, r in zip(sys.argv[1:], recs):
    open(path, "wb").write(r)
]=] ${LABEL_BLOBS})
set(LABEL_BLOB_ARGS)
foreach(b ${LABEL_BLOBS})
  list(APPEND LABEL_BLOB_ARGS --qemu-arg=-smbios --qemu-arg=file=${b})
endforeach()
add_test(NAME ktest-pci-label-pc COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_label,pci_slot
         --append "pci_label_ktest_pc" --timeout 120
         --qemu-arg=-device --qemu-arg=e1000,id=lan0,addr=0x5
         --qemu-arg=-device --qemu-arg=edu,addr=0x6,acpi-index=17
         --qemu-arg=-device --qemu-arg=ne2k_pci,id=lan1,addr=0x7,acpi-index=9
         --qemu-arg=-device --qemu-arg=pci-testdev,addr=0x9
         "--qemu-arg=-smbios" "--qemu-arg=type=41,designation=ktest-lan0,instance=3,kind=ethernet,pcidev=lan0"
         "--qemu-arg=-smbios" "--qemu-arg=type=41,designation=ktest-lan1,instance=4,kind=ethernet,pcidev=lan1")
# The root ports' slots keep the names the firmware's numbers give them:
# no ACPI hot-plug driver renames them as it takes them over.
add_test(NAME ktest-pci-label-q35-smp2 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_label,pci_slot
         --smp 2 --append "pci_label_ktest_q35 pci_slot_ktest_sun0 acpiphp.disable=1" --timeout 120 --qemu-arg=-machine --qemu-arg=q35
         ${LABEL_BLOB_ARGS}
         --qemu-arg=-device --qemu-arg=e1000,addr=0x5
         --qemu-arg=-device --qemu-arg=edu,addr=0x6
         --qemu-arg=-device --qemu-arg=pci-testdev,addr=0x7
         --qemu-arg=-device --qemu-arg=ne2k_pci,addr=0x8
         --qemu-arg=-device --qemu-arg=e1000,addr=0x9
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp1,chassis=1,slot=4,addr=0x10
         --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp1
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp2,chassis=2,slot=4,addr=0x11
         --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp2
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp3,chassis=3,slot=7,addr=0x12)

# The core's words of "pci=": an unknown word is reported and the rest
# still count; the alignment list grows one pci-testdev's BAR and leaves
# the other at its page-sized BAR; "pci=nobios" leaves the PCI BIOS alone.
add_test(NAME ktest-pci-options COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_options,pci_bios
         --append "pci=noari,foo,pcie_scan_all,pcie_bus_safe,resource_alignment=20@0000:00:04.0;00:05.0 pci=nobios"
         --timeout 60 --expect "PCI: Unknown option `foo'"
         --qemu-arg=-device --qemu-arg=pci-testdev,addr=4 --qemu-arg=-device --qemu-arg=pci-testdev,addr=5)

# Tickless idle under icount with "nohz=off": the tick never stops (the
# default: ktest-clocks-icount). The scheduling classes' suites, time-sliced
# by the real tick, run with all the others (spinning for seconds is slow
# under icount).
add_test(NAME ktest-tick-sched-nohz-off COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites tick_sched --append "nohz=off" --icount --timeout 60)

# Tickless idle on two CPUs under icount: a timer left on the base of the
# CPU that idles without its tick, hard-interrupt work queued there and
# console output deferred there (from an interrupt and an NMI) run to the
# jiffy (the four-CPU run is in ktest-smp4-256M); the boot time read on one
# CPU while another has the timekeeper half written.
add_test(NAME ktest-tick-sched-smp2-icount COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites tick_sched_smp,timekeeping_smp --smp 2 --append "tick_sched_smp_exact" --icount --timeout 120)

# "log_buf_len" moves the log to a larger ring during start-up.
add_test(NAME boot-log-buf-len COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "log_buf_len=1M" --expect "log_buf_len: 1048576" --expect "\\] Kernel command line: ")
# A ring larger than the machine panics before start-up has interrupts: the
# panic waits as any other does, with no interrupt reaching the early table.
add_test(NAME boot-early-panic-waits-quietly COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --timeout 60 --memory 256 --append "log_buf_len=1G" --expect "never printed")
set_tests_properties(boot-early-panic-waits-quietly PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: .*Failed to allocate"
  FAIL_REGULAR_EXPRESSION "BUG: Int|Unknown interrupt")

# More than 32 environment words for the first program: the boot goes on
# until the console exists, then panics; the runner must see a panicking
# kernel that never reaches the test device as a failure too.
set(TOO_MANY_ENV "")
foreach(i RANGE 1 33)
  string(APPEND TOO_MANY_ENV " e${i}=x")
endforeach()
add_test(NAME boot-too-many-env-words-panics COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "${TOO_MANY_ENV}" --expect "never printed")
set_tests_properties(boot-too-many-env-words-panics PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: Too many boot env vars at `e31=x'")

# 3. User-space programs: built and packed; they run once exec exists.
add_test(NAME initramfs-contents COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/check_initramfs.py ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         /init /dev/console ${INITRAMFS_EXPECT})
add_test(NAME initramfs-tools COMMAND ${Python3_EXECUTABLE} -m unittest discover
         -s ${CMAKE_SOURCE_DIR}/tools -p "*_test.py")

# The NS8390 library on QEMU's NE2000 cards wired to the host frame peer
# (tools/netpeer.py): every byte checked both ways, filters, bad frames
# from the wire, busy buffers, resets, the driver unbound and bound again
# while frames flow; then, on PCI, packet sockets capturing the peer's
# frames and sending to it, and a suspend to RAM under traffic (suite
# uprog_nic). PCI on one, two and four CPUs, ISA on one. Four CPUs run
# under instruction counting, one emulator thread for all: there a CPU that
# the firmware started on the wake-up and left running takes the turns of
# the boot CPU, which then never gets far enough to bring it up again.
foreach(nic ne2k_pci-smp1 ne2k_pci-smp2 ne2k_pci-smp4 ne2k_isa-smp1)
  string(REGEX MATCH "^[a-z0-9_]+" card ${nic})
  string(REGEX MATCH "[0-9]+$" cpus ${nic})
  set(suites ne2k)
  if(card STREQUAL "ne2k_pci")
    set(suites ne2k,uprog_nic --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio)
  endif()
  set(clock "")
  if(cpus EQUAL 4)
    set(clock --icount-idle-real --icount-shift 3)
  endif()
  add_test(NAME ktest-${nic} COMMAND ${RUNNER} --image ${TEST_IMG} --suites ${suites} --nic ${card}
           --smp ${cpus} ${clock} --timeout 120)
endforeach()

# The machine as an IPv4 router between two NE2000 PCI cards, each on a host
# frame peer of its own: datagrams from one peer to the other pass with one
# less hop, or are answered (time exceeded, fragmentation needed, redirect),
# fragmented for a smaller MTU, or held back with forwarding off (suite
# uprog_fwd). The forwarding runs in the receive softirq of whichever CPU
# takes the card's interrupt: one and four CPUs. On four, as in the other
# boots with NE2000 peers on several CPUs, the guest's clock counts
# instructions while a CPU runs: a host that stalled the vCPU due to take a
# card's interrupt ran out the transmit watchdog on another CPU's tick (the
# card reset lost a datagram, and the watchdog's warning failed the run).
foreach(cpus 1 4)
  set(clock "")
  if(cpus EQUAL 4)
    set(clock --icount-idle-real --icount-shift 3)
  endif()
  add_test(NAME ktest-ipfwd-smp${cpus} COMMAND ${RUNNER} --image ${TEST_IMG} --suites uprog_fwd
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --nic ne2k_pci --nic ne2k_pci
           --smp ${cpus} ${clock} --timeout 120)
endforeach()

# The legacy device options "netdev=" and "ether=" on the command line: the
# slots they fill at the widths of the interface map, a name cut to 15
# characters, an option without a name ignored, the probes' look-ups. The
# boot also has the Fast Open key's one first drawing to itself: a key set
# while the first cookie installs its random one.
add_test(NAME ktest-netdev-boot COMMAND ${RUNNER} --image ${TEST_IMG} --suites netdev_boot,tcp_fastopen_first_key
         --append "netdev=0x109,0x12280,0xd0000,0xd3fff,tvboot0 ether=5,0x300,tvboot1 netdev=7,0x310,tvboot-long-name-cut netdev=3,0x320,"
         --timeout 60)

# Machines and command lines start-up must survive: each boots, or is
# refused with a message (and a halt, never a reset loop or silence).
# Processors without what the kernel executes unconditionally.
foreach(cpu 486 pentium qemu32,-cmov qemu32,-pae qemu32,-cx8 qemu32,-tsc)
  string(REGEX REPLACE "^.*-" "" lacks "${cpu}")
  if(cpu MATCHES "^(486|pentium)$")
    set(lacks "pae")
  endif()
  add_test(NAME boot-refuses-cpu-${cpu} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 30
           --qemu-arg=-cpu --qemu-arg=${cpu}
           --no-end --expect "^Tovra cannot run on this processor\\. It lacks:.* ${lacks}( |$)"
           --expect "^System halted\\.$")
endforeach()
add_test(NAME boot-refuses-isapc COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 30
         --qemu-arg=-machine --qemu-arg=isapc
         --no-end --expect "^Tovra cannot run on this processor\\. It lacks: tsc cx8 pae cmov$"
         --expect "^System halted\\.$")
# Processors without the extended CPUID range run it.
foreach(cpu pentium2 pentium3)
  add_test(NAME boot-runs-on-${cpu} COMMAND ${RUNNER} --image ${TEST_IMG} --suites boot
           --memory 128 --timeout 60 --qemu-arg=-cpu --qemu-arg=${cpu})
endforeach()

# Memory type range registers are real on this model: the suite changes
# them with four CPUs (one taken down and brought back), through /proc/mtrr
# and its requests. The microcode loader reads update files for this
# processor and takes images on its device, on every CPU. The L3 index
# disable of a simulated northbridge is raced by writers on two CPUs.
add_test(NAME ktest-mtrr-microcode-pentium3-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites mtrr,microcode,amd_l3 --smp 4 --memory 256 --timeout 120
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append retain_initrd
         --qemu-arg=-cpu --qemu-arg=pentium3)

# The other vendor's early loader: on the emulator's phenom (family 10h)
# the boot and the second CPU read the archive's container file with paging
# off, and the late loader's cache gets the container that lists them. The
# cache directories of its two cores name the L3 they share.
add_test(NAME ktest-microcode-amd-phenom-smp2 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites microcode,cacheinfo --smp 2 --memory 128 --timeout 60
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append retain_initrd
         --qemu-arg=-cpu --qemu-arg=phenom)

# The boot processor is identified by vendor, family, model and stepping as
# the emulated model reports them.
foreach(entry "qemu32|Intel QEMU Virtual CPU version 2\\.5\\+ \\(fam: 06, model: 06, stepping: 03\\)"
              "pentium3|Intel Pentium III \\(Katmai\\) \\(fam: 06, model: 07, stepping: 03\\)"
              "coreduo|Genuine Intel\\(R\\) CPU +T2600 +@ 2\\.16GHz \\(fam: 06, model: 0e, stepping: 08\\)"
              "athlon|AMD QEMU Virtual CPU version 2\\.5\\+ \\(fam: 06, model: 02, stepping: 03\\)"
              "max|AMD QEMU TCG CPU version 2\\.5\\+ \\(fam: 06, model: 06, stepping: 03\\)")
  string(REGEX REPLACE "\\|.*$" "" cpu "${entry}")
  string(REGEX REPLACE "^[^|]*\\|" "" line "${entry}")
  add_test(NAME boot-identifies-cpu-${cpu} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
           --qemu-arg=-cpu --qemu-arg=${cpu} --expect "\\] smpboot: CPU0: ${line}$")
endforeach()

# The record against the raw CPUID leaves the guest prints, decoded by the
# checker on its own; and the cache size each model is known to have (KB).
foreach(entry qemu32|16384 pentium3|16384 coreduo|16384 athlon|512 max|512)
  string(REGEX REPLACE "\\|.*$" "" cpu "${entry}")
  string(REGEX REPLACE "^[^|]*\\|" "" kb "${entry}")
  add_test(NAME ktest-cpuid-decode-${cpu} COMMAND ${Python3_EXECUTABLE}
           ${CMAKE_SOURCE_DIR}/tools/cpuid_check.py --image ${TEST_IMG} --cpu ${cpu} --cache-kb ${kb})
endforeach()

# Supervisor-mode execution and access prevention of a processor that has
# both, with each option that takes one away.
foreach(opt none nosmep nosmap)
  add_test(NAME ktest-cpu-cr4-max-${opt} COMMAND ${RUNNER} --image ${TEST_IMG} --suites cpu_cr4
           --append "${opt}" --qemu-arg=-cpu --qemu-arg=max --timeout 60)
endforeach()

# Vendor set-up of processors the emulator only imitates (its own leaves
# under another vendor and signature): a VIA C3 whose L2 size is reported
# shifted by 8 bits, a later Centaur part, a K6 with write allocation, a
# Transmeta part, an early Atom losing large pages, an Intel model whose
# MONITOR needs a cache flush, a family 15 part (sizes from CPUID 4 only).
foreach(entry "c3|athlon,vendor=CentaurHauls,family=6,model=7|2"
              "centaur-model-f|athlon,vendor=CentaurHauls,family=6,model=15|512"
              "k6|athlon,family=5,model=9|512"
              "transmeta|athlon,vendor=GenuineTMx86|512"
              "atom-pse-erratum|coreduo,model=28,stepping=2|16384"
              "intel-model-2f|coreduo,model=47|16384"
              "intel-family-15|coreduo,family=15,model=4|16384")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 cpu)
  list(GET parts 2 kb)
  add_test(NAME ktest-cpuid-decode-${name} COMMAND ${Python3_EXECUTABLE}
           ${CMAKE_SOURCE_DIR}/tools/cpuid_check.py --image ${TEST_IMG} --cpu ${cpu} --cache-kb ${kb})
endforeach()
# Cyrix and NSC names come from the configuration registers: with none at
# ports 0x22/0x23 (nothing answers there), the probe finds a 486 DLC without
# DEVID registers. The NSC Geode GX2 (family 5 model 5) keeps its name.
add_test(NAME boot-identifies-cyrix-without-devid COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --qemu-arg=-cpu --qemu-arg=qemu32,vendor=CyrixInstead
         --expect "\\] smpboot: CPU0: Cyrix Cx486DLC \\(fam: 06, model: 01, stepping: 00\\)$")
add_test(NAME boot-identifies-nsc-geode-gx2 COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         "--qemu-arg=-cpu" "--qemu-arg=qemu32,vendor=Geode by NSC,family=5,model=5"
         --expect "\\] smpboot: CPU0: NSC QEMU Virtual CPU version 2\\.5\\+ \\(fam: 05, model: 05, stepping: 03\\)$")
# K6 write allocation covers the memory up to 508 MiB (old style) or
# 4092 MiB (new style).
add_test(NAME boot-k6-old-style-write-allocation COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --memory 1024 --qemu-arg=-cpu --qemu-arg=athlon,family=5,model=8,stepping=7
         --expect "Enabling old style K6 write allocation for 508 Mb$")
add_test(NAME boot-k6-new-style-write-allocation COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --memory 1024 --qemu-arg=-cpu --qemu-arg=athlon,family=5,model=8,stepping=8
         --expect "Enabling new style K6 write allocation for 10(1[0-9]|2[0-4]) Mb$")

# A Pentium Pro stepping with the RAM erratum keeps the affected range out
# of use; a stepping without it leaves the map alone.
add_test(NAME boot-ppro-ram-erratum COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60 --memory 2048
         --qemu-arg=-cpu --qemu-arg=qemu32,model=1,stepping=7
         --expect "Pentium Pro with Errata#50 detected\\. Taking evasive action\\.$"
         --expect "bad_ppro: \\[mem 0x0000000070000000-0x000000007003ffff\\] reserved$"
         --expect "bad_ppro: \\[mem 0x0000000070040000-0x[0-9a-f]+\\] usable$")
add_test(NAME boot-ppro-fixed-stepping COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60 --memory 2048 -v
         --qemu-arg=-cpu --qemu-arg=qemu32,model=1,stepping=8
         --expect "\\] smpboot: CPU0: Intel .*\\(fam: 06, model: 01, stepping: 08\\)$")
set_tests_properties(boot-ppro-fixed-stepping PROPERTIES FAIL_REGULAR_EXPRESSION "Errata#50|bad_ppro")
# "show_msr=1": the boot CPU's model-specific registers of the listed ranges
# follow its identification line, first range to last.
add_test(NAME boot-show-msr COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60 --append "show_msr=1"
         --expect "^\\[ *[0-9.]+\\]  MSR0000001b: 00000000fee00900$"
         --expect "^\\[ *[0-9.]+\\]  MSRc001103a: [0-9a-f]{16}$")
# Polling idle on a core with two hardware threads is warned about.
add_test(NAME boot-poll-idle-with-ht-warns COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "idle=poll" --qemu-arg=-smp --qemu-arg=2,threads=2
         --expect "process: WARNING: polling idle and HT enabled, performance may degrade$")

# A vendor string no driver knows: reported, generic set-up, boot goes on.
add_test(NAME boot-identifies-unknown-vendor COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --qemu-arg=-cpu --qemu-arg=qemu32,vendor=TovraTestCPU
         --expect "CPU: vendor_id 'TovraTestCPU' unknown, using generic init\\.$"
         --expect "CPU: Your system may be unstable\\.$"
         --expect "\\] smpboot: CPU0: TovraTestCPU QEMU Virtual CPU version 2\\.5\\+ \\(fam: 06, model: 06, stepping: 03\\)$")
add_test(NAME ktest-cpuid-clearcpuid COMMAND ${RUNNER} --image ${TEST_IMG} --suites cpuid
         --append "clearcpuid=25 clearcpuid=320" --memory 128 --timeout 60)

# Each thread's FPU registers across switches, per switching policy and save
# format (the runs above switch lazily and save with FXSAVE), and on an AMD
# model whose restores first clear the exception pointers: NAME|CPU|OPTIONS.
foreach(entry "fxsave-eager|qemu32|eagerfpu=on" "fnsave-lazy|qemu32|nofxsr"
              "xsave-eager|max|eagerfpu=auto" "xsave-lazy|max|eagerfpu=off"
              "fxsave-noxsave|max|noxsave" "fxsave-amd-leak|athlon|")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 cpu)
  list(GET fields 2 opts)
  add_test(NAME ktest-fpu-${name} COMMAND ${RUNNER} --image ${TEST_IMG} --suites fpu,thread
           --memory 128 --timeout 120 --qemu-arg=-cpu --qemu-arg=${cpu} --append "${opts}")
endforeach()
# Lazy switching cannot carry the bound-register components: they leave XCR0.
add_test(NAME boot-xsave-lazy-drops-eager-components COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --timeout 60 --qemu-arg=-cpu --qemu-arg=max --append "eagerfpu=off"
         --expect "xsave: eagerfpu not present, disabling some xstate features: 0x18$"
         --expect "xsave: enabled xstate_bv 0x[0-7], cntxt size 0x[0-9a-f]+$")
add_test(NAME boot-eagerfpu-bad-value COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "eagerfpu=sometimes no387"
         --expect "fpu: eagerfpu=sometimes: expected on, off or auto$"
         --expect "fpu: no387: no FPU emulation in this kernel, the FPU stays in use$")

# The kernel runs at 16 MiB: less RAM is refused, a little more (room for the
# test image) is enough.
add_test(NAME boot-refuses-16M COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --memory 16 --timeout 30
         --no-end --expect "^Tovra needs @KERNEL_MIB@ MiB of RAM: this machine has too little memory\\.$"
         --expect "^System halted\\.$")
# The test image carries every suite and test program (past 12 MiB with its
# zeroed data, and growing with each suite): 48 MiB leaves it room. In 32 MiB
# it had 186 free pages left, and the boot suite's 512 KiB copy source none.
add_test(NAME boot-runs-in-48M COMMAND ${RUNNER} --image ${TEST_IMG} --suites boot
         --memory 48 --timeout 60)

# Initial RAM disks the loader put where the kernel goes (it places them at
# the top of RAM): moved below 16 MiB, or refused when they fit nowhere.
# The disks: the real archive, zeros up to 2 MiB (none when the archive is
# longer), then the byte pattern (offset * 131 + 7) & 0xff that the boot
# suite checks after a move.
foreach(size 3 15)
  add_custom_command(OUTPUT tovra-initramfs-${size}M.cpio
    COMMAND ${Python3_EXECUTABLE} -c "import sys; a = open(sys.argv[1], 'rb').read(); k = max(2 << 20, len(a)); n = int(sys.argv[3]) << 20; p = bytes((i * 131 + 7) & 255 for i in range(256)) * 2; open(sys.argv[2], 'wb').write(a + bytes(k - len(a)) + (p[k % 256:k % 256 + 256] * ((n - k) // 256 + 1))[:n - k])"
            tovra-initramfs.cpio tovra-initramfs-${size}M.cpio ${size}
    DEPENDS tovra-initramfs.cpio VERBATIM)
endforeach()
add_custom_target(boot_test_initrds ALL DEPENDS tovra-initramfs-3M.cpio tovra-initramfs-15M.cpio)
# A disk of an empty archive (its trailer alone) with a pattern in its
# second half: placed by the loader at the top of usable RAM, which ends
# 32 KiB past the kernel's end rounded up to 64 KiB, it covers the
# kernel's end, and
# start-up moves it below 16 MiB above the loaded image. Its size follows
# the image (tools/initrd_over_kernel.py). The real archive is too large for
# that, and RAM with room above the kernel would not overlap it. The test
# image's loaded bytes reach past 16 MiB, leaving no room below: the boot
# suite's own image (cmake/kernel.cmake) runs it.
set(BOOT_SUITE_IMG ${CMAKE_BINARY_DIR}/tovra-boot.img)
add_custom_command(OUTPUT tovra-initramfs-trailer-over-kernel.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/initrd_over_kernel.py
          ${BOOT_SUITE_IMG} tovra-initramfs-trailer-over-kernel.cpio 32
  DEPENDS ${BOOT_SUITE_IMG} ${CMAKE_SOURCE_DIR}/tools/initrd_over_kernel.py VERBATIM)
add_custom_target(boot_test_trailer_initrd ALL DEPENDS tovra-initramfs-trailer-over-kernel.cpio)
add_test(NAME boot-initrd-over-the-kernel-is-moved COMMAND ${RUNNER} --image ${BOOT_SUITE_IMG}
         --suites boot --memory-kib-over-kernel 32 --timeout 60 --append "retain_initrd" --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-trailer-over-kernel.cpio
         --expect "^setup: the initial RAM disk lay where the kernel goes at 16 MiB: moved out of its way\\.$")
# RAM 1 MiB past the normal kernel's end: the 15 MiB disk at its top covers
# 16 MiB, and neither below 16 MiB nor above the kernel has room for it.
add_test(NAME boot-initrd-over-the-kernel-without-room COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --memory-over-kernel 1 --timeout 30 --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-15M.cpio
         --no-end --expect "^The initial RAM disk lies where the kernel goes at 16 MiB, and there is no RAM to move it to\\.$"
         --expect "^System halted\\.$")
# Above the direct map (made small with "vmalloc="): copied below its end.
add_test(NAME boot-initrd-above-the-direct-map-is-moved COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites boot --memory 256 --append "vmalloc=800M retain_initrd" --timeout 60
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs-3M.cpio)

# Layout options: a fixmap top rounded to whole pages (kmaps go through
# it), no large pages.
add_test(NAME boot-reservetop-and-nopentium COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites boot,highmem --memory 1024 --append "reservetop=5000 mem=nopentium" --timeout 120)

# --- Start-up layout options with hostile values -------------------------
# "highmem=", "vmalloc=", "mem=", "memmap=", "reservetop=" with zero, tiny,
# unaligned and huge values at 128 MiB, 2 GiB and 3.5 GiB: each gives a sane
# layout or a clear refusal, and the machine boots to the end of start-up
# without an oops. Refusals leave the state alone, so they share one boot;
# a value that is taken (or refused only once the layout is computed, as
# "highmem=" is) boots alone. A row: name|MiB|options|expected line|...
# (";" would split a row and brackets would join rows: the expressions
# match them with "." and \x5b, \x5d).
set(LAYOUT_CASES
  "refusals|2048|mem=0 mem=4200 memmap=0 memmap=16M memmap=99999G@0 memmap=1G@3G vmalloc=0 vmalloc=4200 vmalloc=99999G reservetop=99999G highmem=junk|Malformed early option 'mem'$|Malformed early option 'highmem'$|mem=4200 leaves no memory beyond the kernel .*. ignored$|memmap=0 leaves no memory beyond the kernel .*. ignored$|memmap=16777216 leaves no memory beyond the kernel .*. ignored$|memmap=0x61a7c0000000@0x0 claims a device or firmware window as RAM. ignored$|memmap=0x40000000@0xc0000000 claims a device or firmware window as RAM. ignored$|vmalloc=0 is below the least vmalloc area \\(32 MiB\\), ignored$|vmalloc=4200 is below the least vmalloc area|vmalloc=107373108658176 leaves too little low memory, ignored$|reservetop=107373108658176 leaves too little address space, ignored$|\\x5d 1157MB HIGHMEM available\\.$|\\x5d 889MB LOWMEM available\\.$"
  "highmem-zero|2048|highmem=0|\\x5d 0MB HIGHMEM available\\.$|\\x5d 889MB LOWMEM available\\.$|\\x5d Memory: .* 0K highmem\\)$"
  "highmem-one-page|2048|highmem=4200|\\x5d 889MB LOWMEM available\\.$|\\x5d Memory: .* 4K highmem\\)$"
  "highmem-tiny|3584|highmem=1|\\x5d 889MB LOWMEM available\\.$|\\x5d Memory: .* 0K highmem\\)$"
  "highmem-one-page|128|highmem=4200|\\x5d 127MB LOWMEM available\\.$|\\x5d Memory: .* 4K highmem\\)$"
  "highmem-256M|2048|highmem=256M|\\x5d 256MB HIGHMEM available\\.$|\\x5d Memory: .* 262144K highmem\\)$"
  "highmem-huge|128|highmem=99999G|highmem size \\(8388607MB\\) is bigger than pages available \\(127MB\\)!$|\\x5d 0MB HIGHMEM available\\.$"
  "highmem-huge|3584|highmem=99999G|only 2181MB highmem pages available, ignoring highmem size of 8388607MB!$|\\x5d 2181MB HIGHMEM available\\.$"
  "highmem-little-lowmem|128|highmem=100M|highmem size \\(100MB\\) results in <64MB lowmem, ignoring it!$|\\x5d 127MB LOWMEM available\\.$"
  "vmalloc-unaligned|2048|vmalloc=300001234|\\x5d 723MB LOWMEM available\\.$|    vmalloc : 0x[0-9a-f]+ - 0x[0-9a-f]+   \\( 289 MB\\)$"
  "vmalloc-large|3584|vmalloc=800M|\\x5d 209MB LOWMEM available\\.$|    vmalloc : 0x[0-9a-f]+ - 0x[0-9a-f]+   \\( 801 MB\\)$"
  "vmalloc-large|128|vmalloc=900M|\\x5d 17MB HIGHMEM available\\.$|\\x5d 109MB LOWMEM available\\.$"
  "reservetop|2048|reservetop=0 reservetop=64M|Reserving virtual address space above 0xfc000000$|\\x5d 825MB LOWMEM available\\.$"
  "mem-unaligned|2048|mem=300001234|user: \\x5bmem 0x0000000000100000-0x0000000011e1a7d1\\x5d usable$|\\x5d 286MB LOWMEM available\\.$|\\x5d 0MB HIGHMEM available\\.$"
  "mem-huge|3584|mem=99999G|e820: user-defined physical RAM map:$|\\x5d 2181MB HIGHMEM available\\.$"
  "memmap-ram-over-devices-only|128|memmap=exactmap,100M@0|memmap=0x6400000@0x0 claims a device or firmware window as RAM. ignored$|e820: the user-defined memory map leaves start-up no RAM of its own. the firmware's map is used$|\\x5d 127MB LOWMEM available\\.$"
  "memmap-all-reserved|2048|memmap=99999G$0|e820: the user-defined memory map leaves start-up no RAM of its own. the firmware's map is used$|\\x5d 1157MB HIGHMEM available\\.$"
  "memmap-unaligned-hole|128|memmap=4200$0x1234567|user: \\x5bmem 0x0000000001234567-0x00000000012355ce\\x5d reserved$|\\x5d 127MB LOWMEM available\\.$"
  "memmap-unaligned-limit|3584|memmap=300001234|\\x5d 286MB LOWMEM available\\.$|\\x5d 0MB HIGHMEM available\\.$"
  "core-too-large|128|kernelcore=99999999G movablecore=88888888G|memory size 107374181326258176 does not fit in pages$|memory size 95443716734451712 does not fit in pages$|\\x5d 127MB LOWMEM available\\.$"
)
foreach(row IN LISTS LAYOUT_CASES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields name mem options)
  set(expects "")
  foreach(line IN LISTS fields)
    list(APPEND expects --expect "${line}")
  endforeach()
  add_test(NAME boot-layout-${name}-${mem}M COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
           --memory ${mem} --timeout 90 --append "${options}" ${expects})
endforeach()
# --- end of the start-up layout options ------------------------------------

# Seventy holes overflow the memory map: what is dropped is named.
set(MEMMAP_HOLES "")
foreach(i RANGE 0 69)
  math(EXPR hole "0x1000000 + ${i} * 0x200000" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND MEMMAP_HOLES " memmap=4K$${hole}")
endforeach()
add_test(NAME boot-memmap-overflow-names-dropped-ram COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --memory 256 --timeout 60 --append "${MEMMAP_HOLES}"
         --expect "e820: table full; dropping \\[mem 0x[0-9a-f]+-0x0ffdffff\\] usable$")
# Items without a number are ignored: all RAM stays.
add_test(NAME boot-memmap-without-number-ignored COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --memory 256 --timeout 60 --append "memmap=garbage memmap=kitten memmap=M"
         --expect "\\] Memory: [0-9]+K/2[0-9][0-9][0-9][0-9][0-9]K available")
# A memory limit that leaves nothing beyond the kernel is refused, not fatal.
add_test(NAME boot-mem-limit-below-kernel-ignored COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --memory 64 --timeout 60 --append "mem=1 mem=17M"
         --expect "mem=1 leaves no memory beyond the kernel .*; ignored"
         --expect "mem=17825792 leaves no memory beyond the kernel .*; ignored"
         --expect "\\] Memory: [0-9]+K/6[0-9][0-9][0-9][0-9]K available")

# A command line past 2047 characters: terminated, and its cut last word
# ("memmap=4K$0x2640000" cut to "memmap=4") dropped with a warning. The
# runner's 32 characters (--isapnp: no "noisapnp"), 2006 of ignored
# module-parameter words, then the word the cut falls into.
string(REPEAT "x.fill_wo " 200 LONG_CMDLINE)
add_test(NAME boot-long-cmdline-drops-cut-word COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --timeout 60 --isapnp --append "${LONG_CMDLINE}x.abcd memmap=4K$0x2640000"
         --expect "Kernel command line longer than 2047 characters: its cut last word 'memmap=4' is dropped"
         --expect "Memory: [0-9]+K/")

add_test(NAME boot-log-buf-len-above-limit COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "log_buf_len=2G" --expect "log_buf_len: 2G is above the limit of 1073741824 bytes")

# Panics on purpose (suites fatal_*, run by name only): the message, the
# panic notifier chain (the kernel-offset line and the test's own), "panic="
# restarting the machine after its delay or at once (QEMU runs -no-reboot, so
# a restart ends it with status 0; the test exit device gives 5), an oops in
# interrupt context or in the idle task, and an oops under "oops=panic".
add_test(NAME ktest-panic-notifier-chain COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_panic --timeout 60)
set_tests_properties(ktest-panic-notifier-chain PROPERTIES PASS_REGULAR_EXPRESSION
  "Kernel panic - not syncing: ktest: deliberate panic 42\n.*Call Trace:\n.*Kernel Offset: 0x0 from 0xc[0-9a-f]+ \\(relocation range: 0xc0000000-0x[0-9a-f]+\\)\n.*ktest: panic notifier saw event 0 'ktest: deliberate panic 42'\n.*QEMU status 5\\)")
add_test(NAME ktest-panic-prints-past-held-console-lock COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_panic_console_locked --timeout 60)
set_tests_properties(ktest-panic-prints-past-held-console-lock PROPERTIES PASS_REGULAR_EXPRESSION
  "Kernel panic - not syncing: ktest: panic with the console locked\n.*QEMU status 5\\)")
# Power-off while a task holds the console lock: the last line waits for it.
add_test(NAME ktest-power-off-prints-past-held-console-lock COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_power_off_console_locked --timeout 60)
set_tests_properties(ktest-power-off-prints-past-held-console-lock PROPERTIES PASS_REGULAR_EXPRESSION
  "reboot: Power down\n.*QEMU status 0\\)")
add_test(NAME ktest-panic-restarts-after-timeout COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_panic --append "panic=1" --timeout 60)
set_tests_properties(ktest-panic-restarts-after-timeout PROPERTIES PASS_REGULAR_EXPRESSION
  "ktest: panic notifier saw.*\n.*Rebooting in 1 seconds\\.\\..*QEMU status 0\\)")
# 2147484 seconds overflow a 32-bit count of milliseconds: the wait must
# still run (its first blink restarts the machine).
add_test(NAME ktest-panic-waits-for-long-timeout COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_panic_long_wait --append "panic=2147484" --timeout 60)
set_tests_properties(ktest-panic-waits-for-long-timeout PROPERTIES PASS_REGULAR_EXPRESSION
  "Rebooting in 2147484 seconds\\.\\..*ktest: panic blink 1 during the wait\n.*QEMU status 0\\)")
# The persistent store keeps a panic's log across a warm restart: the first
# boot registers the RAM test backend on a reserved area and panics, "panic=1"
# resets the machine (QEMU keeps its memory), and the second boot of the same
# QEMU process finds the panic message in the store's files.
add_test(NAME ktest-pstore-panic-survives-restart COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_pstore_restart --restarts 1
         --append "panic=1 memmap=64K\$0x6000000 ktest_pstore_ram=0x6000000" --timeout 60)
# The firmware's error-record store on QEMU's "acpi-erst" device, its NVRAM
# in a file of the test's own: records written, read back and cleared
# through the store and its persistent-store backend (1 and 4 CPUs); then
# two QEMU runs over one file, the second finding what the first wrote.
# Each entry has its own file, so that they may run at once; the entry
# boots again for each word of PHASES (its environment), over the same file.
function(tovra_erst_test name file)
  add_test(NAME ${name} COMMAND sh -c
           "f=$1; shift; rm -f \"$f\" && \"$@\" && for a in $PHASES; do \"$@\" $a || exit; done"
           sh ${file} ${RUNNER} --image ${TEST_IMG} --timeout 60 ${ARGN}
           --qemu-arg=-object
           --qemu-arg=memory-backend-file,id=erstnvram,mem-path=${file},size=0x10000,share=on
           --qemu-arg=-device --qemu-arg=acpi-erst,memdev=erstnvram)
endfunction()
tovra_erst_test(ktest-erst-device ${CMAKE_BINARY_DIR}/erst-nvram-1 --suites erst_dev)
tovra_erst_test(ktest-erst-device-smp4 ${CMAKE_BINARY_DIR}/erst-nvram-4 --suites erst_dev --smp 4)
tovra_erst_test(ktest-erst-survives-qemu-restart ${CMAKE_BINARY_DIR}/erst-nvram-r
                --suites erst_restart)
set_tests_properties(ktest-erst-survives-qemu-restart PROPERTIES
                     ENVIRONMENT "PHASES=--append=erst_phase=2")
# A fatal block from an NMI error source panics after printing the block
# still queued for the IRQ work; a panic time-out given ("panic=1") is kept
# (without one the source sets 30 seconds).
add_test(NAME ktest-ghes-fatal-nmi-panics COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_ghes_nmi --append "panic=1" --timeout 60)
set_tests_properties(ktest-ghes-fatal-nmi-panics PROPERTIES PASS_REGULAR_EXPRESSION
  "\\{1\\}\\[Hardware Error\\]: Hardware error from APEI Generic Hardware Error Source: 21\n.*event severity: recoverable\n.*\\{2\\}\\[Hardware Error\\]: Hardware error from APEI Generic Hardware Error Source: 21\n.*event severity: fatal\n.*Kernel panic - not syncing: Fatal hardware error!\n.*Rebooting in 1 seconds\\.\\..*QEMU status 0\\)")
add_test(NAME ktest-panic-restarts-at-once COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_panic --append "panic=-1" --timeout 60)
set_tests_properties(ktest-panic-restarts-at-once PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest: panic notifier saw.*QEMU status 0\\)"
  FAIL_REGULAR_EXPRESSION "Rebooting in")
add_test(NAME ktest-oops-in-interrupt-panics COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_oops_in_interrupt --timeout 60)
set_tests_properties(ktest-oops-in-interrupt-panics PROPERTIES PASS_REGULAR_EXPRESSION
  "divide error: 0000 \\[#1\\] PREEMPT SMP.*---\\[ end trace [0-9a-f]+ \\]---\n.*Kernel panic - not syncing: Fatal exception in interrupt\n.*QEMU status 5\\)")
add_test(NAME ktest-oops-in-idle-panics COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_oops_in_idle --timeout 60)
set_tests_properties(ktest-oops-in-idle-panics PROPERTIES PASS_REGULAR_EXPRESSION
  "divide error: 0000 \\[#1\\] PREEMPT SMP .*CPU: 0 PID: 0 Comm: swapper/0 .*Kernel panic - not syncing: Attempted to kill the idle task!\n.*QEMU status 5\\)")
add_test(NAME ktest-oops-panics-with-oops-panic COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_oops --append "oops=panic" --timeout 60)
set_tests_properties(ktest-oops-panics-with-oops-panic PROPERTIES PASS_REGULAR_EXPRESSION
  "divide error: 0000 \\[#1\\] PREEMPT SMP.*Kernel panic - not syncing: Fatal exception\n.*QEMU status 5\\)")
# BUG() before the trap table is complete: the early fault report names the
# file and line of the bug table's entry.
add_test(NAME boot-early-bug-names-file-and-line COMMAND ${RUNNER} --image ${TEST_IMG}
         --timeout 60 --append ktest_early_bug --no-end --expect-fatal
         --expect "\\] kernel BUG at .*oops_ktest\\.cpp:[0-9]+!$" --expect "\\] BUG: Int 6: ")
# "kstack=": the register report's raw stack has that many words.
add_test(NAME ktest-dumpstack-kstack-option COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites dumpstack --append "kstack=12" --timeout 120)
# Option values that are refused: a number option with garbage, "oops"
# without a value.
add_test(NAME boot-panic-option-garbage-refused COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "panic=garbage" --expect "`garbage' invalid for parameter `panic'")
add_test(NAME boot-oops-option-without-value COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "oops" --expect "Malformed early option 'oops'")

# A double fault provoked on purpose (a push with the stack pointer on an
# unmapped page) ends on the double-fault task with its report: the runner
# takes those lines as the outcome and ends the run once they appeared.
add_test(NAME ktest-doublefault-report COMMAND ${RUNNER} --image ${TEST_IMG} --timeout 60
         --append ktest_doublefault --no-end --expect-fatal
         --expect "\\] PANIC: double fault, gdt at c[0-9a-f]{7} \\[256 bytes\\]$"
         --expect "\\] double fault, tss at c[0-9a-f]{7}$"
         --expect "\\] eip = c[0-9a-f]{7}, esp = 00bad000$"
         --expect "\\] eax = a0a0a0a0, ebx = b0b0b0b0, ecx = c0c0c0c0, edx = d0d0d0d0$"
         --expect "\\] esi = 5e5e5e5e, edi = d1d1d1d1$")
# Expecting a fatal report does not excuse another one.
add_test(NAME ktest-runner-expect-fatal-reports-other-panic COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD}
         --timeout 60 --append "${TOO_MANY_ENV}" --no-end --expect-fatal --expect "double fault")
set_tests_properties(ktest-runner-expect-fatal-reports-other-panic PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: Too many boot env vars")
# An NMI nobody claims: reported and survived, or with "unknown_nmi_panic"
# the end ("unknown_nmi_panicky" is not that option).
add_test(NAME boot-unknown-nmi-reported COMMAND ${RUNNER} --image ${TEST_IMG} --timeout 60
         --append "ktest_unclaimed_nmi unknown_nmi_panicky"
         --expect "\\] Uhhuh\\. NMI received for unknown reason [0-9a-f][0-9a-f] on CPU 0\\.$"
         --expect "\\] Do you have a strange power saving mode enabled\\?$"
         --expect "\\] Dazed and confused, but trying to continue$")
add_test(NAME boot-unknown-nmi-panic COMMAND ${RUNNER} --image ${TEST_IMG} --timeout 60
         --append "ktest_unclaimed_nmi unknown_nmi_panic" --no-end --expect-fatal
         --expect "\\] Uhhuh\\. NMI received for unknown reason [0-9a-f][0-9a-f] on CPU 0\\.$"
         --expect "\\] Do you have a strange power saving mode enabled\\?$"
         --expect "\\] Kernel panic - not syncing: NMI: Not continuing$")

# ACPI tables: the list at start-up on QEMU's PC, its MADT's local APIC and
# IO-APIC; with "acpi=off" nothing is read; an unknown "acpi=" value is
# refused.
add_test(NAME boot-acpi-table-list COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60 --memory 256
         --expect "ACPI: RSDP 0x000f[0-9a-f]{4} 000014 \\(v00 BOCHS \\)$"
         --expect "ACPI: RSDT 0x0ffe[0-9a-f]{4} [0-9A-F]{6} \\(v01 BOCHS  BXPC     00000001 BXPC 00000001\\)$"
         --expect "ACPI: APIC 0x0ffe[0-9a-f]{4} 000078 \\(v01 BOCHS  BXPC     00000001 BXPC 00000001\\)$"
         --expect "ACPI: FACS 0x0ffe0000 000040$")
# Tables from the initial RAM disk (tools/mkacpioverride.py): the refused
# files reported, the accepted ones listed, the firmware's HPET replaced by
# the first of the two with its identity, and the HPET driver reading the
# replacement.
add_custom_command(OUTPUT acpi-override-initramfs.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkacpioverride.py
          acpi-override-initramfs.cpio tovra-initramfs.cpio
  DEPENDS tovra-initramfs.cpio ${CMAKE_SOURCE_DIR}/tools/mkacpioverride.py ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py
  VERBATIM)
add_custom_target(acpi_override_initrd ALL DEPENDS acpi-override-initramfs.cpio)
add_test(NAME boot-acpi-initrd-override COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --initrd ${CMAKE_BINARY_DIR}/acpi-override-initramfs.cpio
         --expect "\\] ACPI OVERRIDE: Bad table checksum \\[kernel/firmware/acpi/bad\\.aml\\]$"
         --expect "\\] ACPI OVERRIDE: Table smaller than ACPI header \\[kernel/firmware/acpi/short\\.aml\\]$"
         --expect "\\] HPET ACPI table found in initrd \\[kernel/firmware/acpi/hpet1\\.aml\\]\\[0x38\\]$"
         --expect "\\] SSDT ACPI table found in initrd \\[kernel/firmware/acpi/ssdt\\.aml\\]\\[0x24\\]$"
         --expect "\\] ACPI: Override \\[HPET-BXPC    \\], this is unsafe: tainting kernel$"
         --expect "\\] ACPI: HPET 0x[0-9a-f]{8} 000038 \\(v01 BOCHS  BXPC     00001234 TOVR 00000001\\)$"
         --expect "\\] ACPI: HPET id: 0x8086a201 base: 0xfed00000$")
# The _OSI and _OS options through the command line: every vendor string
# off, "Tovra" on, and the namespace's _OS_ renamed.
add_test(NAME boot-acpi-osi-options COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi_osi=Tovra acpi_osi=! acpi_os_name=Tovra"
         --expect "\\] ACPI: Overriding _OS definition to 'Tovra'$"
         --expect "\\] ACPI: Disabled all _OSI OS vendors$"
         --expect "\\] ACPI: Added _OSI\\(Tovra\\)$")
# The machine with the ACPI tables switched off, in one boot: the
# multiprocessor table read instead, the APIC suite with the processors from
# it (no PM timer), IO-APIC routing from it, and real interrupts in that
# shape.
add_test(NAME ktest-acpi-off COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites acpi,mpparse,acpi_glue,lapic,ioapic,irq_shapes,i8259
         --append "acpi=off" --timeout 120)
add_test(NAME boot-acpi-unknown COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi=sometimes" --expect "Malformed early option 'acpi'"
         --expect "ACPI: APIC 0x")
add_test(NAME boot-acpi-force-after-off COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi=off acpi=force acpi=rsdt" --expect "ACPI: APIC 0x")

# IO-APIC routing from the MP table ("acpi=off", boot ktest-acpi-off) and
# with the IO-APIC left out ("noapic", boot ktest-noapic); the default
# machine runs the suite in ktest-all. The boot lines of the routing, the timer check and "pirq=" in both table shapes (a
# PCI line of the MP table on GSI 9 becomes IRQ 24 + 9), and the debug dump.
add_test(NAME boot-ioapic-madt COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "apic=verbose pirq=10,11,0"
         --expect "\\] IOAPIC\\[0\\]: apic_id 0, version (17|32), address 0xfec00000, GSI 0-23$"
         --expect "\\] PIRQ redirection, working around broken MP-BIOS\\.$"
         --expect "\\] \\.\\.\\. PIRQ0 -> IRQ 10$" --expect "\\] \\.\\.\\. PIRQ2 -> IRQ 0$"
         --expect "\\] ENABLING IO-APIC IRQs$"
         --expect "\\] IOAPIC\\[0\\]: Set routing entry \\(0-2 -> 0x30 -> IRQ 0 Mode:0 Active:0 Dest:1\\)$"
         --expect "\\] \\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1$")
add_test(NAME boot-ioapic-mptable COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi=off apic=debug loglevel=8"
         --expect "\\] IOAPIC\\[0\\]: apic_id 0, version (17|32), address 0xfec00000, GSI 0-23$"
         --expect "\\]  apic 0 pin 0 not connected$"
         --expect "\\] IOAPIC\\[0\\]: Set routing entry \\(0-8 -> 0x38 -> IRQ 8 Mode:0 Active:0 Dest:1\\)$"
         --expect "\\] IOAPIC\\[0\\]: Set routing entry \\(0-9 -> 0x[0-9a-f]+ -> IRQ 33 Mode:1 Active:0 Dest:1\\)$"
         --expect "\\] \\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1$"
         --expect "\\] testing the IO APIC\\.+$" --expect "\\] IRQ33 -> 0:9$"
         --expect "\\] \\.+ done\\.$")
# The ACPI glue: the MADT's entries and the FADT's and HPET's lines at
# information level, the skipped routes at debug level; with "noapic" the
# MADT serves the processors only; a second MADT with a zero-length entry,
# chosen with "acpi_apic_instance=2", turns ACPI off and the MP table serves.
add_test(NAME boot-acpi-madt COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --expect "\\] ACPI: PM-Timer IO Port: 0x608$"
         --expect "\\] ACPI: LAPIC \\(acpi_id\\[0x00\\] lapic_id\\[0x00\\] enabled\\)$"
         --expect "\\] ACPI: LAPIC_NMI \\(acpi_id\\[0xff\\] dfl dfl lint\\[0x1\\]\\)$"
         --expect "\\] ACPI: IOAPIC \\(id\\[0x00\\] address\\[0xfec00000\\] gsi_base\\[0\\]\\)$"
         --expect "\\] ACPI: INT_SRC_OVR \\(bus 0 bus_irq 0 global_irq 2 dfl dfl\\)$"
         --expect "\\] ACPI: INT_SRC_OVR \\(bus 0 bus_irq 9 global_irq 9 high level\\)$"
         --expect "\\] Using ACPI \\(MADT\\) for SMP configuration information$"
         --expect "\\] ACPI: HPET id: 0x8086a201 base: 0xfed00000$"
         # The APIC driver the probe chose on the default machine (below).
         --expect "\\] Using APIC driver default$"
         --expect "\\] Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$"
         --expect "\\] Using IPI Shortcut mode$")
add_test(NAME boot-acpi-madt-debug COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "debug"
         --expect "\\] ACPI: Local APIC address 0xfee00000$"
         --expect "\\] Bus #0 is ISA$"
         --expect "\\] ACPI: IRQ0 used by override\\.$"
         --expect "\\] ACPI: IRQ2 used by override\\.$"
         --expect "\\] ACPI: IRQ9 used by override\\.$")
add_test(NAME boot-acpi-noapic COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "noapic"
         --expect "\\] ACPI: Skipping IOAPIC probe due to 'noapic' option\\.$"
         --expect "\\] Using ACPI for processor \\(LAPIC\\) configuration information$")
# The machine without its IO-APIC in one boot: the ACPI glue, IO-APIC
# routing left out, and real interrupts through the 8259 pair alone.
add_test(NAME ktest-noapic COMMAND ${RUNNER} --image ${TEST_IMG} --suites acpi_glue,ioapic,irq_shapes,i8259
         --append "noapic" --timeout 120)
# "pci=noacpi" keeps ACPI away from interrupt routing: the MADT serves the
# processors, the MP table the IO-APIC. "acpi_sci=" overrides the MADT's
# level, active-high SCI.
add_test(NAME boot-acpi-pci-noacpi COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "pci=noacpi"
         --expect "\\] Using ACPI for processor \\(LAPIC\\) configuration information$"
         --expect "\\] Intel MultiProcessor Specification v1\\.4$"
         --expect "\\] IOAPIC\\[0\\]: apic_id 0, version [0-9]+, address 0xfec00000, GSI 0-23$")
add_test(NAME boot-acpi-sci-option COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi_sci=edge acpi_sci=low apic=verbose"
         --expect "\\] Int: type 0, pol 3, trig 1, bus 00, IRQ 09, APIC ID 0, APIC INT 09$")
# The table bodies after their 36-byte header, which QEMU writes.
set(MADT_ZERO_LENGTH ${CMAKE_BINARY_DIR}/madt-zero-length-entry.bin)
set(MADT_SHORT_LAPIC ${CMAKE_BINARY_DIR}/madt-short-lapic-entry.bin)
execute_process(COMMAND ${Python3_EXECUTABLE} -c
  "import struct, sys; h = struct.pack('<II', 0xfee00000, 1); open(sys.argv[1], 'wb').write(h + bytes([0, 8, 0, 0, 1, 0, 0, 0, 1, 0])); open(sys.argv[2], 'wb').write(h + bytes([0, 6, 0, 0, 1, 0]))"
  ${MADT_ZERO_LENGTH} ${MADT_SHORT_LAPIC})
add_test(NAME boot-acpi-bad-madt-zero-length COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi_apic_instance=2"
         --qemu-arg=-acpitable --qemu-arg=sig=APIC,data=${MADT_ZERO_LENGTH}
         --expect "\\] ACPI: BIOS bug: multiple APIC/MADT found, using 2$"
         --expect "\\] ACPI: \\[APIC:0x05\\] Invalid zero length$"
         --expect "\\] ACPI: Invalid BIOS MADT, disabling ACPI$"
         --expect "\\] Intel MultiProcessor Specification v1\\.4$"
         --expect "\\] Processors: 1$")
# An entry shorter than its kind passes the walk and fails its handler
# before any processor was registered: the MP table lists them.
add_test(NAME boot-acpi-bad-madt-short-entry COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "acpi_apic_instance=2"
         --qemu-arg=-acpitable --qemu-arg=sig=APIC,data=${MADT_SHORT_LAPIC}
         --expect "\\] ACPI: Error parsing LAPIC entry$"
         --expect "\\] ACPI: Invalid BIOS MADT, disabling ACPI$"
         --expect "\\] Intel MultiProcessor Specification v1\\.4$"
         --expect "\\] Processor #0 \\(Bootup-CPU\\)$"
         --expect "\\] Processors: 1$")
# APIC drivers: the probe's choice and the routing line (in boot-acpi-madt,
# the default machine's boot), "apic=bigsmp"
# choosing the physical-destination driver without probing (interrupts
# still arrive: start-up completes), and the IPI mode lines.
add_test(NAME boot-apic-driver-bigsmp-option COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "apic=bigsmp"
         --expect "\\] Using APIC driver bigsmp$"
         --expect "\\] Enabling APIC mode:  Physflat\\.  Using 1 I/O APICs$")
add_test(NAME boot-apic-no-ipi-broadcast COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "no_ipi_broadcast=1"
         --expect "\\] Using No IPI Broadcast mode$"
         --expect "\\] Using IPI No-Shortcut mode$")
# More than eight possible CPUs turn the flat driver into bigsmp at the
# routing decision; eight keep it, and so does "apic=default".
add_test(NAME boot-apic-nine-cpus-bigsmp COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "possible_cpus=9"
         --expect "\\] Overriding APIC driver with bigsmp$"
         --expect "\\] Enabling APIC mode:  Physflat\\.  Using 1 I/O APICs$")
foreach(args "possible_cpus=8" "possible_cpus=9 apic=default")
  string(REPLACE " " "-" name "${args}")
  string(REPLACE "=" "-" name "${name}")
  add_test(NAME boot-apic-flat-kept-${name} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
           --append "${args}"
           --expect "\\] Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$")
  set_tests_properties(boot-apic-flat-kept-${name} PROPERTIES
    FAIL_REGULAR_EXPRESSION "Overriding APIC driver")
endforeach()
# The vector and IPI suites with the physical-destination driver.
add_test(NAME ktest-apic-bigsmp COMMAND ${RUNNER} --image ${TEST_IMG} --suites vector,apic_drivers
         --append "apic=bigsmp" --timeout 120)
# The CMOS clock of a machine started at a fixed time ("rtc_test_base" tells
# the suite which), with the port delay switched off at boot.
add_test(NAME ktest-rtc-cmos-fixed-base COMMAND ${RUNNER} --image ${TEST_IMG} --suites rtc_cmos
         --append "rtc_test_base io_delay=none" --memory 128 --timeout 60
         --qemu-arg=-rtc --qemu-arg=base=2020-01-02T03:04:05)
# The TSC and the delay loop under instruction counting (as calibrated:
# ktest-clocks-icount), with the counter left out of the clocks ("notsc": the
# loop is measured by convergence, and the clock shapes without it), with a
# preset loop figure and a trusted counter, and on a processor whose
# counters the kernel cannot trust to agree.
add_test(NAME ktest-clocks-notsc-icount COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites tsc,calibrate,clock_shapes --icount --append "notsc clock_shapes_exact" --timeout 120)
add_test(NAME ktest-tsc-reliable-lpj COMMAND ${RUNNER} --image ${TEST_IMG} --suites tsc,calibrate
         --icount --append "tsc=reliable lpj=4000000" --timeout 120)
add_test(NAME ktest-tsc-unsynchronized COMMAND ${RUNNER} --image ${TEST_IMG} --suites tsc
         --icount --qemu-arg=-cpu --qemu-arg=qemu64 --timeout 120)
# The calibration lines; a preset loop figure above the processor's rate
# only lengthens the delays. The figure is decimal, a leading zero included.
add_test(NAME boot-tsc-calibration-lines COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "lpj=050000000"
         --expect "\\] tsc: Detected [0-9]+\\.[0-9][0-9][0-9] MHz processor$"
         --expect "\\] Calibrating delay loop \\(skipped\\) preset value\\.\\. 25000\\.00 BogoMIPS \\(lpj=50000000\\)$")
add_test(NAME boot-tsc-unsynchronized COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "possible_cpus=4" --qemu-arg=-cpu --qemu-arg=qemu64
         --expect "\\] tsc: Marking TSC unstable due to TSCs unsynchronized$")

# Clock sources: the boot sources and their order, selection by rating and
# by name, unbinding and the watchdog; the administrator's choice by the
# deprecated "clock=" (the clock-shape entries use "clocksource="), and a
# "pmtmr=" port where no PM timer counts. Where the PM timer must pass its
# 30 ms rate check against the PIT, under instruction counting: exact there,
# not at the mercy of a busy host (the suite: ktest-clocks-icount).
add_test(NAME boot-clock-pmtmr-deprecated COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 90 --icount
         --append "clock=pmtmr"
         --expect "\\] Warning: clock=pmtmr is deprecated\\. Use clocksource=acpi_pm\\.$"
         --expect "\\] Switched to clocksource acpi_pm$")
add_test(NAME boot-pmtmr-port-without-timer COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 60
         --append "pmtmr=zz pmtmr=0x1230"
         --expect "\\] PMTMR IOPort override: 0x0608 -> 0x1230$"
         --expect "\\] PM-Timer failed consistency check  \\(0xffffff\\) - aborting\\.$")

# The PC's clocks in each machine shape: the clock source and the event
# devices chosen, and time advancing, under instruction counting. The HPET's
# register dump ("hpet=verbose") shows QEMU's block (the default shape and
# "notsc" run in ktest-clocks-icount and ktest-clocks-notsc-icount); "hpet=disable" and
# "nohpet" leave IRQ 0 to the PIT, which keeps time only with one possible
# CPU and no local APIC timer. Without a local APIC the HPET ticks
# periodically, which QEMU doubles under instruction counting: that shape
# runs in real time, and so does "nohpet", whose wait for the TSC's refined
# rate would take a minute of instruction counting.
add_test(NAME ktest-clock-shapes-clocksource-hpet COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites clock_shapes --icount --append "clocksource=hpet clock_shapes_exact" --timeout 120
         --expect "\\] Switched to clocksource hpet$")
add_test(NAME ktest-clock-shapes-clocksource-pit COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites clock_shapes --icount --timeout 120 -v
         --append "clocksource=pit hpet=disable,verbose noapictimer possible_cpus=1 clock_shapes_exact"
         --expect "\\] Switched to clocksource pit$")
add_test(NAME ktest-clock-shapes-nohpet COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites clock_shapes,x86_time,i8253 --append "nohpet" --timeout 120)
add_test(NAME ktest-clock-shapes-nolapic COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites clock_shapes,x86_time --append "nolapic" --timeout 120)
set_tests_properties(ktest-clock-shapes-clocksource-pit PROPERTIES
  FAIL_REGULAR_EXPRESSION "\\] hpet: ")
# "ntp_tick_adj=": a value the parser refuses is ignored, the next one taken.
add_test(NAME ktest-ntp-tick-adj COMMAND ${RUNNER} --image ${TEST_IMG} --suites ntp_boot
         --append "ntp_tick_adj=zz ntp_tick_adj=-0x10" --memory 128 --timeout 60)
# A fourth HPET channel that delivers messages becomes the CPU's own tick.
add_test(NAME ktest-hpet-msi-channel COMMAND ${RUNNER} --image ${TEST_IMG} --suites hpet --icount
         --qemu-arg=-global --qemu-arg=hpet.msi=on --qemu-arg=-global --qemu-arg=hpet.timers=4
         --expect "\\] HPET: 4 timers in total, 1 timers will be used for per-cpu timer$"
         --timeout 120)

# Several CPUs. Every suite with four CPUs running (and, from the runner,
# one more possible CPU that stays offline; the boot-smp entries below
# start with the possible CPUs the firmware tables give).
# The suites about several CPUs, per-CPU data and locks, with four CPUs, in
# one boot: page protections, remapping, locking, advice and pinning (flushes
# and the lockless pinning walk while other CPUs take interrupts), racing
# page-cache inserters and the flusher with writers on other CPUs, the work
# pools' concurrency, the per-user records' hash raced from every CPU,
# lookups of one device block racing on every CPU, switching the I/O
# scheduler under load from every CPU, throttled readers on every CPU, the test disk's writers and the disk
# suite (its partition-table images come from the test archive), direct I/O
# with a writer per CPU, asynchronous completions racing cancellations, a
# sock's owner on one CPU while packets fill its backlog from another, an
# interrupt line owned by a virtual-8086 program, concurrent firmware
# requests, the task freezer stopping user processes and kernel threads busy
# on every CPU, ordered parallel processing spread over them, task work
# reaching a task running on another CPU, a DMA pool whose blocks CPUs take
# and return at once, the generic error sources' NMI and SCI paths with
# their window and pool shared by all CPUs, forks racing control-group
# migrations (the network devices' suites: ktest-net-smp4). The rest judge real-time behaviour (slices,
# bandwidths, expiries) that four CPUs sharing two host cores stretch; they
# run in the one-CPU runs above.
add_test(NAME ktest-smp4-256M COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites smp_boot,x86_hotplug,msr_smp,relay,profile,dynamic_debug,tlb,tsc_sync,smp_call,stop_machine,cpu_hotplug,blk_mq,elevator_smp,blkcg,sched_smp,sched_hotplug,sched_balance,sched_wakeup,sched_loadavg,sched_group,rcu_preempt,srcu,workqueue,async,tick_sched_smp,apic_drivers,lapic,vector,irq,blk_core,irq_affinity,irq_manage,irq_work,percpu,percpu_counter,percpu_ref,page_alloc,slab,vmstat,vmalloc,kthread,completion,rtmutex,rwsem,semaphore,locking,locallock,softirq,tasklet,jump_label,alternative,nmi,oops,thread,fpu,highmem,leftovers,wait,bio,mprotect,mremap,mlock,madvise,mincore,msync,gup,process_vm,pagecache,shmem,writeback,cred_users,cred_groups,buffer,testblk,genhd,direct_io,bounce,swap_slots,swap_io,zsmalloc,hugetlb,mmu_notifier,ksm,vmscan,locks,aio,fsnotify,migrate,compaction,memory_failure,quota,skbuff,sock,vm86,firmware,freezer,padata,task_work,crypto,hung_task,watchdog,crypto_types,dma,dmapool,ghes,uprog,uprog_loader,efi_runtime,efivars,efi_sysfs,pci_root,acpi_processor,acpi_handlers,cgroup_fs,cgroup,cpuset
         --timeout 240)
# The device layer on four CPUs, apart from the run above (whose selection
# fills the ktest option, 1023 characters): the receive and transmit
# paths, VLAN, link watch, adjacency, the registry, routing netlink and
# link messages, neighbours, flow caches and qdiscs from every CPU;
# netpoll's sends, polls and receive filter with other CPUs busy, a CPU
# going down with packets in its backlog, buffers on its completion queue
# and a NAPI context on its list; every CPU drawing the keyed hashes'
# secret at once; the inet peer store's lookups, creations and reclaims from
# every CPU; every CPU binding, looking up and releasing UDP sockets; IPv4
# counters added from every CPU summed in the statistics files; ARP packets
# and entry requests from every CPU, ICMP, raw and ping sockets; busy
# polling of receive, sock_poll, select and poll on a scripted device.
add_test(NAME ktest-net-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites dev_rx,vlan_core,link_watch,dev_adjacent,netdev,rtnetlink,neigh,flow_cache,net_xmit,net_sched,rtnl_link,netpoll,dev_cpu_dead,dev_rfs,secure_seq,inetpeer,ip_rcv,ip_defrag,ip_output,ip_forward,ipv4_fib,igmp,udp_table,ipv4_proc,inet_offload,ferrowan_ipv4,devinet,igmp_wire,arp,icmp,raw,ping,route,ipmr,inet_hash,inet_twsk,tcp_output,tcp_xmit,tcp_md5,tcp_fastopen,tcp_metrics,inet_csk,tcp_offload,tcp_io,tcp_input,tcp_ack,tcp_sock,tcp_ipv4,busy_poll
         --append "thash_entries=1024" --timeout 180)
# Bounce buffering of every mapping ("swiotlb=force") on four CPUs with
# high memory: the boot's own 64 MiB pool and operations, data copied both
# ways, a full pool, high-memory buffers, several CPUs bouncing at once; the
# coherent allocations and DMA pools over the bounce operations. The other
# runs take the direct operations, and the I/O TLB cases make a small pool
# of their own.
add_test(NAME ktest-dma-swiotlb-force-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4
         --memory 1024 --suites swiotlb,dma,dmapool --append "swiotlb=force" --timeout 180)
# A real board moving data by DMA (the emulator's "edu") through the bounce
# buffers and through the direct operations. Its engine reaches 28 address
# bits: memory stays below 256 MiB, the pool with it.
add_test(NAME ktest-dma-edu-swiotlb-force COMMAND ${RUNNER} --image ${TEST_IMG} --smp 2
         --memory 256 --suites swiotlb_edu,swiotlb --append "swiotlb=force swiotlb_edu_ktest"
         --qemu-arg=-device --qemu-arg=edu --timeout 120)
# Signals, futexes, the entropy pool's first initialisation credited from
# every CPU at once, the scheduling and time calls and syslog's console
# levels with four CPUs (the all-suites runs take them on one); traffic control's classification and
# actions, ethtool, data-centre bridging, net_cls and net_prio, MPLS
# segmentation and wireless extensions beside them (the selection of ktest-smp4-256M is full).
add_test(NAME ktest-user-mode-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites signal,sigframe,ptrace_regs,futex,random_smp,futex_pi,syslog_smp,sysv_sem,sysv_msg,schedcalls,sched_cputime,posix_timers,posix_cpu_timers,itimer,clock_calls,limits,sysinfo,alarmtimer,posix_clock,rtc,tc_classify,tc_action,ethtool,dcbnl,net_cls,net_prio,mpls_gso,wext
         --timeout 240)
# Tree RCU's stall and idle cases measure grace periods in real time and
# need a CPU left idle beside the grace-period thread: four CPUs, alone on
# the host.
add_test(NAME ktest-rcu-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites rcu --timeout 180)
set_tests_properties(ktest-rcu-smp4 PROPERTIES RUN_SERIAL TRUE)
# Start-up brings every CPU of the machine up and says so; "nosmp" and
# "maxcpus=0" keep the boot CPU alone, a "maxcpus=" above the machine is
# harmless, "maxcpus=1" leaves the others possible for later, and
# "possible_cpus=" above the machine makes room for hot-added CPUs.
function(smp_boot_test name smp online append)
  set(expects)
  foreach(re ${ARGN})
    list(APPEND expects --expect "${re}")
  endforeach()
  add_test(NAME boot-smp-${name} COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 300
           --smp ${smp} --memory 512 --append "${append}" ${SMP_BOOT_QEMU}
           --expect "\\] smpboot: Total of ${online} processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)$"
           --expect "\\] x86: Booted up 1 node, ${online} CPUs$" ${expects})
endfunction()
set(BOOTING "\\] x86: Booting SMP configuration:$")
set(ALONE "\\] smpboot: SMP mode deactivated$")
smp_boot_test(2 2 2 "" "${BOOTING}")
# Thirty-two CPUs start one after the other: as two packages of sixteen
# cores whose counters run at a constant rate, each package's later cores
# take its first core's loop figure (thirty-two packages would each measure
# their own, which on a busy host takes a minute of waiting for ticks).
set(SMP_BOOT_QEMU --qemu-arg=-smp --qemu-arg=32,sockets=2,cores=16 --qemu-arg=-cpu --qemu-arg=core2duo)
smp_boot_test(32 32 32 "" "${BOOTING}")
set(SMP_BOOT_QEMU)
# Thirty-two CPUs share the host's few cores: alone, so that no other run
# deschedules the CPUs that hold locks while the others spin.
set_tests_properties(boot-smp-32 PROPERTIES RUN_SERIAL TRUE)
smp_boot_test(nosmp 4 1 "nosmp" "${ALONE}")
smp_boot_test(maxcpus-0 4 1 "maxcpus=0" "${ALONE}")
smp_boot_test(maxcpus-99 4 4 "maxcpus=99" "${BOOTING}")
smp_boot_test(maxcpus-1 4 1 "maxcpus=1" "\\] smpboot: Allowing 4 CPUs, 0 hotplug CPUs$")
smp_boot_test(possible-8 4 4 "possible_cpus=8" "\\] smpboot: Allowing 8 CPUs, 4 hotplug CPUs$")
# "nr_cpus=" lowers the CPU-number limit below the machine's CPUs.
smp_boot_test(nr-cpus-2 4 2 "nr_cpus=2" "\\] smpboot: Allowing 2 CPUs, 0 hotplug CPUs$")
# Values that do not parse, or make no sense, change nothing.
smp_boot_test(bad-cpu-limits 4 4 "maxcpus=abc nr_cpus=-3 nr_cpus=0" "${BOOTING}")
# Counts beyond an int are malformed and said to be, not wrapped to one CPU.
# (The bracket of BOOTING must come last: a list does not split after it.)
smp_boot_test(cpu-limits-too-large 4 4 "maxcpus=4294967296 nr_cpus=4294967297"
              "Malformed early option 'maxcpus'" "Malformed early option 'nr_cpus'" "${BOOTING}")
foreach(name nosmp maxcpus-0 maxcpus-1)
  set_tests_properties(boot-smp-${name} PROPERTIES FAIL_REGULAR_EXPRESSION "Booting SMP configuration")
endforeach()
# The CPUs, their records and topology maps and the IPIs between them, in
# machine shapes of sockets, cores and threads.
foreach(shape "4,1,1" "2,2,1" "1,2,2")
  string(REPLACE "," "-" name "${shape}")
  string(REPLACE "," ";" parts "${shape}")
  list(GET parts 0 s)
  list(GET parts 1 c)
  list(GET parts 2 t)
  add_test(NAME ktest-smp-shape-${name} COMMAND ${RUNNER} --image ${TEST_IMG} --suites smp_boot
           --qemu-arg=-smp --qemu-arg=4,sockets=${s},cores=${c},threads=${t} --memory 256
           --append "smp_test_cpus=4 smp_test_shape=${shape}" --timeout 120)
endforeach()
# Packages of several cores whose counters run at a constant rate: a CPU
# that starts takes the loop figure of its package instead of measuring.
add_test(NAME ktest-calibrate-shared-packages-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites calibrate --smp 4 --qemu-arg=-smp --qemu-arg=4,sockets=2,cores=2
         --qemu-arg=-cpu --qemu-arg=core2duo --append "calibrate_shared_packages" --timeout 120)
# A processor that does not answer the start-up IPIs is given up and left
# out, and start-up goes on with the others; one that answers too late is
# given up, held and started again later; the counter check's waits for a
# new CPU are bounded.
add_test(NAME ktest-smp-cpu-not-answering COMMAND ${RUNNER} --image ${TEST_IMG} --suites smp_boot
         --smp 2 --memory 256
         --append "possible_cpus=4 smp_test_cpus=2 smp_test_dead_cpu smp_test_late_cpu"
         --timeout 120)
# Panic stops the other CPUs: the reboot IPI, then the NMI for a CPU that
# spins with interrupts off; "nonmi_ipi" leaves that one running. The stop
# waits a bounded time for the others: under instruction counting they run
# while it waits (a loaded host left a vCPU unscheduled for all of it).
add_test(NAME ktest-panic-stops-other-cpus COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_smp_stop --smp 4 --memory 256 --icount-shift 3 --timeout 300)
set_tests_properties(ktest-panic-stops-other-cpus PROPERTIES PASS_REGULAR_EXPRESSION
  "Kernel panic - not syncing: ktest: panic with CPU [0-9]+ spinning, interrupts off\n.*Shutting down cpus with NMI\n.*smp_stop: 1 CPUs online after the stop, stopper [0-3]\n.*QEMU status 5\\)")
# The real-mode restart's power-off: the APM BIOS ends the machine (QEMU
# status 0) with the firmware not re-entered and no reset on the way (QEMU
# reports each reset and triple fault).
add_test(NAME ktest-apm-power-off-smp2 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_apm_power_off --smp 2 --timeout 60 --firmware-log
         --qemu-arg=-d --qemu-arg=cpu_reset)
set_tests_properties(ktest-apm-power-off-smp2 PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest: powering off through the APM BIOS\n.*QEMU status 0\\)"
  FAIL_REGULAR_EXPRESSION "APM BIOS\n.*(CPU Reset|Triple fault|In resume)")
# The reboot path's EFI method reaches the firmware's ResetSystem (a
# simulated run-time services table, which records the call and ends QEMU).
add_test(NAME ktest-efi-reset-system COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_efi_reset --smp 2 --timeout 60)
set_tests_properties(ktest-efi-reset-system PROPERTIES PASS_REGULAR_EXPRESSION
  "ktest: simulated EFI reset_system type=1 status=0\n.*QEMU status 1\\)")
add_test(NAME ktest-panic-stops-other-cpus-nonmi COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_smp_stop --smp 4 --memory 256 --append "nonmi_ipi" --timeout 60)
set_tests_properties(ktest-panic-stops-other-cpus-nonmi PROPERTIES
  PASS_REGULAR_EXPRESSION "smp_stop: 2 CPUs online after the stop, stopper [0-3]\n.*QEMU status 5\\)"
  FAIL_REGULAR_EXPRESSION "Shutting down cpus with NMI")
# Scheduling domains and load balancing on four CPUs of three machine
# shapes ("sdom_shape=" tells the suite what the emulator was asked for):
# one package of four cores, four single-core packages, two packages of two
# cores; CPUs 2-3 isolated; the domain dump of "sched_debug"; and the
# spreading of CPU-bound threads, timed in ticks under icount.
add_test(NAME ktest-sched-domains-4cores COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_domains,sched_balance --smp 4 --append "sdom_shape=4cores"
         --memory 256 --timeout 120)
add_test(NAME ktest-sched-domains-4sockets COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_domains --smp 4 --qemu-arg=-smp --qemu-arg=4,sockets=4,cores=1
         --append "sdom_shape=4sockets" --memory 256 --timeout 120)
add_test(NAME ktest-sched-domains-2x2 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_domains --smp 4 --qemu-arg=-smp --qemu-arg=4,sockets=2,cores=2
         --append "sdom_shape=2x2" --memory 256 --timeout 120)
add_test(NAME ktest-sched-domains-isolcpus COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_domains --smp 4 --append "isolcpus=2-3" --memory 256 --timeout 120)
add_test(NAME boot-sched-debug-domain-dump COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --timeout 120
         --smp 4 --qemu-arg=-smp --qemu-arg=4,sockets=2,cores=2 --append "sched_debug loglevel=8"
         --expect "CPU0 attaching sched-domain:$"
         --expect "\\]  domain 0: span 0-1 level MC$"
         --expect "\\]   domain 1: span 0-3 level CPU$"
         --expect "\\]    groups: 0-1( \\(cpu_power = [0-9]+\\))? 2-3( \\(cpu_power = [0-9]+\\))?$")
# The spreading case is silent for minutes on a loaded host: four CPUs under
# icount run in one emulator thread. The real-time throttle's share and the
# task groups' split of the CPU ("sched_group_exact") are judged under icount,
# where no host stall is charged to the hog. Two boots, so that neither is
# the whole run's tail on two cores.
add_test(NAME ktest-sched-spread-icount COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_spread,sched_rt_bandwidth --smp 4 --icount-shift 3 --memory 256 --timeout 600)
add_test(NAME ktest-sched-group-icount COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites sched_group --smp 4 --icount-shift 3 --memory 256
         --append "sched_group_exact" --timeout 600)
# With a reliable TSC every bring-up skips the warp test: the new CPU must
# not wait for a test that never runs.
add_test(NAME boot-tsc-reliable-smp4 COMMAND ${RUNNER} --image ${PROD_IMG} ${PROD_INITRD} --smp 4
         --append "tsc=reliable"
         --expect "\\] Skipped synchronization checks as TSC is reliable\\.$"
         --expect "\\] x86: Booted up 1 node, 4 CPUs$" --timeout 120)

# "security=" keeps at most ten characters of the module name.
add_test(NAME ktest-security-option COMMAND ${RUNNER} --image ${TEST_IMG} --suites security
         --append "security=abcdefghijk" --timeout 60)

# Marks for later work name an open issue (#N), nothing else
# (docs/conventions.md).
add_test(NAME check_marks COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/check_marks.py --root ${CMAKE_SOURCE_DIR})

# The system-call numbers, prototypes and table agree with their list.
add_test(NAME syscall-list-generated COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/gen_syscalls.py --check)
# The key service's, securityfs' and the ptrace scope's suites on four CPUs
# (their user programs run in ktest-smp4-256M, whose selection is full).
add_test(NAME ktest-keys-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites keys,securityfs,orlet
         --smp 4 --memory 128 --timeout 120)
# Audit records: encoders, the backlog, held records and serials from every CPU.
add_test(NAME ktest-audit-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites audit
         --smp 4 --memory 128 --timeout 120)
# User programs as processes (started through execve, suite "uprog"), with one CPU
# (with the terminal programs, suite uprog_tty, in the same boot) and with
# four (in ktest-smp4-256M, the four-CPU machine of the same shape); the
# hibernation program (suite uprog_hibernate) here and in ktest-hibernate-smp4;
# the IPv6 multicast routing daemon between two test links (uprog_mroute6).
add_test(NAME ktest-uprog-smp1 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites uprog,uprog_loader,uprog_tty,uprog_hibernate,uprog_mroute6 --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --memory 256
         --save-log ${CMAKE_BINARY_DIR}/ktest-uprog-smp1.log --timeout 180)
set_tests_properties(ktest-uprog-smp1 PROPERTIES FIXTURES_SETUP ktest-uprog-smp1-log)
# LRU page vectors are per CPU: adding on every CPU, draining them all, and
# the drain of a CPU taken down; first faults of several CPUs racing to give
# a VMA its anon_vma; on four CPUs. With its high memory, hibernation
# through swap with high pages in the image (suite hibernate_highmem).
add_test(NAME ktest-lru-rmap-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites lru,rmap,rmap_space,hibernate_highmem --smp 4 --memory 1024 --timeout 180)

# 8250: the driver's suites; the line cases drive QEMU's second UART, the
# DMA cases a simulated controller. The console lock's cases beside them,
# for lines printed from every CPU's interrupts.
foreach(n 1 4)
  add_test(NAME ktest-serial8250-smp${n} COMMAND ${RUNNER} --image ${TEST_IMG}
           --suites serial8250,serial8250_line,serial8250_dma,console --smp ${n} --memory 256
           --append s8250_line_required --qemu-arg=-serial --qemu-arg=null --timeout 120)
endforeach()
# The "uart" early console and its hand-over to ttyS0.
add_test(NAME ktest-serial8250-earlycon COMMAND ${RUNNER} --image ${TEST_IMG} --suites serial8250
         --memory 256 --timeout 120
         --append "earlycon=uart8250,io,0x3f8,115200n8 console=uart8250,io,0x3f8,115200n8")

# PCI resources on Q35: a root port with a switch below it and a test
# device with a 64-bit prefetchable BAR two bridges further down, a second
# root port with a conventional bridge and a test device carrying an
# expansion ROM the build makes (tools/mkpcirom.py). One CPU, and four with
# "pci=realloc".
set(PCI_ROM_IMAGE ${CMAKE_BINARY_DIR}/pci-testdev.rom)
add_custom_command(OUTPUT ${PCI_ROM_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkpcirom.py ${PCI_ROM_IMAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkpcirom.py
  COMMENT "Writing the test device's expansion ROM")
add_custom_target(pci_rom_image ALL DEPENDS ${PCI_ROM_IMAGE})
set(PCI_Q35_ARGS
    --qemu-arg=-machine --qemu-arg=q35
    --qemu-arg=-global --qemu-arg=ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off
    --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp1,chassis=1,slot=1
    --qemu-arg=-device --qemu-arg=x3130-upstream,id=up1,bus=rp1
    --qemu-arg=-device --qemu-arg=xio3130-downstream,id=dn1,bus=up1,chassis=2,slot=0
    --qemu-arg=-device --qemu-arg=pci-testdev,bus=dn1,membar=16M
    --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp2,chassis=3,slot=2
    --qemu-arg=-device --qemu-arg=pci-bridge,id=pb1,bus=rp2,chassis_nr=4
    --qemu-arg=-device --qemu-arg=pci-testdev,bus=pb1,addr=1,romfile=${PCI_ROM_IMAGE}
    --qemu-arg=-device --qemu-arg=e1000,bus=pb1,addr=2,romfile=)
# Chipset quirks and option ROMs (suite x86_quirks) on "pc" and "q35": a
# test device on bus 0 carries the build's expansion ROM, which the
# firmware copies into the adapter-ROM area.
foreach(machine pc q35)
  add_test(NAME ktest-x86-quirks-${machine} COMMAND ${RUNNER} --image ${TEST_IMG} --suites x86_quirks
           --append quirks_ktest_rom --timeout 120 --qemu-arg=-machine --qemu-arg=${machine}
           --qemu-arg=-device --qemu-arg=pci-testdev,romfile=${PCI_ROM_IMAGE})
endforeach()
# PCI Express port services on the same ports (QEMU's ACPI hot-plug off:
# its ports then report the cards in them to native hot-plug): every
# service the ports have ("pcie_ports=native", four CPUs), the legacy interrupt for ports
# with hot-plug ("pcie_hp=nomsi"), and none at all ("pcie_ports=compat");
# the firmware's grant decides in ktest-pci-q35-smp4.
# AER (suite pcie_aer) on a third root port with a virtio function that
# has the capability, errors injected through the monitor, and on crafted
# ports.
add_test(NAME ktest-pcie-port-native-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pcie_port,pcie_aer,pcie_pme
         --memory 256 --smp 4 --append "pcie_ports=native pcie_port_ktest_ports pcie_aer_ktest_port aerdriver.forceload=1" --timeout 180 ${PCI_Q35_ARGS}
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp3,chassis=5,slot=3
         --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp3,id=ktaer0,aer=on)
# "pci=noaer" here: no port gets the AER service.
add_test(NAME ktest-pcie-port-nomsi-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pcie_port,pcie_aer
         --memory 256 --append "pcie_ports=native pcie_hp=nomsi pcie_port_ktest_ports pci=noaer" --timeout 120 ${PCI_Q35_ARGS})
# The one machine whose root ports must not signal PME by message, known by
# its firmware identity.
add_test(NAME ktest-pcie-port-pme-nomsi-machine COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites pcie_port --memory 256 --smp 2 --append "pcie_ports=native pcie_port_ktest_ports" --timeout 120
         --expect "MSI Wind U-100 detected: will not use MSI for PCIe PME signaling"
         "--qemu-arg=-smbios" "--qemu-arg=type=1,manufacturer=MICRO-STAR INTERNATIONAL CO.,, LTD,product=U-100"
         ${PCI_Q35_ARGS})
add_test(NAME ktest-pcie-port-compat-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pcie_port
         --memory 256 --append "pcie_ports=compat pcie_port_ktest_ports" --timeout 120 ${PCI_Q35_ARGS}
         --expect "PCIe port services disabled; not requesting _OSC control")
# Native hot-plug (suites pciehp, pciehp_fake) on root ports with QEMU's
# ACPI hot-plug off, so that the ports report presence themselves: slot 1
# empty for a card added and removed through the monitor, slots 2 and 3
# with cards; one and four CPUs, and polling instead of the interrupt. The
# one-CPU boot counts time, so that it alone judges what happens within
# the five-second grace period.
set(PCIEHP_ARGS
    --qemu-arg=-machine --qemu-arg=q35
    --qemu-arg=-global --qemu-arg=ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off
    --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp1,chassis=1,slot=1
    --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp2,chassis=2,slot=2
    --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp2
    --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp3,chassis=3,slot=3
    --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp3)
add_test(NAME ktest-pciehp-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pciehp,pciehp_fake
         --memory 256 --append "pcie_ports=native pciehp_ktest_ports pciehp_ktest_exact" --icount-shift 3
         --timeout 600 ${PCIEHP_ARGS})
add_test(NAME ktest-pciehp-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pciehp,pcie_port
         --memory 256 --smp 4 --append "pcie_ports=native pciehp_ktest_ports" --timeout 120 ${PCIEHP_ARGS})
add_test(NAME ktest-pciehp-poll-smp2 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pciehp
         --memory 256 --smp 2 --timeout 120 ${PCIEHP_ARGS}
         --append "pcie_ports=native pciehp_ktest_ports pciehp.pciehp_poll_mode=1 pciehp.pciehp_poll_time=1")
add_test(NAME ktest-pci-res-q35-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --suites pci_res_q35
         --memory 256 --timeout 120 ${PCI_Q35_ARGS})
add_test(NAME ktest-pci-res-q35-realloc-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites pci_res_q35 --memory 256 --smp 4 --append pci=realloc --timeout 120
         ${PCI_Q35_ARGS})

# The machine identity from QEMU's SMBIOS tables with fields set on its
# command line (the default machine's runs in ktest-all).
# A CPU added through the monitor into a free slot ("maxcpus" above the
# CPUs started) is undone when its object is declined (above the CPU
# limit), mapped through the processor object, brought up and removed
# again, on both chipsets.
foreach(machine pc q35)
  add_test(NAME ktest-acpi-cpu-hotplug-${machine} COMMAND ${RUNNER} --image ${TEST_IMG}
           --suites acpi_cpu_hotplug --timeout 120 --qemu-arg=-machine --qemu-arg=${machine}
           --qemu-arg=-smp --qemu-arg=1,maxcpus=2)
endforeach()
# A machine of the backlight quirk table with "acpi_backlight=video": the
# option wins.
add_test(NAME ktest-acpi-video-quirk COMMAND ${RUNNER} --image ${TEST_IMG} --suites acpi_handlers
         --timeout 120 --append "acpi_backlight=video acpi_video_ktest"
         "--qemu-arg=-smbios" "--qemu-arg=type=1,manufacturer=ASUSTeK Computer Inc.,product=UL30A")
add_test(NAME ktest-dmi-smbios COMMAND ${RUNNER} --image ${TEST_IMG} --suites dmi --timeout 120
         "--qemu-arg=-smbios" "--qemu-arg=type=0,vendor=Tovra Firmware,version=9.8,date=12/31/99"
         "--qemu-arg=-smbios"
         "--qemu-arg=type=1,manufacturer=Tovra Test Co,product=Bench 9: rig,serial=SN42,uuid=01234567-89ab-cdef-0123-456789abcdef")

# ACPI events (the 128 MiB run and ktest-pci-q35-smp4 have suite
# acpi_events): the GPE that a device added through the monitor raises
# on "pc", and the ACPI PCI hot-plug driver's slots there, with one CPU
# and four (and the driver switched off); and firmware without S3, whose
# memory sleep state is refused.
foreach(smp 1 4)
  add_test(NAME ktest-acpi-gpe-pc-smp${smp} COMMAND ${RUNNER} --image ${TEST_IMG}
           --suites acpi_gpe_hw,acpiphp --smp ${smp} --timeout 120)
endforeach()
add_test(NAME ktest-acpiphp-disabled COMMAND ${RUNNER} --image ${TEST_IMG} --suites acpiphp
         --append acpiphp.disable=1 --timeout 120
         --expect "acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5, disabled by user; please report a bug")
add_test(NAME ktest-acpi-no-s3 COMMAND ${RUNNER} --image ${TEST_IMG} --suites acpi_events
         --timeout 120 --qemu-arg=-global --qemu-arg=PIIX4_PM.disable_s3=1
         --expect "ACPI: \\(supports S0 S4 S5\\)")
# A machine of the sleep quirk table (its NVS memory is not saved).
add_test(NAME ktest-acpi-sleep-dmi COMMAND ${RUNNER} --image ${TEST_IMG} --suites acpi_events
         --timeout 120 "--qemu-arg=-smbios" "--qemu-arg=type=1,manufacturer=Sony Corporation,product=VGN-FW21E")

# memcg: the memory controller's internals, which its boot option enables
# (the "all" boots check that it costs nothing without it). One CPU and four.
foreach(smp 1 4)
  add_test(NAME ktest-memcg-smp${smp} COMMAND ${RUNNER} --image ${TEST_IMG} --suites memcg
           --append "cgroup_enable=memory" --memory 128 --smp ${smp} --timeout 120)
endforeach()

# Tracing: the ring buffer, trace clocks, text buffers and tracepoints on
# four CPUs at once (their one-CPU runs are in the "all" boots); the
# tracing suites of the other parts join this boot's list.
add_test(NAME ktest-tracing-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites ring_buffer,ring_buffer_smp,trace_clock,trace_seq,tracepoint,trace_core,trace_wakeup,latency_hist --timeout 180)
# Trace events on four CPUs, with "trace_event=" at boot: two events that
# nothing fires, an empty word and a word that matches nothing.
add_test(NAME ktest-trace-events-smp4 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites trace_events,trace_event_boot,trace_filter,trace_trigger,trace_event_tables,blktrace --smp 4 --memory 256 --timeout 180
         --append "trace_event=sched:sched_stick_numa,,sched_move_numa,no_such_event")
# The golden format lines are those of the generator's event tables.
add_test(NAME trace-event-golden-current COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/trace_event_golden.py --check)
# IPv6 on four CPUs (ktest-all-128M runs the same suites on one): crafted
# packets into the receive path and the extension-header handlers, each
# drop in its own counter; reassembly with overlaps, atomic fragments,
# oversized datagrams, eviction and expiry, fragments of one datagram from
# every CPU at once; fragmentation, corked datagrams, the fixed header of
# connected sends, forwarding and loopback delivery through a route added by
# hand; the socket family's registry, creation and bind rules; the
# statistics files and settings; routes added, looked up and removed over
# routing netlink, rules, path MTU, collection and dumps, with lookups from
# every CPU while routes change.
add_test(NAME ktest-ipv6-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites ipv6_rcv,ipv6_frag,ipv6_output,ipv6_af,ipv6_proc,ipv6_route,ipv6_addrconf,ipv6_saddr,ipv6_mcast,tcp_ipv6,rawv6,ndisc,icmpv6,udp6,ipv6_ra,ipv6_autoconf,ipv6_anycast --timeout 180)
# "ipv6.disable=1": the stack announces it is disabled and registers
# nothing (the same case without the option runs in ktest-all-128M).
add_test(NAME ktest-ipv6-disabled COMMAND ${RUNNER} --image ${TEST_IMG} --suites ipv6_boot
         --append ipv6.disable=1 --timeout 120
         --expect "IPv6: Loaded, but administratively disabled, reboot required to enable")
# Input devices and the console keyboard on four CPUs (ktest-all-128M runs
# the same suites on one): the event path's state rules, noise filter and
# batching, filters, grabs, the core's auto-repeat, key maps, minors,
# matching, the information files, and reports from every CPU into one
# device; then keys typed by the monitor into tty1 and onto its screen,
# Alt+Fn switching, function-key strings rewritten while keys and readers
# use them, /dev/vcs and /dev/vcsa, selections and pastes racing new
# selections, and the console ioctls' refusals, fonts and console freeing.
# The runner checks the typed row in QEMU's text memory and keeps a picture
# of the screen in Testing/screens.
add_test(NAME ktest-input-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --suites input,serio,atkbd,atkbd_keys,mousedev,hvc,sysrq,vt_keyboard,vcs,selection,vt_ioctl
         --timeout 240 --screens ${CMAKE_BINARY_DIR}/Testing/screens)
# The hypervisor guests under the test image's simulator (hvsim_ktest.cpp)
# behind the CPUID and MSR operations. The QEB host on four CPUs (and one
# that comes and goes), its signature at the second CPUID base: the clock
# as clock source, scheduler clock and wall clock, steal time, an
# asynchronous page fault that parks /bin/hello until "page ready", the
# sleep table, PV EOI, hot-plug.
add_test(NAME ktest-hvsim-qeb-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites hvsim_qeb --timeout 180
         --append "hvsim=qeb hvsim_base=0x40000100"
         --expect "Hypervisor detected: QEB$" --expect "Booting paravirtualized kernel on QEB"
         --expect "qeb-clock: Using msrs 51454201 and 51454200")
# The Hyper-V host on two CPUs: its reference counter as clock source and
# its APIC frequency; in the same boot QEMU's own VMware backdoor, with a
# firmware serial number that names VMware for the detection without CPUID.
add_test(NAME ktest-hvsim-hyperv-smp2 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 2 --memory 128
         --suites hvsim_hyperv,hvsim_vmware --timeout 180 --append "hvsim=hyperv"
         "--qemu-arg=-smbios" "--qemu-arg=type=1,serial=VMware-564d0001"
         --expect "Hypervisor detected: Microsoft HyperV$"
         --expect "HyperV: LAPIC Timer Frequency: 0x3d0900$")
# The Xen HVM guest under the simulator's Xen mode (hvsim_xen_ktest.cpp):
# four vCPUs with the hypercall page, the shared-info page, event channels
# through the callback vector with the FIFO ABI (one case re-runs the
# choice with FIFO refused and gets the 2-level ABI), Xen IPIs, the vCPU
# timer, grant tables and the values a hostile host writes. With them the
# store against the simulated daemon (xenstore_sim_ktest.cpp): requests,
# transactions, watches, a misbehaving daemon, both buses' state machines,
# /dev/xen/xenbus, control/shutdown and control/sysrq, vCPU availability,
# /dev/hvc0 through the console rings (hvc_xen_ktest.cpp), /sys/hypervisor,
# the keyboard and pointer front end (xen-kbdfront_ktest.cpp), the frame
# buffer (xen-fbfront_ktest.cpp: the guest says it uses paravirtual devices,
# and no console takes the test's frame buffer), the platform PCI device as
# a crafted function (platform-pci_ktest.cpp); the run-state area's steal
# and the wall clock (time_ktest.cpp); a suspend cancelled and one resumed
# as a new domain, the front end's reset and boot wait, busy grants and
# physical interrupts.
add_test(NAME ktest-hvsim-xen-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites hvsim_xen_events,hvsim_xen_gnttab,hvsim_xen_hvm,hvsim_xen_xenstore,hvsim_xen_xenbus,hvsim_xen_xenbus_dev,hvsim_xen_manage,hvsim_xen_cpu_hotplug,hvsim_xen_console,hvsim_xen_sys_hypervisor,hvsim_xen_kbd,hvsim_xen_balloon,hvsim_xen_xenbus_ring,hvsim_xen_xenbus_backend,hvsim_xen_time,hvsim_xen_fb,hvsim_xen_platform_pci,hvsim_xen_pci,hvsim_xen_pcpu,hvsim_xen_microcode,hvsim_xen_swiotlb,hvsim_xen_pirq,hvsim_xen_acpi_pad
         --timeout 180 --append "hvsim=xen xen_emul_unplug=unnecessary fbcon=map:/"
         --expect "Hypervisor detected: Xen HVM$" --expect "Xen version 4\\.17\\.$"
         --expect "xen:events: Using FIFO-based ABI$"
         --expect "xen:events: Using 2-level ABI$")
# Kernel probes on four CPUs (ktest-all-128M runs them on one): probes,
# return and jump probes on the open and getpid calls, the out-of-line
# fix-ups, probes hit from the tick on every CPU, one disabled while the
# other CPUs stand inside it, the debugfs files and module departure.
# With them, the probe events on four CPUs (their one-CPU runs are in the
# "all" boots): kernel probe events with every fetch argument, refusals and
# hits from every CPU, and user probe events on the initramfs's programs.
# The sysctl handlers too, for cad_pid's readers racing its swaps from the
# other CPUs.
add_test(NAME ktest-kprobes-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites kprobes,kprobes_x86,trace_kprobe,trace_uprobe,sysctl --timeout 120)

# The paravirtual sites left unpatched ("noreplace-paravirt"): every site
# calls through its table slot. The site suite on four CPUs with the
# scheduler, memory, locking and x86 suites that run on every path the
# sites are on (locks, switches, faults, the entry code, user programs,
# threads racing on one socket, binds racing a device's removal).
add_test(NAME ktest-noreplace-paravirt-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append "noreplace-paravirt"
         --suites paravirt,alternative,jump_label,smp_boot,tlb,sched_smp,sched_wakeup,sched_balance,completion,wait,locking,rtmutex,rwsem,semaphore,locallock,page_alloc,slab,vmalloc,highmem,fault,mmap_regions,mprotect,mremap,gup,rmap,traps,syscall,thread,fpu,msr,cpu_cr4,user_segments,sigframe,vm86,nmi,irq,lapic,tsc,uprog,uprog_race,af_packet_race
         --timeout 240)

# Power management on four CPUs of the q35 machine, in one boot
# (ktest-all-128M runs the same suites on one CPU):
# - devices: runtime PM of test devices with get/put from every CPU,
#   system-sleep walks over test devices alone, wake-up sources, PM QoS and
#   the power/ files, the PCIe root ports suspending at run time after their
#   delay;
# - frequency scaling and power capping: the frequency core over its test
#   driver with one policy per CPU and one shared by all through a CPU's
#   unplug, ondemand under load on the last CPU, the P-state driver on a
#   simulated processor's timers on every CPU, the power-capping class;
# - CPU idle with the governor switch in sysfs ("cpuidle_sysfs_switch"; the
#   one-CPU run has the read-only set): the test idle driver's statistics, a
#   latency request, the broadcast timer, parking an offlined CPU, and the
#   native driver on processors of its hardware table's making, and the ACPI
#   MWAIT C-states on the same processors, probed on each CPU.
add_test(NAME ktest-pm-q35-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites pm_runtime,pm_sleep,pm_wakeup,pm_qos,pm_pci,cpufreq,intel_pstate,powercap,cpuidle,intel_idle,acpi_cstate,pm_suspend,pm_test_levels,freezer_pm
         --timeout 240
         --append "pm_ktest_root_port cpuidle_sysfs_switch acpi_sleep=s3_beep,nonvs_s3" --qemu-arg=-machine --qemu-arg=q35
         --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp1,chassis=1)

# The console keyboard's typing road on one CPU (four CPUs: ktest-input-smp4).
add_test(NAME ktest-vtkbd-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites vt_keyboard --timeout 180)

# Virtual consoles on four CPUs with kernel messages on tty0 (suite vt): the
# driver registry and binding, switching with process control, blanking,
# resizing against the VGA window, a console freed under an open terminal,
# and the text of a kernel message read back from QEMU's VGA memory (a
# picture of the screen is kept in Testing/screens).
add_test(NAME ktest-vt-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --suites vt --timeout 120 --append "console=tty0 console=ttyS0"
         --screens ${CMAKE_BINARY_DIR}/Testing/screens)
# The same suite on one CPU without a display adapter: the dummy console.
add_test(NAME ktest-vt-novga-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites vt --timeout 120 --append "vtktest.display=dummy"
         "--qemu-arg=-vga" "--qemu-arg=none")

# Performance events, user-space probes and hardware breakpoints on four
# CPUs (ktest-all-128M runs them on one): event contexts with rotation on a
# two-counter test PMU, two CPUs writing its rotation interval at once,
# pinned and flexible groups that do not fit, a PMU no longer found by its
# type once its unregistration began, a task event that follows its
# thread over every CPU; probes in a program of the
# initial RAM file system, threads of one process hitting one probe at once,
# breakpoint admission from every CPU at once; control-group events switching
# on every CPU. The user program perf_events
# runs in the uprog boots with one and four CPUs.
add_test(NAME ktest-perf-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --suites perf_core,uprobes,hw_breakpoint,perf_cgroup
         --timeout 240)

# A frequency change on a processor whose counter follows the clock and
# whose loops vary with it: the counter is distrusted for the rest of the
# boot, so the case has this boot to itself.
add_test(NAME ktest-tsc-cpufreq-unstable COMMAND ${RUNNER} --image ${TEST_IMG} --memory 128
         --suites tsc_cpufreq --icount --timeout 90)

# Frame buffers on four CPUs (ktest-all-128M runs the suites on one): the
# registry and device file with registrations from every CPU and the user
# program on a test frame buffer, the drawing operations at every depth,
# deferred I/O. The other frame-buffer work adds its suites to the list
# (list(APPEND KTEST_FB_SMP4_SUITES ...) anywhere in this file): the boot
# is made once the whole file has been read.
set(KTEST_FB_SMP4_SUITES fb_core fb_draw fb_defio)
function(tovra_add_fb_smp4)
  list(JOIN KTEST_FB_SMP4_SUITES "," suites)
  add_test(NAME ktest-fb-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --suites ${suites} --timeout 120
           --append "fbcon=map:/")
  set_property(TEST ktest-fb-smp4 APPEND PROPERTY LABELS kernel)
  set_tests_properties(ktest-fb-smp4 PROPERTIES PROCESSORS 2)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovra_add_fb_smp4)

# The frame-buffer console (suite fbcon, on one CPU in ktest-all-128M): text
# in every rotation against the font, the scroll modes, scroll-back across a
# switch and a resize, fonts, cursor, blanking, and writers on every CPU
# while the console in front changes.
list(APPEND KTEST_FB_SMP4_SUITES fbcon)

# The boot frame buffer at 1024x768x32 ("vga=0x344"): the real-mode setup
# sets the VESA mode QEMU's VGA BIOS offers, the boot code makes the simple
# frame buffer of it ("fb0: simplefb registered!"). The screen record
# against the card's own mode registers, pixels drawn into fb0 read back by
# the runner at the device's physical address (the picture and the bytes
# are kept in Testing/screens), crafted screen records refused, the EFI and
# VESA drivers on test boards over the same memory; backlights following
# fb0's blanking. The serial console is the braille display on the second
# port ("console=brl,ttyS1"; the kept boot console prints the kernel's
# lines): text written to tty1, its packets decoded by the runner.
add_test(NAME ktest-fb-vesa32-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites sysfb,backlight,braille --timeout 120
         --append "vga=0x344 console=brl,ttyS1 console=ttyS0 keep_bootcon"
         --serial2 ${CMAKE_BINARY_DIR}/braille-ttyS1-vesa32.bin
         --expect "simple-framebuffer.0: fb0: simplefb registered!$"
         --screens ${CMAKE_BINARY_DIR}/Testing/screens)
# The same at 1024x768x8 ("vga=0x305"), which the VESA driver takes with
# its palette in the VGA's DAC, on four CPUs with QEMU's Cirrus card behind
# a PCI bridge beside the standard card: the VGA arbiter moving the legacy
# resources between the two (command bits, the bridge's forwarding), lockers
# on every CPU, and /dev/vga_arbiter from a user program; the GPU switcher
# with a test handler over the two cards; backlight writers on every CPU.
add_test(NAME ktest-fb-vesa8-vgaarb-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites sysfb,vgaarb,uprog_vgaarb,vga_switcheroo,backlight
         --append "vga=0x305 console=ttyS0 vgaarb_ktest_two" --timeout 120
         --screens ${CMAKE_BINARY_DIR}/Testing/screens
         --qemu-arg=-vga --qemu-arg=std --qemu-arg=-device --qemu-arg=pci-bridge,id=br1,chassis_nr=1,addr=5
         --qemu-arg=-device --qemu-arg=cirrus-vga,bus=br1,addr=1
         --expect "vesafb: mode is 1024x768x8, linelength=1024, pages=[0-9]+$"
         --expect "vesafb: Pseudocolor: size=0:6:6:6, shift=0:0:0:0$"
         --expect "vesafb: scrolling: redraw$"
         --expect "fb0: VESA VGA frame buffer device$")

# The frame-buffer console on the boot frame buffer at 1024x768x24 turned
# by "fbcon=rotate:1" (suite fbcon_screen): the runner reads the device's
# memory in each rotation and compares it with the font as the case renders
# it; pictures of the four rotations are kept in Testing/screens.
add_test(NAME ktest-fbcon-vesa-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites fbcon_screen --append "vga=0x318 fbcon=rotate:1 console=ttyS0" --timeout 120
         --expect "Console: switching to colour frame buffer device 96x64$"
         --screens ${CMAKE_BINARY_DIR}/Testing/screens)
# The x86 counting PMU and the Intel core driver on the simulator's counting
# unit (an Ivy Bridge, arch/x86/kernel/hvsim_pmu_ktest.cpp), two CPUs:
# assignment under constraints, exact counts across wrap and the counter
# NMI, branch records, branch trace and precise records, the user program
# pmu_counts with rdpmc.
add_test(NAME ktest-pmu-intel-smp2 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 2 --memory 128
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --suites x86_pmu --timeout 120
         --append "hvsim=pmu hvsim_pmu=intel:6:58"
         --expect "Performance Events: PEBS fmt1\\+, 16-deep LBR, IvyBridge events, Intel PMU driver.")
# A Sandy Bridge of the same unit, bus cycles marked unavailable by CPUID:
# the precise-sampling erratum and its re-check after a microcode update,
# the precise cycles alias.
add_test(NAME ktest-pmu-snb-smp2 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 2 --memory 128
         --suites x86_pmu_snb --timeout 120
         --append "hvsim=pmu hvsim_pmu=intel:6:42:7 hvsim_pmu_unavailable=0x4"
         --expect "Performance Events: PEBS fmt1\\+, 16-deep LBR, SandyBridge events, Intel PMU driver."
         --expect "perf_event_intel: CPUID marked event: 'bus cycles' unavailable")
# The vendor PMU drivers on the stand-in's register tables (boot option
# "hvsim_pmu_vendor", hvsim_pmu_vendor_ktest.cpp), each case starting the
# driver as the vendor and model it needs: the energy PMU "power", the AMD
# uncore PMUs "amd_nb" and "amd_l2", instruction-based sampling "ibs_fetch"
# and "ibs_op" (samples by NMI), the P6, Knights Corner, P4 and AMD core
# model drivers, the Intel uncore boxes of the Nehalem and Sandy Bridge
# clients. With one and four CPUs; the *_smp suites (designated and
# owner CPUs going down, P4 hyper-threads) need the four.
add_test(NAME ktest-pmu-vendor-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --suites hvsim_rapl,hvsim_rapl_smp,hvsim_amd_uncore,hvsim_amd_uncore_smp,hvsim_amd_ibs,hvsim_pmu_models,hvsim_pmu_models_smp,hvsim_intel_uncore
         --timeout 180 --append "hvsim_pmu_vendor")
add_test(NAME ktest-pmu-vendor-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites hvsim_rapl,hvsim_amd_uncore,hvsim_amd_ibs,hvsim_pmu_models,hvsim_intel_uncore
         --timeout 180 --append "hvsim_pmu_vendor")
# The device frameworks of the test boards on four CPUs (ktest-all-128M runs
# the same suites on one): register maps over the in-memory bus with every
# cache type, queued writes completed from a work item and map lock
# contention, their debugfs files; dma-buf over a test exporter; the
# component framework; attribute containers and transport classes. Later
# frameworks of the same kind append their suites here. The ACPI GPIO
# suite's event methods write their names to the firmware debug port: the
# host sees an edge, a level and an "_EVT" event fire, from the table the
# suite loads and from the firmware's own (acpi_gpio_fw over the table
# tools/mkgpiossdt.cpp writes).
add_test(NAME ktest-devfw-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --suites kernfs_smp,regmap,regmap_debugfs,c2port,dma_buf,component,transport_class,pm_clk,clk,gpio,pinctrl,phy,agp,leds,power_supply,hwmon,watchdog_dev,edac,dm_kobject,acpi_gpio,sdhci_o2,dmaengine,spi,uprog_devfw,acpi_gpio_fw --timeout 180
         --qemu-arg=-acpitable --qemu-arg=file=${CMAKE_BINARY_DIR}/acpi-gpio-ssdt.aml
         --firmware-log --expect "KTGPIO-A-E1F" --expect "KTGPIO-A-L05" --expect "KTGPIO-B-EVT"
         --expect "KTGPIO-FW-E0A" --expect "KTGPIO-FW-L0C" --expect "KTGPIO-FW-EVT")

# The test watchdog left running without its magic close: its expiry resets
# the machine (a warm reset in the same QEMU process), and the boot after it
# finds the mark the expiry left in a reserved page.
add_test(NAME ktest-watchdog-expiry-resets COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites fatal_watchdog_expiry --restarts 1
         --append "memmap=4K\$0x6100000 ktest_wdt_mark=0x6100000" --timeout 60)
# Hibernation within one boot on four CPUs, with the user program through
# /dev/snapshot (suite uprog_hibernate; with one CPU in ktest-uprog-smp1): every test level, the image through
# a swap area on a RAM test disk and back twice, one good image spoiled in
# each way a disk can spoil it, resumes from missing or empty devices, the
# compressor's work memory.
add_test(NAME ktest-hibernate-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites hibernate_swap,uprog_hibernate
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --smp 4 --memory 256 --timeout 240)
# Hibernation across restarts on one CPU: the image goes to testblk0, whose
# medium is memory kept by "memmap=" (outside the image; with the RAM in a
# file of the runner's it outlives QEMU's exit), then the machine restarts
# (mode "reboot", compressed) and the next boot resumes it with "resume=";
# then it powers off (mode "shutdown", uncompressed) and QEMU is started
# again on the same memory, which resumes it; then ACPI's S4 (mode
# "platform") and once more.
add_test(NAME ktest-hibernate-reboot COMMAND ${RUNNER} --image ${TEST_IMG} --suites hibernate_reboot
         --smp 1 --memory 256 --timeout 120 --restarts 3 --memory-file
         --append "memmap=64M$0x8000000 testblk.nr_disks=1 testblk.size_mb=64 testblk.medium_phys=0x8000000 resume=/dev/testblk0")

# /dev/agpgart from a user program over a crafted VIA bridge and AGP card in
# the fake PCI domain (suite uprog_agp; one CPU in ktest-all-128M).
add_test(NAME ktest-agp-uprog-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --suites uprog_agp --timeout 120)

# The transform framework on four CPUs (one CPU in ktest-all-128M): the
# policy and association databases with lookups, acquire, lifetimes,
# migration, socket policies and audit records, inserts, lookups and
# acquires raced from every CPU; replay windows, ESP through the test type
# on a test link in transport and tunnel mode both ways, spoilt packets
# dropped and counted, CPUs sending through one state; and with the host's
# ESP peer (tools/esppeer.py, root: a namespace and a tap device) echo and a
# TCP echo through a tunnel and a transport association of each family,
# spoilt and replayed packets from the peer dropped and counted (xfrm_peer,
# also on one CPU); the Mobile IPv6 route-optimisation types (xfrm_mip6).
# Later transform suites append theirs here.
add_test(NAME ktest-xfrm-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 128
         --suites xfrm_policy,xfrm_state,xfrm_replay,xfrm_io,xfrm_peer,xfrm_mip6 --esp-peer
         --append xfrm_peer --timeout 150)
add_test(NAME ktest-xfrm-peer-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 1 --memory 128
         --suites xfrm_peer --esp-peer --append xfrm_peer --timeout 120)

# The ACPI GPIO firmware table of ktest-devfw-smp4, written by a host program
# from the AML the suites share.
# Of the kernel's code only the table checksum is linked (its file's other
# functions, which map memory, are dropped); the string functions are the C
# library's.
add_executable(mkgpiossdt ${CMAKE_SOURCE_DIR}/tools/mkgpiossdt.cpp
               ${CMAKE_SOURCE_DIR}/drivers/acpi/acpica/tbxfroot.cpp)
target_include_directories(mkgpiossdt PRIVATE $<TARGET_PROPERTY:tovra_host,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_options(mkgpiossdt PRIVATE -static -Wl,--gc-sections ${TOVRA_LINK_WERROR})
target_compile_options(mkgpiossdt PRIVATE -ffunction-sections -fno-exceptions -fno-rtti -Wall -Wextra
                       -Wno-unused-parameter)
set(ACPI_GPIO_SSDT ${CMAKE_BINARY_DIR}/acpi-gpio-ssdt.aml)
add_custom_command(OUTPUT ${ACPI_GPIO_SSDT}
  COMMAND ${QEMU_I386} $<TARGET_FILE:mkgpiossdt> ${ACPI_GPIO_SSDT}
  DEPENDS mkgpiossdt
  COMMENT "Writing the ACPI GPIO firmware table")
add_custom_target(acpi_gpio_ssdt ALL DEPENDS ${ACPI_GPIO_SSDT})
# The pathname module's suite in a boot that chose it, with one CPU and
# with four.
add_test(NAME ktest-tessik COMMAND ${RUNNER} --image ${TEST_IMG} --suites tessik
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=tessik" --memory 128 --timeout 120)
add_test(NAME ktest-tessik-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites tessik
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=tessik" --smp 4 --memory 128 --timeout 120)
# The profile module's suite with blobs of the policy builder, in a boot
# that chose the module, with one CPU and with four.
set(MARVESSA_KTEST_BLOBS ${CMAKE_BINARY_DIR}/generated/marvessa_ktest_blobs.h)
add_custom_command(OUTPUT ${MARVESSA_KTEST_BLOBS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py --ktest-header ${MARVESSA_KTEST_BLOBS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/marvessa_blob.py
  COMMENT "Writing the profile module's in-kernel test blobs")
set_source_files_properties(${CMAKE_SOURCE_DIR}/security/marvessa/marvessa_ktest.cpp
  ${CMAKE_SOURCE_DIR}/security/marvessa/marvessa_kbench.cpp PROPERTIES
  OBJECT_DEPENDS ${MARVESSA_KTEST_BLOBS})
add_test(NAME ktest-marvessa COMMAND ${RUNNER} --image ${TEST_IMG} --suites marvessa
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=marvessa" --memory 128 --timeout 120)
add_test(NAME ktest-marvessa-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites marvessa
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=marvessa" --smp 4 --memory 128 --timeout 120)

# The type-enforcement security server's suite with a policy of the builder,
# on four CPUs (interning and decisions while booleans flip and the policy
# reloads, a reload in the middle of a file system's labelling); it needs no
# active module.
set(SETOVRA_KTEST_POLICIES ${CMAKE_BINARY_DIR}/generated/setovra_ktest_policies.h)
add_custom_command(OUTPUT ${SETOVRA_KTEST_POLICIES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py --ktest-header ${SETOVRA_KTEST_POLICIES}
          base=${CMAKE_SOURCE_DIR}/security/setovra/testdata/base.pol
          fs_use_added=${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants:fs_use_added
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py ${CMAKE_SOURCE_DIR}/security/setovra/testdata/base.pol
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants
  COMMENT "Writing the type-enforcement server's in-kernel test policies")
set_source_files_properties(${CMAKE_SOURCE_DIR}/security/setovra/ss/server_ktest.cpp PROPERTIES
  OBJECT_DEPENDS ${SETOVRA_KTEST_POLICIES})
add_test(NAME ktest-setovra-server COMMAND ${RUNNER} --image ${TEST_IMG} --suites setovra_ss
         --smp 4 --memory 128 --timeout 120)
# Two guests of the test image on one QEMU socket link (tools/xfrm_guests.py):
# ESP tunnels of both families between them, echo and a TCP transfer
# through each, both guests' runs judged (suite xfrm_guests). Under
# instruction counting, the host's clock only while a guest idles: a host
# that stalls the vCPU due to take the card's interrupt must not let the
# other CPU's tick run out the driver's transmit watchdog (1 run in 140 at
# a load of two busy processes a core did).
add_test(NAME ktest-xfrm-guests-smp2 COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/xfrm_guests.py
         --image ${TEST_IMG} --smp 2 --memory 128 --icount-idle-real --icount-shift 3 --timeout 300)
# IPv6 multicast on test links whose frames are kept, with four CPUs:
# listener discovery's reports on joins, leaves and filter changes, answers
# to each kind of query, the version-1 fall-back and its suppression,
# hostile queries and reports, /proc/net/igmp6 and mcfilter6, joins racing
# queries on every CPU (suite mld); multicast forwarding between two such
# links for a daemon's raw ICMPv6 socket: its options and privileges, the
# missing-entry report and the replay, thresholds, wrong-interface reports,
# counters and /proc files, the unresolved queue's bounds and expiry, the
# PIM register mif and PIM Register input (suite ip6mr). One CPU in
# ktest-all-128M.
add_test(NAME ktest-ip6mc-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites mld,ip6mr --timeout 180)
# IPv6 flow-label leases, ICMPv6 ping sockets, SYN cookies, segmentation
# and receive offload and the packet filter's IPv6 family on four CPUs
# (ktest-all-128M runs the same suites on one).
add_test(NAME ktest-ipv6misc-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --smp 4 --memory 256
         --suites ip6_flowlabel,ping6,syncookies6,ipv6_offload,ferrowan_ipv6 --timeout 180)
# The type-enforcement module's hook side in boots that chose it, with one
# CPU and with four: the cache and the task, file and attribute hooks
# (suite setovra_hooks), the socket, packet, label-cache, netlink and
# IPsec hooks (suite setovra_net).
set(SETOVRA_HOOKS_KTEST_POLICIES ${CMAKE_BINARY_DIR}/generated/setovra_hooks_ktest_policies.h)
add_custom_command(OUTPUT ${SETOVRA_HOOKS_KTEST_POLICIES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py --ktest-header ${SETOVRA_HOOKS_KTEST_POLICIES}
          hooks=${CMAKE_SOURCE_DIR}/security/setovra/testdata/hooks.pol
          bench=${CMAKE_SOURCE_DIR}/security/setovra/testdata/bench.pol
          fs=${CMAKE_SOURCE_DIR}/security/setovra/testdata/fs.pol
          net=${CMAKE_SOURCE_DIR}/security/setovra/testdata/net.pol
          fs_perm_gap=${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants:fs_perm_gap
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/setovra_policy.py ${CMAKE_SOURCE_DIR}/security/setovra/testdata/hooks.pol
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/bench.pol
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/fs.pol
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/net.pol
          ${CMAKE_SOURCE_DIR}/security/setovra/testdata/policies.variants
  COMMENT "Writing the type-enforcement hooks' in-kernel test policies")
set_source_files_properties(${CMAKE_SOURCE_DIR}/security/setovra/avc_ktest.cpp
  ${CMAKE_SOURCE_DIR}/security/setovra/objects_ktest.cpp
  ${CMAKE_SOURCE_DIR}/security/setovra/avc_kbench.cpp
  ${CMAKE_SOURCE_DIR}/security/setovra/setovrafs_ktest.cpp
  ${CMAKE_SOURCE_DIR}/security/setovra/net_ktest.cpp PROPERTIES
  OBJECT_DEPENDS ${SETOVRA_HOOKS_KTEST_POLICIES})
add_test(NAME ktest-setovra COMMAND ${RUNNER} --image ${TEST_IMG} --suites setovra_hooks,setovra_fs,setovra_net
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=setovra" --memory 128 --timeout 120)
add_test(NAME ktest-setovra-smp4 COMMAND ${RUNNER} --image ${TEST_IMG} --suites setovra_hooks,setovra_fs,setovra_net
         --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --append "security=setovra" --smp 4 --memory 128 --timeout 120)

# The idle states' suite on one CPU in a boot of its own: its cases wait
# for idle periods, which the run of every suite can keep short (the
# 4-CPU run is in ktest-pm-q35-smp4).
add_test(NAME ktest-cpuidle-smp1 COMMAND ${RUNNER} --image ${TEST_IMG} --suites cpuidle
         --memory 128 --timeout 300)
