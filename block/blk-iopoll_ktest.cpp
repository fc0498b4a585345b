// Interrupt polling: a scheduled instance is polled in the softirq until a
// poll does less than its weight; one that does its whole weight goes
// behind the others; disabling waits for a running poll.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/blk-iopoll.h>
#include <tovra/interrupt.h>
#include <tovra/completion.h>
#include <tovra/atomic.h>
#include <tovra/delay.h>
#include <tovra/module.h>
#include <tovra/mutex.h>

namespace {

struct poller {
    struct blk_iopoll iop;
    int work_left;          // units the "device" still has
    int calls;
    int *seq;
    int *nseq;
    int id;
    bool in_softirq;
    struct completion *done;
};

int poll_fn(struct blk_iopoll *iop, int budget)
{
    struct poller *p = container_of(iop, struct poller, iop);
    p->in_softirq = in_serving_softirq();
    p->calls++;
    if (*p->nseq < 8)
        p->seq[(*p->nseq)++] = p->id;
    int work = p->work_left < budget ? p->work_left : budget;
    p->work_left -= work;
    if (work < budget) {
        // Less than the weight: the driver takes the instance back.
        blk_iopoll_complete(iop);
        complete(p->done);
    }
    return work;
}

} // namespace

KTEST(blk_iopoll, full_weight_polls_go_behind_the_others)
{
    static struct poller a, b;
    static int seq[8];
    static int nseq;
    DECLARE_COMPLETION_ONSTACK(done_a);
    DECLARE_COMPLETION_ONSTACK(done_b);
    nseq = 0;
    a = {};
    b = {};
    a.seq = b.seq = seq;
    a.nseq = b.nseq = &nseq;
    a.id = 1;
    b.id = 2;
    a.done = &done_a;
    b.done = &done_b;
    // a needs three polls (4 + 4 + 1), b one (2).
    a.work_left = 9;
    b.work_left = 2;
    blk_iopoll_init(&a.iop, 4, poll_fn);
    blk_iopoll_init(&b.iop, 4, poll_fn);
    KEXPECT(!blk_iopoll_sched_prep(&a.iop), "an initialised instance starts disabled");
    blk_iopoll_enable(&a.iop);
    blk_iopoll_enable(&b.iop);

    // As two interrupt handlers would, one after the other on this CPU.
    local_irq_disable();
    KEXPECT(blk_iopoll_sched_prep(&a.iop));
    blk_iopoll_sched(&a.iop);
    KEXPECT(blk_iopoll_sched_prep(&b.iop));
    blk_iopoll_sched(&b.iop);
    KEXPECT(!blk_iopoll_sched_prep(&b.iop), "scheduled twice");
    local_irq_enable();

    KEXPECT(wait_for_completion_timeout(&done_a, 20 * HZ));
    KEXPECT(wait_for_completion_timeout(&done_b, 20 * HZ));
    KEXPECT_EQ(a.calls, 3);
    KEXPECT_EQ(b.calls, 1);
    KEXPECT(a.in_softirq && b.in_softirq);
    // a did its full weight first and went behind b.
    KEXPECT_EQ(nseq, 4);
    KEXPECT_EQ(seq[0], 1);
    KEXPECT_EQ(seq[1], 2);
    KEXPECT_EQ(seq[2], 1);
    KEXPECT_EQ(seq[3], 1);

    // Completed instances may be claimed again; disabling takes them.
    blk_iopoll_disable(&a.iop);
    KEXPECT(!blk_iopoll_sched_prep(&a.iop), "a disabled instance was claimed");
    blk_iopoll_disable(&b.iop);
}

// Drivers built as modules poll through these, and read the switch.
KTEST(blk_iopoll, interface_is_exported_to_modules)
{
#define IOPOLL_EXPORT(sym) { #sym, (unsigned long)&sym }
    static const struct {
        const char *name;
        unsigned long addr;
    } exports[] = {
        IOPOLL_EXPORT(blk_iopoll_enabled),  IOPOLL_EXPORT(blk_iopoll_sched),
        IOPOLL_EXPORT(blk_iopoll_init),     IOPOLL_EXPORT(blk_iopoll_complete),
        IOPOLL_EXPORT(__blk_iopoll_complete), IOPOLL_EXPORT(blk_iopoll_enable),
        IOPOLL_EXPORT(blk_iopoll_disable),
    };
#undef IOPOLL_EXPORT
    mutex_guard g(&module_mutex);
    for (const auto &e : exports) {
        const struct kernel_symbol *sym = find_symbol(e.name, nullptr, nullptr, false, false);
        KEXPECT(sym && sym->value == e.addr, "%s is not exported", e.name);
    }
}
