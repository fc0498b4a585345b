#pragma once
// Secondary MMUs (shadow page tables, devices with their own tables) follow
// a process's page tables through notifiers registered on its mm. The
// callbacks run inside a sleepable-RCU read section: they may sleep.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/mm_types.h>
#include <x86/pgtable_types.h>

struct mmu_notifier;

// Every slot may be empty.
struct mmu_notifier_ops {
    // The mm is torn down: drop every secondary translation, make no more.
    void (*release)(struct mmu_notifier *mn, struct mm_struct *mm);
    // Non-zero if the page at address was accessed; the state is cleared.
    int (*clear_flush_young)(struct mmu_notifier *mn, struct mm_struct *mm,
                             unsigned long address);
    int (*test_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
    void (*change_pte)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address,
                       pte_t pte);
    // After the PTE lock is dropped.
    void (*invalidate_page)(struct mmu_notifier *mn, struct mm_struct *mm,
                            unsigned long address);
    // Between the two no new translation of [start, end) may be made.
    void (*invalidate_range_start)(struct mmu_notifier *mn, struct mm_struct *mm,
                                   unsigned long start, unsigned long end);
    void (*invalidate_range_end)(struct mmu_notifier *mn, struct mm_struct *mm,
                                 unsigned long start, unsigned long end);
};
static_assert(sizeof(struct mmu_notifier_ops) == 7 * sizeof(void *));

struct mmu_notifier {
    struct hlist_node hlist;        // unhashed while not registered
    const struct mmu_notifier_ops *ops;
};
static_assert(sizeof(struct mmu_notifier) == 3 * sizeof(void *));
static_assert(offsetof(struct mmu_notifier, ops) == 2 * sizeof(void *));

struct mmu_notifier_mm {
    struct hlist_head list;         // registered notifiers, read under the SRCU domain
    spinlock_t lock;                // serialises additions and removals
    // Held across a release and the unlink after it, so teardown and an
    // unregister never both release one notifier.
    struct mutex release_lock;
};

extern "C" {
// Take mmap_sem for writing (the double-underscore form: the caller holds it).
// 0, -ENOMEM, or -EINTR when a signal interrupts taking the VMA locks.
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
// Calls release unless teardown did already; afterwards no callback of mn runs.
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm);

void __mmu_notifier_release(struct mm_struct *mm);
void __mmu_notifier_mm_destroy(struct mm_struct *mm);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte);
void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
                                           unsigned long end);
void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
                                         unsigned long end);
}

// The memory code's calls: nothing beyond one test while no notifier was
// ever registered on the mm.
static inline bool mm_has_notifiers(struct mm_struct *mm)
{
    return unlikely(mm->mmu_notifier_mm != nullptr);
}

static inline void mmu_notifier_release(struct mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_release(mm);
}

static inline void mmu_notifier_mm_destroy(struct mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_mm_destroy(mm);
}

static inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
    if (mm_has_notifiers(mm))
        return __mmu_notifier_clear_flush_young(mm, address);
    return 0;
}

static inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
    if (mm_has_notifiers(mm))
        return __mmu_notifier_test_young(mm, address);
    return 0;
}

static inline void mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_change_pte(mm, address, pte);
}

static inline void mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_page(mm, address);
}

static inline void mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
                                                       unsigned long end)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_range_start(mm, start, end);
}

static inline void mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
                                                     unsigned long end)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_range_end(mm, start, end);
}

#include <x86/pgtable.h>

// Page-table operations that tell the secondary MMUs too. The caller holds
// the PTE lock.
static inline int ptep_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address,
                                                pte_t *ptep)
{
    int young = ptep_clear_flush_young(vma, address, ptep);
    young |= mmu_notifier_clear_flush_young(vma->vm_mm, address);
    return young;
}

// The secondary MMUs learn the new entry before the primary one holds it.
static inline void set_pte_at_notify(struct mm_struct *mm, unsigned long address, pte_t *ptep,
                                     pte_t pte)
{
    mmu_notifier_change_pte(mm, address, pte);
    set_pte_at(mm, address, ptep, pte);
}
