// Clock-event devices, tick devices and the broadcast, driven through fake
// devices. The tick-layer cases run in a sandbox: with interrupts off, the
// CPU's tick device, the broadcast device, the masks, the device lists and
// the duty are set aside and put back afterwards, so the machine's own
// timers never see the fakes.
#include <tovra/ktest.h>
#include <tovra/init.h>
#include <tovra/clockchips.h>
#include <tovra/tick.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/smp.h>
#include <x86/irqflags.h>
#include "tick-internal.h"

namespace {

// The suite's own entry runs under icount and passes this word: the tick
// rate is then exact. Elsewhere a busy host delays ticks.
bool exact_run;

int setup_exact(char *)
{
    exact_run = true;
    return 1;
}
__setup("clockevents_ktest_exact", setup_exact);

} // namespace

namespace {

struct fake_cevt {
    struct clock_event_device dev;
    int programmed;             // set_next_event calls
    unsigned long last_ticks;
    int fail;                   // set_next_event refuses while non-zero (-1: always)
    u64 *min_seen;              // min_delta_ns at each set_next_event call, if set
    int min_seen_len;
    ktime_t last_ktime;
    int mode_calls;
    enum clock_event_mode last_mode;
    int events;                 // counting handler
    int broadcasts;
    struct cpumask last_broadcast;
};

fake_cevt *to_fake(struct clock_event_device *dev)
{
    return container_of(dev, fake_cevt, dev);
}

int fake_next_event(unsigned long ticks, struct clock_event_device *dev)
{
    fake_cevt *f = to_fake(dev);
    if (f->programmed < f->min_seen_len)
        f->min_seen[f->programmed] = dev->min_delta_ns;
    f->programmed++;
    f->last_ticks = ticks;
    if (f->fail) {
        if (f->fail > 0)
            f->fail--;
        return -ETIME;
    }
    return 0;
}

int fake_next_ktime(ktime_t expires, struct clock_event_device *dev)
{
    to_fake(dev)->last_ktime = expires;
    return 0;
}

void fake_set_mode(enum clock_event_mode mode, struct clock_event_device *dev)
{
    to_fake(dev)->mode_calls++;
    to_fake(dev)->last_mode = mode;
}

void fake_handler(struct clock_event_device *dev)
{
    to_fake(dev)->events++;
}

fake_cevt *broadcast_target;

void fake_broadcast(const struct cpumask *mask)
{
    broadcast_target->broadcasts++;
    cpumask_copy(&broadcast_target->last_broadcast, mask);
}

constexpr unsigned int ALL_FEATURES = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT;

// A fake of freq Hz with the given limits in ticks, configured as a driver
// would (not registered).
void fake_init(fake_cevt *f, const char *name, unsigned int features, int rating,
               const struct cpumask *mask, u32 freq = 1000000,
               unsigned long min_ticks = 50, unsigned long max_ticks = 0xffff)
{
    memset(f, 0, sizeof(*f));
    f->dev.name = name;
    f->dev.features = features;
    f->dev.rating = rating;
    f->dev.cpumask = mask;
    f->dev.irq = -1;
    f->dev.set_next_event = fake_next_event;
    f->dev.set_next_ktime = fake_next_ktime;
    f->dev.set_mode = fake_set_mode;
    f->dev.min_delta_ticks = min_ticks;
    f->dev.max_delta_ticks = max_ticks;
    f->dev.mode = CLOCK_EVT_MODE_UNUSED;
    f->dev.next_event.tv64 = KTIME_MAX;
    INIT_LIST_HEAD(&f->dev.list);
    if (features & CLOCK_EVT_FEAT_ONESHOT)
        clockevents_config(&f->dev, freq);
}

bool on_list(const struct list_head *head, const struct clock_event_device *dev)
{
    const struct list_head *p;
    list_for_each(p, head)
        if (p == &dev->list)
            return true;
    return false;
}

#define TICK_SANDBOX_MASKS { &tick_broadcast_mask, &tick_broadcast_on, &tick_broadcast_oneshot_mask, \
                &tick_broadcast_pending_mask, &tick_broadcast_force_mask }

// Sets the time core's tick state aside (interrupts off throughout) and
// starts from nothing: no devices, periodic broadcast, duty at boot.
class tick_sandbox {
public:
    tick_sandbox()
    {
        flags_ = arch_local_irq_save();
        int cpu;
        for_each_possible_cpu(cpu) {
            saved_td_[cpu] = per_cpu(tick_cpu_device, cpu);
            per_cpu(tick_cpu_device, cpu) = {};

// The sandbox swaps every CPU's tick device: only while no other CPU runs
// (the one-CPU runs cover these cases).
#define TICK_SANDBOX(name)                                                          \
    if (num_online_cpus() > 1)                                                      \
        return;                                                                     \
    tick_sandbox name
        }
        saved_bc_ = tick_broadcast_device;
        tick_broadcast_device = {};
        struct cpumask *masks[] = TICK_SANDBOX_MASKS;
        for (unsigned int i = 0; i < ARRAY_SIZE(masks); i++) {
            saved_masks_[i] = *masks[i];
            cpumask_clear(masks[i]);
        }
        saved_force_ = tick_broadcast_force;
        tick_broadcast_force = 0;
        saved_duty_ = tick_do_timer_cpu;
        tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
        saved_period_ = tick_period;
        saved_next_ = tick_next_period;
        saved_devices_ = clockevent_devices;
        saved_released_ = clockevents_released;
        INIT_LIST_HEAD(&clockevent_devices);
        INIT_LIST_HEAD(&clockevents_released);
    }

    ~tick_sandbox()
    {
        int cpu;
        for_each_possible_cpu(cpu)
            per_cpu(tick_cpu_device, cpu) = saved_td_[cpu];
        tick_broadcast_device = saved_bc_;
        struct cpumask *masks[] = TICK_SANDBOX_MASKS;
        for (unsigned int i = 0; i < ARRAY_SIZE(masks); i++)
            *masks[i] = saved_masks_[i];
        tick_broadcast_force = saved_force_;
        tick_do_timer_cpu = saved_duty_;
        tick_period = saved_period_;
        tick_next_period = saved_next_;
        clockevent_devices = saved_devices_;
        clockevents_released = saved_released_;
        arch_local_irq_restore(flags_);
    }

    tick_sandbox(const tick_sandbox &) = delete;
    tick_sandbox &operator=(const tick_sandbox &) = delete;

private:
    unsigned long flags_;
    struct tick_device saved_td_[NR_CPUS];
    struct tick_device saved_bc_;
    struct cpumask saved_masks_[5];
    int saved_force_;
    int saved_duty_;
    ktime_t saved_period_, saved_next_;
    struct list_head saved_devices_, saved_released_;
};

struct tick_device *this_td()
{
    return tick_get_device(smp_processor_id());
}

// In a sandbox: this CPU's device stops in deep idle and can broadcast to
// others; a global device is the broadcast device.
void register_stopping_cpu_and_broadcast(fake_cevt *local, fake_cevt *bc)
{
    fake_init(local, "local", ALL_FEATURES | CLOCK_EVT_FEAT_C3STOP, 100,
              cpumask_of(smp_processor_id()));
    local->dev.broadcast = fake_broadcast;
    broadcast_target = local;
    fake_init(bc, "bc", ALL_FEATURES, 50, cpu_possible_mask);
    clockevents_register_device(&local->dev);
    clockevents_register_device(&bc->dev);
}

} // namespace

// ---- Conversion and programming ----

// The limits in nanoseconds must keep the device inside its tick limits:
// rounding the lower one up and the upper one down for fast devices.
KTEST(clockevents, limits_stay_inside_the_device_tick_range)
{
    static const struct {
        u32 freq;
        unsigned long min_ticks, max_ticks;
    } cases[] = {
        { 32768, 1, 0xffff },
        { 1193182, 2, 0xffff },             // a PIT
        { 14318180, 3, 0x7fffffff },        // an HPET
        { 1000000000, 0xf, 0x7fffffff },
        { 2500000000u, 0xf, 0x7fffffff },   // faster than 1 GHz
        { 3999999999u, 7, 0xffffffff },
        { 3300000000u, 0xf, 0x7fffffff },   // where rounding the upper one up
        { 2700000000u, 0xf, 0x7ffffff },    // would pass the device's limit
    };
    for (const auto &c : cases) {
        fake_cevt f;
        fake_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT, 0, cpumask_of(0), c.freq, c.min_ticks,
                  c.max_ticks);
        const struct clock_event_device &d = f.dev;
        KASSERT(d.mult, "freq %u", c.freq);
        u64 min_back = (d.min_delta_ns * d.mult) >> d.shift;
        u64 max_back = (d.max_delta_ns * d.mult) >> d.shift;
        KEXPECT(min_back >= c.min_ticks || d.min_delta_ns == 1000,
                "freq %u: min %llu ns gives %llu ticks < %lu", c.freq, d.min_delta_ns, min_back,
                c.min_ticks);
        KEXPECT(max_back <= c.max_ticks, "freq %u: max %llu ns gives %llu ticks > %lu", c.freq,
                d.max_delta_ns, max_back, c.max_ticks);
        // The lower one is the least such value: a nanosecond less is too short.
        if (d.min_delta_ns > 1000)
            KEXPECT((((d.min_delta_ns - 1) * d.mult) >> d.shift) < c.min_ticks,
                    "freq %u: min %llu ns not tight", c.freq, d.min_delta_ns);
    }
}

KTEST(clockevents, delta2ns_rounds_up_saturates_and_floors)
{
    static const struct {
        u32 mult, shift;
        unsigned long latch;
        u64 want;
    } cases[] = {
        { 3, 10, 1000, 341334 },            // 341333.3 rounds up
        { 3, 10, 3000, 1024000 },           // exact
        { 3, 10, 1, 1000 },                 // below a microsecond
        { 1, 0, 999, 1000 },
        { 1u << 20, 40, 1ul << 30, (~0ULL) >> 20 },   // the shift overflows: saturates
        { 0xffffffffu, 32, 0xffffffff, 0x100000000ULL },
    };
    for (const auto &c : cases) {
        struct clock_event_device d = {};
        d.mult = c.mult;
        d.shift = c.shift;
        KEXPECT_EQ(clockevent_delta2ns(c.latch, &d), c.want, "mult %u shift %u latch %lu",
                   c.mult, c.shift, c.latch);
    }
}

KTEST(clockevents, program_event_clamps_and_refuses)
{
    enum class expect { ok, etime };
    static const struct {
        const char *what;
        s64 offset_ns;                  // expiry relative to now
        bool force;
        unsigned int features;
        enum clock_event_mode mode;
        int fail;
        expect rc;
        long min_ticks, max_ticks;      // of the one set_next_event call; -1: no call
    } cases[] = {
        { "within the limits", 5000000, false, 0, CLOCK_EVT_MODE_ONESHOT, 0, expect::ok, 4800, 5000 },
        { "beyond the longest delta", 10LL * NSEC_PER_SEC, false, 0, CLOCK_EVT_MODE_ONESHOT, 0,
          expect::ok, 0xfffe, 0xffff },
        { "below the shortest delta", 200000, false, 0, CLOCK_EVT_MODE_ONESHOT, 0, expect::ok, 2000, 2000 },
        { "in the past", -1000000, false, 0, CLOCK_EVT_MODE_ONESHOT, 0, expect::etime, -1, -1 },
        { "in the past, forced", -1000000, true, 0, CLOCK_EVT_MODE_ONESHOT, 0, expect::ok, 2000, 2000 },
        { "refused", 5000000, false, 0, CLOCK_EVT_MODE_ONESHOT, 1, expect::etime, 4800, 5000 },
        { "shut down", 1000000, false, 0, CLOCK_EVT_MODE_SHUTDOWN, 0, expect::ok, -1, -1 },
        { "absolute programming", 1000000, false, CLOCK_EVT_FEAT_KTIME, CLOCK_EVT_MODE_ONESHOT, 0,
          expect::ok, -1, -1 },
    };
    irq_guard irqs;         // no interrupt between the test's clock read and the device's
    for (const auto &c : cases) {
        fake_cevt f;
        fake_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT | c.features, 0, cpumask_of(0), 1000000, 2000);
        f.dev.mode = c.mode;
        f.fail = c.fail;
        ktime_t expires = ktime_get();
        expires.tv64 += c.offset_ns;
        int rc = clockevents_program_event(&f.dev, expires, c.force);
        // A host that stops the machine past the expiry between the reading
        // and the programming makes the event a past one: refusing it is
        // right, and the case has nothing more to show.
        if (rc == -ETIME && c.rc == expect::ok && !exact_run && ktime_get().tv64 >= expires.tv64)
            continue;
        KEXPECT_EQ(rc, c.rc == expect::ok ? 0 : -ETIME, "%s", c.what);
        KEXPECT_EQ(f.programmed, c.min_ticks < 0 ? 0 : 1, "%s", c.what);
        // A stalled host makes the clock run on between the reading and the
        // programming even with interrupts off: only icount bounds it below.
        long min_ticks = exact_run || c.min_ticks <= 2000 ? c.min_ticks : 2000;
        if (c.min_ticks >= 0)
            KEXPECT((long)f.last_ticks >= min_ticks && (long)f.last_ticks <= c.max_ticks,
                    "%s: %lu ticks", c.what, f.last_ticks);
        if (c.features & CLOCK_EVT_FEAT_KTIME)
            KEXPECT_EQ(f.last_ktime.tv64, expires.tv64, "%s", c.what);
        if (c.force && c.offset_ns < 0)
            // The shortest delta from now, one retry counted.
            KEXPECT(f.dev.next_event.tv64 > expires.tv64 && f.dev.retries == 1, "%s", c.what);
        else
            KEXPECT_EQ(f.dev.next_event.tv64, expires.tv64, "%s", c.what);
    }
}

KTEST(clockevents, program_event_refuses_a_negative_expiry)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fake_cevt f;
    fake_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT, 0, cpumask_of(0));
    f.dev.mode = CLOCK_EVT_MODE_ONESHOT;
    KEXPECT_EQ(clockevents_program_event(&f.dev, ns_to_ktime(-1), true), -ETIME);
    KEXPECT_EQ(f.programmed, 0);
    KEXPECT_EQ(f.dev.next_event.tv64, KTIME_MAX);
}

// A device that never takes an event: three tries per minimum, the minimum
// growing by half from 5 us up to one tick, then it gives up.
KTEST(clockevents, failing_device_raises_min_delta_then_gives_up)
{
    static u64 want[64], seen[64];
    int n = 0;
    for (u64 min = 0;; min = min < 5000 ? 5000 : min + min / 2) {
        if (min > 4000000)
            min = 4000000;
        for (int i = 0; i < 3; i++)
            want[n++] = min;
        if (min == 4000000)
            break;
    }
    KASSERT(n <= 64);

    ktest_console_capture cap;
    fake_cevt f;
    fake_init(&f, "flaky", CLOCK_EVT_FEAT_ONESHOT, 0, cpumask_of(0));
    f.dev.mode = CLOCK_EVT_MODE_ONESHOT;
    f.dev.min_delta_ns = 0;
    f.fail = -1;
    f.min_seen = seen;
    f.min_seen_len = (int)ARRAY_SIZE(seen);
    int rc;
    {
        irq_guard irqs;
        rc = clockevents_program_event(&f.dev, ktime_get(), true);
    }
    const char *log = cap.finish();
    KEXPECT_EQ(rc, -ETIME);
    KEXPECT_EQ(f.programmed, n);
    KEXPECT_EQ(f.dev.retries, (unsigned long)n);
    for (int i = 0; i < n && i < f.programmed; i++)
        KEXPECT_EQ(f.min_seen[i], want[i], "try %d", i);
    KEXPECT_EQ(f.dev.min_delta_ns, 4000000u);
    KEXPECT_EQ(f.dev.next_event.tv64, KTIME_MAX);
    KEXPECT(strstr(log, "CE: flaky increased min_delta_ns to 7500 nsec\n"), "%s", log);
    KEXPECT(strstr(log, "CE: Reprogramming failure. Giving up\n"), "%s", log);
}

// ---- Tick devices ----

KTEST(clockevents, first_device_takes_the_duty_and_ticks_periodically)
{
    fake_cevt a, b;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&a, "a", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 100, cpumask_of(cpu));
    fake_init(&b, "b", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 200, cpumask_of(cpu));

    clockevents_register_device(&a.dev);
    KEXPECT_EQ(tick_do_timer_cpu, cpu);
    KEXPECT_EQ(tick_period.tv64, 4000000);
    KEXPECT(this_td()->evtdev == &a.dev);
    KEXPECT_EQ(this_td()->mode, TICKDEV_MODE_PERIODIC);
    KEXPECT_EQ(a.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    KEXPECT(a.dev.event_handler == tick_handle_periodic);

    // A second device on this CPU takes over; the duty stays put.
    tick_do_timer_cpu = cpu + 1;
    clockevents_register_device(&b.dev);
    KEXPECT_EQ(tick_do_timer_cpu, cpu + 1);
    KEXPECT(this_td()->evtdev == &b.dev);
    KEXPECT_EQ(b.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    // The old one was given back, offered again, and now waits unused.
    KEXPECT_EQ(a.dev.mode, CLOCK_EVT_MODE_UNUSED);
    KEXPECT(a.dev.event_handler == clockevents_handle_noop);
    KEXPECT(on_list(&clockevent_devices, &a.dev));
    KEXPECT(list_empty(&clockevents_released));
}

KTEST(clockevents, replacement_prefers_local_then_rating_then_one_shot)
{
    int cpu = smp_processor_id();
    const struct cpumask *local = cpumask_of(cpu);
    const struct cpumask *all = cpu_possible_mask;
    KASSERT(num_possible_cpus() > 1, "the runner boots with several possible CPUs");
    static const struct {
        const char *what;
        bool has_cur;
        bool cur_local, new_local;
        int cur_rating, new_rating;
        unsigned int cur_feat, new_feat;
        bool want;
    } cases[] = {
        { "nothing yet", false, true, false, 0, 0, 0, ALL_FEATURES, true },
        { "higher rating, both local", true, true, true, 100, 200, ALL_FEATURES, ALL_FEATURES, true },
        { "lower rating, both local", true, true, true, 200, 100, ALL_FEATURES, ALL_FEATURES, false },
        { "equal rating, both local", true, true, true, 100, 100, ALL_FEATURES, ALL_FEATURES, false },
        { "global 300 over local 100", true, true, false, 100, 300, ALL_FEATURES, ALL_FEATURES, false },
        { "local 100 over global 300", true, false, true, 300, 100, ALL_FEATURES, ALL_FEATURES, true },
        { "periodic-only over one-shot", true, true, true, 100, 200, ALL_FEATURES,
          CLOCK_EVT_FEAT_PERIODIC, false },
        { "one-shot over periodic-only", true, true, true, 200, 300, CLOCK_EVT_FEAT_PERIODIC,
          ALL_FEATURES, true },
    };
    for (const auto &c : cases) {
        fake_cevt cur, nw;
        fake_init(&cur, "cur", c.cur_feat, c.cur_rating, c.cur_local ? local : all);
        fake_init(&nw, "new", c.new_feat, c.new_rating, c.new_local ? local : all);
        KEXPECT_EQ(tick_check_replacement(c.has_cur ? &cur.dev : nullptr, &nw.dev), c.want,
                   "%s", c.what);
    }
    // A device for other CPUs only never serves this one.
    fake_cevt other;
    fake_init(&other, "other", ALL_FEATURES, 500, cpumask_of(cpu + 1));
    KEXPECT(!tick_check_replacement(nullptr, &other.dev));
}

KTEST(clockevents, one_shot_cpu_refuses_a_periodic_only_device)
{
    fake_cevt a, p;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&a, "a", ALL_FEATURES, 100, cpumask_of(cpu));
    fake_init(&p, "p", CLOCK_EVT_FEAT_PERIODIC, 300, cpumask_of(cpu));
    clockevents_register_device(&a.dev);
    KASSERT(tick_switch_to_oneshot(fake_handler) == 0);
    KEXPECT_EQ(a.dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT(tick_oneshot_mode_active());
    // Even without a current one-shot device: the CPU's mode decides.
    a.dev.features &= ~CLOCK_EVT_FEAT_ONESHOT;
    KEXPECT(!tick_check_replacement(&a.dev, &p.dev));
    a.dev.features |= CLOCK_EVT_FEAT_ONESHOT;
    clockevents_register_device(&p.dev);
    KEXPECT(this_td()->evtdev == &a.dev);
}

KTEST(clockevents, switch_to_one_shot_refuses_unfit_devices)
{
    static const struct {
        unsigned int features;
        const char *msg;
    } cases[] = {
        { CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_DUMMY,
          "Clockevents: could not switch to one-shot mode: unfit is not functional.\n" },
        { CLOCK_EVT_FEAT_PERIODIC,
          "Clockevents: could not switch to one-shot mode: unfit does not support one-shot mode.\n" },
    };
    for (const auto &c : cases) {
        fake_cevt f;
        ktest_console_capture cap;
        int rc;
        {
            TICK_SANDBOX(sb);
            fake_init(&f, "unfit", c.features, 100, cpumask_of(smp_processor_id()));
            // Installed directly: registration would hand a dummy to the broadcast.
            this_td()->evtdev = &f.dev;
            rc = tick_switch_to_oneshot(fake_handler);
            KEXPECT_EQ(this_td()->mode, TICKDEV_MODE_PERIODIC);
        }
        const char *log = cap.finish();
        KEXPECT_EQ(rc, -EINVAL);
        KEXPECT(strstr(log, c.msg), "%s", log);
    }
    ktest_console_capture cap;
    int rc;
    {
        TICK_SANDBOX(sb);
        rc = tick_switch_to_oneshot(fake_handler);
    }
    const char *log = cap.finish();
    KEXPECT_EQ(rc, -EINVAL);
    KEXPECT(strstr(log, "Clockevents: could not switch to one-shot mode: no tick device\n"), "%s", log);
}

// A period emulated by a one-shot device: every tick programs the next one
// a period after the last, stepping over periods that passed.
KTEST(clockevents, one_shot_device_emulates_the_period)
{
    fake_cevt f;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&f, "oneshot", CLOCK_EVT_FEAT_ONESHOT, 100, cpumask_of(cpu));
    clockevents_register_device(&f.dev);
    KEXPECT_EQ(f.dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT(f.dev.event_handler == tick_handle_periodic);
    // Keep jiffies out of it: another CPU holds the duty.
    tick_do_timer_cpu = cpu + 1;

    // The next period (or a later one, where a stalled host let the next
    // pass for real: a time already past is refused before the device).
    ktime_t first = f.dev.next_event;
    f.programmed = 0;
    f.dev.event_handler(&f.dev);
    KEXPECT_EQ(f.programmed, 1);
    s64 step = f.dev.next_event.tv64 - first.tv64;
    if (exact_run)
        KEXPECT_EQ(step, 4000000);
    else
        KEXPECT(step >= 4000000 && step % 4000000 == 0, "%lld", step);

    // Two periods refused as already past: the third is taken (or a later
    // one, where a stalled host let a period pass for real).
    ktime_t second = f.dev.next_event;
    f.programmed = 0;
    f.fail = 2;
    f.dev.event_handler(&f.dev);
    s64 ahead = f.dev.next_event.tv64 - second.tv64;
    if (exact_run) {
        KEXPECT_EQ(f.programmed, 3);
        KEXPECT_EQ(ahead, 3 * 4000000);
    } else {
        KEXPECT(f.programmed >= 3 && ahead >= 3 * 4000000 && ahead % 4000000 == 0, "%d %lld",
                f.programmed, ahead);
    }
}

KTEST(clockevents, dead_cpu_devices_leave_but_the_broadcast_stays)
{
    fake_cevt local, dead1, dead2, bc;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    unsigned int gone = cpu + 1;
    fake_init(&local, "local", ALL_FEATURES, 100, cpumask_of(cpu));
    fake_init(&dead1, "dead1", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 100, cpumask_of(gone));
    fake_init(&dead2, "dead2", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 50, cpumask_of(gone));
    fake_init(&bc, "bc", ALL_FEATURES, 50, cpumask_of(gone));
    clockevents_register_device(&local.dev);
    clockevents_register_device(&dead1.dev);
    clockevents_register_device(&dead2.dev);
    clockevents_register_device(&bc.dev);
    KASSERT(tick_is_broadcast_device(&bc.dev));

    tick_do_timer_cpu = gone;
    clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &gone);
    KEXPECT_EQ(tick_do_timer_cpu, (int)cpumask_first(cpu_online_mask));
    clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &gone);
    KEXPECT(!on_list(&clockevent_devices, &dead1.dev));
    KEXPECT(!on_list(&clockevent_devices, &dead2.dev));
    KEXPECT(on_list(&clockevent_devices, &bc.dev));
    KEXPECT(on_list(&clockevent_devices, &local.dev));
    KEXPECT(this_td()->evtdev == &local.dev);
}

// ---- Broadcast ----

KTEST(clockevents, broadcast_takes_only_global_devices_that_keep_running)
{
    static const struct {
        const char *what;
        unsigned int features;
        int rating;
        bool want;
    } cases[] = {
        { "plain", ALL_FEATURES, 55, true },
        { "per-CPU", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 400, false },
        { "stops in deep idle", ALL_FEATURES | CLOCK_EVT_FEAT_C3STOP, 400, false },
        { "dummy", ALL_FEATURES | CLOCK_EVT_FEAT_DUMMY, 400, false },
        { "lower rating", ALL_FEATURES, 40, false },
        { "higher rating", ALL_FEATURES, 60, true },
    };
    fake_cevt local, first;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&local, "local", ALL_FEATURES, 100, cpumask_of(cpu));
    clockevents_register_device(&local.dev);
    fake_init(&first, "first", ALL_FEATURES, 50, cpu_possible_mask);
    clockevents_register_device(&first.dev);
    KASSERT(tick_is_broadcast_device(&first.dev));
    for (const auto &c : cases) {
        fake_cevt f;
        fake_init(&f, c.what, c.features, c.rating, cpu_possible_mask);
        clockevents_register_device(&f.dev);
        KEXPECT_EQ(tick_is_broadcast_device(&f.dev), c.want, "%s", c.what);
        KEXPECT(this_td()->evtdev == &local.dev, "%s", c.what);
        // Back to the first one for the next row.
        list_del(&f.dev.list);
        if (c.want)
            tick_broadcast_device.evtdev = &first.dev;
    }
}

// With only a dummy per-CPU device, the CPU's ticks come from the global one.
KTEST(clockevents, dummy_cpu_device_ticks_through_the_broadcast)
{
    fake_cevt dummy, hpet;
    ktest_console_capture cap;
    {
        TICK_SANDBOX(sb);
        int cpu = smp_processor_id();
        fake_init(&dummy, "dummy", ALL_FEATURES | CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_C3STOP, 100,
                  cpumask_of(cpu));
        fake_init(&hpet, "hpet", ALL_FEATURES, 50, cpu_possible_mask);
        clockevents_register_device(&dummy.dev);
        KEXPECT(this_td()->evtdev == &dummy.dev);
        KEXPECT(cpumask_test_cpu(cpu, &tick_broadcast_mask));
        // No broadcast operation: one warning line, and the failing one.
        KEXPECT(dummy.dev.broadcast != nullptr);

        clockevents_register_device(&hpet.dev);
        KEXPECT(tick_is_broadcast_device(&hpet.dev));
        KEXPECT_EQ(hpet.dev.mode, CLOCK_EVT_MODE_PERIODIC);
        KEXPECT(hpet.dev.event_handler == tick_handle_periodic_broadcast);

        dummy.dev.event_handler = fake_handler;
        hpet.dev.event_handler(&hpet.dev);
        hpet.dev.event_handler(&hpet.dev);
        KEXPECT_EQ(dummy.events, 2);
    }
    const char *log = cap.finish();
    KEXPECT(strstr(log, "dummy depends on broadcast, but no broadcast function available\n"),
            "%s", log);
}

KTEST(clockevents, broadcast_on_off_and_force)
{
    fake_cevt local, bc;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    register_stopping_cpu_and_broadcast(&local, &bc);
    KEXPECT_EQ(bc.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
    KEXPECT(cpumask_test_cpu(cpu, &tick_broadcast_mask));
    KEXPECT_EQ(local.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KEXPECT_EQ(bc.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    KEXPECT(bc.dev.event_handler == tick_handle_periodic_broadcast);

    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
    KEXPECT(!cpumask_test_cpu(cpu, &tick_broadcast_mask));
    KEXPECT_EQ(local.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    KEXPECT_EQ(bc.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

    // After a force request, "off" changes nothing.
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
    KEXPECT(cpumask_test_cpu(cpu, &tick_broadcast_mask));
    KEXPECT(cpumask_test_cpu(cpu, &tick_broadcast_on));
    KEXPECT_EQ(local.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KEXPECT_EQ(bc.dev.mode, CLOCK_EVT_MODE_PERIODIC);
}

namespace {

void switching_handler(struct clock_event_device *dev)
{
    to_fake(dev)->events++;
    tick_switch_to_oneshot(fake_handler);
}

} // namespace

// The tick the broadcast delivers may switch the CPU to one-shot operation,
// which reaches into the broadcast: the delivery must not hold its lock.
KTEST(clockevents, tick_from_the_periodic_broadcast_may_switch_to_one_shot)
{
    fake_cevt local, bc;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    register_stopping_cpu_and_broadcast(&local, &bc);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
    KASSERT(bc.dev.event_handler == tick_handle_periodic_broadcast);

    local.dev.event_handler = switching_handler;
    bc.dev.event_handler(&bc.dev);
    KEXPECT_EQ(local.events, 1);
    KEXPECT(tick_broadcast_oneshot_active());
    KEXPECT(local.dev.event_handler == fake_handler);
    KEXPECT(bc.dev.event_handler != tick_handle_periodic_broadcast);
}

KTEST(clockevents, broadcast_request_for_offline_cpu_is_ignored)
{
    int offline = -1;
    for (int c = 0; c < nr_cpu_ids; c++)
        if (!cpu_online(c))
            offline = c;
    KASSERT(offline >= 0, "the runner boots with possible CPUs that are not online");
    ktest_console_capture cap;
    {
        TICK_SANDBOX(sb);
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &offline);
        KEXPECT(cpumask_empty(&tick_broadcast_on));
        KEXPECT(cpumask_empty(&tick_broadcast_mask));
    }
    char want[64];
    snprintf(want, sizeof(want), "tick-broadcast: ignoring broadcast for offline CPU #%d\n", offline);
    const char *log = cap.finish();
    KEXPECT(strstr(log, want), "%s", log);
}

namespace {

// A CPU whose one-shot device stops in deep idle, and a one-shot broadcast.
struct oneshot_broadcast_fixture {
    fake_cevt local, bc;
    int cpu;

    // Call inside a sandbox.
    bool setup(struct ktest *__kt)
    {
        cpu = smp_processor_id();
        register_stopping_cpu_and_broadcast(&local, &bc);
        bool ok = tick_is_broadcast_device(&bc.dev) && tick_switch_to_oneshot(fake_handler) == 0 &&
                  tick_broadcast_oneshot_active();
        KEXPECT(ok, "one-shot broadcast set-up");
        return ok;
    }
};

} // namespace

// Entering deep idle hands the CPU's event to the broadcast if it is the
// earliest; leaving takes it back.
KTEST(clockevents, deep_idle_hands_the_event_to_the_broadcast)
{
    oneshot_broadcast_fixture fx;
    TICK_SANDBOX(sb);
    if (!fx.setup(__kt))
        return;
    KEXPECT_EQ(fx.bc.dev.next_event.tv64, KTIME_MAX);

    // Far enough ahead that a stalled host cannot make it due before the exit.
    ktime_t soon = ktime_add_ns(ktime_get(), 200 * NSEC_PER_MSEC);
    KASSERT(tick_program_event(soon, 1) == 0);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &fx.cpu);
    KEXPECT(cpumask_test_cpu(fx.cpu, &tick_broadcast_oneshot_mask));
    KEXPECT_EQ(fx.local.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KEXPECT_EQ(fx.local.dev.next_event.tv64, soon.tv64);
    KEXPECT_EQ(fx.bc.dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT_EQ(fx.bc.dev.next_event.tv64, soon.tv64);

    // Leaving before the event: the CPU's own device takes it back.
    fx.local.programmed = 0;
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &fx.cpu);
    KEXPECT(!cpumask_test_cpu(fx.cpu, &tick_broadcast_oneshot_mask));
    KEXPECT_EQ(fx.local.dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT_EQ(fx.local.programmed, 1);
    KEXPECT(!tick_check_broadcast_expired());

    // An event later than the broadcast's leaves the broadcast alone.
    ktime_t later = ktime_add_ns(soon, 5000000);
    KASSERT(tick_program_event(later, 1) == 0);
    fx.bc.programmed = 0;
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &fx.cpu);
    KEXPECT_EQ(fx.bc.programmed, 0);
    KEXPECT_EQ(fx.bc.dev.next_event.tv64, soon.tv64);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &fx.cpu);
}

// An event that came due while the CPU slept is left to the broadcast
// handler; until it ran, the idle loop must not sleep deeply.
KTEST(clockevents, expired_event_at_idle_exit_waits_for_the_broadcast)
{
    oneshot_broadcast_fixture fx;
    TICK_SANDBOX(sb);
    if (!fx.setup(__kt))
        return;
    KASSERT(tick_program_event(ktime_add_ns(ktime_get(), 2000000), 1) == 0);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &fx.cpu);
    // Time passes beyond the event.
    fx.local.dev.next_event = ktime_sub_ns(ktime_get(), 1);
    fx.local.programmed = 0;
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &fx.cpu);
    KEXPECT(cpumask_test_cpu(fx.cpu, &tick_broadcast_force_mask));
    KEXPECT(tick_check_broadcast_expired());
    KEXPECT_EQ(fx.local.programmed, 0, "an expired event is not reprogrammed");
    KEXPECT_EQ(fx.local.events, 0);

    fx.bc.dev.event_handler(&fx.bc.dev);
    KEXPECT_EQ(fx.local.events, 1);
    KEXPECT(!tick_check_broadcast_expired());
    KEXPECT_EQ(fx.local.broadcasts, 0, "this CPU is served directly");
}

// The event left to the broadcast may be newer than anything the broadcast
// is armed for: the handler's own run of this CPU's event sets the next
// one, and a stalled host lets that come due before the CPU leaves idle.
// The broadcast must fire for it, or be given up with the event returned
// to the CPU's own device; either way the idle loop stops polling.
KTEST(clockevents, forced_event_is_never_left_without_a_timer)
{
    oneshot_broadcast_fixture fx;
    TICK_SANDBOX(sb);
    if (!fx.setup(__kt))
        return;
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &fx.cpu);
    static const bool orders[] = { false, true };
    for (bool off_first : orders) {
        KASSERT(tick_program_event(ktime_add_ns(ktime_get(), 2000000), 1) == 0);
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &fx.cpu);
        // The broadcast fires and runs this CPU's event on this CPU...
        fx.local.dev.next_event = ktime_sub_ns(ktime_get(), 1);
        fx.bc.dev.event_handler(&fx.bc.dev);
        KEXPECT_EQ(fx.local.events, 1, "off_first %d", off_first);
        KEXPECT_EQ(fx.bc.dev.next_event.tv64, KTIME_MAX, "nothing else to wait for");
        // ...whose next event is due by the time the CPU leaves idle.
        fx.local.dev.next_event = ktime_sub_ns(ktime_get(), 1);
        fx.bc.programmed = 0;
        fx.local.programmed = 0;
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &fx.cpu);
        KEXPECT(tick_check_broadcast_expired(), "off_first %d", off_first);
        KEXPECT_EQ(fx.local.programmed, 0, "an expired event is not reprogrammed");
        KEXPECT(fx.bc.programmed > 0 && fx.bc.dev.next_event.tv64 != KTIME_MAX,
                "off_first %d: the broadcast is armed for it", off_first);
        if (off_first) {
            // The broadcast stops before its interrupt came.
            clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &fx.cpu);
            KEXPECT_EQ(fx.bc.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
            KEXPECT(!tick_check_broadcast_expired());
            KEXPECT_EQ(fx.local.programmed, 1, "the CPU's own device takes the event");
        } else {
            fx.bc.dev.event_handler(&fx.bc.dev);
            KEXPECT_EQ(fx.local.events, 2);
            KEXPECT(!tick_check_broadcast_expired());
        }
        fx.local.events = 0;
    }
}

KTEST(clockevents, oneshot_broadcast_handler_serves_due_cpus_and_rearms)
{
    oneshot_broadcast_fixture fx;
    TICK_SANDBOX(sb);
    if (!fx.setup(__kt))
        return;
    // Far enough ahead that a stalled host cannot make it due before the
    // first call (300 ms did, under a host load of 20); nothing waits for it.
    ktime_t soon = ktime_add_ns(ktime_get(), 30ULL * NSEC_PER_SEC);
    KASSERT(tick_program_event(soon, 1) == 0);
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &fx.cpu);

    // Not due yet: nobody is woken and the broadcast stays armed for it.
    fx.bc.dev.event_handler(&fx.bc.dev);
    KEXPECT_EQ(fx.local.events, 0);
    KEXPECT_EQ(fx.bc.dev.next_event.tv64, soon.tv64);

    // Due: this CPU's handler runs, and nothing is left to arm for.
    fx.local.dev.next_event = ktime_sub_ns(ktime_get(), 1);
    fx.bc.dev.event_handler(&fx.bc.dev);
    KEXPECT_EQ(fx.local.events, 1);
    KEXPECT(!cpumask_test_cpu(fx.cpu, &tick_broadcast_pending_mask));
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &fx.cpu);
}

// ---- Unbinding (the text of the sysfs files) ----

KTEST(clockevents, unbind_replaces_removes_or_refuses)
{
    static fake_cevt tick, spare, bc, idle;     // off the stack
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&tick, "tickdev", ALL_FEATURES, 200, cpumask_of(cpu));
    fake_init(&spare, "spare", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 100, cpumask_of(cpu));
    fake_init(&bc, "bcdev", ALL_FEATURES, 50, cpu_possible_mask);
    fake_init(&idle, "idle", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 10, cpumask_of(cpu));
    clockevents_register_device(&tick.dev);
    clockevents_register_device(&spare.dev);
    clockevents_register_device(&bc.dev);
    clockevents_register_device(&idle.dev);
    KASSERT(this_td()->evtdev == &tick.dev);
    KASSERT(tick_is_broadcast_device(&bc.dev));

    char buf[64];
    KEXPECT_EQ(clockevents_sysfs::show_current_device(this_td(), buf), 8);
    KEXPECT(!strcmp(buf, "tickdev\n"));
    KEXPECT_EQ(clockevents_sysfs::show_current_device(tick_get_broadcast_device(), buf), 6);
    KEXPECT(!strcmp(buf, "bcdev\n"));
    KEXPECT_EQ(clockevents_sysfs::show_current_device(tick_get_device(cpu + 1), buf), 0);

    static const char long_name[] = "abcdefghijklmnopqrstuvwxyzabcdef";    // 32 bytes
    static const struct {
        const char *text;
        ssize_t want;
    } cases[] = {
        { "", -EINVAL },
        { long_name, -EINVAL },
        { "nosuch\n", -ENODEV },
        { "bcdev\n", -EBUSY },          // in use, but not as this CPU's tick device
        { "idle\n", 5 },                // unused: simply removed
        { "tickdev", 7 },               // replaced by the best unused device
    };
    for (const auto &c : cases)
        KEXPECT_EQ(clockevents_sysfs::store_unbind_device(cpu, c.text, strlen(c.text)), c.want,
                   "\"%s\"", c.text);
    KEXPECT(!on_list(&clockevent_devices, &idle.dev));
    KEXPECT(!on_list(&clockevent_devices, &tick.dev));
    KEXPECT(this_td()->evtdev == &spare.dev);
    KEXPECT_EQ(spare.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    // Nothing is left to replace the last one.
    KEXPECT_EQ(clockevents_sysfs::store_unbind_device(cpu, "spare\n", 6), -EBUSY);
}

// ---- The machine's own tick ----

// HZ jiffies per second of the monotonic clock. The wait halts, so under
// icount the emulator jumps from tick to tick.
KTEST(clockevents, tick_advances_jiffies_at_hz)
{
    const s64 span_ns = NSEC_PER_SEC / 2;
    unsigned long j0 = jiffies;
    ktime_t start = ktime_get();
    ktime_t end = ktime_add_ns(start, span_ns);
    for (;;) {
        local_irq_disable();
        if (!ktime_before(ktime_get(), end))
            break;
        asm volatile("sti; hlt" ::: "memory");
    }
    unsigned long j1 = jiffies;
    ktime_t stop = ktime_get();
    local_irq_enable();
    long ticks = (long)(j1 - j0);
    long want = (long)(ktime_to_ns(ktime_sub(stop, start)) / (NSEC_PER_SEC / HZ));
    long slack = exact_run ? 2 : 2 + want / 4;
    KEXPECT(ticks >= want - slack && ticks <= want + slack, "%ld jiffies in %lld ns, want %ld",
            ticks, ktime_to_ns(ktime_sub(stop, start)), want);
}

namespace {

char seen_order[8];
int seen_len;

void note_suspend(struct clock_event_device *dev) { seen_order[seen_len++] = dev->name[0]; }
void note_resume(struct clock_event_device *dev) { seen_order[seen_len++] = (char)(dev->name[0] - 'a' + 'A'); }

} // namespace

// Suspend stops the tick, the broadcast and the devices; resume wakes the
// devices and the tick runs again.
KTEST(clockevents, suspend_and_resume_stop_and_restart_the_tick)
{
    fake_cevt a, b;
    TICK_SANDBOX(sb);
    int cpu = smp_processor_id();
    fake_init(&a, "a", ALL_FEATURES | CLOCK_EVT_FEAT_PERCPU, 100, cpumask_of(cpu));
    fake_init(&b, "bc", ALL_FEATURES, 50, cpu_possible_mask);
    a.dev.suspend = b.dev.suspend = note_suspend;
    a.dev.resume = b.dev.resume = note_resume;
    clockevents_register_device(&a.dev);
    clockevents_register_device(&b.dev);
    KASSERT(this_td()->evtdev == &a.dev && tick_is_broadcast_device(&b.dev));
    seen_len = 0;

    clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
    clockevents_suspend();
    KEXPECT_EQ(a.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KEXPECT_EQ(b.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

    a.mode_calls = 0;
    clockevents_resume();
    clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
    seen_order[seen_len] = '\0';
    // The list holds the newest first: suspend walks it backwards (a, then
    // the broadcast device), resume forwards.
    KEXPECT(!strcmp(seen_order, "abBA"), "order %s", seen_order);
    KEXPECT_EQ(a.mode_calls, 2, "resume, then periodic");
    KEXPECT_EQ(a.dev.mode, CLOCK_EVT_MODE_PERIODIC);
    KEXPECT(a.dev.event_handler == tick_handle_periodic);
}
