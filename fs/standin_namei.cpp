// STANDIN(16): weak stand-ins for functions and objects of the other file
// helpers that the path walk, open and the name-space calls use, until their
// owners' code is on `vfs`. Each does the least that keeps the caller sound:
// lookups find nothing, references are not counted, writes are refused.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/errno.h>
#include <tovra/timekeeping.h>
#include "mount.h"

extern "C" {

// STANDIN(16): super (mounts, write access, the task's root and umask, ustat).
__attribute__((weak)) seqlock_t mount_lock = __SEQLOCK_UNLOCKED(mount_lock);
__attribute__((weak)) struct vfsmount *mntget(struct vfsmount *mnt) { return mnt; }
__attribute__((weak)) void mntput(struct vfsmount *mnt) {}
__attribute__((weak)) struct vfsmount *lookup_mnt(struct path *path) { return nullptr; }
__attribute__((weak)) struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    return nullptr;
}
__attribute__((weak)) bool legitimize_mnt(struct vfsmount *mnt, unsigned seq) { return false; }
__attribute__((weak)) int finish_automount(struct vfsmount *mnt, struct path *path)
{
    return -EBUSY;
}
__attribute__((weak)) int mnt_want_write(struct vfsmount *mnt) { return -EROFS; }
__attribute__((weak)) void mnt_drop_write(struct vfsmount *mnt) {}
__attribute__((weak)) void get_fs_root(struct fs_struct *fs, struct path *root) { *root = fs->root; }
__attribute__((weak)) void get_fs_pwd(struct fs_struct *fs, struct path *pwd) { *pwd = fs->pwd; }
__attribute__((weak)) int current_umask(void) { return 022; }
__attribute__((weak)) struct super_block *user_get_super(dev_t dev) { return nullptr; }
__attribute__((weak)) void drop_super(struct super_block *sb) {}
__attribute__((weak)) int simple_setattr(struct dentry *dentry, struct iattr *attr)
{
    return -EPERM;
}
__attribute__((weak)) long do_mount(const char *dev_name, const char *dir_name,
                                    const char *type_page, unsigned long flags, void *data_page)
{
    return -ENOSYS;
}

// STANDIN(16): pagecache (symlink bodies in the page cache).
__attribute__((weak)) struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
                                                   filler_t *filler, void *data)
{
    return (struct page *)ERR_PTR(-EIO);
}
__attribute__((weak)) int pagecache_write_begin(struct file *file, struct address_space *mapping,
                                                loff_t pos, unsigned len, unsigned flags,
                                                struct page **pagep, void **fsdata)
{
    return -ENOSYS;
}
__attribute__((weak)) int pagecache_write_end(struct file *file, struct address_space *mapping,
                                              loff_t pos, unsigned len, unsigned copied,
                                              struct page *page, void *fsdata)
{
    return -ENOSYS;
}

} // extern "C"
