// In-kernel tests of inode writeback and the sync calls on a file system
// of the tests' own: its backing device does writeback, its pages are
// "written" by a writepage that counts them per inode and may complete them
// later from a work item, and it counts write_inode and sync_fs calls.
// Cases: dirty-list order and age, the periodic pass and its expiry, the
// flusher running by itself, sync and syncfs, fsync and fdatasync, and
// drop_caches.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/libfs.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/workqueue.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/vmstat.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/completion.h>
#include <tovra/ktest_threads.h>
#include "blockfs_ktest.h"

namespace {

constexpr int NR_INO = 32;

struct wbt_state {
    atomic_t pages[NR_INO];         // pages written, by inode number
    atomic_t write_inode[NR_INO];   // write_inode calls, by inode number
    atomic_t sync_fs[2];            // by the wait flag
    bool async;                     // complete writeback from a work item
    spinlock_t lock;
    struct page *pending[64];
    int nr_pending;
};
wbt_state st;
DECLARE_WAIT_QUEUE_HEAD(wbt_wq);
struct backing_dev_info wbt_bdi;
char wbt_name[] = "wbtest";

void end_pending(struct work_struct *)
{
    struct page *done[64];
    int n;
    spin_lock(&st.lock);
    n = st.nr_pending;
    memcpy(done, st.pending, sizeof(done[0]) * (size_t)n);
    st.nr_pending = 0;
    spin_unlock(&st.lock);
    for (int i = 0; i < n; i++) {
        // Counted before the end of writeback wakes a waiter that reads it.
        atomic_inc(&st.pages[done[i]->mapping->host->i_ino]);
        end_page_writeback(done[i]);
        put_page(done[i]);
    }
    wake_up(&wbt_wq);
}
DECLARE_DELAYED_WORK(end_work, end_pending);

int wbt_writepage(struct page *page, struct writeback_control *wbc)
{
    test_set_page_writeback(page);
    unlock_page(page);
    if (!st.async) {
        atomic_inc(&st.pages[page->mapping->host->i_ino]);
        end_page_writeback(page);
        wake_up(&wbt_wq);
        return 0;
    }
    get_page(page);
    spin_lock(&st.lock);
    BUG_ON(st.nr_pending == 64);
    st.pending[st.nr_pending++] = page;
    spin_unlock(&st.lock);
    // Later than the writer would look if it did not wait.
    schedule_delayed_work(&end_work, 5);
    return 0;
}

const struct address_space_operations wbt_aops = {
    .writepage = wbt_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

int wbt_write_inode(struct inode *inode, struct writeback_control *wbc)
{
    atomic_inc(&st.write_inode[inode->i_ino]);
    wake_up(&wbt_wq);
    return 0;
}

int wbt_sync_fs(struct super_block *sb, int wait)
{
    atomic_inc(&st.sync_fs[wait ? 1 : 0]);
    return 0;
}

const struct super_operations wbt_sops = {
    .write_inode = wbt_write_inode,
    .drop_inode = generic_delete_inode,
    .sync_fs = wbt_sync_fs,
};

int wbt_fill_super(struct super_block *sb, void *data, int silent)
{
    sb->s_op = &wbt_sops;
    sb->s_bdi = &wbt_bdi;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = NR_INO + 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *wbt_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_nodev(type, flags, data, wbt_fill_super);
}

struct file_system_type wbt_type = {
    .name = "wbtest",
    .mount = wbt_mount,
    .kill_sb = kill_anon_super,
};

const struct file_operations wbt_fops = {
    .fsync = generic_file_fsync,
};

// The device and one or two mounted instances for one case.
struct fixture {
    struct vfsmount *mnt[2] = {};
    unsigned int saved_writeback = dirty_writeback_interval;
    unsigned int saved_expire = dirty_expire_interval;

    unsigned long saved_dirty_bytes = vm_dirty_bytes;
    int saved_dirty_ratio = vm_dirty_ratio;
    unsigned long saved_background_bytes = dirty_background_bytes;

    bool setup(int nr_sb, unsigned int caps = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)
    {
        memset(&st, 0, sizeof(st));
        spin_lock_init(&st.lock);
        memset(&wbt_bdi, 0, sizeof(wbt_bdi));
        // Writeback without dirty accounting: the global dirty figures,
        // and with them the background pass, stay out of the cases.
        if (bdi_setup_and_register(&wbt_bdi, wbt_name, caps))
            return false;
        for (int i = 0; i < nr_sb; i++) {
            mnt[i] = kern_mount(&wbt_type);
            if (IS_ERR(mnt[i])) {
                mnt[i] = nullptr;
                return false;
            }
        }
        return true;
    }

    struct super_block *sb(int i) { return mnt[i]->mnt_sb; }

    ~fixture()
    {
        for (auto *m : mnt)
            if (m)
                kern_unmount(m);
        flush_delayed_work(&end_work);
        dirty_writeback_interval = saved_writeback;
        dirty_expire_interval = saved_expire;
        vm_dirty_bytes = saved_dirty_bytes;
        vm_dirty_ratio = saved_dirty_ratio;
        dirty_background_bytes = saved_background_bytes;
        writeback_set_ratelimit();
        bdi_destroy(&wbt_bdi);
    }
};

// A hashed regular inode numbered ino with nr_dirty dirty pages and
// nr_clean clean ones.
struct inode *new_file(struct super_block *sb, unsigned long ino, int nr_dirty, int nr_clean = 0)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = ino;
    inode->i_mode = S_IFREG | 0644;
    inode->i_fop = &wbt_fops;
    inode->i_mapping->a_ops = &wbt_aops;
    inode->i_mapping->backing_dev_info = &wbt_bdi;
    insert_inode_hash(inode);
    i_size_write(inode, (loff_t)(nr_dirty + nr_clean) * PAGE_SIZE);
    for (int i = 0; i < nr_dirty + nr_clean; i++) {
        struct page *page = grab_cache_page(inode->i_mapping, (pgoff_t)i);
        if (!page)
            return inode;
        SetPageUptodate(page);
        if (i < nr_dirty)
            set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    return inode;
}

bool on_list(struct list_head *head, struct inode *inode)
{
    struct inode *i;
    bool found = false;
    spin_lock(&wbt_bdi.wb.list_lock);
    list_for_each_entry(i, head, i_wb_list)
        if (i == inode)
            found = true;
    spin_unlock(&wbt_bdi.wb.list_lock);
    return found;
}

int pages_of(struct inode *inode)
{
    return atomic_read(&st.pages[inode->i_ino]);
}

bool inode_clean(struct inode *inode)
{
    return !(READ_ONCE(inode->i_state) & I_DIRTY) &&
           !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY) &&
           !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK);
}

// Runs the device's worker now and waits for the run.
void run_flusher()
{
    bdi_start_background_writeback(&wbt_bdi);
    flush_delayed_work(&wbt_bdi.wb.dwork);
}

} // namespace

KTEST(writeback, dirtying_keeps_age_and_list_position)
{
    fixture fx;
    KASSERT(fx.setup(1));
    // Dirty inodes are not picked before their age expires.
    dirty_expire_interval = 100000;
    struct inode *a = new_file(fx.sb(0), 1, 0);
    struct inode *b = new_file(fx.sb(0), 2, 0);
    KASSERT(a && b);
    KEXPECT(!on_list(&wbt_bdi.wb.b_dirty, a), "clean inodes are on no list");
    mark_inode_dirty_sync(a);
    unsigned long age = a->dirtied_when;
    KEXPECT(on_list(&wbt_bdi.wb.b_dirty, a));
    mark_inode_dirty_sync(b);
    KEXPECT(wbt_bdi.wb.b_dirty.next == &b->i_wb_list, "the newest at the head");
    // Dirtying again (with a new bit) moves nothing and keeps the age.
    a->dirtied_when = age - 7;
    __mark_inode_dirty(a, I_DIRTY_PAGES);
    KEXPECT_EQ(a->dirtied_when, age - 7);
    KEXPECT(wbt_bdi.wb.b_dirty.next == &b->i_wb_list);
    KEXPECT(a->i_state & I_DIRTY_PAGES);

    // An unhashed inode is dirtied but not listed.
    struct inode *c = new_inode(fx.sb(0));
    KASSERT(c);
    c->i_ino = 3;
    mark_inode_dirty(c);
    KEXPECT((c->i_state & I_DIRTY) == I_DIRTY);
    KEXPECT(list_empty(&c->i_wb_list));
    iput(c);
    iput(a);
    iput(b);
    // Evicted inodes leave the lists.
    KEXPECT(list_empty(&wbt_bdi.wb.b_dirty));
}

// With block_dump on, an inode's dirtying is logged when it sets new bits,
// not when they were all set already.
KTEST(writeback, block_dump_logs_new_dirtying)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 100000;
    struct inode *a = new_file(fx.sb(0), 4, 0);
    KASSERT(a);
    char want[96];
    snprintf(want, sizeof(want), "%s(%d): dirtied inode 4 (?) on %s\n", current->comm,
             task_pid_nr(current), fx.sb(0)->s_id);
    const int saved_dump = block_dump, saved_level = console_loglevel;
    console_loglevel = 8;
    static const struct {
        int dump;
        int flags;
        bool logged;
    } steps[] = {
        {0, I_DIRTY_SYNC, false},
        {1, I_DIRTY_SYNC, false},       // already set
        {1, I_DIRTY_PAGES, true},
        {1, I_DIRTY_PAGES, false},
    };
    for (const auto &st : steps) {
        block_dump = st.dump;
        ktest_console_capture cap;
        __mark_inode_dirty(a, st.flags);
        const char *text = cap.finish();
        KEXPECT_EQ(strstr(text, want) != nullptr, st.logged, "dump %d flags %#x: %s", st.dump,
                   st.flags, text);
    }
    block_dump = saved_dump;
    console_loglevel = saved_level;
    iput(a);
}

KTEST(writeback, periodic_pass_writes_only_expired_inodes)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 3000;
    // Dirty pages elsewhere in the machine must not make the background
    // pass (which writes every inode, expired or not) due.
    vm_dirty_bytes = 1UL << 30;
    dirty_background_bytes = 1UL << 29;
    struct inode *old_inode = new_file(fx.sb(0), 1, 3);
    struct inode *young = new_file(fx.sb(0), 2, 2);
    struct inode *old_meta = new_file(fx.sb(0), 3, 0);
    KASSERT(old_inode && young && old_meta);
    mark_inode_dirty_sync(old_meta);
    // The first two are dirtied 40 s ago, past the 30 s expiry; the young
    // one 10 s ago. The periodic pass is due.
    spin_lock(&wbt_bdi.wb.list_lock);
    old_inode->dirtied_when = jiffies - 40 * HZ;
    old_meta->dirtied_when = jiffies - 40 * HZ;
    young->dirtied_when = jiffies - 10 * HZ;
    // b_dirty stays sorted: the old ones at the tail.
    list_move_tail(&old_inode->i_wb_list, &wbt_bdi.wb.b_dirty);
    list_move_tail(&old_meta->i_wb_list, &wbt_bdi.wb.b_dirty);
    wbt_bdi.wb.last_old_flush = jiffies - 6 * HZ;
    spin_unlock(&wbt_bdi.wb.list_lock);

    const unsigned long pass_from = jiffies;
    run_flusher();
    KEXPECT_EQ(pages_of(old_inode), 3);
    KEXPECT(inode_clean(old_inode));
    KEXPECT(list_empty(&old_inode->i_wb_list), "a clean inode leaves the lists");
    KEXPECT_EQ(atomic_read(&st.write_inode[3]), 1);
    KEXPECT(list_empty(&old_meta->i_wb_list));
    KEXPECT_EQ(pages_of(young), 0);
    KEXPECT(young->i_state & I_DIRTY_PAGES);
    KEXPECT(on_list(&wbt_bdi.wb.b_dirty, young));
    KEXPECT(!time_before(wbt_bdi.wb.last_old_flush, pass_from), "the pass ran");

    // Not due: no periodic pass, even for expired inodes. The interval is
    // long enough that no host stall makes it due meanwhile.
    dirty_writeback_interval = 100000;
    spin_lock(&wbt_bdi.wb.list_lock);
    young->dirtied_when = jiffies - 40 * HZ;
    wbt_bdi.wb.last_old_flush = jiffies;
    spin_unlock(&wbt_bdi.wb.list_lock);
    run_flusher();
    KEXPECT_EQ(pages_of(young), 0);

    // Interval 0: no periodic pass at all.
    dirty_writeback_interval = 0;
    spin_lock(&wbt_bdi.wb.list_lock);
    wbt_bdi.wb.last_old_flush = jiffies - 100 * HZ;
    spin_unlock(&wbt_bdi.wb.list_lock);
    run_flusher();
    KEXPECT_EQ(pages_of(young), 0);
    KEXPECT(!delayed_work_pending(&wbt_bdi.wb.dwork), "the worker does not rearm itself");
    iput(old_inode);
    iput(young);
    iput(old_meta);
}

// Intervals of /proc/sys/vm whose milliseconds pass 32 bits (429496730 cs
// would be 4 ms after the wrap) are very long, never short: a periodic pass
// is not due, an inode dirtied 40 s ago has not expired.
KTEST(writeback, huge_dirty_intervals_do_not_wrap)
{
    fixture fx;
    KASSERT(fx.setup(1));
    vm_dirty_bytes = 1UL << 30;
    dirty_background_bytes = 1UL << 29;
    static const struct {
        unsigned int writeback, expire;
        int written;
    } steps[] = {
        {500, 429496730, 0},
        {429496730, 3000, 0},
        {0xffffffffu, 3000, 0},     // -1 through the plain integer handler
        {500, 3000, 2},             // both sane: the same pass writes it
    };
    unsigned long ino = 1;
    for (const auto &s : steps) {
        dirty_writeback_interval = s.writeback;
        dirty_expire_interval = s.expire;
        struct inode *inode = new_file(fx.sb(0), ino++, 2);
        KASSERT(inode);
        spin_lock(&wbt_bdi.wb.list_lock);
        inode->dirtied_when = jiffies - 40 * HZ;
        wbt_bdi.wb.last_old_flush = jiffies - 6 * HZ;
        spin_unlock(&wbt_bdi.wb.list_lock);
        run_flusher();
        KEXPECT_EQ(pages_of(inode), s.written, "writeback %u expire %u", s.writeback, s.expire);
        KEXPECT_EQ(write_inode_now(inode, 1), 0);
        iput(inode);
    }
}

KTEST(writeback, flusher_writes_an_expired_inode_by_itself)
{
    fixture fx;
    KASSERT(fx.setup(1));
    // A 100 ms period and a 300 ms expiry: the first dirtying arms the
    // worker, which finds the inode too young and rearms itself until it
    // is old enough.
    dirty_expire_interval = 30;
    dirty_writeback_interval = 10;
    st.async = true;
    struct inode *inode = new_file(fx.sb(0), 5, 4);
    KASSERT(inode);
    KEXPECT(delayed_work_pending(&wbt_bdi.wb.dwork) || pages_of(inode) > 0,
            "the first dirty inode of a clean device arms the worker");
    long left = wait_event_timeout(wbt_wq, pages_of(inode) == 4, 30 * HZ);
    KEXPECT(left > 0, "written within the guard time");
    KEXPECT_EQ(pages_of(inode), 4);
    // The run that wrote it found it clean afterwards.
    flush_delayed_work(&wbt_bdi.wb.dwork);
    KEXPECT(inode_clean(inode));
    KEXPECT(list_empty(&inode->i_wb_list));
    iput(inode);
}

KTEST(writeback, sync_writes_every_super_block_and_waits)
{
    fixture fx;
    KASSERT(fx.setup(2));
    dirty_expire_interval = 100000;
    st.async = true;
    struct inode *in[4] = {
        new_file(fx.sb(0), 1, 3), new_file(fx.sb(0), 2, 0),
        new_file(fx.sb(1), 3, 5), new_file(fx.sb(1), 4, 0),
    };
    for (auto *i : in)
        KASSERT(i);
    mark_inode_dirty_sync(in[1]);
    mark_inode_dirty_sync(in[3]);

    KEXPECT_EQ(sys_sync(), 0);
    // Every page is written and its writeback ended when sync returns.
    KEXPECT_EQ(pages_of(in[0]), 3);
    KEXPECT_EQ(pages_of(in[2]), 5);
    for (auto *i : in)
        KEXPECT(inode_clean(i));
    KEXPECT_EQ(atomic_read(&st.write_inode[2]), 1);
    KEXPECT_EQ(atomic_read(&st.write_inode[4]), 1);
    KEXPECT_EQ(atomic_read(&st.sync_fs[0]), 2);
    KEXPECT_EQ(atomic_read(&st.sync_fs[1]), 2);
    for (auto *i : in)
        iput(i);
}

KTEST(writeback, syncfs_writes_only_its_own_super_block)
{
    fixture fx;
    KASSERT(fx.setup(2));
    dirty_expire_interval = 100000;
    st.async = true;
    struct inode *mine = new_file(fx.sb(0), 1, 2);
    struct inode *other = new_file(fx.sb(1), 2, 2);
    KASSERT(mine && other);
    // The other one is the older: it lies first in the device's lists.
    spin_lock(&wbt_bdi.wb.list_lock);
    other->dirtied_when = jiffies - HZ;
    list_move_tail(&other->i_wb_list, &wbt_bdi.wb.b_dirty);
    spin_unlock(&wbt_bdi.wb.list_lock);

    down_read(&fx.sb(0)->s_umount);
    KEXPECT_EQ(sync_filesystem(fx.sb(0)), 0);
    up_read(&fx.sb(0)->s_umount);
    KEXPECT_EQ(pages_of(mine), 2);
    KEXPECT(inode_clean(mine));
    KEXPECT_EQ(pages_of(other), 0);
    KEXPECT(other->i_state & I_DIRTY_PAGES);
    KEXPECT(on_list(&wbt_bdi.wb.b_dirty, other));
    KEXPECT_EQ(atomic_read(&st.sync_fs[0]), 1);
    KEXPECT_EQ(atomic_read(&st.sync_fs[1]), 1);

    // A read-only super block is not synced.
    fx.sb(1)->s_flags |= MS_RDONLY;
    down_read(&fx.sb(1)->s_umount);
    KEXPECT_EQ(sync_filesystem(fx.sb(1)), 0);
    up_read(&fx.sb(1)->s_umount);
    KEXPECT_EQ(pages_of(other), 0);
    fx.sb(1)->s_flags &= ~MS_RDONLY;
    iput(mine);
    iput(other);
}

KTEST(writeback, fsync_writes_pages_then_metadata)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 100000;
    st.async = true;
    // datasync, metadata bits dirtied, whether write_inode runs.
    struct {
        int datasync;
        int flags;
        int wrote_inode;
    } cases[] = {
        {0, I_DIRTY_SYNC, 1},
        {1, I_DIRTY_SYNC, 0},       // timestamps only: fdatasync skips them
        {1, I_DIRTY_DATASYNC, 1},
        {0, 0, 0},
    };
    unsigned long ino = 1;
    for (auto &c : cases) {
        struct inode *inode = new_file(fx.sb(0), ino, 3);
        KASSERT(inode);
        if (c.flags)
            __mark_inode_dirty(inode, c.flags);
        struct file file = {};
        file.f_mapping = inode->i_mapping;
        file.f_op = &wbt_fops;
        KEXPECT_EQ(vfs_fsync(&file, c.datasync), 0);
        KEXPECT_EQ(pages_of(inode), 3, "case %lu", ino);
        KEXPECT(!mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK), "case %lu", ino);
        KEXPECT_EQ(atomic_read(&st.write_inode[ino]), c.wrote_inode, "case %lu", ino);
        iput(inode);
        ino++;
    }
    // No fsync operation: -EINVAL.
    struct file bare = {};
    const struct file_operations none = {};
    bare.f_op = &none;
    KEXPECT_EQ(vfs_fsync(&bare, 0), -EINVAL);
}

namespace {

struct waiter_arg {
    struct inode *inode;
    int ret;
    struct completion done;
};

int integrity_writer(void *p)
{
    auto *w = (waiter_arg *)p;
    w->ret = write_inode_now(w->inode, 1);
    complete(&w->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(writeback, single_inode_writeback_and_a_running_writer)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 100000;
    struct inode *inode = new_file(fx.sb(0), 1, 2);
    KASSERT(inode);
    // Another writer holds I_SYNC: a non-integrity call leaves at once, an
    // integrity call waits for it and then writes.
    spin_lock(&inode->i_lock);
    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);
    KEXPECT_EQ(write_inode_now(inode, 0), 0);
    KEXPECT_EQ(pages_of(inode), 0);

    waiter_arg w = {inode, -1, {}};
    init_completion(&w.done);
    struct task_struct *t = kthread_run(integrity_writer, &w, "wbt-waiter");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_asleep(t);
    KEXPECT(!completion_done(&w.done), "waits while I_SYNC is held");
    KEXPECT_EQ(pages_of(inode), 0);
    spin_lock(&inode->i_lock);
    inode->i_state &= ~I_SYNC;
    spin_unlock(&inode->i_lock);
    smp_mb();
    wake_up_bit(&inode->i_state, __I_SYNC);
    wait_for_completion(&w.done);
    kthread_stop(t);
    KEXPECT_EQ(w.ret, 0);
    KEXPECT_EQ(pages_of(inode), 2);
    KEXPECT(inode_clean(inode));
    KEXPECT(list_empty(&inode->i_wb_list), "written clean: off the lists");
    iput(inode);
}

namespace {

struct kernel_buffers {
    mm_segment_t fs = get_fs();
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(fs); }
};

int one = 1, three = 3;

int write_drop_caches(const char *text)
{
    struct ctl_table t = { .procname = "drop_caches", .data = &sysctl_drop_caches,
                           .maxlen = sizeof(int), .mode = 0644,
                           .proc_handler = drop_caches_sysctl_handler, .extra1 = &one,
                           .extra2 = &three };
    kernel_buffers kb;
    size_t len = strlen(text);
    loff_t pos = 0;
    return t.proc_handler(&t, 1, as_user_ptr((void *)text), &len, &pos);
}

} // namespace

KTEST(writeback, drop_caches_drops_clean_pages_only)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 100000;
    // Two dirty pages, three clean ones.
    struct inode *inode = new_file(fx.sb(0), 1, 2, 3);
    KASSERT(inode);
    KEXPECT_EQ(inode->i_mapping->nrpages, 5);
    // Refused values drop nothing.
    const char *bad[] = {"0", "4", "-1"};
    for (const char *b : bad) {
        KEXPECT_EQ(write_drop_caches(b), -EINVAL, "%s", b);
        KEXPECT_EQ(inode->i_mapping->nrpages, 5, "%s", b);
    }
    KEXPECT_EQ(write_drop_caches("1"), 0);
    KEXPECT_EQ(inode->i_mapping->nrpages, 2);
    KEXPECT(mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY));
    KEXPECT_EQ(pages_of(inode), 0, "dropping writes nothing");
    // Once written, they go too.
    KEXPECT_EQ(write_inode_now(inode, 1), 0);
    KEXPECT_EQ(write_drop_caches("3"), 0);
    KEXPECT_EQ(inode->i_mapping->nrpages, 0);
    iput(inode);
}

namespace {
int second_writes, second_result;
void write_slab_drop_meanwhile()
{
    drop_caches_detail::stored_hook = nullptr;
    second_writes++;
    second_result = write_drop_caches("2");
}
} // namespace

// A second writer that stores 2 between the first one's store of 1 and its
// action does not turn the first request into a slab drop: each writer
// does what it wrote.
KTEST(writeback, drop_caches_writer_does_what_it_wrote)
{
    fixture fx;
    KASSERT(fx.setup(1));
    dirty_expire_interval = 100000;
    struct inode *inode = new_file(fx.sb(0), 1, 0, 3);
    KASSERT(inode);
    KEXPECT_EQ(inode->i_mapping->nrpages, 3);
    second_writes = 0;
    drop_caches_detail::stored_hook = write_slab_drop_meanwhile;
    KEXPECT_EQ(write_drop_caches("1"), 0);
    drop_caches_detail::stored_hook = nullptr;
    KEXPECT_EQ(second_writes, 1);
    KEXPECT_EQ(second_result, 0);
    KEXPECT_EQ(inode->i_mapping->nrpages, 0, "the page cache drop was lost");
    KEXPECT_EQ(sysctl_drop_caches, 2, "the file reads the last value stored");
    iput(inode);
}

KTEST(writeback, a_dirtier_below_the_freerun_ceiling_runs_on)
{
    fixture fx;
    KASSERT(fx.setup(1, 0));
    dirty_expire_interval = 100000;
    struct inode *inode = new_file(fx.sb(0), 1, 4);
    KASSERT(inode);
    // Far below the limits: no pause, no writeback; the next check comes
    // after about the square root of the distance to the limit.
    current->nr_dirtied = current->nr_dirtied_pause;
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    unsigned long dirty = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) +
                          global_page_state(NR_WRITEBACK);
    KASSERT(dirty < (thresh + bg) / 2, "the case needs a quiet machine");
    unsigned long expect = 1UL << (__fls(thresh - dirty) >> 1);
    balance_dirty_pages_ratelimited(inode->i_mapping);
    KEXPECT_EQ(current->nr_dirtied, 0);
    KEXPECT_EQ(current->nr_dirtied_pause, expect);
    KEXPECT_EQ(pages_of(inode), 0);
    KEXPECT(inode->i_state & I_DIRTY_PAGES);
    iput(inode);
}

KTEST(writeback, a_dirtier_over_the_limit_waits_for_writeback)
{
    fixture fx;
    KASSERT(fx.setup(1, 0));
    dirty_expire_interval = 100000;
    // A hard limit of 16 pages (background 8) and 256 dirty pages of an
    // accounting device, more than the counters' error bound: the dirtier
    // starts the flusher and is held until writeback brought the device's
    // dirty pages down.
    vm_dirty_bytes = 16 * PAGE_SIZE;
    writeback_set_ratelimit();
    struct inode *inode = new_file(fx.sb(0), 1, 256);
    KASSERT(inode);
    current->nr_dirtied = 256;
    balance_dirty_pages_ratelimited(inode->i_mapping);
    KEXPECT(pages_of(inode) > 0, "the flusher wrote while the dirtier waited");
    unsigned long left = (unsigned long)bdi_stat_sum(&wbt_bdi, BDI_RECLAIMABLE);
    KEXPECT(left < 256, "%lu of 256 pages still dirty", left);
    KEXPECT_EQ(current->nr_dirtied, 0);
    vm_dirty_bytes = fx.saved_dirty_bytes;
    writeback_set_ratelimit();
    KEXPECT_EQ(write_inode_now(inode, 1), 0);
    iput(inode);
}

// A device's own inode (its page cache) waits on that device's flusher
// list, not on its super block's; a device that goes away while a super
// block still uses it leaves that super block on the default device.
KTEST(writeback, device_inodes_use_their_device)
{
    blockfs_ktest::blockfs fs(1024);
    KASSERT(fs.ok());
    struct backing_dev_info *bdi = &bdev_get_queue(fs.bdev)->backing_dev_info;
    struct inode *bd_inode = fs.bdev->bd_inode;
    struct buffer_head *bh = __bread(fs.bdev, 40, 1024);
    KASSERT(bh);
    mark_buffer_dirty(bh);
    bool listed = false;
    struct inode *i;
    spin_lock(&bdi->wb.list_lock);
    list_for_each_entry(i, &bdi->wb.b_dirty, i_wb_list)
        listed |= i == bd_inode;
    spin_unlock(&bdi->wb.list_lock);
    KEXPECT(listed, "the device inode is not on its device's list");
    KEXPECT_EQ(sync_blockdev(fs.bdev), 0);
    brelse(bh);

    KEXPECT(fs.sb()->s_bdi == bdi);
    bdi_unregister(bdi);
    KEXPECT(fs.sb()->s_bdi == &default_backing_dev_info);
}

// The approximate device statistics, which the dirty throttling reads
// unless its limits are small, lag the exact sums by less than the error
// bound it allows for, whatever each CPU holds back.
KTEST(writeback, approximate_statistics_stay_within_the_error_bound)
{
    // One CPU holds back less than one batch: the lag shows with several.
    if (num_online_cpus() < 2)
        return;
    static struct backing_dev_info bdi;
    memset(&bdi, 0, sizeof(bdi));
    bdi.name = (char *)"ktest-stat";
    bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    KASSERT(bdi_init(&bdi) == 0);
    cpumask_t saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    unsigned int cpu;
    s64 worst = 0;
    for_each_online_cpu(cpu) {
        set_cpus_allowed_ptr(current, cpumask_of(cpu));
        // More steps than a batch, one short of a multiple of 32: each
        // CPU passes its peak and holds back a large share.
        for (int i = 0; i < 63; i++) {
            inc_bdi_stat(&bdi, BDI_RECLAIMABLE);
            s64 lag = bdi_stat_sum(&bdi, BDI_RECLAIMABLE) - bdi_stat(&bdi, BDI_RECLAIMABLE);
            if (lag > worst)
                worst = lag;
        }
    }
    set_cpus_allowed_ptr(current, &saved);
    KEXPECT(worst < (s64)bdi_stat_error(), "lag %lld, bound %lu", worst, bdi_stat_error());
    KEXPECT_EQ(bdi_stat_sum(&bdi, BDI_RECLAIMABLE), (s64)(63 * num_online_cpus()));
    bdi_destroy(&bdi);
}
