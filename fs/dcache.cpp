// The directory-entry cache: allocation, instantiation, the global hash and
// its two lookups (lock-free and locked), references, killing, the LRU and
// the shrinkers built on the subtree walker.
//
// Lock order: rename_lock (writer) -> inode i_lock -> parent d_lock -> child
// d_lock -> hash bucket (raw) or the LRU node lock. Every lock but the bucket
// lock sleeps here, so a killer that must take locks against that order
// tries them and, when a try fails, backs off by sleeping (cpu_chill).
#include <tovra/fs_blockdev.h>
#include <tovra/sysctl.h>
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/hrtimer.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/security.h>
#include <tovra/fsnotify.h>
#include <tovra/rcupdate.h>
#include <tovra/vmstat.h>
#include <tovra/namei.h>
#include <tovra/export.h>
#include "dcache_internal.h"

extern "C" {

// Keeps a tree of cached names, tied to an inode or to none, and finds them through a global hash
// of parent and name. An entry starts in __d_alloc with one reference, gets its inode in
// __d_instantiate and can be looked up after _d_rehash. The last dput either parks it on the LRU
// or has dentry_kill tear it down and hand back the parent to be put in turn. Shrinkers gather
// idle entries on private lists, from the LRU or through d_walk, for shrink_dentry_list to kill.
// d_lock guards an entry's state; d_seq and RCU serve the lock-free readers.
int sysctl_vfs_cache_pressure = 100;
EXPORT_SYMBOL_GPL(sysctl_vfs_cache_pressure);

// Root may set any non-negative int: the product is taken in 64 bits and
// capped where reclaim's signed doubling of the count still holds.
unsigned long vfs_pressure_ratio(unsigned long count)
{
    const u64 pressure = (u64)READ_ONCE(sysctl_vfs_cache_pressure);
    // Working in whole hundreds plus a remainder keeps the product small without losing the
    // remainder. At pressure 50 a count of 250 gives 2 * 50 + 50 * 50 / 100 = 125; at pressure 100
    // the count comes back unchanged unless the cap applies, and at 0 the result is 0.
    const u64 scaled = (u64)(count / 100) * pressure + (u64)(count % 100) * pressure / 100;
    constexpr u64 cap = LONG_MAX / 4;
    return (unsigned long)(scaled < cap ? scaled : cap);
}
EXPORT_SYMBOL(vfs_pressure_ratio);

DEFINE_SEQLOCK(rename_lock);
EXPORT_SYMBOL(rename_lock);

struct kmem_cache *names_cachep;
EXPORT_SYMBOL(names_cachep);

struct dentry_stat_t dentry_stat = { .age_limit = 45 };

struct kmem_cache *dentry_cache;
// The mask, the shift and the table itself are filled in together by dcache_init_early;
// d_hash_bucket is meaningless before that.
unsigned int d_hash_mask;
unsigned int d_hash_shift;
struct hlist_bl_head *dentry_hashtable;
unsigned long dhash_entries;

DEFINE_PER_CPU(long, nr_dentry);
// Counts entries that carry DCACHE_LRU_LIST, on the LRU or on a private shrink list, so a direct
// move from one to the other leaves it alone.
DEFINE_PER_CPU(long, nr_dentry_unused);

} // extern "C"

namespace {

// Set by a killer that found the dentry on someone's private shrink list:
// the list's owner frees it when it takes it off. No ABI sees this bit.
constexpr unsigned int DCACHE_MAY_FREE = 0x800000;

constexpr unsigned long CACHE_LINE_BYTES = 64;

long sum_counter(long *var)
{
    // An entry may be counted up on one CPU and down on another, so a single CPU's share can be
    // negative: shares of 5 and -2 mean 3 entries. The sum is taken without stopping the other
    // CPUs and can briefly fall below zero, which is reported as 0.
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu(*var, cpu);
    return sum < 0 ? 0 : sum;
}

inline struct hlist_bl_head *d_hash_bucket(const struct dentry *parent, unsigned int hash)
{
    // The parent's address is mixed in so that equal names in different directories spread out.
    // The next line folds in the bits that the mask would cut off: with a shift of 10 and a mask
    // of 0x3ff, 0x12345 becomes 0x1238d and selects bucket 0x38d. Insertion, removal and lookup
    // must all come through here, or they would disagree on the bucket.
    hash += (unsigned long)parent / CACHE_LINE_BYTES;
    hash = hash + (hash >> d_hash_shift);
    return dentry_hashtable + (hash & d_hash_mask);
}

// The writers' side of d_seq for changes that need no open window: a reader
// that sampled the old value retries.
inline void dentry_rcuwalk_barrier(struct dentry *dentry)
{
    // The caller holds d_lock, which keeps two writers from interleaving. The begin and end pair
    // moves the count on by two, so it is even again afterwards but differs from any earlier
    // sample.
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_end(&dentry->d_seq);
}

inline bool dname_external(const struct dentry *dentry)
{
    return dentry->d_name.name != dentry->d_iname;
}

// Byte compare that stops at the first difference, so that a name switched
// under an RCU reader is never read past its terminating NUL (lookup names
// hold no NUL).
inline int dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned tcount)
{
    for (unsigned i = 0; i < tcount; i++)
        if (READ_ONCE(cs[i]) != ct[i])
            return 1;
    return 0;
}

inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned tcount)
{
    const unsigned char *cs = READ_ONCE(dentry->d_name.name);
    // Pairs with the release store of the name pointer in __d_alloc: a reader that sees the new
    // pointer also sees the bytes and the NUL written before it.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return dentry_string_cmp(cs, ct, tcount);
}

void __d_free(struct callback_head *head)
{
    struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
    if (dname_external(dentry))
        kfree(dentry->d_name.name);
    kmem_cache_free(dentry_cache, dentry);
}

void dentry_free(struct dentry *dentry)
{
    // The inode must be detached by now, or its alias list would keep a link into freed memory.
    // Entries that were given a parent by d_alloc or were ever hashed carry DCACHE_RCUACCESS and
    // wait for a grace period; others can go at once, as no lock-free reader can reach them.
    WARN_ON_ONCE(!hlist_unhashed(&dentry->d_alias));
    if (!(dentry->d_flags & DCACHE_RCUACCESS))
        __d_free(&dentry->d_u.d_rcu);
    else
        call_rcu(&dentry->d_u.d_rcu, __d_free);
}

// ---- LRU and shrink-list bookkeeping (d_lock held) ----

inline void d_flag_verify(const struct dentry *dentry, unsigned int want)
{
    // An entry is in one of three states: neither flag when it is on no list, DCACHE_LRU_LIST
    // alone on the superblock's LRU, and both flags on a private shrink list. Both kinds of list
    // use the same d_lru link, so each helper checks the state it starts from.
    WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != want);
}

void d_lru_add(struct dentry *dentry)
{
    d_flag_verify(dentry, 0);
    dentry->d_flags |= DCACHE_LRU_LIST;
    this_cpu_inc(nr_dentry_unused);
    WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

} // namespace

extern "C" {

static void d_lru_del(struct dentry *dentry)
{
    d_flag_verify(dentry, DCACHE_LRU_LIST);
    dentry->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_dec(nr_dentry_unused);
    WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

} // extern "C"

namespace {

void d_shrink_del(struct dentry *dentry)
{
    d_flag_verify(dentry, DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    list_del_init(&dentry->d_lru);
    dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    this_cpu_dec(nr_dentry_unused);
}

void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
    d_flag_verify(dentry, 0);
    list_add(&dentry->d_lru, list);
    dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
    this_cpu_inc(nr_dentry_unused);
}

// The LRU walker holds the node lock: plain list operations, and the walker
// adjusts the node's count.
void d_lru_isolate(struct dentry *dentry)
{
    d_flag_verify(dentry, DCACHE_LRU_LIST);
    dentry->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_dec(nr_dentry_unused);
    list_del_init(&dentry->d_lru);
}

void d_lru_shrink_move(struct dentry *dentry, struct list_head *list)
{
    // The entry stays unused and keeps DCACHE_LRU_LIST, so nr_dentry_unused does not change here.
    d_flag_verify(dentry, DCACHE_LRU_LIST);
    dentry->d_flags |= DCACHE_SHRINK_LIST;
    list_move_tail(&dentry->d_lru, list);
}

// Detaches the inode; releases d_lock and i_lock, then drops the inode.
void dentry_iput(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    // For a negative dentry dentry_kill took no i_lock, so d_lock is the only lock to release.
    if (!inode) {
        spin_unlock(&dentry->d_lock);
        return;
    }
    dentry->d_inode = nullptr;
    hlist_del_init(&dentry->d_alias);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&inode->i_lock);
    if (!inode->i_nlink)
        fsnotify_inoderemove(inode);
    // A filesystem that supplies d_iput takes over the duty of dropping the inode reference;
    // otherwise it is dropped here. Both run after the spinlocks are gone.
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}

// The dentry turns negative: d_lock and i_lock held, both released.
void dentry_unlink_inode(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    dentry->d_flags &= ~DCACHE_ENTRY_TYPE;
    dentry->d_inode = nullptr;
    hlist_del_init(&dentry->d_alias);
    // The entry stays hashed, so lock-free readers can still find it. Whoever sampled the old type
    // or inode must see d_seq move and retry.
    dentry_rcuwalk_barrier(dentry);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&inode->i_lock);
    if (!inode->i_nlink)
        fsnotify_inoderemove(inode);
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}

enum class kill_retry : u8 { unlock_and_wait, keep_locked };

} // namespace

extern "C" {

// Called with d_lock held and no other reference. Returns the parent (its
// reference now the caller's to drop), NULL for a root, or the dentry itself
// when a lock could not be taken: with keep_locked its d_lock is still held.
static struct dentry *dentry_kill(struct dentry *dentry, kill_retry on_failure)
{
    struct inode *inode = dentry->d_inode;
    struct dentry *parent = nullptr;

    // The normal order is i_lock, then the parent's d_lock, then this d_lock, which is already
    // held. Waiting here could deadlock against someone going the right way, so both outer locks
    // are only tried, and i_lock is given back if the parent's lock fails.
    if (inode && unlikely(!spin_trylock(&inode->i_lock)))
        goto failed;
    if (!IS_ROOT(dentry)) {
        parent = dentry->d_parent;
        if (unlikely(!spin_trylock(&parent->d_lock))) {
            if (inode)
                spin_unlock(&inode->i_lock);
            goto failed;
        }
    }

    // The count is 1 when a caller is dropping the last reference and 0 when shrink_dentry_list
    // kills an idle entry.
    WARN_ON_ONCE(dentry->d_lockref.count > 1);
    // Makes the count negative. dget_parent refuses such an entry, and shrink_dentry_list
    // recognises by it that someone else has done the kill.
    lockref_mark_dead(&dentry->d_lockref);
    // The filesystem is told while the entry is still hashed, so this must precede __d_drop. The
    // hashed test also keeps d_prune_aliases, which notifies and then unhashes, from causing a
    // second call.
    if ((dentry->d_flags & DCACHE_OP_PRUNE) && !d_unhashed(dentry))
        dentry->d_op->d_prune(dentry);
    // A dentry on someone's private shrink list stays there: only the
    // list's owner may unlink it, and frees it (DCACHE_MAY_FREE below).
    if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        d_lru_del(dentry);
    __d_drop(dentry);
    // After this the child link can no longer be followed. The flag set next tells d_walk, which
    // may be about to continue from this entry, to give up its pass instead.
    list_del(&dentry->d_u.d_child);
    dentry->d_flags |= DCACHE_DENTRY_KILLED;
    if (parent)
        spin_unlock(&parent->d_lock);
    dentry_iput(dentry);

    this_cpu_dec(nr_dentry);
    if (dentry->d_op && dentry->d_op->d_release)
        dentry->d_op->d_release(dentry);

    {
        bool can_free = true;
        // Settles with the owner of a private list who frees the entry. If it is still listed, the
        // flag leaves the freeing to the owner; if the owner has already taken it off,
        // DCACHE_SHRINK_LIST is clear and it is freed here. Both sides decide under d_lock, so
        // exactly one of them frees it.
        spin_lock(&dentry->d_lock);
        if (dentry->d_flags & DCACHE_SHRINK_LIST) {
            dentry->d_flags |= DCACHE_MAY_FREE;
            can_free = false;
        }
        spin_unlock(&dentry->d_lock);
        if (can_free)
            dentry_free(dentry);
    }
    return parent;

failed:
    // Nothing has been changed yet, so the caller can simply try again. A caller that asked for
    // keep_locked still has to put the entry back on its list before letting go of d_lock.
    if (on_failure == kill_retry::unlock_and_wait) {
        spin_unlock(&dentry->d_lock);
        cpu_chill();
    }
    return dentry;
}

} // extern "C"

namespace {

// ---- Subtree walk ----

// Lock-free first; a second pass holds rename_lock's lock so no move can
// force a third.
inline void read_seqbegin_or_lock(seqlock_t *lock, unsigned *seq)
{
    // An even value asks for a lock-free pass and an odd one for the lock. d_walk starts with 0
    // and sets 1 before a second pass.
    if (!(*seq & 1))
        *seq = read_seqbegin(lock);
    else
        read_seqlock_excl(lock);
}

inline bool need_seqretry(seqlock_t *lock, unsigned seq)
{
    return !(seq & 1) && read_seqretry(lock, seq);
}

inline void done_seqretry(seqlock_t *lock, unsigned seq)
{
    if (seq & 1)
        read_sequnlock_excl(lock);
}

} // namespace

// Visible to the other dcache files.
extern "C" void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *))
{
    struct dentry *this_parent;
    struct list_head *next;
    // enter is called with the d_lock of the visited entry held, and for a child with its parent's
    // d_lock held as well. finish runs only after a complete, undisturbed pass, still under the
    // top's d_lock; a walk that is quit, or skipped at the top, never reaches it.
    unsigned seq = 0;
    bool retry = true;

again:
    read_seqbegin_or_lock(&rename_lock, &seq);
    this_parent = parent;
    spin_lock(&this_parent->d_lock);

    switch (enter(data, this_parent)) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out_unlock;
    // After a callback has changed something a restart is not wanted, so a disturbed walk just
    // ends. The callers loop until a pass finds nothing, which makes up for the part not visited.
    case D_WALK_NORETRY:
        retry = false;
        break;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        struct list_head *tmp = next;
        struct dentry *dentry = list_entry(tmp, struct dentry, d_u.d_child);
        next = tmp->next;

        spin_lock_nested(&dentry->d_lock, DENTRY_D_LOCK_NESTED);
        switch (enter(data, dentry)) {
        case D_WALK_CONTINUE:
            break;
        case D_WALK_QUIT:
            spin_unlock(&dentry->d_lock);
            goto out_unlock;
        case D_WALK_NORETRY:
            retry = false;
            break;
        case D_WALK_SKIP:
            spin_unlock(&dentry->d_lock);
            continue;
        }
        // Going down, the child's lock is kept and becomes the parent lock of the next level,
        // while the old parent's lock is dropped. The position in the old list is not saved; it is
        // found again from the child's own link on the way up.
        if (!list_empty(&dentry->d_subdirs)) {
            spin_unlock(&this_parent->d_lock);
            this_parent = dentry;
            goto repeat;
        }
        spin_unlock(&dentry->d_lock);
    }

    // This level is done: ascend. Children are freed only after a grace
    // period (d_alloc marks them), so the child may be read after its lock
    // is dropped as long as we stay inside the read section.
    if (this_parent != parent) {
        struct dentry *child = this_parent;
        this_parent = child->d_parent;
        rcu_read_lock();
        spin_unlock(&child->d_lock);
        spin_lock(&this_parent->d_lock);
        // No lock was held on the new parent while the child's was dropped, so the child may have
        // been moved or killed in between. Its next link then leads into another directory or
        // nowhere, and the pass cannot go on from it.
        if (this_parent != child->d_parent || (child->d_flags & DCACHE_DENTRY_KILLED) ||
            need_seqretry(&rename_lock, seq)) {
            spin_unlock(&this_parent->d_lock);
            rcu_read_unlock();
            goto rename_retry;
        }
        rcu_read_unlock();
        next = child->d_u.d_child.next;
        goto resume;
    }
    // The tree was read without rename_lock on a first pass, so a move may have hidden entries.
    // finish may act on the result only once this check has passed.
    if (need_seqretry(&rename_lock, seq)) {
        spin_unlock(&this_parent->d_lock);
        goto rename_retry;
    }
    if (finish)
        finish(data);

out_unlock:
    spin_unlock(&this_parent->d_lock);
    done_seqretry(&rename_lock, seq);
    return;

rename_retry:
    // A pass holding rename_lock still gives up on a child killed under
    // it: the lock goes before the next pass takes it again, or the walk ends.
    done_seqretry(&rename_lock, seq);
    if (!retry)
        return;
    seq = 1;
    goto again;
}

namespace {

struct select_data {
    // The top of the walk, which the callbacks leave uncollected; null when the top may be
    // collected too.
    struct dentry *start;
    struct list_head dispose;
    int found;      // collected, or -EBUSY when a mount point was met
};

// A dentry on another pass's private list is left to that pass; it still
// counts as found so that our caller comes back once it is gone.
enum d_walk_ret collect_unused(struct select_data *data, struct dentry *dentry)
{
    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        data->found++;
        return D_WALK_CONTINUE;
    }
    // A referenced entry may linger on the LRU, because taking a reference does not remove it. It
    // is taken off here, and an idle one goes on to the private list.
    if (dentry->d_flags & DCACHE_LRU_LIST)
        d_lru_del(dentry);
    if (dentry->d_lockref.count)
        return D_WALK_CONTINUE;
    d_shrink_add(dentry, &data->dispose);
    data->found++;
    // The private list now holds an entry, and a restarted pass would meet it again and count it
    // as another pass's.
    return D_WALK_NORETRY;
}

} // namespace

extern "C" {

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
    auto *data = (struct select_data *)_data;
    enum d_walk_ret ret = D_WALK_CONTINUE;
    if (data->start == dentry)
        return ret;
    ret = collect_unused(data, dentry);
    // Stops early only when something has been found. The caller then frees it and walks again, so
    // each pass makes progress even under constant pressure to reschedule.
    if (data->found && need_resched())
        ret = D_WALK_QUIT;
    return ret;
}

} // extern "C"

namespace {

enum d_walk_ret check_and_collect(void *_data, struct dentry *dentry)
{
    auto *data = (struct select_data *)_data;
    // The error replaces the number found so far. Entries already collected are not lost, since
    // check_submounts_and_drop empties the list whatever found says.
    if (d_mountpoint(dentry)) {
        data->found = -EBUSY;
        return D_WALK_QUIT;
    }
    return select_collect(_data, dentry);
}

void check_and_drop(void *_data)
{
    auto *data = (struct select_data *)_data;
    // Runs as the finish step under the top's d_lock. Nothing found means that no busy mount point
    // and no entry to reclaim was met, and only then is the top unhashed; a positive count makes
    // the caller free those entries and walk again.
    if (d_mountpoint(data->start))
        data->found = -EBUSY;
    if (!data->found)
        __d_drop(data->start);
}

} // namespace

extern "C" {

static enum d_walk_ret umount_collect(void *_data, struct dentry *dentry)
{
    auto *data = (struct select_data *)_data;
    enum d_walk_ret ret = D_WALK_CONTINUE;

    // At unmount a reference is acceptable only if children still hold it or if it is the single
    // one on the start entry, which shrink_dcache_for_umount drops last. A leaf with any other
    // count means that someone still uses the filesystem, and going on would leave them with freed
    // memory.
    if (dentry->d_lockref.count) {
        if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
            d_lru_del(dentry);
        if (!list_empty(&dentry->d_subdirs))
            return D_WALK_CONTINUE;
        if (dentry == data->start && dentry->d_lockref.count == 1)
            return D_WALK_CONTINUE;
        printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
               dentry, dentry->d_inode ? dentry->d_inode->i_ino : 0UL,
               dentry->d_name.name, (int)dentry->d_lockref.count,
               dentry->d_sb->s_type->name, dentry->d_sb->s_id);
        BUG();
    }
    ret = collect_unused(data, dentry);
    if (data->found && need_resched())
        ret = D_WALK_QUIT;
    return ret;
}

} // extern "C"

namespace {

// Frees what a pass collected; when all it found sits on other passes'
// lists, waits a little for them instead of spinning against their owners.
void dispose_collected(struct select_data *data)
{
    // An empty list with a positive count means that every entry found belongs to another pass.
    // With found at 0 or an error there is nobody to wait for.
    if (list_empty(&data->dispose)) {
        if (data->found > 0)
            cpu_chill();
        return;
    }
    shrink_dentry_list(&data->dispose);
}

enum lru_status dentry_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *arg)
{
    auto *freeable = (struct list_head *)arg;
    struct dentry *dentry = container_of(item, struct dentry, d_lru);

    // The walker already holds the LRU node lock, which comes after d_lock in the lock order, so a
    // busy entry is skipped rather than waited for.
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    // An entry that is in use again needs no place on the LRU; the last dput will add it back.
    if (dentry->d_lockref.count) {
        d_lru_isolate(dentry);
        spin_unlock(&dentry->d_lock);
        return LRU_REMOVED;
    }
    // dput sets this flag whenever it parks an entry, so an entry gets one more round: the first
    // scan clears the flag and rotates it, and a later scan takes it unless it was used and put
    // again meanwhile.
    if (dentry->d_flags & DCACHE_REFERENCED) {
        dentry->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&dentry->d_lock);
        return LRU_ROTATE;
    }
    d_lru_shrink_move(dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

enum lru_status dentry_lru_isolate_shrink(struct list_head *item, spinlock_t *lru_lock, void *arg)
{
    // Unlike the scan above, this one ignores the reference flag and the count. shrink_dentry_list
    // sorts out the entries in use: it takes them off the list and leaves them alive.
    auto *freeable = (struct list_head *)arg;
    struct dentry *dentry = container_of(item, struct dentry, d_lru);
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    d_lru_shrink_move(dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

enum class slow_cmp : u8 { ok, nomatch, seqretry };

} // namespace

extern "C" {

unsigned int d_flags_for_inode(struct inode *inode)
{
    // The answers for ordinary inodes are remembered in i_opflags, so i_op is consulted only the
    // first time. A directory without a lookup method and an inode with follow_link are not
    // remembered and are tested on each call.
    unsigned int add_flags = DCACHE_FILE_TYPE;
    if (!inode)
        return DCACHE_MISS_TYPE;

    if (S_ISDIR(inode->i_mode)) {
        add_flags = DCACHE_DIRECTORY_TYPE;
        if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
            if (unlikely(!inode->i_op->lookup))
                add_flags = DCACHE_AUTODIR_TYPE;
            else
                inode->i_opflags |= IOP_LOOKUP;
        }
    } else if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
        if (unlikely(inode->i_op->follow_link))
            add_flags = DCACHE_SYMLINK_TYPE;
        else
            inode->i_opflags |= IOP_NOFOLLOW;
    }
    if (unlikely(IS_AUTOMOUNT(inode)))
        add_flags |= DCACHE_NEED_AUTOMOUNT;
    return add_flags;
}

static slow_cmp slow_dentry_cmp(const struct dentry *parent, struct dentry *dentry, unsigned seq,
                                const struct qstr *name)
{
    // Length and pointer are read separately and could come from two different names during a
    // rename. Checking d_seq before d_compare ensures that the filesystem is handed a matching
    // pair.
    unsigned tlen = READ_ONCE(dentry->d_name.len);
    const char *tname = (const char *)READ_ONCE(dentry->d_name.name);
    if (read_seqcount_retry(&dentry->d_seq, seq)) {
        cpu_relax();
        return slow_cmp::seqretry;
    }
    if (parent->d_op->d_compare(parent, dentry, tlen, tname, name))
        return slow_cmp::nomatch;
    return slow_cmp::ok;
}

// Shared with the other dcache files (i_lock held when inode is not NULL).
void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
    unsigned int add_flags = d_flags_for_inode(inode);
    spin_lock(&dentry->d_lock);
    // Type bits of an earlier state are cleared first, as a dentry that turned negative may be
    // given an inode again. Flags and inode change under d_lock, and the barrier below makes
    // lock-free readers discard a mixed view of them.
    dentry->d_flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_NEED_AUTOMOUNT);
    dentry->d_flags |= add_flags;
    if (inode)
        hlist_add_head(&dentry->d_alias, &inode->i_dentry);
    dentry->d_inode = inode;
    dentry_rcuwalk_barrier(dentry);
    __fsnotify_update_dcache_flags(dentry);
    spin_unlock(&dentry->d_lock);
}

// i_lock held. An alias with the same parent and name, referenced, or NULL
// after attaching the inode to entry.
struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
    if (!inode) {
        __d_instantiate(entry, nullptr);
        return nullptr;
    }
    const unsigned char *name = entry->d_name.name;
    unsigned int len = entry->d_name.len;
    unsigned int hash = entry->d_name.hash;
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        // The cheap comparisons come first, so the name bytes are read only when hash, parent and
        // length agree.
        if (alias->d_name.hash != hash || alias->d_parent != entry->d_parent ||
            alias->d_name.len != len || dentry_cmp(alias, name, len))
            continue;
        dget(alias);
        return alias;
    }
    __d_instantiate(entry, inode);
    return nullptr;
}

void d_free_unused(struct dentry *dentry)
{
    // Never hashed, never seen by anyone else.
    this_cpu_dec(nr_dentry);
    if (dentry->d_op && dentry->d_op->d_release)
        dentry->d_op->d_release(dentry);
    dentry_free(dentry);
}

// The dcache hash: 4-byte little-endian words, each added then multiplied
// by 9, the masked tail added last. Path walk computes the same value.
unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
    // Two words a and b give ((a * 9) + b) * 9, that is 81a + 9b modulo 2^32. The name "ab" has
    // only a tail, read as 0x6261, and that is its hash; an empty name gives 0. Changing the
    // formula here alone would make path walk miss every entry hashed through this function.
    u32 hash = 0;
    while (len >= 4) {
        u32 a;
        memcpy(&a, name, 4);
        hash = (hash + a) * 9;
        name += 4;
        len -= 4;
    }
    if (len) {
        u32 a = 0;
        memcpy(&a, name, len);
        hash += a;
    }
    return hash;
}
EXPORT_SYMBOL(full_name_hash);

static long get_nr_dentry(void) { return sum_counter(&nr_dentry); }
static long get_nr_dentry_unused(void) { return sum_counter(&nr_dentry_unused); }

// The figures of "dentry-state", refreshed.
void dentry_stat_refresh(void)
{
    dentry_stat.nr_dentry = get_nr_dentry();
    dentry_stat.nr_unused = get_nr_dentry_unused();
}

int proc_nr_dentry(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                   loff_t *ppos)
{
    dentry_stat_refresh();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
    auto *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
    if (!dentry)
        return nullptr;

    // A reader that meets this object through a stale pointer finds a
    // terminated string even before the name is written.
    dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
    char *dname;
    // The inline array must hold the terminating NUL too, so a name of DNAME_INLINE_LEN - 1 bytes
    // still fits and one byte more goes to its own allocation. dname_external later tells the two
    // apart by the pointer alone.
    if (name->len > DNAME_INLINE_LEN - 1) {
        dname = (char *)kmalloc(name->len + 1, GFP_KERNEL);
        if (!dname) {
            kmem_cache_free(dentry_cache, dentry);
            return nullptr;
        }
    } else {
        dname = (char *)dentry->d_iname;
    }
    dentry->d_name.len = name->len;
    dentry->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    __atomic_store_n(&dentry->d_name.name, (const unsigned char *)dname, __ATOMIC_RELEASE);

    dentry->d_lockref.count = 1;
    spin_lock_init(&dentry->d_lock);
    dentry->d_flags = 0;
    seqcount_init(&dentry->d_seq);
    dentry->d_inode = nullptr;
    // A dentry that is its own parent is a root, which is what IS_ROOT tests. d_alloc replaces
    // this with the real parent.
    dentry->d_parent = dentry;
    dentry->d_sb = sb;
    dentry->d_op = nullptr;
    dentry->d_fsdata = nullptr;
    dentry->d_time = 0;
    INIT_HLIST_BL_NODE(&dentry->d_hash);
    INIT_LIST_HEAD(&dentry->d_lru);
    INIT_LIST_HEAD(&dentry->d_subdirs);
    INIT_HLIST_NODE(&dentry->d_alias);
    INIT_LIST_HEAD(&dentry->d_u.d_child);
    // Must follow the clearing of d_op and d_flags above, because d_set_d_op warns if either still
    // shows operations.
    d_set_d_op(dentry, dentry->d_sb->s_d_op);

    this_cpu_inc(nr_dentry);
    return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry = __d_alloc(parent->d_sb, name);
    if (!dentry)
        return nullptr;
    spin_lock(&parent->d_lock);
    // The subtree walker may read a child after dropping its lock, inside
    // an RCU read section: children are freed only after a grace period.
    dentry->d_flags |= DCACHE_RCUACCESS;
    // Each child holds a reference on its parent, so a parent cannot be reclaimed before its
    // children. dentry_kill hands this reference to its caller when the child dies.
    dget_dlock(parent);
    dentry->d_parent = parent;
    list_add(&dentry->d_u.d_child, &parent->d_subdirs);
    spin_unlock(&parent->d_lock);
    return dentry;
}
EXPORT_SYMBOL(d_alloc);

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
    // Such an entry has no parent but itself and lacks DCACHE_RCUACCESS, so unless it is hashed
    // later it is freed without a grace period.
    return __d_alloc(sb, name);
}
EXPORT_SYMBOL(d_alloc_pseudo);

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    struct qstr q;
    q.name = (const unsigned char *)name;
    q.len = strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}
EXPORT_SYMBOL(d_alloc_name);

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
    // Operations are set once. The flags below mirror which methods exist so that hot paths test
    // d_flags instead of following d_op, and replacing the operations would leave stale flags
    // behind.
    WARN_ON_ONCE(dentry->d_op);
    WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                                    DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE));
    dentry->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        dentry->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare)
        dentry->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate)
        dentry->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        dentry->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune)
        dentry->d_flags |= DCACHE_OP_PRUNE;
}
EXPORT_SYMBOL(d_set_d_op);

void d_instantiate(struct dentry *entry, struct inode *inode)
{
    // An entry may sit on only one inode's alias list. The caller's inode reference passes to the
    // entry and is dropped when the entry is killed or turns negative; a null inode makes a
    // negative entry.
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    if (inode)
        spin_lock(&inode->i_lock);
    __d_instantiate(entry, inode);
    if (inode)
        spin_unlock(&inode->i_lock);
    security_d_instantiate(entry, inode);
}
EXPORT_SYMBOL(d_instantiate);

struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    if (inode)
        spin_lock(&inode->i_lock);
    struct dentry *result = __d_instantiate_unique(entry, inode);
    if (inode)
        spin_unlock(&inode->i_lock);
    if (!result) {
        security_d_instantiate(entry, inode);
        return nullptr;
    }
    // An existing alias already has its own hold on the inode, so the caller's reference is
    // surplus. The caller gets the alias with a reference and still owns entry.
    iput(inode);
    return result;
}
EXPORT_SYMBOL(d_instantiate_unique);

int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    spin_lock(&inode->i_lock);
    // A directory may have only one alias. Test and attachment happen under one hold of i_lock, so
    // two callers cannot both find the list empty. On refusal the inode reference is consumed as
    // well.
    if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
        spin_unlock(&inode->i_lock);
        iput(inode);
        return -EBUSY;
    }
    __d_instantiate(entry, inode);
    spin_unlock(&inode->i_lock);
    security_d_instantiate(entry, inode);
    return 0;
}
EXPORT_SYMBOL(d_instantiate_no_diralias);

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
    inode_dec_link_count(inode);
    // The new name is written straight into the inline array, so the entry must not use an
    // external name, have an inode or be reachable by lookup.
    BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_alias) ||
           !d_unlinked(dentry));
    spin_lock(&dentry->d_parent->d_lock);
    spin_lock_nested(&dentry->d_lock, DENTRY_D_LOCK_NESTED);
    // Inode number 42 gives the name "#42" with length 3.
    dentry->d_name.len = snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
                                  (unsigned long long)inode->i_ino);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&dentry->d_parent->d_lock);
    d_instantiate(dentry, inode);
}
EXPORT_SYMBOL(d_tmpfile);

struct dentry *d_make_root(struct inode *root_inode)
{
    struct dentry *res = nullptr;
    if (root_inode) {
        static const struct qstr name = QSTR_INIT("/", 1);
        res = __d_alloc(root_inode->i_sb, &name);
        if (res)
            d_instantiate(res, root_inode);
        else
            iput(root_inode);
    }
    return res;
}
EXPORT_SYMBOL(d_make_root);

void _d_rehash(struct dentry *entry)
{
    struct hlist_bl_head *b = d_hash_bucket(entry->d_parent, entry->d_name.hash);
    BUG_ON(!d_unhashed(entry));
    hlist_bl_lock(b);
    // Set before the entry is published in the bucket: from then on lock-free readers may hold it,
    // and freeing has to wait for them. The caller holds d_lock.
    entry->d_flags |= DCACHE_RCUACCESS;
    hlist_bl_add_head_rcu(&entry->d_hash, b);
    hlist_bl_unlock(b);
}

void d_rehash(struct dentry *entry)
{
    spin_lock(&entry->d_lock);
    _d_rehash(entry);
    spin_unlock(&entry->d_lock);
}
EXPORT_SYMBOL(d_rehash);

void __d_drop(struct dentry *dentry)
{
    if (d_unhashed(dentry))
        return;
    struct hlist_bl_head *b;
    // An unattached root is hashed on its superblock's anonymous list, not in the global table,
    // and the lock taken must be that of the list it is really on.
    if (unlikely(IS_ROOT(dentry)))
        b = &dentry->d_sb->s_anon;
    else
        b = d_hash_bucket(dentry->d_parent, dentry->d_name.hash);
    hlist_bl_lock(b);
    __hlist_bl_del(&dentry->d_hash);
    // A null pprev is what d_unhashed tests. The forward link is left intact so that a reader
    // standing on this entry can finish its walk of the chain.
    dentry->d_hash.pprev = nullptr;
    hlist_bl_unlock(b);
    dentry_rcuwalk_barrier(dentry);
}
EXPORT_SYMBOL(__d_drop);

void d_drop(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}
EXPORT_SYMBOL(d_drop);

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
    // The caller must be inside an RCU read section. No reference is taken, so the result is
    // provisional: it holds only as long as d_seq still matches the value stored through seqp.
    u64 hashlen = name->hash_len;
    const unsigned char *str = name->name;
    struct hlist_bl_head *b = d_hash_bucket(parent, hashlen_hash(hashlen));
    struct hlist_bl_node *node;
    struct dentry *dentry;

    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        unsigned seq;
    seqretry:
        // The low bit is set while a writer is active. Clearing it avoids waiting: if the count
        // reads 7, the sample is 6, and since the writer leaves 8 the later check is bound to
        // fail.
        seq = READ_ONCE(dentry->d_seq.sequence) & ~1u;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (READ_ONCE(dentry->d_parent) != parent)
            continue;
        if (d_unhashed(dentry))
            continue;
        if (unlikely(parent->d_flags & DCACHE_OP_COMPARE)) {
            if (READ_ONCE(dentry->d_name.hash) != hashlen_hash(hashlen))
                continue;
            *seqp = seq;
            switch (slow_dentry_cmp(parent, dentry, seq, name)) {
            case slow_cmp::ok:
                return dentry;
            case slow_cmp::nomatch:
                continue;
            case slow_cmp::seqretry:
                // The name changed under the comparison, so this same entry is sampled and tested
                // again rather than skipped, as it may now be the one wanted.
                goto seqretry;
            }
        }
        // Hash and length are compared as one 64-bit value, so the byte comparison that follows
        // always runs over the length being looked for.
        if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
            continue;
        *seqp = seq;
        if (!dentry_cmp(dentry, str, hashlen_len(hashlen)))
            return dentry;
    }
    return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
    unsigned int len = name->len;
    unsigned int hash = name->hash;
    const unsigned char *str = name->name;
    struct hlist_bl_head *b = d_hash_bucket(parent, hash);
    struct hlist_bl_node *node;
    struct dentry *found = nullptr;
    struct dentry *dentry;

    rcu_read_lock();
    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        // Tested without the lock to pass over most of the chain cheaply. Parent, hashed state and
        // name are then checked under d_lock, where they cannot change.
        if (dentry->d_name.hash != hash)
            continue;
        spin_lock(&dentry->d_lock);
        if (dentry->d_parent != parent || d_unhashed(dentry))
            goto next;
        if (parent->d_flags & DCACHE_OP_COMPARE) {
            if (parent->d_op->d_compare(parent, dentry, dentry->d_name.len,
                                        (const char *)dentry->d_name.name, name))
                goto next;
        } else {
            if (dentry->d_name.len != len || dentry_cmp(dentry, str, len))
                goto next;
        }
        // A killer marks the entry dead and unhashes it under one hold of d_lock, so an entry
        // found hashed here is alive and may be given a reference even from a count of 0.
        dentry->d_lockref.count++;
        found = dentry;
        spin_unlock(&dentry->d_lock);
        break;
    next:
        spin_unlock(&dentry->d_lock);
    }
    rcu_read_unlock();
    return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        dentry = __d_lookup(parent, name);
        // A hit was verified under d_lock and needs no further check. Only a miss is in doubt,
        // because a concurrent rename may have carried the walk onto another chain; it counts once
        // rename_lock shows that no move took place.
        if (dentry)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return dentry;
}
EXPORT_SYMBOL(d_lookup);

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
    // The default hash is always computed first; a filesystem with its own d_hash may then replace
    // it. The result is a referenced dentry, null for a miss or an error pointer from d_hash.
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return (struct dentry *)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}
EXPORT_SYMBOL(d_hash_and_lookup);

int d_set_mounted(struct dentry *dentry)
{
    int ret = -ENOENT;
    // Held as writer so that no ancestor can move during the climb. It also bumps the sequence, so
    // a lock-free d_walk that overlaps this call notices and does not take its finish step on an
    // outdated view.
    write_seqlock(&rename_lock);
    for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lock);
        if (unlikely(d_unhashed(p))) {
            spin_unlock(&p->d_lock);
            goto out;
        }
        spin_unlock(&p->d_lock);
    }
    spin_lock(&dentry->d_lock);
    // This test and the flag are covered by d_lock, as are the mount test and the unhashing in
    // d_invalidate. Whichever comes first is seen by the other, so an entry is not unhashed there
    // once it is marked.
    if (!d_unlinked(dentry)) {
        dentry->d_flags |= DCACHE_MOUNTED;
        ret = 0;
    }
    spin_unlock(&dentry->d_lock);
out:
    write_sequnlock(&rename_lock);
    return ret;
}

int d_validate(struct dentry *dentry, struct dentry *dparent)
{
    struct dentry *child;
    spin_lock(&dparent->d_lock);
    // The pointer is only compared, never followed, until it turns up among the children; a stale
    // value is thus harmless. On success the caller owns a reference.
    list_for_each_entry(child, &dparent->d_subdirs, d_u.d_child) {
        if (dentry == child) {
            spin_lock_nested(&dentry->d_lock, DENTRY_D_LOCK_NESTED);
            dget_dlock(dentry);
            spin_unlock(&dentry->d_lock);
            spin_unlock(&dparent->d_lock);
            return 1;
        }
    }
    spin_unlock(&dparent->d_lock);
    return 0;
}
EXPORT_SYMBOL(d_validate);

// ---- References ----

void (*dget_parent_hook)(struct dentry *parent, bool referenced);

struct dentry *dget_parent(struct dentry *dentry)
{
    struct dentry *ret;

    rcu_read_lock();
    ret = READ_ONCE(dentry->d_parent);
    if (auto hook = READ_ONCE(dget_parent_hook))
        hook(ret, false);
    // A parent read before a move may since have been killed: a dead count
    // is not 0 either, but it must not be revived, nor put once the read
    // section that keeps its memory is over.
    spin_lock(&ret->d_lock);
    bool gotref = (int)ret->d_lockref.count > 0;
    if (gotref)
        ret->d_lockref.count++;
    spin_unlock(&ret->d_lock);
    if (gotref) {
        if (auto hook = READ_ONCE(dget_parent_hook))
            hook(ret, true);
    }
    rcu_read_unlock();
    if (likely(gotref)) {
        // The parent may have changed while the reference was being taken. The reference is then
        // to a former parent and is put before trying again.
        if (likely(ret == READ_ONCE(dentry->d_parent)))
            return ret;
        dput(ret);
    }
    for (;;) {
        rcu_read_lock();
        ret = READ_ONCE(dentry->d_parent);
        spin_lock(&ret->d_lock);
        // With the parent's d_lock held and the link confirmed, the child's own reference keeps
        // the count above zero, so this path cannot meet a dead parent.
        if (likely(ret == dentry->d_parent)) {
            rcu_read_unlock();
            break;
        }
        spin_unlock(&ret->d_lock);
        rcu_read_unlock();
    }
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lock);
    return ret;
}
EXPORT_SYMBOL(dget_parent);

void dput(struct dentry *dentry)
{
    if (unlikely(!dentry))
        return;
repeat:
    // Returns true when other references remain. Otherwise the count is left at 1 and d_lock is
    // held, so nobody can take a new reference before the fate of the entry is decided.
    if (lockref_put_or_lock(&dentry->d_lockref))
        return;
    // d_lock held; ours is the last reference.
    if (unlikely(d_unhashed(dentry)))
        goto kill_it;
    if (unlikely(dentry->d_flags & DCACHE_OP_DELETE)) {
        if (dentry->d_op->d_delete(dentry))
            goto kill_it;
    }
    if (!(dentry->d_flags & DCACHE_REFERENCED))
        dentry->d_flags |= DCACHE_REFERENCED;
    // The entry may already be listed, as taking a reference leaves it where it is. The flag is
    // also set on a private shrink list, whose d_lru link must not be touched.
    if (!(dentry->d_flags & DCACHE_LRU_LIST))
        d_lru_add(dentry);
    dentry->d_lockref.count--;
    spin_unlock(&dentry->d_lock);
    return;

kill_it:
    // On success this is the parent, whose reference is now put in the same way; a loop replaces
    // recursion up a deep tree. If a lock was busy it is the same entry with its count untouched,
    // and the put is tried again.
    dentry = dentry_kill(dentry, kill_retry::unlock_and_wait);
    if (dentry)
        goto repeat;
}
EXPORT_SYMBOL(dput);

void d_delete(struct dentry *dentry)
{
again:
    spin_lock(&dentry->d_lock);
    struct inode *inode = dentry->d_inode;
    bool isdir = inode && S_ISDIR(inode->i_mode);
    // With no other user the name is kept as a negative entry, which answers later lookups. If
    // others hold it they must keep their inode, so the entry is only unhashed below.
    if (inode && dentry->d_lockref.count == 1) {
        if (!spin_trylock(&inode->i_lock)) {
            spin_unlock(&dentry->d_lock);
            cpu_chill();
            goto again;
        }
        dentry->d_flags &= ~DCACHE_CANT_MOUNT;
        dentry_unlink_inode(dentry);
        // The inode pointer has been cleared by now, which is why isdir was worked out beforehand.
        fsnotify_nameremove(dentry, isdir);
        return;
    }
    if (!d_unhashed(dentry))
        __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
    fsnotify_nameremove(dentry, isdir);
}
EXPORT_SYMBOL(d_delete);

int d_invalidate(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    if (d_unhashed(dentry)) {
        spin_unlock(&dentry->d_lock);
        return 0;
    }
    if (!list_empty(&dentry->d_subdirs)) {
        // The shrinker takes this same d_lock, so it must be released here. The state may change
        // meanwhile, hence the tests below come after retaking it.
        spin_unlock(&dentry->d_lock);
        shrink_dcache_parent(dentry);
        spin_lock(&dentry->d_lock);
    }
    // A busy directory stays: nobody may populate one that can no longer
    // be reached. A mount point always stays, or its mount would be lost.
    if (d_mountpoint(dentry) ||
        (dentry->d_lockref.count > 1 && dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode))) {
        spin_unlock(&dentry->d_lock);
        return -EBUSY;
    }
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
    return 0;
}
EXPORT_SYMBOL(d_invalidate);

void d_prune_aliases(struct inode *inode)
{
    struct dentry *dentry;
restart:
    spin_lock(&inode->i_lock);
    hlist_for_each_entry(dentry, &inode->i_dentry, d_alias) {
        spin_lock(&dentry->d_lock);
        if (!dentry->d_lockref.count) {
            if ((dentry->d_flags & DCACHE_OP_PRUNE) && !d_unhashed(dentry))
                dentry->d_op->d_prune(dentry);
            // The reference keeps the entry alive once the locks are dropped, and because it is
            // unhashed, the dput below kills it instead of parking it. The alias list may have
            // changed by then, so the scan starts over.
            dget_dlock(dentry);
            __d_drop(dentry);
            spin_unlock(&dentry->d_lock);
            spin_unlock(&inode->i_lock);
            dput(dentry);
            goto restart;
        }
        spin_unlock(&dentry->d_lock);
    }
    spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(d_prune_aliases);

void shrink_dentry_list(struct list_head *list)
{
    // Between reading the list and taking d_lock nothing but the read section keeps the entry's
    // memory. The pick is therefore checked again once the lock is held.
    rcu_read_lock();
    for (;;) {
        if (list_empty(list))
            break;
        struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
        spin_lock(&dentry->d_lock);
        if (dentry != list_entry(list->prev, struct dentry, d_lru)) {
            spin_unlock(&dentry->d_lock);
            continue;
        }
        // A dead entry without DCACHE_MAY_FREE has a killer who has not finished. Taking it off
        // the list clears DCACHE_SHRINK_LIST, and the killer then sees that it must free the entry
        // itself. Both flags are read before d_lock is dropped, as the entry may vanish
        // afterwards.
        bool dead = (int)dentry->d_lockref.count < 0;
        bool can_free = dead && (dentry->d_flags & DCACHE_MAY_FREE);
        d_shrink_del(dentry);
        // Used again since it was collected, or killed by someone else who
        // left the freeing to us.
        if (dentry->d_lockref.count) {
            spin_unlock(&dentry->d_lock);
            if (can_free)
                dentry_free(dentry);
            continue;
        }
        rcu_read_unlock();

        struct dentry *parent = dentry_kill(dentry, kill_retry::keep_locked);
        if (parent == dentry) {
            // Entries are taken from the tail and this puts the entry at the head, so the others
            // are tried before it. d_lock has been held since it was taken off, so no one saw it
            // off the list.
            d_shrink_add(dentry, list);
            spin_unlock(&dentry->d_lock);
            cpu_chill();
            rcu_read_lock();
            continue;
        }
        // Free the chain of ancestors that only this one kept alive.
        dentry = parent;
        // Each killed entry yields its parent together with a reference to put. The climb ends at
        // a root or at the first ancestor with other references; unlike in dput, idle ancestors
        // are killed and not parked on the LRU.
        while (dentry && !lockref_put_or_lock(&dentry->d_lockref))
            dentry = dentry_kill(dentry, kill_retry::unlock_and_wait);
        rcu_read_lock();
    }
    rcu_read_unlock();
}

long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
    LIST_HEAD(dispose);
    long freed = list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate, &dispose,
                                    &nr_to_scan);
    shrink_dentry_list(&dispose);
    return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
    long freed;
    // Entries whose lock was busy are skipped, so one pass may not be enough; the loop ends when a
    // pass takes nothing off the LRU.
    do {
        LIST_HEAD(dispose);
        freed = list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, ~0UL);
        shrink_dentry_list(&dispose);
    } while (freed > 0);
}
EXPORT_SYMBOL(shrink_dcache_sb);

void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = parent;
        data.found = 0;
        d_walk(parent, &data, select_collect, nullptr);
        // Zero means that the whole subtree was seen without meeting an idle entry. Killing a leaf
        // can make its parent idle, which is why one pass is not enough.
        if (!data.found)
            break;
        dispose_collected(&data);
        cond_resched();
    }
}
EXPORT_SYMBOL(shrink_dcache_parent);

int check_submounts_and_drop(struct dentry *dentry)
{
    // A negative dentry has no subtree to search, so it can be unhashed at once.
    if (!dentry->d_inode) {
        d_drop(dentry);
        return 0;
    }
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = dentry;
        data.found = 0;
        d_walk(dentry, &data, check_and_collect, check_and_drop);
        int ret = data.found;
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
        else if (ret > 0)
            cpu_chill();
        // Zero means that check_and_drop has unhashed the entry, and a negative value reports a
        // mount point. A positive count means that entries were found and the tree must be walked
        // again.
        if (ret <= 0)
            return ret;
        cond_resched();
    }
}
EXPORT_SYMBOL(check_submounts_and_drop);

static enum d_walk_ret check_mount(void *data, struct dentry *dentry)
{
    if (d_mountpoint(dentry)) {
        *(int *)data = 1;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

int have_submounts(struct dentry *parent)
{
    int ret = 0;
    d_walk(parent, &ret, check_mount, nullptr);
    return ret;
}
EXPORT_SYMBOL(have_submounts);

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
    auto *root = (struct dentry *)data;
    if (dentry != root) {
        // Unhashed and negative entries are passed over together with everything below them.
        if (d_unhashed(dentry) || !dentry->d_inode)
            return D_WALK_SKIP;
        // d_walk may restart and visit an entry twice. The flag makes sure that the extra
        // reference is dropped only once.
        if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
            dentry->d_flags |= DCACHE_GENOCIDE;
            dentry->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent)
{
    d_walk(parent, parent, d_genocide_kill, nullptr);
}

// One pass over the tree at dentry; false when nothing was found. Without a
// start the top itself may be freed by the pass.
static bool umount_collect_pass(struct dentry *dentry, struct dentry *start)
{
    struct select_data data;
    INIT_LIST_HEAD(&data.dispose);
    data.start = start;
    data.found = 0;
    d_walk(dentry, &data, umount_collect, nullptr);
    if (!data.found)
        return false;
    dispose_collected(&data);
    cond_resched();
    return true;
}

void shrink_dcache_for_umount(struct super_block *sb)
{
    // A read lock that can be had proves that the caller does not hold s_umount for writing, which
    // this teardown requires.
    BUG_ON(down_read_trylock(&sb->s_umount));

    struct dentry *dentry = sb->s_root;
    sb->s_root = nullptr;
    if (dentry) {
        while (umount_collect_pass(dentry, dentry))
            ;
        // The root is unhashed first so that the final dput kills it instead of putting it on the
        // LRU of a dying superblock.
        d_drop(dentry);
        dput(dentry);
    }
    while (!hlist_bl_empty(&sb->s_anon)) {
        dentry = hlist_bl_entry(hlist_bl_first(&sb->s_anon), struct dentry, d_hash);
        // With no start given, the anonymous root itself is collected. Killing it removes it from
        // s_anon, which is what ends this loop; until then the same head is tried again.
        umount_collect_pass(dentry, nullptr);
    }
}

void dentry_unhash(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    spin_lock(&dentry->d_lock);
    // Only the caller may be holding the entry; if anyone else does, it stays hashed.
    if (dentry->d_lockref.count == 1)
        __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}
EXPORT_SYMBOL(dentry_unhash);

// ---- Start-up ----

static int __init set_dhash_entries(char *str)
{
    if (!str)
        return 0;
    // Base 0 accepts decimal, octal and 0x forms. The value is used by dcache_init_early as the
    // requested table size, so it has to be parsed before that runs.
    dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

// One node: the table is always taken from the boot allocator.
void __init dcache_init_early(void)
{
    dentry_hashtable = (struct hlist_bl_head *)alloc_large_system_hash(
        "Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY,
        &d_hash_shift, &d_hash_mask, 0, 0);
    // Early tables come zeroed from the boot allocator: every bucket is an
    // empty list already.
}

void __init dcache_init(void)
{
    // There is no constructor, so __d_alloc sets every field it relies on each time. SLAB_PANIC
    // stops the boot on failure, which is why the result is not checked.
    dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 4,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD,
                                     nullptr);
}

void __init vfs_caches_init_early(void)
{
    dcache_init_early();
    inode_init_early();
}

void __init vfs_caches_init(unsigned long mempages)
{
    // Only a part of what is free now may go to name caches later.
    unsigned long reserve =
        min((mempages - global_page_state(NR_FREE_PAGES)) * 3 / 2, mempages - 1);
    // With 1000 pages of which 800 are free, 200 are in use and (200 * 3) / 2 = 300 are set aside,
    // leaving 700 for files_init. The cap at mempages - 1 leaves at least one page even when
    // little is free.
    mempages -= reserve;

    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                     nullptr);
    // Must run before the first __d_alloc, which takes its memory from this cache.
    dcache_init();
    inode_init();
    files_init(mempages);
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

} // extern "C"
