// FIXME(#13): CPUs neither come nor go yet, so the chain is only
// kept (in priority order) for the hotplug code that will call it, and a
// plain lock stands in for the hotplug lock.
#include <tovra/cpu.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>

static DEFINE_SPINLOCK(cpu_chain_lock);
extern "C" { RAW_NOTIFIER_HEAD(cpu_chain); }    // guarded by cpu_chain_lock

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
    spin_guard g(&cpu_chain_lock);
    return raw_notifier_chain_register(&cpu_chain, nb);
}
EXPORT_SYMBOL(register_cpu_notifier);

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
    spin_guard g(&cpu_chain_lock);
    raw_notifier_chain_unregister(&cpu_chain, nb);
}
EXPORT_SYMBOL(unregister_cpu_notifier);
