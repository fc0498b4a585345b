// Per-process POSIX timers and the clock system calls. A clock id picks a
// struct k_clock; timers are found by (process, id) in one global hash and
// deliver their expiries as preallocated queued signals. A periodic timer
// waits for its signal to be dequeued before it is re-armed, and counts
// the periods missed meanwhile as overruns.
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/timex.h>
#include <tovra/slab.h>
#include <tovra/pid.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

namespace {

// Gives 1 << 9 = 512 buckets in posix_timers_hashtable, which the timers of all processes share.
constexpr unsigned int HASH_BITS = 9;

} // namespace

extern "C" {

struct kmem_cache *posix_timers_cache;
struct hlist_head posix_timers_hashtable[1 << HASH_BITS];
// Serialises changes to the hash and the choice of a free id in posix_timer_add. Look-ups in
// __lock_timer do not take it; they walk the chains under RCU.
static spinlock_t hash_lock __local_c_name(hash_lock) = __SPIN_LOCK_UNLOCKED(hash_lock);

// Indexed by non-negative clock id. A slot whose clock_getres is null counts as unregistered, see
// clockid_to_kclock.
struct k_clock posix_clocks[MAX_CLOCKS];

} // extern "C"

namespace {

// SIGEV_THREAD_ID is a flag on top of the notification kind, so it is masked off before the
// comparison.
bool notify_none(const struct k_itimer *timr)
{
    return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
}

unsigned int hash(struct signal_struct *sig, unsigned int nr)
{
    return (((unsigned long)sig ^ nr) * 0x9e370001U) >> (32 - HASH_BITS);
}

// Needs either an RCU read section, as in __lock_timer, or hash_lock, as in posix_timer_add. The
// id alone is not enough for a match, because two processes may both own a timer 0.
struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, timer_t id)
{
    struct k_itimer *timer;
    hlist_for_each_entry_rcu(timer, head, t_hash) {
        if (timer->it_signal == sig && timer->it_id == id)
            return timer;
    }
    return nullptr;
}

// The first id from posix_timer_id on that this process does not use; the
// timer is in the hash on return. -EAGAIN after a whole lap.
int posix_timer_add(struct k_itimer *timer)
{
    struct signal_struct *sig = current->signal;
    spin_guard g(&hash_lock);
    for (unsigned int cnt = 0; cnt <= (unsigned int)INT_MAX; cnt++) {
        int id = sig->posix_timer_id;
        struct hlist_head *head = &posix_timers_hashtable[hash(sig, (unsigned int)id)];
        // The counter moves on even when the id turns out to be taken, so the next pass tries
        // another one. Ids must stay non-negative: __lock_timer refuses negative ones and
        // sys_timer_create reads a negative result as an error.
        sig->posix_timer_id = (id + 1) & INT_MAX;
        if (!__posix_timers_find(head, sig, id)) {
            // Not the process's yet (it_signal is set last), so neither
            // look-ups nor the id search of another create see it.
            timer->it_id = id;
            hlist_add_head_rcu(&timer->t_hash, head);
            return id;
        }
    }
    return -EAGAIN;
}

void k_itimer_rcu_free(struct callback_head *head)
{
    struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

struct k_itimer *alloc_posix_timer()
{
    auto *tmr = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
    if (!tmr)
        return nullptr;
    tmr->sigq = sigqueue_alloc();
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    // Only some siginfo fields are filled in later, so the rest must not carry old memory contents
    // to the receiver of the signal.
    memset(&tmr->sigq->info, 0, sizeof(siginfo_t));
    return tmr;
}

// Final teardown, reached from failed creation and from both delete paths. id_set is false only
// when posix_timer_add failed, as the timer was then never put in the hash and must not be
// unhashed.
void release_posix_timer(struct k_itimer *tmr, bool id_set)
{
    if (id_set) {
        spin_guard g(&hash_lock);
        hlist_del_rcu(&tmr->t_hash);
    }
    put_pid(tmr->it_pid);
    sigqueue_free(tmr->sigq);
    // A look-up may have found the timer just before it was unhashed and still be about to take
    // it_lock, so the memory has to outlive a grace period.
    call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

} // namespace

extern "C" {

// The caller's timer id, locked; NULL for an id of no timer of the caller.
static struct k_itimer *__lock_timer(timer_t timer_id)
{
    if (timer_id < 0)
        return nullptr;
    struct signal_struct *sig = current->signal;
    // Between finding the timer and locking it, only this read section keeps its memory from being
    // freed.
    rcu_read_lock();
    struct k_itimer *timr =
        __posix_timers_find(&posix_timers_hashtable[hash(sig, (unsigned int)timer_id)], sig, timer_id);
    if (timr) {
        // Once it_lock is held and it_signal still matches, the read section can end: both delete
        // paths need it_lock before they can go on to free the timer.
        spin_lock(&timr->it_lock);
        // A concurrent delete clears it_signal before the timer goes.
        if (timr->it_signal == sig) {
            rcu_read_unlock();
            return timr;
        }
        spin_unlock(&timr->it_lock);
    }
    rcu_read_unlock();
    return nullptr;
}

} // extern "C"

namespace {

void unlock_timer(struct k_itimer *timr)
{
    spin_unlock(&timr->it_lock);
}

// ---- The clocks of the fixed table ----

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
    getnstimeofday(tp);
    return 0;
}
int posix_clock_realtime_set(clockid_t, const struct timespec *tp)
{
    return do_sys_settimeofday(tp, nullptr);
}
int posix_clock_realtime_adj(clockid_t, struct timex *t)
{
    return do_adjtimex(t);
}
int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
    ktime_get_ts(tp);
    return 0;
}
int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
    getrawmonotonic(tp);
    return 0;
}
int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
    *tp = current_kernel_time();
    return 0;
}
int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
    *tp = get_monotonic_coarse();
    return 0;
}
// The coarse clocks advance once per tick, so their resolution is the tick length, for example 4
// ms at 250 ticks a second.
int posix_get_coarse_res(clockid_t, struct timespec *tp)
{
    *tp = ktime_to_timespec(ktime_set(0, TICK_NSEC));
    return 0;
}
int posix_get_boottime(clockid_t, struct timespec *tp)
{
    get_monotonic_boottime(tp);
    return 0;
}
int posix_get_tai(clockid_t, struct timespec *tp)
{
    timekeeping_clocktai(tp);
    return 0;
}
int posix_get_hrtimer_res(clockid_t which_clock, struct timespec *tp)
{
    return hrtimer_get_res(which_clock, tp);
}

// TIMER_ABSTIME makes tsave a point in time on which_clock; otherwise it is a duration. rmtp is
// handed on for the remaining time of an interrupted sleep.
int common_nsleep(clockid_t which_clock, int flags, struct timespec *tsave,
                  user_ptr<struct timespec> rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

// ---- Timers on the hrtimer clocks ----

// Re-arms a periodic timer whose signal was dequeued. it_lock held.
void schedule_next_timer(struct k_itimer *timr)
{
    struct hrtimer *timer = &timr->it.real.timer;
    // One-shot timers have no next expiry. This also covers a one-shot signal whose si_sys_private
    // of 0 happens to equal it_requeue_pending.
    if (timr->it.real.interval.tv64 == 0)
        return;
    // The count starts at -1 because the first period skipped is the expiry that was delivered.
    // With a 10 ms interval and a dequeue 35 ms after the expiry, hrtimer_forward moves the timer
    // 4 periods on, and -1 + 4 leaves 3 overruns.
    timr->it_overrun = posix_timer_add_overrun(timr->it_overrun,
                                   hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->it.real.interval));
    // The finished count is kept for sys_timer_getoverrun and for si_overrun, while it_overrun
    // starts over for the next signal.
    timr->it_overrun_last = timr->it_overrun;
    timr->it_overrun = -1;
    // Clears the pending state set by posix_timer_fn: the counter is odd while a signal is
    // outstanding and even otherwise.
    ++timr->it_requeue_pending;
    hrtimer_restart(timer);
}

} // namespace

extern "C" {

// Expiry callback. It normally returns HRTIMER_NORESTART even for a periodic timer, since the
// re-arm happens in do_schedule_next_timer when the signal is dequeued.
static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
    struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    int si_private = 0;

    spin_guard g(&timr->it_lock);
    // The signal carries the new counter value as its generation. If the counter goes from 4 to 5,
    // the signal holds 5, and the dequeue re-arms only if the counter is still 5. One-shot timers
    // send 0.
    if (timr->it.real.interval.tv64 != 0)
        si_private = ++timr->it_requeue_pending;
    if (posix_timer_event(timr, si_private) && timr->it.real.interval.tv64 != 0) {
        // Nobody will dequeue an ignored signal, so re-arm here; a period
        // under a jiffy is pushed a jiffy out so that it cannot eat the CPU.
        ktime_t now = hrtimer_cb_get_time(timer);
        // With a 1 us interval and a 1 ms tick, forwarding from one tick ahead skips about 1000
        // periods in one go; they are counted as overruns instead of each causing an interrupt.
        if (timr->it.real.interval.tv64 < TICK_NSEC)
            now = ktime_add_ns(now, TICK_NSEC);
        timr->it_overrun = posix_timer_add_overrun(timr->it_overrun, hrtimer_forward(timer, now, timr->it.real.interval));
        ret = HRTIMER_RESTART;
        // No signal is outstanding after all, so the counter goes back to even, as it does in
        // schedule_next_timer.
        ++timr->it_requeue_pending;
    }
    return ret;
}

} // extern "C"

namespace {

int common_timer_create(struct k_itimer *new_timer)
{
    // The mode is provisional, as common_timer_set initialises the timer again with the real one.
    // It is still needed here, because a timer that was never armed can be queried, cancelled or
    // deleted.
    hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
    return 0;
}

} // namespace

extern "C" {

// Fills in interval and time left, with it_lock held. A one-shot timer that has expired or was
// never armed reports all zeros. This is not a pure read: it may move the expiry forward and add
// to it_overrun.
static void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    ktime_t iv = timr->it.real.interval;

    memset(cur_setting, 0, sizeof(*cur_setting));
    if (iv.tv64)
        cur_setting->it_interval = ktime_to_timespec(iv);
    else if (!hrtimer_active(timer) && !notify_none(timr))
        return;

    ktime_t now = hrtimer_cb_get_time(timer);
    // The signal is still queued (or none is ever sent): the timer stands
    // at an old expiry, so move it past now as the re-arm would.
    if (iv.tv64 && ((timr->it_requeue_pending & REQUEUE_PENDING) || notify_none(timr)))
        timr->it_overrun = posix_timer_add_overrun(timr->it_overrun, hrtimer_forward(timer, now, iv));

    ktime_t remaining = ktime_sub(hrtimer_get_expires(timer), now);
    // A zero it_value would tell the caller that the timer is disarmed, so a timer whose expiry is
    // just being handled reports 1 ns. A SIGEV_NONE timer has nothing left to deliver and stays at
    // zero.
    if (remaining.tv64 <= 0) {
        // Still armed as far as the caller is concerned.
        if (!notify_none(timr))
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec(remaining);
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Called with it_lock held. TIMER_RETRY means nothing new was set: the caller must drop the lock,
// wait for the callback and call again.
static int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;

    if (old_setting)
        common_timer_get(timr, old_setting);

    // Cleared before the cancel so that a callback already waiting for it_lock sees a one-shot
    // timer and does not restart itself. The old interval is lost here, so the old setting must be
    // read first.
    timr->it.real.interval.tv64 = 0;
    // A negative result means the callback is running. Waiting for it here would deadlock, since
    // posix_timer_fn needs the it_lock held by this caller.
    if (hrtimer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;

    // A new generation: a signal still queued no longer re-arms.
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    // With the counter at 5 and a signal queued, the line above yields (5 + 2) with the low bit
    // cleared, 6. The queued signal still carries 5 and no longer matches in
    // do_schedule_next_timer.
    timr->it_overrun_last = 0;

    // A zero it_value disarms the timer. The new interval is ignored and the stored one stays
    // zero.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;

    enum hrtimer_mode mode = flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    // Initialising again is allowed only because the cancel above succeeded and the timer is not
    // queued.
    hrtimer_init(timer, timr->it_clock, mode);
    timer->function = posix_timer_fn;
    hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
    timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

    if (notify_none(timr)) {
        // Never started: an absolute expiry lets timer_gettime report it.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_add_expires(timer, hrtimer_cb_get_time(timer));
        return 0;
    }
    hrtimer_start_expires(timer, mode);
    return 0;
}

} // extern "C"

namespace {

// Same protocol as the start of common_timer_set: clear the interval so that a running callback
// cannot re-arm, then try to cancel without waiting under it_lock.
int common_timer_del(struct k_itimer *timer)
{
    timer->it.real.interval.tv64 = 0;
    if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
        return TIMER_RETRY;
    return 0;
}

// After "retry": the timer's callback is running. Drops it_lock and waits
// for the callback. The read section begins before the lock is dropped: a
// concurrent delete may free the timer as soon as it can take the lock,
// after a grace period that must not end before the wait is done with it.
void unlock_and_wait_for_callback(struct k_clock *kc, struct k_itimer *timr)
{
    rcu_read_lock();
    unlock_timer(timr);
    // The timer_set pointer tells whether it.real is in use. For other clocks there is no hrtimer
    // to wait on, so the code just sleeps for a tick. It leaves the read section first, because it
    // must not sleep inside one, and does not touch timr afterwards.
    if (kc->timer_set == common_timer_set) {
        hrtimer_wait_for_timer(&timr->it.real.timer);
        rcu_read_unlock();
    } else {
        rcu_read_unlock();
        schedule_timeout_uninterruptible(1);
    }
}

// The target of a sigevent: its pid, or NULL for a bad request.
struct pid *good_sigevent(const sigevent_t *event)
{
    // Signal n is bit n - 1. SIGKILL is 9, so bit 8 is set and the check below refuses it; SIGALRM
    // is 14, bit 13 is clear and it passes.
    static constexpr unsigned long SYNCHRONOUS_MASK =
        (1UL << (SIGQUIT - 1)) | (1UL << (SIGILL - 1)) | (1UL << (SIGTRAP - 1)) |
        (1UL << (SIGABRT - 1)) | (1UL << (SIGBUS - 1)) | (1UL << (SIGFPE - 1)) |
        (1UL << (SIGKILL - 1)) | (1UL << (SIGSEGV - 1)) | (1UL << (SIGSTOP - 1)) |
        (1UL << (SIGXCPU - 1)) | (1UL << (SIGXFSZ - 1)) | (1UL << (SIGSYS - 1));
    // Without SIGEV_THREAD_ID the group leader stands for the whole process.
    struct task_struct *rtn = current->group_leader;
    int kind = event->sigev_notify & ~SIGEV_THREAD_ID;

    // Only the kinds this kernel knows: anything else would be stored and
    // acted on as a signal by accident.
    if (kind != SIGEV_SIGNAL && kind != SIGEV_NONE && kind != SIGEV_THREAD)
        return nullptr;
    // A single thread can be the target only if it belongs to the caller's own process and the
    // kind is SIGEV_SIGNAL.
    if (event->sigev_notify & SIGEV_THREAD_ID) {
        rtn = find_task_by_vpid(event->sigev_notify_thread_id);
        if (!rtn || !same_thread_group(rtn, current) || kind != SIGEV_SIGNAL)
            return nullptr;
    }
    // For SIGEV_NONE no signal is sent, so sigev_signo is not checked.
    if (kind != SIGEV_NONE) {
        int sig = event->sigev_signo;
        if (sig < 1 || sig > _NSIG)
            return nullptr;
        // The test for sig < 32 keeps the shift within the mask; higher numbers are real-time
        // signals, none of which is refused.
        if (sig < 32 && ((SYNCHRONOUS_MASK >> (sig - 1)) & 1))
            return nullptr;
    }
    return task_pid(rtn);
}

// The clock's timer_del, "retry" or 0.
int timer_delete_hook(struct k_itimer *timer)
{
    struct k_clock *kc = clockid_to_kclock(timer->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return -EINVAL;
    return kc->timer_del(timer);
}

// At exit or exec: deletes one timer of the caller's process.
void itimer_delete(struct k_itimer *timer)
{
    struct k_clock *kc = clockid_to_kclock(timer->it_clock);
    for (;;) {
        spin_lock(&timer->it_lock);
        // A cleared it_signal means that another deletion has already claimed this timer.
        if (!timer->it_signal) {
            spin_unlock(&timer->it_lock);
            return;
        }
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        unlock_and_wait_for_callback(kc, timer);
    }
    {
        // The proc file walks the list under this lock, from another
        // process, while this one exits or execs.
        spin_guard g(&current->sighand->siglock);
        list_del(&timer->list);
    }
    // Cleared while it_lock is held, so a __lock_timer spinning on the lock finds the mismatch
    // once it gets in and gives up.
    timer->it_signal = nullptr;
    spin_unlock(&timer->it_lock);
    release_posix_timer(timer, true);
}

} // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
    if ((unsigned int)clock_id >= MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    // Required not only for sys_clock_getres: clockid_to_kclock takes a missing clock_getres to
    // mean an empty slot.
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    // The table keeps a copy, so the caller's struct may live on the stack, as those in
    // init_posix_timers do.
    posix_clocks[clock_id] = *new_clock;
}

// Negative ids do not index the table: the bits under CLOCKFD_MASK choose between the dynamic
// clocks and the CPU-time clocks. The result is null only for a non-negative id that is out of
// range or unregistered.
struct k_clock *clockid_to_kclock(const clockid_t id)
{
    if (id < 0) {
        if ((id & CLOCKFD_MASK) == CLOCKFD)
            return &clock_posix_dynamic;
        return &clock_posix_cpu;
    }
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
        return nullptr;
    return &posix_clocks[id];
}

// Sends the timer's signal and returns true if it was ignored, in which case no dequeue will
// follow to re-arm the timer. If the target task is gone the result is false, so a periodic timer
// simply stops.
int posix_timer_event(struct k_itimer *timr, int si_private)
{
    // The re-arm on dequeue compares this with it_requeue_pending.
    timr->sigq->info.si_sys_private = si_private;
    int ret = 0;
    rcu_read_lock();
    struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
    if (task) {
        // Without SIGEV_THREAD_ID the signal goes to the process as a whole, otherwise to the one
        // thread.
        int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
        ret = send_sigqueue(timr->sigq, task, shared);
    }
    rcu_read_unlock();
    return ret > 0;
}

// Runs when a timer signal is dequeued. The timer is looked up again by the id in si_tid, because
// it may have been deleted while the signal was queued.
void do_schedule_next_timer(siginfo_t *info)
{
    struct k_itimer *timr = __lock_timer(info->si_tid);
    if (!timr)
        return;
    // A mismatch means the timer was set again or already re-armed since this signal was sent;
    // re-arming now would disturb the new setting.
    if (timr->it_requeue_pending == info->si_sys_private) {
        if (timr->it_clock < 0)
            posix_cpu_timer_schedule(timr);
        else
            schedule_next_timer(timr);
        info->si_overrun = posix_timer_add_overrun(info->si_overrun, timr->it_overrun_last > 0 ? (u64)timr->it_overrun_last : 0);
    }
    unlock_timer(timr);
}

// sig must be the caller's own, since itimer_delete locks through current. The loop ends because
// each call unlinks the head of the list.
void exit_itimers(struct signal_struct *sig)
{
    while (!list_empty(&sig->posix_timers))
        itimer_delete(list_first_entry(&sig->posix_timers, struct k_itimer, list));
}

// Resumes an interrupted sleep. The clock id saved in the restart block selects the clock whose
// nsleep_restart knows the rest of the saved state.
long clock_nanosleep_restart(struct restart_block *restart_block)
{
    auto *args = (struct posix_nsleep_restart *)restart_block->args;
    struct k_clock *kc = clockid_to_kclock(args->clockid);
    if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
        return -EINVAL;
    return kc->nsleep_restart(restart_block);
}

} // extern "C"

// clock_nanosleep_restart overlays this struct on the args area of the restart block, so it has to
// fit.
static_assert(sizeof(struct posix_nsleep_restart) <= sizeof(((struct restart_block *)nullptr)->args));

static int __init init_posix_timers()
{
    // Every operation left null is unsupported on that clock, and the system calls turn it into an
    // error.
    struct k_clock clock_realtime = {};
    clock_realtime.clock_getres = posix_get_hrtimer_res;
    clock_realtime.clock_get = posix_clock_realtime_get;
    clock_realtime.clock_set = posix_clock_realtime_set;
    clock_realtime.clock_adj = posix_clock_realtime_adj;
    clock_realtime.nsleep = common_nsleep;
    clock_realtime.nsleep_restart = hrtimer_nanosleep_restart;
    clock_realtime.timer_create = common_timer_create;
    clock_realtime.timer_set = common_timer_set;
    clock_realtime.timer_get = common_timer_get;
    clock_realtime.timer_del = common_timer_del;

    // Copies the timer and sleep operations, so the two setters must be removed again: the
    // monotonic clock cannot be set or adjusted. The TAI and boottime clocks below are copied from
    // this one and inherit that.
    struct k_clock clock_monotonic = clock_realtime;
    clock_monotonic.clock_get = posix_ktime_get_ts;
    clock_monotonic.clock_set = nullptr;
    clock_monotonic.clock_adj = nullptr;

    // This clock and the coarse ones can only be read: with no timer_create and no nsleep,
    // sys_timer_create and sys_clock_nanosleep return -EOPNOTSUPP.
    struct k_clock clock_monotonic_raw = {};
    clock_monotonic_raw.clock_getres = posix_get_hrtimer_res;
    clock_monotonic_raw.clock_get = posix_get_monotonic_raw;

    struct k_clock clock_realtime_coarse = {};
    clock_realtime_coarse.clock_getres = posix_get_coarse_res;
    clock_realtime_coarse.clock_get = posix_get_realtime_coarse;

    struct k_clock clock_monotonic_coarse = {};
    clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
    clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

    struct k_clock clock_tai = clock_monotonic;
    clock_tai.clock_get = posix_get_tai;

    struct k_clock clock_boottime = clock_monotonic;
    clock_boottime.clock_get = posix_get_boottime;

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
    posix_timers_register_clock(CLOCK_TAI, &clock_tai);

    // SLAB_PANIC stops the boot on failure, so the result is not checked.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
                                           SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(init_posix_timers);

// ---- System calls ----

long sys_timer_create(clockid_t which_clock, user_ptr<struct sigevent> timer_event_spec,
                      user_ptr<int> created_timer_id)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;

    struct k_itimer *new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;
    // Must come before posix_timer_add, which makes the timer reachable through the hash.
    spin_lock_init(&new_timer->it_lock);
    int new_timer_id = posix_timer_add(new_timer);
    if (new_timer_id < 0) {
        release_posix_timer(new_timer, false);
        return new_timer_id;
    }
    new_timer->it_clock = which_clock;
    new_timer->it_overrun = -1;

    long error;
    sigevent_t event;
    // A null sigevent selects the default: SIGALRM to the process, with the timer id as the
    // signal's value.
    if (timer_event_spec.addr()) {
        if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
            error = -EFAULT;
            goto out;
        }
        // Keeps the pid returned by good_sigevent valid until get_pid has taken a reference.
        rcu_read_lock();
        new_timer->it_pid = get_pid(good_sigevent(&event));
        rcu_read_unlock();
        if (!new_timer->it_pid) {
            error = -EINVAL;
            goto out;
        }
    } else {
        memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_int = new_timer_id;
        new_timer->it_pid = get_pid(task_tgid(current));
    }

    new_timer->it_sigev_notify = event.sigev_notify;
    new_timer->sigq->info.si_signo = event.sigev_signo;
    new_timer->sigq->info.si_int = event.sigev_value.sival_int;
    // do_schedule_next_timer finds the timer again through this field.
    new_timer->sigq->info.si_tid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER;

    // The id is written out before the timer goes live, so that a bad pointer can still be
    // answered by undoing everything.
    if (put_user(new_timer_id, created_timer_id)) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;

    {
        // Nothing can fail from here on. Setting it_signal makes the timer visible to
        // __lock_timer, so a second thread could delete it at once; that delete needs siglock for
        // its list_del and so waits until list_add is done.
        spin_guard g(&current->sighand->siglock);
        new_timer->it_signal = current->signal;
        list_add(&new_timer->list, &current->signal->posix_timers);
    }
    return 0;

out:
    release_posix_timer(new_timer, true);
    return error;
}

long sys_timer_gettime(int timer_id, user_ptr<struct itimerspec> setting)
{
    struct itimerspec cur_setting;
    struct k_itimer *timr = __lock_timer(timer_id);
    if (!timr)
        return -EINVAL;
    struct k_clock *kc = clockid_to_kclock(timr->it_clock);
    long ret = 0;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, &cur_setting);
    unlock_timer(timr);
    // The copy happens after the unlock because it may fault and sleep, which is not allowed under
    // a spinlock.
    if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
        return -EFAULT;
    return ret;
}

long sys_timer_getoverrun(int timer_id)
{
    struct k_itimer *timr = __lock_timer(timer_id);
    if (!timr)
        return -EINVAL;
    // The count belonging to the last delivered signal, not the one still growing in it_overrun.
    int overrun = timr->it_overrun_last;
    unlock_timer(timr);
    return overrun;
}

long sys_timer_settime(int timer_id, int flags, user_ptr<const struct itimerspec> new_setting,
                       user_ptr<struct itimerspec> old_setting)
{
    struct itimerspec new_spec, old_spec;
    struct itimerspec *rtn = old_setting.addr() ? &old_spec : nullptr;

    if (!new_setting.addr())
        return -EINVAL;
    if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
        return -EFAULT;
    if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
        return -EINVAL;

    long error;
    // Each pass looks the timer up afresh, because it may be deleted while the lock is dropped for
    // the wait; the call then ends with -EINVAL.
    for (;;) {
        struct k_itimer *timr = __lock_timer(timer_id);
        if (!timr)
            return -EINVAL;
        struct k_clock *kc = clockid_to_kclock(timr->it_clock);
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, flags, &new_spec, rtn);
        if (error != TIMER_RETRY) {
            unlock_timer(timr);
            break;
        }
        // The old value was taken on the first try.
        rtn = nullptr;
        unlock_and_wait_for_callback(kc, timr);
    }
    // The new setting is already in force here and stays so even if this copy fails.
    if (old_setting.addr() && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
        error = -EFAULT;
    return error;
}

// Same steps as itimer_delete, but starting from an id. Of two threads deleting the same timer,
// the later one gets -EINVAL from the look-up.
long sys_timer_delete(int timer_id)
{
    struct k_itimer *timer;
    for (;;) {
        timer = __lock_timer(timer_id);
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        unlock_and_wait_for_callback(clockid_to_kclock(timer->it_clock), timer);
    }
    {
        spin_guard g(&current->sighand->siglock);
        list_del(&timer->list);
    }
    // lock_timer refuses it from here on.
    timer->it_signal = nullptr;
    unlock_timer(timer);
    release_posix_timer(timer, true);
    return 0;
}

long sys_clock_settime(clockid_t which_clock, user_ptr<const struct timespec> tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(new_tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, user_ptr<struct timespec> tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec kernel_tp;
    long error = kc->clock_get(which_clock, &kernel_tp);
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(clockid_t which_clock, user_ptr<struct timex> utx)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    long err = kc->clock_adj(which_clock, &ktx);
    // The timex struct is both input and output. Results above zero are not errors, as do_adjtimex
    // returns the clock state, so the struct is copied back for them too.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(clockid_t which_clock, user_ptr<struct timespec> tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec rtn_tp;
    long error = kc->clock_getres(which_clock, &rtn_tp);
    // A null tp is allowed: the caller then only learns whether the clock exists.
    if (!error && tp.addr() && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, user_ptr<const struct timespec> rqtp,
                         user_ptr<struct timespec> rmtp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    // Checked here once, so that no clock's nsleep is handed a malformed time.
    if (!timespec_valid(&t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, &t, rmtp);
}
