// Swap areas on RAM test disks: slot allocation by priority and cluster,
// exact reference counts through continuation pages, several CPUs taking
// slots at once, and anonymous pages written out and read back.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/highmem.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/vmalloc.h>
#include <tovra/vmstat.h>
#include <tovra/migrate.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/kdev_t.h>
#include <tovra/stat.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/sysinfo.h>
#include "borrowed_space_ktest.h"
#include "swap_test_disk.h"
#include "../drivers/block/testblk_ktest.h"
#include "swap_internal.h"
#include "../kernel/sched/sched_ktest.h"

using swap_test::map_filled;
using swap_test::check;
using swap_test::pattern;

namespace {

unsigned long list_length(struct list_head *head)
{
    unsigned long n = 0;
    struct list_head *p;
    list_for_each(p, head)
        n++;
    return n;
}

// The whole reference count of a slot, continuation digits included.
unsigned long full_count(struct swap_info_struct *si, unsigned long offset)
{
    unsigned char b = si->swap_map[offset] & ~SWAP_COUNT_CACHE;
    unsigned long count = b & ~SWAP_COUNT_CONTINUED;
    if (!(b & SWAP_COUNT_CONTINUED))
        return count;
    struct page *head = vmalloc_to_page(si->swap_map + offset);
    unsigned long mult = SWAP_COUNT_MAX + 1;
    struct page *page;
    list_for_each_entry(page, &head->lru, lru) {
        unsigned char *map = (unsigned char *)kmap_atomic(page) + (offset & ~PAGE_MASK);
        unsigned char d = *map;
        kunmap_atomic(map);
        count += (d & SWAP_CONT_COUNT_MAX) * mult;
        if (!(d & SWAP_COUNT_CONTINUED))
            break;
        mult *= SWAP_CONT_COUNT_MAX + 1;
    }
    return count;
}

} // namespace

KTEST(swap_slots, higher_priority_first_then_equal_ones_in_turn)
{
    long free0 = get_nr_swap_pages();
    swap_disk hi(64, SWAP_FLAG_PREFER | 10);
    swap_disk lo1(64, SWAP_FLAG_PREFER | 5);
    swap_disk lo2(64, SWAP_FLAG_PREFER | 5);
    KASSERT(hi.on && lo1.on && lo2.on, "swapon: %d %d %d", hi.err, lo1.err, lo2.err);
    KEXPECT_EQ(get_nr_swap_pages(), free0 + 3 * 63);
    KEXPECT_EQ(hi.si()->prio, 10);

    swp_entry_t got[3 * 63];
    int n = 0;
    // The 63 usable slots of the preferred area come first, in order.
    for (; n < 63; n++) {
        got[n] = get_swap_page();
        KEXPECT_EQ(swp_type(got[n]), (unsigned)hi.type);
        KEXPECT_EQ(swp_offset(got[n]), (unsigned long)n + 1);
    }
    // Then the two of equal priority take turns, the newer first.
    for (; n < 3 * 63; n++) {
        got[n] = get_swap_page();
        KASSERT(got[n].val, "slot %d", n);
        KEXPECT_EQ(swp_type(got[n]), (unsigned)((n - 63) % 2 ? lo1.type : lo2.type), "slot %d", n);
    }
    KEXPECT_EQ(get_swap_page().val, 0UL);
    KEXPECT_EQ(get_nr_swap_pages(), free0);
    KEXPECT_EQ(hi.si()->inuse_pages, 63U);
    KEXPECT_EQ(hi.si()->highest_bit, 0U);

    // A slot freed in the preferred area is handed out next.
    swapcache_free(got[100], nullptr);
    swapcache_free(got[7], nullptr);
    swp_entry_t again = get_swap_page();
    KEXPECT_EQ(again.val, got[7].val);
    got[7] = again;
    for (int i = 0; i < 3 * 63; i++) {
        if (i != 100)
            swapcache_free(got[i], nullptr);
    }
    KEXPECT_EQ(get_nr_swap_pages(), free0 + 3 * 63);
    KEXPECT_EQ(hi.si()->inuse_pages, 0U);
}

KTEST(swap_slots, automatic_priorities_count_down_and_close_up)
{
    swap_disk a(32, 0), b(32, 0), c(32, 0);
    KASSERT(a.on && b.on && c.on);
    short pa = a.si()->prio;
    KEXPECT_EQ(b.si()->prio, pa - 1);
    KEXPECT_EQ(c.si()->prio, pa - 2);
    KEXPECT_EQ(a.off(), 0);
    KEXPECT_EQ(b.si()->prio, pa);
    KEXPECT_EQ(c.si()->prio, pa - 1);
    swap_disk d(32, 0);
    KASSERT(d.on);
    KEXPECT_EQ(d.si()->prio, pa - 2);
}

KTEST(swap_slots, counts_carry_into_continuation_pages_and_back)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    swp_entry_t e = get_swap_page();
    KASSERT(e.val);
    struct swap_info_struct *si = d.si();
    unsigned long off = swp_offset(e);
    KEXPECT_EQ(si->swap_map[off], SWAP_COUNT_CACHE);

    KEXPECT_EQ(swapcache_prepare(e), -EEXIST);
    swp_entry_t unused = swp_entry((unsigned long)d.type, off + 1);
    KEXPECT_EQ(swapcache_prepare(unused), -ENOENT);
    // A free slot gains no reference.
    KEXPECT_EQ(swap_duplicate(unused), 0);
    KEXPECT_EQ(si->swap_map[off + 1], 0);
    KEXPECT_EQ(__swap_duplicate(swp_entry((unsigned long)d.type, 0), 1), -ENOENT);

    for (int i = 0; i < SWAP_COUNT_MAX; i++)
        KASSERT(swap_duplicate(e) == 0);
    KEXPECT_EQ(si->swap_map[off], SWAP_COUNT_CACHE | SWAP_COUNT_MAX);
    KEXPECT(!(si->flags & SWP_CONTINUED));
    // The 63rd needs the first continuation digit.
    KEXPECT_EQ(swap_duplicate(e), 0);
    KEXPECT_EQ(si->swap_map[off], SWAP_COUNT_CACHE | SWAP_COUNT_CONTINUED);
    KEXPECT(si->flags & SWP_CONTINUED);
    KEXPECT_EQ(full_count(si, off), 63UL);
    swap_free(e);
    KEXPECT_EQ(si->swap_map[off], SWAP_COUNT_CACHE | SWAP_COUNT_MAX);
    KEXPECT_EQ(full_count(si, off), 62UL);

    // Three digits: 63 * 128 = 8064 references need the second page.
    const unsigned long target = 9000;
    for (unsigned long n = 62; n < target; n++) {
        KASSERT(swap_duplicate(e) == 0, "at %lu", n);
        if ((n + 1) % 1000 == 0 || n + 1 == 63 * 128 || n + 1 == 63 * 128 + 1)
            KEXPECT_EQ(full_count(si, off), n + 1);
    }
    KEXPECT_EQ(full_count(si, off), target);
    struct page *head = vmalloc_to_page(si->swap_map + off);
    KEXPECT_EQ(page_private(head), (unsigned long)SWAP_MAP_CONT_HEAD);
    KEXPECT_EQ(list_length(&head->lru), 2UL);
    // The neighbour's count is untouched by the digits at this offset.
    KEXPECT_EQ(si->swap_map[off + 1], 0);

    for (unsigned long n = target; n > 0; n--) {
        swap_free(e);
        if ((n - 1) % 1000 == 0 || n - 1 == 63 * 128 || n - 1 == 62 || n - 1 == 63)
            KEXPECT_EQ(full_count(si, off), n - 1, "at %lu", n - 1);
    }
    KEXPECT_EQ(si->swap_map[off], SWAP_COUNT_CACHE);
    long before = get_nr_swap_pages();
    swapcache_free(e, nullptr);
    KEXPECT_EQ(si->swap_map[off], 0);
    KEXPECT_EQ(get_nr_swap_pages(), before + 1);
}

KTEST(swap_slots, bad_entries_are_refused_without_touching_a_map)
{
    swap_disk d(32, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on);
    // A type never activated, an offset past the end, a free slot.
    swp_entry_t bad_type = swp_entry(MAX_SWAPFILES - 1, 1);
    swp_entry_t bad_off = swp_entry((unsigned long)d.type, 32);
    swp_entry_t free_slot = swp_entry((unsigned long)d.type, 3);
    KEXPECT(nr_swapfiles < MAX_SWAPFILES);
    KEXPECT(swap_info_get(bad_type) == nullptr);
    KEXPECT(swap_info_get(bad_off) == nullptr);
    KEXPECT(swap_info_get(free_slot) == nullptr);
    KEXPECT_EQ(__swap_duplicate(bad_type, 1), -EINVAL);
    KEXPECT_EQ(__swap_duplicate(bad_off, 1), -EINVAL);
    swap_free(free_slot);
    KEXPECT_EQ(d.si()->swap_map[3], 0);
    KEXPECT_EQ(free_swap_and_cache(swp_entry(SWP_HWPOISON, 5)), 1);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
}

// A header that claims more pages than a swap entry can name: the warning
// gives both sizes in KiB, also one past 32 bits, and the area, longer than
// its disk then, is refused.
KTEST(swap_slots, an_oversized_header_is_reported_in_full_and_refused)
{
    static const struct {
        unsigned long last_page;
        const char *msg;
    } cases[] = {
        {3UL << 24, "only using 134217728k out of 201326592k\n"},
        {0xffffffffUL, "only using 134217728k out of 17179869180k\n"},
    };
    for (const auto &c : cases) {
        ktest_console_capture cap;
        swap_disk d(32, SWAP_FLAG_PREFER | 30000, false, false, c.last_page);
        KEXPECT_EQ(d.err, -EINVAL, "last page %#lx", c.last_page);
        KEXPECT(cap.contains(c.msg), "no \"%s\"", c.msg);
        KEXPECT(cap.contains("Swap area shorter than signature indicates\n"));
    }
}

namespace {

swap_disk *racing_disk;

void free_meanwhile(swp_entry_t e)
{
    swap_free(e);
}

void free_and_swap_off_meanwhile(swp_entry_t e)
{
    swap_free(e);
    racing_disk->off();
}

} // namespace

// Between finding an entry's area and taking its lock, another task frees
// the slot, or frees it and swaps the area off: the lookup, checking under
// the lock, refuses the entry and leaves the counts alone.
KTEST(swap_slots, a_slot_freed_while_its_lookup_waits_for_the_lock_is_refused)
{
    static const struct {
        void (*meanwhile)(swp_entry_t);
        const char *msg;
    } cases[] = {
        {free_meanwhile, "swap_free: Unused swap offset entry "},
        {free_and_swap_off_meanwhile, "swap_free: Unused swap file entry "},
    };
    for (const auto &c : cases) {
        swap_disk d(32, SWAP_FLAG_PREFER | 30000);
        KASSERT(d.on, "swapon: %d", d.err);
        racing_disk = &d;
        struct swap_info_struct *si = d.si();
        const long pages = si->pages;
        const long before = get_nr_swap_pages();
        swp_entry_t e = get_swap_page_of_type(d.type);
        KASSERT(e.val);
        ktest_console_capture cap;
        WRITE_ONCE(swap_detail::info_get_unlocked.fn, c.meanwhile);
        WRITE_ONCE(swap_detail::info_get_unlocked.task, current);
        swap_free(e);
        bool paused = !READ_ONCE(swap_detail::info_get_unlocked.task);
        WRITE_ONCE(swap_detail::info_get_unlocked.task, nullptr);
        KEXPECT(paused, "the lookup never reached the pause");
        KEXPECT(cap.contains(c.msg), "no \"%s\"", c.msg);
        KEXPECT_EQ(si->inuse_pages, 0U);
        KEXPECT_EQ(get_nr_swap_pages(), before - (d.on ? 0 : pages));
        if (d.on)
            KEXPECT_EQ(si->swap_map[swp_offset(e)], 0);
    }
}

namespace {

struct stale_lookup {
    swp_entry_t entry;
    struct completion held;
    struct completion go;
    atomic_t done;
};
stale_lookup *stale;

void hold_stale_area_lock(swp_entry_t)
{
    complete(&stale->held);
    wait_for_completion(&stale->go);
}

int stale_free_fn(void *arg)
{
    auto *s = (stale_lookup *)arg;
    WRITE_ONCE(swap_detail::info_get_locked.fn, hold_stale_area_lock);
    WRITE_ONCE(swap_detail::info_get_locked.task, current);
    swap_free(s->entry);
    atomic_set(&s->done, 1);
    return wait_for_stop();
}

struct swapon_run {
    int err;
    int type;
    atomic_t done;
};

int swapon_fn(void *arg)
{
    auto *r = (swapon_run *)arg;
    swap_disk d(32, SWAP_FLAG_PREFER | 30000);
    r->err = d.err;
    r->type = d.type;
    atomic_set(&r->done, 1);
    return wait_for_stop();     // swaps off on the way out
}

bool wait_set(atomic_t *v)
{
    for (int i = 0; !atomic_read(v) && i < 30 * HZ; i++)
        schedule_timeout_uninterruptible(1);
    return atomic_read(v);
}

} // namespace

// A lookup of a stale entry holds the lock of an area that is free, when a
// swapon takes that descriptor again: the swapon waits for the lock (which
// it must not initialise anew under its holder), and the lookup, finding
// the size set but no map yet, refuses the entry.
KTEST(swap_slots, a_swapon_reusing_an_area_waits_for_a_stale_lookups_lock)
{
    int type;
    {
        swap_disk d(32, SWAP_FLAG_PREFER | 30000);
        KASSERT(d.on, "swapon: %d", d.err);
        type = d.type;
    }
    // Now the lowest free descriptor: the next swapon takes it.
    struct swap_info_struct *si = swap_info[type];
    KASSERT(!(si->flags & SWP_USED));
    stale_lookup s;
    s.entry = swp_entry((unsigned long)type, 1);
    init_completion(&s.held);
    init_completion(&s.go);
    atomic_set(&s.done, 0);
    stale = &s;
    ktest_console_capture cap;
    struct task_struct *t = kthread_run(stale_free_fn, &s, "kt-swapstale");
    KASSERT(!IS_ERR(t));
    bool held = wait_for_completion_timeout(&s.held, 30 * HZ);
    swapon_run r = {-ENODEV, -1, ATOMIC_INIT(0)};
    struct task_struct *u = held ? kthread_run(swapon_fn, &r, "kt-swapon") : nullptr;
    bool waited = false;
    if (!IS_ERR_OR_NULL(u)) {
        for (int i = 0; i < 30 * HZ && !(waited = rt_mutex_has_waiters(&si->lock.lock)); i++)
            schedule_timeout_uninterruptible(1);
    }
    complete(&s.go);
    bool looked_up = wait_set(&s.done);
    bool swapped_on = !IS_ERR_OR_NULL(u) && wait_set(&r.done);
    KEXPECT(held, "the lookup never held the lock");
    KEXPECT(!IS_ERR_OR_NULL(u));
    KEXPECT(waited, "the swapon never waited for the lock");
    KEXPECT(looked_up);
    KEXPECT(swapped_on);
    KEXPECT_EQ(r.err, 0);
    KEXPECT_EQ(r.type, type);
    KEXPECT(cap.contains("swap_free: Bad swap offset entry "));
    KEXPECT(!spin_is_locked(&si->lock));
    WRITE_ONCE(swap_detail::info_get_locked.task, nullptr);
    if (!IS_ERR_OR_NULL(u))
        kthread_stop(u);
    kthread_stop(t);
}

namespace {

struct cluster_run {
    swap_disk *d;
    int per_thread;
    swp_entry_t *out;
    atomic_t *done;
    atomic_t *progress;
};

int take_slots(void *p)
{
    auto *r = static_cast<cluster_run *>(p);
    for (int i = 0; i < r->per_thread; i++) {
        r->out[i] = get_swap_page();
        atomic_inc(r->progress);
    }
    atomic_inc(r->done);
    return 0;
}

} // namespace

KTEST(swap_slots, cpus_take_distinct_slots_from_their_own_clusters)
{
    const int cpus = (int)num_online_cpus();
    const unsigned long pages = 16 * SWAPFILE_CLUSTER;
    swap_disk d(pages, SWAP_FLAG_PREFER | 30000, true);
    KASSERT(d.on, "swapon: %d", d.err);
    struct swap_info_struct *si = d.si();
    KEXPECT(si->flags & SWP_SOLIDSTATE);
    KEXPECT(si->cluster_info != nullptr);

    const int per = 300;
    int threads = cpus < 4 ? cpus : 4;
    swp_entry_t *out = (swp_entry_t *)vzalloc(sizeof(swp_entry_t) * per * threads);
    KASSERT(out);
    atomic_t done = ATOMIC_INIT(0), progress = ATOMIC_INIT(0);
    cluster_run runs[4];
    for (int t = 0; t < threads; t++) {
        runs[t] = {&d, per, out + t * per, &done, &progress};
        struct task_struct *k = kthread_create(take_slots, &runs[t], "swapslots/%d", t);
        KASSERT(!IS_ERR(k));
        kthread_bind(k, (unsigned int)t);
        wake_up_process(k);
    }
    KASSERT(sleep_until_done(&done, threads, &progress));

    // Every slot once; counted exactly.
    unsigned long total = (unsigned long)per * threads;
    unsigned long bad = 0;
    for (unsigned long i = 0; i < total; i++) {
        if (!out[i].val || swp_type(out[i]) != (unsigned)d.type)
            bad++;
        else if (si->swap_map[swp_offset(out[i])] != SWAP_COUNT_CACHE)
            bad++;
    }
    KEXPECT_EQ(bad, 0UL);
    KEXPECT_EQ((unsigned long)si->inuse_pages, total);
    unsigned long used = 0;
    for (unsigned long o = 1; o < si->max; o++)
        used += si->swap_map[o] == SWAP_COUNT_CACHE;
    KEXPECT_EQ(used, total);
    // A thread's run of slots stays in few clusters: at most one more
    // than it fills, plus the clusters another CPU emptied under it.
    for (int t = 0; t < threads; t++) {
        unsigned long switches = 0;
        for (int i = 1; i < per; i++) {
            if (swp_offset(out[t * per + i]) / SWAPFILE_CLUSTER !=
                swp_offset(out[t * per + i - 1]) / SWAPFILE_CLUSTER)
                switches++;
        }
        KEXPECT(switches <= (unsigned long)(per / SWAPFILE_CLUSTER + threads + 1),
                "thread %d switched clusters %lu times", t, switches);
    }

    for (unsigned long i = 0; i < total; i++)
        swapcache_free(out[i], nullptr);
    KEXPECT_EQ(si->inuse_pages, 0U);
    // Every cluster but the header's is free again.
    unsigned long free_clusters = 0;
    for (unsigned long c = 0; c < pages / SWAPFILE_CLUSTER; c++)
        free_clusters += (si->cluster_info[c].flags & CLUSTER_FLAG_FREE) ? 1 : 0;
    KEXPECT_EQ(free_clusters, pages / SWAPFILE_CLUSTER - 1);
    vfree(out);
}

KTEST(swap_slots, discard_fences_a_freed_cluster_until_it_is_done)
{
    const unsigned long pages = 4 * SWAPFILE_CLUSTER;
    swap_disk d(pages, SWAP_FLAG_PREFER | 30000 | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES,
                true, true);
    KASSERT(d.on, "swapon: %d", d.err);
    struct swap_info_struct *si = d.si();
    KEXPECT_EQ(si->flags & (SWP_DISCARDABLE | SWP_PAGE_DISCARD | SWP_AREA_DISCARD),
               (unsigned long)(SWP_DISCARDABLE | SWP_PAGE_DISCARD));
    long discards0 = atomic_long_read(&d.dev->count.discards);
    swp_entry_t e = get_swap_page();
    KASSERT(e.val);
    unsigned long c = swp_offset(e) / SWAPFILE_CLUSTER;
    KASSERT(c != 0, "the header's cluster is never free");
    KEXPECT_EQ(si->swap_map[swp_offset(e)], SWAP_COUNT_CACHE);
    swapcache_free(e, nullptr);
    flush_work(&si->discard_work);
    KEXPECT(atomic_long_read(&d.dev->count.discards) > discards0);
    KEXPECT(si->cluster_info[c].flags & CLUSTER_FLAG_FREE);
    bool zero = true;
    for (unsigned long o = c * SWAPFILE_CLUSTER; o < (c + 1) * SWAPFILE_CLUSTER; o++)
        zero = zero && si->swap_map[o] == 0;
    KEXPECT(zero);
}

// ---- A swap file on a solid-state disk ------------------------------------------------------

namespace {

// 1024 pages in 1 KiB blocks; the blocks of pages 1..512 lie apart, so only
// the header and the last 511 pages map to whole pages on the disk.
constexpr unsigned long SSD_FILE_PAGES = 4 * SWAPFILE_CLUSTER;
constexpr sector_t SCATTERED_FROM = 4, SCATTERED_TO = 4 + 4 * 512;

sector_t scattered_bmap(struct address_space *, sector_t block)
{
    if (block >= SCATTERED_FROM && block < SCATTERED_TO)
        return 100000 + 2 * block;
    return 200000 + block;
}

int header_readpage(struct file *, struct page *page)
{
    auto *h = (union swap_header *)kmap(page);
    memset(h, 0, PAGE_SIZE);
    h->info.version = 1;
    h->info.last_page = SSD_FILE_PAGES - 1;
    memcpy(h->magic.magic, "SWAPSPACE2", 10);
    kunmap(page);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

const struct address_space_operations scattered_aops = {
    .readpage = header_readpage,
    .bmap = scattered_bmap,
};

// A ramfs file made a swap area on a non-rotating test disk: the disk
// stands in as the file system's device, the block map is the one above.
// Everything borrowed is given back at the end.
struct ssd_swap_file {
    static constexpr const char *path = "/swapssd/f";
    opened_test_disk disk{test_disk_config(64, TESTBLK_MODE_BIO)};
    ktest_fs::mounted_fs fs;
    struct file *file = nullptr;
    struct inode *inode = nullptr;
    const struct address_space_operations *old_aops = nullptr;
    unsigned int old_blkbits = 0;
    struct block_device *old_sb_bdev = nullptr;
    int err = -ENODEV;
    bool on = false;
    int type = -1;

    ssd_swap_file()
    {
        if (!disk.ok())
            return;
        queue_flag_set_unlocked(QUEUE_FLAG_NONROT, disk.dev->queue);
        if ((err = fs.mount("/swapssd", "ramfs")))
            return;
        struct file *f = filp_open(path, O_CREAT | O_RDWR, 0600);
        if (IS_ERR(f)) {
            err = (int)PTR_ERR(f);
            return;
        }
        file = f;
        inode = file_inode(f);
        i_size_write(inode, (loff_t)SSD_FILE_PAGES << PAGE_SHIFT);
        old_aops = inode->i_mapping->a_ops;
        inode->i_mapping->a_ops = &scattered_aops;
        old_blkbits = inode->i_blkbits;
        inode->i_blkbits = 10;
        old_sb_bdev = inode->i_sb->s_bdev;
        inode->i_sb->s_bdev = disk.bdev;
        ktest_fs::kernel_ds ds;
        err = (int)sys_swapon(user_ptr<const char>((unsigned long)path), SWAP_FLAG_PREFER | 30000);
        on = err == 0;
        for (int t = 0; on && t < nr_swapfiles; t++) {
            struct swap_info_struct *si = swap_info[t];
            if ((si->flags & SWP_WRITEOK) && si->swap_file->f_mapping == inode->i_mapping)
                type = t;
        }
    }
    int off() { return swap_test::swap_off(path, &on); }
    ~ssd_swap_file()
    {
        off();
        if (inode) {
            inode->i_sb->s_bdev = old_sb_bdev;
            inode->i_blkbits = old_blkbits;
            inode->i_mapping->a_ops = old_aops;
        }
        if (file) {
            filp_close(file, nullptr);
            ktest_fs::kernel_ds ds;
            sys_unlink(user_ptr<const char>((unsigned long)path));
        }
        fs.unmount();
    }
    ssd_swap_file(const ssd_swap_file &) = delete;
    ssd_swap_file &operator=(const ssd_swap_file &) = delete;
    struct swap_info_struct *si() const { return swap_info[type]; }
};

} // namespace

// A CPU takes the head of the free cluster list and looks in it for a slot
// below the area's end: a cluster past the pages the file could map has
// none, and the CPU would take the same head again and again.
KTEST(swap_slots, a_swap_file_on_a_solid_state_disk_frees_no_cluster_past_its_mapped_pages)
{
    ssd_swap_file f;
    KASSERT(f.on && f.type >= 0, "swapon: %d", f.err);
    struct swap_info_struct *si = f.si();
    KEXPECT(si->flags & SWP_SOLIDSTATE);
    KASSERT(si->max == 512 && si->pages == 511, "max %u pages %u", si->max, si->pages);
    unsigned long free_clusters = 0;
    for (unsigned long c = 0; c < SSD_FILE_PAGES / SWAPFILE_CLUSTER; c++) {
        if (!(si->cluster_info[c].flags & CLUSTER_FLAG_FREE))
            continue;
        free_clusters++;
        KEXPECT(c * SWAPFILE_CLUSTER < si->max, "cluster %lu past the end is free", c);
    }
    KASSERT(free_clusters == 1, "%lu free clusters", free_clusters);

    // Every mapped slot once, then none.
    swp_entry_t *got = (swp_entry_t *)vzalloc(sizeof(swp_entry_t) * (si->pages + 1));
    KASSERT(got);
    unsigned long n = 0, outside = 0;
    while (n <= si->pages) {
        swp_entry_t e = get_swap_page_of_type(f.type);
        if (!e.val)
            break;
        outside += swp_offset(e) == 0 || swp_offset(e) >= si->max;
        got[n++] = e;
    }
    KEXPECT_EQ(n, (unsigned long)si->pages);
    KEXPECT_EQ(outside, 0UL);
    for (unsigned long i = 0; i < n; i++)
        swap_free(got[i]);
    KEXPECT_EQ(si->inuse_pages, 0U);
    vfree(got);
    KEXPECT_EQ(f.off(), 0);
}

// ---- Swap I/O ------------------------------------------------------------------------------

namespace {

// A resident counter with this task's cached changes folded in.
long counter(struct mm_struct *mm, int member)
{
    sync_mm_rss(mm);
    return get_mm_counter(mm, member);
}

} // namespace

KTEST(swap_io, anonymous_pages_go_out_and_come_back_byte_exact)
{
    swap_disk d(256, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 48;
    unsigned long addr = map_filled(n);
    KASSERT(addr < TASK_SIZE);

    unsigned long out_before = vm_event(PSWPOUT);
    long writes0 = atomic_long_read(&d.dev->count.writes);
    for (unsigned long p = 0; p < n; p++)
    {
        int r = swap_out_one(s.mm, addr + p * PAGE_SIZE);
        KASSERT(r == 0, "page %lu: %d", p, r);
    }
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), (long)n);
    KEXPECT_EQ(counter(s.mm, MM_ANONPAGES), 0L);
    KEXPECT_EQ(d.si()->inuse_pages, (unsigned)n);
    KEXPECT_EQ(vm_event(PSWPOUT) - out_before, n);
    KEXPECT(atomic_long_read(&d.dev->count.writes) > writes0);
    KEXPECT(!list_empty(&s.mm->mmlist));
    KEXPECT_EQ(total_swapcache_pages(), 0UL);

    // The data now lives only on the disk: faults read it back.
    unsigned long in_before = vm_event(PSWPIN);
    KEXPECT_EQ(check(addr, n), 0UL);
    KEXPECT(vm_event(PSWPIN) - in_before >= n / 8);
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), 0L);
    KEXPECT_EQ(counter(s.mm, MM_ANONPAGES), (long)n);
    // A read fault leaves the slot cached; the last unmap frees both.
    vm_munmap(addr, n * PAGE_SIZE);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

KTEST(swap_io, willneed_reads_swapped_pages_into_the_cache_and_mincore_sees_them)
{
    swap_disk d(128, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 16;
    unsigned long addr = map_filled(n);
    KASSERT(addr < TASK_SIZE);
    for (unsigned long p = 0; p < n; p++) {
        int r = swap_out_one(s.mm, addr + p * PAGE_SIZE);
        KASSERT(r == 0, "page %lu: %d", p, r);
    }
    KEXPECT_EQ(resident_pages(addr, n), 0L);
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_madvise(addr, n * PAGE_SIZE, MADV_WILLNEED), 0L);
    }
    KEXPECT_EQ(total_swapcache_pages(), n);
    KEXPECT_EQ(resident_pages(addr, n), (long)n);
    // Still swap entries: the faults find the pages in the cache.
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), (long)n);
    unsigned long in_before = vm_event(PSWPIN);
    KEXPECT_EQ(check(addr, n), 0UL);
    KEXPECT_EQ(vm_event(PSWPIN), in_before);
    vm_munmap(addr, n * PAGE_SIZE);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

// A swap-cache page lies in the swap cache at its slot, whatever index
// its anonymous mapping gave it: dirtying it tags that slot, and never a
// slot another page holds. Here each page's index is the other's slot.
KTEST(swap_io, dirtying_a_swap_cache_page_tags_its_own_slot)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    struct page *pages[2] = {};
    swp_entry_t slots[2] = {};
    for (int i = 0; i < 2; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        KASSERT(pages[i]);
        slots[i] = get_swap_page();
        KASSERT(slots[i].val);
        lock_page(pages[i]);
        SetPageUptodate(pages[i]);
        __SetPageSwapBacked(pages[i]);
        KASSERT(add_to_swap_cache(pages[i], slots[i], GFP_KERNEL) == 0);
    }
    struct address_space *space = swap_address_space(slots[0]);
    KASSERT(space == swap_address_space(slots[1]));
    pages[0]->index = slots[1].val;
    pages[1]->index = slots[0].val;

    KEXPECT_EQ(__set_page_dirty_nobuffers(pages[0]), 1);
    {
        spin_guard g(&space->tree_lock);
        KEXPECT(radix_tree_tag_get(&space->page_tree, slots[0].val, PAGECACHE_TAG_DIRTY));
        KEXPECT(!radix_tree_tag_get(&space->page_tree, slots[1].val, PAGECACHE_TAG_DIRTY),
                "the other page's slot was tagged");
    }
    KEXPECT_EQ(__set_page_dirty_nobuffers(pages[1]), 1);
    {
        spin_guard g(&space->tree_lock);
        KEXPECT(radix_tree_tag_get(&space->page_tree, slots[1].val, PAGECACHE_TAG_DIRTY));
    }
    // Dirty already: nothing more to tag.
    KEXPECT_EQ(__set_page_dirty_nobuffers(pages[0]), 0);

    for (struct page *page : pages) {
        ClearPageDirty(page);
        delete_from_swap_cache(page);
        __ClearPageSwapBacked(page);
        unlock_page(page);
        put_page(page);
    }
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
}

namespace {
struct page *movable_target(struct page *, unsigned long, int **)
{
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}
} // namespace

// Compaction moves a dirty swap-cache page as it is: the new page takes
// its slot in the cache, dirty, with the contents, and nothing is written.
KTEST(swap_io, compaction_moves_a_dirty_swap_cache_page)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
    KASSERT(page);
    u32 *p = (u32 *)kmap(page);
    for (unsigned long i = 0; i < PAGE_SIZE / 4; i++)
        p[i] = 0x5eed0000u + (u32)i;
    kunmap(page);
    lock_page(page);
    SetPageUptodate(page);
    __SetPageSwapBacked(page);
    KASSERT(add_to_swap(page, nullptr) == 1);
    swp_entry_t entry;
    entry.val = page_private(page);
    unlock_page(page);
    lru_cache_add(page);
    lru_add_drain();
    KASSERT(isolate_lru_page(page) == 0);
    inc_zone_page_state(page, NR_ISOLATED_ANON);
    LIST_HEAD(list);
    list_add(&page->lru, &list);
    put_page(page);     // the cache and the isolation hold it

    unsigned long written = global_page_state(NR_WRITEBACK);
    KEXPECT_EQ(migrate_pages(&list, movable_target, 0, MIGRATE_ASYNC, MR_COMPACTION), 0);
    KEXPECT(list_empty(&list));
    if (!list_empty(&list))
        putback_movable_pages(&list);
    KEXPECT_EQ(global_page_state(NR_WRITEBACK), written, "nothing written");
    struct page *now = lookup_swap_cache(entry);
    KASSERT(now);
    KEXPECT(now != page, "moved");
    KEXPECT(PageDirty(now) && PageSwapCache(now) && page_private(now) == entry.val);
    p = (u32 *)kmap(now);
    bool same = true;
    for (unsigned long i = 0; i < PAGE_SIZE / 4 && same; i++)
        same = p[i] == 0x5eed0000u + (u32)i;
    kunmap(now);
    KEXPECT(same, "the contents came along");
    lock_page(now);
    wait_on_page_writeback(now);
    ClearPageDirty(now);
    delete_from_swap_cache(now);
    unlock_page(now);
    put_page(now);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
}

KTEST(swap_io, a_write_fault_reuses_the_page_and_frees_the_slot)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    unsigned long addr = map_filled(2);
    KASSERT(addr < TASK_SIZE);
    int r = swap_out_one(s.mm, addr);
    KASSERT(r == 0, "%d", r);
    KEXPECT_EQ(d.si()->inuse_pages, 1U);
    // The only user writes: the page is its own again, the slot goes.
    KEXPECT_EQ(put_user(0xabcdU, user_ptr<u32>(addr + 8)), 0);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    u32 v = 0;
    KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + 8)), 0);
    KEXPECT_EQ(v, 0xabcdU);
    KEXPECT_EQ(get_user(v, user_ptr<u32>(addr)), 0);
    KEXPECT_EQ(v, pattern(0, 0));
    vm_munmap(addr, 2 * PAGE_SIZE);
}

// A write fault on a page whose swap write is still in flight maps the page
// for writing but leaves it in the swap cache: its slot stays taken until
// the write ends, so that no other page can be given the slot meanwhile.
// Both ways there: the write finds the swap entry, or a read mapped the
// page again first and the write finds it read-only. The disk holds the
// completion until the case lets it go.
KTEST(swap_io, a_write_fault_during_writeback_keeps_the_page_in_the_swap_cache)
{
    for (int read_first = 0; read_first < 2; read_first++) {
        swap_disk d(64, SWAP_FLAG_PREFER | 30000);
        KASSERT(d.on, "swapon: %d", d.err);
        borrowed_space s;
        KASSERT(s.mm);
        unsigned long addr = map_filled(2);
        KASSERT(addr < TASK_SIZE);
        // Completions wait an hour (a hang guard: the case releases them).
        WRITE_ONCE(d.dev->cfg.latency_ms, 3600U * 1000U);

        struct page *page;
        lru_add_drain();
        down_read(&s.mm->mmap_sem);
        long got = get_user_pages(current, s.mm, addr, 1, 0, 0, &page, nullptr);
        up_read(&s.mm->mmap_sem);
        KASSERT(got == 1);
        lock_page(page);
        KASSERT(add_to_swap(page, nullptr));
        KASSERT(try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) == UNMAP_SUCCESS);
        KASSERT(PageDirty(page) && clear_page_dirty_for_io(page));
        struct writeback_control wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 1;
        swap_writepage(page, &wbc);    // unlocks
        KEXPECT(PageWriteback(page), "the write completed at once");
        KEXPECT_EQ(d.si()->inuse_pages, 1U);

        u32 v = 0;
        if (read_first) {
            KEXPECT_EQ(get_user(v, user_ptr<u32>(addr)), 0);
            KEXPECT_EQ(v, pattern(0, 0));
            KEXPECT(PageWriteback(page) && PageSwapCache(page) && page_mapped(page),
                    "the read did not map the cached page");
        }
        // The only user writes while the page is being written.
        KEXPECT_EQ(put_user(0xabcdU, user_ptr<u32>(addr + 8)), 0);
        KEXPECT(PageWriteback(page));
        KEXPECT(PageSwapCache(page), "read first %d: the page left the swap cache under writeback",
                read_first);
        KEXPECT_EQ(d.si()->inuse_pages, 1U, "read first %d: the slot was freed under writeback",
                   read_first);
        struct page *mapped = nullptr;
        down_read(&s.mm->mmap_sem);
        got = get_user_pages(current, s.mm, addr, 1, 1, 0, &mapped, nullptr);
        up_read(&s.mm->mmap_sem);
        KEXPECT(got == 1 && mapped == page, "read first %d: the fault copied the page instead of reusing it",
                read_first);
        if (got == 1)
            put_page(mapped);

        WRITE_ONCE(d.dev->cfg.latency_ms, 0U);
        flush_delayed_work(&d.dev->complete_work);
        wait_on_page_writeback(page);
        KEXPECT(!PageWriteback(page));
        put_page(page);
        KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + 8)), 0);
        KEXPECT_EQ(v, 0xabcdU);
        KEXPECT_EQ(get_user(v, user_ptr<u32>(addr)), 0);
        KEXPECT_EQ(v, pattern(0, 0));
        vm_munmap(addr, 2 * PAGE_SIZE);
        KEXPECT_EQ(d.si()->inuse_pages, 0U);
        KEXPECT_EQ(total_swapcache_pages(), 0UL);
    }
}

KTEST(swap_io, swapoff_brings_every_page_back)
{
    swap_disk d(128, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 32;
    unsigned long addr = map_filled(n);
    KASSERT(addr < TASK_SIZE);
    for (unsigned long p = 0; p < n; p += 2)
    {
        int r = swap_out_one(s.mm, addr + p * PAGE_SIZE);
        KASSERT(r == 0, "page %lu: %d", p, r);
    }
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), (long)n / 2);

    struct sysinfo before;
    si_swapinfo(&before);
    KEXPECT_EQ(d.off(), 0);
    struct sysinfo after;
    si_swapinfo(&after);
    KEXPECT_EQ(before.totalswap - after.totalswap, 127UL);
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), 0L);
    KEXPECT_EQ(counter(s.mm, MM_ANONPAGES), (long)n);
    // Read without faults of swap entries: every entry is a page again.
    KEXPECT_EQ(check(addr, n), 0UL);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    vm_munmap(addr, n * PAGE_SIZE);
}

KTEST(swap_io, a_failed_write_keeps_the_page_and_a_failed_read_is_sigbus)
{
    const unsigned long pages = 64;
    swap_disk d(pages, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    unsigned long addr = map_filled(2);
    KASSERT(addr < TASK_SIZE);

    // The write fails: the page stays in the cache, dirty and marked, and
    // its data is still there for the next fault.
    KASSERT(testblk_fail_add(d.dev, TESTBLK_FAIL_WRITE, 0, pages * 8) == 0);
    int r = swap_out_one(s.mm, addr);
    KEXPECT(r != 0, "a failed write dropped the page");
    KEXPECT_EQ(total_swapcache_pages(), 1UL);
    testblk_fail_clear(d.dev);
    KEXPECT_EQ(check(addr, 1), 0UL);

    // The read fails: the access faults with SIGBUS (-EFAULT for the kernel
    // copy), again while the unreadable page is cached, and the unmap
    // frees slot and page.
    r = swap_out_one(s.mm, addr + PAGE_SIZE);
    KASSERT(r == 0, "%d", r);
    KASSERT(testblk_fail_add(d.dev, TESTBLK_FAIL_READ, 0, pages * 8) == 0);
    u32 v;
    KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + PAGE_SIZE)), -EFAULT);
    testblk_fail_clear(d.dev);
    KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + PAGE_SIZE)), -EFAULT);
    vm_munmap(addr, 2 * PAGE_SIZE);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

namespace {

// The one slot in use, 0 when none or several are.
unsigned long only_used_slot(struct swap_info_struct *si)
{
    unsigned long found = 0;
    for (unsigned long off = 1; off < si->max; off++) {
        if (si->swap_map[off] && si->swap_map[off] != SWAP_COUNT_BAD) {
            if (found)
                return 0;
            found = off;
        }
    }
    return found;
}

} // namespace

// The alerts of failed swap I/O name the slot's own sector on the area's
// device, also on a disk whose requests have moved past their sectors by
// the time they complete.
KTEST(swap_io, a_failed_swap_io_alert_names_the_slots_sector)
{
    const unsigned long pages = 64;
    swap_disk d(pages, SWAP_FLAG_PREFER | 30000, false, false, 0, TESTBLK_MODE_RQ);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    unsigned long addr = map_filled(2);
    KASSERT(addr < TASK_SIZE);
    const dev_t dev = disk_devt(d.dev->disk);
    char want[80];

    // A read fails.
    int r = swap_out_one(s.mm, addr + PAGE_SIZE);
    KASSERT(r == 0, "%d", r);
    unsigned long slot = only_used_slot(d.si());
    KASSERT(slot);
    KASSERT(testblk_fail_add(d.dev, TESTBLK_FAIL_READ, 0, pages * 8) == 0);
    {
        ktest_console_capture cap;
        u32 v;
        KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + PAGE_SIZE)), -EFAULT);
        snprintf(want, sizeof(want), "Read-error on swap-device (%u:%u:%lu)\n", MAJOR(dev),
                 MINOR(dev), slot * 8);
        KEXPECT(cap.contains(want), "no \"%s\"", want);
    }
    testblk_fail_clear(d.dev);
    vm_munmap(addr + PAGE_SIZE, PAGE_SIZE);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);

    // A write fails.
    KASSERT(testblk_fail_add(d.dev, TESTBLK_FAIL_WRITE, 0, pages * 8) == 0);
    {
        ktest_console_capture cap;
        r = swap_out_one(s.mm, addr);
        KEXPECT(r != 0, "a failed write dropped the page");
        slot = only_used_slot(d.si());
        KEXPECT(slot);
        snprintf(want, sizeof(want), "Write-error on swap-device (%u:%u:%lu)\n", MAJOR(dev),
                 MINOR(dev), slot * 8);
        KEXPECT(cap.contains(want), "no \"%s\"", want);
    }
    testblk_fail_clear(d.dev);
    KEXPECT_EQ(check(addr, 1), 0UL);
    vm_munmap(addr, PAGE_SIZE);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

namespace {

struct fork_child {
    unsigned long addr, n;
    unsigned long bad;
    long swapents_before;
    bool ran;
};

int read_in_child(void *arg)
{
    auto *c = static_cast<fork_child *>(arg);
    c->swapents_before = counter(current->mm, MM_SWAPENTS);
    c->bad = check(c->addr, c->n);
    c->ran = true;
    return 0;
}

} // namespace

KTEST(swap_io, fork_shares_swap_slots_and_each_side_reads_its_copy)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 4;
    unsigned long addr = map_filled(n);
    KASSERT(addr < TASK_SIZE);
    for (unsigned long p = 0; p < n; p++) {
        int r = swap_out_one(s.mm, addr + p * PAGE_SIZE);
        KASSERT(r == 0, "page %lu: %d", p, r);
    }
    // Page 0's slot is at the last count a byte holds: the child's entry
    // needs a continuation page.
    pte_t pte;
    {
        spinlock_t *ptl;
        pgd_t *pgd = pgd_offset(s.mm, addr);
        pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
        pte_t *p = pte_offset_map_lock(s.mm, pmd, addr, &ptl);
        pte = *p;
        pte_unmap_unlock(p, ptl);
    }
    KASSERT(is_swap_pte(pte));
    swp_entry_t e0 = pte_to_swp_entry(pte);
    for (int i = 1; i < SWAP_COUNT_MAX; i++)
        KASSERT(swap_duplicate(e0) == 0);
    KEXPECT_EQ(full_count(d.si(), swp_offset(e0)), (unsigned long)SWAP_COUNT_MAX);

    fork_child c = {addr, n, 0, 0, false};
    long pid = do_fork(SIGCHLD, (unsigned long)read_in_child, (unsigned long)&c,
                       user_ptr<int>(), user_ptr<int>());
    KASSERT(pid > 0, "fork: %ld", pid);
    KEXPECT_EQ(sys_wait4((pid_t)pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), pid);
    KEXPECT(c.ran);
    KEXPECT_EQ(c.swapents_before, (long)n);
    KEXPECT_EQ(c.bad, 0UL);
    // The child's references went with it; the parent's stay.
    KEXPECT_EQ(full_count(d.si(), swp_offset(e0)), (unsigned long)SWAP_COUNT_MAX);
    KEXPECT_EQ(d.si()->inuse_pages, (unsigned)n);
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), (long)n);
    for (int i = 1; i < SWAP_COUNT_MAX; i++)
        swap_free(e0);
    KEXPECT_EQ(check(addr, n), 0UL);
    vm_munmap(addr, n * PAGE_SIZE);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

KTEST(swap_io, swapoff_interrupted_by_a_signal_leaves_the_area_in_use)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 4;
    unsigned long addr = map_filled(n);
    KASSERT(addr < TASK_SIZE);
    for (unsigned long p = 0; p < n; p++) {
        int r = swap_out_one(s.mm, addr + p * PAGE_SIZE);
        KASSERT(r == 0, "page %lu: %d", p, r);
    }
    long free_before = get_nr_swap_pages();
    // A signal waits: the unuse pass stops before its first slot.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int r = d.off();
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(r, -EINTR);
    KEXPECT(d.si()->flags & SWP_WRITEOK);
    KEXPECT_EQ(d.si()->prio, 30000);
    KEXPECT_EQ(d.si()->inuse_pages, (unsigned)n);
    KEXPECT_EQ(get_nr_swap_pages(), free_before);
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), (long)n);
    // The area serves again, and goes once nothing interrupts.
    swp_entry_t e = get_swap_page();
    KEXPECT_EQ(swp_type(e), (unsigned)d.type);
    swapcache_free(e, nullptr);
    KEXPECT_EQ(d.off(), 0);
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), 0L);
    KEXPECT_EQ(check(addr, n), 0UL);
    vm_munmap(addr, n * PAGE_SIZE);
}

namespace {

// The rest of a space's teardown, on a thread of its own: its mappings go,
// and with them its swap entries.
struct teardown {
    struct mm_struct *mm;
    unsigned long addr;
    struct task_struct *thread;
    atomic_t done;
};
teardown *tearing;

int finish_teardown(void *arg)
{
    auto *t = static_cast<teardown *>(arg);
    down_write(&t->mm->mmap_sem);
    do_munmap(t->mm, t->addr, PAGE_SIZE);
    up_write(&t->mm->mmap_sem);
    atomic_set(&t->done, 1);
    return locking_ktest::wait_for_stop();
}

void start_teardown(swp_entry_t)
{
    struct task_struct *k = kthread_run(finish_teardown, tearing, "swapteardown");
    tearing->thread = IS_ERR(k) ? nullptr : k;
}

} // namespace

// The last user of a space with a page in the area is tearing it down as
// swapoff walks the spaces: the walk passes it by and the slot's count stays.
// Swapoff waits for the teardown to drop the entry and succeeds.
KTEST(swap_io, swapoff_waits_for_a_space_being_torn_down)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    unsigned long addr = map_filled(1);
    KASSERT(addr < TASK_SIZE);
    int r = swap_out_one(s.mm, addr);
    KASSERT(r == 0, "swap-out: %d", r);
    KEXPECT_EQ(d.si()->inuse_pages, 1U);

    teardown t = {s.mm, addr, nullptr, ATOMIC_INIT(0)};
    tearing = &t;
    // Its users gone, its page tables not yet.
    const int users = atomic_read(&s.mm->mm_users);
    atomic_set(&s.mm->mm_users, 0);
    {
        pause_point_arm arm(swap_detail::unuse_waits_for_teardown, start_teardown, current);
        r = d.off();
        KEXPECT(arm.reached(), "swapoff never waited for the teardown");
    }
    atomic_set(&s.mm->mm_users, users);
    KEXPECT_EQ(r, 0);
    KEXPECT(!d.on);
    if (t.thread) {
        kthread_stop(t.thread);
        KEXPECT_EQ(atomic_read(&t.done), 1);
    }
    KEXPECT_EQ(counter(s.mm, MM_SWAPENTS), 0L);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
}

namespace {

struct swapin {
    swp_entry_t entry;
    struct page *page;
    atomic_t done;
};

int swapin_fn(void *arg)
{
    auto *s = (struct swapin *)arg;
    s->page = read_swap_cache_async(s->entry, GFP_KERNEL, nullptr, 0);
    atomic_set(&s->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A swap-in of a slot whose page another task is adding at that moment
// waits for that task, also when the adder has the lower priority and
// shares its CPU: a real-time swap-in that only yields would keep it off
// the CPU for good. Here the case itself holds the slot's cache mark and
// frees the slot once the swap-in lets it run; the swap-in then finds the
// slot gone.
KTEST(swap_slots, a_swap_in_lets_the_slots_adder_run)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    swp_entry_t e = get_swap_page();
    KASSERT(e.val);
    KASSERT(swap_duplicate(e) == 0);
    struct swapin s = {e, nullptr, ATOMIC_INIT(0)};
    cpumask_t saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
    struct task_struct *t;
    {
        sched_ktest::rt_limit_lifted unlimited;
        t = locking_ktest::make_fifo_thread(swapin_fn, &s, 10, "swapin");
        KASSERT(!IS_ERR(t));
        // It runs at once, finds the slot being added and must let us on.
        wake_up_process(t);
        swap_free(e);
        swapcache_free(e, nullptr);
        for (int i = 0; !atomic_read(&s.done) && i < 30 * HZ; i++)
            schedule_timeout_uninterruptible(1);
    }
    set_cpus_allowed_ptr(current, &saved);
    KEXPECT(atomic_read(&s.done));
    kthread_stop(t);
    KEXPECT_EQ(s.page, nullptr, "the slot was freed before the swap-in could add a page");
    if (s.page)
        put_page(s.page);
    KEXPECT_EQ(d.si()->swap_map[swp_offset(e)], 0);
}
