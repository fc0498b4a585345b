// Page migration over real page tables: pages of a kernel-made address
// space that the test thread borrows (and a reader thread on another CPU
// shares) move to new frames with their contents, mappings and cache slots.
#include <tovra/ktest.h>
#include <tovra/migrate.h>
#include <tovra/balloon_compaction.h>
#include <tovra/rmap.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/pagemap.h>
#include <tovra/shmem_fs.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/highmem.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/uaccess.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/delay.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/ktest_threads.h>
#include <tovra/hugetlb.h>
#include <tovra/page-isolation.h>
#include "borrowed_space_ktest.h"
#include "hugetlb_ktest.h"
#include "../fs/proc/internal.h"

using mm_ktest::map_anon;
using mm_ktest::fault_in;
using mm_ktest::entry_at;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long BASE = 0x20000000UL;

void fill(struct page *page, u32 seed)
{
    u32 *p = (u32 *)kmap(page);
    for (unsigned long i = 0; i < P / 4; i++)
        p[i] = seed + (u32)i * 2654435761u;
    kunmap(page);
}

bool filled(struct page *page, u32 seed)
{
    const u32 *p = (const u32 *)kmap(page);
    bool ok = true;
    for (unsigned long i = 0; i < P / 4 && ok; i++)
        ok = p[i] == seed + (u32)i * 2654435761u;
    kunmap(page);
    return ok;
}

// Takes page off its LRU list as compaction does; the caller's reference
// goes, the isolation keeps the page.
bool isolate(struct page *page, struct list_head *list)
{
    lru_add_drain_all();
    if (isolate_lru_page(page))
        return false;
    inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    list_add(&page->lru, list);
    put_page(page);
    return true;
}

struct target_log {
    int handed;
    struct page *last;
};

struct page *new_target(struct page *page, unsigned long private_data, int **result)
{
    auto *log = (target_log *)private_data;
    struct page *n = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (log && n) {
        log->handed++;
        log->last = n;
    }
    return n;
}

unsigned long vm_event(enum vm_event_item item)
{
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

} // namespace

// An anonymous page mapped writable in one region and read-only in another
// (copy-on-write after a fork-like share is out of reach here: two spaces
// would need fork) moves: the entry maps the new frame, not accessed, with
// the old write permission, and the contents come along.
KTEST(migrate, anonymous_page_moves_with_contents_and_mapping)
{
    mm_ktest::pages_settled settled;
    const struct {
        const char *what;
        unsigned long prot;
    } cases[] = {
        { "writable", PROT_READ | PROT_WRITE },
        { "read-only", PROT_READ },
    };
    for (const auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE), "%s", c.what);
        struct page *old = fault_in(s.mm, BASE, 1);
        KASSERT(old, "%s", c.what);
        fill(old, 0x1234);
        if (c.prot != (PROT_READ | PROT_WRITE))
            KEXPECT_EQ(sys_mprotect(BASE, P, c.prot), 0L, "%s", c.what);
        unsigned long success = vm_event(PGMIGRATE_SUCCESS);
        LIST_HEAD(list);
        KASSERT(isolate(old, &list), "%s", c.what);
        target_log log = {};
        KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_SYNC,
                                 MR_SYSCALL), 0, "%s", c.what);
        KEXPECT(list_empty(&list), "%s", c.what);
        KEXPECT_EQ(vm_event(PGMIGRATE_SUCCESS) - success, 1UL, "%s", c.what);
        pte_t pte = entry_at(s.mm, BASE);
        KEXPECT(pte_present(pte), "%s: %llx", c.what, (unsigned long long)pte_val(pte));
        KEXPECT_EQ(pte_pfn(pte), page_to_pfn(log.last), "%s", c.what);
        KEXPECT(!pte_young(pte), "%s: the restored entry is not accessed", c.what);
        KEXPECT_EQ(!!pte_write(pte), !!(c.prot & PROT_WRITE), "%s", c.what);
        struct page *now = fault_in(s.mm, BASE, 0);
        KASSERT(now, "%s", c.what);
        KEXPECT(now == log.last && now != old, "%s", c.what);
        KEXPECT(PageAnon(now) && page_mapcount(now) == 1, "%s", c.what);
        KEXPECT(filled(now, 0x1234), "%s", c.what);
        put_page(now);
    }
}

// A page whose last mapping went while it was isolated is not copied; the
// target goes back unused.
KTEST(migrate, page_freed_after_isolation_counts_as_moved)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
    struct page *old = fault_in(s.mm, BASE, 1);
    KASSERT(old);
    LIST_HEAD(list);
    KASSERT(isolate(old, &list));
    KEXPECT_EQ(vm_munmap(BASE, P), 0);
    KEXPECT_EQ(page_count(old), 1, "only the isolation holds it");
    target_log log = {};
    KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_SYNC, MR_SYSCALL), 0);
    KEXPECT(list_empty(&list));
    KEXPECT_EQ(log.handed, 1);
}

// A page somebody keeps locked fails transiently on every one of the ten
// passes of an asynchronous migration and stays on the list.
KTEST(migrate, locked_page_stays_on_the_list)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
    struct page *old = fault_in(s.mm, BASE, 1);
    KASSERT(old);
    fill(old, 77);
    lock_page(old);
    LIST_HEAD(list);
    KASSERT(isolate(old, &list));
    target_log log = {};
    KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_ASYNC, MR_SYSCALL), 1);
    KEXPECT(!list_empty(&list) && list.next == &old->lru);
    KEXPECT_EQ(log.handed, 10, "one target per pass, each returned");
    unlock_page(old);
    putback_movable_pages(&list);
    KEXPECT(list_empty(&list));
    pte_t pte = entry_at(s.mm, BASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == page_to_pfn(old), "the mapping never changed");
}

// A page under migration: the fault waits, and mprotect turns a write
// migration entry into a read one, so the page comes back read-only.
KTEST(migrate, protection_change_on_a_migration_entry)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
    struct page *page = fault_in(s.mm, BASE, 1);
    KASSERT(page);
    lock_page(page);
    KEXPECT_EQ(try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_ACCESS)),
               UNMAP_SUCCESS);
    pte_t pte = entry_at(s.mm, BASE);
    KASSERT(is_swap_pte(pte));
    swp_entry_t entry = pte_to_swp_entry(pte);
    KEXPECT(is_migration_entry(entry) && is_write_migration_entry(entry));
    KEXPECT(migration_entry_to_page(entry) == page);

    KEXPECT_EQ(sys_mprotect(BASE, P, PROT_READ), 0L);
    pte = entry_at(s.mm, BASE);
    KEXPECT(is_swap_pte(pte) && is_migration_entry(pte_to_swp_entry(pte)) &&
            !is_write_migration_entry(pte_to_swp_entry(pte)));

    remove_migration_ptes(page, page);
    unlock_page(page);
    pte = entry_at(s.mm, BASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == page_to_pfn(page));
    KEXPECT(!pte_write(pte), "the region is read-only now");
    KEXPECT_EQ(page_mapcount(page), 1);
    put_page(page);
}

// A page under migration is still resident: smaps counts it in Rss (not
// in Swap) and pagemap marks its entry swapped, and file-backed for a
// page-cache page.
KTEST(migrate, page_under_migration_is_resident_in_smaps_and_pagemap)
{
    constexpr u64 PAGEMAP_SWAPPED = 1ULL << 62, PAGEMAP_FILE = 1ULL << 61;
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    const bool kinds[] = { false, true };
    for (bool shared_file : kinds) {
        const char *kind = shared_file ? "page-cache page" : "anonymous page";
        struct file *file = nullptr;
        if (shared_file) {
            file = shmem_file_setup("migrate-smaps", P, 0);
            KASSERT(!IS_ERR(file));
            KASSERT(vm_mmap(file, BASE, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == BASE);
        } else {
            KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
        }
        struct page *page = fault_in(s.mm, BASE, 1);
        KASSERT(page, "%s", kind);
        lock_page(page);
        KEXPECT_EQ(try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_ACCESS)),
                   UNMAP_SUCCESS, "%s", kind);
        pte_t pte = entry_at(s.mm, BASE);
        KEXPECT(is_swap_pte(pte) && is_migration_entry(pte_to_swp_entry(pte)), "%s", kind);

        unsigned long rss = 0, swap = 0;
        u64 pme = 0;
        down_read(&s.mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(s.mm, BASE);
        if (vma) {
            smaps_rss_and_swap(vma, &rss, &swap);
            pme = pagemap_entry_of_pte(vma, BASE, pte);
        }
        up_read(&s.mm->mmap_sem);
        KEXPECT(vma, "%s", kind);
        KEXPECT_EQ(rss, P, "%s: Rss", kind);
        KEXPECT_EQ(swap, 0UL, "%s: Swap", kind);
        KEXPECT(pme & PAGEMAP_SWAPPED, "%s: pagemap %llx", kind, (unsigned long long)pme);
        KEXPECT_EQ(!!(pme & PAGEMAP_FILE), shared_file, "%s: pagemap %llx", kind,
                   (unsigned long long)pme);

        remove_migration_ptes(page, page);
        unlock_page(page);
        put_page(page);
        KEXPECT_EQ(vm_munmap(BASE, P), 0);
        if (file) {
            fput(file);
            flush_delayed_fput();
        }
    }
}

namespace {

struct reader_arg {
    struct mm_struct *mm;
    u32 seed;
    volatile bool stop;
    volatile bool started;
    atomic_t reads;
    atomic_t bad;
};

// Reads the shared page through the user mapping until told to stop; every
// read must see the whole pattern, whichever frame holds it.
int reader_fn(void *data)
{
    auto *a = (reader_arg *)data;
    use_mm(a->mm);
    WRITE_ONCE(a->started, true);
    static u32 buf[PAGE_SIZE / 4];
    while (!READ_ONCE(a->stop)) {
        if (copy_from_user(buf, user_ptr<const void>(BASE), P)) {
            atomic_inc(&a->bad);
        } else {
            for (unsigned long i = 0; i < P / 4; i++) {
                if (buf[i] != a->seed + (u32)i * 2654435761u) {
                    atomic_inc(&a->bad);
                    break;
                }
            }
        }
        atomic_inc(&a->reads);
        // A reader waiting on the migration entry holds a reference, which
        // fails the move: one that never pauses would starve it.
        udelay(20);
        cond_resched();
    }
    unuse_mm(a->mm);
    return kthread_wait_for_stop();
}

} // namespace

// A tmpfs page mapped shared, read through the mapping by a thread on
// another CPU: a read of the page while it is under migration waits for
// the page lock and then sees the contents; moves while the reader keeps
// reading never show it anything else (a move fails while the reader holds
// the page waiting, and is retried); the page cache ends up holding the
// new frame.
KTEST(migrate, page_cache_page_moves_while_another_cpu_reads_it)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    struct file *file = shmem_file_setup("migrate", P, 0);
    KASSERT(!IS_ERR(file));
    struct address_space *mapping = file->f_mapping;
    KASSERT(vm_mmap(file, BASE, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == BASE);
    struct page *page = fault_in(s.mm, BASE, 1);
    KASSERT(page);
    const u32 seed = 0xfeed;
    fill(page, seed);

    // The reader's first read meets a migration entry.
    lock_page(page);
    KEXPECT_EQ(try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_ACCESS)),
               UNMAP_SUCCESS);
    reader_arg arg = {};
    arg.mm = s.mm;
    arg.seed = seed;
    int me = raw_smp_processor_id();
    int cpu = me;
    for (int c = 0; c < nr_cpu_ids; c++) {
        if (c != me && cpu_online(c)) {
            cpu = c;
            break;
        }
    }
    struct task_struct *reader = kthread_create(reader_fn, &arg, "migrate-reader");
    KASSERT(!IS_ERR(reader));
    kthread_bind(reader, (unsigned int)cpu);
    wake_up_process(reader);
    while (!READ_ONCE(arg.started))
        schedule_timeout_uninterruptible(1);
    locking_ktest::wait_until_asleep(reader);
    KEXPECT_EQ(atomic_read(&arg.reads), 0, "the read waits for the move");
    remove_migration_ptes(page, page);
    unlock_page(page);
    put_page(page);
    while (atomic_read(&arg.reads) < 1)
        schedule_timeout_uninterruptible(1);

    // Moves while the reader keeps reading; some fail while it waits.
    for (int attempt = 0; attempt < 20; attempt++) {
        page = find_get_page(mapping, 0);
        KASSERT(page, "attempt %d", attempt);
        LIST_HEAD(list);
        if (!isolate(page, &list)) {
            put_page(page);
            continue;
        }
        if (migrate_pages(&list, new_target, 0, MIGRATE_SYNC, MR_SYSCALL))
            putback_movable_pages(&list);
        int seen = atomic_read(&arg.reads);
        while (atomic_read(&arg.reads) < seen + 2)
            schedule_timeout_uninterruptible(1);
    }
    WRITE_ONCE(arg.stop, true);
    kthread_stop(reader);
    KEXPECT_EQ(atomic_read(&arg.bad), 0, "of %d reads", atomic_read(&arg.reads));

    // Without the reader the move succeeds at once.
    page = find_get_page(mapping, 0);
    KASSERT(page);
    LIST_HEAD(list);
    KASSERT(isolate(page, &list));
    target_log log = {};
    KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_SYNC, MR_SYSCALL), 0);
    page = find_get_page(mapping, 0);
    KASSERT(page);
    KEXPECT(page == log.last && filled(page, seed));
    KEXPECT(PageSwapBacked(page) && page->mapping == mapping);
    pte_t pte = entry_at(s.mm, BASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == page_to_pfn(page) && pte_write(pte));
    put_page(page);
    KEXPECT_EQ(vm_munmap(BASE, P), 0);
    fput(file);
    flush_delayed_fput();
}

namespace {

struct test_balloon {
    struct balloon_dev_info *info;
    int migrated;
};

// What a balloon driver does: the new page takes the old one's place in
// the balloon (with the balloon's reference); the old page leaves it.
int balloon_migratepage(struct address_space *mapping, struct page *newpage, struct page *page,
                        enum migrate_mode mode)
{
    auto *info = (struct balloon_dev_info *)mapping->private_data;
    auto *tb = (test_balloon *)info->balloon_device;
    get_page(newpage);
    {
        spin_guard g(&info->pages_lock);
        newpage->mapping = mapping;
        list_add(&newpage->lru, &info->pages);
        info->isolated_pages--;
        page->mapping = nullptr;
        list_del(&page->lru);
    }
    tb->migrated++;
    return MIGRATEPAGE_BALLOON_SUCCESS;
}

const struct address_space_operations balloon_aops = {
    .migratepage = balloon_migratepage,
};

} // namespace

// A balloon page isolated as compaction isolates it moves through the
// driver's callback: the old frame goes back to the allocator and the new
// one is in the balloon.
KTEST(migrate, balloon_page_moves_through_the_driver)
{
    mm_ktest::pages_settled settled;
    test_balloon tb = {};
    struct balloon_dev_info *info = balloon_devinfo_alloc(&tb);
    KASSERT(!IS_ERR(info));
    tb.info = info;
    struct address_space *mapping = balloon_mapping_alloc(info, &balloon_aops);
    KASSERT(!IS_ERR(mapping));
    struct page *page = balloon_page_enqueue(info);
    KASSERT(page);
    KEXPECT(balloon_page_movable(page));
    KEXPECT(balloon_page_isolate(page));
    KEXPECT(!balloon_page_isolate(page), "isolated twice");
    KEXPECT_EQ(info->isolated_pages, 1UL);
    KEXPECT(isolated_balloon_page(page));

    LIST_HEAD(list);
    inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    list_add(&page->lru, &list);
    target_log log = {};
    KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_SYNC, MR_COMPACTION),
               0);
    KEXPECT(list_empty(&list));
    KEXPECT_EQ(tb.migrated, 1);
    KEXPECT_EQ(info->isolated_pages, 0UL);
    KEXPECT(is_free_buddy_page(page) || page_count(page) == 0, "the old frame is free");
    KEXPECT(!list_empty(&info->pages) && info->pages.next == &log.last->lru);
    KEXPECT(balloon_page_movable(log.last));

    // The driver gives the page back: out of the balloon, then freed.
    struct page *out = balloon_page_dequeue(info);
    KEXPECT(out == log.last);
    if (out) {
        put_page(out);
        __free_page(out);
    }
    KEXPECT(list_empty(&info->pages));
    balloon_mapping_free(mapping);
    kfree(info);
}

// Huge pages cannot move on this machine: one on the list goes back to its
// pool's active list with its reference as a permanent failure, and no
// target is asked for. Put back from a list it goes the same way. A target
// for it comes from the pool.
KTEST(migrate, huge_pages_go_back_to_their_pool)
{
    using namespace hugetlb_ktest;
    pool_scope pool(2);
    KASSERT(pool.ok);
    struct page *hpage = alloc_huge_page_node(H(), 0);
    KASSERT(hpage);
    KEXPECT_POOL(2, 1, 0, 0, "one in use");
    auto on_active_list = [](struct page *page) {
        spin_guard g(&hugetlb_lock);
        struct page *p;
        list_for_each_entry(p, &H()->hugepage_activelist, lru) {
            if (p == page)
                return true;
        }
        return false;
    };
    KEXPECT(on_active_list(hpage));

    LIST_HEAD(list);
    KASSERT(isolate_huge_page(hpage, &list));
    KEXPECT(!on_active_list(hpage) && list.next == &hpage->lru);
    KEXPECT_EQ(page_count(hpage), 2);
    unsigned long fail = vm_event(PGMIGRATE_FAIL);
    target_log log = {};
    KEXPECT_EQ(migrate_pages(&list, new_target, (unsigned long)&log, MIGRATE_SYNC,
                             MR_MEMORY_FAILURE), 1);
    KEXPECT(list_empty(&list));
    KEXPECT_EQ(log.handed, 0, "no target for a page that cannot move");
    KEXPECT_EQ(vm_event(PGMIGRATE_FAIL) - fail, 1UL);
    KEXPECT(on_active_list(hpage));
    KEXPECT_EQ(page_count(hpage), 1, "the isolation's reference went");

    KASSERT(isolate_huge_page(hpage, &list));
    putback_movable_pages(&list);
    KEXPECT(list_empty(&list) && on_active_list(hpage));
    KEXPECT_EQ(page_count(hpage), 1);

    struct page *target = alloc_migrate_target(hpage + 3, 0, nullptr);
    KEXPECT(target && PageHeadHuge(target) && page_hstate(target) == H(), "from the pool");
    KEXPECT_POOL(2, 0, 0, 0, "both in use");
    if (target)
        put_page(target);
    put_page(hpage);
    KEXPECT_POOL(2, 2, 0, 0, "both back");
}

namespace {

struct huge_reader {
    struct mm_struct *mm;
    unsigned long addr;
    char seen;
    int err;
    struct completion done;
};

int huge_reader_fn(void *data)
{
    auto *r = (huge_reader *)data;
    use_mm(r->mm);
    r->err = get_user(r->seen, user_ptr<const char>(r->addr));
    unuse_mm(r->mm);
    complete(&r->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A huge page's mappings, shared (a file page) and private (an anonymous
// one), become migration entries of the huge entry: a fault on one sleeps
// until the page is unlocked, and the restored entry maps the page again
// as a huge entry, writable as before, counted once.
KTEST(migrate, a_huge_entry_under_migration_waits_and_comes_back)
{
    using namespace hugetlb_ktest;
    constexpr unsigned long HBASE = 0x40000000UL;
    pool_scope pool(1);
    KASSERT(pool.ok);
    const struct {
        const char *what;
        unsigned long flags;
    } cases[] = {
        { "shared", MAP_SHARED },
        { "private", MAP_PRIVATE },
    };
    for (const auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm);
        struct file *f = huge_file(1);
        KASSERT(!IS_ERR(f), "%s", c.what);
        KASSERT(vm_mmap(f, HBASE, HP, PROT_READ | PROT_WRITE, c.flags | MAP_FIXED, 0) == HBASE,
                "%s", c.what);
        __fput_sync(f);
        struct page *page = fault_in(s.mm, HBASE + 7 * P, 1);
        KASSERT(page, "%s", c.what);
        struct page *hpage = compound_head(page);
        char *k = (char *)kmap(page);
        k[3] = 'm';
        kunmap(page);
        // The reference stands for migration's isolation: the unmapping
        // drops the mapping's.
        KEXPECT_EQ(PageAnon(hpage), c.flags == MAP_PRIVATE, "%s", c.what);

        lock_page(hpage);
        KEXPECT_EQ(try_to_unmap(hpage, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK |
                                                        TTU_IGNORE_ACCESS)),
                   UNMAP_SUCCESS, "%s", c.what);
        pte_t pte = huge_entry_at(s.mm, HBASE);
        KEXPECT(is_hugetlb_entry_migration(pte) &&
                    is_write_migration_entry(pte_to_swp_entry(pte)) &&
                    migration_entry_to_page(pte_to_swp_entry(pte)) == hpage,
                "%s: entry %llx", c.what, (unsigned long long)pte_val(pte));
        KEXPECT_EQ(page_mapcount(hpage), 0, "%s", c.what);

        huge_reader r = {s.mm, HBASE + 7 * P + 3, 0, -1, {}};
        init_completion(&r.done);
        struct task_struct *t = kthread_run(huge_reader_fn, &r, "huge-reader");
        KASSERT(!IS_ERR(t), "%s", c.what);
        // It sleeps on the page lock; a fault that did not wait would
        // retry without end and never sleep.
        unsigned long limit = jiffies + 20 * HZ;
        while ((READ_ONCE(t->state) == TASK_RUNNING || READ_ONCE(t->on_rq)) &&
               time_before(jiffies, limit))
            yield();
        KEXPECT(READ_ONCE(t->state) != TASK_RUNNING, "%s: the fault waits", c.what);
        KEXPECT(!completion_done(&r.done), "%s", c.what);

        remove_migration_ptes(hpage, hpage);
        unlock_page(hpage);
        wait_for_completion(&r.done);
        kthread_stop(t);
        KEXPECT(r.err == 0 && r.seen == 'm', "%s: read %d '%c'", c.what, r.err, r.seen);
        pte = huge_entry_at(s.mm, HBASE);
        KEXPECT(pte_present(pte) && (pte_val(pte) & _PAGE_PSE) && pte_pfn(pte) == page_to_pfn(hpage),
                "%s: entry %llx", c.what, (unsigned long long)pte_val(pte));
        KEXPECT(pte_write(pte), "%s: writable as before", c.what);
        KEXPECT_EQ(page_mapcount(hpage), 1, "%s", c.what);
        put_page(page);
        // The file and its page go with the mapping's last reference.
        KEXPECT_EQ(vm_munmap(HBASE, HP), 0, "%s", c.what);
        flush_delayed_fput();
        KEXPECT_POOL(1, 1, 0, 0, c.what);
    }
}
