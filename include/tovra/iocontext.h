#pragma once
// I/O contexts: the per-task (or CLONE_IO-shared) I/O priority and the
// per-queue links through which an I/O scheduler keeps per-task state.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/radix-tree.h>
#include <tovra/workqueue.h>
#include <tovra/gfp.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

enum {
    ICQ_EXITED = 1 << 2,    // the scheduler's exit hook has run for the link
};

// The link of one context with one request queue. A scheduler allocates a
// larger object from its elevator type's icq_cache with this at its start.
// The unions: the list links while the link lives, the RCU free data after.
struct io_cq {
    struct request_queue *q;
    struct io_context *ioc;
    union {
        struct list_head q_node;            // on q->icq_list, queue lock
        struct kmem_cache *__rcu_icq_cache;
    };
    union {
        struct hlist_node ioc_node;         // on ioc->icq_list, ioc->lock
        struct rcu_head __rcu_head;
    };
    unsigned int flags;
};

// Lock order: the queue lock before the context's lock.
struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;        // tasks still running; 0: links told
    atomic_t nr_tasks;

    spinlock_t lock;            // guards icq_list, icq_tree, link teardown

    unsigned short ioprio;

    // Owned by request allocation (batching).
    int nr_batch_requests;
    unsigned long last_waited;

    struct radix_tree_root icq_tree;    // links by queue id
    struct io_cq __rcu *icq_hint;       // last link found, read under RCU
    struct hlist_head icq_list;

    struct work_struct release_work;
};

extern "C" {
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
void get_io_context(struct io_context *ioc);

// Queue lock held.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
void ioc_clear_queue(struct request_queue *q);

void ioc_release_fn(struct work_struct *work);

// Fork: share (CLONE_IO) or copy a set priority into the child. 0 or -ENOMEM.
int copy_io(unsigned long clone_flags, struct task_struct *tsk);
}
