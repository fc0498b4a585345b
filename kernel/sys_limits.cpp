// Resource limits (get, set, and another process's through prlimit64) and
// the usage reports getrusage and times.
#include <tovra/resource.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/uaccess.h>
#include <tovra/mm.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/kernel_stat.h>
#include <tovra/posix-timers.h>
#include <tovra/task_io_accounting_ops.h>

extern "C" {

// The common path of the get and set calls. Either pointer may be null, for a pure read or a pure
// write. new_rlim must be a kernel copy that may be written to, since a CPU limit of 0 is adjusted
// in place.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
               struct rlimit *old_rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }

    int retval = 0;
    read_lock(&tasklist_lock);
    // A task without sighand has already been released from its process, so its signal->rlim must
    // not be touched. tasklist_lock stays held to the end to keep that from happening midway.
    if (!tsk->sighand) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    struct rlimit *rlim = tsk->signal->rlim + resource;
    // The limits belong to the whole process, so every thread locks the same task, the group
    // leader, to read or write the pair as one.
    task_lock(tsk->group_leader);
    if (new_rlim) {
        // Only raising the hard limit needs the capability. Lowering it is free but one-way
        // without it: after 4096 to 1024, going back to 4096 gives -EPERM.
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
        if (!retval)
            retval = security_task_setrlimit(tsk->group_leader, resource, new_rlim);
        // The CPU-time timers read a soft limit of 0 as never set. The hard
        // limit follows, so that soft never exceeds hard: 0 and 1 second
        // both end the process at its first second.
        if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0) {
            new_rlim->rlim_cur = 1;
            if (new_rlim->rlim_max == 0)
                new_rlim->rlim_max = 1;
        }
    }
    if (!retval) {
        // The old pair is copied out before it is overwritten, and under the same lock, so it is
        // exactly the pair that the new one replaced. After a refusal neither is written.
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);

    // Uses the adjusted value, so a request for 0 seconds arms the timer with 1. An infinite limit
    // needs no timer.
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
    read_unlock(&tasklist_lock);
    return retval;
}
EXPORT_SYMBOL(do_prlimit);

long sys_getrlimit(unsigned int resource, user_ptr<struct rlimit> rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        ret = -EFAULT;
    return ret;
}

// The old call's users take the values as signed: infinity reads as the
// largest positive value.
long sys_old_getrlimit(unsigned int resource, user_ptr<struct rlimit> rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    struct rlimit x;
    task_lock(current->group_leader);
    x = current->signal->rlim[resource];
    task_unlock(current->group_leader);
    // Clamps a local copy; the limit itself is not changed.
    if (x.rlim_cur > 0x7fffffff)
        x.rlim_cur = 0x7fffffff;
    if (x.rlim_max > 0x7fffffff)
        x.rlim_max = 0x7fffffff;
    return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned int resource, user_ptr<struct rlimit> rlim)
{
    struct rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

static void rlim64_to_rlim(const struct rlimit64 *r64, struct rlimit *r)
{
    // Anything that unsigned long cannot hold becomes infinity instead of being cut off. With 32
    // bits, 0x100001000 would otherwise turn into a limit of 0x1000.
    r->rlim_cur = r64->rlim_cur >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)r64->rlim_cur;
    r->rlim_max = r64->rlim_max >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)r64->rlim_max;
}

static void rlim_to_rlim64(const struct rlimit *r, struct rlimit64 *r64)
{
    // The two infinities differ when long is 32 bits wide, so the value has to be translated;
    // widening it would yield a large but finite limit.
    r64->rlim_cur = r->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_cur;
    r64->rlim_max = r->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_max;
}

// Another process's limits: its owner (all of its user and group IDs the
// caller's real ones) or the resource capability over its namespace.
static int check_prlimit_permission(struct task_struct *task)
{
    if (current == task)
        return 0;
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(task);
    // All three user IDs and all three group IDs must match, so a set-user-ID program with a
    // different effective or saved user is out of reach of the user who started it.
    if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
        uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
        gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
        return 0;
    if (ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
        return 0;
    return -EPERM;
}

long sys_prlimit64(pid_t pid, unsigned int resource, user_ptr<const struct rlimit64> new_rlim,
                   user_ptr<struct rlimit64> old_rlim)
{
    struct rlimit64 old64, new64;
    struct rlimit old, new_value;
    if (new_rlim) {
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        rlim64_to_rlim(&new64, &new_value);
    }

    rcu_read_lock();
    struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    int ret = check_prlimit_permission(tsk);
    if (ret) {
        rcu_read_unlock();
        return ret;
    }
    // The task was found under RCU, which protects it only until the unlock. The reference carries
    // it through do_prlimit and the copy to user space, and is dropped on the one path that leads
    // out from here.
    get_task_struct(tsk);
    rcu_read_unlock();

    ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old : nullptr);
    if (!ret && old_rlim) {
        rlim_to_rlim64(&old, &old64);
        // The new limit is already in force at this point, so -EFAULT from here does not mean that
        // nothing changed.
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

// A thread's own counters.
static void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
    r->ru_nvcsw += (long)t->nvcsw;
    r->ru_nivcsw += (long)t->nivcsw;
    r->ru_minflt += (long)t->min_flt;
    r->ru_majflt += (long)t->maj_flt;
    r->ru_inblock += (long)task_io_get_inblock(t);
    r->ru_oublock += (long)task_io_get_oublock(t);
}

int getrusage(struct task_struct *p, int who, user_ptr<struct rusage> ru)
{
    BUG_ON(who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD &&
           who != RUSAGE_BOTH);
    struct rusage r;
    memset(&r, 0, sizeof(r));
    unsigned long utime = 0, stime = 0, maxrss = 0;

    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(current, &utime, &stime);
        accumulate_thread_rusage(p, &r);
        maxrss = p->signal->maxrss;
    } else {
        unsigned long flags;
        // Fails when the process has already been torn down; the caller then gets a record of
        // zeros and success.
        if (!lock_task_sighand(p, &flags))
            return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
        struct signal_struct *sig = p->signal;
        // The figures of waited-for children are assigned here and the process's own are added
        // below, so RUSAGE_BOTH, which enters both blocks, yields the sum.
        if (who != RUSAGE_SELF) {
            utime = sig->cutime;
            stime = sig->cstime;
            r.ru_nvcsw = (long)sig->cnvcsw;
            r.ru_nivcsw = (long)sig->cnivcsw;
            r.ru_minflt = (long)sig->cmin_flt;
            r.ru_majflt = (long)sig->cmaj_flt;
            r.ru_inblock = (long)sig->cinblock;
            r.ru_oublock = (long)sig->coublock;
            maxrss = sig->cmaxrss;
        }
        if (who != RUSAGE_CHILDREN) {
            unsigned long tgutime, tgstime;
            thread_group_cputime_adjusted(p, &tgutime, &tgstime);
            utime += tgutime;
            stime += tgstime;
            // The counters in sig cover threads that have exited; the loop below adds those still
            // alive.
            r.ru_nvcsw += (long)sig->nvcsw;
            r.ru_nivcsw += (long)sig->nivcsw;
            r.ru_minflt += (long)sig->min_flt;
            r.ru_majflt += (long)sig->maj_flt;
            r.ru_inblock += (long)sig->inblock;
            r.ru_oublock += (long)sig->oublock;
            // Peak memory is a maximum, not a sum: children at 300 pages and the process at 200
            // report 300.
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
            struct task_struct *t = p;
            do {
                accumulate_thread_rusage(t, &r);
            } while_each_thread(p, t);
        }
        unlock_task_sighand(p, &flags);
    }

    jiffies_to_timeval(utime, &r.ru_utime);
    jiffies_to_timeval(stime, &r.ru_stime);

    // The running peak is kept in the mm and may lag behind the present size, so the larger of the
    // two is taken. A task without an mm keeps the figure found so far.
    if (who != RUSAGE_CHILDREN) {
        struct mm_struct *mm = get_task_mm(p);
        if (mm) {
            unsigned long hiwater = max(mm->hiwater_rss, get_mm_rss(mm));
            if (maxrss < hiwater)
                maxrss = hiwater;
            mmput(mm);
        }
    }
    // Pages to KiB: with 4096-byte pages the factor is 4, and 256 pages read as 1024.
    r.ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(getrusage);

long sys_getrusage(int who, user_ptr<struct rusage> ru)
{
    // RUSAGE_BOTH is for kernel callers and is refused here. The check also keeps a bad value from
    // user space away from the BUG_ON in getrusage.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    return getrusage(current, who, ru);
}

void do_sys_times(struct tms *tms)
{
    unsigned long tgutime, tgstime, cutime, cstime;
    {
        // One hold of the lock for all four figures, so that they belong to the same moment; the
        // conversion to clock ticks works on the copies afterwards.
        spin_guard g(&current->sighand->siglock);
        thread_group_cputime_adjusted(current, &tgutime, &tgstime);
        cutime = current->signal->cutime;
        cstime = current->signal->cstime;
    }
    tms->tms_utime = jiffies_to_clock_t(tgutime);
    tms->tms_stime = jiffies_to_clock_t(tgstime);
    tms->tms_cutime = jiffies_to_clock_t(cutime);
    tms->tms_cstime = jiffies_to_clock_t(cstime);
}

// The tick count is returned whole, even where it reads as an error number.
long sys_times(user_ptr<struct tms> tbuf)
{
    // A null tbuf is allowed and asks for the tick count alone.
    if (tbuf) {
        struct tms tmp;
        do_sys_times(&tmp);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

} // extern "C"
