// The in-kernel test runner. Output on the console, one line each, that
// tools/ktest_runner.py parses:
//   KTEST REPORTS-AT-BOOT warnings=<w> bad_pages=<b> taints=<t> oopses=<o>  (if any)
//   KTEST SUITE <suite> cases=<n>    (every suite of the image, when "all" is selected)
//   KTEST START cases=<n> selection=<text>
//   KTEST CASE <suite>.<case>
//   KTEST EXPECT <suite>.<case> oopses=<n>   (a case that oopses on purpose)
//   KTEST FAILED <suite>.<case> <file>:<line>: <what> <detail>
//   KTEST RESULT <suite>.<case> PASS|FAIL
//   KTEST NOSUITE <name>
//   KTEST SUMMARY pass=<p> fail=<f> total=<n>
// then the machine ends through QEMU's exit device (status 2 * code + 1).
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/ktest.h>
#include <tovra/stop_machine.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/debug_locks.h>
#include <tovra/console.h>
#include <tovra/smp.h>
#include <tovra/delay.h>
#include <x86/io.h>
#include <x86/uaccess.h>
#include <tovra/serial_8250.h>

extern "C" const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];

#define KTEST_EXIT_PORT 0xf4
// Lines stay visible with "quiet" (console log level 4). Tests run before
// interrupts are on, when printk only stores: each line is pushed out at
// once so that a hang still shows how far the run got.
#define KT KERN_ERR
#define ktprint(...) do { printk(__VA_ARGS__); console_flush_pending(); } while (0)

// Half the command line: room for the long lists of the grouped boots.
static char ktest_selection[COMMAND_LINE_SIZE / 2];
static bool ktest_requested;
static bool ktest_running;

static int __init ktest_setup(char *s)
{
    if (strlcpy(ktest_selection, s, sizeof(ktest_selection)) >= sizeof(ktest_selection))
        printk(KERN_ERR "ktest: selection longer than %zu characters cut short\n",
               sizeof(ktest_selection) - 1);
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
    // What the log and the console line still hold would be lost with the
    // machine.
    console_flush_before_machine_end();
    serial8250_console_drain();
    outl(code, KTEST_EXIT_PORT);
    // Without the exit device QEMU keeps running: stop here.
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" bool ktest_list_has(const char *list, const char *word, size_t len)
{
    for (const char *p = list; *p;) {
        size_t n = strcspn(p, ",");
        if (n == len && !strncmp(p, word, len))
            return true;
        p += n;
        if (*p == ',')
            p++;
    }
    return false;
}

static bool selection_has(const char *word, size_t len)
{
    return ktest_list_has(ktest_selection, word, len);
}

// The runner's deliberate failures, the suites that end the machine on
// purpose (panics, named fatal_*) and the memory programs, which need the
// archive and disks of their own boots (uprog_mem), and the machine checks
// that need a processor with error banks and the runner's injection
// (mce_hw, uprog_mce), the packet program on the NE2000 card and the host
// frame peer (uprog_nic), the forwarding program between two such cards
// (uprog_fwd), and the PCI resources of a machine with bridges
// (pci_res_q35) and the fix-up rows for the two edu devices of the PCI
// boots (pci_fixup), the fix-ups' work on those boots' devices
// (pci_quirks_boot), the PCI BIOS cases that need a function behind a
// bridge (pci_bios), the error-record store on QEMU's device (erst_dev,
// erst_restart) and the ACPI GPE raised by a device added to the machine
// (acpi_gpe_hw), and the slab leak check, whose real work (connections,
// namespaces, mounts) changes state that later suites of a run of "all"
// expect untouched, such as the TCP secret (slab_leak), and the check of
// the boot's event list (trace_event_boot), and the hypervisor guests that
// need the simulator's boot option (hvsim_*), and the suspend test levels,
// whose five waits of 5 s one boot pays for (pm_test_levels), and the
// hibernation suites, which need more memory than a small machine has left
// late in a run and boots of their own (hibernate_swap, hibernate_reboot,
// uprog_hibernate, hibernate_highmem), and the suite over the ACPI GPIO
// table a boot adds to the firmware's (acpi_gpio_fw), and the profile
// and type-enforcement modules' hook sides, which need the boot to have
// chosen them (marvessa, setovra_hooks, setovra_fs), and the idle states' suite, whose
// cases wait for idle periods that the timers and threads earlier suites
// leave behind can keep short on a loaded host (cpuidle), the Fast Open
// key's first drawing, which each boot has once and the tcp_fastopen suite
// takes for itself (tcp_fastopen_first_key), and the user programs, which
// boots of their own run on one and on four CPUs (uprog, uprog_loader,
// uprog_tty, uprog_mroute6), run only when named, never through "all".
static bool is_named_only(const char *suite)
{
    return !strncmp(suite, "ktest_selftest_", 15) || !strncmp(suite, "fatal_", 6) ||
           !strcmp(suite, "ne2k") || !strcmp(suite, "uprog_nic") || !strcmp(suite, "uprog_fwd") ||
           !strcmp(suite, "netdev_boot") ||
           !strcmp(suite, "uprog_mem") || !strcmp(suite, "mce_hw") || !strcmp(suite, "uprog_mce") ||
           !strcmp(suite, "pci_res_q35") || !strcmp(suite, "pci_fixup") ||
           !strcmp(suite, "pci_quirks_boot") || !strncmp(suite, "erst_", 5) ||
           !strcmp(suite, "acpi_gpe_hw") || !strcmp(suite, "pci_bios") ||
           !strcmp(suite, "acpi_cpu_hotplug") || !strcmp(suite, "sched_rt_bandwidth") ||
           !strcmp(suite, "slab_leak") || !strcmp(suite, "trace_event_boot") ||
           !strcmp(suite, "atkbd_keys") || !strncmp(suite, "hvsim_", 6) ||
           !strcmp(suite, "hibernate_swap") || !strcmp(suite, "hibernate_reboot") ||
           !strcmp(suite, "uprog_hibernate") || !strcmp(suite, "hibernate_highmem") ||
           !strcmp(suite, "pm_test_levels") || !strcmp(suite, "acpi_gpio_fw") ||
           !strcmp(suite, "marvessa") || !strcmp(suite, "setovra_hooks") ||
           !strcmp(suite, "setovra_fs") || !strcmp(suite, "setovra_net") ||
           !strcmp(suite, "cpuidle") || !strcmp(suite, "uprog") ||
           !strcmp(suite, "uprog_loader") || !strcmp(suite, "uprog_tty") ||
           !strcmp(suite, "uprog_mroute6") || !strcmp(suite, "tcp_fastopen_first_key");
}

static bool suite_selected(const char *suite)
{
    if (!is_named_only(suite) && selection_has("all", 3))
        return true;
    return selection_has(suite, strlen(suite));
}

// One case named "suite.case", so that a case can be rerun alone.
static bool case_named(const struct ktest_case *c, const char *name, size_t len)
{
    size_t s = strlen(c->suite);
    return len > s && !strncmp(c->suite, name, s) && name[s] == '.' &&
           strlen(c->name) == len - s - 1 && !strncmp(c->name, name + s + 1, len - s - 1);
}

static bool case_selected(const struct ktest_case *c)
{
    if (suite_selected(c->suite))
        return true;
    for (const char *p = ktest_selection; *p;) {
        size_t len = strcspn(p, ",");
        if (case_named(c, p, len))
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
        if ((strlen(c->suite) == len && !strncmp(c->suite, name, len)) || case_named(c, name, len))
            return true;
    return false;
}

static unsigned int report_counts[KTEST_NR_REPORTS];
static const char *const report_names[KTEST_NR_REPORTS] = { "warnings", "bad_pages", "taints",
                                                             "oopses" };

extern "C" void ktest_count_report(enum ktest_report kind)
{
    __atomic_fetch_add(&report_counts[kind], 1, __ATOMIC_RELAXED);
}

extern "C" unsigned int ktest_reports_seen(enum ktest_report kind)
{
    return __atomic_load_n(&report_counts[kind], __ATOMIC_RELAXED);
}

extern "C" void ktest_expect_reports(struct ktest *kt, enum ktest_report kind, unsigned int n)
{
    kt->expected[kind] = n;
    if (kind == KTEST_OOPS)
        ktprint(KT "KTEST EXPECT %s.%s oopses=%u\n", kt->suite, kt->name, n);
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

// Lists every suite of the image once, so that the runner can tell a suite
// that never ran from one that does not exist. Only a run of "all" needs
// it (a named suite that does not exist gets its own line): hundreds of
// lines through the serial port are a good part of a short run.
static void list_suites(void)
{
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
        const struct ktest_case *first = __start_ktest_cases;
        while (strcmp(first->suite, c->suite))
            first++;
        if (first != c)
            continue;
        int n = 0;
        for (const struct ktest_case *o = c; o < __stop_ktest_cases; o++)
            n += !strcmp(o->suite, c->suite);
        ktprint(KT "KTEST SUITE %s cases=%d\n", c->suite, n);
    }
}

// Reports before any case ran (start-up, init calls) fail the run: no case
// can have expected them.
static bool reports_at_boot(void)
{
    unsigned int any = 0;
    for (unsigned int n : report_counts)
        any |= n;
    if (!any)
        return false;
    ktprint(KT "KTEST REPORTS-AT-BOOT %s=%u %s=%u %s=%u %s=%u\n", report_names[0],
            report_counts[0], report_names[1], report_counts[1], report_names[2],
            report_counts[2], report_names[3], report_counts[3]);
    return true;
}

static void run_case(const struct ktest_case *c, struct ktest *kt)
{
    unsigned int before[KTEST_NR_REPORTS];
    memcpy(before, report_counts, sizeof(before));
    // Every case starts with the lock checks on: an earlier case's declared
    // failure or taint must not hide this case's.
    debug_locks = 1;
    debug_locks_silent = 0;
    // A case that reports (an oops, a lock check) makes the consoles verbose.
    int loglevel = console_loglevel;
    // Cases see the user address limit, as code reached from a system call
    // does: kernel memory named by a user pointer is refused.
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    // A signal forced on the test thread (a fault case) makes it killable;
    // the next case starts as unkillable as the thread was.
    unsigned int unkillable = current->signal->flags & SIGNAL_UNKILLABLE;
    c->fn(kt);
    set_fs(fs);
    console_loglevel = loglevel;
    // A signal left for the test thread would make every later sleep and
    // fork of the run fail: the case that left it fails, the next starts clean.
    if (signal_pending_flag(current)) {
        ktest_fail(kt, __FILE__, __LINE__, "signals:", "the case left a signal pending");
        flush_signals(current);
    }
    {
        spin_guard g(&current->sighand->siglock);
        current->signal->flags = (current->signal->flags & ~SIGNAL_UNKILLABLE) | unkillable;
    }
    for (int k = 0; k < KTEST_NR_REPORTS; k++) {
        unsigned int seen = report_counts[k] - before[k];
        if (seen != kt->expected[k])
            ktest_fail(kt, __FILE__, __LINE__, "reports:", "%u %s seen, %u expected", seen,
                       report_names[k], kt->expected[k]);
    }
}

extern "C" bool ktest_image(void)
{
    return __stop_ktest_cases - __start_ktest_cases > 0;
}

extern "C" void ktest_run_selected(void)
{
    if (!ktest_requested)
        return;
    ktest_running = true;
    ktest_case_started();

    int total = 0, failed = 0;
    if (reports_at_boot())
        failed++;
    if (selection_has("all", 3))
        list_suites();
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
        if (case_selected(c))
            total++;
    ktprint(KT "KTEST START cases=%d selection=%s\n", total, ktest_selection);

    // A named suite that does not exist is a failure: a typo must not pass.
    for (const char *p = ktest_selection; *p;) {
        size_t len = strcspn(p, ",");
        if (len && !(len == 3 && !strncmp(p, "all", 3)) && !suite_exists(p, len)) {
            ktprint(KT "KTEST NOSUITE %.*s\n", (int)len, p);
            failed++;
        }
        p += len;
        if (*p == ',')
            p++;
    }

    int passed = 0;
    for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
        if (!case_selected(c))
            continue;
        struct ktest kt = { c->suite, c->name, 0, {} };
        ktprint(KT "KTEST CASE %s.%s\n", c->suite, c->name);
        // Every case starts on the boot CPU, where start-up left its
        // devices; cases about other CPUs place their own threads.
        set_cpus_allowed_ptr(current, cpumask_of(0));
        ktest_case_started();
        run_case(c, &kt);
        ktprint(KT "KTEST RESULT %s.%s %s\n", c->suite, c->name, kt.failures ? "FAIL" : "PASS");
        if (kt.failures)
            failed++;
        else
            passed++;
    }
    ktprint(KT "KTEST SUMMARY pass=%d fail=%d total=%d\n", passed, failed, total);
    ktest_exit_machine(failed || total == 0 ? KTEST_EXIT_FAIL : KTEST_EXIT_PASS);
}

namespace {
char capture_text[16384];
size_t capture_len;
bool capture_open;
struct console capture_console;

void capture_write(struct console *, const char *text, unsigned len)
{
    size_t n = min((size_t)len, sizeof(capture_text) - 1 - capture_len);
    memcpy(capture_text + capture_len, text, n);
    capture_text[capture_len + n] = 0;
    smp_wmb();                  // reached() reads the length first
    WRITE_ONCE(capture_len, capture_len + n);
}
} // namespace

ktest_console_capture::ktest_console_capture()
{
    capture_console = {};
    strcpy(capture_console.name, "ktestcap");
    capture_console.write = capture_write;
    capture_console.flags = CON_ENABLED;
    capture_len = 0;
    capture_text[0] = 0;
    capture_open = true;
    register_console(&capture_console);
}

const char *ktest_console_capture::finish()
{
    if (capture_open) {
        // Start-up printk leaves the consoles to the next lock holder.
        console_lock();
        console_unlock();
        unregister_console(&capture_console);
        capture_open = false;
    }
    return capture_text;
}

size_t ktest_console_capture::captured_bytes() const
{
    return capture_len;
}

bool ktest_console_capture::reached(const char *s) const
{
    size_t len = READ_ONCE(capture_len);
    smp_rmb();
    return strnstr(capture_text, s, len) != nullptr;
}

bool ktest_console_capture::contains(const char *s) const
{
    // Consoles are written under the console lock. A line printed where the
    // consoles could not be taken (another CPU's interrupt) waits for the
    // next unlock: flush it out before looking.
    console_lock();
    console_unlock();
    console_lock();
    bool found = strstr(capture_text, s) != nullptr;
    console_unlock();
    return found;
}

extern "C" int ktest_offline_cpu(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            return (int)cpu;
    }
    return -1;
}

namespace {
int park_hold;
atomic_t park_count;
struct cpumask park_mask;       // parked
struct cpumask park_answered;   // parked, or refused the last call
struct call_single_data park_csd[NR_CPUS];

void park_cpu(void *)
{
    const unsigned int cpu = smp_processor_id();
    // Interrupted inside a sleeping spinlock's section (migration is off
    // there), the CPU may hold a lock that a task of higher priority on the
    // parking CPU will wait for, spinning on an owner that never moves on
    // (a stopper thread on the other side of a stop_machine, say): such a
    // CPU is asked again once it answered.
    if (current->migrate_disable) {
        smp_mb__before_atomic();
        cpumask_set_cpu(cpu, &park_answered);
        return;
    }
    cpumask_set_cpu(cpu, &park_mask);
    atomic_inc(&park_count);
    cpumask_set_cpu(cpu, &park_answered);
    while (READ_ONCE(park_hold))
        cpu_relax();
    atomic_dec(&park_count);
}
} // namespace

ktest_other_cpus_parked::ktest_other_cpus_parked() : parked_(num_online_cpus() > 1)
{
    if (!parked_)
        return;
    // A multi-CPU stop begun meanwhile would wait for ever for the parked
    // CPUs' stoppers, and its stopper here would preempt the parking: none
    // starts until they are let go.
    mutex_lock(&stop_cpus_mutex);
    WRITE_ONCE(park_hold, 1);
    cpumask_clear(&park_mask);
    const unsigned int self = raw_smp_processor_id();
    for (;;) {
        bool all = true;
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            if (cpu == self || cpumask_test_cpu(cpu, &park_mask))
                continue;
            all = false;
            // Its own call record each: a parked CPU keeps its record
            // locked until it is let go.
            cpumask_clear_cpu(cpu, &park_answered);
            park_csd[cpu].func = park_cpu;
            park_csd[cpu].info = nullptr;
            __smp_call_function_single((int)cpu, &park_csd[cpu], 0);
        }
        if (all)
            return;
        for_each_online_cpu(cpu) {
            while (cpu != self && !cpumask_test_cpu(cpu, &park_answered))
                cpu_relax();
        }
        if (atomic_read(&park_count) < (int)num_online_cpus() - 1)
            udelay(20);
    }
}

ktest_other_cpus_parked::~ktest_other_cpus_parked()
{
    if (!parked_)
        return;
    WRITE_ONCE(park_hold, 0);
    // The next park reuses the call data and the count.
    while (atomic_read(&park_count))
        cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
}

namespace {
int refused_cpu = -1;

int refuse_cpu_down(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE && (long)hcpu == READ_ONCE(refused_cpu))
        return notifier_from_errno(-EBUSY);
    return NOTIFY_OK;
}

struct notifier_block refuse_cpu_down_nb = { refuse_cpu_down, nullptr, 0 };
} // namespace

ktest_cpu_down_refused::ktest_cpu_down_refused(int cpu, int priority)
{
    WRITE_ONCE(refused_cpu, cpu);
    refuse_cpu_down_nb.priority = priority;
    err_ = register_cpu_notifier(&refuse_cpu_down_nb);
}

ktest_cpu_down_refused::~ktest_cpu_down_refused()
{
    if (!err_)
        unregister_cpu_notifier(&refuse_cpu_down_nb);
    WRITE_ONCE(refused_cpu, -1);
}
