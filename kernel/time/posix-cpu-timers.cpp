// CPU-time clocks (of a thread or a whole process) and the timers on them,
// plus the process-wide CPU limits that share the machinery: the profiling
// and virtual interval timers and RLIMIT_CPU. The tick only queues the
// running task; a per-CPU real-time thread does the expiry work, so that
// signal locks (sleeping here) are never taken from the interrupt.
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/random.h>
#include <tovra/sched/signal.h>
#include <tovra/smpboot.h>
#include <tovra/percpu.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <trace/events/timer.h>

extern "C" {
// The "posixcputmr/%u" thread of each CPU and the tasks queued for it.
DEFINE_PER_CPU(struct task_struct *, posix_timer_task);
DEFINE_PER_CPU(struct task_struct *, posix_timer_tasklist);
}

// The CPU's thread is parked: the tick queues nothing for it.
static DEFINE_PER_CPU(bool, posix_timer_parked);

namespace posix_cpu_detail {
void (*raise_limit_pause)(struct task_struct *tsk);
}

extern "C" {

// Nanoseconds in one unit of the profiling and virtual clocks (a jiffy).
u32 onecputick;

} // extern "C"

namespace {

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2);

} // namespace

extern "C" {

static int check_clock(const clockid_t which_clock)
{
    pid_t pid = CPUCLOCK_PID(which_clock);
    if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    if (pid == 0)
        return 0;
    int error = 0;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : thread_group_leader(p)))
        error = -EINVAL;
    rcu_read_unlock();
    return error;
}

} // extern "C"

namespace {

u64 timespec_to_sample(const clockid_t which_clock, const struct timespec *tp)
{
    if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
        return (u64)tp->tv_sec * NSEC_PER_SEC + (u64)tp->tv_nsec;
    return timespec_to_jiffies(tp);
}

void sample_to_timespec(const clockid_t which_clock, u64 expires, struct timespec *tp)
{
    if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
        *tp = ns_to_timespec((s64)expires);
    else
        *tp = ns_to_timespec((s64)(expires * onecputick));
}

bool expires_gt(u64 expires, u64 new_exp)
{
    return expires == 0 || expires > new_exp;
}

// One thread's clock.
u64 cpu_clock_sample(const clockid_t which_clock, struct task_struct *p)
{
    switch (CPUCLOCK_WHICH(which_clock)) {
    case CPUCLOCK_PROF:
        return (u64)p->utime + p->stime;
    case CPUCLOCK_VIRT:
        return p->utime;
    default:
        return task_sched_runtime(p);
    }
}

u64 pick_sample(const clockid_t which_clock, const struct task_cputime *t)
{
    switch (CPUCLOCK_WHICH(which_clock)) {
    case CPUCLOCK_PROF:
        return (u64)t->utime + t->stime;
    case CPUCLOCK_VIRT:
        return t->utime;
    default:
        return t->sum_exec_runtime;
    }
}

// The whole process, for reading its clock.
u64 cpu_clock_sample_group(const clockid_t which_clock, struct task_struct *p)
{
    struct task_cputime cputime;
    thread_group_cputime(p, &cputime);
    return pick_sample(which_clock, &cputime);
}

} // namespace

extern "C" {

// The whole process, for its timers: from the running group timer, with
// what the scheduler has not yet charged to p.
static u64 cpu_timer_sample_group(const clockid_t which_clock, struct task_struct *p)
{
    struct task_cputime cputime;
    thread_group_cputimer(p, &cputime);
    if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
        return group_cputimer_runtime(p);
    return pick_sample(which_clock, &cputime);
}

// The same sample for a timer that is not being armed: the group timer is
// read if it runs but never started for it, since with nothing armed no
// expiry pass would stop it again (a reading that races the pass firing
// the last timer would leave it running for good). siglock held, so the
// pass cannot stop it meanwhile.
static u64 cpu_timer_peek_group(const clockid_t which_clock, struct task_struct *p)
{
    if (READ_ONCE(p->signal->cputimer.running))
        return cpu_timer_sample_group(which_clock, p);
    return cpu_clock_sample_group(which_clock, p);
}

} // extern "C"

namespace {

// The group timer's totals as they stand; it must be running.
void read_group_cputimer(struct signal_struct *sig, struct task_cputime *times)
{
    raw_spin_guard_irqsave g(&sig->cputimer.lock);
    *times = sig->cputimer.cputime;
}

bool task_cputime_zero(const struct task_cputime *c)
{
    return !c->utime && !c->stime && !c->sum_exec_runtime;
}

bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *expires)
{
    if (expires->utime && sample->utime >= expires->utime)
        return true;
    if (expires->stime && (u64)sample->utime + sample->stime >= expires->stime)
        return true;
    return expires->sum_exec_runtime && sample->sum_exec_runtime >= expires->sum_exec_runtime;
}

} // namespace

extern "C" {

// Moves a periodic timer past now by whole intervals, counting each one
// skipped, in logarithmic time.
static void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
    u64 incr = timer->it.cpu.incr;
    if (incr == 0 || now < timer->it.cpu.expires)
        return;
    u64 delta = now + incr - timer->it.cpu.expires;
    int i;
    // Don't let the doubled interval overflow.
    for (i = 0; incr < delta - incr && incr < (1ULL << 62); i++)
        incr <<= 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        timer->it.cpu.expires += incr;
        timer->it_overrun = posix_timer_add_overrun(timer->it_overrun, 1ULL << i);
        delta -= incr;
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Inserts an armed timer into its target's list, in expiry order. The
// target's siglock held.
static void arm_timer(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    struct list_head *head;
    struct task_cputime *cputime_expires;
    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        head = p->cpu_timers;
        cputime_expires = &p->cputime_expires;
    } else {
        head = p->signal->cpu_timers;
        cputime_expires = &p->signal->cputime_expires;
    }
    head += CPUCLOCK_WHICH(timer->it_clock);

    struct list_head *listpos = head;
    struct cpu_timer_list *next;
    list_for_each_entry(next, head, entry) {
        if (timer->it.cpu.expires < next->expires)
            break;
        listpos = &next->entry;
    }
    list_add(&timer->it.cpu.entry, listpos);
    if (listpos != head)
        return;

    u64 exp = timer->it.cpu.expires;
    switch (CPUCLOCK_WHICH(timer->it_clock)) {
    case CPUCLOCK_PROF:
        if (expires_gt(cputime_expires->stime, exp))
            cputime_expires->stime = expires_word(exp);
        break;
    case CPUCLOCK_VIRT:
        if (expires_gt(cputime_expires->utime, exp))
            cputime_expires->utime = expires_word(exp);
        break;
    case CPUCLOCK_SCHED:
        if (expires_gt(cputime_expires->sum_exec_runtime, exp))
            cputime_expires->sum_exec_runtime = exp;
        break;
    }
}

// The timer's it_lock held.
static void cpu_timer_fire(struct k_itimer *timer)
{
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        timer->it.cpu.expires = 0;
    } else if (unlikely(!timer->sigq)) {
        // The temporary timer of a CPU-clock nanosleep: wake the sleeper.
        rcu_read_lock();
        struct task_struct *sleeper = pid_task(timer->it_pid, PIDTYPE_PID);
        if (sleeper)
            wake_up_process(sleeper);
        rcu_read_unlock();
        timer->it.cpu.expires = 0;
    } else if (timer->it.cpu.incr == 0) {
        posix_timer_event(timer, 0);
        timer->it.cpu.expires = 0;
    } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
        // Ignored: nobody dequeues it, so re-arm now.
        posix_cpu_timer_schedule(timer);
    }
}

} // extern "C"

namespace {

void cleanup_timers_list(struct list_head *head)
{
    struct cpu_timer_list *timer, *next;
    list_for_each_entry_safe(timer, next, head, entry)
        list_del_init(&timer->entry);
}

void cleanup_timers(struct list_head *head)
{
    for (int i = 0; i < 3; i++)
        cleanup_timers_list(head + i);
}

// ---- Expiry (the per-CPU thread) ----

// Moves up to 19 due timers to firing; the next expiry of the list, or 0.
u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
    int maxfire = 20;
    while (!list_empty(timers)) {
        struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
        if (!--maxfire || curr < t->expires)
            return t->expires;
        t->firing = 1;
        list_move_tail(&t->entry, firing);
    }
    return 0;
}

// Raises the soft limit of resource from soft, the value the pass read, to
// raised. setrlimit stores limits under the leader's task lock, not the
// siglock held here: one that came in since the read wins, else its limit
// would be lost (or a soft limit left above its new hard one).
void raise_soft_limit(struct task_struct *tsk, unsigned int resource, unsigned long soft,
                      unsigned long raised)
{
    if (auto pause = READ_ONCE(posix_cpu_detail::raise_limit_pause))
        pause(tsk);
    (void)cmpxchg(&tsk->signal->rlim[resource].rlim_cur, soft, raised);
}

// siglock held.
void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct list_head *timers = tsk->cpu_timers;
    tsk->cputime_expires.stime =
        expires_word(check_timers_list(timers, firing, cpu_clock_sample(CPUCLOCK_PROF, tsk)));
    tsk->cputime_expires.utime =
        expires_word(check_timers_list(timers + 1, firing, cpu_clock_sample(CPUCLOCK_VIRT, tsk)));
    tsk->cputime_expires.sum_exec_runtime =
        check_timers_list(timers + 2, firing, cpu_clock_sample(CPUCLOCK_SCHED, tsk));

    // The real-time limit: microseconds of running without sleeping.
    unsigned long soft = task_rlimit(tsk, RLIMIT_RTTIME);
    unsigned long hard = task_rlimit_max(tsk, RLIMIT_RTTIME);
    if (hard != RLIM_INFINITY && tsk->rt.timeout > rttime_limit_ticks(hard)) {
        __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
        return;
    }
    if (soft != RLIM_INFINITY && tsk->rt.timeout > rttime_limit_ticks(soft)) {
        // A second later again, but never past the hard limit: a soft limit
        // above it would read back as a limit no setrlimit accepts, and
        // near the top of the range the sum would wrap to a tiny limit.
        if (soft < hard)
            raise_soft_limit(tsk, RLIMIT_RTTIME, soft,
                             hard - soft > USEC_PER_SEC ? soft + USEC_PER_SEC : hard);
        printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
        __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
    }
}

void stop_process_timers(struct signal_struct *sig)
{
    raw_spin_guard_irqsave g(&sig->cputimer.lock);
    sig->cputimer.running = 0;
}

} // namespace

extern "C" {

// An interval timer of the process. siglock held.
static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires,
                             u64 cur_time, int signo)
{
    if (!it->expires)
        return;
    if (cur_time >= it->expires) {
        if (it->incr) {
            it->expires += it->incr;
            it->error += it->incr_error;
            // The jiffy rounding of the interval adds up: give back a unit
            // once it makes a whole one.
            if (it->error >= onecputick) {
                it->expires -= 1;
                it->error -= onecputick;
            }
        } else {
            it->expires = 0;
        }
        trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL,
                            task_tgid(tsk), (cputime_t)cur_time);
        __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
    }
    if (it->expires && (!*expires || it->expires < *expires))
        *expires = it->expires;
}

} // extern "C"

namespace {

// siglock held.
void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct signal_struct *const sig = tsk->signal;
    struct task_cputime cputime;
    read_group_cputimer(sig, &cputime);
    u64 utime = cputime.utime;
    u64 ptime = utime + cputime.stime;

    struct list_head *timers = sig->cpu_timers;
    u64 prof_expires = check_timers_list(timers, firing, ptime);
    u64 virt_expires = check_timers_list(timers + 1, firing, utime);
    u64 sched_expires = check_timers_list(timers + 2, firing, cputime.sum_exec_runtime);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (soft != RLIM_INFINITY) {
        unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
        u64 psecs = ptime / HZ;
        if (psecs >= hard) {
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            return;
        }
        if (psecs >= soft) {
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
            // Once a second until the hard limit.
            if (soft < hard) {
                raise_soft_limit(tsk, RLIMIT_CPU, soft, soft + 1);
                soft++;
            }
        }
        u64 x = (u64)soft * HZ;
        if (!prof_expires || x < prof_expires)
            prof_expires = x;
    }

    sig->cputime_expires.stime = expires_word(prof_expires);
    sig->cputime_expires.utime = expires_word(virt_expires);
    sig->cputime_expires.sum_exec_runtime = sched_expires;
    if (task_cputime_zero(&sig->cputime_expires))
        stop_process_timers(sig);
}

// Something may be due for the thread or its process.
bool fastpath_timer_check(struct task_struct *tsk)
{
    if (!task_cputime_zero(&tsk->cputime_expires)) {
        struct task_cputime sample = { tsk->utime, tsk->stime, task_sched_runtime(tsk) };
        if (task_cputime_expired(&sample, &tsk->cputime_expires))
            return true;
    }
    struct signal_struct *sig = tsk->signal;
    if (READ_ONCE(sig->cputimer.running)) {
        struct task_cputime group_sample;
        read_group_cputimer(sig, &group_sample);
        if (task_cputime_expired(&group_sample, &sig->cputime_expires))
            return true;
    }
    return false;
}

void expire_task_timers(struct task_struct *tsk)
{
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!lock_task_sighand(tsk, &flags))
        return;
    LIST_HEAD(firing);
    check_thread_timers(tsk, &firing);
    if (READ_ONCE(tsk->signal->cputimer.running))
        check_process_timers(tsk, &firing);
    unlock_task_sighand(tsk, &flags);

    // Setters and deleters see firing and retry instead of touching the list.
    struct cpu_timer_list *t, *next;
    list_for_each_entry_safe(t, next, &firing, entry) {
        struct k_itimer *timer = container_of(t, struct k_itimer, it.cpu);
        spin_guard g(&timer->it_lock);
        list_del_init(&t->entry);
        int cpu_firing = t->firing;
        t->firing = 0;
        // -1: a set cancelled it meanwhile.
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
    }
}

int posix_cpu_thread_should_run(unsigned int cpu)
{
    return READ_ONCE(per_cpu(posix_timer_tasklist, cpu)) != nullptr;
}

void posix_cpu_thread_fn(unsigned int)
{
    local_irq_disable();
    struct task_struct *tasks = __this_cpu_read(posix_timer_tasklist);
    __this_cpu_write(posix_timer_tasklist, nullptr);
    local_irq_enable();

    while (tasks) {
        struct task_struct *tsk = tasks;
        struct task_struct *next = tsk->posix_timer_list;
        expire_task_timers(tsk);
        // The tick may queue it again from here on.
        WRITE_ONCE(tsk->posix_timer_list, nullptr);
        put_task_struct(tsk);
        if (next == tsk)
            break;
        tasks = next;
    }
}

void posix_cpu_thread_setup(unsigned int)
{
    struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
    sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
}

// Nothing stays queued (and referenced) on a CPU that goes down. Tasks
// still run on it after the park, up to the CPU's last moment: one the tick
// queued then would stay queued, its timers checked on no CPU (a queued
// task is never queued again) until this one came back. Runs on cpu.
void posix_cpu_thread_park(unsigned int cpu)
{
    local_irq_disable();
    __this_cpu_write(posix_timer_parked, true);
    local_irq_enable();
    while (posix_cpu_thread_should_run(cpu))
        posix_cpu_thread_fn(cpu);
}

void posix_cpu_thread_unpark(unsigned int)
{
    local_irq_disable();
    __this_cpu_write(posix_timer_parked, false);
    local_irq_enable();
}

struct smp_hotplug_thread posix_cpu_thread = {
    .store              = &posix_timer_task,
    .list               = {},
    .thread_should_run  = posix_cpu_thread_should_run,
    .thread_fn          = posix_cpu_thread_fn,
    .create             = nullptr,
    .setup              = posix_cpu_thread_setup,
    .cleanup            = nullptr,
    .park               = posix_cpu_thread_park,
    .unpark             = posix_cpu_thread_unpark,
    .pre_unpark         = nullptr,
    .selfparking        = false,
    .thread_comm        = "posixcputmr/%u",
};

// ---- Clock operations ----

} // namespace

extern "C" {

static int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
    int error = check_clock(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = (NSEC_PER_SEC + HZ - 1) / HZ;
        if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
            tp->tv_nsec = 1;
    }
    return error;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
    int error = check_clock(which_clock);
    return error ? error : -EPERM;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
    pid_t pid = CPUCLOCK_PID(which_clock);
    if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;

    u64 rtn;
    int error = 0;
    if (pid == 0) {
        rtn = CPUCLOCK_PERTHREAD(which_clock) ? cpu_clock_sample(which_clock, current)
                                               : cpu_clock_sample_group(which_clock, current);
    } else {
        error = -EINVAL;
        rcu_read_lock();
        struct task_struct *p = find_task_by_vpid(pid);
        if (p) {
            if (CPUCLOCK_PERTHREAD(which_clock)) {
                if (same_thread_group(p, current)) {
                    rtn = cpu_clock_sample(which_clock, p);
                    error = 0;
                }
            } else if (thread_group_leader(p) && READ_ONCE(p->sighand)) {
                rtn = cpu_clock_sample_group(which_clock, p);
                error = 0;
            }
        }
        rcu_read_unlock();
    }
    if (!error)
        sample_to_timespec(which_clock, rtn, tp);
    return error;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int posix_cpu_timer_create(struct k_itimer *new_timer)
{
    const clockid_t clock = new_timer->it_clock;
    pid_t pid = CPUCLOCK_PID(clock);
    if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
        return -EINVAL;

    INIT_LIST_HEAD(&new_timer->it.cpu.entry);
    struct task_struct *p;
    rcu_read_lock();
    if (CPUCLOCK_PERTHREAD(clock)) {
        if (pid == 0) {
            p = current;
        } else {
            p = find_task_by_vpid(pid);
            if (p && !same_thread_group(p, current))
                p = nullptr;
        }
    } else {
        if (pid == 0) {
            p = current->group_leader;
        } else {
            p = find_task_by_vpid(pid);
            if (p && !thread_group_leader(p))
                p = nullptr;
        }
    }
    new_timer->it.cpu.task = p;
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p ? 0 : -EINVAL;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int posix_cpu_timer_del(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    int ret = 0;
    unsigned long flags;
    if (!lock_task_sighand(p, &flags)) {
        // Reaped: the exit unlinked every listed timer. One an expiry pass
        // took to fire before that is still on the pass's list until the
        // pass clears the flag under it_lock (held here): freeing it now
        // would leave the pass with freed memory.
        if (timer->it.cpu.firing)
            ret = TIMER_RETRY;
        else
            WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
    } else {
        if (timer->it.cpu.firing)
            ret = TIMER_RETRY;
        else
            list_del(&timer->it.cpu.entry);
        unlock_task_sighand(p, &flags);
    }
    if (!ret)
        put_task_struct(p);
    return ret;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
                        struct itimerspec *old_setting)
{
    const clockid_t clock = timer->it_clock;
    struct task_struct *p = timer->it.cpu.task;
    u64 new_expires = timespec_to_sample(clock, &new_setting->it_value);
    int ret = 0;

    unsigned long flags;
    if (!lock_task_sighand(p, &flags))
        return -ESRCH;

    u64 old_expires = timer->it.cpu.expires;
    u64 old_incr = timer->it.cpu.incr;
    if (unlikely(timer->it.cpu.firing)) {
        // The expiry thread owns the list link: it will not fire it now.
        timer->it.cpu.firing = -1;
        ret = TIMER_RETRY;
    } else {
        list_del_init(&timer->it.cpu.entry);
    }

    u64 val;
    if (CPUCLOCK_PERTHREAD(clock)) {
        val = cpu_clock_sample(clock, p);
    } else {
        val = cpu_timer_peek_group(clock, p);
        // Only a setting that arms starts the group timer; not one that
        // met the expiry thread firing it, whose pass may have just
        // stopped the group timer and whose retry may arm nothing.
        if (!ret && new_expires != 0 && (!(timer_flags & TIMER_ABSTIME) || val < new_expires))
            val = cpu_timer_sample_group(clock, p);
    }

    if (old_setting) {
        if (old_expires == 0) {
            old_setting->it_value.tv_sec = 0;
            old_setting->it_value.tv_nsec = 0;
        } else {
            bump_cpu_timer(timer, val);
            if (val < timer->it.cpu.expires) {
                sample_to_timespec(clock, timer->it.cpu.expires - val, &old_setting->it_value);
            } else {
                old_setting->it_value.tv_sec = 0;
                old_setting->it_value.tv_nsec = 1;
            }
        }
    }

    if (unlikely(ret)) {
        unlock_task_sighand(p, &flags);
        goto out;
    }

    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    timer->it.cpu.expires = new_expires;
    if (new_expires != 0 && val < new_expires)
        arm_timer(timer);
    unlock_task_sighand(p, &flags);

    timer->it.cpu.incr = timespec_to_sample(clock, &new_setting->it_interval);
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;

    // Already due: fire now, even if the target never runs again.
    if (new_expires != 0 && !(val < new_expires))
        cpu_timer_fire(timer);

out:
    if (old_setting)
        sample_to_timespec(clock, old_incr, &old_setting->it_interval);
    return ret;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
    const clockid_t clock = timer->it_clock;
    struct task_struct *p = timer->it.cpu.task;

    sample_to_timespec(clock, timer->it.cpu.incr, &itp->it_interval);
    if (timer->it.cpu.expires == 0) {
        itp->it_value.tv_sec = 0;
        itp->it_value.tv_nsec = 0;
        return;
    }

    u64 now;
    if (CPUCLOCK_PERTHREAD(clock)) {
        now = cpu_clock_sample(clock, p);
    } else {
        unsigned long flags;
        if (!lock_task_sighand(p, &flags)) {
            // The process was reaped: nothing will fire any more.
            timer->it.cpu.expires = 0;
            itp->it_value.tv_sec = 0;
            itp->it_value.tv_nsec = 0;
            return;
        }
        now = cpu_timer_peek_group(clock, p);
        unlock_task_sighand(p, &flags);
    }

    if (now < timer->it.cpu.expires) {
        sample_to_timespec(clock, timer->it.cpu.expires - now, &itp->it_value);
    } else {
        itp->it_value.tv_sec = 0;
        itp->it_value.tv_nsec = 1;
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// A sleep until the clock reaches rqtp (absolute with TIMER_ABSTIME). On a
// signal rqtp gets the absolute expiry and it the remaining time.
static int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    if (error)
        return error;
    // No queued signal: the expiry wakes the sleeper named here.
    timer.it_pid = task_pid(current);

    memset(it, 0, sizeof(*it));
    it->it_value = *rqtp;

    spin_lock(&timer.it_lock);
    error = posix_cpu_timer_set(&timer, flags, it, nullptr);
    if (error) {
        spin_unlock(&timer.it_lock);
        put_task_struct(timer.it.cpu.task);
        return error;
    }
    while (!signal_pending_flag(current)) {
        if (timer.it.cpu.expires == 0) {
            // Fired: it is unlinked and not firing any more.
            posix_cpu_timer_del(&timer);
            spin_unlock(&timer.it_lock);
            return 0;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&timer.it_lock);
        schedule();
        spin_lock(&timer.it_lock);
    }

    // Interrupted: report the expiry and the time left, and disarm.
    sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
    struct itimerspec zero = {};
    error = posix_cpu_timer_set(&timer, 0, &zero, it);
    // A target reaped meanwhile disarmed the timer, but the delete still
    // gives back its reference (and waits out a pass firing it): the
    // sleep is reported unfinished, with the time asked for left.
    if (error == -ESRCH)
        error = 0;
    if (!error)
        error = posix_cpu_timer_del(&timer);
    spin_unlock(&timer.it_lock);
    while (error == TIMER_RETRY) {
        schedule_timeout_uninterruptible(1);
        spin_lock(&timer.it_lock);
        error = posix_cpu_timer_del(&timer);
        spin_unlock(&timer.it_lock);
    }
    if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
        return 0;   // it fired after all
    return error ? error : -ERESTART_RESTARTBLOCK;
}

} // extern "C"

namespace {

} // namespace

extern "C" {
static long posix_cpu_nsleep_restart(struct restart_block *restart_block);
}

namespace {

} // namespace

extern "C" {

static int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp,
                     user_ptr<struct timespec> rmtp)
{
    // The caller's own thread clock cannot advance while it sleeps.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
        return -EINVAL;

    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        if (rmtp.addr() && copy_to_user(rmtp, &it.it_value, sizeof(it.it_value)))
            return -EFAULT;
        struct restart_block *restart_block = &current_thread_info()->restart_block;
        auto *args = (struct posix_nsleep_restart *)restart_block->args;
        restart_block->fn = clock_nanosleep_restart;
        args->clockid = which_clock;
        args->rmtp = rmtp.addr();
        u64 expires = (u64)timespec_to_ktime(*rqtp).tv64;
        args->expires_lo = (u32)expires;
        args->expires_hi = (u32)(expires >> 32);
    }
    return error;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
    auto *args = (struct posix_nsleep_restart *)restart_block->args;
    clockid_t which_clock = args->clockid;
    struct timespec t = ns_to_timespec((s64)(((u64)args->expires_hi << 32) | args->expires_lo));
    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        user_ptr<struct timespec> rmtp(args->rmtp);
        if (rmtp.addr() && copy_to_user(rmtp, &it.it_value, sizeof(it.it_value)))
            return -EFAULT;
        u64 expires = (u64)timespec_to_ktime(t).tv64;
        args->expires_lo = (u32)expires;
        args->expires_hi = (u32)(expires >> 32);
    }
    return error;
}

} // extern "C"

namespace {

// The registered ids 2 and 3: the caller's process and thread.
int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
    return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
    return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}
int process_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, user_ptr<struct timespec> rmtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(struct restart_block *)
{
    return -EINVAL;
}
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
    return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
    return posix_cpu_clock_get(THREAD_CLOCK, tp);
}
int thread_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

} // namespace

extern "C" {

struct k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

void posix_cpu_timers_init(struct task_struct *tsk)
{
    memset(&tsk->cputime_expires, 0, sizeof(tsk->cputime_expires));
    for (struct list_head &l : tsk->cpu_timers)
        INIT_LIST_HEAD(&l);
    tsk->posix_timer_list = nullptr;
}

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    if (!READ_ONCE(cputimer->running)) {
        // Started on demand: from then on the tick and the scheduler add
        // to it. Only charged runtime is summed: what is still pending is
        // added when it is charged, and samples add the running thread's
        // share themselves. The sum walks the threads under their run-queue
        // locks, so it is taken before the timer's own lock; interrupts stay
        // off from the sum to the start, so that no charge on this CPU (a
        // tick, a preemption) falls between them and is lost from both.
        unsigned long flags;
        local_irq_save(flags);
        struct task_cputime sum;
        thread_group_cputime_charged(tsk, &sum);
        raw_spin_lock(&cputimer->lock);
        cputimer->running = 1;
        // Totals of an earlier run never go back.
        struct task_cputime *acc = &cputimer->cputime;
        if (sum.utime > acc->utime)
            acc->utime = sum.utime;
        if (sum.stime > acc->stime)
            acc->stime = sum.stime;
        if (sum.sum_exec_runtime > acc->sum_exec_runtime)
            acc->sum_exec_runtime = sum.sum_exec_runtime;
        *times = *acc;
        raw_spin_unlock(&cputimer->lock);
        local_irq_restore(flags);
        return;
    }
    read_group_cputimer(tsk->signal, times);
}

void posix_cpu_timer_schedule(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    unsigned long flags;
    u64 now;

    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        now = cpu_clock_sample(timer->it_clock, p);
        bump_cpu_timer(timer, now);
        if (unlikely(p->exit_state))
            goto out;
        if (!lock_task_sighand(p, &flags))
            goto out;
    } else {
        if (!lock_task_sighand(p, &flags)) {
            timer->it.cpu.expires = 0;
            goto out;
        }
        if (unlikely(p->exit_state) && thread_group_empty(p)) {
            unlock_task_sighand(p, &flags);
            goto out;
        }
        now = cpu_timer_sample_group(timer->it_clock, p);
        bump_cpu_timer(timer, now);
    }
    arm_timer(timer);
    unlock_task_sighand(p, &flags);
out:
    timer->it_overrun_last = timer->it_overrun;
    timer->it_overrun = -1;
    ++timer->it_requeue_pending;
}

void run_posix_cpu_timers(struct task_struct *tsk)
{
    BUG_ON(!irqs_disabled());
    if (!__this_cpu_read(posix_timer_task) || __this_cpu_read(posix_timer_parked) ||
        tsk->posix_timer_list || is_idle_task(tsk))
        return;
    if (tsk->exit_state)
        return;
    if (task_cputime_zero(&tsk->cputime_expires) && task_cputime_zero(&tsk->signal->cputime_expires))
        return;
    get_task_struct(tsk);
    struct task_struct *head = __this_cpu_read(posix_timer_tasklist);
    tsk->posix_timer_list = head ? head : tsk;
    __this_cpu_write(posix_timer_tasklist, tsk);
    wake_up_process(__this_cpu_read(posix_timer_task));
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
    add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(tsk->se.sum_exec_runtime));
    cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
    cleanup_timers(tsk->signal->cpu_timers);
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, cputime_t *newval,
                           cputime_t *oldval)
{
    if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED))
        return;
    u64 now = cpu_timer_sample_group((clockid_t)clock_idx, tsk);
    if (oldval) {
        // Old and new values are relative to now here; without oldval
        // (RLIMIT_CPU) newval is already an absolute CPU time.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = 1;
            else
                *oldval = expires_word(*oldval - now);
        }
        if (!*newval)
            return;
        *newval = expires_word(*newval + now);
    }
    struct task_cputime *e = &tsk->signal->cputime_expires;
    if (clock_idx == CPUCLOCK_PROF) {
        if (expires_gt(e->stime, *newval))
            e->stime = *newval;
    } else {
        if (expires_gt(e->utime, *newval))
            e->utime = *newval;
    }
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
    cputime_t cputime = rlimit_cpu_expires(rlim_new);
    spin_guard g(&task->sighand->siglock);
    set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
}

} // extern "C"

static int __init init_posix_cpu_timers()
{
    struct k_clock process = {};
    process.clock_getres = process_cpu_clock_getres;
    process.clock_get = process_cpu_clock_get;
    process.timer_create = process_cpu_timer_create;
    process.nsleep = process_cpu_nsleep;
    process.nsleep_restart = process_cpu_nsleep_restart;
    struct k_clock thread = {};
    thread.clock_getres = thread_cpu_clock_getres;
    thread.clock_get = thread_cpu_clock_get;
    thread.timer_create = thread_cpu_timer_create;
    posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

    onecputick = (u32)ns_to_timespec(TICK_NSEC).tv_nsec;
    BUG_ON(smpboot_register_percpu_thread(&posix_cpu_thread));
    return 0;
}
device_initcall(init_posix_cpu_timers);
