// The timer wheel: where a timer is queued, the jiffy it runs in, moving and
// deleting it, and the sleeps built on it. Cases on a private wheel drive
// its clock themselves and are exact anywhere; cases on this CPU's wheel
// follow the real tick. "ktest_timer_exact" (given with icount, where the
// softirq runs in the tick that raised it) tightens their upper bounds.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/timer.h>
#include <tovra/time.h>
#include <tovra/sched.h>
#include <tovra/completion.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/random.h>
#include <tovra/seq_file.h>
#include <tovra/preempt.h>
#include <tovra/init.h>
#include <tovra/irq_work.h>
#include <tovra/kernel.h>
#include <tovra/hrtimer.h>
#include <tovra/timerqueue.h>
#include <tovra/timekeeping.h>
#include "timer_internal.h"
#include "time/timer_stats.h"

namespace {

bool exact;

int __init exact_setup(char *)
{
    exact = true;
    return 1;
}
__setup("ktest_timer_exact", exact_setup);

// Latest jiffy a live timer or sleep may end in, due at due. In real time
// only a guard against one that never ends: a host that stalls this machine
// moves jiffies on by the whole stall at the next tick. The exact run
// (under icount) checks the precision.
unsigned long late_bound(unsigned long due)
{
    return due + (exact ? 0 : 60 * HZ);
}

// The jiffy a live timer due at due was processed in: exactly due, or in
// real time possibly later when the tick jumped past due while it was being
// armed (the wheel then runs it at its next pass).
bool processed_in_time(unsigned long processed, unsigned long due)
{
    return exact ? processed == due
                 : !time_before(processed, due) && !time_after(processed, late_bound(due));
}

// A wheel of the test's own with a clock of its own.
struct private_wheel {
    struct tvec_base *base;
    explicit private_wheel(unsigned long start)
    {
        base = (struct tvec_base *)kzalloc(sizeof(*base), GFP_KERNEL);
        if (base) {
            spin_lock_init(&base->lock);
            timer_wheel::init_base(base, start);
        }
    }
    ~private_wheel() { kfree(base); }
    void add(struct timer_list *t, unsigned long expires)
    {
        unsigned long flags = (unsigned long)t->base & TIMER_FLAG_MASK;
        t->base = (struct tvec_base *)((unsigned long)base | flags);
        t->expires = expires;
        spin_guard g(&base->lock);
        internal_add_timer(base, t);
    }
};

// A timer that notes when it ran: the jiffy its wheel processed and the
// tick counter at that moment.
struct probe {
    struct timer_list t;
    struct tvec_base *base;
    unsigned long processed;
    unsigned long jiffies_at_run;
    int preempt_at_run;
    atomic_t runs;
};

extern "C" void probe_fn(unsigned long data)
{
    auto *p = (struct probe *)data;
    p->processed = READ_ONCE(p->base->timer_jiffies) - 1;
    p->jiffies_at_run = jiffies;
    p->preempt_at_run = preempt_count();
    atomic_inc(&p->runs);
}

void probe_init(struct probe *p, unsigned int flags = 0)
{
    memset(p, 0, sizeof(*p));
    setup_timer_key(&p->t, flags, probe_fn, (unsigned long)p);
    p->base = timer_wheel::base_of(&p->t);
}

// 1..5 for tv1..tv5: which level's bucket holds a pending timer.
int level_of(struct tvec_base *base, struct timer_list *t)
{
    struct list_head *head = &t->entry;
    do {
        head = head->next;
        auto in = [&](struct list_head *v, int n) { return head >= v && head < v + n; };
        if (in(base->tv1.vec, TVR_SIZE))
            return 1;
        struct tvec *const levels[] = { &base->tv2, &base->tv3, &base->tv4, &base->tv5 };
        for (int l = 0; l < 4; l++)
            if (in(levels[l]->vec, TVN_SIZE))
                return l + 2;
    } while (head != &t->entry);
    return 0;
}

// Wait, sleeping, until every probe ran or two seconds passed.
void wait_for_runs(struct probe *p, int n)
{
    for (int i = 0; i < 2 * HZ; i++) {
        bool all = true;
        for (int k = 0; k < n; k++)
            all &= atomic_read(&p[k].runs) > 0;
        if (all)
            return;
        schedule_timeout_uninterruptible(1);
    }
}

} // namespace

// The bucket a timer lands in follows its distance from the wheel's clock;
// one already due goes to the bucket processed next.
KTEST(timer_wheel, placement_follows_the_geometry)
{
    static const struct {
        long delta;
        int level;
    } cases[] = {
        { 0, 1 }, { 255, 1 }, { 256, 2 }, { (1 << 14) - 1, 2 }, { 1 << 14, 3 },
        { (1 << 20) - 1, 3 }, { 1 << 20, 4 }, { (1 << 26) - 1, 4 }, { 1 << 26, 5 },
        { 1 << 30, 5 }, { 0x7fffffff, 5 }, { -1, 1 }, { -(1L << 20), 1 },
    };
    static const unsigned long starts[] = { 0, 0x12345678, 0xfffffff0, INITIAL_JIFFIES };
    for (unsigned long start : starts) {
        private_wheel w(start);
        KASSERT(w.base);
        for (const auto &c : cases) {
            struct probe p;
            probe_init(&p);
            w.add(&p.t, start + c.delta);
            KEXPECT_EQ(level_of(w.base, &p.t), c.level, "start %#lx delta %ld", start, c.delta);
            if (c.delta <= 0)
                KEXPECT(p.t.entry.next == &w.base->tv1.vec[start & TVR_MASK] ||
                            p.t.entry.prev == &w.base->tv1.vec[start & TVR_MASK],
                        "start %#lx delta %ld: not in the current bucket", start, c.delta);
            spin_guard g(&w.base->lock);
            detach_if_pending(&p.t, w.base, true);
        }
    }
}

// Every timer runs in the jiffy it is due, never before, across every level
// and its cascades, across the 32-bit wrap; one already due runs at the next
// pass. One pass over 2^26 jiffies covers them all.
KTEST(timer_wheel, runs_in_the_promised_jiffy_at_every_level)
{
    static const long deltas[] = {
        0, 1, 2, 255, 256, 257, 300, 511, 512, (1 << 14) - 1, 1 << 14, (1 << 14) + 1,
        (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (1 << 26) - 1, 1 << 26, (1 << 26) + 3, -1, -300,
    };
    constexpr int N = sizeof(deltas) / sizeof(deltas[0]);
    // Just below the wrap, where every level cascades at once, and just
    // below an upper-level boundary with unaligned low bits.
    static const unsigned long starts[] = { 0xfffffe85, 0x03ffff37 };
    for (unsigned long start : starts) {
        private_wheel w(start);
        KASSERT(w.base);
        auto *p = (struct probe *)kcalloc(N, sizeof(struct probe), GFP_KERNEL);
        KASSERT(p);
        for (int i = 0; i < N; i++) {
            probe_init(&p[i]);
            w.add(&p[i].t, start + deltas[i]);
            p[i].base = w.base;
        }
        KEXPECT_EQ(w.base->active_timers, (unsigned long)N);
        // Stop one jiffy short of the last: nothing may run early.
        timer_wheel::run_timers_upto(w.base, start + (1 << 26) + 2);
        KEXPECT_EQ(atomic_read(&p[N - 3].runs), 0, "start %#lx: the last ran early", start);
        timer_wheel::run_timers_upto(w.base, start + (1 << 26) + 3);
        for (int i = 0; i < N; i++) {
            unsigned long due = deltas[i] < 0 ? start : start + deltas[i];
            KEXPECT_EQ(atomic_read(&p[i].runs), 1, "start %#lx delta %ld", start, deltas[i]);
            KEXPECT_EQ(p[i].processed, due, "start %#lx delta %ld", start, deltas[i]);
            KEXPECT(!timer_pending(&p[i].t));
        }
        KEXPECT_EQ(w.base->active_timers, 0ul);
        kfree(p);
    }
}

// Timers of one bucket run in the order they were added, also after a
// cascade re-sorted them.
KTEST(timer_wheel, one_bucket_runs_in_arming_order)
{
    static unsigned long order[4];
    static int n;
    struct local {
        static void fn(unsigned long d) { order[n++] = d; }
    };
    private_wheel w(1000);
    KASSERT(w.base);
    n = 0;
    struct timer_list t[4];
    for (int i = 0; i < 4; i++) {
        setup_timer(&t[i], local::fn, i);
        w.add(&t[i], 1000 + 700);       // in tv2, cascaded at 1280
    }
    timer_wheel::run_timers_upto(w.base, 1700);
    KASSERT(n == 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(order[i], (unsigned long)i);
}

// The cached next expiry is the earliest non-deferrable timer, whatever the
// levels hold; with only deferrable timers it is the far end.
KTEST(timer_wheel, next_expiry_is_the_earliest_nondeferrable)
{
    constexpr int N = 24;
    auto *p = (struct probe *)kcalloc(N, sizeof(struct probe), GFP_KERNEL);
    KASSERT(p);
    struct rnd_state rnd = { 12345, 67890, 13579, 24680 };
    for (int round = 0; round < 60; round++) {
        unsigned long start = prandom_u32_state(&rnd);
        private_wheel w(start);
        KASSERT(w.base);
        int n = 1 + prandom_u32_state(&rnd) % N;
        for (int i = 0; i < n; i++) {
            probe_init(&p[i], prandom_u32_state(&rnd) % 4 == 0 ? TIMER_DEFERRABLE : 0);
            unsigned int level = prandom_u32_state(&rnd) % 5;
            unsigned long range = level < 4 ? 1UL << (8 + 6 * level) : 1UL << 30;
            w.add(&p[i].t, start + 1 + prandom_u32_state(&rnd) % range);
            p[i].base = w.base;
        }
        // Let the wheel move on a little first: cascades change the picture.
        timer_wheel::run_timers_upto(w.base, start + prandom_u32_state(&rnd) % 600);

        spin_guard g(&w.base->lock);
        unsigned long want = w.base->timer_jiffies + NEXT_TIMER_MAX_DELTA;
        for (int i = 0; i < n; i++)
            if (timer_pending(&p[i].t) && !timer_wheel::is_deferrable(&p[i].t) &&
                time_before(p[i].t.expires, want))
                want = p[i].t.expires;
        KEXPECT_EQ(__next_timer_interrupt(w.base), want, "round %d start %#lx", round, start);
        for (int i = 0; i < n; i++)
            detach_if_pending(&p[i].t, w.base, true);
    }
    kfree(p);

    struct probe d;
    probe_init(&d, TIMER_DEFERRABLE);
    private_wheel w(500);
    KASSERT(w.base);
    w.add(&d.t, 510);
    spin_guard g(&w.base->lock);
    KEXPECT_EQ(__next_timer_interrupt(w.base), 500 + NEXT_TIMER_MAX_DELTA);
    KEXPECT_EQ(w.base->active_timers, 0ul, "a deferrable timer does not count as active");
    detach_if_pending(&d.t, w.base, true);
}

// The cached earliest expiry and the active count follow every add and
// delete: the cache is exact, or marked stale (not after timer_jiffies).
KTEST(timer_wheel, cached_next_expiry_follows_adds_and_deletes)
{
    constexpr int N = 6;
    static const long at[N] = { 50, 10, 300, 10, 20000, 5 };
    // Steps: index >= 0 adds that timer, ~index deletes it.
    static const int steps[] = { 0, 1, 2, ~1, 3, ~3, ~0, 4, 5, ~5, ~2, ~4 };
    private_wheel w(7000);
    KASSERT(w.base);
    struct probe p[N];
    for (auto &q : p)
        probe_init(&q);
    bool pending[N] = {};
    for (int s : steps) {
        if (s >= 0) {
            w.add(&p[s].t, 7000 + at[s]);
            pending[s] = true;
        } else {
            spin_guard g(&w.base->lock);
            KEXPECT_EQ(detach_if_pending(&p[~s].t, w.base, true), 1);
            pending[~s] = false;
        }
        unsigned long want = 0, count = 0;
        for (int i = 0; i < N; i++)
            if (pending[i]) {
                if (!count++ || time_before(7000 + at[i], want))
                    want = 7000 + at[i];
            }
        KEXPECT_EQ(w.base->active_timers, count, "after step %d", s);
        if (count && time_after(w.base->next_timer, w.base->timer_jiffies))
            KEXPECT_EQ(w.base->next_timer, want, "after step %d", s);
    }
}

// A timer armed more than LONG_MAX jiffies past the wheel's time (a far
// expiry on a CPU whose wheel lags behind jiffies) is held as due: the next
// expiry says so, instead of the far one that would let the CPU sleep past
// every timer of the wheel.
KTEST(timer_wheel, a_timer_beyond_the_wheels_reach_is_due_now)
{
    static const unsigned long at[] = { 0x80000001UL, 0x80000fffUL, (unsigned long)-3L };
    for (unsigned long far : at) {
        private_wheel w(1000);
        KASSERT(w.base);
        struct probe near, wrapped;
        probe_init(&near);
        probe_init(&wrapped);
        near.base = wrapped.base = w.base;
        w.add(&near.t, 1000 + 50);
        w.add(&wrapped.t, 1000 + far);
        {
            spin_guard g(&w.base->lock);
            unsigned long next = __next_timer_interrupt(w.base);
            KEXPECT(!time_after(next, 1000 + 50), "%#lx ahead: next %#lx", far, next);
        }
        timer_wheel::run_timers_upto(w.base, 1000);
        KEXPECT(!timer_pending(&wrapped.t), "%#lx ahead: it ran", far);
        spin_guard g(&w.base->lock);
        detach_if_pending(&near.t, w.base, true);
    }
}

// Slack moves an expiry up to the value with the most trailing zero bits
// within the allowance; automatic slack is 1/256 of the distance.
KTEST(timer_wheel, slack_rounds_up_within_the_allowance)
{
    static const struct {
        unsigned long expires;
        int slack;
        unsigned long want;
    } fixed[] = {
        { 0x1003, 4, 0x1004 }, { 0x0fff, 1, 0x1000 }, { 0x1000, 5, 0x1000 }, { 0x1001, 5, 0x1004 },
        { 0x1234, 0, 0x1234 }, { 0x10ff, 255, 0x1100 }, { 0xffffffff, 2, 0x0 },
    };
    struct timer_list t;
    setup_timer(&t, nullptr, 0);
    for (const auto &c : fixed) {
        set_timer_slack(&t, c.slack);
        KEXPECT_EQ(apply_slack(&t, c.expires), c.want, "%#lx slack %d", c.expires, c.slack);
    }

    // Against every candidate: the unique value with the most trailing
    // zeros in [e, e + slack].
    auto best = [](unsigned long e, unsigned long slack) {
        unsigned long b = e;
        for (unsigned long v = e; v - e <= slack; v++)
            if (v == 0 || (b != 0 && __builtin_ctzl(v) > __builtin_ctzl(b)))
                b = v;
        return b;
    };
    static const int slacks[] = { 1, 3, 7, 100 };
    for (int slack : slacks)
        for (unsigned long e = 0xfffffe00; e != 0x40; e++) {
            set_timer_slack(&t, slack);
            KEXPECT_EQ(apply_slack(&t, e), best(e, slack), "%#lx slack %d", e, slack);
        }

    set_timer_slack(&t, -1);
    unsigned long j = jiffies;
    for (unsigned long ahead = 1000; ahead < 1016; ahead++) {
        unsigned long e = j + ahead;
        unsigned long r = apply_slack(&t, e);
        KEXPECT(r - e <= 3, "%lu ahead moved by %lu", ahead, r - e);
        KEXPECT(r == e || __builtin_ctzl(r) > __builtin_ctzl(e), "%lu ahead: %#lx -> %#lx", ahead, e, r);
    }
    static const unsigned long near[] = { 1, 100, 254 };
    for (unsigned long ahead : near)
        KEXPECT_EQ(apply_slack(&t, j + ahead), j + ahead, "%lu ahead", ahead);
    // The farthest expiries stay ahead: rounded up past LONG_MAX they would
    // read as due.
    static const unsigned long far[] = { LONG_MAX - 1, LONG_MAX - 1000, LONG_MAX / 2 + 0x10000 };
    for (unsigned long ahead : far) {
        unsigned long r = apply_slack(&t, jiffies + ahead);
        KEXPECT((long)(r - jiffies) > 0, "%#lx ahead: %#lx", ahead, r - jiffies);
    }
}

// Whole-second rounding: a quarter second past rounds down, more rounds up;
// CPUs are skewed by three jiffies; a result in the past gives the input.
KTEST(timer_wheel, rounding_to_whole_seconds)
{
    // A whole second well ahead. The seconds' grid breaks where jiffies
    // wraps (2^32 is no multiple of HZ), about five minutes into a boot:
    // the cases stay clear of the break, past it when it is near.
    unsigned long j = jiffies, b = (j / HZ + 20) * HZ;
    if (b < j || b > ~0UL - 2 * HZ)
        b = 20 * HZ;
    static const struct {
        int cpu;
        long off;
        bool up;
        long want;
    } cases[] = {
        { 0, 0, false, 0 },    { 0, 61, false, 0 },     { 0, 62, false, HZ },
        { 0, 200, false, HZ }, { 0, 1, true, HZ },      { 0, 0, true, HZ },
        { 1, 58, false, -3 },  { 1, 59, false, HZ - 3 }, { 2, -6, false, -6 },
    };
    for (const auto &c : cases) {
        unsigned long got = c.up ? __round_jiffies_up(b + c.off, c.cpu) : __round_jiffies(b + c.off, c.cpu);
        KEXPECT_EQ((long)(got - b), c.want, "cpu %d +%ld%s", c.cpu, c.off, c.up ? " up" : "");
    }
    // Rounded down two seconds back: still the past, so the input stays.
    unsigned long past = (jiffies / HZ - 2) * HZ + 61;
    KEXPECT_EQ(__round_jiffies(past, 0), past, "rounded into the past");
    unsigned long long_past = jiffies - 300;
    KEXPECT_EQ(__round_jiffies_up(long_past, 0), long_past);
}

// jiffies is the low word of jiffies_64.
KTEST(timer_wheel, jiffies_is_the_low_word_of_jiffies_64)
{
    KEXPECT((const void *)&jiffies == (const void *)&jiffies_64);
    KEXPECT_EQ((unsigned long)jiffies_64, jiffies);
}

// ---- This CPU's wheel and the real tick ----

// Timers of this CPU run in their jiffy and not before, through both first
// levels; one armed in the past runs at the next tick.
KTEST(timer_wheel, live_timers_run_in_their_jiffy)
{
    static const long deltas[] = { 1, 2, 3, 10, 255, 256, 300, -5 };
    constexpr int N = sizeof(deltas) / sizeof(deltas[0]);
    struct probe p[N];
    unsigned long armed[N];
    for (int i = 0; i < N; i++) {
        probe_init(&p[i]);
        set_timer_slack(&p[i].t, 0);
        armed[i] = jiffies;
        mod_timer(&p[i].t, armed[i] + deltas[i]);
    }
    wait_for_runs(p, N);
    for (int i = 0; i < N; i++) {
        unsigned long due = armed[i] + deltas[i];
        KEXPECT_EQ(atomic_read(&p[i].runs), 1, "delta %ld", deltas[i]);
        if (deltas[i] < 0) {
            KEXPECT(!time_before(p[i].jiffies_at_run, armed[i]), "delta %ld", deltas[i]);
            KEXPECT(!time_after(p[i].jiffies_at_run, late_bound(armed[i] + 1)), "delta %ld", deltas[i]);
            continue;
        }
        KEXPECT(processed_in_time(p[i].processed, due), "delta %ld processed at %+ld", deltas[i],
                (long)(p[i].processed - due));
        KEXPECT(!time_before(p[i].jiffies_at_run, due), "delta %ld ran at %+ld", deltas[i],
                (long)(p[i].jiffies_at_run - due));
        KEXPECT(!time_after(p[i].jiffies_at_run, late_bound(due)), "delta %ld ran at %+ld", deltas[i],
                (long)(p[i].jiffies_at_run - due));
    }
}

// mod_timer moves a pending timer either way and says it was pending; the
// pending-only form leaves an idle timer idle.
KTEST(timer_wheel, mod_timer_moves_a_pending_timer)
{
    struct probe p;
    probe_init(&p);
    set_timer_slack(&p.t, 0);
    unsigned long j = jiffies;
    KEXPECT_EQ(mod_timer_pending(&p.t, j + 5), 0);
    KEXPECT(!timer_pending(&p.t), "the pending-only form armed an idle timer");

    KEXPECT_EQ(mod_timer(&p.t, j + 200), 0);
    KEXPECT_EQ(mod_timer(&p.t, j + 200), 1, "same expiry");
    KEXPECT_EQ(mod_timer(&p.t, j + 10), 1, "earlier");
    wait_for_runs(&p, 1);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT(processed_in_time(p.processed, j + 10), "at %+ld", (long)(p.processed - (j + 10)));

    atomic_set(&p.runs, 0);
    j = jiffies;
    mod_timer(&p.t, j + 5);
    KEXPECT_EQ(mod_timer_pending(&p.t, j + 30), 1, "later");
    schedule_timeout_uninterruptible(15);
    int runs = atomic_read(&p.runs);
    // In real time the sleep may overrun the new expiry too.
    KEXPECT(runs == 0 || !time_before(jiffies, j + 30), "ran at its old expiry");
    wait_for_runs(&p, 1);
    KEXPECT(processed_in_time(p.processed, j + 30), "at %+ld", (long)(p.processed - (j + 30)));

    // Deleting: 1 while pending, then 0.
    mod_timer(&p.t, jiffies + 100);
    KEXPECT_EQ(del_timer(&p.t), 1);
    KEXPECT_EQ(del_timer(&p.t), 0);
    KEXPECT_EQ(del_timer_sync(&p.t), 0);
    KEXPECT(!timer_pending(&p.t));
}

// A timer on another base (a private wheel stands for another CPU's):
// re-arming it pending to the same expiry returns 1 at once and leaves it
// there; any other arming moves it to this CPU's base, unless its function
// runs on its base; both bases count their active timers.
KTEST(timer_wheel, mod_timer_from_another_base)
{
    struct tvec_base *here = this_cpu_read(tvec_bases);
    struct row {
        const char *what;
        bool pending;       // queued on the other base first
        long delta;         // the new expiry less the old one
        bool running;       // its function runs on the other base
        int ret;
        bool moves;
    };
    static const row rows[] = {
        { "pending, same expiry", true, 0, false, 1, false },
        { "pending, later", true, 50, false, 1, true },
        { "idle", false, 50, false, 0, true },
        { "pending, running there", true, 50, true, 1, false },
    };
    for (const row &r : rows) {
        unsigned long j = jiffies;
        private_wheel w(j);
        KASSERT(w.base);
        struct probe p;
        probe_init(&p);
        set_timer_slack(&p.t, 0);
        unsigned long first = j + 100;
        if (r.pending) {
            w.add(&p.t, first);
        } else {
            p.t.base = (struct tvec_base *)((unsigned long)w.base |
                                            ((unsigned long)p.t.base & TIMER_FLAG_MASK));
            p.t.expires = first;
        }
        if (r.running)
            w.base->running_timer = &p.t;
        unsigned long here_active = here->active_timers;
        unsigned long expires = first + r.delta;

        KEXPECT_EQ(mod_timer(&p.t, expires), r.ret, "%s", r.what);
        struct tvec_base *now = timer_wheel::base_of(&p.t);
        KEXPECT(now == (r.moves ? here : w.base), "%s: on the wrong base", r.what);
        KEXPECT(timer_pending(&p.t), "%s", r.what);
        KEXPECT_EQ(p.t.expires, expires, "%s", r.what);
        KEXPECT_EQ(level_of(now, &p.t), 1, "%s", r.what);
        KEXPECT_EQ(w.base->active_timers, r.moves ? 0UL : 1UL, "%s", r.what);
        KEXPECT_EQ(here->active_timers, here_active + (r.moves ? 1 : 0), "%s", r.what);

        w.base->running_timer = nullptr;
        KEXPECT_EQ(del_timer(&p.t), 1, "%s", r.what);
        KEXPECT_EQ(w.base->active_timers + (here->active_timers - here_active), 0UL, "%s", r.what);
    }
}

namespace {

// A callback that blocks until released, optionally re-arming itself.
struct blocking_timer {
    struct timer_list t;
    struct completion started;
    struct completion release;
    bool rearm;
    atomic_t deleting;          // the deleter is inside del_timer_sync
    atomic_t deleted;           // ... and returned
    int del_ret;
};

extern "C" void blocking_fn(unsigned long data)
{
    auto *b = (struct blocking_timer *)data;
    complete(&b->started);
    wait_for_completion(&b->release);
    if (b->rearm)
        mod_timer(&b->t, jiffies + HZ);
}

int deleter(void *arg)
{
    auto *b = (struct blocking_timer *)arg;
    atomic_set(&b->deleting, 1);
    b->del_ret = del_timer_sync(&b->t);
    atomic_set(&b->deleted, 1);
    return wait_for_stop();
}

} // namespace

// del_timer_sync sleeps while the callback runs and returns once it is
// done: 0, or 1 when the callback re-armed the timer (now deleted).
KTEST(timer_wheel, del_timer_sync_waits_for_a_running_callback)
{
    static const bool rearms[] = { false, true };
    for (bool rearm : rearms) {
        auto *b = (struct blocking_timer *)kzalloc(sizeof(struct blocking_timer), GFP_KERNEL);
        KASSERT(b);
        init_completion(&b->started);
        init_completion(&b->release);
        b->rearm = rearm;
        setup_timer(&b->t, blocking_fn, (unsigned long)b);
        mod_timer(&b->t, jiffies + 1);
        KASSERT(wait_for_completion_timeout(&b->started, 2 * HZ), "the callback never started");

        KEXPECT_EQ(try_to_del_timer_sync(&b->t), -1, "rearm %d", rearm);
        struct task_struct *d = locking_ktest::run_fifo(deleter, b, 10, "ktest-deleter");
        KASSERT(!IS_ERR(d));
        wait_until_asleep(d);
        KEXPECT_EQ(atomic_read(&b->deleting), 1);
        KEXPECT_EQ(atomic_read(&b->deleted), 0, "rearm %d: returned while the callback ran", rearm);

        complete(&b->release);
        KEXPECT(yield_until(&b->deleted, 1), "rearm %d: never returned", rearm);
        KEXPECT_EQ(b->del_ret, rearm ? 1 : 0, "rearm %d", rearm);
        KEXPECT(!timer_pending(&b->t), "rearm %d", rearm);
        kthread_stop(d);
        kfree(b);
    }
}

namespace {

// A queueing or deleting call made while the test holds the base lock,
// with the caller's preemption depth and migrate-disable depth around it.
struct contender {
    struct timer_list *t;
    unsigned long expires;
    bool del;
    int ret;
    locking_ktest::task_depths before, after;
    atomic_t done;
};

int contend(void *arg)
{
    auto *c = (struct contender *)arg;
    c->before = locking_ktest::task_depths::now();
    c->ret = c->del ? del_timer(c->t) : mod_timer(c->t, c->expires);
    c->after = locking_ktest::task_depths::now();
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A free base lock is held with preemption off, a busy one is waited for
// as a sleeping lock: mod_timer and del_timer on a timer whose base lock
// another task holds block on the lock, finish once it is handed to them,
// and leave the caller's preemption and migration state as it was. The
// same calls with the lock free leave no trace either.
KTEST(timer_wheel, busy_base_lock_is_waited_for)
{
    struct probe p;
    probe_init(&p);
    set_timer_slack(&p.t, 0);
    struct tvec_base *base = timer_wheel::base_of(&p.t);
    static const bool dels[] = { false, true };
    for (bool del : dels) {
        struct contender c = {};
        c.t = &p.t;
        c.expires = jiffies + 100;
        c.del = del;
        struct task_struct *m = locking_ktest::make_fifo_thread(contend, &c, 10, "ktest-timer-lock");
        KASSERT(!IS_ERR(m));
        spin_lock(&base->lock);
        wake_up_process(m);
        locking_ktest::wait_until_blocked_or_done(m, &c.done);
        KEXPECT_EQ(atomic_read(&c.done), 0, "del %d: went past a held base lock", del);
        KEXPECT_EQ(timer_pending(&p.t), del, "del %d: changed under the lock", del);
        spin_unlock(&base->lock);
        KEXPECT(yield_until(&c.done, 1), "del %d: never got the lock", del);
        KEXPECT_EQ(c.ret, del ? 1 : 0, "del %d", del);
        KEXPECT_EQ(timer_pending(&p.t), !del, "del %d", del);
        if (!del)
            KEXPECT_EQ(level_of(timer_wheel::base_of(&p.t), &p.t), 1);
        KEXPECT(c.after == c.before, "del %d: preempt %d -> %d, migrate %d -> %d", del,
                c.before.preempt, c.after.preempt, c.before.migrate, c.after.migrate);
        kthread_stop(m);
    }

    // Uncontended, in a task that holds nothing: the depths are 0 after.
    auto before = locking_ktest::task_depths::now();
    KEXPECT_EQ(mod_timer(&p.t, jiffies + 100), 0);
    KEXPECT_EQ(mod_timer(&p.t, jiffies + 150), 1);
    KEXPECT_EQ(del_timer(&p.t), 1);
    KEXPECT_EQ(try_to_del_timer_sync(&p.t), 0);
    KEXPECT(locking_ktest::task_depths::now() == before);
}

// Timed sleeps last their time: schedule_timeout returns 0 after at least
// its jiffies, msleep sleeps msecs_to_jiffies + 1.
KTEST(timer_wheel, timed_sleeps_last_their_time)
{
    static const long timeouts[] = { 1, 2, 5, 26 };
    for (long t : timeouts) {
        unsigned long j0 = jiffies;
        long left = schedule_timeout_uninterruptible(t);
        unsigned long slept = jiffies - j0;
        KEXPECT_EQ(left, 0, "timeout %ld", t);
        KEXPECT(slept >= (unsigned long)t && slept <= late_bound(t), "timeout %ld slept %lu", t, slept);
    }
    static const unsigned int msecs[] = { 1, 4, 10, 99 };
    for (unsigned int ms : msecs) {
        unsigned long want = msecs_to_jiffies(ms) + 1;
        unsigned long j0 = jiffies;
        msleep(ms);
        unsigned long slept = jiffies - j0;
        KEXPECT(slept >= want && slept <= late_bound(want), "msleep(%u) slept %lu jiffies", ms, slept);
    }
}

// Woken early, a timed sleep returns the jiffies left.
KTEST(timer_wheel, woken_early_returns_the_time_left)
{
    struct waker {
        static void fn(unsigned long data) { wake_up_process((struct task_struct *)data); }
    };
    struct timer_list w;
    setup_timer(&w, waker::fn, (unsigned long)current);
    set_timer_slack(&w, 0);
    unsigned long j0 = jiffies;
    mod_timer(&w, j0 + 5);
    long left = schedule_timeout_uninterruptible(50);
    del_timer_sync(&w);
    long slept = (long)(jiffies - j0);
    // In real time a tick may fall between j0 and the sleep's start, and the
    // waker may come late; then the full time passed.
    KEXPECT(left < 50 && (left > 0 || slept >= 50), "left %ld slept %ld", left, slept);
    if (exact)
        KEXPECT_EQ(left, 45, "slept %ld", slept);
}

// Negative time-outs are refused with a message, without sleeping; a
// pending signal ends an interruptible sleep at once.
KTEST(timer_wheel, bad_timeouts_and_signals_end_at_once)
{
    {
        ktest_console_capture cap;
        set_current_state(TASK_UNINTERRUPTIBLE);
        KEXPECT_EQ(schedule_timeout(-1), 0);
        KEXPECT_EQ(current->state, TASK_RUNNING);
        KEXPECT(strstr(cap.finish(), "schedule_timeout: wrong timeout value ffffffff"));
    }
    unsigned long j0 = jiffies;
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    unsigned long left = msleep_interruptible(1000);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(left, jiffies_to_msecs(msecs_to_jiffies(1000) + 1));
    KEXPECT(jiffies - j0 < (unsigned long)HZ / 2, "slept %lu jiffies", jiffies - j0);
}

// A callback that leaks a preemption level is reported and the count mended.
KTEST(timer_wheel, preempt_leak_is_reported_and_mended)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct probe before;
    probe_init(&before);
    mod_timer(&before.t, jiffies + 1);
    wait_for_runs(&before, 1);
    KASSERT(atomic_read(&before.runs) == 1);

    static atomic_t ran;
    struct leaky {
        static void fn(unsigned long) { preempt_disable(); atomic_inc(&ran); }
    };
    atomic_set(&ran, 0);
    struct timer_list t;
    setup_timer(&t, leaky::fn, 0);
    {
        ktest_console_capture cap;
        mod_timer(&t, jiffies + 1);
        for (int i = 0; i < 2 * HZ && !atomic_read(&ran); i++)
            schedule_timeout_uninterruptible(1);
        del_timer_sync(&t);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "preempt leak: "), "%s", text);
        // Mended before the softirq layer could notice.
        KEXPECT(!strstr(text, "huh, entered softirq"), "%s", text);
    }
    KEXPECT_EQ(atomic_read(&ran), 1);
    // The softirq goes on, with the count it had before.
    struct probe p;
    probe_init(&p);
    mod_timer(&p.t, jiffies + 1);
    wait_for_runs(&p, 1);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_EQ(p.preempt_at_run, before.preempt_at_run);
}

// Lazy interrupt work raises nothing itself: the next tick hands it to the
// timer softirq, which runs it in task context.
KTEST(timer_wheel, lazy_interrupt_work_runs_from_the_next_tick)
{
    static atomic_t ran;
    static int count_at_run;
    struct local {
        static void fn(struct irq_work *)
        {
            count_at_run = preempt_count();
            atomic_inc(&ran);
        }
    };
    atomic_set(&ran, 0);
    struct irq_work w;
    init_irq_work(&w, local::fn);
    w.flags = IRQ_WORK_LAZY;
    // A fresh first expiry, so that no stale one raises the softirq anyway.
    unsigned long flags;
    local_irq_save(flags);
    get_next_timer_interrupt(jiffies);
    local_irq_restore(flags);
    unsigned long j0 = jiffies;
    KASSERT(irq_work_queue(&w));
    // Busy: only the tick can get it run (the softirq thread preempts us).
    while (!atomic_read(&ran) && jiffies - j0 <= (unsigned long)HZ)
        cpu_relax();
    irq_work_sync(&w);
    KEXPECT_EQ(atomic_read(&ran), 1);
    // Under load real time may bunch ticks: a generous bound there.
    KEXPECT(jiffies - j0 <= (exact ? 1UL : (unsigned long)HZ / 2), "ran %lu jiffies later", jiffies - j0);
    KEXPECT_EQ(count_at_run, 0, "not in task context");
}

namespace {

struct long_sleeper {
    unsigned long usecs;
    atomic_t done;
};

int sleep_usecs(void *arg)
{
    auto *s = (struct long_sleeper *)arg;
    usleep_range(s->usecs, s->usecs);
    atomic_set(&s->done, 1);
    return locking_ktest::wait_for_stop();
}

// How far ahead the wake-up of t's high-resolution sleep on this CPU is,
// in nanoseconds; -1 when t has none queued.
s64 sleep_ahead_ns(struct task_struct *t)
{
    struct hrtimer_clock_base *base =
        &this_cpu_ptr(&hrtimer_bases)->clock_base[HRTIMER_BASE_MONOTONIC];
    s64 ahead = -1;
    raw_spin_guard_irqsave g(&base->cpu_base->lock);
    struct timerqueue_node *n = timerqueue_getnext(&base->active);
    for (struct rb_node *node = n ? &n->node : nullptr; node; node = rb_next(node)) {
        struct hrtimer *timer = container_of(node, struct hrtimer, node.node);
        if (timer->function == hrtimer_wakeup &&
            container_of(timer, struct hrtimer_sleeper, timer)->task == t)
            ahead = ktime_to_ns(ktime_sub(hrtimer_get_expires(timer), ktime_get()));
    }
    return ahead;
}

} // namespace

// usleep_range sleeps its microseconds past the 4.3 s at which they pass
// 32 bits as nanoseconds: a sleep of 40 s is due about 40 s ahead (not
// 1.3 s, the wrapped count). The sleeper is woken early to end the case.
KTEST(timer_wheel, usleep_range_of_seconds)
{
    struct long_sleeper s = {};
    s.usecs = 40 * USEC_PER_SEC;
    struct task_struct *t = locking_ktest::run_fifo(sleep_usecs, &s, 10, "ktest-usleep");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    s64 ahead = sleep_ahead_ns(t);
    KEXPECT(ahead > 30LL * NSEC_PER_SEC, "due in %lld ns", (long long)ahead);
    wake_up_process(t);
    KEXPECT(yield_until(&s.done, 1), "the sleeper never returned");
    kthread_stop(t);
}

// A dead CPU's timers move to the survivor, keep their flags and run there.
KTEST(timer_wheel, dead_cpu_timers_move_to_this_cpu)
{
    int other = -1;
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (!cpu_online(cpu)) {
            other = cpu;
            break;
        }
    if (other < 0)
        return;     // every possible CPU is online: nothing to kill
    KASSERT(timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)other) == NOTIFY_OK);
    struct tvec_base *dead = per_cpu(tvec_bases, other);
    KASSERT(dead && dead != this_cpu_read(tvec_bases));

    struct probe p[2];
    probe_init(&p[0]);
    probe_init(&p[1], TIMER_DEFERRABLE);
    unsigned long due = jiffies + 3;
    for (auto &q : p) {
        unsigned long flags = (unsigned long)q.t.base & TIMER_FLAG_MASK;
        q.t.base = (struct tvec_base *)((unsigned long)dead | flags);
        q.t.expires = due;
        spin_guard g(&dead->lock);
        internal_add_timer(dead, &q.t);
    }
    KEXPECT_EQ(timer_cpu_notify(&timers_nb, CPU_DEAD, (void *)(long)other), NOTIFY_OK);
    struct tvec_base *here = this_cpu_read(tvec_bases);
    for (auto &q : p) {
        KEXPECT(timer_wheel::base_of(&q.t) == here);
        q.base = here;
    }
    KEXPECT(timer_wheel::is_deferrable(&p[1].t));
    KEXPECT(!timer_wheel::is_deferrable(&p[0].t));
    wait_for_runs(&p[0], 1);
    KEXPECT_EQ(atomic_read(&p[0].runs), 1);
    KEXPECT(processed_in_time(p[0].processed, due), "at %+ld", (long)(p[0].processed - due));
    del_timer_sync(&p[1].t);
}

// A timer last armed on a CPU that died since (its base is the dead
// CPU's), armed again while this CPU's base lock is busy: it waits for
// that lock and goes to this CPU's base, where it runs, rather than
// staying on a base no CPU processes.
KTEST(timer_wheel, arming_off_a_dead_cpus_base_waits_for_a_live_one)
{
    int other = ktest_offline_cpu();
    if (other < 0)
        return;
    KASSERT(timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)other) == NOTIFY_OK);
    struct tvec_base *dead = per_cpu(tvec_bases, other);
    struct tvec_base *here = this_cpu_read(tvec_bases);
    KASSERT(dead && dead != here);
    KEXPECT_EQ(timer_cpu_notify(&timers_nb, CPU_DEAD, (void *)(long)other), NOTIFY_OK);

    struct probe p;
    probe_init(&p);
    set_timer_slack(&p.t, 0);
    p.t.base = (struct tvec_base *)((unsigned long)dead | ((unsigned long)p.t.base & TIMER_FLAG_MASK));
    struct contender c = {};
    c.t = &p.t;
    c.expires = jiffies + 2;
    struct task_struct *m = locking_ktest::make_fifo_thread(contend, &c, 10, "ktest-timer-dead");
    KASSERT(!IS_ERR(m));
    spin_lock(&here->lock);
    wake_up_process(m);
    locking_ktest::wait_until_blocked_or_done(m, &c.done);
    spin_unlock(&here->lock);
    KEXPECT(yield_until(&c.done, 1), "never got the lock");
    KEXPECT_EQ(c.ret, 0);
    KEXPECT(timer_wheel::base_of(&p.t) == here, "left on the dead CPU's base");
    KEXPECT_EQ(dead->active_timers, 0UL);
    p.base = here;
    wait_for_runs(&p, 1);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    del_timer_sync(&p.t);
    kthread_stop(m);
}

// add_timer_on queues on the CPU it names.
KTEST(timer_wheel, add_timer_on_this_cpu)
{
    struct probe p;
    probe_init(&p);
    p.t.expires = jiffies + 2;
    add_timer_on(&p.t, smp_processor_id());
    KEXPECT(timer_wheel::base_of(&p.t) == this_cpu_read(tvec_bases));
    wait_for_runs(&p, 1);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
}

// ---- Statistics ----

namespace {

// Allocated, not constructed: show sets the buffer up each time.
struct text_buf {
    char buf[4096];
    struct seq_file m;
    const char *show()
    {
        m = { buf, sizeof(buf), 0, 0 };
        tstats_show(&m, nullptr);
        buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
        return buf;
    }
};

extern "C" void stats_probe_fn(unsigned long data)
{
    atomic_inc((atomic_t *)data);
}

// The arming site the statistics name.
extern "C" noinline void stats_arm(struct timer_list *t)
{
    mod_timer(t, jiffies + 1);
}

} // namespace

// Writes other than "1\n" or "0\n" at offset 0 are refused.
KTEST(timer_stats, bad_writes_are_refused)
{
    const char text[] = "1\n";
    loff_t zero = 0, one = 1;
    KEXPECT_EQ(tstats_write(nullptr, as_user_ptr(text), 1, &zero), -EINVAL, "no newline");
    KEXPECT_EQ(tstats_write(nullptr, as_user_ptr(text), 3, &zero), -EINVAL);
    KEXPECT_EQ(tstats_write(nullptr, as_user_ptr(text), 2, &one), -EINVAL, "not at offset 0");
    KEXPECT_EQ(tstats_write(nullptr, as_user_ptr(text), 2, &zero), -EFAULT, "kernel memory is not user memory");
    KEXPECT_EQ(timer_stats_detail::apply('2'), -EINVAL);
    KEXPECT_EQ(timer_stats_active, 0);
}

// While collecting, each expiry counts against its timer, arming site,
// function and task; the report names them.
KTEST(timer_stats, expiries_are_counted_per_source)
{
    text_buf *t = (text_buf *)kzalloc(sizeof(text_buf), GFP_KERNEL);
    KASSERT(t);
    KASSERT(timer_stats_detail::apply('1') == 0);
    KEXPECT(strstr(t->show(), "Collection: active\n"));

    static atomic_t runs;
    atomic_set(&runs, 0);
    struct timer_list tl;
    setup_timer(&tl, stats_probe_fn, (unsigned long)&runs);
    for (int i = 0; i < 2; i++) {
        stats_arm(&tl);
        while (atomic_read(&runs) <= i)
            schedule_timeout_uninterruptible(1);
        del_timer_sync(&tl);
    }
    KEXPECT_EQ(timer_stats_detail::apply('0'), 0);

    const char *text = t->show();
    static const char head[] = "Timer Stats Version: v0.3\nSample period: ";
    KEXPECT(!strncmp(text, head, sizeof(head) - 1), "%s", text);
    KEXPECT(strstr(text, "Collection: inactive\n"));
    KEXPECT(strstr(text, " (stats_probe_fn)\n"), "%s", text);
    char line[64];
    snprintf(line, sizeof(line), "    2, %5d %-16s ", current->pid, current->comm);
    KEXPECT(strstr(text, line), "wanted \"%s\" in %s", line, text);
    KEXPECT(strstr(text, " stats_arm (stats_probe_fn)\n"), "%s", text);
    KEXPECT(!strstr(text, "Overflow"));
    kfree(t);
}

// The closing line over long samples and many events: a month passes 2^31
// milliseconds, a busy month 2^31 events.
KTEST(timer_stats, totals_and_rates_of_long_samples)
{
    static const struct {
        u64 events;
        long sec, nsec;
        const char *want;
    } cases[] = {
        { 3, 0, 999999999, "3 total events\n" },
        { 3000, 2, 500000000, "3000 total events, 1200.000 events/sec\n" },
        { 2592000, 2592000, 0, "2592000 total events, 1.000 events/sec\n" },
        { 3000000000ull, 2592000, 0, "3000000000 total events, 1157.407 events/sec\n" },
        { 5000000000ull, 2147483, 647000000,
          "5000000000 total events, 2328.306 events/sec\n" },
    };
    text_buf *t = (text_buf *)kzalloc(sizeof(text_buf), GFP_KERNEL);
    KASSERT(t);
    for (const auto &c : cases) {
        t->m = { t->buf, sizeof(t->buf), 0, 0 };
        struct timespec period = { c.sec, c.nsec };
        timer_stats_detail::print_total(&t->m, c.events, period);
        t->buf[t->m.count < sizeof(t->buf) ? t->m.count : sizeof(t->buf) - 1] = '\0';
        KEXPECT(!strcmp(t->buf, c.want), "got \"%s\" wanted \"%s\"", t->buf, c.want);
    }
    kfree(t);
}

// The pool holds 1024 sources; later ones are only counted as overflow. A
// short sample prints no rate; deferrable timers are marked.
KTEST(timer_stats, overflow_past_1024_sources)
{
    text_buf *t = (text_buf *)kzalloc(sizeof(text_buf), GFP_KERNEL);
    KASSERT(t);
    KASSERT(timer_stats_detail::apply('1') == 0);
    char comm[TASK_COMM_LEN] = "src";
    for (unsigned long i = 0; i <= MAX_ENTRIES; i++)
        timer_stats_update_stats((void *)(0x1000 + 64 * i), 7, (void *)stats_probe_fn,
                                 (void *)stats_probe_fn, comm, i == 0);
    // Real expiries meanwhile may take entries too: at least one overflows.
    KEXPECT_EQ(nr_entries, (unsigned long)MAX_ENTRIES);
    int overflow = atomic_read(&overflow_count);
    KEXPECT(overflow >= 1, "overflow %d", overflow);
    KEXPECT_EQ(timer_stats_detail::apply('0'), 0);
    const struct entry *first = nullptr;
    for (unsigned long i = 0; i < nr_entries && !first; i++)
        if (entries[i].timer == (void *)0x1000)
            first = &entries[i];
    KASSERT(first);
    KEXPECT_EQ(first->count, 1ul);
    KEXPECT_EQ(first->timer_flag, 1u);

    // Only the first lines fit the buffer; the summary is tested on its own.
    const char *text = t->show();
    char want[32];
    snprintf(want, sizeof(want), "Overflow: %d entries\n", atomic_read(&overflow_count));
    KEXPECT(strstr(text, want), "%s", text);
    KEXPECT(strstr(text, "   1D,     7 src              stats_probe_fn (stats_probe_fn)\n"), "%s", text);
    KEXPECT(strstr(text, "    1,     7 src              "), "%s", text);
    // After a restart the pool is empty again: real expiries may take
    // entries at once, but none of the old ones is left.
    KASSERT(timer_stats_detail::apply('1') == 0);
    KEXPECT(READ_ONCE(nr_entries) < (unsigned long)MAX_ENTRIES / 2, "%lu entries", nr_entries);
    bool old_left = false;
    for (unsigned long i = 0; i < READ_ONCE(nr_entries); i++)
        old_left |= entries[i].timer == (void *)0x1000;
    KEXPECT(!old_left, "an entry of the first run is left");
    KEXPECT_EQ(atomic_read(&overflow_count), 0);
    timer_stats_update_stats((void *)0x40, 7, (void *)0x100, (void *)stats_probe_fn, comm, 0);
    KEXPECT_EQ(timer_stats_detail::apply('0'), 0);
    text = t->show();
    KEXPECT(strstr(text, " total events\n") && !strstr(text, "events/sec"),
            "a short sample has no rate: %s", text);
    KEXPECT(strstr(text, " <"), "an address that is no symbol: %s", text);
    kfree(t);
}
