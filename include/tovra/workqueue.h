#pragma once
// Work queues: a work item is a function called later, in process context,
// by a kernel worker thread ("kworker/..."). Callers queue items on a work
// queue; the queue links to worker pools (two per CPU, bound to it, and
// shared unbound pools), and the pools own the threads.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/list.h>
#include <tovra/timer.h>
#include <tovra/cpumask.h>
#include <tovra/threads.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>

struct work_struct;
struct workqueue_struct;
struct task_struct;
struct lock_class_key;
typedef void (*work_func_t)(struct work_struct *work);

// The item's data word. Queued form (WORK_STRUCT_PWQ set): bits 8-31 are the
// pool_workqueue's address, bits 4-7 the flush colour. Off-queue form: bits
// 5-31 are the ID of the pool the item last ran on.
constexpr unsigned long WORK_STRUCT_PENDING_BIT = 0;    // owned: queued or about to be
constexpr unsigned long WORK_STRUCT_DELAYED_BIT = 1;    // held back by max_active
constexpr unsigned long WORK_STRUCT_PWQ_BIT = 2;        // queued form
constexpr unsigned long WORK_STRUCT_LINKED_BIT = 3;     // the next item runs with this one
constexpr unsigned long WORK_STRUCT_COLOR_SHIFT = 4;
constexpr unsigned long WORK_STRUCT_COLOR_BITS = 4;

constexpr unsigned long WORK_STRUCT_PENDING = 1UL << WORK_STRUCT_PENDING_BIT;
constexpr unsigned long WORK_STRUCT_DELAYED = 1UL << WORK_STRUCT_DELAYED_BIT;
constexpr unsigned long WORK_STRUCT_PWQ = 1UL << WORK_STRUCT_PWQ_BIT;
constexpr unsigned long WORK_STRUCT_LINKED = 1UL << WORK_STRUCT_LINKED_BIT;
constexpr unsigned long WORK_STRUCT_STATIC = 0;

// 15 flush colours; barriers carry WORK_NO_COLOR and take part in neither
// flushing nor max_active.
constexpr int WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1;
constexpr int WORK_NO_COLOR = WORK_NR_COLORS;

// The CPU argument meaning "the current CPU's pwq" (any CPU for unbound queues).
constexpr int WORK_CPU_UNBOUND = NR_CPUS;
constexpr int WORK_CPU_END = NR_CPUS + 1;

// pool_workqueues are aligned to 1 << WORK_STRUCT_FLAG_BITS bytes.
constexpr unsigned long WORK_STRUCT_FLAG_BITS = WORK_STRUCT_COLOR_SHIFT + WORK_STRUCT_COLOR_BITS;

constexpr unsigned long WORK_OFFQ_FLAG_BASE = WORK_STRUCT_COLOR_SHIFT;
constexpr unsigned long WORK_OFFQ_CANCELING_BIT = WORK_OFFQ_FLAG_BASE;
constexpr unsigned long WORK_OFFQ_CANCELING = 1UL << WORK_OFFQ_CANCELING_BIT;
constexpr unsigned long WORK_OFFQ_FLAG_BITS = 1;
constexpr unsigned long WORK_OFFQ_POOL_SHIFT = WORK_OFFQ_FLAG_BASE + WORK_OFFQ_FLAG_BITS;
constexpr unsigned long WORK_OFFQ_LEFT = BITS_PER_LONG - WORK_OFFQ_POOL_SHIFT;
constexpr unsigned long WORK_OFFQ_POOL_BITS = WORK_OFFQ_LEFT <= 31 ? WORK_OFFQ_LEFT : 31;
constexpr unsigned long WORK_OFFQ_POOL_NONE = (1UL << WORK_OFFQ_POOL_BITS) - 1;

constexpr unsigned long WORK_STRUCT_FLAG_MASK = (1UL << WORK_STRUCT_FLAG_BITS) - 1;
constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;

// work_busy's answer.
constexpr unsigned int WORK_BUSY_PENDING = 1 << 0;
constexpr unsigned int WORK_BUSY_RUNNING = 1 << 1;

// Length of a worker's description (set_worker_desc) with its terminator.
constexpr int WORKER_DESC_LEN = 24;

static_assert(WORK_OFFQ_POOL_NONE == 0x7ffffff);
static_assert(WORK_STRUCT_NO_POOL == 0xffffffe0UL);
static_assert(WORK_STRUCT_FLAG_MASK == 255);

struct work_struct {
    atomic_long_t data;         // see the data-word constants above
    struct list_head entry;     // on a worklist, delayed_works or scheduled; self-linked when off
    work_func_t func;
};

#define WORK_DATA_INIT()        ATOMIC_LONG_INIT((int)WORK_STRUCT_NO_POOL)
#define WORK_DATA_STATIC_INIT() ATOMIC_LONG_INIT((int)(WORK_STRUCT_NO_POOL | WORK_STRUCT_STATIC))

struct delayed_work {
    struct work_struct work;
    struct timer_list timer;        // function delayed_work_timer_fn, data this item
    struct workqueue_struct *wq;    // recorded when the timer is armed
    int cpu;
};

// Attributes of an unbound work queue and identity of an unbound pool
// (no_numa is kept per queue but is never part of a pool's identity).
struct workqueue_attrs {
    int nice;
    cpumask_var_t cpumask;
    bool no_numa;
};

// For execute_in_process_context; owned by the caller.
struct execute_work {
    struct work_struct work;
};

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
    return container_of(work, struct delayed_work, work);
}

#define __WORK_INITIALIZER(n, f) {                                          \
        .data = WORK_DATA_STATIC_INIT(),                                    \
        .entry = { &(n).entry, &(n).entry },                                \
        .func = (f),                                                        \
    }

#define __DELAYED_WORK_INITIALIZER(n, f, tflags) {                          \
        .work = __WORK_INITIALIZER((n).work, (f)),                          \
        .timer = __TIMER_INITIALIZER(delayed_work_timer_fn, 0,              \
                                     (unsigned long)&(n), (tflags)),        \
        .wq = nullptr,                                                      \
        .cpu = 0,                                                           \
    }

#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) \
    struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

static inline void __init_work(struct work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, WORK_STRUCT_NO_POOL);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

#define INIT_WORK(_work, _func)         __init_work((_work), (_func))
#define INIT_WORK_ONSTACK(_work, _func) __init_work((_work), (_func))
static inline void destroy_work_on_stack(struct work_struct *) {}

#define __INIT_DELAYED_WORK(_dwork, _func, _tflags)                         \
    do {                                                                    \
        INIT_WORK(&(_dwork)->work, (_func));                                \
        setup_timer_key(&(_dwork)->timer, (_tflags), delayed_work_timer_fn, \
                        (unsigned long)(_dwork));                           \
    } while (0)
#define INIT_DELAYED_WORK(_work, _func)         __INIT_DELAYED_WORK(_work, _func, 0)
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) __INIT_DELAYED_WORK(_work, _func, 0)
#define INIT_DEFERRABLE_WORK(_work, _func)      __INIT_DELAYED_WORK(_work, _func, TIMER_DEFERRABLE)

static inline unsigned long *work_data_bits(struct work_struct *work)
{
    return (unsigned long *)&work->data.counter;
}

// Queued, or owned by somebody about to queue or cancel it.
static inline bool work_pending(struct work_struct *work)
{
    return test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work));
}
static inline bool delayed_work_pending(struct delayed_work *w)
{
    return work_pending(&w->work);
}

// Work-queue flags.
constexpr unsigned int WQ_NON_REENTRANT = 1 << 0;    // accepted; every queue is non-reentrant
constexpr unsigned int WQ_UNBOUND = 1 << 1;          // served by unbound pools
constexpr unsigned int WQ_FREEZABLE = 1 << 2;        // held during system freezing
constexpr unsigned int WQ_MEM_RECLAIM = 1 << 3;      // has a rescuer
constexpr unsigned int WQ_HIGHPRI = 1 << 4;          // the high-priority pools
constexpr unsigned int WQ_CPU_INTENSIVE = 1 << 5;    // items do not hold back the pool
constexpr unsigned int WQ_SYSFS = 1 << 6;            // shown in sysfs
constexpr unsigned int WQ_POWER_EFFICIENT = 1 << 7;  // unbound when workqueue.power_efficient
constexpr unsigned int __WQ_DRAINING = 1 << 16;      // internal: refuses outside items
constexpr unsigned int __WQ_ORDERED = 1 << 17;       // internal: one item at a time, in order

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_MAX_UNBOUND_PER_CPU = 4;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
// Unbound queues may run more at once: the larger of 512 and 4 per possible CPU.
#define WQ_UNBOUND_MAX_ACTIVE \
    max_t(int, WQ_MAX_ACTIVE, WQ_MAX_UNBOUND_PER_CPU * (int)num_possible_cpus())

extern "C" {

// The system work queues; set up by init_workqueues, null before.
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

// May sleep. Returns the queue, or null after undoing everything. key and
// lock_name have no use in this build.
__printf(1, 6) struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
                                                             int max_active,
                                                             struct lock_class_key *key,
                                                             const char *lock_name, ...);
// May sleep. Drains the queue; a queue that still has work afterwards is
// left in place with warnings.
void destroy_workqueue(struct workqueue_struct *wq);

// May sleep.
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
// May sleep. 0, -EINVAL (bound or populated ordered queue) or -ENOMEM.
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

// Never sleeps on a contended path longer than a pool lock; not from
// hard-interrupt context (the locks sleep in this build). False when the
// item was already pending.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *work,
                           unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay);
// The timer function of delayed work (timer softirq context).
void delayed_work_timer_fn(unsigned long data);

// May sleep.
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
// May sleep. 0 or -ENOMEM.
int schedule_on_each_cpu(work_func_t func);
// 0 when fn ran at once, 1 when it was queued (interrupt context).
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

// May sleep. True when it had to wait / the item was pending.
bool flush_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
// Any context; reads the task's worker with fault-tolerant accesses.
void print_worker_info(const char *log_lvl, struct task_struct *task);

// May sleep. Runs fn(arg) on a worker bound to cpu and returns its result.
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);

// The system task freezer's side.
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

int workqueue_sysfs_register(struct workqueue_struct *wq);

// Called by schedule() for tasks with PF_WQ_WORKER: before switching away
// from a task that blocks, and after every return from the switch.
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);

int init_workqueues(void);

} // extern "C"

#define alloc_workqueue(fmt, flags, max_active, ...) \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
// Runs at most one item at a time, in queueing order.
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) \
    alloc_workqueue("%s", WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, (name))

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                      unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                    unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
    return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work)
{
    return queue_work(system_wq, work);
}
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}
// Whether the system queues exist yet.
static inline bool keventd_up(void)
{
    return system_wq != nullptr;
}
