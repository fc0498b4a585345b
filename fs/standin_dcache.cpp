// STANDIN(16): weak stand-ins for functions and objects of the other file
// helpers that the caches call, until their owners' code is on `vfs`. Each
// does the least that keeps the caller sound.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/errno.h>
#include "mount.h"

extern "C" {

// STANDIN(16): pipe (pipefifo_fops).
extern __attribute__((weak)) const struct file_operations pipefifo_fops = {};

// STANDIN(16): super (mnt_init, mount_lock, write access, freeze levels, bad inodes).
__attribute__((weak)) void mnt_init(void) {}
__attribute__((weak)) seqlock_t mount_lock = __SEQLOCK_UNLOCKED(mount_lock);
__attribute__((weak)) int __mnt_want_write(struct vfsmount *mnt) { return -EROFS; }
__attribute__((weak)) void __mnt_drop_write(struct vfsmount *mnt) {}
__attribute__((weak)) int __mnt_want_write_file(struct file *file) { return -EROFS; }
__attribute__((weak)) void __mnt_drop_write_file(struct file *file) {}
__attribute__((weak)) int __sb_start_write(struct super_block *sb, int level, bool wait) { return 1; }
__attribute__((weak)) void __sb_end_write(struct super_block *sb, int level) {}
__attribute__((weak)) int is_bad_inode(struct inode *inode) { return 0; }

// STANDIN(16): pagecache (truncation, invalidation, writing, backing device).
__attribute__((weak)) struct backing_dev_info default_backing_dev_info = {};
__attribute__((weak)) void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {}
__attribute__((weak)) unsigned long invalidate_mapping_pages(struct address_space *mapping,
                                                             pgoff_t start, pgoff_t end)
{
    return 0;
}
__attribute__((weak)) int filemap_fdatawrite(struct address_space *mapping) { return 0; }
__attribute__((weak)) int filemap_fdatawait(struct address_space *mapping) { return 0; }

} // extern "C"
