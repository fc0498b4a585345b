// In-kernel tests of file systems on block devices, with a small file
// system of the tests' own ("bdtest") mounted from a node of a RAM test
// disk: one instance per device, the device's sync, flush, re-read and
// freeze reaching the instance, read-only devices refusing writable
// remounts, and the device inode's dirty state following its backing
// device; a restarted first open of a disk gone meanwhile.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/buffer_head.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include "../drivers/block/testblk_ktest.h"
#include <tovra/libfs.h>
#include <tovra/ramfs.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/pagemap.h>
#include <tovra/kdev_t.h>
#include <tovra/string.h>
#include <uapi/tovra/blkdev_ioctl.h>

using ktest_fs::kernel_ds;

namespace {

constexpr unsigned long FILE_INO = 2;

struct {
    atomic_t sync_fs[2];    // by the wait flag
    atomic_t freeze_fs;
    atomic_t unfreeze_fs;
    atomic_t remount_fs;
} bdt_calls;

int bdt_sync_fs(struct super_block *, int wait)
{
    atomic_inc(&bdt_calls.sync_fs[wait ? 1 : 0]);
    return 0;
}

int bdt_freeze_fs(struct super_block *)
{
    atomic_inc(&bdt_calls.freeze_fs);
    return 0;
}

int bdt_unfreeze_fs(struct super_block *)
{
    atomic_inc(&bdt_calls.unfreeze_fs);
    return 0;
}

int bdt_remount_fs(struct super_block *, int *, char *)
{
    atomic_inc(&bdt_calls.remount_fs);
    return 0;
}

const struct super_operations bdt_sops = {
    .sync_fs = bdt_sync_fs,
    .freeze_fs = bdt_freeze_fs,
    .unfreeze_fs = bdt_unfreeze_fs,
    .statfs = simple_statfs,
    .remount_fs = bdt_remount_fs,
};

// File data lives in the page cache only.
const struct address_space_operations bdt_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// The one file "f", made on first lookup and kept in the inode cache.
struct inode *bdt_iget(struct super_block *sb, unsigned long ino)
{
    struct inode *inode = iget_locked(sb, ino);
    if (!inode || !(inode->i_state & I_NEW))
        return inode;
    inode->i_mode = S_IFREG | 0644;
    inode->i_op = &ramfs_file_inode_operations;
    inode->i_fop = &ramfs_file_operations;
    inode->i_mapping->a_ops = &bdt_aops;
    // Its pages are dirtied unaccounted: truncating them must not count.
    inode->i_mapping->backing_dev_info = &noop_backing_dev_info;
    unlock_new_inode(inode);
    return inode;
}

struct dentry *bdt_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct inode *inode = nullptr;
    if (dentry->d_name.len == 1 && dentry->d_name.name[0] == 'f') {
        inode = bdt_iget(dir->i_sb, FILE_INO);
        if (!inode)
            return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    d_add(dentry, inode);
    return nullptr;
}

const struct inode_operations bdt_dir_iops = {
    .lookup = bdt_lookup,
};

int bdt_fill_super(struct super_block *sb, void *, int)
{
    sb->s_op = &bdt_sops;
    sb->s_magic = 0x62647431;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &bdt_dir_iops;
    root->i_fop = &simple_dir_operations;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *bdt_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_bdev(type, flags, dev, data, bdt_fill_super);
}

struct file_system_type bdt_type = {
    .name = "bdtest",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = bdt_mount,
    .kill_sb = kill_block_super,
};

// A test disk with a node in the root directory, the type registered, and
// the periodic writeback pass off (so that dirty state stays put).
struct fixture : ktest_fs::periodic_writeback_off {
    struct testblk_dev *dev = nullptr;
    struct block_device *bdev = nullptr;    // a reference, not an opening
    char node[32] = "";
    bool registered = false;

    fixture()
    {
        memset(&bdt_calls, 0, sizeof(bdt_calls));
        struct testblk_config cfg = test_disk_config(4096, TESTBLK_MODE_BIO);
        struct testblk_dev *d = testblk_create(&cfg);
        if (IS_ERR(d))
            return;
        dev = d;
        bdev = bdget_disk(d->disk, 0);
        snprintf(node, sizeof(node), "/bdt-node%d", d->index);
        kernel_ds ds;
        sys_unlink(as_user_ptr((const char *)node));
        if (sys_mknod(as_user_ptr((const char *)node), S_IFBLK | 0600,
                      new_encode_dev(disk_devt(d->disk))) < 0)
            return;
        registered = register_filesystem(&bdt_type) == 0;
    }
    ~fixture()
    {
        if (registered)
            unregister_filesystem(&bdt_type);
        if (node[0]) {
            kernel_ds ds;
            sys_unlink(as_user_ptr((const char *)node));
        }
        if (bdev)
            bdput(bdev);
        if (dev)
            testblk_destroy(dev);
    }
    bool ok() const { return registered && bdev; }

    long mount(const char *dir, unsigned long flags)
    {
        int err = ktest_fs::ensure_dir(dir);
        if (err)
            return err;
        return do_mount(node, dir, "bdtest", flags, nullptr);
    }
    long remount(const char *dir, unsigned long flags)
    {
        return do_mount(nullptr, dir, nullptr, MS_REMOUNT | flags, nullptr);
    }
    long unmount(const char *dir)
    {
        flush_delayed_fput();
        kernel_ds ds;
        return sys_umount(as_user_ptr(const_cast<char *>(dir)), 0);
    }
    // The instance on the device (no reference kept), or NULL.
    struct super_block *sb()
    {
        struct super_block *s = get_super(bdev);
        if (s)
            drop_super(s);
        return s;
    }
    // A clean block of the device in its page cache.
    bool cache_block(sector_t block)
    {
        struct buffer_head *bh = __bread(bdev, block, bdev->bd_block_size);
        if (!bh)
            return false;
        brelse(bh);
        return cached(block);
    }
    bool cached(sector_t block)
    {
        unsigned shift = PAGE_SHIFT - bdev->bd_inode->i_blkbits;
        struct page *page = find_get_page(bdev->bd_inode->i_mapping, (pgoff_t)(block >> shift));
        if (!page)
            return false;
        put_page(page);
        return true;
    }
};

struct file *open_file(const char *path, int flags)
{
    struct file *f = filp_open(path, flags, 0);
    return IS_ERR(f) ? nullptr : f;
}

ssize_t write_byte(struct file *f, char c)
{
    kernel_ds ds;
    loff_t pos = 0;
    return vfs_write(f, as_user_ptr((const char *)&c), 1, &pos);
}

} // namespace

KTEST(bdev_fs, one_instance_per_device)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.mount("/bdt-a", 0) == 0);
    struct super_block *sb = fx.sb();
    KASSERT(sb, "the device's instance");
    KEXPECT(sb->s_bdev == fx.bdev);
    KEXPECT(fx.bdev->bd_super == sb);
    KEXPECT(sb->s_bdi == &fx.dev->queue->backing_dev_info, "writeback through the disk's queue");
    KEXPECT(strcmp(sb->s_id, fx.dev->disk->disk_name) == 0, "s_id %s", sb->s_id);
    KEXPECT_EQ(sb->s_blocksize, (unsigned long)fx.bdev->bd_block_size);
    KEXPECT(fx.bdev->bd_holder == &bdt_type, "held exclusively by the type");

    KEXPECT_EQ(fx.mount("/bdt-b", 0), 0L, "a second mount of the device");
    KEXPECT(fx.sb() == sb, "shares the instance");
    KEXPECT_EQ(fx.bdev->bd_openers, 1, "the instance keeps one opening");
    KEXPECT_EQ(fx.mount("/bdt-c", MS_RDONLY), -EBUSY, "read-only beside writable");
    KEXPECT_EQ(fx.unmount("/bdt-b"), 0L);
    KEXPECT(fx.sb() == sb, "alive while mounted once");
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);
    KEXPECT(fx.sb() == nullptr);
    KEXPECT(fx.bdev->bd_super == nullptr);
    KEXPECT_EQ(fx.bdev->bd_openers, 0, "closed at the last unmount");
    KEXPECT_EQ(fx.bdev->bd_holders, 0);
}

KTEST(bdev_fs, device_sync_flush_and_reread_reach_the_file_system)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.mount("/bdt-a", 0) == 0);
    struct file *dev_file = open_file(fx.node, O_RDONLY);
    KASSERT(dev_file, "device node");

    enum { FSYNC_BDEV, FLSBUF, RRPART };
    struct {
        int op;
        bool drops_pages;   // the device's clean cached blocks
        bool drops_inodes;  // the instance's unused inodes
        long ret;
        const char *what;
    } cases[] = {
        {FSYNC_BDEV, false, false, 0, "fsync_bdev"},
        {FLSBUF, true, false, 0, "BLKFLSBUF"},
        // The root stays in use: the disk is busy and keeps its table.
        {RRPART, true, true, -EBUSY, "BLKRRPART"},
    };
    for (auto &c : cases) {
        // The file's inode in the cache, unused.
        struct file *f = open_file("/bdt-a/f", O_WRONLY);
        KASSERT(f, "%s: file", c.what);
        KEXPECT_EQ(write_byte(f, 'x'), 1L);
        fput(f);
        flush_delayed_fput();
        KASSERT(fx.cache_block(200), "%s: a cached block", c.what);
        atomic_set(&bdt_calls.sync_fs[1], 0);

        long ret = 0;
        switch (c.op) {
        case FSYNC_BDEV:
            ret = fsync_bdev(fx.bdev);
            break;
        case FLSBUF:
            ret = dev_file->f_op->unlocked_ioctl(dev_file, BLKFLSBUF, 0);
            break;
        case RRPART:
            ret = dev_file->f_op->unlocked_ioctl(dev_file, BLKRRPART, 0);
            break;
        }
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        KEXPECT_EQ(atomic_read(&bdt_calls.sync_fs[1]), 1, "%s: the file system synced", c.what);
        KEXPECT_EQ(!fx.cached(200), c.drops_pages, "%s: cached blocks", c.what);
        struct inode *inode = ilookup(fx.sb(), FILE_INO);
        KEXPECT_EQ(inode == nullptr, c.drops_inodes, "%s: unused inodes", c.what);
        if (inode)
            iput(inode);
    }
    fput(dev_file);
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);
}

KTEST(bdev_fs, read_only_device_refuses_writable_mounts_and_remounts)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.mount("/bdt-a", 0) == 0);
    struct super_block *sb = fx.sb();
    KASSERT(sb);
    KASSERT(fx.cache_block(200));

    set_disk_ro(fx.dev->disk, 1);
    KEXPECT_EQ(fx.remount("/bdt-a", 0), -EACCES, "writable remount");
    KEXPECT_EQ(atomic_read(&bdt_calls.remount_fs), 0, "refused before the file system is asked");
    KEXPECT(fx.cached(200));
    KEXPECT_EQ(fx.remount("/bdt-a", MS_RDONLY), 0L, "read-only remount");
    KEXPECT(sb->s_flags & MS_RDONLY);
    KEXPECT(!fx.cached(200), "clean blocks dropped after the switch");
    KEXPECT_EQ(fx.remount("/bdt-a", 0), -EACCES, "back to writable");
    KEXPECT(sb->s_flags & MS_RDONLY);

    // Read-only to read-only keeps what is cached.
    KASSERT(fx.cache_block(200));
    KEXPECT_EQ(fx.remount("/bdt-a", MS_RDONLY), 0L);
    KEXPECT(fx.cached(200), "no switch, nothing dropped");

    set_disk_ro(fx.dev->disk, 0);
    KEXPECT_EQ(fx.remount("/bdt-a", 0), 0L, "writable again");
    KEXPECT(!(sb->s_flags & MS_RDONLY));
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);

    set_disk_ro(fx.dev->disk, 1);
    KEXPECT_EQ(fx.mount("/bdt-a", 0), -EACCES, "writable mount of a read-only device");
    KEXPECT_EQ(fx.mount("/bdt-a", MS_RDONLY), 0L, "read-only mount");
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);
    set_disk_ro(fx.dev->disk, 0);
}

namespace {

struct writer {
    struct file *file;
    ssize_t ret;
    atomic_t done;
};

int writer_fn(void *p)
{
    auto *w = (writer *)p;
    w->ret = write_byte(w->file, 'w');
    atomic_set(&w->done, 1);
    return wait_for_stop();
}

} // namespace

KTEST(bdev_fs, device_freeze_holds_writers_until_the_last_thaw)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.mount("/bdt-a", 0) == 0);
    struct super_block *sb = fx.sb();
    KASSERT(sb);
    struct file *f = open_file("/bdt-a/f", O_WRONLY);
    KASSERT(f);

    KEXPECT_EQ(thaw_bdev(fx.bdev, sb), -EINVAL, "not frozen");
    KEXPECT(freeze_bdev(fx.bdev) == sb, "the first freeze returns the instance");
    KEXPECT_EQ(atomic_read(&bdt_calls.freeze_fs), 1);
    KEXPECT(atomic_read(&bdt_calls.sync_fs[1]) > 0, "synced on the way");
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT(freeze_bdev(fx.bdev) == sb, "nested");
    KEXPECT_EQ(atomic_read(&bdt_calls.freeze_fs), 1, "frozen once");
    KEXPECT_EQ(fx.mount("/bdt-b", 0), -EBUSY, "no mount while frozen");

    // The writer runs first on this CPU: it stops in the freeze.
    writer w = {f, 0, ATOMIC_INIT(0)};
    struct task_struct *t = locking_ktest::run_fifo(writer_fn, &w, 1, "bdt-writer");
    KASSERT(!IS_ERR(t));
    KEXPECT(!atomic_read(&w.done), "the writer waits while frozen");
    KEXPECT_EQ(thaw_bdev(fx.bdev, sb), 0);
    KEXPECT(!atomic_read(&w.done), "still frozen after the inner thaw");
    KEXPECT_EQ(atomic_read(&bdt_calls.unfreeze_fs), 0);
    KEXPECT_EQ(thaw_bdev(fx.bdev, sb), 0);
    KEXPECT(sleep_until([&] { return atomic_read(&w.done) != 0; }, 60), "the last thaw lets it in");
    kthread_stop(t);
    KEXPECT_EQ(w.ret, 1L);
    KEXPECT_EQ(atomic_read(&bdt_calls.unfreeze_fs), 1);
    KEXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    KEXPECT(thaw_bdev(fx.bdev, sb) < 0, "one thaw too many");
    KEXPECT_EQ(atomic_read(&sb->s_active), 1, "the freeze's reference went with the thaw");
    fput(f);

    // Nothing mounted: the device alone is frozen.
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);
    KEXPECT(freeze_bdev(fx.bdev) == nullptr);
    KEXPECT_EQ(fx.mount("/bdt-a", 0), -EBUSY, "no mount while frozen");
    KEXPECT_EQ(thaw_bdev(fx.bdev, nullptr), 0);
    KEXPECT_EQ(fx.mount("/bdt-a", 0), 0L, "mountable after the thaw");
    KEXPECT_EQ(fx.unmount("/bdt-a"), 0L);
}

namespace {

bool on_dirty_list(struct backing_dev_info *bdi, struct inode *inode)
{
    bool found = false;
    struct inode *i;
    spin_lock(&bdi->wb.list_lock);
    list_for_each_entry(i, &bdi->wb.b_dirty, i_wb_list)
        if (i == inode)
            found = true;
    spin_unlock(&bdi->wb.list_lock);
    return found;
}

} // namespace

KTEST(bdev_fs, dirty_device_inode_follows_its_backing_device)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct backing_dev_info *disk_bdi = &fx.dev->queue->backing_dev_info;
    struct inode *inode = fx.bdev->bd_inode;
    bdgrab(fx.bdev);
    KASSERT(blkdev_get(fx.bdev, FMODE_READ, nullptr) == 0);
    KEXPECT(inode->i_mapping->backing_dev_info == disk_bdi, "open: the disk's queue");
    mark_inode_dirty_sync(inode);
    KEXPECT(on_dirty_list(disk_bdi, inode));

    // The last close hands the inode to the default device, dirty as it is.
    blkdev_put(fx.bdev, FMODE_READ);
    KEXPECT(inode->i_mapping->backing_dev_info == &default_backing_dev_info);
    KEXPECT(inode->i_state & I_DIRTY_SYNC);
    KEXPECT(!on_dirty_list(disk_bdi, inode), "off the disk's list");
    KEXPECT(on_dirty_list(&default_backing_dev_info, inode), "on the default device's list");

    // And the next open takes it back.
    bdgrab(fx.bdev);
    KASSERT(blkdev_get(fx.bdev, FMODE_READ, nullptr) == 0);
    KEXPECT(on_dirty_list(disk_bdi, inode), "back on the disk's list");
    KEXPECT(!on_dirty_list(&default_backing_dev_info, inode));
    // Clean again before the disk goes.
    KEXPECT_EQ(write_inode_now(inode, 1), 0);
    KEXPECT(!on_dirty_list(disk_bdi, inode));
    blkdev_put(fx.bdev, FMODE_READ);
}

namespace {

// Inodes of the block-device file system: one per block device in use.
unsigned long bdev_inodes()
{
    unsigned long n = 0;
    struct inode *inode;
    spin_guard g(&inode_sb_list_lock);
    list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list)
        n++;
    return n;
}

} // namespace

// A disk removed while its block device is still open (a late close, such as
// a kernel thread's deferred release of a file): the device's cached pages go
// at the removal and its reads fail; its number, by itself or through a device
// node, finds a new device without a disk; the old one goes with its last
// close.
KTEST(bdev_fs, removed_disk_leaves_its_number_to_a_new_device)
{
    unsigned long inodes0 = bdev_inodes();
    struct testblk_config cfg = test_disk_config(128, TESTBLK_MODE_RQ);
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR_OR_NULL(dev), "test disk");
    const dev_t devt = disk_devt(dev->disk);
    char node[32];
    snprintf(node, sizeof(node), "/bdt-gone%d", dev->index);
    {
        kernel_ds ds;
        sys_unlink(as_user_ptr((const char *)node));
        KEXPECT_EQ(sys_mknod(as_user_ptr((const char *)node), S_IFBLK | 0600, new_encode_dev(devt)), 0L);
    }
    struct block_device *old = blkdev_get_by_path(node, FMODE_READ | FMODE_WRITE, nullptr);
    if (IS_ERR(old)) {
        testblk_destroy(dev);
        KASSERT(false, "open by node: %ld", PTR_ERR(old));
    }
    struct address_space *mapping = old->bd_inode->i_mapping;
    struct page *page = read_cache_page_gfp(mapping, 0, GFP_KERNEL);
    KEXPECT(!IS_ERR(page), "a read of the disk");
    if (!IS_ERR(page))
        put_page(page);
    KEXPECT_EQ(mapping->nrpages, 1UL);

    testblk_destroy(dev);
    KEXPECT_EQ(mapping->nrpages, 0UL, "the cached page went with the disk");
    page = read_cache_page_gfp(mapping, 3, GFP_KERNEL);
    KEXPECT_EQ(IS_ERR(page) ? PTR_ERR(page) : 0L, (long)-EIO, "a read after the removal");
    if (!IS_ERR(page))
        put_page(page);

    struct block_device *fresh = bdget(devt);
    KEXPECT(fresh && fresh != old, "the number finds a new device");
    if (fresh)
        bdput(fresh);
    struct block_device *by_node = lookup_bdev(node);
    KEXPECT(!IS_ERR(by_node) && by_node != old, "so does the node that led to the old one");
    if (!IS_ERR(by_node)) {
        int err = blkdev_get(by_node, FMODE_READ, nullptr);    // drops the reference on failure
        KEXPECT_EQ(err, -ENXIO, "no disk behind the number");
        if (!err)
            blkdev_put(by_node, FMODE_READ);
    }

    blkdev_put(old, FMODE_READ | FMODE_WRITE);
    {
        kernel_ds ds;
        sys_unlink(as_user_ptr((const char *)node));
    }
    KEXPECT_EQ(bdev_inodes(), inodes0, "no device is left behind");
}

namespace {

// A driver open that finds its disk going: the number is let go (as a
// deletion would) and the open asks to be started over.
struct gendisk *going_disk;

int open_while_going(struct block_device *, fmode_t)
{
    blk_unregister_region(disk_devt(going_disk), (unsigned long)going_disk->minors);
    return -ERESTARTSYS;
}

} // namespace

// The first open of a whole disk whose driver asks for a restart, the disk
// gone by then: the device is left closed, pointing at no disk and no
// containing device.
KTEST(bdev_fs, restarted_open_of_a_gone_disk_leaves_the_device_closed)
{
    struct testblk_config cfg = test_disk_config(128, TESTBLK_MODE_RQ);
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR_OR_NULL(dev), "test disk");
    const struct block_device_operations *fops = dev->disk->fops;
    static struct block_device_operations going;
    going = *fops;
    going.open = open_while_going;
    going_disk = dev->disk;
    dev->disk->fops = &going;
    struct block_device *bdev = bdget(disk_devt(dev->disk));
    KASSERT(bdev);
    bdgrab(bdev);
    KEXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENXIO);    // drops one reference
    KEXPECT_EQ(bdev->bd_openers, 0);
    KEXPECT_EQ(bdev->bd_disk, nullptr);
    KEXPECT_EQ(bdev->bd_part, nullptr);
    KEXPECT_EQ(bdev->bd_contains, nullptr, "a closed device contained in itself");
    bdput(bdev);
    dev->disk->fops = fops;
    testblk_destroy(dev);
}
