// Hardware contexts learn of dead CPUs through this list: the CPU chain
// calls it once a CPU has died completely, in a context that may sleep.
#include <tovra/blk-mq.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/bug.h>
#include <tovra/init.h>

extern "C" {

LIST_HEAD(blk_mq_cpu_notify_list);
// Guards blk_mq_cpu_notify_list; callbacks run under it and must not
// register or unregister notifiers.
DEFINE_SPINLOCK(blk_mq_cpu_notify_lock);

static int blk_mq_main_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    struct blk_mq_cpu_notifier *notify;

    if (action != CPU_POST_DEAD)
        return NOTIFY_OK;
    spin_lock(&blk_mq_cpu_notify_lock);
    list_for_each_entry(notify, &blk_mq_cpu_notify_list, list)
        notify->notify(notify->data, action, cpu);
    spin_unlock(&blk_mq_cpu_notify_lock);
    return NOTIFY_OK;
}

void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    BUG_ON(!notifier->notify);
    spin_lock(&blk_mq_cpu_notify_lock);
    list_add_tail(&notifier->list, &blk_mq_cpu_notify_list);
    spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    spin_lock(&blk_mq_cpu_notify_lock);
    list_del(&notifier->list);
    spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
                              void (*fn)(void *, unsigned long, unsigned int), void *data)
{
    notifier->notify = fn;
    notifier->data = data;
}

void __init blk_mq_cpu_init(void)
{
    hotcpu_notifier(blk_mq_main_cpu_notify, 0);
}

} // extern "C"
