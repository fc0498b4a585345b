// High-resolution timers on the running CPU's real event device. Expiry is
// never early; how late it may be depends on the run: under icount (the
// suite's own test entries pass "hrtimer_ktest_exact") within the mode's
// resolution plus the interrupt path, else generously.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/percpu.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/rcupdate.h>
#include <trace/events/hist.h>
#include <trace/events/timer.h>
#include <x86/thread_info.h>

namespace {

constexpr s64 MS = NSEC_PER_MSEC;

bool exact_run;

int setup_exact(char *)
{
    exact_run = true;
    return 1;
}
__setup("hrtimer_ktest_exact", setup_exact);

bool hres_active()
{
    return this_cpu_read(hrtimer_bases.hres_active);
}

// How late a timer of hard expiry `expires` may run. Without instruction
// counting the host may deschedule the machine for long: the bound only
// catches a timer that is lost.
s64 late_bound_ns()
{
    if (!exact_run)
        return 5000 * MS;
    // Low resolution: found at the first tick whose coarse time has passed it.
    s64 lowres = hres_active() ? 0 : 2 * TICK_NSEC;
    return lowres + NSEC_PER_MSEC;
}

// Guards the waits for timers against a hang, not against a slow host.
constexpr s64 HANG_LIMIT = 20000 * MS;

// Sleeps in 1 ms steps until *done reaches n or `limit` ns have passed.
bool sleep_until_count(const int *done, int n, s64 limit)
{
    ktime_t end = ktime_add_ns(ktime_get(), limit);
    while (READ_ONCE(*done) < n && ktime_before(ktime_get(), end)) {
        ktime_t step = ns_to_ktime(NSEC_PER_MSEC);
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_hrtimeout(&step, HRTIMER_MODE_REL);
    }
    return READ_ONCE(*done) >= n;
}

enum class ctx : u8 { hardirq, task };

const bool both_kinds[] = { true, false };   // irq-safe, soft

struct probe {
    struct hrtimer timer;
    ktime_t ran_at;
    int order;          // place among the probes that ran, from 1
    ctx where;
    int *counter;
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
    auto *p = container_of(t, struct probe, timer);
    p->ran_at = hrtimer_cb_get_time(t);     // on the timer's own clock
    p->where = in_irq() ? ctx::hardirq : ctx::task;
    p->order = ++*p->counter;
    return HRTIMER_NORESTART;
}

void probe_init(struct probe *p, int *counter, clockid_t clock, enum hrtimer_mode mode, bool irqsafe)
{
    memset(p, 0, sizeof(*p));
    hrtimer_init(&p->timer, clock, mode);
    p->timer.function = probe_fn;
    p->timer.irqsafe = irqsafe;
    p->counter = counter;
}

} // namespace

KTEST(hrtimer, ktime_arithmetic_saturates_and_divides)
{
    const s64 max_safe = (s64)KTIME_SEC_MAX * NSEC_PER_SEC;
    const struct { s64 a, b, sum; } adds[] = {
        { 1, 2, 3 },
        { KTIME_MAX, 1, max_safe },
        { KTIME_MAX - 5, 10, max_safe },
        { max_safe, max_safe, 2 * max_safe },  // no overflow, no saturation
        { -5, 3, max_safe },                   // a negative sum counts as overflow
        { 0, max_safe, max_safe },
    };
    for (auto &c : adds)
        KEXPECT_EQ(ktime_add_safe(ns_to_ktime(c.a), ns_to_ktime(c.b)).tv64, c.sum, "%lld + %lld", c.a, c.b);

    const struct { s64 n, d; u64 q; } divs[] = {
        { 10, 3, 3 },
        { 4000000000LL, 4000000, 1000 },
        { 1LL << 40, 1LL << 33, 1 << 7 },          // divisor above 32 bits
        { 3LL << 40, (1LL << 34) + 0, 3 << 6 },
    };
    for (auto &c : divs)
        KEXPECT_EQ(ktime_divns(ns_to_ktime(c.n), c.d), c.q, "%lld / %lld", c.n, c.d);
}

KTEST(hrtimer, forward_adds_whole_intervals_past_now)
{
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    const s64 res = t.base->resolution.tv64;
    const s64 I = 10 * NSEC_PER_MSEC;           // above either resolution
    const s64 E = 1000 * MS;
    const struct { s64 now, interval; u64 n; s64 expires; } cases[] = {
        { E - 1, I, 0, E },                     // not yet expired
        { E, I, 1, E + I },
        { E + 3 * I - 1, I, 3, E + 3 * I },
        { E + 3 * I, I, 4, E + 4 * I },         // exactly n intervals late: n + 1
        { E + 3 * I + 1, I, 4, E + 4 * I },
        { E, 0, 1, E + res },                   // below the resolution: by the resolution
    };
    for (auto &c : cases) {
        hrtimer_set_expires(&t, ns_to_ktime(E));
        u64 n = hrtimer_forward(&t, ns_to_ktime(c.now), ns_to_ktime(c.interval));
        KEXPECT_EQ(n, c.n, "now=E%+lld interval=%lld", c.now - E, c.interval);
        KEXPECT_EQ(hrtimer_get_expires_tv64(&t), c.expires, "now=E%+lld", c.now - E);
        KEXPECT_EQ(hrtimer_get_softexpires_tv64(&t), c.expires, "now=E%+lld", c.now - E);
    }
}

KTEST(hrtimer, init_picks_the_clock_base)
{
    const struct { clockid_t clock; enum hrtimer_mode mode; int base; } cases[] = {
        { CLOCK_MONOTONIC, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC },
        { CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME },
        // Relative realtime sleeps must not move when the time is set.
        { CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC },
        { CLOCK_REALTIME, HRTIMER_MODE_ABS_PINNED, HRTIMER_BASE_MONOTONIC },
        { CLOCK_BOOTTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_BOOTTIME },
        { CLOCK_TAI, HRTIMER_MODE_REL, HRTIMER_BASE_TAI },
        { CLOCK_MONOTONIC_RAW, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC },
        { 99, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC },      // out of the table
        { -7, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC },
    };
    for (auto &c : cases) {
        struct hrtimer t;
        memset(&t, 0xa5, sizeof(t));
        hrtimer_init(&t, c.clock, c.mode);
        KEXPECT_EQ(t.base->index, c.base, "clock=%d mode=%d", c.clock, c.mode);
        KEXPECT_EQ(t.state, HRTIMER_STATE_INACTIVE);
        KEXPECT(list_empty(&t.cb_entry));
        KEXPECT_EQ(t.start_pid, -1);
        KEXPECT(!hrtimer_active(&t));
    }
}

KTEST(hrtimer, resolution_follows_the_mode)
{
    struct timespec ts;
    KEXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &ts), 0);
    if (!hrtimer_hres_enabled)
        KEXPECT(!hres_active(), "highres=off yet high resolution is active");
    if (hres_active()) {
        KEXPECT_EQ(ts.tv_sec, 0);
        KEXPECT_EQ(ts.tv_nsec, 1);
        KEXPECT_EQ(hrtimer_get_next_event().tv64, KTIME_MAX);
    } else {
        KEXPECT_EQ(ts.tv_sec, 0);
        KEXPECT_EQ(ts.tv_nsec, TICK_NSEC);
    }
    if (exact_run && hrtimer_hres_enabled)
        KEXPECT(hres_active(), "the tick never switched to high resolution");
}

// Timers started out of order run in expiry order, never early and within
// the bound, in the context their kind promises, for each start mode.
KTEST(hrtimer, expiry_in_order_on_time_in_its_context)
{
    static const s64 delays_ms[] = { 7, 2, 11, 5, 3 };
    constexpr int N = sizeof(delays_ms) / sizeof(delays_ms[0]);
    const struct { const char *name; clockid_t clock; enum hrtimer_mode mode; bool irqsafe; } kinds[] = {
        { "rel-irqsafe", CLOCK_MONOTONIC, HRTIMER_MODE_REL, true },
        { "rel-soft", CLOCK_MONOTONIC, HRTIMER_MODE_REL, false },
        { "abs-irqsafe", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, true },
        { "abs-soft", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, false },
        { "pinned-soft", CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED, false },
        { "realtime-abs-soft", CLOCK_REALTIME, HRTIMER_MODE_ABS, false },
        { "boottime-abs-irqsafe", CLOCK_BOOTTIME, HRTIMER_MODE_ABS, true },
    };
    static struct probe p[N];
    for (auto &k : kinds) {
        int counter = 0;
        for (int i = 0; i < N; i++)
            probe_init(&p[i], &counter, k.clock, k.mode, k.irqsafe);
        // Absolute expiries lie far enough ahead that a host stall between
        // the starts does not expire one before it is started.
        const bool rel = k.mode & HRTIMER_MODE_REL;
        ktime_t base_now = ktime_add_ns(hrtimer_cb_get_time(&p[0].timer), rel ? 0 : 200 * MS);
        ktime_t expires[N];
        for (int i = 0; i < N; i++) {
            ktime_t d = ns_to_ktime(delays_ms[i] * NSEC_PER_MSEC);
            KEXPECT_EQ(hrtimer_start(&p[i].timer, rel ? d : ktime_add(base_now, d), k.mode), 0, "%s #%d",
                       k.name, i);
            // A relative start reads its clock then: a stall between two
            // starts moves the later one's expiry, and so its place.
            expires[i] = hrtimer_get_expires(&p[i].timer);
        }
        // The pinned kind and this single CPU: all stay here.
        for (int i = 0; i < N; i++)
            KEXPECT(p[i].timer.base->cpu_base == this_cpu_ptr(&hrtimer_bases), "%s", k.name);
        KEXPECT(sleep_until_count(&counter, N, HANG_LIMIT), "%s: %d of %d ran", k.name, counter, N);
        for (int i = 0; i < N; i++) {
            s64 due = ktime_to_ns(expires[i]);
            s64 took = ktime_to_ns(p[i].ran_at) - due;
            KEXPECT(p[i].order != 0 && took >= 0, "%s #%d ran %lld ns before its expiry", k.name, i, -took);
            KEXPECT(took <= late_bound_ns(), "%s #%d ran %lld ns late", k.name, i, took);
            KEXPECT(p[i].where == (k.irqsafe ? ctx::hardirq : ctx::task), "%s #%d context", k.name, i);
            KEXPECT(!hrtimer_active(&p[i].timer), "%s #%d", k.name, i);
            int earlier = 0;
            for (int j = 0; j < N; j++)
                earlier += expires[j].tv64 < expires[i].tv64 || (expires[j].tv64 == expires[i].tv64 && j < i);
            KEXPECT_EQ(p[i].order, earlier + 1, "%s #%d (%lld ms)", k.name, i, delays_ms[i]);
        }
        // The counter lives on this stack: none may run after this pass.
        for (int i = 0; i < N; i++)
            hrtimer_cancel(&p[i].timer);
    }
}

KTEST(hrtimer, restart_and_cancel_of_queued_timers)
{
    for (bool irqsafe : both_kinds) {
        int counter = 0;
        static struct probe a, b;
        probe_init(&a, &counter, CLOCK_MONOTONIC, HRTIMER_MODE_REL, irqsafe);
        probe_init(&b, &counter, CLOCK_MONOTONIC, HRTIMER_MODE_REL, irqsafe);
        // Interrupts off: a busy host must not let b expire before its cancel.
        unsigned long flags;
        local_irq_save(flags);
        ktime_t start = ktime_get();
        int started_a = hrtimer_start(&a.timer, ns_to_ktime(3 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
        int started_b = hrtimer_start(&b.timer, ns_to_ktime(4 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
        // Moving a queued timer reports it was queued.
        int moved_a = hrtimer_start(&a.timer, ns_to_ktime(8 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
        bool queued_a = hrtimer_is_queued(&a.timer);
        s64 rem = ktime_to_ns(hrtimer_get_remaining(&a.timer));
        int cancel1 = hrtimer_try_to_cancel(&b.timer);
        int cancel2 = hrtimer_try_to_cancel(&b.timer);
        local_irq_restore(flags);
        KEXPECT_EQ(started_a, 0);
        KEXPECT_EQ(started_b, 0);
        KEXPECT_EQ(moved_a, 1);
        KEXPECT(queued_a);
        // Exact under instruction counting; a stalled host only shortens it.
        KEXPECT((!exact_run || rem > 4 * NSEC_PER_MSEC) && rem <= 8 * NSEC_PER_MSEC,
                "remaining %lld", rem);
        KEXPECT_EQ(cancel1, 1);
        KEXPECT_EQ(cancel2, 0);
        KEXPECT_EQ(hrtimer_cancel(&b.timer), 0);
        KEXPECT(sleep_until_count(&counter, 1, HANG_LIMIT));
        KEXPECT(ktime_to_ns(ktime_sub(a.ran_at, start)) >= 8 * NSEC_PER_MSEC, "irqsafe=%d", irqsafe);
        // The cancelled one never runs, even well after its old expiry.
        ktime_t wait = ns_to_ktime(10 * NSEC_PER_MSEC);
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_hrtimeout(&wait, HRTIMER_MODE_REL);
        KEXPECT_EQ(b.order, 0, "irqsafe=%d", irqsafe);
        KEXPECT_EQ(counter, 1, "irqsafe=%d", irqsafe);
        KEXPECT_EQ(hrtimer_cancel(&a.timer), 0);
    }
}

namespace {

struct periodic {
    struct hrtimer timer;
    ktime_t period;
    ktime_t first;
    ktime_t runs_at[5];
    u64 skipped[5];     // periods the restart stepped over
    int runs;
};

enum hrtimer_restart periodic_fn(struct hrtimer *t)
{
    auto *p = container_of(t, struct periodic, timer);
    int run = p->runs;
    p->runs_at[run] = ktime_get();
    p->runs = run + 1;
    if (p->runs == 5)
        return HRTIMER_NORESTART;
    p->skipped[run] = hrtimer_forward_now(t, p->period) - 1;
    return HRTIMER_RESTART;
}

} // namespace

KTEST(hrtimer, restarting_callback_runs_each_period)
{
    for (bool irqsafe : both_kinds) {
        static struct periodic p;
        memset(&p, 0, sizeof(p));
        hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        p.timer.function = periodic_fn;
        p.timer.irqsafe = irqsafe;
        p.period = ns_to_ktime(5 * NSEC_PER_MSEC);
        p.first = ktime_add(ktime_get(), p.period);
        hrtimer_start(&p.timer, p.first, HRTIMER_MODE_ABS);
        KEXPECT(sleep_until_count(&p.runs, 5, HANG_LIMIT), "irqsafe=%d runs=%d", irqsafe, p.runs);
        // A run later than a period makes the restart step over the
        // periods already gone: each run is due a whole number of periods
        // after the one before, never early, and late only by the bound.
        s64 due = ktime_to_ns(p.first);
        for (int i = 0; i < p.runs; i++) {
            s64 late = ktime_to_ns(p.runs_at[i]) - due;
            KEXPECT(late >= 0 && late <= late_bound_ns(), "irqsafe=%d run %d late by %lld", irqsafe, i, late);
            KEXPECT(late < (s64)(p.skipped[i] + 1) * ktime_to_ns(p.period) || i == p.runs - 1,
                    "irqsafe=%d run %d stepped over %llu periods, %lld ns late", irqsafe, i, p.skipped[i], late);
            due += (s64)(p.skipped[i] + 1) * ktime_to_ns(p.period);
        }
        KEXPECT(!hrtimer_active(&p.timer));
    }
}

namespace {

struct blocking_cb {
    struct hrtimer timer;
    struct completion entered;
    struct completion release;
    int finished;
    int cancel_saw_finished;
    int cancel_ret;
    struct completion cancelled;
};

enum hrtimer_restart blocking_fn(struct hrtimer *t)
{
    auto *b = container_of(t, struct blocking_cb, timer);
    complete(&b->entered);
    wait_for_completion(&b->release);
    WRITE_ONCE(b->finished, 1);
    return HRTIMER_NORESTART;
}

int canceller(void *arg)
{
    auto *b = (struct blocking_cb *)arg;
    b->cancel_ret = hrtimer_cancel(&b->timer);
    b->cancel_saw_finished = READ_ONCE(b->finished);
    complete(&b->cancelled);
    return wait_for_stop();
}

} // namespace

KTEST(hrtimer, cancel_waits_for_a_running_soft_callback)
{
    static struct blocking_cb b;
    memset(&b, 0, sizeof(b));
    init_completion(&b.entered);
    init_completion(&b.release);
    init_completion(&b.cancelled);
    hrtimer_init(&b.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    b.timer.function = blocking_fn;
    hrtimer_start(&b.timer, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL);
    wait_for_completion(&b.entered);

    KEXPECT(hrtimer_callback_running(&b.timer));
    KEXPECT(hrtimer_active(&b.timer));
    KEXPECT_EQ(hrtimer_try_to_cancel(&b.timer), -1);

    struct task_struct *t = locking_ktest::run_fifo(canceller, &b, 2, "hrt-cancel");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    KEXPECT(!completion_done(&b.cancelled), "cancel returned while the callback ran");
    complete(&b.release);
    wait_for_completion(&b.cancelled);
    KEXPECT_EQ(b.cancel_saw_finished, 1);
    KEXPECT_EQ(b.cancel_ret, 0);
    KEXPECT(!hrtimer_active(&b.timer));
    KEXPECT_EQ(kthread_stop(t), 0);
}

namespace {

// What the start and cancel events last said of one timer: 1 armed, 0 not.
struct hrtimer *traced_timer;
int traced_armed;

void trace_start_probe(void *, struct hrtimer *t)
{
    if (t == READ_ONCE(traced_timer))
        WRITE_ONCE(traced_armed, 1);
}

void trace_cancel_probe(void *, struct hrtimer *t)
{
    if (t == READ_ONCE(traced_timer))
        WRITE_ONCE(traced_armed, 0);
}

} // namespace

// An expired timer started on this CPU in high resolution: the soft one is
// run by the softirq; the scheduler's form refuses with -ETIME. Either way
// the start and cancel events leave a tracer seeing the timer stopped.
KTEST(hrtimer, start_of_an_expired_timer)
{
    int counter = 0;
    static struct probe p;
    static const int wakeups[] = { 1, 0 };
    WRITE_ONCE(traced_timer, &p.timer);
    KASSERT(register_trace_hrtimer_start(trace_start_probe, nullptr) == 0);
    KASSERT(register_trace_hrtimer_cancel(trace_cancel_probe, nullptr) == 0);
    for (int wakeup : wakeups) {
        counter = 0;
        traced_armed = 0;
        probe_init(&p, &counter, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, false);
        // Interrupts off: whether an earlier event was already due here
        // (a host stall holding the interrupt back) stays as read.
        unsigned long flags;
        local_irq_save(flags);
        const struct hrtimer_cpu_base *here = this_cpu_ptr(&hrtimer_bases);
        ktime_t past = ktime_sub_ns(ktime_get(), NSEC_PER_MSEC);
        const bool behind_due_event = here->expires_next.tv64 <= past.tv64 || here->hang_detected;
        int ret = __hrtimer_start_range_ns(&p.timer, past, 0, HRTIMER_MODE_ABS, wakeup);
        local_irq_restore(flags);
        if (!hres_active()) {
            // Low resolution: queued, found by the next tick.
            KEXPECT_EQ(ret, 0);
        } else if (wakeup) {
            // Queued for the softirq, which may already have run it.
            KEXPECT_EQ(ret, 0);
            KEXPECT(hrtimer_active(&p.timer) || counter == 1);
        } else if (behind_due_event) {
            // The due event's interrupt runs it.
            KEXPECT_EQ(ret, 0);
            KEXPECT(hrtimer_active(&p.timer) || counter == 1);
        } else {
            KEXPECT_EQ(ret, -ETIME);
            KEXPECT(!hrtimer_active(&p.timer));
            KEXPECT(!READ_ONCE(traced_armed), "stopped, but traced as armed");
            continue;
        }
        KEXPECT(sleep_until_count(&counter, 1, HANG_LIMIT), "wakeup=%d", wakeup);
        KEXPECT(p.where == ctx::task, "wakeup=%d", wakeup);
        KEXPECT(!hrtimer_active(&p.timer));
        KEXPECT(!READ_ONCE(traced_armed), "wakeup=%d: ran, but traced as armed", wakeup);
    }
    unregister_trace_hrtimer_cancel(trace_cancel_probe, nullptr);
    unregister_trace_hrtimer_start(trace_start_probe, nullptr);
    synchronize_sched();
    WRITE_ONCE(traced_timer, nullptr);
}

namespace {

// A timer that starts itself again from its callback, already a second
// late, and then restarts once at that same expiry: the interrupt serves
// both runs in one pass. Its lateness events are recorded.
struct late_start {
    struct hrtimer timer;
    int runs;
    ktime_t late_expiry, praecox;
    int nr_offsets;
    long long offsets[4];
};
struct late_start late;

enum hrtimer_restart late_start_fn(struct hrtimer *t)
{
    switch (++late.runs) {
    case 1:
        late.late_expiry = ktime_sub_ns(hrtimer_cb_get_time(t), NSEC_PER_SEC);
        hrtimer_start(t, late.late_expiry, HRTIMER_MODE_ABS_PINNED);
        late.praecox = t->praecox;
        return HRTIMER_NORESTART;
    case 2:
        return HRTIMER_RESTART;
    default:
        return HRTIMER_NORESTART;
    }
}

// The interrupt reports the timer it is about to serve while that timer
// is the first of its base.
void late_start_probe(void *, int, long long offset, struct task_struct *, struct task_struct *)
{
    struct hrtimer_clock_base *mono = &this_cpu_ptr(&hrtimer_bases)->clock_base[HRTIMER_BASE_MONOTONIC];
    if (timerqueue_getnext(&mono->active) == &late.timer.node && late.nr_offsets < 4)
        late.offsets[late.nr_offsets++] = offset;
}

} // namespace

// A timer started when its expiry had already passed is late from its
// start, not from its expiry (the caller's own delay is not the
// interrupt's); once served, a restart from its callback is late from
// the expiry again.
KTEST(hrtimer, lateness_of_a_late_start_counts_from_the_start)
{
    if (!hres_active())
        return;
    memset(&late, 0, sizeof(late));
    hrtimer_init(&late.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    late.timer.function = late_start_fn;
    late.timer.irqsafe = 1;
    KASSERT(register_trace_hrtimer_interrupt(late_start_probe, nullptr) == 0);
    hrtimer_start(&late.timer, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL_PINNED);
    KEXPECT(sleep_until_count(&late.runs, 3, HANG_LIMIT), "runs=%d", late.runs);
    hrtimer_cancel(&late.timer);
    unregister_trace_hrtimer_interrupt(late_start_probe, nullptr);
    synchronize_sched();
    KASSERT(late.nr_offsets == 3, "%d events", late.nr_offsets);
    KEXPECT(late.praecox.tv64 >= late.late_expiry.tv64 + NSEC_PER_SEC, "%lld %lld",
            late.praecox.tv64, late.late_expiry.tv64);
    // The second and third runs share one pass, and so one time of the base.
    KEXPECT_EQ(late.offsets[1] - late.offsets[2],
               ktime_to_ns(ktime_sub(late.praecox, late.late_expiry)), "%lld %lld",
               late.offsets[1], late.offsets[2]);
}

namespace {

struct sleeper_run {
    struct timespec req;
    enum hrtimer_mode mode;
    clockid_t clock;
    int fifo;               // run as a FIFO task (no slack)
    long ret;
    ktime_t start, end;
    struct completion done;
    struct completion asleep;
    struct restart_block restart;
};

int nanosleeper(void *arg)
{
    auto *s = (struct sleeper_run *)arg;
    if (s->fifo)
        locking_ktest::make_fifo(current, 3);
    s->start = ktime_get();
    struct timespec req = s->req;
    if (s->mode == HRTIMER_MODE_ABS)
        req = ktime_to_timespec(ktime_add(ktime_get(), timespec_to_ktime(s->req)));
    s->ret = hrtimer_nanosleep(&req, user_ptr<struct timespec>(nullptr), s->mode, s->clock);
    s->end = ktime_get();
    s->restart = current_thread_info()->restart_block;
    complete(&s->done);
    return wait_for_stop();
}

struct task_struct *start_sleeper(struct sleeper_run *s)
{
    init_completion(&s->done);
    return kthread_run(nanosleeper, s, "hrt-sleep");
}

} // namespace

KTEST(hrtimer, nanosleep_returns_after_the_requested_time)
{
    const struct { s64 ns; enum hrtimer_mode mode; clockid_t clock; int fifo; } cases[] = {
        { 0, HRTIMER_MODE_REL, CLOCK_MONOTONIC, 0 },
        { 1000, HRTIMER_MODE_REL, CLOCK_MONOTONIC, 1 },
        { 1000, HRTIMER_MODE_REL, CLOCK_MONOTONIC, 0 },
        { 3 * NSEC_PER_MSEC + 17, HRTIMER_MODE_REL, CLOCK_MONOTONIC, 1 },
        { 20 * NSEC_PER_MSEC, HRTIMER_MODE_REL, CLOCK_REALTIME, 0 },
        { 6 * NSEC_PER_MSEC, HRTIMER_MODE_ABS, CLOCK_MONOTONIC, 1 },
        { 250 * NSEC_PER_MSEC, HRTIMER_MODE_REL, CLOCK_BOOTTIME, 0 },
    };
    const s64 slack = current->timer_slack_ns;
    for (auto &c : cases) {
        static struct sleeper_run s;
        memset(&s, 0, sizeof(s));
        s.req = ns_to_timespec(c.ns);
        s.mode = c.mode;
        s.clock = c.clock;
        s.fifo = c.fifo;
        struct task_struct *t = start_sleeper(&s);
        KASSERT(!IS_ERR(t));
        wait_for_completion(&s.done);
        KEXPECT_EQ(s.ret, 0, "%lld ns", c.ns);
        s64 slept = ktime_to_ns(ktime_sub(s.end, s.start));
        s64 allowed = c.ns + (c.fifo ? 0 : slack) + late_bound_ns();
        KEXPECT(slept >= c.ns && slept <= allowed, "%lld ns mode=%d fifo=%d slept %lld", c.ns, c.mode,
                c.fifo, slept);
        KEXPECT_EQ(kthread_stop(t), 0);
    }
}

// A signal ends the sleep early; a relative sleep then restarts for the
// time left only, an absolute one asks for a plain restart.
KTEST(hrtimer, interrupted_nanosleep_and_its_restart)
{
    // Long enough that a host stall between the sleep and the signal does
    // not end it first.
    const s64 req = 1000 * MS;
    static const enum hrtimer_mode modes[] = { HRTIMER_MODE_REL, HRTIMER_MODE_ABS };
    for (enum hrtimer_mode mode : modes) {
        static struct sleeper_run s;
        memset(&s, 0, sizeof(s));
        s.req = ns_to_timespec(req);
        s.mode = mode;
        s.clock = CLOCK_MONOTONIC;
        struct task_struct *t = start_sleeper(&s);
        KASSERT(!IS_ERR(t));
        wait_until_asleep(t);
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        wake_up_process(t);
        wait_for_completion(&s.done);
        clear_tsk_thread_flag(t, TIF_SIGPENDING);
        s64 slept = ktime_to_ns(ktime_sub(s.end, s.start));
        KEXPECT(slept < req, "mode=%d slept %lld", mode, slept);
        if (mode == HRTIMER_MODE_ABS) {
            KEXPECT_EQ(s.ret, -ERESTARTNOHAND);
        } else {
            KEXPECT_EQ(s.ret, -ERESTART_RESTARTBLOCK);
            if (s.restart.fn != hrtimer_nanosleep_restart) {
                kthread_stop(t);
                KASSERT(false, "no restart");
            }
            // The restart sleeps until the first request's end, not anew.
            ktime_t before = ktime_get();
            KEXPECT_EQ(s.restart.fn(&s.restart), 0);
            s64 total = ktime_to_ns(ktime_sub(ktime_get(), s.start));
            s64 again = ktime_to_ns(ktime_sub(ktime_get(), before));
            KEXPECT(total >= req, "total %lld", total);
            // A restart that slept the whole request anew would show here.
            KEXPECT(again <= req - slept + late_bound_ns() || !exact_run, "total %lld, restart slept %lld",
                    total, again);
        }
        KEXPECT_EQ(kthread_stop(t), 0);
    }
}

KTEST(hrtimer, schedule_hrtimeout_expires_or_is_woken)
{
    // A zero time-out returns at once, running.
    ktime_t zero{ 0 };
    set_current_state(TASK_INTERRUPTIBLE);
    KEXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
    KEXPECT_EQ(current->state, TASK_RUNNING);

    ktime_t d = ns_to_ktime(4 * NSEC_PER_MSEC);
    ktime_t start = ktime_get();
    set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(schedule_hrtimeout_range(&d, 0, HRTIMER_MODE_REL), 0);
    s64 slept = ktime_to_ns(ktime_sub(ktime_get(), start));
    KEXPECT(slept >= 4 * NSEC_PER_MSEC && slept <= 4 * NSEC_PER_MSEC + late_bound_ns(), "slept %lld", slept);
    KEXPECT_EQ(current->state, TASK_RUNNING);
}

namespace {

struct early_waker {
    struct task_struct *sleeper;
    int ret;
    ktime_t slept;
    struct completion done;
};

int hrtimeout_sleeper(void *arg)
{
    auto *w = (struct early_waker *)arg;
    ktime_t d = ns_to_ktime(1000 * MS);
    ktime_t start = ktime_get();
    set_current_state(TASK_INTERRUPTIBLE);
    w->ret = schedule_hrtimeout(&d, HRTIMER_MODE_REL);
    w->slept = ktime_sub(ktime_get(), start);
    complete(&w->done);
    return wait_for_stop();
}

} // namespace

KTEST(hrtimer, schedule_hrtimeout_woken_early_returns_eintr)
{
    static struct early_waker w;
    memset(&w, 0, sizeof(w));
    init_completion(&w.done);
    struct task_struct *t = kthread_run(hrtimeout_sleeper, &w, "hrt-early");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    wake_up_process(t);
    wait_for_completion(&w.done);
    KEXPECT_EQ(w.ret, -EINTR);
    KEXPECT(ktime_to_ns(w.slept) < 1000 * MS);
    KEXPECT_EQ(kthread_stop(t), 0);
}

namespace {

// Each run takes `busy` ns and re-arms to the next nanosecond, so that the
// interrupt finds its next event passed on every pass.
struct hog {
    struct hrtimer timer;
    s64 busy;
    int runs;
    ktime_t runs_at[4];
};

enum hrtimer_restart hog_fn(struct hrtimer *t)
{
    auto *h = container_of(t, struct hog, timer);
    ktime_t start = ktime_get();
    h->runs_at[h->runs++] = start;
    while (ktime_to_ns(ktime_sub(ktime_get(), start)) < h->busy)
        cpu_relax();
    if (h->runs == 4)
        return HRTIMER_NORESTART;
    hrtimer_forward_now(t, ns_to_ktime(1));
    return HRTIMER_RESTART;
}

} // namespace

// Three late passes in one interrupt: the warning once, and the next event
// pushed back by the time the interrupt took.
KTEST(hrtimer, interrupt_hang_delays_the_next_event)
{
    // Which passes come late is exact only under instruction counting.
    if (!hres_active() || !exact_run)
        return;
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    static struct hog h;
    memset(&h, 0, sizeof(h));
    h.busy = 300 * NSEC_PER_USEC;
    hrtimer_init(&h.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    h.timer.function = hog_fn;
    h.timer.irqsafe = 1;
    unsigned long hangs = cpu_base->nr_hangs;
    const char *text;
    {
        ktest_console_capture cap;
        hrtimer_start(&h.timer, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL);
        KEXPECT(sleep_until_count(&h.runs, 4, 1000 * MS), "runs=%d", h.runs);
        text = cap.finish();
    }
    KEXPECT_EQ(cpu_base->nr_hangs, hangs + 1);
    KEXPECT(strstr(text, "hrtimer: interrupt took ") != nullptr, "%s", text);
    KEXPECT(cpu_base->max_hang_time.tv64 >= 2 * h.busy);
    // Three runs back to back, then the delay.
    s64 gap = ktime_to_ns(ktime_sub(h.runs_at[3], h.runs_at[2]));
    KEXPECT(gap >= 3 * h.busy && gap <= 100 * MS + late_bound_ns(), "gap %lld", gap);
}
