// From raise_softirq to the handler, raised inside a bottom-half section so
// that the raiser runs it at the section's end: the raise, the per-number
// lock and the call, without a thread switch.
#include <tovra/kbench.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>

namespace {
unsigned long kbench_softirq_runs;

void kbench_softirq(struct softirq_action *)
{
    kbench_softirq_runs++;
}
} // namespace

KBENCH(raise_softirq)
{
    // A number nothing in this kernel opens yet.
    void (*saved)(struct softirq_action *) = softirq_vec[NET_TX_SOFTIRQ].action;
    open_softirq(NET_TX_SOFTIRQ, kbench_softirq);
    for (unsigned long i = 0; i < n; i++) {
        local_bh_disable();
        raise_softirq(NET_TX_SOFTIRQ);
        local_bh_enable();
    }
    open_softirq(NET_TX_SOFTIRQ, saved);
}
