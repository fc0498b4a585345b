#pragma once
// In-kernel tests. A suite is a set of KTEST cases sharing a suite name; the
// cases live in the ".ktest.cases" section of the test image and run after
// start-up when the boot option "ktest=" names their suite (or "all").
//
//   KTEST(kmalloc, zero_size_returns_zero_size_ptr)
//   {
//       KEXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
//       KEXPECT(p != nullptr, "size=%zu", n);
//   }
//
// A failed KEXPECT records the failure and the case goes on; a failed
// KASSERT ends the case. Results go to the serial port in the format of
// kernel/ktest/ktest.cpp, which tools/ktest_runner.py parses.
//
// A warning report, a bad-page report or a taint during a case fails it,
// unless the case provokes it on purpose and says how many at its start:
//
//   KTEST(vmalloc, bad_frees_free_nothing)
//   {
//       KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
//       vfree(bad1); vfree(bad2);
//   }
//
// The count must then match exactly: a report that no longer comes fails
// too.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/init.h>
#include <tovra/string.h>

// Exit codes written to the QEMU exit device; QEMU exits with 2 * code + 1.
#define KTEST_EXIT_PASS  0
#define KTEST_EXIT_FAIL  1
#define KTEST_EXIT_PANIC 2

// What the framework counts during a case. A warning's own taint is part of
// its report; a bad page is counted by its taint (TAINT_BAD_PAGE).
enum ktest_report : int {
    KTEST_WARNING,      // "WARNING:" reports of the WARN family
    KTEST_BAD_PAGE,     // "BUG: Bad page state", other bad-page taints, bad resident counts
    KTEST_TAINT,        // any other taint
    KTEST_OOPS,         // oops reports (counted by their taint, TAINT_DIE)
    KTEST_NR_REPORTS
};

struct ktest {
    const char *suite;
    const char *name;
    int failures;
    unsigned int expected[KTEST_NR_REPORTS];
};

struct ktest_case {
    const char *suite;
    const char *name;
    void (*fn)(struct ktest *kt);
};

extern "C" {
// Records a failure of the current case: what was checked, then the caller's
// optional printf-style detail.
__printf(5, 6) void ktest_fail(struct ktest *kt, const char *file, int line,
                               const char *what, const char *fmt, ...);
__printf(7, 8) void ktest_fail_cmp(struct ktest *kt, const char *file, int line,
                                   const char *what, long long a, long long b,
                                   const char *fmt, ...);
// Runs the suites named by the boot option "ktest=" (a comma-separated list
// or "all"), reports on the serial port and ends the machine; returns at once
// when the option is absent.
void ktest_run_selected(void);
// Whether this is the test image (it carries cases).
bool ktest_image(void);
// True while a test run is active: a panic then ends the machine too.
bool ktest_active(void);
void ktest_exit_machine(int code);
// Called by the warning and taint paths, in any image: counts one report.
void ktest_count_report(enum ktest_report kind);
// The reports of this kind counted so far in this boot: a case that provokes
// one on another CPU waits for it by this.
unsigned int ktest_reports_seen(enum ktest_report kind);
struct pt_regs;
// From an NMI that no handler claimed: during a case that has run for long
// (the runner sends the NMI when no verdict came in time), prints the
// state of the stuck run and returns true. The case clock it reads:
bool ktest_hang_dump(struct pt_regs *regs);
void ktest_case_started(void);
// At the start of a case: it provokes n reports of this kind. Oopses are
// announced on the console, so that the runner takes their reports as
// expected until the case's result.
void ktest_expect_reports(struct ktest *kt, enum ktest_report kind, unsigned int n);
// Whether the comma-separated `list` holds the word `word` of `len` bytes.
bool ktest_list_has(const char *list, const char *word, size_t len);
}

// What the consoles print while a capture is open: register on construction,
// `finish` pushes the pending records out, unregisters and returns the text
// (NUL-terminated, cut at the buffer's size). One capture at a time.
// Other tasks and CPUs print meanwhile: find a line by its content, never
// by its place. A line stays whole only when one printk prints it.
class ktest_console_capture {
public:
    ktest_console_capture();
    ~ktest_console_capture() { finish(); }
    const char *finish();
    size_t captured_bytes() const;
    // While capturing: whether the text so far holds `s`.
    bool contains(const char *s) const;
    // The same without printing what is pending first: whether `s` reached
    // the consoles by itself. Callable while another CPU prints.
    bool reached(const char *s) const;
};

// At the start of a case: it provokes `n` reports of `kind` on purpose.
#define KTEST_EXPECT_REPORTS(kind, n) ktest_expect_reports(__kt, (kind), (n))

#define KTEST(suite, name)                                                          \
    static void ktest_fn_##suite##__##name(struct ktest *__kt);                     \
    static const struct ktest_case ktest_case_##suite##__##name                     \
        __section(".ktest.cases") __used __aligned(4) = { #suite, #name,            \
                                                         ktest_fn_##suite##__##name }; \
    static void ktest_fn_##suite##__##name([[maybe_unused]] struct ktest *__kt)

#define KEXPECT(cond, ...)                                                          \
    do {                                                                            \
        if (!(cond))                                                                \
            ktest_fail(__kt, __FILE__, __LINE__, #cond, "" __VA_ARGS__);            \
    } while (0)

#define KASSERT(cond, ...)                                                          \
    do {                                                                            \
        if (!(cond)) {                                                              \
            ktest_fail(__kt, __FILE__, __LINE__, #cond, "" __VA_ARGS__);            \
            return;                                                                 \
        }                                                                           \
    } while (0)

// Compares as long long so that pointers, sizes and errors print alike.
#define KEXPECT_EQ(a, b, ...)                                                       \
    do {                                                                            \
        long long _a = (long long)(a), _b = (long long)(b);                         \
        if (_a != _b)                                                               \
            ktest_fail_cmp(__kt, __FILE__, __LINE__, #a " == " #b, _a, _b, "" __VA_ARGS__); \
    } while (0)
#define KEXPECT_NE(a, b, ...)                                                       \
    do {                                                                            \
        long long _a = (long long)(a), _b = (long long)(b);                         \
        if (_a == _b)                                                               \
            ktest_fail_cmp(__kt, __FILE__, __LINE__, #a " != " #b, _a, _b, "" __VA_ARGS__); \
    } while (0)

// Whether the kernel was booted with word as a whole word of its command
// line: suites that run in several machine shapes tell them apart by it.
inline bool ktest_booted_with(const char *word)
{
    size_t n = strlen(word);
    for (const char *p = saved_command_line; (p = strstr(p, word)); p += n) {
        bool starts = p == saved_command_line || p[-1] == ' ';
        if (starts && (p[n] == ' ' || p[n] == 0))
            return true;
    }
    return false;
}

// Holds every other online CPU in a loop with interrupts off for its
// lifetime, so that a case may swap machine-wide state (the APIC driver,
// its EOI write) that those CPUs would otherwise use half-way. Construct
// with interrupts on and the caller pinned; it may sleep (no multi-CPU
// stop runs while CPUs are parked).
class ktest_other_cpus_parked {
public:
    ktest_other_cpus_parked();
    ~ktest_other_cpus_parked();
    ktest_other_cpus_parked(const ktest_other_cpus_parked &) = delete;
    ktest_other_cpus_parked &operator=(const ktest_other_cpus_parked &) = delete;

private:
    bool parked_;
};

// For its lifetime one CPU's removal is refused (-EBUSY) at its down-prepare
// step, by a CPU callback of the given priority, as a callback that still
// needs the CPU would. One at a time.
class ktest_cpu_down_refused {
public:
    ktest_cpu_down_refused(int cpu, int priority);
    ~ktest_cpu_down_refused();
    int err() const { return err_; }
    ktest_cpu_down_refused(const ktest_cpu_down_refused &) = delete;
    ktest_cpu_down_refused &operator=(const ktest_cpu_down_refused &) = delete;

private:
    int err_;
};

extern "C" {
// A possible CPU that is not online (the runner leaves one so), or -1.
int ktest_offline_cpu(void);
}
