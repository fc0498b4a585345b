// The identification lines that open every stack dump and register report:
// which CPU and task, the taint, the kernel build and the machine.
// FIXME(#10): dump_stack and the oops report that print these lines come
// with the trap handlers.
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/page_types.h>
#include <generated/compile.h>

extern "C" {
extern unsigned long tainted_mask;

// Set once at start-up from the firmware's machine identification; the
// "Hardware name:" line is left out while it is empty.
char dump_stack_arch_desc_str[128];
}

// FIXME(#10): the taint letters come with the panic and taint code; until
// then the taint flags as a number.
extern "C" __weak const char *print_tainted(void)
{
    static char buf[sizeof("Tainted: 0x") + 2 * sizeof(long)];

    if (!tainted_mask)
        return "Not tainted";
    snprintf(buf, sizeof(buf), "Tainted: %#lx", tainted_mask);
    return buf;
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
    // FIXME(#13): the work-queue worker's description (print_worker_info)
    // once work queues exist.
}

// Any context; only printk.
extern "C" void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, (void *)current,
           (void *)current_thread_info(), (void *)task_thread_info(current));
}
