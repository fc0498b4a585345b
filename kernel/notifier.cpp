// Notifier chains: the ordered insertion, the removal and the walk every
// chain kind shares, and the locking of each kind around them.
#include <tovra/notifier.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/rcupdate.h>
#include <tovra/srcu.h>
#include <tovra/mutex.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Past every block of higher or equal priority: equals keep their order.
// next is set before the link is published, so a walker under RCU sees
// either chain whole.
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl && (*nl)->priority >= n->priority)
        nl = &(*nl)->next;
    n->next = *nl;
    rcu_assign_pointer(*nl, n);
    return 0;
}

static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
    for (struct notifier_block *p = *nl; p; p = p->next)
        if (p == n)
            return 0;
    return notifier_chain_register(nl, n);
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
    }
    return -ENOENT;
}

// next is read before the call: a raw chain's callback may remove itself.
// Global so that the kprobes blacklist finds it at link time.
int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
                        int nr_to_call, int *nr_calls);
int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
                        int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = rcu_dereference_raw(*nl);
    while (nb && nr_to_call) {
        struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    spin_guard g(&nh->lock);
    return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(atomic_notifier_chain_register);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    int ret;
    {
        spin_guard g(&nh->lock);
        ret = notifier_chain_unregister(&nh->head, n);
    }
    synchronize_rcu();
    return ret;
}
EXPORT_SYMBOL_GPL(atomic_notifier_chain_unregister);

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL_GPL(__atomic_notifier_call_chain);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(atomic_notifier_call_chain);

// Sleeping locks may not be taken while the system boots; it is one thread then.
static bool notifier_early_boot(void)
{
    return system_state == SYSTEM_BOOTING;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (notifier_early_boot())
        return notifier_chain_register(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_register);

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (notifier_early_boot())
        return notifier_chain_cond_register(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_cond_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_cond_register);

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (notifier_early_boot())
        return notifier_chain_unregister(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_unregister);

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    // An unlocked look is enough to skip an empty chain: a block registered
    // meanwhile could as well have come after the call.
    if (rcu_access_pointer(nh->head)) {
        down_read(&nh->rwsem);
        ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
        up_read(&nh->rwsem);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(__blocking_notifier_call_chain);

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(blocking_notifier_call_chain);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_register);

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_unregister);

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}
EXPORT_SYMBOL_GPL(__raw_notifier_call_chain);

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(raw_notifier_call_chain);

// ---- SRCU chains ----

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}
EXPORT_SYMBOL_GPL(srcu_init_notifier_head);

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (notifier_early_boot())
        return notifier_chain_register(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_register);

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (notifier_early_boot())
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    // No walker still holds n once this returns.
    synchronize_srcu(&nh->srcu);
    return ret;
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_unregister);

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}
EXPORT_SYMBOL_GPL(__srcu_notifier_call_chain);

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(srcu_notifier_call_chain);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

}
