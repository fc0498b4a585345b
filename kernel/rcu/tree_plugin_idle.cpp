// Tree RCU's idle tracking (a CPU idle for RCU is quiescent without being
// woken), CPU hotplug (a departing CPU's callbacks and blocked readers are
// handed on) and the stall warnings.
#include "tree.h"
#include "../sched/sched.h"
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/hardirq.h>
#include <tovra/export.h>
#include <x86/apic.h>
#include <x86/irqflags.h>
#include <trace/events/rcu.h>

extern "C" {

// ---- Idle and interrupt transitions ----

// Only the idle task enters or leaves idle from process level.
static void rcu_check_idle_task(bool user)
{
    if (user || is_idle_task(current))
        return;
    struct task_struct *idle = idle_task(smp_processor_id());
    WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid,
              current->comm, idle->pid, idle->comm);
}

// Interrupts off. user: the transition comes from interrupt code, which
// may run on any task.
static void rcu_eqs_enter_common(long long oldval, bool user)
{
    (void)oldval;
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    // The check comes before the increment here and after it on exit, so both times it runs, and
    // may warn, while the counter is still odd and RCU watches this CPU.
    rcu_check_idle_task(user);
    smp_mb__before_atomic();
    // An odd counter means RCU watches the CPU, an even one that it is idle: entering idle goes
    // from 7 to 8. The barriers on both sides keep earlier read-side sections from leaking past
    // the increment, so whoever sees the even value may count those readers as finished.
    atomic_inc(&rdtp->dynticks);
    smp_mb__after_atomic();
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

static void rcu_eqs_exit_common(long long oldval, bool user)
{
    (void)oldval;
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    smp_mb__before_atomic();
    atomic_inc(&rdtp->dynticks);
    smp_mb__after_atomic();
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
    rcu_check_idle_task(user);
}

void rcu_idle_enter(void)
{
    unsigned long flags;
    // Interrupts stay off from reading the nesting count to the transition; rcu_irq_enter() in
    // between would act on a half-made change.
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
    // Only the last process-level nesting enters idle. The count is set to 0 rather than reduced,
    // because the masked comparison ignores bits outside the mask and a remainder there would keep
    // rcu_irq_enter() from seeing 0.
    if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
        rdtp->dynticks_nesting = 0;
        rcu_eqs_enter_common(oldval, false);
    } else {
        rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
    }
    local_irq_restore(flags);
}
EXPORT_SYMBOL(rcu_idle_enter);

void rcu_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE(oldval < 0);
    // Mirrors rcu_idle_enter(): a process-level nesting already present just gains one more, while
    // the first one sets the full starting value and turns the counter odd.
    if (oldval & DYNTICK_TASK_NEST_MASK) {
        rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
    } else {
        rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        rcu_eqs_exit_common(oldval, false);
    }
    local_irq_restore(flags);
}
EXPORT_SYMBOL(rcu_idle_exit);

void rcu_irq_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    // Interrupts count in ones. From idle the first takes the nesting from 0 to 1 and makes the
    // counter odd, a nested one goes from 1 to 2 and leaves the counter alone; rcu_irq_exit()
    // undoes this and re-enters idle only on reaching 0.
    rdtp->dynticks_nesting++;
    WARN_ON_ONCE(rdtp->dynticks_nesting == 0);
    if (!oldval)
        rcu_eqs_exit_common(oldval, true);
    local_irq_restore(flags);
}

void rcu_irq_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    rdtp->dynticks_nesting--;
    WARN_ON_ONCE(rdtp->dynticks_nesting < 0);
    if (!rdtp->dynticks_nesting)
        rcu_eqs_enter_common(oldval, true);
    local_irq_restore(flags);
}

// NMIs do not disable interrupts first; they touch only this CPU's counters.
void rcu_nmi_enter(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    // An NMI that hits a CPU RCU already watches changes nothing and leaves the NMI nesting at 0,
    // which is how rcu_nmi_exit() knows to do nothing as well. From idle, the nesting goes from 0
    // to 1 and the counter from 6 to 7, then back to 0 and on to 8.
    if (rdtp->dynticks_nmi_nesting == 0 && (atomic_read(&rdtp->dynticks) & 0x1))
        return;
    rdtp->dynticks_nmi_nesting++;
    smp_mb__before_atomic();
    atomic_inc(&rdtp->dynticks);
    smp_mb__after_atomic();
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
}

void rcu_nmi_exit(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    if (rdtp->dynticks_nmi_nesting == 0 || --rdtp->dynticks_nmi_nesting != 0)
        return;
    smp_mb__before_atomic();
    atomic_inc(&rdtp->dynticks);
    smp_mb__after_atomic();
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

bool __rcu_is_watching(void)
{
    // Reads the counter of whichever CPU this runs on, so the caller must not be able to migrate;
    // rcu_is_watching() disables preemption for that.
    return atomic_read(this_cpu_ptr(&rcu_dynticks.dynticks)) & 0x1;
}

bool rcu_is_watching(void)
{
    preempt_disable();
    bool ret = __rcu_is_watching();
    preempt_enable();
    return ret;
}
EXPORT_SYMBOL(rcu_is_watching);

// From the tick: the idle task was interrupted at its first level.
bool rcu_is_cpu_rrupt_from_idle(void)
{
    // The tick's own rcu_irq_enter() accounts for 1, so 1 means idle lies directly beneath it. A
    // tick nested in another interrupt sees 2, and a CPU outside idle also carries its
    // process-level nesting.
    return __this_cpu_read(rcu_dynticks.dynticks_nesting) <= 1;
}

// ---- Forcing: idle and offline CPUs are quiescent ----

int dyntick_save_progress_counter(struct rcu_data *rdp)
{
    // Adding 0 with a value-returning atomic reads the counter with full ordering, which a plain
    // atomic_read() would not give. An even snapshot is a quiescent state at once; an odd one is
    // kept for rcu_implicit_dynticks_qs().
    rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
    return (rdp->dynticks_snap & 0x1) == 0;
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
    // Unsigned subtraction keeps the comparison right when the counter wraps. With a snapshot of
    // 7, a current 8 is idle now, 9 gives 9 - (7 + 2) = 0 and proves a pass through idle, and 7
    // gives -2: no progress.
    unsigned int curr = (unsigned int)atomic_add_return(0, &rdp->dynticks->dynticks);
    unsigned int snap = (unsigned int)rdp->dynticks_snap;
    // Idle now, or passed through idle since the snapshot.
    if ((curr & 0x1) == 0 || (int)(curr - (snap + 2)) >= 0) {
        rdp->dynticks_fqs++;
        return 1;
    }
    // Offline state is not consulted until the grace period is more than 2 jiffies old: started at
    // 100, it returns 0 here up to and including 102.
    if (rcu_ulong_ge(rdp->rsp->gp_start + 2, jiffies))
        return 0;
    if (!cpu_online(rdp->cpu)) {
        rdp->offline_fqs++;
        return 1;
    }
    if (rdp->preemptible && rcu_ulong_ge(jiffies, rdp->rsp->jiffies_resched)) {
        // The deadline is shared by all CPUs of the flavour and moves on from its old value, not
        // from now. If it was 100 and jiffies is 112, three calls each kick a CPU (105, 110, 115)
        // before it lies ahead again. The kick is no quiescent state itself, so 0 is still
        // returned.
        rdp->rsp->jiffies_resched += 5;
        resched_cpu(rdp->cpu);
    }
    return 0;
}

// ---- CPU hotplug ----

void rcu_init_percpu_data(int cpu, struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    struct rcu_node *rnp = rcu_get_root(rsp);

    // Serialises with rcu_cleanup_dead_cpu(), so the masks of the tree change for one CPU at a
    // time.
    mutex_lock(&rsp->onoff_mutex);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rdp->beenonline = true;
    rdp->preemptible = rsp == &rcu_preempt_state;
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
    rdp->blimit = blimit;
    rdp->nxtlist = nullptr;
    // Every segment tail pointing at the list head means that all segments are empty. It also
    // restores the RCU_NEXT_TAIL entry that rcu_cleanup_dead_cpu() sets to null.
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
    rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    // Forces the counter odd whatever the CPU left behind, 6 and 7 both giving 7, to match the
    // non-idle nesting set above.
    atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~0x1) + 1);
    raw_spin_unlock(&rnp->lock);   // interrupts stay off

    rnp = rdp->mynode;
    unsigned long mask = rdp->grpmask;
    // Sets this CPU's bit in its leaf, then each node's bit in its parent. The climb ends at a
    // parent that already has the bit, since its ancestors then have theirs. That test reads the
    // parent's mask without its lock, relying on onoff_mutex.
    do {
        raw_spin_lock(&rnp->lock);
        rnp->qsmaskinit |= mask;
        mask = rnp->grpmask;
        if (rnp == rdp->mynode) {
            // This CPU starts out having seen the last grace period end.
            rdp->gpnum = rnp->completed;
            rdp->completed = rnp->completed;
            rdp->passed_quiesce = false;
            rdp->qs_pending = false;
        }
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
    } while (rnp != nullptr && !(rnp->qsmaskinit & mask));
    local_irq_restore(flags);
    mutex_unlock(&rsp->onoff_mutex);
}

// orphan_lock held, interrupts off.
void rcu_send_cbs_to_orphanage(int cpu, struct rcu_state *rsp, struct rcu_node *rnp,
                               struct rcu_data *rdp)
{
    (void)cpu;
    (void)rnp;
    // Counts move before the list is cut: with no finished callbacks, cutting off the waiting part
    // below also empties nxtlist.
    if (rdp->nxtlist != nullptr) {
        rsp->qlen_lazy += rdp->qlen_lazy;
        rsp->qlen += rdp->qlen;
        rdp->n_cbs_orphaned += rdp->qlen;
        rdp->qlen_lazy = 0;
        // rcu_total_qlen() reads this count without a lock, hence the marked store.
        WRITE_ONCE(rdp->qlen, 0);
    }
    // Callbacks still waiting start their wait over wherever they land.
    if (*rdp->nxttail[RCU_DONE_TAIL] != nullptr) {
        *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
        // The RCU_DONE_TAIL entry points at the link after the last finished callback. For A, B,
        // C, D with A and B finished, C and D go to the waiting orphans, B's link is cleared, and
        // A and B then go to the finished ones.
        rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    }
    if (rdp->nxtlist != nullptr) {
        *rsp->orphan_donetail = rdp->nxtlist;
        rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
    }
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
}

// orphan_lock held, interrupts off: this CPU takes the orphans.
void rcu_adopt_orphan_cbs(struct rcu_state *rsp)
{
    // Interrupts being off also pins this CPU, so the callbacks and their counts land in the same
    // rcu_data.
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    rdp->qlen_lazy += rsp->qlen_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen + rsp->qlen);
    rdp->n_cbs_adopted += rsp->qlen;
    rsp->qlen_lazy = 0;
    rsp->qlen = 0;

    if (rsp->orphan_donelist != nullptr) {
        *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
        // The finished orphans were linked in behind this CPU's own finished callbacks, so every
        // tail that equalled the old end must move to the new one. Counting down changes the
        // RCU_DONE_TAIL entry last; changed first, it would no longer match the tails of the empty
        // segments behind it.
        for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
            if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
                rdp->nxttail[i] = rsp->orphan_donetail;
        rsp->orphan_donelist = nullptr;
        rsp->orphan_donetail = &rsp->orphan_donelist;
    }
    if (rsp->orphan_nxtlist != nullptr) {
        *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
        // Waiting orphans join the very end of the list, behind this CPU's newest callbacks. This
        // relies on the loop above having already moved the tail if the list had nothing after its
        // finished part.
        rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
        rsp->orphan_nxtlist = nullptr;
        rsp->orphan_nxttail = &rsp->orphan_nxtlist;
    }
}

// Bits of rcu_preempt_offline_tasks()'s result: which grace periods the emptied leaf must now be
// reported to.
#define RCU_OFL_TASKS_NORM_GP 0x1
#define RCU_OFL_TASKS_EXP_GP  0x2

// Called with the leaf's lock held and interrupts off once its last CPU is gone, and returns with
// that lock still held. The readers queued there move to the root, whose lock nests inside the
// leaf's.
int rcu_preempt_offline_tasks(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    (void)rdp;
    struct rcu_node *rnp_root = rcu_get_root(rsp);
    int retval = 0;

    if (rnp == rnp_root) {
        WARN_ONCE(1, "Last CPU thought to be offlined?");
        return 0;
    }
    // A normal report is due only if readers were all that held the leaf back; with qsmask bits
    // left, the leaf is not finished yet. Both tests must precede the move, which clears the
    // pointers.
    if (rcu_preempt_blocked_readers_cgp(rnp) && rnp->qsmask == 0)
        retval |= RCU_OFL_TASKS_NORM_GP;
    if (rnp->exp_tasks != nullptr)
        retval |= RCU_OFL_TASKS_EXP_GP;

    struct list_head *lp = &rnp->blkd_tasks;
    struct list_head *lp_root = &rnp_root->blkd_tasks;
    while (!list_empty(lp)) {
        struct task_struct *t = list_entry(lp->next, struct task_struct, rcu_node_entry);
        raw_spin_lock(&rnp_root->lock);   // interrupts already off
        list_del(&t->rcu_node_entry);
        // Changed with both node locks held. rcu_read_unlock_special() rereads this field after
        // locking the node it found, and retries if the task has moved.
        t->rcu_blocked_node = rnp_root;
        list_add(&t->rcu_node_entry, lp_root);
        if (&t->rcu_node_entry == rnp->gp_tasks)
            rnp_root->gp_tasks = rnp->gp_tasks;
        if (&t->rcu_node_entry == rnp->exp_tasks)
            rnp_root->exp_tasks = rnp->exp_tasks;
        if (&t->rcu_node_entry == rnp->boost_tasks)
            rnp_root->boost_tasks = rnp->boost_tasks;
        raw_spin_unlock(&rnp_root->lock);
    }
    rnp->gp_tasks = nullptr;
    rnp->exp_tasks = nullptr;
    rnp->boost_tasks = nullptr;
    raw_spin_lock(&rnp_root->lock);
    // The move may have replaced the root's gp_tasks or exp_tasks, so a boost pointer matching
    // neither is set back to gp_tasks.
    if (rnp_root->boost_tasks != nullptr && rnp_root->boost_tasks != rnp_root->gp_tasks &&
        rnp_root->boost_tasks != rnp_root->exp_tasks)
        rnp_root->boost_tasks = rnp_root->gp_tasks;
    raw_spin_unlock(&rnp_root->lock);
    return retval;
}

void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    struct rcu_node *rnp = rdp->mynode;
    int need_report = 0;

    // May sleep, so it runs before any raw lock is taken.
    rcu_boost_kthread_setaffinity(rnp, -1);

    mutex_lock(&rsp->onoff_mutex);
    raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
    // Both steps happen under one hold of orphan_lock, so the dead CPU's callbacks pass to this
    // CPU without anyone else finding them in between.
    rcu_send_cbs_to_orphanage(cpu, rsp, rnp, rdp);
    rcu_adopt_orphan_cbs(rsp);

    unsigned long mask = rdp->grpmask;
    // Climbs only while nodes become empty, and stops at the first that still has an online CPU
    // below it. The leaf stays locked on every way out, while parents are unlocked as they are
    // passed.
    do {
        raw_spin_lock(&rnp->lock);
        rnp->qsmaskinit &= ~mask;
        if (rnp->qsmaskinit != 0) {
            if (rnp != rdp->mynode)
                raw_spin_unlock(&rnp->lock);
            break;
        }
        if (rnp == rdp->mynode)
            need_report = rcu_preempt_offline_tasks(rsp, rnp, rdp);   // keeps the leaf locked
        else
            raw_spin_unlock(&rnp->lock);
        mask = rnp->grpmask;
        rnp = rnp->parent;
    } while (rnp != nullptr);

    raw_spin_unlock(&rsp->orphan_lock);   // interrupts stay off
    // Back to the leaf, whose lock is still held. The saved interrupt flags are restored by
    // whichever branch unlocks it.
    rnp = rdp->mynode;
    if (need_report & RCU_OFL_TASKS_NORM_GP)
        rcu_report_unblock_qs_rnp(rnp, flags);   // unlocks
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // Comes after the unlock because rcu_report_exp_rnp() takes the leaf's lock itself.
    if (need_report & RCU_OFL_TASKS_EXP_GP)
        rcu_report_exp_rnp(rsp, rnp, true);

    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              (unsigned long)rdp->qlen, (void *)rdp->nxtlist);
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
    // Leaves the offline CPU no tail to append a callback to until rcu_init_percpu_data() sets it
    // up again.
    rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
    mutex_unlock(&rsp->onoff_mutex);
}

int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    (void)self;
    // The notifier passes the CPU number itself in the pointer argument.
    int cpu = (int)(long)hcpu;
    struct rcu_node *rnp = per_cpu_ptr(rcu_preempt_state.rda, cpu)->mynode;
    struct rcu_state *rsp;

    trace_rcu_utilization("Start CPU hotplug");
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        // Must precede the spawn, which creates nothing while the node's qsmaskinit is 0. Before
        // the scheduler is fully active the spawn is left to rcu_spawn_kthreads().
        for_each_rcu_flavor(rsp)
            rcu_init_percpu_data(cpu, rsp);
        if (rcu_scheduler_fully_active)
            rcu_spawn_one_boost_kthread(&rcu_preempt_state, rnp);
        break;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        rcu_boost_kthread_setaffinity(rnp, -1);
        break;
    case CPU_DOWN_PREPARE:
        // Moves the boost thread off the departing CPU while that CPU still runs; CPU_DOWN_FAILED
        // lets it back by passing -1.
        rcu_boost_kthread_setaffinity(rnp, cpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
        // A cancelled bring-up needs the same cleanup as a dead CPU, because the prepare step had
        // already set its bits in the tree.
        for_each_rcu_flavor(rsp)
            rcu_cleanup_dead_cpu(cpu, rsp);
        break;
    default:
        break;
    }
    trace_rcu_utilization("End CPU hotplug");
    return NOTIFY_OK;
}

// ---- System sleep ----

namespace rcu_pm {
// Actions of the system-sleep notifier chain.
constexpr unsigned long hibernation_prepare = 1;
constexpr unsigned long post_hibernation = 2;
constexpr unsigned long suspend_prepare = 3;
constexpr unsigned long post_suspend = 4;
}

int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *unused)
{
    (void)self;
    (void)unused;
    switch (action) {
    case rcu_pm::hibernation_prepare:
    case rcu_pm::suspend_prepare:
        // With 256 possible CPU ids the flag is set, with 257 it is left alone. The clearing after
        // wake-up does not depend on the count.
        if (nr_cpu_ids <= 256)
            rcu_expedited = 1;
        break;
    case rcu_pm::post_hibernation:
    case rcu_pm::post_suspend:
        rcu_expedited = 0;
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

// ---- Stall warnings ----

static long rcu_total_qlen(struct rcu_state *rsp)
{
    // Sums without locks while the counts may change, so the total is only an estimate for the
    // stall messages.
    long total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen);
    return total;
}

// rnp locked. Prints and counts the tasks that block the current grace period.
static int rcu_print_task_stall(struct rcu_node *rnp)
{
    if (!rcu_preempt_blocked_readers_cgp(rnp))
        return 0;
    int ndetected = 0;
    // Starts at gp_tasks, since tasks ahead of it do not block the current grace period. The node
    // lock keeps the list and its tasks' entries in place during the walk.
    for (struct list_head *lp = rnp->gp_tasks; lp != &rnp->blkd_tasks; lp = lp->next) {
        struct task_struct *t = list_entry(lp, struct task_struct, rcu_node_entry);
        pr_cont(" P%d", t->pid);
        ndetected++;
    }
    return ndetected;
}

// rnp locked.
static void rcu_print_detail_task_stall_rnp(struct rcu_node *rnp)
{
    if (!rcu_preempt_blocked_readers_cgp(rnp))
        return;
    for (struct list_head *lp = rnp->gp_tasks; lp != &rnp->blkd_tasks; lp = lp->next) {
        struct task_struct *t = list_entry(lp, struct task_struct, rcu_node_entry);
        sched_show_task(t);
    }
}

static void rcu_print_detail_task_stall(struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_node *rnp = rcu_get_root(rsp);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_print_detail_task_stall_rnp(rnp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_for_each_leaf_node(rsp, rnp) {
        // In a single-node tree the root is also the leaf and has been printed above.
        if (rnp == rcu_get_root(rsp))
            continue;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        rcu_print_detail_task_stall_rnp(rnp);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

static unsigned long rcu_stall_interval(void)
{
    // A stall check time of 100 jiffies gives 303 until the next report.
    return 3UL * (unsigned long)rcu_jiffies_till_stall_check() + 3;
}

static void print_other_cpu_stall(struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_node *rnp = rcu_get_root(rsp);
    int ndetected = 0;

    // One CPU reports per interval.
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // The signed difference copes with wrapping. With the stall time at 1000, a CPU arriving at
    // 1002 has a delta of 2 and reports; at an interval of 303 it moves the time to 1305 under the
    // root lock, so the next CPU gets a negative delta and leaves.
    long delta = (long)(jiffies - rsp->jiffies_stall);
    if (delta < 2 || !rcu_gp_in_progress(rsp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rsp->jiffies_stall = jiffies + rcu_stall_interval();
    raw_spin_unlock_irqrestore(&rnp->lock, flags);

    pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
    pr_cont(" {");
    rcu_for_each_leaf_node(rsp, rnp) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        ndetected += rcu_print_task_stall(rnp);
        if (rnp->qsmask != 0) {
            // Bits count from the leaf's first CPU: with grplo 16, bit 3 is CPU 19.
            for (int cpu = 0; cpu <= rnp->grphi - rnp->grplo; cpu++) {
                if (rnp->qsmask & (1UL << cpu)) {
                    pr_cont(" %d", rnp->grplo + cpu);
                    ndetected++;
                }
            }
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    rnp = rcu_get_root(rsp);
    // The root may hold readers moved up from an emptied leaf. With one level the loop above has
    // already covered it.
    if (rsp->level[rcu_num_lvls - 1] != rnp) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        ndetected += rcu_print_task_stall(rnp);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    pr_cont("} ");
    pr_cont("(detected by %d, t=%ld jiffies, g=%lu, c=%lu, q=%lu)\n", smp_processor_id(),
            (long)(jiffies - rsp->gp_start), rsp->gpnum, rsp->completed,
            (unsigned long)rcu_total_qlen(rsp));
    // The locks were dropped after the first check, so the last blocker may have gone before the
    // leaves were scanned.
    if (ndetected == 0)
        pr_err("INFO: Stall ended before state dump start\n");
    else
        arch_trigger_all_cpu_backtrace();
    rcu_print_detail_task_stall(rsp);
    force_quiescent_state(rsp);
}

static void print_cpu_stall(struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_node *rnp = rcu_get_root(rsp);

    // One record: pieces would interleave with other CPUs' reports.
    pr_err("INFO: %s self-detected stall on CPU { %d}  (t=%lu jiffies g=%lu c=%lu q=%lu)\n",
           rsp->name, smp_processor_id(), jiffies - rsp->gp_start, rsp->gpnum, rsp->completed,
           (unsigned long)rcu_total_qlen(rsp));
    arch_trigger_all_cpu_backtrace();

    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Another CPU may have moved the stall time on during the printing; it is moved only if still
    // due.
    if (rcu_ulong_ge(jiffies, rsp->jiffies_stall))
        rsp->jiffies_stall = jiffies + rcu_stall_interval();
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // Asks for a context switch on this CPU, the quiescent state that its stalled grace period
    // waits for.
    set_tsk_need_resched(current);
    set_preempt_need_resched();
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_cpu_stall_suppress || !rcu_gp_in_progress(rsp))
        return;
    // Read in this order so that a grace period that starts meanwhile
    // cannot pair a new start time with an old stall time.
    unsigned long j = jiffies;
    smp_rmb();
    unsigned long gpnum = READ_ONCE(rsp->gpnum);
    smp_rmb();
    unsigned long js = READ_ONCE(rsp->jiffies_stall);
    smp_rmb();
    unsigned long gps = READ_ONCE(rsp->gp_start);
    smp_rmb();
    unsigned long completed = READ_ONCE(rsp->completed);
    // Gives up if the grace period has ended, the stall time is not reached, or the start is not
    // before the stall time. A start of 1005 with a stall time of 1000 shows values from two
    // different grace periods.
    if (rcu_ulong_ge(completed, gpnum) || !rcu_ulong_ge(j, js) || rcu_ulong_ge(gps, js))
        return;
    struct rcu_node *rnp = rdp->mynode;
    // A CPU that itself holds up the grace period reports as soon as the stall time is reached;
    // others wait 2 jiffies more, leaving it the first chance.
    if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask))
        print_cpu_stall(rsp);
    else if (rcu_gp_in_progress(rsp) && rcu_ulong_ge(j, js + 2))
        print_other_cpu_stall(rsp);
}

void rcu_cpu_stall_reset(void)
{
    struct rcu_state *rsp;
    // Half the counter's range ahead is as far in the future as the wrap-safe comparison can tell,
    // so check_cpu_stall() finds the current stall time not reached.
    for_each_rcu_flavor(rsp)
        WRITE_ONCE(rsp->jiffies_stall, jiffies + ULONG_MAX / 2);
}

}  // extern "C"
