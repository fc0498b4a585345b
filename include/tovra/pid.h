#pragma once
// Process identifiers. A struct pid names a thread, a process group or a
// session, with one number in each PID namespace from the initial one down
// to the namespace it was allocated in. Lookups run under RCU; the objects
// are freed after a grace period.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>

struct task_struct;
struct pid_namespace;

enum pid_type {
    PIDTYPE_PID,
    PIDTYPE_PGID,
    PIDTYPE_SID,
    PIDTYPE_MAX
};

// One number in one namespace, hashed by (nr, ns) in pid_hash.
struct upid {
    int nr;
    struct pid_namespace *ns;
    struct hlist_node pid_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;                     // depth of the namespace of allocation
    struct hlist_head tasks[PIDTYPE_MAX];   // tasks whose link of that type points here
    struct callback_head rcu;
    struct upid numbers[1];                 // level + 1 entries; [level] is the own one
};

// A task's link to the struct pid of one type.
struct pid_link {
    struct hlist_node node;
    struct pid *pid;
};

extern "C" {
// Number 0 of the initial namespace: the idle tasks'. Never freed.
extern struct pid init_struct_pid;

// Null is ignored. The last reference frees the object.
void put_pid(struct pid *pid);
// Caller holds rcu_read_lock. Null pid allowed.
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
// tasklist_lock held for writing.
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task,
                  enum pid_type type);

// A number in ns and every ancestor; null when none is left or ns is dying.
struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);

// Caller holds rcu_read_lock.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);

void pidhash_init(void);
void pidmap_init(void);
}

static inline struct pid *get_pid(struct pid *pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}

// The number in the initial namespace.
static inline pid_t pid_nr(struct pid *pid)
{
    return pid ? pid->numbers[0].nr : 0;
}

// The namespace the pid was allocated in.
static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

// Walks the tasks whose link of `type` points at pid (under RCU or
// tasklist_lock). A null pid walks nothing.
#define do_each_pid_task(pid, type, task)                                          \
    do {                                                                            \
        if ((pid) != nullptr)                                                       \
            hlist_for_each_entry_rcu((task), &(pid)->tasks[type], pids[type].node) {

#define while_each_pid_task(pid, type, task)                                       \
                if ((type) == PIDTYPE_PID)                                          \
                    break;                                                          \
            }                                                                       \
    } while (0)
