// Tick broadcast: one global clock-event device that keeps running ticks
// for the CPUs whose own timer stops in deep idle (or is only a dummy), and
// hands each event on through the per-CPU device's broadcast operation.
#include <tovra/tick.h>
#include <tovra/clockchips.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/interrupt.h>
#include <tovra/cpumask.h>
#include <tovra/module.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include "tick-internal.h"

extern "C" {

struct tick_device tick_broadcast_device;
// CPUs whose periodic tick comes from the broadcast device.
struct cpumask tick_broadcast_mask;
// CPUs that asked for the broadcast (on or force).
struct cpumask tick_broadcast_on;
// CPUs in deep idle that rely on the one-shot broadcast.
struct cpumask tick_broadcast_oneshot_mask;
// CPUs the one-shot handler is about to wake.
struct cpumask tick_broadcast_pending_mask;
// CPUs whose event expired as they left idle: the handler runs theirs.
struct cpumask tick_broadcast_force_mask;
struct cpumask tmpmask;
// Set by a force request; "off" requests are ignored from then on.
int tick_broadcast_force;
// Guards all of the above; interrupts off.
DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev);

void __init tick_broadcast_init(void)
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&tick_broadcast_on);
    cpumask_clear(&tmpmask);
    cpumask_clear(&tick_broadcast_oneshot_mask);
    cpumask_clear(&tick_broadcast_pending_mask);
    cpumask_clear(&tick_broadcast_force_mask);
}

struct tick_device *tick_get_broadcast_device(void)
{
    return &tick_broadcast_device;
}

struct cpumask *tick_get_broadcast_mask(void)
{
    return &tick_broadcast_mask;
}

struct cpumask *tick_get_broadcast_oneshot_mask(void)
{
    return &tick_broadcast_oneshot_mask;
}

static void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
    if (bc)
        tick_setup_periodic(bc, 1);
}

static bool tick_check_broadcast_device(struct clock_event_device *curdev,
                                        struct clock_event_device *newdev)
{
    if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP))
        return false;
    if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT &&
        !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
        return false;
    return !curdev || newdev->rating > curdev->rating;
}

void tick_install_broadcast_device(struct clock_event_device *dev)
{
    lockdep_assert_held(&clockevents_lock);
    struct clock_event_device *cur = tick_broadcast_device.evtdev;

    if (!tick_check_broadcast_device(cur, dev))
        return;
    if (!try_module_get(dev->owner))
        return;
    clockevents_exchange_device(cur, dev);
    if (cur)
        cur->event_handler = clockevents_handle_noop;
    tick_broadcast_device.evtdev = dev;
    if (!cpumask_empty(&tick_broadcast_mask))
        tick_broadcast_start_periodic(dev);
    // A one-shot broadcast device may let CPUs whose timer stops in deep
    // idle switch to one-shot mode.
    if (dev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_clock_notify();
}

int tick_is_broadcast_device(struct clock_event_device *dev)
{
    return dev && tick_broadcast_device.evtdev == dev;
}

static void err_broadcast(const struct cpumask *mask)
{
    static bool warned;
    if (!warned) {
        warned = true;
        pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
    }
}

static void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
    static bool warned;
    if (dev->broadcast)
        return;
    if (!warned) {
        warned = true;
        pr_warn("%s depends on broadcast, but no broadcast function available\n", dev->name);
    }
    dev->broadcast = err_broadcast;
}

static void tick_broadcast_clear_oneshot(int cpu)
{
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    raw_spin_guard_irqsave g(&tick_broadcast_lock);

    if (!tick_device_is_functional(dev)) {
        // A placeholder: this CPU's tick comes from the broadcast device.
        dev->event_handler = tick_handle_periodic;
        tick_device_setup_broadcast_func(dev);
        cpumask_set_cpu(cpu, &tick_broadcast_mask);
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            tick_broadcast_start_periodic(bc);
        else if (bc)
            tick_broadcast_setup_oneshot(bc);
        return 1;
    }
    if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
        cpumask_clear_cpu(cpu, &tick_broadcast_mask);
    else
        tick_device_setup_broadcast_func(dev);
    if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
        cpumask_clear_cpu(cpu, &tick_broadcast_mask);

    switch (tick_broadcast_device.mode) {
    case TICKDEV_MODE_ONESHOT:
        tick_broadcast_clear_oneshot(cpu);
        return 0;
    case TICKDEV_MODE_PERIODIC:
        if (cpumask_empty(&tick_broadcast_mask) && bc)
            clockevents_shutdown(bc);
        return cpumask_test_cpu(cpu, &tick_broadcast_mask);
    }
    return 0;
}

int tick_receive_broadcast(void)
{
    struct clock_event_device *evt = tick_this_device()->evtdev;
    if (!evt)
        return -ENODEV;
    if (!evt->event_handler)
        return -EINVAL;
    evt->event_handler(evt);
    return 0;
}

// Runs this CPU's handler itself; one broadcast operation serves the rest.
// tick_broadcast_lock held; clears mask.
static void tick_do_broadcast(struct cpumask *mask)
{
    int cpu = smp_processor_id();
    if (cpumask_test_cpu(cpu, mask)) {
        cpumask_clear_cpu(cpu, mask);
        struct clock_event_device *evt = per_cpu(tick_cpu_device, cpu).evtdev;
        evt->event_handler(evt);
    }
    if (!cpumask_empty(mask)) {
        struct clock_event_device *evt = per_cpu(tick_cpu_device, cpumask_first(mask)).evtdev;
        evt->broadcast(mask);
    }
}

// Delivers the periodic tick to the other CPUs; returns whether this CPU
// is due one too. tick_broadcast_lock held.
static bool tick_do_periodic_broadcast(void)
{
    cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
    bool local = cpumask_test_and_clear_cpu(smp_processor_id(), &tmpmask);
    tick_do_broadcast(&tmpmask);
    return local;
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
    unsigned int local = 0;
    {
        raw_spin_guard g(&tick_broadcast_lock);
        local += tick_do_periodic_broadcast();
        if (dev->mode == CLOCK_EVT_MODE_ONESHOT) {
            // A period emulated in one-shot mode: once per missed period.
            ktime_t next = dev->next_event;
            for (;;) {
                next = ktime_add(next, tick_period);
                if (!clockevents_program_event(dev, next, false))
                    break;
                local += tick_do_periodic_broadcast();
            }
        }
    }
    // This CPU's tick runs without the lock: it may switch the CPU to
    // one-shot operation, which takes the lock. Once it did, the new
    // handler catches up on its own.
    struct clock_event_device *evt = tick_this_device()->evtdev;
    for (; local; local--) {
        evt->event_handler(evt);
        if (evt->event_handler != tick_handle_periodic)
            break;
    }
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
    dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

// On the CPU the request is for; why points to the reason.
static void tick_do_broadcast_on_off(void *why)
{
    unsigned long reason = *(unsigned long *)why;
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    int cpu = smp_processor_id();
    struct clock_event_device *dev = tick_this_device()->evtdev;
    struct clock_event_device *bc = tick_broadcast_device.evtdev;

    if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP) || !tick_device_is_functional(dev))
        return;

    bool bc_stopped = cpumask_empty(&tick_broadcast_mask);
    switch (reason) {
    case CLOCK_EVT_NOTIFY_BROADCAST_ON:
    case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
        cpumask_set_cpu(cpu, &tick_broadcast_on);
        if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask) &&
            tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            clockevents_shutdown(dev);
        if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
            tick_broadcast_force = 1;
        break;
    case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
        if (tick_broadcast_force)
            break;
        cpumask_clear_cpu(cpu, &tick_broadcast_on);
        if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask) &&
            tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            tick_setup_periodic(dev, 0);
        // An expired event left to the broadcast: the broadcast may stop
        // below before it ran, and the idle loop would poll for ever.
        if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_force_mask) &&
            dev->next_event.tv64 != KTIME_MAX)
            tick_program_event(dev->next_event, 1);
        break;
    }

    if (!bc)
        return;
    if (cpumask_empty(&tick_broadcast_mask)) {
        if (!bc_stopped)
            clockevents_shutdown(bc);
    } else if (bc_stopped) {
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            tick_broadcast_start_periodic(bc);
        else
            tick_broadcast_setup_oneshot(bc);
    }
}

void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
    if (!cpumask_test_cpu(*oncpu, cpu_online_mask)) {
        printk(KERN_ERR "tick-broadcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
        return;
    }
    // Only the CPU the request is for may act on it: the caller holds
    // clockevents_lock with interrupts off, so no cross-call can be waited
    // for here.
    if (*oncpu != smp_processor_id())
        return;
    tick_do_broadcast_on_off(&reason);
}

void tick_shutdown_broadcast(unsigned int *cpup)
{
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    unsigned int cpu = *cpup;

    cpumask_clear_cpu(cpu, &tick_broadcast_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_on);
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && bc &&
        cpumask_empty(&tick_broadcast_mask))
        clockevents_shutdown(bc);
}

void tick_suspend_broadcast(void)
{
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (bc)
        clockevents_shutdown(bc);
}

int tick_resume_broadcast(void)
{
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    int broadcast = 0;

    if (!bc)
        return 0;
    clockevents_set_mode(bc, CLOCK_EVT_MODE_RESUME);
    switch (tick_broadcast_device.mode) {
    case TICKDEV_MODE_PERIODIC:
        if (!cpumask_empty(&tick_broadcast_mask))
            tick_broadcast_start_periodic(bc);
        broadcast = cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
        break;
    case TICKDEV_MODE_ONESHOT:
        if (!cpumask_empty(&tick_broadcast_mask))
            clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
        break;
    }
    return broadcast;
}

// ---- One-shot broadcast ----

// A device whose interrupt can move follows the CPU whose event is next.
static void tick_broadcast_set_affinity(struct clock_event_device *bc,
                                        const struct cpumask *cpumask)
{
    if (!(bc->features & CLOCK_EVT_FEAT_DYNIRQ))
        return;
    if (cpumask_equal(bc->cpumask, cpumask))
        return;
    bc->cpumask = cpumask;
    irq_set_affinity(bc->irq, bc->cpumask);
}

static int tick_broadcast_set_event(struct clock_event_device *bc, int cpu,
                                    ktime_t expires, int force)
{
    if (bc->mode != CLOCK_EVT_MODE_ONESHOT)
        clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
    int ret = clockevents_program_event(bc, expires, force);
    if (!ret)
        tick_broadcast_set_affinity(bc, cpumask_of(cpu));
    return ret;
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
    if (!cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask))
        return;
    struct tick_device *td = tick_this_device();
    // The device was shut down when the CPU went idle; the interrupt may
    // arm timers, so it must be able to take them.
    if (td->mode == TICKDEV_MODE_ONESHOT)
        clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_ONESHOT);
}

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
    raw_spin_guard g(&tick_broadcast_lock);
    for (;;) {
        ktime_t now, next_event = { KTIME_MAX };
        int next_cpu = 0;
        unsigned int cpu;

        dev->next_event.tv64 = KTIME_MAX;
        cpumask_clear(&tmpmask);
        now = ktime_get();
        for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
            struct clock_event_device *evt = per_cpu(tick_cpu_device, cpu).evtdev;
            if (evt->next_event.tv64 <= now.tv64) {
                cpumask_set_cpu(cpu, &tmpmask);
                cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
            } else if (evt->next_event.tv64 < next_event.tv64) {
                next_event = evt->next_event;
                next_cpu = cpu;
            }
        }
        // This CPU is served at once.
        cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
        cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
        cpumask_clear(&tick_broadcast_force_mask);
        if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
            cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
        tick_do_broadcast(&tmpmask);

        // An expiry that passed meanwhile goes round again.
        if (next_event.tv64 == KTIME_MAX ||
            !tick_broadcast_set_event(dev, next_cpu, next_event, 0))
            return;
    }
}

void tick_broadcast_oneshot_control(unsigned long reason)
{
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
        return;
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    struct clock_event_device *dev = tick_this_device()->evtdev;
    int cpu = smp_processor_id();

    if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
        return;

    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
        if (cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask))
            return;
        WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
        // Shut down but keep next_event: the broadcast reads it.
        clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
        if (bc && !cpumask_test_cpu(cpu, &tick_broadcast_force_mask) &&
            dev->next_event.tv64 < bc->next_event.tv64)
            tick_broadcast_set_event(bc, cpu, dev->next_event, 1);
        return;
    }

    if (!cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask))
        return;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    // The broadcast is about to run this CPU's handler.
    if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
        return;
    if (dev->next_event.tv64 == KTIME_MAX)
        return;
    // Already due: reprogramming an expired event would make the two
    // timers ping-pong; let the broadcast handler run it instead. The
    // broadcast need not be armed for it: the event may have been set
    // after the handler last looked (by the handler's own run of this
    // CPU's), and a stalled host lets it come due before this point. The
    // idle loop polls until the handler clears the bit, so it must come.
    if (dev->next_event.tv64 <= ktime_get().tv64) {
        if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_force_mask) && bc &&
            dev->next_event.tv64 < bc->next_event.tv64)
            tick_broadcast_set_event(bc, cpu, dev->next_event, 1);
        return;
    }
    tick_program_event(dev->next_event, 1);
}

static void tick_broadcast_init_next_event(struct cpumask *mask, ktime_t expires)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        struct clock_event_device *evt = per_cpu(tick_cpu_device, cpu).evtdev;
        if (evt)
            evt->next_event = expires;
    }
}

void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
    int cpu = smp_processor_id();

    if (bc->event_handler == tick_handle_oneshot_broadcast) {
        tick_broadcast_clear_oneshot(cpu);
        return;
    }
    bool was_periodic = bc->mode == CLOCK_EVT_MODE_PERIODIC;
    bc->event_handler = tick_handle_oneshot_broadcast;
    // The CPUs on the periodic broadcast keep their ticks from it.
    cpumask_copy(&tmpmask, &tick_broadcast_mask);
    cpumask_clear_cpu(cpu, &tmpmask);
    cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
    if (was_periodic && !cpumask_empty(&tmpmask)) {
        clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
        tick_broadcast_init_next_event(&tmpmask, tick_next_period);
        tick_broadcast_set_event(bc, cpu, tick_next_period, 1);
    } else {
        bc->next_event.tv64 = KTIME_MAX;
    }
}

void tick_broadcast_switch_to_oneshot(void)
{
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
    if (tick_broadcast_device.evtdev)
        tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev);
}

void tick_shutdown_broadcast_oneshot(unsigned int *cpup)
{
    raw_spin_guard_irqsave g(&tick_broadcast_lock);
    unsigned int cpu = *cpup;
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
}

int tick_broadcast_oneshot_active(void)
{
    return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

bool tick_broadcast_oneshot_available(void)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    return bc && (bc->features & CLOCK_EVT_FEAT_ONESHOT);
}

int tick_check_broadcast_expired(void)
{
    return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

} // extern "C"
