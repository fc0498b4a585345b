// The end of the road: panic, fatal assertions and warnings.
// FIXME(#10): taint text, panic notifiers, timeouts and
// restart, kmsg dumpers and stack dumps join with their subsystems.
#include <tovra/kernel.h>
#include <tovra/atomic.h>
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/debug_locks.h>
#include <x86/irqflags.h>

extern "C" {
int oops_in_progress;
unsigned long tainted_mask;
u64 oops_id;
}

static atomic_t panic_cpu = ATOMIC_INIT(-1);

static void set_taint(unsigned flag)
{
    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
}

// A taint after which lock debugging can no longer be trusted switches it off.
extern "C" void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
    set_taint(flag);
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    // Every taint is counted, so that a test case that did not expect one
    // fails (a warning counts as its own report, below).
    ktest_count_report(flag == TAINT_BAD_PAGE ? KTEST_BAD_PAGE : KTEST_TAINT);
}

extern "C" void print_oops_end_marker(void)
{
    oops_id++;
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

extern "C" void panic(const char *fmt, ...)
{
    static char buf[1024];
    va_list args;

    local_irq_disable();
    // Only the first CPU to panic reports; the others stop here.
    if (atomic_cmpxchg(&panic_cpu, -1, 0) != -1)
        for (;;)
            asm volatile("cli; hlt");

    if (console_loglevel)
        console_loglevel = 15;
    oops_in_progress++;
    va_start(args, fmt);
    vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    console_flush_pending();

    if (ktest_active())
        ktest_exit_machine(KTEST_EXIT_PANIC);

    // FIXME(#11): with the trap table and interrupt controllers
    // set up, interrupts go back on while we wait here.
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" void __bug(const char *file, int line)
{
    printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
    panic("Fatal exception");
}

extern "C" {
static void warn_slowpath_common(const char *file, int line, void *caller,
                                 unsigned taint, const char *fmt, va_list *args)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    // FIXME(#14): the PID of the current task.
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS()\n", 0, 0, file, line, caller);
    if (fmt)
        vprintk(fmt, *args);
    print_oops_end_marker();
    ktest_count_report(KTEST_WARNING);
    set_taint(taint);
}
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
    va_end(args);
}

extern "C" void warn_slowpath_null(const char *file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}
