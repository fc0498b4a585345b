// The preemptible flavour's read side, its blocked readers, priority
// boosting, and the expedited grace periods of the preemptible and sched
// flavours.
//
// A reader switched out inside a section is queued on its CPU's leaf
// rcu_node; the tasks that block the current grace period are the tail of
// blkd_tasks from gp_tasks on, and the grace period cannot end at that node
// before gp_tasks is NULL. A boost thread lends such a reader its real-time
// priority through an rt_mutex the reader owns by proxy and releases at its
// outermost unlock.
#include "tree.h"
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/rtmutex.h>
#include <tovra/mutex.h>
#include <tovra/swait.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/stop_machine.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <trace/events/rcu.h>

namespace {

// Wrap-safe: a is at or after / before b.
inline bool ulong_cmp_ge(unsigned long a, unsigned long b) { return rcu_ulong_ge(a, b); }
inline bool ulong_cmp_lt(unsigned long a, unsigned long b) { return rcu_ulong_gt(b, a); }

constexpr int RCU_BOOST_PRIO = 1;           // SCHED_FIFO priority of the boost threads
constexpr int RCU_BOOST_SPIN_LIMIT = 10;    // boosts in a row before yielding
constexpr int RCU_EXP_TRIES = 10;           // contended tries before a normal grace period

} // namespace

extern "C" {

// ---- Read side -------------------------------------------------------------

void __rcu_read_lock(void)
{
    rcu_read_lock();
}
EXPORT_SYMBOL_GPL(__rcu_read_lock);

void __rcu_read_unlock(void)
{
    rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(__rcu_read_unlock);

static bool sync_rcu_preempt_exp_done(struct rcu_node *rnp)
{
    return !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->expmask);
}

void rcu_preempt_note_context_switch(int cpu)
{
    struct task_struct *t = current;
    unsigned long flags;

    if (t->rcu_read_lock_nesting > 0 && !(t->rcu_read_unlock_special & RCU_READ_UNLOCK_BLOCKED)) {
        struct rcu_data *rdp = per_cpu_ptr(rcu_preempt_state.rda, cpu);
        struct rcu_node *rnp = rdp->mynode;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        t->rcu_read_unlock_special |= RCU_READ_UNLOCK_BLOCKED;
        t->rcu_blocked_node = rnp;
        WARN_ON_ONCE((rdp->grpmask & rnp->qsmaskinit) == 0);
        WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
        // Tasks that block the current grace period stay the list's tail
        // from gp_tasks on; the others go to the head.
        if ((rnp->qsmask & rdp->grpmask) && rnp->gp_tasks) {
            list_add(&t->rcu_node_entry, rnp->gp_tasks->prev);
            rnp->gp_tasks = &t->rcu_node_entry;
            if (rnp->boost_tasks)
                rnp->boost_tasks = rnp->gp_tasks;
        } else {
            list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
            if (rnp->qsmask & rdp->grpmask)
                rnp->gp_tasks = &t->rcu_node_entry;
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    } else if (t->rcu_read_lock_nesting < 0 && t->rcu_read_unlock_special) {
        // The outermost unlock was interrupted before its special work.
        rcu_read_unlock_special(t);
    }
    local_irq_save(flags);
    rcu_preempt_qs(cpu);
    local_irq_restore(flags);
}

void rcu_preempt_check_callbacks(int cpu)
{
    struct task_struct *t = current;
    if (t->rcu_read_lock_nesting == 0) {
        rcu_preempt_qs(cpu);
        return;
    }
    if (t->rcu_read_lock_nesting > 0 && per_cpu_ptr(rcu_preempt_state.rda, cpu)->qs_pending)
        t->rcu_read_unlock_special |= RCU_READ_UNLOCK_NEED_QS;
}

// The entry after t on rnp's list, or NULL when t is the last.
static struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
    struct list_head *np = t->rcu_node_entry.next;
    return np == &rnp->blkd_tasks ? nullptr : np;
}

void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags)
{
    if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    struct rcu_node *rnp_p = rnp->parent;
    if (!rnp_p) {
        rcu_report_qs_rsp(&rcu_preempt_state, flags);
        return;
    }
    unsigned long mask = rnp->grpmask;
    raw_spin_unlock(&rnp->lock);
    raw_spin_lock(&rnp_p->lock);
    rcu_report_qs_rnp(mask, &rcu_preempt_state, rnp_p, flags);
}

void rcu_read_unlock_special(struct task_struct *t)
{
    unsigned long flags;

    if (in_nmi())
        return;
    local_irq_save(flags);
    int special = t->rcu_read_unlock_special;
    if (special & RCU_READ_UNLOCK_NEED_QS) {
        rcu_preempt_qs(smp_processor_id());
        if (!t->rcu_read_unlock_special) {
            local_irq_restore(flags);
            return;
        }
    }
    // Hard-interrupt handlers cannot have blocked. Softirq handlers run in
    // tasks here and may have: their readers are dequeued like any other.
    if (WARN_ON_ONCE(in_irq())) {
        local_irq_restore(flags);
        return;
    }
    if (!(special & RCU_READ_UNLOCK_BLOCKED)) {
        local_irq_restore(flags);
        return;
    }
    t->rcu_read_unlock_special &= ~RCU_READ_UNLOCK_BLOCKED;

    // A CPU going offline may move t to the root meanwhile.
    struct rcu_node *rnp;
    for (;;) {
        rnp = READ_ONCE(t->rcu_blocked_node);
        raw_spin_lock(&rnp->lock);
        if (rnp == t->rcu_blocked_node)
            break;
        raw_spin_unlock(&rnp->lock);
    }
    bool blocked_gp = rcu_preempt_blocked_readers_cgp(rnp);
    bool blocked_exp = rnp->exp_tasks != nullptr;
    smp_mb();
    struct list_head *np = rcu_next_node_entry(t, rnp);
    list_del_init(&t->rcu_node_entry);
    t->rcu_blocked_node = nullptr;
    if (&t->rcu_node_entry == rnp->gp_tasks)
        rnp->gp_tasks = np;
    if (&t->rcu_node_entry == rnp->exp_tasks)
        rnp->exp_tasks = np;
    if (&t->rcu_node_entry == rnp->boost_tasks)
        rnp->boost_tasks = np;
    struct rt_mutex *rbmp = t->rcu_boost_mutex;
    t->rcu_boost_mutex = nullptr;
    // Only the unlock that emptied exp_tasks reports, and it tells under
    // the lock: a look after the unlock could see a later reader's removal
    // and report this node again into the next expedited grace period.
    bool exp_emptied = blocked_exp && !rnp->exp_tasks;

    if (blocked_gp && !rcu_preempt_blocked_readers_cgp(rnp))
        rcu_report_unblock_qs_rnp(rnp, flags);
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // Gives back the priority a boost thread lent.
    if (rbmp)
        rt_mutex_unlock(rbmp);
    if (exp_emptied)
        rcu_report_exp_rnp(&rcu_preempt_state, rnp, true);
}

// A task that dies inside a section (an oops in a reader) leaves it here:
// otherwise its last context switch would queue it for good and no grace
// period would end again.
void exit_rcu(void)
{
    struct task_struct *t = current;
    bool queued = !list_empty(&t->rcu_node_entry);
    if (likely(!queued && t->rcu_read_lock_nesting == 0))
        return;
    t->rcu_read_lock_nesting = 1;
    barrier();
    if (queued)
        t->rcu_read_unlock_special = RCU_READ_UNLOCK_BLOCKED;
    __rcu_read_unlock();
}

// ---- Priority boosting -----------------------------------------------------

void rcu_wake_cond(struct task_struct *t, int status)
{
    // A yielding thread is woken early only on behalf of the idle task.
    if (status != RCU_KTHREAD_YIELDING || is_idle_task(current))
        wake_up_process(t);
}

void rcu_initiate_boost(struct rcu_node *rnp, unsigned long flags)
{
    if (!rcu_preempt_blocked_readers_cgp(rnp) && !rnp->exp_tasks) {
        rnp->n_balk_exp_gp_tasks++;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    if (rnp->exp_tasks ||
        (rnp->gp_tasks && !rnp->boost_tasks && rnp->qsmask == 0 &&
         ulong_cmp_ge(jiffies, rnp->boost_time))) {
        if (!rnp->exp_tasks)
            rnp->boost_tasks = rnp->gp_tasks;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        struct task_struct *t = rnp->boost_kthread_task;
        if (t)
            rcu_wake_cond(t, rnp->boost_kthread_status);
        return;
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// Boosts the next task; whether more remain.
static int rcu_boost(struct rcu_node *rnp)
{
    unsigned long flags;
    struct rt_mutex mtx;

    if (!READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->boost_tasks))
        return 0;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (!rnp->exp_tasks && !rnp->boost_tasks) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return 0;
    }
    // Expedited grace periods go first.
    struct list_head *tb;
    if (rnp->exp_tasks) {
        tb = rnp->exp_tasks;
        rnp->n_exp_boosts++;
    } else {
        tb = rnp->boost_tasks;
        rnp->n_normal_boosts++;
    }
    rnp->n_tasks_boosted++;

    // The task owns mtx by proxy and releases it at its outermost unlock;
    // until then this thread waits on it and lends its priority. Published
    // under the node lock so that the task's unlock finds it.
    struct task_struct *t = container_of(tb, struct task_struct, rcu_node_entry);
    rt_mutex_init_proxy_locked(&mtx, t);
    t->rcu_boost_mutex = &mtx;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rt_mutex_lock(&mtx);
    rt_mutex_unlock(&mtx);

    return READ_ONCE(rnp->exp_tasks) || READ_ONCE(rnp->boost_tasks);
}

static int rcu_boost_kthread(void *arg)
{
    struct rcu_node *rnp = (struct rcu_node *)arg;
    int spincnt = 0;

    trace_rcu_utilization("Start boost kthread@init");
    for (;;) {
        WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_WAITING);
        trace_rcu_utilization("Start boost kthread@rcu_wait");
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (READ_ONCE(rnp->boost_tasks) || READ_ONCE(rnp->exp_tasks))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        trace_rcu_utilization("End boost kthread@rcu_wait");
        WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_RUNNING);
        if (rcu_boost(rnp))
            spincnt++;
        else
            spincnt = 0;
        if (spincnt > RCU_BOOST_SPIN_LIMIT) {
            WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_YIELDING);
            trace_rcu_utilization("Start boost kthread@rcu_yield");
            schedule_timeout_interruptible(2);
            trace_rcu_utilization("End boost kthread@rcu_yield");
            spincnt = 0;
        }
    }
    return 0;
}

int rcu_spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp)
{
    if (rsp != &rcu_preempt_state)
        return 0;
    if (!rcu_scheduler_fully_active || rnp->qsmaskinit == 0)
        return 0;
    rsp->boost = 1;
    if (rnp->boost_kthread_task)
        return 0;
    int rnp_index = (int)(rnp - &rsp->node[0]);
    struct task_struct *t = kthread_create(rcu_boost_kthread, rnp, "rcub/%d", rnp_index);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    {
        raw_spin_guard_irqsave g(&rnp->lock);
        rnp->boost_kthread_task = t;
    }
    struct sched_param sp = { .sched_priority = RCU_BOOST_PRIO };
    sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    wake_up_process(t);
    return 0;
}

void rcu_boost_kthread_setaffinity(struct rcu_node *rnp, int outgoingcpu)
{
    struct task_struct *t = rnp->boost_kthread_task;
    if (!t)
        return;
    unsigned long mask = READ_ONCE(rnp->qsmaskinit);
    cpumask_t cm;
    cpumask_clear(&cm);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, mask >>= 1)
        if ((mask & 1) && cpu != outgoingcpu)
            cpumask_set_cpu(cpu, &cm);
    if (cpumask_weight(&cm) == 0) {
        // No CPU of the node left: anywhere but the node.
        cpumask_setall(&cm);
        for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
            cpumask_clear_cpu(cpu, &cm);
        WARN_ON_ONCE(cpumask_weight(&cm) == 0);
    }
    set_cpus_allowed_ptr(t, &cm);
}

// Boost threads for the root and every leaf; from here on callbacks may run.
static int __init rcu_spawn_kthreads(void)
{
    rcu_scheduler_fully_active = 1;
    struct rcu_state *rsp = &rcu_preempt_state;
    struct rcu_node *root = rcu_get_root(rsp);
    rcu_spawn_one_boost_kthread(rsp, root);
    if (rcu_num_nodes > 1) {
        struct rcu_node *rnp;
        rcu_for_each_leaf_node(rsp, rnp)
            rcu_spawn_one_boost_kthread(rsp, rnp);
    }
    return 0;
}
early_initcall(rcu_spawn_kthreads);

// ---- Expedited grace periods ------------------------------------------------

unsigned long sync_rcu_preempt_exp_count;
DEFINE_MUTEX(sync_rcu_preempt_exp_mutex);
// A simple wait queue: the last blocked reader may wake it with interrupts
// off (its section can end under a raw lock).
DEFINE_SWAIT_HEAD(sync_rcu_preempt_exp_wq);

void rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (;;) {
        if (!sync_rcu_preempt_exp_done(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->parent) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            if (wake) {
                smp_mb();
                swait_wake_all(&sync_rcu_preempt_exp_wq);
            }
            return;
        }
        unsigned long mask = rnp->grpmask;
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
        rnp->expmask &= ~mask;
    }
}

// Every task already on the list blocks the expedited grace period; the
// boost decision wakes the node's boost thread at once.
static void sync_rcu_preempt_exp_init(struct rcu_state *rsp, struct rcu_node *rnp)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (list_empty(&rnp->blkd_tasks)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        rcu_report_exp_rnp(rsp, rnp, false);
        return;
    }
    rnp->exp_tasks = rnp->blkd_tasks.next;
    rcu_initiate_boost(rnp, flags);
}

void synchronize_rcu_expedited(void)
{
    struct rcu_state *rsp = &rcu_preempt_state;
    struct rcu_node *rnp;
    int trycount = 0;

    smp_mb();
    unsigned long snap = READ_ONCE(sync_rcu_preempt_exp_count) + 1;
    smp_mb();

    get_online_cpus();
    while (!mutex_trylock(&sync_rcu_preempt_exp_mutex)) {
        if (ulong_cmp_lt(snap, READ_ONCE(sync_rcu_preempt_exp_count))) {
            // A grace period that began after ours was asked for has ended.
            put_online_cpus();
            smp_mb();
            return;
        }
        if (trycount++ < RCU_EXP_TRIES) {
            udelay(trycount * num_online_cpus());
        } else {
            put_online_cpus();
            wait_rcu_gp(call_rcu);
            return;
        }
    }
    if (ulong_cmp_lt(snap, READ_ONCE(sync_rcu_preempt_exp_count))) {
        put_online_cpus();
        mutex_unlock(&sync_rcu_preempt_exp_mutex);
        smp_mb();
        return;
    }

    // Every reader still running is switched out and so queued.
    synchronize_sched_expedited();

    for (rnp = rcu_get_root(rsp); rnp < rsp->level[rcu_num_lvls - 1]; rnp++) {
        raw_spin_guard_irqsave g(&rnp->lock);
        rnp->expmask = rnp->qsmaskinit;
    }
    rcu_for_each_leaf_node(rsp, rnp)
        sync_rcu_preempt_exp_init(rsp, rnp);
    if (rcu_num_nodes > 1)
        sync_rcu_preempt_exp_init(rsp, rcu_get_root(rsp));
    put_online_cpus();

    rnp = rcu_get_root(rsp);
    swait_event(sync_rcu_preempt_exp_wq, sync_rcu_preempt_exp_done(rnp));

    smp_mb();
    WRITE_ONCE(sync_rcu_preempt_exp_count, sync_rcu_preempt_exp_count + 1);
    mutex_unlock(&sync_rcu_preempt_exp_mutex);
    smp_mb();
}
EXPORT_SYMBOL_GPL(synchronize_rcu_expedited);

// Running on a CPU's stopper is itself the context switch wanted.
static int synchronize_sched_expedited_cpu_stop(void *data)
{
    smp_mb();
    return 0;
}

void synchronize_sched_expedited(void)
{
    struct rcu_state *rsp = &rcu_sched_state;
    int trycount = 0;

    // Too many tickets out: their comparisons could wrap.
    if (ulong_cmp_ge((unsigned long)atomic_long_read(&rsp->expedited_start),
                     (unsigned long)atomic_long_read(&rsp->expedited_done) + ULONG_MAX / 8)) {
        synchronize_sched();
        atomic_long_inc(&rsp->expedited_wrap);
        return;
    }

    unsigned long snap = (unsigned long)atomic_long_add_return(1, &rsp->expedited_start);
    unsigned long firstsnap = snap;
    get_online_cpus();
    WARN_ON_ONCE(!cpu_online(raw_smp_processor_id()));

    while (try_stop_cpus(cpu_online_mask, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
        put_online_cpus();
        atomic_long_inc(&rsp->expedited_tryfail);
        if (ulong_cmp_ge((unsigned long)atomic_long_read(&rsp->expedited_done), firstsnap)) {
            // Someone else's stop covered ours.
            smp_mb();
            atomic_long_inc(&rsp->expedited_workdone1);
            return;
        }
        if (trycount++ < RCU_EXP_TRIES) {
            udelay(trycount * num_online_cpus());
        } else {
            wait_rcu_gp(call_rcu_sched);
            atomic_long_inc(&rsp->expedited_normal);
            return;
        }
        if (ulong_cmp_ge((unsigned long)atomic_long_read(&rsp->expedited_done), firstsnap)) {
            smp_mb();
            atomic_long_inc(&rsp->expedited_workdone2);
            return;
        }
        get_online_cpus();
        snap = (unsigned long)atomic_long_read(&rsp->expedited_start);
        smp_mb();
    }
    atomic_long_inc(&rsp->expedited_stoppedcpus);

    // Publish that every ticket up to snap is done, unless a later one was.
    unsigned long s;
    do {
        atomic_long_inc(&rsp->expedited_done_tries);
        s = (unsigned long)atomic_long_read(&rsp->expedited_done);
        if (ulong_cmp_ge(s, snap)) {
            smp_mb();
            atomic_long_inc(&rsp->expedited_done_lost);
            break;
        }
    } while ((unsigned long)atomic_long_cmpxchg(&rsp->expedited_done, s, snap) != s);
    atomic_long_inc(&rsp->expedited_done_exit);
    put_online_cpus();
}
EXPORT_SYMBOL_GPL(synchronize_sched_expedited);

} // extern "C"
