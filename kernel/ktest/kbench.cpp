// The in-kernel benchmark runner (see <tovra/kbench.h>). Output, one line
// each, that scripts/bench.sh collects:
//   KBENCH <name> <value>
//   KBENCH END
// then the machine ends through QEMU's exit device.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/kbench.h>
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/mm.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/cpumask.h>

extern "C" const struct kbench_case __start_kbench_cases[], __stop_kbench_cases[];

extern "C" {
u64 kbench_boot_tsc;
}

// Per CPU, so that CPUs that wait at once never share a counter.
static DEFINE_PER_CPU(u64, startup_wait_cycles);

extern "C" void startup_wait_since(u64 t0)
{
    if (system_state != SYSTEM_BOOTING)
        return;
    u64 t = kbench_rdtsc() - t0;
    preempt_disable_notrace();
    this_cpu_write(startup_wait_cycles, this_cpu_read(startup_wait_cycles) + t);
    preempt_enable_notrace();
}

extern "C" u64 startup_wait_total(void)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu(startup_wait_cycles, cpu);
    return sum;
}

// Long enough that one-time costs (refilling a per-CPU cache, a first page
// fault of a new slab) vanish from the average.
static constexpr unsigned long kbench_iterations = 20000;

// As long as the command line: a longer list of rows would lose its tail.
static char kbench_selection[COMMAND_LINE_SIZE];
static bool kbench_requested;

static int __init kbench_setup(char *s)
{
    strlcpy(kbench_selection, s, sizeof(kbench_selection));
    kbench_requested = true;
    return 1;
}
__setup("kbench=", kbench_setup);

static bool kbench_selected(const char *name)
{
    return ktest_list_has(kbench_selection, "all", 3) ||
           ktest_list_has(kbench_selection, name, strlen(name));
}

// A case that reports its own row under its own name (a figure its loop
// cannot give) is not reported again with its loop's time.
static const char *kbench_running;
static bool kbench_running_reported;

// Out of line: scripts/profile.sh closes its window at the entry.
extern "C" noinline void kbench_report(const char *name, unsigned long long value)
{
    if (kbench_running && !strcmp(name, kbench_running))
        kbench_running_reported = true;
    printk(KERN_ERR "KBENCH %s %llu\n", name, value);
    // Waits for another holder of the console lock to print the row (the
    // console switch's work after a resume, preempted by this task): a
    // try-lock left it in the ring, and the next case may fill the ring
    // before that holder runs again, dropping the row unseen.
    console_flush_before_machine_end();
}

// The reference loop: what every case pays for its loop alone.
static noinline void kbench_empty(unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        barrier();
}

static u64 kbench_measure(void (*fn)(unsigned long), unsigned long n)
{
    u64 t0 = kbench_rdtsc();
    fn(n);
    return kbench_rdtsc() - t0;
}

extern "C" bool kbench_image(void)
{
    return __stop_kbench_cases - __start_kbench_cases > 0;
}

extern "C" void kbench_run_selected(void)
{
    if (!kbench_requested)
        return;
    // Start-up ends here: everything before the benchmarks is start-up.
    u64 startup = kbench_rdtsc() - kbench_boot_tsc;
    if (kbench_selected("startup")) {
        kbench_report("startup", startup);
        u64 waits = startup_wait_total();
        kbench_report("startup_work", startup > waits ? startup - waits : 0);
        // What the rows at different memory sizes compare per page.
        kbench_report("startup_ram_pages", totalram_pages);
    }
    // The counter starts at the machine's reset: its value at the kernel's
    // entry is what the firmware and the boot loader took.
    if (kbench_selected("firmware_reset_to_kernel_entry"))
        kbench_report("firmware_reset_to_kernel_entry", kbench_boot_tsc);

    u64 empty = kbench_measure(kbench_empty, kbench_iterations);
    for (const struct kbench_case *c = __start_kbench_cases; c < __stop_kbench_cases; c++) {
        if (!kbench_selected(c->name))
            continue;
        kbench_running = c->name;
        kbench_running_reported = false;
        c->fn(kbench_iterations / 16);          // warm the caches the case uses
        u64 t = kbench_measure(c->fn, kbench_iterations);
        if (c->done)
            c->done();
        if (!kbench_running_reported)
            kbench_report(c->name, (t > empty ? t - empty : 0) / kbench_iterations);
    }
    kbench_running = nullptr;
    printk(KERN_ERR "KBENCH END\n");
    console_flush_pending();
    ktest_exit_machine(KTEST_EXIT_PASS);
}
