// Syncing one open file's data through its fsync operation.
// FIXME(#33): the sync system calls, sync_filesystem and the rest of
// this file's work come with the sync and drop-caches support.
#include <tovra/fs.h>
#include <tovra/writeback.h>
#include <tovra/export.h>

extern "C" int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op || !file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}
EXPORT_SYMBOL(vfs_fsync_range);

extern "C" int vfs_fsync(struct file *file, int datasync)
{
    return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync);
}
EXPORT_SYMBOL(vfs_fsync);
