// STANDIN(16): weak stand-ins for the mount, page-cache and pipe functions
// the open-file code calls, until their owners land.
#include <tovra/fs.h>
#include <tovra/kernel.h>

extern "C" {

// STANDIN(16): super's.
__attribute__((weak)) void mntput(struct vfsmount *) {}
__attribute__((weak)) int __mnt_want_write(struct vfsmount *) { return 0; }
__attribute__((weak)) void __mnt_drop_write(struct vfsmount *) {}
__attribute__((weak)) int mnt_want_write(struct vfsmount *) { return 0; }
__attribute__((weak)) void mnt_drop_write(struct vfsmount *) {}
__attribute__((weak)) int mnt_clone_write(struct vfsmount *) { return 0; }
__attribute__((weak)) int mnt_want_write_file(struct file *) { return 0; }
__attribute__((weak)) void mnt_drop_write_file(struct file *) {}
__attribute__((weak)) bool __mnt_is_readonly(struct vfsmount *) { return false; }
__attribute__((weak)) int __sb_start_write(struct super_block *, int, bool) { return 1; }
__attribute__((weak)) void __sb_end_write(struct super_block *, int) {}
__attribute__((weak)) void set_fs_pwd(struct fs_struct *, const struct path *) {}
__attribute__((weak)) void set_fs_root(struct fs_struct *, const struct path *) {}

// STANDIN(16): pagecache's.
__attribute__((weak)) void file_ra_state_init(struct file_ra_state *, struct address_space *) {}

// STANDIN(16): pipe's.
__attribute__((weak)) long pipe_fcntl(struct file *, unsigned int, unsigned long)
{
    return -EBADF;
}

} // extern "C"
