// Time from the hypervisor: the "xen" clock source over each vCPU's time
// record, the "xen" clock-event devices on the timer VIRQ (the timer_op
// and the vCPU single-shot interfaces), the time the hypervisor kept each
// vCPU from running (accounted as steal on every tick), the wall clock,
// and the start-up and resume hooks of PV and HVM guests.
#include "xen-ops.h"
#include <tovra/bug.h>
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/kernel_stat.h>
#include <tovra/math64.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/timekeeper_internal.h>
#include <tovra/timekeeping.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/cpufeature.h>
#include <x86/paravirt_types.h>
#include <x86/pvclock.h>
#include <x86/x86_init.h>

extern "C" {
int xen_timerop_set_next_event(unsigned long delta, struct clock_event_device *evt);
void xen_timerop_set_mode(enum clock_event_mode mode, struct clock_event_device *evt);
int xen_vcpuop_set_next_event(unsigned long delta, struct clock_event_device *evt);
void xen_vcpuop_set_mode(enum clock_event_mode mode, struct clock_event_device *evt);
irqreturn_t xen_timer_interrupt(int irq, void *dev_id);

DEFINE_PER_CPU(struct vcpu_runstate_info, xen_runstate);
DEFINE_PER_CPU(struct vcpu_runstate_info, xen_runstate_snapshot);
DEFINE_PER_CPU(s64, xen_residual_stolen);
}

namespace {

constexpr u64 TIMER_SLOP = 100000;   // ns: the shortest event
constexpr u32 NS_PER_TICK = NSEC_PER_SEC / HZ;
// The initial domain hands its time to the hypervisor this often.
constexpr long SYNC_INTERVAL_SEC = 11 * 60;
constexpr unsigned long TIMER_FLAGS = IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING | IRQ_REQ_TIMER_BIT |
                                      IRQ_REQ_FORCE_RESUME | IRQ_REQ_NO_THREAD |
                                      IRQ_REQ_NO_SUSPEND;
static_assert(TIMER_FLAGS == 0x1ce00);

} // namespace

extern "C" {
static cycle_t xen_clocksource_get_cycles(struct clocksource *)
{
    return xen_clocksource_read();
}

struct clocksource xen_clocksource = {
    .read = xen_clocksource_get_cycles,
    .cycle_last = 0,
    .mask = CLOCKSOURCE_MASK(64),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .name = "xen",
    .list = {},
    .rating = 400,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
    .suspend = nullptr,
    .resume = nullptr,
    .wd_list = {},
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
};
} // extern "C"

namespace {

u64 get_abs_timeout(unsigned long delta)
{
    return xen_clocksource_read() + delta;
}

constexpr struct clock_event_device make_template(int (*next)(unsigned long, struct clock_event_device *),
                                        void (*mode)(enum clock_event_mode,
                                                     struct clock_event_device *))
{
    struct clock_event_device d = {};
    d.name = "xen";
    d.features = CLOCK_EVT_FEAT_ONESHOT;
    d.max_delta_ns = 0xffffffff;
    d.min_delta_ns = TIMER_SLOP;
    d.mult = 1;
    d.shift = 0;
    d.rating = 500;
    d.set_mode = mode;
    d.set_next_event = next;
    d.irq = -1;
    return d;
}

} // namespace

extern "C" {
constinit struct clock_event_device xen_timerop_clockevent =
    make_template(xen_timerop_set_next_event, xen_timerop_set_mode);
constinit struct clock_event_device xen_vcpuop_clockevent =
    make_template(xen_vcpuop_set_next_event, xen_vcpuop_set_mode);
const struct clock_event_device *xen_clockevent = &xen_timerop_clockevent;
} // extern "C"

namespace {

struct xen_clock_event_device {
    struct clock_event_device evt;
    char *name;
};

} // namespace

extern "C" {
DEFINE_PER_CPU(struct xen_clock_event_device, xen_clock_events);
} // extern "C"

namespace {

PV_ABI unsigned long long xen_sched_clock(void)
{
    return xen_clocksource_read();
}

} // namespace

extern "C" {
static unsigned long xen_tsc_khz(void)
{
    return pvclock_tsc_khz(&HYPERVISOR_shared_info->vcpu_info[0].time);
}

// A secondary CPU of an HVM guest: its timer IRQ was bound by the CPU
// notifier before it came up.
static void xen_hvm_setup_cpu_clockevents(void)
{
    xen_setup_runstate_info((int)smp_processor_id());
    xen_setup_cpu_clockevents();
}
} // extern "C"

namespace {

// The hypervisor updates the 64-bit entry time with two stores: read the
// high word on both sides of the low one until it stands still.
u64 get64(const u64 *p)
{
    auto *w = (const volatile u32 *)p;
    u32 hi, lo;
    do {
        hi = w[1];
        barrier();
        lo = w[0];
        barrier();
    } while (w[1] != hi);
    return ((u64)hi << 32) | lo;
}

// A copy of this CPU's run state that the hypervisor did not change half
// way: retried until the entry time before and after the copy agree.
void get_runstate_snapshot(struct vcpu_runstate_info *res)
{
    BUG_ON(preemptible());
    const struct vcpu_runstate_info *state = this_cpu_ptr(&xen_runstate);
    u64 entry;
    do {
        entry = get64(&state->state_entry_time);
        barrier();
        memcpy(res, state, sizeof(*res));
        barrier();
    } while (get64(&state->state_entry_time) != entry);
}

// Time spent runnable or offline since the last tick, in whole ticks of
// steal; what does not fill a tick waits for the next one.
void do_stolen_accounting(void)
{
    struct vcpu_runstate_info state;
    get_runstate_snapshot(&state);
    WARN_ON(state.state != RUNSTATE_running);
    struct vcpu_runstate_info *snap = this_cpu_ptr(&xen_runstate_snapshot);
    s64 runnable = (s64)(state.time[RUNSTATE_runnable] - snap->time[RUNSTATE_runnable]);
    s64 offline = (s64)(state.time[RUNSTATE_offline] - snap->time[RUNSTATE_offline]);
    *snap = state;
    s64 stolen = runnable + offline + __this_cpu_read(xen_residual_stolen);
    if (stolen < 0)
        stolen = 0;
    u64 rest;
    u32 ticks = iter_div_u64_rem((u64)stolen, NS_PER_TICK, &rest);
    __this_cpu_write(xen_residual_stolen, (s64)rest);
    account_steal_ticks(ticks);
}

// The platform table keeps seconds.
unsigned long xen_get_wallclock_seconds(void)
{
    struct timespec ts;
    xen_get_wallclock(&ts);
    return (unsigned long)ts.tv_sec;
}

int xen_set_wallclock_seconds(unsigned long)
{
    return xen_set_wallclock(nullptr);
}

struct notifier_block xen_pvclock_gtod_notifier = {
    .notifier_call = xen_pvclock_gtod_notify,
    .next = nullptr,
    .priority = 0,
};

// Serialised by the time-keeping core, which runs its chain under its lock.
struct timespec next_sync;

const struct pv_time_ops xen_time_ops = {
    .sched_clock = xen_sched_clock,
    .steal_clock = nullptr,
    .get_tsc_khz = nullptr,
};

void init_timer_irqs(void)
{
    unsigned cpu;
    for_each_possible_cpu(cpu)
        per_cpu(xen_clock_events, cpu).evt.irq = -1;
}

void install_wallclock_and_tsc(bool set_wallclock)
{
    x86_platform.calibrate_tsc = xen_tsc_khz;
    x86_platform.get_wallclock = xen_get_wallclock_seconds;
    if (set_wallclock)
        x86_platform.set_wallclock = xen_set_wallclock_seconds;
}

} // namespace

extern "C" {

u64 xen_clocksource_read(void)
{
    preempt_disable_notrace();
    struct vcpu_info *src = __this_cpu_read(xen_vcpu);
    u64 ret = src ? pvclock_clocksource_read(&src->time) : 0;
    preempt_enable_notrace();
    return ret;
}

void xen_timerop_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        WARN_ON(1);
        break;
    case CLOCK_EVT_MODE_RESUME:
    case CLOCK_EVT_MODE_ONESHOT:
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN:
        HYPERVISOR_set_timer_op(0);
        break;
    }
}

int xen_timerop_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
    WARN_ON(evt->mode != CLOCK_EVT_MODE_ONESHOT);
    if (HYPERVISOR_set_timer_op(get_abs_timeout(delta)) < 0)
        BUG();
    return 0;
}

void xen_vcpuop_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
    int cpu = (int)smp_processor_id();
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        WARN_ON(1);
        break;
    case CLOCK_EVT_MODE_ONESHOT:
        if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, cpu, nullptr))
            BUG();
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN:
        if (HYPERVISOR_vcpu_op(VCPUOP_stop_singleshot_timer, cpu, nullptr) ||
            HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, cpu, nullptr))
            BUG();
        break;
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
}

int xen_vcpuop_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
    int cpu = (int)smp_processor_id();
    WARN_ON(evt->mode != CLOCK_EVT_MODE_ONESHOT);
    struct vcpu_set_singleshot_timer single = {};
    single.timeout_abs_ns = get_abs_timeout(delta);
    single.flags = VCPU_SSHOTTMR_future;
    int ret = HYPERVISOR_vcpu_op(VCPUOP_set_singleshot_timer, cpu, &single);
    BUG_ON(ret != 0 && ret != -ETIME);
    return ret;
}

irqreturn_t xen_timer_interrupt(int, void *)
{
    struct clock_event_device *evt = this_cpu_ptr(&xen_clock_events.evt);
    irqreturn_t ret = IRQ_NONE;
    if (evt->event_handler) {
        evt->event_handler(evt);
        ret = IRQ_HANDLED;
    }
    do_stolen_accounting();
    return ret;
}

bool xen_vcpu_stolen(int cpu)
{
    return READ_ONCE(per_cpu(xen_runstate, cpu).state) == RUNSTATE_runnable;
}

// May name another CPU's record (a restore registers every vCPU's).
void xen_setup_runstate_info(int cpu)
{
    struct vcpu_register_runstate_memory_area area = {};
    area.addr.p = (u64)(unsigned long)&per_cpu(xen_runstate, cpu);
    if (HYPERVISOR_vcpu_op(VCPUOP_register_runstate_memory_area, cpu, &area))
        BUG();
}

void xen_read_wallclock(struct timespec *ts)
{
    static_assert(__builtin_offsetof(struct shared_info, wc_sec) ==
                  __builtin_offsetof(struct shared_info, wc_version) + 4);
    static_assert(__builtin_offsetof(struct shared_info, wc_nsec) ==
                  __builtin_offsetof(struct shared_info, wc_version) + 8);
    auto *wall = (struct pvclock_wall_clock *)&HYPERVISOR_shared_info->wc_version;
    preempt_disable();
    struct vcpu_info *v = __this_cpu_read(xen_vcpu);
    if (v) {
        pvclock_read_wallclock(wall, &v->time, ts);
    } else {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
    }
    preempt_enable();
}

void xen_get_wallclock(struct timespec *ts)
{
    xen_read_wallclock(ts);
}

// The hypervisor keeps the wall clock; a guest cannot set it this way.
int xen_set_wallclock(const struct timespec *)
{
    return -1;
}

// The initial domain's time, handed to the hypervisor when it was set and
// otherwise at most once per SYNC_INTERVAL_SEC.
int xen_pvclock_gtod_notify(struct notifier_block *, unsigned long was_set, void *priv)
{
    auto *tk = (const struct timekeeper *)priv;
    struct timespec now;
    now.tv_sec = (time_t)tk->xtime_sec;
    now.tv_nsec = (long)(tk->xtime_nsec >> tk->shift);
    bool before_sync = now.tv_sec < next_sync.tv_sec ||
                       (now.tv_sec == next_sync.tv_sec && now.tv_nsec < next_sync.tv_nsec);
    if (!was_set && before_sync)
        return NOTIFY_OK;
    struct xen_platform_op op = {};
    op.cmd = XENPF_settime;
    op.interface_version = XENPF_INTERFACE_VERSION;
    op.u.settime.secs = (u32)now.tv_sec;
    op.u.settime.nsecs = (u32)now.tv_nsec;
    op.u.settime.system_time = xen_clocksource_read();
    (void)HYPERVISOR_platform_op(&op);
    next_sync = now;
    next_sync.tv_sec += SYNC_INTERVAL_SEC;
    return NOTIFY_OK;
}

void xen_setup_timer(int cpu)
{
    struct xen_clock_event_device *xevt = &per_cpu(xen_clock_events, cpu);
    struct clock_event_device *evt = &xevt->evt;
    if (WARN(evt->irq >= 0,
             "IRQ%d for CPU%d is already allocated\n", evt->irq, cpu))
        xen_teardown_timer(cpu);
    printk(KERN_INFO "installing Xen timer for CPU %d\n", cpu);
    xevt->name = kasprintf(GFP_KERNEL, "timer%d", cpu);
    const char *name = xevt->name ? xevt->name : "<timer kasprintf failed>";
    int irq = bind_virq_to_irqhandler(VIRQ_TIMER, (unsigned)cpu, xen_timer_interrupt, TIMER_FLAGS,
                                      name, nullptr);
    if (irq >= 0) {
        (void)xen_set_irq_priority((unsigned)irq, EVTCHN_FIFO_PRIORITY_MAX);
    } else {
        // No IRQ holds the name: a later set-up or teardown must find
        // neither an error for an IRQ nor a name to free again.
        kfree(xevt->name);
        xevt->name = nullptr;
        irq = -1;
    }
    memcpy(evt, xen_clockevent, sizeof(*evt));
    evt->cpumask = cpumask_of((unsigned)cpu);
    evt->irq = irq;
}

struct clock_event_device *xen_clock_event_of(int cpu)
{
    return &per_cpu(xen_clock_events, cpu).evt;
}

void xen_teardown_timer(int cpu)
{
    struct xen_clock_event_device *xevt = &per_cpu(xen_clock_events, cpu);
    struct clock_event_device *evt = &xevt->evt;
    if (evt->irq >= 0) {
        unbind_from_irqhandler((unsigned)evt->irq, nullptr);
        evt->irq = -1;
    }
    kfree(xevt->name);
    xevt->name = nullptr;
}

void xen_setup_cpu_clockevents(void)
{
    BUG_ON(preemptible());
    clockevents_register_device(this_cpu_ptr(&xen_clock_events.evt));
}

// A restored domain starts with the periodic timer of every vCPU running.
void xen_timer_resume(void)
{
    pvclock_resume();
    if (xen_clockevent != &xen_vcpuop_clockevent)
        return;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, (int)cpu, nullptr))
            BUG();
    }
}

// The boot CPU's time, on that CPU.
void __init xen_time_init(void)
{
    int cpu = (int)smp_processor_id();
    clocksource_register_hz(&xen_clocksource, NSEC_PER_SEC);
    if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, cpu, nullptr) == 0) {
        printk(KERN_DEBUG "Xen: using vcpuop timer interface\n");
        xen_clockevent = &xen_vcpuop_clockevent;
    }
    struct timespec tp;
    xen_read_wallclock(&tp);
    do_settimeofday(&tp);
    setup_force_cpu_cap(X86_FEATURE_TSC);
    xen_setup_runstate_info(cpu);
    xen_setup_timer(cpu);
    xen_setup_cpu_clockevents();
    if (xen_initial_domain())
        pvclock_gtod_register_notifier(&xen_pvclock_gtod_notifier);
}

// Each CPU's device is set up by its bring-up (the PV SMP code), so the
// per-CPU clock-event hooks do nothing. The initial domain keeps writing
// the native RTC.
void __init xen_init_time_ops(void)
{
    init_timer_irqs();
    pv_time_ops = xen_time_ops;
    x86_init.timers.timer_init = xen_time_init;
    x86_init.timers.setup_percpu_clockev = x86_init_noop;
    x86_cpuinit.setup_percpu_clockev = x86_init_noop;
    install_wallclock_and_tsc(!xen_initial_domain());
}

// Without the vector callback, or without a pvclock the hypervisor keeps
// safe for HVM guests, native time stays.
void __init xen_hvm_init_time_ops(void)
{
    init_timer_irqs();
    if (!xen_have_vector_callback)
        return;
    if (!xen_feature(XENFEAT_hvm_safe_pvclock)) {
        printk(KERN_INFO "Xen doesn't support pvclock on HVM,disable pv timer\n");
        return;
    }
    pv_time_ops = xen_time_ops;
    x86_init.timers.setup_percpu_clockev = xen_time_init;
    x86_cpuinit.setup_percpu_clockev = xen_hvm_setup_cpu_clockevents;
    install_wallclock_and_tsc(true);
}

} // extern "C"
