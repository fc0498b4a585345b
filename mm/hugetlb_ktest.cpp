// In-kernel tests of huge pages: the pool growing and shrinking (in-use
// pages turned surplus and back), the surplus limit, reservations through
// map, fault, unmap and truncation, the subpool limit of a mount, the
// reservation a freed page gives back, reserved pages kept when fewer are
// free, secondary MMUs told of copies, fork and the owner's unmaps of a
// child, and with several CPUs racing faults
// on one file index, a mapping reserving while another space faults the
// file, and a pool resized while pages come and go.
#include <tovra/ktest.h>
#include "hugetlb_ktest.h"
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/vmstat.h>
#include <tovra/pagemap.h>
#include <tovra/mount.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/timer.h>
#include <tovra/ktest_threads.h>
#include <tovra/futex.h>
#include <tovra/mmu_notifier.h>
#include "borrowed_space_ktest.h"

using namespace hugetlb_ktest;

KTEST(hugetlb, pool_grows_shrinks_and_keeps_pages_in_use)
{
    pool_scope pool(0);
    unsigned long allocs = buddy_allocs();
    KEXPECT_EQ(set_max_huge_pages(H(), 3), 3ul);
    KEXPECT_POOL(3, 3, 0, 0, "grown to 3");
    KEXPECT_EQ(buddy_allocs() - allocs, 3ul);

    struct page *page = alloc_huge_page_node(H(), 0);
    KASSERT(page);
    KEXPECT(PageHuge(page) && PageHeadHuge(page) && PageHuge(page + 5) && !PageHeadHuge(page + 5));
    KEXPECT_POOL(3, 2, 0, 0, "one page taken");

    // Shrinking below what is in use leaves the page, marked surplus.
    KEXPECT_EQ(set_max_huge_pages(H(), 0), 0ul);
    KEXPECT_POOL(1, 0, 0, 1, "the page in use stays as surplus");
    // Growing turns it persistent again without a new allocation.
    allocs = buddy_allocs();
    KEXPECT_EQ(set_max_huge_pages(H(), 1), 1ul);
    KEXPECT_POOL(1, 0, 0, 0, "surplus made persistent");
    KEXPECT_EQ(buddy_allocs(), allocs, "no page allocated");

    KEXPECT_EQ(set_max_huge_pages(H(), 0), 0ul);
    put_page(page);
    KEXPECT_POOL(0, 0, 0, 0, "a surplus page leaves when freed");
}

KTEST(hugetlb, surplus_pages_within_the_overcommit_limit)
{
    pool_scope pool(0);
    KEXPECT(!alloc_buddy_huge_page(H(), -1), "no surplus without an overcommit limit");
    KEXPECT_POOL(0, 0, 0, 0, "a refused surplus page is not counted");
    {
        spin_guard g(&hugetlb_lock);
        H()->nr_overcommit_huge_pages = 1;
    }
    struct page *a = alloc_buddy_huge_page(H(), -1);
    KEXPECT(a);
    KEXPECT(!alloc_buddy_huge_page(H(), -1), "the limit is 1");
    KEXPECT_POOL(1, 0, 0, 1, "one surplus page");
    if (a)
        put_page(a);
    KEXPECT_POOL(0, 0, 0, 0, "freed back to the allocator");
}

KTEST(hugetlb, freeing_a_flagged_page_restores_its_reservation)
{
    pool_scope pool(2);
    KASSERT(pool.ok);
    KEXPECT_EQ(hugetlb_acct_memory(H(), 1), 0);
    KEXPECT_POOL(2, 2, 1, 0, "one reserved");
    struct page *page;
    {
        spin_guard g(&hugetlb_lock);
        page = dequeue_huge_page_node(H(), 0);
        KASSERT(page);
        SetPagePrivate(page);
        H()->resv_huge_pages--;
    }
    KEXPECT_POOL(2, 1, 0, 0, "the reservation consumed");
    put_page(page);
    KEXPECT_POOL(2, 2, 1, 0, "freeing gives it back");
    KEXPECT(!PagePrivate(page), "the flag is cleared");
    KEXPECT_EQ(hugetlb_acct_memory(H(), -1), 0);
    KEXPECT_POOL(2, 2, 0, 0, "released");
    KEXPECT_EQ(hugetlb_acct_memory(H(), 3), -ENOMEM, "beyond the pool");
    KEXPECT_POOL(2, 2, 0, 0, "a refused reservation leaves nothing");
}

// A poisoned free page leaves fewer free pages than reserved ones: what is
// left stays for the reservations, neither migration's allocation nor a
// no-reserve fault takes it.
KTEST(hugetlb, fewer_free_than_reserved_pages_keeps_them_reserved)
{
    pool_scope pool(2);
    KASSERT(pool.ok);
    KEXPECT_EQ(hugetlb_acct_memory(H(), 2), 0);
    struct page *poisoned = first_free_huge_page();
    KASSERT(poisoned);
    KEXPECT_EQ(dequeue_hwpoisoned_huge_page(poisoned), 0);
    KEXPECT_POOL(2, 1, 2, 0, "one of two reserved pages poisoned");

    struct page *taken = alloc_huge_page_node(H(), 0);
    KEXPECT(!taken, "migration took a reserved page");
    if (taken)
        put_page(taken);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *, void *) {
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f));
        unsigned long a =
            vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, 0);
        KASSERT(mapped(a));
        KEXPECT_EQ(touch(a, true), -EFAULT, "a no-reserve fault took a reserved page");
        KEXPECT_EQ(vm_munmap(a, HP), 0);
        __fput_sync(f);
    });
    KEXPECT_POOL(2, 1, 2, 0, "nothing taken");

    put_page(poisoned);
    KEXPECT_EQ(hugetlb_acct_memory(H(), -2), 0);
    KEXPECT_POOL(2, 2, 0, 0, "back");
}

KTEST(hugetlb, reservations_through_map_fault_unmap_and_truncate)
{
    pool_scope pool(4);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *, void *) {
        struct file *f = huge_file(4);
        KASSERT(!IS_ERR(f));
        KEXPECT_POOL(4, 4, 0, 0, "a no-reserve file reserves nothing");

        // A private mapping reserves its whole range even read-only;
        // closing it after one fault gives the rest back.
        unsigned long a = vm_mmap(f, 0, 4 * HP, PROT_READ, MAP_PRIVATE, 0);
        KASSERT(mapped(a));
        KEXPECT_EQ(a & (HP - 1), 0ul, "aligned");
        KEXPECT_POOL(4, 4, 4, 0, "private map of 4 pages");
        KEXPECT_EQ(touch(a + HP + 100, false), 0);
        KEXPECT_POOL(4, 3, 3, 0, "one page faulted");
        KEXPECT_EQ(vm_munmap(a, 4 * HP), 0);
        KEXPECT_POOL(4, 4, 0, 0, "closing gives 3 back and frees the page");

        // Two shared mappings of one range reserve it once.
        a = vm_mmap(f, 0, 3 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        unsigned long b = vm_mmap(f, 0, 3 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KASSERT(mapped(a) && mapped(b));
        KEXPECT_POOL(4, 4, 3, 0, "two shared maps of 3 pages");
        KEXPECT_EQ(touch(a, true), 0);
        KEXPECT_EQ(touch(b + 10, false), 0);
        KEXPECT_POOL(4, 3, 2, 0, "both see the one page of index 0");
        KEXPECT_EQ(vm_munmap(a, 3 * HP), 0);
        KEXPECT_EQ(vm_munmap(b, 3 * HP), 0);
        KEXPECT_POOL(4, 3, 2, 0, "the file keeps its page and reservations");
        KEXPECT_EQ(file_inode(f)->i_blocks, (blkcnt_t)(HP / 512));

        // Truncation frees the page and the unconsumed reservations.
        KEXPECT_EQ(do_truncate(f->f_path.dentry, HP / 2, 0, f), -EINVAL, "not a huge-page size");
        KEXPECT_EQ(do_truncate(f->f_path.dentry, HP, 0, f), 0);
        KEXPECT_POOL(4, 3, 0, 0, "indexes 1 and 2 gave back their reservations");
        KEXPECT_EQ(do_truncate(f->f_path.dentry, 0, 0, f), 0);
        KEXPECT_POOL(4, 4, 0, 0, "the page went");
        KEXPECT_EQ(file_inode(f)->i_blocks, (blkcnt_t)0);

        // Beyond the pool: refused at mmap, nothing left behind.
        KEXPECT_EQ((long)vm_mmap(f, 0, 5 * HP, PROT_READ, MAP_PRIVATE, 0), (long)-ENOMEM);
        KEXPECT_POOL(4, 4, 0, 0, "refused");

        // A writable shared map grows the empty file, through the size's
        // sequence count, on which its readers retry a torn 64-bit read.
        const unsigned size_seq = READ_ONCE(file_inode(f)->i_size_seqcount.sequence);
        a = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KASSERT(mapped(a));
        KEXPECT_EQ(i_size_read(file_inode(f)), (loff_t)HP);
        KEXPECT(READ_ONCE(file_inode(f)->i_size_seqcount.sequence) != size_seq,
                "the size was stored past its readers' sequence count");
        KEXPECT_EQ(vm_munmap(a, HP), 0);
        __fput_sync(f);
        KEXPECT_POOL(4, 4, 0, 0, "the file's release");
    });
}

// A free hint is taken aligned up to the huge-page size; one that cannot
// be (its aligned form would pass the top of the address space, or the
// range would end above user space) is searched past like none, never
// wrapped round to 0.
KTEST(hugetlb, hinted_mappings_are_placed_aligned_below_the_user_limit)
{
    pool_scope pool(1);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *, void *) {
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f));
        struct { unsigned long hint, want; } cases[] = {
            { 0x30000000, 0x30000000 },
            { 0x30001000, 0x30200000 },
            { TASK_SIZE - HP, TASK_SIZE - HP },
            { TASK_SIZE - HP + 0x1000, 0 },
            { 0xfff00000, 0 },
            { ~0UL - HP + 2, 0 },
        };
        for (const auto &c : cases) {
            unsigned long a = vm_mmap(f, c.hint, HP, PROT_READ, MAP_SHARED, 0);
            KEXPECT(mapped(a), "hint %#lx: %ld", c.hint, (long)a);
            if (!mapped(a))
                continue;
            if (c.want)
                KEXPECT_EQ(a, c.want, "hint %#lx", c.hint);
            else
                KEXPECT(a >= TASK_UNMAPPED_BASE && a <= TASK_SIZE - HP && !(a & (HP - 1)),
                        "hint %#lx placed at %#lx", c.hint, a);
            KEXPECT_EQ(vm_munmap(a, HP), 0);
        }
        __fput_sync(f);
    });
}

KTEST(hugetlb, mount_page_limit)
{
    pool_scope pool(4);
    KASSERT(pool.ok);
    char opts[] = "size=4M";
    struct vfsmount *mnt = vfs_kern_mount(&hugetlbfs_fs_type, 0, "hugetlbfs", opts);
    KASSERT(!IS_ERR(mnt));
    // The root's mapping stands in for a file's: the limit is the mount's.
    struct inode *inode = mnt->mnt_root->d_inode;
    KEXPECT_EQ(hugetlb_reserve_pages(inode, 0, 3, nullptr, 0), -ENOSPC);
    KEXPECT_POOL(4, 4, 0, 0, "nothing reserved beyond the limit");
    KEXPECT_EQ(hugetlb_reserve_pages(inode, 0, 2, nullptr, 0), 0);
    KEXPECT_POOL(4, 4, 2, 0, "2 pages within it");
    KEXPECT_EQ(hugetlb_reserve_pages(inode, 1, 2, nullptr, 0), 0, "reserved already");
    KEXPECT_POOL(4, 4, 2, 0, "the same range counts once");
    hugetlb_unreserve_pages(inode, 0, 0);
    KEXPECT_POOL(4, 4, 0, 0, "given back");
    mntput(mnt);

    char bad[] = "pagesize=4M";
    KEXPECT_EQ(PTR_ERR(vfs_kern_mount(&hugetlbfs_fs_type, 0, "hugetlbfs", bad)), (long)-EINVAL);
}

// ---- Several CPUs ----

namespace {

struct fault_race {
    struct mm_struct *mm;
    unsigned long addr;
    atomic_t ready;
    atomic_t go;
    atomic_t failures;
    struct completion done;
    atomic_t left;
};

int fault_racer(void *p)
{
    auto *r = static_cast<fault_race *>(p);
    use_mm(r->mm);
    atomic_inc(&r->ready);
    while (!atomic_read(&r->go))
        cpu_relax();
    char c;
    if (get_user(c, user_ptr<char>(r->addr + 4096)) || c != 0)
        atomic_inc(&r->failures);
    unuse_mm(r->mm);
    if (atomic_dec_and_test(&r->left))
        complete(&r->done);
    return 0;
}

} // namespace

namespace {

// A secondary MMU that notes the ranges announced to it.
struct range_rec {
    struct mmu_notifier mn = {};
    int starts = 0, ends = 0;
    unsigned long lo = ~0UL, hi = 0;
    void reset()
    {
        starts = ends = 0;
        lo = ~0UL;
        hi = 0;
    }
    bool covered(unsigned long start, unsigned long end) const
    {
        return starts > 0 && starts == ends && lo <= start && hi >= end;
    }
};

void range_rec_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long start,
                     unsigned long end)
{
    range_rec *r = container_of(mn, range_rec, mn);
    r->starts++;
    r->lo = min(r->lo, start);
    r->hi = max(r->hi, end);
}

void range_rec_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
    container_of(mn, range_rec, mn)->ends++;
}

const struct mmu_notifier_ops range_rec_ops = {
    .invalidate_range_start = range_rec_start,
    .invalidate_range_end = range_rec_end,
};

} // namespace

// A secondary MMU hears of every huge entry that changes page or loses its
// write bit: a private copy of the file's page, fork's write-protect, and
// the child's mapping taken away when the owner's copy finds the pool
// empty.
KTEST(hugetlb, copies_fork_and_owner_unmaps_are_announced)
{
    pool_scope pool(2);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f));
        unsigned long sh = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        unsigned long pr = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
        KASSERT(mapped(sh) && mapped(pr));
        KEXPECT_EQ(touch(sh, true), 0);
        KEXPECT_EQ(touch(pr, false), 0);
        range_rec r;
        r.mn.ops = &range_rec_ops;
        KASSERT(mmu_notifier_register(&r.mn, mm) == 0);
        KEXPECT_EQ(touch(pr, true), 0);
        KEXPECT(r.covered(pr, pr + HP), "the private copy: %d/%d %#lx-%#lx", r.starts, r.ends,
                r.lo, r.hi);
        KEXPECT_POOL(2, 0, 0, 0, "the file's page and the copy");

        r.reset();
        struct mm_struct *child = mm_alloc();
        KASSERT(child);
        struct vm_area_struct *cv = mm_ktest::fork_region(child, mm, pr);
        KASSERT(cv);
        // As fork does for a huge-page mapping: the child holds no
        // reservations and a file reference of its own.
        reset_vma_resv_huge_pages(cv);
        get_file(cv->vm_file);
        KEXPECT(r.covered(pr, pr + HP), "fork's write-protect: %d/%d", r.starts, r.ends);

        range_rec cr;
        cr.mn.ops = &range_rec_ops;
        KASSERT(mmu_notifier_register(&cr.mn, child) == 0);
        // The pool is empty: the owner keeps the page, the child loses it.
        KEXPECT_EQ(touch(pr, true), 0);
        KEXPECT(cr.covered(pr, pr + HP), "the child's unmap: %d/%d", cr.starts, cr.ends);
        KEXPECT(!pte_present(huge_entry_at(child, pr)), "the child still maps the page");
        mmput(child);
        mmu_notifier_unregister(&cr.mn, child);
        mmu_notifier_unregister(&r.mn, mm);
        KEXPECT_EQ(vm_munmap(pr, HP), 0);
        KEXPECT_EQ(vm_munmap(sh, HP), 0);
        __fput_sync(f);
        KEXPECT_POOL(2, 2, 0, 0, "all back");
    });
}

KTEST(hugetlb, racing_faults_on_one_index_share_one_page)
{
    pool_scope pool(2);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned int racers = num_online_cpus() < 4 ? num_online_cpus() : 4;
        for (int round = 0; round < 20; round++) {
            struct file *f = huge_file(1);
            KASSERT(!IS_ERR(f));
            unsigned long a = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            KASSERT(mapped(a));
            fault_race r = {mm, a, ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0), {},
                            ATOMIC_INIT((int)racers)};
            init_completion(&r.done);
            for (unsigned int i = 0; i < racers; i++) {
                struct task_struct *t = kthread_create(fault_racer, &r, "htlb-race/%u", i);
                KASSERT(!IS_ERR(t));
                kthread_bind(t, i % num_online_cpus());
                wake_up_process(t);
            }
            while ((unsigned)atomic_read(&r.ready) < racers)
                cpu_relax();
            atomic_set(&r.go, 1);
            wait_for_completion(&r.done);
            KEXPECT_EQ(atomic_read(&r.failures), 0, "round %d: every racer read a zeroed page", round);
            KEXPECT_EQ(f->f_mapping->nrpages, 1ul, "round %d: one page in the file", round);
            KEXPECT_POOL(2, 1, 0, 0, "one page in use");
            KEXPECT_EQ(vm_munmap(a, HP), 0);
            // The mapping's reference went with the unmap: ours is the last.
            __fput_sync(f);
            KEXPECT_POOL(2, 2, 0, 0, "all back");
        }
    });
}

namespace {

// A fault that added its placeholder region and waits for a pool page,
// and a shared mapping of the same file reserving its range meanwhile.
struct reserve_race {
    struct mm_struct *fault_mm;
    unsigned long fault_addr;
    struct file *file;
    int fault_err;
    long map_addr;
    atomic_t faulted;
    atomic_t mapped;
};

int reserve_race_fault(void *p)
{
    auto *r = static_cast<reserve_race *>(p);
    use_mm(r->fault_mm);
    r->fault_err = touch(r->fault_addr, true);
    unuse_mm(r->fault_mm);
    atomic_set(&r->faulted, 1);
    return locking_ktest::wait_for_stop();
}

int reserve_race_map(void *p)
{
    auto *r = static_cast<reserve_race *>(p);
    struct mm_struct *mm = mm_alloc();
    if (mm) {
        mm->mmap_base = TASK_UNMAPPED_BASE;
        mm->get_unmapped_area = arch_get_unmapped_area;
        mm->task_size = TASK_SIZE;
        use_mm(mm);
        r->map_addr = (long)vm_mmap(r->file, 0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        // The reservation of a shared mapping stays with the file.
        if (mapped((unsigned long)r->map_addr))
            vm_munmap((unsigned long)r->map_addr, 2 * HP);
        unuse_mm(mm);
        mmput(mm);
    } else {
        r->map_addr = -ENOMEM;
    }
    atomic_set(&r->mapped, 1);
    return locking_ktest::wait_for_stop();
}

// t waits on a lock that one of a or b holds.
bool blocked_behind(struct task_struct *t, struct task_struct *a, struct task_struct *b)
{
    struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
    if (!rt_mutex_real_waiter(w))
        return false;
    struct task_struct *owner = rt_mutex_owner(READ_ONCE(w->lock));
    return owner == a || owner == b;
}

} // namespace

// A fault of one address space and a mapping in another change the one
// region list of the file: the index the fault consumes must not be
// reserved a second time by the mapping that counted it as missing, and
// the reservation must all come back when the file is truncated.
KTEST(hugetlb, mapping_while_another_space_faults_the_file)
{
    pool_scope pool(3);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct file *f = huge_file(2);
        KASSERT(!IS_ERR(f));
        unsigned long a = vm_mmap(f, 0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, 0);
        KASSERT(mapped(a));
        KEXPECT_POOL(3, 3, 0, 0, "nothing reserved");

        reserve_race r = {mm, a, f, -1, 0, ATOMIC_INIT(0), ATOMIC_INIT(0)};
        struct task_struct *faulter = kthread_create(reserve_race_fault, &r, "htlb-rfault");
        KASSERT(!IS_ERR(faulter));
        struct task_struct *mapper = kthread_create(reserve_race_map, &r, "htlb-rmap");
        KASSERT(!IS_ERR(mapper));
        // Ahead of the mapper in every queue both wait in.
        locking_ktest::make_fifo(faulter, 10);

        // The pool's lock held: the fault stops after counting its index
        // as unreserved, the mapping wherever it waits for the fault.
        spin_lock(&hugetlb_lock);
        wake_up_process(faulter);
        locking_ktest::wait_until_blocked_on_or_done(faulter, &hugetlb_lock.lock, &r.faulted);
        KEXPECT(!atomic_read(&r.faulted), "the fault waits for the pool");
        wake_up_process(mapper);
        while (!blocked_behind(mapper, faulter, current) && !atomic_read(&r.mapped))
            yield();
        spin_unlock(&hugetlb_lock);
        while (!atomic_read(&r.faulted) || !atomic_read(&r.mapped))
            msleep(1);
        kthread_stop(faulter);
        kthread_stop(mapper);

        KEXPECT_EQ(r.fault_err, 0);
        KEXPECT(mapped((unsigned long)r.map_addr), "map: %ld", r.map_addr);
        KEXPECT_POOL(3, 2, 1, 0, "index 0 has its page, index 1 its reservation");
        KEXPECT_EQ(vm_munmap(a, 2 * HP), 0);
        KEXPECT_EQ(do_truncate(f->f_path.dentry, 0, 0, f), 0);
        KEXPECT_POOL(3, 3, 0, 0, "truncation gave everything back");
        __fput_sync(f);
    });
}

namespace {

struct truncate_race {
    struct file *file;
    atomic_t done;
};

int truncate_racer(void *p)
{
    auto *r = static_cast<truncate_race *>(p);
    (void)do_truncate(r->file->f_path.dentry, 0, 0, r->file);
    atomic_set(&r->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A truncation that starts while a fault has checked the size and waits
// for its page must not slip in between: the fault would then put a page
// into the cache beyond the new end and the truncation give back a
// reservation for an index it counted as reserved but found no page at.
KTEST(hugetlb, truncating_while_a_fault_waits_for_its_page)
{
    pool_scope pool(2);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f));
        unsigned long a = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, 0);
        KASSERT(mapped(a));

        reserve_race r = {mm, a, f, -1, 0, ATOMIC_INIT(0), ATOMIC_INIT(0)};
        truncate_race t = {f, ATOMIC_INIT(0)};
        struct task_struct *faulter = kthread_create(reserve_race_fault, &r, "htlb-tfault");
        KASSERT(!IS_ERR(faulter));
        struct task_struct *truncater = kthread_create(truncate_racer, &t, "htlb-trunc");
        KASSERT(!IS_ERR(truncater));
        locking_ktest::make_fifo(faulter, 10);

        spin_lock(&hugetlb_lock);
        wake_up_process(faulter);
        locking_ktest::wait_until_blocked_on_or_done(faulter, &hugetlb_lock.lock, &r.faulted);
        KEXPECT(!atomic_read(&r.faulted), "the fault waits for the pool");
        wake_up_process(truncater);
        while (!blocked_behind(truncater, faulter, current) && !atomic_read(&t.done))
            yield();
        spin_unlock(&hugetlb_lock);
        while (!atomic_read(&r.faulted) || !atomic_read(&t.done))
            msleep(1);
        kthread_stop(faulter);
        kthread_stop(truncater);

        // Either order of the two is fine; a page left behind is not.
        KEXPECT_EQ(f->f_mapping->nrpages, 0ul, "no page beyond the end");
        KEXPECT_EQ(file_inode(f)->i_blocks, (blkcnt_t)0);
        KEXPECT_EQ(vm_munmap(a, HP), 0);
        KEXPECT_POOL(2, 2, 0, 0, "nothing in use, nothing reserved");
        __fput_sync(f);
        KEXPECT_POOL(2, 2, 0, 0, "the file's release");
    });
}

namespace {

struct churn {
    atomic_t stop;
    atomic_t left;
    atomic_t got;
    struct completion done;
};

int churn_alloc(void *p)
{
    auto *c = static_cast<churn *>(p);
    while (!atomic_read(&c->stop)) {
        struct page *page = alloc_huge_page_node(H(), 0);
        if (page) {
            atomic_inc(&c->got);
            cond_resched();
            put_page(page);
        }
        cond_resched();
    }
    if (atomic_dec_and_test(&c->left))
        complete(&c->done);
    return 0;
}

int churn_resize(void *p)
{
    auto *c = static_cast<churn *>(p);
    for (unsigned long n = 0; !atomic_read(&c->stop); n++) {
        H()->max_huge_pages = set_max_huge_pages(H(), n % 4);
        spin_guard g(&hugetlb_lock);
        H()->nr_overcommit_huge_pages = n % 3;
    }
    if (atomic_dec_and_test(&c->left))
        complete(&c->done);
    return 0;
}

} // namespace

KTEST(hugetlb, resizing_while_pages_come_and_go)
{
    pool_scope pool(0);
    unsigned int cpus = num_online_cpus();
    churn c = {ATOMIC_INIT(0), ATOMIC_INIT(3), ATOMIC_INIT(0), {}};
    init_completion(&c.done);
    int (*fns[3])(void *) = {churn_resize, churn_alloc, churn_alloc};
    for (unsigned int i = 0; i < 3; i++) {
        struct task_struct *t = kthread_create(fns[i], &c, "htlb-churn/%u", i);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (i + 1) % cpus);
        wake_up_process(t);
    }
    // Bounded by the work done, not by time.
    while (atomic_read(&c.got) < 2000)
        msleep(1);
    atomic_set(&c.stop, 1);
    wait_for_completion(&c.done);
    {
        spin_guard g(&hugetlb_lock);
        H()->nr_overcommit_huge_pages = 0;
    }
    KEXPECT_EQ(set_max_huge_pages(H(), 0), 0ul);
    KEXPECT_POOL(0, 0, 0, 0, "every page accounted for");
    KEXPECT_EQ(H()->nr_huge_pages_node[0], 0u);
    KEXPECT_EQ(H()->free_huge_pages_node[0], 0u);
    KEXPECT_EQ(H()->surplus_huge_pages_node[0], 0u);
}

namespace {

struct huge_futex_waiter {
    struct mm_struct *mm;
    unsigned long word;
    long ret;
    struct completion done;
};

int huge_futex_waiter_fn(void *p)
{
    auto *w = (struct huge_futex_waiter *)p;
    use_mm(w->mm);
    w->ret = do_futex(user_ptr<u32>(w->word), FUTEX_WAIT, 0, nullptr, user_ptr<u32>(0UL), 0, 0);
    unuse_mm(w->mm);
    complete(&w->done);
    return wait_for_stop();
}

} // namespace

// Shared futex words at one offset in different base pages of one huge
// page are different futexes: a wake on one finds no waiter of the other.
KTEST(hugetlb, futex_words_in_one_huge_page_are_told_apart)
{
    pool_scope pool(1);
    KASSERT(pool.ok);
    with_space(__kt, [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f));
        unsigned long a = vm_mmap(f, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KASSERT(mapped(a));
        unsigned long w1 = a + PAGE_SIZE + 8, w2 = a + 2 * PAGE_SIZE + 8;
        KASSERT(put_user(0u, user_ptr<u32>(w1)) == 0 && put_user(0u, user_ptr<u32>(w2)) == 0);
        static struct huge_futex_waiter w;
        w = { mm, w1, 1, {} };
        init_completion(&w.done);
        struct task_struct *t = kthread_run(huge_futex_waiter_fn, &w, "ktest-hfutex");
        KASSERT(!IS_ERR(t));
        wait_until_asleep(t);
        KEXPECT_EQ(do_futex(user_ptr<u32>(w2), FUTEX_WAKE, 1, nullptr, user_ptr<u32>(0UL), 0, 0), 0L);
        KEXPECT(!completion_done(&w.done));
        KEXPECT_EQ(do_futex(user_ptr<u32>(w1), FUTEX_WAKE, 1, nullptr, user_ptr<u32>(0UL), 0, 0), 1L);
        KEXPECT(wait_for_completion_timeout(&w.done, 60 * HZ));
        KEXPECT_EQ(w.ret, 0L);
        kthread_stop(t);
        KEXPECT_EQ(vm_munmap(a, HP), 0);
        __fput_sync(f);
    });
}
