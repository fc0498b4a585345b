// Work queues: worker pools and their threads, concurrency management,
// queueing, flushing, cancelling, delayed work, unbound pools and the
// CPU-hotplug side of the pools.
//
// Pool locks sleep, so queueing is for task context (hard-interrupt callers
// go through interrupt work). The idle list has a raw lock of its own
// because the scheduler hook reads it without the pool lock. A holder of a
// pool lock may be preempted for a whole grace period, so whoever drops an
// unbound pwq's last reference under that lock unlocks through the pool it
// read beforehand, never through the pwq.
#include "workqueue_internal.h"
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/idr.h>
#include <tovra/jhash.h>
#include <tovra/hash.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/completion.h>
#include <tovra/mutex.h>
#include <tovra/locallock.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/moduleparam.h>
#include <tovra/hrtimer.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/device.h>
#include <tovra/kstrtox.h>
#include <tovra/bitmap.h>
#include <x86/nofault.h>
#include <trace/events/workqueue.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."

namespace {

// Pool flags.
constexpr unsigned int POOL_MANAGE_WORKERS = 1 << 0;   // the idle timer asks for management
constexpr unsigned int POOL_DISASSOCIATED = 1 << 2;    // CPU offline or unbound pool
constexpr unsigned int POOL_FREEZING = 1 << 3;

// Worker flags; a worker with any of WORKER_NOT_RUNNING does not count in
// nr_running.
constexpr unsigned int WORKER_STARTED = 1 << 0;
constexpr unsigned int WORKER_DIE = 1 << 1;
constexpr unsigned int WORKER_IDLE = 1 << 2;
constexpr unsigned int WORKER_PREP = 1 << 3;
constexpr unsigned int WORKER_CPU_INTENSIVE = 1 << 6;
constexpr unsigned int WORKER_UNBOUND = 1 << 7;
constexpr unsigned int WORKER_REBOUND = 1 << 8;
constexpr unsigned int WORKER_NOT_RUNNING =
    WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 456);

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WQ_NAME_LEN = 24;
static_assert(IDLE_WORKER_TIMEOUT == 75000 && MAYDAY_INITIAL_TIMEOUT == 2 && MAYDAY_INTERVAL == 25);

} // namespace

namespace workqueue_detail {
pause_point_of<struct pool_workqueue *> last_put_pause;
pause_point_of<struct workqueue_struct *> sysfs_attrs_copied_pause;
pause_point_of<struct work_struct *> cancel_flushed_pause;
}

// One per CPU and priority, and one per distinct unbound attribute set.
struct worker_pool {
    spinlock_t lock;                // guards the lists, counters and queued items' data words
    int cpu;                        // -1 for unbound pools
    int node;
    int id;                         // in worker_pool_idr, -1 until assigned
    unsigned int flags;             // POOL_*
    struct list_head worklist;      // items ready to run
    int nr_workers;
    int nr_idle;
    struct list_head idle_list;     // last-in first-out
    struct timer_list idle_timer;   // deferrable: reaps surplus idle workers
    struct timer_list mayday_timer; // calls the rescuers while no worker can be made
    struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
    struct mutex manager_arb;       // held by the pool's manager
    struct mutex manager_mutex;     // excludes worker creation/destruction and (un)binding
    struct idr worker_idr;          // workers by ID
    struct workqueue_attrs *attrs;
    struct hlist_node hash_node;    // in unbound_pool_hash
    int refcnt;                     // unbound pwqs using it; under wq_pool_mutex
    atomic_t nr_running;            // running workers that count for concurrency
    struct rcu_head rcu;
    // Guards idle_list against the scheduler hook, which reads its head
    // without the (sleeping) pool lock, from any CPU.
    raw_spinlock_t idle_lock;
};

// The link between a work queue and a pool. Aligned so that the data word
// of a queued item can hold its address and eight flag bits.
struct alignas(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    int work_color;                 // colour of newly queued items
    int flush_color;                // colour being flushed, -1 when none
    int refcnt;                     // under the pool lock
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;                  // on the worklist or running
    int max_active;                 // 0 while frozen
    struct list_head delayed_works; // held back by max_active
    struct list_head pwqs_node;     // in wq->pwqs; changed under wq->mutex, read under RCU
    struct list_head mayday_node;   // in wq->maydays, under wq_mayday_lock
    struct work_struct unbound_release_work;
    struct rcu_head rcu;
};

// A flushing task's place in the colour sequence; on its stack.
struct wq_flusher {
    struct list_head list;
    int flush_color;
    struct completion done;
};

struct wq_device;

struct workqueue_struct {
    struct list_head pwqs;          // under mutex, read under RCU
    struct list_head list;          // in workqueues
    struct mutex mutex;             // pwqs, colours, flushers, saved_max_active, unbound attrs
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    struct wq_flusher *first_flusher;
    struct list_head flusher_queue;
    struct list_head flusher_overflow;
    struct list_head maydays;       // under wq_mayday_lock
    struct worker *rescuer;
    int nr_drainers;
    int saved_max_active;
    struct workqueue_attrs *unbound_attrs;
    struct pool_workqueue *dfl_pwq;
    struct wq_device *wq_dev;
    char name[WQ_NAME_LEN];
    unsigned int flags;
    struct pool_workqueue *cpu_pwqs;    // per-CPU, bound queues
    struct pool_workqueue *numa_pwq_tbl[1];   // one memory node; read under RCU
};

// Barrier item that flush_work puts right behind the item it waits for.
struct wq_barrier {
    struct work_struct work;
    struct completion done;
};

struct work_for_cpu {
    struct work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

extern "C" {

DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
DEFINE_IDR(worker_pool_idr);
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
struct kmem_cache *pwq_cache;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
bool workqueue_freezing;
// Everything that grabs, queues or releases an item's PENDING bit runs
// inside it, in place of disabling interrupts.
DEFINE_LOCAL_IRQ_LOCK(pendingb_lock);

bool wq_power_efficient;
bool wq_disable_numa;

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
EXPORT_SYMBOL(system_wq);
EXPORT_SYMBOL(system_highpri_wq);
EXPORT_SYMBOL(system_long_wq);
EXPORT_SYMBOL(system_unbound_wq);
EXPORT_SYMBOL(system_freezable_wq);
EXPORT_SYMBOL(system_power_efficient_wq);
EXPORT_SYMBOL(system_freezable_power_efficient_wq);

} // extern "C"

module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

#define for_each_cpu_worker_pool(pool, cpu)                                 \
    for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                       \
         (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

// Every pwq of wq; under wq->mutex or RCU.
#define for_each_pwq(pwq, wq) list_for_each_entry(pwq, &(wq)->pwqs, pwqs_node)

extern "C" {

// ---- The data word ----------------------------------------------------------------------

static inline unsigned long work_static(struct work_struct *) { return WORK_STRUCT_STATIC; }

static inline int get_work_color(struct work_struct *work)
{
    return (int)((*work_data_bits(work) >> WORK_STRUCT_COLOR_SHIFT) &
                 ((1UL << WORK_STRUCT_COLOR_BITS) - 1));
}

static inline unsigned long work_color_to_flags(int color)
{
    return (unsigned long)color << WORK_STRUCT_COLOR_SHIFT;
}

// The caller owns PENDING.
static inline void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, data | flags | work_static(work));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq,
                         unsigned long extra_flags)
{
    set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
    // The item's earlier stores are seen before it may be queued again.
    smp_wmb();
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
    smp_mb();
}

static void clear_work_data(struct work_struct *work)
{
    smp_wmb();
    set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
    unsigned long data = (unsigned long)atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
    return nullptr;
}

// Under RCU or a pool lock; the pool stays valid while either is held.
static struct worker_pool *get_work_pool(struct work_struct *work)
{
    unsigned long data = (unsigned long)atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
    unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return (struct worker_pool *)idr_find(&worker_pool_idr, (int)pool_id);
}

static int get_work_pool_id(struct work_struct *work)
{
    unsigned long data = (unsigned long)atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
    return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

static void mark_work_canceling(struct work_struct *work)
{
    unsigned long pool_id = (unsigned long)get_work_pool_id(work);
    set_work_data(work, (pool_id << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_CANCELING,
                  WORK_STRUCT_PENDING);
}

static bool work_is_canceling(struct work_struct *work)
{
    unsigned long data = (unsigned long)atomic_long_read(&work->data);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// ---- Concurrency management -------------------------------------------------------------

static bool __need_more_worker(struct worker_pool *pool)
{
    return !atomic_read(&pool->nr_running);
}

// Work waits and nobody runs: wake a worker.
static bool need_more_worker(struct worker_pool *pool)
{
    return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(struct worker_pool *pool)
{
    return pool->nr_idle;
}

static bool keep_working(struct worker_pool *pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
    return need_more_worker(pool) && !may_start_working(pool);
}

static bool need_to_manage_workers(struct worker_pool *pool)
{
    return need_to_create_worker(pool) || (pool->flags & POOL_MANAGE_WORKERS);
}

static bool too_many_workers(struct worker_pool *pool)
{
    // The manager counts as idle.
    bool managing = mutex_is_locked(&pool->manager_arb);
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    if (list_empty(&pool->idle_list))
        return false;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

static struct worker *first_idle_worker(struct worker_pool *pool)
{
    if (unlikely(list_empty(&pool->idle_list)))
        return nullptr;
    return list_first_entry(&pool->idle_list, struct worker, entry);
}

// Wakes the most recently idle worker, if any. Needs no pool lock.
static void wake_up_worker(struct worker_pool *pool)
{
    raw_spin_guard g(&pool->idle_lock);
    struct worker *worker = first_idle_worker(pool);
    if (likely(worker))
        wake_up_process(worker->task);
}

void wq_worker_running(struct task_struct *task)
{
    struct worker *worker = (struct worker *)kthread_data(task);
    if (!worker->sleeping)
        return;
    if (!(worker->flags & WORKER_NOT_RUNNING))
        atomic_inc(&worker->pool->nr_running);
    worker->sleeping = 0;
}

void wq_worker_sleeping(struct task_struct *task)
{
    struct worker *worker = (struct worker *)kthread_data(task);
    if (worker->flags & WORKER_NOT_RUNNING)
        return;
    if (WARN_ON_ONCE(worker->sleeping))
        return;
    worker->sleeping = 1;
    struct worker_pool *pool = worker->pool;
    // Pairs with insert_work: either the queuer sees 0 running or we see its item.
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        wake_up_worker(pool);
}

// Pool lock held; only the worker's own task.
static inline void worker_set_flags(struct worker *worker, unsigned int flags, bool wakeup)
{
    struct worker_pool *pool = worker->pool;
    WARN_ON_ONCE(worker->task != current);
    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) {
        if (wakeup) {
            if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
                wake_up_worker(pool);
        } else {
            atomic_dec(&pool->nr_running);
        }
    }
    worker->flags |= flags;
}

// Pool lock held; only the worker's own task.
static inline void worker_clr_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;
    unsigned int oflags = worker->flags;
    WARN_ON_ONCE(worker->task != current);
    worker->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(worker->flags & WORKER_NOT_RUNNING))
            atomic_inc(&pool->nr_running);
}

// ---- Busy workers and item chains -------------------------------------------------------

static struct hlist_head *busy_bucket(struct worker_pool *pool, struct work_struct *work)
{
    return &pool->busy_hash[hash_32((u32)(unsigned long)work, BUSY_WORKER_HASH_ORDER)];
}

// Pool lock held. The same item (address and function) running here.
static struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
    struct worker *worker;
    hlist_for_each_entry(worker, busy_bucket(pool, work), hentry)
        if (worker->current_work == work && worker->current_func == work->func)
            return worker;
    return nullptr;
}

// Moves work and the chain LINKED to it, in order, to the tail of head;
// *nextp gets what followed the chain.
static void move_linked_works(struct work_struct *work, struct list_head *head,
                              struct work_struct **nextp)
{
    struct work_struct *n;
    for (;;) {
        n = list_next_entry(work, entry);
        list_move_tail(&work->entry, head);
        if (!(*work_data_bits(work) & WORK_STRUCT_LINKED))
            break;
        work = n;
    }
    if (nextp)
        *nextp = n;
}

// ---- pwq references and activation ------------------------------------------------------

// Both inline: every queued item takes a reference and its end drops it.
static __always_inline void get_pwq(struct pool_workqueue *pwq)
{
    lockdep_assert_held(&pwq->pool->lock);
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);

static void pwq_last_put(struct pool_workqueue *pwq)
{
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    workqueue_detail::last_put_pause.reached(pwq);
    // The release takes wq->mutex, which may not nest here. Queued without
    // pendingb_lock, which comes before pool locks: a task holding it on
    // this CPU may be waiting for this pool's lock. Nobody else queues or
    // grabs this item.
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&pwq->unbound_release_work)))
        __queue_work(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

static __always_inline void put_pwq(struct pool_workqueue *pwq)
{
    lockdep_assert_held(&pwq->pool->lock);
    if (likely(--pwq->refcnt))
        return;
    pwq_last_put(pwq);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
{
    if (!pwq)
        return;
    // The last reference gone, the release may free pwq before this
    // returns: the pool lock is a sleeping one, and its holder can be
    // preempted for a whole grace period. The pool outlives the pwq (its
    // release takes this lock), so it is the one read afterwards.
    struct worker_pool *pool = pwq->pool;
    unsigned long flags;
    local_lock_irqsave(pendingb_lock, flags);
    spin_lock(&pool->lock);
    put_pwq(pwq);
    spin_unlock(&pool->lock);
    local_unlock_irqrestore(pendingb_lock, flags);
}

static void pwq_activate_delayed_work(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    trace_workqueue_activate_work(work);
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    __clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
    pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
    struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);
    pwq_activate_delayed_work(work);
}

// Pool lock held. One item of colour finished (or was taken back).
static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
    if (color != WORK_NO_COLOR) {
        pwq->nr_in_flight[color]--;
        pwq->nr_active--;
        if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
            pwq->flush_color = -1;
            if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
                complete(&pwq->wq->first_flusher->done);
        }
    }
    put_pwq(pwq);
}

// ---- Grabbing PENDING -------------------------------------------------------------------

// 1: the item was pending and is now owned; 0: it was idle and is now
// owned (both with pendingb_lock held, released by the caller through
// *flags); -EAGAIN: retry; -ENOENT: a cancel is in progress.
static int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
    local_lock_irqsave(pendingb_lock, *flags);
    if (is_dwork) {
        struct delayed_work *dwork = to_delayed_work(work);
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
        return 0;

    rcu_read_lock();
    if (struct worker_pool *pool = get_work_pool(work)) {
        spin_lock(&pool->lock);
        struct pool_workqueue *pwq = get_work_pwq(work);
        // Queued here: the queued form cannot change under this pool lock.
        if (pwq && pwq->pool == pool) {
            if (*work_data_bits(work) & WORK_STRUCT_DELAYED)
                pwq_activate_delayed_work(work);
            list_del_init(&work->entry);
            pwq_dec_nr_in_flight(pwq, get_work_color(work));
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            rcu_read_unlock();
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    rcu_read_unlock();
    local_unlock_irqrestore(pendingb_lock, *flags);
    if (work_is_canceling(work))
        return -ENOENT;
    cpu_chill();
    return -EAGAIN;
}

// ---- Queueing ---------------------------------------------------------------------------

// Pool lock held.
static void insert_work(struct pool_workqueue *pwq, struct work_struct *work,
                        struct list_head *head, unsigned long extra_flags)
{
    struct worker_pool *pool = pwq->pool;
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
    // Pairs with wq_worker_sleeping.
    smp_mb();
    if (__need_more_worker(pool))
        wake_up_worker(pool);
}

// Whether the current task runs an item of wq (chain queueing while draining).
static bool is_chained_work(struct workqueue_struct *wq)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int)
{
    return rcu_dereference(wq->numa_pwq_tbl[0]);
}

struct workqueue_struct *trace_pwq_workqueue(struct pool_workqueue *pwq)
{
    return pwq->wq;
}

unsigned int trace_pwq_cpu(struct pool_workqueue *pwq)
{
    return (unsigned int)pwq->pool->cpu;
}

// The caller owns PENDING and holds pendingb_lock (or runs in the timer
// softirq, or queues the release of a pwq nobody else can reach).
static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    int req_cpu = cpu;
    if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
        return;

    rcu_read_lock();
    struct pool_workqueue *pwq;
retry:
    if (req_cpu == WORK_CPU_UNBOUND)
        cpu = raw_smp_processor_id();
    if (!(wq->flags & WQ_UNBOUND))
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
        pwq = unbound_pwq_by_node(wq, 0);

    // Non-reentrancy: still running on its last pool for this queue? Queue it there.
    {
        struct worker_pool *last_pool = get_work_pool(work);
        if (last_pool && last_pool != pwq->pool) {
            spin_lock(&last_pool->lock);
            struct worker *worker = find_worker_executing_work(last_pool, work);
            if (worker && worker->current_pwq->wq == wq) {
                pwq = worker->current_pwq;
            } else {
                spin_unlock(&last_pool->lock);
                spin_lock(&pwq->pool->lock);
            }
        } else {
            spin_lock(&pwq->pool->lock);
        }
    }

    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            // Being released after an attribute change: the table has its successor.
            spin_unlock(&pwq->pool->lock);
            cpu_relax();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }

    if (WARN_ON(!list_empty(&work->entry))) {
        spin_unlock(&pwq->pool->lock);
        rcu_read_unlock();
        return;
    }

    trace_workqueue_queue_work((unsigned int)req_cpu, pwq, work);
    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long work_flags = work_color_to_flags(pwq->work_color);
    struct list_head *worklist;
    if (likely(pwq->nr_active < pwq->max_active)) {
        trace_workqueue_activate_work(work);
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
    } else {
        work_flags |= WORK_STRUCT_DELAYED;
        worklist = &pwq->delayed_works;
    }
    insert_work(pwq, work, worklist, work_flags);
    spin_unlock(&pwq->pool->lock);
    rcu_read_unlock();
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;
    local_lock_irqsave(pendingb_lock, flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_unlock_irqrestore(pendingb_lock, flags);
    return ret;
}
EXPORT_SYMBOL(queue_work_on);

void delayed_work_timer_fn(unsigned long data)
{
    struct delayed_work *dwork = (struct delayed_work *)data;
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}
EXPORT_SYMBOL(delayed_work_timer_fn);

// The caller owns PENDING inside pendingb_lock.
static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                                 unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct work_struct *work = &dwork->work;

    WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    // No wait for the next tick when there is nothing to wait for.
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    timer_stats_timer_set_start_info(&dwork->timer);
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (unlikely(cpu != WORK_CPU_UNBOUND))
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay)
{
    struct work_struct *work = &dwork->work;
    bool ret = false;
    unsigned long flags;
    local_lock_irqsave(pendingb_lock, flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_unlock_irqrestore(pendingb_lock, flags);
    return ret;
}
EXPORT_SYMBOL(queue_delayed_work_on);

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_unlock_irqrestore(pendingb_lock, flags);
    }
    // -ENOENT (being cancelled) counts as pending.
    return ret;
}
EXPORT_SYMBOL_GPL(mod_delayed_work_on);

// ---- Workers: idle and busy -------------------------------------------------------------

// Pool lock held.
static void worker_enter_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
        return;
    worker->flags |= WORKER_IDLE;
    pool->nr_idle++;
    worker->last_active = jiffies;
    {
        raw_spin_guard g(&pool->idle_lock);
        list_add(&worker->entry, &pool->idle_list);
    }
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    // Nothing may run on an associated pool whose workers are all idle.
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

// Pool lock held.
static void worker_leave_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker_clr_flags(worker, WORKER_IDLE);
    pool->nr_idle--;
    raw_spin_guard g(&pool->idle_lock);
    list_del_init(&worker->entry);
}

static struct worker *alloc_worker(void)
{
    auto *worker = (struct worker *)kzalloc(sizeof(struct worker), GFP_KERNEL);
    if (worker) {
        INIT_LIST_HEAD(&worker->entry);
        INIT_LIST_HEAD(&worker->scheduled);
        worker->flags = WORKER_PREP;
    }
    return worker;
}

static int worker_thread(void *__worker);
static int rescuer_thread(void *__rescuer);
static void workqueue_sysfs_unregister(struct workqueue_struct *wq);

// manager_mutex held. The new worker is not started.
static struct worker *create_worker(struct worker_pool *pool)
{
    struct worker *worker = nullptr;
    int id;
    char id_buf[16];

    lockdep_assert_held(&pool->manager_mutex);

    idr_preload(GFP_KERNEL);
    spin_lock_irq(&pool->lock);
    id = idr_alloc(&pool->worker_idr, nullptr, 0, 0, GFP_NOWAIT);
    spin_unlock_irq(&pool->lock);
    idr_preload_end();
    if (id < 0)
        return nullptr;

    worker = alloc_worker();
    if (!worker)
        goto fail;
    worker->pool = pool;
    worker->id = id;

    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id,
                 pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

    worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(worker->task))
        goto fail;

    set_user_nice(worker->task, pool->attrs->nice);
    worker->task->flags |= PF_NO_SETAFFINITY;
    // Fails while no CPU of the mask is online; applied again when one comes.
    (void)set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask);
    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;

    spin_lock_irq(&pool->lock);
    idr_replace(&pool->worker_idr, worker, worker->id);
    spin_unlock_irq(&pool->lock);
    return worker;

fail:
    spin_lock_irq(&pool->lock);
    idr_remove(&pool->worker_idr, id);
    spin_unlock_irq(&pool->lock);
    kfree(worker);
    return nullptr;
}

// Pool lock held.
static void start_worker(struct worker *worker)
{
    worker->flags |= WORKER_STARTED;
    worker->pool->nr_workers++;
    worker_enter_idle(worker);
    wake_up_process(worker->task);
}

static int create_and_start_worker(struct worker_pool *pool)
{
    mutex_guard m(&pool->manager_mutex);
    struct worker *worker = create_worker(pool);
    if (!worker)
        return -ENOMEM;
    spin_lock_irq(&pool->lock);
    start_worker(worker);
    spin_unlock_irq(&pool->lock);
    return 0;
}

// manager_mutex and the pool lock held; the pool lock is dropped while the
// thread stops.
static void destroy_worker(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    lockdep_assert_held(&pool->manager_mutex);
    lockdep_assert_held(&pool->lock);

    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)))
        return;
    if (worker->flags & WORKER_STARTED)
        pool->nr_workers--;
    if (worker->flags & WORKER_IDLE)
        pool->nr_idle--;

    struct task_struct *task = worker->task;
    get_task_struct(task);
    {
        raw_spin_guard g(&pool->idle_lock);
        list_del_init(&worker->entry);
    }
    worker->flags |= WORKER_DIE;
    idr_remove(&pool->worker_idr, worker->id);
    spin_unlock_irq(&pool->lock);

    kthread_stop(task);
    put_task_struct(task);
    kfree(worker);

    spin_lock_irq(&pool->lock);
}

// Timer softirq context.
static void idle_worker_timeout(unsigned long __pool)
{
    auto *pool = (struct worker_pool *)__pool;
    spin_lock_irq(&pool->lock);
    if (too_many_workers(pool)) {
        // The longest idle is at the tail.
        struct worker *worker = list_entry(pool->idle_list.prev, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
        } else {
            pool->flags |= POOL_MANAGE_WORKERS;
            wake_up_worker(pool);
        }
    }
    spin_unlock_irq(&pool->lock);
}

// wq_mayday_lock held; the item's pwq asks its queue's rescuer for help.
static void send_mayday(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct workqueue_struct *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

// Timer softirq context.
static void pool_mayday_timeout(unsigned long __pool)
{
    auto *pool = (struct worker_pool *)__pool;
    spin_lock(&wq_mayday_lock);
    spin_lock(&pool->lock);
    if (need_to_create_worker(pool)) {
        struct work_struct *work;
        list_for_each_entry(work, &pool->worklist, entry)
            send_mayday(work);
    }
    spin_unlock(&pool->lock);
    spin_unlock(&wq_mayday_lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool lock held, dropped and retaken. Returns whether the caller must
// re-check the pool (the lock was dropped).
static bool maybe_create_worker(struct worker_pool *pool)
{
    if (!need_to_create_worker(pool))
        return false;
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
        struct worker *worker = create_worker(pool);
        if (worker) {
            del_timer_sync(&pool->mayday_timer);
            spin_lock_irq(&pool->lock);
            start_worker(worker);
            if (WARN_ON_ONCE(need_to_create_worker(pool)))
                goto restart;
            return true;
        }
        if (!need_to_create_worker(pool))
            break;
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }
    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool))
        goto restart;
    return true;
}

// Pool lock held, dropped and retaken.
static bool maybe_destroy_workers(struct worker_pool *pool)
{
    bool ret = false;
    while (too_many_workers(pool)) {
        struct worker *worker = list_entry(pool->idle_list.prev, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(worker);
        ret = true;
    }
    return ret;
}

// Pool lock held, possibly dropped. True when the pool must be re-checked.
static bool manage_workers(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    bool ret = false;

    if (!mutex_trylock(&pool->manager_arb))
        return ret;
    // Hotplug may hold manager_mutex while it waits for this pool's lock.
    if (unlikely(!mutex_trylock(&pool->manager_mutex))) {
        spin_unlock_irq(&pool->lock);
        mutex_lock(&pool->manager_mutex);
        spin_lock_irq(&pool->lock);
        ret = true;
    }
    pool->flags &= ~POOL_MANAGE_WORKERS;
    ret |= maybe_destroy_workers(pool);
    ret |= maybe_create_worker(pool);
    mutex_unlock(&pool->manager_mutex);
    mutex_unlock(&pool->manager_arb);
    return ret;
}

// ---- Running items ----------------------------------------------------------------------

// Pool lock held; dropped while the function runs.
static void process_one_work(struct worker *worker, struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct worker_pool *pool = worker->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    WARN_ON_ONCE(!(worker->flags & WORKER_UNBOUND) && !(pool->flags & POOL_DISASSOCIATED) &&
                 raw_smp_processor_id() != pool->cpu);

    // Never twice at once in one pool: run it after the current instance.
    if (struct worker *collision = find_worker_executing_work(pool, work)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    hlist_add_head(&worker->hentry, busy_bucket(pool, work));
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    int work_color = get_work_color(work);
    list_del_init(&work->entry);

    if (unlikely(cpu_intensive))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE, true);
    // Unbound pools are not concurrency managed: keep workers coming.
    if ((worker->flags & WORKER_UNBOUND) && need_more_worker(pool))
        wake_up_worker(pool);

    // From here the item may be queued again, even while it runs.
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    int count = preempt_count();
    int migrate = current->migrate_disable;
    trace_workqueue_execute_start(work);
    worker->current_func(work);
    // The item may be freed by now: only its address is recorded.
    trace_workqueue_execute_end(work);

    if (unlikely(in_atomic() || current->migrate_disable != migrate)) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
               "     last function: %pf\n",
               current->comm, preempt_count(), current->pid, worker->current_func);
        dump_stack();
        // The worker goes on: a leaked preemption level would make every
        // later sleep of this thread a scheduling-while-atomic bug.
        preempt_count_set(count);
    }

    cond_resched();
    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->desc_valid = false;
    pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker *worker)
{
    while (!list_empty(&worker->scheduled)) {
        struct work_struct *work =
            list_first_entry(&worker->scheduled, struct work_struct, entry);
        process_one_work(worker, work);
    }
}

static int worker_thread(void *__worker)
{
    auto *worker = (struct worker *)__worker;
    struct worker_pool *pool = worker->pool;

    worker->task->flags |= PF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);
    if (unlikely(worker->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&worker->entry));
        worker->task->flags &= ~PF_WQ_WORKER;
        return 0;
    }
    worker_leave_idle(worker);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    // Nobody could take over if this worker blocks: make one first.
    if (unlikely(!may_start_working(pool)) && manage_workers(worker))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&worker->scheduled));
    // From here this worker counts in nr_running.
    worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

    do {
        struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
        if (likely(!(*work_data_bits(work) & WORK_STRUCT_LINKED))) {
            process_one_work(worker, work);
            if (unlikely(!list_empty(&worker->scheduled)))
                process_scheduled_works(worker);
        } else {
            move_linked_works(work, &worker->scheduled, nullptr);
            process_scheduled_works(worker);
        }
    } while (keep_working(pool));

    worker_set_flags(worker, WORKER_PREP, false);
sleep:
    if (unlikely(need_to_manage_workers(pool)) && manage_workers(worker))
        goto recheck;
    worker_enter_idle(worker);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

// Binds the current task (a rescuer) to pool's CPU unless the pool is
// disassociated; returns with the pool lock held.
static void worker_maybe_bind_and_lock(struct worker_pool *pool)
{
    for (;;) {
        if (!(pool->flags & POOL_DISASSOCIATED))
            (void)set_cpus_allowed_ptr(current, pool->attrs->cpumask);
        spin_lock_irq(&pool->lock);
        if (pool->flags & POOL_DISASSOCIATED)
            return;
        if ((int)task_cpu(current) == pool->cpu &&
            cpumask_equal(&current->cpus_allowed, pool->attrs->cpumask))
            return;
        spin_unlock_irq(&pool->lock);
        cpu_relax();
        cond_resched();
    }
}

static int rescuer_thread(void *__rescuer)
{
    auto *rescuer = (struct worker *)__rescuer;
    struct workqueue_struct *wq = rescuer->rescue_wq;
    struct list_head *scheduled = &rescuer->scheduled;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    // Keeps WORKER_PREP for ever: never counts in nr_running.
    rescuer->task->flags |= PF_WQ_WORKER;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // The mayday list is served before a stop request is obeyed.
        bool should_stop = kthread_should_stop();

        spin_lock(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            struct pool_workqueue *pwq =
                list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
            struct worker_pool *pool = pwq->pool;
            __set_current_state(TASK_RUNNING);
            list_del_init(&pwq->mayday_node);
            spin_unlock(&wq_mayday_lock);

            worker_maybe_bind_and_lock(pool);
            rescuer->pool = pool;

            WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
            struct work_struct *work, *n;
            list_for_each_entry_safe(work, n, &pool->worklist, entry)
                if (get_work_pwq(work) == pwq)
                    move_linked_works(work, scheduled, &n);
            process_scheduled_works(rescuer);

            // The mayday's reference; put_pwq needs the pool lock held.
            put_pwq(pwq);
            if (keep_working(pool))
                wake_up_worker(pool);
            rescuer->pool = nullptr;
            spin_unlock_irq(&pool->lock);
            spin_lock(&wq_mayday_lock);
        }
        spin_unlock(&wq_mayday_lock);

        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            rescuer->task->flags &= ~PF_WQ_WORKER;
            return 0;
        }
        WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
        schedule();
    }
}

} // extern "C"

extern "C" {

// ---- Flushing ---------------------------------------------------------------------------

static inline int work_next_color(int color)
{
    return (color + 1) % WORK_NR_COLORS;
}

// wq->mutex held. Arms the pwqs for flush_color (>= 0) and/or moves their
// work_color on (>= 0). Returns whether a pwq must be waited for.
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
    bool wait = false;
    struct pool_workqueue *pwq;

    lockdep_assert_held(&wq->mutex);
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    for_each_pwq(pwq, wq) {
        struct worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

void flush_workqueue(struct workqueue_struct *wq)
{
    struct wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    if (next_color != wq->flush_color) {
        // A colour is free: take the current one and move work_color on.
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // Nothing in flight: done at once.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // All colours in use: wait for one.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Only the first flusher carries the cascade on.
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;
    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    wq->first_flusher = nullptr;
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        struct wq_flusher *next, *tmp;
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
                     wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // A colour came free: the overflowed flushers share it.
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        // The next flusher becomes first and arms the pwqs for its colour.
        next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // Nothing in flight for that colour either: go on cascading.
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}
EXPORT_SYMBOL_GPL(flush_workqueue);

void flush_scheduled_work(void)
{
    flush_workqueue(system_wq);
}
EXPORT_SYMBOL(flush_scheduled_work);

void drain_workqueue(struct workqueue_struct *wq)
{
    unsigned int flush_cnt = 0;
    struct pool_workqueue *pwq;

    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    flush_workqueue(wq);
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        bool drained, letting_go;
        spin_lock_irq(&pwq->pool->lock);
        drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
        // A flush's barrier completes its waiter before its worker takes
        // this lock to drop the pwq: a destroy that followed the flush
        // would find that reference and keep the queue. It goes at once
        // once the worker runs, so it is waited for, not counted as a try.
        letting_go = drained && pwq != wq->dfl_pwq && pwq->refcnt > 1;
        spin_unlock_irq(&pwq->pool->lock);
        if (letting_go) {
            mutex_unlock(&wq->mutex);
            schedule_timeout_uninterruptible(1);
            goto reflush;
        }
        if (drained)
            continue;
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name,
                    flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}
EXPORT_SYMBOL_GPL(drain_workqueue);

static void wq_barrier_func(struct work_struct *work)
{
    struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
    complete(&barr->done);
}

// Pool lock held. Puts barr right behind target (queued), or at the head of
// the scheduled list of the worker running it.
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr,
                              struct work_struct *target, struct worker *worker)
{
    struct list_head *head;
    unsigned long linked = 0;

    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    __set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
    init_completion(&barr->done);

    if (worker) {
        head = worker->scheduled.next;
    } else {
        unsigned long *bits = work_data_bits(target);
        head = target->entry.next;
        // The barrier runs right after target on the same worker.
        linked = *bits & WORK_STRUCT_LINKED;
        __set_bit(WORK_STRUCT_LINKED_BIT, bits);
    }
    insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
    struct worker *worker = nullptr;
    struct pool_workqueue *pwq;

    rcu_read_lock();
    struct worker_pool *pool = get_work_pool(work);
    if (!pool) {
        rcu_read_unlock();
        return false;
    }
    spin_lock_irq(&pool->lock);
    pwq = get_work_pwq(work);
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        worker = find_worker_executing_work(pool, work);
        if (!worker)
            goto already_gone;
        pwq = worker->current_pwq;
    }
    insert_wq_barrier(pwq, barr, work, worker);
    spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return false;
}

bool flush_work(struct work_struct *work)
{
    struct wq_barrier barr;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        destroy_work_on_stack(&barr.work);
        return true;
    }
    return false;
}
EXPORT_SYMBOL_GPL(flush_work);

// ---- Cancelling -------------------------------------------------------------------------

// Cancellers that found another cancel of their item under way.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        // Another canceller is at work: sleep until it is done. Flushing
        // the item returns at once once it has run, and the retry would
        // spin; spinning at a higher priority on the other canceller's CPU
        // it would never let that one finish.
        if (unlikely(ret == -ENOENT))
            wait_event(cancel_waitq, !work_is_canceling(work));
    } while (unlikely(ret < 0));

    // Queueing attempts now find PENDING set; other grabbers get -ENOENT.
    mark_work_canceling(work);
    local_unlock_irqrestore(pendingb_lock, flags);
    flush_work(work);
    workqueue_detail::cancel_flushed_pause.reached(work);
    clear_work_data(work);
    // Pairs with the waiters' check: either they see the item free or we see them.
    smp_mb();
    if (waitqueue_active(&cancel_waitq))
        wake_up_all(&cancel_waitq);
    return ret;
}

bool cancel_work_sync(struct work_struct *work)
{
    return __cancel_work_timer(work, false);
}
EXPORT_SYMBOL_GPL(cancel_work_sync);

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
    return __cancel_work_timer(&dwork->work, true);
}
EXPORT_SYMBOL(cancel_delayed_work_sync);

bool cancel_delayed_work(struct delayed_work *dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
    local_unlock_irqrestore(pendingb_lock, flags);
    return ret;
}
EXPORT_SYMBOL(cancel_delayed_work);

bool flush_delayed_work(struct delayed_work *dwork)
{
    unsigned long flags;
    local_lock_irqsave(pendingb_lock, flags);
    if (del_timer_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_unlock_irqrestore(pendingb_lock, flags);
    return flush_work(&dwork->work);
}
EXPORT_SYMBOL(flush_delayed_work);

// ---- Utilities --------------------------------------------------------------------------

static void work_for_cpu_fn(struct work_struct *work)
{
    struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
    struct work_for_cpu wfc = { .work = {}, .fn = fn, .arg = arg, .ret = 0 };
    INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    destroy_work_on_stack(&wfc.work);
    return wfc.ret;
}
EXPORT_SYMBOL_GPL(work_on_cpu);

int schedule_on_each_cpu(work_func_t func)
{
    int cpu;
    struct work_struct *works = alloc_percpu(struct work_struct);
    if (!works)
        return -ENOMEM;
    get_online_cpus();
    for_each_online_cpu(cpu) {
        struct work_struct *work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on(cpu, work);
    }
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(works, cpu));
    put_online_cpus();
    free_percpu(works);
    return 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}
EXPORT_SYMBOL_GPL(execute_in_process_context);

bool current_is_workqueue_rescuer(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->rescue_wq;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;
    bool ret;
    rcu_read_lock();
    if (cpu == WORK_CPU_UNBOUND)
        cpu = raw_smp_processor_id();
    if (!(wq->flags & WQ_UNBOUND))
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
        pwq = unbound_pwq_by_node(wq, 0);
    ret = !list_empty(&pwq->delayed_works);
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL_GPL(workqueue_congested);

unsigned int work_busy(struct work_struct *work)
{
    unsigned int ret = 0;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    rcu_read_lock();
    if (struct worker_pool *pool = get_work_pool(work)) {
        spin_lock_irq(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock_irq(&pool->lock);
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL_GPL(work_busy);

void set_worker_desc(const char *fmt, ...)
{
    struct worker *worker = current_wq_worker();
    if (!worker)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
    va_end(args);
    worker->desc_valid = true;
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
    work_func_t fn = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    struct pool_workqueue *pwq = nullptr;
    struct workqueue_struct *wq = nullptr;
    bool desc_valid = false;

    if (!(task->flags & PF_WQ_WORKER))
        return;
    // The task may be dying: every read tolerates a fault.
    auto *worker = (struct worker *)probe_kthread_data(task);
    copy_nofault(&fn, &worker->current_func, sizeof(fn));
    copy_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
    copy_nofault(&wq, &pwq->wq, sizeof(wq));
    copy_nofault(name, wq->name, sizeof(name) - 1);
    copy_nofault(&desc_valid, &worker->desc_valid, sizeof(desc_valid));
    if (desc_valid)
        copy_nofault(desc, worker->desc, sizeof(desc) - 1);

    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
        if (desc[0])
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

// ---- Attributes and pools ---------------------------------------------------------------

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
    kfree(attrs);
}

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
    auto *attrs = (struct workqueue_attrs *)kzalloc(sizeof(struct workqueue_attrs), gfp_mask);
    if (attrs)
        cpumask_copy(attrs->cpumask, cpu_possible_mask);
    return attrs;
}

static void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(to->cpumask, from->cpumask);
    to->no_numa = from->no_numa;
}

// no_numa is not part of a pool's identity.
static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
    u32 hash = jhash_1word((u32)attrs->nice, 0);
    return jhash(cpumask_bits(attrs->cpumask), BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long), hash);
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
    return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask);
}

static struct hlist_head *unbound_pool_bucket(u32 hash)
{
    return &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
}

static int init_worker_pool(struct worker_pool *pool)
{
    spin_lock_init(&pool->lock);
    raw_spin_lock_init(&pool->idle_lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = NUMA_NO_NODE;
    pool->flags |= POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &head : pool->busy_hash)
        INIT_HLIST_HEAD(&head);
    setup_deferrable_timer(&pool->idle_timer, idle_worker_timeout, (unsigned long)pool);
    setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);
    mutex_init(&pool->manager_arb);
    mutex_init(&pool->manager_mutex);
    idr_init(&pool->worker_idr);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!pool->attrs)
        return -ENOMEM;
    return 0;
}

// wq_pool_mutex held.
static int worker_pool_assign_id(struct worker_pool *pool)
{
    lockdep_assert_held(&wq_pool_mutex);
    int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

static void rcu_free_pool(struct rcu_head *rcu)
{
    struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
    idr_destroy(&pool->worker_idr);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// wq_pool_mutex held. May sleep.
static void put_unbound_pool(struct worker_pool *pool)
{
    struct worker *worker;
    lockdep_assert_held(&wq_pool_mutex);
    if (--pool->refcnt)
        return;
    if (WARN_ON(!(pool->flags & POOL_DISASSOCIATED)) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, pool->id);
    hlist_del_init(&pool->hash_node);

    mutex_lock(&pool->manager_arb);
    mutex_lock(&pool->manager_mutex);
    spin_lock_irq(&pool->lock);
    while ((worker = first_idle_worker(pool)))
        destroy_worker(worker);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);
    mutex_unlock(&pool->manager_mutex);
    mutex_unlock(&pool->manager_arb);

    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);
    // Looked up under preemptible read sections (get_work_pool): the
    // preemptible flavour's grace period is the one that waits for them.
    call_rcu(&pool->rcu, rcu_free_pool);
}

// wq_pool_mutex held. A pool with these attributes, shared or new, with
// one more reference; null on failure.
static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
    u32 hash = wqattrs_hash(attrs);
    struct worker_pool *pool;

    lockdep_assert_held(&wq_pool_mutex);
    hlist_for_each_entry(pool, unbound_pool_bucket(hash), hash_node) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;
    if (workqueue_freezing)
        pool->flags |= POOL_FREEZING;
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->attrs->no_numa = false;
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    if (create_and_start_worker(pool) < 0)
        goto fail;
    hlist_add_head(&pool->hash_node, unbound_pool_bucket(hash));
    return pool;
fail:
    if (pool)
        put_unbound_pool(pool);
    return nullptr;
}

static void rcu_free_pwq(struct rcu_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// Queued on system_wq when an unbound pwq's last reference went.
static void pwq_unbound_release_workfn(struct work_struct *work)
{
    struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
    struct workqueue_struct *wq = pwq->wq;
    struct worker_pool *pool = pwq->pool;
    bool is_last;

    if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
        return;
    mutex_lock(&wq->mutex);
    list_del_rcu(&pwq->pwqs_node);
    is_last = list_empty(&wq->pwqs);
    mutex_unlock(&wq->mutex);

    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);

    call_rcu(&pwq->rcu, rcu_free_pwq);
    // A destroyed queue goes with its last pwq.
    if (is_last) {
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
    }
}

// wq->mutex held.
static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;

    lockdep_assert_held(&wq->mutex);
    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;
    spin_lock_irq(&pwq->pool->lock);
    if (!freezable || !(pwq->pool->flags & POOL_FREEZING)) {
        pwq->max_active = wq->saved_max_active;
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        wake_up_worker(pwq->pool);
    } else {
        pwq->max_active = 0;
    }
    spin_unlock_irq(&pwq->pool->lock);
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq,
                     struct worker_pool *pool)
{
    BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
    memset((void *)pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// wq->mutex held.
static void link_pwq(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    lockdep_assert_held(&wq->mutex);
    if (!list_empty(&pwq->pwqs_node))
        return;
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// wq_pool_mutex held.
static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
                                                const struct workqueue_attrs *attrs)
{
    lockdep_assert_held(&wq_pool_mutex);
    struct worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    auto *pwq = (struct pool_workqueue *)kmem_cache_zalloc(pwq_cache, GFP_KERNEL);
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

// wq->mutex held. Returns the pwq it replaced.
// The system has one memory node: an unbound queue's node mask is its own
// mask, and no node needs a pwq of its own.
extern "C" bool wq_calc_node_cpumask(const struct workqueue_attrs *attrs, int node, int cpu_going_down,
                                     struct cpumask *cpumask)
{
    cpumask_copy(cpumask, attrs->cpumask);
    return false;
}

// With one node a CPU's coming or going changes no node's pwq.
extern "C" void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
{
}

static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, int node,
                                                   struct pool_workqueue *pwq)
{
    lockdep_assert_held(&wq->mutex);
    link_pwq(pwq);
    struct pool_workqueue *old = wq->numa_pwq_tbl[node];
    rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
    return old;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    struct workqueue_attrs *new_attrs, *tmp_attrs;
    struct pool_workqueue *node_pwq, *dfl_pwq;
    int ret = -ENOMEM;

    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // An ordered queue must keep its single pwq.
    if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
        return -EINVAL;

    new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!new_attrs || !tmp_attrs)
        goto out_free;
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
    copy_workqueue_attrs(tmp_attrs, new_attrs);

    get_online_cpus();
    mutex_lock(&wq_pool_mutex);
    dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!dfl_pwq) {
        mutex_unlock(&wq_pool_mutex);
        put_online_cpus();
        goto out_free;
    }
    // One memory node: its pwq is the default one.
    wq_calc_node_cpumask(new_attrs, 0, -1, tmp_attrs->cpumask);
    dfl_pwq->refcnt++;
    node_pwq = dfl_pwq;
    mutex_unlock(&wq_pool_mutex);

    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
    node_pwq = numa_pwq_tbl_install(wq, 0, node_pwq);
    link_pwq(dfl_pwq);
    {
        struct pool_workqueue *old = wq->dfl_pwq;
        wq->dfl_pwq = dfl_pwq;
        dfl_pwq = old;
    }
    mutex_unlock(&wq->mutex);

    // Released once their last item has finished.
    put_pwq_unlocked(node_pwq);
    put_pwq_unlocked(dfl_pwq);
    put_online_cpus();
    ret = 0;
out_free:
    free_workqueue_attrs(tmp_attrs);
    free_workqueue_attrs(new_attrs);
    return ret;
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
    int highpri = (wq->flags & WQ_HIGHPRI) ? 1 : 0;
    int cpu;

    if (!(wq->flags & WQ_UNBOUND)) {
        wq->cpu_pwqs = (struct pool_workqueue *)__alloc_percpu(sizeof(struct pool_workqueue),
                                                               alignof(struct pool_workqueue));
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        for_each_possible_cpu(cpu) {
            struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
            init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
            mutex_guard m(&wq->mutex);
            link_pwq(pwq);
        }
        return 0;
    }
    if (wq->flags & __WQ_ORDERED) {
        int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
                      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    int lim = (flags & WQ_UNBOUND) ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;
    if (max_active < 1 || max_active > lim)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
    return clamp_val(max_active, 1, lim);
}

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name,
                                               ...)
{
    struct pool_workqueue *pwq;
    va_list args;
    (void)key;

    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    auto *wq = (struct workqueue_struct *)kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL);
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
        if (!wq->unbound_attrs)
            goto err_free_wq;
    }

    va_start(args, lock_name);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = max_active ? max_active : WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0)
        goto err_free_wq;

    if (flags & WQ_MEM_RECLAIM) {
        struct worker *rescuer = alloc_worker();
        if (!rescuer)
            goto err_destroy;
        rescuer->rescue_wq = wq;
        rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
        if (IS_ERR(rescuer->task)) {
            kfree(rescuer);
            goto err_destroy;
        }
        wq->rescuer = rescuer;
        rescuer->task->flags |= PF_NO_SETAFFINITY;
        wake_up_process(rescuer->task);
    }

    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
        goto err_destroy;

    // A freezable queue made during a freeze starts frozen.
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
    list_add(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_free_wq:
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}
EXPORT_SYMBOL_GPL(__alloc_workqueue_key);

void destroy_workqueue(struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;

    drain_workqueue(wq);

    // Anything left means a user still queues: keep the queue.
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        for (int i = 0; i < WORK_NR_COLORS; i++) {
            if (WARN_ON(pwq->nr_in_flight[i])) {
                mutex_unlock(&wq->mutex);
                return;
            }
        }
        if (WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
            WARN_ON(!list_empty(&pwq->delayed_works))) {
            mutex_unlock(&wq->mutex);
            return;
        }
    }
    mutex_unlock(&wq->mutex);

    // Unlinked only now, so that a concurrent freeze still sees it while it drains.
    mutex_lock(&wq_pool_mutex);
    list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    workqueue_sysfs_unregister(wq);

    if (wq->rescuer) {
        kthread_stop(wq->rescuer->task);
        kfree(wq->rescuer);
        wq->rescuer = nullptr;
    }

    if (!(wq->flags & WQ_UNBOUND)) {
        free_percpu(wq->cpu_pwqs);
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
    } else {
        // The last pwq's release frees the queue.
        pwq = rcu_access_pointer(wq->numa_pwq_tbl[0]);
        RCU_INIT_POINTER(wq->numa_pwq_tbl[0], nullptr);
        put_pwq_unlocked(pwq);
        pwq = wq->dfl_pwq;
        wq->dfl_pwq = nullptr;
        put_pwq_unlocked(pwq);
    }
}
EXPORT_SYMBOL_GPL(destroy_workqueue);

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
    struct pool_workqueue *pwq;
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_guard m(&wq->mutex);
    wq->saved_max_active = max_active;
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
}
EXPORT_SYMBOL_GPL(workqueue_set_max_active);

// ---- Freezing ---------------------------------------------------------------------------

#define for_each_pool(pool, pi) idr_for_each_entry(&worker_pool_idr, pool, pi)

void freeze_workqueues_begin(void)
{
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    int pi;

    mutex_guard g(&wq_pool_mutex);
    WARN_ON_ONCE(workqueue_freezing);
    workqueue_freezing = true;
    for_each_pool(pool, pi) {
        spin_lock_irq(&pool->lock);
        WARN_ON_ONCE(pool->flags & POOL_FREEZING);
        pool->flags |= POOL_FREEZING;
        spin_unlock_irq(&pool->lock);
    }
    list_for_each_entry(wq, &workqueues, list) {
        mutex_guard m(&wq->mutex);
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
    }
}

bool freeze_workqueues_busy(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    mutex_guard g(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);
    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        rcu_read_lock();
        for_each_pwq(pwq, wq) {
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) {
                rcu_read_unlock();
                return true;
            }
        }
        rcu_read_unlock();
    }
    return false;
}

void thaw_workqueues(void)
{
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    int pi;

    mutex_guard g(&wq_pool_mutex);
    if (!workqueue_freezing)
        return;
    for_each_pool(pool, pi) {
        spin_lock_irq(&pool->lock);
        WARN_ON_ONCE(!(pool->flags & POOL_FREEZING));
        pool->flags &= ~POOL_FREEZING;
        spin_unlock_irq(&pool->lock);
    }
    // Freezing is cleared before the adjustment so that max_active is restored.
    workqueue_freezing = false;
    list_for_each_entry(wq, &workqueues, list) {
        mutex_guard m(&wq->mutex);
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
    }
}

// ---- sysfs ------------------------------------------------------------------------------

// The "workqueue" virtual subsystem: a device per queue made with WQ_SYSFS.
struct wq_device {
    struct workqueue_struct *wq;
    struct device dev;
};

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
    return container_of(dev, struct wq_device, dev)->wq;
}

static ssize_t per_cpu_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}
static DEVICE_ATTR_RO(per_cpu);

static ssize_t max_active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *attr,
                                const char *buf, size_t count)
{
    int val;
    if (kstrtoint(buf, 10, &val) || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(max_active);

static struct attribute *wq_sysfs_attrs[] = {
    &dev_attr_per_cpu.attr,
    &dev_attr_max_active.attr,
    nullptr,
};
static const struct attribute_group wq_sysfs_group = {
    .attrs = wq_sysfs_attrs,
};
static const struct attribute_group *wq_sysfs_groups[] = {
    &wq_sysfs_group,
    nullptr,
};

static ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    int written;
    get_online_cpus();
    rcu_read_lock();
    // One memory node.
    written = scnprintf(buf, PAGE_SIZE, "%s%d:%d", "", 0, unbound_pwq_by_node(wq, 0)->pool->id);
    rcu_read_unlock();
    put_online_cpus();
    written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
    return written;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

// Held by a sysfs write from the copy of the attributes to their apply:
// a copy taken while another write was under way would put its value back.
static DEFINE_MUTEX(wq_sysfs_attrs_mutex);

// wq_sysfs_attrs_mutex held. A copy of the queue's attributes to change, or NULL.
static struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
    lockdep_assert_held(&wq_sysfs_attrs_mutex);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!attrs)
        return nullptr;
    {
        mutex_guard g(&wq->mutex);
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
    }
    workqueue_detail::sysfs_attrs_copied_pause.reached(wq);
    return attrs;
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *attr, const char *buf,
                             size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    int nice;
    if (kstrtoint(buf, 10, &nice) || nice < -20 || nice > 19)
        return -EINVAL;
    mutex_guard g(&wq_sysfs_attrs_mutex);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    attrs->nice = nice;
    int ret = apply_workqueue_attrs(wq, attrs);
    free_workqueue_attrs(attrs);
    return ret ? ret : (ssize_t)count;
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    int written = cpumask_scnprintf(buf, PAGE_SIZE - 2, wq->unbound_attrs->cpumask);
    written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
    return written;
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *attr,
                                const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_guard g(&wq_sysfs_attrs_mutex);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    // Up to the first newline.
    size_t len = strnlen(buf, count);
    const char *nl = (const char *)memchr(buf, '\n', len);
    if (nl)
        len = (size_t)(nl - buf);
    int ret = bitmap_parse(buf, (unsigned int)len, cpumask_bits(attrs->cpumask), NR_CPUS);
    if (!ret)
        ret = apply_workqueue_attrs(wq, attrs);
    free_workqueue_attrs(attrs);
    return ret ? ret : (ssize_t)count;
}

static ssize_t wq_numa_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

static ssize_t wq_numa_store(struct device *dev, struct device_attribute *attr, const char *buf,
                             size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    int v;
    if (kstrtoint(buf, 0, &v))
        return -EINVAL;
    mutex_guard g(&wq_sysfs_attrs_mutex);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    attrs->no_numa = !v;
    int ret = apply_workqueue_attrs(wq, attrs);
    free_workqueue_attrs(attrs);
    return ret ? ret : (ssize_t)count;
}

static struct device_attribute wq_sysfs_unbound_attrs[] = {
    __DEVICE_ATTR_INIT(pool_ids, 0444, wq_pool_ids_show, nullptr),
    __DEVICE_ATTR_INIT(nice, 0644, wq_nice_show, wq_nice_store),
    __DEVICE_ATTR_INIT(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
    __DEVICE_ATTR_INIT(numa, 0644, wq_numa_show, wq_numa_store),
};

static struct bus_type wq_subsys = {
    .name = "workqueue",
    .dev_groups = wq_sysfs_groups,
};

static int __init wq_sysfs_init(void)
{
    return subsys_virtual_register(&wq_subsys, nullptr);
}
core_initcall(wq_sysfs_init);

static void wq_device_release(struct device *dev)
{
    kfree(container_of(dev, struct wq_device, dev));
}

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
    // Changing max_active or attributes would break an ordered queue's order.
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return -EINVAL;

    auto *wq_dev = (struct wq_device *)kzalloc(sizeof(struct wq_device), GFP_KERNEL);
    if (!wq_dev)
        return -ENOMEM;
    wq->wq_dev = wq_dev;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.init_name = wq->name;
    wq_dev->dev.release = wq_device_release;

    // The "add" event waits until the files exist.
    wq_dev->dev.kobj.uevent_suppress = 1;
    int ret = device_register(&wq_dev->dev);
    if (ret) {
        // The device holds its name and a reference: its release frees it.
        wq->wq_dev = nullptr;
        put_device(&wq_dev->dev);
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (struct device_attribute &a : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &a);
            if (ret) {
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    wq_dev->dev.kobj.uevent_suppress = 0;
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

static void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
    struct wq_device *wq_dev = wq->wq_dev;
    if (!wq->wq_dev)
        return;
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

// ---- CPU hotplug ------------------------------------------------------------------------

// Every worker of pool; manager_mutex held.
#define for_each_pool_worker(worker, wi, pool) idr_for_each_entry(&(pool)->worker_idr, worker, wi)

// On the dying CPU: its pools run on without concurrency management.
static void wq_unbind_fn(struct work_struct *)
{
    int cpu = smp_processor_id();
    struct worker_pool *pool;
    struct worker *worker;
    int wi;

    for_each_cpu_worker_pool(pool, cpu) {
        WARN_ON_ONCE(cpu != smp_processor_id());
        mutex_lock(&pool->manager_mutex);
        spin_lock_irq(&pool->lock);
        for_each_pool_worker(worker, wi, pool)
            worker->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&pool->manager_mutex);

        // Lets the workers see the flags before nr_running is zapped.
        schedule();
        atomic_set(&pool->nr_running, 0);
        spin_lock_irq(&pool->lock);
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
}

// manager_mutex held.
static void rebind_workers(struct worker_pool *pool)
{
    struct worker *worker;
    int wi;

    lockdep_assert_held(&pool->manager_mutex);
    for_each_pool_worker(worker, wi, pool)
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);

    spin_lock_irq(&pool->lock);
    for_each_pool_worker(worker, wi, pool) {
        unsigned int worker_flags = worker->flags;
        // An idle worker moves to the CPU when it wakes.
        if (worker_flags & WORKER_IDLE)
            wake_up_process(worker->task);
        if (WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND)))
            continue;
        // A running worker keeps out of nr_running until it starts over.
        worker_flags |= WORKER_REBOUND;
        worker_flags &= ~WORKER_UNBOUND;
        WRITE_ONCE(worker->flags, worker_flags);
    }
    spin_unlock_irq(&pool->lock);
}

// manager_mutex held. cpu came up as the only online CPU of an unbound
// pool's mask: its workers may use the whole mask again.
static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
    static cpumask_t cpumask;     // under wq_pool_mutex
    struct worker *worker;
    int wi;

    lockdep_assert_held(&pool->manager_mutex);
    if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
        return;
    cpumask_and(&cpumask, pool->attrs->cpumask, cpu_online_mask);
    if (cpumask_weight(&cpumask) != 1)
        return;
    for_each_pool_worker(worker, wi, pool)
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);
}

static int workqueue_cpu_up_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    struct worker_pool *pool;
    int pi;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        for_each_cpu_worker_pool(pool, cpu) {
            if (pool->nr_workers)
                continue;
            if (create_and_start_worker(pool) < 0)
                return NOTIFY_BAD;
        }
        break;
    case CPU_DOWN_FAILED:
    case CPU_ONLINE: {
        mutex_guard g(&wq_pool_mutex);
        for_each_pool(pool, pi) {
            mutex_guard m(&pool->manager_mutex);
            if (pool->cpu == cpu) {
                spin_lock_irq(&pool->lock);
                // A removal refused before the down callback ran never
                // unbound the pool: nothing to rebind.
                bool unbound = pool->flags & POOL_DISASSOCIATED;
                pool->flags &= ~POOL_DISASSOCIATED;
                spin_unlock_irq(&pool->lock);
                if (unbound)
                    rebind_workers(pool);
            } else if (pool->cpu < 0) {
                restore_unbound_workers_cpumask(pool, cpu);
            }
        }
        struct workqueue_struct *wq;
        list_for_each_entry(wq, &workqueues, list)
            wq_update_unbound_numa(wq, cpu, true);
        break;
    }
    }
    return NOTIFY_OK;
}

static int workqueue_cpu_down_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE) {
        struct work_struct unbind_work;
        INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
        queue_work_on(cpu, system_highpri_wq, &unbind_work);
        flush_work(&unbind_work);
        destroy_work_on_stack(&unbind_work);
    }
    return NOTIFY_OK;
}

static struct notifier_block workqueue_cpu_up_nb = {
    .notifier_call = workqueue_cpu_up_callback,
    .next = nullptr,
    .priority = CPU_PRI_WORKQUEUE_UP,
};
static struct notifier_block workqueue_cpu_down_nb = {
    .notifier_call = workqueue_cpu_down_callback,
    .next = nullptr,
    .priority = CPU_PRI_WORKQUEUE_DOWN,
};

// ---- Start-up ---------------------------------------------------------------------------

int __init init_workqueues(void)
{
    const int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };
    struct worker_pool *pool;
    int cpu;

    // Pool and worker IDs come from idrs; this may run before idr's own early call.
    idr_init_cache();
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
                                  alignof(struct pool_workqueue), SLAB_PANIC, nullptr);
    BUG_ON(!pwq_cache);

    register_cpu_notifier(&workqueue_cpu_up_nb);
    register_cpu_notifier(&workqueue_cpu_down_nb);

    for_each_possible_cpu(cpu) {
        int i = 0;
        for_each_cpu_worker_pool(pool, cpu) {
            BUG_ON(init_worker_pool(pool));
            pool->cpu = cpu;
            cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
            pool->attrs->nice = std_nice[i++];
            pool->node = 0;
            mutex_guard g(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
        }
    }

    for_each_online_cpu(cpu) {
        for_each_cpu_worker_pool(pool, cpu) {
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(create_and_start_worker(pool) < 0);
        }
    }

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        // Ordered queues keep one pwq whatever the memory nodes.
        attrs = alloc_workqueue_attrs(GFP_KERNEL);
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        attrs->no_numa = true;
        ordered_wq_attrs[i] = attrs;
    }

    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq || !system_power_efficient_wq ||
           !system_freezable_power_efficient_wq);
    return 0;
}
early_initcall(init_workqueues);

} // extern "C"
