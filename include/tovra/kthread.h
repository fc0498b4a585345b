#pragma once
// Kernel threads: created by kthreadd on request, started asleep, then
// bound, woken, parked and stopped by their owners; and the single-thread
// work list (kthread worker).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/errno.h>

struct task_struct;
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

// Guards work_list, current_work, task and every work->worker update.
struct kthread_worker {
    spinlock_t lock;
    struct list_head work_list;
    struct task_struct *task;
    struct kthread_work *current_work;
};

struct kthread_work {
    struct list_head node;          // self-linked: not queued
    kthread_work_func_t func;
    wait_queue_head_t done;         // for users; not used here
    struct kthread_worker *worker;  // last worker queued on, never cleared
};

extern "C" {
extern struct task_struct *kthreadd_task;

__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
                                                         int node, const char namefmt[], ...);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                          unsigned int cpu, const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
// The end of a thread that is done before it is told to stop: it sleeps
// until kthread_stop, so that its task is still there then. Returns 0.
int kthread_wait_for_stop(void);
// Freezes if asked, leaving the freezer when stopped; whether to stop.
bool kthread_freezable_should_stop(bool *was_frozen);
bool kthread_should_park(void);
void kthread_parkme(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void *kthread_data(struct task_struct *k);
// As kthread_data, read with fault-tolerant accesses (for dumps of tasks
// that may be dying); null when a read faults.
void *probe_kthread_data(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
int kthreadd(void *unused);

void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key);
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);
}

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Creates and wakes the thread; returns it or an error pointer.
#define kthread_run(threadfn, data, namefmt, ...)                                       \
    ({                                                                                  \
        struct task_struct *k__ = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(k__))                                                               \
            wake_up_process(k__);                                                       \
        k__;                                                                            \
    })

#define init_kthread_worker(worker) __init_kthread_worker((worker), #worker, nullptr)

static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn)
{
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    init_waitqueue_head(&work->done);
}
