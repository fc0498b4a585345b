// STANDIN(16): weak stand-ins for the name, inode, mount, page-cache and
// pipe functions the open-file code calls, until their owners land. Every
// lookup fails with -ENOENT, so no file is opened by name meanwhile.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/kernel.h>

extern "C" {

// STANDIN(16): namei's.
__attribute__((weak)) void path_get(const struct path *) {}
__attribute__((weak)) void path_put(const struct path *) {}
__attribute__((weak)) struct filename *getname(user_ptr<const char>)
{
    return (struct filename *)ERR_PTR(-ENOENT);
}
__attribute__((weak)) struct filename *getname_kernel(const char *)
{
    return (struct filename *)ERR_PTR(-ENOENT);
}
__attribute__((weak)) void putname(struct filename *) {}
__attribute__((weak)) struct file *do_filp_open(int, struct filename *, const struct open_flags *)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
__attribute__((weak)) struct file *do_file_open_root(struct dentry *, struct vfsmount *,
                                                     const char *, const struct open_flags *)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
__attribute__((weak)) int user_path_at(int, user_ptr<const char>, unsigned int, struct path *)
{
    return -ENOENT;
}
__attribute__((weak)) int inode_permission(struct inode *, int) { return -EACCES; }
__attribute__((weak)) int get_write_access(struct inode *) { return 0; }
__attribute__((weak)) int notify_change(struct dentry *, struct iattr *, struct inode **)
{
    return -EOPNOTSUPP;
}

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
