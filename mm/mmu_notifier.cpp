// MMU notifiers: the registered secondary users of an mm's page tables and
// the walks that call them. One sleepable-RCU domain covers every mm's list,
// so callbacks may sleep and removal waits for running callbacks.
#include <tovra/mmu_notifier.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/rculist.h>
#include <tovra/srcu.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>

// Guards every mm's notifier list.
extern "C" {
struct srcu_struct srcu;
static bool srcu_ready;
}

namespace {

// Calls the slot of every registered notifier that has one, in list order.
template <typename F>
void for_each_notifier(struct mm_struct *mm, F call)
{
    int id = srcu_read_lock(&srcu);
    struct mmu_notifier *mn;
    hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
        if (!call(mn))
            break;
    srcu_read_unlock(&srcu, id);
}

} // namespace

extern "C" {

void __mmu_notifier_release(struct mm_struct *mm)
{
    // Every release runs before the pages go, each while its notifier is
    // still linked so no invalidation is missed meanwhile; an unregister
    // that got there first has released and unlinked its own.
    mutex_guard rl(&mm->mmu_notifier_mm->release_lock);
    for_each_notifier(mm, [mm](struct mmu_notifier *mn) {
        if (mn->ops->release)
            mn->ops->release(mn, mm);
        return true;
    });
    {
        spin_guard g(&mm->mmu_notifier_mm->lock);
        while (!hlist_empty(&mm->mmu_notifier_mm->list)) {
            struct mmu_notifier *mn = hlist_entry(mm->mmu_notifier_mm->list.first,
                                                  struct mmu_notifier, hlist);
            hlist_del_init_rcu(&mn->hlist);
        }
    }
    synchronize_srcu(&srcu);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
    int young = 0;
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->clear_flush_young)
            young |= mn->ops->clear_flush_young(mn, mm, address);
        return true;
    });
    return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
    int young = 0;
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->test_young)
            young = mn->ops->test_young(mn, mm, address);
        return !young;
    });
    return young;
}

void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->change_pte)
            mn->ops->change_pte(mn, mm, address, pte);
        return true;
    });
}

void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_page)
            mn->ops->invalidate_page(mn, mm, address);
        return true;
    });
}

void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
                                           unsigned long end)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_range_start)
            mn->ops->invalidate_range_start(mn, mm, start, end);
        return true;
    });
}
EXPORT_SYMBOL_GPL(__mmu_notifier_invalidate_range_start);

void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
                                         unsigned long end)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_range_end)
            mn->ops->invalidate_range_end(mn, mm, start, end);
        return true;
    });
}
EXPORT_SYMBOL_GPL(__mmu_notifier_invalidate_range_end);

int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
    if (WARN_ON_ONCE(atomic_read(&mm->mm_users) <= 0 || !srcu_ready))
        return -EINVAL;
    auto *mmu_notifier_mm = (struct mmu_notifier_mm *)kmalloc(sizeof(struct mmu_notifier_mm),
                                                              GFP_KERNEL);
    if (unlikely(!mmu_notifier_mm))
        return -ENOMEM;
    // With every VMA lock held no reverse-map walk or fault of the mm runs
    // while the notifier becomes visible: none of its PTE changes is missed.
    if (int ret = mm_take_all_locks(mm); ret) {
        kfree(mmu_notifier_mm);
        return ret;
    }
    if (!mm_has_notifiers(mm)) {
        INIT_HLIST_HEAD(&mmu_notifier_mm->list);
        spin_lock_init(&mmu_notifier_mm->lock);
        mutex_init(&mmu_notifier_mm->release_lock);
        mm->mmu_notifier_mm = mmu_notifier_mm;
        mmu_notifier_mm = nullptr;
    }
    atomic_inc(&mm->mm_count);
    {
        spin_guard g(&mm->mmu_notifier_mm->lock);
        hlist_add_head_rcu(&mn->hlist, &mm->mmu_notifier_mm->list);
    }
    mm_drop_all_locks(mm);
    kfree(mmu_notifier_mm);
    return 0;
}
EXPORT_SYMBOL_GPL(__mmu_notifier_register);

int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
    down_write(&mm->mmap_sem);
    int ret = __mmu_notifier_register(mn, mm);
    up_write(&mm->mmap_sem);
    return ret;
}
EXPORT_SYMBOL_GPL(mmu_notifier_register);

void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
    {
        // Linked or not is only known under the release lock: teardown
        // may be releasing it right now and unlinks it afterwards.
        mutex_guard rl(&mm->mmu_notifier_mm->release_lock);
        if (!hlist_unhashed(&mn->hlist)) {
            // The secondary user drops its translations before the mm dies.
            int id = srcu_read_lock(&srcu);
            if (mn->ops->release)
                mn->ops->release(mn, mm);
            srcu_read_unlock(&srcu, id);
            spin_guard g(&mm->mmu_notifier_mm->lock);
            hlist_del_init_rcu(&mn->hlist);
        }
    }
    synchronize_srcu(&srcu);
    mmdrop(mm);
}
EXPORT_SYMBOL_GPL(mmu_notifier_unregister);

void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
    WARN_ON(!hlist_empty(&mm->mmu_notifier_mm->list));
    kfree(mm->mmu_notifier_mm);
    mm->mmu_notifier_mm = (struct mmu_notifier_mm *)LIST_POISON1;
}

static int __init mmu_notifier_init(void)
{
    int ret = init_srcu_struct(&srcu);
    srcu_ready = ret == 0;
    return ret;
}
subsys_initcall(mmu_notifier_init);

} // extern "C"
