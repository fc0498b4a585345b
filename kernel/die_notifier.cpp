// The die chain: callbacks that may take a trap or an oops before the
// default handling. Every trap handler and the oops report offer their
// event here first; a callback that returns NOTIFY_STOP consumes it.
#include <tovra/notifier.h>
#include <tovra/vmalloc.h>
#include <tovra/export.h>

extern "C" {

ATOMIC_NOTIFIER_HEAD(die_chain);

// A callback in module memory must be reachable from any page table, since
// a trap may come in any context.
int register_die_notifier(struct notifier_block *nb)
{
    vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}
EXPORT_SYMBOL_GPL(register_die_notifier);

int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_die_notifier);

int notify_die(unsigned long val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = { regs, str, err, trap, sig };
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

}
