// FIXME(#13): CPUs neither come nor go yet, so the chain is only
// kept (in priority order) for the hotplug code that will call it.
#include <tovra/cpu.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>

static DEFINE_SPINLOCK(cpu_chain_lock);
static struct notifier_block *cpu_chain;    // guarded by cpu_chain_lock

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
    spin_guard g(&cpu_chain_lock);
    struct notifier_block **pp = &cpu_chain;
    while (*pp && (*pp)->priority >= nb->priority)
        pp = &(*pp)->next;
    nb->next = *pp;
    *pp = nb;
    return 0;
}
EXPORT_SYMBOL(register_cpu_notifier);

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
    spin_guard g(&cpu_chain_lock);
    for (struct notifier_block **pp = &cpu_chain; *pp; pp = &(*pp)->next) {
        if (*pp == nb) {
            *pp = nb->next;
            return;
        }
    }
}
EXPORT_SYMBOL(unregister_cpu_notifier);
