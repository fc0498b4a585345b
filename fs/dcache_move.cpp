// Moving dentries (rename), ancestry, and attaching the inodes that a file
// system's lookup finds while keeping directories free of aliases. Movers
// hold rename_lock for writing; ancestry readers use its sequence.
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/security.h>
#include <tovra/fsnotify.h>
#include <tovra/rcupdate.h>
#include <tovra/ratelimit.h>
#include <tovra/export.h>
#include "dcache_internal.h"

namespace {

inline bool dname_external(const struct dentry *dentry)
{
    return dentry->d_name.name != dentry->d_iname;
}

enum class names : u8 { take_target, exchange };

} // namespace

extern "C" {

// Names change under RCU readers: they may see the old or the new bytes but
// always a NUL within the buffer they hold. With take_target the target is
// being discarded and may keep its own inline name.
static void switch_names(struct dentry *dentry, struct dentry *target, names how)
{
    if (dname_external(target)) {
        if (dname_external(dentry)) {
            const unsigned char *tmp = target->d_name.name;
            WRITE_ONCE(target->d_name.name, dentry->d_name.name);
            WRITE_ONCE(dentry->d_name.name, tmp);
        } else {
            memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
            WRITE_ONCE(dentry->d_name.name, target->d_name.name);
            WRITE_ONCE(target->d_name.name, (const unsigned char *)target->d_iname);
        }
    } else {
        if (dname_external(dentry)) {
            memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
            WRITE_ONCE(target->d_name.name, dentry->d_name.name);
            WRITE_ONCE(dentry->d_name.name, (const unsigned char *)dentry->d_iname);
        } else if (how == names::take_target) {
            memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
            dentry->d_name.len = target->d_name.len;
            return;
        } else {
            unsigned char tmp[DNAME_INLINE_LEN];
            memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
            memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
            memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
        }
    }
    u32 len = dentry->d_name.len;
    dentry->d_name.len = target->d_name.len;
    target->d_name.len = len;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void dentry_lock_for_move(struct dentry *dentry, struct dentry *target)
{
    if (IS_ROOT(dentry) || dentry->d_parent == target->d_parent) {
        spin_lock(&target->d_parent->d_lock);
    } else if (d_ancestor(dentry->d_parent, target->d_parent)) {
        spin_lock(&dentry->d_parent->d_lock);
        spin_lock_nested(&target->d_parent->d_lock, DENTRY_D_LOCK_NESTED);
    } else {
        spin_lock(&target->d_parent->d_lock);
        spin_lock_nested(&dentry->d_parent->d_lock, DENTRY_D_LOCK_NESTED);
    }
    if (target < dentry) {
        spin_lock_nested(&target->d_lock, 2);
        spin_lock_nested(&dentry->d_lock, 3);
    } else {
        spin_lock_nested(&dentry->d_lock, 2);
        spin_lock_nested(&target->d_lock, 3);
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Releases the parent locks dentry_lock_for_move took; after the move the
// two parents have been exchanged, which releases the same set.
static void dentry_unlock_parents_for_move(struct dentry *dentry, struct dentry *target)
{
    if (target->d_parent != dentry->d_parent)
        spin_unlock(&dentry->d_parent->d_lock);
    if (target->d_parent != target)
        spin_unlock(&target->d_parent->d_lock);
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// i_lock held. A referenced alias, a disconnected root one when wanted.
static struct dentry *__d_find_alias(struct inode *inode, bool want_discon)
{
    struct dentry *alias, *discon_alias;
again:
    discon_alias = nullptr;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        spin_lock(&alias->d_lock);
        if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
            if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
                discon_alias = alias;
            } else if (!want_discon) {
                dget_dlock(alias);
                spin_unlock(&alias->d_lock);
                return alias;
            }
        }
        spin_unlock(&alias->d_lock);
    }
    if (discon_alias) {
        alias = discon_alias;
        spin_lock(&alias->d_lock);
        if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
            if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
                dget_dlock(alias);
                spin_unlock(&alias->d_lock);
                return alias;
            }
        }
        spin_unlock(&alias->d_lock);
        goto again;
    }
    return nullptr;
}

} // extern "C"

namespace {

// Takes a former anonymous root off its super block's s_anon list; its
// d_lock is held. It has a parent now, so __d_drop would look elsewhere.
void anon_unhash(struct dentry *dentry)
{
    struct hlist_bl_head *b = &dentry->d_sb->s_anon;
    if (d_unhashed(dentry))
        return;
    hlist_bl_lock(b);
    __hlist_bl_del(&dentry->d_hash);
    dentry->d_hash.pprev = nullptr;
    hlist_bl_unlock(b);
}

// A lookup may be handed a dentry that is hashed already (a negative one
// found by name): hash it only if it is not, deciding under its lock.
void d_rehash_if_unhashed(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    if (d_unhashed(dentry))
        _d_rehash(dentry);
    spin_unlock(&dentry->d_lock);
}

struct dentry *__d_find_any_alias(struct inode *inode)
{
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_alias);
    dget(alias);
    return alias;
}

// An anonymous root becomes the dentry's place in the tree: the alias takes
// dentry's name, hash and parent, and dentry becomes a root. rename_lock
// held for writing.
void __d_materialise_dentry(struct dentry *dentry, struct dentry *anon)
{
    struct dentry *dparent;

    dentry_lock_for_move(anon, dentry);
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&anon->d_seq);

    dparent = dentry->d_parent;
    switch_names(dentry, anon, names::exchange);
    u32 h = dentry->d_name.hash;
    dentry->d_name.hash = anon->d_name.hash;
    anon->d_name.hash = h;

    dentry->d_parent = dentry;
    list_del_init(&dentry->d_u.d_child);
    anon->d_parent = dparent;
    list_move(&anon->d_u.d_child, &dparent->d_subdirs);

    write_seqcount_end(&dentry->d_seq);
    write_seqcount_end(&anon->d_seq);

    dentry_unlock_parents_for_move(anon, dentry);
    spin_unlock(&dentry->d_lock);
    anon->d_flags &= ~DCACHE_DISCONNECTED;
}

// rename_lock held for writing. Moves alias onto dentry's name when the
// locks a rename would hold can be had without waiting.
struct dentry *__d_unalias(struct inode *inode, struct dentry *dentry, struct dentry *alias)
{
    struct mutex *m1 = nullptr, *m2 = nullptr;
    struct dentry *ret = (struct dentry *)ERR_PTR(-EBUSY);

    if (alias->d_parent == dentry->d_parent)
        goto out_unalias;
    if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
        goto out_err;
    m1 = &dentry->d_sb->s_vfs_rename_mutex;
    if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex))
        goto out_err;
    m2 = &alias->d_parent->d_inode->i_mutex;
out_unalias:
    if (likely(!d_mountpoint(alias))) {
        __d_move(alias, dentry);
        ret = alias;
    }
out_err:
    spin_unlock(&inode->i_lock);
    if (m2)
        mutex_unlock(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

} // namespace

extern "C" {

void __d_move(struct dentry *dentry, struct dentry *target)
{
    if (!dentry->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");
    BUG_ON(d_ancestor(dentry, target));
    BUG_ON(d_ancestor(target, dentry));

    dentry_lock_for_move(dentry, target);
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&target->d_seq);

    // Unhash and rehash under the target's name; the target's last dput
    // frees it.
    __d_drop(dentry);
    __d_drop(target);

    list_del(&dentry->d_u.d_child);
    list_del(&target->d_u.d_child);

    switch_names(dentry, target, names::take_target);
    u32 h = dentry->d_name.hash;
    dentry->d_name.hash = target->d_name.hash;
    target->d_name.hash = h;

    if (IS_ROOT(dentry)) {
        dentry->d_parent = target->d_parent;
        target->d_parent = target;
        INIT_LIST_HEAD(&target->d_u.d_child);
    } else {
        struct dentry *p = dentry->d_parent;
        dentry->d_parent = target->d_parent;
        target->d_parent = p;
        list_add(&target->d_u.d_child, &target->d_parent->d_subdirs);
    }
    list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);
    // Hashed under its new parent and name only now, so that a reader never
    // meets it in a bucket with a name that does not belong there.
    _d_rehash(dentry);

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&dentry->d_seq);

    dentry_unlock_parents_for_move(dentry, target);
    spin_unlock(&target->d_lock);
    __fsnotify_update_dcache_flags(dentry);
    spin_unlock(&dentry->d_lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
    write_seqlock(&rename_lock);
    __d_move(dentry, target);
    write_sequnlock(&rename_lock);
}
EXPORT_SYMBOL(d_move);

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
    for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p1)
            return p;
    }
    return nullptr;
}

int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return 1;
    int result;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        result = d_ancestor(old_dentry, new_dentry) ? 1 : 0;
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return result;
}
EXPORT_SYMBOL(is_subdir);

void dentry_update_name_case(struct dentry *dentry, struct qstr *name)
{
    BUG_ON(!mutex_is_locked(&dentry->d_parent->d_inode->i_mutex));
    BUG_ON(dentry->d_name.len != name->len);
    spin_lock(&dentry->d_lock);
    write_seqcount_begin(&dentry->d_seq);
    memcpy((unsigned char *)dentry->d_name.name, name->name, name->len);
    write_seqcount_end(&dentry->d_seq);
    spin_unlock(&dentry->d_lock);
}
EXPORT_SYMBOL(dentry_update_name_case);

struct dentry *d_find_any_alias(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct dentry *de = __d_find_any_alias(inode);
    spin_unlock(&inode->i_lock);
    return de;
}
EXPORT_SYMBOL(d_find_any_alias);

struct dentry *d_find_alias(struct inode *inode)
{
    struct dentry *de = nullptr;
    if (!hlist_empty(&inode->i_dentry)) {
        spin_lock(&inode->i_lock);
        de = __d_find_alias(inode, false);
        spin_unlock(&inode->i_lock);
    }
    return de;
}
EXPORT_SYMBOL(d_find_alias);

struct dentry *d_obtain_alias(struct inode *inode)
{
    static const struct qstr anonstring = QSTR_INIT("/", 1);
    struct dentry *tmp, *res;

    if (!inode)
        return (struct dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(inode))
        return (struct dentry *)inode;

    res = d_find_any_alias(inode);
    if (res)
        goto out_iput;

    tmp = __d_alloc(inode->i_sb, &anonstring);
    if (!tmp) {
        res = (struct dentry *)ERR_PTR(-ENOMEM);
        goto out_iput;
    }

    spin_lock(&inode->i_lock);
    res = __d_find_any_alias(inode);
    if (res) {
        spin_unlock(&inode->i_lock);
        d_free_unused(tmp);
        goto out_iput;
    }

    spin_lock(&tmp->d_lock);
    tmp->d_inode = inode;
    tmp->d_flags |= d_flags_for_inode(inode) | DCACHE_DISCONNECTED | DCACHE_RCUACCESS;
    hlist_add_head(&tmp->d_alias, &inode->i_dentry);
    hlist_bl_lock(&tmp->d_sb->s_anon);
    hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
    hlist_bl_unlock(&tmp->d_sb->s_anon);
    spin_unlock(&tmp->d_lock);
    spin_unlock(&inode->i_lock);
    security_d_instantiate(tmp, inode);
    return tmp;

out_iput:
    if (res && !IS_ERR(res))
        security_d_instantiate(res, inode);
    iput(inode);
    return res;
}
EXPORT_SYMBOL(d_obtain_alias);

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
    struct dentry *new_dentry = nullptr;

    if (IS_ERR(inode))
        return (struct dentry *)inode;

    if (inode && S_ISDIR(inode->i_mode)) {
        spin_lock(&inode->i_lock);
        new_dentry = __d_find_alias(inode, true);
        if (new_dentry) {
            BUG_ON(!(new_dentry->d_flags & DCACHE_DISCONNECTED));
            spin_unlock(&inode->i_lock);
            security_d_instantiate(new_dentry, inode);
            d_move(new_dentry, dentry);
            iput(inode);
        } else {
            __d_instantiate(dentry, inode);
            spin_unlock(&inode->i_lock);
            security_d_instantiate(dentry, inode);
            d_rehash_if_unhashed(dentry);
        }
    } else {
        d_instantiate(dentry, inode);
        d_rehash_if_unhashed(dentry);
    }
    return new_dentry;
}
EXPORT_SYMBOL(d_splice_alias);

struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode)
{
    struct dentry *actual;

    BUG_ON(!d_unhashed(dentry));

    if (!inode) {
        actual = dentry;
        __d_instantiate(dentry, nullptr);
        d_rehash(actual);
        goto out_nolock;
    }

    spin_lock(&inode->i_lock);

    if (S_ISDIR(inode->i_mode)) {
        struct dentry *alias = __d_find_alias(inode, false);
        if (alias) {
            write_seqlock(&rename_lock);
            if (d_ancestor(alias, dentry)) {
                actual = (struct dentry *)ERR_PTR(-ELOOP);
                spin_unlock(&inode->i_lock);
            } else if (IS_ROOT(alias)) {
                __d_materialise_dentry(dentry, alias);
                write_sequnlock(&rename_lock);
                anon_unhash(alias);
                actual = alias;
                goto found;
            } else {
                actual = __d_unalias(inode, dentry, alias);
            }
            write_sequnlock(&rename_lock);
            if (IS_ERR(actual)) {
                if (PTR_ERR(actual) == -ELOOP && printk_ratelimit())
                    printk(KERN_WARNING
                           "VFS: Lookup of '%s' in %s %s would have caused loop\n",
                           dentry->d_name.name, inode->i_sb->s_type->name,
                           inode->i_sb->s_id);
                dput(alias);
            }
            goto out_nolock;
        }
    }

    actual = __d_instantiate_unique(dentry, inode);
    if (!actual)
        actual = dentry;

    spin_lock(&actual->d_lock);
found:
    // An equal-named alias found above may be hashed already.
    if (d_unhashed(actual))
        _d_rehash(actual);
    spin_unlock(&actual->d_lock);
    spin_unlock(&inode->i_lock);
out_nolock:
    if (actual == dentry) {
        security_d_instantiate(dentry, inode);
        return nullptr;
    }
    iput(inode);
    return actual;
}
EXPORT_SYMBOL_GPL(d_materialise_unique);

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
    struct dentry *found, *new_dentry;

    found = d_hash_and_lookup(dentry->d_parent, name);
    if (unlikely(IS_ERR(found)))
        goto err_out;
    if (!found) {
        new_dentry = d_alloc(dentry->d_parent, name);
        if (!new_dentry) {
            found = (struct dentry *)ERR_PTR(-ENOMEM);
            goto err_out;
        }
        found = d_splice_alias(inode, new_dentry);
        if (found) {
            dput(new_dentry);
            return found;
        }
        return new_dentry;
    }
    if (found->d_inode) {
        if (unlikely(found->d_inode != inode)) {
            // Only two bad inodes may differ here.
            BUG_ON(!is_bad_inode(inode));
            BUG_ON(!is_bad_inode(found->d_inode));
        }
        iput(inode);
        return found;
    }
    new_dentry = d_splice_alias(inode, found);
    if (new_dentry) {
        dput(found);
        found = new_dentry;
    }
    return found;

err_out:
    iput(inode);
    return found;
}
EXPORT_SYMBOL(d_add_ci);

} // extern "C"
