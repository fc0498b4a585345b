// The three interval timers of a process and alarm. The real one is an
// hrtimer of the process; the virtual and profiling ones are CPU-time
// expiries checked by the CPU-timer code. All state is in the signal record
// under siglock.
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/hrtimer.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <trace/events/timer.h>

namespace {

// siglock held.
struct timeval itimer_get_remtime(struct hrtimer *timer)
{
    // An active timer includes one whose callback is still running, so an expiry in progress reads
    // as 1 us, the smallest nonzero timeval, and zero is left to mean disarmed.
    if (!hrtimer_active(timer))
        return (struct timeval){ 0, 0 };
    ktime_t rem = hrtimer_get_remaining(timer);
    // Running out, but still armed until the signal is sent.
    if (rem.tv64 <= 0)
        rem.tv64 = NSEC_PER_USEC;
    return ktime_to_timeval(rem);
}

// siglock held.
void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *const value)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    cputime_t cval = it->expires, cinterval = it->incr;
    // A zero expiry means disarmed and is reported as zero, without summing the group's CPU time.
    if (cval) {
        struct task_cputime cputime;
        thread_group_cputimer(tsk, &cputime);
        // The expiry is an absolute CPU time of the whole thread group. With an expiry of 500,
        // user time 300 and system time 150, the profiling timer has 50 left, while a virtual one
        // would have 200.
        u64 t = cputime.utime;
        if (clock_id == CPUCLOCK_PROF)
            t += cputime.stime;
        // Due but not yet seen by the expiry thread: one unit left.
        cval = cval <= t ? 1 : (cputime_t)(cval - t);
    }
    jiffies_to_timeval(cval, &value->it_value);
    jiffies_to_timeval(cinterval, &value->it_interval);
}

// Jiffies rounded up, and the nanoseconds the rounding added.
cputime_t timeval_to_cputime_err(const struct timeval *tv, u32 *error)
{
    cputime_t c = timeval_to_jiffies(tv);
    // On a 4 ms tick, a request of 10 ms becomes 3 jiffies, or 12 ms, and the error is 2000000 ns.
    s64 requested = (s64)tv->tv_sec * NSEC_PER_SEC + (s64)tv->tv_usec * NSEC_PER_USEC;
    s64 rounded = (s64)c * TICK_NSEC;
    *error = rounded > requested ? (u32)(rounded - requested) : 0;
    return c;
}

} // namespace

extern "C" {

static void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *value,
                    struct itimerval *ovalue)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    u32 error, incr_error;
    // Converted before the lock is taken, since this touches only the caller's values.
    cputime_t nval = timeval_to_cputime_err(&value->it_value, &error);
    cputime_t ninterval = timeval_to_cputime_err(&value->it_interval, &incr_error);
    cputime_t oval, ointerval;
    {
        spin_guard g(&tsk->sighand->siglock);
        oval = it->expires;
        ointerval = it->incr;
        // With the old and new values both zero there is nothing to arm or cancel.
        if (oval || nval) {
            // The current jiffy is already partly spent, so one more keeps the timer from firing
            // early. Zero must stay zero, as it means disarm.
            if (nval > 0)
                nval += 1;
            // Takes both values by pointer: nval goes in as a span and has to come back as the
            // absolute expiry that get_cpu_itimer subtracts from, and oval comes back as the time
            // left. Hence the store to it->expires has to follow this call.
            set_process_cpu_timer(tsk, clock_id, &nval, &oval);
        }
        it->expires = nval;
        it->incr = ninterval;
        it->error = error;
        it->incr_error = incr_error;
        // The event numbers the timer as setitimer does, not by its clock.
        trace_itimer_state(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF, value, nval);
    }
    if (ovalue) {
        jiffies_to_timeval(oval, &ovalue->it_value);
        jiffies_to_timeval(ointerval, &ovalue->it_interval);
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Each case holds siglock across both reads, so value and interval belong to the same setting. An
// unknown timer gives -EINVAL and leaves value unwritten.
int do_getitimer(int which, struct itimerval *value)
{
    struct task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        spin_guard g(&tsk->sighand->siglock);
        value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
        value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
        return 0;
    }
    case ITIMER_VIRTUAL: {
        spin_guard g(&tsk->sighand->siglock);
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    }
    case ITIMER_PROF: {
        spin_guard g(&tsk->sighand->siglock);
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
    struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
    // The interval re-arm happens when the signal is dequeued.
    trace_itimer_expire(ITIMER_REAL, sig->leader_pid, 0);
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
    // With the re-arm left to the dequeue, a process that keeps SIGALRM blocked gets no further
    // expiries until it takes the signal.
    return HRTIMER_NORESTART;
}

// Both times are checked before any state changes; set_cpu_itimer returns nothing and relies on
// that. ovalue may be null.
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
    struct task_struct *tsk = current;
    if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
        return -EINVAL;

    switch (which) {
    case ITIMER_REAL: {
        struct hrtimer *timer = &tsk->signal->real_timer;
        // A negative result from the cancel means the callback is running: drop the lock, wait,
        // and try again. The old value is read anew each round because the timer may have expired
        // meanwhile. The break leaves siglock held until the new setting is in place.
        for (;;) {
            spin_lock(&tsk->sighand->siglock);
            if (ovalue) {
                ovalue->it_value = itimer_get_remtime(timer);
                ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
            }
            // The callback runs in a thread: never wait for it under siglock.
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            spin_unlock(&tsk->sighand->siglock);
            hrtimer_wait_for_timer(timer);
        }
        ktime_t expires = timeval_to_ktime(value->it_value);
        // A zero value disarms whatever interval came with it. Clearing the stored interval also
        // keeps a SIGALRM still pending from re-arming the timer when it is dequeued.
        if (expires.tv64 != 0) {
            tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->signal->it_real_incr.tv64 = 0;
        }
        trace_itimer_state(ITIMER_REAL, value, 0);
        spin_unlock(&tsk->sighand->siglock);
        return 0;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int alarm_setitimer(unsigned int seconds)
{
    struct itimerval it_new, it_old;
    // Keeps the cast below from going negative where time_t is 32 bits; do_setitimer would refuse
    // that and leave it_old unfilled.
    if (seconds > INT_MAX)
        seconds = INT_MAX;
    it_new.it_value.tv_sec = (time_t)seconds;
    it_new.it_value.tv_usec = 0;
    it_new.it_interval.tv_sec = 0;
    it_new.it_interval.tv_usec = 0;
    do_setitimer(ITIMER_REAL, &it_new, &it_old);

    // Whole seconds, and never 0 for a pending alarm.
    if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
        it_old.it_value.tv_sec++;
    // So 0.2 s left returns 1, 2.4 s returns 2 and 2.5 s returns 3.
    return (unsigned int)it_old.it_value.tv_sec;
}

} // extern "C"

long sys_getitimer(int which, user_ptr<struct itimerval> value)
{
    if (!value.addr())
        return -EFAULT;
    struct itimerval get_buffer;
    int error = do_getitimer(which, &get_buffer);
    // Copied out only on success, as get_buffer is uninitialised after an error.
    if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
        error = -EFAULT;
    return error;
}
extern "C" long SyS_getitimer(int which, user_ptr<struct itimerval> value)
    __attribute__((alias("sys_getitimer")));

long sys_setitimer(int which, user_ptr<struct itimerval> value, user_ptr<struct itimerval> ovalue)
{
    struct itimerval set_buffer, get_buffer;
    if (value.addr()) {
        if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
            return -EFAULT;
    } else {
        // A null new value acts as all zeros and so disarms the timer.
        memset(&set_buffer, 0, sizeof(set_buffer));
        // Shared by all processes, so the warning appears once; the atomic exchange lets a single
        // caller win. Relaxed order suffices because the flag guards no other data.
        static bool warned;
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
            printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
                   " Misfeature support will be removed\n", current->comm);
    }
    int error = do_setitimer(which, &set_buffer, ovalue.addr() ? &get_buffer : nullptr);
    if (error || !ovalue.addr())
        return error;
    // The new setting is already in force here, and a failed copy does not undo it.
    if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
        return -EFAULT;
    return 0;
}
extern "C" long SyS_setitimer(int which, user_ptr<struct itimerval> value,
                              user_ptr<struct itimerval> ovalue)
    __attribute__((alias("sys_setitimer")));

long sys_alarm(unsigned int seconds)
{
    return alarm_setitimer(seconds);
}
extern "C" long SyS_alarm(unsigned int seconds) __attribute__((alias("sys_alarm")));
