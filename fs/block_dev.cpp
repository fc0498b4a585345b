// Block-device files: the internal "bdev" file system, opening and closing
// disks and partitions with exclusive holders, sizes and block sizes, and
// the file and page-cache operations of device nodes.
//
// Lock order: bd_mutex (a partition's before its whole disk's) ->
// bdev_lock. bdev_lock guards all_bdevs, every bd_inodes list, the
// device-node inodes' i_bdev and i_mapping, and the claim fields.
#include <tovra/splice.h>
#include <tovra/fs_blockdev.h>
#include <tovra/buffer_head.h>
#include <tovra/device_cgroup.h>
#include <tovra/direct_io.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/genhd.h>
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/libfs.h>
#include <tovra/module.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/swap.h>
#include <tovra/uaccess.h>
#include <tovra/uio.h>
#include <tovra/writeback.h>
#include <uapi/tovra/fcntl.h>

// The bytes of "bdev".
#define BDEVFS_MAGIC 0x62646576

extern "C" {

// Embeds each block_device in an inode of an internal file system, so that the inode's reference
// count and page cache are the device's own. A device node or path leads through bd_acquire and
// bdget to blkdev_get, which stakes an exclusive claim if asked to, opens the device in
// __blkdev_get, then completes or withdraws the claim. The first open of a partition also opens
// its whole disk, kept in bd_contains until the last close. A failed blkdev_get consumes the
// caller's device reference; after a successful one, blkdev_put drops it. File operations on a
// node find the device through f_mapping, set at open.
DEFINE_SPINLOCK(bdev_lock);
LIST_HEAD(all_bdevs);
struct super_block *blockdev_superblock;
struct kmem_cache *bdev_cachep;

// Valid only for inodes allocated by bdev_alloc_inode; a device node's inode on another file
// system is not embedded in a bdev_inode.
static inline struct bdev_inode *BDEV_I(struct inode *inode)
{
    return container_of(inode, struct bdev_inode, vfs_inode);
}

// ---------------------------------------------------------------------------
// The pseudo file system

static struct inode *bdev_alloc_inode(struct super_block *sb)
{
    // The object comes as init_once or its previous user left it. Fields that bdget does not set,
    // such as bd_openers and bd_holders, must therefore be back at zero when an inode is freed.
    auto *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    return &ei->vfs_inode;
}

static void bdev_i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

static void bdev_destroy_inode(struct inode *inode)
{
    // The memory is freed after an RCU grace period, because lockless readers may still be looking
    // at the inode.
    call_rcu(&inode->i_rcu, bdev_i_callback);
}

// Slab constructor: it runs when memory enters the cache, not at each allocation, so locks and
// list heads stay initialised from one use to the next.
static void init_once(void *foo)
{
    auto *ei = (struct bdev_inode *)foo;
    struct block_device *bdev = &ei->bdev;
    memset(bdev, 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    INIT_LIST_HEAD(&bdev->bd_inodes);
    INIT_LIST_HEAD(&bdev->bd_list);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
    inode_init_once(&ei->vfs_inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
}

// The caller holds bdev_lock. The node gets its own i_data back as mapping; the reference it held
// on the device is not dropped here, that is bd_forget's part.
static inline void __bd_forget(struct inode *inode)
{
    list_del_init(&inode->i_devices);
    inode->i_bdev = nullptr;
    inode->i_mapping = &inode->i_data;
}

static void bdev_evict_inode(struct inode *inode)
{
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    truncate_inode_pages(&inode->i_data, 0);
    invalidate_inode_buffers(inode);
    clear_inode(inode);
    spin_lock(&bdev_lock);
    // __bd_forget unlinks the entry it is given, so taking the first one each time empties the
    // list. Afterwards no node's i_bdev or i_mapping leads into the inode that is about to be
    // freed.
    while (!list_empty(&bdev->bd_inodes))
        __bd_forget(list_entry(bdev->bd_inodes.next, struct inode, i_devices));
    // Off all_bdevs before the memory goes, as nr_blockdev_pages follows that list to the inode.
    list_del_init(&bdev->bd_list);
    spin_unlock(&bdev_lock);
}

// With generic_delete_inode an inode is evicted as soon as its last reference goes, rather than
// being kept cached without users.
extern const struct super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

static struct dentry *bd_mount(struct file_system_type *fs_type, int flags,
                               const char *dev_name, void *data)
{
    return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

struct file_system_type bd_type = {
    .name = "bdev",
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
};

void __init bdev_cache_init(void)
{
    // The cache must exist before the mount below, since inodes of that file system come from it.
    // SLAB_PANIC makes a check of the result needless.
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD |
                                        SLAB_PANIC,
                                    init_once);
    if (register_filesystem(&bd_type))
        panic("Cannot register bdev pseudo-fs");
    struct vfsmount *bd_mnt = kern_mount(&bd_type);
    if (IS_ERR(bd_mnt))
        panic("Cannot create bdev pseudo-fs");
    // bdget and bdev_unhash_inode look inodes up in this super block, so neither can be used
    // before this point.
    blockdev_superblock = bd_mnt->mnt_sb;
}

bool sb_is_blkdev_sb(struct super_block *sb)
{
    return sb == blockdev_superblock;
}

// ---------------------------------------------------------------------------
// Finding devices

static int bdev_test(struct inode *inode, void *data)
{
    return BDEV_I(inode)->bdev.bd_dev == *(dev_t *)data;
}

static int bdev_set(struct inode *inode, void *data)
{
    BDEV_I(inode)->bdev.bd_dev = *(dev_t *)data;
    return 0;
}

// Returns the device for a number with a reference that the caller must drop, or nullptr when no
// inode could be had. The disk need not exist: that is found out at open.
struct block_device *bdget(dev_t dev)
{
    // The sum is only a hash value: 8:1 and 7:2 both give 9. bdev_test tells them apart by the
    // full number, and bdev_set stores that number in a new inode.
    struct inode *inode = iget5_locked(blockdev_superblock, MAJOR(dev) + MINOR(dev), bdev_test,
                                       bdev_set, &dev);
    if (!inode)
        return nullptr;
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    // A new inode stays locked until unlock_new_inode, so others who look up the same number wait
    // and do not see half-set fields.
    if (inode->i_state & I_NEW) {
        bdev->bd_contains = nullptr;
        bdev->bd_super = nullptr;
        bdev->bd_inode = inode;
        bdev->bd_block_size = 1U << inode->i_blkbits;
        bdev->bd_part_count = 0;
        bdev->bd_invalidated = 0;
        inode->i_mode = S_IFBLK;
        inode->i_rdev = dev;
        // The inode points to its own device without taking a reference; bd_forget relies on this
        // when it leaves such inodes out.
        inode->i_bdev = bdev;
        inode->i_data.a_ops = &def_blk_aops;
        mapping_set_gfp_mask(&inode->i_data, GFP_USER);
        // Holds until the first successful open switches the inode to the disk's own backing
        // device.
        inode->i_data.backing_dev_info = &default_backing_dev_info;
        spin_lock(&bdev_lock);
        list_add(&bdev->bd_list, &all_bdevs);
        spin_unlock(&bdev_lock);
        unlock_new_inode(inode);
    }
    return bdev;
}
EXPORT_SYMBOL(bdget);

// The device number of a removed disk or partition may go to a new one,
// which must get a block device of its own: the old one (its size, its
// pages, its disk) lives on only for those that still hold it, and goes
// with their last reference.
void bdev_unhash_inode(dev_t dev)
{
    struct inode *inode = ilookup5(blockdev_superblock, MAJOR(dev) + MINOR(dev), bdev_test, &dev);
    if (!inode)
        return;
    // Once out of the hash, the inode is not found by bdget, and bd_acquire sees it as unhashed
    // and looks the number up again. The iput drops only the reference taken by ilookup5.
    remove_inode_hash(inode);
    iput(inode);
}

struct block_device *bdgrab(struct block_device *bdev)
{
    // The caller must already hold a reference, or the inode could be on its way out.
    ihold(bdev->bd_inode);
    return bdev;
}
EXPORT_SYMBOL(bdgrab);

void bdput(struct block_device *bdev)
{
    iput(bdev->bd_inode);
}
EXPORT_SYMBOL(bdput);

unsigned long nr_blockdev_pages(void)
{
    unsigned long ret = 0;
    spin_lock(&bdev_lock);
    struct block_device *bdev;
    // The lock keeps the list stable but not the page counts, so the sum is a snapshot.
    list_for_each_entry(bdev, &all_bdevs, bd_list)
        ret += bdev->bd_inode->i_mapping->nrpages;
    spin_unlock(&bdev_lock);
    return ret;
}

// Returns the node's device with a reference for the caller, and links the node to it so that the
// next call needs no lookup. The node's link has a reference of its own, apart from the caller's.
struct block_device *bd_acquire(struct inode *inode)
{
    spin_lock(&bdev_lock);
    struct block_device *bdev = inode->i_bdev;
    if (bdev && !inode_unhashed(bdev->bd_inode)) {
        // Taken while bdev_lock is held: after the unlock, bd_forget could drop the node's
        // reference, which may be the last.
        ihold(bdev->bd_inode);
        spin_unlock(&bdev_lock);
        return bdev;
    }
    spin_unlock(&bdev_lock);
    // The node still leads to the device of a removed disk: its number is
    // looked up again.
    if (bdev)
        bd_forget(inode);

    // Called without bdev_lock, because bdget may sleep and takes that lock itself for a new
    // device.
    bdev = bdget(inode->i_rdev);
    if (bdev) {
        spin_lock(&bdev_lock);
        // Another task may have linked the node while the lock was free. Its link then stays, and
        // this caller still returns with the reference from bdget.
        if (!inode->i_bdev) {
            // The node's own reference, dropped by bd_forget.
            ihold(bdev->bd_inode);
            inode->i_bdev = bdev;
            // All nodes of a device share its page cache, whichever file system they are on.
            inode->i_mapping = bdev->bd_inode->i_mapping;
            list_add(&inode->i_devices, &bdev->bd_inodes);
        }
        spin_unlock(&bdev_lock);
    }
    return bdev;
}

void bd_forget(struct inode *inode)
{
    struct block_device *bdev = nullptr;
    spin_lock(&bdev_lock);
    // An inode of the bdev file system refers to itself without a reference, so there is none to
    // drop for it.
    if (!sb_is_blkdev_sb(inode->i_sb))
        bdev = inode->i_bdev;
    __bd_forget(inode);
    spin_unlock(&bdev_lock);
    // After the unlock, since the last iput leads to bdev_evict_inode, which takes bdev_lock.
    if (bdev)
        iput(bdev->bd_inode);
}

// Failure is an error pointer, never nullptr. On success the caller owns a device reference, to be
// dropped with bdput or handed to blkdev_get.
struct block_device *lookup_bdev(const char *pathname)
{
    struct path path;
    if (!pathname || !*pathname)
        return (struct block_device *)ERR_PTR(-EINVAL);
    int error = kern_path(pathname, LOOKUP_FOLLOW, &path);
    if (error)
        return (struct block_device *)ERR_PTR(error);

    struct inode *inode = path.dentry->d_inode;
    struct block_device *bdev;
    error = -ENOTBLK;
    if (!S_ISBLK(inode->i_mode))
        goto fail;
    error = -EACCES;
    if (path.mnt->mnt_flags & MNT_NODEV)
        goto fail;
    error = -ENOMEM;
    bdev = bd_acquire(inode);
    if (!bdev)
        goto fail;
    // The path can go: bd_acquire took a reference on the device itself.
    path_put(&path);
    return bdev;
fail:
    path_put(&path);
    return (struct block_device *)ERR_PTR(error);
}
EXPORT_SYMBOL(lookup_bdev);

// ---------------------------------------------------------------------------
// Syncing, invalidation and sizes

int __sync_blockdev(struct block_device *bdev, int wait)
{
    if (!bdev)
        return 0;
    // Without wait, writing is only started, and errors that come up later are not seen here.
    if (!wait)
        return filemap_flush(bdev->bd_inode->i_mapping);
    return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev)
{
    return __sync_blockdev(bdev, 1);
}
EXPORT_SYMBOL(sync_blockdev);

int fsync_bdev(struct block_device *bdev)
{
    // A mounted file system may hold dirty data that has not reached this device's own page cache,
    // so it is synced as a whole. Writing the device's pages alone serves only a device without
    // one.
    struct super_block *sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}
EXPORT_SYMBOL(fsync_bdev);

// Throws away the whole page cache, dirty pages included. Callers that want to keep the data sync
// first, as set_blocksize and __blkdev_put do.
void kill_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0)
        return;
    // The per-CPU lookup caches hold references on buffers, which would keep their pages from
    // being freed.
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}
EXPORT_SYMBOL(kill_bdev);

// Milder than kill_bdev: pages that are dirty, locked or otherwise in use stay.
void invalidate_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0)
        return;
    invalidate_bh_lrus();
    // Pages waiting in per-CPU LRU batches carry an extra reference and would be passed over as
    // busy.
    lru_add_drain_all();
    invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
}
EXPORT_SYMBOL(invalidate_bdev);

// bd_queue is set by a first open; before that the disk's queue is tried. With neither, or with no
// size set, the answer is 512.
unsigned bdev_logical_block_size_or_512(struct block_device *bdev)
{
    struct request_queue *q = bdev->bd_queue;
    if (!q && bdev->bd_disk)
        q = bdev->bd_disk->queue;
    if (!q || !q->limits.logical_block_size)
        return 512;
    return q->limits.logical_block_size;
}

static void bdev_put_part(struct hd_struct *part)
{
    if (part)
        put_device(part_to_dev(part));
}

// Returns 0 or -EINVAL. A change of size empties the device's page cache, whereas setting the
// current size again leaves it alone.
int set_blocksize(struct block_device *bdev, int size)
{
    // The last test lets only powers of two through: 1024 & 1023 is 0, but 1536 & 1535 is 1024.
    if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
        return -EINVAL;
    if ((unsigned)size < bdev_logical_block_size_or_512(bdev))
        return -EINVAL;
    if (bdev->bd_block_size != (unsigned)size) {
        // Dirty buffers still have the old block size and must be written before it changes.
        // kill_bdev then drops them, so that later buffers are made in the new size.
        sync_blockdev(bdev);
        bdev->bd_block_size = (unsigned)size;
        bdev->bd_inode->i_blkbits = (unsigned)blksize_bits((unsigned)size);
        kill_bdev(bdev);
    }
    return 0;
}
EXPORT_SYMBOL(set_blocksize);

// Returns the size set, or 0 on failure, the reverse of set_blocksize. The super block is changed
// only after the device has accepted the size.
int sb_set_blocksize(struct super_block *sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (unsigned char)blksize_bits((unsigned)size);
    return (int)sb->s_blocksize;
}
EXPORT_SYMBOL(sb_set_blocksize);

int sb_min_blocksize(struct super_block *sb, int size)
{
    int minsize = (int)bdev_logical_block_size_or_512(sb->s_bdev);
    // Raises the wish to what the device can address: 1024 on a device with 4096-byte logical
    // blocks becomes 4096.
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}
EXPORT_SYMBOL(sb_min_blocksize);

void bd_set_size(struct block_device *bdev, loff_t size)
{
    unsigned bsize = bdev_logical_block_size_or_512(bdev);
    // i_size_write needs its writers serialised; block_llseek reads the size under the same mutex.
    mutex_lock(&bdev->bd_inode->i_mutex);
    i_size_write(bdev->bd_inode, size);
    mutex_unlock(&bdev->bd_inode->i_mutex);
    // Doubles the block size for as long as the device size stays a multiple of it, up to
    // PAGE_SIZE. With 512-byte logical blocks and 1049600 bytes (1 MiB + 1024), bit 512 is clear
    // and bit 1024 is set, so the result is 1024. A size of 0 gives PAGE_SIZE.
    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_block_size = bsize;
    bdev->bd_inode->i_blkbits = (unsigned)blksize_bits(bsize);
}
EXPORT_SYMBOL(bd_set_size);

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
    int res = 0;
    struct super_block *sb = get_super(bdev);
    if (sb) {
        // Unused dentries pin inodes: they go first.
        shrink_dcache_sb(sb);
        // kill_dirty decides whether dirty inodes are dropped as well. A nonzero result means that
        // some inodes stayed in use.
        res = invalidate_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    // Done even when inodes were busy or no file system is mounted; the result tells about the
    // inodes only.
    invalidate_bdev(bdev);
    return res;
}
EXPORT_SYMBOL(__invalidate_device);

void flush_disk(struct block_device *bdev, bool kill_dirty)
{
    if (__invalidate_device(bdev, kill_dirty)) {
        char name[BDEVNAME_SIZE] = "";
        if (bdev->bd_disk)
            disk_name(bdev->bd_disk, 0, name);
        printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
    }
    if (!bdev->bd_disk)
        return;
    // The mark makes the next __blkdev_get of the whole disk read the partitions again, or remove
    // them if there is no medium.
    if (disk_part_scan_enabled(bdev->bd_disk))
        bdev->bd_invalidated = 1;
}
EXPORT_SYMBOL(flush_disk);

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
    // Capacity counts 512-byte sectors: 2048 of them are 1 MiB.
    loff_t disk_size = (loff_t)get_capacity(disk) << 9;
    loff_t bdev_size = i_size_read(bdev->bd_inode);
    if (disk_size != bdev_size) {
        char name[BDEVNAME_SIZE];
        disk_name(disk, 0, name);
        printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", name,
               (long long)bdev_size, (long long)disk_size);
        // The new size is in place before the caches are flushed. Dirty inodes are kept (false),
        // as it is still the same disk.
        i_size_write(bdev->bd_inode, disk_size);
        flush_disk(bdev, false);
    }
}
EXPORT_SYMBOL(check_disk_size_change);

// Returns the driver's answer. Failing to get the block device only skips the size check.
int revalidate_disk(struct gendisk *disk)
{
    int ret = 0;
    if (disk->fops->revalidate_disk)
        ret = disk->fops->revalidate_disk(disk);
    struct block_device *bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    mutex_lock(&bdev->bd_mutex);
    check_disk_size_change(disk, bdev);
    // This also clears a mark that flush_disk has just set through the size check, so a resize
    // seen here does not by itself cause a partition scan at the next open.
    bdev->bd_invalidated = 0;
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    return ret;
}
EXPORT_SYMBOL(revalidate_disk);

// Returns 1 if the medium was changed, otherwise 0. bd_disk must be set, so the device has to be
// open or in the course of being opened.
int check_disk_change(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    const struct block_device_operations *bdops = disk->fops;
    // Both events are cleared, but only a media change leads any further; an eject request alone
    // returns 0.
    unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE |
                                                      DISK_EVENT_EJECT_REQUEST);
    if (!(events & DISK_EVENT_MEDIA_CHANGE))
        return 0;
    // Dirty inodes go too (true): what they held belonged to the medium that is gone.
    flush_disk(bdev, true);
    if (bdops->revalidate_disk)
        bdops->revalidate_disk(bdev->bd_disk);
    return 1;
}
EXPORT_SYMBOL(check_disk_change);

// ---------------------------------------------------------------------------
// Freezing

struct super_block *freeze_bdev(struct block_device *bdev)
{
    struct super_block *sb;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        // Nested: the first freeze holds the super block.
        sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    // An active reference keeps the file system from being shut down while it is being frozen.
    sb = get_active_super(bdev);
    if (sb) {
        int error = freeze_super(sb);
        // A successful freeze keeps its own active reference.
        deactivate_super(sb);
        if (error) {
            // The count is back at 0, so the next freeze_bdev tries in full instead of passing for
            // a nested one.
            bdev->bd_fsfreeze_count--;
            mutex_unlock(&bdev->bd_fsfreeze_mutex);
            return (struct super_block *)ERR_PTR(error);
        }
    }
    // Reached without a super block too. The count then stays raised and the caller gets nullptr,
    // which thaw_bdev accepts.
    sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}
EXPORT_SYMBOL(freeze_bdev);

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
    int error = -EINVAL;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // A thaw without a freeze is refused with -EINVAL, and do_thaw_one relies on that to end its
    // loop.
    if (!bdev->bd_fsfreeze_count)
        goto out;
    error = 0;
    // Only the thaw that matches the first freeze reaches the file system. After two freezes the
    // first thaw goes from 2 to 1 and returns 0.
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    if (!sb)
        goto out;
    error = thaw_super(sb);
    // The file system is still frozen, so the count must say so; the thaw can then be tried again.
    if (error)
        bdev->bd_fsfreeze_count++;
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}
EXPORT_SYMBOL(thaw_bdev);

namespace {
// Carries the callback and its argument through the single pointer that iterate_cached_inodes
// hands on.
struct bdev_visit {
    void (*func)(struct block_device *, void *);
    void *arg;
};

void visit_bdev_inode(struct inode *inode, void *p)
{
    auto *v = (bdev_visit *)p;
    v->func(I_BDEV(inode), v->arg);
}
} // namespace

void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
    bdev_visit v = {func, arg};
    iterate_cached_inodes(blockdev_superblock, visit_bdev_inode, &v);
}

// ---------------------------------------------------------------------------
// Exclusive claims

// bd_holder of a whole disk one of whose partitions is held.
static bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
    // The same holder may claim a device repeatedly; bd_holders counts the claims.
    if (bdev->bd_holder == holder)
        return true;
    if (bdev->bd_holder != nullptr)
        return false;
    if (bdev == whole)
        return true;
    // The address of this function serves as a marker that matches no real holder. With partition
    // 1 held by A, B may claim partition 2 because the disk carries the marker. B's claim on the
    // whole disk has already failed above, where the marker is a foreign holder.
    if (whole->bd_holder == (void *)bd_may_claim)
        return true;
    // The whole disk is held as such, which shuts out claims on its partitions, even by the same
    // holder.
    if (whole->bd_holder != nullptr)
        return false;
    return true;
}

// Called with bdev_lock held and returns with it held, but drops it to sleep while another claim
// on the same whole disk is pending.
static int bd_prepare_to_claim(struct block_device *bdev, struct block_device *whole,
                               void *holder)
{
retry:
    if (!bd_may_claim(bdev, whole, holder))
        return -EBUSY;
    if (whole->bd_claiming) {
        wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
        DEFINE_WAIT(wait);
        // Queued before the lock is released: blkdev_get clears bd_claiming under that lock, so
        // its wake-up cannot slip in between.
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_lock);
        schedule();
        finish_wait(wq, &wait);
        spin_lock(&bdev_lock);
        // Everything is checked again, as the claim waited for may have succeeded and made this
        // one impossible.
        goto retry;
    }
    return 0;
}

// Reserves the whole disk for a claim on it or on one of its partitions. Returns the whole disk
// with a reference; blkdev_get must then complete or withdraw the claim and drop that reference.
static struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
    int partno;
    struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        return (struct block_device *)ERR_PTR(-ENXIO);
    struct block_device *whole;
    if (partno)
        whole = bdget_disk(disk, 0);
    else
        whole = bdgrab(bdev);
    // Read before put_disk, which may free the disk. The module goes last, since its code may be
    // needed to release the disk.
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
    if (!whole)
        return (struct block_device *)ERR_PTR(-ENOMEM);

    spin_lock(&bdev_lock);
    int err = bd_prepare_to_claim(bdev, whole, holder);
    if (err == 0) {
        // From here until blkdev_get clears it, other claims on this disk or its partitions wait.
        whole->bd_claiming = holder;
        spin_unlock(&bdev_lock);
        return whole;
    }
    spin_unlock(&bdev_lock);
    bdput(whole);
    return (struct block_device *)ERR_PTR(err);
}

// ---------------------------------------------------------------------------
// Opening and closing

// A dirty device inode follows its device: it is written by dst's flusher.
void bdev_inode_switch_bdi(struct inode *inode, struct backing_dev_info *dst)
{
    // The inode's dirty-list entry must sit on the list of the device that i_data names, so the
    // pointer and the entry change together under both list locks and i_lock.
    struct backing_dev_info *old = inode->i_data.backing_dev_info;
    bool wakeup_bdi = false;
    if (unlikely(dst == old))
        return;
    bdi_lock_two(&old->wb, &dst->wb);
    spin_lock(&inode->i_lock);
    inode->i_data.backing_dev_info = dst;
    if ((inode->i_state & I_DIRTY) && !(inode->i_state & I_FREEING)) {
        // Tested before the inode joins the list, after which dst would count as having dirty
        // data. An idle flusher has to be woken for its first inode.
        if (bdi_cap_writeback_dirty(dst) && !bdi_has_dirty_io(dst))
            wakeup_bdi = true;
        // dst's list stays sorted by age, newest at the head: an inode
        // older than that head counts as dirtied now.
        if (!list_empty(&dst->wb.b_dirty)) {
            struct inode *head = list_entry(dst->wb.b_dirty.next, struct inode, i_wb_list);
            if (time_before(inode->dirtied_when, head->dirtied_when))
                inode->dirtied_when = jiffies;
        }
        list_move(&inode->i_wb_list, &dst->wb.b_dirty);
    }
    spin_unlock(&inode->i_lock);
    spin_unlock(&old->wb.list_lock);
    spin_unlock(&dst->wb.list_lock);
    if (wakeup_bdi)
        bdi_wakeup_thread_delayed(dst);
}

static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

// Opens a device once more. for_part is 1 when a partition opens its whole disk. On failure the
// caller's reference on bdev is dropped; on success it stays with the opener.
static int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
    struct gendisk *disk;
    struct module *owner;
    int ret;
    int partno;
    int perm = 0;

    if (mode & FMODE_READ)
        perm |= MAY_READ;
    if (mode & FMODE_WRITE)
        perm |= MAY_WRITE;
    // Access is checked for the device that was asked for, not again for the whole disk behind a
    // partition.
    if (!for_part) {
        ret = devcgroup_inode_permission(bdev->bd_inode, perm);
        if (ret) {
            bdput(bdev);
            return ret;
        }
    }

restart:
    ret = -ENXIO;
    disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        goto out;
    owner = disk->fops->owner;

    disk_block_events(disk);
    // A partition's mutex is already held when its whole disk's is taken. The subclass tells the
    // lock checker that these are two levels and not a deadlock.
    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (!bdev->bd_openers) {
        bdev->bd_disk = disk;
        bdev->bd_queue = disk->queue;
        // A partition too starts out as its own container, so until its whole disk is open,
        // out_clear finds no other device to close.
        bdev->bd_contains = bdev;
        if (!partno) {
            struct backing_dev_info *bdi;
            ret = -ENXIO;
            bdev->bd_part = disk_get_part(disk, partno);
            if (!bdev->bd_part)
                goto out_clear;
            ret = 0;
            if (disk->fops->open) {
                ret = disk->fops->open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    // The disk is being deleted: start over.
                    bdev_put_part(bdev->bd_part);
                    bdev->bd_part = nullptr;
                    bdev->bd_disk = nullptr;
                    bdev->bd_queue = nullptr;
                    bdev->bd_contains = nullptr;
                    mutex_unlock(&bdev->bd_mutex);
                    disk_unblock_events(disk);
                    put_disk(disk);
                    module_put(owner);
                    goto restart;
                }
            }
            if (!ret) {
                bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
                bdi = blk_get_backing_dev_info(bdev);
                if (bdi == nullptr)
                    bdi = &default_backing_dev_info;
                bdev_inode_switch_bdi(bdev->bd_inode, bdi);
            }
            // Looked at even when the driver's open failed: without a medium the old partitions
            // have to go.
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(disk, bdev);
            }
            if (ret)
                goto out_clear;
        } else {
            struct block_device *whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            // Only whole disks are opened on behalf of a partition, so the recursion is one level
            // deep.
            BUG_ON(for_part);
            // The reference from bdget_disk passes to this open. A failure has dropped it already,
            // which is why there is no bdput(whole) here.
            ret = __blkdev_get(whole, mode, 1);
            if (ret)
                goto out_clear;
            bdev->bd_contains = whole;
            bdev_inode_switch_bdi(bdev->bd_inode, whole->bd_inode->i_data.backing_dev_info);
            // Looked up after the whole disk was opened, as that may have rescanned the
            // partitions. A partition that is gone or empty gives -ENXIO.
            bdev->bd_part = disk_get_part(disk, partno);
            if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
        }
    } else {
        // The driver sees every open of a whole disk, but of a partition only the first, through
        // the open of its whole disk.
        if (bdev->bd_contains == bdev) {
            ret = 0;
            if (bdev->bd_disk->fops->open)
                ret = bdev->bd_disk->fops->open(bdev, mode);
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(bdev->bd_disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(bdev->bd_disk, bdev);
            }
            // Not out_clear: earlier openers still use bd_disk and the other fields.
            if (ret)
                goto out_unlock_bdev;
        }
        // Only the first opener keeps the disk and module references.
        put_disk(disk);
        module_put(owner);
    }
    bdev->bd_openers++;
    // Counts the opens made for partitions, apart from direct opens of the disk; __blkdev_put
    // takes it back.
    if (for_part)
        bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    return 0;

out_clear:
    bdev_put_part(bdev->bd_part);
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_queue = nullptr;
    // Before put_disk below, because the disk's own backing device may go away with it.
    bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    // They differ only if the whole disk was opened above, and that open is now undone.
    if (bdev != bdev->bd_contains)
        __blkdev_put(bdev->bd_contains, mode, 1);
    bdev->bd_contains = nullptr;
out_unlock_bdev:
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    put_disk(disk);
    module_put(owner);
out:
    bdput(bdev);
    return ret;
}

// With FMODE_EXCL, holder names the owner of the claim, and blkdev_put must later get the same
// mode. On failure the caller's reference on bdev is gone.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
    struct block_device *whole = nullptr;
    int res;

    WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
    if ((mode & FMODE_EXCL) && holder) {
        // Claimed before the open, so a rival gets -EBUSY without the driver being troubled.
        whole = bd_start_claiming(bdev, holder);
        if (IS_ERR(whole)) {
            bdput(bdev);
            return (int)PTR_ERR(whole);
        }
    }

    // A failed open drops the caller's reference, and with it perhaps the
    // device; the claim is finished on it below, so it is held till then.
    if (whole)
        bdgrab(bdev);
    res = __blkdev_get(bdev, mode, 0);

    if (whole) {
        struct gendisk *disk = whole->bd_disk;
        mutex_lock(&bdev->bd_mutex);
        spin_lock(&bdev_lock);
        if (!res) {
            // Must still hold: the pending claim has kept all others waiting since it was checked.
            BUG_ON(!bd_may_claim(bdev, whole, holder));
            // For a whole disk both steps hit one device: two holders,
            // bd_holder = holder.
            whole->bd_holders++;
            whole->bd_holder = (void *)bd_may_claim;
            bdev->bd_holders++;
            bdev->bd_holder = holder;
        }
        BUG_ON(whole->bd_claiming != holder);
        // Success or failure, the reservation ends here, and those waiting in bd_prepare_to_claim
        // check again.
        whole->bd_claiming = nullptr;
        wake_up_bit(&whole->bd_claiming, 0);
        spin_unlock(&bdev_lock);

        // The first exclusive writer stops event polling on such disks. bd_write_holder makes sure
        // that it is blocked once and that blkdev_put unblocks it once.
        if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder && disk &&
            (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
            bdev->bd_write_holder = true;
            disk_block_events(disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(whole);
        bdput(bdev);
    }
    return res;
}
EXPORT_SYMBOL(blkdev_get);

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
    struct block_device *bdev = lookup_bdev(path);
    if (IS_ERR(bdev))
        return bdev;
    // No bdput on failure: blkdev_get has dropped the reference.
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    // Tested after the open, when the driver has had the chance to set the state. The close gets
    // the same mode, so an exclusive claim is released with it.
    if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return (struct block_device *)ERR_PTR(-EACCES);
    }
    return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_path);

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
    struct block_device *bdev = bdget(dev);
    if (!bdev)
        return (struct block_device *)ERR_PTR(-ENOMEM);
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_dev);

// Undoes one __blkdev_get with the same mode and for_part, including the reference on bdev.
static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
    struct gendisk *disk = bdev->bd_disk;
    struct block_device *victim = nullptr;

    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (for_part)
        bdev->bd_part_count--;

    if (!--bdev->bd_openers) {
        WARN_ON_ONCE(bdev->bd_holders);
        // Written first, since kill_bdev discards whatever is still dirty.
        sync_blockdev(bdev);
        kill_bdev(bdev);
        // Before the driver's release can make the old one disappear.
        bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    }
    // Called at each close of a whole disk, as the driver's open was at each open; a partition
    // gets there through victim below.
    if (bdev->bd_contains == bdev) {
        if (disk->fops->release)
            disk->fops->release(disk, mode);
    }
    if (!bdev->bd_openers) {
        // Read while the disk still exists; put_disk below may free it.
        struct module *owner = disk->fops->owner;
        bdev_put_part(bdev->bd_part);
        bdev->bd_part = nullptr;
        bdev->bd_disk = nullptr;
        // Closed only after this mutex is released and the partition's reference dropped.
        // bd_contains is cleared first, so the next opener starts afresh.
        if (bdev != bdev->bd_contains)
            victim = bdev->bd_contains;
        bdev->bd_contains = nullptr;
        put_disk(disk);
        module_put(owner);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    if (victim)
        __blkdev_put(victim, mode, 1);
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & FMODE_EXCL) {
        bool bdev_free;
        spin_lock(&bdev_lock);
        // Mirrors blkdev_get: for a whole disk both lines hit the same counter, from 2 to 0 for a
        // single claim. That is why bdev_free is read after both.
        WARN_ON_ONCE(--bdev->bd_holders < 0);
        WARN_ON_ONCE(--bdev->bd_contains->bd_holders < 0);
        bdev_free = !bdev->bd_holders;
        if (bdev_free)
            bdev->bd_holder = nullptr;
        if (!bdev->bd_contains->bd_holders)
            bdev->bd_contains->bd_holder = nullptr;
        spin_unlock(&bdev_lock);
        // Event polling resumes with the last holder, not with each exclusive close.
        if (bdev_free && bdev->bd_write_holder) {
            disk_unblock_events(bdev->bd_disk);
            bdev->bd_write_holder = false;
        }
    }
    // User-commanded ejects are noticed here.
    disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
    // The flush above had to come before __blkdev_put, which sets bd_disk to nullptr at the last
    // close.
    mutex_unlock(&bdev->bd_mutex);
    __blkdev_put(bdev, mode, 0);
}
EXPORT_SYMBOL(blkdev_put);

// ---------------------------------------------------------------------------
// Holder links of stacked disks

static struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev,
                                                  struct gendisk *disk)
{
    // The caller holds bd_mutex, which guards the list and the counts in it.
    struct bd_holder_disk *holder;
    list_for_each_entry(holder, &bdev->bd_holder_disks, list)
        if (holder->disk == disk)
            return holder;
    return nullptr;
}

static int add_symlink(struct kobject *from, struct kobject *to)
{
    return sysfs_create_link(from, to, kobject_name(to));
}

static void del_symlink(struct kobject *from, struct kobject *to)
{
    sysfs_remove_link(from, kobject_name(to));
}

// Shows in sysfs that disk is built on bdev: a link to bdev's device in the disk's slave
// directory, and one to the disk in bdev's holder directory. The caller should hold a claim on
// bdev.
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    struct bd_holder_disk *holder;
    int ret = 0;

    mutex_lock(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);
    if (WARN_ON(!disk->slave_dir || !bdev->bd_part->holder_dir))
        goto out_unlock;

    holder = bd_find_holder_disk(bdev, disk);
    if (holder) {
        // The links exist already and are only counted; bd_unlink_disk_holder removes them at the
        // matching last call.
        holder->refcnt++;
        goto out_unlock;
    }
    holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
    if (!holder) {
        ret = -ENOMEM;
        goto out_unlock;
    }
    INIT_LIST_HEAD(&holder->list);
    holder->disk = disk;
    holder->refcnt = 1;

    ret = add_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
    if (ret)
        goto out_free;
    ret = add_symlink(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj);
    if (ret)
        goto out_del;
    // The holders directory must outlive the link.
    kobject_get(bdev->bd_part->holder_dir);
    list_add(&holder->list, &bdev->bd_holder_disks);
    goto out_unlock;

out_del:
    // Undone in reverse order, so a failure leaves neither a link nor a list entry.
    del_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
out_free:
    kfree(holder);
out_unlock:
    mutex_unlock(&bdev->bd_mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(bd_link_disk_holder);

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    mutex_lock(&bdev->bd_mutex);
    struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
    if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
        del_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
        del_symlink(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj);
        // Drops the reference taken when the link was made, now that nothing in the directory
        // needs it.
        kobject_put(bdev->bd_part->holder_dir);
        list_del_init(&holder->list);
        kfree(holder);
    }
    mutex_unlock(&bdev->bd_mutex);
}
EXPORT_SYMBOL_GPL(bd_unlink_disk_holder);

// ---------------------------------------------------------------------------
// File operations of device nodes

static int blkdev_open(struct inode *inode, struct file *filp)
{
    // Devices may be larger than a 32-bit offset can reach, so openers need not ask for this.
    filp->f_flags |= O_LARGEFILE;
    if (filp->f_flags & O_NDELAY)
        filp->f_mode |= FMODE_NDELAY;
    if (filp->f_flags & O_EXCL)
        filp->f_mode |= FMODE_EXCL;
    // Access mode 3 is none of read-only (0), write-only (1) and read-write (2).
    if ((filp->f_flags & O_ACCMODE) == 3)
        filp->f_mode |= FMODE_WRITE_IOCTL;

    struct block_device *bdev = bd_acquire(inode);
    if (bdev == nullptr)
        return -ENOMEM;
    // The later file operations find the device through this mapping's host and not through the
    // node, whose link bd_forget may cut at any time.
    filp->f_mapping = bdev->bd_inode->i_mapping;
    // The file itself is the holder, so two O_EXCL opens of one device exclude each other even
    // within one process. On failure blkdev_get has dropped the reference from bd_acquire.
    return blkdev_get(bdev, filp->f_mode, filp);
}

static int blkdev_close(struct inode *inode, struct file *filp)
{
    struct block_device *bdev = I_BDEV(filp->f_mapping->host);
    // f_mode still has the FMODE_EXCL set at open, so a claim made there is given up here.
    blkdev_put(bdev, filp->f_mode);
    return 0;
}

static loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *bd_inode = file->f_mapping->host;
    mutex_lock(&bd_inode->i_mutex);
    // The limit is the size of the device's inode; the node's own inode does not carry it.
    loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
    mutex_unlock(&bd_inode->i_mutex);
    return retval;
}

static long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    struct block_device *bdev = I_BDEV(file->f_mapping->host);
    fmode_t mode = file->f_mode;
    // The no-delay bit follows the file's current flag.
    if (file->f_flags & O_NDELAY)
        mode |= FMODE_NDELAY;
    else
        mode &= ~FMODE_NDELAY;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
    mm_segment_t old_fs = get_fs();
    // arg points to kernel memory here, and the ioctl's user copies would refuse it under the
    // normal address limit. The old limit must be restored whatever the result.
    set_fs(KERNEL_DS);
    int res = blkdev_ioctl(bdev, 0, cmd, arg);
    set_fs(old_fs);
    return res;
}
EXPORT_SYMBOL(ioctl_by_bdev);

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
    struct inode *bd_inode = filp->f_mapping->host;
    struct block_device *bdev = I_BDEV(bd_inode);
    // Pages go to the device first; a cache flush issued earlier would not cover them.
    int error = filemap_write_and_wait_range(filp->f_mapping, start, end);
    if (error)
        return error;
    error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
    // A device without cache flushes has nothing to flush.
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}
EXPORT_SYMBOL(blkdev_fsync);

ssize_t blkdev_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                        loff_t pos)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    loff_t size = i_size_read(bd_inode);
    if (pos >= size)
        return 0;
    size -= pos;
    // Shorten the vector to what is left before the device's end; a copy
    // keeps the caller's array untouched.
    size_t count = 0;
    unsigned long seg;
    for (seg = 0; seg < nr_segs; seg++) {
        // Checks for overflow before adding, so that count cannot wrap round to a small value that
        // seems to fit.
        if (iov[seg].iov_len > (size_t)-1 - count)
            return -EINVAL;
        count += iov[seg].iov_len;
    }
    if ((loff_t)count <= size)
        return generic_file_aio_read(iocb, iov, nr_segs, pos);

    struct iovec small[UIO_FASTIOV];
    struct iovec *v = small;
    if (nr_segs > UIO_FASTIOV) {
        v = (struct iovec *)kmalloc(nr_segs * sizeof(*v), GFP_KERNEL);
        if (!v)
            return -ENOMEM;
    }
    loff_t left = size;
    unsigned long n = 0;
    // With 1000 bytes left and two segments of 600, the copy holds 600 and 400. Segments past the
    // end are left out, so n may be smaller than nr_segs.
    for (seg = 0; seg < nr_segs && left > 0; seg++) {
        v[n] = iov[seg];
        if ((loff_t)v[n].iov_len > left)
            v[n].iov_len = (size_t)left;
        left -= (loff_t)v[n].iov_len;
        n++;
    }
    ssize_t ret = generic_file_aio_read(iocb, v, n, pos);
    if (v != small)
        kfree(v);
    return ret;
}
EXPORT_SYMBOL_GPL(blkdev_aio_read);

ssize_t blkdev_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                         loff_t pos)
{
    struct file *file = iocb->ki_filp;
    struct blk_plug plug;
    // The write below advances ki_pos, while pos keeps the start for the sync range.
    BUG_ON(iocb->ki_pos != pos);

    // Requests are gathered until blk_finish_plug, so neighbouring ones can be merged before they
    // reach the driver.
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    if (ret > 0) {
        struct inode *inode = file->f_mapping->host;
        if ((file->f_flags & O_DSYNC) || IS_SYNC(inode)) {
            // The end is inclusive: 512 bytes written at 4096 give 4096 to 4607. With O_DSYNC but
            // not __O_SYNC the last argument is 1, a data-only sync.
            int err = vfs_fsync_range(file, pos, pos + ret - 1,
                                      (file->f_flags & __O_SYNC) ? 0 : 1);
            // A failed sync replaces the byte count, although the data did reach the page cache.
            if (err < 0)
                ret = err;
        }
    }
    blk_finish_plug(&plug);
    return ret;
}
EXPORT_SYMBOL_GPL(blkdev_aio_write);

const struct file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = blkdev_aio_read,
    .aio_write = blkdev_aio_write,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .splice_write = generic_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// ---------------------------------------------------------------------------
// Page-cache operations of the device mapping: one block per block

static int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh,
                            int create)
{
    // Block n of the mapping is block n of the device, so there is nothing to look up or allocate,
    // and create has no effect.
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, blkdev_get_block, wbc);
}

static int blkdev_readpage(struct file *file, struct page *page)
{
    return block_read_full_page(page, blkdev_get_block);
}

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                              unsigned len, unsigned flags, struct page **pagep, void **fsdata)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                            unsigned len, unsigned copied, struct page *page, void *fsdata)
{
    int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
    // The page came locked and referenced from blkdev_write_begin, and block_write_end leaves it
    // so; both are given up here, also after a short copy.
    unlock_page(page);
    page_cache_release(page);
    return ret;
}

static int blkdev_releasepage(struct page *page, gfp_t wait)
{
    // A mounted file system may have its own ties to the buffers of this page, so it is asked
    // first if it provides the hook.
    struct super_block *super = BDEV_I(page->mapping->host)->bdev.bd_super;
    if (super && super->s_op->bdev_try_to_free_page)
        return super->s_op->bdev_try_to_free_page(super, page, wait);
    return try_to_free_buffers(page);
}

static ssize_t blkdev_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov,
                                loff_t offset, unsigned long nr_segs)
{
    struct inode *inode = iocb->ki_filp->f_mapping->host;
    return __blockdev_direct_IO(rw, iocb, inode, I_BDEV(inode), iov, offset, nr_segs,
                                blkdev_get_block, nullptr, nullptr, 0);
}

const struct address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

// ---------------------------------------------------------------------------
// The emergency thaw (SysRq)

static void do_thaw_one(struct super_block *sb, void *unused)
{
    char b[BDEVNAME_SIZE];
    // Repeats until thaw_bdev fails, to undo nested freezes: with a count of 3, three calls return
    // 0 and the fourth -EINVAL.
    while (sb->s_bdev && !thaw_bdev(sb->s_bdev, sb))
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(sb->s_bdev, b));
}

static void do_thaw_all(struct work_struct *work)
{
    iterate_supers(do_thaw_one, nullptr);
    // The work item was allocated by emergency_thaw_all and belongs to this function once it runs.
    kfree(work);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
    // Neither this allocation nor schedule_work sleeps, so the call may come from interrupt
    // context. The thaw takes mutexes and has to run in a worker. Without memory nothing is
    // thawed.
    auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_thaw_all);
        schedule_work(work);
    }
}

} // extern "C"
