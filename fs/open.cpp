// Opening and closing files, and the calls that change a file's size,
// allocation, mode and owner, test access, and move a task's working or
// root directory.
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/user_namespace.h>
#include "file_internal.h"
#include <tovra/tty.h>
#include <tovra/auditsc.h>

extern "C" {

// ---- Opening -------------------------------------------------------------------

// A task without a file-system context (before the root exists, or a
// kernel thread that gave it up) resolves no names.
static inline bool no_fs_context(void)
{
    return current->fs == nullptr;
}

// Resolves a user-supplied name for the calls below that take one. On success the caller owns the
// references in *path and must drop them with path_put; on an error there is nothing to drop, so
// the callers skip path_put on that branch.
static int fs_user_path_at(int dfd, user_ptr<const char> name, unsigned int flags,
                           struct path *path)
{
    if (no_fs_context())
        return -ENOENT;
    return user_path_at(dfd, name, flags, path);
}

// Permission mask of an access mode: O_RDONLY read, O_WRONLY write,
// O_RDWR and 3 both.
static inline int acc_mode_of(int flags)
{
    static constexpr int table[4] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE,
                                      MAY_READ | MAY_WRITE };
    // O_ACCMODE keeps the two lowest bits, so the index runs from 0 to 3 and cannot leave the
    // table. O_RDWR | O_TRUNC gives index 2: read and write.
    return table[flags & O_ACCMODE];
}

// Translates the flags and mode of an open into what the path walk takes: the flags to keep, the
// permissions to ask for, the intent and the lookup flags. Returns 0 or -EINVAL; after an error
// *op is only partly filled in and must not be used.
int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
    int lookup_flags = 0;
    int acc_mode = MAY_OPEN | acc_mode_of(flags);

    // The mode counts only when a file may be created. S_IALLUGO strips any type bits the caller
    // passed and S_IFREG makes the file regular, so 0644 becomes 0100644.
    if (flags & (O_CREAT | __O_TMPFILE))
        op->mode = (umode_t)((mode & S_IALLUGO) | S_IFREG);
    else
        op->mode = 0;

    // do_dentry_open copies FMODE_NONOTIFY from the flags into f_mode, so a caller's bit must go
    // here. O_CLOEXEC belongs to the descriptor, not to the file; do_sys_open gives its own
    // unmasked flags to get_unused_fd_flags.
    flags &= ~((int)FMODE_NONOTIFY | O_CLOEXEC);
    // O_SYNC is __O_SYNC with O_DSYNC: keep them together.
    if (flags & __O_SYNC)
        flags |= O_DSYNC;

    if (flags & __O_TMPFILE) {
        // The lone __O_TMPFILE bit is not enough: the masked bits must equal O_TMPFILE exactly.
        if ((flags & O_TMPFILE_MASK) != O_TMPFILE)
            return -EINVAL;
        // An unnamed temporary file must be opened for writing: O_WRONLY and O_RDWR pass, O_RDONLY
        // gives -EINVAL.
        if (!(acc_mode & MAY_WRITE))
            return -EINVAL;
    } else if (flags & O_PATH) {
        // Naming only: nothing of the open is checked or done.
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        // This clears MAY_OPEN too. O_TRUNC, O_APPEND and O_CREAT were masked off just before, so
        // the tests below add nothing back.
        acc_mode = 0;
    }

    op->open_flag = flags;
    // Truncation changes the data, so O_RDONLY | O_TRUNC asks for write permission as well,
    // although the file is then open for reading only.
    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    op->acc_mode = acc_mode;

    op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
    // O_EXCL affects the intent only together with O_CREAT; alone it merely stays in open_flag.
    if (flags & O_CREAT) {
        op->intent |= LOOKUP_CREATE;
        if (flags & O_EXCL)
            op->intent |= LOOKUP_EXCL;
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

// A path-only file has this table: no operation at all.
static const struct file_operations empty_fops = {};

// Turns a file with f_path and f_flags set into an open one; vfs_open and finish_open both end
// here. It takes its own path reference, claims write access where needed and calls the open
// method: the one passed in, or the inode's own when that is null. On failure each claim is given
// back and f_path is cleared, which leaves the caller only the file structure to free.
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *),
                   const struct cred *cred)
{
    struct inode *inode;
    int error;

    // Seeking and positional I/O are granted up front; an open method that cannot support them
    // takes them away again, as nonseekable_open does.
    f->f_mode = OPEN_FMODE(f->f_flags) | (f->f_flags & FMODE_NONOTIFY) | FMODE_LSEEK |
                FMODE_PREAD | FMODE_PWRITE;
    // Replaces the whole mode instead of adding a bit: without FMODE_WRITE the claims below are
    // skipped.
    if (unlikely(f->f_flags & O_PATH))
        f->f_mode = FMODE_PATH;

    path_get(&f->f_path);
    inode = f->f_inode = f->f_path.dentry->d_inode;
    // Writing needs two claims: one on the inode, refused while the file is being executed, and
    // one on the mount, refused when it is read-only. Device nodes, FIFOs and sockets need
    // neither, since writing to them does not change the file system.
    if (f->f_mode & FMODE_WRITE && !special_file(inode->i_mode)) {
        error = get_write_access(inode);
        if (error)
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (error) {
            // The write count must go back here, because cleanup_file does not touch it and
            // cleanup_all would also drop the mount claim that was just refused.
            drop_write_count(inode);
            goto cleanup_file;
        }
    }

    f->f_mapping = inode->i_mapping;
    if (unlikely(f->f_mode & FMODE_PATH)) {
        // A path-only open ends here with nothing but its path reference: no security hook, no
        // lease break, no open method. The empty table lets filp_close read f_op->flush without
        // testing f_op.
        f->f_op = &empty_fops;
        return 0;
    }

    if (S_ISREG(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    // Holds the module that owns the operations, so that it cannot be unloaded while the file is
    // open.
    f->f_op = fops_get(inode->i_fop);
    if (unlikely(WARN_ON(!f->f_op))) {
        error = -ENODEV;
        goto cleanup_all;
    }

    error = security_file_open(f, cred);
    if (error)
        goto cleanup_all;

    // Counted before the break, so that a lease set meanwhile sees us.
    if (S_ISREG(inode->i_mode) && (f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        // The flag records that this open was counted, so cleanup_all takes back only what was
        // added. A read-write open is left out; it is in the writer count already.
        f->f_mode |= FMODE_READCOUNT;
        atomic_inc(&inode->i_readcount);
    }
    // With O_NONBLOCK among the flags this fails at once instead of waiting for the lease holder.
    error = break_lease(inode, f->f_flags);
    if (error)
        goto cleanup_all;

    if (!open)
        open = f->f_op->open;
    // Still null when the operations have no open method: such a file needs no set-up and the open
    // succeeds.
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }

    // These flags act only during the open. Left in place, they would be reported by F_GETFL.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    // Done after the open method, which may have switched f_mapping to another inode's, as block
    // devices do; hence the way through the mapping's host.
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
    return 0;

cleanup_all:
    // Reached from several stages, with or without a read count and perhaps with a null f_op, so
    // each release first tests whether its claim was made.
    if (f->f_mode & FMODE_READCOUNT) {
        atomic_dec(&inode->i_readcount);
        f->f_mode &= ~FMODE_READCOUNT;
    }
    if (f->f_op)
        module_put(f->f_op->owner);
    if (f->f_mode & FMODE_WRITE && !special_file(inode->i_mode)) {
        drop_write_count(inode);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

// Used by a file system that looks up and opens in one step. The mount in f_path must be set
// already, as only the dentry is filled in here. FILE_OPENED is set only on success, and a second
// call after that is a bug.
int finish_open(struct file *file, struct dentry *dentry,
                int (*open)(struct inode *, struct file *), int *opened)
{
    BUG_ON(*opened & FILE_OPENED);
    file->f_path.dentry = dentry;
    int error = do_dentry_open(file, open, current_cred());
    if (!error)
        *opened |= FILE_OPENED;
    return error;
}
EXPORT_SYMBOL(finish_open);

// Counterpart of finish_open for a lookup that did not open the file: the dentry goes back in
// f_path, and 1, neither success nor a negative error, tells the caller that the open is still to
// be done.
int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 1;
}
EXPORT_SYMBOL(finish_no_open);

// The path is copied without a reference; do_dentry_open takes the file's own, so the caller still
// has to drop the one it came with.
int vfs_open(const struct path *path, struct file *filp, const struct cred *cred)
{
    filp->f_path = *path;
    return do_dentry_open(filp, nullptr, cred);
}

// Run this after the open, not before: f_mapping is set there and the open method may replace it.
int open_check_o_direct(struct file *f)
{
    // Memory mapped in place (get_xip_mem) bypasses the page cache just
    // as direct I/O would.
    if (f->f_flags & O_DIRECT) {
        const struct address_space_operations *a_ops = f->f_mapping->a_ops;
        if (!a_ops || (!a_ops->direct_IO && !a_ops->get_xip_mem))
            return -EINVAL;
    }
    return 0;
}

// Opens a path that is already looked up. The flags do not pass through build_open_flags and
// inode_permission is not asked here, so both are up to the caller. Errors come back as an
// ERR_PTR.
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);

    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return f;
    f->f_flags = (unsigned int)flags;
    int error = vfs_open(path, f, cred);
    if (error) {
        // do_dentry_open has undone its own work, so only the structure is freed. After a
        // successful open, as below, fput is needed to run the full release.
        put_filp(f);
        return (struct file *)ERR_PTR(error);
    }
    error = open_check_o_direct(f);
    if (error) {
        fput(f);
        return (struct file *)ERR_PTR(error);
    }
    return f;
}
EXPORT_SYMBOL(dentry_open);

// The name remains the caller's, whether the open works or not; filp_open drops it with putname
// afterwards.
struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    struct open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (!err && no_fs_context())
        err = -ENOENT;
    return err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    if (IS_ERR(name))
        return (struct file *)ERR_CAST(name);
    struct file *file = file_open_name(name, flags, mode);
    putname(name);
    return file;
}
EXPORT_SYMBOL(filp_open);

// Opens a name below the given dentry and mount instead of the task's own root, so it does not
// test for a file-system context. Creating is refused, which is why the mode is simply 0.
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
                            int flags)
{
    struct open_flags op;
    int err = build_open_flags(flags, 0, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    if (flags & O_CREAT)
        return (struct file *)ERR_PTR(-EINVAL);
    // Without a name the dentry itself is opened, so the demand for a directory is checked by
    // hand: an inode without a lookup method is not one.
    if (!filename && (flags & O_DIRECTORY))
        if (!dentry->d_inode->i_op->lookup)
            return (struct file *)ERR_PTR(-ENOTDIR);
    return do_file_open_root(dentry, mnt, filename, &op);
}
EXPORT_SYMBOL(file_open_root);

// Common part of open, openat and creat. The flags are checked, the name is copied in, a
// descriptor is reserved and the file opened; only then are the two joined. Each failure undoes
// the steps before it, and the result is the descriptor or a negative error.
long do_sys_open(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
    struct open_flags op;
    int fd = build_open_flags(flags, mode, &op);
    if (fd)
        return fd;

    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);

    // Reserved before the lookup: a concurrent dup2 onto it gets -EBUSY,
    // a concurrent fork does not inherit it.
    fd = get_unused_fd_flags((unsigned int)flags);
    if (fd >= 0) {
        struct file *f = no_fs_context() ? (struct file *)ERR_PTR(-ENOENT)
                                         : do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            fd = (int)PTR_ERR(f);
        } else {
            // This must precede fd_install: once installed, another thread may close the
            // descriptor and free the file, so f is not touched afterwards.
            fsnotify_open(f);
            fd_install((unsigned int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long sys_open(user_ptr<const char> filename, int flags, umode_t mode)
{
    return do_sys_open(AT_FDCWD, filename, flags, mode);
}

long sys_openat(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename, flags, mode);
}

long sys_creat(user_ptr<const char> pathname, umode_t mode)
{
    return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// Ends one use of the file, not necessarily the file itself: flush runs at each close, release
// only when the last reference goes. The caller's reference is consumed even when flush fails, and
// that error is only reported. id names the owner whose POSIX locks are removed.
int filp_close(struct file *filp, fl_owner_t id)
{
    int retval = 0;

    if (!file_count(filp)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    if (filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    // A path-only file was never really opened, so it has no locks or directory notifications to
    // remove.
    if (likely(!(filp->f_mode & FMODE_PATH))) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}
EXPORT_SYMBOL(filp_close);

long sys_close(unsigned int fd)
{
    // Restarting after a signal could close a different file, if another thread had been given the
    // same number meanwhile; the restart codes therefore become -EINTR.
    int retval = __close_fd(current->files, fd);

    // The descriptor is gone: the call cannot be restarted.
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR ||
                 retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}

long sys_vhangup(void)
{
    if (capable(CAP_SYS_TTY_CONFIG)) {
        tty_vhangup_self();
        return 0;
    }
    return -EPERM;
}

// For the open methods of streams: takes back the seek and positional rights that do_dentry_open
// granted. It cannot fail, so an open method may return its result directly.
int nonseekable_open(struct inode *inode, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}
EXPORT_SYMBOL(nonseekable_open);

int generic_file_open(struct inode *inode, struct file *filp)
{
    // Without O_LARGEFILE the caller works with signed 32-bit offsets: a file of 0x7fffffff bytes,
    // one short of 2 GiB, still opens, and one byte more gives -EOVERFLOW.
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > 0x7fffffff)
        return -EOVERFLOW;
    return 0;
}
EXPORT_SYMBOL(generic_file_open);

// ---- Size and allocation ---------------------------------------------------------

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs,
                struct file *filp)
{
    struct iattr newattrs = {};

    if (length < 0)
        return -EINVAL;

    newattrs.ia_size = length;
    // vfs_truncate passes 0 for time_attrs; do_sys_ftruncate asks for both the modification and
    // the change time.
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }

    struct inode *inode = dentry->d_inode;
    mutex_guard g(&inode->i_mutex);
    // Asked under the lock a mode change takes: a set-user-ID bit set
    // while we waited for it is dropped as well.
    int ret = should_remove_suid(dentry);
    // ATTR_FORCE is needed because the writer may not own the file, and would otherwise be refused
    // the mode change that drops the bits.
    if (ret)
        newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
    return notify_change(dentry, &newattrs, nullptr);
}

// Truncates by path, so it must make the checks and claims that an open for writing would have
// made. do_sys_ftruncate relies on its open file for the permission and the writer count.
long vfs_truncate(struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    long error;

    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;

    error = mnt_want_write(path->mnt);
    if (error)
        return error;

    error = inode_permission(inode, MAY_WRITE);
    if (error)
        goto mnt_drop_write_and_out;

    // An append-only file may only grow by appending, so setting its size is refused even to those
    // who may write to it.
    error = -EPERM;
    if (IS_APPEND(inode))
        goto mnt_drop_write_and_out;

    error = get_write_access(inode);
    if (error)
        goto mnt_drop_write_and_out;

    // Our writer count keeps new leases away from here on.
    error = break_lease(inode, O_WRONLY);
    if (error)
        goto put_write_and_out;
    error = locks_verify_truncate(inode, nullptr, length);
    if (!error)
        error = security_path_truncate(path);
    if (!error)
        error = do_truncate(path->dentry, length, 0, nullptr);

put_write_and_out:
    drop_write_count(inode);
mnt_drop_write_and_out:
    mnt_drop_write(path->mnt);
    return error;
}
EXPORT_SYMBOL_GPL(vfs_truncate);

long do_sys_truncate(user_ptr<const char> pathname, loff_t length)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    struct path path;
    long error;

    if (length < 0)
        return -EINVAL;
retry:
    error = fs_user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (!error) {
        error = vfs_truncate(&path, length);
        path_put(&path);
    }
    // The cached lookup was out of date, as can happen on a network file system. The walk is
    // repeated once with LOOKUP_REVAL, which checks cached entries again; the flag test prevents
    // an endless loop. The other calls by name retry in the same way.
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_truncate(user_ptr<const char> path, long length)
{
    return do_sys_truncate(path, length);
}

long sys_truncate64(user_ptr<const char> path, loff_t length)
{
    return do_sys_truncate(path, length);
}

// small marks the call with 32-bit offsets, which is limited to 0x7fffffff unless the file was
// opened with O_LARGEFILE. A file not open for writing gives -EINVAL here, not -EBADF.
long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;

    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;

    struct file *file = f.file;
    struct inode *inode = file->f_path.dentry->d_inode;
    struct dentry *dentry = file->f_path.dentry;
    long error;

    if (file->f_flags & O_LARGEFILE)
        small = 0;

    error = -EINVAL;
    if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
        goto out_putf;
    if (small && length > 0x7fffffff)
        goto out_putf;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out_putf;

    // The open file already holds the mount's write claim, but that does not keep the file system
    // from being frozen; this does, until the change is complete.
    sb_start_write(inode->i_sb);
    error = locks_verify_truncate(inode, file, length);
    if (!error)
        error = security_path_truncate(&file->f_path);
    if (!error)
        error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, file);
    sb_end_write(inode->i_sb);
out_putf:
    fdput(f);
    return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length)
{
    return do_sys_ftruncate(fd, (loff_t)length, 1);
}

long sys_ftruncate64(unsigned int fd, loff_t length)
{
    return do_sys_ftruncate(fd, length, 0);
}

// Arguments are checked first, then the file, then its type and the range. The file system's
// method therefore sees only a non-negative offset, a positive length and an end within
// s_maxbytes.
int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    long ret;

    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    // A hole may only be punched without changing the size.
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    // A hole destroys data, which an append-only file forbids; plain allocation on it remains
    // allowed.
    if ((mode & FALLOC_FL_PUNCH_HOLE) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;

    ret = security_file_permission(file, MAY_WRITE);
    if (ret)
        return (int)ret;
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    // Directories pass this test; whether they can be preallocated is left to the file system.
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
        return -ENODEV;

    // Neither past the largest size nor wrapping negative.
    if (offset > inode->i_sb->s_maxbytes - len || offset + len < 0)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;

    sb_start_write(inode->i_sb);
    ret = file->f_op->fallocate(file, mode, offset, len);
    sb_end_write(inode->i_sb);
    return (int)ret;
}

long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    int error = do_fallocate(f.file, mode, offset, len);
    fdput(f);
    return error;
}

// ---- Access tests and directories ----------------------------------------------------

long sys_faccessat(int dfd, user_ptr<const char> filename, int mode)
{
    const struct cred *old_cred;
    struct cred *override_cred;
    struct path path;
    struct inode *inode;
    int res;
    unsigned int lookup_flags = LOOKUP_FOLLOW;

    // Read is 4, write 2 and execute 1, the same values as the MAY_ bits, so mode goes to
    // inode_permission unchanged. 0 asks only whether the name can be reached.
    if (mode & ~S_IRWXO)
        return -EINVAL;

    // Credentials may be shared and must not be changed in place, so the test works on a private
    // copy.
    override_cred = prepare_creds();
    if (!override_cred)
        return -ENOMEM;

    // The test is made with the real identity.
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    // A set-user-ID root program started by user 1000 tests without capabilities, while real root
    // tests with all those it is permitted. With SECURE_NO_SETUID_FIXUP capabilities do not follow
    // the user IDs, so they stay as they are.
    if (!(override_cred->securebits & (1U << SECURE_NO_SETUID_FIXUP))) {
        kuid_t root_uid = make_kuid(override_cred->user_ns, 0);
        if (!uid_eq(override_cred->uid, root_uid))
            override_cred->cap_effective = CAP_EMPTY_SET;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    // From here on each exit must pass through out, or the task would go on running with the test
    // identity.
    old_cred = override_creds(override_cred);

retry:
    res = fs_user_path_at(dfd, filename, lookup_flags, &path);
    if (res)
        goto out;

    inode = path.dentry->d_inode;
    // The permission bits may allow execution that a noexec mount would still refuse. Directories
    // are exempt, since their execute bit means search.
    if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
        res = -EACCES;
        if (path.mnt->mnt_flags & MNT_NOEXEC)
            goto out_path_release;
    }

    res = inode_permission(inode, mode | MAY_ACCESS);
    // Write to a device node or FIFO on a read-only mount is still fine.
    if (res || !(mode & S_IWOTH) || special_file(inode->i_mode))
        goto out_path_release;
    // Only looked at, not claimed: nothing is written, and the mount may change as soon as the
    // answer is given.
    if (__mnt_is_readonly(path.mnt))
        res = -EROFS;

out_path_release:
    path_put(&path);
    if (res == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    revert_creds(old_cred);
    put_cred(override_cred);
    return res;
}

long sys_access(user_ptr<const char> filename, int mode)
{
    return sys_faccessat(AT_FDCWD, filename, mode);
}

long sys_chdir(user_ptr<const char> filename)
{
    struct path path;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    error = fs_user_path_at(AT_FDCWD, filename, lookup_flags, &path);
    if (error)
        return error;

    // Execute permission on a directory is the right to search it, without which no name could be
    // resolved from there.
    error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &path);

    // The lookup's references are dropped after success too, which relies on set_fs_pwd taking its
    // own.
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_fchdir(unsigned int fd)
{
    // fdget_raw also accepts path-only files, which fdget refuses; naming the directory is enough
    // here.
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;

    struct inode *inode = file_inode(f.file);
    int error = -ENOTDIR;
    if (S_ISDIR(inode->i_mode)) {
        error = inode_permission(inode, MAY_EXEC | MAY_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &f.file->f_path);
    }
    fdput(f);
    return error;
}

// Needs search permission on the directory, CAP_SYS_CHROOT in the task's own user namespace and
// the security hook's consent, in that order. Only the root moves; the working directory stays
// where it was.
long sys_chroot(user_ptr<const char> filename)
{
    struct path path;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    error = fs_user_path_at(AT_FDCWD, filename, lookup_flags, &path);
    if (error)
        return error;

    error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (error)
        goto dput_and_out;

    error = -EPERM;
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        goto dput_and_out;
    error = security_path_chroot(&path);
    if (error)
        goto dput_and_out;

    set_fs_root(current->fs, &path);
    error = 0;
dput_and_out:
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

// ---- Mode and owner ------------------------------------------------------------------

static int chmod_common(struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    int error;

    error = mnt_want_write(path->mnt);
    if (error)
        return error;
retry_deleg:
    mutex_lock(&inode->i_mutex);
    error = security_path_chmod(path, mode);
    if (error)
        goto out_unlock;
    // Only the permission, set-ID and sticky bits come from the caller and the file type is kept:
    // 0100644 with mode 0755 gives 0100755. i_mode is read under i_mutex, so the type is joined to
    // a current value.
    newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
out_unlock:
    mutex_unlock(&inode->i_mutex);
    // notify_change hands the inode back when a delegation must be recalled first. The wait
    // happens without i_mutex, which the holder may need to give it up, and then the whole step is
    // repeated, hook included.
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(path->mnt);
    return error;
}

long sys_fchmod(unsigned int fd, umode_t mode)
{
    struct fd f = fdget(fd);
    int err = -EBADF;

    if (f.file) {
        audit_inode(nullptr, f.file->f_path.dentry, 0);
        err = chmod_common(&f.file->f_path, mode);
        fdput(f);
    }
    return err;
}

long sys_fchmodat(int dfd, user_ptr<const char> filename, umode_t mode)
{
    struct path path;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW;
retry:
    error = fs_user_path_at(dfd, filename, lookup_flags, &path);
    if (!error) {
        error = chmod_common(&path, mode);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

long sys_chmod(user_ptr<const char> filename, umode_t mode)
{
    return sys_fchmodat(AT_FDCWD, filename, mode);
}

// Unlike chmod_common, this expects the caller to hold the write claim on the mount. An ID of -1
// leaves that owner alone: user 1000 with group -1 sets ATTR_UID only.
static int chown_common(struct path *path, uid_t user, gid_t group)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    int error;
    // Converted before the test for -1, which does no harm: validity is asked only for an ID that
    // is to be set. One with no mapping in the caller's namespace gives -EINVAL.
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);

    newattrs.ia_valid = ATTR_CTIME;
    if (user != (uid_t)-1) {
        if (!uid_valid(uid))
            return -EINVAL;
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = uid;
    }
    if (group != (gid_t)-1) {
        if (!gid_valid(gid))
            return -EINVAL;
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = gid;
    }
    // A new owner must not inherit set-ID bits or file capabilities granted under the old one. On
    // a directory the set-group-ID bit governs the group of new entries, so directories keep
    // theirs.
    if (!S_ISDIR(inode->i_mode))
        newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
retry_deleg:
    mutex_lock(&inode->i_mutex);
    error = security_path_chown(path, uid, gid);
    if (!error)
        error = notify_change(path->dentry, &newattrs, &delegated_inode);
    mutex_unlock(&inode->i_mutex);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    return error;
}

long sys_fchownat(int dfd, user_ptr<const char> filename, uid_t user, gid_t group, int flag)
{
    struct path path;
    int error = -EINVAL;
    unsigned int lookup_flags;

    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return error;

    lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    // Lets an empty name stand for the file behind dfd itself.
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
retry:
    error = fs_user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_chown(user_ptr<const char> filename, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

long sys_lchown(user_ptr<const char> filename, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    int error = -EBADF;

    if (!f.file)
        return error;
    // The claim spans the whole change and is taken before the audit record, so a read-only mount
    // fails without one.
    error = mnt_want_write_file(f.file);
    if (!error) {
        audit_inode(nullptr, f.file->f_path.dentry, 0);
        error = chown_common(&f.file->f_path, user, group);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

} // extern "C"
