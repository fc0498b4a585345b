// Xen time in an HVM guest under the simulator ("hvsim=xen"): the run-state
// area the hypervisor writes, the steal the timer interrupt takes from it
// and the yield to a stolen IPI target, and the wall clock from the
// shared-info page.
#include "xen-ops.h"
#include <tovra/clockchips.h>
#include <tovra/completion.h>
#include <tovra/jiffies.h>
#include <tovra/kernel_stat.h>
#include <tovra/ktest.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/time.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/irqflags.h>
#include <x86/smp.h>
#include "../kernel/hvsim_xen_ktest.h"

namespace sim = hvsim::xen;

namespace {

constexpr u64 NS_PER_TICK = 4000000;    // 250 Hz

struct tick_waiter {
    struct completion done;
};
tick_waiter ticks;

void count_tick(struct clock_event_device *)
{
    complete(&ticks.done);
}

// The host stole these nanoseconds; then one timer interrupt on this CPU
// through the timer VIRQ.
bool steal_then_tick(struct clock_event_device *evt, u64 runnable, u64 offline)
{
    unsigned long flags;
    local_irq_save(flags);
    sim::steal_time(0, runnable, offline);
    int rc = evt->set_next_event(200000, evt);
    local_irq_restore(flags);
    return rc == 0 && wait_for_completion_timeout(&ticks.done, 30 * HZ) != 0;
}

u64 steal_ticks_of_cpu0()
{
    return READ_ONCE(per_cpu(kernel_cpustat, 0).cpustat[CPUTIME_STEAL]);
}

} // namespace

// The run-state area goes to the hypervisor by the guest's own address
// (the simulator's first record shows in it), and each tick charges the
// runnable and offline time since the last one as whole ticks of steal:
// a tick less one nanosecond waits, one more nanosecond fills it.
KTEST(hvsim_xen_time, steal_from_the_run_state_area)
{
    KASSERT(xen_hvm_domain());
    // Pinned to CPU 0 by the harness.
    struct vcpu_runstate_info *rs = &per_cpu(xen_runstate, 0);
    rs->state_entry_time = 0;
    xen_setup_runstate_info(0);
    KEXPECT(READ_ONCE(rs->state_entry_time) != 0);
    KEXPECT_EQ(READ_ONCE(rs->state), RUNSTATE_running);
    KEXPECT(!xen_vcpu_stolen(0));

    init_completion(&ticks.done);
    xen_setup_timer(0);
    struct clock_event_device *evt = xen_clock_event_of(0);
    KASSERT(evt->irq >= 0);
    evt->event_handler = count_tick;
    evt->mode = CLOCK_EVT_MODE_ONESHOT;
    // A first tick takes the fresh record as the base.
    KEXPECT(steal_then_tick(evt, 0, 0));
    unsigned long flags;
    local_irq_save(flags);
    per_cpu(xen_residual_stolen, 0) = 0;
    local_irq_restore(flags);

    struct {
        u64 runnable, offline;
        u64 ticks;
        s64 residual;
    } steps[] = {
        {NS_PER_TICK - 1, 0, 0, (s64)NS_PER_TICK - 1},
        {1, 0, 1, 0},
        {NS_PER_TICK, 2 * NS_PER_TICK + 7, 3, 7},
    };
    for (const auto &s : steps) {
        u64 before = steal_ticks_of_cpu0();
        KASSERT(steal_then_tick(evt, s.runnable, s.offline), "runnable=%llu", s.runnable);
        KEXPECT_EQ(steal_ticks_of_cpu0() - before, s.ticks, "runnable=%llu offline=%llu",
                   s.runnable, s.offline);
        KEXPECT_EQ(per_cpu(xen_residual_stolen, 0), s.residual);
    }
    evt->event_handler = nullptr;
    xen_teardown_timer(0);
}

namespace {
int yields;
long count_yield(const sim::hcall_regs &r)
{
    if (r.a1 == SCHEDOP_yield)
        __atomic_fetch_add(&yields, 1, __ATOMIC_RELAXED);
    return sim::PASS;
}
} // namespace

// A call-function IPI to a vCPU the host keeps runnable without a
// processor yields this vCPU once, so that the target gets one sooner.
KTEST(hvsim_xen_time, call_function_ipi_yields_to_a_stolen_target)
{
    KASSERT(num_online_cpus() >= 2);
    xen_setup_runstate_info(1);
    struct vcpu_runstate_info *rs = &per_cpu(xen_runstate, 1);
    KEXPECT_EQ(READ_ONCE(rs->state), RUNSTATE_running);
    sim::hcall_hook old = sim::set_hypercall_hook(__HYPERVISOR_sched_op, count_yield);
    struct {
        int state;
        int yields;
    } cases[] = {{RUNSTATE_running, 0}, {RUNSTATE_runnable, 1}, {RUNSTATE_blocked, 0}};
    for (const auto &c : cases) {
        WRITE_ONCE(rs->state, c.state);
        KEXPECT_EQ(xen_vcpu_stolen(1), c.state == RUNSTATE_runnable);
        __atomic_store_n(&yields, 0, __ATOMIC_RELAXED);
        arch_send_call_function_ipi_mask(cpumask_of(1));
        KEXPECT_EQ(__atomic_load_n(&yields, __ATOMIC_RELAXED), c.yields, "state %d", c.state);
    }
    WRITE_ONCE(rs->state, RUNSTATE_running);
    sim::set_hypercall_hook(__HYPERVISOR_sched_op, old);
}

// The wall clock is the shared-info base plus this vCPU's system time; the
// guest cannot set it.
KTEST(hvsim_xen_time, wall_clock_from_the_shared_info_base)
{
    struct shared_info *s = HYPERVISOR_shared_info;
    u32 saved_sec = s->wc_sec, saved_nsec = s->wc_nsec;
    WRITE_ONCE(s->wc_version, s->wc_version + 1);
    barrier();
    s->wc_sec = 1700000000;
    s->wc_nsec = 999999999;
    barrier();
    WRITE_ONCE(s->wc_version, s->wc_version + 1);

    u64 before = xen_clocksource_read();
    struct timespec ts;
    xen_read_wallclock(&ts);
    u64 after = xen_clocksource_read();
    s64 base = 1700000000LL * NSEC_PER_SEC + 999999999;
    s64 got = (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
    KEXPECT(got >= base + (s64)before && got <= base + (s64)after,
            "got %lld, system time %llu..%llu", got, before, after);
    KEXPECT(ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC, "%ld", ts.tv_nsec);
    struct timespec again;
    xen_get_wallclock(&again);
    KEXPECT(again.tv_sec >= ts.tv_sec);
    KEXPECT_EQ(xen_set_wallclock(&ts), -1);

    WRITE_ONCE(s->wc_version, s->wc_version + 1);
    barrier();
    s->wc_sec = saved_sec;
    s->wc_nsec = saved_nsec;
    barrier();
    WRITE_ONCE(s->wc_version, s->wc_version + 1);
}
