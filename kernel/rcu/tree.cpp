// Tree RCU: per-flavour grace-period state, the rcu_node tree that combines
// the CPUs' quiescent-state reports, the per-CPU segmented callback lists,
// the grace-period threads and the per-CPU callback threads "rcuc/%u".
//
// Locks: node locks are raw, taken with interrupts off, one at a time from
// leaf to root (the root may be taken inside a leaf on the future-request
// path). onoff_mutex lies outside all of them. A CPU's callback list is
// changed with interrupts off on that CPU, or under its leaf's or the
// root's lock for the segment tails.
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"
#include <tovra/suspend.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/smpboot.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>
#include <x86/irqflags.h>
#include <trace/events/rcu.h>

// Carries callbacks from queueing to invocation, each flavour with its own state and tree. An
// enqueue lands on the calling CPU's list; the tick wakes that CPU's rcuc thread, which reports
// quiescent states, requests a grace period through gp_flags and runs finished callbacks. The
// flavour's grace-period thread sleeps on gp_wq, raises gpnum, fills qsmask from the root down,
// waits until the reports have emptied the root's mask, and then sets completed equal to gpnum.
// Callbacks are bound to the completed value they wait for, so both numbers must move in step.
// rcu_init has to build the trees before callbacks can be queued.
static_assert(sizeof(long) == sizeof(int), "long parameters use the int parser");

namespace rcu_tree {

// Sleeps interruptibly on gp_wq until cond holds or timeout jiffies pass.
// Returns the jiffies left (at least 1 when cond holds), 0 on timeout.
template <typename Cond>
long gp_wait(struct rcu_state *rsp, Cond cond, long timeout)
{
    // With timeout 0 and cond true the answer is 1, so a caller may read 0 as "time ran out and
    // cond is still false".
    long left = timeout;
    if (cond())
        return left ? left : 1;
    DEFINE_SWAITER(w);
    for (;;) {
        // Queue first, test second: a wake that comes between the test and schedule_timeout then
        // finds this task on the queue and cuts the sleep short. The other order could sleep
        // through it.
        swait_prepare(&rsp->gp_wq, &w, TASK_INTERRUPTIBLE);
        if (cond()) {
            if (!left)
                left = 1;
            break;
        }
        if (!left)
            break;
        left = schedule_timeout(left);
        // cond may come true just as the time runs out; this last test turns such a 0 into 1.
        if (!left && cond())
            left = 1;
        if (!left)
            break;
    }
    swait_finish(&rsp->gp_wq, &w);
    return left;
}

}  // namespace rcu_tree

extern "C" {

static void rsp_wakeup(struct irq_work *work);

// Only level[0] is set here, since the other levels depend on the boot-time geometry and are
// filled by rcu_init_one. gpnum and completed start out equal, which reads as "no grace period
// running", and the orphan tails point at their own empty lists.
#define RCU_STATE_INITIALIZER(sname, sabbr, cr)                                      \
    {                                                                                \
        .level = { &sname##_state.node[0] },                                         \
        .rda = &sname##_data,                                                        \
        .call = cr,                                                                  \
        .fqs_state = RCU_GP_IDLE,                                                    \
        .gpnum = RCU_GP_START_VALUE,                                                 \
        .completed = RCU_GP_START_VALUE,                                             \
        .gp_wq = SWAIT_HEAD_INITIALIZER(sname##_state.gp_wq),                        \
        .orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(sname##_state.orphan_lock),          \
        .orphan_nxttail = &sname##_state.orphan_nxtlist,                             \
        .orphan_donetail = &sname##_state.orphan_donelist,                           \
        .onoff_mutex = __MUTEX_INITIALIZER(sname##_state.onoff_mutex),               \
        .barrier_mutex = __MUTEX_INITIALIZER(sname##_state.barrier_mutex),           \
        .barrier_completion = COMPLETION_INITIALIZER(sname##_state.barrier_completion), \
        .name = #sname,                                                              \
        .abbr = sabbr,                                                               \
        .flavors = LIST_HEAD_INIT(sname##_state.flavors),                            \
        .wakeup_work = { IRQ_WORK_HARD_IRQ, { nullptr }, rsp_wakeup },               \
    }

DEFINE_PER_CPU(struct rcu_data, rcu_preempt_data);
DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);
struct rcu_state rcu_preempt_state = RCU_STATE_INITIALIZER(rcu_preempt, 'p', call_rcu);
struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched, 's', call_rcu_sched);
// The bh flavour queues with the preemptible one; it never holds callbacks.
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh, 'b', call_rcu);
LIST_HEAD(rcu_struct_flavors);

// rcu_boot_init_percpu_data warns unless it finds exactly these values, a nesting of
// DYNTICK_TASK_EXIT_IDLE and a counter of 1, so change both places together.
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {
    .dynticks_nesting = DYNTICK_TASK_EXIT_IDLE,
    .dynticks_nmi_nesting = 0,
    .dynticks = ATOMIC_INIT(1),
};

DEFINE_PER_CPU(struct task_struct *, rcu_cpu_kthread_task);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_loops);
// Set by invoke_rcu_core with interrupts off and cleared by the rcuc thread, also with interrupts
// off. Both run on the owning CPU, so no atomic operation is needed.
DEFINE_PER_CPU(char, rcu_cpu_has_work);

// While this is 0, synchronize_rcu returns at once without waiting.
int rcu_scheduler_active;
EXPORT_SYMBOL(rcu_scheduler_active);
// While this is 0, finished callbacks stay queued: __rcu_process_callbacks does not hand them to
// rcu_do_batch.
int rcu_scheduler_fully_active;

int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = RCU_NUM_NODES;
// Nodes per level from the root down, followed by the number of CPUs: one root, two leaves,
// NR_CPUS. rcu_init_geometry overwrites it when the boot-time values differ from the built-in
// ones.
int num_rcu_lvl[MAX_RCU_LVLS + 1] = { 1, 2, NR_CPUS, 0, 0 };
static_assert(NR_CPUS == 2 * RCU_FANOUT_LEAF, "the built-in geometry is two leaves");
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;

// Callbacks that rcu_do_batch runs before it considers stopping. Each CPU works with its own copy
// in rdp->blimit, which a flood of callbacks raises to LONG_MAX.
long blimit = 10;
// Growth of a CPU's queue since its last check beyond which __call_rcu_core pushes the grace
// period along.
long qhimark = 10000;
// Queue length at which a CPU whose batch limit was lifted goes back to blimit.
long qlowmark = 100;
// ULONG_MAX stands for "not set": rcu_init_geometry replaces it with a delay that grows with the
// number of CPUs, and keeps a value given at boot.
unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
module_param_named(blimit, blimit, int, 0444);
module_param_named(qhimark, qhimark, int, 0444);
module_param_named(qlowmark, qlowmark, int, 0444);
// The two delays can be written at run time, which is why rcu_fqs_delay reads and clamps them anew
// on each use.
module_param_named(jiffies_till_first_fqs, jiffies_till_first_fqs, uint, 0644);
module_param_named(jiffies_till_next_fqs, jiffies_till_next_fqs, uint, 0644);
module_param_named(rcu_fanout_leaf, rcu_fanout_leaf, int, 0444);

// ---- Small helpers ----

static bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
    // A tail points at the next pointer that ends its segment. The done segment is empty when its
    // tail is still the list head itself; a null last tail marks a list that takes no callbacks.
    return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_NEXT_TAIL] != nullptr;
}

static void init_callback_list(struct rcu_data *rdp)
{
    // With each tail on the list head all segments are empty, and the last tail being non-null
    // lets __call_rcu accept callbacks.
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
}

static bool rcu_is_callbacks_kthread(void)
{
    // Tells rcu_do_batch whether it runs in the rcuc thread, which may go beyond the batch limit
    // until a reschedule is due.
    return __this_cpu_read(rcu_cpu_kthread_task) == current;
}

static void rsp_wakeup(struct irq_work *work)
{
    struct rcu_state *rsp = container_of(work, struct rcu_state, wakeup_work);
    swait_wake_all(&rsp->gp_wq);
}

// ---- Callback segments ----

// The `completed` value after which callbacks queued now are safe.
static unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
    // Only the root knows for sure that no grace period is running; any
    // other node may lag behind one that began before these callbacks.
    if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
        return rnp->completed + 1;
    // Suppose completed is 7. If gpnum is 8, that grace period began before the callbacks, so they
    // need 9. A leaf showing 7 and 7 gives 9 as well, because the root may already have begun 8;
    // the idle root itself gives 8.
    return rnp->completed + 2;
}

// The root locked: records the request and starts a grace period if the
// CPU needs one. Never wakes the thread directly (node locks are held).
static void rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *rnp,
                                  struct rcu_data *rdp)
{
    (void)rnp;
    // Before rcu_spawn_gp_kthread has stored the thread there is nobody to ask, and the request is
    // dropped. The callbacks stay queued, so a later pass of the core asks again.
    if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
        return;
    rsp->gp_flags = RCU_GP_FLAG_INIT;
    // The irq work runs once interrupts are on again, when this CPU has released its node locks.
    // The grace-period thread needs no wake for its own request, since it tests gp_flags before it
    // sleeps.
    if (current != rsp->gp_kthread)
        irq_work_queue(&rsp->wakeup_work);
}

// rnp (the CPU's leaf or the root) locked.
static void rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
{
    struct rcu_state *rsp = rdp->rsp;
    struct rcu_node *rnp_root = rcu_get_root(rsp);
    unsigned long c = rcu_cbs_completed(rsp, rnp);

    // The target is completed plus 1 or plus 2, two neighbouring numbers, so its lowest bit is
    // enough to tell the requests apart. A slot that is already set means this grace period has
    // been asked for at this node.
    if (rnp->need_future_gp[c & 1])
        return;
    // The end of the running grace period looks at this request.
    if (rnp->gpnum != rnp->completed ||
        READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
        // Leaving the request in this node is enough: rcu_gp_cleanup visits each node and looks at
        // the slot of the following grace period. With 8 running the target is 9, slot 1, and that
        // is the slot tested after completed becomes 8.
        rnp->need_future_gp[c & 1]++;
        return;
    }
    // When the caller already holds the root, taking its lock again would deadlock.
    if (rnp != rnp_root)
        raw_spin_lock(&rnp_root->lock);
    // The root knows whether a grace period runs: its answer may be sooner.
    c = rcu_cbs_completed(rsp, rnp_root);
    // The leaf's cautious answer can be one too high. If leaf and root are both idle at 7, the
    // leaf gave 9 but the root gives 8; lowering the targets spares these callbacks a whole extra
    // grace period.
    for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rcu_ulong_gt(rdp->nxtcompleted[i], c))
            rdp->nxtcompleted[i] = c;
    if (!rnp_root->need_future_gp[c & 1]) {
        rnp_root->need_future_gp[c & 1]++;
        // Tested again because the earlier look at the root was without its lock. If a grace
        // period has begun since, the slot just set in the root carries the request to its end.
        if (rnp_root->gpnum == rnp_root->completed)
            rcu_start_gp_advanced(rsp, rnp_root, rdp);
    }
    if (rnp != rnp_root)
        raw_spin_unlock(&rnp_root->lock);
}

// rnp locked. Assigns the callbacks not yet bound to a grace period the
// earliest one that is safe for them.
static void rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    // Nothing to bind: either the list takes no callbacks, or no callback follows the done
    // segment.
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return;
    unsigned long c = rcu_cbs_completed(rsp, rnp);
    int i;
    // Looks from the back for the last non-empty segment that is due before c. What lies behind it
    // can be merged under c. Say c is 9: if segment 1 is due at 8, it stays and the newer
    // callbacks go to segment 2; if it is already due at 9, they join segment 1.
    for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
        if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !rcu_ulong_ge(rdp->nxtcompleted[i], c))
            break;
    // Segment 2 waits for an earlier grace period: nothing moves earlier.
    if (++i >= RCU_NEXT_TAIL)
        return;
    // Stretching each later segment to the end of the list moves no callback: the first of them
    // takes in all the rest, and those after it become empty.
    for (; i <= RCU_NEXT_TAIL; i++) {
        rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
        rdp->nxtcompleted[i] = c;
    }
    rcu_start_future_gp(rnp, rdp);
}

// rnp locked. Moves the callbacks whose grace period ended to the done
// segment, closes the gaps, then accelerates the rest.
static void rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return;
    int i, j;
    // Segments are in order of their numbers, so the first that is not due ends the search. Moving
    // the done tail to a segment's end hands over its callbacks without touching them.
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (!rcu_ulong_ge(rnp->completed, rdp->nxtcompleted[i]))
            break;
        rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
    }
    // The segments just handed over must be empty, with tails level with the done tail; otherwise
    // they would point back into the done callbacks.
    for (j = RCU_WAIT_TAIL; j < i; j++)
        rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
    // Closes the gap. If segment 1 was handed over and segment 2 was not, segment 1 takes over the
    // tail and number of segment 2, which then has the same tail as its predecessor and is empty.
    // Segment 2 is thereby free for newer callbacks.
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
            break;
        rdp->nxttail[j] = rdp->nxttail[i];
        rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
    }
    rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Asks whether this CPU has a reason to start a grace period now. While one runs the answer is no,
// because rcu_gp_cleanup asks again at its end.
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_gp_in_progress(rsp))
        return false;
    if (!rdp->nxttail[RCU_NEXT_TAIL])
        return false;
    // Callbacks in the last segment have no number yet, so a new grace period is needed whatever
    // the others wait for.
    if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
        return true;
    // A non-empty segment whose number lies beyond completed still waits; one whose number has
    // been reached only needs rcu_advance_cbs.
    for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
            rcu_ulong_gt(rdp->nxtcompleted[i], READ_ONCE(rsp->completed)))
            return true;
    return false;
}

void rcu_start_gp(struct rcu_state *rsp)
{
    // The caller holds the root's lock with interrupts off. Advancing first, by the root's exact
    // numbers, gives new callbacks their earliest target, and the request that follows is judged
    // by the updated segments.
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    struct rcu_node *rnp = rcu_get_root(rsp);
    rcu_advance_cbs(rsp, rnp, rdp);
    rcu_start_gp_advanced(rsp, rnp, rdp);
}

// ---- Noticing grace periods ----

// rnp is rdp's leaf, locked.
static void __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    // An unchanged completed means no segment can have finished, so binding new callbacks is
    // enough. Otherwise finished ones are moved first, and the new value is stored only after they
    // were handled.
    if (rdp->completed == rnp->completed) {
        rcu_accelerate_cbs(rsp, rnp, rdp);
    } else {
        rcu_advance_cbs(rsp, rnp, rdp);
        rdp->completed = rnp->completed;
    }
    if (rdp->gpnum != rnp->gpnum) {
        // A quiescent state counts only once this CPU knows the grace period.
        rdp->gpnum = rnp->gpnum;
        rdp->passed_quiesce = false;
        // The CPU owes a report only if its bit is still set in the leaf. One that this grace
        // period does not wait for has no bit there and must not report.
        rdp->qs_pending = !!(rnp->qsmask & rdp->grpmask);
    }
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_node *rnp = rdp->mynode;
    // The unlocked comparison keeps the common case cheap. A failed try-lock loses nothing: the
    // numbers still differ, so __rcu_pending asks for the core again at a later tick.
    if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed)) ||
        !raw_spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    __note_gp_changes(rsp, rnp, rdp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// ---- Reporting quiescent states ----

void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags)
{
    WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
    // The caller passes in the root's lock, and it is released before the wake-up. The woken
    // thread tests the root's mask itself, so the wake carries no result.
    raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
    swait_wake_all(&rsp->gp_wq);
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
                       unsigned long flags)
{
    // Entered with rnp locked; each way out releases the lock it then holds. The climb goes on
    // only while a node has just become fully quiet, so the last reporter of a group carries the
    // news up.
    for (;;) {
        if (!(rnp->qsmask & mask)) {
            // A report for a grace period that is already over.
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->qsmask &= ~mask;
        // An empty mask is not enough: readers that were preempted inside their section are queued
        // on the node and hold the grace period without a CPU bit.
        if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        mask = rnp->grpmask;
        if (!rnp->parent)
            break;
        // The child is released before its parent is locked, so one node lock is held at a time.
        // The grace period cannot end in between, since the child's bit is still set in the
        // parent. Interrupts stay off until the last unlock restores flags.
        raw_spin_unlock(&rnp->lock);
        struct rcu_node *rnp_c = rnp;
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
        WARN_ON_ONCE(READ_ONCE(rnp_c->qsmask));
    }
    rcu_report_qs_rsp(rsp, flags);
}

void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    struct rcu_node *rnp = rdp->mynode;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (!rdp->passed_quiesce || rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum) {
        // The quiescent state predates the grace period that now runs.
        rdp->passed_quiesce = false;
        // Learn that grace period while the lock is held: the notice only
        // tries the lock, and with many CPUs reporting at once it can keep
        // failing, the grace period never ending.
        if (rdp->gpnum != rnp->gpnum || rdp->completed != rnp->completed)
            __note_gp_changes(rsp, rnp, rdp);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->grpmask;
    // The bit may be gone already, because force_qs_rnp can report on this CPU's behalf.
    if (!(rnp->qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rdp->qs_pending = false;
    // Callbacks queued before the quiescent state may wait for the next grace period.
    rcu_accelerate_cbs(rsp, rnp, rdp);
    rcu_report_qs_rnp(mask, rsp, rnp, flags);
}

static void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
    // Noticing comes first because learning of a new grace period wipes passed_quiesce; a
    // quiescent state from before it is thus not reported for it.
    note_gp_changes(rsp, rdp);
    if (!rdp->qs_pending || !rdp->passed_quiesce)
        return;
    rcu_report_qs_rdp(rsp, rdp);
}

void rcu_sched_qs(int cpu)
{
    // Only a local note. The report follows from this CPU's rcuc thread, and __note_gp_changes
    // clears the note when a new grace period is learnt of.
    per_cpu(rcu_sched_data, cpu).passed_quiesce = true;
}

// Safe while a reader runs: the note is only reported by this CPU's rcuc
// thread, and switching to it queues such a reader as a blocker first.
void rcu_bh_qs(int cpu)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_preempt_qs(cpu);
    local_irq_restore(flags);
}

void rcu_note_context_switch(int cpu)
{
    __rcu_note_context_switch(cpu);
}
EXPORT_SYMBOL(rcu_note_context_switch);

// ---- Enqueueing ----

static void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp,
                            struct callback_head *head, unsigned long flags)
{
    int cpu = smp_processor_id();
    if (!__rcu_is_watching() && cpu_online(cpu))
        invoke_rcu_core();
    // flags is the caller's interrupt state from before __call_rcu turned interrupts off. A caller
    // that had them off may hold locks that the steps below would need, so it goes no further.
    if (irqs_disabled_flags(flags) || !cpu_online(cpu))
        return;
    // With a last check at 0 and qhimark at 10000, the 10001st queued callback is the first to get
    // past this test.
    if (rdp->qlen <= rdp->qlen_last_fqs_check + qhimark)
        return;
    // Many callbacks since the last check: push the grace period along.
    note_gp_changes(rsp, rdp);
    if (!rcu_gp_in_progress(rsp)) {
        struct rcu_node *rnp_root = rcu_get_root(rsp);
        raw_spin_lock(&rnp_root->lock);
        rcu_start_gp(rsp);
        raw_spin_unlock(&rnp_root->lock);
    } else {
        // Lifts the batch limit so that the backlog can drain; rcu_do_batch restores it once the
        // queue is down to qlowmark.
        rdp->blimit = LONG_MAX;
        // Forcing is skipped when someone has forced since the snapshot, or when the new callback
        // is the first one still waiting: the backlog before it is then ready to run and forcing
        // would not shorten it.
        if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
            force_quiescent_state(rsp);
        rdp->n_force_qs_snap = rsp->n_force_qs;
        rdp->qlen_last_fqs_check = rdp->qlen;
    }
}

static void __call_rcu(struct callback_head *head, void (*func)(struct callback_head *),
                       struct rcu_state *rsp, bool lazy)
{
    // The callback head must be aligned to four bytes, so that the two lowest bits of its address
    // are zero.
    WARN_ON_ONCE((unsigned long)head & 0x3);
    head->func = func;
    head->next = nullptr;

    unsigned long flags;
    local_irq_save(flags);
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
        // An offline CPU accepts nothing: the callback is leaked.
        WARN_ON_ONCE(1);
        local_irq_restore(flags);
        return;
    }
    WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
    if (lazy)
        rdp->qlen_lazy++;
    // rcu_barrier must see the count before the callback.
    smp_mb();
    *rdp->nxttail[RCU_NEXT_TAIL] = head;
    // Only the last tail moves, so appending takes constant time. The callback has no number yet;
    // rcu_accelerate_cbs gives it one later.
    rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
    __call_rcu_core(rsp, rdp, head, flags);
    local_irq_restore(flags);
}

void call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    __call_rcu(head, func, &rcu_preempt_state, false);
}
EXPORT_SYMBOL(call_rcu);

void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *))
{
    __call_rcu(head, func, &rcu_sched_state, false);
}
EXPORT_SYMBOL(call_rcu_sched);

void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    // Here func is the offset of the head within its object, not a function, and the callback is
    // also counted in qlen_lazy.
    __call_rcu(head, func, &rcu_preempt_state, true);
}
EXPORT_SYMBOL(kfree_call_rcu);

// ---- Invoking callbacks ----

// True when the callback only freed memory.
static bool __rcu_reclaim(struct callback_head *head)
{
    // A small value in func is an offset, not an address. If the head lies 16 bytes into its
    // object, func is 16 and the object starts at head minus 16.
    unsigned long offset = (unsigned long)head->func;
    if (__is_kfree_rcu_offset(offset)) {
        kfree((char *)head - offset);
        return true;
    }
    head->func(head);
    return false;
}

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (!cpu_has_callbacks_ready_to_invoke(rdp))
        return;

    unsigned long flags;
    local_irq_save(flags);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    long bl = rdp->blimit;
    struct callback_head *list = rdp->nxtlist;
    // Cuts the done segment off as a private list, so that callbacks can run with interrupts on
    // and queue new ones meanwhile. tail keeps the address of its last next pointer in case some
    // are left over.
    rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    struct callback_head **tail = rdp->nxttail[RCU_DONE_TAIL];
    // Goes downwards so that the done tail, which the others are compared with, is reset last.
    // Upwards, it would change first and the other empty segments would keep pointing into the
    // detached list.
    for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
        if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
            rdp->nxttail[i] = &rdp->nxtlist;
    local_irq_restore(flags);

    long count = 0, count_lazy = 0;
    while (list) {
        // Read before the call, because the callback may free the memory that holds it.
        struct callback_head *next = list->next;
        if (__rcu_reclaim(list))
            count_lazy++;
        list = next;
        // Once the limit is reached, the rcuc thread and the idle task go on until a reschedule is
        // due, while any other task stops at once. With a limit of 10 such a task runs ten
        // callbacks.
        if (++count >= bl &&
            (need_resched() || (!is_idle_task(current) && !rcu_is_callbacks_kthread())))
            break;
    }

    local_irq_save(flags);
    // A left-over list means its last callback has not run, so tail still points into live memory
    // and the remaining queue can be hung on there.
    if (list) {
        // Left over: back to the front of the done segment.
        *tail = rdp->nxtlist;
        rdp->nxtlist = list;
        // Tails still on the list head belong to segments that were empty at the front. They move
        // behind the returned callbacks, which makes those the done segment again; the first other
        // tail ends the loop.
        for (int i = 0; i < RCU_NEXT_SIZE; i++) {
            if (&rdp->nxtlist != rdp->nxttail[i])
                break;
            rdp->nxttail[i] = tail;
        }
    }
    // The count drops only after the callbacks have run. _rcu_barrier skips a CPU whose qlen is 0,
    // so an early drop could let it miss a callback that is still to run.
    smp_mb();
    rdp->qlen_lazy -= count_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen - count);
    rdp->n_cbs_invoked += count;
    if (rdp->blimit == LONG_MAX && rdp->qlen <= qlowmark)
        rdp->blimit = blimit;
    // Lowers the mark that __call_rcu_core measures growth from. With a mark of 25000 and qhimark
    // at 10000 it follows the queue down once fewer than 15000 are left; kept high, it would let a
    // new flood grow unnoticed for too long.
    if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = rsp->n_force_qs;
    } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = rdp->qlen;
    }
    WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
    local_irq_restore(flags);
    if (cpu_has_callbacks_ready_to_invoke(rdp))
        invoke_rcu_core();
}

// ---- Core processing, in this CPU's rcuc thread ----

static void __rcu_process_callbacks(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    WARN_ON_ONCE(!rdp->beenonline);
    // Done first because it also learns of finished grace periods and moves their callbacks to the
    // done segment, on which both later steps depend.
    rcu_check_quiescent_state(rsp, rdp);

    unsigned long flags;
    local_irq_save(flags);
    // This test is made without the root's lock; rcu_start_gp repeats it under the lock, so a
    // grace period begun in between is not requested twice.
    if (cpu_needs_another_gp(rsp, rdp)) {
        struct rcu_node *rnp_root = rcu_get_root(rsp);
        raw_spin_lock(&rnp_root->lock);
        rcu_start_gp(rsp);
        raw_spin_unlock_irqrestore(&rnp_root->lock, flags);
    } else {
        local_irq_restore(flags);
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
        rcu_do_batch(rsp, rdp);
}

static void rcu_kthread_do_work(void)
{
    if (!cpu_online(smp_processor_id()))
        return;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        __rcu_process_callbacks(rsp);
}

void invoke_rcu_core(void)
{
    if (!cpu_online(raw_smp_processor_id()))
        return;
    unsigned long flags;
    local_irq_save(flags);
    // The flag is set before the wake so that the thread finds work when it looks. If the thread
    // itself is current no wake is needed: it reads the flag again at the end of each pass.
    __this_cpu_write(rcu_cpu_has_work, 1);
    struct task_struct *t = __this_cpu_read(rcu_cpu_kthread_task);
    if (t && t != current)
        rcu_wake_cond(t, __this_cpu_read(rcu_cpu_kthread_status));
    local_irq_restore(flags);
}

static void rcu_cpu_kthread_setup(unsigned int cpu)
{
    (void)cpu;
    // A real-time priority, though the lowest, keeps ordinary tasks from holding up reports and
    // callbacks on this CPU.
    struct sched_param sp = { .sched_priority = 1 };
    sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
}

static void rcu_cpu_kthread_park(unsigned int cpu)
{
    per_cpu(rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU;
}

static int rcu_cpu_kthread_should_run(unsigned int cpu)
{
    (void)cpu;
    return __this_cpu_read(rcu_cpu_has_work);
}

static void rcu_cpu_kthread(unsigned int cpu)
{
    (void)cpu;
    unsigned int *statusp = this_cpu_ptr(&rcu_cpu_kthread_status);
    char *workp = this_cpu_ptr(&rcu_cpu_has_work);

    // The thread's wait ends here (its smpboot loop waited for work).
    trace_rcu_utilization("End CPU kthread@rcu_wait");
    for (int spincnt = 0; spincnt < RCU_KTHREAD_MAX_PASSES; spincnt++) {
        local_bh_disable();
        *statusp = RCU_KTHREAD_RUNNING;
        this_cpu_inc(rcu_cpu_kthread_loops);
        // Reading and clearing the flag must not be split by an interrupt, or a request set in
        // between would be wiped. One that comes after the clearing is seen by the test at the end
        // of the pass.
        local_irq_disable();
        char work = *workp;
        *workp = 0;
        local_irq_enable();
        if (work)
            rcu_kthread_do_work();
        local_bh_enable();
        if (READ_ONCE(*workp) == 0) {
            trace_rcu_utilization("Start CPU kthread@rcu_wait");
            *statusp = RCU_KTHREAD_WAITING;
            return;
        }
    }
    // Still busy after many passes: let others run for a while.
    *statusp = RCU_KTHREAD_YIELDING;
    trace_rcu_utilization("Start CPU kthread@rcu_yield");
    // The flag is still set here, so after two jiffies the function returns and its smpboot loop
    // finds thread_should_run true and calls it again.
    schedule_timeout_interruptible(2);
    trace_rcu_utilization("End CPU kthread@rcu_yield");
    trace_rcu_utilization("Start CPU kthread@rcu_wait");
    *statusp = RCU_KTHREAD_WAITING;
}

// Through .store the smpboot core fills rcu_cpu_kthread_task, on which invoke_rcu_core and
// rcu_is_callbacks_kthread rely.
static struct smp_hotplug_thread rcu_cpu_thread_spec = {
    .store = &rcu_cpu_kthread_task,
    .list = LIST_HEAD_INIT(rcu_cpu_thread_spec.list),
    .thread_should_run = rcu_cpu_kthread_should_run,
    .thread_fn = rcu_cpu_kthread,
    .create = nullptr,
    .setup = rcu_cpu_kthread_setup,
    .cleanup = nullptr,
    .park = rcu_cpu_kthread_park,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "rcuc/%u",
};

// ---- The tick ----

// Whether the core must run for this flavour on this CPU; reads only
// local and leaf fields, without locks.
static int __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
    struct rcu_node *rnp = rdp->mynode;
    rdp->n_rcu_pending++;
    check_cpu_stall(rsp, rdp);

    // A quiescent state that is owed but not yet seen gives the core nothing to report, so this
    // case is only counted and the other reasons are still tried.
    if (rdp->qs_pending && !rdp->passed_quiesce) {
        rdp->n_rp_qs_pending++;
    } else if (rdp->qs_pending && rdp->passed_quiesce) {
        rdp->n_rp_report_qs++;
        return 1;
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp)) {
        rdp->n_rp_cb_ready++;
        return 1;
    }
    if (cpu_needs_another_gp(rsp, rdp)) {
        rdp->n_rp_cpu_needs_gp++;
        return 1;
    }
    // The leaf has moved on and this CPU has not noticed; the core then catches up through
    // note_gp_changes.
    if (READ_ONCE(rnp->completed) != rdp->completed) {
        rdp->n_rp_gp_completed++;
        return 1;
    }
    if (READ_ONCE(rnp->gpnum) != rdp->gpnum) {
        rdp->n_rp_gp_started++;
        return 1;
    }
    rdp->n_rp_need_nothing++;
    return 0;
}

// The first flavour that needs the core ends the question, but not the
// stall checks: a flavour stuck needing the core on a held CPU would
// otherwise hide every later flavour's stall.
static int rcu_pending(int cpu)
{
    struct rcu_state *rsp;
    int pending = 0;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
        if (pending)
            check_cpu_stall(rsp, rdp);
        else
            pending = __rcu_pending(rsp, rdp);
    }
    return pending;
}

void rcu_check_callbacks(int cpu, int user)
{
    trace_rcu_utilization("Start scheduler-tick");
    // A tick that interrupted user mode or idle cannot have hit a kernel section with preemption
    // disabled, which is a quiescent state for the sched flavour. These notes come before
    // rcu_pending so that the same tick can already ask for the report.
    if (user || rcu_is_cpu_rrupt_from_idle())
        rcu_sched_qs(cpu);
    rcu_bh_qs(cpu);
    rcu_preempt_check_callbacks(cpu);
    if (rcu_pending(cpu))
        invoke_rcu_core();
    trace_rcu_utilization("End scheduler-tick");
}

// ---- Forcing quiescent states ----

void force_quiescent_state(struct rcu_state *rsp)
{
    unsigned long flags;
    struct rcu_node *rnp_old = nullptr;
    // Funnel: one try-lock per level; a busy level means someone else forces.
    for (struct rcu_node *rnp = this_cpu_ptr(rsp->rda)->mynode; rnp; rnp = rnp->parent) {
        // The lock below is held until this level is decided. Of many CPUs forcing at once few
        // reach the root, and the rest leave after one failed try; n_force_qs_lh counts those who
        // left the work to another.
        bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
        if (rnp_old)
            raw_spin_unlock(&rnp_old->fqslock);
        if (ret) {
            rsp->n_force_qs_lh++;
            return;
        }
        rnp_old = rnp;
    }
    struct rcu_node *rnp_root = rnp_old;   // holds its fqslock
    raw_spin_lock_irqsave(&rnp_root->lock, flags);
    raw_spin_unlock(&rnp_root->fqslock);
    // Tested again under the root's lock, since another CPU may have set the flag after the
    // unlocked look on the way up.
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        rsp->n_force_qs_lh++;
        raw_spin_unlock_irqrestore(&rnp_root->lock, flags);
        return;
    }
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
    raw_spin_unlock_irqrestore(&rnp_root->lock, flags);
    swait_wake_all(&rsp->gp_wq);
}

void rcu_force_quiescent_state(void)
{
    force_quiescent_state(&rcu_preempt_state);
}
EXPORT_SYMBOL(rcu_force_quiescent_state);

void rcu_sched_force_quiescent_state(void)
{
    force_quiescent_state(&rcu_sched_state);
}
EXPORT_SYMBOL(rcu_sched_force_quiescent_state);

void rcu_bh_force_quiescent_state(void)
{
    rcu_force_quiescent_state();
}
EXPORT_SYMBOL(rcu_bh_force_quiescent_state);

// Applies f to every CPU that still owes a quiescent state; reports those
// for which it returns nonzero.
static void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *rdp))
{
    unsigned long flags;
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        cond_resched();
        unsigned long mask = 0;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // If the grace period is over, the leaves not yet visited owe nothing either.
        if (!rcu_gp_in_progress(rsp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        // No CPU of this leaf is awaited any more, so what may still hold the grace period here is
        // a preempted reader; it is left to rcu_initiate_boost.
        if (rnp->qsmask == 0) {
            rcu_initiate_boost(rnp, flags);    // unlocks
            continue;
        }
        // Bit 0 stands for the leaf's first CPU, as in rdp->grpmask: in a leaf that begins at CPU
        // 4, CPU 6 has the mask 4. The hits are gathered so that the leaf is reported once for all
        // of them.
        unsigned long bit = 1;
        for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, bit <<= 1)
            if ((rnp->qsmask & bit) && f(per_cpu_ptr(rsp->rda, cpu)))
                mask |= bit;
        if (mask)
            rcu_report_qs_rnp(mask, rsp, rnp, flags);   // unlocks
        else
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    rnp = rcu_get_root(rsp);
    if (rnp->qsmask == 0) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        rcu_initiate_boost(rnp, flags);
    }
}

static void rcu_gp_fqs(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    rsp->n_force_qs++;
    // The first round of a grace period applies dyntick_save_progress_counter and later rounds
    // rcu_implicit_dynticks_qs. rcu_gp_kthread sets the state back before each new grace period.
    if (rsp->fqs_state == RCU_SAVE_DYNTICK) {
        force_qs_rnp(rsp, dyntick_save_progress_counter);
        rsp->fqs_state = RCU_FORCE_QS;
    } else {
        force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
    }
    // The request is cleared only after the scan and under the root's lock, where
    // force_quiescent_state also changes the flags, so neither update can overwrite the other.
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_lock_irq(&rnp->lock);
        rsp->gp_flags &= ~RCU_GP_FLAG_FQS;
        raw_spin_unlock_irq(&rnp->lock);
    }
}

// ---- The grace-period thread ----

static void record_gp_stall_check_time(struct rcu_state *rsp)
{
    unsigned long j = jiffies;
    unsigned long j1 = rcu_jiffies_till_stall_check();
    rsp->gp_start = j;
    smp_wmb();
    // The second mark lies halfway to the first: with j1 at 2000, jiffies_resched is 1000 jiffies
    // after the start and jiffies_stall 2000.
    rsp->jiffies_stall = j + j1;
    rsp->jiffies_resched = j + j1 / 2;
}

static bool rcu_gp_init(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    raw_spin_lock_irq(&rnp->lock);
    if (!READ_ONCE(rsp->gp_flags)) {
        // The request was withdrawn.
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    WRITE_ONCE(rsp->gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    record_gp_stall_check_time(rsp);
    // The stall times must be visible before the new gpnum. Otherwise a CPU could see the new
    // grace period and judge it by the old deadline.
    smp_wmb();
    // From here on the grace period counts as running although the nodes still show the old
    // number. This lag is why rcu_cbs_completed trusts only the root when it looks idle.
    WRITE_ONCE(rsp->gpnum, rsp->gpnum + 1);
    raw_spin_unlock_irq(&rnp->lock);

    // Hotplug cannot change qsmaskinit while the tree is set up.
    mutex_lock(&rsp->onoff_mutex);
    // Root first: a leaf can take reports as soon as its mask is set, and by then its parent's
    // mask must hold the bit that the report will clear.
    rcu_for_each_node_breadth_first(rsp, rnp) {
        raw_spin_lock_irq(&rnp->lock);
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        WARN_ON_ONCE(rnp->gp_tasks);
        // Readers already preempted on this node must be waited for. gp_tasks marks where they
        // begin in the list, and a non-null mark holds the grace period even when the mask is
        // empty.
        if (!list_empty(&rnp->blkd_tasks))
            rnp->gp_tasks = rnp->blkd_tasks.next;
        WARN_ON_ONCE(rnp->qsmask);
        rnp->qsmask = rnp->qsmaskinit;
        WRITE_ONCE(rnp->gpnum, rsp->gpnum);
        WARN_ON_ONCE(rnp->completed != rsp->completed);
        WRITE_ONCE(rnp->completed, rsp->completed);
        // This CPU's leaf lock is held right now, so the thread's own CPU learns of the grace
        // period at once instead of at its next tick.
        if (rnp == rdp->mynode)
            __note_gp_changes(rsp, rnp, rdp);
        rnp->boost_time = jiffies + RCU_BOOST_DELAY_JIFFIES;
        raw_spin_unlock_irq(&rnp->lock);
        cond_resched();
    }
    mutex_unlock(&rsp->onoff_mutex);
    return true;
}

static void rcu_gp_cleanup(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    bool needmore = false;

    raw_spin_lock_irq(&rnp->lock);
    unsigned long gp_duration = jiffies - rsp->gp_start;
    if (gp_duration > rsp->gp_max)
        rsp->gp_max = gp_duration;
    raw_spin_unlock_irq(&rnp->lock);

    // Nodes first, the flavour last: a CPU that sees the flavour's
    // `completed` move finds its leaf's already moved.
    rcu_for_each_node_breadth_first(rsp, rnp) {
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rnp->completed, rsp->gpnum);
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        if (rnp == rdp->mynode)
            __note_gp_changes(rsp, rnp, rdp);
        // If completed has just become 8, slot 0 held the requests for 8 and is emptied, while
        // slot 1 holds those for 9 and calls for another grace period.
        rnp->need_future_gp[rnp->completed & 1] = 0;
        // A request recorded while this grace period ran.
        if (rnp->need_future_gp[(rnp->completed + 1) & 1])
            needmore = true;
        raw_spin_unlock_irq(&rnp->lock);
        cond_resched();
    }

    rnp = rcu_get_root(rsp);
    raw_spin_lock_irq(&rnp->lock);
    rsp->fqs_state = RCU_GP_IDLE;
    WRITE_ONCE(rsp->completed, rsp->gpnum);
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    rcu_advance_cbs(rsp, rnp, rdp);
    // Storing the flag is enough, because this thread tests it before it next sleeps.
    if (needmore || cpu_needs_another_gp(rsp, rdp))
        WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    raw_spin_unlock_irq(&rnp->lock);
}

static unsigned long rcu_fqs_delay(unsigned long *param, unsigned long lo)
{
    unsigned long j = READ_ONCE(*param);
    if (j > RCU_JIFFIES_TILL_FORCE_QS_MAX)
        j = RCU_JIFFIES_TILL_FORCE_QS_MAX;
    else if (j < lo)
        j = lo;
    // Writes the clamped value back, so that a reader of the parameter sees the delay really in
    // use.
    if (j != *param)
        WRITE_ONCE(*param, j);
    return j;
}

static int rcu_gp_kthread(void *arg)
{
    struct rcu_state *rsp = (struct rcu_state *)arg;
    struct rcu_node *rnp = rcu_get_root(rsp);
    // Looks at the root alone: reports climb only from nodes that are fully quiet, so an empty
    // root mask covers the whole tree. Readers queued on the root itself are tested separately.
    auto gp_done = [rnp] {
        return !READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp);
    };

    for (;;) {
        for (;;) {
            rcu_tree::gp_wait(rsp, [rsp] { return READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT; },
                        MAX_SCHEDULE_TIMEOUT);
            if (rcu_gp_init(rsp))
                break;
            cond_resched();
        }

        rsp->fqs_state = RCU_SAVE_DYNTICK;
        unsigned long j = rcu_fqs_delay(&jiffies_till_first_fqs, 0);
        long ret = 0;
        for (;;) {
            // 0 means the full delay has passed, or the first round, and sets a new deadline.
            // After an early wake the old deadline stands, so frequent wakes cannot keep putting
            // the next scan off.
            if (!ret)
                rsp->jiffies_force_qs = jiffies + j;
            ret = rcu_tree::gp_wait(rsp, [rsp, gp_done] {
                return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || gp_done();
            }, (long)j);
            // Tested before forcing, so that a grace period that has just ended costs no further
            // scan of the CPUs.
            if (gp_done())
                break;
            if (rcu_ulong_ge(jiffies, rsp->jiffies_force_qs) ||
                (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS)) {
                rcu_gp_fqs(rsp);
                cond_resched();
            } else {
                cond_resched();
            }
            // The lower bound is 1 here: with a delay of 0 the wait would return at once each time
            // and the thread would spin until the last reader left.
            j = rcu_fqs_delay(&jiffies_till_next_fqs, 1);
        }
        rcu_gp_cleanup(rsp);
    }
    return 0;
}

// ---- Barriers and blocking waits ----

static void rcu_barrier_callback(struct callback_head *rhp)
{
    struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
    struct rcu_state *rsp = rdp->rsp;
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
}

static void rcu_barrier_func(void *type)
{
    struct rcu_state *rsp = (struct rcu_state *)type;
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    // Counted before the callback is queued, so that it cannot run and lower the count first. The
    // head is queued behind this CPU's earlier callbacks and therefore runs after them. There is
    // one per CPU and flavour, reused only under barrier_mutex.
    atomic_inc(&rsp->barrier_cpu_count);
    rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

void _rcu_barrier(struct rcu_state *rsp)
{
    unsigned long snap = READ_ONCE(rsp->n_barrier_done);
    mutex_lock(&rsp->barrier_mutex);
    smp_mb();
    // A barrier that began after this call and finished covers it.
    if (rcu_ulong_ge(rsp->n_barrier_done, ((snap + 1) & ~0x1UL) + 2)) {
        smp_mb();
        mutex_unlock(&rsp->barrier_mutex);
        return;
    }
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 1);
    smp_mb();
    reinit_completion(&rsp->barrier_completion);
    // The extra 1 belongs to this function. Without it, the first CPU's callback could bring the
    // count to 0 and complete the barrier while other CPUs are still being asked.
    atomic_set(&rsp->barrier_cpu_count, 1);
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
        if (READ_ONCE(rdp->qlen))
            smp_call_function_single(cpu, rcu_barrier_func, rsp, 1);
    }
    put_online_cpus();
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
    smp_mb();
    // The counter turns even before the wait, yet no other caller can skip on the strength of it
    // too early: the comparison is made under barrier_mutex, which is held until the wait is over.
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 0);
    smp_mb();
    wait_for_completion(&rsp->barrier_completion);
    mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier(void)
{
    _rcu_barrier(&rcu_preempt_state);
}
EXPORT_SYMBOL(rcu_barrier);

void rcu_barrier_sched(void)
{
    _rcu_barrier(&rcu_sched_state);
}
EXPORT_SYMBOL(rcu_barrier_sched);

void rcu_barrier_bh(void)
{
    rcu_barrier();
}
EXPORT_SYMBOL(rcu_barrier_bh);

void synchronize_rcu(void)
{
    // This early in boot, before the first context switch, no other task can be inside a reader,
    // so there is nothing to wait for.
    if (!rcu_scheduler_active)
        return;
    if (rcu_expedited)
        synchronize_rcu_expedited();
    else
        wait_rcu_gp(call_rcu);
}
EXPORT_SYMBOL(synchronize_rcu);

void synchronize_rcu_bh(void)
{
    synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_rcu_bh);

// With one CPU online a caller that may sleep cannot overlap a reader that
// runs with preemption disabled.
static bool rcu_blocking_is_gp(void)
{
    preempt_disable();
    bool ret = num_online_cpus() <= 1;
    preempt_enable();
    return ret;
}

void synchronize_sched(void)
{
    if (rcu_blocking_is_gp())
        return;
    if (rcu_expedited)
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}
EXPORT_SYMBOL(synchronize_sched);

// ---- Queries and hooks ----

int rcu_needs_cpu(int cpu, unsigned long *delta_jiffies)
{
    *delta_jiffies = ULONG_MAX;
    // Any queued callback, finished or waiting, makes the answer 1. The delay is left at ULONG_MAX
    // in both cases.
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        if (per_cpu_ptr(rsp->rda, cpu)->nxtlist)
            return 1;
    return 0;
}

long rcu_batches_completed_preempt(void)
{
    // This is the number of the last finished grace period, counted from RCU_GP_START_VALUE and
    // not from 0, so callers should compare two readings.
    return (long)READ_ONCE(rcu_preempt_state.completed);
}
EXPORT_SYMBOL(rcu_batches_completed_preempt);

long rcu_batches_completed(void)
{
    return rcu_batches_completed_preempt();
}
EXPORT_SYMBOL(rcu_batches_completed);

long rcu_batches_completed_sched(void)
{
    return (long)READ_ONCE(rcu_sched_state.completed);
}
EXPORT_SYMBOL(rcu_batches_completed_sched);

long rcu_batches_completed_bh(void)
{
    return rcu_batches_completed_preempt();
}
EXPORT_SYMBOL(rcu_batches_completed_bh);

void rcutorture_record_test_transition(void)
{
    rcutorture_testseq++;
    rcutorture_vernum = 0;
}
EXPORT_SYMBOL(rcutorture_record_test_transition);

void rcutorture_record_progress(void)
{
    rcutorture_vernum++;
}
EXPORT_SYMBOL(rcutorture_record_progress);

void do_trace_rcu_torture_read(void) {}
EXPORT_SYMBOL(do_trace_rcu_torture_read);

void rcu_scheduler_starting(void)
{
    // Has to run with one CPU and before the first context switch, because synchronize_rcu waits
    // for nobody until the flag below is set.
    WARN_ON(num_online_cpus() != 1);
    WARN_ON(nr_context_switches() > 0);
    rcu_scheduler_active = 1;
}

// ---- Start-up ----

static int __init rcu_spawn_gp_kthread(void)
{
    rcu_scheduler_fully_active = 1;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct task_struct *t = kthread_run(rcu_gp_kthread, rsp, "%s", rsp->name);
        BUG_ON(IS_ERR(t));
        struct rcu_node *rnp = rcu_get_root(rsp);
        unsigned long flags;
        // rcu_start_gp_advanced reads gp_kthread under the root's lock, so it is stored under the
        // same lock. The thread may already be running by then, but it just waits for a request.
        raw_spin_lock_irqsave(&rnp->lock, flags);
        rsp->gp_kthread = t;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

static int __init rcu_spawn_core_kthreads(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(rcu_cpu_has_work, cpu) = 0;
    BUG_ON(smpboot_register_percpu_thread(&rcu_cpu_thread_spec));
    return 0;
}
early_initcall(rcu_spawn_core_kthreads);

}  // extern "C"

namespace rcu_geometry {

// Pure arithmetic on its arguments. With leaf 16 and 40 CPUs one level is too small, so there are
// two: 1 root, 3 leaves and 40 CPUs. The sum is 44, and without the CPUs that leaves 4 nodes. The
// outputs lvls and nodes are written only on success.
bool compute(int leaf, int ncpus, int *lvls, int *nodes, int counts[MAX_RCU_LVLS + 1])
{
    if (leaf < RCU_FANOUT_LEAF || leaf > RCU_FANOUT)
        return false;
    int cap[MAX_RCU_LVLS + 1];
    cap[0] = 1;
    // cap[i] is the number of CPUs that a tree of i levels can cover; the loop below picks the
    // smallest i that is enough.
    cap[1] = leaf;
    for (int i = 2; i <= MAX_RCU_LVLS; i++)
        cap[i] = cap[i - 1] * RCU_FANOUT;
    if (ncpus > cap[MAX_RCU_LVLS])
        return false;
    int i = 1;
    while (i < MAX_RCU_LVLS && ncpus > cap[i])
        i++;
    int sum = 0;
    for (int j = 0; j <= MAX_RCU_LVLS; j++) {
        // A node at level j covers cap[i - j] CPUs. For j equal to i that is a single CPU, which
        // puts ncpus itself in the entry after the leaves.
        counts[j] = j <= i ? DIV_ROUND_UP(ncpus, cap[i - j]) : 0;
        sum += counts[j];
    }
    *lvls = i;
    *nodes = sum - ncpus;
    return true;
}

}  // namespace rcu_geometry

extern "C" {

static void __init rcu_init_geometry(void)
{
    // One jiffy plus one for each full 256 CPUs: 8 CPUs give 1, 512 give 3.
    unsigned long d = 1 + (unsigned long)nr_cpu_ids / 256;
    if (jiffies_till_first_fqs == ULONG_MAX)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ULONG_MAX)
        jiffies_till_next_fqs = d;
    if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
        return;
    pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n",
            rcu_fanout_leaf, nr_cpu_ids);
    int lvls, nodes, counts[MAX_RCU_LVLS + 1];
    // An unusable leaf size leaves the built-in geometry in place, so boot goes on after the
    // warning.
    if (!rcu_geometry::compute(rcu_fanout_leaf, nr_cpu_ids, &lvls, &nodes, counts)) {
        WARN_ON_ONCE(1);
        return;
    }
    rcu_num_lvls = lvls;
    rcu_num_nodes = nodes;
    for (int j = 0; j <= MAX_RCU_LVLS; j++)
        num_rcu_lvl[j] = counts[j];
}

static void __init rcu_boot_init_percpu_data(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Needs mynode, which rcu_init_one sets just before the call. In a leaf that begins at CPU 4,
    // CPU 6 gets the mask 4.
    rdp->grpmask = 1UL << (cpu - rdp->mynode->grplo);
    init_callback_list(rdp);
    rdp->qlen_lazy = 0;
    WRITE_ONCE(rdp->qlen, 0);
    rdp->dynticks = &per_cpu(rcu_dynticks, cpu);
    WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
    WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
    rdp->cpu = cpu;
    rdp->rsp = rsp;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

static void __init rcu_init_one(struct rcu_state *rsp)
{
    if (rcu_num_lvls > RCU_NUM_LVLS)
        panic("rcu_init_one: rcu_num_lvls overflow");

    for (int i = 0; i < rcu_num_lvls; i++)
        rsp->levelcnt[i] = num_rcu_lvl[i];
    // The levels lie one behind the other in a single array: with one root and two leaves,
    // level[1] starts at node 1.
    for (int i = 1; i < rcu_num_lvls; i++)
        rsp->level[i] = rsp->level[i - 1] + rsp->levelcnt[i - 1];
    int ccur, cprv = nr_cpu_ids;
    // Works upwards, each level dividing what lies below it. With 8 CPUs, two leaves get a spread
    // of 4 and the root gets 2.
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        ccur = rsp->levelcnt[i];
        rsp->levelspread[i] = (u8)DIV_ROUND_UP(cprv, ccur);
        cprv = ccur;
    }

    int cpustride = 1;
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        // The CPUs covered by one node at this level. In the same example leaves cover 4 each, so
        // leaf 1 has CPUs 4 to 7, and the root covers 4 times 2, all 8.
        cpustride *= rsp->levelspread[i];
        struct rcu_node *rnp = rsp->level[i];
        for (int j = 0; j < (int)rsp->levelcnt[i]; j++, rnp++) {
            raw_spin_lock_init(&rnp->lock);
            raw_spin_lock_init(&rnp->fqslock);
            rnp->gpnum = rsp->gpnum;
            rnp->completed = rsp->completed;
            rnp->qsmask = 0;
            rnp->qsmaskinit = 0;
            rnp->grplo = j * cpustride;
            rnp->grphi = (j + 1) * cpustride - 1;
            if (rnp->grphi >= NR_CPUS)
                rnp->grphi = NR_CPUS - 1;
            if (i == 0) {
                rnp->grpnum = 0;
                rnp->grpmask = 0;
                rnp->parent = nullptr;
            } else {
                // The node's position among its siblings, which gives its bit in the parent's
                // mask. Nodes j with the same quotient by the parent's spread share a parent.
                rnp->grpnum = (u8)(j % rsp->levelspread[i - 1]);
                rnp->grpmask = 1UL << rnp->grpnum;
                rnp->parent = rsp->level[i - 1] + j / rsp->levelspread[i - 1];
            }
            rnp->level = (u8)i;
            INIT_LIST_HEAD(&rnp->blkd_tasks);
        }
    }

    init_swait_head(&rsp->gp_wq);
    init_irq_work(&rsp->wakeup_work, rsp_wakeup);
    rsp->wakeup_work.flags = IRQ_WORK_HARD_IRQ;
    struct rcu_node *rnp = rsp->level[rcu_num_lvls - 1];
    int cpu;
    for_each_possible_cpu(cpu) {
        // CPUs come in ascending order, so the leaf pointer only ever moves forward.
        while (cpu > rnp->grphi)
            rnp++;
        per_cpu_ptr(rsp->rda, cpu)->mynode = rnp;
        rcu_boot_init_percpu_data(cpu, rsp);
    }
    list_add(&rsp->flavors, &rcu_struct_flavors);
}

static struct notifier_block rcu_cpu_notify_nb = { rcu_cpu_notify, nullptr, 0 };

static struct notifier_block rcu_pm_notify_nb = { rcu_pm_notify, nullptr, 0 };

void __init rcu_init(void)
{
    pr_info("Preemptible hierarchical RCU implementation.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);
    rcu_init_geometry();
    // list_add puts each flavour at the front, so loops over the flavours meet the preemptible one
    // first and the bh one last.
    rcu_init_one(&rcu_bh_state);
    rcu_init_one(&rcu_sched_state);
    rcu_init_one(&rcu_preempt_state);
    check_cpu_stall_init();

    register_cpu_notifier(&rcu_cpu_notify_nb);
    register_pm_notifier(&rcu_pm_notify_nb);
    int cpu;
    // CPUs that came up before the notifier was registered got no notice, so their prepare step is
    // called by hand. The trees must be complete by then.
    for_each_online_cpu(cpu)
        rcu_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)(long)cpu);
}

}  // extern "C"
