// Clock sources on the running machine: the boot sources and their order,
// selection by rating and by name, unbinding, and the watchdog demoting a
// drifting source.
#include <tovra/ktest.h>
#include <tovra/clocksource.h>
#include <tovra/acpi_pmtmr.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/tick.h>
#include <tovra/jiffies.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/math64.h>
#include <tovra/errno.h>
#include <x86/irqflags.h>
#include "clocksource_internal.h"
#include "clocksource_calc.h"

namespace {

struct clocksource *find_source(const char *name)
{
    mutex_guard g(&clocksource_mutex);
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
        if (!strcmp(cs->name, name))
            return cs;
    return nullptr;
}

// A test source that counts with the watchdog's counter, extended to 64
// bits, at `percent` of its rate, with the watchdog's factors: at 100 it
// is a faithful copy, above it drifts.
struct fake_source {
    struct clocksource cs;
    struct clocksource *ref;
    unsigned int percent;
    raw_spinlock_t lock;
    cycle_t ref_last;
    u64 count;
    // The next read stops this long after taking the count, as if the
    // host had stopped the machine there.
    s64 stall_ns;
};

fake_source *fake_of(struct clocksource *cs)
{
    return container_of(cs, fake_source, cs);
}

cycle_t fake_read(struct clocksource *cs)
{
    fake_source *f = fake_of(cs);
    raw_spin_guard_irqsave g(&f->lock);
    cycle_t now = f->ref->read(f->ref);
    u64 delta = (now - f->ref_last) & f->ref->mask;
    f->ref_last = now;
    f->count += div_u64(delta * f->percent, 100);
    if (f->stall_ns) {
        while (clocksource_core::delta_ns(f->ref, f->ref->read(f->ref), now) < f->stall_ns)
            cpu_relax();
        f->stall_ns = 0;
    }
    return f->count;
}

void fake_init(fake_source *f, const char *name, int rating, unsigned long flags,
               struct clocksource *ref, unsigned int percent)
{
    memset(f, 0, sizeof(*f));
    raw_spin_lock_init(&f->lock);
    f->ref = ref;
    f->percent = percent;
    f->ref_last = ref->read(ref);
    f->count = 1ULL << 40;
    f->cs.read = fake_read;
    f->cs.mask = ~0ULL;
    f->cs.mult = ref->mult;
    f->cs.shift = ref->shift;
    f->cs.name = name;
    f->cs.rating = rating;
    f->cs.flags = flags;
}

// Restores the administrator's choice of the boot on scope exit.
class override_keeper {
public:
    override_keeper() { strlcpy(saved_, override_name, sizeof(saved_)); }
    ~override_keeper() { restore(); }
    void restore() { clocksource_core::select_by_name(saved_); }
private:
    char saved_[CS_NAME_LEN];
};

bool contains(const char *text, const char *what)
{
    return strstr(text, what) != nullptr;
}

} // namespace

KTEST(clocksource, boot_sources_are_listed_by_rating)
{
    struct clocksource *j = find_source("jiffies");
    KASSERT(j && j == clocksource_default_clock());
    KEXPECT_EQ(j->rating, 1);
    KEXPECT_EQ(j->mult, 4000000u << 8);
    struct clocksource *rj = find_source("refined-jiffies");
    KASSERT(rj, "refined-jiffies not registered");
    KEXPECT_EQ(rj->rating, 2);
    // The PIT's true tick: 4773 cycles at 1193182 Hz.
    KEXPECT_EQ(rj->mult, 4000250u << 8);

    // QEMU's PM timer passes the start-up checks (24 bits at 3.579545 MHz),
    // unless a host under load stretched the 30 ms rate check in real time:
    // then the port is cleared and the source stays out. The boot entries
    // under instruction counting insist on it.
    struct clocksource *pm = find_source("acpi_pm");
    if (pmtmr_ioport) {
        KASSERT(pm, "acpi_pm not registered (port %#x)", pmtmr_ioport);
        KEXPECT_EQ(pm->rating, 200);
        KEXPECT_EQ(pm->mask, 0xffffffULL);
        KEXPECT_EQ(pm->mult, 2343484437u);
        KEXPECT_EQ(pm->shift, 23u);
        KEXPECT(pm->flags & CLOCK_SOURCE_IS_CONTINUOUS);
    } else {
        KEXPECT(!pm, "acpi_pm registered without a port");
    }

    mutex_guard g(&clocksource_mutex);
    int prev = 0x7fffffff;
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        KEXPECT(cs->rating <= prev, "%s (%d) after a rating of %d", cs->name, cs->rating, prev);
        prev = cs->rating;
    }
    KEXPECT(curr_clocksource && curr_clocksource != j, "still on %s",
            curr_clocksource ? curr_clocksource->name : "nothing");
}

KTEST(clocksource, pm_timer_reads_count_forward_in_24_bits)
{
    if (!pmtmr_ioport) {
        // Rejected at start-up: the careful read reports no timer.
        KEXPECT_EQ(acpi_pm_read_verified(), 0u);
        return;
    }
    u32 first = acpi_pm_read_verified();
    u32 prev = first;
    u32 moved = 0;
    for (int i = 0; i < 1000; i++) {
        u32 v = acpi_pm_read_verified();
        KASSERT(v <= ACPI_PM_MASK, "%#x", v);
        moved += (v - prev) & ACPI_PM_MASK;
        prev = v;
    }
    // 1000 triple reads take far less than a wrap (4.7 s), more than zero.
    KEXPECT(moved > 0 && moved < ACPI_PM_OVRRUN / 2, "moved %u", moved);
}

KTEST(clocksource, selection_by_rating_and_by_name)
{
    override_keeper keep;
    struct clocksource *before = curr_clocksource;
    KASSERT(before);
    // Faithful copies of the current source: switching to them keeps time.
    // Watched ones, so that none of them becomes the watchdog.
    static fake_source hi, hi_twin, lo;
    const unsigned long flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES |
                                CLOCK_SOURCE_MUST_VERIFY;
    fake_init(&hi, "ktest-hi", 1000, flags, before, 100);
    fake_init(&hi_twin, "ktest-hi-twin", 1000, flags, before, 100);
    fake_init(&lo, "ktest-lo", 3, flags, before, 100);

    {
        ktest_console_capture cap;
        KEXPECT_EQ(clocksource_register(&lo.cs), 0);
        KEXPECT(curr_clocksource == before, "a low rating took over");
        KEXPECT_EQ(clocksource_register(&hi.cs), 0);
        KEXPECT_EQ(clocksource_register(&hi_twin.cs), 0);
        const char *text = cap.finish();
        KEXPECT(contains(text, "Switched to clocksource ktest-hi\n"), "%s", text);
    }
    // Of two equal ratings the earlier registered stays first and current.
    KEXPECT(curr_clocksource == &hi.cs, "current %s", curr_clocksource->name);
    KEXPECT(hi.cs.list.next == &hi_twin.cs.list);
    KEXPECT_EQ(clocksource_register(&hi.cs), -EBUSY);

    static char buf[SYSFS_BUF_SIZE];    // a page: off the stack
    KEXPECT_EQ(clocksource_core::show_current(buf), 9);
    KEXPECT(!strcmp(buf, "ktest-hi\n"), "%s", buf);
    ssize_t n = clocksource_core::show_available(buf);
    KEXPECT(n > 0 && buf[n - 1] == '\n' && !strncmp(buf, "ktest-hi ktest-hi-twin ", 23), "%s", buf);

    // The administrator's choice beats the rating; an unknown name leaves
    // the choice to the rating.
    KEXPECT_EQ(clocksource_core::store_current("ktest-lo\n", 9), 9);
    KEXPECT(curr_clocksource == &lo.cs, "current %s", curr_clocksource->name);
    KEXPECT_EQ(clocksource_core::store_current("no-such-source", 14), 14);
    KEXPECT(curr_clocksource == &hi.cs, "current %s", curr_clocksource->name);
    KEXPECT_EQ(clocksource_core::store_current("123456789012345678901234567890\n", 31), 31);
    KEXPECT_EQ(clocksource_core::store_current("1234567890123456789012345678901\n", 32), -EINVAL);

    // Unbinding the current source falls back to the next; the watchdog
    // and unknown names refuse.
    KEXPECT_EQ(clocksource_core::store_unbind("ktest-hi", 8), 8);
    KEXPECT(curr_clocksource == &hi_twin.cs, "current %s", curr_clocksource->name);
    KEXPECT_EQ(clocksource_core::store_unbind("no-such-source", 14), -ENODEV);
    {
        mutex_guard g(&clocksource_mutex);
        KASSERT(watchdog);
    }
    KEXPECT_EQ(clocksource_core::unbind_by_name(watchdog->name), -EBUSY);
    KEXPECT(find_source(watchdog->name));

    KEXPECT_EQ(clocksource_unregister(&hi_twin.cs), 0);
    KEXPECT_EQ(clocksource_unregister(&lo.cs), 0);
    KEXPECT_EQ(clocksource_unregister(&hi.cs), 0);    // already unbound: nothing to do
    KEXPECT(!find_source("ktest-hi") && !find_source("ktest-hi-twin") && !find_source("ktest-lo"));
    keep.restore();
    KEXPECT(curr_clocksource == before, "current %s", curr_clocksource->name);
}

// A source not verified for one-shot ticks: the administrator's choice of
// it is refused (and forgotten) while the tick runs one-shot, taken while
// it runs periodically.
KTEST(clocksource, override_of_a_source_unfit_for_oneshot_ticks)
{
    override_keeper keep;
    struct clocksource *before = curr_clocksource;
    KASSERT(before);
    static fake_source f;
    fake_init(&f, "ktest-nohres", 2, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
              before, 100);
    KEXPECT_EQ(clocksource_register(&f.cs), 0);
    bool oneshot;
    const char *text;
    {
        ktest_console_capture cap;
        oneshot = tick_oneshot_mode_active();
        KEXPECT_EQ(clocksource_core::store_current("ktest-nohres\n", 13), 13);
        text = cap.finish();
    }
    if (oneshot) {
        KEXPECT(contains(text, "Override clocksource ktest-nohres is not HRT compatible. "
                               "Cannot switch while in HRT/NOHZ mode\n"), "%s", text);
        KEXPECT_EQ(override_name[0], 0);
        KEXPECT(curr_clocksource == before, "current %s", curr_clocksource->name);
    } else {
        KEXPECT(contains(text, "Switched to clocksource ktest-nohres\n"), "%s", text);
        KEXPECT(curr_clocksource == &f.cs, "current %s", curr_clocksource->name);
    }
    keep.restore();
    KEXPECT_EQ(clocksource_unregister(&f.cs), 0);
    KEXPECT(curr_clocksource == before, "current %s", curr_clocksource->name);
}

namespace {

// Runs the watchdog's passes by hand: its timer is parked far ahead, so a
// pass happens only when the test asks and the interval it measures is at
// least the test's pause, however late a loaded host runs the guest's ticks.
class watchdog_driver {
public:
    // A watchdog not yet running is started by the first registration;
    // each pass stops it first.
    watchdog_driver()
    {
        if (READ_ONCE(watchdog_running))
            del_timer_sync(&watchdog_timer);
    }
    ~watchdog_driver()
    {
        del_timer_sync(&watchdog_timer);
        spin_guard g(&watchdog_lock);
        if (watchdog_running && !timer_pending(&watchdog_timer)) {
            watchdog_timer.expires = jiffies + (HZ >> 1);
            add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
        }
    }
    void pass()
    {
        del_timer_sync(&watchdog_timer);
        {
            spin_guard g(&watchdog_lock);
            watchdog_timer.expires = jiffies + 3600 * HZ;
        }
        watchdog_timer.function(watchdog_timer.data);
        del_timer_sync(&watchdog_timer);
    }
};

// Waits for cond with a limit that only guards against a hang.
template <typename F>
bool wait_for(F cond)
{
    u64 end = ktime_get().tv64 + 30ULL * NSEC_PER_SEC;
    while (!cond()) {
        if ((u64)ktime_get().tv64 > end)
            return false;
        msleep(10);
    }
    return true;
}

} // namespace

// A source running at twice the watchdog's rate (skew of a whole interval,
// far above the 62.5 ms limit and any stall of the guest between the two
// reads) is marked unstable with the message, drops to rating 0 and is not
// (or no longer) current; a faithful one watched beside it is verified and
// stays. A touch of the watchdog puts the comparison off by one pass.
KTEST(clocksource, watchdog_demotes_a_drifting_source)
{
    struct clocksource *wd;
    {
        mutex_guard g(&clocksource_mutex);
        wd = watchdog;
    }
    KASSERT(wd && wd != &clocksource_jiffies, "watchdog %s", wd ? wd->name : "none");
    KASSERT(wd->flags & CLOCK_SOURCE_IS_CONTINUOUS);
    static fake_source skew, good;
    fake_init(&skew, "ktest-skew", 1000, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
              wd, 200);
    fake_init(&good, "ktest-good", 4, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
              wd, 100);

    ktest_console_capture cap;
    {
        watchdog_driver drive;
        KEXPECT_EQ(clocksource_register(&good.cs), 0);
        KEXPECT_EQ(clocksource_register(&skew.cs), 0);
        KEXPECT(!(good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES));
        // The first pass only reads the counters.
        drive.pass();
        KEXPECT(skew.cs.flags & CLOCK_SOURCE_WATCHDOG);
        KEXPECT(!(skew.cs.flags & CLOCK_SOURCE_UNSTABLE));
        // After a long stop the next full pass only reads them again.
        clocksource_touch_watchdog();
        msleep(600);
        drive.pass();
        KEXPECT_EQ(atomic_read(&watchdog_reset_pending), 0);
        KEXPECT(!(skew.cs.flags & CLOCK_SOURCE_UNSTABLE), "compared in the pass after the touch");
        KEXPECT(!(good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES), "compared in the pass after the touch");
        // The one after compares.
        msleep(600);
        drive.pass();
        KEXPECT(skew.cs.flags & CLOCK_SOURCE_UNSTABLE);
        KEXPECT(good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
    }
    KEXPECT(wait_for([] { return skew.cs.rating == 0; }), "rating %d", skew.cs.rating);
    const char *text = cap.finish();

    KEXPECT(skew.cs.flags & CLOCK_SOURCE_UNSTABLE);
    KEXPECT(!(skew.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES));
    KEXPECT_EQ(skew.cs.rating, 0);
    KEXPECT(curr_clocksource != &skew.cs);
    KEXPECT(contains(text, "Clocksource ktest-skew unstable (delta = "), "%s", text);
    // Drifted a whole interval of at least 0.6 s.
    const char *d = strstr(text, "unstable (delta = ");
    if (d) {
        long long delta = 0;
        for (d += 18; *d >= '0' && *d <= '9'; d++)
            delta = delta * 10 + (*d - '0');
        KEXPECT(delta > 500000000, "delta %lld", delta);
    }
    {
        mutex_guard g(&clocksource_mutex);
        KEXPECT(skew.cs.list.next == &clocksource_list, "demoted source not last");
    }
    // Where the tick allowed taking it (periodic mode), the timekeeper
    // switched away from it after the verdict.
    if (contains(text, "Switched to clocksource ktest-skew\n") && d)
        KEXPECT(contains(d, "Switched to clocksource "), "%s", text);

    KEXPECT(!(good.cs.flags & CLOCK_SOURCE_UNSTABLE));
    KEXPECT_EQ(good.cs.rating, 4);

    KEXPECT_EQ(clocksource_unregister(&skew.cs), 0);
    KEXPECT_EQ(clocksource_unregister(&good.cs), 0);
}

// A stop of the machine between the reads of a source and of the watchdog
// is not drift: a sound source whose read stalls once for 100 ms is read
// again, verified and kept.
KTEST(clocksource, watchdog_reads_again_across_a_stall)
{
    struct clocksource *wd;
    {
        mutex_guard g(&clocksource_mutex);
        wd = watchdog;
    }
    KASSERT(wd && wd != &clocksource_jiffies, "watchdog %s", wd ? wd->name : "none");
    static fake_source slow;
    fake_init(&slow, "ktest-stall", 3, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
              wd, 100);
    {
        watchdog_driver drive;
        KEXPECT_EQ(clocksource_register(&slow.cs), 0);
        drive.pass();
        KEXPECT(slow.cs.flags & CLOCK_SOURCE_WATCHDOG);
        msleep(100);
        slow.stall_ns = 100 * NSEC_PER_MSEC;
        drive.pass();
        KEXPECT_EQ(slow.stall_ns, 0, "the read stalled");
        KEXPECT(!(slow.cs.flags & CLOCK_SOURCE_UNSTABLE));
        KEXPECT(slow.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
    }
    KEXPECT_EQ(slow.cs.rating, 3);
    KEXPECT_EQ(clocksource_unregister(&slow.cs), 0);
}

// A pass may wait for watchdog_lock while the last watched source leaves
// (the watchdog stops) and another one registers (it starts again, arming
// its timer). That late pass then finds the timer pending: it must leave
// the new run's timer as it is, not arm it a second time.
KTEST(clocksource, late_pass_leaves_a_restarted_watchdog_alone)
{
    struct clocksource *wd;
    {
        mutex_guard g(&clocksource_mutex);
        wd = watchdog;
    }
    KASSERT(wd && wd != &clocksource_jiffies, "watchdog %s", wd ? wd->name : "none");
    static fake_source f;
    fake_init(&f, "ktest-late", 3, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY, wd, 100);
    {
        watchdog_driver drive;
        KEXPECT_EQ(clocksource_register(&f.cs), 0);
        drive.pass();
        KEXPECT(f.cs.flags & CLOCK_SOURCE_WATCHDOG);
        unsigned long armed;
        {
            // What the start does, as the late pass waits for the lock.
            spin_guard g(&watchdog_lock);
            KASSERT(watchdog_running);
            armed = watchdog_timer.expires = jiffies + 3600 * HZ;
            add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
        }
        watchdog_timer.function(watchdog_timer.data);
        {
            spin_guard g(&watchdog_lock);
            KEXPECT(timer_pending(&watchdog_timer));
            KEXPECT_EQ(watchdog_timer.expires, armed);
        }
    }
    KEXPECT_EQ(clocksource_unregister(&f.cs), 0);
}

KTEST(clocksource, mark_unstable_demotes_at_once)
{
    static fake_source f;
    struct clocksource *ref = curr_clocksource;
    KASSERT(ref);
    fake_init(&f, "ktest-marked", 5,
              CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_MUST_VERIFY,
              ref, 100);
    KEXPECT_EQ(clocksource_register(&f.cs), 0);
    clocksource_mark_unstable(&f.cs);
    KEXPECT(f.cs.flags & CLOCK_SOURCE_UNSTABLE);
    KEXPECT(!(f.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES));
    // The watchdog thread takes it off its list and drops its rating.
    for (int i = 0; i < 20 && f.cs.rating != 0; i++)
        msleep(10);
    KEXPECT_EQ(f.cs.rating, 0);
    {
        spin_guard g(&watchdog_lock);
        KEXPECT(list_empty(&f.cs.wd_list));
    }
    KEXPECT_EQ(clocksource_unregister(&f.cs), 0);
}

KTEST(clocksource, jiffies_64_reads_whole)
{
    for (int i = 0; i < 100; i++) {
        u64 j64, direct;
        unsigned long j;
        {
            irq_guard irqs;
            j64 = get_jiffies_64();
            j = jiffies;
            direct = jiffies_64;
        }
        // Another CPU may move jiffies on between two reads; a torn read
        // would be off by far more than that one tick.
        KEXPECT(j - (unsigned long)j64 <= 1, "%#llx then %#lx", (unsigned long long)j64, j);
        KEXPECT(direct - j64 <= 1, "%#llx then %#llx", (unsigned long long)j64,
                (unsigned long long)direct);
    }
}
