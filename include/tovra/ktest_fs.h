#pragma once
// Helpers of the in-kernel tests that work in the file tree: calls that take
// user pointers made from kernel memory, directories made by path, and a
// file system mounted for one case's time.
#include <tovra/binfmts.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_iops.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/writeback.h>
#include <uapi/tovra/fcntl.h>

namespace ktest_fs {

// No periodic writeback pass and nothing old enough to expire, so that dirty
// state stays where a case put it; the settings come back with the object.
struct periodic_writeback_off {
    unsigned int saved_interval = dirty_writeback_interval;
    unsigned int saved_expire = dirty_expire_interval;
    periodic_writeback_off()
    {
        dirty_writeback_interval = 0;
        dirty_expire_interval = 100000;
    }
    ~periodic_writeback_off()
    {
        dirty_writeback_interval = saved_interval;
        dirty_expire_interval = saved_expire;
    }
    periodic_writeback_off(const periodic_writeback_off &) = delete;
    periodic_writeback_off &operator=(const periodic_writeback_off &) = delete;
};

// The address limit lifted for the object's life: system calls then take
// kernel buffers for user ones.
using kernel_ds = kernel_ds_guard;

// Reads (O_RDONLY) into buf or writes buf, n bytes from the start of the
// file path: the count, or a negative errno of the open or the transfer.
inline ssize_t path_io(const char *path, int flags, char *buf, size_t n)
{
    struct file *f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        kernel_ds ds;
        r = flags == O_RDONLY ? vfs_read(f, as_user_ptr(buf), n, &pos)
                              : vfs_write(f, as_user_ptr(buf), n, &pos);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

// Writes text (up to 127 characters, without its NUL) to the file path:
// the count, or a negative errno.
inline ssize_t write_text(const char *path, const char *text)
{
    char buf[128];
    strlcpy(buf, text, sizeof(buf));
    return path_io(path, O_WRONLY, buf, strlen(buf));
}

// Makes the directory name: 0 or a negative errno (-EEXIST if it is there).
// A text file read whole, up to len - 1 bytes, and NUL-terminated: the
// count, or a negative errno.
inline ssize_t read_text(const char *path, char *buf, size_t len)
{
    ssize_t r = path_io(path, O_RDONLY, buf, len - 1);
    if (r >= 0 && (size_t)r < len)
        buf[r] = '\0';
    return r;
}

inline int make_dir(const char *name)
{
    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, LOOKUP_DIRECTORY);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err = vfs_mkdir(parent.dentry->d_inode, d, 0755);
    done_path_create(&parent, d);
    return err;
}

// The same, content with a directory an earlier case made.
inline int ensure_dir(const char *name)
{
    int err = make_dir(name);
    return err == -EEXIST ? 0 : err;
}

// do_mount with mount data as the system call hands it over: a whole
// zeroed page (the mount ends the data at the page's last byte).
inline long mount_with_data(const char *dev, const char *dir, const char *type, unsigned long flags,
                            const char *data)
{
    if (!data)
        return do_mount(dev, dir, type, flags, nullptr);
    char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    strlcpy(page, data, PAGE_SIZE);
    long err = do_mount(dev, dir, type, flags, page);
    kfree(page);
    return err;
}

// A file system of type (from dev, the type's name by default) mounted on
// dir, which is made if missing; unmounted by unmount or at the object's
// end. err: why the mount failed.
class mounted_fs {
public:
    mounted_fs() = default;
    mounted_fs(const char *dir, const char *type, const char *dev = nullptr) { mount(dir, type, dev); }
    ~mounted_fs() { unmount(); }
    mounted_fs(const mounted_fs &) = delete;
    mounted_fs &operator=(const mounted_fs &) = delete;

    int mount(const char *dir, const char *type, const char *dev = nullptr)
    {
        dir_ = dir;
        if ((err = ensure_dir(dir)) || (err = (int)do_mount(dev ? dev : type, dir, type, 0, nullptr)))
            return err;
        mounted_ = true;
        return 0;
    }
    // Files the case closed are put first: their last reference would hold
    // the mount busy.
    void unmount()
    {
        if (!mounted_)
            return;
        mounted_ = false;
        flush_delayed_fput();
        kernel_ds ds;
        sys_umount(as_user_ptr(const_cast<char *>(dir_)), 0);
    }
    bool ok() const { return mounted_; }
    int err = 0;
private:
    const char *dir_ = nullptr;
    bool mounted_ = false;
};

// The file name under mnt's root read from its start into buf (at most
// size - 1 bytes, then a NUL): the length, or a negative errno.
inline int read_under(struct vfsmount *mnt, const char *name, char *buf, int size)
{
    struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int n = kernel_read(f, 0, buf, (unsigned long)size - 1);
    __fput_sync(f);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

} // namespace ktest_fs
