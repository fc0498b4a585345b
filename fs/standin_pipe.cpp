// STANDIN(16): weak stand-ins for functions of the other file helpers that
// the pipe, poll, directory and control-call code uses, until their owners'
// code is on `vfs`. Each refuses: no descriptors, no files, no mounts, so
// the pipe file system stays unmounted and pipe2 fails with an error.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/errno.h>

extern "C" {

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
