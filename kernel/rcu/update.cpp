// What every RCU flavour shares: the expedite switch and the stall-warning
// tunables with their panic hook.
#define MODULE_PARAM_PREFIX "rcupdate."
#include "tree.h"
#include <tovra/rcupdate.h>
#include <tovra/moduleparam.h>
#include <tovra/notifier.h>
#include <tovra/panic.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/init.h>

extern "C" {

int rcu_expedited;
EXPORT_SYMBOL(rcu_expedited);
module_param_named(rcu_expedited, rcu_expedited, int, 0644);

int rcu_cpu_stall_suppress;
module_param_named(rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = 21;     // seconds
module_param_named(rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int, 0644);

// The timeout is cut into 3..300 seconds and the cut value stored back.
int rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * HZ;
}

// A panic's own messages must not be buried under stall reports.
static int rcu_panic(struct notifier_block *self, unsigned long action, void *ptr)
{
    (void)self;
    (void)action;
    (void)ptr;
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = { rcu_panic, nullptr, 0 };

void __init check_cpu_stall_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
}

}  // extern "C"
