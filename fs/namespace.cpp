// Mounts and mount namespaces: mount objects with per-CPU reference and
// writer counts, the mount and mount-point hashes path lookup crosses, tree
// attach/detach/teardown and copies, kernel-internal mounts, namespaces,
// and the mount, umount and pivot_root calls.
#include <tovra/acct.h>
#include <tovra/fs.h>
#include <tovra/fsnotify_backend.h>
#include <tovra/namei.h>
#include <tovra/nsproxy.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/idr.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/hrtimer.h>
#include <tovra/kstrtox.h>
#include <tovra/ramfs.h>
#include <tovra/kernfs.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/proc_fs.h>
#include <tovra/proc_ns.h>
#include "pnode.h"

extern "C" {

// Guards the tree links, the mount hash and the mount flags. Changes of these take it for writing
// through lock_mount_hash, usually inside namespace_sem. Lookups under RCU read its sequence
// number instead, take a per-CPU reference and check the number again in legitimize_mnt, so
// crossing a mount needs no lock. Work that can sleep, such as dropping the last references to
// unmounted mounts, waits until both locks are released in namespace_unlock.
DEFINE_SEQLOCK(mount_lock);

} // extern "C"

extern "C" {

// Filled in by mnt_init together with the tables. The mask is the bucket count minus one, so 256
// buckets give a mask of 255.
unsigned int m_hash_mask, m_hash_shift;
unsigned int mp_hash_mask, mp_hash_shift;
// Bucket counts requested on the kernel command line. They stay 0 when the parameter is absent and
// are handed to the hash allocator in mnt_init.
unsigned long mhash_entries, mphash_entries;
struct hlist_head *mount_hashtable;
struct hlist_head *mountpoint_hashtable;
struct kmem_cache *mnt_cache;

// Held for writing by every change of the tree and the namespace lists.
DECLARE_RWSEM(namespace_sem);
// Mounts taken out of the tree whose last references namespace_unlock drops.
HLIST_HEAD(unmounted);
// Counts changes of any namespace's table.
int event;
// Source of the rising number given to each namespace in alloc_mnt_ns. mnt_ns_loop compares these
// numbers to tell which of two namespaces is older.
atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

DEFINE_IDA(mnt_id_ida);
DEFINE_SPINLOCK(mnt_id_lock);
// Lower bound for the next search of mnt_id_ida: no ID below it is free. mnt_alloc_id raises it
// and mnt_free_id lowers it, both under mnt_id_lock.
int mnt_id_start = 0;
// Peer-group IDs, under namespace_sem.
DEFINE_IDA(mnt_group_ida);
// Starts at 1 because a mnt_group_id of 0 means that the mount has no peer group.
int mnt_group_start = 1;

static constexpr unsigned long L1_CACHE_BYTES_ = 64;

// Keyed by the parent mount and the dentry covered in it, so insertion and lookup must pass the
// same pair. The division drops low address bits that hardly differ between objects, and the shift
// folds higher bits into the masked part. With a shift of 8, a mask of 255 and a sum of 0x1234,
// the value becomes 0x1234 + 0x12 = 0x1246 and the bucket is 0x46.
static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / L1_CACHE_BYTES_);
    tmp += ((unsigned long)dentry / L1_CACHE_BYTES_);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)dentry / L1_CACHE_BYTES_);
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// Memory for the IDA is allocated before the spinlock is taken, because a GFP_KERNEL allocation
// may sleep. Another caller can use up that memory in between. ida_get_new_above then returns
// -EAGAIN and the whole step is repeated.
static int mnt_alloc_id(struct mount *mnt)
{
    int res;
retry:
    ida_pre_get(&mnt_id_ida, GFP_KERNEL);
    spin_lock(&mnt_id_lock);
    res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res)
        mnt_id_start = mnt->mnt_id + 1;
    spin_unlock(&mnt_id_lock);
    if (res == -EAGAIN)
        goto retry;
    return res;
}

static void mnt_free_id(struct mount *mnt)
{
    int id = mnt->mnt_id;
    spin_lock(&mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    // Lowers the bound so that the freed ID is found again. With IDs 0 to 9 in use the bound is
    // 10; freeing 4 sets it to 4, and the next mount gets 4.
    if (mnt_id_start > id)
        mnt_id_start = id;
    spin_unlock(&mnt_id_lock);
}

// namespace_sem held.
static int mnt_alloc_group_id(struct mount *mnt)
{
    if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
        return -ENOMEM;
    int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
    if (!res)
        mnt_group_start = mnt->mnt_group_id + 1;
    return res;
}

// Clears the field as well as the ID, so the mount reads as having no group and invent_group_ids
// can give it a new one later.
void mnt_release_group_id(struct mount *mnt)
{
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id)
        mnt_group_start = id;
    mnt->mnt_group_id = 0;
}

// Touches just the running CPU's counter, so a single CPU's value means nothing and may go
// negative. A get on CPU 0 and a put on CPU 1 leave +1 and -1, which mnt_get_count sums to 0.
static inline void mnt_add_count(struct mount *mnt, int n)
{
    this_cpu_add(mnt->mnt_pcp->mnt_count, n);
}

static inline void mnt_inc_writers(struct mount *mnt)
{
    this_cpu_add(mnt->mnt_pcp->mnt_writers, 1);
}

static inline void mnt_dec_writers(struct mount *mnt)
{
    this_cpu_add(mnt->mnt_pcp->mnt_writers, -1);
}

// Sums every possible CPU, not just those online, since a writer may have been counted on a CPU
// that has gone offline since. Drops on another CPU wrap the unsigned value there, but the total
// still comes out right.
static unsigned int mnt_get_writers(struct mount *mnt)
{
    unsigned int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
    return count;
}

// Returns a mount with one reference, which belongs to the caller and later passes to the tree or
// namespace that takes the mount. A null name leaves mnt_devname null. The zeroed allocation also
// leaves mnt_ns null, so until the mount joins a namespace, dropping the last reference destroys
// it. Failures unwind in reverse order through the labels.
static struct mount *alloc_vfsmnt(const char *name)
{
    struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt))
        goto out_free_cache;
    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!mnt->mnt_devname)
            goto out_free_id;
    }
    mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
    if (!mnt->mnt_pcp)
        goto out_free_devname;
    mnt_add_count(mnt, 1);
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
    return mnt;

out_free_devname:
    kfree(mnt->mnt_devname);
out_free_id:
    mnt_free_id(mnt);
out_free_cache:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

// Does not give back the mount ID. Callers run mnt_free_id first, while mnt->mnt_id can still be
// read.
static void free_vfsmnt(struct mount *mnt)
{
    kfree(mnt->mnt_devname);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

// Runs after an RCU grace period, so a walker that found the mount in the hash under rcu_read_lock
// can still read it until it leaves its read section.
static void delayed_free_vfsmnt(struct callback_head *head)
{
    free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

// Also read-only while a read-only remount of the instance is being decided.
static bool mnt_is_readonly(struct vfsmount *mnt)
{
    // Read before the ordinary flags. sb_prepare_remount_readonly sets this marker and then lifts
    // the write hold, so a writer released from its wait finds the marker even though MS_RDONLY
    // may not be set yet.
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return true;
    smp_rmb();
    return __mnt_is_readonly(mnt);
}

// Returns -EBUSY and leaves the mount writable if writers are counted. The hold flag goes up first
// so that no writer can slip in between the count and the setting of MNT_READONLY.
static int mnt_make_readonly(struct mount *mnt)
{
    int ret = 0;
    lock_mount_hash();
    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    // Pairs with the barrier in __mnt_want_write. The writer raises its count and then reads the
    // flag; this side sets the flag and then reads the counts. At least one of the two therefore
    // sees the other.
    smp_mb();
    // New writers now wait in __mnt_want_write; the ones counted are active.
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    // Makes MNT_READONLY visible before the hold is lifted. Otherwise a waiting writer could see
    // the hold gone and the mount still writable.
    smp_wmb();
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    unlock_mount_hash();
    return ret;
}

static void __mnt_unmake_readonly(struct mount *mnt)
{
    lock_mount_hash();
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    unlock_mount_hash();
}

// Drops one reference and destroys the mount if it was the last and the mount is in no namespace.
// Unlike mntput it leaves the expiry mark alone, which lets sys_umount drop its lookup reference
// without undoing an MNT_EXPIRE request.
static void mntput_no_expire(struct mount *mnt)
{
put_again:
    rcu_read_lock();
    mnt_add_count(mnt, -1);
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        // In a namespace (or internal): the tree holds a reference.
        rcu_read_unlock();
        return;
    }
    // Without a namespace this may be the last reference, and just the sum over all CPUs can tell.
    // That slower path is taken under mount_lock.
    lock_mount_hash();
    if (mnt_get_count(mnt)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    // Pins are turned back into ordinary references, plus one for the reference dropped above.
    // With one pin the count goes from 0 to 2. acct_auto_close_mnt then lets the pin's holder
    // finish, and the put is tried again from the start.
    if (unlikely(mnt->mnt_pinned)) {
        mnt_add_count(mnt, mnt->mnt_pinned + 1);
        mnt->mnt_pinned = 0;
        rcu_read_unlock();
        unlock_mount_hash();
        acct_auto_close_mnt(&mnt->mnt);
        goto put_again;
    }
    // Another caller has already begun destroying the mount. Going on would unlink and free it
    // twice.
    if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();
    // Takes the mount off its superblock's s_mounts while mount_lock is held, since
    // sb_prepare_remount_readonly walks that list under the same lock.
    list_del(&mnt->mnt_instance);
    unlock_mount_hash();

    WARN_ON(mnt_get_writers(mnt));
    __fsnotify_vfsmount_delete(&mnt->mnt);
    dput(mnt->mnt.mnt_root);
    // Gives up the active reference the mount held on its superblock, which may shut the
    // filesystem down and sleep. By now the RCU section and mount_lock have been left.
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

// Pre-order successor of p within the tree rooted at root.
static struct mount *next_mnt(struct mount *p, struct mount *root)
{
    // Goes to the first child if there is one, otherwise climbs until an ancestor has a next
    // sibling. If A holds B and C, and B holds D, the order is A, B, D, C, and then null.
    struct list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, struct mount, mnt_child);
}

// The last mount of p's subtree in pre-order.
static struct mount *skip_mnt_tree(struct mount *p)
{
    // Follows the last child downwards. Passing the result to next_mnt steps over the whole
    // subtree: if B holds D and is followed by C, this returns D, whose successor is C.
    struct list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, struct mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

static void namespace_lock()
{
    down_write(&namespace_sem);
}

// Releases namespace_sem and then drops the references that umount_tree parked. The list is taken
// over while the semaphore is still held, so mounts queued by a later holder are not mixed in.
// mount_lock must already be released, as synchronize_rcu and the final puts can sleep.
static void namespace_unlock()
{
    struct hlist_head head;
    hlist_move_list(&unmounted, &head);
    up_write(&namespace_sem);
    if (likely(hlist_empty(&head)))
        return;
    // RCU walkers may still be crossing the unmounted mounts.
    synchronize_rcu();
    while (!hlist_empty(&head)) {
        struct mount *mnt = hlist_entry(head.first, struct mount, mnt_hash);
        hlist_del_init(&mnt->mnt_hash);
        // Drops the references on the parent mount and on the covered dentry. umount_tree saved
        // them here because both may sleep when they are the last.
        if (mnt->mnt_ex_mountpoint.mnt)
            path_put(&mnt->mnt_ex_mountpoint);
        mntput(&mnt->mnt);
    }
}

// Raises the global counter and wakes those polling the namespace. A null namespace is ignored.
static void touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns) {
        ns->event = ++event;
        wake_up_interruptible(&ns->poll);
    }
}

// Used by umount_tree after its caller has advanced the counter. The comparison means that taking
// down a tree of ten mounts in one namespace wakes its pollers once, not ten times.
static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns && ns->event != event) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

// Under namespace_sem.
static struct mountpoint *new_mountpoint(struct dentry *dentry)
{
    struct hlist_head *chain = mp_hash(dentry);
    struct mountpoint *mp;
    hlist_for_each_entry(mp, chain, m_hash) {
        if (mp->m_dentry == dentry) {
            if (d_unlinked(dentry))
                return (struct mountpoint *)ERR_PTR(-ENOENT);
            mp->m_count++;
            return mp;
        }
    }
    mp = (struct mountpoint *)kmalloc(sizeof(*mp), GFP_KERNEL);
    if (!mp)
        return (struct mountpoint *)ERR_PTR(-ENOMEM);
    int ret = d_set_mounted(dentry);
    if (ret) {
        kfree(mp);
        return (struct mountpoint *)ERR_PTR(ret);
    }
    mp->m_dentry = dentry;
    mp->m_count = 1;
    hlist_add_head(&mp->m_hash, chain);
    return mp;
}

// Drops one count. The last one clears DCACHE_MOUNTED and frees the record, so callers must read
// whatever they need from it beforehand.
static void put_mountpoint(struct mountpoint *mp)
{
    if (!--mp->m_count) {
        struct dentry *dentry = mp->m_dentry;
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DCACHE_MOUNTED;
        spin_unlock(&dentry->d_lock);
        hlist_del(&mp->m_hash);
        kfree(mp);
    }
}

// Whether mnt belongs to the caller's mount namespace.
static inline bool our_mnt(struct mount *mnt)
{
    return mnt->mnt_ns == current->nsproxy->mnt_ns;
}

static inline bool may_mount()
{
    return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN);
}

// Device nodes, FIFOs and sockets: writing to them changes nothing stored.
static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// mount_lock held.
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
    mp->m_count++;
    mnt_add_count(mnt, 1);
    child_mnt->mnt_mountpoint = dget(mp->m_dentry);
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
}

// Places a mount under a parent without touching mnt_ns or the namespace list. It therefore suits
// mounts that already belong to a namespace, and copies that copy_tree is still building.
static void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// Makes a prepared tree visible. Its root must already have a parent through mnt_set_mountpoint.
// All mounts linked through mnt_list join the parent's namespace, and then the root is hashed,
// which is the moment lookups can reach it.
static void commit_tree(struct mount *mnt, struct mount *shadows)
{
    struct mount *parent = mnt->mnt_parent;
    struct mnt_namespace *n = parent->mnt_ns;
    BUG_ON(parent == mnt);

    LIST_HEAD(head);
    // Inserts a temporary head into the ring that starts at mnt, so the loop and the splice cover
    // mnt itself along with its descendants.
    list_add_tail(&head, &mnt->mnt_list);
    struct mount *m;
    list_for_each_entry(m, &head, mnt_list)
        m->mnt_ns = n;
    list_splice(&head, n->list.prev);

    // Placed behind an existing mount at the same spot, the new one is found later in the chain.
    // __lookup_mnt returns the first match, so the older mount stays the visible one.
    if (shadows)
        hlist_add_behind_rcu(&mnt->mnt_hash, &shadows->mnt_hash);
    else
        hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
    touch_mnt_namespace(n);
}

// Hands the references on the old parent and the old dentry to old_path instead of dropping them,
// since dropping may sleep and mount_lock is held. The caller must path_put it after unlocking.
// The mount becomes its own parent, which is how a mount without a parent is represented.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
    old_path->dentry = mnt->mnt_mountpoint;
    old_path->mnt = &mnt->mnt_parent->mnt;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init_rcu(&mnt->mnt_hash);
    put_mountpoint(mnt->mnt_mp);
    mnt->mnt_mp = nullptr;
}

// mount_lock held. how: 0 no propagation, 1 synchronous, 2 lazy.
static void umount_tree(struct mount *mnt, int how)
{
    HLIST_HEAD(tmp_list);
    struct mount *p;
    // Gathers the whole tree before unlinking any child, because next_mnt needs the parent and
    // child links that the second loop removes. propagate_umount can then add copies in other
    // peers to the same list.
    for (p = mnt; p; p = next_mnt(p, mnt)) {
        hlist_del_init_rcu(&p->mnt_hash);
        hlist_add_head(&p->mnt_hash, &tmp_list);
    }
    if (how)
        propagate_umount(&tmp_list);
    struct hlist_node *n;
    hlist_for_each_entry_safe(p, n, &tmp_list, mnt_hash) {
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        __touch_mnt_namespace(p->mnt_ns);
        // From here on mntput no longer takes the short path for this mount, so the last reference
        // dropped will destroy it.
        p->mnt_ns = nullptr;
        // Tells legitimize_mnt that it may take back a failed reference by simply lowering the
        // count. Lazy unmounts stay unmarked, as there the walker may hold the last reference and
        // must do a full put.
        if (how < 2)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        list_del_init(&p->mnt_child);
        if (mnt_has_parent(p)) {
            put_mountpoint(p->mnt_mp);
            // The parent's and the mount point's references wait here for
            // namespace_unlock.
            p->mnt_ex_mountpoint.dentry = p->mnt_mountpoint;
            p->mnt_ex_mountpoint.mnt = &p->mnt_parent->mnt;
            p->mnt_mountpoint = p->mnt.mnt_root;
            p->mnt_parent = p;
            p->mnt_mp = nullptr;
        }
        change_mnt_propagation(p, MS_PRIVATE);
        hlist_del(&p->mnt_hash);
        hlist_add_head(&p->mnt_hash, &unmounted);
    }
}

// The restrictions a copy for a less privileged namespace keeps, with
// the lock that keeps each.
static constexpr struct {
    int set, lock;
} mnt_locks[] = {
    { MNT_READONLY, MNT_LOCK_READONLY },
    { MNT_NODEV, MNT_LOCK_NODEV },
    { MNT_NOSUID, MNT_LOCK_NOSUID },
    { MNT_NOEXEC, MNT_LOCK_NOEXEC },
};

// Creates an unattached copy of one mount, rooted at the given dentry, on the same superblock. The
// result has one reference, no namespace and itself as parent, or is an error pointer. The CL_
// flags choose how it joins old's peer group and which restrictions become locked.
static struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
    struct super_block *sb = old->mnt.mnt_sb;
    struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return (struct mount *)ERR_PTR(-ENOMEM);

    // A private copy or a slave leaves the group, so it must not carry its ID. Other copies share
    // the ID because they become peers of old.
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return (struct mount *)ERR_PTR(err);
        }
    }

    // A hold belongs to a read-only switch in progress on the old mount. Copied, it would leave
    // writers of the new mount waiting with nobody to clear it.
    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
    if (flag & CL_UNPRIVILEGED)
        for (const auto &l : mnt_locks)
            if (mnt->mnt.mnt_flags & l.set)
                mnt->mnt.mnt_flags |= l.lock;
    // Keeps the less privileged namespace from taking off a mount that hides something beneath it.
    // Mounts on an expiry list are exempt.
    if ((flag & CL_UNPRIVILEGED) && list_empty(&old->mnt_expire))
        mnt->mnt.mnt_flags |= MNT_LOCKED;

    // Each mount holds one active reference on its superblock; deactivate_super in
    // mntput_no_expire gives it back.
    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    // From this point a read-only remount of the superblock also checks the writers of this copy.
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    unlock_mount_hash();

    // A slave receives events from old without sending any back. CL_SHARED_TO_SLAVE makes a slave
    // just of a shared mount; a copy of one that is not shared falls through to the next branch.
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        // If old is itself a slave, the copy becomes a further slave of the same master and keeps
        // receiving that master's events.
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);

    if (flag & CL_EXPIRE) {
        if (!list_empty(&old->mnt_expire))
            list_add(&mnt->mnt_expire, &old->mnt_expire);
    }
    return mnt;
}

// A /proc namespace file of a mount namespace (a bind source).
static inline bool is_mnt_ns_file(struct dentry *dentry)
{
    return dentry->d_inode && proc_ns_inode(dentry->d_inode) &&
           get_proc_ns(dentry->d_inode)->ns_ops == &mntns_operations;
}

// Binding the file of a namespace not newer than the caller's own could
// make a namespace hold itself through its mounts.
static bool mnt_ns_loop(struct dentry *dentry)
{
    if (!is_mnt_ns_file(dentry))
        return false;
    struct mnt_namespace *mnt_ns = (struct mnt_namespace *)get_proc_ns(dentry->d_inode)->ns;
    // Namespace numbers rise with creation. A caller in namespace 5 may not bind the files of 3 or
    // 5 but may bind that of 8. References therefore run from older to newer namespaces and cannot
    // close into a ring.
    return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

// Copies mnt, rooted at dentry, along with the mounts below that dentry. Without the matching
// flags, an unbindable or namespace-file mount at the top fails the call, and one further down is
// left out with its subtree. Needs namespace_sem, and on failure the partial copy is released by
// namespace_unlock. The result is linked through mnt_list but belongs to no namespace.
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
        return (struct mount *)ERR_PTR(-EINVAL);
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return (struct mount *)ERR_PTR(-EINVAL);

    struct mount *res, *p, *q, *r, *parent;
    res = q = clone_mnt(mnt, dentry, flag);
    if (IS_ERR(q))
        return q;
    // The root of the copy covers nothing yet, so there is nothing for the lock to keep hidden.
    // Copies further down keep theirs.
    q->mnt.mnt_flags &= ~MNT_LOCKED;
    q->mnt_mountpoint = mnt->mnt_mountpoint;

    p = mnt;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        // A child mounted outside the requested directory would have no place in the copy.
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;
        for (struct mount *s = r; s; s = next_mnt(s, r)) {
            if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
                (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
                s = skip_mnt_tree(s);
                continue;
            }
            // p and q climb in step, so q ends as the copy of s's parent. If A holds B and C, and
            // B holds D, then after D the pair is D and its copy; for C it climbs twice, to A and
            // the copy of A.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            lock_mount_hash();
            // Links the copy into a ring through the root's mnt_list, which commit_tree,
            // copy_mnt_ns and iterate_mounts rely on.
            list_add_tail(&q->mnt_list, &res->mnt_list);
            attach_mnt(q, parent, p->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;
out:
    lock_mount_hash();
    umount_tree(res, 0);
    unlock_mount_hash();
    // q holds the error pointer from clone_mnt here, not a mount.
    return q;
}

// namespace_sem held. Undoes the group IDs that invent_group_ids gave
// between mnt and end (exclusive): those of mounts that did not become shared.
static void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
    for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
}

// Gives a group ID to each mount that lacks one, before it is made shared. This is a separate step
// because allocating may sleep, while set_mnt_shared runs under mount_lock. On failure the IDs
// given so far are taken back, up to but not including p.
static int invent_group_ids(struct mount *mnt, bool recurse)
{
    for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// Attaches a tree at dest_mp and at the matching places in all peers and slaves of a shared
// destination. With parent_path the source is moved and its old location is returned there;
// without it, a new tree is committed. Whatever can fail happens before the source is touched, so
// on error it stays where it was.
static int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt,
                         struct mountpoint *dest_mp, struct path *parent_path)
{
    HLIST_HEAD(tree_list);
    struct mount *child;
    struct hlist_node *n;
    if (IS_MNT_SHARED(dest_mnt)) {
        int err = invent_group_ids(source_mnt, true);
        if (err)
            return err;
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        lock_mount_hash();
        if (err) {
            // umount_tree unhashes each child and puts it on its own list, which is what shortens
            // tree_list and ends the loop.
            while (!hlist_empty(&tree_list)) {
                child = hlist_entry(tree_list.first, struct mount, mnt_hash);
                umount_tree(child, 0);
            }
            unlock_mount_hash();
            cleanup_group_ids(source_mnt, nullptr);
            return err;
        }
        // Done after propagation has succeeded. cleanup_group_ids recognises IDs to release by the
        // mount not being shared, so setting this earlier would leak them on the error path.
        for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);
    } else {
        lock_mount_hash();
    }
    if (parent_path) {
        detach_mnt(source_mnt, parent_path);
        attach_mnt(source_mnt, dest_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt, nullptr);
    }
    // Each copy goes below what is already stacked at its place.
    hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
        // Until now mnt_hash linked the copy into tree_list; it must be free before commit_tree
        // uses it for the mount hash.
        hlist_del_init(&child->mnt_hash);
        struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
        commit_tree(child, q);
    }
    unlock_mount_hash();
    return 0;
}

// With the directory's i_mutex and namespace_sem held; path moves to the
// top of what is already mounted there.
static struct mountpoint *lock_mount(struct path *path)
{
    struct dentry *dentry = path->dentry;
retry:
    mutex_lock(&dentry->d_inode->i_mutex);
    // The directory may have been removed between the lookup and the taking of i_mutex.
    if (unlikely(cant_mount(dentry))) {
        mutex_unlock(&dentry->d_inode->i_mutex);
        return (struct mountpoint *)ERR_PTR(-ENOENT);
    }
    namespace_lock();
    struct vfsmount *mnt = lookup_mnt(path);
    if (likely(!mnt)) {
        struct mountpoint *mp = new_mountpoint(dentry);
        if (IS_ERR(mp)) {
            namespace_unlock();
            mutex_unlock(&dentry->d_inode->i_mutex);
        }
        return mp;
    }
    namespace_unlock();
    mutex_unlock(&path->dentry->d_inode->i_mutex);
    // Steps onto the mount found here, whose reference from lookup_mnt replaces the one in path.
    // With two mounts stacked on a directory the loop runs three times and ends on the root of the
    // upper one.
    path_put(path);
    path->mnt = mnt;
    dentry = path->dentry = dget(mnt->mnt_root);
    goto retry;
}

static void unlock_mount(struct mountpoint *where)
{
    // Read first, because put_mountpoint may free the record. The locks are released in the
    // opposite order to lock_mount.
    struct dentry *dentry = where->m_dentry;
    put_mountpoint(where);
    namespace_unlock();
    mutex_unlock(&dentry->d_inode->i_mutex);
}

// Attaches a new tree after two checks. Filesystems marked MS_NOUSER cannot be mounted by users,
// and a directory can cover just a directory, a file just a non-directory.
static int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// Returns an empty namespace with one reference and no root. It pins user_ns, whose privileges
// govern changes to the mounts in it, and free_mnt_ns releases that again.
static struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns)
{
    struct mnt_namespace *new_ns =
        (struct mnt_namespace *)kmalloc(sizeof(struct mnt_namespace), GFP_KERNEL);
    if (!new_ns)
        return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
    int ret = proc_alloc_inum(&new_ns->proc_inum);
    if (ret) {
        kfree(new_ns);
        return (struct mnt_namespace *)ERR_PTR(ret);
    }
    new_ns->seq = (u64)atomic64_add_return(1, &mnt_ns_seq);
    atomic_set(&new_ns->count, 1);
    new_ns->root = nullptr;
    INIT_LIST_HEAD(&new_ns->list);
    init_waitqueue_head(&new_ns->poll);
    new_ns->event = 0;
    new_ns->user_ns = get_user_ns(user_ns);
    return new_ns;
}

static void free_mnt_ns(struct mnt_namespace *ns)
{
    proc_free_inum(ns->proc_inum);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

// Takes over the caller's reference on m whatever the outcome: the namespace keeps it on success,
// and it is dropped on failure. Callers must not put it themselves.
static struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
    struct mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns);
    if (!IS_ERR(new_ns)) {
        struct mount *mnt = real_mount(m);
        mnt->mnt_ns = new_ns;
        new_ns->root = mnt;
        list_add(&mnt->mnt_list, &new_ns->list);
    } else {
        mntput(m);
    }
    return new_ns;
}

} // extern "C"

extern "C" {

// The sum is exact just while no CPU can change its part. Callers that decide on it, such as
// do_umount, hold mount_lock, which makes legitimize_mnt's callers notice and retry.
int mnt_get_count(struct mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
    return count;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        struct mount *m = real_mount(mnt);
        // Any ordinary use of the mount ends in mntput, so clearing the mark here is what makes
        // recent use postpone expiry. Testing first avoids writing to a shared cache line when the
        // mark is already clear.
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

// Counts a pin without touching the reference count. The holder can then drop its own reference,
// and the pin does not keep the mount busy. mntput_no_expire turns pins back into references
// before the mount goes away.
void mnt_pin(struct vfsmount *mnt)
{
    lock_mount_hash();
    real_mount(mnt)->mnt_pinned++;
    unlock_mount_hash();
}

void mnt_unpin(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    lock_mount_hash();
    // Gives the caller a real reference in exchange for its pin. If no pins are left,
    // mntput_no_expire has already converted them, and adding another would leak the mount.
    if (mnt->mnt_pinned) {
        mnt_add_count(mnt, 1);
        mnt->mnt_pinned--;
    }
    unlock_mount_hash();
}

// A mount counts as read-only if either it or its whole superblock is. A writable bind of a
// read-only filesystem therefore still refuses writes.
bool __mnt_is_readonly(struct vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// Counts the caller as a writer, or returns -EROFS with nothing counted. Success must be matched
// by __mnt_drop_write. The count is raised before the flags are tested, so that a read-only switch
// running at the same time sees this writer.
int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int ret = 0;
    preempt_disable();
    mnt_inc_writers(mnt);
    smp_mb();
    // A read-only switch is deciding: wait for its verdict.
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD) {
        // Preemption is enabled while waiting so that the holder can run, even on this CPU. The
        // task may resume on another CPU, which is harmless because just the sum of the counters
        // matters.
        preempt_enable();
        cpu_chill();
        preempt_disable();
    }
    smp_rmb();
    if (mnt_is_readonly(m)) {
        mnt_dec_writers(mnt);
        ret = -EROFS;
    }
    preempt_enable();
    return ret;
}

// Takes the superblock's freeze protection first, which may sleep until a frozen filesystem thaws,
// and then the mount's writer count. If the second step fails the first is undone, so an error
// leaves nothing to release.
int mnt_want_write(struct vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

// For callers that already hold write access to the mount. Their count makes a read-only switch
// fail with -EBUSY, so there is no need to wait for a hold.
int mnt_clone_write(struct vfsmount *mnt)
{
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    preempt_disable();
    mnt_inc_writers(real_mount(mnt));
    preempt_enable();
    return 0;
}

int __mnt_want_write_file(struct file *file)
{
    struct inode *inode = file_inode(file);
    // A regular file open for writing has held write access since it was opened, which allows the
    // cheap path. A file not open for writing, or a special file, has no such count and takes the
    // full check.
    if (!(file->f_mode & FMODE_WRITE) || special_file(inode->i_mode))
        return __mnt_want_write(file->f_path.mnt);
    return mnt_clone_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
    sb_start_write(file->f_path.mnt->mnt_sb);
    int ret = __mnt_want_write_file(file);
    if (ret)
        sb_end_write(file->f_path.mnt->mnt_sb);
    return ret;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
    preempt_disable();
    mnt_dec_writers(real_mount(mnt));
    preempt_enable();
}

// Undoes mnt_want_write in reverse: the writer count first, then the freeze protection.
void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

void __mnt_drop_write_file(struct file *file)
{
    __mnt_drop_write(file->f_path.mnt);
}

void mnt_drop_write_file(struct file *file)
{
    mnt_drop_write(file->f_path.mnt);
}

// Decides whether a superblock may go read-only. It fails with -EBUSY if any mount has writers or
// if removed files still wait to be deleted. On success it leaves s_readonly_remount set, which
// turns new writers away while the remount carries on.
int sb_prepare_remount_readonly(struct super_block *sb)
{
    int err = 0;
    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;
    lock_mount_hash();
    struct mount *mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb();
            if (mnt_get_writers(mnt) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    // Asked again because a file may have been unlinked by a writer that finished after the first
    // test but before its mount was held.
    if (!err && atomic_long_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        sb->s_readonly_remount = 1;
        // The marker must be visible before the holds below are lifted, or a waiting writer could
        // pass through between the two.
        smp_wmb();
    }
    // Walks all mounts again, also after an early break, because holds may have been set on those
    // before the busy one. Writers would spin for as long as one stayed set.
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    unlock_mount_hash();
    return err;
}

// Finds the first mount on the given place, without taking a reference. The caller needs
// mount_lock, or RCU followed by legitimize_mnt.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    struct mount *p;
    hlist_for_each_entry_rcu(p, head, mnt_hash)
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    return nullptr;
}

// Finds the last of the mounts at the same place, which relies on them standing next to each other
// in the hash chain. commit_tree keeps it so by inserting behind the entry returned here.
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
    struct mount *p = __lookup_mnt(mnt, dentry);
    struct mount *res = p;
    if (!p)
        return nullptr;
    hlist_for_each_entry_continue(p, mnt_hash) {
        if (&p->mnt_parent->mnt != mnt || p->mnt_mountpoint != dentry)
            break;
        res = p;
    }
    return res;
}

// Turns a mount found under RCU into a held reference, provided the tree has not changed since seq
// was read. Must be called inside rcu_read_lock. A null mount with an unchanged sequence is a
// valid answer, meaning that nothing is mounted there.
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return false;
    if (bastard == nullptr)
        return true;
    struct mount *mnt = real_mount(bastard);
    // The count is raised first and the sequence is checked again afterwards. If it is unchanged,
    // the mount was still in the tree when the reference was taken, so the reference is good.
    mnt_add_count(mnt, 1);
    if (likely(!read_seqretry(&mount_lock, seq)))
        return true;
    if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
        // The unmounter waits for RCU readers before freeing.
        mnt_add_count(mnt, -1);
        return false;
    }
    // This put may be the last and may sleep, so the read section is left for it. Pointers the
    // caller found under RCU are no longer usable after a false return.
    rcu_read_unlock();
    mntput(bastard);
    rcu_read_lock();
    return false;
}

// Returns the mount covering path with a reference held, or null if there is none. It starts over
// whenever the tree changed during the lookup.
struct vfsmount *lookup_mnt(struct path *path)
{
    struct vfsmount *m;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_lock);
        struct mount *child_mnt = __lookup_mnt(path->mnt, path->dentry);
        m = child_mnt ? &child_mnt->mnt : nullptr;
    } while (!legitimize_mnt(m, seq));
    rcu_read_unlock();
    return m;
}

// Climbs from mnt until it meets root's mount or a mount without a parent, with dentry becoming
// the mount point at each step. For a mount on /a/b and a root of /a, the climb ends at dentry b,
// which lies below a, so the answer is true. The tree must not change meanwhile: hold mount_lock
// or namespace_sem.
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(struct path *path1, struct path *path2)
{
    read_seqlock_excl(&mount_lock);
    bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    read_sequnlock_excl(&mount_lock);
    return res;
}

// Creates a mount of a new or existing superblock that is not attached anywhere. The caller owns
// its single reference. mount_fs returns the root with its superblock active and s_umount held, so
// on failure just the mount object has to be freed.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
                                void *data)
{
    if (!type)
        return (struct vfsmount *)ERR_PTR(-ENODEV);
    struct mount *mnt = alloc_vfsmnt(name);
    if (!mnt)
        return (struct vfsmount *)ERR_PTR(-ENOMEM);
    if (flags & MS_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;

    struct dentry *root = mount_fs(type, flags, name, data);
    if (IS_ERR(root)) {
        mnt_free_id(mnt);
        free_vfsmnt(mnt);
        return (struct vfsmount *)root;
    }
    mnt->mnt.mnt_root = root;
    mnt->mnt.mnt_sb = root->d_sb;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    if (!IS_ERR(mnt)) {
        // No mntput frees it while it carries the internal marker.
        real_mount(mnt)->mnt_ns = (struct mnt_namespace *)MNT_NS_INTERNAL;
    }
    return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        // Removing the marker makes the final mntput take the slow path. The grace period lets
        // puts that still saw the marker finish first, so none of them can miss being the last.
        real_mount(mnt)->mnt_ns = nullptr;
        synchronize_rcu();
        mntput(mnt);
    }
}

bool may_umount_tree(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;
    lock_mount_hash();
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        // Two per mount is exactly what an idle tree holds. For a root with two children, the root
        // has its own reference, one from each child and the caller's, making 4; each child has 1.
        // That is 6 for 3 mounts, and any further reference means the tree is in use.
        minimum_refs += 2;
    }
    unlock_mount_hash();
    return actual_refs <= minimum_refs;
}

bool may_umount(struct vfsmount *mnt)
{
    bool ret = true;
    down_read(&namespace_sem);
    lock_mount_hash();
    // Allows two references, the tree's and the caller's. Unlike may_umount_tree, this also
    // considers the copies that an unmount would propagate to.
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = false;
    unlock_mount_hash();
    up_read(&namespace_sem);
    return ret;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
    namespace_lock();
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

// Meant to be called at intervals. A sweep sets the mark, and mntput clears it again on use. A
// mount goes when a later sweep finds the mark still set and just the tree's reference left, so it
// survives at least one full interval after its last use.
void mark_mounts_for_expiry(struct list_head *mounts)
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    struct mount *mnt, *next;
    namespace_lock();
    lock_mount_hash();
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        // Also takes the mount off graveyard by unlinking mnt_expire, which is what moves the loop
        // on.
        umount_tree(mnt, 1);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// Returns a private copy of the tree below path, for walking with iterate_mounts without holding
// locks. It belongs to no namespace and must be released with drop_collected_mounts.
struct vfsmount *collect_mounts(struct path *path)
{
    namespace_lock();
    struct mount *tree = copy_tree(real_mount(path->mnt), path->dentry,
                                   CL_COPY_ALL | CL_PRIVATE);
    namespace_unlock();
    if (IS_ERR(tree))
        return (struct vfsmount *)tree;
    return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
    namespace_lock();
    lock_mount_hash();
    umount_tree(real_mount(mnt), 0);
    unlock_mount_hash();
    namespace_unlock();
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
    int res = f(root, arg);
    if (res)
        return res;
    struct mount *mnt;
    // Uses the root's own mnt_list as the list head, which is why root is visited separately
    // above. This fits the rings that copy_tree builds; in a namespace's list the walk would also
    // meet the namespace head.
    list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
        res = f(&mnt->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

void save_mount_options(struct super_block *sb, char *options)
{
    // Options may be saved once per superblock. Later changes go through replace_mount_options,
    // which frees the old string.
    BUG_ON(sb->s_options);
    rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

void replace_mount_options(struct super_block *sb, char *options)
{
    char *old = sb->s_options;
    // Takes ownership of options. The old string may still be in use by generic_show_options under
    // RCU, so it is freed after a grace period.
    rcu_assign_pointer(sb->s_options, options);
    if (old) {
        synchronize_rcu();
        kfree(old);
    }
}

int generic_show_options(struct seq_file *m, struct dentry *root)
{
    rcu_read_lock();
    const char *options = rcu_dereference(root->d_sb->s_options);
    if (options && options[0]) {
        seq_putc(m, ',');
        // Escapes blanks, newlines and backslashes, since an unescaped one would break the fields
        // of the line being printed.
        seq_escape(m, options, " \t\n\\");
    }
    rcu_read_unlock();
    return 0;
}

// Without CLONE_NEWNS the old namespace is shared and gains a reference. Otherwise the whole tree
// is copied, and new_fs, if given, has its root and working directory moved to the matching
// copies.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
                                  struct user_namespace *user_ns, struct fs_struct *new_fs)
{
    BUG_ON(!ns);
    if (likely(!(flags & CLONE_NEWNS))) {
        get_mnt_ns(ns);
        return ns;
    }
    struct mount *old = ns->root;
    struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
    if (IS_ERR(new_ns))
        return new_ns;

    namespace_lock();
    int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
    // A copy for another user namespace gets locked restrictions, and its shared mounts become
    // slaves. Events still arrive from the original, but nothing done in the copy travels back.
    if (user_ns != ns->user_ns)
        copy_flags |= CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;
    struct mount *new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(new_root)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return (struct mnt_namespace *)new_root;
    }
    new_ns->root = new_root;
    // The mounts already form a ring through mnt_list, so inserting the namespace head at the
    // root's tail turns that ring into the namespace's list.
    list_add_tail(&new_ns->list, &new_root->mnt_list);

    // Walk both trees in step; mounts that were not copied are skipped by
    // their differing roots.
    struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    struct mount *p = old, *q = new_root;
    while (p) {
        q->mnt_ns = new_ns;
        if (new_fs) {
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                // The old reference is remembered and dropped after namespace_unlock, because a
                // put may sleep or destroy the mount.
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        p = next_mnt(p, old);
        q = next_mnt(q, new_root);
        if (!q)
            break;
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(p, old);
    }
    namespace_unlock();
    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    return new_ns;
}

void put_mnt_ns(struct mnt_namespace *ns)
{
    if (!atomic_dec_and_test(&ns->count))
        return;
    // The last user is gone, so the tree is taken down without propagation: peers in other
    // namespaces keep their mounts.
    drop_collected_mounts(&ns->root->mnt);
    free_mnt_ns(ns);
}

// Joining a namespace through its file; the caller's root and working
// directory move to the top of the mounts on the namespace's root.
int mntns_install(struct nsproxy *nsproxy, struct mnt_namespace *mnt_ns)
{
    struct fs_struct *fs = current->fs;
    if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) ||
        !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
        !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Root and working directory are changed below, so an fs_struct shared with another task would
    // move that task into the new namespace's tree as well.
    if (fs->users != 1)
        return -EINVAL;

    // The new reference is taken before the old one is dropped. If both are the same namespace,
    // the other order could destroy it in between.
    get_mnt_ns(mnt_ns);
    put_mnt_ns(nsproxy->mnt_ns);
    nsproxy->mnt_ns = mnt_ns;

    struct path root;
    root.mnt = &mnt_ns->root->mnt;
    root.dentry = mnt_ns->root->mnt.mnt_root;
    path_get(&root);
    // Mounts stacked on the namespace's root hide it, so the walk goes up to the one a path lookup
    // would see.
    while (d_mountpoint(root.dentry) && follow_down_one(&root))
        ;
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

// The namespace file of /proc/<pid>/ns/mnt.
static void *mntns_get(struct task_struct *task)
{
    struct mnt_namespace *ns = nullptr;
    // Keeps task->nsproxy from being changed or freed while the reference is taken. An exiting
    // task has none, and null is returned.
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy) {
        ns = nsproxy->mnt_ns;
        get_mnt_ns(ns);
    }
    task_unlock(task);
    return ns;
}

static void mntns_put(void *ns)
{
    put_mnt_ns((struct mnt_namespace *)ns);
}

static int mntns_install_ns(struct nsproxy *nsproxy, void *ns)
{
    return mntns_install(nsproxy, (struct mnt_namespace *)ns);
}

static unsigned int mntns_inum(void *ns)
{
    return ((struct mnt_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install_ns,
    .inum = mntns_inum,
};

// Compares the caller's root with the topmost mount on the namespace's root. Comparing with the
// bottom mount would report a chroot for every task once something is stacked there.
bool current_chrooted(void)
{
    struct path ns_root;
    struct path fs_root;
    ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;
    get_fs_root(current->fs, &fs_root);
    bool chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

// Reports whether the caller's namespace has a mount of this type with nothing hidden by child
// mounts. One such mount is enough.
bool fs_fully_visible(struct file_system_type *type)
{
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    bool visible = false;
    if (unlikely(!ns))
        return false;
    down_read(&namespace_sem);
    struct mount *mnt;
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        if (mnt->mnt.mnt_sb->s_type != type)
            continue;
        // Every child must cover an empty directory.
        struct mount *child;
        bool covered = false;
        list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
            struct inode *inode = child->mnt_mountpoint->d_inode;
            // A directory's link count is conventionally 2, for its name and its own dot entry,
            // plus one per subdirectory. A count above 2 therefore means the child mount hides
            // subdirectories.
            if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            visible = true;
            break;
        }
    }
    up_read(&namespace_sem);
    return visible;
}

// Resolves name inside mnt as if mnt were the root of a namespace, which allows symlinks and
// automounts on the way. Consumes the caller's reference on mnt. On success it returns the dentry
// with its superblock active and s_umount held for writing.
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name)
{
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        return (struct dentry *)ns;
    struct path path;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT,
                              &path);
    // Takes the temporary namespace down at once. The mount that was found survives because path
    // holds a reference to it.
    put_mnt_ns(ns);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    struct super_block *s = path.mnt->mnt_sb;
    // Swaps the mount reference for an active reference on the superblock. The new one is taken
    // first, so the superblock cannot shut down when the mount goes.
    atomic_inc(&s->s_active);
    mntput(path.mnt);
    down_write(&s->s_umount);
    return path.dentry;
}

} // extern "C"

// The mount, umount and pivot_root calls.
extern "C" {

// Attaches newmnt at path and sets its flags. On success the tree takes over the caller's
// reference; on error the caller still owns it.
static int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
    // Internal flags are the kernel's own state. finish_automount passes the parent's flags, which
    // may contain them.
    mnt_flags &= ~MNT_INTERNAL_FLAGS;
    struct mountpoint *mp = lock_mount(path);
    if (IS_ERR(mp))
        return (int)PTR_ERR(mp);
    struct mount *parent = real_mount(path->mnt);
    int err = -EINVAL;
    if (unlikely(!our_mnt(parent))) {
        // Only an automount onto a mount that is still in some namespace.
        if (!(mnt_flags & MNT_SHRINKABLE))
            goto unlock;
        if (!parent->mnt_ns)
            goto unlock;
    }
    err = -EBUSY;
    // Refuses to stack a filesystem on its own root, which would hide a mount under an identical
    // one each time the same call was repeated.
    if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
        goto unlock;
    err = -EINVAL;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        goto unlock;
    newmnt->mnt.mnt_flags = mnt_flags;
    err = graft_tree(newmnt, parent, mp);
unlock:
    unlock_mount(mp);
    return err;
}

// Stores the part of the type name after the first dot: "x.y" gives "y", a name without a dot
// gives an empty string, and "x." is refused. On error it has dropped mnt, so the caller must use
// just the returned pointer.
static struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
    int err;
    const char *subtype = strchr(fstype, '.');
    if (subtype) {
        subtype++;
        err = -EINVAL;
        if (!subtype[0])
            goto err;
    } else {
        subtype = "";
    }
    mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
    err = -ENOMEM;
    if (!mnt->mnt_sb->s_subtype)
        goto err;
    return mnt;
err:
    mntput(mnt);
    return (struct vfsmount *)ERR_PTR(err);
}

static int do_new_mount(struct path *path, const char *fstype, int flags, int mnt_flags,
                 const char *name, void *data)
{
    if (!fstype)
        return -EINVAL;
    struct file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
    // In a namespace owned by another user namespace, the filesystem must declare that it supports
    // such mounts. Unless it also declares device support, device nodes are disabled on both the
    // superblock and the mount.
    if (user_ns != &init_user_ns) {
        if (!(type->fs_flags & FS_USERNS_MOUNT)) {
            put_filesystem(type);
            return -EPERM;
        }
        if (!(type->fs_flags & FS_USERNS_DEV_MOUNT)) {
            flags |= MS_NODEV;
            mnt_flags |= MNT_NODEV;
        }
    }
    struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
    if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
        mnt = fs_set_subtype(mnt, fstype);
    put_filesystem(type);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    int err = do_add_mount(real_mount(mnt), path, mnt_flags);
    // Without the attachment this is the last reference, so the put also releases the superblock
    // reference taken by vfs_kern_mount.
    if (err)
        mntput(mnt);
    return err;
}

// Changes the read-only state of one mount and not of its superblock. Going read-only can fail on
// active writers, while going back needs no check beyond the lock.
static int change_mount_flags(struct vfsmount *mnt, int ms_flags)
{
    bool readonly_request = ms_flags & MS_RDONLY;
    if (readonly_request == __mnt_is_readonly(mnt))
        return 0;
    if (mnt->mnt_flags & MNT_LOCK_READONLY)
        return -EPERM;
    if (readonly_request)
        return mnt_make_readonly(real_mount(mnt));
    __mnt_unmake_readonly(real_mount(mnt));
    return 0;
}

static int do_remount(struct path *path, int flags, int mnt_flags, void *data)
{
    struct super_block *sb = path->mnt->mnt_sb;
    struct mount *mnt = real_mount(path->mnt);
    if (!our_mnt(mnt))
        return -EINVAL;
    // Remounting is meant for a mount as a whole, so the path must name its root and not some
    // directory inside.
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    // The locks set for a less privileged namespace stay; the remount may
    // not lift one by leaving its flag out (a device node, set-user-ID or
    // program on a mount the original barred them from).
    for (const auto &l : mnt_locks)
        if ((mnt->mnt.mnt_flags & l.lock) && !(mnt_flags & l.set))
            return -EPERM;
    int err = security_sb_remount(sb, data);
    if (err)
        return err;
    down_write(&sb->s_umount);
    // With MS_BIND just this mount changes, which the namespace's own privilege covers. Otherwise
    // the superblock changes beneath all its mounts in every namespace, which takes CAP_SYS_ADMIN
    // outright.
    if (flags & MS_BIND)
        err = change_mount_flags(path->mnt, flags);
    else if (!capable(CAP_SYS_ADMIN))
        err = -EPERM;
    else
        err = do_remount_sb(sb, flags, data, 0);
    if (!err) {
        lock_mount_hash();
        // The new flags replace the old ones completely, so propagation state and locks have to be
        // carried over here. Dropping a lock bit at this point would let the next remount lift the
        // restriction.
        mnt_flags |= mnt->mnt.mnt_flags &
                     (MNT_PROPAGATION_MASK | MNT_LOCK_READONLY | MNT_LOCK_NODEV |
                      MNT_LOCK_NOSUID | MNT_LOCK_NOEXEC | MNT_LOCKED);
        mnt->mnt.mnt_flags = mnt_flags;
        touch_mnt_namespace(mnt->mnt_ns);
        unlock_mount_hash();
    }
    up_write(&sb->s_umount);
    return err;
}

// Used for a bind that does not recurse. Such a copy leaves child mounts out, so it would uncover
// whatever a locked child hides.
static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
    struct mount *child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

static int do_loopback(struct path *path, const char *old_name, int recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path;
    int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;
    struct mountpoint *mp;
    struct mount *mnt = nullptr, *old, *parent;
    err = -EINVAL;
    if (mnt_ns_loop(old_path.dentry))
        goto out;
    mp = lock_mount(path);
    err = (int)PTR_ERR(mp);
    if (IS_ERR(mp))
        goto out;
    old = real_mount(old_path.mnt);
    parent = real_mount(path->mnt);
    err = -EINVAL;
    if (IS_MNT_UNBINDABLE(old))
        goto out2;
    // Both ends must be in the caller's namespace. This is tested under namespace_sem, since
    // either mount may have been unmounted after its lookup.
    if (!our_mnt(parent) || !our_mnt(old))
        goto out2;
    if (!recurse && has_locked_children(old, old_path.dentry))
        goto out2;
    if (recurse)
        mnt = copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE);
    else
        mnt = clone_mnt(old, old_path.dentry, 0);
    if (IS_ERR(mnt)) {
        err = (int)PTR_ERR(mnt);
        goto out2;
    }
    // The bind itself was requested by this caller, who may unmount it again. Locks further down
    // the copied tree remain.
    mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    err = graft_tree(mnt, parent, mp);
    if (err) {
        lock_mount_hash();
        // Queues the unattached copy for release. unlock_mount below then drops its references
        // once the locks are gone.
        umount_tree(mnt, 0);
        unlock_mount_hash();
    }
out2:
    unlock_mount(mp);
out:
    path_put(&old_path);
    return err;
}

// The one propagation type among the flags, or 0.
static int flags_to_propagation_type(int flags)
{
    int type = flags & ~(MS_REC | MS_SILENT);
    // type & (type - 1) clears the lowest set bit, so anything left means that more than one bit
    // was given: 0b1100 & 0b1011 is 0b1000. MS_SHARED with MS_REC yields MS_SHARED, while
    // MS_SHARED with MS_PRIVATE yields 0.
    if (!type || (type & (type - 1)) || (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)))
        return 0;
    return type;
}

static int do_change_type(struct path *path, int flag)
{
    struct mount *mnt = real_mount(path->mnt);
    bool recurse = flag & MS_REC;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int type = flags_to_propagation_type(flag);
    if (!type)
        return -EINVAL;
    namespace_lock();
    // Only the caller's own mounts: not one of another namespace reached
    // through a descriptor, nor one unmounted since the lookup.
    if (!our_mnt(mnt)) {
        namespace_unlock();
        return -EINVAL;
    }
    // Becoming shared needs group IDs, and allocating them may sleep and fail. It is done for the
    // whole tree before mount_lock is taken, so the change below cannot stop halfway.
    if (type == MS_SHARED) {
        int err = invent_group_ids(mnt, recurse);
        if (err) {
            namespace_unlock();
            return err;
        }
    }
    lock_mount_hash();
    for (struct mount *m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
        change_mnt_propagation(m, type);
    unlock_mount_hash();
    namespace_unlock();
    return 0;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// Moves an attached mount, with everything on it, to path. The conditions are tested under
// namespace_sem, and until attach_recursive_mnt succeeds nothing has moved.
static int do_move_mount(struct path *path, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path, parent_path;
    int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
    if (err)
        return err;
    struct mount *p, *old;
    struct mountpoint *mp = lock_mount(path);
    err = (int)PTR_ERR(mp);
    if (IS_ERR(mp))
        goto out;
    old = real_mount(old_path.mnt);
    p = real_mount(path->mnt);
    err = -EINVAL;
    if (!our_mnt(p) || !our_mnt(old))
        goto out1;
    if (old->mnt.mnt_flags & MNT_LOCKED)
        goto out1;
    if (old_path.dentry != old_path.mnt->mnt_root)
        goto out1;
    // A namespace's root has no parent to be detached from, and the namespace would lose its tree.
    if (!mnt_has_parent(old))
        goto out1;
    if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
        goto out1;
    // Peers of a shared parent hold their own copies of this mount, and moving it here would leave
    // those behind.
    if (IS_MNT_SHARED(old->mnt_parent))
        goto out1;
    // A shared destination would copy the tree to its peers, which an unbindable mount inside does
    // not allow.
    if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
        goto out1;
    err = -ELOOP;
    // Climbs from the destination towards the root. Meeting old on the way means the target lies
    // inside the tree being moved, which would cut it off as a ring. The loop uses up p, so
    // path->mnt is read again below.
    for (; mnt_has_parent(p); p = p->mnt_parent)
        if (p == old)
            goto out1;
    err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
    if (err)
        goto out1;
    list_del_init(&old->mnt_expire);
out1:
    unlock_mount(mp);
out:
    // parent_path is filled in by detach_mnt just on success. It holds the references on the old
    // parent, dropped here after the locks are released.
    if (!err)
        path_put(&parent_path);
    path_put(&old_path);
    return err;
}

// Collects the unused shrinkable mounts below parent; mount_lock held.
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
    struct mount *this_parent = parent;
    struct list_head *next;
    int found = 0;
repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        struct list_head *tmp = next;
        struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
        next = tmp->next;
        if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

static void shrink_submounts(struct mount *mnt)
{
    LIST_HEAD(graveyard);
    // Repeats until nothing more is found, because removing the lowest mounts turns their parents
    // into candidates. With b mounted on a, the first round takes b and the second takes a.
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, 1);
        }
    }
}

static int do_umount(struct mount *mnt, int flags)
{
    struct super_block *sb = mnt->mnt.mnt_sb;
    int retval = security_sb_umount(&mnt->mnt, flags);
    if (retval)
        return retval;

    // Expiry by hand takes two calls. The first sets the mark and returns -EAGAIN; the second goes
    // on to unmount if no mntput has cleared the mark in between.
    if (flags & MNT_EXPIRE) {
        if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;
        // Only the tree's and this call's references may remain.
        lock_mount_hash();
        if (mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        unlock_mount_hash();
        if (!xchg(&mnt->mnt_expiry_mark, 1))
            return -EAGAIN;
    }

    if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    // The caller's root is made read-only instead of unmounted. That
    // changes the instance under every namespace's mounts of it: it takes
    // the privilege of any remount, not just the caller namespace's.
    if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        down_write(&sb->s_umount);
        if (!(sb->s_flags & MS_RDONLY))
            retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        return retval;
    }

    namespace_lock();
    lock_mount_hash();
    // The caller tested the lock without these locks: a pivot_root since
    // may have moved it onto this mount. A namespace's root (no parent)
    // has nothing to be taken off and stays.
    retval = -EINVAL;
    if ((mnt->mnt.mnt_flags & MNT_LOCKED) || !mnt_has_parent(mnt))
        goto out;
    event++;
    if (flags & MNT_DETACH) {
        // An empty mnt_list means that the mount has left its namespace since the lookup, so there
        // is nothing left to take down and the call still succeeds.
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, 2);
        retval = 0;
    } else {
        // Automounted children that are idle would make the mount look busy, so they are removed
        // before the test.
        shrink_submounts(mnt);
        retval = -EBUSY;
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, 1);
            retval = 0;
        }
    }
out:
    unlock_mount_hash();
    namespace_unlock();
    return retval;
}

// All of the user's bytes up to a fault, at most one page.
static unsigned long exact_copy_from_user(void *to, user_ptr<const char> from, unsigned long n)
{
    if (!copy_from_user(to, from, n))
        return 0;
    char *t = (char *)to;
    unsigned long i = 0;
    for (; i < n; i++) {
        char c;
        if (get_user(c, from + (long)i))
            break;
        t[i] = c;
    }
    return n - i;
}

} // extern "C"

extern "C" {

// Attaches a mount made by an automount. It must come with two references: one goes to the tree,
// and the other keeps the mount from expiring before the caller uses it. On failure both are
// dropped here, and the mount is first taken off any expiry list.
int finish_automount(struct vfsmount *m, struct path *path)
{
    struct mount *mnt = real_mount(m);
    int err;
    BUG_ON(mnt_get_count(mnt) < 2);
    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
        err = -ELOOP;
        goto fail;
    }
    err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err)
        return 0;
fail:
    if (!list_empty(&mnt->mnt_expire)) {
        namespace_lock();
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

// Copies binary or text options into a fresh page that the caller frees. The length is unknown, so
// a fault partway is accepted and the rest of the page is zeroed; just a fault on the very first
// byte is an error. A null pointer gives no page and success.
int copy_mount_options(user_ptr<const void> data, unsigned long *where)
{
    *where = 0;
    if (!data)
        return 0;
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    // Up to the end of user space, at most a page.
    unsigned long size = data.addr() < TASK_SIZE ? TASK_SIZE - data.addr() : 0;
    if (size > PAGE_SIZE)
        size = PAGE_SIZE;
    unsigned long i = size - exact_copy_from_user((void *)page,
                                                  user_ptr<const char>(data.addr()), size);
    if (!i) {
        free_page(page);
        return -EFAULT;
    }
    if (i != PAGE_SIZE)
        memset((char *)page + i, 0, PAGE_SIZE - i);
    *where = page;
    return 0;
}

// A null user pointer is valid and gives a null string, since not every kind of mount needs a type
// or a device name. Otherwise the caller must kfree the result.
int copy_mount_string(user_ptr<const void> data, char **where)
{
    if (!data) {
        *where = nullptr;
        return 0;
    }
    char *tmp = strndup_user(user_ptr<const char>(data.addr()), PAGE_SIZE);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    *where = tmp;
    return 0;
}

// Resolves the target, checks privilege, splits the flags into those of the mount and those of the
// superblock, and hands over to one operation. The strings and the data page must already be in
// kernel memory.
long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
              unsigned long flags, void *data_page)
{
    struct path path;
    int retval = 0;
    int mnt_flags = 0;

    // Older callers put a magic value in the upper bits of the flags. It is removed so that those
    // bits are not taken for options.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    // A propagation change takes nothing but its type bits and MS_REC.
    unsigned long type_flags = flags;
    if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
        return -EINVAL;
    // Filesystems may parse the page as a string, so it is terminated here whatever the user
    // supplied.
    if (data_page)
        ((char *)data_page)[PAGE_SIZE - 1] = 0;

    retval = kern_path(dir_name, LOOKUP_FOLLOW, &path);
    if (retval)
        return retval;
    retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
    if (!retval && !may_mount())
        retval = -EPERM;
    if (retval)
        goto dput_out;

    // Relative access times are the default. MS_NOATIME replaces them, and MS_STRICTATIME, handled
    // last, clears both and so wins over the other two.
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;

    // These have been turned into mount flags, or are internal to the kernel, and must not reach
    // the superblock. MS_RDONLY stays, so a new read-only mount is read-only at both levels.
    flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME |
               MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);

    // The order decides between combined flags. MS_REMOUNT with MS_BIND goes to do_remount, which
    // then changes just the one mount; tested the other way round it would create a new bind.
    if (flags & MS_REMOUNT)
        retval = do_remount(&path, (int)(flags & ~MS_REMOUNT), mnt_flags, data_page);
    else if (flags & MS_BIND)
        retval = do_loopback(&path, dev_name, flags & MS_REC);
    else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        retval = do_change_type(&path, (int)type_flags);
    else if (flags & MS_MOVE)
        retval = do_move_mount(&path, dev_name);
    else
        retval = do_new_mount(&path, type_page, (int)flags, mnt_flags, dev_name, data_page);
dput_out:
    path_put(&path);
    return retval;
}

// Copies the arguments from user space one at a time, with labels that release exactly what has
// been copied so far. When no data was given data_page is 0, which free_page accepts.
long sys_mount(user_ptr<char> dev_name, user_ptr<char> dir_name, user_ptr<char> type,
               unsigned long flags, user_ptr<void> data)
{
    char *kernel_type = nullptr;
    struct filename *kernel_dir;
    char *kernel_dev = nullptr;
    unsigned long data_page;
    long ret = copy_mount_string(type, &kernel_type);
    if (ret < 0)
        goto out_type;
    kernel_dir = getname(dir_name);
    if (IS_ERR(kernel_dir)) {
        ret = PTR_ERR(kernel_dir);
        goto out_dir;
    }
    ret = copy_mount_string(dev_name, &kernel_dev);
    if (ret < 0)
        goto out_dev;
    ret = copy_mount_options(data, &data_page);
    if (ret < 0)
        goto out_data;
    ret = do_mount(kernel_dev, kernel_dir->name, kernel_type, flags, (void *)data_page);
    free_page(data_page);
out_data:
    kfree(kernel_dev);
out_dev:
    putname(kernel_dir);
out_dir:
    kfree(kernel_type);
out_type:
    return ret;
}

// Optional callback, run once a umount request has passed its checks and before do_umount starts.
// It may be null.
void (*umount_checked_hook)(struct vfsmount *mnt);

long sys_umount(user_ptr<char> name, int flags)
{
    struct path path;
    int lookup_flags = 0;
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    long retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &path);
    if (retval)
        return retval;
    struct mount *mnt = real_mount(path.mnt);
    retval = -EINVAL;
    // The path must name the root of a mount. A directory inside one gives -EINVAL instead of
    // unmounting what contains it.
    if (path.dentry != path.mnt->mnt_root)
        goto dput_and_out;
    if (!our_mnt(mnt))
        goto dput_and_out;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        goto dput_and_out;
    // Loaded once, so the pointer that is tested is the one that is called, even if it is cleared
    // at the same time.
    if (auto hook = READ_ONCE(umount_checked_hook))
        hook(&mnt->mnt);
    retval = do_umount(mnt, flags);
dput_and_out:
    // Without clearing the expiry mark.
    dput(path.dentry);
    mntput_no_expire(mnt);
    return retval;
}
extern "C" long SyS_umount(user_ptr<char> name, int flags) __attribute__((alias("sys_umount")));

long sys_oldumount(user_ptr<char> name)
{
    return sys_umount(name, 0);
}

// Makes the mount at new_root the root of the namespace and moves the old root to put_old, which
// must lie at or below new_root. With new_root /n and put_old /n/o, the mount at /n becomes / and
// the old root appears at /o. The checks run under namespace_sem, and nothing can fail once the
// first detach is done.
long sys_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old)
{
    struct path new_path, old, parent_path, root_parent, root;
    struct mount *new_mnt, *root_mnt, *old_mnt;
    struct mountpoint *old_mp, *root_mp;
    int error;

    if (!may_mount())
        return -EPERM;
    error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
    if (error)
        goto out0;
    error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
    if (error)
        goto out1;
    error = security_sb_pivotroot(&old, &new_path);
    if (error)
        goto out2;

    get_fs_root(current->fs, &root);
    old_mp = lock_mount(&old);
    error = (int)PTR_ERR(old_mp);
    if (IS_ERR(old_mp))
        goto out3;

    error = -EINVAL;
    new_mnt = real_mount(new_path.mnt);
    root_mnt = real_mount(root.mnt);
    old_mnt = real_mount(old.mnt);
    // A change under a shared parent would have to propagate, which swapping roots does not
    // support.
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) ||
        IS_MNT_SHARED(root_mnt->mnt_parent))
        goto out4;
    if (!our_mnt(root_mnt) || !our_mnt(new_mnt))
        goto out4;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out4;
    error = -ENOENT;
    if (d_unlinked(new_path.dentry))
        goto out4;
    error = -EBUSY;
    // Both places must be on mounts other than the current root, as a mount cannot be moved onto
    // itself.
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out4;
    error = -EINVAL;
    // A caller whose root is a plain directory, as after chroot, has no mount of its own to swap.
    if (root.mnt->mnt_root != root.dentry)
        goto out4;
    if (!mnt_has_parent(root_mnt))
        goto out4;
    if (new_path.mnt->mnt_root != new_path.dentry)
        goto out4;
    if (!mnt_has_parent(new_mnt))
        goto out4;
    if (!is_path_reachable(old_mnt, old.dentry, &new_path))
        goto out4;
    // Nor may the new root lie outside the current one: a new root above it
    // would be attached at a place inside itself.
    if (!is_path_reachable(new_mnt, new_path.dentry, &root))
        goto out4;

    root_mp = root_mnt->mnt_mp;
    // Detaching the old root drops its count on this mount point, which could free the record
    // before new_mnt is attached to it.
    root_mp->m_count++;     // pinned across the two detaches
    lock_mount_hash();
    detach_mnt(new_mnt, &parent_path);
    detach_mnt(root_mnt, &root_parent);
    // The lock belongs to the position at the root, so it moves to the mount that now stands
    // there. The old root can then be unmounted from put_old, which is the usual next step.
    if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
        new_mnt->mnt.mnt_flags |= MNT_LOCKED;
        root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    }
    attach_mnt(root_mnt, old_mnt, old_mp);
    // The new root takes over the parent and mount point that the old root had.
    attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
    touch_mnt_namespace(current->nsproxy->mnt_ns);
    unlock_mount_hash();
    // Moves tasks whose root or working directory was the old root over to the new one. Without
    // this they would go on seeing the old tree.
    chroot_fs_refs(&root, &new_path);
    put_mountpoint(root_mp);
    error = 0;
out4:
    unlock_mount(old_mp);
    // The two detaches filled these paths with references to the old parents. They are dropped
    // after the locks, and just when the swap took place.
    if (!error) {
        path_put(&root_parent);
        path_put(&parent_path);
    }
out3:
    path_put(&root);
out2:
    path_put(&old);
out1:
    path_put(&new_path);
out0:
    return error;
}
extern "C" long SyS_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old)
    __attribute__((alias("sys_pivot_root")));

} // extern "C"

// Start-up.
extern "C" {

// Returns 1 when the number was parsed, which tells the boot code that the parameter has been
// handled, and 0 otherwise.
static int __init set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &mhash_entries) == 0;
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &mphash_entries) == 0;
}
__setup("mphash_entries=", set_mphash_entries);

// Builds the first namespace around a rootfs mount and makes it the root and working directory of
// the current task. Failures panic, since nothing can be looked up without a root.
static void __init init_mount_tree()
{
    struct file_system_type *type = get_fs_type("rootfs");
    if (!type)
        panic("Can't find rootfs type");
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    init_task.nsproxy->mnt_ns = ns;
    // The namespace starts with one reference from its creation, and this adds one for init_task's
    // nsproxy.
    get_mnt_ns(ns);

    struct path root;
    root.mnt = mnt;
    root.dentry = mnt->mnt_root;
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}

} // extern "C"

extern "C" {
struct kobject *fs_kobj;
EXPORT_SYMBOL_GPL(fs_kobj);
}

// Runs once at boot. The cache and both hash tables must exist before the first mount is made, and
// rootfs must be registered by init_rootfs before init_mount_tree asks for it by name. Trouble
// with sysfs or the fs kobject is merely logged, as mounting works without them.
extern "C" void __init mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift,
        &m_hash_mask, 0, 0);
    mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0, &mp_hash_shift,
        &mp_hash_mask, 0, 0);
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    // The bound is inclusive because the mask is the highest bucket index.
    for (unsigned int u = 0; u <= m_hash_mask; u++)
        INIT_HLIST_HEAD(&mount_hashtable[u]);
    for (unsigned int u = 0; u <= mp_hash_mask; u++)
        INIT_HLIST_HEAD(&mountpoint_hashtable[u]);
    kernfs_init();
    if (int err = sysfs_init(); err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", __func__);
    init_rootfs();
    init_mount_tree();
}
