// Super blocks: finding or creating instances, their passive and active
// references, shutdown, anonymous device numbers, remount, freezing.
#include <tovra/acct.h>
#include <tovra/writeback.h>
#include <tovra/fsnotify_backend.h>
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/idr.h>
#include <tovra/gfp.h>
#include <tovra/workqueue.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/mm.h>
#include <tovra/kdev_t.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include "mount.h"
#include "super_internal.h"

extern "C" {

// Keeps super blocks on one global list and manages their life. sget finds or creates an instance,
// the mount helpers have it filled, mount_fs marks it MS_BORN and releases s_umount, and
// deactivate_super leads through kill_sb to the shutdown. Two counts apply: s_active keeps the
// file system running, s_count only the memory and list position. Lookups raise a count under
// sb_lock, drop that spinlock, sleep on s_umount, and then test again whether the instance is
// still usable. Remount, freeze and thaw serialize on s_umount.
LIST_HEAD(super_blocks);
// Guards super_blocks, each type's fs_supers list and s_count. It is a spinlock, so it must be
// dropped before s_umount is waited for.
DEFINE_SPINLOCK(sb_lock);

} // extern "C"

extern "C" {

// 2147483647, the size limit alloc_super gives a new instance until its file system sets another.
static constexpr u32 MAX_NON_LFS = 0x7fffffff;

// The share of nr_to_scan that part of total objects gets, without
// overflowing the product.
static unsigned long scan_share(unsigned long nr_to_scan, unsigned long total, unsigned long part)
{
    // Splits the division so that the large product never forms. With nr_to_scan 1024, total 301
    // and part 200: 3 * 200 + (121 * 200) / 301 = 600 + 80 = 680. The total must not be zero.
    return (nr_to_scan / total) * part + ((nr_to_scan % total) * part) / total;
}

// Shares the requested scan among dentries, inodes and the file system's own objects by their
// numbers. It never waits for s_umount: if the trylock in grab_super_passive fails, it gives up
// with SHRINK_STOP.
static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    // Pruning inodes may write them back: not under a caller that holds
    // file-system locks.
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    if (!grab_super_passive(sb))
        return SHRINK_STOP;
    long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc->nid);
    unsigned long inodes = list_lru_count_node(&sb->s_inode_lru, sc->nid);
    unsigned long dentries = list_lru_count_node(&sb->s_dentry_lru, sc->nid);
    // The extra 1 keeps the divisor in scan_share above zero when all caches are empty.
    unsigned long total = dentries + inodes + (unsigned long)fs_objects + 1;
    // Dentries first: they pin inodes.
    long freed = prune_dcache_sb(sb, scan_share(sc->nr_to_scan, total, dentries), sc->nid);
    freed += prune_icache_sb(sb, scan_share(sc->nr_to_scan, total, inodes), sc->nid);
    if (fs_objects > 0) {
        long fs_share = (long)scan_share(sc->nr_to_scan, total, (unsigned long)fs_objects);
        // Called without a test, so a file system that supplies nr_cached_objects must supply
        // free_cached_objects too.
        freed += sb->s_op->free_cached_objects(sb, fs_share, sc->nid);
    }
    drop_super(sb);
    return (unsigned long)freed;
}

// Estimates what a scan could free, scaled by the cache-pressure setting. An instance that is
// dying, unborn or locked for writing counts as 0.
static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    if (!grab_super_passive(sb))
        return 0;
    unsigned long total = 0;
    if (sb->s_op && sb->s_op->nr_cached_objects)
        total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc->nid);
    total += list_lru_count_node(&sb->s_dentry_lru, sc->nid);
    total += list_lru_count_node(&sb->s_inode_lru, sc->nid);
    drop_super(sb);
    return vfs_pressure_ratio(total);
}

// An empty table, so that s_op can be dereferenced before the file system installs its own.
extern const struct super_operations default_op = {};

DEFINE_IDA(unnamed_dev_ida);
DEFINE_SPINLOCK(unnamed_dev_lock);
// Search hint: every number from 1 up to just below it is in use. get_anon_bdev raises it and
// free_anon_bdev lowers it, both under unnamed_dev_lock.
int unnamed_dev_start = 1;  // minor 0 is never handed out

// Final release, reached when s_count falls to zero or when sget discards an instance it never
// listed. It may run under sb_lock, through __put_super.
static void destroy_super(struct super_block *s)
{
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_counter_destroy(&s->s_writers.counter[i]);
    security_sb_free(s);
    WARN_ON(!list_empty(&s->s_mounts));
    kfree(s->s_subtype);
    kfree(s->s_options);
    // Freed after a grace period, so RCU readers that still hold the pointer do not touch freed
    // memory.
    kfree_rcu(s, rcu);
}

// A new instance with s_umount held for writing, or NULL.
static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
    struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_USER);
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_mounts);
    if (security_sb_alloc(s)) {
        kfree(s);
        return nullptr;
    }
    // levels counts the counters set up so far, and the failure path destroys just those. If the
    // third init fails, levels is 2 and counters 1 and 0 are undone.
    int levels = 0;
    for (; levels < SB_FREEZE_LEVELS; levels++)
        if (percpu_counter_init(&s->s_writers.counter[levels], 0) < 0)
            goto fail_counters;
    init_waitqueue_head(&s->s_writers.wait);
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    INIT_LIST_HEAD(&s->s_inodes);
    s->s_bdi = &default_backing_dev_info;
    s->s_flags = (unsigned long)flags;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_BL_HEAD(&s->s_anon);
    if (list_lru_init(&s->s_dentry_lru))
        goto fail_counters;
    if (list_lru_init(&s->s_inode_lru)) {
        list_lru_destroy(&s->s_dentry_lru);
        goto fail_counters;
    }
    INIT_LIST_HEAD(&s->s_list);
    init_rwsem(&s->s_umount);
    // Taken before the instance can be found, so whoever finds it on the list blocks until the
    // mount has finished or failed.
    down_write(&s->s_umount);
    // The creator starts with one passive and one active reference. The passive one stands for all
    // active ones together and is dropped in deactivate_locked_super.
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    mutex_init(&s->s_dquot.dqio_mutex);
    mutex_init(&s->s_dquot.dqonoff_mutex);
    init_rwsem(&s->s_dquot.dqptr_sem);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->cleancache_poolid = -1;
    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = SHRINKER_NUMA_AWARE;
    return s;

fail_counters:
    while (levels-- > 0)
        percpu_counter_destroy(&s->s_writers.counter[levels]);
    security_sb_free(s);
    kfree(s);
    return nullptr;
}

// Drops a passive reference; the caller holds sb_lock.
static void __put_super(struct super_block *sb)
{
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        destroy_super(sb);
    }
}

// Called with sb_lock held, returns with it released: 1 with an active
// reference and s_umount held for writing, 0 for a dying or unborn instance.
static int grab_super(struct super_block *s)
{
    // The passive count pins the memory while the caller sleeps on s_umount without sb_lock.
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    // A count that has reached zero must not rise again, because shutdown has begun. On success
    // the active reference protects the instance, so the passive one goes back.
    if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
        put_super(s);
        return 1;
    }
    up_write(&s->s_umount);
    put_super(s);
    return 0;
}

} // extern "C"

namespace {

// Every live instance (of one type, or all when type is NULL), each with
// s_umount held for reading. A passive reference keeps the list position
// while sb_lock is dropped.
template <typename F>
void for_each_live_super(struct file_system_type *type, F f)
{
    struct super_block *p = nullptr;
    spin_lock(&sb_lock);
    struct super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        // generic_shutdown_super unhashes an instance before it leaves super_blocks, so an
        // unhashed entry here is a dying one.
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (type && sb->s_type != type)
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        // Runs without sb_lock and may sleep. The callbacks take s_umount themselves and check
        // s_root and MS_BORN.
        f(sb);
        spin_lock(&sb_lock);
        // The previous entry is released only now, with sb_lock held again. The current one keeps
        // its reference until the loop has stepped past it, as its s_list links are needed for
        // that step.
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

} // namespace

extern "C" {

void put_super(struct super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

// Drops an active reference; the caller holds s_umount for writing and loses it on either path.
// For the last reference, kill_sb must release the lock, as generic_shutdown_super does.
void deactivate_locked_super(struct super_block *s)
{
    struct file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        fs->kill_sb(s);
        // Unhashed now: no scan starts, and a running one ends before
        // the unregistering returns.
        if (s->s_shrink.nr_deferred)
            unregister_shrinker(&s->s_shrink);
        put_filesystem(fs);
        // Gives back the passive reference that alloc_super set up for the active holders; the
        // memory goes once other passive holders are done.
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(struct super_block *s)
{
    // Decrements without the lock while others remain. A count of 1 is left untouched, so that the
    // last drop happens under s_umount.
    if (!atomic_add_unless(&s->s_active, -1, 1)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

// Tries to pin an instance for reading without sleeping. True means a passive reference and
// s_umount held for reading, both to be returned through drop_super; false leaves nothing held.
bool grab_super_passive(struct super_block *sb)
{
    spin_lock(&sb_lock);
    if (hlist_unhashed(&sb->s_instances)) {
        spin_unlock(&sb_lock);
        return false;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    if (down_read_trylock(&sb->s_umount)) {
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    put_super(sb);
    return false;
}

void drop_super(struct super_block *sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

// Takes a file system down; s_umount is held for writing on entry and released at the end. An
// instance whose fill never set s_root skips straight to the unhashing.
void generic_shutdown_super(struct super_block *sb)
{
    const struct super_operations *sop = sb->s_op;
    if (sb->s_root) {
        // The order matters: dentries pin inodes, so they go first, and dirty data is synced
        // before the inodes are evicted. The file system's put_super comes last because the
        // earlier steps still use its private data.
        shrink_dcache_for_umount(sb);
        (void)sync_filesystem(sb);
        sb->s_flags &= ~MS_ACTIVE;
        fsnotify_unmount_inodes(&sb->s_inodes);
        evict_inodes(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  "
                   "Have a nice day...\n", sb->s_id);
    }
    spin_lock(&sb_lock);
    // From here on sget no longer finds the instance and the list walkers skip it.
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

// Returns a matching instance or a new one, with an active reference and s_umount held for
// writing. A null s_root tells the caller that it is new and must be filled. A null test always
// creates.
struct super_block *sget(struct file_system_type *type, sget_test_t test, sget_set_t set,
                         int flags, void *data)
{
    struct super_block *s = nullptr;
    int err;
retry:
    spin_lock(&sb_lock);
    if (test) {
        struct super_block *old;
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            // grab_super has dropped sb_lock, so the type's list may have changed and the search
            // starts over.
            if (!grab_super(old))
                goto retry;
            // An instance allocated in an earlier round lost to one that another caller added
            // meanwhile.
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
            }
            return old;
        }
    }
    if (!s) {
        // Allocation can sleep, so the spinlock is dropped; the search is then repeated, or two
        // callers could each add an instance for the same data.
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags);
        if (!s)
            return (struct super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }
    // Runs under sb_lock, so set must not sleep. Nothing is listed yet, and a failure only needs
    // the instance destroyed.
    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return (struct super_block *)ERR_PTR(err);
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    // Without memory for it the instance only misses the shrinker's calls.
    (void)register_shrinker(&s->s_shrink);
    return s;
}

void (*get_anon_bdev_taken_hook)(int id);

// Takes the lowest free minor for a file system without a device. Numbers at or above 1 <<
// MINORBITS are given back and reported as -EMFILE.
int get_anon_bdev(dev_t *p)
{
    int dev, error;
retry:
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
        return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error)
        unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    // The memory reserved by ida_pre_get was used up by another caller, so reserve again and
    // retry.
    if (error == -EAGAIN)
        goto retry;
    if (error)
        return -EAGAIN;
    // Called outside the lock with the number already taken but not yet range-checked.
    if (auto hook = READ_ONCE(get_anon_bdev_taken_hook))
        hook(dev);
    // While one caller still holds the number one past the last minor,
    // another takes the next: every number from there on is too large.
    if (dev >= (1 << MINORBITS)) {
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, dev);
        if (unnamed_dev_start > dev)
            unnamed_dev_start = dev;
        spin_unlock(&unnamed_dev_lock);
        return -EMFILE;
    }
    *p = MKDEV(0, dev);
    return 0;
}

void free_anon_bdev(dev_t dev)
{
    int slot = (int)MINOR(dev);
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, slot);
    // Keeps the hint at the lowest free number: with the hint at 9, freeing 4 makes the next
    // search start at 4.
    if (slot < unnamed_dev_start)
        unnamed_dev_start = slot;
    spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(struct super_block *s, void *data)
{
    int error = get_anon_bdev(&s->s_dev);
    if (!error)
        s->s_bdi = &noop_backing_dev_info;
    return error;
}

void kill_anon_super(struct super_block *sb)
{
    dev_t dev = sb->s_dev;
    // The device number is freed only after the shutdown, so no new instance can get it while this
    // one is still live.
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
    // Drops the extra references that keep the dentries of a memory-only tree alive, so that the
    // shutdown can free them.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

int ns_test_super(struct super_block *sb, void *data)
{
    return sb->s_fs_info == data;
}

// Stores the key that ns_test_super compares, so each distinct data pointer gets its own instance.
int ns_set_super(struct super_block *sb, void *data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

int compare_single(struct super_block *s, void *p)
{
    return 1;
}

// One instance per data pointer; a repeated mount shares the filled one. As in the other mount
// helpers, success returns the root with s_umount still held, and mount_fs releases it.
struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data,
                        fill_super_t fill_super)
{
    struct super_block *sb = sget(fs_type, ns_test_super, ns_set_super, flags, data);
    if (IS_ERR(sb))
        return (struct dentry *)sb;
    if (!sb->s_root) {
        int err = fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
        if (err) {
            // Drops the only active reference, so kill_sb runs on a partly filled instance and has
            // to cope with that.
            deactivate_locked_super(sb);
            return (struct dentry *)ERR_PTR(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           fill_super_t fill_super)
{
    struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(error);
    }
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
}

// All mounts of the type share one instance, since compare_single matches any. A later mount
// applies its options as a remount whose result is ignored.
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            fill_super_t fill_super)
{
    struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    if (!s->s_root) {
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return (struct dentry *)ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
    } else {
        (void)do_remount_sb(s, flags, data, 0);
    }
    return dget(s->s_root);
}

int test_bdev_super(struct super_block *s, void *data)
{
    return (void *)s->s_bdev == data;
}

int set_bdev_super(struct super_block *s, void *data)
{
    s->s_bdev = (struct block_device *)data;
    s->s_dev = s->s_bdev->bd_dev;
    // Writeback of the instance goes to the device's queue.
    s->s_bdi = &bdev_get_queue(s->s_bdev)->backing_dev_info;
    return 0;
}

// Mounts from a block device, one instance per device. The device is opened exclusively with
// fs_type as holder, which lets the same type open it again for a further mount.
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
                          void *data, fill_super_t fill_super)
{
    fmode_t mode = FMODE_READ | FMODE_EXCL;
    if (!(flags & MS_RDONLY))
        mode |= FMODE_WRITE;

    struct block_device *bdev = blkdev_get_by_path(dev_name, mode, fs_type);
    if (IS_ERR(bdev))
        return (struct dentry *)bdev;

    // A freeze of the device holds off new instances until the thaw.
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        blkdev_put(bdev, mode);
        return (struct dentry *)ERR_PTR(-EBUSY);
    }
    // Runs under bd_fsfreeze_mutex, so that a device freeze cannot begin between the count check
    // and the instance being listed.
    struct super_block *s = sget(fs_type, test_bdev_super, set_bdev_super, flags | MS_NOSEC, bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        blkdev_put(bdev, mode);
        return (struct dentry *)s;
    }

    if (s->s_root) {
        // The XOR leaves the bit set only where the two differ: a read-only request against a
        // writable instance, or the reverse, fails with -EBUSY.
        if ((flags ^ s->s_flags) & MS_RDONLY) {
            deactivate_locked_super(s);
            blkdev_put(bdev, mode);
            return (struct dentry *)ERR_PTR(-EBUSY);
        }
        // The instance keeps its own opening. s_umount is dropped around
        // the close: the last close may sync, which takes it for reading.
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        char b[BDEVNAME_SIZE];
        // Saved before fill_super, because kill_block_super closes the device with this mode, even
        // after a failed fill. That is why the error path below has no blkdev_put.
        s->s_mode = mode;
        strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
        sb_set_blocksize(s, (int)bdev->bd_block_size);
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return (struct dentry *)ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
        bdev->bd_super = s;
    }
    return dget(s->s_root);
}

void kill_block_super(struct super_block *sb)
{
    struct block_device *bdev = sb->s_bdev;
    fmode_t mode = sb->s_mode;
    bdev->bd_super = nullptr;
    generic_shutdown_super(sb);
    // The shutdown may have dirtied the device's cached blocks, so they are written out after it
    // and before the close.
    sync_blockdev(bdev);
    WARN_ON_ONCE(!(mode & FMODE_EXCL));
    blkdev_put(bdev, mode | FMODE_EXCL);
}

// Calls the type's mount method and completes the instance. The method must return a root with an
// active reference and s_umount held for writing; only the root's references remain for the
// caller, with the lock released.
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
    char *secdata = nullptr;
    int error = -ENOMEM;
    struct dentry *root;
    struct super_block *sb;

    // Textual options are copied to a scratch page for the security module; binary data is not
    // parsed. The page is freed on both success and failure.
    if (data && !(type->fs_flags & FS_BINARY_MOUNTDATA)) {
        secdata = (char *)get_zeroed_page(GFP_KERNEL);
        if (!secdata)
            goto out;
        error = security_sb_copy_data((char *)data, secdata);
        if (error)
            goto out_free_secdata;
    }

    root = type->mount(type, flags, name, data);
    if (IS_ERR(root)) {
        error = (int)PTR_ERR(root);
        goto out_free_secdata;
    }
    sb = root->d_sb;
    BUG_ON(!sb);
    WARN_ON(!sb->s_bdi);
    WARN_ON(sb->s_bdi == &default_backing_dev_info);
    // Set while s_umount is still held for writing, so those waiting in grab_super or
    // find_live_super see the mark once they get the lock.
    sb->s_flags |= MS_BORN;

    error = security_sb_kern_mount(sb, flags, secdata);
    if (error)
        goto out_sb;

    WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n",
         type->name, sb->s_maxbytes);

    up_write(&sb->s_umount);
    if (secdata)
        free_page((unsigned long)secdata);
    return root;
out_sb:
    // The root goes before the active reference, as the shutdown has to find its dentries unused.
    dput(root);
    deactivate_locked_super(sb);
out_free_secdata:
    if (secdata)
        free_page((unsigned long)secdata);
out:
    return (struct dentry *)ERR_PTR(error);
}

// The live instance that `match` selects, with s_umount held for reading
// and a passive reference, or NULL. An instance found dying restarts the
// scan.
extern "C++" {
template <typename F>
static struct super_block *find_live_super(F match)
{
rescan:
    spin_lock(&sb_lock);
    struct super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (!match(sb))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        // The instance may have been shut down during the wait for s_umount, so it is tested again
        // under the lock.
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return sb;
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        __put_super(sb);
        spin_unlock(&sb_lock);
        goto rescan;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}
} // extern "C++"

struct super_block *get_super(struct block_device *bdev)
{
    if (!bdev)
        return nullptr;
    return find_live_super([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}
EXPORT_SYMBOL(get_super);

struct super_block *get_super_thawed(struct block_device *bdev)
{
    for (;;) {
        struct super_block *s = get_super(bdev);
        if (!s || s->s_writers.frozen == SB_UNFROZEN)
            return s;
        // thaw_super needs s_umount for writing, so it is released before the wait; the passive
        // reference keeps the wait queue's memory. The loop looks the device up afresh, as the
        // instance may be gone or frozen again.
        up_read(&s->s_umount);
        wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
        put_super(s);
    }
}
EXPORT_SYMBOL(get_super_thawed);

// Unlike get_super, returns an active reference with s_umount released. The caller returns it with
// deactivate_super.
struct super_block *get_active_super(struct block_device *bdev)
{
    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_lock);
    struct super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (sb->s_bdev == bdev) {
            if (!grab_super(sb))
                goto restart;
            up_write(&sb->s_umount);
            return sb;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

struct super_block *user_get_super(dev_t dev)
{
    return find_live_super([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
    for_each_live_super(nullptr, [&](struct super_block *sb) {
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);
    });
}

void iterate_supers_type(struct file_system_type *type,
                         void (*f)(struct super_block *, void *), void *arg)
{
    for_each_live_super(type, [&](struct super_block *sb) {
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);
    });
}

// Changes flags and options of a live instance; the caller holds s_umount for writing. With force
// set, open writers do not stop it and an error from remount_fs is only warned about.
int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
{
    int retval;
    bool remount_ro = false;

    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev))
        return -EACCES;
    if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY))
        acct_auto_close(sb);
    shrink_dcache_sb(sb);

    remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    if (remount_ro) {
        if (force) {
            // Announces the change to writers before flags are altered, and the barrier keeps that
            // order visible. The unforced path lets sb_prepare_remount_readonly refuse instead.
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    }
    (void)sync_filesystem(sb);

    if (sb->s_op->remount_fs) {
        // flags is passed by address, so the file system may alter what is stored below.
        retval = sb->s_op->remount_fs(sb, &flags, (char *)data);
        if (retval) {
            if (!force) {
                sb->s_readonly_remount = 0;
                return retval;
            }
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }
    // Only bits inside MS_RMT_MASK come from the request; the others keep their value. The barrier
    // makes the new flags visible before s_readonly_remount is cleared, so a writer does not see
    // neither sign.
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | ((unsigned long)flags & MS_RMT_MASK);
    smp_wmb();
    sb->s_readonly_remount = 0;
    // Nothing writes through the instance now: its clean cached blocks go.
    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

} // extern "C"

extern "C" {

static void do_emergency_remount(struct work_struct *work)
{
    for_each_live_super(nullptr, [](struct super_block *sb) {
        down_write(&sb->s_umount);
        // Only live, writable instances on a block device are changed. A frozen one makes
        // do_remount_sb return -EBUSY, which is ignored so that the walk continues.
        if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) &&
            !(sb->s_flags & MS_RDONLY))
            (void)do_remount_sb(sb, MS_RDONLY, nullptr, 1);
        up_write(&sb->s_umount);
    });
    kfree(work);
    printk("Emergency Remount complete\n");
}

// Waits until no writer holds the level.
static void sb_wait_write(struct super_block *sb, int level)
{
    for (;;) {
        DEFINE_WAIT(wait);
        // Queued before the counter is summed, so a writer leaving between the sum and schedule
        // still wakes this task.
        prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
        // Sums over all CPUs instead of taking the approximate total, since the test is for
        // exactly zero. Levels start at 1, so level 1 uses counter[0].
        s64 writers = percpu_counter_sum(&sb->s_writers.counter[level - 1]);
        if (writers)
            schedule();
        finish_wait(&sb->s_writers.wait, &wait);
        if (!writers)
            break;
    }
}

} // extern "C"

extern "C" {

void emergency_remount(void)
{
    // Allocated without sleeping, so it can be called from atomic context; the work item frees
    // itself. If memory is short, no remount happens.
    struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        queue_work(system_unbound_wq, work);
    }
}

// Enters a write section at a freeze level. Returns 1 when entered, to be paired with
// __sb_end_write, or 0 when frozen and wait is false.
int __sb_start_write(struct super_block *sb, int level, bool wait)
{
    for (;;) {
        if (unlikely(READ_ONCE(sb->s_writers.frozen) >= level)) {
            if (!wait)
                return 0;
            wait_event(sb->s_writers.wait_unfrozen, READ_ONCE(sb->s_writers.frozen) < level);
        }
        // Count first, look again second: a freezer sets frozen before it sums, so either this
        // task sees the freeze or the freezer sees this count.
        percpu_counter_inc(&sb->s_writers.counter[level - 1]);
        smp_mb();
        if (likely(READ_ONCE(sb->s_writers.frozen) < level))
            return 1;
        // A freeze raced in: back off and wait for the thaw.
        __sb_end_write(sb, level);
    }
}

void __sb_end_write(struct super_block *sb, int level)
{
    percpu_counter_dec(&sb->s_writers.counter[level - 1]);
    // The decrement must be visible before the queue is checked, or a freezer that had just queued
    // itself could sleep on a stale count without a wake-up.
    smp_mb();
    if (waitqueue_active(&sb->s_writers.wait))
        wake_up(&sb->s_writers.wait);
}

// Shuts writers out level by level: ordinary writes, page faults, then the file system's own. The
// active reference taken first is kept until thaw_super, so an unmount cannot destroy a frozen
// instance.
int freeze_super(struct super_block *sb)
{
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    // Also catches a second freeze that arrives while the first waits for writers with s_umount
    // released.
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & MS_BORN)) {
        // Nothing to freeze; the reference taken above is not kept.
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_flags & MS_RDONLY) {
        // A read-only instance has no writers to drain, so it goes directly to the final state,
        // and its reference is kept as well.
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        smp_wmb();
        up_write(&sb->s_umount);
        return 0;
    }

    sb->s_writers.frozen = SB_FREEZE_WRITE;
    smp_wmb();
    // Writers take freeze protection before s_umount.
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);

    down_write(&sb->s_umount);
    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
    // Writers and faulting writers are out: what is dirty now gets written.
    (void)sync_filesystem(sb);

    sb->s_writers.frozen = SB_FREEZE_FS;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_FS);

    if (sb->s_op->freeze_fs) {
        int ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            // Undoes the whole freeze: waiting writers are let in again and the reference is
            // dropped together with s_umount.
            sb->s_writers.frozen = SB_UNFROZEN;
            smp_wmb();
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(struct super_block *sb)
{
    down_write(&sb->s_umount);
    // A freeze still waiting for writers to drain has dropped s_umount but
    // owns its active reference until it completes: only a complete freeze
    // may be thawed.
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    // The same read-only shortcut as in freeze_super. do_remount_sb refuses frozen instances, so
    // it cannot change that flag in between.
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
        int error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            // The state stays SB_FREEZE_COMPLETE and the freeze keeps its reference, so the thaw
            // can be tried again.
            up_write(&sb->s_umount);
            return error;
        }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    smp_wmb();
    wake_up(&sb->s_writers.wait_unfrozen);
    // Drops the reference freeze_super kept and releases s_umount. If it was the last one, the
    // instance is shut down here, so sb must not be used afterwards.
    deactivate_locked_super(sb);
    return 0;
}

} // extern "C"
