#pragma once
// High-resolution timers: nanosecond expiries on one of four clocks, kept
// per CPU in time-ordered queues. A callback runs in hard-interrupt context
// when the timer is irq-safe, else from HRTIMER_SOFTIRQ in task context.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/percpu-defs.h>
#include <tovra/user_ptr.h>
#include <tovra/ktime.h>
#include <tovra/timerqueue.h>
#include <uapi/tovra/time.h>

#include <tovra/hrtimer_types.h>

#include <tovra/spinlock_types.h>
#include <tovra/wait.h>

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_MAX_CLOCK_BASES,
};
static_assert(HRTIMER_MAX_CLOCK_BASES == 4);

// One clock's queue on one CPU. Guarded by the cpu_base lock.
struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    int index;
    clockid_t clockid;
    struct timerqueue_head active;
    struct list_head expired;           // timers waiting for the softirq, in expiry order
    ktime_t resolution;                 // one tick in low-resolution mode, 1 ns in high
    ktime_t (*get_time)(void);
    ktime_t softirq_time;               // clock snapshot of the low-resolution path
    ktime_t offset;                     // this clock minus the monotonic clock
};

// Per CPU. lock (raw, interrupts off) guards every field and all four bases.
struct hrtimer_cpu_base {
    raw_spinlock_t lock;
    unsigned int active_bases;          // bit per base with queued timers
    unsigned int clock_was_set;
    ktime_t expires_next;               // monotonic time the event device is set for
    int hres_active;
    int hang_detected;
    unsigned long nr_events;
    unsigned long nr_retries;
    unsigned long nr_hangs;
    ktime_t max_hang_time;
    wait_queue_head_t wait;             // cancellers waiting for a soft callback to end
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern "C" {
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);
// Clock id 0..15 to base index; ids without a base map to 0.
extern const int hrtimer_clock_to_base_table[MAX_CLOCKS];
// Cleared by "highres=off": every CPU stays in low-resolution mode.
extern int hrtimer_hres_enabled;

// Not armed afterwards. A CLOCK_REALTIME timer that is not absolute goes on
// the monotonic base, so setting the time leaves it alone.
void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode mode);

// (Re)arm. May be called with raw spinlocks held and in any context. An
// already expired timer started on this CPU in high-resolution mode runs
// from the softirq; an irq-safe one is not run but left stopped, and
// -ETIME is returned. Otherwise 0, or 1 if it was queued before.
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
// Arms an irq-safe timer delay from now on this CPU, for good: when the
// expiry has passed by the time it is queued (a delay of a few
// nanoseconds, or the CPU stalled in between), it is armed again a little
// later instead of being left stopped.
void hrtimer_start_pinned_rel(struct hrtimer *timer, ktime_t delay);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode);
// wakeup 0 (scheduler): an already expired timer is not run and -ETIME is
// returned instead, so that the caller can forward and restart it.
int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup);

// -1 while the callback runs, 1 if dequeued, 0 if it was not queued.
// Never sleeps.
int hrtimer_try_to_cancel(struct hrtimer *timer);
// Waits for a running callback; may sleep unless the timer is irq-safe.
// 1 if it was active.
int hrtimer_cancel(struct hrtimer *timer);
// Sleeps until the timer's softirq callback has returned (no-op for
// irq-safe timers). For callers that dropped a lock after a -1 from
// hrtimer_try_to_cancel.
void hrtimer_wait_for_timer(const struct hrtimer *timer);

// Moves the expiry forward by whole intervals until it lies after now; the
// number of intervals added. Caller keeps the timer from running meanwhile
// (its own callback, or the timer stopped).
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);

ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
// Time to this CPU's earliest hard expiry (>= 0), or KTIME_MAX when none or
// in high-resolution mode.
ktime_t hrtimer_get_next_event(void);
int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp);

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);

// From every tick, hard-interrupt context: the low-resolution path and the
// switch to high resolution.
void hrtimer_run_queues(void);
// The tick device's event handler in high-resolution mode.
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_peek_ahead_timers(void);

// After a change of the realtime/boot/TAI offsets: re-read them on every CPU
// and reprogram. May sleep. The _delayed form is for callers holding locks
// or in interrupt context.
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);

// The nanosleep core: 0 when the time passed, -ERESTARTNOHAND (absolute)
// or -ERESTART_RESTARTBLOCK (relative, remaining time in *rmtp) when a
// signal interrupted it; -EFAULT if rmtp could not be written.
long hrtimer_nanosleep(struct timespec *rqtp, user_ptr<struct timespec> rmtp,
                       const enum hrtimer_mode mode, const clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);

// What an interrupted relative sleep keeps in the thread's restart block.
struct nanosleep_restart {
    clockid_t clockid;
    unsigned long rmtp;         // user address of the remaining time, 0 for none
    u64 expires;                // absolute hard expiry, ns
};
long SyS_nanosleep(user_ptr<struct timespec> rqtp, user_ptr<struct timespec> rmtp);

// The caller sets its task state first. 0 when the time-out expired,
// -EINTR when woken earlier. *expires 0 returns 0 at once; NULL sleeps
// until woken.
int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta,
                                   const enum hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);

// Sleeps 1 ms; for retry loops that would otherwise spin on a lock holder.
void cpu_chill(void);

void hrtimers_init(void);

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range(struct hrtimer *timer, ktime_t time, ktime_t delta)
{
    timer->_softexpires = time;
    timer->node.expires = ktime_add_safe(time, delta);
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, unsigned long delta)
{
    timer->_softexpires = time;
    timer->node.expires = ktime_add_safe(time, ns_to_ktime((s64)delta));
}

static inline void hrtimer_set_expires_tv64(struct hrtimer *timer, s64 tv64)
{
    timer->node.expires.tv64 = tv64;
    timer->_softexpires.tv64 = tv64;
}

static inline void hrtimer_add_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = ktime_add_safe(timer->node.expires, time);
    timer->_softexpires = ktime_add_safe(timer->_softexpires, time);
}

static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
    hrtimer_add_expires(timer, ns_to_ktime((s64)ns));
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline s64 hrtimer_get_expires_tv64(const struct hrtimer *timer) { return timer->node.expires.tv64; }
static inline s64 hrtimer_get_softexpires_tv64(const struct hrtimer *timer) { return timer->_softexpires.tv64; }
static inline s64 hrtimer_get_expires_ns(const struct hrtimer *timer) { return ktime_to_ns(timer->node.expires); }

// The current time of the timer's clock.
static inline ktime_t hrtimer_cb_get_time(const struct hrtimer *timer)
{
    return timer->base->get_time();
}

static inline ktime_t hrtimer_expires_remaining(const struct hrtimer *timer)
{
    return ktime_sub(timer->node.expires, hrtimer_cb_get_time(timer));
}

// Queued, waiting for the softirq, or running its callback.
static inline bool hrtimer_active(const struct hrtimer *timer)
{
    return READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE;
}

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
    return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}

static inline bool hrtimer_callback_running(const struct hrtimer *timer)
{
    return READ_ONCE(timer->state) & HRTIMER_STATE_CALLBACK;
}

static inline int hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
    ktime_t soft = hrtimer_get_softexpires(timer);
    ktime_t hard = hrtimer_get_expires(timer);
    return hrtimer_start_range_ns(timer, soft, (unsigned long)ktime_to_ns(ktime_sub(hard, soft)), mode);
}

static inline int hrtimer_restart(struct hrtimer *timer)
{
    return hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

// Forward relative to the timer's own clock now.
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}
}
