// A breakpoint hit delivered to its handler: a write to a watched kernel
// word, through the debug trap, the notifier and the event layer to the
// breakpoint's handler.
#include <tovra/kbench.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>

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
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)&bench_word;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.bp_type = HW_BREAKPOINT_W;
    struct perf_event **bps = register_wide_hw_breakpoint(&attr, bench_handler, nullptr);
    if (IS_ERR(bps))
        return;
    for (unsigned long i = 0; i < n; i++)
        bench_word = (int)i;
    unregister_wide_hw_breakpoint(bps);
}
