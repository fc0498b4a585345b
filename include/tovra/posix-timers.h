#pragma once
// Per-process POSIX timers, the clock dispatch table and the CPU-time clocks.
#include <tovra/types.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/hrtimer.h>
#include <tovra/alarmtimer.h>
#include <tovra/rcupdate.h>
#include <tovra/time.h>
#include <tovra/user_ptr.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/kernel_stat.h>

// ---- Interval and POSIX timers ----
typedef int timer_t;

#define ITIMER_REAL     0
#define ITIMER_VIRTUAL  1
#define ITIMER_PROF     2

struct itimerspec {
    struct timespec it_interval;    // reload value
    struct timespec it_value;       // time to the next expiry; 0 = disarmed
};

struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};

static_assert(sizeof(struct itimerspec) == 16);
static_assert(__builtin_offsetof(struct itimerspec, it_value) == 8);
static_assert(sizeof(struct itimerval) == 16);
static_assert(__builtin_offsetof(struct itimerval, it_value) == 8);

struct task_struct;
struct signal_struct;
struct pid;
struct sigqueue;
struct timex;
struct restart_block;

// CPU clock ids: bits 0..1 the kind, bit 2 per thread, the rest ~pid.
#define CPUCLOCK_PID(clock)         ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock)   (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_PERTHREAD_MASK     4
#define CPUCLOCK_WHICH(clock)       ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK         3
#define CPUCLOCK_PROF               0
#define CPUCLOCK_VIRT               1
#define CPUCLOCK_SCHED              2
#define CPUCLOCK_MAX                3
#define CLOCKFD                     CPUCLOCK_MAX
#define CLOCKFD_MASK                (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock)   ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock)    MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

// sigev_notify kinds.
#define SIGEV_SIGNAL    0
#define SIGEV_NONE      1
#define SIGEV_THREAD    2
#define SIGEV_THREAD_ID 4

// "Retry": a setter or deleter met the timer's callback running.
#define TIMER_RETRY     1
// it_requeue_pending bit 0: the timer's signal is queued, a re-arm pending.
#define REQUEUE_PENDING 1

struct cpu_timer_list {
    struct list_head entry;
    unsigned long long expires, incr;   // sample units; expires 0 = disarmed
    struct task_struct *task;           // referenced target
    int firing;                         // 1 on a firing list, -1 cancelled while firing
};

struct k_itimer {
    struct list_head list;              // in signal->posix_timers
    struct hlist_node t_hash;
    spinlock_t it_lock;
    clockid_t it_clock;
    timer_t it_id;
    int it_overrun;                     // expiries since the last delivery; -1 after one
    int it_overrun_last;                // of the last delivered signal
    int it_requeue_pending;             // bit 0: re-arm pending; other bits a generation
    int it_sigev_notify;
    struct signal_struct *it_signal;    // cleared when deleted
    struct pid *it_pid;                 // referenced target of the signal
    struct sigqueue *sigq;
    union {
        struct {
            struct hrtimer timer;
            ktime_t interval;
        } real;
        struct cpu_timer_list cpu;
        struct {
            struct alarm alarmtimer;
            ktime_t interval;
        } alarm;
    } it;
    struct callback_head rcu;
};

// One clock's operations; a missing one is not supported.
struct k_clock {
    int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
    int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
    int (*timer_create)(struct k_itimer *timer);
    int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *t,
                  user_ptr<struct timespec> rmtp);
    long (*nsleep_restart)(struct restart_block *restart);
    int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting);
    int (*timer_del)(struct k_itimer *timr);
    void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

// Arguments of an interrupted clock_nanosleep, in restart_block.args.
struct posix_nsleep_restart {
    clockid_t clockid;
    unsigned long rmtp;
    u32 expires_lo, expires_hi;
};

extern "C" {
extern struct k_clock clock_posix_cpu;
extern struct k_clock clock_posix_dynamic;

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);
struct k_clock *clockid_to_kclock(const clockid_t id);
// 1 when the signal was not queued because it is ignored, else 0.
int posix_timer_event(struct k_itimer *timr, int si_private);
void do_schedule_next_timer(siginfo_t *info);
void exit_itimers(struct signal_struct *sig);
long clock_nanosleep_restart(struct restart_block *restart_block);

// CPU-time clocks and timers.
void posix_cpu_timer_schedule(struct k_itimer *timer);
void run_posix_cpu_timers(struct task_struct *task);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx,
                           cputime_t *newval, cputime_t *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
// Empties the per-thread lists of a new task.
void posix_cpu_timers_init(struct task_struct *tsk);

// Interval timers.
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
unsigned int alarm_setitimer(unsigned int seconds);
}

namespace posix_cpu_detail {
// Tests only: the expiry pass calls it with the task whose soft CPU limit
// it raises, between reading the limit and storing the raised one.
extern void (*raise_limit_pause)(struct task_struct *tsk);
}

// Non-negative seconds and a microsecond part below one second.
static inline bool timeval_valid(const struct timeval *tv)
{
    return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < (unsigned long)USEC_PER_SEC;
}

// cputime_expires entries are one word; a later expiry is as good as none.
static inline cputime_t expires_word(u64 expires)
{
    return expires > (u64)~0UL ? ~0UL : (cputime_t)expires;
}

// The profiling expiry of an RLIMIT_CPU of secs seconds: a limit too long
// for a word of jiffies never expires instead of wrapping to an early one.
static inline cputime_t rlimit_cpu_expires(unsigned long secs)
{
    return expires_word((u64)secs * HZ);
}

// Overrun counts saturate instead of wrapping into a negative count.
static inline int posix_timer_add_overrun(int overrun, u64 periods)
{
    s64 sum = (s64)overrun + (s64)(periods > (u64)INT_MAX ? (u64)INT_MAX : periods);
    return sum > INT_MAX ? INT_MAX : (int)sum;
}
