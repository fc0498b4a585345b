// A breakpoint hit delivered to its handler: a write to a watched word on
// this CPU, through the debug trap and the notifier to the event's handler.
#include <tovra/kbench.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <tovra/preempt.h>
#include <tovra/string.h>

namespace {

volatile int bench_word;
unsigned long bench_hits;

void bench_handler(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
    bench_hits++;
}

} // namespace

KBENCH(hw_breakpoint_hit)
{
    static struct perf_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.cpu = -1;
    ev.attr.type = PERF_TYPE_BREAKPOINT;
    ev.attr.bp_type = HW_BREAKPOINT_W;
    ev.attr.bp_addr = (unsigned long)&bench_word;
    ev.attr.bp_len = HW_BREAKPOINT_LEN_4;
    ev.overflow_handler = bench_handler;
    if (arch_validate_hwbkpt_settings(&ev))
        return;
    preempt_disable();
    unsigned long flags;
    local_irq_save(flags);
    int err = arch_install_hw_breakpoint(&ev);
    local_irq_restore(flags);
    if (!err) {
        for (unsigned long i = 0; i < n; i++)
            bench_word = (int)i;
        local_irq_save(flags);
        arch_uninstall_hw_breakpoint(&ev);
        local_irq_restore(flags);
    }
    preempt_enable();
}
