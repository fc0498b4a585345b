// STANDIN(16): weak stand-ins for functions of the other file helpers that
// the pipe, poll, directory and control-call code uses, until their owners'
// code is on `vfs`. Each refuses: no descriptors, no files, no mounts, so
// the pipe file system stays unmounted and pipe2 fails with an error.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(16): file (descriptors, file objects, SIGIO, data path).
__attribute__((weak)) void kill_fasync(struct fasync_struct **fp, int sig, int band) {}
__attribute__((weak)) int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    return -ENOSYS;
}
__attribute__((weak)) int get_unused_fd_flags(unsigned int flags) { return -EMFILE; }
__attribute__((weak)) void put_unused_fd(unsigned int fd) {}
__attribute__((weak)) void fd_install(unsigned int fd, struct file *file) {}
__attribute__((weak)) void set_close_on_exec(unsigned int fd, int flag) {}
__attribute__((weak)) struct file *alloc_file(struct path *path, fmode_t mode,
                                              const struct file_operations *fop)
{
    return (struct file *)ERR_PTR(-ENFILE);
}
__attribute__((weak)) loff_t no_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }
__attribute__((weak)) ssize_t do_sync_read(struct file *filp, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    return -EINVAL;
}
__attribute__((weak)) ssize_t do_sync_write(struct file *filp, user_ptr<const char> buf, size_t len,
                                            loff_t *ppos)
{
    return -EINVAL;
}
__attribute__((weak)) int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    return -EOPNOTSUPP;
}

// STANDIN(16): super (file-system types, internal mounts, freezing).
__attribute__((weak)) int register_filesystem(struct file_system_type *fs) { return -ENODEV; }
__attribute__((weak)) int unregister_filesystem(struct file_system_type *fs) { return 0; }
__attribute__((weak)) struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    return (struct vfsmount *)ERR_PTR(-ENODEV);
}
__attribute__((weak)) struct dentry *mount_pseudo(struct file_system_type *type, const char *name,
                                                  const struct super_operations *ops,
                                                  const struct dentry_operations *dops,
                                                  unsigned long magic)
{
    return (struct dentry *)ERR_PTR(-ENODEV);
}
__attribute__((weak)) void kill_anon_super(struct super_block *sb) {}
__attribute__((weak)) int simple_statfs(struct dentry *dentry, struct kstatfs *buf) { return -ENOSYS; }
__attribute__((weak)) int freeze_super(struct super_block *sb) { return -EOPNOTSUPP; }
__attribute__((weak)) int thaw_super(struct super_block *sb) { return -EINVAL; }

// STANDIN(16): pagecache (writing back, page locks).
__attribute__((weak)) int filemap_write_and_wait(struct address_space *mapping) { return 0; }
__attribute__((weak)) void __lock_page(struct page *page) {}

}
