// The paravirtual guest's time against the recording hypervisor: stolen
// time as steal ticks, the two timer interfaces, the initial domain's
// pushes of its time, and the start-up hooks.
#include <gtest/gtest.h>
#include <vector>
#include "evtchn_mock.h"
#include "hypercall_mock.h"
#include "host_doubles.h"
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>
#include <tovra/timekeeper_internal.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/features.h>
#include <tovra/xen/xen.h>
#include <x86/cpufeature.h>
#include <x86/irqflags.h>
#include <x86/paravirt_types.h>
#include <x86/pvclock.h>
#include <x86/x86_init.h>
#include <x86/xen/suspend.h>
#include "xen-ops.h"

extern "C" {
irqreturn_t xen_timer_interrupt(int irq, void *dev_id);
void xen_init_time_ops(void);

// What the time code reaches outside the files under test. The clock
// reads the record's system time as it stands.
u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src) { return src->system_time; }
int host_pvclock_resumes;
void pvclock_resume(void) { host_pvclock_resumes++; }
unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *) { return 0; }
void pvclock_read_wallclock(struct pvclock_wall_clock *, struct pvclock_vcpu_time_info *,
                            struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}
unsigned long host_steal_ticks;
void account_steal_ticks(unsigned long ticks) { host_steal_ticks += ticks; }
int xen_set_irq_priority(unsigned int, unsigned int) { return 0; }
void clockevents_register_device(struct clock_event_device *) {}
int __clocksource_register_scale(struct clocksource *, u32, u32) { return 0; }
int pvclock_gtod_register_notifier(struct notifier_block *) { return 0; }
struct pv_time_ops pv_time_ops;
struct x86_init_ops x86_init;
struct x86_cpuinit_ops x86_cpuinit;
struct x86_platform_ops x86_platform;
void x86_init_noop(void) {}
u32 cpu_caps_set[NCAPINTS + NBUGINTS];
u8 xen_features[XENFEAT_NR_FLAGS];
}

namespace {

constexpr u64 NS_PER_TICK = 4000000;    // 250 Hz

// CPU 0 with a time record and a run state the test plays the hypervisor
// for; interrupts off, as in the timer interrupt.
struct xen_cpu0 {
    xen_cpu0()
    {
        saved_vcpu = per_cpu(xen_vcpu, 0);
        per_cpu(xen_vcpu, 0) = &vcpu;
        per_cpu(xen_runstate, 0) = {};
        per_cpu(xen_runstate_snapshot, 0) = {};
        per_cpu(xen_residual_stolen, 0) = 0;
        host_steal_ticks = 0;
        local_irq_disable();
        xen_teardown_timer(0);
        host_warn_count = 0;
    }
    ~xen_cpu0()
    {
        local_irq_enable();
        per_cpu(xen_vcpu, 0) = saved_vcpu;
    }
    // The hypervisor kept the vCPU from running for these nanoseconds.
    void steal(u64 runnable, u64 offline)
    {
        auto &rs = per_cpu(xen_runstate, 0);
        rs.time[RUNSTATE_runnable] += runnable;
        rs.time[RUNSTATE_offline] += offline;
        rs.state_entry_time += runnable + offline + 1;
    }
    struct vcpu_info vcpu {};
    struct vcpu_info *saved_vcpu;
    xen_mock_scope mock;
};

} // namespace

// Stolen time becomes whole ticks of steal; what does not fill a tick is
// carried to the next one, and the run state at each tick is the base of
// the next difference.
TEST(XenTime, StolenTimeIsAccountedInWholeTicks)
{
    struct step {
        u64 runnable, offline;
        unsigned long ticks;        // accounted at this tick
        s64 residual;               // carried after it
    };
    struct {
        const char *what;
        std::vector<step> steps;
    } cases[] = {
        {"a tick less one nanosecond carries over, one more accounts it",
         {{NS_PER_TICK - 1, 0, 0, (s64)NS_PER_TICK - 1}, {1, 0, 1, 0}}},
        {"runnable and offline add up",
         {{NS_PER_TICK / 2, NS_PER_TICK / 2 + 3, 1, 3}, {0, 0, 0, 3}}},
        {"several ticks at once",
         {{3 * NS_PER_TICK + 5, 2 * NS_PER_TICK, 5, 5}, {NS_PER_TICK - 5, 0, 1, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        xen_cpu0 cpu;
        unsigned long total = 0;
        for (const auto &s : c.steps) {
            cpu.steal(s.runnable, s.offline);
            xen_timer_interrupt(0, nullptr);
            total += s.ticks;
            EXPECT_EQ(host_steal_ticks, total);
            EXPECT_EQ(per_cpu(xen_residual_stolen, 0), s.residual);
        }
        EXPECT_EQ(host_warn_count, 0);
    }
}

// A vCPU the hypervisor reports not running while it takes its own tick
// is a fault of the other side: warned, and counted as zero rather than
// as negative steal.
TEST(XenTime, RunStateNotRunningWarnsAndNegativeStealCountsZero)
{
    xen_cpu0 cpu;
    per_cpu(xen_runstate, 0).state = RUNSTATE_blocked;
    per_cpu(xen_residual_stolen, 0) = -(s64)(2 * NS_PER_TICK);
    cpu.steal(NS_PER_TICK, 0);
    xen_timer_interrupt(0, nullptr);
    EXPECT_EQ(host_warn_count, 1);
    EXPECT_EQ(host_steal_ticks, 0u);
    EXPECT_EQ(per_cpu(xen_residual_stolen, 0), 0);
}

// The next event on either interface is absolute on the vCPU's clock; the
// vCPU interface asks for a time in the future and passes -ETIME back for
// one already past, and periodic mode, which neither offers, only warns.
// Runs before any case that lets the start choose the vCPU interface.
TEST(XenTime, TimerInterfaces)
{
    xen_cpu0 cpu;
    cpu.vcpu.time.system_time = 5000000000ULL;
    std::vector<u64> asked;
    cpu.mock.m.answer = [&](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_set_singleshot_timer) {
            auto *t = (const struct vcpu_set_singleshot_timer *)c.a[2];
            EXPECT_EQ(t->flags, (u32)VCPU_SSHOTTMR_future);
            asked.push_back(t->timeout_abs_ns);
            return t->timeout_abs_ns < 5000000000ULL + 1500 ? -ETIME : 0;
        }
        return 0;
    };
    xen_setup_timer(0);
    struct clock_event_device timer_dev = *xen_clock_event_of(0);
    EXPECT_STREQ(timer_dev.name, "xen");
    timer_dev.mode = CLOCK_EVT_MODE_ONESHOT;
    EXPECT_EQ(timer_dev.set_next_event(250000, &timer_dev), 0);
    auto timer_ops = cpu.mock.m.of(__HYPERVISOR_set_timer_op);
    ASSERT_EQ(timer_ops.size(), 1u) << "the timer-op interface was not the one in use";
    EXPECT_EQ(((u64)timer_ops[0].a[1] << 32 | timer_ops[0].a[0]), 5000250000ULL);

    // A second set-up of the same CPU warns once and binds again.
    int binds = xen_evtchn.binds;
    int irq = xen_clock_event_of(0)->irq;
    xen_setup_timer(0);
    EXPECT_EQ(host_warn_count, 1);
    EXPECT_EQ(xen_evtchn.binds, binds + 1);
    EXPECT_NE(xen_clock_event_of(0)->irq, irq);
    xen_teardown_timer(0);
    EXPECT_EQ(xen_clock_event_of(0)->irq, -1);

    // The vCPU interface, as the start chooses it when the periodic timer
    // can be stopped.
    host_warn_count = 0;
    xen_time_init();
    struct clock_event_device vcpu_dev = *xen_clock_event_of(0);
    xen_teardown_timer(0);
    vcpu_dev.mode = CLOCK_EVT_MODE_ONESHOT;
    EXPECT_EQ(vcpu_dev.set_next_event(1000, &vcpu_dev), -ETIME);
    EXPECT_EQ(vcpu_dev.set_next_event(2000, &vcpu_dev), 0);
    EXPECT_EQ(asked, (std::vector<u64>{5000001000ULL, 5000002000ULL}));
    EXPECT_EQ(host_warn_count, 0);

    for (auto *d : {&timer_dev, &vcpu_dev}) {
        host_warn_count = 0;
        size_t calls = cpu.mock.m.calls.size();
        d->set_mode(CLOCK_EVT_MODE_PERIODIC, d);
        EXPECT_EQ(host_warn_count, 1);
        EXPECT_EQ(cpu.mock.m.calls.size(), calls);
    }
}

// A refused timer bind leaves the CPU with no IRQ (not the error as one)
// and without its name: set-up again and teardown neither leak the name
// nor free it twice, and a bind that works afterwards installs as usual.
TEST(XenTime, RefusedTimerBindKeepsNoIrqAndNoName)
{
    xen_cpu0 cpu;
    xen_evtchn_scope events;
    const int live = host_live_allocs;
    xen_evtchn.answer = [](const xen_evtchn_binding &b) {
        return !b.ipi && b.what == VIRQ_TIMER ? -ENOMEM : 0;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        xen_setup_timer(0);
        EXPECT_EQ(xen_clock_event_of(0)->irq, -1);
        EXPECT_EQ(host_live_allocs, live) << "the name outlived the refused bind";
    }
    xen_teardown_timer(0);
    EXPECT_EQ(host_live_allocs, live);
    EXPECT_EQ(xen_evtchn.bad_unbinds, 0);

    xen_evtchn.answer = nullptr;
    xen_setup_timer(0);
    EXPECT_GE(xen_clock_event_of(0)->irq, 0);
    ASSERT_EQ(xen_evtchn.of_cpu(0).size(), 1u);
    EXPECT_EQ(xen_evtchn.of_cpu(0)[0].name, "timer0");
    xen_teardown_timer(0);
    EXPECT_EQ(host_live_allocs, live);
    EXPECT_TRUE(xen_evtchn.bound.empty());
    EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
    EXPECT_EQ(host_warn_count, 0);
}

// The initial domain hands its time to the hypervisor when it was set and
// otherwise once 660 s have passed since the last push.
TEST(XenTime, InitialDomainPushesTimeAtMostEvery660Seconds)
{
    xen_cpu0 cpu;
    cpu.vcpu.time.system_time = 777;
    struct timekeeper tk = {};
    tk.shift = 8;
    auto notify_at = [&](u64 sec, u64 nsec, unsigned long was_set) {
        tk.xtime_sec = sec;
        tk.xtime_nsec = nsec << tk.shift;
        xen_pvclock_gtod_notify(nullptr, was_set, &tk);
    };
    std::vector<struct xen_platform_op> pushed;
    cpu.mock.m.answer = [&](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_platform_op)
            pushed.push_back(*(const struct xen_platform_op *)c.a[0]);
        return 0;
    };
    struct {
        u64 sec, nsec;
        unsigned long was_set;
        bool push;
    } steps[] = {
        {1000, 5, 1, true},         // set: always
        {1001, 0, 0, false},
        {1659, 999999999, 0, false},
        {1660, 5, 0, true},         // the sync time reached
        {1700, 0, 0, false},
        {1701, 0, 1, true},         // set again before the sync time
        {2360, 0, 0, false},
        {2361, 0, 0, true},
    };
    size_t want = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.sec);
        notify_at(s.sec, s.nsec, s.was_set);
        want += s.push;
        ASSERT_EQ(pushed.size(), want);
        if (s.push) {
            const auto &op = pushed.back();
            EXPECT_EQ(op.cmd, (u32)XENPF_settime);
            EXPECT_EQ(op.interface_version, (u32)XENPF_INTERFACE_VERSION);
            EXPECT_EQ(op.u.settime.secs, (u32)s.sec);
            EXPECT_EQ(op.u.settime.nsecs, (u32)s.nsec);
            EXPECT_EQ(op.u.settime.system_time, 777u);
        }
    }
}

// The PV start's time hooks: the start-up timer set-up, no per-CPU
// clock-event hooks (each CPU's bring-up sets its device up), and the
// wall-clock write only outside the initial domain.
TEST(XenTime, PvStartInstallsTheTimeHooks)
{
    struct start_info si = {};
    struct start_info *saved = xen_start_info;
    xen_start_info = &si;
    enum xen_domain_type saved_type = xen_domain_type;
    xen_domain_type = XEN_PV_DOMAIN;
    int (*native_set)(unsigned long) = [](unsigned long) { return 7; };
    for (u32 flags : {0u, (u32)SIF_INITDOMAIN}) {
        SCOPED_TRACE(flags);
        si.flags = flags;
        x86_platform = {};
        x86_platform.set_wallclock = native_set;
        x86_init = {};
        pv_time_ops = {};
        xen_init_time_ops();
        EXPECT_EQ(x86_init.timers.timer_init, xen_time_init);
        EXPECT_EQ(x86_init.timers.setup_percpu_clockev, x86_init_noop);
        EXPECT_EQ(x86_cpuinit.setup_percpu_clockev, x86_init_noop);
        EXPECT_NE(x86_platform.get_wallclock, nullptr);
        EXPECT_NE(x86_platform.calibrate_tsc, nullptr);
        EXPECT_NE(pv_time_ops.sched_clock, nullptr);
        EXPECT_EQ(pv_time_ops.steal_clock, nullptr);
        if (flags & SIF_INITDOMAIN) {
            EXPECT_EQ(x86_platform.set_wallclock, native_set);
        } else {
            ASSERT_NE(x86_platform.set_wallclock, native_set);
            EXPECT_EQ(x86_platform.set_wallclock(12345), -1);
        }
    }
    x86_platform = {};
    x86_init = {};
    pv_time_ops = {};
    xen_domain_type = saved_type;
    xen_start_info = saved;
}

// A restored domain starts with every vCPU's periodic timer running: with
// the vCPU interface in use each online CPU's is stopped again.
TEST(XenTime, ResumeStopsThePeriodicTimers)
{
    xen_cpu0 cpu;
    xen_time_init();    // the mock accepts the stop: the vCPU interface
    xen_teardown_timer(0);
    cpu.mock.m.calls.clear();
    int resumes = host_pvclock_resumes;
    xen_timer_resume();
    EXPECT_EQ(host_pvclock_resumes, resumes + 1);
    std::vector<unsigned long> stopped;
    for (const auto &c : cpu.mock.m.of(__HYPERVISOR_vcpu_op))
        if (c.a[0] == VCPUOP_stop_periodic_timer)
            stopped.push_back(c.a[1]);
    std::vector<unsigned long> online;
    unsigned i;
    for_each_online_cpu(i)
        online.push_back(i);
    EXPECT_EQ(stopped, online);
}
