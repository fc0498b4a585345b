#pragma once
// The records a thread group shares: its signal record (one per process)
// and its signal-handler record (one per set of threads sharing
// dispositions), with the resource limits the group keeps.
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/hrtimer_types.h>
#include <tovra/signal.h>
#include <tovra/acct.h>
#include <uapi/tovra/resource.h>

typedef unsigned long cputime_t;    // jiffies

// CPU-time timers of a group: the profiling and virtual interval timers,
// and the running totals process-wide CPU-time timers sample.
struct cpu_itimer {
    cputime_t expires;
    cputime_t incr;
    u32 error;
    u32 incr_error;
};
struct thread_group_cputimer {
    struct task_cputime cputime;
    int running;
    raw_spinlock_t lock;
};

struct tty_struct;
struct tty_audit_buf;
struct taskstats;
struct autogroup;

// signal_struct.flags
#define SIGNAL_STOP_STOPPED     0x00000001  // the group is stopped
#define SIGNAL_STOP_CONTINUED   0x00000002  // continued; the parent's wait has not seen it
#define SIGNAL_GROUP_EXIT       0x00000004  // the group is exiting
#define SIGNAL_GROUP_COREDUMP   0x00000008  // a core dump of the group is under way
#define SIGNAL_CLD_STOPPED      0x00000010  // the parent is still to hear of the stop
#define SIGNAL_CLD_CONTINUED    0x00000020  // the parent is still to hear of the continue
#define SIGNAL_UNKILLABLE       0x00000040  // the init of a PID namespace
#define SIGNAL_CLD_MASK         (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)

// task_struct.jobctl
#define JOBCTL_STOP_SIGMASK     0xffffU     // the signal of the pending stop
#define JOBCTL_STOP_DEQUEUED    (1U << 16)  // a stop signal was dequeued
#define JOBCTL_STOP_PENDING     (1U << 17)  // take part in a group stop
#define JOBCTL_STOP_CONSUME     (1U << 18)  // taking part consumes a count
#define JOBCTL_TRAP_STOP        (1U << 19)  // a tracer wants a stop trap
#define JOBCTL_TRAP_NOTIFY      (1U << 20)  // a tracer wants a notification trap
#define JOBCTL_TRAPPING_BIT     21
#define JOBCTL_TRAPPING         (1U << JOBCTL_TRAPPING_BIT)  // on the way into a trap
#define JOBCTL_LISTENING        (1U << 22)  // a seized tracee stopped in the listening state
#define JOBCTL_TRAP_MASK        (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK     (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

// One per thread group; freed when sigcnt drops to 0 (the last task record
// that points at it is freed). Group counters of dead threads are changed
// by release_task under tasklist_lock held for writing.
struct signal_struct {
    atomic_t sigcnt;
    atomic_t live;                      // threads that have not begun exit
    int nr_threads;                     // under tasklist_lock and siglock
    struct list_head thread_head;       // all threads through thread_node

    wait_queue_head_t wait_chldexit;    // for wait4 and waitid
    struct task_struct *curr_target;    // next thread for a group signal
    struct sigpending shared_pending;

    int group_exit_code;
    // Exec waits for the other threads to die: notify_count counts them
    // (negative: the leader is waited for), group_exit_task is the exec.
    int notify_count;
    struct task_struct *group_exit_task;
    int group_stop_count;
    unsigned int flags;                 // SIGNAL_*

    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;

    int posix_timer_id;
    struct list_head posix_timers;
    struct hrtimer real_timer;
    struct pid *leader_pid;
    ktime_t it_real_incr;
    struct cpu_itimer it[2];
    struct thread_group_cputimer cputimer;
    struct task_cputime cputime_expires;
    struct list_head cpu_timers[3];

    struct pid *tty_old_pgrp;
    int leader;                         // session leader
    struct tty_struct *tty;             // referenced
    // Terminal input auditing, under sighand->siglock.
    unsigned int audit_tty;
    unsigned int audit_tty_log_passwd;
    struct tty_audit_buf *tty_audit_buf;
    struct autogroup *autogroup;

    // Usage of dead threads, and (c-prefixed) of reaped children.
    cputime_t utime, stime, cutime, cstime;
    cputime_t gtime;
    cputime_t cgtime;
    struct task_cputime prev_cputime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    unsigned long long sum_sched_runtime;
    // I/O of dead threads; delay figures of dead threads once a thread of a
    // multi-threaded group exited (under siglock), or NULL.
    struct task_io_accounting ioac;
    struct taskstats *stats;

    struct rlimit rlim[RLIM_NLIMITS];

    struct pacct_struct pacct;          // process accounting, under siglock

    // Readers: a thread joining or leaving the group, exec of a new leader.
    struct rw_semaphore group_rwsem;

    unsigned int oom_flags;
    short oom_score_adj;
    short oom_score_adj_min;

    // Held by exec across the credential change, by mm_access and by
    // tracing attach.
    struct mutex cred_guard_mutex;
};

// One per set of threads sharing dispositions. Freed only after a grace
// period and its constructor runs once per object: a reader that found it
// under RCU may take siglock, then check that the task still points here.
struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG];   // index n-1 for signal n
    spinlock_t siglock;                 // all signal state of the group
    wait_queue_head_t signalfd_wqh;
};

extern "C" {
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
// The signal dequeue_signal would take from pending next (synchronous
// ones first), skipping those in mask; 0 for none. Under siglock.
int next_signal(struct sigpending *pending, sigset_t *mask);
// A waiting call's temporary signal mask: installed (SIGKILL and SIGSTOP
// stay deliverable), the old one kept in saved; -EINVAL for a size other
// than 8, -EFAULT. finish_sigmask puts it back, after the handler when the
// call was interrupted.
int install_sigmask(user_ptr<const sigset_t> sigmask, size_t sigsetsize, sigset_t *saved);
void finish_sigmask(bool interrupted, sigset_t *saved);
}

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit)
{
    return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}
static inline unsigned long task_rlimit_max(const struct task_struct *tsk, unsigned int limit)
{
    return READ_ONCE(tsk->signal->rlim[limit].rlim_max);
}
static inline unsigned long rlimit(unsigned int limit)
{
    return task_rlimit(current, limit);
}
static inline unsigned long rlimit_max(unsigned int limit)
{
    return task_rlimit_max(current, limit);
}

// CPU-time limits: an RLIMIT_RTTIME value (microseconds) in ticks, rounded
// up without wrapping near the top of the range.
static inline unsigned long rttime_limit_ticks(unsigned long usecs)
{
    constexpr unsigned long usecs_per_tick = USEC_PER_SEC / HZ;
    return usecs / usecs_per_tick + (usecs % usecs_per_tick != 0);
}
