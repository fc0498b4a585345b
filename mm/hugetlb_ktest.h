#pragma once
// Huge-page fixtures of the in-kernel tests: the default class's pool sized
// for a scope, its counts, a fresh address space run by a thread, and a
// no-reserve huge-page file.
#include <tovra/ktest.h>
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/vmstat.h>
#include <tovra/uaccess.h>

namespace hugetlb_ktest {

constexpr unsigned long HP = PMD_SIZE;

inline struct hstate *H() { return &default_hstate; }

// The default class's pool at `pages` for the scope, empty (and without
// surplus) afterwards.
struct pool_scope {
    bool ok;
    explicit pool_scope(unsigned long pages)
    {
        H()->max_huge_pages = set_max_huge_pages(H(), pages);
        ok = H()->max_huge_pages == pages;
    }
    ~pool_scope()
    {
        {
            spin_guard g(&hugetlb_lock);
            H()->nr_overcommit_huge_pages = 0;
        }
        H()->max_huge_pages = set_max_huge_pages(H(), 0);
    }
};

struct counts {
    unsigned long nr, free, resv, surplus;
    bool operator==(const counts &o) const
    {
        return nr == o.nr && free == o.free && resv == o.resv && surplus == o.surplus;
    }
};

inline counts now()
{
    spin_guard g(&hugetlb_lock);
    return {H()->nr_huge_pages, H()->free_huge_pages, H()->resv_huge_pages, H()->surplus_huge_pages};
}

#define KEXPECT_POOL(n_, f_, r_, s_, what)                                                     \
    do {                                                                                       \
        hugetlb_ktest::counts c__ = hugetlb_ktest::now();                                      \
        hugetlb_ktest::counts w__ = {(unsigned long)(n_), (unsigned long)(f_),                 \
                                     (unsigned long)(r_), (unsigned long)(s_)};                \
        KEXPECT(c__ == w__, "%s: pool %lu/%lu/%lu/%lu, want %lu/%lu/%lu/%lu", what, c__.nr,    \
                c__.free, c__.resv, c__.surplus, w__.nr, w__.free, w__.resv, w__.surplus);     \
    } while (0)

inline unsigned long buddy_allocs()
{
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[HTLB_BUDDY_PGALLOC];
}

// A thread that borrows a fresh address space for the body.
struct space_run {
    void (*fn)(struct ktest *kt, struct mm_struct *mm, void *arg);
    struct ktest *kt;
    void *arg;
    struct mm_struct *mm;
    struct completion done;
};

inline int space_thread(void *p)
{
    auto *r = static_cast<space_run *>(p);
    use_mm(r->mm);
    r->fn(r->kt, r->mm, r->arg);
    unuse_mm(r->mm);
    complete(&r->done);
    return 0;
}

inline void with_space(struct ktest *__kt, void (*fn)(struct ktest *, struct mm_struct *, void *),
                void *arg = nullptr)
{
    space_run r = {fn, __kt, arg, mm_alloc(), {}};
    KASSERT(r.mm);
    r.mm->mmap_base = TASK_UNMAPPED_BASE;
    r.mm->get_unmapped_area = arch_get_unmapped_area;
    r.mm->task_size = TASK_SIZE;
    init_completion(&r.done);
    struct task_struct *t = kthread_run(space_thread, &r, "hugetlb-ktest");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&r.done);
    mmput(r.mm);
}

inline bool mapped(unsigned long a) { return !IS_ERR_VALUE(a); }

inline int touch(unsigned long addr, bool write)
{
    char c = 0;
    if (write)
        return put_user((char)1, user_ptr<char>(addr));
    return get_user(c, user_ptr<char>(addr));
}

inline struct file *huge_file(unsigned long pages)
{
    struct user_struct *user;
    return hugetlb_file_setup("ktest", pages * HP, VM_NORESERVE, &user, HUGETLB_ANONHUGE_INODE, 0);
}

// The huge entry that maps addr, read under its lock; empty without one.
inline pte_t huge_entry_at(struct mm_struct *mm, unsigned long addr)
{
    pte_t none = {};
    pte_t *ptep = huge_pte_offset(mm, addr & ~(HP - 1));
    if (!ptep)
        return none;
    spinlock_t *ptl = huge_pte_lock(H(), mm, ptep);
    pte_t pte = huge_ptep_get(ptep);
    spin_unlock(ptl);
    return pte;
}

// The first page of the pool's free list, left there.
inline struct page *first_free_huge_page()
{
    spin_guard g(&hugetlb_lock);
    if (list_empty(&H()->hugepage_freelists[0]))
        return nullptr;
    return list_first_entry(&H()->hugepage_freelists[0], struct page, lru);
}

} // namespace hugetlb_ktest
