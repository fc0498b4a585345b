// clear_refs' soft-dirty clear of one entry against another CPU writing
// through that entry meanwhile; a pagemap read against a change of an
// entry in progress.
#include "internal.h"
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_mm.h>
#include <tovra/mman.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <x86/pgtable.h>

namespace {

constexpr int ROUNDS = 200;
constexpr int ENTRIES = 256;                // one table's worth, cleared upwards
constexpr unsigned long FRAME = 0x1000;

struct dirty_race {
    pte_t pte[ENTRIES] __aligned(8);
    atomic_t round;             // the entries are fresh for this round
    atomic_t started;           // the other CPU is on its way through them
    atomic_t swept;             // and it is done
    bool gave_up;
    bool dirtied[ENTRIES];      // the other CPU set this entry's dirty bit
};

// The other CPU stands for the processor writing through each entry, from
// the top of the table down, while the clear goes up: where they meet, a
// write may land between the clear's read of an entry and its store. A
// present writable clean entry gets its dirty bit in one locked update of
// the lower half; a write-protected one would fault instead (the fault
// marks the page), and the entries below it are cleared too. An entry
// taken out is looked at again, as the fault would wait for the table's
// lock.
int page_walker(void *p)
{
    auto *r = static_cast<dirty_race *>(p);
    for (int n = 1; n <= ROUNDS; n++) {
        if (!spin_until([&] { return atomic_read(&r->round) >= n; }, 60)) {
            WRITE_ONCE(r->gave_up, true);
            break;
        }
        // Set off once the clear has begun at the bottom: the two meet
        // half-way whatever the host's delays.
        auto *first = reinterpret_cast<u32 *>(&r->pte[0]);
        if (!spin_until([&] {
                u32 v = __atomic_load_n(first, __ATOMIC_SEQ_CST);
                return (v & _PAGE_PRESENT) && !(v & _PAGE_RW);
            }, 60)) {
            WRITE_ONCE(r->gave_up, true);
            break;
        }
        atomic_set(&r->started, n);
        for (int i = ENTRIES - 1; i > 0; i--) {
            auto *lo = reinterpret_cast<u32 *>(&r->pte[i]);
            u32 v = __atomic_load_n(lo, __ATOMIC_SEQ_CST);
            while (!(v & _PAGE_PRESENT)) {
                cpu_relax();
                v = __atomic_load_n(lo, __ATOMIC_SEQ_CST);
            }
            if (!(v & _PAGE_RW))
                break;
            while ((v & _PAGE_RW) && !(v & _PAGE_DIRTY)) {
                if (__atomic_compare_exchange_n(lo, &v, v | _PAGE_DIRTY, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
                    r->dirtied[i] = true;
                    break;
                }
            }
        }
        smp_wmb();
        atomic_set(&r->swept, n);
    }
    return wait_for_stop();
}

} // namespace

KTEST(mprotect, soft_dirty_clear_keeps_a_dirty_bit_set_meanwhile)
{
    if (num_online_cpus() < 2)
        return;
    static dirty_race r;
    memset(&r, 0, sizeof(r));
    static struct vm_area_struct vma;
    memset(&vma, 0, sizeof(vma));
    vma.vm_mm = &init_mm;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SOFTDIRTY;
    unsigned int other = cpumask_next((int)raw_smp_processor_id(), cpu_online_mask);
    if (other >= (unsigned int)nr_cpu_ids)
        other = cpumask_first(cpu_online_mask);
    struct task_struct *t = kthread_create(page_walker, &r, "soft-dirty-walker");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, other);
    wake_up_process(t);

    const pte_t fresh = __pte((FRAME << PAGE_SHIFT) | _PAGE_PRESENT | _PAGE_RW | _PAGE_USER |
                              _PAGE_ACCESSED | _PAGE_SOFT_DIRTY);
    int dirtied = 0, lost = 0, bad = 0, rounds = 0;
    auto done = [&](atomic_t *v, int n) {
        return spin_until([&] { return atomic_read(v) >= n || READ_ONCE(r.gave_up); }, 60) &&
               !READ_ONCE(r.gave_up);
    };
    for (int n = 1; n <= ROUNDS; n++) {
        memset(r.dirtied, 0, sizeof(r.dirtied));
        for (int i = 0; i < ENTRIES; i++)
            set_pte(&r.pte[i], fresh);
        smp_mb();
        atomic_set(&r.round, n);
        for (int i = 0; i < ENTRIES; i++) {
            clear_soft_dirty(&vma, 0x10000000UL + (unsigned long)i * PAGE_SIZE, &r.pte[i]);
            if (i == 0 && !done(&r.started, n))
                break;
        }
        if (READ_ONCE(r.gave_up))
            break;
        if (!done(&r.swept, n))
            break;
        smp_rmb();
        rounds++;
        for (int i = 0; i < ENTRIES; i++) {
            const pte_t now = r.pte[i];
            // Always: the frame, present, write-protected, soft-dirty gone.
            if (!pte_present(now) || pte_pfn(now) != FRAME || (pte_val(now) & _PAGE_RW) ||
                (pte_val(now) & _PAGE_SOFT_DIRTY))
                bad++;
            if (r.dirtied[i]) {
                dirtied++;
                if (!pte_dirty(now))
                    lost++;
            }
        }
    }
    kthread_stop(t);
    KEXPECT_EQ(rounds, ROUNDS);
    KEXPECT_EQ(bad, 0);
    KEXPECT_EQ(lost, 0, "of %d writes through the entries", dirtied);
    KEXPECT(!(vma.vm_flags & VM_SOFTDIRTY));
}

namespace {

struct pagemap_reader {
    struct mm_struct *mm;
    unsigned long addr;
    u64 entry;
    int result;
    atomic_t done;
};

int pagemap_reader_fn(void *p)
{
    auto *r = static_cast<pagemap_reader *>(p);
    r->result = pagemap_entries_for_test(r->mm, r->addr, &r->entry, 1);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

} // namespace

// An entry changes in two halves under its table's lock: a pagemap read
// meanwhile waits for the lock and shows the entry as it is afterwards.
KTEST(mprotect, pagemap_reads_entries_under_the_table_lock)
{
    ktest_mm::test_space s;
    KASSERT(s);
    unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(addr));
    char one = 1;
    KASSERT(!copy_to_user(user_ptr<void>(addr), &one, 1));
    u64 before = 0;
    KASSERT(pagemap_entries_for_test(s.mm(), addr, &before, 1) == 1);
    KASSERT((before >> 63) & 1, "the touched page is not present: %llx", before);

    static pagemap_reader r;
    memset(&r, 0, sizeof(r));
    r.mm = s.mm();
    r.addr = addr;
    struct task_struct *t = locking_ktest::make_fifo_thread(pagemap_reader_fn, &r, 1,
                                                            "ktest_pagemap");
    KASSERT(!IS_ERR(t));
    spinlock_t *ptl;
    pte_t *pte = get_locked_pte(s.mm(), addr, &ptl);
    KASSERT(pte);
    const pte_t saved = *pte;
    // Half-way through a change: the lower half cleared first.
    set_pte_at(s.mm(), addr, pte, __pte(pte_val(saved) & ~0xffffffffULL));
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &ptl->lock, &r.done);
    bool waited = !atomic_read(&r.done);
    set_pte_at(s.mm(), addr, pte, saved);
    pte_unmap_unlock(pte, ptl);
    KEXPECT(yield_until(&r.done, 1), "the read did not finish");
    kthread_stop(t);
    KEXPECT(waited, "the read did not wait for the table's lock");
    KEXPECT_EQ(r.result, 1);
    KEXPECT_EQ(r.entry, before, "the read saw the entry half-written");
}
