// The path walk: importing names from user space, walking them component by
// component from a root, the working directory or a descriptor, crossing
// mounts and automount points, following symbolic links within the nesting
// and total limits, and the lookup entry points built on it.
//
// A walk starts lock-free and turns into a reference walk in place when it
// must sleep, create, follow a link or revalidate; a failed conversion ends
// the attempt with -ECHILD and the caller repeats it with references, then
// once with LOOKUP_REVAL on -ESTALE. Hashing reads four bytes at a time but
// never past the page that holds the name's end.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <uapi/tovra/fcntl.h>
#include "mount.h"
#include "namei_internal.h"
#include <tovra/auditsc.h>

extern "C" {

int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}
EXPORT_SYMBOL(path_get);

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}
EXPORT_SYMBOL(path_put);

// ---- Importing names -----------------------------------------------------------

struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty)
{
    // A call that looks the same user name up twice shares one copy.
    if (struct filename *again = audit_reusename(filename))
        return again;
    auto *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (!result)
        return (struct filename *)ERR_PTR(-ENOMEM);
    // The name lives right after the header in the same buffer.
    char *kname = (char *)result + sizeof(*result);
    result->name = kname;
    result->separate = false;
    long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
    long err = 0;
    if (len < 0) {
        err = len;
        goto error;
    }
    if (len == EMBEDDED_NAME_MAX) {
        // Too long for the shared buffer: the whole buffer becomes the name.
        kname = (char *)result;
        result = (struct filename *)kzalloc(sizeof(*result), GFP_KERNEL);
        if (!result) {
            result = (struct filename *)kname;
            err = -ENOMEM;
            goto error;
        }
        result->name = kname;
        result->separate = true;
        len = strncpy_from_user(kname, filename, PATH_MAX);
        if (len < 0) {
            err = len;
            goto error;
        }
        if (len == PATH_MAX) {
            err = -ENAMETOOLONG;
            goto error;
        }
    }
    if (!len) {
        if (empty)
            *empty = 1;
        if (!(flags & LOOKUP_EMPTY)) {
            err = -ENOENT;
            goto error;
        }
    }
    result->uptr = filename;
    result->aname = nullptr;
    audit_getname(result);
    return result;

error:
    final_putname(result);
    return (struct filename *)ERR_PTR(err);
}
EXPORT_SYMBOL(getname_flags);

struct filename *getname(user_ptr<const char> filename)
{
    return getname_flags(filename, 0, nullptr);
}
EXPORT_SYMBOL(getname);

struct filename *getname_kernel(const char *filename)
{
    size_t len = strlen(filename);
    if (len >= (size_t)EMBEDDED_NAME_MAX)
        return (struct filename *)ERR_PTR(-ENAMETOOLONG);
    auto *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (!result)
        return (struct filename *)ERR_PTR(-ENOMEM);
    char *kname = (char *)result + sizeof(*result);
    memcpy(kname, filename, len + 1);
    result->name = kname;
    result->uptr = nullptr;
    result->aname = nullptr;
    result->separate = false;
    return result;
}
EXPORT_SYMBOL(getname_kernel);

void final_putname(struct filename *name)
{
    if (name->separate) {
        kmem_cache_free(names_cachep, (void *)name->name);
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}
EXPORT_SYMBOL(final_putname);

// A name recorded by the call in progress is freed by the audit layer at
// the call's exit.
void putname(struct filename *name)
{
    if (unlikely(!audit_dummy_context()))
        return audit_putname(name);
    final_putname(name);
}
EXPORT_SYMBOL(putname);

// ---- Hashing a component -------------------------------------------------------

namespace {

constexpr u32 ONE_BYTES = 0x01010101u;
constexpr u32 HIGH_BYTES = 0x80808080u;
constexpr u32 SLASH_BYTES = 0x2f2f2f2fu;

// Bit 7 of the first zero byte (and maybe of later ones) is set.
inline u32 has_zero(u32 word)
{
    return (word - ONE_BYTES) & ~word & HIGH_BYTES;
}

// Four bytes at p. A word that would cross into the next page is read byte
// by byte up to the NUL, so the walk never touches memory past the string's
// page; within one page the bytes after the NUL are harmless.
inline u32 load_name_word(const char *p)
{
    if (((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - 4) {
        u32 word;
        __builtin_memcpy(&word, p, 4);
        return word;
    }
    u32 word = 0;
    for (int i = 0; i < 4; i++) {
        u32 c = (unsigned char)p[i];
        word |= c << (8 * i);
        if (!c)
            break;
    }
    return word;
}

} // namespace

unsigned long hash_name(const char *name, u32 *hashp)
{
    u32 hash = 0;
    unsigned long len = 0;
    for (;;) {
        u32 word = load_name_word(name + len);
        u32 end = has_zero(word) | has_zero(word ^ SLASH_BYTES);
        if (end) {
            unsigned int bytes = (unsigned int)__builtin_ctz(end) >> 3;
            if (bytes)
                hash += word & ((1u << (8 * bytes)) - 1);
            *hashp = hash;
            return len + bytes;
        }
        hash = (hash + word) * 9;
        len += 4;
    }
}

// ---- Walk state ------------------------------------------------------------------

static void set_root(struct nameidata *nd)
{
    get_fs_root(current->fs, &nd->root);
}

void terminate_walk(struct nameidata *nd)
{
    if (!(nd->flags & LOOKUP_RCU)) {
        path_put(&nd->path);
        return;
    }
    nd->flags &= ~LOOKUP_RCU;
    if (!(nd->flags & LOOKUP_ROOT))
        nd->root.mnt = nullptr;
    rcu_read_unlock();
}

static inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
    return dentry->d_op->d_revalidate(dentry, flags);
}

int complete_walk(struct nameidata *nd)
{
    struct dentry *dentry = nd->path.dentry;
    if (nd->flags & LOOKUP_RCU) {
        // Leave RCU mode; on failure nothing is held.
        nd->flags &= ~LOOKUP_RCU;
        if (!(nd->flags & LOOKUP_ROOT))
            nd->root.mnt = nullptr;
        if (!legitimize_mnt(nd->path.mnt, nd->m_seq)) {
            rcu_read_unlock();
            return -ECHILD;
        }
        if (!lockref_get_not_dead(&dentry->d_lockref)) {
            rcu_read_unlock();
            mntput(nd->path.mnt);
            return -ECHILD;
        }
        if (read_seqcount_retry(&dentry->d_seq, nd->seq)) {
            rcu_read_unlock();
            dput(dentry);
            mntput(nd->path.mnt);
            return -ECHILD;
        }
        rcu_read_unlock();
    }
    if (!(nd->flags & LOOKUP_JUMPED))
        return 0;
    if (!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE))
        return 0;
    int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    if (!status)
        status = -ESTALE;
    path_put(&nd->path);
    return status;
}

// ---- Mount crossing --------------------------------------------------------------

int follow_up(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    read_seqlock_excl(&mount_lock);
    struct mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_excl(&mount_lock);
        return 0;
    }
    mntget(&parent->mnt);
    struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_excl(&mount_lock);
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}
EXPORT_SYMBOL(follow_up);

static int follow_automount(struct path *path, unsigned int flags, bool *need_mntput)
{
    struct dentry *dentry = path->dentry;
    if (!dentry->d_op || !dentry->d_op->d_automount)
        return -EREMOTE;
    // A plain stat of the point sees the directory itself.
    if (!(flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE |
                   LOOKUP_AUTOMOUNT)) && dentry->d_inode)
        return -EISDIR;
    current->total_link_count++;
    if (current->total_link_count >= MAXSYMLINKS)
        return -ELOOP;
    struct vfsmount *mnt = dentry->d_op->d_automount(path);
    if (IS_ERR(mnt)) {
        // The rest of the path would be unreachable behind a plain directory.
        if (PTR_ERR(mnt) == -EISDIR && (flags & LOOKUP_PARENT))
            return -EREMOTE;
        return (int)PTR_ERR(mnt);
    }
    if (!mnt)
        return 0;       // someone else mounted here; the caller's loop finds it
    if (!*need_mntput) {
        mntget(path->mnt);
        *need_mntput = true;
    }
    int err = finish_automount(mnt, path);
    switch (err) {
    case -EBUSY:
        return 0;
    case 0:
        path_put(path);
        path->mnt = mnt;
        path->dentry = dget(mnt->mnt_root);
        return 0;
    default:
        return err;
    }
}

int follow_managed(struct path *path, unsigned int flags)
{
    struct vfsmount *mnt = path->mnt;
    bool need_mntput = false;
    int ret = 0;
    unsigned int managed;
    while ((managed = READ_ONCE(path->dentry->d_flags) & DCACHE_MANAGED_DENTRY)) {
        if (managed & DCACHE_MANAGE_TRANSIT) {
            ret = path->dentry->d_op->d_manage(path->dentry, false);
            if (ret < 0)
                break;
        }
        if (managed & DCACHE_MOUNTED) {
            struct vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                continue;
            }
        }
        if (managed & DCACHE_NEED_AUTOMOUNT) {
            ret = follow_automount(path, flags, &need_mntput);
            if (ret < 0)
                break;
            continue;
        }
        break;
    }
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (ret == -EISDIR)
        ret = 0;
    if (ret < 0)
        return ret;
    return need_mntput && path->mnt != mnt ? 1 : 0;
}

int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}
EXPORT_SYMBOL(follow_down_one);

int follow_down(struct path *path)
{
    unsigned int managed;
    while ((managed = READ_ONCE(path->dentry->d_flags) & DCACHE_MANAGED_DENTRY)) {
        if (managed & DCACHE_MANAGE_TRANSIT) {
            int ret = path->dentry->d_op->d_manage(path->dentry, false);
            if (ret < 0)
                return ret == -EISDIR ? 0 : ret;
        }
        if (!(managed & DCACHE_MOUNTED))
            break;
        if (!follow_down_one(path))
            break;
    }
    return 0;
}
EXPORT_SYMBOL(follow_down);

void follow_mount(struct path *path)
{
    while (d_mountpoint(path->dentry)) {
        if (!follow_down_one(path))
            break;
    }
}

// ".." in reference mode: up within the mount, or to the mount point in the
// parent mount, never above the root; then onto whatever is mounted there.
static void follow_dotdot(struct nameidata *nd)
{
    if (!nd->root.mnt)
        set_root(nd);
    for (;;) {
        struct dentry *old = nd->path.dentry;
        if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (old != nd->path.mnt->mnt_root) {
            nd->path.dentry = dget_parent(old);
            dput(old);
            break;
        }
        if (!follow_up(&nd->path))
            break;
    }
    follow_mount(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
}

// The fs_struct's root read without locks; returns the root's d_seq, for
// a walk that starts there. A walk elsewhere keeps its own: ".." checks it.
static unsigned set_root_rcu(struct nameidata *nd)
{
    struct fs_struct *fs = current->fs;
    unsigned seq, root_seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        nd->root = fs->root;
        root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
    return root_seq;
}

static bool follow_up_rcu(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    struct mount *parent = mnt->mnt_parent;
    if (&parent->mnt == path->mnt)
        return false;
    path->dentry = mnt->mnt_mountpoint;
    path->mnt = &parent->mnt;
    return true;
}

// Leaves RCU mode after a failure: nothing is held afterwards.
static int rcu_walk_failed(struct nameidata *nd)
{
    nd->flags &= ~LOOKUP_RCU;
    if (!(nd->flags & LOOKUP_ROOT))
        nd->root.mnt = nullptr;
    rcu_read_unlock();
    return -ECHILD;
}

// ".." without locks or references; -ECHILD (walk over) if anything moved.
static int follow_dotdot_rcu(struct nameidata *nd)
{
    if (!nd->root.mnt)
        set_root_rcu(nd);
    for (;;) {
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            struct dentry *old = nd->path.dentry;
            struct dentry *parent = READ_ONCE(old->d_parent);
            unsigned seq = read_seqcount_begin(&parent->d_seq);
            if (read_seqcount_retry(&old->d_seq, nd->seq))
                return rcu_walk_failed(nd);
            nd->path.dentry = parent;
            nd->seq = seq;
            break;
        }
        if (!follow_up_rcu(&nd->path))
            break;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
    }
    while (d_mountpoint(nd->path.dentry)) {
        struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
        if (!mounted)
            break;
        nd->path.mnt = &mounted->mnt;
        nd->path.dentry = mounted->mnt.mnt_root;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
        if (read_seqretry(&mount_lock, nd->m_seq))
            return rcu_walk_failed(nd);
    }
    nd->inode = nd->path.dentry->d_inode;
    return 0;
}

// Never fails in reference mode; in RCU mode a failure has ended the walk.
int handle_dots(struct nameidata *nd, int type)
{
    if (type == LAST_DOTDOT) {
        if (nd->flags & LOOKUP_RCU)
            return follow_dotdot_rcu(nd);
        follow_dotdot(nd);
    }
    return 0;
}

// ---- Lookups ---------------------------------------------------------------------

struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags,
                             bool *need_lookup)
{
    *need_lookup = false;
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry && (dentry->d_flags & DCACHE_OP_REVALIDATE)) {
        int error = d_revalidate(dentry, flags);
        if (error < 0) {
            dput(dentry);
            return (struct dentry *)ERR_PTR(error);
        }
        if (!error && !d_invalidate(dentry)) {
            dput(dentry);
            dentry = nullptr;
        }
    }
    if (!dentry) {
        dentry = d_alloc(dir, name);
        if (!dentry)
            return (struct dentry *)ERR_PTR(-ENOMEM);
        *need_lookup = true;
    }
    return dentry;
}

struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (IS_DEADDIR(dir)) {
        dput(dentry);
        return (struct dentry *)ERR_PTR(-ENOENT);
    }
    // A directory without lookup cannot hold names.
    if (!dir->i_op->lookup) {
        dput(dentry);
        return (struct dentry *)ERR_PTR(-ENOTDIR);
    }
    struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
    if (old) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags)
{
    bool need_lookup;
    struct dentry *dentry = lookup_dcache(name, base, flags, &need_lookup);
    if (!need_lookup)
        return dentry;
    return lookup_real(base->d_inode, dentry, flags);
}

struct dentry *lookup_hash(struct nameidata *nd)
{
    return __lookup_hash(&nd->last, nd->path.dentry, nd->flags);
}

// Returns 0 with path (dentry referenced; mount referenced only if it differs
// from the walk's) and *inode, 1 when the cache has nothing, or an error.
// Crossing mounts without locks: false when the walk must leave RCU mode.
static bool follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode)
{
    for (;;) {
        unsigned int flags = READ_ONCE(path->dentry->d_flags);
        if (flags & DCACHE_NEED_AUTOMOUNT)
            return false;
        if ((flags & DCACHE_MANAGE_TRANSIT) &&
            path->dentry->d_op->d_manage(path->dentry, true) < 0)
            return false;
        if (!(flags & DCACHE_MOUNTED))
            return true;
        struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
        if (!mounted)
            break;
        path->mnt = &mounted->mnt;
        path->dentry = mounted->mnt.mnt_root;
        nd->flags |= LOOKUP_JUMPED;
        nd->seq = read_seqcount_begin(&path->dentry->d_seq);
        *inode = path->dentry->d_inode;
    }
    return !read_seqretry(&mount_lock, nd->m_seq) &&
           !(path->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
}

// Returns 0 with path (in reference mode: dentry referenced, mount
// referenced only if it differs from the walk's) and *inode, 1 when the
// cache has nothing (the walk is then in reference mode), or an error.
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode)
{
    struct vfsmount *mnt = nd->path.mnt;
    struct dentry *parent = nd->path.dentry;
    struct dentry *dentry;
    bool need_reval = true;
    bool negative;
    int status = 1;
    int err;

    if (nd->flags & LOOKUP_RCU) {
        unsigned seq;
        dentry = __d_lookup_rcu(parent, &nd->last, &seq);
        if (!dentry)
            goto unlazy;
        *inode = dentry->d_inode;
        negative = d_is_negative(dentry);
        if (read_seqcount_retry(&dentry->d_seq, seq))
            return -ECHILD;
        // A file system that revalidates may know the name by now: only
        // its verdict ends a negative entry.
        if (negative && !(dentry->d_flags & DCACHE_OP_REVALIDATE))
            return -ENOENT;
        // The parent's sequence is checked after the child's was sampled.
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            return -ECHILD;
        nd->seq = seq;
        if (dentry->d_flags & DCACHE_OP_REVALIDATE) {
            status = d_revalidate(dentry, nd->flags);
            if (status <= 0) {
                if (status != -ECHILD)
                    need_reval = false;
                goto unlazy;
            }
        }
        path->mnt = mnt;
        path->dentry = dentry;
        if (follow_mount_rcu(nd, path, inode))
            return 0;
unlazy:
        if (unlazy_walk(nd, dentry))
            return -ECHILD;
    } else {
        dentry = __d_lookup(parent, &nd->last);
    }
    if (!dentry)
        return 1;
    if ((dentry->d_flags & DCACHE_OP_REVALIDATE) && need_reval)
        status = d_revalidate(dentry, nd->flags);
    if (status <= 0) {
        if (status < 0) {
            dput(dentry);
            return status;
        }
        // A busy directory or mount point that refuses invalidation is used as it is.
        if (!d_invalidate(dentry)) {
            dput(dentry);
            return 1;
        }
    }
    path->mnt = mnt;
    path->dentry = dentry;
    err = follow_managed(path, nd->flags);
    if (err < 0) {
        path_put_conditional(path, nd);
        return err;
    }
    if (err)
        nd->flags |= LOOKUP_JUMPED;
    *inode = path->dentry->d_inode;
    return 0;
}

int lookup_slow(struct nameidata *nd, struct path *path)
{
    struct dentry *parent = nd->path.dentry;
    mutex_lock(&parent->d_inode->i_mutex);
    struct dentry *dentry = __lookup_hash(&nd->last, parent, nd->flags);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    path->mnt = nd->path.mnt;
    path->dentry = dentry;
    int err = follow_managed(path, nd->flags);
    if (err < 0) {
        path_put_conditional(path, nd);
        return err;
    }
    if (err)
        nd->flags |= LOOKUP_JUMPED;
    return 0;
}

static inline int may_lookup(struct nameidata *nd)
{
    if (nd->flags & LOOKUP_RCU) {
        int err = inode_permission(nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
        if (err != -ECHILD)
            return err;
        if (unlazy_walk(nd, nullptr))
            return -ECHILD;
    }
    return inode_permission(nd->inode, MAY_EXEC);
}

// 0: moved onto the component; 1: path is a symlink to follow (the walk
// stays at the parent); negative: the walk is over.
int walk_component(struct nameidata *nd, struct path *path, int follow)
{
    struct inode *inode;
    int err;
    if (nd->last_type != LAST_NORM)
        return handle_dots(nd, nd->last_type);
    err = lookup_fast(nd, path, &inode);
    if (err) {
        if (err < 0)
            goto out_err;
        err = lookup_slow(nd, path);
        if (err < 0)
            goto out_err;
        inode = path->dentry->d_inode;
    }
    err = -ENOENT;
    if (!inode || d_is_negative(path->dentry))
        goto out_path_put;
    if (should_follow_link(path->dentry, follow)) {
        // Links are followed in reference mode; a link on another mount
        // than the walk's would need a mount reference unlazy_walk does not take.
        if (nd->flags & LOOKUP_RCU) {
            if (nd->path.mnt != path->mnt || unlazy_walk(nd, path->dentry)) {
                err = -ECHILD;
                goto out_err;
            }
        }
        return 1;
    }
    path_to_nameidata(path, nd);
    nd->inode = inode;
    return 0;

out_path_put:
    path_to_nameidata(path, nd);
out_err:
    terminate_walk(nd);
    return err;
}

// ---- Symbolic links --------------------------------------------------------------

void put_link(struct nameidata *nd, struct path *link, void *cookie)
{
    struct inode *inode = link->dentry->d_inode;
    if (inode->i_op->put_link)
        inode->i_op->put_link(link->dentry, nd, cookie);
    path_put(link);
}

int may_follow_link(struct path *link, struct nameidata *nd)
{
    if (!sysctl_protected_symlinks)
        return 0;
    const struct inode *inode = link->dentry->d_inode;
    if (uid_eq(current_cred()->fsuid, inode->i_uid))
        return 0;
    const struct inode *parent = nd->path.dentry->d_inode;
    if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    if (uid_eq(parent->i_uid, inode->i_uid))
        return 0;
    audit_log_link_denied("follow_link", link);
    path_put_conditional(link, nd);
    path_put(&nd->path);
    return -EACCES;
}

// Follows the link at *link from the walk's current place (its parent). On
// success the walk stands where the body led and the caller releases the
// link with put_link; on error both the walk and the link are released.
int follow_link(struct path *link, struct nameidata *nd, void **cookie)
{
    struct dentry *dentry = link->dentry;
    int error;
    BUG_ON(nd->flags & LOOKUP_RCU);
    if (link->mnt == nd->path.mnt)
        mntget(link->mnt);
    error = -ELOOP;
    if (current->total_link_count >= MAXSYMLINKS)
        goto out_put_nd_path;
    cond_resched();
    current->total_link_count++;
    touch_atime(link);
    nd_set_link(nd, nullptr);
    error = security_inode_follow_link(link->dentry, nd);
    if (error)
        goto out_put_nd_path;
    nd->last_type = LAST_BIND;
    *cookie = dentry->d_inode->i_op->follow_link(dentry, nd);
    if (IS_ERR(*cookie)) {
        error = (int)PTR_ERR(*cookie);
        goto out_put_nd_path;
    }
    error = 0;
    if (char *s = nd_get_link(nd)) {
        if (IS_ERR(s)) {
            path_put(&nd->path);
            put_link(nd, link, *cookie);
            return (int)PTR_ERR(s);
        }
        if (*s == '/') {
            if (!nd->root.mnt)
                set_root(nd);
            path_put(&nd->path);
            nd->path = nd->root;
            path_get(&nd->root);
            nd->flags |= LOOKUP_JUMPED;
        }
        nd->inode = nd->path.dentry->d_inode;
        error = link_path_walk(s, nd);
        if (error)
            put_link(nd, link, *cookie);
    }
    return error;

out_put_nd_path:
    *cookie = nullptr;
    path_put(&nd->path);
    path_put(link);
    return error;
}

// A symlink in the middle of a path: follow it and whatever links its last
// component leads to, at one more nesting level.
static int nested_symlink(struct path *path, struct nameidata *nd)
{
    if (current->link_count >= MAX_NESTED_LINKS) {
        path_put_conditional(path, nd);
        path_put(&nd->path);
        return -ELOOP;
    }
    BUG_ON(nd->depth >= MAX_NESTED_LINKS);
    nd->depth++;
    current->link_count++;
    int res;
    do {
        struct path link = *path;
        void *cookie;
        res = follow_link(&link, nd, &cookie);
        if (res)
            break;
        res = walk_component(nd, path, LOOKUP_FOLLOW);
        put_link(nd, &link, cookie);
    } while (res > 0);
    current->link_count--;
    nd->depth--;
    return res;
}

// ---- The walk ----------------------------------------------------------------------

int link_path_walk(const char *name, struct nameidata *nd)
{
    struct path next;
    int err;
    while (*name == '/')
        name++;
    if (!*name)
        return 0;
    for (;;) {
        struct qstr component;
        int type;
        err = may_lookup(nd);
        if (err)
            break;
        unsigned long len = hash_name(name, &component.hash);
        component.len = (u32)len;
        component.name = (const unsigned char *)name;
        type = LAST_NORM;
        if (name[0] == '.') {
            if (len == 2 && name[1] == '.') {
                type = LAST_DOTDOT;
                nd->flags |= LOOKUP_JUMPED;
            } else if (len == 1) {
                type = LAST_DOT;
            }
        }
        if (type == LAST_NORM) {
            struct dentry *parent = nd->path.dentry;
            nd->flags &= ~LOOKUP_JUMPED;
            if (parent->d_flags & DCACHE_OP_HASH) {
                err = parent->d_op->d_hash(parent, &component);
                if (err < 0)
                    break;
            }
        }
        nd->last = component;
        nd->last_type = type;
        if (!name[len])
            return 0;
        // Trailing slashes: the caller sees them in the byte after last.
        do {
            len++;
        } while (name[len] == '/');
        if (!name[len])
            return 0;
        name += len;

        err = walk_component(nd, &next, LOOKUP_FOLLOW);
        if (err < 0)
            return err;
        if (err) {
            err = nested_symlink(&next, nd);
            if (err)
                return err;
        }
        if (!d_can_lookup(nd->path.dentry)) {
            err = -ENOTDIR;
            break;
        }
    }
    terminate_walk(nd);
    return err;
}

// Sets the starting point. In RCU mode the walk is inside an RCU read
// section afterwards (also on error: terminate_walk is not needed then, the
// section is left here). On error nothing is held.
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
              struct file **fp)
{
    nd->last_type = LAST_ROOT;
    nd->flags = flags | LOOKUP_JUMPED;
    nd->depth = 0;
    *fp = nullptr;
    if (flags & LOOKUP_ROOT) {
        struct dentry *root = nd->root.dentry;
        struct inode *inode = root->d_inode;
        if (*name) {
            if (!d_can_lookup(root))
                return -ENOTDIR;
            int retval = inode_permission(inode, MAY_EXEC);
            if (retval)
                return retval;
        }
        nd->path = nd->root;
        nd->inode = inode;
        if (flags & LOOKUP_RCU) {
            rcu_read_lock();
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            nd->m_seq = read_seqbegin(&mount_lock);
        } else {
            path_get(&nd->path);
        }
        return 0;
    }
    nd->root.mnt = nullptr;
    nd->root.dentry = nullptr;
    nd->m_seq = read_seqbegin(&mount_lock);
    if (*name == '/') {
        if (flags & LOOKUP_RCU) {
            rcu_read_lock();
            nd->seq = set_root_rcu(nd);
        } else {
            set_root(nd);
            path_get(&nd->root);
        }
        nd->path = nd->root;
    } else if (dfd == AT_FDCWD) {
        if (flags & LOOKUP_RCU) {
            struct fs_struct *fs = current->fs;
            unsigned seq;
            rcu_read_lock();
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(current->fs, &nd->path);
        }
    } else {
        // O_PATH descriptors name places too.
        struct fd f = fdget_raw((unsigned int)dfd);
        if (!f.file)
            return -EBADF;
        struct dentry *dentry = f.file->f_path.dentry;
        if (*name && !d_can_lookup(dentry)) {
            fdput(f);
            return -ENOTDIR;
        }
        nd->path = f.file->f_path;
        if (flags & LOOKUP_RCU) {
            // A borrowed descriptor stays valid until the caller drops it.
            if (f.flags & FDPUT_FPUT)
                *fp = f.file;
            rcu_read_lock();
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
        } else {
            path_get(&nd->path);
            fdput(f);
        }
    }
    nd->inode = nd->path.dentry->d_inode;
    return 0;
}

static int lookup_last(struct nameidata *nd, struct path *path)
{
    if (nd->last_type == LAST_NORM && nd_trailing_slash(nd))
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    nd->flags &= ~LOOKUP_PARENT;
    return walk_component(nd, path, nd->flags & LOOKUP_FOLLOW);
}

static void release_root(struct nameidata *nd)
{
    if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
        path_put(&nd->root);
        nd->root.mnt = nullptr;
    }
}

int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
    struct file *base = nullptr;
    struct path path;
    int err = path_init(dfd, name, flags | LOOKUP_PARENT, nd, &base);
    if (err)
        goto out;
    current->total_link_count = 0;
    err = link_path_walk(name, nd);
    if (!err && !(flags & LOOKUP_PARENT)) {
        err = lookup_last(nd, &path);
        while (err > 0) {
            struct path link = path;
            void *cookie;
            err = may_follow_link(&link, nd);
            if (err)
                break;
            nd->flags |= LOOKUP_PARENT;
            err = follow_link(&link, nd, &cookie);
            if (err)
                break;
            err = lookup_last(nd, &path);
            put_link(nd, &link, cookie);
        }
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry)) {
        path_put(&nd->path);
        err = -ENOTDIR;
    }
out:
    if (base)
        fput(base);
    release_root(nd);
    return err;
}

int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd)
{
    int retval = path_lookupat(dfd, name->name, flags | LOOKUP_RCU, nd);
    if (retval == -ECHILD)
        retval = path_lookupat(dfd, name->name, flags, nd);
    if (retval == -ESTALE)
        retval = path_lookupat(dfd, name->name, flags | LOOKUP_REVAL, nd);
    if (!retval)
        audit_inode(name, nd->path.dentry, flags & LOOKUP_PARENT);
    return retval;
}

// Turns an RCU walk into a reference walk in place: references on the mount,
// the current dentry and (when given) the child, and on the root the walk
// sampled. -ECHILD if anything moved meanwhile; the walk is then in
// reference mode holding what was taken (possibly a NULL dentry), or still
// in RCU mode if the mount could not be pinned; terminate_walk ends either.
int unlazy_walk(struct nameidata *nd, struct dentry *dentry)
{
    struct fs_struct *fs = current->fs;
    struct dentry *parent = nd->path.dentry;
    BUG_ON(!(nd->flags & LOOKUP_RCU));
    if (!legitimize_mnt(nd->path.mnt, nd->m_seq))
        return -ECHILD;
    nd->flags &= ~LOOKUP_RCU;
    if (!lockref_get_not_dead(&parent->d_lockref)) {
        nd->path.dentry = nullptr;
        goto out;
    }
    if (!dentry) {
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            goto out;
    } else {
        if (!lockref_get_not_dead(&dentry->d_lockref))
            goto out;
        if (read_seqcount_retry(&dentry->d_seq, nd->seq))
            goto drop_dentry;
    }
    if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
        spin_lock(&fs->lock);
        if (nd->root.mnt != fs->root.mnt || nd->root.dentry != fs->root.dentry)
            goto unlock_and_drop_dentry;
        path_get(&nd->root);
        spin_unlock(&fs->lock);
    }
    rcu_read_unlock();
    return 0;

unlock_and_drop_dentry:
    spin_unlock(&fs->lock);
drop_dentry:
    rcu_read_unlock();
    dput(dentry);
    goto drop_root_mnt;
out:
    rcu_read_unlock();
drop_root_mnt:
    if (!(nd->flags & LOOKUP_ROOT))
        nd->root.mnt = nullptr;
    return -ECHILD;
}

// ---- Lookup entry points -----------------------------------------------------------

// A kernel string as a name with no audit record of its own.
static int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
    struct filename filename = {};
    filename.name = name;
    return filename_lookup(dfd, &filename, flags, nd);
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
    struct nameidata nd;
    int res = do_path_lookup(AT_FDCWD, name, flags, &nd);
    if (!res)
        *path = nd.path;
    return res;
}
EXPORT_SYMBOL(kern_path);

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                    unsigned int flags, struct path *path)
{
    BUG_ON(flags & LOOKUP_PARENT);
    struct nameidata nd;
    nd.root.dentry = dentry;
    nd.root.mnt = mnt;
    int err = do_path_lookup(AT_FDCWD, name, flags | LOOKUP_ROOT, &nd);
    if (!err)
        *path = nd.path;
    return err;
}
EXPORT_SYMBOL(vfs_path_lookup);

int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags,
                       struct path *path, int *empty)
{
    BUG_ON(flags & LOOKUP_PARENT);
    struct filename *tmp = getname_flags(name, (int)flags, empty);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    struct nameidata nd;
    int err = filename_lookup(dfd, tmp, flags, &nd);
    putname(tmp);
    if (!err)
        *path = nd.path;
    return err;
}

int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path)
{
    return user_path_at_empty(dfd, name, flags, path, nullptr);
}
EXPORT_SYMBOL(user_path_at);

struct dentry *kern_path_locked(const char *name, struct path *path)
{
    struct nameidata nd;
    int err = do_path_lookup(AT_FDCWD, name, LOOKUP_PARENT, &nd);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    if (nd.last_type != LAST_NORM) {
        path_put(&nd.path);
        return (struct dentry *)ERR_PTR(-EINVAL);
    }
    mutex_lock_nested(&nd.path.dentry->d_inode->i_mutex, I_MUTEX_PARENT);
    struct dentry *d = __lookup_hash(&nd.last, nd.path.dentry, 0);
    if (IS_ERR(d)) {
        mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
        path_put(&nd.path);
        return d;
    }
    *path = nd.path;
    return d;
}

struct filename *user_path_parent(int dfd, user_ptr<const char> path, struct nameidata *nd,
                                  unsigned int flags)
{
    struct filename *s = getname(path);
    if (IS_ERR(s))
        return s;
    int error = filename_lookup(dfd, s, (flags & LOOKUP_REVAL) | LOOKUP_PARENT, nd);
    if (error) {
        putname(s);
        return (struct filename *)ERR_PTR(error);
    }
    return s;
}

static struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
                                      unsigned int lookup_flags)
{
    struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
    struct nameidata nd;
    int err2;
    int error;
    bool is_dir = lookup_flags & LOOKUP_DIRECTORY;
    error = filename_lookup(dfd, name, LOOKUP_PARENT | (lookup_flags & LOOKUP_REVAL), &nd);
    if (error)
        return (struct dentry *)ERR_PTR(error);
    // "/", "." and "..": something is already there.
    if (nd.last_type != LAST_NORM)
        goto out;
    nd.flags &= ~LOOKUP_PARENT;
    nd.flags |= LOOKUP_CREATE | LOOKUP_EXCL;
    // An existing name on a read-only mount is -EEXIST, so the write
    // access error counts only once the name is known to be free.
    err2 = mnt_want_write(nd.path.mnt);
    mutex_lock_nested(&nd.path.dentry->d_inode->i_mutex, I_MUTEX_PARENT);
    dentry = lookup_hash(&nd);
    if (IS_ERR(dentry))
        goto unlock;
    error = -EEXIST;
    if (d_is_positive(dentry))
        goto fail;
    // Only directories may be created with a trailing slash.
    if (!is_dir && nd_trailing_slash(&nd)) {
        error = -ENOENT;
        goto fail;
    }
    if (err2) {
        error = err2;
        goto fail;
    }
    *path = nd.path;
    return dentry;
fail:
    dput(dentry);
    dentry = (struct dentry *)ERR_PTR(error);
unlock:
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    if (!err2)
        mnt_drop_write(nd.path.mnt);
out:
    path_put(&nd.path);
    return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
                                unsigned int lookup_flags)
{
    struct filename filename = {};
    filename.name = pathname;
    return filename_create(dfd, &filename, path, lookup_flags);
}
EXPORT_SYMBOL(kern_path_create);

struct dentry *user_path_create(int dfd, user_ptr<const char> pathname, struct path *path,
                                unsigned int lookup_flags)
{
    struct filename *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return (struct dentry *)tmp;
    struct dentry *res = filename_create(dfd, tmp, path, lookup_flags);
    putname(tmp);
    return res;
}
EXPORT_SYMBOL(user_path_create);

void done_path_create(struct path *path, struct dentry *dentry)
{
    dput(dentry);
    mutex_unlock(&path->dentry->d_inode->i_mutex);
    mnt_drop_write(path->mnt);
    path_put(path);
}
EXPORT_SYMBOL(done_path_create);

// ---- Mount-point lookups -------------------------------------------------------------

// The last component without revalidation. 1: a symlink to follow (path
// holds the dentry, not the mount; the walk goes on); 0: path holds both and
// the walk is over; negative: the walk is over.
static int mountpoint_last(struct nameidata *nd, struct path *path)
{
    int error = 0;
    struct dentry *dentry;
    struct dentry *dir = nd->path.dentry;
    if (nd->flags & LOOKUP_RCU) {
        if (unlazy_walk(nd, nullptr)) {
            error = -ECHILD;
            goto out;
        }
    }
    nd->flags &= ~LOOKUP_PARENT;
    if (nd->last_type != LAST_NORM) {
        error = handle_dots(nd, nd->last_type);
        if (error)
            goto out;
        dentry = dget(nd->path.dentry);
        goto done;
    }
    mutex_lock(&dir->d_inode->i_mutex);
    dentry = d_lookup(dir, &nd->last);
    if (!dentry) {
        dentry = d_alloc(dir, &nd->last);
        if (!dentry) {
            error = -ENOMEM;
            mutex_unlock(&dir->d_inode->i_mutex);
            goto out;
        }
        dentry = lookup_real(dir->d_inode, dentry, nd->flags);
        if (IS_ERR(dentry)) {
            error = (int)PTR_ERR(dentry);
            mutex_unlock(&dir->d_inode->i_mutex);
            goto out;
        }
    }
    mutex_unlock(&dir->d_inode->i_mutex);
done:
    if (!dentry->d_inode || d_is_negative(dentry)) {
        error = -ENOENT;
        dput(dentry);
        goto out;
    }
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    if (should_follow_link(dentry, nd->flags & LOOKUP_FOLLOW))
        return 1;
    mntget(path->mnt);
    follow_mount(path);
    error = 0;
out:
    terminate_walk(nd);
    return error;
}

static int path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
    struct file *base = nullptr;
    struct nameidata nd;
    int err = path_init(dfd, name, flags | LOOKUP_PARENT, &nd, &base);
    if (err)
        goto out;
    current->total_link_count = 0;
    err = link_path_walk(name, &nd);
    if (err)
        goto out;
    err = mountpoint_last(&nd, path);
    while (err > 0) {
        void *cookie;
        struct path link = *path;
        err = may_follow_link(&link, &nd);
        if (err)
            break;
        nd.flags |= LOOKUP_PARENT;
        err = follow_link(&link, &nd, &cookie);
        if (err)
            break;
        err = mountpoint_last(&nd, path);
        put_link(&nd, &link, cookie);
    }
out:
    if (base)
        fput(base);
    release_root(&nd);
    return err;
}

static int filename_mountpoint(int dfd, struct filename *s, struct path *path,
                               unsigned int flags)
{
    int error = path_mountpoint(dfd, s->name, path, flags | LOOKUP_RCU);
    if (error == -ECHILD)
        error = path_mountpoint(dfd, s->name, path, flags);
    if (error == -ESTALE)
        error = path_mountpoint(dfd, s->name, path, flags | LOOKUP_REVAL);
    if (!error)
        audit_inode(s, path->dentry, 0);
    return error;
}

int user_path_mountpoint_at(int dfd, user_ptr<const char> name, unsigned int flags,
                            struct path *path)
{
    struct filename *s = getname(name);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    int error = filename_mountpoint(dfd, s, path, flags);
    putname(s);
    return error;
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
    struct filename s = {};
    s.name = name;
    return filename_mountpoint(dfd, &s, path, flags);
}
EXPORT_SYMBOL(kern_path_mountpoint);

// ---- One component ---------------------------------------------------------------------

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));
    struct qstr component;
    component.name = (const unsigned char *)name;
    component.len = (u32)len;
    if (len <= 0)
        return (struct dentry *)ERR_PTR(-EACCES);
    component.hash = full_name_hash((const unsigned char *)name, (unsigned int)len);
    if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
        return (struct dentry *)ERR_PTR(-EACCES);
    for (int i = 0; i < len; i++)
        if (name[i] == '/' || name[i] == '\0')
            return (struct dentry *)ERR_PTR(-EACCES);
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->d_hash(base, &component);
        if (err < 0)
            return (struct dentry *)ERR_PTR(err);
    }
    int err = inode_permission(base->d_inode, MAY_EXEC);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    return __lookup_hash(&component, base, 0);
}
EXPORT_SYMBOL(lookup_one_len);

void nd_jump_link(struct nameidata *nd, struct path *path)
{
    path_put(&nd->path);
    nd->path = *path;
    nd->inode = nd->path.dentry->d_inode;
    nd->flags |= LOOKUP_JUMPED;
}

} // extern "C"
