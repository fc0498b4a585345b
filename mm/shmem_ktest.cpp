// In-kernel tests of tmpfs's page accounting: blocks of the mount limit,
// alloced and i_blocks of an inode follow the pages; pages reclaim drops
// behind tmpfs's back are given back lazily (and make room at the limit);
// a rollback of a preallocation takes only the pages it added, and ends
// even when it starts at the first page; unlinked
// kernel files commit memory for their size and give it back; offsets
// above 4 GiB and large limits keep their upper bits; of two allocations
// racing for the last block only one gets it. And tmpfs
// pages on swap: written out the way reclaim does, read back intact
// (through faults, readahead and the swap cache), slots freed by
// truncation and brought back by swapoff.
#include <tovra/ktest.h>
#include <tovra/shmem_fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/mman.h>
#include <tovra/mount.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/string.h>
#include <tovra/swapops.h>
#include <tovra/rmap.h>
#include <tovra/highmem.h>
#include <tovra/vmstat.h>
#include <tovra/uaccess.h>
#include <tovra/binfmts.h>
#include <tovra/seq_file.h>
#include <uapi/tovra/fcntl.h>
#include "shmem_internal.h"
#include "swap_test_disk.h"
#include "borrowed_space_ktest.h"
#include <tovra/ktest_mm.h>
#include <tovra/ktest_threads.h>

namespace {

// A tmpfs mount of `opts` and one regular file of `pages` pages on it,
// released with the object.
struct tmpfs_file {
    struct vfsmount *mnt = nullptr;
    struct inode *inode = nullptr;

    tmpfs_file(const char *opts, unsigned long pages)
    {
        char buf[64];
        strlcpy(buf, opts, sizeof buf);
        mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", buf);
        if (IS_ERR(mnt)) {
            mnt = nullptr;
            return;
        }
        inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0600, 0, VM_NORESERVE);
        if (inode)
            inode->i_size = (loff_t)pages << PAGE_SHIFT;
    }
    ~tmpfs_file()
    {
        if (inode) {
            clear_nlink(inode);
            iput(inode);
        }
        if (mnt)
            mntput(mnt);
    }
    tmpfs_file(const tmpfs_file &) = delete;
    tmpfs_file &operator=(const tmpfs_file &) = delete;

    struct shmem_inode_info *info() { return SHMEM_I(inode); }
    long used() { return (long)percpu_counter_sum(&SHMEM_SB(inode->i_sb)->used_blocks); }

    // shmem_getpage, the page released at once; 0 or the error, and
    // whether a page came back.
    int get(pgoff_t index, enum sgp_type sgp, bool *got = nullptr)
    {
        struct page *page = nullptr;
        int err = shmem_getpage(inode, index, &page, sgp, nullptr);
        if (got)
            *got = page != nullptr;
        if (!err && page) {
            if (sgp == SGP_FALLOC || sgp == SGP_WRITE)
                set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
        return err;
    }
};

} // namespace

KTEST(shmem, blocks_follow_pages)
{
    tmpfs_file f("nr_blocks=4", 8);
    KASSERT(f.inode);
    bool got = true;
    KEXPECT_EQ(f.get(0, SGP_READ, &got), 0);
    KEXPECT(!got, "a hole read without allocation gives no page");
    KEXPECT_EQ(f.info()->alloced, 0UL);
    KEXPECT_EQ(f.used(), 0L);

    for (pgoff_t i = 0; i < 4; i++)
        KEXPECT_EQ(f.get(i, SGP_CACHE), 0, "page %lu", i);
    KEXPECT_EQ(f.info()->alloced, 4UL);
    KEXPECT_EQ((long)f.inode->i_blocks, 4L * 8);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 4UL);
    KEXPECT_EQ(f.used(), 4L);
    KEXPECT_EQ(f.get(4, SGP_CACHE), -ENOSPC);
    KEXPECT_EQ(f.get(1, SGP_CACHE), 0, "a page the file has needs no block");
    KEXPECT_EQ(f.get(8, SGP_CACHE), -EINVAL, "beyond the size");
    KEXPECT_EQ(f.get(SHMEM_MAX_INDEX + 1, SGP_WRITE), -EFBIG);
    KEXPECT_EQ(f.info()->alloced, 4UL);

    shmem_truncate_range(f.inode, PAGE_SIZE + 1, -1);
    KEXPECT_EQ(f.info()->alloced, 2UL, "page 1 keeps its head, 2 and 3 go");
    KEXPECT_EQ((long)f.inode->i_blocks, 2L * 8);
    KEXPECT_EQ(f.used(), 2L);
    shmem_truncate_range(f.inode, 0, -1);
    KEXPECT_EQ(f.info()->alloced, 0UL);
    KEXPECT_EQ((long)f.inode->i_blocks, 0L);
    KEXPECT_EQ(f.used(), 0L);
}

// Reclaim drops a clean page without telling tmpfs: its block comes back
// at the next accounting, and a full mount finds the room on its retry.
KTEST(shmem, clean_page_dropped_behind_its_back)
{
    tmpfs_file f("nr_blocks=2", 4);
    KASSERT(f.inode);
    KEXPECT_EQ(f.get(0, SGP_CACHE), 0);
    KEXPECT_EQ(f.get(1, SGP_CACHE), 0);
    KEXPECT_EQ(f.used(), 2L);

    struct page *page = find_lock_page(f.inode->i_mapping, 1);
    KASSERT(page && !radix_tree_exception(page));
    KEXPECT(!PageDirty(page), "a page read from a hole is clean");
    delete_from_page_cache(page);
    unlock_page(page);
    put_page(page);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 1UL);
    KEXPECT_EQ(f.info()->alloced, 2UL, "not yet reconciled");

    KEXPECT_EQ(f.get(2, SGP_CACHE), 0, "the retry after -ENOSPC finds the dropped block");
    KEXPECT_EQ(f.info()->alloced, 2UL);
    KEXPECT_EQ(f.used(), 2L);
    KEXPECT_EQ((long)f.inode->i_blocks, 2L * 8);
}

// A failed preallocation rolls back only the pages it added (not up to
// date); pages with data stay.
KTEST(shmem, preallocation_rollback_takes_only_new_pages)
{
    tmpfs_file f("nr_blocks=16", 4);
    KASSERT(f.inode);
    KEXPECT_EQ(f.get(0, SGP_CACHE), 0);
    KEXPECT_EQ(f.get(1, SGP_FALLOC), 0);
    KEXPECT_EQ(f.get(2, SGP_FALLOC), 0);
    bool got = true;
    KEXPECT_EQ(f.get(1, SGP_READ, &got), 0);
    KEXPECT(!got, "a preallocated page reads as a hole");
    KEXPECT_EQ(f.info()->alloced, 3UL);

    shmem_undo_range(f.inode, 0, 3 * PAGE_SIZE - 1, true);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 1UL);
    KEXPECT_EQ(f.info()->alloced, 1UL);
    KEXPECT_EQ(f.used(), 1L);
    struct page *page = find_get_page(f.inode->i_mapping, 0);
    KEXPECT(page && !radix_tree_exception(page), "the page with data stays");
    if (page && !radix_tree_exception(page))
        put_page(page);
}

namespace {

struct first_page_case {
    int falloc_error;       // the interrupted preallocation's result
    unsigned long nrpages_after_falloc;
    unsigned long nrpages_after_rollback;
    bool data_page_kept;
};

// A preallocation interrupted before its first page, and a rollback to the
// end of the file, beside a page with data: each ends, and the page stays.
// In a thread of its own, so that a pass that never ends fails the case.
int first_page_thread(void *arg)
{
    auto *c = (first_page_case *)arg;
    struct file *file = shmem_file_setup("ktest-falloc", 4 * PAGE_SIZE, 0);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    struct inode *inode = file_inode(file);
    struct page *page = nullptr;
    if (shmem_getpage(inode, 3, &page, SGP_CACHE, nullptr) == 0 && page) {
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    // A signal arrived: the first page is never taken.
    set_thread_flag(TIF_SIGPENDING);
    c->falloc_error = do_fallocate(file, 0, 0, 2 * PAGE_SIZE);
    clear_thread_flag(TIF_SIGPENDING);
    c->nrpages_after_falloc = inode->i_mapping->nrpages;
    shmem_undo_range(inode, 0, -1, true);
    c->nrpages_after_rollback = inode->i_mapping->nrpages;
    page = find_get_page(inode->i_mapping, 3);
    c->data_page_kept = page && !radix_tree_exception(page);
    if (c->data_page_kept)
        put_page(page);
    fput(file);
    return 0;
}

} // namespace

KTEST(shmem, rollbacks_from_the_first_page_end)
{
    first_page_case c = {};
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(first_page_thread, &c, "shmem-falloc", &end) == 0);
    KASSERT(end.ended && end.returned, "the thread never came back: a pass without end");
    KEXPECT_EQ(end.ret, 0);
    KEXPECT_EQ(c.falloc_error, -EINTR);
    KEXPECT_EQ(c.nrpages_after_falloc, 1UL);
    KEXPECT_EQ(c.nrpages_after_rollback, 1UL);
    KEXPECT(c.data_page_kept);
}

namespace {

// Notes the eviction of one inode of the internal mount, with the size and
// flags its commitment is given back by. Other inodes of the mount may be
// evicted meanwhile, so the table stays in static storage.
class evict_watch {
public:
    explicit evict_watch(struct inode *inode) : sb_(inode->i_sb), saved_(sb_->s_op)
    {
        ops_ = *saved_;
        inner_ = saved_;
        ops_.evict_inode = evict;
        WRITE_ONCE(evicted_, false);
        WRITE_ONCE(watched_, inode);
        WRITE_ONCE(sb_->s_op, &ops_);
    }
    ~evict_watch()
    {
        WRITE_ONCE(sb_->s_op, saved_);
        WRITE_ONCE(watched_, nullptr);
    }
    evict_watch(const evict_watch &) = delete;
    evict_watch &operator=(const evict_watch &) = delete;
    bool evicted() const { return READ_ONCE(evicted_); }
    loff_t size() const { return size_; }
    unsigned long flags() const { return flags_; }

private:
    static void evict(struct inode *inode)
    {
        bool mine = inode == READ_ONCE(watched_);
        if (mine) {
            size_ = inode->i_size;
            flags_ = SHMEM_I(inode)->flags;
        }
        inner_->evict_inode(inode);
        if (mine)
            WRITE_ONCE(evicted_, true);
    }
    struct super_block *sb_;
    const struct super_operations *saved_;
    static inline struct super_operations ops_;
    static inline const struct super_operations *inner_;
    static inline struct inode *watched_;
    static inline bool evicted_;
    static inline loff_t size_;
    static inline unsigned long flags_;
};

} // namespace

// An unlinked kernel file asks the commit check for its size unless it
// commits page by page, and its last close evicts it, giving the size back.
// The file's own charge is counted: the global counter moves with every
// other task's work (and with the deferred closes the flush runs).
KTEST(shmem, file_setup_commits_its_size)
{
    ktest_mm::test_space s;
    KASSERT(s);
    struct {
        const char *name;
        unsigned long flags;
        long charged;
    } rows[] = { { "dev/zero", 0, 3 }, { "noreserve", VM_NORESERVE, 0 } };
    for (auto &r : rows) {
        ktest_mm::charge_watch w(s.mm());
        struct file *file = shmem_file_setup(r.name, 3 * PAGE_SIZE, r.flags);
        KASSERT(!IS_ERR(file), "%s", r.name);
        KEXPECT_EQ(w.pages(), r.charged, "%s", r.name);
        KEXPECT_EQ(w.calls(), r.charged ? 1 : 0, "%s", r.name);
        struct inode *inode = file_inode(file);
        KEXPECT_EQ(i_size_read(inode), (loff_t)3 * PAGE_SIZE);
        KEXPECT_EQ(inode->i_nlink, 0U, "unlinked from the start");
        KEXPECT(strcmp((const char *)file->f_path.dentry->d_name.name, r.name) == 0,
                "named %s", file->f_path.dentry->d_name.name);
        evict_watch e(inode);
        fput(file);
        // The last reference may go through a deferred release.
        flush_delayed_fput();
        KEXPECT(e.evicted(), "%s: the last close kept the inode", r.name);
        KEXPECT_EQ(e.size(), (loff_t)3 * PAGE_SIZE, "%s", r.name);
        KEXPECT_EQ(e.flags() & VM_NORESERVE, r.flags, "%s", r.name);
        KEXPECT_EQ(w.calls(), r.charged ? 1 : 0, "%s: charged again", r.name);
    }
    KEXPECT(IS_ERR(shmem_file_setup("too big", SHMEM_MAX_BYTES + 1, VM_NORESERVE)),
            "beyond the largest size");
}

// Offsets above 4 GiB, in 64-bit words: a punch there leaves the mapping of
// a page below it alone, a size cut there keeps the private copies below
// it, and a read far past the largest size (its page index wrapping in 32
// bits to 0) reads nothing rather than the file's first page.
KTEST(shmem, offsets_above_4g_stay_above_4g)
{
    borrowed_space s;
    KASSERT(s.mm);
    const loff_t G4 = 4LL << 30;
    struct file *file = shmem_file_setup("ktest-4g", G4 + G4 / 4, VM_NORESERVE);
    KASSERT(!IS_ERR(file));
    struct inode *inode = file_inode(file);
    unsigned long shared = vm_mmap(file, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    unsigned long priv = vm_mmap(file, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    KASSERT(shared < TASK_SIZE && priv < TASK_SIZE);
    KASSERT(put_user((u32)0x5eed0000, user_ptr<u32>(shared)) == 0);
    KASSERT(put_user((u32)0x5eed0002, user_ptr<u32>(shared + 2 * PAGE_SIZE)) == 0);
    KASSERT(put_user((u32)0xc0b1, user_ptr<u32>(priv + PAGE_SIZE)) == 0);

    // Pages 2 and 3 above 4 GiB.
    long err = file->f_op->fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     G4 + 2 * PAGE_SIZE, 2 * PAGE_SIZE);
    KEXPECT_EQ(err, 0L);
    struct page *page = find_get_page(inode->i_mapping, 2);
    KASSERT(page && !radix_tree_exceptional_entry(page));
    KEXPECT(page_mapped(page), "a punch above 4 GiB unmapped page 2");
    put_page(page);

    KEXPECT_EQ(do_truncate(file->f_path.dentry, G4 + 1, 0, file), 0);
    KEXPECT_EQ(i_size_read(inode), G4 + 1);
    u32 v = 0;
    KEXPECT_EQ(get_user(v, user_ptr<u32>(priv + PAGE_SIZE)), 0);
    KEXPECT_EQ(v, 0xc0b1U, "a cut above 4 GiB dropped the private copy of page 1");

    char buf[8] = {};
    KEXPECT_EQ(kernel_read(file, 1LL << 44, buf, sizeof buf), 0, "read at 2^44 found data");
    u32 w = 0;
    KEXPECT_EQ(kernel_read(file, 0, (char *)&w, sizeof w), (int)sizeof w);
    KEXPECT_EQ(w, 0x5eed0000U);

    vm_munmap(priv, 4 * PAGE_SIZE);
    vm_munmap(shared, 4 * PAGE_SIZE);
    fput(file);
    flush_delayed_fput();
}

// A limit of 4 TiB and more (2^32 KiB) shows its whole size, so that a
// remount from the mount's options keeps it.
KTEST(shmem, large_limit_shows_its_whole_size)
{
    tmpfs_file f("nr_blocks=1073741825", 0);
    KASSERT(f.inode);
    char buf[64] = {};
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    struct super_block *sb = f.inode->i_sb;
    sb->s_op->show_options(&m, sb->s_root);
    KEXPECT(strncmp(buf, ",size=4294967300k", 17) == 0 && (buf[17] == ',' || !buf[17]), "'%s'", buf);
}

namespace {

// The second of two allocations racing for a mount's last block runs
// inside the first, once the first has passed the limit.
struct block_race {
    struct inode *inode;
    pgoff_t index;
    bool ran;
    int err;
};
block_race *block_race_now;

void allocate_in_between(struct inode *inode, pgoff_t index)
{
    block_race *st = READ_ONCE(block_race_now);
    if (!st || inode != st->inode || index == st->index || st->ran)
        return;
    st->ran = true;
    struct page *page = nullptr;
    st->err = shmem_getpage(inode, st->index, &page, SGP_CACHE, nullptr);
    if (!st->err && page) {
        unlock_page(page);
        put_page(page);
    }
}

} // namespace

KTEST(shmem, last_block_goes_to_one_of_two_allocations)
{
    tmpfs_file f("nr_blocks=1", 4);
    KASSERT(f.inode);
    block_race st = { f.inode, 1, false, 0 };
    WRITE_ONCE(block_race_now, &st);
    WRITE_ONCE(shmem_block_taken_hook, allocate_in_between);
    int err = f.get(0, SGP_CACHE);
    WRITE_ONCE(shmem_block_taken_hook, nullptr);
    WRITE_ONCE(block_race_now, nullptr);
    KASSERT(st.ran);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(st.err, -ENOSPC, "both allocations took the last block");
    KEXPECT_EQ(f.used(), 1L);
    KEXPECT_EQ(f.info()->alloced, 1UL);
}

// ---------------------------------------------------------------------------
// Swap

namespace {

u32 word_of(pgoff_t index, unsigned w) { return (u32)(index * 0x9e3779b1UL + w * 13 + 5); }

int fill_page(struct inode *inode, pgoff_t index)
{
    struct page *page;
    int err = shmem_getpage(inode, index, &page, SGP_CACHE, nullptr);
    if (err)
        return err;
    u32 *p = (u32 *)kmap_atomic(page);
    for (unsigned w = 0; w < PAGE_SIZE / 4; w++)
        p[w] = word_of(index, w);
    kunmap_atomic(p);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    return 0;
}

bool page_holds(struct page *page, pgoff_t index)
{
    const u32 *p = (const u32 *)kmap_atomic(page);
    unsigned w = 0;
    while (w < PAGE_SIZE / 4 && p[w] == word_of(index, w))
        w++;
    kunmap_atomic((void *)p);
    return w == PAGE_SIZE / 4;
}

// 0 when the file's page at index (got with gfp) holds its pattern; the
// page's zone in *zone.
int check_page(struct inode *inode, pgoff_t index, gfp_t gfp = GFP_HIGHUSER_MOVABLE,
               int *zone = nullptr)
{
    struct page *page;
    int err = shmem_getpage_gfp(inode, index, &page, SGP_CACHE, gfp, nullptr);
    if (err)
        return err;
    bool ok = page_holds(page, index);
    if (zone)
        *zone = page_zonenum(page);
    unlock_page(page);
    put_page(page);
    return ok ? 0 : -EIO;
}

// What reclaim does to an unmapped tmpfs page: the mapping's writepage
// with for_reclaim, and out of the swap cache once written. 0 when the
// page left memory, -EAGAIN when tmpfs kept it.
int swap_out_shmem(struct address_space *mapping, pgoff_t index)
{
    lru_add_drain();
    struct page *page = find_lock_page(mapping, index);
    if (!page || radix_tree_exceptional_entry(page))
        return -ENOENT;
    if (page_mapped(page)) {
        unlock_page(page);
        put_page(page);
        return -EBUSY;
    }
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.for_reclaim = 1;
    clear_page_dirty_for_io(page);
    if (mapping->a_ops->writepage(page, &wbc) == AOP_WRITEPAGE_ACTIVATE) {
        unlock_page(page);
        put_page(page);
        return -EAGAIN;
    }
    wait_on_page_writeback(page);
    lock_page(page);
    return drop_written_page(page);
}

// The slot's count byte behind the swap entry at index, or -1 for none.
int slot_count(struct address_space *mapping, pgoff_t index)
{
    void *entry = find_get_page(mapping, index);
    if (!radix_tree_exceptional_entry(entry)) {
        if (entry)
            put_page((struct page *)entry);
        return -1;
    }
    swp_entry_t swap = radix_to_swp_entry(entry);
    return swap_info[swp_type(swap)]->swap_map[swp_offset(swap)];
}

} // namespace

// Pages go out to swap slots owned by the file and come back byte for
// byte; the accounting of blocks stays; truncation frees the slots of the
// pages it removes (also ones readahead brought into the swap cache), and
// swapoff brings the rest back.
KTEST(shmem, pages_go_to_swap_come_back_and_truncation_frees_the_slots)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    tmpfs_file f("nr_blocks=16", 8);
    KASSERT(f.inode);
    struct address_space *mapping = f.inode->i_mapping;
    for (pgoff_t i = 0; i < 8; i++)
        KASSERT(fill_page(f.inode, i) == 0);

    unsigned long out_before = vm_event(PSWPOUT);
    for (pgoff_t i = 0; i < 6; i++) {
        int r = swap_out_shmem(mapping, i);
        KASSERT(r == 0, "page %lu: %d", i, r);
    }
    KEXPECT_EQ(vm_event(PSWPOUT) - out_before, 6UL);
    KEXPECT_EQ(mapping->nrpages, 2UL);
    KEXPECT_EQ(f.info()->swapped, 6UL);
    KEXPECT_EQ(f.info()->alloced, 8UL, "pages on swap keep their blocks");
    KEXPECT_EQ((long)f.inode->i_blocks, 8L * 8);
    KEXPECT_EQ(f.used(), 8L);
    KEXPECT_EQ(d.si()->inuse_pages, 6U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    KEXPECT_EQ(slot_count(mapping, 2), (int)SWAP_COUNT_SHMEM);
    KEXPECT(!list_empty(&f.info()->swaplist));
    bool got = true;
    KEXPECT_EQ(f.get(1, SGP_READ, &got), 0);
    KEXPECT(got, "a page on swap is data, not a hole");

    for (pgoff_t i = 0; i < 3; i++)
        KEXPECT_EQ(check_page(f.inode, i), 0, "page %lu", i);
    KEXPECT_EQ(f.info()->swapped, 3UL);
    KEXPECT_EQ(mapping->nrpages, 5UL);
    KEXPECT_EQ(d.si()->inuse_pages, 3U);
    KEXPECT_EQ(f.info()->alloced, 8UL);
    KEXPECT_EQ(slot_count(mapping, 1), -1);

    // Readahead for page 5 as well: its slot leaves the swap cache too.
    swp_entry_t e5 = radix_to_swp_entry(find_get_page(mapping, 5));
    struct page *cached = read_swap_cache_async(e5, GFP_HIGHUSER_MOVABLE, nullptr, 0);
    KASSERT(cached);
    wait_on_page_locked(cached);
    put_page(cached);
    shmem_truncate_range(f.inode, 4 * PAGE_SIZE, -1);
    KEXPECT_EQ(f.info()->swapped, 1UL, "page 3 stays on swap");
    KEXPECT_EQ(d.si()->inuse_pages, 1U);
    KEXPECT_EQ(f.info()->alloced, 4UL);
    KEXPECT_EQ(f.used(), 4L);
    KEXPECT(lookup_swap_cache(e5) == nullptr, "the freed slot left the swap cache");

    KEXPECT_EQ(d.off(), 0);
    KEXPECT_EQ(f.info()->swapped, 0UL);
    KEXPECT_EQ(mapping->nrpages, 4UL);
    KEXPECT_EQ(f.info()->alloced, 4UL);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    for (pgoff_t i = 0; i < 4; i++)
        KEXPECT_EQ(check_page(f.inode, i), 0, "page %lu", i);
}

// Swapoff finds the slots of every file on the list, also a slot whose
// page already sits in the swap cache, and one whose file is gone frees
// with it.
KTEST(shmem, swapoff_brings_back_the_pages_of_every_file)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    tmpfs_file a("nr_blocks=16", 4), b("nr_blocks=16", 4);
    KASSERT(a.inode && b.inode);
    {
        tmpfs_file gone("nr_blocks=16", 4);
        KASSERT(gone.inode);
        for (pgoff_t i = 0; i < 4; i++) {
            KASSERT(fill_page(a.inode, i) == 0);
            KASSERT(fill_page(b.inode, i) == 0);
            KASSERT(fill_page(gone.inode, i) == 0);
        }
        for (pgoff_t i = 0; i < 4; i++) {
            KASSERT(swap_out_shmem(b.inode->i_mapping, i) == 0);
            KASSERT(swap_out_shmem(a.inode->i_mapping, i) == 0);
            KASSERT(swap_out_shmem(gone.inode->i_mapping, i) == 0);
        }
        KEXPECT_EQ(d.si()->inuse_pages, 12U);
    }
    KEXPECT_EQ(d.si()->inuse_pages, 8U, "an evicted file frees its slots");

    swp_entry_t e = radix_to_swp_entry(find_get_page(a.inode->i_mapping, 2));
    struct page *cached = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
    KASSERT(cached);
    wait_on_page_locked(cached);
    put_page(cached);

    KEXPECT_EQ(d.off(), 0);
    KEXPECT_EQ(a.info()->swapped, 0UL);
    KEXPECT_EQ(b.info()->swapped, 0UL);
    KEXPECT_EQ(a.inode->i_mapping->nrpages, 4UL);
    KEXPECT_EQ(b.inode->i_mapping->nrpages, 4UL);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    for (pgoff_t i = 0; i < 4; i++) {
        KEXPECT_EQ(check_page(a.inode, i), 0, "a %lu", i);
        KEXPECT_EQ(check_page(b.inode, i), 0, "b %lu", i);
    }
}

// tmpfs keeps a page (dirty, reactivated) without swap space, in a locked
// segment, or when a running fallocate added it; a preallocated page
// written out otherwise goes out as zeros and reads back as them.
KTEST(shmem, pages_that_stay_in_memory)
{
    {
        tmpfs_file f("nr_blocks=16", 2);
        KASSERT(f.inode);
        KASSERT(fill_page(f.inode, 0) == 0);
        if (total_swap_pages == 0) {
            KEXPECT_EQ(swap_out_shmem(f.inode->i_mapping, 0), -EAGAIN, "no swap space");
            KEXPECT_EQ(f.inode->i_mapping->nrpages, 1UL);
        }
    }
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    tmpfs_file f("nr_blocks=16", 4);
    KASSERT(f.inode);
    struct address_space *mapping = f.inode->i_mapping;
    KASSERT(fill_page(f.inode, 0) == 0);

    f.info()->flags |= VM_LOCKED;
    KEXPECT_EQ(swap_out_shmem(mapping, 0), -EAGAIN, "a locked segment");
    f.info()->flags &= ~VM_LOCKED;
    struct page *page = find_get_page(mapping, 0);
    KASSERT(page && !radix_tree_exceptional_entry(page));
    KEXPECT(PageDirty(page), "a kept page is dirty again");
    put_page(page);

    struct shmem_falloc falloc = {};
    falloc.start = 1;
    falloc.next = 3;
    f.inode->i_private = &falloc;
    KEXPECT_EQ(f.get(1, SGP_FALLOC), 0);
    KEXPECT_EQ(f.get(3, SGP_FALLOC), 0);
    KEXPECT_EQ(swap_out_shmem(mapping, 1), -EAGAIN, "added by the running fallocate");
    KEXPECT_EQ(falloc.nr_unswapped, 1UL);
    KEXPECT_EQ(swap_out_shmem(mapping, 3), 0, "preallocated outside its range");
    f.inode->i_private = nullptr;
    KEXPECT_EQ(f.info()->swapped, 1UL);
    KEXPECT_EQ(d.si()->inuse_pages, 1U);

    page = nullptr;
    KEXPECT_EQ(shmem_getpage(f.inode, 3, &page, SGP_READ, nullptr), 0);
    KASSERT(page);
    KEXPECT(PageUptodate(page), "zeroed on its way out");
    const u32 *p = (const u32 *)kmap_atomic(page);
    unsigned nonzero = 0;
    for (unsigned w = 0; w < PAGE_SIZE / 4; w++)
        nonzero += p[w] != 0;
    kunmap_atomic((void *)p);
    KEXPECT_EQ(nonzero, 0U);
    unlock_page(page);
    put_page(page);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
}

// A page that swap readahead brought into a zone the caller's mask does
// not allow comes back as a copy in an allowed zone; swapoff does the same
// for the mapping's own mask.
KTEST(shmem, swapped_page_moves_to_a_zone_the_caller_allows)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    tmpfs_file f("nr_blocks=16", 2);
    KASSERT(f.inode);
    struct address_space *mapping = f.inode->i_mapping;
    KASSERT(fill_page(f.inode, 0) == 0);
    KASSERT(fill_page(f.inode, 1) == 0);
    KASSERT(swap_out_shmem(mapping, 0) == 0);
    KASSERT(swap_out_shmem(mapping, 1) == 0);

    swp_entry_t e = radix_to_swp_entry(find_get_page(mapping, 0));
    // The allocator's fair zone policy spreads pages over every zone the
    // mask allows, the DMA zone too, until a zone's batch is used: read
    // again until the cached page lies above it.
    struct page *cached = nullptr;
    for (int i = 0; i < 64; i++) {
        cached = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
        KASSERT(cached);
        wait_on_page_locked(cached);
        if (page_zonenum(cached) > ZONE_DMA)
            break;
        lock_page(cached);
        delete_from_swap_cache(cached);
        unlock_page(cached);
        put_page(cached);
        cached = nullptr;
    }
    KASSERT(cached, "every read went to the DMA zone");
    put_page(cached);
    int zone = -1;
    KEXPECT_EQ(check_page(f.inode, 0, GFP_KERNEL | GFP_DMA, &zone), 0);
    KEXPECT_EQ(zone, (int)ZONE_DMA);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    KEXPECT_EQ(f.info()->swapped, 1UL);

    // Swapoff with a mapping that wants DMA memory.
    mapping_set_gfp_mask(mapping, GFP_KERNEL | GFP_DMA);
    KEXPECT_EQ(d.off(), 0);
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
    struct page *page = find_get_page(mapping, 1);
    KASSERT(page && !radix_tree_exceptional_entry(page));
    KEXPECT_EQ((int)page_zonenum(page), (int)ZONE_DMA);
    KEXPECT(page_holds(page, 1), "the copy holds the data");
    put_page(page);
    KEXPECT_EQ(f.info()->swapped, 0UL);
}

// Through a shared mapping: mincore sees a page on swap as not resident,
// WILLNEED reads it into the swap cache (resident then), and faults take
// it from there without a major fault.
KTEST(shmem, mapped_file_willneed_mincore_and_faults_from_swap)
{
    swap_disk d(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 8;
    struct file *file = shmem_file_setup("ktest-shm", n * PAGE_SIZE, 0);
    KASSERT(!IS_ERR(file));
    struct inode *inode = file_inode(file);
    unsigned long addr = vm_mmap(file, 0, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KASSERT(addr < TASK_SIZE);
    for (unsigned long i = 0; i < n; i++)
        KASSERT(put_user((u32)(0x5a000000 + i), user_ptr<u32>(addr + i * PAGE_SIZE + 12)) == 0);

    ktest_fs::kernel_ds ds;
    KEXPECT_EQ(sys_madvise(addr, n * PAGE_SIZE, MADV_DONTNEED), 0L);
    for (pgoff_t i = 0; i < n; i++) {
        int r = swap_out_shmem(inode->i_mapping, i);
        KASSERT(r == 0, "page %lu: %d", i, r);
    }
    KEXPECT_EQ(resident_pages(addr, n), 0L);
    KEXPECT_EQ(sys_madvise(addr, n * PAGE_SIZE, MADV_WILLNEED), 0L);
    KEXPECT_EQ(total_swapcache_pages(), n);
    KEXPECT_EQ(resident_pages(addr, n), (long)n);

    unsigned long major = vm_event(PGMAJFAULT);
    for (unsigned long i = 0; i < n; i++) {
        u32 v = 0;
        KEXPECT_EQ(get_user(v, user_ptr<u32>(addr + i * PAGE_SIZE + 12)), 0);
        KEXPECT_EQ(v, (u32)(0x5a000000 + i));
    }
    KEXPECT_EQ(vm_event(PGMAJFAULT), major, "every page came from the swap cache");
    KEXPECT_EQ(SHMEM_I(inode)->swapped, 0UL);
    KEXPECT_EQ(d.si()->inuse_pages, 0U);
    KEXPECT_EQ(total_swapcache_pages(), 0UL);
    vm_munmap(addr, n * PAGE_SIZE);
    fput(file);
    flush_delayed_fput();
}
