// User-return notifiers: per-CPU lists that the return-to-user path walks
// while the CPU's thread flag says one is registered. The flag follows the
// CPU from task to task at each switch, so whichever task returns first
// fires them.
#include <tovra/user-return-notifier.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <x86/thread_info.h>

extern "C" {

DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

// Preemption disabled: the list and the flag belong to this CPU.
void user_return_notifier_register(struct user_return_notifier *urn)
{
    set_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
    hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}
EXPORT_SYMBOL_GPL(user_return_notifier_register);

// On the CPU that registered urn, preemption disabled.
void user_return_notifier_unregister(struct user_return_notifier *urn)
{
    hlist_del(&urn->link);
    if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
        clear_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
}
EXPORT_SYMBOL_GPL(user_return_notifier_unregister);

// The successor is read before each call, so a callback may unregister
// itself.
void fire_user_return_notifiers(void)
{
    struct user_return_notifier *urn;
    struct hlist_node *tmp;
    preempt_disable();
    hlist_for_each_entry_safe(urn, tmp, this_cpu_ptr(&return_notifier_list), link)
        urn->on_user_return(urn);
    preempt_enable();
}

} // extern "C"
