// Permission checks on inodes and the name-space operations: the generic
// vfs_* checks and calls into the file system, the rename locking, and the
// mknod, mkdir, rmdir, unlink, symlink, link and rename calls.
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/slab.h>
#include <tovra/namei.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/device_cgroup.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/syscalls.h>
#include <tovra/posix_acl.h>
#include <uapi/tovra/fcntl.h>
#include "namei_internal.h"
#include <tovra/auditsc.h>

extern "C" {

// ---- Permissions --------------------------------------------------------------------

// The access ACL's verdict, or -EAGAIN when there is none. A lock-free
// walk uses only the cache.
static int check_acl(struct inode *inode, int mask)
{
    if (mask & MAY_NOT_BLOCK) {
        struct posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        if (acl == ACL_NOT_CACHED)
            return -ECHILD;
        return posix_acl_permission(inode, acl, mask & ~MAY_NOT_BLOCK);
    }
    struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (!acl)
        return -EAGAIN;
    int error = posix_acl_permission(inode, acl, mask);
    posix_acl_release(acl);
    return error;
}

static int acl_permission_check(struct inode *inode, int mask)
{
    unsigned int mode = inode->i_mode;
    if (uid_eq(current_fsuid(), inode->i_uid)) {
        mode >>= 6;
    } else {
        if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
            int error = check_acl(inode, mask);
            if (error != -EAGAIN)
                return error;
        }
        if (in_group_p(inode->i_gid))
            mode >>= 3;
    }
    if ((mask & ~(int)mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

int generic_permission(struct inode *inode, int mask)
{
    int ret = acl_permission_check(inode, mask);
    if (ret != -EACCES)
        return ret;
    if (S_ISDIR(inode->i_mode)) {
        if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
            return 0;
        if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
            return 0;
        return -EACCES;
    }
    // Even the override cannot execute a file with no execute bit at all.
    if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
        if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
            return 0;
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (mask == MAY_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}
EXPORT_SYMBOL(generic_permission);

static inline int do_inode_permission(struct inode *inode, int mask)
{
    if (!(inode->i_opflags & IOP_FASTPERM)) {
        if (inode->i_op->permission)
            return inode->i_op->permission(inode, mask);
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOP_FASTPERM;
        spin_unlock(&inode->i_lock);
    }
    return generic_permission(inode, mask);
}

int __inode_permission(struct inode *inode, int mask)
{
    if ((mask & MAY_WRITE) && IS_IMMUTABLE(inode))
        return -EACCES;
    int retval = do_inode_permission(inode, mask);
    if (retval)
        return retval;
    retval = devcgroup_inode_permission(inode, mask);
    if (retval)
        return retval;
    return security_inode_permission(inode, mask);
}
EXPORT_SYMBOL(__inode_permission);

int inode_permission(struct inode *inode, int mask)
{
    if (mask & MAY_WRITE) {
        umode_t mode = inode->i_mode;
        // Devices, FIFOs and sockets stay writable on a read-only mount.
        if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
    }
    return __inode_permission(inode, mask);
}
EXPORT_SYMBOL(inode_permission);

// ---- Generic rules of creation and deletion ------------------------------------

int may_create(struct inode *dir, struct dentry *child)
{
    // Recorded before any refusal, so that a failed call names them too.
    audit_inode_child(dir, child, AUDIT_TYPE_CHILD_CREATE);
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

static bool check_sticky(struct inode *dir, struct inode *inode)
{
    kuid_t fsuid = current_fsuid();
    if (!(dir->i_mode & S_ISVTX))
        return false;
    if (uid_eq(inode->i_uid, fsuid))
        return false;
    if (uid_eq(dir->i_uid, fsuid))
        return false;
    return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
    struct inode *inode = victim->d_inode;
    if (d_is_negative(victim) || !inode)
        return -ENOENT;
    BUG_ON(victim->d_parent->d_inode != dir);
    audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);
    int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) ||
        IS_SWAPFILE(inode))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

// ---- vfs_* operations (the caller holds the directory's i_mutex) -------------------

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    error = devcgroup_inode_mknod(mode, dev);
    if (error)
        return error;
    error = security_inode_mknod(dir, dentry, mode, dev);
    if (error)
        return error;
    error = dir->i_op->mknod(dir, dentry, mode, dev);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}
EXPORT_SYMBOL(vfs_mknod);

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = may_create(dir, dentry);
    unsigned int max_links = dir->i_sb->s_max_links;
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode &= (S_IRWXUGO | S_ISVTX);
    error = security_inode_mkdir(dir, dentry, mode);
    if (error)
        return error;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    error = dir->i_op->mkdir(dir, dentry, mode);
    if (!error)
        fsnotify_mkdir(dir, dentry);
    return error;
}
EXPORT_SYMBOL(vfs_mkdir);

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
    int error = may_delete(dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dget(dentry);
    mutex_lock(&dentry->d_inode->i_mutex);
    error = -EBUSY;
    if (d_mountpoint(dentry))
        goto out;
    error = security_inode_rmdir(dir, dentry);
    if (error)
        goto out;
    shrink_dcache_parent(dentry);
    error = dir->i_op->rmdir(dir, dentry);
    if (error)
        goto out;
    dentry->d_inode->i_flags |= S_DEAD;
    dont_mount(dentry);
out:
    mutex_unlock(&dentry->d_inode->i_mutex);
    dput(dentry);
    if (!error)
        d_delete(dentry);
    return error;
}
EXPORT_SYMBOL(vfs_rmdir);

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
    struct inode *target = dentry->d_inode;
    int error = may_delete(dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;
    mutex_lock(&target->i_mutex);
    if (d_mountpoint(dentry)) {
        error = -EBUSY;
    } else {
        error = security_inode_unlink(dir, dentry);
        if (!error) {
            error = try_break_deleg(target, delegated_inode);
            if (!error) {
                error = dir->i_op->unlink(dir, dentry);
                if (!error)
                    dont_mount(dentry);
            }
        }
    }
    mutex_unlock(&target->i_mutex);
    if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
        fsnotify_link_count(target);
        d_delete(dentry);
    }
    return error;
}
EXPORT_SYMBOL(vfs_unlink);

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = security_inode_symlink(dir, dentry, oldname);
    if (error)
        return error;
    error = dir->i_op->symlink(dir, dentry, oldname);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}
EXPORT_SYMBOL(vfs_symlink);

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode)
{
    struct inode *inode = old_dentry->d_inode;
    unsigned int max_links = dir->i_sb->s_max_links;
    if (!inode)
        return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    error = security_inode_link(old_dentry, dir, new_dentry);
    if (error)
        return error;
    mutex_lock(&inode->i_mutex);
    // An unlinked file gets no new name, except an unnamed temporary file.
    if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else {
        error = try_break_deleg(inode, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!error && (inode->i_state & I_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    mutex_unlock(&inode->i_mutex);
    if (!error)
        fsnotify_link(dir, inode, new_dentry);
    return error;
}
EXPORT_SYMBOL(vfs_link);

static int vfs_rename_dir(struct inode *old_dir, struct dentry *old_dentry,
                          struct inode *new_dir, struct dentry *new_dentry)
{
    int error;
    struct inode *target = new_dentry->d_inode;
    unsigned int max_links = new_dir->i_sb->s_max_links;
    // Moving elsewhere rewrites the directory's "..".
    if (new_dir != old_dir) {
        error = inode_permission(old_dentry->d_inode, MAY_WRITE);
        if (error)
            return error;
    }
    error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        return error;
    dget(new_dentry);
    if (target)
        mutex_lock(&target->i_mutex);
    error = -EBUSY;
    if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        goto out;
    error = -EMLINK;
    if (max_links && !target && new_dir != old_dir && new_dir->i_nlink >= max_links)
        goto out;
    if (target)
        shrink_dcache_parent(new_dentry);
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        goto out;
    if (target) {
        target->i_flags |= S_DEAD;
        dont_mount(new_dentry);
    }
out:
    if (target)
        mutex_unlock(&target->i_mutex);
    dput(new_dentry);
    if (!error && !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
        d_move(old_dentry, new_dentry);
    return error;
}

static int vfs_rename_other(struct inode *old_dir, struct dentry *old_dentry,
                            struct inode *new_dir, struct dentry *new_dentry,
                            struct inode **delegated_inode)
{
    struct inode *target = new_dentry->d_inode;
    struct inode *source = old_dentry->d_inode;
    int error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        return error;
    dget(new_dentry);
    lock_two_nondirectories(source, target);
    error = -EBUSY;
    if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        goto out;
    error = try_break_deleg(source, delegated_inode);
    if (error)
        goto out;
    if (target) {
        error = try_break_deleg(target, delegated_inode);
        if (error)
            goto out;
    }
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        goto out;
    if (target)
        dont_mount(new_dentry);
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
        d_move(old_dentry, new_dentry);
out:
    unlock_two_nondirectories(source, target);
    dput(new_dentry);
    return error;
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
               struct dentry *new_dentry, struct inode **delegated_inode)
{
    if (old_dentry->d_inode == new_dentry->d_inode)
        return 0;
    bool is_dir = d_is_dir(old_dentry);
    int error = may_delete(old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!new_dentry->d_inode)
        error = may_create(new_dir, new_dentry);
    else
        error = may_delete(new_dir, new_dentry, is_dir);
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;
    // The rename replaces the name the moved-from event reports.
    const unsigned char *old_name =
        (const unsigned char *)kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
    struct inode *target = new_dentry->d_inode;
    if (is_dir)
        error = vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry);
    else
        error = vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry, delegated_inode);
    if (!error)
        fsnotify_move(old_dir, new_dir, old_name, is_dir, target, old_dentry);
    kfree(old_name);
    return error;
}
EXPORT_SYMBOL(vfs_rename);

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
    struct dentry *p;
    if (p1 == p2) {
        mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    p = d_ancestor(p2, p1);
    if (p) {
        mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT);
        mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_CHILD);
        return p;
    }
    p = d_ancestor(p1, p2);
    mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
    mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_CHILD);
    return p;
}
EXPORT_SYMBOL(lock_rename);

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
    mutex_unlock(&p1->d_inode->i_mutex);
    if (p1 != p2) {
        mutex_unlock(&p2->d_inode->i_mutex);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}
EXPORT_SYMBOL(unlock_rename);

// ---- System calls ------------------------------------------------------------------------

static inline bool retry_estale(long error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}

static int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:         // a regular file
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

long sys_mknodat(int dfd, user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
    struct path path;
    unsigned int lookup_flags = 0;
    int error = may_mknod(mode);
    if (error)
        return error;
retry:
    struct dentry *dentry = user_path_create(dfd, filename, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= (umode_t)~current_umask();
    error = security_path_mknod(&path, dentry, mode, dev);
    if (!error) {
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            error = vfs_create(path.dentry->d_inode, dentry, mode, true);
            break;
        case S_IFCHR:
        case S_IFBLK:
            error = vfs_mknod(path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
            break;
        case S_IFIFO:
        case S_IFSOCK:
            error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
            break;
        }
    }
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_mknod(user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
    return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

long sys_mkdirat(int dfd, user_ptr<const char> pathname, umode_t mode)
{
    struct path path;
    unsigned int lookup_flags = LOOKUP_DIRECTORY;
    int error;
retry:
    struct dentry *dentry = user_path_create(dfd, pathname, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= (umode_t)~current_umask();
    error = security_path_mkdir(&path, dentry, mode);
    if (!error)
        error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_mkdir(user_ptr<const char> pathname, umode_t mode)
{
    return sys_mkdirat(AT_FDCWD, pathname, mode);
}

static long do_rmdir(int dfd, user_ptr<const char> pathname)
{
    int error;
    struct filename *name;
    struct dentry *dentry;
    struct nameidata nd;
    unsigned int lookup_flags = 0;
retry:
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);
    switch (nd.last_type) {
    case LAST_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case LAST_DOT:
        error = -EINVAL;
        goto exit1;
    case LAST_ROOT:
        error = -EBUSY;
        goto exit1;
    }
    nd.flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;
    mutex_lock_nested(&nd.path.dentry->d_inode->i_mutex, I_MUTEX_PARENT);
    dentry = lookup_hash(&nd);
    error = (int)PTR_ERR(dentry);
    if (IS_ERR(dentry))
        goto exit2;
    if (!dentry->d_inode) {
        error = -ENOENT;
        goto exit3;
    }
    error = security_path_rmdir(&nd.path, dentry);
    if (error)
        goto exit3;
    error = vfs_rmdir(nd.path.dentry->d_inode, dentry);
exit3:
    dput(dentry);
exit2:
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    putname(name);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_rmdir(user_ptr<const char> pathname)
{
    return do_rmdir(AT_FDCWD, pathname);
}

static long do_unlinkat(int dfd, user_ptr<const char> pathname)
{
    int error;
    struct filename *name;
    struct dentry *dentry;
    struct nameidata nd;
    struct inode *inode = nullptr;
    struct inode *delegated_inode = nullptr;
    unsigned int lookup_flags = 0;
retry:
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);
    error = -EISDIR;
    if (nd.last_type != LAST_NORM)
        goto exit1;
    nd.flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;
retry_deleg:
    mutex_lock_nested(&nd.path.dentry->d_inode->i_mutex, I_MUTEX_PARENT);
    dentry = lookup_hash(&nd);
    error = (int)PTR_ERR(dentry);
    if (!IS_ERR(dentry)) {
        // A name with a trailing slash must be a directory, which unlink refuses.
        if (nd_trailing_slash(&nd)) {
            if (d_is_negative(dentry))
                error = -ENOENT;
            else if (d_is_dir(dentry))
                error = -EISDIR;
            else
                error = -ENOTDIR;
            goto exit2;
        }
        inode = dentry->d_inode;
        if (d_is_negative(dentry) || !inode) {
            error = -ENOENT;
            goto exit2;
        }
        // The final release of a large file happens after the parent is unlocked.
        ihold(inode);
        error = security_path_unlink(&nd.path, dentry);
        if (error)
            goto exit2;
        error = vfs_unlink(nd.path.dentry->d_inode, dentry, &delegated_inode);
exit2:
        dput(dentry);
    }
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    if (inode)
        iput(inode);
    inode = nullptr;
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    putname(name);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        inode = nullptr;
        goto retry;
    }
    return error;
}

long sys_unlinkat(int dfd, user_ptr<const char> pathname, int flag)
{
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, pathname);
}

long sys_unlink(user_ptr<const char> pathname)
{
    return do_unlinkat(AT_FDCWD, pathname);
}

long sys_symlinkat(user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname)
{
    int error;
    struct dentry *dentry;
    struct path path;
    unsigned int lookup_flags = 0;
    struct filename *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
retry:
    dentry = user_path_create(newdfd, newname, &path, lookup_flags);
    error = (int)PTR_ERR(dentry);
    if (IS_ERR(dentry))
        goto out_putname;
    error = security_path_symlink(&path, dentry, from->name);
    if (!error)
        error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out_putname:
    putname(from);
    return error;
}

long sys_symlink(user_ptr<const char> oldname, user_ptr<const char> newname)
{
    return sys_symlinkat(oldname, AT_FDCWD, newname);
}

// A source that may be linked by anyone who can read and write it.
static bool safe_hardlink_source(struct inode *inode)
{
    umode_t mode = inode->i_mode;
    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    if (inode_permission(inode, MAY_READ | MAY_WRITE))
        return false;
    return true;
}

static int may_linkat(struct path *link)
{
    if (!sysctl_protected_hardlinks)
        return 0;
    struct inode *inode = link->dentry->d_inode;
    if (uid_eq(current_cred()->fsuid, inode->i_uid) || safe_hardlink_source(inode) ||
        capable(CAP_FOWNER))
        return 0;
    audit_log_link_denied("linkat", link);
    return -EPERM;
}

long sys_linkat(int olddfd, user_ptr<const char> oldname, int newdfd,
                user_ptr<const char> newname, int flags)
{
    struct dentry *new_dentry;
    struct path old_path, new_path;
    struct inode *delegated_inode = nullptr;
    unsigned int how = 0;
    int error;
    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    // Linking a descriptor's file by an empty name would let anyone who got
    // the descriptor give it a name.
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = LOOKUP_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;
retry:
    error = user_path_at(olddfd, oldname, how, &old_path);
    if (error)
        return error;
    new_dentry = user_path_create(newdfd, newname, &new_path, how & LOOKUP_REVAL);
    error = (int)PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = may_linkat(&old_path);
    if (error)
        goto out_dput;
    error = security_path_link(old_path.dentry, &new_path, new_dentry);
    if (error)
        goto out_dput;
    error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error) {
            path_put(&old_path);
            goto retry;
        }
    }
    if (retry_estale(error, how)) {
        path_put(&old_path);
        how |= LOOKUP_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return error;
}

long sys_link(user_ptr<const char> oldname, user_ptr<const char> newname)
{
    return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long sys_renameat(int olddfd, user_ptr<const char> oldname, int newdfd,
                  user_ptr<const char> newname)
{
    struct dentry *old_dir, *new_dir;
    struct dentry *old_dentry, *new_dentry;
    struct dentry *trap;
    struct nameidata oldnd, newnd;
    struct inode *delegated_inode = nullptr;
    struct filename *from;
    struct filename *to;
    unsigned int lookup_flags = 0;
    bool should_retry = false;
    int error;
retry:
    from = user_path_parent(olddfd, oldname, &oldnd, lookup_flags);
    if (IS_ERR(from)) {
        error = (int)PTR_ERR(from);
        goto exit;
    }
    to = user_path_parent(newdfd, newname, &newnd, lookup_flags);
    if (IS_ERR(to)) {
        error = (int)PTR_ERR(to);
        goto exit1;
    }
    error = -EXDEV;
    if (oldnd.path.mnt != newnd.path.mnt)
        goto exit2;
    old_dir = oldnd.path.dentry;
    error = -EBUSY;
    if (oldnd.last_type != LAST_NORM)
        goto exit2;
    new_dir = newnd.path.dentry;
    if (newnd.last_type != LAST_NORM)
        goto exit2;
    error = mnt_want_write(oldnd.path.mnt);
    if (error)
        goto exit2;
    oldnd.flags &= ~LOOKUP_PARENT;
    newnd.flags &= ~LOOKUP_PARENT;
    newnd.flags |= LOOKUP_RENAME_TARGET;
retry_deleg:
    trap = lock_rename(new_dir, old_dir);
    old_dentry = lookup_hash(&oldnd);
    error = (int)PTR_ERR(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (d_is_negative(old_dentry))
        goto exit4;
    // A trailing slash on either name asks for a directory.
    if (!d_is_dir(old_dentry)) {
        error = -ENOTDIR;
        if (nd_trailing_slash(&oldnd) || nd_trailing_slash(&newnd))
            goto exit4;
    }
    // Moving a directory into its own subtree.
    error = -EINVAL;
    if (old_dentry == trap)
        goto exit4;
    new_dentry = lookup_hash(&newnd);
    error = (int)PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    // The target is an ancestor of the source.
    error = -ENOTEMPTY;
    if (new_dentry == trap)
        goto exit5;
    error = security_path_rename(&oldnd.path, old_dentry, &newnd.path, new_dentry);
    if (error)
        goto exit5;
    error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry,
                       &delegated_inode);
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(new_dir, old_dir);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(oldnd.path.mnt);
exit2:
    if (retry_estale(error, lookup_flags))
        should_retry = true;
    path_put(&newnd.path);
    putname(to);
exit1:
    path_put(&oldnd.path);
    putname(from);
    if (should_retry) {
        should_retry = false;
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
exit:
    return error;
}

long sys_rename(user_ptr<const char> oldname, user_ptr<const char> newname)
{
    return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}

} // extern "C"
