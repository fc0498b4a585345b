// Tick devices: which clock-event device serves each CPU, the periodic tick
// and its handler, the timekeeping duty, one-shot operation for the tickless
// and high-resolution modes, CPU removal, suspend and resume.
#include <tovra/tick.h>
#include <tovra/profile.h>
#include <tovra/clockchips.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/interrupt.h>
#include <tovra/cpumask.h>
#include <tovra/module.h>
#include <tovra/seqlock.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <x86/irqflags.h>
#include "tick-internal.h"

extern "C" {

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
ktime_t tick_next_period;
ktime_t tick_period;
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

struct tick_device *tick_get_device(int cpu)
{
    return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
    struct clock_event_device *dev = tick_this_device()->evtdev;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return 0;
    if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
        return 1;
    return tick_broadcast_oneshot_available();
}

// One tick's work: the duty CPU advances jiffies and the timekeeper, every
// CPU accounts the tick. Hard-interrupt context.
static void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        raw_spin_lock(&jiffies_lock);
        write_seqcount_begin(&jiffies_seq);
        tick_next_period = ktime_add(tick_next_period, tick_period);
        do_timer(1);
        write_seqcount_end(&jiffies_seq);
        raw_spin_unlock(&jiffies_lock);
        update_wall_time();
    }
    // Without interrupt registers (a handler called directly) the tick
    // counts as kernel time.
    struct pt_regs *regs = get_irq_regs();
    update_process_times(regs && user_mode_vm(regs));
    profile_tick(CPU_PROFILING);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = smp_processor_id();

    tick_periodic(cpu);
    // The tick itself may have switched this CPU to one-shot operation
    // (high resolution or tickless): the new handler owns the device now.
    if (dev->mode != CLOCK_EVT_MODE_ONESHOT || dev->event_handler != tick_handle_periodic)
        return;
    // A period emulated in one-shot mode. Catching up tick by tick is only
    // safe when time moves on its own: with the jiffies clock each tick
    // moves time and the loop would never end.
    ktime_t next = dev->next_event;
    for (;;) {
        next = ktime_add(next, tick_period);
        if (!clockevents_program_event(dev, next, false))
            return;
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
    tick_set_periodic_handler(dev, broadcast);
    if (!tick_device_is_functional(dev))
        return;
    if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
        clockevents_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
        return;
    }
    ktime_t next;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        next = tick_next_period;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    while (clockevents_program_event(dev, next, false))
        next = ktime_add(next, tick_period);
}

void tick_setup_oneshot(struct clock_event_device *newdev,
                        void (*handler)(struct clock_event_device *), ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

// Makes newdev the tick device td of cpu. clockevents_lock held.
static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev,
                              int cpu, const struct cpumask *cpumask)
{
    lockdep_assert_held(&clockevents_lock);
    void (*handler)(struct clock_event_device *) = nullptr;
    ktime_t next_event = { 0 };

    if (!td->evtdev) {
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = ktime_set(0, NSEC_PER_SEC / HZ);
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = td->evtdev->event_handler;
        next_event = td->evtdev->next_event;
        td->evtdev->event_handler = clockevents_handle_noop;
    }
    td->evtdev = newdev;
    if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
        irq_set_affinity(newdev->irq, cpumask);
    if (tick_device_uses_broadcast(newdev, cpu))
        return;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
    lockdep_assert_held(&clockevents_lock);
    struct tick_device *td = tick_this_device();
    int cpu = smp_processor_id();

    clockevents_exchange_device(td->evtdev, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

static bool tick_check_percpu(struct clock_event_device *curdev,
                              struct clock_event_device *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        return true;
    // A global device must be able to follow this CPU.
    if (newdev->irq >= 0 && !irq_can_set_affinity(newdev->irq))
        return false;
    // A CPU-local device stays.
    if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
        return false;
    return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev,
                                 struct clock_event_device *newdev)
{
    if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    // A CPU-local device with a lower rating still beats a global one.
    return !curdev || newdev->rating > curdev->rating ||
           !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev,
                            struct clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
    lockdep_assert_held(&clockevents_lock);
    int cpu = smp_processor_id();
    struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
    struct clock_event_device *curdev = td->evtdev;

    if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
        tick_install_broadcast_device(newdev);
        return;
    }
    if (!try_module_get(newdev->owner))
        return;
    // The broadcast device stays the broadcast's: it is not given back.
    if (tick_is_broadcast_device(curdev)) {
        clockevents_shutdown(curdev);
        curdev = nullptr;
    }
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_handover_do_timer(int *cpup)
{
    if (*cpup != tick_do_timer_cpu)
        return;
    unsigned int cpu = cpumask_first(cpu_online_mask);
    tick_do_timer_cpu = cpu < (unsigned int)nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
}

void tick_shutdown(unsigned int *cpup)
{
    lockdep_assert_held(&clockevents_lock);
    struct tick_device *td = &per_cpu(tick_cpu_device, *cpup);
    struct clock_event_device *dev = td->evtdev;

    td->mode = TICKDEV_MODE_PERIODIC;
    if (!dev)
        return;
    // The CPU is gone: its hardware is not touched any more.
    dev->mode = CLOCK_EVT_MODE_UNUSED;
    clockevents_exchange_device(dev, nullptr);
    dev->event_handler = clockevents_handle_noop;
    td->evtdev = nullptr;
}

void tick_suspend(void)
{
    struct clock_event_device *dev = tick_this_device()->evtdev;
    if (dev)
        clockevents_shutdown(dev);
}

void tick_resume(void)
{
    struct tick_device *td = tick_this_device();
    int broadcast = tick_resume_broadcast();

    if (!td->evtdev)
        return;
    clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
    if (broadcast)
        return;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(td->evtdev, 0);
    else
        tick_resume_oneshot();
}

int tick_program_event(ktime_t expires, int force)
{
    return clockevents_program_event(tick_this_device()->evtdev, expires, force);
}

void tick_resume_oneshot(void)
{
    struct clock_event_device *dev = tick_this_device()->evtdev;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(dev, ktime_get(), true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
    struct tick_device *td = tick_this_device();
    struct clock_event_device *dev = td->evtdev;

    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || !tick_device_is_functional(dev)) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
        if (!dev)
            printk(KERN_CONT " no tick device\n");
        else if (!tick_device_is_functional(dev))
            printk(KERN_CONT " %s is not functional.\n", dev->name);
        else
            printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    tick_broadcast_switch_to_oneshot();
    return 0;
}

int tick_oneshot_mode_active(void)
{
    irq_guard irqs;
    return tick_this_device()->mode == TICKDEV_MODE_ONESHOT;
}

int tick_init_highres(void)
{
    return tick_switch_to_oneshot(hrtimer_interrupt);
}

void __init tick_init(void)
{
    tick_broadcast_init();
}

} // extern "C"
