# Every test of the three layers, run by `ctest` (the README's test command).
enable_testing()
set(RUNNER ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ktest_runner.py)
set(TEST_IMG ${CMAKE_BINARY_DIR}/tovra-test.img)
set(PROD_IMG ${CMAKE_BINARY_DIR}/tovra.img)

# 1. Host unit tests: one entry per GoogleTest suite, host-SUITE (cmake/host_suites.cmake).

# 2. In-kernel suites: all of them at 128 MiB and at 1 GiB (high memory
# begins below 900 MiB).
set(KTEST_FIXTURE_ARGS "tovra_env=1 tovra_env=2 pre_init_arg mod.param=3 init=/bin/fixture tovra_arg")
foreach(mem 128 1024)
  add_test(NAME ktest-all-${mem}M COMMAND ${RUNNER} --image ${TEST_IMG} --suites all
           --initrd ${CMAKE_BINARY_DIR}/tovra-initramfs.cpio --append ${KTEST_FIXTURE_ARGS}
           --memory ${mem} --timeout 240)
endforeach()

# At 3.5 GiB only the suites whose behaviour depends on a large high memory
# or on RAM above 4 GiB: add a suite here when it does. A processor with
# 36-bit physical addresses uses the RAM the emulator puts above 4 GiB
# (without it that RAM is left out).
set(KTEST_HIGHMEM_SUITES e820,pgtable,highmem,page_alloc,page_report,vmalloc)
add_test(NAME ktest-highmem-3584M COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ${KTEST_HIGHMEM_SUITES} --memory 3584 --timeout 240)
add_test(NAME ktest-highmem-3584M-pse36 COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites ${KTEST_HIGHMEM_SUITES} --memory 3584 --timeout 240
         --qemu-arg=-cpu --qemu-arg=qemu32,+pse36)

# The per-CPU first chunk built page by page in the vmalloc range.
add_test(NAME ktest-percpu-page-first-chunk COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites percpu,page_alloc,slab --append "percpu_alloc=page"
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
         --suites ktest_selftest_hang --timeout 8)
set_tests_properties(ktest-runner-reports-hang PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: no verdict within 8.0s \\(hang\\)")
add_test(NAME ktest-runner-reports-unknown-suite COMMAND ${RUNNER} --image ${TEST_IMG}
         --suites no_such_suite --timeout 60)
set_tests_properties(ktest-runner-reports-unknown-suite PROPERTIES
  PASS_REGULAR_EXPRESSION "ktest-runner: FAIL: test failures: 1 \\(no_such_suite\\)")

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
