// Mount propagation: peer groups (rings of mounts that see each other's
// mounts and unmounts) and their slaves (which receive but never send).
// Every entry runs with namespace_sem held for writing; links and the
// propagation bits change under mount_lock because lock-free readers test
// them.
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/nsproxy.h>
#include <tovra/sched.h>
#include <tovra/user_namespace.h>
#include <tovra/bug.h>
#include <uapi/tovra/mount.h>
#include "pnode.h"

extern "C" {

// A mount with no peers is linked to itself, so this returns p. Ring walks therefore end by
// comparing with their starting mount, not by testing for null.
static inline struct mount *next_peer(struct mount *p)
{
    return list_entry(p->mnt_share.next, struct mount, mnt_share);
}

// Call only after testing that mnt_slave_list is not empty; on an empty list the result would be
// the list head misread as a mount.
static inline struct mount *first_slave(struct mount *p)
{
    return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}

// For the last slave the next link is the master's list head, so callers compare it with
// &master->mnt_slave_list first.
static inline struct mount *next_slave(struct mount *p)
{
    return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

static inline bool peers(struct mount *a, struct mount *b)
{
    return a->mnt_group_id == b->mnt_group_id;
}

static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
                                         const struct path *root)
{
    struct mount *m = mnt;
    do {
        if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

// Climbs from the immediate master and stops at the nearest group with a member in mnt's namespace
// reachable from root. If the groups above are 7 and then 3, and only 3 has such a member, the
// result is 3; with none it is 0.
int get_dominating_id(struct mount *mnt, const struct path *root)
{
    for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

// Takes mnt out of its ring and hangs it, with its slaves, under a former peer, or else under its
// old master. If A and B are peers and A has slave S, then after the call on A, both A and S are
// slaves of B.
static void do_make_slave(struct mount *mnt)
{
    struct mount *peer_mnt = mnt, *master = mnt->mnt_master;
    // Prefer a peer with the same root: it sees exactly what mnt saw.
    while ((peer_mnt = next_peer(peer_mnt)) != mnt &&
           peer_mnt->mnt.mnt_root != mnt->mnt.mnt_root)
        ;
    if (peer_mnt == mnt) {
        peer_mnt = next_peer(mnt);
        if (peer_mnt == mnt)
            peer_mnt = nullptr;
    }
    // Must come before the unlink below: afterwards mnt_share is empty in every case, and an id
    // still used by remaining peers would be released.
    if (mnt->mnt_group_id && IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
        mnt_release_group_id(mnt);
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;

    if (peer_mnt)
        master = peer_mnt;
    struct mount *slave_mnt;
    if (master) {
        list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
            slave_mnt->mnt_master = master;
        list_move(&mnt->mnt_slave, &master->mnt_slave_list);
        // The slaves go to the tail as one block in their old order, so peers among them stay
        // adjacent. next_group relies on that to find the end of a group.
        list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
        // list_splice leaves the old head pointing at the moved entries, so it has to be reset.
        INIT_LIST_HEAD(&mnt->mnt_slave_list);
    } else {
        struct list_head *p = &mnt->mnt_slave_list;
        while (!list_empty(p)) {
            slave_mnt = list_first_entry(p, struct mount, mnt_slave);
            list_del_init(&slave_mnt->mnt_slave);
            slave_mnt->mnt_master = nullptr;
        }
    }
    mnt->mnt_master = master;
    CLEAR_MNT_SHARED(mnt);
}

// MS_SHARED leaves mnt_master alone, so a mount can be slave and shared at once. The other types
// pass through do_make_slave, which hands mnt's slaves on; private and unbindable then drop the
// master it may just have gained.
void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// One step of the walk over every mount that receives what origin gets:
// down into slaves first, then along peers, climbing back through masters.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    for (;;) {
        struct mount *master = m->mnt_master;
        // Having the origin's master means m is back on the origin's own ring. For a masterless
        // origin A with peer B and slaves S1 and S2, where S1 has slave T, the walk gives S1, T,
        // S2, B, then null.
        if (master == origin->mnt_master) {
            struct mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

// The next slave group below origin, depth first; one member of it.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            struct mount *next = next_peer(m);
            // On the origin's ring, returning to origin ends the walk. In a slave group, the end
            // shows when the next peer is not also the next entry in the master's slave list.
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last peer of its group.
        for (;;) {
            struct mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            // This list is exhausted, so go on with the master's next peer, which may have slaves
            // of its own. If the master was itself the last of its group, climb another level.
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

// Walk state of propagate_mnt, serialised by namespace_sem.
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct mountpoint *mp;
static struct hlist_head *copies;
static struct user_namespace *user_ns;

// Returns 0 when m is skipped or served, or the error from copy_tree. Each success moves last_dest
// and last_source, so the order of calls decides what the next copy is cloned from.
static int propagate_one(struct mount *m)
{
    if (IS_MNT_NEW(m))
        return 0;
    // The place is not visible below this receiver's root.
    if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
        return 0;
    int type;
    if (peers(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        struct mount *n, *p;
        // Climb until the master is the destination's own or one marked while serving an earlier
        // receiver.
        for (n = m;; n = p) {
            p = n->mnt_master;
            if (p == dest_master || IS_MNT_MARKED(p))
                break;
        }
        // Climb the copies made so far to the one whose receiver is a
        // slave of p; never past the source itself, whose parent is not a
        // receiver.
        bool done;
        do {
            struct mount *parent = last_source->mnt_parent;
            if (last_source == first_source)
                break;
            done = parent->mnt_master == p;
            if (done && peers(n, parent))
                break;
            last_source = last_source->mnt_master;
        } while (!done);
        type = CL_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }
    if (m->mnt_ns->user_ns != user_ns)
        type |= CL_UNPRIVILEGED;
    struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    child->mnt.mnt_flags &= ~MNT_LOCKED;
    mnt_set_mountpoint(m, mp, child);
    last_dest = m;
    last_source = child;
    // dest_master needs no mark because the climb above stops there anyway.
    if (m->mnt_master != dest_master) {
        read_seqlock_excl(&mount_lock);
        SET_MNT_MARK(m->mnt_master);
        read_sequnlock_excl(&mount_lock);
    }
    hlist_add_head(&child->mnt_hash, copies);
    return 0;
}

// Serves everything but dest_mnt itself. On failure the copies already made stay on tree_list,
// still attached to their receivers, for the caller to handle.
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list)
{
    struct mount *m, *n;
    int ret = 0;
    last_dest = dest_mnt;
    first_source = source_mnt;
    last_source = source_mnt;
    mp = dest_mp;
    copies = tree_list;
    dest_master = dest_mnt->mnt_master;
    user_ns = current->nsproxy->mnt_ns->user_ns;

    for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n);
        if (ret)
            goto out;
    }
    for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        // next_group yields one member per group, so the rest of its ring is served here, starting
        // with m itself.
        n = m;
        do {
            ret = propagate_one(n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    read_seqlock_excl(&mount_lock);
    // Runs on failure too: a mark left behind would stop the climb of a later call too early. Each
    // copy's parent is its receiver, which leads back to the marked master.
    hlist_for_each_entry(n, tree_list, mnt_hash) {
        m = n->mnt_parent;
        if (m->mnt_master != dest_mnt->mnt_master)
            CLEAR_MNT_MARK(m->mnt_master);
    }
    read_sequnlock_excl(&mount_lock);
    return ret;
}

static inline bool do_refcount_check(struct mount *mnt, int count)
{
    return mnt_get_count(mnt) > count;
}

// mount_lock held.
int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    struct mount *parent = mnt->mnt_parent;
    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;
    for (struct mount *m = propagation_next(parent, parent); m;
         m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        // Copies with mounts of their own are ignored because __propagate_umount leaves them in
        // place.
        if (child && list_empty(&child->mnt_mounts) && do_refcount_check(child, 1))
            return 1;
    }
    return 0;
}

// Copies with mounts of their own stay: they hold more than what came.
static void __propagate_umount(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    // A mount that is its own parent is a root, with no parent mount to propagate from.
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m;
         m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child && list_empty(&child->mnt_mounts)) {
            hlist_del_init_rcu(&child->mnt_hash);
            // Placed ahead of mnt, the copy is not visited by the forward walk in
            // propagate_umount, which is already past that point.
            hlist_add_before_rcu(&child->mnt_hash, &mnt->mnt_hash);
        }
    }
}

// mount_lock held.
int propagate_umount(struct hlist_head *list)
{
    struct mount *mnt;
    hlist_for_each_entry(mnt, list, mnt_hash)
        __propagate_umount(mnt);
    return 0;
}

} // extern "C"
