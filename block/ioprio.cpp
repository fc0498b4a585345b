// The ioprio_set and ioprio_get calls: a task's I/O priority lives in its
// I/O context, which setting it creates.
#include <tovra/ioprio.h>
#include <tovra/iocontext.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>

extern "C" {

int set_task_ioprio(struct task_struct *task, int ioprio)
{
    const struct cred *cred = current_cred();
    rcu_read_lock();
    const struct cred *tcred = __task_cred(task);
    bool own = uid_eq(tcred->uid, cred->euid) || uid_eq(tcred->uid, cred->uid);
    rcu_read_unlock();
    if (!own && !capable(CAP_SYS_NICE))
        return -EPERM;

    if (int err = security_task_setioprio(task, ioprio); err)
        return err;

    // A context that cannot be had is not reported: the call still succeeds.
    struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC, -1);
    if (ioc) {
        ioc->ioprio = (unsigned short)ioprio;
        put_io_context(ioc);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(set_task_ioprio);

int ioprio_best(unsigned short aprio, unsigned short bprio)
{
    unsigned short aclass = IOPRIO_PRIO_CLASS(aprio);
    unsigned short bclass = IOPRIO_PRIO_CLASS(bprio);
    if (aclass == IOPRIO_CLASS_NONE)
        aclass = IOPRIO_CLASS_BE;
    if (bclass == IOPRIO_CLASS_NONE)
        bclass = IOPRIO_CLASS_BE;
    if (aclass == bclass)
        return aprio < bprio ? aprio : bprio;
    return aclass < bclass ? aprio : bprio;
}

} // extern "C"

namespace {

// The value's own rules, checked before any target is looked up.
int ioprio_check_value(int ioprio)
{
    int data = IOPRIO_PRIO_DATA(ioprio);
    switch (ioprio < 0 ? -1 : (int)IOPRIO_PRIO_CLASS(ioprio)) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        if (data >= IOPRIO_BE_NR)
            return -EINVAL;
        return 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return data ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

int get_task_ioprio(struct task_struct *p)
{
    if (int ret = security_task_getioprio(p); ret)
        return ret;
    int ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
    task_lock(p);
    if (p->io_context)
        ret = p->io_context->ioprio;
    task_unlock(p);
    return ret;
}

// The user record `who` names (0: the caller's own), or null with *err set.
// A record from find_user is returned in *found for free_uid.
bool ioprio_user(int who, kuid_t *uid, struct user_struct **found)
{
    const struct cred *cred = current_cred();
    *found = nullptr;
    // Even 0 must name a user of the caller's namespace.
    kuid_t k = make_kuid(cred->user_ns, (uid_t)who);
    if (!uid_valid(k))
        return false;
    if (!who) {
        *uid = cred->user->uid;
        return true;
    }
    *found = find_user(k);
    if (!*found)
        return false;
    *uid = (*found)->uid;
    return true;
}

// Visits every thread that which and who name, in one RCU read section
// under the task-list lock. visit returns false when it failed: in a
// process group that ends the process's remaining threads and the walk
// goes on with the next process; among a user's threads it ends the walk.
// -ESRCH when the process or the user does not exist, -EINVAL for an
// unknown which, else 0 (a group or user without threads visits none).
template <typename F> int ioprio_for_each_target(int which, int who, F visit)
{
    int ret = 0;
    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            visit(p);
        else
            ret = -ESRCH;
        break;
    }
    case IOPRIO_WHO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        struct task_struct *g;
        do_each_pid_task(pgrp, PIDTYPE_PGID, g) {
            struct task_struct *t = g;
            do {
                if (!visit(t))
                    break;
            } while_each_thread(g, t);
        } while_each_pid_task(pgrp, PIDTYPE_PGID, g);
        break;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        struct user_struct *user;
        if (!ioprio_user(who, &uid, &user)) {
            ret = -ESRCH;
            break;
        }
        struct task_struct *g, *t;
        do_each_thread(g, t) {
            if (uid_eq(task_uid(t), uid) && !visit(t))
                goto user_done;
        } while_each_thread(g, t);
    user_done:
        free_uid(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return ret;
}

} // namespace

extern "C" {

// The answer is the last set attempted (-ESRCH if none was).
long sys_ioprio_set(int which, int who, int ioprio)
{
    if (int err = ioprio_check_value(ioprio); err)
        return err;

    int ret = -ESRCH;
    int err = ioprio_for_each_target(which, who, [&](struct task_struct *t) {
        ret = set_task_ioprio(t, ioprio);
        return ret == 0;
    });
    return err ? err : ret;
}

// A process answers for itself; in a group or a user's threads, those
// answering an error are skipped and the others combine.
long sys_ioprio_get(int which, int who)
{
    int ret = -ESRCH;
    int err = ioprio_for_each_target(which, who, [&](struct task_struct *t) {
        int tmp = get_task_ioprio(t);
        if (which == IOPRIO_WHO_PROCESS)
            ret = tmp;
        else if (tmp >= 0)
            ret = ret == -ESRCH ? tmp : ioprio_best((unsigned short)ret, (unsigned short)tmp);
        return true;
    });
    return err ? err : ret;
}

} // extern "C"
