// The identification lines that open every stack dump and register report:
// which CPU and task, the taint, the kernel build and the machine; and the
// serialised stack dump.
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/workqueue.h>
#include <x86/page_types.h>
#include <generated/compile.h>
#include <tovra/atomic.h>
#include <x86/kdebug.h>
#include <x86/processor.h>

extern "C" {
// Set once at start-up from the firmware's machine identification; the
// "Hardware name:" line is left out while it is empty.
char dump_stack_arch_desc_str[128];
}

namespace {

// Text after the first word of the version ("#1") on the "CPU:" line.
constexpr char BUILD_DESCRIPTION[] = " i686 PAE";

} // namespace

// Stores the "Hardware name:" text (at most 127 characters) for later
// reports. Start-up only: reports may run at any time and read it unlocked.
extern "C" void __init dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

// Any context; only printk.
extern "C" void dump_stack_print_info(const char *log_lvl)
{
    const char *version = UTS_VERSION;

    printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s%s\n", log_lvl, raw_smp_processor_id(),
           current->pid, current->comm, print_tainted(), UTS_RELEASE,
           (int)strcspn(version, " "), version, BUILD_DESCRIPTION);
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, current);
}

// Any context; only printk.
extern "C" void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, (void *)current,
           (void *)current_thread_info(), (void *)task_thread_info(current));
}

extern "C" {
// The CPU that is dumping a stack, -1 when none.
atomic_t dump_lock = ATOMIC_INIT(-1);
}

// Any context. A CPU that faults while dumping may dump again.
extern "C" void dump_stack(void)
{
    int was_locked;

    preempt_disable();
    for (;;) {
        int cpu = raw_smp_processor_id();
        int old = atomic_cmpxchg(&dump_lock, -1, cpu);
        if (old == -1) {
            was_locked = 0;
            break;
        }
        if (old == cpu) {
            was_locked = 1;
            break;
        }
        cpu_relax();
    }

    dump_stack_print_info(KERN_DEFAULT);
    show_stack(nullptr, nullptr);

    if (!was_locked)
        atomic_set(&dump_lock, -1);
    preempt_enable();
}
EXPORT_SYMBOL(dump_stack);
