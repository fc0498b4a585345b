// Marvessa's namespaces and profile trees: lookup, atomic replacement and
// removal. Each namespace's mutex serialises changes to its tree; readers
// take counted references and follow forwarding records to the newest
// version.
#include "cxt.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/rculist.h>
#include <tovra/kernel.h>

extern "C" {
// Set by mz_alloc_root_ns and cleared by mz_free_root_ns. current_ns falls back on it when there
// is no current profile.
struct mz_namespace *root_ns;
}

namespace mz_detail {
// When set, mz_replace_profiles calls it each time it has found a namespace, before taking that
// namespace's lock. A retry of the lookup therefore calls it again.
void (*replace_ns_found_hook)(struct mz_namespace *ns);
} // namespace mz_detail

namespace {

// For RCU readers: a profile found on a list may already have dropped to a count of zero, and then
// it must not be revived. Null means not found or dying, so the lookup loops test the pointer
// first to tell the two apart.
struct mz_profile *get_unless_zero(struct mz_profile *p)
{
    return p && kref_get_unless_zero(&p->count) ? p : nullptr;
}

// A namespace has no count of its own here: references to it are references to its unconfined
// profile. Null passes through, so a failed lookup can be wrapped directly, as mz_find_namespace
// does.
struct mz_namespace *get_ns(struct mz_namespace *ns)
{
    if (ns)
        mz_get_profile(ns->unconfined);
    return ns;
}

void put_ns(struct mz_namespace *ns)
{
    if (ns)
        mz_put_profile(ns->unconfined);
}

// Takes no reference. The caller must be in an RCU read section or hold the namespace's lock, and
// must take a reference before leaving it.
struct mz_profile *__policy_find(struct list_head *head, const char *name)
{
    struct mz_profile *p;
    list_for_each_entry_rcu(p, head, base.list) {
        if (!strcmp(p->base.name, name))
            return p;
    }
    return nullptr;
}

struct mz_profile *__strn_find_child(struct list_head *head, const char *name, size_t len)
{
    struct mz_profile *p;
    list_for_each_entry_rcu(p, head, base.list) {
        // The length test comes first because name is not terminated at len: with "ab//c" and len
        // 2, a child "abc" would match on strncmp alone.
        if (strlen(p->base.name) == len && !strncmp(p->base.name, name, len))
            return p;
    }
    return nullptr;
}

struct mz_namespace *__ns_find(struct list_head *head, const char *name)
{
    struct mz_namespace *ns;
    list_for_each_entry_rcu(ns, head, base.list) {
        if (!strcmp(ns->base.name, name))
            return ns;
    }
    return nullptr;
}

} // namespace

extern "C" {

// Walks down one level per "//". For "a//b//c" it finds a among base's profiles, then b among a's
// children, and the last call finds c among b's. A missing level ends the walk with null. The
// result carries no reference.
static struct mz_profile *__lookup_profile(struct mz_policy *base, const char *hname)
{
    struct mz_profile *profile = nullptr;
    const char *split;
    while ((split = strstr(hname, "//"))) {
        profile = __strn_find_child(&base->profiles, hname, split - hname);
        if (!profile)
            return nullptr;
        // A profile embeds the same mz_policy as a namespace, so the next level is searched just
        // like the first.
        base = &profile->base;
        hname = split + 2;
    }
    return __policy_find(&base->profiles, hname);
}

} // extern "C"

namespace {

// Unlinks profile and its children; they forward to the namespace's
// unconfined profile so their tasks become unconfined.
void __remove_profile(struct mz_profile *profile);

// Takes the head afresh each round, because __remove_profile unlinks the child it is given; the
// loop would not end if it did not.
void __mz_remove_children(struct mz_profile *profile)
{
    while (!list_empty(&profile->base.profiles)) {
        struct mz_profile *child =
            list_first_entry(&profile->base.profiles, struct mz_profile, base.list);
        __remove_profile(child);
    }
}

void __remove_profile(struct mz_profile *profile)
{
    // Children go first, while their parent is still linked, so the recursion retires the tree
    // from its leaves upwards.
    __mz_remove_children(profile);
    // The newest version is taken because the namespace's own unconfined profile may already be
    // forwarded. The reference gained here passes to the forwarding record.
    struct mz_profile *unconfined = mz_get_newest_profile(profile->ns->unconfined);
    struct mz_profile *old = rcu_dereference_protected(profile->replacedby->profile, true);
    rcu_assign_pointer(profile->replacedby->profile, unconfined);
    // A live profile's record points at the profile itself and holds a reference to it. Dropping
    // that here breaks the cycle, which would otherwise keep the profile from being freed.
    mz_put_profile(old);
    // Set after the record is redirected, since this flag is what sends mz_get_newest_profile to
    // the record.
    profile->flags |= PFLAG_INVALID;
    __mz_fs_profile_rmdir(profile);
    list_del_rcu(&profile->base.list);
    // Drops the list's reference, which may be the last. A caller that still needs the profile
    // must hold its own, as mz_remove_profiles does.
    mz_put_profile(profile);
}

// Declared early because it and __ns_list_release call each other, one level of namespaces at a
// time.
void destroy_namespace(struct mz_namespace *ns);

void __ns_list_release(struct list_head *head)
{
    while (!list_empty(head)) {
        struct mz_namespace *ns = list_first_entry(head, struct mz_namespace, base.list);
        list_del_rcu(&ns->base.list);
        destroy_namespace(ns);
        // The list's reference is kept until destroy_namespace has returned, because that function
        // still uses ns and unlocks its mutex at the end.
        put_ns(ns);
    }
}

// Under the parent's lock; the invalid unconfined profile marks the
// namespace gone for a removal that found it earlier.
void destroy_namespace(struct mz_namespace *ns)
{
    // Locks nest from parent to child: sub-namespaces are destroyed further down with this lock
    // held. Taking them in the opposite order could deadlock.
    mutex_lock(&ns->lock);
    while (!list_empty(&ns->base.profiles)) {
        struct mz_profile *p = list_first_entry(&ns->base.profiles, struct mz_profile, base.list);
        __remove_profile(p);
    }
    // Runs before this namespace's unconfined profile is forwarded. The sub-namespaces' unconfined
    // profiles are pointed at this one first, and mz_get_newest_profile later follows the chain on
    // to the parent.
    __ns_list_release(&ns->sub_ns);
    if (ns->parent) {
        struct mz_profile *to = mz_get_newest_profile(ns->parent->unconfined);
        struct mz_profile *old = rcu_dereference_protected(ns->unconfined->replacedby->profile, true);
        rcu_assign_pointer(ns->unconfined->replacedby->profile, to);
        mz_put_profile(old);
        ns->unconfined->flags |= PFLAG_INVALID;
    }
    __mz_fs_namespace_rmdir(ns);
    mutex_unlock(&ns->lock);
}

} // namespace

extern "C" {

// Children move to the new version before old is retired; a name new has
// too is replaced by new's child.
static void __replace_profile(struct mz_profile *old, struct mz_profile *new_, bool share)
{
    // Old's files name old's forwarding record, which goes with old unless
    // new shares it: then they are removed (with those of old's children,
    // which are made again under new) and new keeps its own.
    if (!share)
        __mz_fs_profile_rmdir(old);
    if (!list_empty(&old->base.profiles)) {
        LIST_HEAD(lh);
        // Waits for a grace period so that no reader is still walking old's list when the
        // children's links are rewritten. The call can sleep, so it must not be made inside an RCU
        // read section.
        list_splice_init_rcu(&old->base.profiles, &lh, synchronize_rcu);
        struct mz_profile *child, *tmp;
        list_for_each_entry_safe(child, tmp, &lh, base.list) {
            // Leaves the child's list node empty and off lh, ready to be linked under new_ or put
            // back for the recursive call.
            list_del_init(&child->base.list);
            struct mz_profile *p = __policy_find(&new_->base.profiles, child->base.name);
            if (p) {
                // Both lists hold a reference: child's is passed on here.
                list_add(&child->base.list, &lh);
                // The recursion ends by unlinking child, which is why it was put back on a list. p
                // is already linked under new_, so the list_empty test below sends it to the plain
                // removal branch.
                __replace_profile(child, p, share);
                continue;
            }
            struct mz_profile *oldp = rcu_dereference_protected(child->parent, true);
            // The new parent's reference is taken before the old one's is dropped, so
            // child->parent points at a counted profile throughout.
            rcu_assign_pointer(child->parent, mz_get_profile(new_));
            list_add_rcu(&child->base.list, &new_->base.profiles);
            mz_put_profile(oldp);
            if (!share)
                __mz_fs_profile_mkdir_tree(child);
        }
    }
    // A parent set earlier is kept. Otherwise new_ takes old's place in the tree, with its own
    // reference to that parent.
    if (!rcu_access_pointer(new_->parent))
        rcu_assign_pointer(new_->parent, mz_get_profile(rcu_access_pointer(old->parent)));
    struct mz_profile *prev = rcu_dereference_protected(old->replacedby->profile, true);
    // From here a lookup through old's record reaches new_. The record gets its own reference, and
    // prev, often old itself, gives up the one it had.
    rcu_assign_pointer(old->replacedby->profile, mz_get_profile(new_));
    mz_put_profile(prev);
    old->flags |= PFLAG_INVALID;
    // With share, new_ drops its own record and adopts old's, so whatever holds that record
    // follows later replacements too. The count is raised first because old and new_ now both own
    // it.
    if (share) {
        struct mz_replacedby *r = new_->replacedby;
        kref_get(&old->replacedby->count);
        new_->replacedby = old->replacedby;
        kref_put(&r->count, mz_free_replacedby_kref);
    } else if (!rcu_access_pointer(new_->replacedby->profile)) {
        rcu_assign_pointer(new_->replacedby->profile, mz_get_profile(new_));
    }
    if (share)
        __mz_fs_profile_migrate_dents(old, new_);
    // An unlinked new_ takes old's exact position, so a reader meets one or the other, and the
    // list gains a reference. If new_ is already linked, as when one load replaces both an old and
    // a rename profile, old is just unlinked.
    if (list_empty(&new_->base.list)) {
        list_replace_rcu(&old->base.list, &new_->base.list);
        mz_get_profile(new_);
    } else {
        list_del_rcu(&old->base.list);
    }
    // Readers may stand on old: its next link stays until the grace period.
    mz_put_profile(old);
}

} // extern "C"

namespace {

// Returns no reference, and uses the current profile as it stands, without following its
// forwarding record.
struct mz_namespace *current_ns(void)
{
    struct mz_profile *p = mz_current_profile();
    return p ? p->ns : root_ns;
}

void audit_policy(int op, const char *name, const char *info, int error)
{
    struct mz_audit_data sa = {};
    sa.op = op;
    sa.name = name;
    sa.info = info;
    sa.error = error;
    mz_audit(AUDIT_MZ_STATUS, mz_current_profile(), GFP_KERNEL, &sa, nullptr);
}

// Finds or creates the child namespace of that name and returns it with a reference for the
// caller. Without a name it returns parent itself, also referenced. Null means that allocation or
// directory creation failed.
struct mz_namespace *__mz_prepare_namespace(struct mz_namespace *parent, const char *name)
{
    if (!name)
        return get_ns(parent);
    // Held across both the search and the insertion, so two loads naming the same new namespace
    // cannot both create it.
    mutex_lock(&parent->lock);
    struct mz_namespace *ns = __ns_find(&parent->sub_ns, name);
    if (ns) {
        get_ns(ns);
        mutex_unlock(&parent->lock);
        return ns;
    }
    ns = alloc_namespace(parent->base.hname, name);
    if (!ns)
        goto out;
    // The directory is made before the namespace is linked, so a failure can be undone by freeing
    // something no reader has seen.
    if (__mz_fs_namespace_mkdir(ns, parent->dents[MZFS_NS_NS], name)) {
        MZ_ERROR("Failed to create interface for ns %s\n", ns->base.name);
        free_namespace(ns);
        ns = nullptr;
        goto out;
    }
    ns->parent = parent;
    // The child points at its parent through ns->parent, so it holds a reference to it.
    get_ns(parent);
    list_add_rcu(&ns->base.list, &parent->sub_ns);
    // The reference from allocation now belongs to the list; this one is the caller's.
    get_ns(ns);
out:
    mutex_unlock(&parent->lock);
    return ns;
}

// The load's namespace, found from the newest version of the caller's
// profile: a task whose namespace was removed loads into the one its
// profile forwards to.
struct mz_namespace *mz_prepare_namespace(const char *name)
{
    struct mz_profile *cur = mz_get_newest_profile(mz_current_profile());
    struct mz_namespace *ns = __mz_prepare_namespace(cur ? cur->ns : root_ns, name);
    // Dropped after the namespace has been referenced, because cur->ns is read through cur.
    mz_put_profile(cur);
    return ns;
}

// Whether an entry before ent names the same profile, or takes the same
// existing one to replace: a profile retired twice would be unlinked twice.
bool __load_collides(struct list_head *lh, struct mz_load_ent *ent)
{
    // One existing profile found under both the new name and the rename would be retired twice by
    // this single entry.
    if (ent->rename && ent->rename == ent->old)
        return true;
    struct mz_load_ent *e2;
    list_for_each_entry(e2, lh, list) {
        if (e2 == ent)
            break;
        if (!strcmp(e2->new_->base.hname, ent->new_->base.hname))
            return true;
        // Example: the first entry loads "x" and renames "b", the second loads "b". The second's
        // old is the first's rename, so it is refused. Null slots are skipped, since two absent
        // profiles are no clash.
        struct mz_profile *const taken[] = { e2->old, e2->rename };
        for (struct mz_profile *t : taken) {
            if (t && (t == ent->old || t == ent->rename))
                return true;
        }
    }
    return false;
}

// The directory of a new profile; a parent of the same load listed after
// its child is made first.
int __load_mkdir(struct mz_namespace *ns, struct mz_profile *profile)
{
    // The entry may have its directory already, made on behalf of a child listed before it.
    if (profile->dents[MZFS_PROF_DIR])
        return 0;
    struct mz_profile *parent = rcu_access_pointer(profile->parent);
    // An empty list node marks a parent that is not in the tree yet, so it comes from this same
    // load and may still lack a directory.
    if (parent && list_empty(&parent->base.list)) {
        int error = __load_mkdir(ns, parent);
        if (error)
            return error;
    }
    return __mz_fs_profile_mkdir(profile,
                                 parent ? parent->dents[MZFS_PROF_PROFS] : ns->dents[MZFS_NS_PROFS]);
}

// Removes the directory of a new profile of a failed load, those of its
// children in the load first: a directory that still holds one stays.
void __load_rmdir(struct list_head *lh, struct mz_profile *profile)
{
    struct mz_load_ent *ent;
    // A child is recognised by its parent pointer, not its position in the load, so the order of
    // entries does not matter.
    list_for_each_entry(ent, lh, list) {
        struct mz_profile *p = ent->new_;
        if (p && p->dents[MZFS_PROF_DIR] && rcu_access_pointer(p->parent) == profile)
            __load_rmdir(lh, p);
    }
    __mz_fs_profile_rmdir(profile);
}

} // namespace

extern "C" {

// Returns 0 both when nothing has that name, leaving *p null, and when the profile may be
// replaced, leaving *p referenced. On an error *p is null and info says why. The caller holds
// ns->lock.
static int __lookup_replace(struct mz_namespace *ns, const char *hname, bool noreplace,
                     struct mz_profile **p, const char **info)
{
    *p = mz_get_profile(__lookup_profile(&ns->base, hname));
    if (*p) {
        int error = -EEXIST;
        if ((*p)->flags & PFLAG_IMMUTABLE) {
            *info = "profile can not be replaced";
            error = -EPERM;
            goto fail;
        }
        if (noreplace) {
            *info = "profile can not be replaced";
            goto fail;
        }
        return 0;
fail:
        mz_put_profile(*p);
        *p = nullptr;
        return error;
    }
    return 0;
}

struct mz_namespace *alloc_namespace(const char *prefix, const char *name)
{
    auto *ns = static_cast<struct mz_namespace *>(kzalloc(sizeof(struct mz_namespace), GFP_KERNEL));
    if (!ns)
        return nullptr;
    if (!policy_init(&ns->base, prefix, name))
        goto fail_ns;
    INIT_LIST_HEAD(&ns->sub_ns);
    mutex_init(&ns->lock);
    ns->unconfined = mz_alloc_profile("unconfined");
    if (!ns->unconfined)
        goto fail_unconfined;
    ns->unconfined->flags = PFLAG_IX_ON_NAME_ERROR | PFLAG_IMMUTABLE | PFLAG_NS_COUNT;
    ns->unconfined->mode = MARVESSA_UNCONFINED;
    // No reference is taken to ns: the namespace is counted through this very profile, so one
    // would be a cycle.
    ns->unconfined->ns = ns;
    // The record starts by pointing at the profile itself, with a reference that destroy_namespace
    // drops when it forwards to the parent.
    rcu_assign_pointer(ns->unconfined->replacedby->profile, mz_get_profile(ns->unconfined));
    atomic_set(&ns->uniq_null, 0);
    return ns;
fail_unconfined:
    kfree(ns->base.hname);
fail_ns:
    kfree(ns);
    return nullptr;
}

int mz_alloc_root_ns(void)
{
    root_ns = alloc_namespace(nullptr, "root");
    return root_ns ? 0 : -ENOMEM;
}

void mz_free_root_ns(void)
{
    struct mz_namespace *ns = root_ns;
    root_ns = nullptr;
    destroy_namespace(ns);
    put_ns(ns);
}

// Returns a referenced profile that was current when looked at. A chain is followed step by step:
// a removed profile leads to its namespace's unconfined profile and, if that namespace is gone
// too, on to the parent's. The result is null if the record is empty.
struct mz_profile *mz_get_newest_profile(struct mz_profile *p)
{
    if (!p || !profile_invalid(p))
        return mz_get_profile(p);
    struct mz_profile *n;
    rcu_read_lock();
    // A target whose count reached zero has been forwarded again already.
    for (;;) {
        n = rcu_dereference(p->replacedby->profile);
        // A plain get would not do here: the target can lose its last reference between the read
        // of the pointer and the increment.
        if (!n || kref_get_unless_zero(&n->count))
            break;
        cpu_relax();
    }
    rcu_read_unlock();
    if (n && n != p && profile_invalid(n)) {
        // n stays referenced while its own record is read, and is released once the next version
        // is held.
        struct mz_profile *next = mz_get_newest_profile(n);
        mz_put_profile(n);
        n = next;
    }
    return n;
}

struct mz_profile *mz_new_null_profile(struct mz_profile *parent, int hat)
{
    struct mz_namespace *ns = parent->ns;
    // Room for "//null-" (7), up to 8 hex digits and the terminator: 16 bytes. With parent "a" and
    // a fresh counter, the name is "a//null-1".
    size_t len = strlen(parent->base.hname) + 16;
    char *name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!name)
        return nullptr;
    snprintf(name, len, "%s//null-%x", parent->base.hname,
             (unsigned int)atomic_inc_return(&ns->uniq_null));
    struct mz_profile *profile = mz_alloc_profile(name);
    kfree(name);
    if (!profile)
        return nullptr;
    profile->mode = MARVESSA_COMPLAIN;
    profile->flags = PFLAG_NULL | (hat ? PFLAG_HAT : 0);
    profile->ns = get_ns(ns);
    mutex_lock(&ns->lock);
    // The parent may have been replaced or removed since the caller found
    // it (both happen under this lock): a child put on a retired version's
    // list would be lost, and hold that version for ever.
    struct mz_profile *newest = mz_get_newest_profile(parent);
    // The same name means that the parent is current or was replaced, so the child joins the
    // newest version. In both branches the reference in newest is handed over, to the parent
    // pointer here and to the forwarding record below.
    if (newest == parent || (newest && !strcmp(newest->base.hname, parent->base.hname))) {
        rcu_assign_pointer(profile->parent, newest);
        rcu_assign_pointer(profile->replacedby->profile, mz_get_profile(profile));
        // The list holds its own reference.
        list_add_rcu(&profile->base.list, &newest->base.profiles);
        mz_get_profile(profile);
    } else {
        // Removed: the task goes where the parent's tasks went.
        rcu_assign_pointer(profile->parent, mz_get_profile(parent));
        rcu_assign_pointer(profile->replacedby->profile, newest);
        profile->flags |= PFLAG_INVALID;
    }
    mutex_unlock(&ns->lock);
    return profile;
}

// The result is referenced, or null. A match whose count has reached zero is on its way out, so
// the search is repeated until it finds a live one or nothing.
struct mz_profile *mz_lookup_profile(struct mz_namespace *ns, const char *hname)
{
    struct mz_profile *profile;
    rcu_read_lock();
    do {
        profile = __lookup_profile(&ns->base, hname);
    } while (profile && !get_unless_zero(profile));
    rcu_read_unlock();
    // The unconfined profile is kept in ns->unconfined, not on the profile list, so it needs this
    // separate step. A listed profile of that name would win.
    if (!profile && !strcmp(hname, "unconfined"))
        profile = mz_get_newest_profile(ns->unconfined);
    return profile;
}

struct mz_profile *mz_find_child(struct mz_profile *parent, const char *name)
{
    struct mz_profile *profile;
    rcu_read_lock();
    do {
        profile = __policy_find(&parent->base.profiles, name);
    } while (profile && !get_unless_zero(profile));
    rcu_read_unlock();
    return profile;
}

// Searches direct children of root only, not deeper levels. The lock keeps the namespace from
// being unlinked before get_ns has taken the reference.
struct mz_namespace *mz_find_namespace(struct mz_namespace *root, const char *name)
{
    mutex_lock(&root->lock);
    struct mz_namespace *ns = get_ns(__ns_find(&root->sub_ns, name));
    mutex_unlock(&root->lock);
    return ns;
}

// Climbs from view through its parents: a namespace sees itself and whatever lies below it, but
// not its parent or siblings.
bool mz_ns_visible(struct mz_namespace *curr, struct mz_namespace *view)
{
    for (; view; view = view->parent)
        if (view == curr)
            return true;
    return false;
}

const char *mz_ns_name(struct mz_namespace *curr, struct mz_namespace *view)
{
    if (curr == view)
        return "";
    // Skips curr's own name and the two separator characters. From "root", the namespace "root//a"
    // starts 4 + 2 = 6 characters in and shows as "a".
    if (mz_ns_visible(curr, view))
        return view->base.hname + strlen(curr->base.hname) + 2;
    return "---";
}

bool mz_may_manage_policy(int op)
{
    // Tested before the capability, so a locked policy is refused, and audited as locked, even for
    // a task holding CAP_MAC_ADMIN.
    if (mz_g_lock_policy) {
        audit_policy(op, nullptr, "policy_locked", -EACCES);
        return false;
    }
    if (!capable(CAP_MAC_ADMIN)) {
        audit_policy(op, nullptr, "not policy admin", -EACCES);
        return false;
    }
    return true;
}

// Works in three passes under the namespace's lock: look up and check every entry, make the new
// directories, then switch the tree. Errors can arise only in the first two, so a failed load
// leaves existing profiles in place. Returns size on success.
ssize_t mz_replace_profiles(void *udata, size_t size, bool noreplace)
{
    const char *ns_name = nullptr, *info = nullptr;
    struct mz_namespace *ns = nullptr;
    struct mz_load_ent *ent, *tmp;
    const char *fail_name = nullptr;
    int op = OP_PROFILE_REPLACE;
    LIST_HEAD(lh);
    ssize_t error = mz_unpack(udata, size, &lh, &ns_name);
    if (error)
        return error;
    // The namespace name points into the blob, which outlives this call.
    for (;;) {
        ns = mz_prepare_namespace(ns_name);
        if (!ns) {
            info = "failed to prepare namespace";
            error = -ENOMEM;
            goto fail;
        }
        if (auto hook = READ_ONCE(mz_detail::replace_ns_found_hook))
            hook(ns);
        mutex_lock(&ns->lock);
        // Found before this lock: a removal meanwhile destroyed it, and
        // what went in now would be lost with it. It is looked up again,
        // and made anew.
        if (!ns->parent || !profile_invalid(ns->unconfined))
            break;
        mutex_unlock(&ns->lock);
        put_ns(ns);
    }
    list_for_each_entry(ent, &lh, list) {
        fail_name = ent->new_->base.hname;
        error = __lookup_replace(ns, ent->new_->base.hname, noreplace, &ent->old, &info);
        if (error)
            goto fail_lock;
        if (ent->new_->rename) {
            error = __lookup_replace(ns, ent->new_->rename, noreplace, &ent->rename, &info);
            if (error)
                goto fail_lock;
        }
        // Runs after both lookups because it compares the old and rename pointers they filled in.
        if (__load_collides(&lh, ent)) {
            info = "profile named twice in one load";
            error = -EEXIST;
            goto fail_lock;
        }
        ent->new_->ns = ns;
        get_ns(ns);
        if (!ent->old && strstr(ent->new_->base.hname, "//")) {
            const char *hname = ent->new_->base.hname;
            // Cuts the last component and its "//" from the full name: for "a//b//c" the name
            // starts at offset 6, so plen is 4 and the parent is "a//b".
            size_t plen = ent->new_->base.name - hname - 2;
            char *pname = kstrndup(hname, plen, GFP_KERNEL);
            if (!pname) {
                info = "out of memory";
                error = -ENOMEM;
                goto fail_lock;
            }
            struct mz_profile *parent = __lookup_profile(&ns->base, pname);
            // The parent may be new in this same load, before or after this entry, so the whole
            // list is searched.
            if (!parent) {
                struct mz_load_ent *e2;
                list_for_each_entry(e2, &lh, list) {
                    if (!strcmp(e2->new_->base.hname, pname)) {
                        parent = e2->new_;
                        break;
                    }
                }
            }
            kfree(pname);
            if (!parent) {
                info = "parent does not exist";
                error = -ENOENT;
                goto fail_lock;
            }
            rcu_assign_pointer(ent->new_->parent, mz_get_profile(parent));
        }
    }
    list_for_each_entry(ent, &lh, list) {
        // A profile that replaces one of the same name needs no new directory: __replace_profile
        // moves the old one's entries over to it.
        if (ent->old)
            continue;
        fail_name = ent->new_->base.hname;
        error = __load_mkdir(ns, ent->new_);
        if (error) {
            info = "failed to create ";
            goto fail_lock;
        }
    }
    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del_init(&ent->list);
        op = (!ent->old && !ent->rename) ? OP_PROFILE_LOAD : OP_PROFILE_REPLACE;
        audit_policy(op, ent->new_->base.hname, nullptr, 0);
        if (ent->old) {
            // The lists' references go; the entry's go when it is freed.
            __replace_profile(ent->old, ent->new_, true);
            // The first call has linked new_, so this one retires the renamed profile and moves
            // its children across without inserting new_ again.
            if (ent->rename)
                __replace_profile(ent->rename, ent->new_, false);
        } else if (ent->rename) {
            rcu_assign_pointer(ent->new_->replacedby->profile, mz_get_profile(ent->new_));
            __replace_profile(ent->rename, ent->new_, false);
        } else {
            struct mz_profile *parent = rcu_access_pointer(ent->new_->parent);
            struct list_head *into = &ns->base.profiles;
            if (parent) {
                // The parent noted in the first pass may have been replaced by an earlier entry.
                // Loading "a" and a new "a//b" over an existing "a" first ties b to the old a;
                // here b moves to the new one.
                struct mz_profile *newest = mz_get_newest_profile(parent);
                rcu_assign_pointer(ent->new_->parent, newest);
                mz_put_profile(parent);
                into = &newest->base.profiles;
            }
            rcu_assign_pointer(ent->new_->replacedby->profile, mz_get_profile(ent->new_));
            // The list takes the entry's reference.
            list_add_rcu(&ent->new_->base.list, into);
            // Cleared so that freeing the entry does not drop the reference the list now owns.
            ent->new_ = nullptr;
        }
        mz_load_ent_free(ent);
    }
    mutex_unlock(&ns->lock);
    put_ns(ns);
    return size;

fail_lock:
    mutex_unlock(&ns->lock);
fail:
    audit_policy(op, fail_name, info, error);
    // Directories go before any entry is freed, since __load_rmdir walks the whole list to find
    // children through their parent pointers.
    list_for_each_entry(ent, &lh, list) {
        if (ent->new_ && ent->new_->dents[MZFS_PROF_DIR])
            __load_rmdir(&lh, ent->new_);
    }
    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del_init(&ent->list);
        mz_load_ent_free(ent);
    }
    put_ns(ns);
    return error;
}

// Accepts a profile name, or a form starting with ":" that names a namespace first. Without a
// profile part, the whole namespace is removed. fqname is edited in place, so it must be writable.
ssize_t mz_remove_profiles(char *fqname, size_t size)
{
    struct mz_namespace *root = current_ns(), *ns;
    const char *info = nullptr, *name = nullptr;
    ssize_t error;
    if (*fqname == 0) {
        info = "no profile specified";
        error = -ENOENT;
        goto fail;
    }
    if (fqname[0] == ':') {
        char *ns_name;
        name = mz_split_fqname(fqname, &ns_name);
        ns = mz_find_namespace(root, ns_name);
        if (!ns) {
            info = "namespace does not exist";
            error = -ENOENT;
            goto fail;
        }
    } else {
        name = strim(fqname);
        ns = get_ns(root);
    }
    if (!name) {
        struct mz_namespace *parent = ns->parent;
        // The parent's lock guards the list that ns is on, and destroy_namespace expects it to be
        // held.
        mutex_lock(&parent->lock);
        // Found before the lock: a second writer may have removed it since.
        if (ns->unconfined->flags & PFLAG_INVALID) {
            mutex_unlock(&parent->lock);
            put_ns(ns);
            info = "namespace does not exist";
            error = -ENOENT;
            goto fail;
        }
        list_del_rcu(&ns->base.list);
        destroy_namespace(ns);
        mutex_unlock(&parent->lock);
        put_ns(ns);  // the list's
        audit_policy(OP_PROFILE_REMOVE, nullptr, nullptr, 0);
    } else {
        mutex_lock(&ns->lock);
        struct mz_profile *profile = __lookup_profile(&ns->base, name);
        if (!profile) {
            mutex_unlock(&ns->lock);
            put_ns(ns);
            info = "profile does not exist";
            error = -ENOENT;
            goto fail;
        }
        name = profile->base.hname;
        audit_policy(OP_PROFILE_REMOVE, name, nullptr, 0);
        // Keeps the profile, and the name taken from it, alive past __remove_profile, which drops
        // the references of the list and of the forwarding record.
        mz_get_profile(profile);
        __remove_profile(profile);
        mutex_unlock(&ns->lock);
        mz_put_profile(profile);
    }
    // Drops the reference gained by the lookup at the top, in both branches. The error paths above
    // drop it themselves before jumping to fail.
    put_ns(ns);
    return size;
fail:
    audit_policy(OP_PROFILE_REMOVE, name, info, error);
    return error;
}

} // extern "C"
