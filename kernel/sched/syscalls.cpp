// The scheduling system calls: policy and priority, deadline attributes,
// nice, yielding, the round-robin interval and CPU affinity. They check and
// copy the user's arguments, find the task and hand over to the kernel
// interfaces of policy.cpp and the affinity code.
#include "sched.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <tovra/cpuset.h>

namespace {

constexpr u32 SETPARAM_POLICY = ~0U;
// The largest sched_attr a caller may pass: newer fields beyond ours must be 0.
constexpr u32 SCHED_ATTR_SIZE_MAX = 4096;

inline bool rt_policy(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// pid 0 is the calling thread. Under RCU.
struct task_struct *find_process_by_pid(pid_t pid)
{
    return pid ? find_task_by_vpid(pid) : current;
}

// The task of pid with a reference of the caller's, for a change that may
// block: nullptr when there is none.
struct task_struct *get_process_by_pid(pid_t pid)
{
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

// Reads a sched_attr of any size the caller knows. Newer, larger versions
// are accepted when everything we do not know is zero; a size we cannot
// take is answered with ours in the caller's size field.
int sched_copy_attr(user_ptr<struct sched_attr> uattr, struct sched_attr *attr)
{
    if (!access_ok(VERIFY_WRITE, uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    u32 size;
    if (get_user(size, user_ptr<u32>(uattr.addr())))
        return -EFAULT;
    if (size > SCHED_ATTR_SIZE_MAX || (size && size < SCHED_ATTR_SIZE_VER0))
        goto err_size;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size > SCHED_ATTR_SIZE_VER0) {
        user_ptr<const u8> tail(uattr.addr() + SCHED_ATTR_SIZE_VER0);
        for (u32 i = 0; i < size - SCHED_ATTR_SIZE_VER0; i++) {
            u8 byte;
            if (get_user(byte, tail + (long)i))
                return -EFAULT;
            if (byte)
                goto err_size;
        }
    }
    if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    if (attr->sched_nice < -20)
        attr->sched_nice = -20;
    if (attr->sched_nice > 19)
        attr->sched_nice = 19;
    return 0;

err_size:
    if (put_user((u32)SCHED_ATTR_SIZE_VER0, user_ptr<u32>(uattr.addr())))
        return -EFAULT;
    return -E2BIG;
}

long do_sched_setscheduler(pid_t pid, int policy, user_ptr<struct sched_param> param)
{
    if (!param || pid < 0)
        return -EINVAL;
    struct sched_param lparam;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long ret = sched_setscheduler(p, policy, &lparam);
    put_task_struct(p);
    return ret;
}

} // namespace

extern "C" {

long sys_sched_setscheduler(pid_t pid, int policy, user_ptr<struct sched_param> param)
{
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, user_ptr<struct sched_param> param)
{
    return do_sched_setscheduler(pid, (int)SETPARAM_POLICY, param);
}

long sys_sched_setattr(pid_t pid, user_ptr<struct sched_attr> uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    struct sched_attr attr;
    if (int ret = sched_copy_attr(uattr, &attr))
        return ret;
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long ret = sched_setattr(p, &attr);
    put_task_struct(p);
    return ret;
}

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    long ret = -ESRCH;
    if (p) {
        ret = security_task_getscheduler(p);
        if (!ret)
            ret = (long)p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    }
    rcu_read_unlock();
    return ret;
}

long sys_sched_getparam(pid_t pid, user_ptr<struct sched_param> param)
{
    if (!param || pid < 0)
        return -EINVAL;
    struct sched_param lp = {};
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    int ret = p ? security_task_getscheduler(p) : -ESRCH;
    if (!ret && task_has_rt_policy(p))
        lp.sched_priority = (int)p->rt_priority;
    rcu_read_unlock();
    if (ret)
        return ret;
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getattr(pid_t pid, user_ptr<struct sched_attr> uattr, unsigned int size,
                       unsigned int flags)
{
    if (!uattr || pid < 0 || size > SCHED_ATTR_SIZE_MAX || size < SCHED_ATTR_SIZE_VER0 || flags)
        return -EINVAL;
    struct sched_attr attr = {};
    attr.size = SCHED_ATTR_SIZE_VER0;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    int ret = p ? security_task_getscheduler(p) : -ESRCH;
    if (!ret) {
        // A change stores the policy and the 64-bit deadline parameters
        // under pi_lock: read as one, they are never half of each.
        raw_spin_guard_irqsave g(&p->pi_lock);
        attr.sched_policy = p->policy;
        if (p->sched_reset_on_fork)
            attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        if (task_has_dl_policy(p)) {
            attr.sched_priority = p->rt_priority;
            attr.sched_runtime = p->dl.dl_runtime;
            sched_detail::test_pause(sched_detail::getattr_fill_pause);
            attr.sched_deadline = p->dl.dl_deadline;
            attr.sched_period = p->dl.dl_period;
            attr.sched_flags = p->dl.flags;
        } else if (task_has_rt_policy(p)) {
            attr.sched_priority = p->rt_priority;
        } else {
            attr.sched_nice = task_nice(p);
        }
    }
    rcu_read_unlock();
    if (ret)
        return ret;
    if (!access_ok(VERIFY_WRITE, uattr, size))
        return -EFAULT;
    return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

long sys_sched_yield()
{
    local_irq_disable();
    struct rq *rq = this_rq();
    raw_spin_lock(&rq->lock);
    if (current->sched_class->yield_task)
        current->sched_class->yield_task(rq);
    // No preemption point on the way out: schedule() follows at once.
    do_raw_spin_unlock(&rq->lock);
    local_irq_enable();
    sched_preempt_enable_no_resched();
    schedule();
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return MAX_USER_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_rr_get_interval(pid_t pid, user_ptr<struct timespec> interval)
{
    if (pid < 0)
        return -EINVAL;
    unsigned int slice = 0;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    int ret = p ? security_task_getscheduler(p) : -ESRCH;
    if (!ret) {
        task_rq_guard g(p);
        if (p->sched_class->get_rr_interval)
            slice = p->sched_class->get_rr_interval(g.rq(), p);
    }
    rcu_read_unlock();
    if (ret)
        return ret;
    struct timespec ts;
    jiffies_to_timespec(slice, &ts);
    return copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

long sys_nice(int increment)
{
    // Clamped first, so that no sum below can overflow.
    if (increment < -40)
        increment = -40;
    if (increment > 40)
        increment = 40;
    int nice = task_nice(current) + increment;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    if (int ret = security_task_setnice(current, nice))
        return ret;
    set_user_nice(current, nice);
    return 0;
}

// ---- Affinity ----

// A negative pid names no process (-ESRCH, not -EINVAL): callers that grow
// their mask on -EINVAL would otherwise never stop.
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;

    long ret;
    struct cpumask new_mask;
    if (p->flags & PF_NO_SETAFFINITY) {
        ret = -EINVAL;
        goto out;
    }
    if (!check_same_owner(p)) {
        rcu_read_lock();
        bool allowed = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
        rcu_read_unlock();
        if (!allowed) {
            ret = -EPERM;
            goto out;
        }
    }
    ret = security_task_setscheduler(p);
    if (ret)
        goto out;
    struct cpumask cpus_allowed;
    cpuset_cpus_allowed(p, &cpus_allowed);
    cpumask_and(&new_mask, in_mask, &cpus_allowed);
    // A deadline task's bandwidth is admitted per root domain: it may not
    // leave part of it (checked under the task's locks).
    ret = set_user_cpus_allowed(p, &new_mask);
    // A concurrent cpuset change may have shrunk what the task may use.
    while (!ret) {
        cpuset_cpus_allowed(p, &cpus_allowed);
        if (cpumask_subset(&new_mask, &cpus_allowed))
            break;
        cpumask_copy(&new_mask, &cpus_allowed);
        ret = set_cpus_allowed_ptr(p, &new_mask);
    }
out:
    put_task_struct(p);
    return ret;
}

long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    long ret = p ? security_task_getscheduler(p) : -ESRCH;
    if (!ret) {
        raw_spin_guard_irqsave g(&p->pi_lock);
        cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
    }
    rcu_read_unlock();
    return ret;
}

long sys_sched_setaffinity(pid_t pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr)
{
    struct cpumask new_mask;
    // Bits beyond what the caller gives are clear.
    if (len < sizeof(new_mask))
        cpumask_clear(&new_mask);
    else
        len = sizeof(new_mask);
    if (copy_from_user(&new_mask, user_mask_ptr, len))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

long sys_sched_getaffinity(pid_t pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr)
{
    if ((u64)len * BITS_PER_BYTE < (u64)nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    struct cpumask mask;
    if (long ret = sched_getaffinity(pid, &mask))
        return ret;
    unsigned int retlen = len < sizeof(mask) ? len : (unsigned int)sizeof(mask);
    return copy_to_user(user_mask_ptr, &mask, retlen) ? -EFAULT : (long)retlen;
}

} // extern "C"
