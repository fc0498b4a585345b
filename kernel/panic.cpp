// The end of the road: panic, the taint record, the bracketing of oops
// reports and the warnings behind the WARN macros.
#include <tovra/watchdog.h>
#include <tovra/kexec.h>
#include <tovra/kernel.h>
#include <tovra/kmsg_dump.h>
#include <tovra/panic.h>
#include <tovra/reboot.h>
#include <tovra/atomic.h>
#include <tovra/string.h>
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/debug_locks.h>
#include <tovra/ftrace.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/init.h>
#include <tovra/moduleparam.h>
#include <tovra/export.h>
#include <tovra/delay.h>
#include <x86/irqflags.h>
#include <x86/io.h>
#include <x86/processor.h>
#include <x86/smp.h>

extern "C" {
extern int console_may_schedule;
int oops_in_progress;
EXPORT_SYMBOL(oops_in_progress);
unsigned long tainted_mask;
u64 oops_id;
int panic_timeout;
EXPORT_SYMBOL_GPL(panic_timeout);
int panic_on_oops;
int pause_on_oops;
int pause_on_oops_flag;
raw_spinlock_t pause_on_oops_lock = __RAW_SPIN_LOCK_UNLOCKED(pause_on_oops_lock);
// Admits the one CPU that reports a panic.
raw_spinlock_t panic_lock = __RAW_SPIN_LOCK_UNLOCKED(panic_lock);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
EXPORT_SYMBOL(panic_notifier_list);

static long no_blink(int state)
{
    (void)state;
    return 0;
}

long (*panic_blink)(int state);
EXPORT_SYMBOL(panic_blink);
}

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

namespace {

// Calibrated busy-wait: it needs no interrupt and no other CPU.
void panic_mdelay(unsigned ms)
{
    mdelay(ms);
}

// Prints what the ring holds even when the console lock is taken: its
// holder may be what this panic interrupted, and that never runs again.
void panic_flush_consoles()
{
    (void)console_trylock();
    console_may_schedule = 0;
    console_unlock();
}

} // namespace

extern "C" {

// --- Taint ---------------------------------------------------------------------

struct tnt {
    u8 bit;
    char true_char;
    char false_char;
};

extern const struct tnt tnts[] = {
    { TAINT_FORCED_MODULE, 'F', ' ' },
    { TAINT_UNSAFE_SMP, 'S', ' ' },
    { TAINT_FORCED_RMMOD, 'R', ' ' },
    { TAINT_MACHINE_CHECK, 'M', ' ' },
    { TAINT_BAD_PAGE, 'B', ' ' },
    { TAINT_USER, 'U', ' ' },
    { TAINT_DIE, 'D', ' ' },
    { TAINT_OVERRIDDEN_ACPI_TABLE, 'A', ' ' },
    { TAINT_WARN, 'W', ' ' },
    { TAINT_CRAP, 'C', ' ' },
    { TAINT_FIRMWARE_WORKAROUND, 'I', ' ' },
    { TAINT_OOT_MODULE, 'O', ' ' },
};
static_assert(ARRAY_SIZE(tnts) == TAINT_FLAGS_COUNT - 1);

const char *print_tainted(void)
{
    static char buf[sizeof("Tainted: ") + ARRAY_SIZE(tnts)];

    unsigned long mask = READ_ONCE(tainted_mask);
    if (!mask)
        return "Not tainted";
    char *s = buf + snprintf(buf, sizeof(buf), "Tainted: ");
    for (const struct tnt &t : tnts)
        *s++ = (mask & (1UL << t.bit)) ? t.true_char : t.false_char;
    *s = 0;
    return buf;
}

int test_taint(unsigned flag)
{
    return (READ_ONCE(tainted_mask) >> flag) & 1;
}
EXPORT_SYMBOL(test_taint);

unsigned long get_taint(void)
{
    return READ_ONCE(tainted_mask);
}

static void set_taint(unsigned flag)
{
    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
}

// A taint after which lock debugging can no longer be trusted switches it off.
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
    set_taint(flag);
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    // Every taint is counted, so that a test case that did not expect one
    // fails; a bad page and an oops count as their own report kinds, a
    // warning by its own report (below).
    enum ktest_report kind = KTEST_TAINT;
    if (flag == TAINT_BAD_PAGE)
        kind = KTEST_BAD_PAGE;
    else if (flag == TAINT_DIE)
        kind = KTEST_OOPS;
    ktest_count_report(kind);
}
EXPORT_SYMBOL(add_taint);

// --- Panic -----------------------------------------------------------------------

__noreturn void panic_smp_self_stop(void)
{
    for (;;)
        asm volatile("cli; hlt");
}

// Calls the blink hook whenever its period has passed; returns the time
// waited so far plus what the hook spent.
static long long panic_blink_step(long long i, long long *next, int *state)
{
    if (i >= *next) {
        *state ^= 1;
        i += panic_blink(*state);
        *next = i + 200;
    }
    return i;
}

void panic(const char *fmt, ...)
{
    static char buf[1024];
    va_list args;

    local_irq_disable();
    // Only the first CPU to panic reports; the others stop here.
    if (!raw_spin_trylock(&panic_lock))
        panic_smp_self_stop();

    console_verbose();
    bust_spinlocks(1);
    va_start(args, fmt);
    vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    // An oops already printed the stack.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    // A loaded crash kernel takes over here, with the other CPUs still as
    // they were.
    crash_kexec(nullptr);
    smp_send_stop();
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    kmsg_dump(KMSG_DUMP_PANIC);
    bust_spinlocks(0);
    panic_flush_consoles();

    if (!panic_blink)
        panic_blink = no_blink;

    // A test run that panics with nowhere to go ends the machine; a restart
    // asked for by "panic=" is left to the restart (QEMU runs -no-reboot).
    if (ktest_active() && panic_timeout == 0)
        ktest_exit_machine(KTEST_EXIT_PANIC);

    // Milliseconds in 64 bits: a time-out of a few weeks overflows 32.
    long long next = 0;
    int state = 0;
    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        panic_flush_consoles();
        for (long long i = 0; i < (long long)panic_timeout * 1000; i += 100) {
            touch_nmi_watchdog();
            i = panic_blink_step(i, &next, &state);
            panic_mdelay(100);
        }
    }
    if (panic_timeout != 0)
        emergency_restart();

    // Before start-up turns interrupts on, only the early table is there to
    // take them: an interrupt would end the wait in a report of its own.
    if (!early_boot_irqs_disabled)
        local_irq_enable();
    for (long long i = 0;; i += 100) {
        touch_softlockup_watchdog();
        i = panic_blink_step(i, &next, &state);
        panic_mdelay(100);
    }
}
EXPORT_SYMBOL(panic);

// --- Oops bracketing --------------------------------------------------------------

int spin_counter;

// The first CPU to oops prints at once; a second one holds the others back
// for pause_on_oops seconds, then lets them go.
static void do_oops_enter_exit(void)
{
    unsigned long flags;

    // Read once: the parameter can be rewritten meanwhile, and a count of
    // 0 or below would never reach 0 on its way down.
    int pause = READ_ONCE(pause_on_oops);
    if (pause <= 0)
        return;

    raw_spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (pause_on_oops_flag == 0) {
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        spin_counter = pause;
        do {
            raw_spin_unlock(&pause_on_oops_lock);
            panic_mdelay(1000);
            raw_spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        while (spin_counter) {
            raw_spin_unlock(&pause_on_oops_lock);
            panic_mdelay(1);
            raw_spin_lock(&pause_on_oops_lock);
        }
    }
    raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int oops_may_print(void)
{
    return READ_ONCE(pause_on_oops_flag) == 0;
}

void oops_enter(void)
{
    tracing_off();
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit(void)
{
    do_oops_enter_exit();
    print_oops_end_marker();
    kmsg_dump(KMSG_DUMP_OOPS);
}

void print_oops_end_marker(void)
{
    oops_id++;
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

static int __init init_oops_id(void)
{
    oops_id++;
    return 0;
}
late_initcall(init_oops_id);

// "oops=panic": every oops panics. Other values are ignored.
static int __init oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

// --- Warnings ----------------------------------------------------------------------

static void warn_slowpath_common(const char *file, int line, void *caller,
                                 unsigned taint, const char *fmt, va_list *args)
{
    disable_trace_on_warning();
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS()\n", raw_smp_processor_id(),
           current->pid, file, line, caller);
    if (fmt)
        vprintk(fmt, *args);
    print_modules();
    dump_stack();
    print_oops_end_marker();
    // The warning is its own report for the test framework, taint included.
    ktest_count_report(KTEST_WARNING);
    set_taint(taint);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
    va_end(args);
}
EXPORT_SYMBOL(warn_slowpath_fmt);

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), taint, fmt, &args);
    va_end(args);
}
EXPORT_SYMBOL(warn_slowpath_fmt_taint);

void warn_slowpath_null(const char *file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}
EXPORT_SYMBOL(warn_slowpath_null);

} // extern "C"
