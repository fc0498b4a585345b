// Encoding objects as file handles and finding them again: the default
// 32-bit inode/generation format, and the decoder that reconnects a
// directory found without its path to the root of the tree and finds a
// file's name in its parent.
#include <tovra/exportfs.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/readdir.h>
#include <tovra/stat.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

// On success the caller's reference on result is used up: either result itself comes back with it,
// or another alias with a reference of its own. On NULL the caller still owns result and must drop
// it.
static struct dentry *find_acceptable_alias(struct dentry *result,
                                            int (*acceptable)(void *, struct dentry *),
                                            void *context)
{
    if (acceptable(context, result))
        return result;
    struct inode *inode = result->d_inode;
    struct dentry *dentry, *toput = nullptr;
    spin_lock(&inode->i_lock);
    // i_lock guards the alias list but is released around dput and the callback. The reference on
    // the current dentry keeps it from being freed meanwhile, so the walk can go on from its link.
    hlist_for_each_entry(dentry, &inode->i_dentry, d_alias) {
        dget(dentry);
        spin_unlock(&inode->i_lock);
        if (toput)
            dput(toput);
        if (dentry != result && acceptable(context, dentry)) {
            dput(result);
            return dentry;
        }
        spin_lock(&inode->i_lock);
        // This reference is dropped one turn later, when the next alias is already pinned and the
        // lock is free. Dropping it here would leave the loop stepping from a dentry that may be
        // gone.
        toput = dentry;
    }
    spin_unlock(&inode->i_lock);
    if (toput)
        dput(toput);
    return nullptr;
}

// Whether the parents lead to a connected dentry without passing a
// disconnected root.
static bool dentry_connected(struct dentry *dentry)
{
    dget(dentry);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        struct dentry *parent = dget_parent(dentry);
        dput(dentry);
        // A root is its own parent: compared by pointer, since our
        // reference on dentry is gone and a rename may free it.
        if (parent == dentry) {
            dput(parent);
            return false;
        }
        dentry = parent;
    }
    dput(dentry);
    return true;
}

// Clears the flag from dentry upwards and stops at the first ancestor without it. To be called
// only once the whole path is known to be connected, hence the warning on meeting a root.
static void clear_disconnected(struct dentry *dentry)
{
    dget(dentry);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        struct dentry *parent = dget_parent(dentry);
        WARN_ON_ONCE(IS_ROOT(dentry));
        // d_flags is changed by read-modify-write, so d_lock is needed to keep a concurrent change
        // of another flag from being lost.
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DCACHE_DISCONNECTED;
        spin_unlock(&dentry->d_lock);
        dput(dentry);
        dentry = parent;
    }
    dput(dentry);
}

// One step up from a directory that is a root of its own: its parent
// (referenced), NULL when a concurrent rename or removal connected it, or
// an error.
static struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
    struct dentry *parent = (struct dentry *)ERR_PTR(-EACCES);
    struct dentry *tmp;
    int err;
    mutex_lock(&dentry->d_inode->i_mutex);
    // A filesystem without get_parent leaves the initial -EACCES in place, and the climb ends with
    // that error.
    if (mnt->mnt_sb->s_export_op->get_parent)
        parent = mnt->mnt_sb->s_export_op->get_parent(dentry);
    mutex_unlock(&dentry->d_inode->i_mutex);
    if (IS_ERR(parent))
        return parent;

    err = exportfs_get_name(mnt, parent, nbuf, dentry);
    // The entry is no longer in the parent just found, so a rename or removal may have run in
    // between. The flag walk at out_reconnected decides whether that is success or -ESTALE.
    if (err == -ENOENT)
        goto out_reconnected;
    if (err)
        goto out_err;
    mutex_lock(&parent->d_inode->i_mutex);
    // The lookup is what attaches the dentry: getting this same dentry back, no longer a root,
    // means it now hangs under parent. A different dentry sends the case to the connection check
    // instead.
    tmp = lookup_one_len(nbuf, parent, (int)strlen(nbuf));
    mutex_unlock(&parent->d_inode->i_mutex);
    if (IS_ERR(tmp)) {
        err = (int)PTR_ERR(tmp);
        goto out_err;
    }
    if (tmp != dentry) {
        dput(tmp);
        goto out_reconnected;
    }
    dput(tmp);
    if (IS_ROOT(dentry)) {
        err = -ESTALE;
        goto out_err;
    }
    return parent;

out_err:
    dput(parent);
    return (struct dentry *)ERR_PTR(err);
out_reconnected:
    dput(parent);
    // Renamed into another parent or removed meanwhile, or a parent that
    // does not hold the entry at all: only a real connection counts.
    if (!dentry_connected(dentry))
        return (struct dentry *)ERR_PTR(-ESTALE);
    return nullptr;
}

// Climbs from target_dir until a dentry without the disconnected flag, attaching each root it
// meets. If c of a/b/c was found alone, reconnect_one yields b, then a, and so on up; then the
// flags are cleared from c upwards. nbuf is scratch space of NAME_MAX + 1 bytes. The caller keeps
// its reference on target_dir.
static int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
    struct dentry *dentry = dget(target_dir);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        BUG_ON(dentry == mnt->mnt_sb->s_root);
        struct dentry *parent;
        if (IS_ROOT(dentry))
            parent = reconnect_one(mnt, dentry, nbuf);
        else
            parent = dget_parent(dentry);
        // NULL means that someone else connected this dentry, so no further climb is needed. Its
        // reference is still held here and is dropped after the loop.
        if (!parent)
            break;
        dput(dentry);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
        dentry = parent;
    }
    dput(dentry);
    clear_disconnected(target_dir);
    return 0;
}

// ctx is the first member, so the pointer that the directory iterator hands to the actor can be
// cast back to the whole structure.
struct getdents_callback {
    struct dir_context ctx;
    char *name;         // NAME_MAX + 1 bytes
    u64 ino;
    int found;
    int sequence;       // entries seen, over all passes
};

static int filldir_one(void *buf_, const char *name, int len, loff_t pos, u64 ino,
                       unsigned int d_type)
{
    struct getdents_callback *buf = (struct getdents_callback *)buf_;
    // Counted before the comparison, so that get_name can tell a pass that delivered entries from
    // one that reached the end.
    buf->sequence++;
    if (buf->ino == ino && len <= NAME_MAX) {
        memcpy(buf->name, name, (size_t)len);
        buf->name[len] = '\0';
        buf->found = 1;
        // Nonzero stops the iteration; found, not this value, tells get_name that the name is
        // there.
        return -1;
    }
    return 0;
}

// The directory scan: the entry of parent whose inode number is child's.
static int get_name(const struct path *path, char *name, struct dentry *child)
{
    struct inode *dir = path->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;
    struct path child_path = {path->mnt, child};
    struct kstat stat;
    // The number searched for is the one the filesystem reports in its attributes, not i_ino read
    // directly from the inode.
    int error = vfs_getattr_nosec(&child_path, &stat);
    if (error)
        return error;
    struct getdents_callback buffer = {
        .ctx = {.actor = filldir_one, .pos = 0},
        .name = name,
        .ino = stat.ino,
        .found = 0,
        .sequence = 0,
    };
    struct file *file = dentry_open(path, O_RDONLY, current_cred());
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    error = -EINVAL;
    if (file->f_op->iterate) {
        // One iterate_dir call may deliver only part of the directory, so passes repeat until one
        // adds nothing. With 40 entries in the first pass and no match, sequence goes from 0 to 40
        // and another pass runs; if that leaves it at 40, the result is -ENOENT.
        for (;;) {
            int old_seq = buffer.sequence;
            error = iterate_dir(file, &buffer.ctx);
            // Tested before the error, since a match counts whatever the stopped iteration
            // returned.
            if (buffer.found) {
                error = 0;
                break;
            }
            if (error < 0)
                break;
            error = -ENOENT;
            if (old_seq == buffer.sequence)
                break;
        }
    }
    fput(file);
    return error;
}

// name must hold NAME_MAX + 1 bytes. A filesystem's own get_name takes precedence over the
// directory scan.
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name,
                      struct dentry *child)
{
    const struct export_operations *nop = dir->d_sb->s_export_op;
    struct path path = {mnt, dir};
    if (nop && nop->get_name)
        return nop->get_name(dir, name, child);
    return get_name(&path, name, child);
}

// Lengths count 32-bit words: two for inode and generation, four with the parent's pair. If
// max_len is 3 and a parent is given, it becomes 4 and FILEID_INVALID is returned, so the caller
// learns the size needed; fid is then untouched.
static int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len,
                            struct inode *parent)
{
    int len = *max_len;
    int type = FILEID_INO32_GEN;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    len = 2;
    fid->i32.ino = (u32)inode->i_ino;
    fid->i32.gen = inode->i_generation;
    if (parent) {
        fid->i32.parent_ino = (u32)parent->i_ino;
        fid->i32.parent_gen = parent->i_generation;
        len = 4;
        type = FILEID_INO32_GEN_PARENT;
    }
    *max_len = len;
    return type;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
                             struct inode *parent)
{
    const struct export_operations *nop = inode->i_sb->s_export_op;
    if (nop && nop->encode_fh)
        return nop->encode_fh(inode, fid->raw, max_len, parent);
    return export_encode_fh(inode, fid, max_len, parent);
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
    struct inode *inode = dentry->d_inode;
    struct inode *parent = nullptr;
    struct dentry *p = nullptr;
    // Directories get no parent in the handle, because decoding reconnects them through get_parent
    // rather than fh_to_parent.
    if (connectable && !S_ISDIR(inode->i_mode)) {
        p = dget_parent(dentry);
        // The parent is pinned, so its inode stays.
        parent = p->d_inode;
    }
    int error = exportfs_encode_inode_fh(inode, fid, max_len, parent);
    dput(p);
    return error;
}

// Returns a referenced dentry that acceptable has approved, or an error pointer, never NULL.
// context is only passed through to acceptable.
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
                                  int fileid_type,
                                  int (*acceptable)(void *, struct dentry *), void *context)
{
    const struct export_operations *nop = mnt->mnt_sb->s_export_op;
    struct dentry *result, *alias, *target_dir, *nresult;
    char nbuf[NAME_MAX + 1];
    int err;

    if (!nop || !nop->fh_to_dentry)
        return (struct dentry *)ERR_PTR(-ESTALE);
    result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!result)
        result = (struct dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(result))
        return result;

    // A directory is connected before acceptable sees it, so the callback can follow its parents.
    // It is judged as it stands, with no search for other aliases.
    if (S_ISDIR(result->d_inode->i_mode)) {
        if (result->d_flags & DCACHE_DISCONNECTED) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    alias = find_acceptable_alias(result, acceptable, context);
    if (alias)
        return alias;

    // Find the parent from the handle, then the file's name in it.
    err = -ESTALE;
    if (!nop->fh_to_parent)
        goto err_result;
    target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!target_dir)
        goto err_result;
    // On a valid pointer this value means nothing; reconnect_path overwrites err before it is used
    // again.
    err = (int)PTR_ERR(target_dir);
    if (IS_ERR(target_dir))
        goto err_result;
    err = reconnect_path(mnt, target_dir, nbuf);
    if (err) {
        dput(target_dir);
        goto err_result;
    }
    // Failure to find or look up the name is not final: result is then kept, and the alias search
    // below has the last word.
    err = exportfs_get_name(mnt, target_dir, nbuf, result);
    if (!err) {
        mutex_lock(&target_dir->d_inode->i_mutex);
        nresult = lookup_one_len(nbuf, target_dir, (int)strlen(nbuf));
        mutex_unlock(&target_dir->d_inode->i_mutex);
        if (!IS_ERR(nresult)) {
            if (nresult->d_inode) {
                dput(result);
                result = nresult;
            } else {
                dput(nresult);
            }
        }
    }
    dput(target_dir);
    // Searched again because the lookup may have added an alias under the connected parent that
    // the first search could not see.
    alias = find_acceptable_alias(result, acceptable, context);
    if (!alias) {
        err = -EACCES;
        goto err_result;
    }
    return alias;

err_result:
    dput(result);
    return (struct dentry *)ERR_PTR(err);
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
                                    int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
                                                               u32 gen))
{
    struct inode *inode = nullptr;
    if (fh_len < 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
        break;
    }
    return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len,
                                    int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
                                                               u32 gen))
{
    struct inode *inode = nullptr;
    if (fh_len <= 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        // A handle of three words has the parent's inode number but not its generation, so 0 is
        // passed in its place; four words carry both.
        inode = get_inode(sb, fid->i32.parent_ino, (fh_len > 3 ? fid->i32.parent_gen : 0));
        break;
    }
    return d_obtain_alias(inode);
}

} // extern "C"
