// The block softirq: requests completed from interrupt context finish
// there, on the submitting CPU or on one that shares its cache.
#include <tovra/blkdev.h>
#include <tovra/interrupt.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/sched.h>
#include <tovra/notifier.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include "blk.h"

// Requests waiting for this CPU's block softirq, linked through csd.list.
// Touched only with interrupts off on their CPU (or for a dead CPU).
extern "C" {
DEFINE_PER_CPU(struct list_head, blk_cpu_done);

static void blk_done_softirq(struct softirq_action *h)
{
    struct list_head local_list;

    local_irq_disable();
    struct list_head *cpu_list = this_cpu_ptr(&blk_cpu_done);
    list_replace_init(cpu_list, &local_list);
    local_irq_enable();

    while (!list_empty(&local_list)) {
        struct request *rq = list_entry(local_list.next, struct request, csd.list);
        list_del_init(&rq->csd.list);
        rq->q->softirq_done_fn(rq);
    }
}

// Appends rq to this CPU's list; interrupts off. The softirq is raised only
// when the list was empty: an earlier entry already raised it.
static void blk_queue_done_irqoff(struct request *rq)
{
    struct list_head *list = this_cpu_ptr(&blk_cpu_done);
    list_add_tail(&rq->csd.list, list);
    if (list->next == &rq->csd.list)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

// On the target CPU, from the cross-CPU call.
static void trigger_softirq(void *data)
{
    struct request *rq = (struct request *)data;
    unsigned long flags;

    local_irq_save(flags);
    blk_queue_done_irqoff(rq);
    local_irq_restore(flags);
}

// Sends the request to cpu's list; false when that CPU is offline.
static bool raise_blk_irq(int cpu, struct request *rq)
{
    if (cpu_online(cpu)) {
        struct call_single_data *data = &rq->csd;
        data->func = trigger_softirq;
        data->info = rq;
        data->flags = 0;
        __smp_call_function_single(cpu, data, 0);
        return true;
    }
    return false;
}

static int blk_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    // The dead CPU's completions finish here.
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        int cpu = (int)(unsigned long)hcpu;

        local_irq_disable();
        list_splice_tail_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

static struct notifier_block blk_cpu_notifier = {
    .notifier_call = blk_cpu_notify,
};

void __blk_complete_request(struct request *req)
{
    struct request_queue *q = req->q;
    unsigned long flags;
    int ccpu, cpu;
    bool shared = false;

    BUG_ON(!q->softirq_done_fn);

    local_irq_save(flags);
    cpu = smp_processor_id();

    // The submitter's CPU, or one sharing its cache, unless the queue
    // insists on the exact CPU.
    if (req->cpu != -1) {
        ccpu = req->cpu;
        if (!test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags))
            shared = cpus_share_cache(cpu, ccpu);
    } else {
        ccpu = cpu;
    }

    if (ccpu == cpu || shared || !raise_blk_irq(ccpu, req))
        blk_queue_done_irqoff(req);

    local_irq_restore(flags);
}
EXPORT_SYMBOL(__blk_complete_request);

void blk_complete_request(struct request *req)
{
    // The time-out path owns a request it claimed first.
    if (!blk_mark_rq_complete(req))
        __blk_complete_request(req);
}
EXPORT_SYMBOL(blk_complete_request);

static int __init blk_softirq_init(void)
{
    int i;

    for_each_possible_cpu(i)
        INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));

    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    register_cpu_notifier(&blk_cpu_notifier);
    return 0;
}
subsys_initcall(blk_softirq_init);

} // extern "C"
