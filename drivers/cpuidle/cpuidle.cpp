// The CPU idle framework's core: the idle entry every idle CPU takes, the
// per-CPU devices and their life cycle, and the idle handler's switch.
#include "cpuidle_internal.h"
#include <tovra/clockchips.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/notifier.h>
#include <tovra/pm_qos.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <trace/events/power.h>

extern "C" {

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
DEFINE_PER_CPU(struct cpuidle_device, cpuidle_dev);

DEFINE_MUTEX(cpuidle_lock);
LIST_HEAD(cpuidle_detected_devices);

static int enabled_devices;
// Read without a lock by the idle path: set only after a write barrier,
// cleared only before every CPU is kicked out of idle.
static int initialized;
static int off;
module_param(off, int, 0444);

int cpuidle_disabled(void)
{
    return off;
}

void disable_cpuidle(void)
{
    off = 1;
}

// Interrupts are off on entry and on when it returns 0.
int cpuidle_idle_call(void)
{
    if (off || !READ_ONCE(initialized))
        return -ENODEV;
    struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
    if (!dev || !dev->enabled)
        return -EBUSY;
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    struct cpuidle_governor *gov = READ_ONCE(cpuidle_curr_governor);
    int next = gov->select(drv, dev);
    // An index past the table is a governor's fault, not a reason to jump
    // through a random pointer.
    if (unlikely((unsigned int)next >= (unsigned int)drv->state_count))
        next = 0;
    if (need_resched()) {
        dev->last_residency = 0;
        if (gov->reflect)
            gov->reflect(dev, next);
        local_irq_enable();
        return 0;
    }
    int cpu = (int)dev->cpu;
    bool broadcast = (drv->states[next].flags & CPUIDLE_FLAG_TIMER_STOP) != 0;
    if (broadcast)
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
    int entered = cpuidle_enter_state(dev, drv, next);
    // Leaving the broadcast reprograms this CPU's timer: no interrupt may
    // see it half done. The wake-up that ended the state may have been the
    // kick of a governor switch or pause, which then no longer waits for
    // this CPU: the governor hears of the entry only with interrupts off
    // and while the handler is installed, so that a kick to come waits for
    // it and one already taken skips it.
    local_irq_disable();
    if (broadcast)
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
    if (gov->reflect && READ_ONCE(initialized))
        gov->reflect(dev, entered);
    local_irq_enable();
    return 0;
}


int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
    trace_cpu_idle_rcuidle((unsigned int)index, dev->cpu);
    ktime_t t0 = ktime_get();
    int entered = drv->states[index].enter(dev, drv, index);
    ktime_t t1 = ktime_get();
    trace_cpu_idle_rcuidle(PWR_EVENT_EXIT, dev->cpu);
    local_irq_enable();

    dev->last_residency = cpuidle_residency_us(t0, t1);
    if (entered < 0 || entered >= drv->state_count) {
        dev->last_residency = 0;
        return entered;
    }
    dev->states_usage[entered].time += (unsigned long long)dev->last_residency;
    dev->states_usage[entered].usage++;
    return entered;
}

int cpuidle_play_dead(void)
{
    struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    if (!drv)
        return -ENODEV;
    for (int i = drv->state_count - 1; i >= 1; i--) {
        if (drv->states[i].enter_dead)
            return drv->states[i].enter_dead(dev, i);
    }
    return -ENODEV;
}

void cpuidle_install_idle_handler(void)
{
    if (enabled_devices) {
        smp_wmb();
        WRITE_ONCE(initialized, 1);
    }
}

// Returns once no CPU is inside an idle entry that began before.
void cpuidle_uninstall_idle_handler(void)
{
    if (enabled_devices) {
        WRITE_ONCE(initialized, 0);
        kick_all_cpus_sync();
    }
}

void cpuidle_pause_and_lock(void)
{
    mutex_lock(&cpuidle_lock);
    cpuidle_uninstall_idle_handler();
}
EXPORT_SYMBOL_GPL(cpuidle_pause_and_lock);

void cpuidle_resume_and_unlock(void)
{
    cpuidle_install_idle_handler();
    mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_resume_and_unlock);

void cpuidle_pause(void)
{
    mutex_guard g(&cpuidle_lock);
    cpuidle_uninstall_idle_handler();
}

void cpuidle_resume(void)
{
    mutex_guard g(&cpuidle_lock);
    cpuidle_install_idle_handler();
}

// cpuidle_lock held.
int cpuidle_enable_device(struct cpuidle_device *dev)
{
    if (!dev)
        return -EINVAL;
    if (dev->enabled)
        return 0;
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    if (!drv || !cpuidle_curr_governor)
        return -EIO;
    if (!dev->registered)
        return -EINVAL;
    if (!dev->state_count)
        dev->state_count = drv->state_count;
    if (int ret = cpuidle_add_device_sysfs(dev); ret)
        return ret;
    if (cpuidle_curr_governor->enable) {
        if (int ret = cpuidle_curr_governor->enable(drv, dev); ret) {
            cpuidle_remove_device_sysfs(dev);
            return ret;
        }
    }
    // The idle path reads the governor's per-CPU data once it sees enabled.
    smp_wmb();
    dev->enabled = 1;
    enabled_devices++;
    return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_enable_device);

// cpuidle_lock held, the idle handler uninstalled.
void cpuidle_disable_device(struct cpuidle_device *dev)
{
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    if (!dev || !dev->enabled || !drv || !cpuidle_curr_governor)
        return;
    dev->enabled = 0;
    if (cpuidle_curr_governor->disable)
        cpuidle_curr_governor->disable(drv, dev);
    cpuidle_remove_device_sysfs(dev);
    enabled_devices--;
}
EXPORT_SYMBOL_GPL(cpuidle_disable_device);

static void __cpuidle_unregister_device(struct cpuidle_device *dev)
{
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    list_del(&dev->device_list);
    per_cpu(cpuidle_devices, dev->cpu) = nullptr;
    if (drv)
        module_put(drv->owner);
    dev->registered = 0;
}

int cpuidle_register_device(struct cpuidle_device *dev)
{
    if (!dev)
        return -EINVAL;
    mutex_guard g(&cpuidle_lock);
    if (dev->registered)
        return -EBUSY;
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
    if (!drv || !try_module_get(drv->owner))
        return -EINVAL;
    memset(dev->states_usage, 0, sizeof(dev->states_usage));
    dev->last_residency = 0;
    per_cpu(cpuidle_devices, dev->cpu) = dev;
    list_add(&dev->device_list, &cpuidle_detected_devices);
    dev->registered = 1;

    int ret = cpuidle_add_sysfs(dev);
    if (ret)
        goto out_unregister;
    ret = cpuidle_enable_device(dev);
    if (ret)
        goto out_sysfs;
    cpuidle_install_idle_handler();
    return 0;

out_sysfs:
    cpuidle_remove_sysfs(dev);
out_unregister:
    __cpuidle_unregister_device(dev);
    return ret;
}
EXPORT_SYMBOL_GPL(cpuidle_register_device);

void cpuidle_unregister_device(struct cpuidle_device *dev)
{
    if (!dev || !dev->registered)
        return;
    cpuidle_pause_and_lock();
    // A second unregistration that passed the test above while the first
    // held the lock finds the device gone.
    if (!dev->registered) {
        cpuidle_resume_and_unlock();
        return;
    }
    cpuidle_disable_device(dev);
    cpuidle_remove_sysfs(dev);
    __cpuidle_unregister_device(dev);
    cpuidle_resume_and_unlock();
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_device);

void cpuidle_unregister(struct cpuidle_driver *drv)
{
    const struct cpumask *mask = drv->cpumask ? drv->cpumask : cpu_possible_mask;
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        struct cpuidle_device *dev = &per_cpu(cpuidle_dev, cpu);
        cpuidle_unregister_device(dev);
        // The storage is ours: the next driver must not inherit this one's
        // state count.
        memset(dev, 0, sizeof(*dev));
    }
    cpuidle_unregister_driver(drv);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister);

int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus)
{
    int ret = cpuidle_register_driver(drv);
    if (ret) {
        pr_err("failed to register cpuidle driver\n");
        return ret;
    }
    unsigned int cpu;
    for_each_cpu(cpu, drv->cpumask) {
        struct cpuidle_device *dev = &per_cpu(cpuidle_dev, cpu);
        dev->cpu = cpu;
        ret = cpuidle_register_device(dev);
        if (ret) {
            pr_err("Failed to register cpuidle device for cpu%d\n", cpu);
            cpuidle_unregister(drv);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register);

static void smp_callback(void *)
{
}

// Every CPU re-selects its state under the new latency bound.
static int cpuidle_latency_notify(struct notifier_block *, unsigned long, void *)
{
    smp_call_function(smp_callback, nullptr, 1);
    return NOTIFY_OK;
}

static struct notifier_block cpuidle_latency_notifier = {
    .notifier_call = cpuidle_latency_notify,
};

static int __init cpuidle_init(void)
{
    if (off)
        return -ENODEV;
    if (int ret = cpuidle_add_interface(cpu_subsys.dev_root); ret)
        return ret;
    pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &cpuidle_latency_notifier);
    return 0;
}
core_initcall(cpuidle_init);

} // extern "C"
