// Orlet: the ptrace scope, a system-wide narrowing of who may attach to a
// process with ptrace, on top of the capability rules and beside whichever
// security module is active. The hook layer calls it directly.
#include <tovra/orlet.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/ptrace.h>
#include <tovra/ratelimit.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/sysctl.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/prctl.h>
#include "orlet_internal.h"

extern "C" {

int ptrace_scope;

} // extern "C"

namespace {

// One exception: tracer (NULL: any process) may attach to tracee, a
// thread-group leader, under the relational scope.
struct ptrace_relation {
    struct task_struct *tracer;
    // The tracer's thread-group leader, as tracee is. Readers only compare
    // with it and never read the tracer's task: a task's last put marks its
    // exceptions from an RCU callback and frees the task right after, while
    // a reader that found the exception just before may still walk it.
    // A tracer already unhashed when the entry is made names itself.
    struct task_struct *tracer_leader;
    struct task_struct *tracee;
    bool invalid;
    struct list_head node;
    struct rcu_head rcu;
};

} // namespace

extern "C" {

// Read under RCU; changed under ptracer_relations_lock.
LIST_HEAD(ptracer_relations);

DEFINE_SPINLOCK(ptracer_relations_lock);

} // extern "C"

namespace {

int zero;
} // namespace

extern "C" {

int max_scope = 3;

} // extern "C"

namespace {

// Writes of the scope, one at a time: a write that finds the minimum still
// low must not store after a write of the maximum has locked it.
DEFINE_MUTEX(scope_write_mutex);

DEFINE_RATELIMIT_STATE(attach_notice_limit, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(traceme_notice_limit, 5 * HZ, 10);

} // namespace

namespace orlet_detail {

void (*tracer_found_hook)(struct task_struct *tracer);

struct task_struct *exception_tracer_leader(struct task_struct *tracee, bool *found)
{
    *found = false;
    struct task_struct *leader = nullptr;
    rcu_read_lock();
    struct ptrace_relation *relation;
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (!READ_ONCE(relation->invalid) && relation->tracee == tracee) {
            *found = true;
            leader = relation->tracer_leader;
            break;
        }
    }
    rcu_read_unlock();
    return leader;
}

} // namespace orlet_detail

extern "C" {

static void orlet_relation_cleanup(struct work_struct *work);

DECLARE_WORK(orlet_relation_work, orlet_relation_cleanup);

static void orlet_relation_cleanup(struct work_struct *work)
{
    spin_guard g(&ptracer_relations_lock);
    struct ptrace_relation *relation, *next;
    list_for_each_entry_safe(relation, next, &ptracer_relations, node) {
        if (relation->invalid) {
            list_del_rcu(&relation->node);
            kfree_rcu(relation, rcu);
        }
    }
}

// Adds or replaces the exception of tracee; 0 or -ENOMEM.
static int orlet_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
    auto *added = static_cast<struct ptrace_relation *>(kmalloc(sizeof(struct ptrace_relation), GFP_KERNEL));
    if (!added)
        return -ENOMEM;
    added->tracer = tracer;
    added->tracer_leader = nullptr;
    added->tracee = tracee;
    added->invalid = false;
    spin_guard g(&ptracer_relations_lock);
    // One read section from the tracer's leader to the insertion: a leader
    // released after the tracer was still hashed is freed, and its
    // exceptions marked, only after the entry is in the list. A tracer
    // already unhashed may have lost its leader: it names only itself.
    rcu_read_lock();
    if (tracer) {
        struct task_struct *leader = rcu_dereference(tracer->group_leader);
        added->tracer_leader = pid_alive(tracer) ? leader : tracer;
    }
    struct ptrace_relation *relation;
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (relation->invalid)
            continue;
        if (relation->tracee == tracee) {
            list_replace_rcu(&relation->node, &added->node);
            kfree_rcu(relation, rcu);
            rcu_read_unlock();
            return 0;
        }
    }
    list_add_rcu(&added->node, &ptracer_relations);
    rcu_read_unlock();
    return 0;
}

// Marks every exception of tracee, and every one naming tracer (or made
// while tracer led the tracer's process) when it is not NULL; the work item
// unlinks them.
static void orlet_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
    bool marked = false;
    rcu_read_lock();
    struct ptrace_relation *relation;
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (relation->invalid)
            continue;
        if (relation->tracee == tracee ||
            (tracer && (relation->tracer == tracer || relation->tracer_leader == tracer))) {
            WRITE_ONCE(relation->invalid, true);
            marked = true;
        }
    }
    rcu_read_unlock();
    if (marked)
        schedule_work(&orlet_relation_work);
}

// Under RCU. 1 when child is in the thread group that leader leads or in
// one below it; leader is only compared with.
static int descends_from_leader(const struct task_struct *leader, struct task_struct *child)
{
    if (!leader || !child)
        return 0;
    struct task_struct *walker = child;
    while (walker->pid > 0) {
        if (!thread_group_leader(walker))
            walker = rcu_dereference(walker->group_leader);
        if (walker == leader)
            return 1;
        walker = rcu_dereference(walker->real_parent);
    }
    return 0;
}

// Under RCU. 1 when child is parent's thread group or one below it.
static int task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
    if (!parent || !child)
        return 0;
    if (!thread_group_leader(parent))
        parent = rcu_dereference(parent->group_leader);
    return descends_from_leader(parent, child);
}

// Under RCU. 1 when an exception lets tracer attach to tracee.
static int ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
    if (!thread_group_leader(tracee))
        tracee = rcu_dereference(tracee->group_leader);
    struct ptrace_relation *relation;
    const struct task_struct *leader = nullptr;
    bool found = false;
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (READ_ONCE(relation->invalid))
            continue;
        if (relation->tracee == tracee) {
            leader = relation->tracer_leader;
            found = true;
            break;
        }
    }
    return found && (!leader || descends_from_leader(leader, tracer));
}

int orlet_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    if (int rc = cap_ptrace_access_check(child, mode))
        return rc;
    if (!(mode & PTRACE_MODE_ATTACH))
        return 0;
    int rc = 0;
    switch (READ_ONCE(ptrace_scope)) {
    case ORLET_SCOPE_DISABLED:
        break;
    case ORLET_SCOPE_RELATIONAL:
        rcu_read_lock();
        if (!task_is_descendant(current, child) && !ptracer_exception_found(current, child) &&
            !ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
            rc = -EPERM;
        rcu_read_unlock();
        break;
    case ORLET_SCOPE_CAPABILITY:
        // The check does not sleep: inside the read section the child's
        // credentials, and with them its namespace, cannot be freed.
        rcu_read_lock();
        if (!ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
            rc = -EPERM;
        rcu_read_unlock();
        break;
    default:
        rc = -EPERM;
        break;
    }
    if (rc && __ratelimit(&attach_notice_limit))
        pr_notice("ptrace of pid %d was attempted by: %s (pid %d)\n", child->pid, current->comm,
                  current->pid);
    return rc;
}

int orlet_ptrace_traceme(struct task_struct *parent)
{
    if (int rc = cap_ptrace_traceme(parent))
        return rc;
    int rc = 0;
    switch (READ_ONCE(ptrace_scope)) {
    case ORLET_SCOPE_DISABLED:
    case ORLET_SCOPE_RELATIONAL:
        break;
    case ORLET_SCOPE_CAPABILITY:
        if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
            rc = -EPERM;
        break;
    default:
        rc = -EPERM;
        break;
    }
    if (rc && __ratelimit(&traceme_notice_limit))
        pr_notice("ptraceme of pid %d was attempted by: %s (pid %d)\n", current->pid,
                  parent->comm, parent->pid);
    return rc;
}

void orlet_task_free(struct task_struct *task)
{
    orlet_ptracer_del(task, task);
}

int orlet_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                     unsigned long arg5)
{
    int rc = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (rc != -ENOSYS)
        return rc;
    if (option != PR_SET_PTRACER)
        return -ENOSYS;
    struct task_struct *myself;
    rcu_read_lock();
    myself = current->group_leader;
    get_task_struct(myself);
    rcu_read_unlock();
    if (arg2 == 0) {
        orlet_ptracer_del(nullptr, myself);
        rc = 0;
    } else if (arg2 == PR_SET_PTRACER_ANY) {
        rc = orlet_ptracer_add(nullptr, myself);
    } else {
        struct task_struct *tracer;
        rcu_read_lock();
        // A process ID that does not fit a pid_t names no process.
        tracer = arg2 <= (unsigned long)INT_MAX ? find_task_by_vpid((pid_t)arg2) : nullptr;
        if (tracer)
            get_task_struct(tracer);
        rcu_read_unlock();
        if (!tracer) {
            rc = -EINVAL;
        } else {
            if (auto hook = READ_ONCE(orlet_detail::tracer_found_hook))
                hook(tracer);
            rc = orlet_ptracer_add(tracer, myself);
            put_task_struct(tracer);
        }
    }
    put_task_struct(myself);
    return rc;
}

int orlet_dointvec_minmax(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!capable(CAP_SYS_PTRACE))
        return -EPERM;
    mutex_guard g(&scope_write_mutex);
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Once at the maximum, the minimum follows it: the scope is locked.
    if (!rc && *static_cast<int *>(table->data) == *static_cast<int *>(table->extra2))
        table->extra1 = table->extra2;
    return rc;
}

} // extern "C"

namespace {

struct ctl_path orlet_sysctl_path[] = {
    { .procname = "kernel" },
    { .procname = "orlet" },
    {},
};

} // namespace

extern "C" {

struct ctl_table orlet_sysctl_table[] = {
    {
        .procname = "ptrace_scope",
        .data = &ptrace_scope,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = orlet_dointvec_minmax,
        .extra1 = &zero,
        .extra2 = &max_scope,
    },
    {},
};

void __init orlet_init(void)
{
    pr_info("Orlet: disabled by default; enable with sysctl kernel.orlet.*\n");
    if (!register_sysctl_paths(orlet_sysctl_path, orlet_sysctl_table))
        panic("Orlet: sysctl registration failed.\n");
}

} // extern "C"
