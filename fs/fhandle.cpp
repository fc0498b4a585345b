// name_to_handle_at and open_by_handle_at: a path turned into the file
// system's handle and the mount's ID, and a handle from user space (outside
// input: any bytes) opened again by a caller allowed to bypass directory
// search permission.
#include <tovra/exportfs.h>
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/namei.h>
#include <tovra/file.h>
#include <tovra/fs_struct.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/fhandle.h>
#include "mount.h"

extern "C" {

static long do_sys_name_to_handle(struct path *path, user_ptr<struct file_handle> ufh,
                                  user_ptr<int> mnt_id)
{
    // Only file systems that can decode handles hand them out.
    const struct export_operations *nop = path->dentry->d_sb->s_export_op;
    // Without fh_to_dentry a handle could never be opened again, so none is issued.
    if (!nop || !nop->fh_to_dentry)
        return -EOPNOTSUPP;

    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    // Bounds the allocation below, whose size comes from user space. A size of 0 is allowed and
    // serves to ask how much room is needed.
    if (f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    auto *handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) +
                                                 f_handle.handle_bytes, GFP_KERNEL);
    if (!handle)
        return -ENOMEM;

    // The encoder counts in 4-byte words and the division rounds down: 11 bytes offer 2 words.
    int handle_dwords = (int)(f_handle.handle_bytes >> 2);
    // Not connectable: no parent in the handle.
    int retval = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle,
                                    &handle_dwords, 0);
    handle->handle_type = retval;
    int handle_bytes = handle_dwords * (int)sizeof(u32);
    // The encoder has replaced handle_dwords with the size it used or needs. With room 0 the
    // default encoder returns FILEID_INVALID and 2 words, so the header says 8 bytes and the call
    // ends in -EOVERFLOW.
    handle->handle_bytes = (u32)handle_bytes;
    if (handle->handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID ||
        retval == -ENOSPC) {
        // The caller learns the size it needs from the header alone.
        handle_bytes = 0;
        retval = -EOVERFLOW;
    } else {
        retval = 0;
    }
    // The mount ID and the header are written even on -EOVERFLOW, which is how the needed size
    // gets out; a failed write replaces that error with -EFAULT. The copy stops at handle_bytes,
    // so unused bytes of the uninitialised buffer stay in the kernel.
    if (put_user(real_mount(path->mnt)->mnt_id, mnt_id) ||
        copy_to_user(ufh, handle, sizeof(struct file_handle) + (unsigned long)handle_bytes))
        retval = -EFAULT;
    kfree(handle);
    return retval;
}

long sys_name_to_handle_at(int dfd, user_ptr<const char> name,
                           user_ptr<struct file_handle> handle, user_ptr<int> mnt_id, int flag)
{
    if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    // A final symbolic link is not followed unless asked for, so by default the handle names the
    // link itself.
    unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    struct path path;
    int err = user_path_at(dfd, name, lookup_flags, &path);
    if (err)
        return err;
    long ret = do_sys_name_to_handle(&path, handle, mnt_id);
    path_put(&path);
    return ret;
}
extern "C" long SyS_name_to_handle_at(int dfd, user_ptr<const char> name,
                                      user_ptr<struct file_handle> handle, user_ptr<int> mnt_id,
                                      int flag) __attribute__((alias("sys_name_to_handle_at")));

// Returns a mount with a reference the caller must drop, or an ERR_PTR for a bad descriptor.
static struct vfsmount *get_vfsmount_from_fd(int fd)
{
    struct vfsmount *mnt;
    if (fd == AT_FDCWD) {
        struct fs_struct *fs = current->fs;
        // Holds the working directory still until the reference is taken; a chdir by a task
        // sharing fs could otherwise drop the mount in between.
        spin_lock(&fs->lock);
        mnt = mntget(fs->pwd.mnt);
        spin_unlock(&fs->lock);
    } else {
        struct fd f = fdget((unsigned int)fd);
        if (!f.file)
            return (struct vfsmount *)ERR_PTR(-EBADF);
        // Taken before fdput, after which the file may no longer keep the mount alive.
        mnt = mntget(f.file->f_path.mnt);
        fdput(f);
    }
    return mnt;
}

// Accepts any dentry the decoder offers, with no test that the caller could reach it by path; the
// capability check in handle_to_path stands in for that.
static int vfs_dentry_acceptable(void *context, struct dentry *dentry)
{
    return 1;
}

// On success path owns a mount and a dentry reference, both released by the caller's path_put. On
// failure nothing is left held and path must not be used.
static int do_handle_to_path(int mountdirfd, struct file_handle *handle, struct path *path)
{
    path->mnt = get_vfsmount_from_fd(mountdirfd);
    if (IS_ERR(path->mnt))
        return (int)PTR_ERR(path->mnt);
    int handle_dwords = (int)(handle->handle_bytes >> 2);
    path->dentry = exportfs_decode_fh(path->mnt, (struct fid *)handle->f_handle, handle_dwords,
                                      handle->handle_type, vfs_dentry_acceptable, nullptr);
    if (IS_ERR(path->dentry)) {
        int retval = (int)PTR_ERR(path->dentry);
        mntput(path->mnt);
        return retval;
    }
    return 0;
}

static int handle_to_path(int mountdirfd, user_ptr<struct file_handle> ufh, struct path *path)
{
    // Checked before a byte of the handle is looked at.
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    // An empty handle names nothing, so 0 is refused here although name_to_handle_at accepts it.
    if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
        return -EINVAL;
    auto *handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) +
                                                 f_handle.handle_bytes, GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    int retval;
    // The length read first is the one used, whatever the caller's memory
    // says by the second read.
    if (copy_from_user(handle, ufh, sizeof(struct file_handle) + f_handle.handle_bytes)) {
        retval = -EFAULT;
    } else {
        // If the size was 8 at the first read and 128 at the second, 8 is restored, so decoding
        // stays inside the 8 bytes allocated. handle_type does come from the second read.
        handle->handle_bytes = f_handle.handle_bytes;
        retval = do_handle_to_path(mountdirfd, handle, path);
    }
    kfree(handle);
    return retval;
}

long sys_open_by_handle_at(int mountdirfd, user_ptr<struct file_handle> handle, int flags)
{
    struct path path;
    long retval = handle_to_path(mountdirfd, handle, &path);
    if (retval)
        return retval;
    // The descriptor number is reserved before the open, so running out of descriptors is found
    // while there is just the path to undo.
    int fd = get_unused_fd_flags((unsigned int)flags);
    if (fd < 0) {
        path_put(&path);
        return fd;
    }
    struct file *file = file_open_root(path.dentry, path.mnt, "", flags);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        retval = PTR_ERR(file);
    } else {
        retval = fd;
        // Must come before fd_install: once the descriptor is visible, another thread can close it
        // and free the file.
        fsnotify_open(file);
        fd_install((unsigned int)fd, file);
    }
    // Needed on success as well, since the opened file holds its own references to the mount and
    // dentry.
    path_put(&path);
    return retval;
}
extern "C" long SyS_open_by_handle_at(int mountdirfd, user_ptr<struct file_handle> handle,
                                      int flags) __attribute__((alias("sys_open_by_handle_at")));

} // extern "C"
