// File-system statistics: statfs, fstatfs in the 64- and 84-byte layouts,
// and ustat.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/stat.h>
#include <tovra/file.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/security.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/mount.h>

extern "C" {

// Reports file-system statistics by path, by descriptor or by device number. The first two go
// through vfs_statfs, which adds mount flags to what statfs_by_dentry collects; ustat has only a
// device, so it calls statfs_by_dentry directly. The result stays in a struct kstatfs until the
// system call narrows it to the native layout, copies it unchanged as statfs64, or picks two
// counts for ustat.
static long flags_by_mnt(int mnt_flags)
{
    long flags = 0;
    if (mnt_flags & MNT_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    return flags;
}

// Covers the options that belong to the whole super block, where flags_by_mnt covers those that
// may differ between mounts of it.
static long flags_by_sb(unsigned long s_flags)
{
    long flags = 0;
    if (s_flags & MS_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & MS_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    // Cleared before the file system fills it, so fields it leaves alone read as zero and no stack
    // bytes reach the user.
    memset(buf, 0, sizeof(*buf));
    int retval = security_sb_statfs(dentry);
    if (retval)
        return retval;
    retval = dentry->d_sb->s_op->statfs(dentry, buf);
    // A file system that reports no fragment size gets its block size: f_bsize 4096 with f_frsize
    // 0 yields 4096 for both.
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}
EXPORT_SYMBOL(statfs_by_dentry);

int vfs_statfs(struct path *path, struct kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    // ST_VALID tells user space that f_flags was really filled in. The flags are set only on
    // success.
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) |
                       flags_by_sb(path->dentry->d_sb->s_flags);
    return error;
}
EXPORT_SYMBOL(vfs_statfs);

int user_statfs(user_ptr<const char> pathname, struct kstatfs *st)
{
    struct path path;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    for (;;) {
        int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
        if (error)
            return error;
        error = vfs_statfs(&path, st);
        path_put(&path);
        // One retry with revalidation after a stale handle; a second -ESTALE is returned.
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

int fd_statfs(int fd, struct kstatfs *st)
{
    struct fd f = fdget_raw((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_statfs(&f.file->f_path, st);
    fdput(f);
    return error;
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
    // The lookup returns with s_umount held for reading, which keeps s_root in place during the
    // call. drop_super gives back both that lock and the reference.
    struct super_block *s = user_get_super(dev);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

static int do_statfs_native(const struct kstatfs *st, user_ptr<struct statfs> p)
{
    struct statfs buf;
    // A value of all ones ("unknown") passes through as 0xffffffff.
    if ((st->f_blocks | st->f_bfree | st->f_bavail) & 0xffffffff00000000ULL)
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    // All ones is let through here as a special value, while 0x100000000 would lose its top bit
    // and gives -EOVERFLOW.
    if ((st->f_files != ~0ULL && (st->f_files & 0xffffffff00000000ULL)) ||
        (st->f_ffree != ~0ULL && (st->f_ffree & 0xffffffff00000000ULL)))
        return -EOVERFLOW;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = (u32)st->f_type;
    buf.f_bsize = (u32)st->f_bsize;
    buf.f_blocks = (u32)st->f_blocks;
    buf.f_bfree = (u32)st->f_bfree;
    buf.f_bavail = (u32)st->f_bavail;
    buf.f_files = (u32)st->f_files;
    buf.f_ffree = (u32)st->f_ffree;
    buf.f_fsid = st->f_fsid;
    buf.f_namelen = (u32)st->f_namelen;
    buf.f_frsize = (u32)st->f_frsize;
    buf.f_flags = (u32)st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

// do_statfs64 copies the kernel struct byte for byte, so the two must agree. This checks their
// size; the field order has to be kept equal by hand.
static_assert(sizeof(struct kstatfs) == sizeof(struct statfs64));

static int do_statfs64(const struct kstatfs *st, user_ptr<struct statfs64> p)
{
    return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

long sys_statfs(user_ptr<const char> pathname, user_ptr<struct statfs> buf)
{
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_statfs64(user_ptr<const char> pathname, size_t sz, user_ptr<struct statfs64> buf)
{
    // The caller states the size it was built with, and a mismatch is refused before any lookup so
    // that the copy cannot overrun its buffer.
    if (sz != sizeof(struct statfs64))
        return -EINVAL;
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs64(&st, buf);
}

long sys_fstatfs(unsigned int fd, user_ptr<struct statfs> buf)
{
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_fstatfs64(unsigned int fd, size_t sz, user_ptr<struct statfs64> buf)
{
    if (sz != sizeof(struct statfs64))
        return -EINVAL;
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    return error ? error : do_statfs64(&st, buf);
}

long sys_ustat(unsigned int dev, user_ptr<struct ustat> ubuf)
{
    struct kstatfs sbuf;
    int err = vfs_ustat(new_decode_dev(dev), &sbuf);
    if (err)
        return err;
    // Fields other than the two counts stay zero for the user.
    struct ustat tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_tfree = (u32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // extern "C"
