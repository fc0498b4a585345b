// Forcing dirty data to storage: sync, syncfs, fsync, fdatasync,
// sync_file_range and the emergency sync. They order the writeback of
// fs/fs-writeback.cpp and the page cache; ordering among concurrent
// callers comes from there.
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/file.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/pagemap.h>
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/rwsem.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

// Pushes dirty data to storage at four scopes: the whole system, one file system, one file, or a
// byte range of one file. The first two work through super blocks in a fixed order: inodes, the
// file system's sync_fs, then the block device's page cache, because an earlier step can dirty
// what a later one writes. Calls on a single file end in its fsync operation, while the byte range
// call works on the page cache alone and does not call fsync.
static int sync_sb_blockdev(struct super_block *sb, int wait)
{
    return __sync_blockdev(sb->s_bdev, wait);
}

static void fdatawrite_one_bdev(struct block_device *bdev, void *arg)
{
    (void)arg;
    (void)filemap_fdatawrite(bdev->bd_inode->i_mapping);
}

static void fdatawait_one_bdev(struct block_device *bdev, void *arg)
{
    (void)arg;
    (void)filemap_fdatawait(bdev->bd_inode->i_mapping);
}

// The page caches of every block device: written, then (wait) waited for.
static void for_each_bdev_write(int wait)
{
    iterate_bdevs(wait ? fdatawait_one_bdev : fdatawrite_one_bdev, nullptr);
}

// Makes one pass over a file system. sync_filesystem calls it with wait 0 to start the I/O, then
// with wait 1 to wait for it; the result is that of the block device step.
int __sync_filesystem(struct super_block *sb, int wait)
{
    if (wait)
        sync_inodes_sb(sb);
    else
        writeback_inodes_sb(sb, WB_REASON_SYNC);
    // sync_fs can leave metadata dirty in the block device's page cache, so that cache is flushed
    // after it.
    if (sb->s_op->sync_fs)
        (void)sb->s_op->sync_fs(sb, wait);
    return sync_sb_blockdev(sb, wait);
}

int sync_filesystem(struct super_block *sb)
{
    // The caller keeps the super block from unmount and remount.
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb->s_flags & MS_RDONLY)
        return 0;
    // Starting the I/O before waiting gives the device many requests to work on at once. An error
    // here skips the waiting pass.
    int ret = __sync_filesystem(sb, 0);
    if (ret < 0)
        return ret;
    return __sync_filesystem(sb, 1);
}
EXPORT_SYMBOL(sync_filesystem);

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
    (void)arg;
    if (!(sb->s_flags & MS_RDONLY))
        sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
        (void)sb->s_op->sync_fs(sb, *(int *)arg);
}

long sys_sync(void)
{
    int nowait = 0, wait = 1;
    // Waking the flushers first lets devices write in parallel while the loops below take the
    // super blocks one by one.
    wakeup_flusher_threads(0, WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    // Block devices come last, since sync_fs may have dirtied their page caches. Writeback is
    // started on all of them before the first is waited for.
    for_each_bdev_write(0);
    for_each_bdev_write(1);
    if (unlikely(laptop_mode))
        laptop_sync_completion();
    return 0;
}

// Runs on a workqueue and owns work, which it frees at the end. sync_fs gets a wait flag of 0, and
// block device writeback is started but not waited for.
static void do_sync_work(struct work_struct *work)
{
    int nowait = 0;
    // Twice: the first pass may leave inodes that a file system's own
    // writeback dirtied again.
    for (int pass = 0; pass < 2; pass++) {
        iterate_supers(sync_inodes_one_sb, &nowait);
        iterate_supers(sync_fs_one_sb, &nowait);
        for_each_bdev_write(0);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

void emergency_sync(void)
{
    // GFP_ATOMIC because the caller may be unable to sleep; the sync itself sleeps, so a worker
    // does it. If the allocation fails, nothing is synced.
    auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_sync_work);
        schedule_work(work);
    }
}

long sys_syncfs(int fd)
{
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    struct super_block *sb = f.file->f_path.dentry->d_sb;
    // Satisfies the s_umount rule of sync_filesystem. The file reference is dropped only after the
    // unlock, as it keeps sb in existence.
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    fdput(f);
    return ret;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op || !file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}
EXPORT_SYMBOL(vfs_fsync_range);

int vfs_fsync(struct file *file, int datasync)
{
    return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync);
}
EXPORT_SYMBOL(vfs_fsync);

static int do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    int ret = vfs_fsync(f.file, datasync);
    fdput(f);
    return ret;
}

long sys_fsync(unsigned int fd)
{
    return do_fsync(fd, 0);
}

long sys_fdatasync(unsigned int fd)
{
    return do_fsync(fd, 1);
}

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    constexpr unsigned int valid = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER;
    if (flags & ~valid)
        return -EINVAL;
    // Unsigned: offset + nbytes must not overflow before the tests.
    loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
    // Rejects negative lengths too: offset 100 with nbytes -10 gives endbyte 90, which is below
    // offset.
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if (offset >= pagecache_reach)
        return 0;
    // A range that runs past what the page cache can index is treated as one to the end of the
    // file.
    if (endbyte >= pagecache_reach)
        nbytes = 0;
    // Zero bytes means up to the end of the file. Otherwise offset 4096 with nbytes 8192 gives
    // 12288, then 12287 as the last byte.
    if (nbytes == 0)
        endbyte = 0x7fffffffffffffffLL;
    else
        endbyte--;  // inclusive

    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    int ret;
    umode_t i_mode = file_inode(f.file)->i_mode;
    struct address_space *mapping = f.file->f_mapping;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode)) {
        ret = -ESPIPE;
        goto out_put;
    }
    if (!mapping) {
        ret = -EINVAL;
        goto out_put;
    }
    ret = 0;
    // Waiting first lets writeback already in flight finish, so that the write step can send pages
    // dirtied again since then.
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
        if (ret < 0)
            goto out_put;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        // Data-integrity tagging, but no wait here.
        ret = filemap_fdatawrite_range(mapping, offset, endbyte);
        if (ret < 0)
            goto out_put;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
out_put:
    fdput(f);
    return ret;
}

// The same with the flags second (no slot in this table).
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes)
{
    return sys_sync_file_range(fd, offset, nbytes, flags);
}

} // extern "C"
