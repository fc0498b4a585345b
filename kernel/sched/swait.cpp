// Simple wait queues: wake-ups that only wake tasks, under a raw lock, so
// that hard-interrupt handlers may issue them.
#include "swait_local.h"
#include <tovra/sched.h>
#include <tovra/export.h>

extern "C" {

void __init_swait_head(struct swait_head *head, struct lock_class_key *key)
{
    raw_spin_lock_init(&head->lock);
    INIT_LIST_HEAD(&head->list);
}
EXPORT_SYMBOL(__init_swait_head);

void swait_prepare_locked(struct swait_head *head, struct swaiter *w)
{
    __swait_prepare_locked(head, w);
}
EXPORT_SYMBOL(swait_prepare_locked);

void swait_prepare(struct swait_head *head, struct swaiter *w, int state)
{
    raw_spin_guard_irqsave g(&head->lock);
    swait_prepare_locked(head, w);
    __set_current_state(state);
}
EXPORT_SYMBOL(swait_prepare);

void swait_finish_locked(struct swait_head *head, struct swaiter *w)
{
    __swait_finish_locked(head, w);
}
EXPORT_SYMBOL(swait_finish_locked);

// A waker that removed the entry cleared task last: then the lock is not
// needed, and the entry may vanish with our stack.
void swait_finish(struct swait_head *head, struct swaiter *w)
{
    __set_current_state(TASK_RUNNING);
    if (__atomic_load_n(&w->task, __ATOMIC_ACQUIRE)) {
        raw_spin_guard_irqsave g(&head->lock);
        list_del_init(&w->node);
    }
}
EXPORT_SYMBOL(swait_finish);

unsigned int __swait_wake_locked(struct swait_head *head, unsigned int state, unsigned int num)
{
    return __swait_wake_locked_inline(head, state, num);
}
EXPORT_SYMBOL(__swait_wake_locked);

unsigned int __swait_wake(struct swait_head *head, unsigned int state, unsigned int num)
{
    smp_mb();
    if (!swaitqueue_active(head))
        return 0;
    raw_spin_guard_irqsave g(&head->lock);
    return __swait_wake_locked(head, state, num);
}
EXPORT_SYMBOL(__swait_wake);

} // extern "C"
