// Virtual CPUs the host adds or removes by writing "online" or "offline"
// to cpu/N/availability.
#include "cpu_hotplug_internal.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/xen/xen.h>
#include <x86/cpu.h>

namespace {

// Marks the CPU present and registered but does not start it; nothing here brings it online.
void enable_hotplug_cpu(int cpu)
{
    // The present bit also records that the CPU is registered, so a repeated "online" does not
    // register it twice.
    if (!cpu_present(cpu))
        arch_register_cpu(cpu);
    set_cpu_present(cpu, true);
}

// A CPU that refused to go down (the last one, or one a callback keeps)
// still runs: it stays registered and present.
static bool xen_cpu_went_down(int cpu)
{
    (void)cpu_down(cpu);
    return !cpu_online(cpu);
}

void disable_hotplug_cpu(int cpu)
{
    if (!xen_cpu_went_down(cpu))
        return;
    if (cpu_present(cpu))
        arch_unregister_cpu(cpu);
    set_cpu_present(cpu, false);
}

// Gives 1 for "online" and 0 for "offline"; an unknown word gives -EINVAL, which matches neither
// case in vcpu_hotplug, so nothing changes.
int vcpu_online(unsigned int cpu)
{
    char dir[16], state[16];
    // The longest result, "cpu/4294967295" with its terminator, takes 15 of the 16 bytes.
    snprintf(dir, sizeof(dir), "cpu/%u", cpu);
    // The width in %15s leaves room in state for the terminator.
    int err = xenbus_scanf(XBT_NIL, dir, "availability", "%15s", state);
    if (err != 1) {
        if (!xen_initial_domain())
            pr_err("xen:cpu_hotplug: Unable to read cpu state\n");
        return err;
    }
    if (!strcmp(state, "online"))
        return 1;
    if (!strcmp(state, "offline"))
        return 0;
    pr_err("xen:cpu_hotplug: unknown state(%s) on CPU%d\n", state, cpu);
    return -EINVAL;
}

void vcpu_hotplug(unsigned int cpu)
{
    // The number comes from a store path, so it is bounded before cpu_possible looks it up in a
    // mask.
    if (cpu >= (unsigned int)nr_cpu_ids || !cpu_possible(cpu))
        return;
    switch (vcpu_online(cpu)) {
    case 1:
        enable_hotplug_cpu(cpu);
        break;
    case 0:
        disable_hotplug_cpu(cpu);
        break;
    default:
        break;
    }
}

int setup_cpu_watcher(struct notifier_block *, unsigned long, void *)
{
    // Static because the registered watch stays in use after this function returns.
    static struct xenbus_watch cpu_watch = {
        .list = LIST_HEAD_INIT(cpu_watch.list),
        .node = "cpu",
        .callback = xen_cpu_hotplug::handle_vcpu_hotplug_event,
        .token_id = 0,
    };
    (void)register_xenbus_watch(&cpu_watch);
    unsigned int cpu;
    // A watch reports later changes, so CPUs already marked "offline" are taken down here.
    for_each_possible_cpu(cpu)
        if (vcpu_online(cpu) == 0 && xen_cpu_went_down(cpu))
            set_cpu_present(cpu, false);
    return NOTIFY_DONE;
}

} // namespace

void xen_cpu_hotplug::handle_vcpu_hotplug_event(struct xenbus_watch *, const char **vec,
                                                unsigned int)
{
    // The path is searched, not compared from its start: "cpu/3/availability" gives 3, while plain
    // "cpu" has no slash and is ignored.
    const char *node = strstr(vec[XS_WATCH_PATH], "cpu/");
    if (!node)
        return;
    unsigned int cpu;
    if (sscanf(node, "cpu/%u", &cpu) != 1)
        return;
    vcpu_hotplug(cpu);
}

extern "C" {

static int __init setup_vcpu_hotplug_event(void)
{
    static struct notifier_block xsn_cpu = { .notifier_call = setup_cpu_watcher };
    if (!xen_pv_domain())
        return -ENODEV;
    register_xenstore_notifier(&xsn_cpu);
    return 0;
}
arch_initcall(setup_vcpu_hotplug_event);

} // extern "C"
