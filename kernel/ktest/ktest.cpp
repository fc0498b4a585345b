// The in-kernel test runner. Output on the console, one line each, that
// tools/ktest_runner.py parses:
//   KTEST START cases=<n> selection=<text>
//   KTEST CASE <suite>.<case>
//   KTEST FAILED <suite>.<case> <file>:<line>: <what> <detail>
//   KTEST RESULT <suite>.<case> PASS|FAIL
//   KTEST NOSUITE <name>
//   KTEST SUMMARY pass=<p> fail=<f> total=<n>
// then the machine ends through QEMU's exit device (status 2 * code + 1).
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <x86/io.h>

extern "C" const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];

#define KTEST_EXIT_PORT 0xf4
// Lines stay visible with "quiet" (console log level 4). Tests run before
// interrupts are on, when printk only stores: each line is pushed out at
// once so that a hang still shows how far the run got.
#define KT KERN_ERR
#define ktprint(...) do { printk(__VA_ARGS__); console_flush_pending(); } while (0)

static char ktest_selection[256];
static bool ktest_requested;
static bool ktest_running;

static int __init ktest_setup(char *s)
{
    strlcpy(ktest_selection, s, sizeof(ktest_selection));
    ktest_requested = true;
    return 1;
}
__setup("ktest=", ktest_setup);

extern "C" bool ktest_active(void)
{
    return ktest_running;
}

extern "C" void ktest_exit_machine(int code)
{
    outl(code, KTEST_EXIT_PORT);
    // Without the exit device QEMU keeps running: stop here.
    for (;;)
        asm volatile("cli; hlt");
}

// Whether `suite` is one of the comma-separated names of the selection.
static bool suite_selected(const char *suite)
{
    // The runner's deliberate failures run only when named.
    if (!strcmp(ktest_selection, "all"))
        return strncmp(suite, "ktest_selftest_", 15) != 0;
    size_t n = strlen(suite);
    for (const char *p = ktest_selection; *p;) {
        size_t len = strcspn(p, ",");
        if (len == n && !strncmp(p, suite, n))
            return true;
        p += len;
        if (*p == ',')
            p++;
    }
    return false;
}

static bool suite_exists(const char *name, size_t len)
{
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
        if (strlen(c->suite) == len && !strncmp(c->suite, name, len))
            return true;
    return false;
}

static void report_failure(struct ktest *kt, const char *file, int line, const char *what,
                           const char *values, const char *fmt, va_list args)
{
    char detail[256];
    vscnprintf(detail, sizeof(detail), fmt, args);
    kt->failures++;
    ktprint(KT "KTEST FAILED %s.%s %s:%d: %s%s %s\n", kt->suite, kt->name, file, line, what,
            values, detail);
}

extern "C" void ktest_fail(struct ktest *kt, const char *file, int line, const char *what,
                           const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report_failure(kt, file, line, what, "", fmt, args);
    va_end(args);
}

extern "C" void ktest_fail_cmp(struct ktest *kt, const char *file, int line, const char *what,
                               long long a, long long b, const char *fmt, ...)
{
    char values[96];
    snprintf(values, sizeof(values), " (%lld, %#llx vs %lld, %#llx)", a, a, b, b);
    va_list args;
    va_start(args, fmt);
    report_failure(kt, file, line, what, values, fmt, args);
    va_end(args);
}

extern "C" void ktest_run_selected(void)
{
    if (!ktest_requested)
        return;
    ktest_running = true;

    int total = 0, failed = 0;
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
        if (suite_selected(c->suite))
            total++;
    ktprint(KT "KTEST START cases=%d selection=%s\n", total, ktest_selection);

    // A named suite that does not exist is a failure: a typo must not pass.
    if (strcmp(ktest_selection, "all")) {
        for (const char *p = ktest_selection; *p;) {
            size_t len = strcspn(p, ",");
            if (len && !suite_exists(p, len)) {
                ktprint(KT "KTEST NOSUITE %.*s\n", (int)len, p);
                failed++;
            }
            p += len;
            if (*p == ',')
                p++;
        }
    }

    int passed = 0;
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
        if (!suite_selected(c->suite))
            continue;
        struct ktest kt = { c->suite, c->name, 0 };
        ktprint(KT "KTEST CASE %s.%s\n", c->suite, c->name);
        c->fn(&kt);
        ktprint(KT "KTEST RESULT %s.%s %s\n", c->suite, c->name, kt.failures ? "FAIL" : "PASS");
        if (kt.failures)
            failed++;
        else
            passed++;
    }
    ktprint(KT "KTEST SUMMARY pass=%d fail=%d total=%d\n", passed, failed, total);
    ktest_exit_machine(failed || total == 0 ? KTEST_EXIT_FAIL : KTEST_EXIT_PASS);
}
