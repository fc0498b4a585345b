#pragma once
// Interrupt polling: a driver runs its completion loop from a softirq with
// a work budget instead of from its interrupt handler.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/bitops.h>

struct blk_iopoll;
typedef int (blk_iopoll_fn)(struct blk_iopoll *, int);

struct blk_iopoll {
    struct list_head list;          // on a CPU's poll list while scheduled
    unsigned long state;            // IOPOLL_F_*
    unsigned long data;             // the driver's
    int weight;                     // work one poll call may do
    int max;
    blk_iopoll_fn *poll;
};

enum {
    IOPOLL_F_SCHED = 0,             // scheduled, or disabled and owned by the driver
    IOPOLL_F_DISABLE = 1,           // a disable is pending
};

// Whether the interrupt handler may schedule iop: not being disabled and
// the scheduled bit newly taken.
static inline bool blk_iopoll_sched_prep(struct blk_iopoll *iop)
{
    if (!test_bit(IOPOLL_F_DISABLE, &iop->state))
        return !test_and_set_bit(IOPOLL_F_SCHED, &iop->state);
    return false;
}

static inline bool blk_iopoll_disable_pending(struct blk_iopoll *iop)
{
    return test_bit(IOPOLL_F_DISABLE, &iop->state);
}

extern "C" {
extern int blk_iopoll_enabled;      // sysctl "blk_iopoll"
void blk_iopoll_sched(struct blk_iopoll *iop);
void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_complete(struct blk_iopoll *iop);
void __blk_iopoll_complete(struct blk_iopoll *iop);
void blk_iopoll_enable(struct blk_iopoll *iop);
void blk_iopoll_disable(struct blk_iopoll *iop);
}
