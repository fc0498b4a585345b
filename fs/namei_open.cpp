// Opening and creating files by name: the last component of an open is
// looked up, created, opened atomically by the file system, or followed.
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/namei.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <uapi/tovra/fcntl.h>
#include "namei_internal.h"
#include <tovra/auditsc.h>

extern "C" {

int get_write_access(struct inode *inode)
{
    // Negative counts mean the file is denied write access (being executed).
    int old = atomic_read(&inode->i_writecount);
    for (;;) {
        if (old < 0)
            return -ETXTBSY;
        int seen = atomic_cmpxchg(&inode->i_writecount, old, old + 1);
        if (seen == old)
            return 0;
        old = seen;
    }
}
EXPORT_SYMBOL(get_write_access);

void put_write_access(struct inode *inode)
{
    atomic_dec(&inode->i_writecount);
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = security_inode_create(dir, dentry, mode);
    if (error)
        return error;
    error = dir->i_op->create(dir, dentry, mode, want_excl);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}
EXPORT_SYMBOL(vfs_create);

int may_open(struct path *path, int acc_mode, int flag)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    if (!acc_mode)
        return 0;       // O_PATH
    if (!inode)
        return -ENOENT;
    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (path->mnt->mnt_flags & MNT_NODEV)
            return -EACCES;
        [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    }
    int error = inode_permission(inode, acc_mode);
    if (error)
        return error;
    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
        return -EPERM;
    return 0;
}
EXPORT_SYMBOL(may_open);

static int handle_truncate(struct file *filp)
{
    struct path *path = &filp->f_path;
    struct inode *inode = path->dentry->d_inode;
    int error = get_write_access(inode);
    if (error)
        return error;
    error = locks_verify_locked(filp);
    if (!error)
        error = security_path_truncate(path);
    if (!error)
        error = do_truncate(path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(inode);
    return error;
}

// The checks of a creation that the file system's atomic open will make.
static int may_o_create(struct path *dir, struct dentry *dentry, umode_t mode)
{
    int error = security_path_mknod(dir, dentry, mode, 0);
    if (error)
        return error;
    error = inode_permission(dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    return security_inode_create(dir->dentry->d_inode, dentry, mode);
}

static inline bool open_may_write(int flag)
{
    return flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR);
}

// The file system opens (and maybe creates) in one step. Result as lookup_open.
static int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path,
                       struct file *file, const struct open_flags *op, bool got_write,
                       bool need_lookup, int *opened)
{
    struct inode *dir = nd->path.dentry->d_inode;
    unsigned int open_flag = (unsigned int)op->open_flag;
    umode_t mode;
    int error;
    int acc_mode;
    int create_error = 0;
    struct dentry *const DENTRY_NOT_SET = (struct dentry *)-1UL;
    bool excl;

    BUG_ON(dentry->d_inode);
    if ((open_flag & O_ACCMODE) == 3)
        open_flag = (open_flag & ~O_ACCMODE) | O_RDWR;
    if (IS_DEADDIR(dir)) {
        error = -ENOENT;
        goto out;
    }
    mode = op->mode;
    if ((open_flag & O_CREAT) && !IS_POSIXACL(dir))
        mode &= (umode_t)~current_umask();
    excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
    if (excl)
        open_flag &= ~O_TRUNC;
    if (open_may_write((int)open_flag) && !got_write) {
        if (!(open_flag & O_CREAT))
            goto no_open;
        if (open_flag & (O_EXCL | O_TRUNC)) {
            create_error = -EROFS;
            goto no_open;
        }
        create_error = -EROFS;
        open_flag &= ~O_CREAT;
    }
    if (open_flag & O_CREAT) {
        error = may_o_create(&nd->path, dentry, mode);
        if (error) {
            create_error = error;
            if (open_flag & O_EXCL)
                goto no_open;
            open_flag &= ~O_CREAT;
        }
    }
    if (nd->flags & LOOKUP_DIRECTORY)
        open_flag |= O_DIRECTORY;
    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = nd->path.mnt;
    error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
    if (error < 0) {
        if (create_error && error == -ENOENT)
            error = create_error;
        goto out;
    }
    if (error) {        // 1: not opened; the file system says which dentry
        if (WARN_ON_ONCE(file->f_path.dentry == DENTRY_NOT_SET)) {
            error = -EIO;
            goto out;
        }
        if (file->f_path.dentry) {
            dput(dentry);
            dentry = file->f_path.dentry;
        }
        if (*opened & FILE_CREATED)
            fsnotify_create(dir, dentry);
        if (!dentry->d_inode) {
            WARN_ON_ONCE(*opened & FILE_CREATED);
            if (create_error) {
                error = create_error;
                goto out;
            }
        } else if (excl && !(*opened & FILE_CREATED)) {
            error = -EEXIST;
            goto out;
        }
        goto looked_up;
    }
    // Opened.
    acc_mode = op->acc_mode;
    if (*opened & FILE_CREATED) {
        WARN_ON_ONCE(!(open_flag & O_CREAT));
        fsnotify_create(dir, dentry);
        acc_mode = MAY_OPEN;
    }
    error = may_open(&file->f_path, acc_mode, (int)open_flag);
    if (error)
        fput(file);
out:
    dput(dentry);
    return error;

no_open:
    if (need_lookup) {
        dentry = lookup_real(dir, dentry, nd->flags);
        if (IS_ERR(dentry))
            return (int)PTR_ERR(dentry);
    }
    if (create_error) {
        // A negative result, or truncating a regular file, needed the
        // creation or the write that was refused.
        if (!dentry->d_inode ||
            ((op->open_flag & O_TRUNC) && S_ISREG(dentry->d_inode->i_mode))) {
            error = create_error;
            goto out;
        }
        // Otherwise a later step gives the right error.
    }
looked_up:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
}

// Under the directory's i_mutex. 1: path is the dentry to open (created if
// FILE_CREATED); 0: the file system opened the file; negative: error.
static int lookup_open(struct nameidata *nd, struct path *path, struct file *file,
                       const struct open_flags *op, bool got_write, int *opened)
{
    struct dentry *dir = nd->path.dentry;
    struct inode *dir_inode = dir->d_inode;
    bool need_lookup;
    int error;
    *opened &= ~FILE_CREATED;
    struct dentry *dentry = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    if (!need_lookup && dentry->d_inode)
        goto out_no_open;
    if ((nd->flags & LOOKUP_OPEN) && dir_inode->i_op->atomic_open)
        return atomic_open(nd, dentry, path, file, op, got_write, need_lookup, opened);
    if (need_lookup) {
        dentry = lookup_real(dir_inode, dentry, nd->flags);
        if (IS_ERR(dentry))
            return (int)PTR_ERR(dentry);
    }
    if (!dentry->d_inode && (op->open_flag & O_CREAT)) {
        umode_t mode = op->mode;
        if (!IS_POSIXACL(dir_inode))
            mode &= (umode_t)~current_umask();
        if (!got_write) {
            error = -EROFS;
            goto out_dput;
        }
        *opened |= FILE_CREATED;
        error = security_path_mknod(&nd->path, dentry, mode, 0);
        if (error)
            goto out_dput;
        error = vfs_create(dir_inode, dentry, mode, nd->flags & LOOKUP_EXCL);
        if (error)
            goto out_dput;
    }
out_no_open:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
out_dput:
    dput(dentry);
    return error;
}

// The last component of an open. 1: a symlink to follow (path holds it);
// otherwise the walk is over and the result is 0 or an error.
static int do_last(struct nameidata *nd, struct path *path, struct file *file,
                   const struct open_flags *op, int *opened, struct filename *name)
{
    struct dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool will_truncate = open_flag & O_TRUNC;
    bool got_write = false;
    int acc_mode = op->acc_mode;
    struct inode *inode = nullptr;
    bool symlink_ok = false;
    struct path save_parent = { nullptr, nullptr };
    bool retried = false;
    int error;

    nd->flags &= ~LOOKUP_PARENT;
    nd->flags |= (unsigned int)op->intent;

    if (nd->last_type != LAST_NORM) {
        error = handle_dots(nd, nd->last_type);
        if (error)
            return error;
        goto finish_open;
    }

    if (!(open_flag & O_CREAT)) {
        if (nd_trailing_slash(nd))
            nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        if ((open_flag & O_PATH) && !(nd->flags & LOOKUP_FOLLOW))
            symlink_ok = true;
        error = lookup_fast(nd, path, &inode);
        if (!error)
            goto finish_lookup;
        if (error < 0)
            goto out;
    } else {
        error = complete_walk(nd);
        if (error)
            return error;
        audit_inode(name, dir, LOOKUP_PARENT);
        error = -EISDIR;
        if (nd_trailing_slash(nd))
            goto out;
    }

retry_lookup:
    if (open_may_write(op->open_flag)) {
        error = mnt_want_write(nd->path.mnt);
        if (!error)
            got_write = true;
        // A failure counts only if something must be created or written.
    }
    mutex_lock(&dir->d_inode->i_mutex);
    error = lookup_open(nd, path, file, op, got_write, opened);
    mutex_unlock(&dir->d_inode->i_mutex);
    if (error <= 0) {
        if (error)
            goto out;
        if ((*opened & FILE_CREATED) || !S_ISREG(file->f_inode->i_mode))
            will_truncate = false;
        audit_inode(name, file->f_path.dentry, 0);
        goto opened;
    }
    if (*opened & FILE_CREATED) {
        // A new file is not truncated again nor checked for write permission.
        open_flag &= ~O_TRUNC;
        will_truncate = false;
        acc_mode = MAY_OPEN;
        path_to_nameidata(path, nd);
        goto finish_open_created;
    }
    // Also a name refused below is in the call's record.
    if (path->dentry->d_inode)
        audit_inode(name, path->dentry, 0);
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }
    error = -EEXIST;
    if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))
        goto exit_dput;
    error = follow_managed(path, nd->flags);
    if (error < 0)
        goto exit_dput;
    if (error)
        nd->flags |= LOOKUP_JUMPED;
    inode = path->dentry->d_inode;

finish_lookup:
    error = -ENOENT;
    if (!inode || d_is_negative(path->dentry)) {
        path_to_nameidata(path, nd);
        goto out;
    }
    if (should_follow_link(path->dentry, !symlink_ok)) {
        // The link is followed with references; unlazy_walk takes none on
        // a mount crossed to reach it, so that case starts again with them.
        if (nd->flags & LOOKUP_RCU) {
            if (nd->path.mnt != path->mnt || unlazy_walk(nd, path->dentry)) {
                error = -ECHILD;
                goto out;
            }
        }
        return 1;
    }
    if ((nd->flags & LOOKUP_RCU) || nd->path.mnt != path->mnt) {
        path_to_nameidata(path, nd);
    } else {
        // Keep the parent for one retry if the file system says it was stale.
        save_parent.dentry = nd->path.dentry;
        save_parent.mnt = mntget(path->mnt);
        nd->path.dentry = path->dentry;
    }
    nd->inode = inode;

finish_open:
    error = complete_walk(nd);
    if (error) {
        if (save_parent.dentry)
            path_put(&save_parent);
        return error;
    }
    audit_inode(name, nd->path.dentry, 0);
    error = -EISDIR;
    if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
        goto out;
    error = -ENOTDIR;
    if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        goto out;
    if (!d_is_file(nd->path.dentry) || !S_ISREG(nd->inode->i_mode))
        will_truncate = false;
    if (will_truncate) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            goto out;
        got_write = true;
    }
finish_open_created:
    error = may_open(&nd->path, acc_mode, open_flag);
    if (error)
        goto out;
    file->f_path.mnt = nd->path.mnt;
    error = finish_open(file, nd->path.dentry, nullptr, opened);
    if (error) {
        if (error == -EOPENSTALE)
            goto stale_open;
        goto out;
    }
opened:
    error = open_check_o_direct(file);
    if (error)
        goto exit_fput;
    if (will_truncate) {
        error = handle_truncate(file);
        if (error)
            goto exit_fput;
    }
out:
    if (got_write)
        mnt_drop_write(nd->path.mnt);
    if (save_parent.dentry)
        path_put(&save_parent);
    terminate_walk(nd);
    return error;

exit_dput:
    path_put_conditional(path, nd);
    goto out;
exit_fput:
    fput(file);
    goto out;

stale_open:
    if (!save_parent.dentry || retried)
        goto out;
    BUG_ON(save_parent.dentry != dir);
    path_put(&nd->path);
    nd->path = save_parent;
    nd->inode = dir->d_inode;
    save_parent.mnt = nullptr;
    save_parent.dentry = nullptr;
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }
    retried = true;
    goto retry_lookup;
}

static int do_tmpfile(int dfd, struct filename *pathname, struct nameidata *nd, int flags,
                      const struct open_flags *op, struct file *file, int *opened)
{
    static const struct qstr slash_name = QSTR_INIT("/", 1);
    struct dentry *child;
    struct inode *dir;
    int error = path_lookupat(dfd, pathname->name, (unsigned int)flags | LOOKUP_DIRECTORY, nd);
    if (error)
        return error;
    error = mnt_want_write(nd->path.mnt);
    if (error)
        goto out;
    dir = nd->path.dentry->d_inode;
    error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        goto out2;
    error = -EOPNOTSUPP;
    if (!dir->i_op->tmpfile)
        goto out2;
    child = d_alloc(nd->path.dentry, &slash_name);
    error = -ENOMEM;
    if (!child)
        goto out2;
    nd->flags &= ~LOOKUP_DIRECTORY;
    nd->flags |= (unsigned int)op->intent;
    dput(nd->path.dentry);
    nd->path.dentry = child;
    error = dir->i_op->tmpfile(dir, nd->path.dentry, op->mode);
    if (error)
        goto out2;
    audit_inode(pathname, nd->path.dentry, 0);
    error = may_open(&nd->path, op->acc_mode, op->open_flag);
    if (error)
        goto out2;
    file->f_path.mnt = nd->path.mnt;
    error = finish_open(file, nd->path.dentry, nullptr, opened);
    if (error)
        goto out2;
    error = open_check_o_direct(file);
    if (error) {
        fput(file);
    } else if (!(op->open_flag & O_EXCL)) {
        // May be given a name later with link.
        struct inode *inode = file->f_inode;
        spin_lock(&inode->i_lock);
        inode->i_state |= I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
out2:
    mnt_drop_write(nd->path.mnt);
out:
    path_put(&nd->path);
    return error;
}

static struct file *path_openat(int dfd, struct filename *pathname, struct nameidata *nd,
                                const struct open_flags *op, int flags)
{
    struct file *base = nullptr;
    struct path path;
    int opened = 0;
    int error;
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_flags = (unsigned int)op->open_flag;

    if (file->f_flags & __O_TMPFILE) {
        error = do_tmpfile(dfd, pathname, nd, flags, op, file, &opened);
        goto out;
    }
    error = path_init(dfd, pathname->name, (unsigned int)flags | LOOKUP_PARENT, nd, &base);
    if (error)
        goto out;
    current->total_link_count = 0;
    error = link_path_walk(pathname->name, nd);
    if (error)
        goto out;
    error = do_last(nd, &path, file, op, &opened, pathname);
    while (error > 0) {
        struct path link = path;
        void *cookie;
        if (!(nd->flags & LOOKUP_FOLLOW)) {
            path_put_conditional(&path, nd);
            path_put(&nd->path);
            error = -ELOOP;
            break;
        }
        error = may_follow_link(&link, nd);
        if (error)
            break;
        nd->flags |= LOOKUP_PARENT;
        nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
        error = follow_link(&link, nd, &cookie);
        if (error)
            break;
        error = do_last(nd, &path, file, op, &opened, pathname);
        put_link(nd, &link, cookie);
    }
out:
    if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
        path_put(&nd->root);
        nd->root.mnt = nullptr;
    }
    if (base)
        fput(base);
    if (!(opened & FILE_OPENED)) {
        BUG_ON(!error);
        put_filp(file);
    }
    if (error) {
        if (error == -EOPENSTALE)
            error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
        file = (struct file *)ERR_PTR(error);
    }
    return file;
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    struct nameidata nd;
    int flags = op->lookup_flags;
    struct file *filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_RCU);
    if (filp == ERR_PTR(-ECHILD))
        filp = path_openat(dfd, pathname, &nd, op, flags);
    if (filp == ERR_PTR(-ESTALE))
        filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_REVAL);
    return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op)
{
    struct nameidata nd;
    int flags = op->lookup_flags | LOOKUP_ROOT;
    nd.root.mnt = mnt;
    nd.root.dentry = dentry;
    if (d_is_symlink(dentry) && (op->intent & LOOKUP_OPEN))
        return (struct file *)ERR_PTR(-ELOOP);
    struct filename filename = {};
    filename.name = name;
    struct file *file = path_openat(-1, &filename, &nd, op, flags | LOOKUP_RCU);
    if (file == ERR_PTR(-ECHILD))
        file = path_openat(-1, &filename, &nd, op, flags);
    if (file == ERR_PTR(-ESTALE))
        file = path_openat(-1, &filename, &nd, op, flags | LOOKUP_REVAL);
    return file;
}

} // extern "C"
