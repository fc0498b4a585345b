// File status: filling a kstat from an inode or the file system, the stat
// calls in their three user layouts, and the inode's block-and-byte usage.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/stat.h>
#include <tovra/file.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/uidgid.h>
#include <tovra/security.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

// Gathers an inode's attributes in a kernel-side struct kstat and turns that into the user layouts
// old_stat, stat and stat64. Path calls go through vfs_fstatat and descriptor calls through
// vfs_fstat; both reach vfs_getattr, which asks the security hook before any attribute is read.
// The system calls stop at the first error and otherwise pass the kstat to a cp_ function, which
// builds a local copy and writes it out in one step. A separate group accounts an inode's space as
// the pair i_blocks (512-byte units) and i_bytes (the rest).
void generic_fillattr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    // The size goes through i_size_read because a 64-bit value can be torn by a concurrent writer
    // on a 32-bit machine.
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    // The block size is kept as a power of two: i_blkbits of 12 gives 4096.
    stat->blksize = 1UL << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}
EXPORT_SYMBOL(generic_fillattr);

// Skips the security hook, so a caller must have done that check or not need it. The dentry must
// have an inode, since d_inode is dereferenced untested.
int vfs_getattr_nosec(struct path *path, struct kstat *stat)
{
    struct inode *inode = path->dentry->d_inode;
    // A file system's own getattr replaces the generic copy entirely; it has to call
    // generic_fillattr itself if it wants those values.
    if (inode->i_op->getattr)
        return inode->i_op->getattr(path->mnt, path->dentry, stat);
    generic_fillattr(inode, stat);
    return 0;
}
EXPORT_SYMBOL(vfs_getattr_nosec);

int vfs_getattr(struct path *path, struct kstat *stat)
{
    // The hook runs first, so a refusal leaves stat unfilled.
    int retval = security_inode_getattr(path->mnt, path->dentry);
    if (retval)
        return retval;
    return vfs_getattr_nosec(path, stat);
}
EXPORT_SYMBOL(vfs_getattr);

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
    // The raw variant also accepts descriptors opened with O_PATH. f_path belongs to the file, so
    // fdput must wait until vfs_getattr is done.
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_getattr(&f.file->f_path, stat);
    fdput(f);
    return error;
}
EXPORT_SYMBOL(vfs_fstat);

// Resolves the name and reads its attributes, with at most one retry. Links are followed unless
// AT_SYMLINK_NOFOLLOW is given, and flag bits outside the three accepted ones fail before any
// lookup.
int vfs_fstatat(int dfd, user_ptr<const char> filename, struct kstat *stat, int flag)
{
    struct path path;
    unsigned int lookup_flags = 0;
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH))
        return -EINVAL;
    if (!(flag & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    for (;;) {
        int error = user_path_at(dfd, filename, lookup_flags, &path);
        if (error)
            return error;
        error = vfs_getattr(&path, stat);
        path_put(&path);
        // A stale handle gets one more walk with LOOKUP_REVAL, which makes the walk revalidate
        // cached entries. The flag then being set ends the loop on a second -ESTALE. The path is
        // already released here, as the next walk fills it again.
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}
EXPORT_SYMBOL(vfs_fstatat);

int vfs_stat(user_ptr<const char> name, struct kstat *stat)
{
    return vfs_fstatat(AT_FDCWD, name, stat, 0);
}
EXPORT_SYMBOL(vfs_stat);

int vfs_lstat(user_ptr<const char> name, struct kstat *stat)
{
    return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}
EXPORT_SYMBOL(vfs_lstat);

// ---- User layouts ---------------------------------------------------------------------

static atomic_t old_stat_warnings = ATOMIC_INIT(0);

// Fills the oldest layout. Values that do not fit give -EOVERFLOW before anything reaches the
// user's buffer.
static int cp_old_stat(const struct kstat *stat, user_ptr<struct old_stat> statbuf)
{
    // Counted only until the fifth: a count kept going would wrap and warn
    // on every call again.
    if (atomic_read(&old_stat_warnings) < 5 && atomic_inc_return(&old_stat_warnings) <= 5)
        pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n",
                current->comm);
    struct old_stat tmp;
    // Clearing the whole struct, padding included, keeps old stack bytes from being copied to user
    // space.
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u16)stat->ino;
    // Comparing after the narrowing detects lost bits: inode 70000 becomes 4464 in 16 bits,
    // differs, and is refused.
    if (tmp.st_ino != stat->ino)
        return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    if (tmp.st_nlink != stat->nlink)
        return -EOVERFLOW;
    struct user_namespace *ns = current_user_ns();
    // Ids are translated into the caller's user namespace, then ids too large for 16 bits are
    // replaced by the overflow id instead of failing the call.
    tmp.st_uid = high2lowuid(from_kuid_munged(ns, stat->uid));
    tmp.st_gid = high2lowgid(from_kgid_munged(ns, stat->gid));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    // The limit is the largest signed 32-bit value: 2147483647 bytes pass, one more fails.
    if (stat->size > 0x7fffffff)
        return -EOVERFLOW;
    tmp.st_size = (u32)stat->size;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    // copy_to_user returns the number of bytes it could not copy, so a partial copy also becomes
    // -EFAULT.
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat(const struct kstat *stat, user_ptr<struct stat> statbuf)
{
    // The old device encoding has 8 bits each for major and minor, so a device such as 8:300
    // cannot be expressed.
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    if (stat->size > 0x7fffffff)
        return -EOVERFLOW;
    struct stat tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    if (tmp.st_ino != stat->ino)
        return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    if (tmp.st_nlink != stat->nlink)
        return -EOVERFLOW;
    struct user_namespace *ns = current_user_ns();
    tmp.st_uid = high2lowuid(from_kuid_munged(ns, stat->uid));
    tmp.st_gid = high2lowgid(from_kgid_munged(ns, stat->gid));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    tmp.st_blocks = (u32)stat->blocks;
    tmp.st_blksize = (u32)stat->blksize;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Has no overflow exits: the size, inode number and block count are assigned without narrowing
// casts, and only a failed copy gives an error.
static int cp_new_stat64(const struct kstat *stat, user_ptr<struct stat64> statbuf)
{
    struct stat64 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    // This second field carries just the low 32 bits; st_ino above has the number uncut.
    tmp.__st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    struct user_namespace *ns = current_user_ns();
    tmp.st_uid = from_kuid_munged(ns, stat->uid);
    tmp.st_gid = from_kgid_munged(ns, stat->gid);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    tmp.st_size = stat->size;
    tmp.st_blocks = stat->blocks;
    tmp.st_blksize = (u32)stat->blksize;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// ---- System calls ---------------------------------------------------------------------

long sys_stat(user_ptr<const char> filename, user_ptr<struct old_stat> statbuf)
{
    struct kstat stat;
    int error = vfs_stat(filename, &stat);
    return error ? error : cp_old_stat(&stat, statbuf);
}

long sys_lstat(user_ptr<const char> filename, user_ptr<struct old_stat> statbuf)
{
    struct kstat stat;
    int error = vfs_lstat(filename, &stat);
    return error ? error : cp_old_stat(&stat, statbuf);
}

long sys_fstat(unsigned int fd, user_ptr<struct old_stat> statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_old_stat(&stat, statbuf);
}

long sys_newstat(user_ptr<const char> filename, user_ptr<struct stat> statbuf)
{
    struct kstat stat;
    int error = vfs_stat(filename, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_newlstat(user_ptr<const char> filename, user_ptr<struct stat> statbuf)
{
    struct kstat stat;
    int error = vfs_lstat(filename, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_newfstat(unsigned int fd, user_ptr<struct stat> statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_stat64(user_ptr<const char> filename, user_ptr<struct stat64> statbuf)
{
    struct kstat stat;
    int error = vfs_stat(filename, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_lstat64(user_ptr<const char> filename, user_ptr<struct stat64> statbuf)
{
    struct kstat stat;
    int error = vfs_lstat(filename, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstat64(unsigned long fd, user_ptr<struct stat64> statbuf)
{
    struct kstat stat;
    int error = vfs_fstat((unsigned int)fd, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstatat64(int dfd, user_ptr<const char> filename, user_ptr<struct stat64> statbuf,
                   int flag)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

// ---- Block and byte usage -----------------------------------------------------------------

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    // Whole 512-byte units go to i_blocks and the rest to i_bytes. Adding 1000 to 3 blocks and 300
    // bytes gives 4 and 788, which the carry below turns into 5 and 276. The caller provides the
    // locking.
    inode->i_blocks += (u64)(bytes >> 9);
    bytes &= 511;
    inode->i_bytes = (unsigned short)(inode->i_bytes + bytes);
    // Both parts are below 512, so their sum is at most 1022 and one carry restores i_bytes < 512.
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}
EXPORT_SYMBOL(__inode_add_bytes);

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_add_bytes);

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    // Reverses the addition: 1000 from 5 blocks and 276 bytes leaves 4 blocks with 488 still to
    // take, so one block is borrowed and the result is 3 and 300. The recorded total must be at
    // least bytes, as nothing here stops i_blocks going below zero.
    inode->i_blocks -= (u64)(bytes >> 9);
    bytes &= 511;
    if (inode->i_bytes < bytes) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes = (unsigned short)(inode->i_bytes - bytes);
}
EXPORT_SYMBOL(__inode_sub_bytes);

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_sub_bytes);

loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    // Reading both parts under i_lock avoids a sum taken between the two halves of a carry. The
    // cast widens before the shift.
    loff_t ret = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
    spin_unlock(&inode->i_lock);
    return ret;
}
EXPORT_SYMBOL(inode_get_bytes);

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    // Takes no lock, so the caller must keep other updates of the pair away.
    inode->i_blocks = (u64)(bytes >> 9);
    inode->i_bytes = (unsigned short)(bytes & 511);
}
EXPORT_SYMBOL(inode_set_bytes);

} // extern "C"
