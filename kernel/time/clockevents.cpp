// Clock-event devices: the list of registered timers, conversion between
// nanoseconds and device ticks, programming with clamping and recovery, and
// the notifications that the tick and broadcast layers act on.
#include <tovra/clockchips.h>
#include <tovra/tick.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/clocksource.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/smp.h>
#include <x86/irqflags.h>
#include <x86/page_types.h>
#include "tick-internal.h"

namespace {

// One tick at HZ: the most the minimum delta may grow to.
constexpr u64 MIN_DELTA_LIMIT = NSEC_PER_SEC / HZ;
constexpr u64 MIN_DELTA_FLOOR = 5000;
constexpr u64 DELTA_NS_FLOOR = 1000;

} // namespace

extern "C" {

// Registered devices, newest first, because registration adds at the head. Changes to this list
// and to clockevents_released happen under clockevents_lock.
LIST_HEAD(clockevent_devices);
// Devices displaced by clockevents_exchange_device wait here until clockevents_notify_released
// offers them again.
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
// Serialises unbind requests. It is taken before clockevents_lock, which is a raw spinlock and so
// cannot be held while sleeping on a mutex.
DEFINE_MUTEX(clockevents_mutex);

// ismax: the device's upper limit, which a device faster than 1 GHz must
// not exceed by rounding up.
static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
    // A zero factor would make the division below trap, so it becomes 1 with a warning.
    if (unlikely(!evt->mult)) {
        evt->mult = 1;
        WARN_ON(1);
    }
    u64 clc = (u64)latch << evt->shift;
    u64 rnd = (u64)evt->mult - 1;
    // If the shift lost high bits, the value saturates. With shift 40 and latch 1<<30, the result
    // is the largest u64 divided by mult.
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;
    // Adding mult - 1 makes the division round up: mult 3, shift 10, latch 1000 gives (1024000 +
    // 2) / 3 = 341334. It is skipped where the sum would wrap, and for the upper limit of a device
    // above 1 GHz. At 3.3 ticks per nanosecond, a limit of 2147483647 ticks must become 650752620
    // ns, since one nanosecond more converts back to 2147483649 ticks.
    if (rnd <= ~0ULL - clc && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;
    clc /= evt->mult;
    return clc > DELTA_NS_FLOOR ? clc : DELTA_NS_FLOOR;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    return cev_delta2ns(latch, evt, false);
}
EXPORT_SYMBOL_GPL(clockevent_delta2ns);

void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
    // Asking for the current mode does not reach the driver. Otherwise dev->mode changes only
    // after the callback, so the driver can still see the old mode there.
    if (dev->mode == mode)
        return;
    dev->set_mode(mode, dev);
    dev->mode = mode;
    // A one-shot device must be able to convert deltas.
    if (mode == CLOCK_EVT_MODE_ONESHOT && unlikely(!dev->mult)) {
        // With mult 0, any delta would convert to 0 ticks.
        dev->mult = 1;
        WARN_ON(1);
    }
}

void clockevents_shutdown(struct clock_event_device *dev)
{
    clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
    // KTIME_MAX stands for no pending event.
    dev->next_event.tv64 = KTIME_MAX;
}

// Grows min_delta_ns after repeated failures; -ETIME once it reached a tick.
static int clockevents_increase_min_delta(struct clock_event_device *dev)
{
    if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
        printk(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
        dev->next_event.tv64 = KTIME_MAX;
        return -ETIME;
    }
    // The floor gets a minimum of 0 moving, since half of 0 adds nothing. From there it grows by
    // half: 5000, 7500, 11250 and so on, capped at one tick.
    if (dev->min_delta_ns < MIN_DELTA_FLOOR)
        dev->min_delta_ns = MIN_DELTA_FLOOR;
    else
        dev->min_delta_ns += dev->min_delta_ns >> 1;
    if (dev->min_delta_ns > MIN_DELTA_LIMIT)
        dev->min_delta_ns = MIN_DELTA_LIMIT;
    printk(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
           dev->name ? dev->name : "?", (unsigned long long)dev->min_delta_ns);
    return 0;
}

// Programs the shortest delta the device takes, raising it until the
// device accepts one.
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
    for (int tries = 0;;) {
        u64 delta = dev->min_delta_ns;
        // The clock is read again on each try, because earlier refusals took time and next_event
        // must match the delta being programmed now.
        dev->next_event = ktime_add_ns(ktime_get(), delta);
        if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
            return 0;
        dev->retries++;
        u64 clc = (delta * dev->mult) >> dev->shift;
        if (dev->set_next_event((unsigned long)clc, dev) == 0)
            return 0;
        // The third refusal in a row raises the minimum, and the count restarts for the new value.
        // The loop ends because clockevents_increase_min_delta fails once the limit itself has
        // been refused three times.
        if (++tries > 2) {
            if (clockevents_increase_min_delta(dev))
                return -ETIME;
            tries = 0;
        }
    }
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    // A negative expiry is refused before next_event is touched, even with force set.
    if (unlikely(expires.tv64 < 0)) {
        WARN_ON_ONCE(1);
        return -ETIME;
    }
    // Recorded before the checks below, so the requested expiry stays in next_event for a
    // shut-down device and after an unforced refusal.
    dev->next_event = expires;
    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;
    // These devices take the absolute time, so clamping and the forced retry do not apply.
    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);

    s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;
    // An expiry beyond the device's range makes it fire early, while next_event keeps the real
    // time. A 1 MHz device limited to 65535 ticks fires after about 65.5 ms for a request 10 s
    // ahead.
    if ((u64)delta > dev->max_delta_ns)
        delta = (s64)dev->max_delta_ns;
    // A delta that is too short is stretched, so the event comes late: with a 2 ms minimum, a
    // request for 0.2 ms fires after 2 ms.
    if ((u64)delta < dev->min_delta_ns)
        delta = (s64)dev->min_delta_ns;
    u64 clc = ((u64)delta * dev->mult) >> dev->shift;
    int rc = dev->set_next_event((unsigned long)clc, dev);
    return rc && force ? clockevents_program_min_delta(dev) : rc;
}

// Offers the devices the tick layer gave back once more. clockevents_lock
// held.
static void clockevents_notify_released(void)
{
    lockdep_assert_held(&clockevents_lock);
    while (!list_empty(&clockevents_released)) {
        struct clock_event_device *dev =
            list_first_entry(&clockevents_released, struct clock_event_device, list);
        // The device moves before it is offered; left at the head, the loop would pick it again.
        // The loop tests the list afresh each time, so devices released during an offer are
        // handled too.
        list_move(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

void clockevents_register_device(struct clock_event_device *dev)
{
    // A device already in use is rejected before it can be linked into the list a second time.
    if (WARN_ON(dev->mode != CLOCK_EVT_MODE_UNUSED))
        return;
    if (!dev->cpumask) {
        WARN_ON(num_possible_cpus() > 1);
        // Defaulting to the registering CPU is only unambiguous with one possible CPU, hence the
        // warning.
        dev->cpumask = cpumask_of(smp_processor_id());
    }
    raw_spin_guard_irqsave g(&clockevents_lock);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
}
EXPORT_SYMBOL_GPL(clockevents_register_device);

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    // The longest delta in whole seconds bounds the factor's precision.
    u64 sec = dev->max_delta_ticks / freq;
    // 65535 ticks at 1 MHz last less than a second and divide to 0, so one second is used.
    if (!sec)
        sec = 1;
    // The factors must be set before the limits are converted, because cev_delta2ns reads both.
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta)
{
    // clockevents_config derives the nanosecond limits from these fields, so they are filled in
    // first.
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}
EXPORT_SYMBOL_GPL(clockevents_config_and_register);

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    irq_guard irqs;
    clockevents_config(dev, freq);
    if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
        return 0;
    // The running count was computed at the old rate, so the pending expiry is programmed again.
    // Without force, one that has already passed returns -ETIME.
    return clockevents_program_event(dev, dev->next_event, false);
}

void clockevents_handle_noop(struct clock_event_device *dev)
{
}

// Either pointer may be null. The old device ends up unused on the released list; the new one is
// shut down, so it no longer counts as unused when a replacement is sought.
void clockevents_exchange_device(struct clock_event_device *old,
                                 struct clock_event_device *newdev)
{
    lockdep_assert_held(&clockevents_lock);
    irq_guard irqs;
    if (old) {
        module_put(old->owner);
        clockevents_set_mode(old, CLOCK_EVT_MODE_UNUSED);
        list_move(&old->list, &clockevents_released);
    }
    if (newdev) {
        WARN_ON_ONCE(newdev->mode != CLOCK_EVT_MODE_UNUSED);
        clockevents_shutdown(newdev);
    }
}

void clockevents_suspend(void)
{
    struct clock_event_device *dev;
    list_for_each_entry_reverse(dev, &clockevent_devices, list)
        if (dev->suspend)
            dev->suspend(dev);
}

void clockevents_resume(void)
{
    struct clock_event_device *dev;
    list_for_each_entry(dev, &clockevent_devices, list)
        if (dev->resume)
            dev->resume(dev);
}

// A dead CPU's own devices leave the list; they are unused by now.
static void clockevents_forget_cpu(unsigned int cpu)
{
    lockdep_assert_held(&clockevents_lock);
    struct clock_event_device *dev, *tmp;
    // The released list is emptied whatever CPU its devices serve.
    list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
        list_del(&dev->list);
    list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
        // Only a device that serves this CPU alone goes; one shared with other CPUs, or acting as
        // the broadcast device, stays listed.
        if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
            !tick_is_broadcast_device(dev)) {
            WARN_ON_ONCE(dev->mode != CLOCK_EVT_MODE_UNUSED);
            list_del(&dev->list);
        }
    }
}

int clockevents_notify(unsigned long reason, void *arg)
{
    raw_spin_guard_irqsave g(&clockevents_lock);
    switch (reason) {
    case CLOCK_EVT_NOTIFY_BROADCAST_ON:
    case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
    case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
        tick_broadcast_on_off(reason, (int *)arg);
        break;
    case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
    case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
        tick_broadcast_oneshot_control(reason);
        break;
    case CLOCK_EVT_NOTIFY_CPU_DYING:
        tick_handover_do_timer((int *)arg);
        break;
    case CLOCK_EVT_NOTIFY_SUSPEND:
        tick_suspend();
        tick_suspend_broadcast();
        break;
    case CLOCK_EVT_NOTIFY_RESUME:
        tick_resume();
        break;
    case CLOCK_EVT_NOTIFY_CPU_DEAD:
        tick_shutdown_broadcast_oneshot((unsigned int *)arg);
        tick_shutdown_broadcast((unsigned int *)arg);
        tick_shutdown((unsigned int *)arg);
        // Comes last because it expects the CPU's own devices to be unused, and warns otherwise.
        clockevents_forget_cpu(*(unsigned int *)arg);
        break;
    default:
        break;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(clockevents_notify);

// Unused devices simply leave; the tick device of cpu needs a replacement
// (-EAGAIN); any other device in use is busy. clockevents_lock held.
static int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
    lockdep_assert_held(&clockevents_lock);
    if (ced->mode == CLOCK_EVT_MODE_UNUSED) {
        // Reinitialising the entry leaves it pointing to itself, so a later list_del_init on it is
        // harmless.
        list_del_init(&ced->list);
        return 0;
    }
    return ced == per_cpu(tick_cpu_device, cpu).evtdev ? -EAGAIN : -EBUSY;
}

// Installs the best unused device in place of this CPU's tick device ced.
// clockevents_lock held.
static int clockevents_replace(struct clock_event_device *ced)
{
    lockdep_assert_held(&clockevents_lock);
    struct clock_event_device *dev, *newdev = nullptr;
    list_for_each_entry(dev, &clockevent_devices, list) {
        if (dev == ced || dev->mode != CLOCK_EVT_MODE_UNUSED)
            continue;
        if (!tick_check_replacement(newdev, dev))
            continue;
        // The candidate's module is pinned before the previous best is let go, so at the end only
        // the chosen device holds a reference from this search.
        if (!try_module_get(dev->owner))
            continue;
        if (newdev)
            module_put(newdev->owner);
        newdev = dev;
    }
    if (!newdev)
        return -EBUSY;
    tick_install_replacement(newdev);
    // Removes ced from whichever list holds it at this point, so it is not offered again.
    list_del_init(&ced->list);
    return 0;
}

struct ce_unbind {
    struct clock_event_device *ce;
    int res;
};

// Runs on the CPU whose device goes, with interrupts off.
static void __clockevents_unbind(void *arg)
{
    auto *cu = (struct ce_unbind *)arg;
    raw_spin_guard g(&clockevents_lock);
    int res = __clockevents_try_unbind(cu->ce, smp_processor_id());
    if (res == -EAGAIN)
        res = clockevents_replace(cu->ce);
    cu->res = res;
}

// clockevents_mutex held. -ENODEV when cpu is offline. The caller's own
// CPU is served in place, so that this works with interrupts off too.
static int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
    // The preset -ENODEV remains the result if the function does not run on the target CPU.
    struct ce_unbind cu = { ced, -ENODEV };
    // get_cpu disables preemption, so the comparison still holds while the local branch runs.
    bool here = cpu == get_cpu();
    if (here) {
        irq_guard irqs;
        __clockevents_unbind(&cu);
    }
    put_cpu();
    if (!here)
        smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
    return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
    mutex_guard m(&clockevents_mutex);
    return clockevents_unbind(ced, cpu);
}
EXPORT_SYMBOL_GPL(clockevents_unbind_device);

} // extern "C"

// The bodies of the "clockevents" subsystem's files (clockevents_sysfs.cpp).
namespace clockevents_sysfs {

ssize_t show_current_device(const struct tick_device *td, char *buf)
{
    // Holds the device pointer steady between the checks and the use of its name.
    raw_spin_guard_irqsave g(&clockevents_lock);
    if (!td || !td->evtdev || !td->evtdev->name)
        return 0;
    return snprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
}

ssize_t store_unbind_device(int cpu, const char *buf, size_t count)
{
    constexpr size_t NAME_MAX_LEN = 32;
    char name[NAME_MAX_LEN];
    // At most 31 bytes are accepted, which leaves room for the terminator.
    if (!count || count >= NAME_MAX_LEN)
        return -EINVAL;
    size_t len = count;
    if (buf[len - 1] == '\n')
        len--;
    memcpy(name, buf, len);
    name[len] = '\0';

    mutex_guard m(&clockevents_mutex);
    int ret = -ENODEV;
    struct clock_event_device *ce = nullptr;
    {
        raw_spin_guard_irqsave g(&clockevents_lock);
        struct clock_event_device *iter;
        list_for_each_entry(iter, &clockevent_devices, list) {
            // The first match in list order wins, so of two devices with the same name the newer
            // is taken.
            if (iter->name && !strcmp(iter->name, name)) {
                ret = __clockevents_try_unbind(iter, cpu);
                ce = iter;
                break;
            }
        }
    }
    // Replacement has to run on the target CPU and takes clockevents_lock itself, so it starts
    // after the inner block has dropped that lock. The mutex stays held, keeping other unbind
    // requests out meanwhile.
    if (ret == -EAGAIN)
        ret = clockevents_unbind(ce, cpu);
    // Success reports the whole input as consumed, newline included: "idle\n" returns 5.
    return ret ? ret : (ssize_t)count;
}

} // namespace clockevents_sysfs
