# Every test of the three layers, run by `ctest` (the README's test command).
enable_testing()
set(RUNNER ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ktest_runner.py)
set(TEST_IMG ${CMAKE_BINARY_DIR}/tovra-test.img)
set(PROD_IMG ${CMAKE_BINARY_DIR}/tovra.img)

# 1. Host unit tests.
add_test(NAME host-unit COMMAND ${QEMU_I386} $<TARGET_FILE:host_tests>)

# 2. In-kernel suites, at several memory sizes. The sources' list lets the
# runner fail a run in which a suite of the build did not run. The runner
# marks four CPUs possible (only the boot CPU runs) so that per-CPU data has
# several units.
string(REPLACE ";" "\n" KTEST_SOURCES_TEXT "${KTEST_SOURCES}")
file(WRITE ${CMAKE_BINARY_DIR}/ktest_sources.txt "${KTEST_SOURCES_TEXT}\n")
set(KTEST_SOURCES_LIST --sources-list ${CMAKE_BINARY_DIR}/ktest_sources.txt)
set(KTEST_FIXTURE_ARGS "tovra_env=1 tovra_env=2 pre_init_arg mod.param=3 init=/bin/fixture tovra_arg")
foreach(mem 128 1024 3584)
  add_test(NAME ktest-all-${mem}M COMMAND ${RUNNER} --image ${TEST_IMG} --suites all
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio ${KTEST_SOURCES_LIST}
           --append "${KTEST_FIXTURE_ARGS}"
           --memory ${mem} --timeout 240)
endforeach()

# A processor with 36-bit physical addresses uses the RAM the emulator puts
# above 4 GiB (without it that RAM is left out).
add_test(NAME ktest-all-3584M-pse36 COMMAND ${RUNNER} --image ${TEST_IMG} --suites all
         --memory 3584 --timeout 240 --qemu-arg=-cpu --qemu-arg=qemu32,+pse36 ${KTEST_SOURCES_LIST}
         --append "${KTEST_FIXTURE_ARGS}")

# The per-CPU first chunk built page by page in the vmalloc range.
add_test(NAME ktest-percpu-page-first-chunk COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites percpu,page_alloc,slab --append "percpu_alloc=page possible_cpus=3"
         --memory 1024 --smp 2 --timeout 120)

# The runner must not pass vacuously: a failing suite, a panicking kernel
# and a hanging kernel are each reported as failures.
add_test(NAME ktest-runner-passes COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_pass --timeout 60)
add_test(NAME ktest-runner-reports-failure COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_fail --timeout 60)
set_tests_properties(ktest-runner-reports-failure PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 1 \\(ktest_selftest_fail.fails_on_purpose\\)")
add_test(NAME ktest-runner-reports-panic COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_panic --timeout 60)
set_tests_properties(ktest-runner-reports-panic PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: ktest self-test: deliberate panic")
add_test(NAME ktest-runner-reports-hang COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_hang --timeout 15)
set_tests_properties(ktest-runner-reports-hang PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: no verdict within 15.0s \\(hang\\)")
add_test(NAME ktest-runner-reports-unknown-suite COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites no_such_suite --timeout 60)
set_tests_properties(ktest-runner-reports-unknown-suite PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 1 \\(no_such_suite\\)")

# A warning, a bad page or a taint that a case did not declare fails it, and
# so does a declared one that never comes; a warning during start-up fails
# the run.
add_test(NAME ktest-runner-reports-undeclared-reports COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_reports --timeout 60)
set_tests_properties(ktest-runner-reports-undeclared-reports PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 4 \\(ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+, ktest_selftest_reports\\.[a-z_]+\\)")
add_test(NAME ktest-runner-reports-warning-at-boot COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ktest_selftest_pass --append ktest_selftest_warn_at_boot --timeout 60)
set_tests_properties(ktest-runner-reports-warning-at-boot PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: reports during start-up: warnings=1 bad_pages=0 taints=0")

# "all" twice runs every case once; a suite of the sources that the image
# lacks fails the run.
add_test(NAME ktest-runner-all-twice-runs-once COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites all,all --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio ${KTEST_SOURCES_LIST}
         --append "${KTEST_FIXTURE_ARGS}" --timeout 120)
file(WRITE ${CMAKE_BINARY_DIR}/ktest_sources_ghost.txt
     "${KTEST_SOURCES_TEXT}\n${CMAKE_SOURCE_DIR}/tools/testdata/ghost_ktest.cpp.txt\n")
add_test(NAME ktest-runner-reports-suite-not-run COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites all --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         --sources-list ${CMAKE_BINARY_DIR}/ktest_sources_ghost.txt
         --append "${KTEST_FIXTURE_ARGS}" --timeout 120)
set_tests_properties(ktest-runner-reports-suite-not-run PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: suites that did not run in full: ktest_ghost_suite")

# A boot that ends before start-up does (here: the test device ends QEMU)
# fails an --expect run even when every expression matched.
add_test(NAME ktest-runner-reports-boot-without-end COMMAND ${RUNNER} --image ${TEST_IMG}
         --append ktest=ktest_selftest_pass --expect "KTEST START" --timeout 60)
set_tests_properties(ktest-runner-reports-boot-without-end PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: start-up never reached its end")

# Booting the production image: banner, the command line as given, and no
# crash from unknown or malformed early options.
add_test(NAME boot-banner-and-cmdline COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --append "foo=bar quiet_not_an_option"
         --expect "\\] Tovra version [^ ]+ .*SMP PREEMPT RT"
         --expect "\\] Kernel command line: earlyprintk=serial,ttyS0,115200 foo=bar quiet_not_an_option$")
add_test(NAME boot-malformed-early-options COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --append "loglevel loglevel=x earlyprintk=serial,0xzz, mem memmap=@@ = \"unterminated"
         --expect "Malformed early option 'loglevel'"
         --expect "\\] Kernel command line: ")

# "possible_cpus": more than the build supports is cut to its limit; zero,
# a negative count or no number leave the boot CPU possible.
add_test(NAME boot-possible-cpus-above-limit COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --append "possible_cpus=99" --expect "smpboot: 99 Processors exceeds NR_CPUS limit of 32$"
         --expect "smpboot: Allowing 32 CPUs, 31 hotplug CPUs$")
foreach(bad 0 -3 x)
  add_test(NAME boot-possible-cpus-${bad} COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
           --append "possible_cpus=${bad}" --expect "smpboot: Allowing 1 CPUs, 0 hotplug CPUs$")
endforeach()

# "log_buf_len" moves the log to a larger ring during start-up.
add_test(NAME boot-log-buf-len COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --append "log_buf_len=1M" --expect "log_buf_len: 1048576" --expect "\\] Kernel command line: ")

# More than 32 environment words for the first program: the boot goes on
# until the console exists, then panics; the runner must see a panicking
# kernel that never reaches the test device as a failure too.
set(TOO_MANY_ENV "")
foreach(i RANGE 1 33)
  string(APPEND TOO_MANY_ENV " e${i}=x")
endforeach()
add_test(NAME boot-too-many-env-words-panics COMMAND ${RUNNER} --image ${PROD_IMG} --timeout 60
         --append "${TOO_MANY_ENV}" --expect "never printed")
set_tests_properties(boot-too-many-env-words-panics PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: panic or oops: .*Kernel panic - not syncing: Too many boot env vars at `e31=x'")

# 3. User-space programs: built and packed; they run once exec exists.
add_test(NAME initramfs-contents COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/tools/check_initramfs.py ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio
         /init /dev/console ${INITRAMFS_EXPECT})
add_test(NAME initramfs-tools COMMAND ${Python3_EXECUTABLE} -m unittest discover
         -s ${CMAKE_SOURCE_DIR}/tools -p "*_test.py")
