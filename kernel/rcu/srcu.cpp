// Sleepable RCU and the grace-period wait every flavour shares.
//
// Readers count themselves per CPU under the index completed & 1. The
// processor of a domain (its work item, or a synchronous caller that took
// over) moves callbacks through check0 -> flip -> check1 -> done, each step
// once the index it waits for has no readers left. Nobody signals the
// processor: it polls a few times 5 us apart, then again every jiffy.
#include <tovra/srcu.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/completion.h>
#include <tovra/workqueue.h>
#include <tovra/bottom_half.h>
#include <tovra/delay.h>
#include <tovra/preempt.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>

namespace {

constexpr unsigned long SRCU_INTERVAL = 1;          // jiffies between passes
constexpr unsigned int SRCU_RETRY_CHECK_DELAY = 5;  // us between reader checks
constexpr int SRCU_CALLBACK_BATCH = 10;             // callbacks per pass
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;

void rcu_batch_init(struct rcu_batch *b)
{
    b->head = nullptr;
    b->tail = &b->head;
}

void rcu_batch_queue(struct rcu_batch *b, struct callback_head *head)
{
    *b->tail = head;
    b->tail = &head->next;
}

// Unlocked looks are allowed: a stale answer only costs a pass.
bool rcu_batch_empty(struct rcu_batch *b)
{
    return READ_ONCE(b->tail) == &b->head;
}

struct callback_head *rcu_batch_dequeue(struct rcu_batch *b)
{
    struct callback_head *head = b->head;
    if (head) {
        b->head = head->next;
        if (b->tail == &head->next)
            rcu_batch_init(b);
    }
    return head;
}

// Appends all of from to to and empties from.
void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
    if (rcu_batch_empty(from))
        return;
    *to->tail = from->head;
    to->tail = from->tail;
    rcu_batch_init(from);
}

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    spin_lock_init(&sp->queue_lock);
    sp->running = false;
    rcu_batch_init(&sp->batch_queue);
    rcu_batch_init(&sp->batch_check0);
    rcu_batch_init(&sp->batch_check1);
    rcu_batch_init(&sp->batch_done);
    INIT_DELAYED_WORK(&sp->work, process_srcu);
    sp->per_cpu_ref = alloc_percpu(struct srcu_struct_array);
    return sp->per_cpu_ref ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(init_srcu_struct);

static unsigned long srcu_readers_active(struct srcu_struct *sp)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[0]);
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[1]);
    }
    return sum;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
    // The work item polls the counters while callbacks wait: let the pass
    // under way end, and keep the memory if callbacks are still queued.
    flush_delayed_work(&sp->work);
    if (WARN_ON(srcu_readers_active(sp)))
        return;
    if (WARN_ON(READ_ONCE(sp->running)))
        return;
    free_percpu(sp->per_cpu_ref);
    sp->per_cpu_ref = nullptr;
}
EXPORT_SYMBOL_GPL(cleanup_srcu_struct);

int __srcu_read_lock(struct srcu_struct *sp)
{
    preempt_disable();
    int idx = READ_ONCE(sp->completed) & 1;
    this_cpu_inc(sp->per_cpu_ref->c[idx]);
    smp_mb();   // c before seq: see srcu_readers_active_idx_check
    this_cpu_inc(sp->per_cpu_ref->seq[idx]);
    preempt_enable();
    return idx;
}
EXPORT_SYMBOL_GPL(__srcu_read_lock);

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    smp_mb();   // the section's accesses before the count drops
    this_cpu_dec(sp->per_cpu_ref->c[idx]);
}
EXPORT_SYMBOL_GPL(__srcu_read_unlock);

static unsigned long srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
    return sum;
}

static unsigned long srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
    return sum;
}

// A reader that entered on a CPU already summed and left on one not yet
// summed makes the c sum read 0 while it was inside all along; it also
// raised a seq count, which the second seq sum sees.
static bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
    unsigned long seq = srcu_readers_seq_idx(sp, idx);
    smp_mb();
    if (srcu_readers_active_idx(sp, idx) != 0)
        return false;
    smp_mb();
    return srcu_readers_seq_idx(sp, idx) == seq;
}

static bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
    for (;;) {
        if (srcu_readers_active_idx_check(sp, idx))
            return true;
        if (--trycount <= 0)
            return false;
        udelay(SRCU_RETRY_CHECK_DELAY);
    }
}

// Only the processor that running designates calls this.
static void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
    int idx = 1 - (READ_ONCE(sp->completed) & 1);

    if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
        return;
    // check1 has seen one index drain already; the unused one is the other.
    if (!try_check_zero(sp, idx, trycount))
        return;
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
    if (rcu_batch_empty(&sp->batch_check0))
        return;
    // New readers take the index that just drained; check0 now waits for
    // the one they leave.
    WRITE_ONCE(sp->completed, sp->completed + 1);
    smp_mb();
    rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
    if (!try_check_zero(sp, idx ^ 1, trycount < 2 ? 2 : trycount))
        return;
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

static void srcu_invoke_callbacks(struct srcu_struct *sp)
{
    for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
        struct callback_head *head = rcu_batch_dequeue(&sp->batch_done);
        if (!head)
            break;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

static void srcu_reschedule(struct srcu_struct *sp)
{
    bool pending = true;
    if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
        rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
        spin_guard g(&sp->queue_lock);
        if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
            rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
            sp->running = false;
            pending = false;
        }
    }
    if (pending)
        queue_delayed_work(system_wq, &sp->work, SRCU_INTERVAL);
}

void process_srcu(struct work_struct *work)
{
    struct srcu_struct *sp = container_of(work, struct srcu_struct, work.work);
    {
        spin_guard g(&sp->queue_lock);
        rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
    }
    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}
EXPORT_SYMBOL_GPL(process_srcu);

void call_srcu(struct srcu_struct *sp, struct callback_head *head,
               void (*func)(struct callback_head *head))
{
    head->next = nullptr;
    head->func = func;
    spin_guard g(&sp->queue_lock);
    rcu_batch_queue(&sp->batch_queue, head);
    if (!sp->running) {
        sp->running = true;
        queue_delayed_work(system_wq, &sp->work, 0);
    }
}
EXPORT_SYMBOL_GPL(call_srcu);

// With nobody processing the domain the caller takes over and, on an idle
// domain, finds both indexes drained at once without sleeping.
static void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
    struct rcu_synchronize rcu;
    struct callback_head *head = &rcu.head;
    bool done = false;

    init_completion(&rcu.completion);
    head->next = nullptr;
    head->func = wakeme_after_rcu;

    spin_lock(&sp->queue_lock);
    if (!sp->running) {
        sp->running = true;
        rcu_batch_queue(&sp->batch_check0, head);
        spin_unlock(&sp->queue_lock);

        srcu_advance_batches(sp, trycount);
        if (!rcu_batch_empty(&sp->batch_done)) {
            // Nothing else can have got here while running was ours.
            BUG_ON(sp->batch_done.head != head);
            rcu_batch_dequeue(&sp->batch_done);
            done = true;
        }
        srcu_reschedule(sp);
    } else {
        rcu_batch_queue(&sp->batch_queue, head);
        spin_unlock(&sp->queue_lock);
    }
    if (!done)
        wait_for_completion(&rcu.completion);
}

void synchronize_srcu(struct srcu_struct *sp)
{
    __synchronize_srcu(sp, READ_ONCE(rcu_expedited) ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                    : SYNCHRONIZE_SRCU_TRYCOUNT);
}
EXPORT_SYMBOL_GPL(synchronize_srcu);

void synchronize_srcu_expedited(struct srcu_struct *sp)
{
    __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}
EXPORT_SYMBOL_GPL(synchronize_srcu_expedited);

// Callbacks run in queue order, so a grace period queued now ends after
// every earlier callback ran.
void srcu_barrier(struct srcu_struct *sp)
{
    synchronize_srcu(sp);
}
EXPORT_SYMBOL_GPL(srcu_barrier);

unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
    return READ_ONCE(sp->completed);
}
EXPORT_SYMBOL_GPL(srcu_batches_completed);

// ---- Waiting for a grace period of any flavour --------------------------

void wakeme_after_rcu(struct callback_head *head)
{
    struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
    complete(&rcu->completion);
}
EXPORT_SYMBOL_GPL(wakeme_after_rcu);

void wait_rcu_gp(call_rcu_func_t crf)
{
    struct rcu_synchronize rcu;
    init_completion(&rcu.completion);
    crf(&rcu.head, wakeme_after_rcu);
    wait_for_completion(&rcu.completion);
}
EXPORT_SYMBOL_GPL(wait_rcu_gp);

} // extern "C"
