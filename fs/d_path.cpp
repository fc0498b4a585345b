// Path text of a (mount, dentry) pair, built backwards from the end of the
// caller's buffer: d_path and its relatives, and the getcwd call. Readers
// run lock-free under RCU first and retry holding rename_lock and
// mount_lock when a move or a mount change disturbed them.
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/rcupdate.h>
#include <tovra/namei.h>
#include <tovra/export.h>
#include "mount.h"

namespace {

// Builder state: text grows towards the buffer's start.
struct text_buf {
    char *pos;
    int len;    // room left before pos
};

int prepend(text_buf *b, const char *str, int namelen)
{
    b->len -= namelen;
    if (b->len < 0)
        return -ENAMETOOLONG;
    b->pos -= namelen;
    memcpy(b->pos, str, namelen);
    return 0;
}

} // namespace

extern "C" {

// The name may be switched under us: copy at most the length read, and stop
// at a NUL, so that we never run past the buffer that holds it.
static int prepend_name(text_buf *b, const struct qstr *name)
{
    const char *dname = (const char *)READ_ONCE(name->name);
    u32 dlen = READ_ONCE(name->len);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);

    b->len -= (int)dlen + 1;
    if (b->len < 0)
        return -ENAMETOOLONG;
    char *p = b->pos - dlen - 1;
    b->pos = p;
    *p++ = '/';
    while (dlen--) {
        char c = *dname++;
        if (!c)
            break;
        *p++ = c;
    }
    // A short copy (early NUL) leaves stale bytes behind; they are
    // overwritten by the retry that the changed sequence forces.
    return 0;
}

} // extern "C"

namespace {

// Lock-free on the first pass; a second pass holds the lock exclusively.
inline void seq_begin_or_lock(seqlock_t *lock, unsigned *seq)
{
    if (!(*seq & 1))
        *seq = read_seqbegin(lock);
    else
        read_seqlock_excl(lock);
}

inline bool seq_need_retry(seqlock_t *lock, unsigned seq)
{
    return !(seq & 1) && read_seqretry(lock, seq);
}

inline void seq_done(seqlock_t *lock, unsigned seq)
{
    if (seq & 1)
        read_sequnlock_excl(lock);
}

} // namespace

extern "C" {

// 0: reached root; 1: the top of a mounted tree not under root; 2: the top
// of a tree mounted in no namespace; -ENAMETOOLONG.
static int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
    unsigned seq, m_seq = 0;
    int error;
    text_buf b;

    rcu_read_lock();
restart_mnt:
    seq_begin_or_lock(&mount_lock, &m_seq);
    seq = 0;
restart:
    {
        struct dentry *dentry = path->dentry;
        struct vfsmount *vfsmnt = path->mnt;
        struct mount *mnt = real_mount(vfsmnt);
        error = 0;
        b.pos = *buffer;
        b.len = *buflen;
        seq_begin_or_lock(&rename_lock, &seq);
        while (dentry != root->dentry || vfsmnt != root->mnt) {
            if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
                struct mount *parent = READ_ONCE(mnt->mnt_parent);
                if (mnt != parent) {
                    dentry = READ_ONCE(mnt->mnt_mountpoint);
                    mnt = parent;
                    vfsmnt = &mnt->mnt;
                    continue;
                }
                static bool warned;
                if ((dentry->d_name.len != 1 || dentry->d_name.name[0] != '/') && !warned) {
                    warned = true;
                    printk(KERN_WARNING "Root dentry has weird name <%.*s>\n",
                           (int)dentry->d_name.len, dentry->d_name.name);
                }
                error = is_mounted(vfsmnt) ? 1 : 2;
                break;
            }
            struct dentry *parent = dentry->d_parent;
            error = prepend_name(&b, &dentry->d_name);
            if (error)
                break;
            dentry = parent;
        }
        if (seq_need_retry(&rename_lock, seq)) {
            seq = 1;
            goto restart;
        }
        seq_done(&rename_lock, seq);
    }
    if (seq_need_retry(&mount_lock, m_seq)) {
        m_seq = 1;
        goto restart_mnt;
    }
    seq_done(&mount_lock, m_seq);
    rcu_read_unlock();

    if (error >= 0 && b.pos == *buffer) {
        if (--b.len < 0)
            error = -ENAMETOOLONG;
        else
            *--b.pos = '/';
    }
    *buffer = b.pos;
    *buflen = b.len;
    return error;
}

} // extern "C"

namespace {

int prepend_str(char **buffer, int *buflen, const char *str, int namelen)
{
    text_buf b = { *buffer, *buflen };
    int err = prepend(&b, str, namelen);
    *buffer = b.pos;
    *buflen = b.len;
    return err;
}

// The task's root and working directory, both referenced, read together.
void get_fs_root_and_pwd(struct fs_struct *fs, struct path *root, struct path *pwd)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    path_get(root);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

} // namespace

extern "C" {

static char *__dentry_path(struct dentry *d, char *buf, int buflen)
{
    char *retval;
    unsigned seq = 0;
    int error;

    if (buflen < 2)
        return (char *)ERR_PTR(-ENAMETOOLONG);

    rcu_read_lock();
restart:
    {
        struct dentry *dentry = d;
        text_buf b = { buf + buflen, buflen };
        error = 0;
        seq_begin_or_lock(&rename_lock, &seq);
        (void)prepend(&b, "", 1);
        // The file system's root prints as "/": the first name covers it.
        retval = b.pos - 1;
        *retval = '/';
        while (!IS_ROOT(dentry)) {
            struct dentry *parent = dentry->d_parent;
            error = prepend_name(&b, &dentry->d_name);
            if (error)
                break;
            retval = b.pos;
            dentry = parent;
        }
        if (seq_need_retry(&rename_lock, seq)) {
            seq = 1;
            goto restart;
        }
        seq_done(&rename_lock, seq);
    }
    rcu_read_unlock();
    if (error)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return retval;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    char *res = buf + buflen;
    prepend_str(&res, &buflen, "\0", 1);
    int error = prepend_path(path, root, &res, &buflen);
    if (error < 0)
        return (char *)ERR_PTR(error);
    if (error > 0)
        return nullptr;
    return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
    struct path root = {};
    char *res = buf + buflen;
    prepend_str(&res, &buflen, "\0", 1);
    int error = prepend_path(path, &root, &res, &buflen);
    if (error > 1)
        error = -EINVAL;
    if (error < 0)
        return (char *)ERR_PTR(error);
    return res;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    char *res = buf + buflen;
    struct path root;
    int error;

    // A pseudo file's name is made by its file system, unless it is the
    // root of a mount (then it prints as the mount point's path).
    if (path->dentry->d_op && path->dentry->d_op->d_dname &&
        (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
        return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

    rcu_read_lock();
    // A kernel thread may have no root: every path is then absolute.
    root = {};
    if (struct fs_struct *fs = current->fs) {
        unsigned seq;
        do {
            seq = read_seqcount_begin(&fs->seq);
            root = fs->root;
        } while (read_seqcount_retry(&fs->seq, seq));
    }
    error = prepend_str(&res, &buflen, "\0", 1);
    if (!error && d_unlinked(path->dentry))
        error = prepend_str(&res, &buflen, " (deleted)", 10);
    if (!error)
        error = prepend_path(path, &root, &res, &buflen);
    rcu_read_unlock();

    if (error < 0)
        res = (char *)ERR_PTR(error);
    return res;
}
EXPORT_SYMBOL(d_path);

char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
{
    va_list args;
    char temp[64];
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buffer += buflen - sz;
    return (char *)memcpy(buffer, temp, sz);
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char *end = buffer + buflen;
    text_buf b = { end, buflen };
    // prepend_name writes the '/' before the name.
    if (prepend(&b, " (deleted)", 11) || prepend_name(&b, &dentry->d_name))
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return b.pos;
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
    return __dentry_path(dentry, buf, buflen);
}
EXPORT_SYMBOL(dentry_path_raw);

char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
    char *p = nullptr;
    char *retval;

    if (d_unlinked(dentry)) {
        p = buf + buflen;
        if (prepend_str(&p, &buflen, "//deleted", 10) != 0)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        buflen++;
    }
    retval = __dentry_path(dentry, buf, buflen);
    if (!IS_ERR(retval) && p)
        *p = '/';   // the path's NUL becomes the first '/' of "//deleted"
    return retval;
}

} // extern "C"

extern "C" long sys_getcwd(user_ptr<char> buf, unsigned long size)
{
    struct path pwd, root;
    char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (!page)
        return -ENOMEM;

    long error;
    get_fs_root_and_pwd(current->fs, &root, &pwd);

    error = -ENOENT;
    if (!d_unlinked(pwd.dentry)) {
        char *cwd = page + PATH_MAX;
        int buflen = PATH_MAX;

        prepend_str(&cwd, &buflen, "\0", 1);
        error = prepend_path(&pwd, &root, &cwd, &buflen);
        if (error >= 0) {
            // Outside the task's root (after chroot): say so.
            if (error > 0)
                error = prepend_str(&cwd, &buflen, "(unreachable)", 13);
            if (error >= 0) {
                unsigned long len = PATH_MAX + page - cwd;
                error = -ERANGE;
                if (len <= size) {
                    error = len;
                    if (copy_to_user(buf, cwd, len))
                        error = -EFAULT;
                }
            }
        }
    }
    path_put(&pwd);
    path_put(&root);
    kmem_cache_free(names_cachep, page);
    return error;
}
