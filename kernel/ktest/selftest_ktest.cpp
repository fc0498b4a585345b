// The runner's own checks: suites that must NOT pass. "ktest=all" skips
// suites named ktest_selftest_*; the host-side runner tests select them by
// name and expect the runner to report each as a failure.
#include <tovra/kernel.h>
#include <tovra/ktest.h>

KTEST(ktest_selftest_pass, passes)
{
    KEXPECT_EQ(1 + 1, 2);
}

KTEST(ktest_selftest_fail, fails_on_purpose)
{
    KEXPECT_EQ(1 + 1, 3, "a deliberate failure");
}

KTEST(ktest_selftest_panic, panics_on_purpose)
{
    panic("ktest self-test: deliberate panic");
}

KTEST(ktest_selftest_hang, hangs_on_purpose)
{
    for (;;)
        asm volatile("cli; hlt");
}
