// Time from the hypervisor: the "xen" clock source over each vCPU's time
// record, the "xen" clock-event devices on the timer VIRQ (the timer_op
// and the vCPU single-shot interfaces), and the HVM start-up hook.
#include "xen-ops.h"
#include <tovra/bug.h>
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>
#include <x86/paravirt_types.h>
#include <x86/pvclock.h>
#include <x86/x86_init.h>

extern "C" {
u64 xen_clocksource_read(void);
int xen_timerop_set_next_event(unsigned long delta, struct clock_event_device *evt);
void xen_timerop_set_mode(enum clock_event_mode mode, struct clock_event_device *evt);
int xen_vcpuop_set_next_event(unsigned long delta, struct clock_event_device *evt);
void xen_vcpuop_set_mode(enum clock_event_mode mode, struct clock_event_device *evt);
irqreturn_t xen_timer_interrupt(int irq, void *dev_id);
}

namespace {

constexpr u64 TIMER_SLOP = 100000;   // ns: the shortest event
constexpr unsigned long TIMER_FLAGS = IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING | IRQ_REQ_TIMER_BIT |
                                      IRQ_REQ_FORCE_RESUME | IRQ_REQ_NO_THREAD |
                                      IRQ_REQ_NO_SUSPEND;
static_assert(TIMER_FLAGS == 0x1ce00);

cycle_t xen_clocksource_get_cycles(struct clocksource *)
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

constinit struct clock_event_device xen_timerop_clockevent =
    make_template(xen_timerop_set_next_event, xen_timerop_set_mode);
constinit struct clock_event_device xen_vcpuop_clockevent =
    make_template(xen_vcpuop_set_next_event, xen_vcpuop_set_mode);
const struct clock_event_device *xen_clockevent = &xen_timerop_clockevent;

struct xen_clock_event_device {
    struct clock_event_device evt;
    char *name;
};
DEFINE_PER_CPU(struct xen_clock_event_device, xen_clock_events);

PV_ABI unsigned long long xen_sched_clock(void)
{
    return xen_clocksource_read();
}

unsigned long xen_tsc_khz(void)
{
    return pvclock_tsc_khz(&HYPERVISOR_shared_info->vcpu_info[0].time);
}

void xen_hvm_setup_cpu_clockevents(void)
{
    BUG_ON(preemptible());
    clockevents_register_device(this_cpu_ptr(&xen_clock_events.evt));
}

void xen_hvm_time_init(void)
{
    clocksource_register_hz(&xen_clocksource, 1000000000);
    if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, 0, nullptr) == 0) {
        printk(KERN_DEBUG "Xen: using vcpuop timer interface\n");
        xen_clockevent = &xen_vcpuop_clockevent;
    }
    xen_setup_timer(0);
    xen_hvm_setup_cpu_clockevents();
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
    return ret;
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
    if (irq >= 0)
        (void)xen_set_irq_priority((unsigned)irq, EVTCHN_FIFO_PRIORITY_MAX);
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

// Without the vector callback, or without a pvclock the hypervisor keeps
// safe for HVM guests, native time stays.
void __init xen_hvm_init_time_ops(void)
{
    unsigned cpu;
    for_each_possible_cpu(cpu)
        per_cpu(xen_clock_events, cpu).evt.irq = -1;
    if (!xen_have_vector_callback)
        return;
    if (!xen_feature(XENFEAT_hvm_safe_pvclock)) {
        printk(KERN_INFO "Xen doesn't support pvclock on HVM,disable pv timer\n");
        return;
    }
    pv_time_ops.sched_clock = xen_sched_clock;
    x86_init.timers.setup_percpu_clockev = xen_hvm_time_init;
    x86_cpuinit.setup_percpu_clockev = xen_hvm_setup_cpu_clockevents;
    x86_platform.calibrate_tsc = xen_tsc_khz;
}

} // extern "C"
