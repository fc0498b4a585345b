// Extended task accounting: the identity and time fields of a statistics
// record, and the integrals of resident and virtual memory over CPU time.
#include <tovra/tsacct_kern.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/pid_namespace.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <uapi/tovra/taskstats.h>

namespace {

// CPU times in jiffies to µs in 64 bits: the 32-bit conversion wraps after
// about 72 minutes of CPU time.
u64 cputime_to_usecs64(unsigned long j)
{
    return (u64)j * (USEC_PER_SEC / HZ);
}

} // namespace

extern "C" {

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
                   struct taskstats *stats, struct task_struct *tsk)
{
    struct timespec now, uptime;
    ktime_get_ts(&now);
    s64 elapsed = ((s64)now.tv_sec - tsk->start_time.tv_sec) * NSEC_PER_SEC +
                  (now.tv_nsec - tsk->start_time.tv_nsec);
    uptime.tv_sec = (time_t)(elapsed / NSEC_PER_SEC);
    stats->ac_etime = (u64)(elapsed / NSEC_PER_USEC);
    stats->ac_btime = (u32)(get_seconds() - (unsigned long)uptime.tv_sec);
    if (thread_group_leader(tsk)) {
        stats->ac_exitcode = (u32)tsk->exit_code;
        if (tsk->flags & PF_FORKNOEXEC)
            stats->ac_flag |= AFORK;
    }
    if (tsk->flags & PF_SUPERPRIV)
        stats->ac_flag |= ASU;
    if (tsk->flags & PF_DUMPCORE)
        stats->ac_flag |= ACORE;
    if (tsk->flags & PF_SIGNALED)
        stats->ac_flag |= AXSIG;
    stats->ac_nice = (u8)task_nice(tsk);
    stats->ac_sched = (u8)tsk->policy;
    stats->ac_pid = (u32)task_pid_nr_ns(tsk, pid_ns);
    rcu_read_lock();
    const struct cred *tcred = __task_cred(tsk);
    stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
    stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
    stats->ac_ppid = pid_alive(tsk) ? (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent),
                                                          pid_ns)
                                    : 0;
    rcu_read_unlock();
    stats->ac_utime = cputime_to_usecs64(tsk->utime);
    stats->ac_stime = cputime_to_usecs64(tsk->stime);
    stats->ac_utimescaled = cputime_to_usecs64(tsk->utimescaled);
    stats->ac_stimescaled = cputime_to_usecs64(tsk->stimescaled);
    stats->ac_minflt = tsk->min_flt;
    stats->ac_majflt = tsk->maj_flt;
    // The record's name field is wider than the task's: zero-padded.
    memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
    memcpy(stats->ac_comm, tsk->comm, sizeof(tsk->comm));
}

void xacct_add_tsk(struct taskstats *stats, struct task_struct *p)
{
    constexpr u64 KB = 1024;
    constexpr u64 MB = 1024 * KB;
    // Page-microseconds to MiB-microseconds, divided without the product
    // (the same figure): times PAGE_SIZE overflows 64 bits after a few
    // hours of CPU time at 1 GiB.
    static_assert(MB % PAGE_SIZE == 0);
    stats->coremem = p->acct_rss_mem1 / (MB / PAGE_SIZE);
    stats->virtmem = p->acct_vm_mem1 / (MB / PAGE_SIZE);
    if (struct mm_struct *mm = get_task_mm(p)) {
        unsigned long rss = get_mm_rss(mm);
        unsigned long hiwater_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
        unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
        stats->hiwater_rss = (u64)hiwater_rss * PAGE_SIZE / KB;
        stats->hiwater_vm = (u64)hiwater_vm * PAGE_SIZE / KB;
        mmput(mm);
    }
    stats->read_char = p->ioac.rchar & ~(KB - 1);
    stats->write_char = p->ioac.wchar & ~(KB - 1);
    stats->read_syscalls = p->ioac.syscr & ~(KB - 1);
    stats->write_syscalls = p->ioac.syscw & ~(KB - 1);
    stats->read_bytes = p->ioac.read_bytes & ~(KB - 1);
    stats->write_bytes = p->ioac.write_bytes & ~(KB - 1);
    stats->cancelled_write_bytes = p->ioac.cancelled_write_bytes & ~(KB - 1);
}

// Interrupts off: the tick's own update may run on this CPU.
static void __acct_update_integrals(struct task_struct *tsk, unsigned long utime,
                                    unsigned long stime)
{
    if (!tsk->mm)
        return;
    unsigned long time = utime + stime;
    struct timeval tv;
    jiffies_to_timeval(time - tsk->acct_timexpd, &tv);
    u64 delta = (u64)tv.tv_sec * USEC_PER_SEC + (u64)tv.tv_usec;
    if (delta == 0)
        return;
    tsk->acct_timexpd = time;
    long file = (long)get_mm_counter(tsk->mm, MM_FILEPAGES);
    long anon = (long)get_mm_counter(tsk->mm, MM_ANONPAGES);
    u64 rss = (u64)(file > 0 ? file : 0) + (u64)(anon > 0 ? anon : 0);
    tsk->acct_rss_mem1 += delta * rss;
    tsk->acct_vm_mem1 += delta * tsk->mm->total_vm;
}

void acct_update_integrals(struct task_struct *tsk)
{
    unsigned long flags;
    local_irq_save(flags);
    __acct_update_integrals(tsk, tsk->utime, tsk->stime);
    local_irq_restore(flags);
}

void acct_account_cputime(struct task_struct *tsk)
{
    __acct_update_integrals(tsk, tsk->utime, tsk->stime);
}

void acct_clear_integrals(struct task_struct *tsk)
{
    tsk->acct_timexpd = 0;
    tsk->acct_rss_mem1 = 0;
    tsk->acct_vm_mem1 = 0;
}

} // extern "C"
