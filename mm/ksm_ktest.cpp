// Same-page merging driven through its /sys/kernel/mm/ksm files on a sysfs
// mount of the case's own, with ksmd scanning a kernel-made address space:
// identical pages become one write-protected KSM page found by the reverse
// map, a write gives the writer its own copy, unmerging restores private
// pages with their contents, and an exiting space leaves nothing behind.
#include <tovra/ktest.h>
#include <tovra/ksm.h>
#include <tovra/migrate.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mmu_notifier.h>
#include <tovra/rmap.h>
#include <tovra/pagemap.h>
#include <tovra/sched.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/syscalls.h>
#include <tovra/kstrtox.h>
#include <tovra/timer.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/freezer.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/rtmutex.h>
#include <uapi/tovra/fcntl.h>
#include "borrowed_space_ktest.h"

namespace {

using mm_ktest::filled_with;
using mm_ktest::map;
using mm_ktest::touch;

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = 0x22000000UL;
constexpr unsigned long B = 0x23000000UL;
constexpr unsigned long NR = 8;
constexpr const char *MNT = "/ktksmsys";

ssize_t attr_io(const char *name, int flags, char *buf, size_t n)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/kernel/mm/ksm/%s", MNT, name);
    return ktest_fs::path_io(path, flags, buf, n);
}

ssize_t write_attr(const char *name, const char *text)
{
    return attr_io(name, O_WRONLY, const_cast<char *>(text), strlen(text));
}

long read_counter(const char *name)
{
    char buf[32];
    ssize_t r = attr_io(name, O_RDONLY, buf, sizeof(buf) - 1);
    if (r <= 0)
        return -1;
    buf[r] = 0;
    if (buf[r - 1] == '\n')
        buf[r - 1] = 0;
    long v;
    return kstrtol(buf, 10, &v) ? -1 : v;
}

// ksmd's progress is counted in full scans (passes over every registered
// space), not in time: how long a pass takes depends on the host's speed. A
// space that joins mid-pass is behind the scan position, so the pass in
// progress may end without it; a page merges in the second pass that sees
// it unchanged (the first records its checksum), and a page that changed is
// seen again by the next pass. Slack: passes that skip a page for a moment.
constexpr long SCANS_TO_MERGE = 3;
constexpr long SCANS_TO_REVISIT = 2;
constexpr long SCANS_SLACK = 2;

// What ksmd's work changes, page by page.
struct progress {
    long v[5];
    progress()
    {
        const char *names[] = { "full_scans", "pages_sharing", "pages_shared", "pages_unshared",
                                "pages_volatile" };
        for (size_t i = 0; i < ARRAY_SIZE(names); i++)
            v[i] = read_counter(names[i]);
    }
    bool operator==(const progress &o) const { return !memcmp(v, o.v, sizeof(v)); }
};

// Polls until want(counter) holds, or until ksmd has completed `scans` more
// full scans than base_scans without it; a ksmd that moves none of its
// counters for 180 s (a hang) ends it too.
template <typename F>
bool wait_for(const char *name, F want, long base_scans, long scans)
{
    progress seen;
    unsigned long since = jiffies;
    for (;;) {
        // Scans first: a value read after that many scans is their outcome.
        long done = read_counter("full_scans");
        if (want(read_counter(name)))
            return true;
        if (done >= base_scans + scans + SCANS_SLACK)
            return false;
        if (time_after(jiffies, since + 180 * HZ)) {
            progress now;
            if (now == seen)
                return false;
            seen = now;
            since = jiffies;
        }
        msleep(5);
    }
}

// sysfs mounted, ksmd fast; stopped and unmerged at the end.
struct ksm_fixture {
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    ksm_fixture()
    {
        write_attr("pages_to_scan", "1000");
        write_attr("sleep_millisecs", "1");
    }
    ~ksm_fixture()
    {
        write_attr("run", "2");
        write_attr("run", "0");
        write_attr("pages_to_scan", "100");
        write_attr("sleep_millisecs", "20");
    }
};

long madvise(unsigned long start, unsigned long len, int advice)
{
    return sys_madvise(start, len, advice);
}

// The page mapped at addr, referenced, without faulting for writing.
struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    long n = get_user_pages(current, mm, addr, 1, 0, 0, &page, nullptr);
    up_read(&mm->mmap_sem);
    return n == 1 ? page : nullptr;
}

bool pte_writable(struct mm_struct *mm, unsigned long addr)
{
    return pte_write(read_pte_at(mm_find_pmd(mm, addr), addr));
}

int count_mapping(struct page *, struct vm_area_struct *, unsigned long, void *arg)
{
    ++*(int *)arg;
    return UNMAP_AGAIN;
}

// Two regions of NR pages, page i of each filled with i + 1.
bool fill_twins(struct mm_struct *mm)
{
    if (!map(A, NR * P) || !map(B, NR * P))
        return false;
    const unsigned long bases[] = { A, B };
    for (unsigned long i = 0; i < NR; i++) {
        for (unsigned long base : bases) {
            struct page *pg = touch(mm, base + i * P, (u8)(i + 1));
            if (!pg)
                return false;
            put_page(pg);
        }
    }
    return madvise(A, NR * P, MADV_MERGEABLE) == 0 && madvise(B, NR * P, MADV_MERGEABLE) == 0;
}

} // namespace

KTEST(ksm, identical_pages_merge_and_a_write_breaks_the_sharing)
{
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    {
        borrowed_space s;
        KASSERT(s.mm);
        struct mm_struct *mm = s.mm;
        KASSERT(fill_twins(mm));
        KEXPECT(test_bit(MMF_VM_MERGEABLE, &mm->flags));
        long scans = read_counter("full_scans");
        KASSERT(write_attr("run", "1") == 1);
        KASSERT(wait_for("pages_sharing", [](long v) { return v >= (long)NR; }, scans,
                         SCANS_TO_MERGE),
                "sharing %ld shared %ld after %ld scans", read_counter("pages_sharing"),
                read_counter("pages_shared"), read_counter("full_scans") - scans);
        KEXPECT_EQ(read_counter("pages_shared"), NR);
        KEXPECT_EQ(read_counter("pages_sharing"), NR);

        for (unsigned long i = 0; i < NR; i++) {
            struct page *pa = page_at(mm, A + i * P), *pb = page_at(mm, B + i * P);
            KASSERT(pa && pb);
            KEXPECT(pa == pb, "page %lu", i);
            KEXPECT(PageKsm(pa) && page_stable_node(pa), "page %lu", i);
            KEXPECT_EQ(page_mapcount(pa), 2, "page %lu", i);
            KEXPECT(filled_with(pa, (u8)(i + 1)), "page %lu", i);
            KEXPECT(!pte_writable(mm, A + i * P) && !pte_writable(mm, B + i * P));
            if (i == 0) {
                // The reverse map finds both mappings through the node.
                int found = 0;
                struct rmap_walk_control rwc = {};
                rwc.arg = &found;
                rwc.rmap_one = count_mapping;
                lock_page(pa);
                rmap_walk(pa, &rwc);
                unlock_page(pa);
                KEXPECT_EQ(found, 2);
                // Swap-in maps the KSM page itself while merging runs.
                KEXPECT(ksm_might_need_to_copy(pa, find_vma(mm, B), B) == pa);
            }
            put_page(pa);
            put_page(pb);
        }

        // A write copies: the writer gets its own page, the other keeps the
        // KSM page and its contents.
        scans = read_counter("full_scans");
        struct page *w = touch(mm, B, 0xee);
        KASSERT(w);
        KEXPECT(!PageKsm(w));
        KEXPECT(pte_writable(mm, B));
        struct page *pa = page_at(mm, A);
        KASSERT(pa);
        KEXPECT(pa != w && PageKsm(pa));
        KEXPECT_EQ(page_mapcount(pa), 1);
        KEXPECT(filled_with(pa, 1) && filled_with(w, 0xee));
        put_page(pa);
        put_page(w);
        // One mapping left: shared still, sharing one less.
        KEXPECT(wait_for("pages_sharing", [](long v) { return v == (long)NR - 1; }, scans,
                         SCANS_TO_REVISIT),
                "sharing %ld after %ld scans", read_counter("pages_sharing"),
                read_counter("full_scans") - scans);
        KEXPECT_EQ(read_counter("pages_shared"), NR);

        // Unmerging gives A private copies with the same contents.
        KEXPECT_EQ(madvise(A, NR * P, MADV_UNMERGEABLE), 0);
        for (unsigned long i = 0; i < NR; i++) {
            struct page *pg = page_at(mm, A + i * P);
            KASSERT(pg);
            KEXPECT(!PageKsm(pg), "page %lu", i);
            KEXPECT(filled_with(pg, (u8)(i + 1)), "page %lu", i);
            put_page(pg);
        }
        struct vm_area_struct *va = find_vma(mm, A);
        KEXPECT(va && !(va->vm_flags & VM_MERGEABLE));
        // B's pages stay KSM pages until run says 2.
        KASSERT(write_attr("run", "2") == 1);
        for (unsigned long i = 1; i < NR; i++) {
            struct page *pg = page_at(mm, B + i * P);
            KASSERT(pg);
            KEXPECT(!PageKsm(pg) && filled_with(pg, (u8)(i + 1)), "page %lu", i);
            put_page(pg);
        }
        KEXPECT_EQ(read_counter("pages_shared"), 0);
        KEXPECT_EQ(read_counter("pages_sharing"), 0);
        KEXPECT_EQ(read_counter("full_scans"), 0);
        KEXPECT_EQ(read_counter("run"), 2);
    }
}

KTEST(ksm, an_exiting_space_leaves_no_items_behind)
{
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    long scans;
    {
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(fill_twins(s.mm));
        scans = read_counter("full_scans");
        KASSERT(write_attr("run", "1") == 1);
        KASSERT(wait_for("pages_sharing", [](long v) { return v >= (long)NR; }, scans,
                         SCANS_TO_MERGE));
        scans = read_counter("full_scans");
    }
    // The space went while registered: ksmd drops its slot and items, and
    // the nodes of the freed pages with them, when the scan reaches it.
    KEXPECT(wait_for("pages_shared", [](long v) { return v == 0; }, scans, SCANS_TO_REVISIT),
            "shared %ld", read_counter("pages_shared"));
    KEXPECT_EQ(read_counter("pages_sharing"), 0);
    KEXPECT(wait_for("pages_unshared", [](long v) { return v == 0; }, scans, SCANS_TO_REVISIT));
    KEXPECT(wait_for("pages_volatile", [](long v) { return v == 0; }, scans, SCANS_TO_REVISIT));
}

KTEST(ksm, control_files_refuse_bad_values)
{
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    struct {
        const char *file, *text;
        ssize_t want;
    } cases[] = {
        { "run", "3", -EINVAL },
        { "run", "abc", -EINVAL },
        { "run", "-1", -EINVAL },
        { "sleep_millisecs", "x", -EINVAL },
        { "pages_to_scan", "64", 2 },
        { "run", "0", 1 },
    };
    for (auto &c : cases)
        KEXPECT_EQ(write_attr(c.file, c.text), c.want, "%s <- \"%s\"", c.file, c.text);
    KEXPECT_EQ(read_counter("pages_to_scan"), 64);
    KEXPECT_EQ(read_counter("run"), 0);
}

KTEST(ksm, mergeable_advice_skips_shared_areas)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(vm_mmap(nullptr, A, 2 * P, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0) == A);
    KEXPECT_EQ(madvise(A, 2 * P, MADV_MERGEABLE), 0);
    struct vm_area_struct *vma = find_vma(s.mm, A);
    KASSERT(vma);
    KEXPECT(!(vma->vm_flags & VM_MERGEABLE));
    KEXPECT(!test_bit(MMF_VM_MERGEABLE, &s.mm->flags));
    // Unmergeable advice on an area never made mergeable changes nothing.
    KEXPECT_EQ(madvise(A, 2 * P, MADV_UNMERGEABLE), 0);
}

KTEST(ksm, swap_in_copies_a_page_of_another_family)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(A, P) && map(B, P));
    struct page *pa = touch(s.mm, A, 0x5a);
    struct page *pb = touch(s.mm, B, 0x11);
    KASSERT(pa && pb);
    struct vm_area_struct *va = find_vma(s.mm, A), *vb = find_vma(s.mm, B);
    KASSERT(va && vb && va != vb);
    // At its own place the page maps unchanged.
    KEXPECT(ksm_might_need_to_copy(pa, va, A) == pa);
    // Elsewhere (another anon_vma) it is a private, locked, dirty copy.
    struct page *copy = ksm_might_need_to_copy(pa, vb, B);
    KASSERT(copy);
    KEXPECT(copy != pa);
    KEXPECT(PageLocked(copy) && PageDirty(copy) && PageUptodate(copy));
    KEXPECT(filled_with(copy, 0x5a));
    unlock_page(copy);
    put_page(copy);
    put_page(pa);
    put_page(pb);
}

namespace {

struct page *the_target(struct page *, unsigned long private_data, int **)
{
    return (struct page *)private_data;
}

} // namespace

// A merged page moved by migration keeps serving its node: both mappings
// follow it, and a new identical page merges into it, found through the
// node's frame.
KTEST(ksm, a_merged_page_moves_with_its_stable_node)
{
    constexpr unsigned long C = 0x24000000UL;
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    borrowed_space s;
    KASSERT(s.mm);
    struct mm_struct *mm = s.mm;
    KASSERT(fill_twins(mm));
    long scans = read_counter("full_scans");
    KASSERT(write_attr("run", "1") == 1);
    KASSERT(wait_for("pages_sharing", [](long v) { return v >= (long)NR; }, scans,
                     SCANS_TO_MERGE));
    // ksmd leaves the pages alone while one moves.
    KASSERT(write_attr("run", "0") == 1);

    struct page *old = page_at(mm, A);
    KASSERT(old && PageKsm(old));
    lru_add_drain_all();
    KASSERT(isolate_lru_page(old) == 0);
    inc_zone_page_state(old, NR_ISOLATED_ANON);
    LIST_HEAD(list);
    list_add(&old->lru, &list);
    put_page(old);
    struct page *target = alloc_page(GFP_HIGHUSER_MOVABLE);
    KASSERT(target);
    KEXPECT_EQ(migrate_pages(&list, the_target, (unsigned long)target, MIGRATE_SYNC, MR_SYSCALL),
               0);
    KEXPECT(list_empty(&list));
    if (!list_empty(&list))
        putback_movable_pages(&list);

    const unsigned long at[] = { A, B };
    for (unsigned long addr : at) {
        struct page *pg = page_at(mm, addr);
        KASSERT(pg);
        KEXPECT(pg == target && PageKsm(pg) && filled_with(pg, 1), "at %#lx", addr);
        put_page(pg);
    }

    KASSERT(map(C, P));
    struct page *pc = touch(mm, C, 1);
    KASSERT(pc);
    put_page(pc);
    KASSERT(madvise(C, P, MADV_MERGEABLE) == 0);
    scans = read_counter("full_scans");
    KASSERT(write_attr("run", "1") == 1);
    // A page equal to a KSM page merges into it on first sight.
    KEXPECT(wait_for("pages_sharing", [](long v) { return v == (long)NR + 1; }, scans,
                     SCANS_TO_REVISIT),
            "sharing %ld shared %ld", read_counter("pages_sharing"), read_counter("pages_shared"));
    KEXPECT_EQ(read_counter("pages_shared"), NR);
    pc = page_at(mm, C);
    KASSERT(pc);
    KEXPECT(pc == target);
    put_page(pc);
}

namespace {

struct task_struct *find_ksmd()
{
    struct task_struct *p, *found = nullptr;
    rcu_read_lock();
    for_each_process(p) {
        if (!strcmp(p->comm, "ksmd")) {
            found = p;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// ksmd one batch at a time: with a sleep of an hour between batches it
// runs one only when woken, and its end is its next interruptible sleep
// (inside a batch it sleeps only uninterruptibly).
struct ksmd_stepper {
    struct task_struct *t = find_ksmd();
    ksmd_stepper()
    {
        write_attr("pages_to_scan", "1");
        write_attr("sleep_millisecs", "3600000");
    }
    ~ksmd_stepper()
    {
        write_attr("sleep_millisecs", "1");
        if (t)
            wake_up_process(t);
    }
    // Waits for the sleep that follows the batch started after `since`
    // voluntary switches.
    bool asleep_after(unsigned long since)
    {
        unsigned long start = jiffies;
        while (READ_ONCE(t->nvcsw) == since || READ_ONCE(t->state) != TASK_INTERRUPTIBLE) {
            if (time_after(jiffies, start + 60 * HZ))
                return false;
            msleep(1);
        }
        return true;
    }
    bool step()
    {
        unsigned long since = READ_ONCE(t->nvcsw);
        wake_up_process(t);
        return asleep_after(since);
    }
    bool steps(int n)
    {
        for (int i = 0; i < n; i++)
            if (!step())
                return false;
        return true;
    }
};

} // namespace

// An unmerge stopped by a signal part way through a pass: the next pass
// starts a new unstable tree, and the pages of the stopped pass must not
// unlink its members when they leave their old one. Four pages, one batch
// of one page at a time: L, H0, H1, E at increasing addresses.
KTEST(ksm, a_stopped_unmerge_leaves_the_next_pass_its_tree)
{
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    KASSERT(write_attr("run", "2") == 1);   // no slots left from earlier cases
    KASSERT(write_attr("run", "0") == 1);
    ksmd_stepper ksmd;
    KASSERT(ksmd.t);
    borrowed_space s;
    KASSERT(s.mm);
    struct mm_struct *mm = s.mm;
    KASSERT(map(A, 4 * P));
    for (unsigned long i = 0; i < 4; i++) {
        struct page *pg = touch(mm, A + i * P, (u8)(i + 1));
        KASSERT(pg);
        put_page(pg);
    }
    KASSERT(madvise(A, 4 * P, MADV_MERGEABLE) == 0);

    // Woken while stopped, ksmd goes back to waiting for `run` without a
    // timer: a sleep of an earlier case's length cannot end in a batch.
    KASSERT(ksmd.step());
    // Two passes (four pages and the end of the list each): the first
    // records the checksums, the second puts all four into the tree.
    unsigned long since = READ_ONCE(ksmd.t->nvcsw);
    KASSERT(write_attr("run", "1") == 1);
    KASSERT(ksmd.asleep_after(since));
    KASSERT(ksmd.steps(9));
    KEXPECT_EQ(read_counter("full_scans"), 2);
    KEXPECT_EQ(read_counter("pages_unshared"), 4);

    // L now equals E and stays out of the third pass's tree; H0 and H1
    // enter it, H0 as its root. The pass stops before E.
    struct page *pl = touch(mm, A, 4);
    KASSERT(pl);
    put_page(pl);
    KASSERT(ksmd.steps(3));
    KEXPECT_EQ(read_counter("pages_unshared"), 3);
    KEXPECT_EQ(read_counter("pages_volatile"), 1);

    set_tsk_thread_flag(current, TIF_SIGPENDING);
    ssize_t r = write_attr("run", "2");
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT(r < 0, "%zd", r);
    KEXPECT_EQ(read_counter("run"), 0);

    // The scan starts over: L goes into the new tree first, then H0 and H1
    // leave the old one and come in again; E finds L there and merges.
    KASSERT(write_attr("run", "1") == 1);
    KASSERT(ksmd.steps(4));
    KEXPECT_EQ(read_counter("pages_shared"), 1);
    KEXPECT_EQ(read_counter("pages_sharing"), 1);
    struct page *l = page_at(mm, A), *e = page_at(mm, A + 3 * P);
    KASSERT(l && e);
    KEXPECT(l == e && PageKsm(l) && filled_with(l, 4));
    put_page(l);
    put_page(e);
}

namespace {

struct freeze_job {
    struct completion done;
    int err;
};

int freeze_kernel_threads_fn(void *arg)
{
    auto *j = (freeze_job *)arg;
    j->err = freeze_kernel_threads();
    complete(&j->done);
    return wait_for_stop();
}

} // namespace

// A freeze takes ksmd out of its batch at the next page, not at the end of
// the pass. ksmd is held mid-pass on the first of two spaces (its address
// space lock taken for writing), the freeze is raised, and only then is the
// lock let go: the second space, and with it the pass, must still be
// unfinished when ksmd is frozen.
KTEST(ksm, a_freeze_stops_ksmd_within_its_batch)
{
    constexpr unsigned long N = 32;
    ksm_fixture fx;
    KASSERT(fx.mnt.ok());
    // Batches longer than a pass: without the check, only the pass's end
    // ends one.
    KASSERT(write_attr("pages_to_scan", "100000") > 0);
    // The first space: kept by a user reference once the case stops
    // borrowing it.
    struct mm_struct *first;
    {
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(map(A, N * P));
        for (unsigned long i = 0; i < N; i++) {
            struct page *pg = touch(s.mm, A + i * P, (u8)(i + 1));
            KASSERT(pg);
            put_page(pg);
        }
        KASSERT(madvise(A, N * P, MADV_MERGEABLE) == 0);
        first = s.mm;
        atomic_inc(&first->mm_users);
    }
    {
        // Registered second: scanned after the first in every pass, and no
        // pass ends between them. No page equals another, so scanning the
        // second never takes the first's lock.
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(map(B, N * P));
        for (unsigned long i = 0; i < N; i++) {
            struct page *pg = touch(s.mm, B + i * P, (u8)(N + 1 + i));
            KASSERT(pg);
            put_page(pg);
        }
        KASSERT(madvise(B, N * P, MADV_MERGEABLE) == 0);
        long scans = read_counter("full_scans");
        KASSERT(write_attr("run", "1") == 1);
        KASSERT(sleep_until([&] { return read_counter("full_scans") > scans; }, 120));

        down_write(&first->mmap_sem);
        KASSERT(sleep_until([&] { return rt_mutex_has_waiters(&first->mmap_sem.lock); }, 120),
                "ksmd never reached the first space");
        long held_at = read_counter("full_scans");
        int err = freeze_processes();
        KEXPECT_EQ(err, 0);
        if (err) {
            up_write(&first->mmap_sem);
        } else {
            static freeze_job job;
            init_completion(&job.done);
            job.err = 0;
            struct task_struct *t = kthread_run(freeze_kernel_threads_fn, &job, "ktest-ksmfrz");
            KEXPECT(!IS_ERR(t));
            if (!IS_ERR(t)) {
                KEXPECT(sleep_until([] { return READ_ONCE(pm_nosig_freezing); }, 120));
                up_write(&first->mmap_sem);
                KEXPECT(wait_for_completion_timeout(&job.done, 300 * HZ));
                KEXPECT_EQ(job.err, 0);
                KEXPECT_EQ(read_counter("full_scans"), held_at, "ksmd finished the pass first");
            } else {
                up_write(&first->mmap_sem);
            }
            thaw_processes();
            if (!IS_ERR(t))
                kthread_stop(t);
        }
        // Running again after the thaw.
        KEXPECT(sleep_until([&] { return read_counter("full_scans") > held_at + 1; }, 120));
        KEXPECT(write_attr("run", "2") == 1);
    }
    mmput(first);
}
