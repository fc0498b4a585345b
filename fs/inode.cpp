// The inode cache: allocation and default set-up, the (super block, number)
// hash, the per-super-block lists and LRU, references and the final drop,
// eviction, numbers for pseudo file systems, link counts and time stamps.
//
// Lock order: iunique_lock -> inode_hash_lock -> i_lock; inode_sb_list_lock
// -> i_lock; i_lock -> LRU node lock (the LRU walker only tries i_lock).
#include <tovra/fs_blockdev.h>
#include <tovra/fsnotify_backend.h>
#include <tovra/buffer_head.h>
#include <tovra/sysctl.h>
#include <tovra/fs.h>
#include <tovra/net.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/security.h>
#include <tovra/rcupdate.h>
#include <tovra/wait.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/timekeeping.h>
#include <tovra/export.h>
#include <tovra/posix_acl.h>
#include "inode_internal.h"

extern "C" {

struct inodes_stat_t inodes_stat;
DEFINE_SPINLOCK(inode_sb_list_lock);
EXPORT_SYMBOL_GPL(inode_sb_list_lock);

unsigned int i_hash_mask;
unsigned int i_hash_shift;
// Chains of inodes picked by inode_hash and guarded by inode_hash_lock. Changing a chain also
// takes the i_lock of the inode that is added or removed.
struct hlist_head *inode_hashtable;
DEFINE_SPINLOCK(inode_hash_lock);
static unsigned long ihash_entries;
struct kmem_cache *inode_cachep;

// The per-CPU parts mean something only when added up, as an inode may be counted on one CPU and
// discounted on another.
DEFINE_PER_CPU(unsigned long, nr_inodes);
DEFINE_PER_CPU(unsigned long, nr_unused);
DEFINE_PER_CPU(unsigned int, last_ino);

} // extern "C"

namespace {

constexpr unsigned long GOLDEN_RATIO_PRIME_INODE = 0x9e370001UL;
constexpr unsigned long CACHE_LINE_BYTES = 64;

inline bool timespec_equal(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

inline int timespec_compare(const struct timespec *a, const struct timespec *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    return a->tv_nsec < b->tv_nsec ? -1 : (a->tv_nsec > b->tv_nsec ? 1 : 0);
}
// How many numbers a CPU takes from the shared counter at a time. It must be a power of two,
// because get_next_ino masks with LAST_INO_BATCH - 1.
constexpr unsigned int LAST_INO_BATCH = 1024;

} // namespace

extern "C" {

// The defaults of a new inode: operations that do nothing.
extern const struct inode_operations empty_iops = {};

extern const struct file_operations empty_fops = {};

extern const struct address_space_operations empty_aops = {};

} // extern "C"

namespace {

// Takes no lock, so the sum is approximate while inodes come and go. An inode added on CPU 0 and
// freed on CPU 1 leaves 1 and an unsigned value that wrapped below 0; the signed cast makes that
// -1 and the two cancel. A sum caught below zero is given as 0.
long sum_counter(unsigned long *var)
{
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += (long)per_cpu(*var, cpu);
    return sum < 0 ? 0 : sum;
}

// The super block's address goes into the mix so that equal numbers on two file systems tend to
// land in different chains; the shift then folds high bits into the low ones that the mask keeps.
// Lookup and insertion compute this separately, so it must depend on nothing but sb, hashval and
// the table's size.
unsigned long inode_hash(const struct super_block *sb, unsigned long hashval)
{
    unsigned long tmp = (hashval * (unsigned long)sb) ^
                        (GOLDEN_RATIO_PRIME_INODE + hashval) / CACHE_LINE_BYTES;
    tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME_INODE) >> i_hash_shift);
    return tmp & i_hash_mask;
}

} // namespace

// The slab constructor, file-local.
extern "C" {
static void init_once(void *foo)
{
    inode_init_once((struct inode *)foo);
}
} // extern "C"

namespace {

// Used for inodes of file systems without a destroy_inode of their own. Waiting for a grace period
// keeps lockless path walks from reading freed memory.
void i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(inode_cachep, inode);
}

// list_lru_add tells whether it really added the inode, so one that is already listed is not
// counted twice in nr_unused.
void inode_lru_list_add(struct inode *inode)
{
    if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_inc(nr_unused);
}

void inode_lru_list_del(struct inode *inode)
{
    if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_dec(nr_unused);
}

// Inodes from new_inode_pseudo were never listed; the test without the lock spares them the global
// lock.
void inode_sb_list_del(struct inode *inode)
{
    if (!list_empty(&inode->i_sb_list)) {
        spin_lock(&inode_sb_list_lock);
        list_del_init(&inode->i_sb_list);
        spin_unlock(&inode_sb_list_lock);
    }
}

// Called with inode_hash_lock and the inode's i_lock held; returns with
// only inode_hash_lock held, after the inode's evictor unhashed it.
void wait_on_freeing_inode(struct inode *inode)
{
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_NEW);
    DEFINE_WAIT_BIT(wait, &inode->i_state, __I_NEW);
    // The task is queued before either lock is dropped. The evictor needs inode_hash_lock to
    // unhash the inode and wakes the queue after that, so the wake-up cannot be missed.
    prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    // wq is a shared, hashed queue and not part of the inode, so it may be used here although the
    // inode can be gone already. For the same reason callers must search the chain from its head
    // again.
    finish_wait(wq, &wait.wait);
    spin_lock(&inode_hash_lock);
}

} // namespace

extern "C" {

// inode_hash_lock held. A live match with a new reference, or NULL.
static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
                         int (*test)(struct inode *, void *), void *data)
{
repeat:
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        // test runs under a spinlock, so it must not sleep. It sees the inode without i_lock and
        // possibly while it is still I_NEW.
        if (inode->i_sb != sb || !test(inode, data))
            continue;
        spin_lock(&inode->i_lock);
        // A dying inode cannot be revived, and skipping it would let the caller build a second one
        // for the same object while the first is still being torn down. So the search waits until
        // it is unhashed.
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            wait_on_freeing_inode(inode);
            goto repeat;
        }
        // The reference is taken under the same i_lock as the test of the freeing bits. iput_final
        // sets those bits under that lock too, so the inode cannot begin to die in between.
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

// find_inode for objects that the number alone identifies, with the comparison written out instead
// of a callback. The locking and the wait for dying inodes are the same.
static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
repeat:
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_ino != ino || inode->i_sb != sb)
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            wait_on_freeing_inode(inode);
            goto repeat;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

} // extern "C"

namespace {

void __destroy_inode(struct inode *inode)
{
    BUG_ON(inode_has_buffers(inode));
    security_inode_free(inode);
    __fsnotify_inode_delete(inode);
    // An inode whose link count fell to 0 was added to s_remove_count at that moment; its end
    // takes it off again.
    if (!inode->i_nlink) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    // ACL_NOT_CACHED is a marker and not a real ACL, so it must not be released.
    if (inode->i_acl != ACL_NOT_CACHED)
        posix_acl_release(inode->i_acl);
    if (inode->i_default_acl != ACL_NOT_CACHED)
        posix_acl_release(inode->i_default_acl);
    this_cpu_dec(nr_inodes);
}

} // namespace

extern "C" {

// Tears down an inode that its caller has marked I_FREEING and taken off the LRU. From that mark
// on, lookups give out no new reference. The inode stays hashed until its contents are gone, so
// that find_inode waits for it instead of letting a second copy be made.
static void evict(struct inode *inode)
{
    const struct super_operations *op = inode->i_sb->s_op;

    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));

    if (!list_empty(&inode->i_wb_list))
        inode_wb_list_del(inode);
    inode_sb_list_del(inode);
    // Writeback may still be working on an inode it picked up earlier; the pages must not be
    // dropped before it is done.
    inode_wait_for_writeback(inode);

    if (op->evict_inode) {
        op->evict_inode(inode);
    } else {
        if (inode->i_data.nrpages)
            truncate_inode_pages(&inode->i_data, 0);
        clear_inode(inode);
    }
    if (S_ISBLK(inode->i_mode) && inode->i_bdev)
        bd_forget(inode);
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);

    // Unhashing must come before the wake-up below: the tasks in wait_on_freeing_inode search the
    // chain again and would otherwise meet this inode once more.
    remove_inode_hash(inode);

    spin_lock(&inode->i_lock);
    // I_NEW is not set here; its bit number serves as the key under which wait_on_freeing_inode
    // sleeps.
    wake_up_bit(&inode->i_state, __I_NEW);
    // clear_inode must have run by now, through evict_inode or the branch above, and leaves
    // exactly these two bits.
    BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
    spin_unlock(&inode->i_lock);

    destroy_inode(inode);
}

} // extern "C"

namespace {

// The inodes are linked through i_lru on a list private to the caller and are already I_FREEING,
// so no lock is needed. Each is unlinked before evict, which insists on an empty i_lru.
void dispose_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct inode *inode = list_first_entry(head, struct inode, i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
    }
}

// i_lock held; released.
void iput_final(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    const struct super_operations *op = sb->s_op;

    WARN_ON(inode->i_state & I_NEW);
    // Decides between caching and freeing. Without a method of the file system, an inode that has
    // no links or is not hashed is freed, as no lookup could find it again.
    int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);

    // While the super block is active the unused inode stays in memory with a count of 0.
    // I_REFERENCED gives it one extra round on the LRU before inode_lru_isolate frees it.
    if (!drop && (sb->s_flags & MS_ACTIVE)) {
        inode->i_state |= I_REFERENCED;
        inode_add_lru(inode);
        spin_unlock(&inode->i_lock);
        return;
    }
    if (!drop) {
        // The file system goes away: write the inode now, not later.
        inode->i_state |= I_WILL_FREE;
        // Writing can sleep, so i_lock is dropped for it. I_WILL_FREE covers that gap: find_inode
        // waits for such an inode, and igrab and evict_inodes leave it alone. I_FREEING takes over
        // once the lock is held again.
        spin_unlock(&inode->i_lock);
        (void)write_inode_now(inode, 1);
        spin_lock(&inode->i_lock);
        WARN_ON(inode->i_state & I_NEW);
        inode->i_state &= ~I_WILL_FREE;
    }
    inode->i_state |= I_FREEING;
    if (!list_empty(&inode->i_lru))
        inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    evict(inode);
}

} // namespace

extern "C" {

// Judges one inode for prune_icache_sb, with the LRU lock held. The return value tells the walk
// what happened to the item: passed over, taken off, sent round again, or the lock was dropped.
// Inodes to be freed go to the caller's list and are evicted after the walk.
static enum lru_status inode_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *arg)
{
    auto *freeable = (struct list_head *)arg;
    struct inode *inode = container_of(item, struct inode, i_lru);

    // Waiting for the lock could deadlock with inode_add_lru, whose callers hold i_lock while the
    // LRU lock is taken.
    if (!spin_trylock(&inode->i_lock))
        return LRU_SKIP;

    // Used again, or dirty, or being freed: it does not belong here.
    if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
        list_del_init(&inode->i_lru);
        spin_unlock(&inode->i_lock);
        this_cpu_dec(nr_unused);
        return LRU_REMOVED;
    }
    // Second chance: the mark is cleared and the inode goes round once more. If nobody has used it
    // by the next visit, it can be freed.
    if (inode->i_state & I_REFERENCED) {
        inode->i_state &= ~I_REFERENCED;
        spin_unlock(&inode->i_lock);
        return LRU_ROTATE;
    }
    // The inode's associated buffers go first; a dirty one keeps its pages.
    if (inode_has_buffers(inode) || inode->i_data.nrpages) {
        // The reference holds the inode while both locks are dropped for work that may sleep. The
        // list can change meanwhile, hence LRU_RETRY.
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(lru_lock);
        if (remove_inode_buffers(inode)) {
            unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, -1);
            if (current->flags & PF_KSWAPD)
                count_vm_events(KSWAPD_INODESTEAL, reap);
            else
                count_vm_events(PGINODESTEAL, reap);
            if (current->reclaim_state)
                current->reclaim_state->reclaimed_slab += reap;
        }
        iput(inode);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }

    WARN_ON(inode->i_state & I_NEW);
    inode->i_state |= I_FREEING;
    // list_move does not pass through inode_lru_list_del, so nr_unused is lowered by hand below.
    list_move(&inode->i_lru, freeable);
    spin_unlock(&inode->i_lock);
    this_cpu_dec(nr_unused);
    return LRU_REMOVED;
}

} // extern "C"

namespace {

// Returns 1 when no hashed inode of sb has this number. One that is being freed but is still
// hashed counts as taken; unhashed inodes are not seen.
int test_inode_iunique(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *b = inode_hashtable + inode_hash(sb, ino);
    spin_guard g(&inode_hash_lock);
    for (struct hlist_node *n = b->first; n; n = n->next) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_ino == ino && inode->i_sb == sb)
            return 0;
    }
    return 1;
}

// With relative atime, update only when atime is not newer than mtime or
// ctime, or is a day old.
bool relatime_need_update(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    // Equal times count as modified, because a read in the same clock tick as a write cannot be
    // shown to have come after it.
    if (timespec_compare(&inode->i_mtime, &inode->i_atime) >= 0)
        return true;
    if (timespec_compare(&inode->i_ctime, &inode->i_atime) >= 0)
        return true;
    // A day is 86400 seconds: an access time of 1000 is renewed from 87400 on.
    if ((long)(now.tv_sec - inode->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

} // namespace

extern "C" {

// ---- Allocation and set-up ----

void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
    spin_lock_init(&mapping->tree_lock);
    mutex_init(&mapping->i_mmap_mutex);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT;
    INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
}
EXPORT_SYMBOL(address_space_init_once);

// Sets up what has to survive reuse of a slab object, such as list heads and the page tree. As
// part of a constructor it does not run again when a freed inode is handed out, so those must be
// empty when an inode is freed; inode_init_always resets the rest.
void inode_init_once(struct inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    address_space_init_once(&inode->i_data);
    seqcount_init(&inode->i_size_seqcount);
    INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
}
EXPORT_SYMBOL(inode_init_once);

// Runs at each allocation, since the memory may have held another inode. Leaves a count of 1, one
// link and operations that do nothing. On -ENOMEM nr_inodes has not been raised, so the caller
// must free the memory without __destroy_inode, which would lower it.
int inode_init_always(struct super_block *sb, struct inode *inode)
{
    struct address_space *const mapping = &inode->i_data;

    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &empty_fops;
    inode->__i_nlink = 1;
    inode->i_opflags = 0;
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    atomic_set(&inode->i_writecount, 0);
    atomic_set(&inode->i_readcount, 0);
    inode->i_size = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_dquot[0] = nullptr;
    inode->i_dquot[1] = nullptr;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    inode->i_security = nullptr;

    if (security_inode_alloc(inode))
        return -ENOMEM;

    spin_lock_init(&inode->i_lock);
    mutex_init(&inode->i_mutex);
    atomic_set(&inode->i_dio_count, 0);

    mapping->a_ops = &empty_aops;
    mapping->host = inode;
    mapping->flags = 0;
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
    mapping->private_data = nullptr;
    mapping->backing_dev_info = &default_backing_dev_info;
    // Inodes on a block device take over that device's backing info. A file system may replace it
    // afterwards, as hugetlbfs_get_inode does.
    if (sb->s_bdev)
        mapping->backing_dev_info = sb->s_bdev->bd_inode->i_mapping->backing_dev_info;
    mapping->writeback_index = 0;

    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_acl = ACL_NOT_CACHED;
    inode->i_default_acl = ACL_NOT_CACHED;
    inode->i_fsnotify_mask = 0;

    this_cpu_inc(nr_inodes);
    return 0;
}
EXPORT_SYMBOL(inode_init_always);

// The memory comes from the file system's allocator or the common cache, and a failed set-up must
// return it the same way. The result is on no list and not hashed; i_state is left to
// new_inode_pseudo or publish_new_inode.
struct inode *alloc_inode(struct super_block *sb)
{
    struct inode *inode;
    if (sb->s_op->alloc_inode)
        inode = sb->s_op->alloc_inode(sb);
    else
        inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
    if (!inode)
        return nullptr;

    if (unlikely(inode_init_always(sb, inode))) {
        if (inode->i_sb->s_op->destroy_inode)
            inode->i_sb->s_op->destroy_inode(inode);
        else
            kmem_cache_free(inode_cachep, inode);
        return nullptr;
    }
    return inode;
}

// Frees without a grace period, so it suits only inodes that no lockless walk can reach.
void free_inode_nonrcu(struct inode *inode)
{
    kmem_cache_free(inode_cachep, inode);
}
EXPORT_SYMBOL(free_inode_nonrcu);

// Releases what is attached to the inode, then its memory, by way of RCU unless the file system
// does it itself. iget_locked also calls it directly for an inode that was never published.
void destroy_inode(struct inode *inode)
{
    BUG_ON(!list_empty(&inode->i_lru));
    __destroy_inode(inode);
    if (inode->i_sb->s_op->destroy_inode)
        inode->i_sb->s_op->destroy_inode(inode);
    else
        call_rcu(&inode->i_rcu, i_callback);
}

void inode_sb_list_add(struct inode *inode)
{
    spin_lock(&inode_sb_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
    spin_unlock(&inode_sb_list_lock);
}
EXPORT_SYMBOL_GPL(inode_sb_list_add);

// Gives an inode that is not on s_inodes, so walks such as evict_inodes do not see it. i_sb_list
// is made an empty list because inode_sb_list_del tests for that.
struct inode *new_inode_pseudo(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    if (inode) {
        spin_lock(&inode->i_lock);
        inode->i_state = 0;
        spin_unlock(&inode->i_lock);
        INIT_LIST_HEAD(&inode->i_sb_list);
    }
    return inode;
}

// The number is not set here, and the inode is not hashed. Unless the caller hashes it,
// generic_drop_inode has it freed at the last iput.
struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}
EXPORT_SYMBOL(new_inode);

// ---- The hash ----

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
    // hashval need not be i_ino, but lookups must pass the same value, or they search another
    // chain.
    struct hlist_head *b = inode_hashtable + inode_hash(inode->i_sb, hashval);
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head(&inode->i_hash, b);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}
EXPORT_SYMBOL(__insert_inode_hash);

// hlist_del_init leaves the node in the state that inode_unhashed reports, so removing it a second
// time does nothing.
void __remove_inode_hash(struct inode *inode)
{
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_del_init(&inode->i_hash);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}
EXPORT_SYMBOL(__remove_inode_hash);

// Ends the set-up of an inode that was handed out with I_NEW. Finders hold references already and
// sleep in wait_on_inode until this call, so it must follow the last field they may rely on.
void unlock_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~I_NEW;
    // The cleared bit must be visible before the queue is checked for sleepers; otherwise a task
    // about to sleep could see the old bit and miss the wake-up.
    smp_mb();
    wake_up_bit(&inode->i_state, __I_NEW);
    spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(unlock_new_inode);

// Sleep step for wait_on_bit; returning 0 makes it test the bit again.
int inode_wait(void *word)
{
    schedule();
    return 0;
}

void wait_on_inode(struct inode *inode)
{
    wait_on_bit(&inode->i_state, __I_NEW, inode_wait, TASK_UNINTERRUPTIBLE);
}

// A freshly allocated inode that no lookup found enters the hash and its
// super block's list as new; the caller holds inode_hash_lock, dropped here.
static void publish_new_inode(struct inode *inode, struct hlist_head *head)
{
    spin_lock(&inode->i_lock);
    // Set before the inode can be found, so that a lookup that meets it waits for unlock_new_inode
    // instead of using empty fields.
    inode->i_state = I_NEW;
    hlist_add_head(&inode->i_hash, head);
    spin_unlock(&inode->i_lock);
    inode_sb_list_add(inode);
    spin_unlock(&inode_hash_lock);
}

// Returns a referenced inode, found or new; null means no memory. A new one still has I_NEW set,
// and the caller must fill it and call unlock_new_inode. Allocation can sleep, so the hash lock is
// dropped for it and the chain has to be searched again afterwards.
struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + inode_hash(sb, ino);

    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        wait_on_inode(inode);
        return inode;
    }

    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;

    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode_fast(sb, head, ino);
    if (!old) {
        inode->i_ino = ino;
        publish_new_inode(inode, head);
        return inode;
    }
    // Someone else created it meanwhile.
    spin_unlock(&inode_hash_lock);
    // The spare inode was never hashed or listed, so no eviction is needed.
    destroy_inode(inode);
    wait_on_inode(old);
    return old;
}
EXPORT_SYMBOL(iget_locked);

// iget_locked for objects that a number alone does not identify: test compares an inode with data,
// set stores the identity in a new one. set runs under inode_hash_lock, so it must not sleep, and
// it has to fill i_ino if that is wanted. A non-zero result from it gives null.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
                           int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + inode_hash(sb, hashval);

    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        wait_on_inode(inode);
        return inode;
    }

    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;

    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode(sb, head, test, data);
    if (!old) {
        // The identity must be in place before publishing, since another task's test may run on
        // the inode as soon as the hash lock is dropped.
        if (set(inode, data)) {
            spin_unlock(&inode_hash_lock);
            destroy_inode(inode);
            return nullptr;
        }
        publish_new_inode(inode, head);
        return inode;
    }
    spin_unlock(&inode_hash_lock);
    destroy_inode(inode);
    wait_on_inode(old);
    return old;
}
EXPORT_SYMBOL(iget5_locked);

// The inode may still be I_NEW, with fields not filled in; ilookup5 is this call plus the wait.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
                              int (*test)(struct inode *, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + inode_hash(sb, hashval);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    return inode;
}
EXPORT_SYMBOL(ilookup5_nowait);

struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
                       int (*test)(struct inode *, void *), void *data)
{
    struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
    if (inode)
        wait_on_inode(inode);
    return inode;
}
EXPORT_SYMBOL(ilookup5);

// Finds but does not create: null means that the inode is not cached. Otherwise the caller owns a
// reference and the set-up has ended.
struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + inode_hash(sb, ino);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode)
        wait_on_inode(inode);
    return inode;
}
EXPORT_SYMBOL(ilookup);

namespace {

struct ino_key {
    unsigned long ino;
};

int test_ino(struct inode *inode, void *data)
{
    return inode->i_ino == ((struct ino_key *)data)->ino;
}

// Both insert_inode_locked forms; test decides identity within sb.
int insert_locked(struct inode *inode, unsigned long hashval,
                  int (*test)(struct inode *, void *), void *data)
{
    struct super_block *sb = inode->i_sb;
    struct hlist_head *head = inode_hashtable + inode_hash(sb, hashval);

    // A round ends with the inode inserted as I_NEW, with -EBUSY, or with another try. The last
    // happens when the inode found was unhashed while we waited, so the identity may be free now.
    for (;;) {
        struct inode *old = nullptr;
        spin_lock(&inode_hash_lock);
        for (struct hlist_node *n = head->first; n; n = n->next) {
            struct inode *cand = hlist_entry(n, struct inode, i_hash);
            if (cand->i_sb != sb || !test(cand, data))
                continue;
            spin_lock(&cand->i_lock);
            // Dying inodes are passed over here, where find_inode would wait for them.
            if (cand->i_state & (I_FREEING | I_WILL_FREE)) {
                spin_unlock(&cand->i_lock);
                continue;
            }
            old = cand;
            break;
        }
        if (likely(!old)) {
            spin_lock(&inode->i_lock);
            inode->i_state |= I_NEW;
            hlist_add_head(&inode->i_hash, head);
            spin_unlock(&inode->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        // The i_lock taken in the scan is still held, so old cannot begin to die before it has our
        // reference.
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode(old);
        // Must be read before iput, after which old may be freed.
        bool hashed = !inode_unhashed(old);
        iput(old);
        if (unlikely(hashed))
            return -EBUSY;
    }
}

} // namespace

int insert_inode_locked(struct inode *inode)
{
    struct ino_key key = { inode->i_ino };
    return insert_locked(inode, inode->i_ino, test_ino, &key);
}
EXPORT_SYMBOL(insert_inode_locked);

int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                         int (*test)(struct inode *, void *), void *data)
{
    return insert_locked(inode, hashval, test, data);
}
EXPORT_SYMBOL(insert_inode_locked4);

// ---- References and release ----

void __iget(struct inode *inode)
{
    // The caller holds i_lock or already owns a reference. Otherwise the count could rise from 0
    // while iput_final is freeing the inode.
    atomic_inc(&inode->i_count);
}

// Only for callers that own a reference already: a result below 2 shows that there was none.
void ihold(struct inode *inode)
{
    WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}
EXPORT_SYMBOL(ihold);

// For callers that have a pointer but no reference. Null means that the inode is being freed; the
// caller itself must make sure that the memory is still there during the call.
struct inode *igrab(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}
EXPORT_SYMBOL(igrab);

// The count reaches 0 only with i_lock held, so iput_final can decide before a lookup takes the
// inode up again. The final call may write and evict, so it can sleep. Null is accepted, which
// iterate_cached_inodes uses in its first round.
void iput(struct inode *inode)
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & I_CLEAR);
    if (atomic_dec_and_spin_lock(&inode->i_count, &inode->i_lock))
        iput_final(inode);
}
EXPORT_SYMBOL(iput);

int generic_delete_inode(struct inode *inode)
{
    return 1;
}
EXPORT_SYMBOL(generic_delete_inode);

int generic_drop_inode(struct inode *inode)
{
    return !inode->i_nlink || inode_unhashed(inode);
}
EXPORT_SYMBOL_GPL(generic_drop_inode);

// i_lock is held. Dirty inodes and those under writeback stay off the list, as inode_lru_isolate
// could not free them and would take them off again.
void inode_add_lru(struct inode *inode)
{
    if (!(inode->i_state & (I_DIRTY | I_SYNC | I_FREEING | I_WILL_FREE)) &&
        !atomic_read(&inode->i_count) && (inode->i_sb->s_flags & MS_ACTIVE))
        inode_lru_list_add(inode);
}

void clear_inode(struct inode *inode)
{
    // The lock makes sure that a page removal still finishing on another CPU is over before
    // nrpages is read.
    spin_lock(&inode->i_data.tree_lock);
    BUG_ON(inode->i_data.nrpages);
    spin_unlock(&inode->i_data.tree_lock);
    BUG_ON(!list_empty(&inode->i_data.private_list));
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(inode->i_state & I_CLEAR);
    inode->i_state = I_FREEING | I_CLEAR;
}
EXPORT_SYMBOL(clear_inode);

// When set, called by evict_inodes between the count test without i_lock and the one under it.
// inode_sb_list_lock is held, so the hook must not sleep.
void (*evict_inodes_unused_hook)(struct inode *inode);

// Works in two phases: unused inodes are marked and collected under the list lock, then evicted
// without it, since evict takes that lock itself and may sleep. Inodes in use or still being set
// up are left alone.
void evict_inodes(struct super_block *sb)
{
    LIST_HEAD(dispose);
    struct inode *inode, *next;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        if (atomic_read(&inode->i_count))
            continue;
        if (auto hook = READ_ONCE(evict_inodes_unused_hook))
            hook(inode);
        spin_lock(&inode->i_lock);
        // A hash lookup takes its reference under i_lock alone: count
        // again now that no new one can be taken.
        if (atomic_read(&inode->i_count) ||
            (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        // i_lru has just left the LRU and now links the private list. I_FREEING keeps
        // inode_add_lru from putting the inode back.
        list_add(&inode->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
}

// Like evict_inodes, but reports what had to stay: 1 if an inode was in use, or was dirty while
// kill_dirty is false. Inodes that are new or already being freed are skipped and do not count as
// busy.
int invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
    int busy = 0;
    LIST_HEAD(dispose);
    struct inode *inode, *next;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        if ((inode->i_state & I_DIRTY) && !kill_dirty) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        if (atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        list_add(&inode->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
    return busy;
}

// The walk drops the list lock around fn; the inode it holds keeps its
// list position, and the previous one is let go only then.
void iterate_cached_inodes(struct super_block *sb, void (*fn)(struct inode *, void *), void *arg)
{
    struct inode *inode, *old_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
            inode->i_mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // This iput may evict, and evict takes inode_sb_list_lock, so it has to happen while the
        // lock is dropped.
        iput(old_inode);
        old_inode = inode;
        fn(inode, arg);
        cond_resched();
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old_inode);
}

// Scans one node's LRU within the budget nr_to_scan and evicts afterwards, because eviction can
// sleep and the walk holds the LRU lock.
long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
    LIST_HEAD(freeable);
    long freed = list_lru_walk_node(&sb->s_inode_lru, nid, inode_lru_isolate, &freeable,
                                    &nr_to_scan);
    dispose_list(&freeable);
    return freed;
}

// ---- Numbers ----

unsigned int get_next_ino(void)
{
    static atomic_t shared_last_ino;
    // Between reading and storing the CPU's last number no other task may run here, or both would
    // get the same number.
    preempt_disable();
    unsigned int *p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    // A multiple of 1024 means that the CPU's batch is used up, or was never taken. The first CPU
    // gets 1024 - 1024 = 0 and hands out 1 to 1024; a second gets 2048 - 1024 = 1024 and hands out
    // 1025 to 2048. The shared counter is touched once per batch.
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
        res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
    *p = ++res;
    preempt_enable();
    return res;
}
EXPORT_SYMBOL(get_next_ino);

// Hands out numbers above max_reserved that no hashed inode of sb uses. With max_reserved 2 and a
// fresh counter, the counter jumps to 3; if 3 is taken the loop goes on to 4. The counter is
// shared by all super blocks, so the numbers of one may have gaps.
ino_t iunique(struct super_block *sb, ino_t max_reserved)
{
    static DEFINE_SPINLOCK(iunique_lock);
    static unsigned int counter;
    ino_t res;

    spin_guard g(&iunique_lock);
    do {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        res = counter++;
    } while (!test_inode_iunique(sb, res));
    return res;
}
EXPORT_SYMBOL(iunique);

// ---- Link counts ----

void drop_nlink(struct inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    inode->__i_nlink--;
    // s_remove_count follows inodes that have no links but still exist. It rises when the last
    // link goes and falls in __destroy_inode or when a link comes back.
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}
EXPORT_SYMBOL(drop_nlink);

void clear_nlink(struct inode *inode)
{
    // An inode already at 0 was counted before; counting it again would leave s_remove_count too
    // high for good.
    if (inode->i_nlink) {
        inode->__i_nlink = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}
EXPORT_SYMBOL(clear_nlink);

void set_nlink(struct inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
        return;
    }
    if (inode->i_nlink == 0)
        atomic_long_dec(&inode->i_sb->s_remove_count);
    inode->__i_nlink = nlink;
}
EXPORT_SYMBOL(set_nlink);

// Rising from 0 brings back an unlinked inode, which is expected only of one marked I_LINKABLE;
// others give a warning but are still raised.
void inc_nlink(struct inode *inode)
{
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & I_LINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}
EXPORT_SYMBOL(inc_nlink);

// ---- Attributes and times ----

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
    inode->i_uid = current_fsuid();
    // In a set-group-ID directory the new inode takes the directory's group. Subdirectories also
    // get the bit, so the rule carries on down the tree.
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = current_fsgid();
    }
    inode->i_mode = mode;
}
EXPORT_SYMBOL(inode_init_owner);

// The capability helps only if the owner's id is mapped in the caller's namespace. Without that
// test, root of a private namespace would rule over files of users outside it.
bool inode_owner_or_capable(const struct inode *inode)
{
    if (uid_eq(current_fsuid(), inode->i_uid))
        return true;
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, CAP_FOWNER) && kuid_has_mapping(ns, inode->i_uid);
}
EXPORT_SYMBOL(inode_owner_or_capable);

// rdev matters for character and block devices alone. An unknown type is logged and keeps the
// i_fop it had.
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
        inode->i_fop = &bad_sock_fops;
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
               inode->i_sb->s_id, inode->i_ino);
    }
}
EXPORT_SYMBOL(init_special_inode);

// Returns the ATTR_KILL bits for a write to the file. Mode 04755 gives ATTR_KILL_SUID and 02755
// gives ATTR_KILL_SGID, while 02644 gives 0: without group execute, set-group-ID does not mark a
// program. CAP_FSETID keeps the bits.
int should_remove_suid(struct dentry *dentry)
{
    umode_t mode = dentry->d_inode->i_mode;
    int kill = 0;
    if (unlikely(mode & S_ISUID))
        kill = ATTR_KILL_SUID;
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= ATTR_KILL_SGID;
    if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}
EXPORT_SYMBOL(should_remove_suid);

int file_remove_suid(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = dentry->d_inode;
    int error = 0;

    if (IS_NOSEC(inode))
        return 0;
    int killsuid = should_remove_suid(dentry);
    int killpriv = security_inode_need_killpriv(dentry);
    if (killpriv < 0)
        return killpriv;
    if (killpriv)
        error = security_inode_killpriv(dentry);
    if (!error && killsuid) {
        struct iattr newattrs = {};
        // ATTR_FORCE skips the ownership checks, since the writer need not own the file.
        newattrs.ia_valid = killsuid | ATTR_FORCE;
        error = notify_change(dentry, &newattrs, nullptr);
    }
    // Remembers that there is nothing left to strip, so that later writes stop at the IS_NOSEC
    // test. This is done only where the super block allows it by MS_NOSEC.
    if (!error && (inode->i_sb->s_flags & MS_NOSEC))
        inode->i_flags |= S_NOSEC;
    return error;
}
EXPORT_SYMBOL(file_remove_suid);

// A file system's own method replaces all of this, including marking the inode dirty.
int update_time(struct inode *inode, struct timespec *time, int flags)
{
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, time, flags);
    if (flags & S_ATIME)
        inode->i_atime = *time;
    if (flags & S_VERSION)
        inode_inc_iversion(inode);
    if (flags & S_CTIME)
        inode->i_ctime = *time;
    if (flags & S_MTIME)
        inode->i_mtime = *time;
    mark_inode_dirty_sync(inode);
    return 0;
}

} // extern "C"

namespace {

// current_fs_time inline, for the file times of every read and write.
__always_inline struct timespec fs_time_now(struct super_block *sb)
{
    // The kernel time is never finer than a jiffy: nothing to cut then.
    if (likely(sb->s_time_gran <= (unsigned int)TICK_NSEC))
        return current_kernel_time_inline();
    return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}

// The coarse time in now when the super block keeps it uncut (most do),
// else false. Inline, with now in registers, for the checks that end most
// reads and writes: a function whose time goes to memory realigns its stack.
__always_inline bool fs_time_now_uncut(struct super_block *sb, struct timespec &now)
{
    if (unlikely(sb->s_time_gran > (unsigned int)TICK_NSEC))
        return false;
    now = current_kernel_time_inline();
    return true;
}

// Out of line: most reads find the access time current.
noinline void touch_atime_update(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
    // false means not to wait: on a frozen file system the access time stays as it is, so that a
    // read does not block.
    if (!__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, false))
        return;
    if (__mnt_want_write(mnt) == 0) {
        (void)update_time(inode, &now, S_ATIME);
        __mnt_drop_write(mnt);
    }
    __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

} // namespace

extern "C" {

} // extern "C"

namespace {

// touch_atime past its first test; the time is read again.
noinline void touch_atime_due(struct vfsmount *mnt, struct inode *inode)
{
    struct timespec now = fs_time_now(inode->i_sb);
    if (timespec_equal(&inode->i_atime, &now))
        return;
    if (IS_NOATIME(inode))
        return;
    if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
        return;
    if (mnt->mnt_flags & MNT_NOATIME)
        return;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return;
    if (!relatime_need_update(mnt, inode, now))
        return;
    touch_atime_update(mnt, inode, now);
}

} // namespace

extern "C" {

void touch_atime(const struct path *path)
{
    struct inode *inode = path->dentry->d_inode;
    // Every test only decides whether to go on: the one that ends most
    // reads (an access time already current) first, the rest out of line.
    struct timespec now;
    if (fs_time_now_uncut(inode->i_sb, now) && timespec_equal(&inode->i_atime, &now))
        return;
    touch_atime_due(path->mnt, inode);
}
EXPORT_SYMBOL(touch_atime);

// The times a write of the file changes now (0: all current, or none
// kept); now is set when the inode keeps them.
static inline int file_update_time_flags(struct inode *inode, struct timespec *now)
{
    if (IS_NOCMTIME(inode))
        return 0;
    *now = fs_time_now(inode->i_sb);
    int sync_it = 0;
    if (!timespec_equal(&inode->i_mtime, now))
        sync_it = S_MTIME;
    if (!timespec_equal(&inode->i_ctime, now))
        sync_it |= S_CTIME;
    // The version has to rise with each write, even when both times are current, so for such
    // inodes the result is never 0.
    if (IS_I_VERSION(inode))
        sync_it |= S_VERSION;
    return sync_it;
}

// When the mount gives no write access the times stay as they are and 0 is returned, so the write
// itself is not failed for that.
int file_update_time(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct timespec now;
    int sync_it = file_update_time_flags(inode, &now);
    if (!sync_it)
        return 0;

    if (__mnt_want_write_file(file))
        return 0;
    int ret = update_time(inode, &now, sync_it);
    __mnt_drop_write_file(file);
    return ret;
}
EXPORT_SYMBOL(file_update_time);

} // extern "C"

namespace {

// file_update_time_due past its first test.
noinline bool file_update_time_flags_due(struct inode *inode)
{
    struct timespec now;
    return file_update_time_flags(inode, &now) != 0;
}

} // namespace

extern "C" {

// Tells whether file_update_time would find something to change, without changing it. The fast
// test covers inodes whose times are both current; the rest go through the full test.
bool file_update_time_due(struct file *file)
{
    struct inode *inode = file_inode(file);
    if (IS_NOCMTIME(inode))
        return false;
    struct timespec now;
    if (fs_time_now_uncut(inode->i_sb, now) && timespec_equal(&inode->i_mtime, &now) &&
        timespec_equal(&inode->i_ctime, &now) && !IS_I_VERSION(inode))
        return false;
    return file_update_time_flags_due(inode);
}

int inode_needs_sync(struct inode *inode)
{
    if (IS_SYNC(inode))
        return 1;
    if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
        return 1;
    return 0;
}
EXPORT_SYMBOL(inode_needs_sync);

// 0 is also the answer when the mapping has no bmap method, so it does not prove a real block.
sector_t bmap(struct inode *inode, sector_t block)
{
    if (inode->i_mapping->a_ops->bmap)
        return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
    return 0;
}
EXPORT_SYMBOL(bmap);

// Now, cut to the file system's time granularity.
struct timespec current_fs_time(struct super_block *sb)
{
    return fs_time_now(sb);
}
EXPORT_SYMBOL(current_fs_time);

// ---- Locking helpers ----

void lock_two_nondirectories(struct inode *a, struct inode *b)
{
    if (a)
        WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b)
        WARN_ON_ONCE(S_ISDIR(b->i_mode));
    // a must not be null; b may be null or the same inode, and then one lock is enough. Taking it
    // twice would deadlock.
    if (!b || b == a) {
        mutex_lock(&a->i_mutex);
        return;
    }
    // Ordering by address makes two tasks that name the same pair in opposite order lock alike, so
    // neither waits for the other in a circle.
    if (a > b) {
        struct inode *t = a;
        a = b;
        b = t;
    }
    mutex_lock(&a->i_mutex);
    mutex_lock_nested(&b->i_mutex, 1);
}
EXPORT_SYMBOL(lock_two_nondirectories);

// Repeats the test for a null or equal b so that it releases just what was locked. The order of
// release does not matter, so there is no sorting.
void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
    mutex_unlock(&a->i_mutex);
    if (b && b != a)
        mutex_unlock(&b->i_mutex);
}
EXPORT_SYMBOL(unlock_two_nondirectories);

// Waits for the direct I/O under way to end. It does not keep new I/O from starting, so the caller
// must hold that off.
void inode_dio_wait(struct inode *inode)
{
    if (!atomic_read(&inode->i_dio_count))
        return;
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
    DEFINE_WAIT_BIT(q, &inode->i_state, __I_DIO_WAKEUP);
    do {
        // Queued before the count is read again: if the last I/O ends in between, its wake-up
        // finds this task and schedule returns.
        prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&inode->i_dio_count))
            schedule();
    } while (atomic_read(&inode->i_dio_count));
    finish_wait(wq, &q.wait);
}
EXPORT_SYMBOL(inode_dio_wait);

void inode_dio_done(struct inode *inode)
{
    if (atomic_dec_and_test(&inode->i_dio_count))
        wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}
EXPORT_SYMBOL(inode_dio_done);

// ---- Accounting ----

long get_nr_inodes(void)
{
    return sum_counter(&nr_inodes);
}

static long get_nr_inodes_unused(void)
{
    return sum_counter(&nr_unused);
}

// An estimate from above: inodes in use count as dirty even when clean. With 1000 inodes and 700
// unused the answer is 300. The two sums are taken one after the other, so the difference may drop
// below 0 and is then cut off.
long get_nr_dirty_inodes(void)
{
    long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
    return nr_dirty > 0 ? nr_dirty : 0;
}

// The figures of "inode-nr" and "inode-state", refreshed.
void inodes_stat_refresh(void)
{
    inodes_stat.nr_inodes = get_nr_inodes();
    inodes_stat.nr_unused = get_nr_inodes_unused();
}

// The generic handler works on the numbers the table points to, so they are brought up to date
// first.
int proc_nr_inodes(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                   loff_t *ppos)
{
    inodes_stat_refresh();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// ---- Start-up ----

static int __init set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    // Decimal only: a leading zero is not an octal prefix here.
    ihash_entries = simple_strtoul(str, &str, 10);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

// One node: the table is always taken from the boot allocator.
void __init inode_init_early(void)
{
    // ihash_entries is 0 unless it was given at boot; the allocator then picks the size itself. It
    // also fills in the shift and mask that inode_hash needs, so no inode may be hashed before
    // this.
    inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift,
        &i_hash_mask, 0, 0);
    // Early tables come zeroed from the boot allocator: every bucket is an
    // empty list already.
}

// With SLAB_PANIC a failure stops the boot, so inode_cachep needs no null check.
void __init inode_init(void)
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD,
                                     init_once);
}

} // extern "C"
