// File times: utime, utimes, futimesat and utimensat.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/fs_attr.h>
#include <tovra/file.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

extern "C" {

// Sets a file's access and modification times for four system calls. The entry points copy the
// caller's times in and turn them into a pair of timespecs, access time first and modification
// time second, with a null pair standing for "both now". do_utimes checks the pair, finds the file
// by descriptor or by path and passes it to utimes_common, which builds one attribute change and
// applies it under the inode's mutex. Write access to the mount is held around that change.
static bool nsec_valid(long nsec)
{
    // The two markers lie outside the range tested below, so they have to be accepted first.
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

// Once mnt_want_write has succeeded, each way out must pass the label at the end, which gives the
// write access back.
static int utimes_common(struct path *path, struct timespec *times)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    // Two NOW markers are folded into the null case so that they get its looser rule, where write
    // permission is enough. One NOW beside an OMIT is not folded and stays on the explicit path.
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;
    // A time bit without its _SET partner means the current time. With an access time of OMIT and
    // a modification time of 5 s, the result is CTIME, MTIME, MTIME_SET and TIMES_SET.
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // Explicit times need ownership; inode_change_ok checks it.
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        // Both now: owners and writers may.
        error = -EACCES;
        if (IS_IMMUTABLE(inode))
            goto mnt_drop_write_and_out;
        if (!inode_owner_or_capable(inode)) {
            error = inode_permission(inode, MAY_WRITE);
            if (error)
                goto mnt_drop_write_and_out;
        }
    }
retry_deleg:
    mutex_lock(&inode->i_mutex);
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    mutex_unlock(&inode->i_mutex);
    // Set when a delegation on the file has to be broken first. The wait runs with the mutex
    // released; success starts the change over with the same attributes, failure becomes the
    // result.
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
mnt_drop_write_and_out:
    mnt_drop_write(path->mnt);
    return error;
}

long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times, int flags)
{
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    // A null name with a real descriptor acts on the open file itself. There is no last path
    // component here, so the no-follow flag is refused.
    if (!filename && dfd != AT_FDCWD) {
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        struct fd f = fdget((unsigned int)dfd);
        if (!f.file)
            return -EBADF;
        int error = utimes_common(&f.file->f_path, times);
        fdput(f);
        return error;
    }
    unsigned int lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    // At most two rounds: -ESTALE repeats the lookup once with LOOKUP_REVAL, and a second -ESTALE
    // is returned.
    for (;;) {
        struct path path;
        int error = user_path_at(dfd, filename, lookup_flags, &path);
        if (error)
            return error;
        error = utimes_common(&path, times);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

long sys_utime(user_ptr<char> filename, user_ptr<struct utimbuf> times)
{
    struct timespec tv[2];
    if (times) {
        struct utimbuf buf;
        if (copy_from_user(&buf, times, sizeof(buf)))
            return -EFAULT;
        tv[0].tv_sec = buf.actime;
        tv[0].tv_nsec = 0;
        tv[1].tv_sec = buf.modtime;
        tv[1].tv_nsec = 0;
    }
    return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

long sys_utimensat(int dfd, user_ptr<const char> filename, user_ptr<struct timespec> utimes,
                   int flags)
{
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;
        // Nothing to change: not even the name is looked up.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_futimesat(int dfd, user_ptr<const char> filename, user_ptr<struct timeval> utimes)
{
    struct timeval times[2];
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(times, utimes, sizeof(times)))
            return -EFAULT;
        // Also keeps the special nanosecond values out.
        if (times[0].tv_usec >= 1000000 || times[0].tv_usec < 0 ||
            times[1].tv_usec >= 1000000 || times[1].tv_usec < 0)
            return -EINVAL;
        tstimes[0].tv_sec = times[0].tv_sec;
        // The range check above bounds the product: 999999 microseconds give 999999000 ns, still
        // below one second.
        tstimes[0].tv_nsec = 1000 * times[0].tv_usec;
        tstimes[1].tv_sec = times[1].tv_sec;
        tstimes[1].tv_nsec = 1000 * times[1].tv_usec;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(user_ptr<char> filename, user_ptr<struct timeval> utimes)
{
    return sys_futimesat(AT_FDCWD, filename, utimes);
}

} // extern "C"
