// Scheduling policy and priority changes for kernel callers: the policy
// calls, nice levels, and the priority boost of the priority-inheriting
// locks. A change happens under the task's pi_lock and run queue lock with
// the task dequeued and requeued around it. The system calls are in
// syscalls.cpp.
#include "sched.h"
#include "classes.h"
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/rtmutex.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/sched/signal.h>
#include <uapi/tovra/resource.h>
#include <trace/events/sched.h>

namespace {

// The keep-the-policy value of sched_attr.sched_policy.
constexpr u32 SETPARAM_POLICY = ~0U;

inline bool fair_policy(int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_BATCH;
}

inline bool rt_policy(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

inline bool valid_policy(int policy)
{
    return policy == SCHED_IDLE || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}

// The soft resource limits of nice levels (as 20 - nice) and real-time
// priorities.
inline unsigned long nice_rlimit(const struct task_struct *p)
{
    return task_rlimit(p, RLIMIT_NICE);
}

inline unsigned long rtprio_rlimit(const struct task_struct *p)
{
    return task_rlimit(p, RLIMIT_RTPRIO);
}

// Takes a task off its queue and out of the running slot while its class
// or priority changes, and back afterwards. Run queue lock held.
class requeue_around {
public:
    requeue_around(struct rq *rq, struct task_struct *p)
        : rq_(rq), p_(p), on_rq_(p->on_rq), running_(task_current(rq, p)),
          prev_class_(p->sched_class), oldprio_(p->prio)
    {
        if (on_rq_)
            dequeue_task(rq_, p_, 0);
        if (running_)
            p_->sched_class->put_prev_task(rq_, p_);
    }
    requeue_around(const requeue_around &) = delete;
    requeue_around &operator=(const requeue_around &) = delete;

    // Back into the (possibly new) class, then the class-change hooks.
    void finish(int enqueue_flags);
    int oldprio() const { return oldprio_; }

private:
    struct rq *rq_;
    struct task_struct *p_;
    int on_rq_;
    bool running_;
    const struct sched_class *prev_class_;
    int oldprio_;
};

} // namespace

extern "C" {

// The caller's effective user ID is the task's effective or real one.
bool check_same_owner(struct task_struct *p)
{
    const struct cred *cred = current_cred();
    rcu_read_lock();
    const struct cred *pcred = __task_cred(p);
    bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
    rcu_read_unlock();
    return match;
}

static int __normal_prio(struct task_struct *p)
{
    return p->static_prio;
}

// The priority without a boost: -1 for deadline, 99 - rt_priority for
// real-time, the nice level otherwise.
static int normal_prio(struct task_struct *p)
{
    if (task_has_dl_policy(p))
        return MAX_DL_PRIO - 1;
    if (task_has_rt_policy(p))
        return MAX_RT_PRIO - 1 - (int)p->rt_priority;
    return __normal_prio(p);
}

// The effective priority: the normal one unless a lock boosts the task into
// the real-time range.
static int effective_prio(struct task_struct *p)
{
    p->normal_prio = normal_prio(p);
    if (!rt_prio(p->prio))
        return p->normal_prio;
    return p->prio;
}

int task_nice(const struct task_struct *p)
{
    return TASK_NICE(p);
}
EXPORT_SYMBOL(task_nice);

int task_prio(const struct task_struct *p)
{
    return p->prio - MAX_RT_PRIO;
}

int can_nice(const struct task_struct *p, const int nice)
{
    long nice_rlim = 20 - nice;
    return (nice_rlim >= 0 && (unsigned long)nice_rlim <= nice_rlimit(p)) || capable(CAP_SYS_NICE);
}

static void check_class_changed(struct rq *rq, struct task_struct *p,
                                const struct sched_class *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

void requeue_around::finish(int enqueue_flags)
{
    if (running_)
        p_->sched_class->set_curr_task(rq_);
    if (on_rq_)
        enqueue_task(rq_, p_, enqueue_flags);
    check_class_changed(rq_, p_, prev_class_, oldprio_);
}

// Stores the new parameters; the class and queue position follow in
// __setscheduler or when a boost ends.
static void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
    int policy = (int)attr->sched_policy;
    if (attr->sched_policy == SETPARAM_POLICY)
        policy = (int)p->policy;
    // A task that becomes round-robin starts with a whole slice, not with
    // whatever its creator left in the field.
    if (policy == SCHED_RR && p->policy != SCHED_RR)
        p->rt.time_slice = (unsigned int)sched_rr_timeslice;
    p->policy = (unsigned int)policy;
    if (dl_policy(policy)) {
        struct sched_dl_entity *dl_se = &p->dl;
        init_dl_task_timer(dl_se);
        dl_se->dl_runtime = attr->sched_runtime;
        dl_se->dl_deadline = attr->sched_deadline;
        dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
        dl_se->flags = (unsigned int)attr->sched_flags;
        dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
        dl_se->dl_throttled = 0;
        dl_se->dl_new = 1;
    } else {
        // Its bandwidth went back in dl_overflow; a value left here would
        // let a return with the same parameters skip admission, and a later
        // exit give the bandwidth back twice.
        p->dl.dl_bw = 0;
        if (fair_policy(policy))
            p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    }
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio(p);
    set_load_weight(p);
}

static void __setscheduler(struct rq *rq, struct task_struct *p, const struct sched_attr *attr)
{
    __setscheduler_params(p, attr);
    p->prio = p->normal_prio;
    if (dl_prio(p->prio))
        p->sched_class = &dl_sched_class;
    else if (rt_prio(p->prio))
        p->sched_class = &rt_sched_class;
    else
        p->sched_class = &fair_sched_class;
}

// Deadline parameters in ns: a deadline, at least 1024 ns of run time, no
// value past 2^63, runtime <= deadline <= period (when a period is given).
static bool __checkparam_dl(const struct sched_attr *attr)
{
    return attr->sched_deadline != 0 &&
           (attr->sched_period == 0 || attr->sched_period >= attr->sched_deadline) &&
           attr->sched_deadline >= attr->sched_runtime &&
           attr->sched_runtime >= (1ULL << 10) &&
           !(attr->sched_deadline & (1ULL << 63)) && !(attr->sched_period & (1ULL << 63));
}

// Admission of a bandwidth change against the task's root domain. Run queue
// lock held. 0 when admitted (and accounted), -1 when it would overflow.
static int dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
    struct dl_bw *dl_b = dl_bw_of(task_cpu(p));
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->sched_runtime) : 0;
    if (new_bw == p->dl.dl_bw)
        return 0;
    int cpus = dl_bw_cpus(task_cpu(p));
    int err = -1;
    raw_spin_guard g(&dl_b->lock);
    if (dl_policy(policy) && !task_has_dl_policy(p)) {
        if (dl_admission::fits(dl_b->bw, cpus, dl_b->total_bw, 0, new_bw)) {
            dl_b->total_bw += new_bw;
            err = 0;
        }
    } else if (dl_policy(policy) && task_has_dl_policy(p)) {
        if (dl_admission::fits(dl_b->bw, cpus, dl_b->total_bw, p->dl.dl_bw, new_bw)) {
            dl_b->total_bw = dl_admission::released(dl_b->total_bw, p->dl.dl_bw) + new_bw;
            err = 0;
        }
    } else if (!dl_policy(policy) && task_has_dl_policy(p)) {
        dl_b->total_bw = dl_admission::released(dl_b->total_bw, p->dl.dl_bw);
        err = 0;
    }
    return err;
}

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
    int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1
                                                     : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
    int policy, reset_on_fork;
    BUG_ON(in_interrupt());

recheck:
    // What the checks below take of the task. Another caller may change it
    // before the locks are taken; then they are made again, so that no
    // change passes against a state the task has left (a priority lowered
    // meanwhile is not raised back to one the caller may no longer set).
    const int seen_policy = (int)READ_ONCE(p->policy);
    const unsigned int seen_rt_priority = READ_ONCE(p->rt_priority);
    const int seen_nice = PRIO_TO_NICE(READ_ONCE(p->static_prio));
    const int seen_reset_on_fork = p->sched_reset_on_fork;
    if (attr->sched_policy == SETPARAM_POLICY) {
        reset_on_fork = seen_reset_on_fork;
        policy = seen_policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
        policy = (int)attr->sched_policy;
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
        return -EINVAL;
    // Real-time priorities 1..99; every other policy has priority 0.
    if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
        return -EINVAL;
    if ((dl_policy(policy) && !__checkparam_dl(attr)) ||
        (rt_policy(policy) != (attr->sched_priority != 0)))
        return -EINVAL;

    // Without the right to raise priorities, a user caller may only lower
    // them within its limits, on tasks of its own.
    if (user && !capable(CAP_SYS_NICE)) {
        if (fair_policy(policy) && attr->sched_nice < seen_nice && !can_nice(p, attr->sched_nice))
            return -EPERM;
        if (rt_policy(policy)) {
            unsigned long rlim_rtprio = rtprio_rlimit(p);
            if (policy != seen_policy && !rlim_rtprio)
                return -EPERM;
            if (attr->sched_priority > seen_rt_priority && attr->sched_priority > rlim_rtprio)
                return -EPERM;
        }
        if (dl_policy(policy))
            return -EPERM;
        if (seen_policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, seen_nice))
            return -EPERM;
        if (!check_same_owner(p))
            return -EPERM;
        if (seen_reset_on_fork && !reset_on_fork)
            return -EPERM;
    }
    if (user) {
        if (int retval = security_task_setscheduler(p))
            return retval;
    }
    sched_detail::test_pause(sched_detail::setscheduler_checked_pause);

    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    if (p == rq->stop) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    // Checked against a state the task has left: check again.
    if (unlikely(seen_policy != (int)p->policy || seen_rt_priority != p->rt_priority ||
                 seen_nice != TASK_NICE(p) || seen_reset_on_fork != (int)p->sched_reset_on_fork)) {
        task_rq_unlock(rq, p, &flags);
        goto recheck;
    }
    // Nothing to change (a deadline policy always goes on: its parameters
    // may differ).
    if (unlikely(policy == (int)p->policy)) {
        if (fair_policy(policy) && attr->sched_nice != TASK_NICE(p))
            goto change;
        if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
            goto change;
        if (dl_policy(policy))
            goto change;
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
change:
    if (user && dl_policy(policy) && rt_bandwidth_enabled()) {
        struct root_domain *rd = rq->rd;
        if (!cpumask_subset(&rd->span, &p->cpus_allowed) || rd->dl_bw.bw == 0) {
            task_rq_unlock(rq, p, &flags);
            return -EPERM;
        }
    }
    if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
        task_rq_unlock(rq, p, &flags);
        return -EBUSY;
    }

    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    // A boost at least as high as the new priority stays; the new
    // parameters take effect when it ends.
    if (rt_mutex_check_prio(p, newprio)) {
        __setscheduler_params(p, attr);
        task_rq_unlock(rq, p, &flags);
        return 0;
    }

    {
        requeue_around requeue(rq, p);
        __setscheduler(rq, p, attr);
        // A task whose priority did not rise keeps its place ahead of its
        // equals.
        requeue.finish(oldprio <= p->prio ? ENQUEUE_HEAD : 0);
    }
    task_rq_unlock(rq, p, &flags);
    rt_mutex_adjust_pi(p);
    return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param,
                               bool check)
{
    struct sched_attr attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}
EXPORT_SYMBOL_GPL(sched_setscheduler);

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
    return __sched_setscheduler(p, attr, true);
}
EXPORT_SYMBOL_GPL(sched_setattr);

// For kernel threads that set their own policy: no privilege checks.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

void set_user_nice(struct task_struct *p, long nice)
{
    if (TASK_NICE(p) == nice || nice < -20 || nice > 19)
        return;
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    // Real-time and deadline tasks keep the value for a return to a fair
    // policy.
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        p->static_prio = NICE_TO_PRIO(nice);
        task_rq_unlock(rq, p, &flags);
        return;
    }
    int on_rq = p->on_rq;
    if (on_rq)
        dequeue_task(rq, p, 0);
    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p);
    int old_prio = p->prio;
    p->prio = effective_prio(p);
    int delta = p->prio - old_prio;
    if (on_rq) {
        enqueue_task(rq, p, 0);
        // Reschedule when the priority rose, or fell for the running task.
        if (delta < 0 || (delta > 0 && task_running(rq, p)))
            resched_task(rq->curr);
    }
    task_rq_unlock(rq, p, &flags);
}
EXPORT_SYMBOL(set_user_nice);

// Called with p->pi_lock held by the priority-inheriting locks.
void rt_mutex_setprio(struct task_struct *p, int prio)
{
    BUG_ON(prio > MAX_PRIO);
    struct rq *rq = __task_rq_lock(p);
    // The idle task is never boosted.
    if (unlikely(p == rq->idle)) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_on);
        __task_rq_unlock(rq);
        return;
    }
    trace_sched_pi_setprio(p, prio);
    p->pi_top_task = rt_mutex_get_top_task(p);
    int oldprio = p->prio;
    requeue_around requeue(rq, p);

    int enqueue_flag = 0;
    struct task_struct *pi_task = p->pi_top_task;
    if (dl_prio(prio)) {
        if (!dl_prio(p->normal_prio) ||
            (pi_task && dl_time_before(pi_task->dl.deadline, p->dl.deadline))) {
            p->dl.dl_boosted = 1;
            p->dl.dl_throttled = 0;
            enqueue_flag = ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        p->sched_class = &dl_sched_class;
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < prio)
            enqueue_flag = ENQUEUE_HEAD;
        p->sched_class = &rt_sched_class;
    } else {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        p->sched_class = &fair_sched_class;
    }
    p->prio = prio;
    requeue.finish(enqueue_flag);
    __task_rq_unlock(rq);
}

// Back to the normal policy at nice 0. pi_lock and the run queue lock held.
static void normalize_task(struct rq *rq, struct task_struct *p)
{
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    // Leaving the deadline class gives back the task's bandwidth.
    if (task_has_dl_policy(p))
        dl_overflow(p, SCHED_NORMAL, &attr);
    int on_rq = p->on_rq;
    {
        requeue_around requeue(rq, p);
        __setscheduler(rq, p, &attr);
        requeue.finish(0);
    }
    if (on_rq)
        resched_task(rq->curr);
}

// The emergency reset: every user thread with a real-time or deadline
// priority becomes a normal one, negative nice levels go back to 0. Kernel
// threads keep theirs.
void normalize_rt_tasks(void)
{
    unsigned long flags;
    read_lock_irqsave(&tasklist_lock, flags);
    struct task_struct *g, *p;
    do_each_thread(g, p) {
        if (!p->mm)
            continue;
        p->se.exec_start = 0;
        if (!dl_task(p) && !rt_task(p)) {
            if (TASK_NICE(p) < 0)
                set_user_nice(p, 0);
            continue;
        }
        unsigned long rq_flags;
        struct rq *rq = task_rq_lock(p, &rq_flags);
        normalize_task(rq, p);
        task_rq_unlock(rq, p, &rq_flags);
    } while_each_thread(g, p);
    read_unlock_irqrestore(&tasklist_lock, flags);
}

} // extern "C"

sched_detail::pause_point sched_detail::setscheduler_checked_pause;
sched_detail::pause_point sched_detail::getattr_fill_pause;
