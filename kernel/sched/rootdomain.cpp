// Root domains: the CPUs that share real-time and deadline balancing state.
// The scheduling-domain builder creates one per partition and moves queues
// between them; queues outside every partition stay in def_root_domain.
#include "sched.h"
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>

extern "C" {

struct root_domain def_root_domain;

int init_rootdomain(struct root_domain *rd)
{
    memset(rd, 0, sizeof(*rd));
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -ENOMEM;
    if (cpupri_init(&rd->cpupri) != 0)
        return -ENOMEM;
    return 0;
}

void __init init_defrootdomain(void)
{
    if (init_rootdomain(&def_root_domain) != 0)
        panic("sched: no memory for the default root domain");
    atomic_set(&def_root_domain.refcount, 1);
}

// Queue lock held.
void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    const struct sched_class *c;
    for_each_class(c) {
        if (c->rq_online)
            c->rq_online(rq);
    }
}

// Queue lock held.
void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    const struct sched_class *c;
    for_each_class(c) {
        if (c->rq_offline)
            c->rq_offline(rq);
    }
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}

static void free_rootdomain(struct callback_head *rcu)
{
    struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    cpudl_cleanup(&rd->cpudl);
    kfree(rd);
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *released = nullptr;
    {
        raw_spin_guard_irqsave g(&rq->lock);
        if (struct root_domain *old_rd = rq->rd) {
            if (cpumask_test_cpu(rq->cpu, &old_rd->online))
                set_rq_offline(rq);
            cpumask_clear_cpu(rq->cpu, &old_rd->span);
            // The default domain's own reference keeps it alive.
            if (atomic_dec_and_test(&old_rd->refcount))
                released = old_rd;
        }
        atomic_inc(&rd->refcount);
        rq->rd = rd;
        cpumask_set_cpu(rq->cpu, &rd->span);
        if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
            set_rq_online(rq);
    }
    // Classes may still look at the old domain's masks without the queue lock.
    if (released)
        call_rcu_sched(&released->rcu, free_rootdomain);
}

} // extern "C"
