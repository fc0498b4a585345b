// File locks: POSIX byte-range locks (fcntl), whole-file flock locks, the
// mandatory-locking checks, the wait-for bookkeeping with deadlock
// detection, and /proc/locks. Every lock, lease and waiting request is a
// struct file_lock; the inserted ones of an inode form its i_flock list
// (flock locks and leases first, leases leading, then the POSIX locks with
// each owner's contiguous and sorted by start).
#include "locks_internal.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/hash.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/lglock.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>

// The cancel command of a file system's lock operation.
#define F_CANCELLK 1029

extern "C" {

// ---- Global state ----------------------------------------------------------------------

// Every inserted lock, in the list of the CPU that inserted it. A CPU's
// part of file_lock_lglock guards its list; /proc/locks takes them all.
DEFINE_PER_CPU(struct hlist_head, file_lock_list);
// Setting and removing a lock take one CPU's part, so work on different CPUs rarely contends. The
// reader of /proc/locks pays for that by taking the whole lock.
DEFINE_LGLOCK(file_lock_lglock);

// Waiting POSIX requests by owner, for deadlock detection. blocked_lock_lock
// guards it, every fl_block list and every waiter's fl_next.
#define BLOCKED_HASH_BITS 7
// A waiter is hashed through fl_link, the same node that puts an inserted lock on file_lock_list.
// For POSIX and flock locks the two uses do not collide, because what gets inserted is a separate
// record, not the request that waited. The zero-filled heads are valid empty lists, so the table
// needs no set-up.
struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
// Innermost of the three locks here: the lock paths take it inside i_lock, and /proc/locks takes
// it inside file_lock_lglock. Taking either of those while holding it would reverse the order and
// could deadlock.
DEFINE_SPINLOCK(blocked_lock_lock);

struct kmem_cache *filelock_cache;

// ---- Records -----------------------------------------------------------------------------

static void locks_init_lock_heads(struct file_lock *fl)
{
    INIT_HLIST_NODE(&fl->fl_link);
    // A zeroed list_head is not an empty list, since list_empty compares the head with its own
    // address. Without this a fresh record would seem to have waiters, and locks_free_lock would
    // stop on it.
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
}

// Returns null when memory runs out. The allocation may sleep, so callers make it before they take
// i_lock. The zero fill is relied on: it gives a null fl_next, no operations and fl_start 0, which
// sys_flock uses as the start of its whole-file range.
struct file_lock *locks_alloc_lock(void)
{
    auto *fl = (struct file_lock *)kmem_cache_zalloc(filelock_cache, GFP_KERNEL);
    if (fl)
        locks_init_lock_heads(fl);
    return fl;
}
EXPORT_SYMBOL_GPL(locks_alloc_lock);

// Clearing fl_ops after the callback makes a second call harmless, so the private state is not
// released twice when a record is emptied and later freed.
void locks_release_private(struct file_lock *fl)
{
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    fl->fl_lmops = nullptr;
}
EXPORT_SYMBOL_GPL(locks_release_private);

// The record must have left every list first: no sleeper on fl_wait, no waiters queued on it and
// not queued itself, and not on a global or hash list. Each check guards against a pointer that
// would be left aimed at freed memory.
void locks_free_lock(struct file_lock *fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!hlist_unhashed(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}
EXPORT_SYMBOL(locks_free_lock);

// For records on the stack or otherwise not from locks_alloc_lock. It overwrites everything
// without a release, so it must not be used on a record that still has private state or sits in a
// list.
void locks_init_lock(struct file_lock *fl)
{
    memset(fl, 0, sizeof(*fl));
    locks_init_lock_heads(fl);
}
EXPORT_SYMBOL(locks_init_lock);

// The conflicting lock as reported: no file, no operations.
static void __locks_copy_lock(struct file_lock *new_fl, const struct file_lock *fl)
{
    // fl_next, fl_block, fl_link and fl_nspid are left alone, so the target keeps its own place in
    // any list and takes no reference on the pid.
    new_fl->fl_owner = fl->fl_owner;
    new_fl->fl_pid = fl->fl_pid;
    new_fl->fl_file = nullptr;
    new_fl->fl_flags = fl->fl_flags;
    new_fl->fl_type = fl->fl_type;
    new_fl->fl_start = fl->fl_start;
    new_fl->fl_end = fl->fl_end;
    new_fl->fl_ops = nullptr;
    new_fl->fl_lmops = nullptr;
}

// The operations are stored before fl_copy_lock runs, so the callback finds them in new_fl.
// Whatever private state new_fl had must be released beforehand, because its fl_ops is overwritten
// here.
static void locks_copy_private(struct file_lock *new_fl, struct file_lock *fl)
{
    new_fl->fl_ops = fl->fl_ops;
    new_fl->fl_lmops = fl->fl_lmops;
    if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
        fl->fl_ops->fl_copy_lock(new_fl, fl);
}

// The release comes first because it needs the old fl_ops, which the copy overwrites. List
// membership is not copied: the new record still has to be inserted by the caller.
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
    locks_release_private(new_fl);
    __locks_copy_lock(new_fl, fl);
    new_fl->fl_file = fl->fl_file;
    locks_copy_private(new_fl, fl);
}
EXPORT_SYMBOL(locks_copy_lock);

// A comparison callback of fl1 decides, and then only between records with the same operations
// table, as the callback could not interpret the owner of a foreign one. Otherwise the owner
// pointers are compared. For fcntl that is the descriptor table, so threads sharing one table are
// one owner.
int posix_same_owner(struct file_lock *fl1, struct file_lock *fl2)
{
    if (fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner)
        return fl2->fl_lmops == fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner(fl1, fl2);
    return fl1->fl_owner == fl2->fl_owner;
}

// ---- Lists ---------------------------------------------------------------------------------

static void locks_insert_global_locks(struct file_lock *fl)
{
    lg_local_lock(&file_lock_lglock);
    // The CPU number is stable here, because holding the local lock keeps the task from migrating.
    // It is recorded since the deletion may run on another CPU and must lock the list that really
    // holds the record.
    fl->fl_link_cpu = smp_processor_id();
    hlist_add_head(&fl->fl_link, &per_cpu(file_lock_list, fl->fl_link_cpu));
    lg_local_unlock(&file_lock_lglock);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
    // Lets a record that was never put on a global list pass through locks_unlink_lock.
    if (hlist_unhashed(&fl->fl_link))
        return;
    lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
    hlist_del_init(&fl->fl_link);
    lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

// Two records that posix_same_owner calls equal must give the same key. If they differed, a waiter
// would be hashed in one bucket and looked for in another, and the deadlock walk would miss it.
static unsigned long posix_owner_key(struct file_lock *fl)
{
    if (fl->fl_lmops && fl->fl_lmops->lm_owner_key)
        return fl->fl_lmops->lm_owner_key(fl);
    return (unsigned long)fl->fl_owner;
}

static struct hlist_head *blocked_bucket(struct file_lock *fl)
{
    return &blocked_hash[hash_long(posix_owner_key(fl), BLOCKED_HASH_BITS)];
}

// blocked_lock_lock held.
static void __locks_delete_block(struct file_lock *waiter)
{
    // The _init forms leave the nodes valid and empty, so this may run again on a waiter that was
    // already taken out.
    hlist_del_init(&waiter->fl_link);
    list_del_init(&waiter->fl_block);
    // Sleepers test fl_next without a lock, and null ends their wait. The marked store pairs with
    // the READ_ONCE in the wait conditions.
    WRITE_ONCE(waiter->fl_next, nullptr);
}

// For a waiter that gives up, as after a signal. It must run before the record is freed, or the
// blocker's fl_block list would still point to it. It does no harm if a wake-up has already
// dequeued the waiter.
void locks_delete_block(struct file_lock *waiter)
{
    spin_guard g(&blocked_lock_lock);
    __locks_delete_block(waiter);
}

// blocked_lock_lock held. Only POSIX waiters are hashed: the deadlock walk
// follows owners, which flock locks and leases do not have.
static void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    BUG_ON(!list_empty(&waiter->fl_block));
    // fl_next has two meanings: in an inserted lock it is the next one in i_flock, in a waiter it
    // is the lock waited for. The deadlock walk follows the second.
    waiter->fl_next = blocker;
    // Added at the tail and woken from the head, so waiters are woken in order of arrival. That is
    // no promise of who gets the lock: each one has to try again.
    list_add_tail(&waiter->fl_block, &blocker->fl_block);
    if (is_posix(blocker))
        hlist_add_head(&waiter->fl_link, blocked_bucket(waiter));
}

void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    spin_guard g(&blocked_lock_lock);
    __locks_insert_block(blocker, waiter);
}

// i_lock held.
void locks_wake_up_blocks(struct file_lock *blocker)
{
    // Waiters join only under i_lock, which we hold: an empty list stays so.
    if (list_empty(&blocker->fl_block))
        return;
    spin_guard g(&blocked_lock_lock);
    while (!list_empty(&blocker->fl_block)) {
        // Everyone is woken, not just the first, since several may now fit, for example readers or
        // requests for different bytes. Those that still conflict queue again on whatever blocks
        // them then. lm_notify runs under two spinlocks and so must not sleep.
        struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
        __locks_delete_block(waiter);
        // The waiter frees its record only after taking i_lock or
        // blocked_lock_lock, both held here: the wake-up cannot touch freed memory.
        if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
            waiter->fl_lmops->lm_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
}

// i_lock held.
void locks_insert_lock(struct file_lock **pos, struct file_lock *fl)
{
    // The reference keeps the struct pid valid for as long as the lock is listed, even if the
    // process exits. locks_unlink_lock drops it.
    fl->fl_nspid = get_pid(task_tgid(current));
    fl->fl_next = *pos;
    // break_lease reads i_flock without i_lock.
    smp_store_release(pos, fl);
    locks_insert_global_locks(fl);
}

// Needs i_lock, like the insertion. On return *thisfl_p is already the following lock, so a loop
// that deletes must look at the same slot again and not advance. The record itself survives and
// belongs to the caller.
void locks_unlink_lock(struct file_lock **thisfl_p)
{
    struct file_lock *fl = *thisfl_p;

    // Off the global list first: /proc/locks reads fl_nspid and fl_next's neighbours without
    // i_lock, so the pid reference may be dropped only once the reader can no longer find the
    // record.
    locks_delete_global_locks(fl);
    *thisfl_p = fl->fl_next;
    fl->fl_next = nullptr;
    if (fl->fl_nspid) {
        put_pid(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    // Last, when the lock is out of i_flock. The waiters cannot retry before the caller lets go of
    // i_lock.
    locks_wake_up_blocks(fl);
}

void locks_delete_lock(struct file_lock **thisfl_p)
{
    struct file_lock *fl = *thisfl_p;
    locks_unlink_lock(thisfl_p);
    locks_free_lock(fl);
}

// ---- Conflicts and deadlocks ---------------------------------------------------------

static bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
    // Both ends are inclusive. 0-9 and 10-19 do not overlap, as 9 >= 10 fails; 0-10 and 10-19 do,
    // on byte 10.
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    // An owner never conflicts with itself. Its new request changes its old locks instead, which
    // is what the second half of __posix_lock_file does.
    if (!is_posix(sys) || posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return locks_conflict(caller, sys);
}

static bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    // A flock lock belongs to the open file, not to the process, so descriptors made by dup or
    // inherited over fork share it and do not conflict. Two separate opens in one process do.
    if (!is_flock(sys) || caller->fl_file == sys->fl_file)
        return false;
    // Share-mode locks are not weighed against other flock locks. They are consulted by lock_may.
    if ((caller->fl_type & FLOCK_MAND) || (sys->fl_type & FLOCK_MAND))
        return false;
    return locks_conflict(caller, sys);
}

// The lock that the owner of block_fl waits for, if it waits.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
    struct file_lock *fl;
    hlist_for_each_entry(fl, blocked_bucket(block_fl), fl_link) {
        // A bucket can hold waiters of other owners with the same hash, so the owner has to be
        // compared as well.
        if (posix_same_owner(fl, block_fl))
            return fl->fl_next;
    }
    return nullptr;
}

// Chains longer than this are taken for no deadlock: the walk must end.
#define MAX_DEADLK_ITERATIONS 10

// blocked_lock_lock held: whether caller_fl waiting on block_fl closes a
// cycle of owners each waiting for the next.
static bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
    int i = 0;
    // Each step goes from a lock to its owner, and from there to the lock that owner waits for.
    // Say A asks for bytes held by B while B waits for a lock of A: the first step finds B's
    // waiting request, its fl_next is A's lock, and the owners match, so A's wait would close the
    // cycle.
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        // The counter is tested before it grows, so eleven steps are followed and the twelfth
        // gives up.
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller_fl, block_fl))
            return true;
    }
    return false;
}

// ---- POSIX locks ---------------------------------------------------------------------------

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
    // fl is both question and answer: on a conflict it is overwritten with the first conflicting
    // lock found, otherwise just its type becomes F_UNLCK.
    struct inode *inode = file_inode(filp);
    struct file_lock *cfl;

    spin_guard g(&inode->i_lock);
    for (cfl = inode->i_flock; cfl; cfl = cfl->fl_next) {
        if (is_posix(cfl) && posix_locks_conflict(fl, cfl))
            break;
    }
    if (cfl) {
        __locks_copy_lock(fl, cfl);
        // fl_pid is a plain number taken by the setter. pid_vnr turns the pid into the number the
        // asking process sees in its own namespace, or 0 if it has none there.
        if (cfl->fl_nspid)
            fl->fl_pid = (unsigned int)pid_vnr(cfl->fl_nspid);
    } else {
        fl->fl_type = F_UNLCK;
    }
}
EXPORT_SYMBOL(posix_test_lock);

// First looks for a conflict with other owners, then edits the owner's own locks.
// FILE_LOCK_DEFERRED means that the request is now queued on a blocker: the caller must wait until
// fl_next is null and call again, or dequeue it before freeing it. -EAGAIN and -EDEADLK leave it
// unqueued. The request's range may be widened, so a caller that needs the original range must
// save it.
static int __posix_lock_file(struct inode *inode, struct file_lock *request,
                             struct file_lock *conflock)
{
    struct file_lock *fl;
    struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    struct file_lock *left = nullptr, *right = nullptr;
    struct file_lock **before;
    bool added = false;
    int error;

    // Two records at most; allocated before i_lock. An unlock of the whole
    // file never needs one, so close cannot fail for memory.
    if (!(request->fl_flags & FLK_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != MAX_LOFF)) {
        // A failure is not reported yet. Many requests need no new record, as when they merge into
        // an existing lock, so null is checked only where a record is really used.
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }

    spin_lock(&inode->i_lock);
    if (request->fl_type != F_UNLCK) {
        // The conflict scan covers all POSIX locks before anything is edited, so a refused or
        // deferred request leaves the list as it was. An unlock cannot conflict and skips the
        // scan.
        for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
            if (!is_posix(fl) || !posix_locks_conflict(request, fl))
                continue;
            if (conflock)
                __locks_copy_lock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & FLK_SLEEP))
                goto out;
            // Detection and queueing under one hold of the lock: no other
            // waiter can close the cycle in between.
            error = -EDEADLK;
            spin_lock(&blocked_lock_lock);
            if (likely(!posix_locks_deadlock(request, fl))) {
                error = FILE_LOCK_DEFERRED;
                __locks_insert_block(fl, request);
            }
            spin_unlock(&blocked_lock_lock);
            goto out;
        }
    }

    error = 0;
    // An access test only asks. Without a conflict it ends here with 0 and inserts nothing.
    if (request->fl_flags & FLK_ACCESS)
        goto out;

    // Skip to the requester's own locks.
    before = &inode->i_flock;
    // If the owner has no locks yet, before ends at the tail of the list. A new lock then goes
    // behind the flock locks and leases, as the list order demands.
    while ((fl = *before) && (!is_posix(fl) || !posix_same_owner(request, fl)))
        before = &fl->fl_next;

    // The edit relies on the owner's locks being contiguous and sorted by start. Take read locks
    // 0-9 and 20-29 and a read request for 10-19. The first lock grows to 0-19 and takes the place
    // of the request. The second is adjacent to that, so the first grows to 0-29 and the second is
    // deleted.
    while ((fl = *before) && posix_same_owner(request, fl)) {
        if (request->fl_type == fl->fl_type) {
            // "start - 1", never "end + 1": an end of MAX_LOFF would wrap.
            if (fl->fl_end < request->fl_start - 1)
                goto next_lock;
            if (fl->fl_start - 1 > request->fl_end)
                break;
            // Adjacent or overlapping: one lock over both.
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            // The request already lives in an earlier lock of the list, which has just absorbed
            // this one's range. Keeping both would leave two overlapping locks of one owner.
            if (added) {
                locks_delete_lock(before);
                continue;
            }
            request = fl;
            // From here on request is a lock in the list, no longer the caller's record. Further
            // merges widen the listed lock directly, and no insertion follows.
            added = true;
        } else {
            if (fl->fl_end < request->fl_start)
                goto next_lock;
            if (fl->fl_start > request->fl_end)
                break;
            // An unlock has nothing to insert. Setting added makes covered locks be deleted and
            // not converted. If it is still false at the end, no lock was touched, which
            // FLK_EXISTS reports as -ENOENT.
            if (request->fl_type == F_UNLCK)
                added = true;
            // left sticks out before the request and right after it. They are trimmed only after
            // the loop, when it is known that the needed records exist. One lock can be both,
            // which means a split.
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                // The list is sorted, so no later lock of this owner can reach back into the
                // request. before stays at right, where the new lock has to go.
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // Entirely covered: gone, or turned into the request.
                if (added) {
                    locks_delete_lock(before);
                    continue;
                }
                // The new type may let its waiters in.
                locks_wake_up_blocks(fl);
                // With a read lock on 10-19 and a write request for 0-29, this record becomes the
                // write lock 0-29, and no new one is needed. Later locks inside the range are then
                // deleted.
                fl->fl_start = request->fl_start;
                fl->fl_end = request->fl_end;
                fl->fl_type = request->fl_type;
                // The old private state is released while its fl_ops is still there; then the
                // state of the request is copied in.
                locks_release_private(fl);
                locks_copy_private(fl, request);
                request = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->fl_next;
    }

    // Only merges and replacements changed the list so far; what follows
    // inserts, and may still fail without a change.
    error = -ENOLCK;
    // Splitting needs the second record, since one lock becomes two. Checking here, before any
    // trimming, keeps the original whole on failure.
    if (right && left == right && !new_fl2)
        goto out;

    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            if (request->fl_flags & FLK_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        // before points to the first lock behind the request, or to right, so the owner's locks
        // stay sorted.
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
    if (right) {
        if (left == right) {
            // Split in two: the copy becomes the left part.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        // The sum cannot overflow: right was chosen because its end lies beyond the end of the
        // request.
        right->fl_start = request->fl_end + 1;
        // The lock has shrunk, so waiters for the freed bytes may get through now. Those that
        // still conflict queue again.
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    spin_unlock(&inode->i_lock);
    // Records that were not needed are freed after the spinlock is dropped. Those put into the
    // list were set to null above.
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
    return __posix_lock_file(file_inode(filp), fl, conflock);
}
EXPORT_SYMBOL(posix_lock_file);

// Being woken does not grant the lock, so each wake-up starts the attempt over. The loop ends with
// success, a refusal or a signal, and in each case fl is no longer queued and may be freed.
int posix_lock_file_wait(struct file *filp, struct file_lock *fl)
{
    int error;

    for (;;) {
        error = posix_lock_file(filp, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_next));
        if (!error)
            continue;
        // A signal can arrive while fl is still queued. It has to come off the blocker's list
        // before the caller reuses or frees it.
        locks_delete_block(fl);
        break;
    }
    return error;
}
EXPORT_SYMBOL(posix_lock_file_wait);

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}
EXPORT_SYMBOL_GPL(vfs_test_lock);

// A file system with its own lock operation handles the request entirely. conf is not passed to
// it, so it is filled only on the local path.
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, (int)cmd, fl);
    return posix_lock_file(filp, fl, conf);
}
EXPORT_SYMBOL_GPL(vfs_lock_file);

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}
EXPORT_SYMBOL_GPL(vfs_cancel_lock);

// For a waiter that is not asleep on fl_wait. The check and the removal share one hold of the
// lock, so a racing wake-up either comes first, giving -ENOENT, or finds the waiter gone.
int posix_unblock_lock(struct file_lock *waiter)
{
    spin_guard g(&blocked_lock_lock);
    if (!waiter->fl_next)
        return -ENOENT;
    __locks_delete_block(waiter);
    return 0;
}
EXPORT_SYMBOL(posix_unblock_lock);

// Drops every lock of this owner on the file, whichever descriptor was used to set it. The range 0
// to MAX_LOFF is the one case for which __posix_lock_file allocates nothing.
void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
    // A lock set meanwhile is undone by fcntl's own close check.
    if (!READ_ONCE(file_inode(filp)->i_flock))
        return;

    struct file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FLK_POSIX | FLK_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = MAX_LOFF;
    lock.fl_owner = owner;
    lock.fl_pid = (unsigned int)task_tgid_nr(current);
    lock.fl_file = filp;
    vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    // The record is on the stack, so locks_free_lock cannot be used. Private state that a file
    // system attached is released by hand.
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}
EXPORT_SYMBOL(locks_remove_posix);

// ---- fcntl records ----------------------------------------------------------------------

// The request's owner, pid, file and kind; fl_start and fl_end are set.
static void posix_request_init(struct file *filp, struct file_lock *fl, short l_type)
{
    // The descriptor table is the owner. Threads that share it share their locks, while a forked
    // child with its own table owns none of its parent's.
    fl->fl_owner = current->files;
    fl->fl_pid = (unsigned int)task_tgid_nr(current);
    fl->fl_file = filp;
    fl->fl_flags = FLK_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    fl->fl_type = (unsigned char)l_type;
}

static bool lock_type_valid(short l_type)
{
    return l_type == F_RDLCK || l_type == F_WRLCK || l_type == F_UNLCK;
}

} // extern "C"

// A record's range as a lock: all arithmetic in the record's width (S, its
// off_t, and U, its unsigned twin), so a range past its end wraps negative
// and is refused.
template <typename S, typename U, typename Record>
static int record_to_posix_lock(struct file *filp, struct file_lock *fl, const Record *l)
{
    S start;

    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = (S)filp->f_pos;
        break;
    case SEEK_END:
        start = (S)i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    // The sum is made in the unsigned type, where wrapping is defined, and then read as signed. In
    // the 32-bit record a start of 0x7ffffff0 and a length of 0x20 give the end 0x8000000f, which
    // is negative, so it lies before the start and the range ends in -EOVERFLOW.
    start = (S)((U)start + (U)l->l_start);
    if (start < 0)
        return -EINVAL;
    // A length of 0 keeps this value and means up to the end of the file, however far it grows.
    fl->fl_end = MAX_LOFF;
    if (l->l_len > 0) {
        fl->fl_end = (S)((U)start + (U)l->l_len - 1);
    } else if (l->l_len < 0) {
        // A negative length covers the bytes before start. Start 100 with length -10 gives 90-99.
        // The end must be computed first, while start still has its old value.
        fl->fl_end = (S)((U)start - 1);
        start = (S)((U)start + (U)l->l_len);
        if (start < 0)
            return -EINVAL;
    }
    fl->fl_start = start;
    if (fl->fl_end < fl->fl_start)
        return -EOVERFLOW;
    if (!lock_type_valid(l->l_type))
        return -EINVAL;
    posix_request_init(filp, fl, l->l_type);
    return 0;
}

extern "C" {

static int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
    return record_to_posix_lock<s32, u32>(filp, fl, l);
}

static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
    return record_to_posix_lock<s64, u64>(filp, fl, l);
}

// The conflicting lock in the 32-bit record; -EOVERFLOW when it does not fit.
static int posix_lock_to_flock(struct flock *flock, const struct file_lock *fl)
{
    flock->l_pid = (int)fl->fl_pid;
    if (fl->fl_start > 0x7fffffff)
        return -EOVERFLOW;
    if (fl->fl_end != MAX_LOFF && fl->fl_end > 0x7fffffff)
        return -EOVERFLOW;
    // The inverse of the conversion above: an end of MAX_LOFF goes back to length 0, and other
    // ranges count both ends, so 90-99 has length 10.
    loff_t len = fl->fl_end == MAX_LOFF ? 0 : fl->fl_end - fl->fl_start + 1;
    // 0 to 0x7fffffff is 2^31 bytes: a length the record cannot hold.
    if (len > 0x7fffffff)
        return -EOVERFLOW;
    flock->l_start = (int)fl->fl_start;
    flock->l_len = (int)len;
    flock->l_whence = SEEK_SET;
    flock->l_type = fl->fl_type;
    return 0;
}

static void posix_lock_to_flock64(struct flock64 *flock, const struct file_lock *fl)
{
    flock->l_pid = (int)fl->fl_pid;
    flock->l_start = fl->fl_start;
    flock->l_len = fl->fl_end == MAX_LOFF ? 0 : fl->fl_end - fl->fl_start + 1;
    flock->l_whence = SEEK_SET;
    flock->l_type = fl->fl_type;
}

} // extern "C"

// Test what the record asks; on a conflict the lock is in *fl.
template <typename Rec>
static int getlk_common(struct file *filp, struct file_lock *fl, const Rec *rec,
                        int (*to_posix)(struct file *, struct file_lock *, const Rec *))
{
    // Only a read or write lock can be asked about. F_UNLCK is the answer for no conflict and
    // makes no sense as a question.
    if (rec->l_type != F_RDLCK && rec->l_type != F_WRLCK)
        return -EINVAL;
    locks_init_lock(fl);
    int error = to_posix(filp, fl, rec);
    if (error)
        return error;
    return vfs_test_lock(filp, fl);
}

extern "C" {

int fcntl_getlk(struct file *filp, user_ptr<struct flock> l)
{
    struct file_lock file_lock;
    struct flock flock;

    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    int error = getlk_common(filp, &file_lock, &flock, flock_to_posix_lock);
    if (error)
        return error;
    // Without a conflict only the type is changed to F_UNLCK, and the rest of the record goes back
    // as the caller wrote it.
    flock.l_type = file_lock.fl_type;
    if (file_lock.fl_type != F_UNLCK) {
        error = posix_lock_to_flock(&flock, &file_lock);
        if (error)
            return error;
    }
    if (copy_to_user(l, &flock, sizeof(flock)))
        return -EFAULT;
    return 0;
}

int fcntl_getlk64(struct file *filp, user_ptr<struct flock64> l)
{
    struct file_lock file_lock;
    struct flock64 flock;

    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    int error = getlk_common(filp, &file_lock, &flock, flock64_to_posix_lock);
    if (error)
        return error;
    flock.l_type = file_lock.fl_type;
    if (file_lock.fl_type != F_UNLCK)
        posix_lock_to_flock64(&flock, &file_lock);
    if (copy_to_user(l, &flock, sizeof(flock)))
        return -EFAULT;
    return 0;
}

// The same wait loop as posix_lock_file_wait, but through vfs_lock_file so that a file system's
// own lock operation is used. The security check comes once, before the loop, as the type does not
// change between attempts.
static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
    int error = security_file_lock(filp, fl->fl_type);
    if (error)
        return error;
    for (;;) {
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_next));
        if (!error)
            continue;
        locks_delete_block(fl);
        break;
    }
    return error;
}

// Whether fd still names filp. The descriptor table's lock orders this
// check after close's removal of the descriptor, which comes before its
// look at i_flock.
static bool fd_still_names(unsigned int fd, struct file *filp)
{
    struct files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    // fcheck_files reads the table under RCU. The pointer is only compared, never followed, so no
    // reference on the file is needed.
    rcu_read_lock();
    bool same = fcheck_files(files, fd) == filp;
    rcu_read_unlock();
    return same;
}

} // extern "C"

// Serves both record widths. file_lock is a private request that is freed on every path, also
// after success, because the list holds its own record. Failures before do_lock_file_wait leave
// the file's locks untouched.
template <typename Rec>
static int setlk_common(unsigned int fd, struct file *filp, unsigned int cmd, bool sleep,
                        user_ptr<Rec> l,
                        int (*to_posix)(struct file *, struct file_lock *, const Rec *))
{
    struct file_lock *file_lock = locks_alloc_lock();
    struct inode *inode = file_inode(filp);
    Rec flock;
    int error;

    if (!file_lock)
        return -ENOLCK;
    error = -EFAULT;
    if (copy_from_user(&flock, l, sizeof(flock)))
        goto out;
    // A mandatory lock would not hold against writes through a shared mapping.
    error = -EAGAIN;
    if (mandatory_lock(inode) && mapping_writably_mapped(filp->f_mapping))
        goto out;
    error = to_posix(filp, file_lock, &flock);
    if (error)
        goto out;
    if (sleep)
        file_lock->fl_flags |= FLK_SLEEP;
    // A read lock needs a descriptor open for reading and a write lock one open for writing. An
    // unlock needs neither.
    error = -EBADF;
    if (flock.l_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
        goto out;
    if (flock.l_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
        goto out;

    {
        // The range as asked: a merge widens the request in place, and the
        // position or size it was measured from may move while we wait.
        loff_t start = file_lock->fl_start, end = file_lock->fl_end;
        error = do_lock_file_wait(filp, cmd, file_lock);

        // Closed by another thread meanwhile: the close found no lock to
        // remove, so take back the one just set, over the same bytes.
        if (!error && flock.l_type != F_UNLCK && !fd_still_names(fd, filp)) {
            file_lock->fl_type = F_UNLCK;
            file_lock->fl_start = start;
            file_lock->fl_end = end;
            error = do_lock_file_wait(filp, cmd, file_lock);
        }
    }
out:
    locks_free_lock(file_lock);
    return error;
}

extern "C" {

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, user_ptr<struct flock> l)
{
    return setlk_common(fd, filp, cmd, cmd == F_SETLKW, l, flock_to_posix_lock);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, user_ptr<struct flock64> l)
{
    return setlk_common(fd, filp, cmd, cmd == F_SETLKW64, l, flock64_to_posix_lock);
}

// ---- flock -------------------------------------------------------------------------------

static int flock_lock_file(struct file *filp, struct file_lock *request)
{
    struct file_lock *new_fl = nullptr;
    struct file_lock **before;
    struct inode *inode = file_inode(filp);
    bool found = false;
    int error = 0;

    // An unlock needs no record, so it cannot fail for lack of memory. The allocation may sleep
    // and so comes before i_lock.
    if (!(request->fl_flags & FLK_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }

    spin_lock(&inode->i_lock);
    if (request->fl_flags & FLK_ACCESS)
        goto find_conflict;

    for (before = &inode->i_flock; *before; before = &(*before)->fl_next) {
        struct file_lock *fl = *before;
        if (is_posix(fl))
            break;
        if (is_lease(fl) || fl->fl_file != filp)
            continue;
        // The file already holds just this lock: success, with error still 0 and the spare record
        // freed.
        if (request->fl_type == fl->fl_type)
            goto out;
        // A conversion drops the old lock first: not atomic.
        found = true;
        locks_delete_lock(before);
        break;
    }

    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FLK_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }

    // A waiter woken by the deletion may take the file first.
    if (found) {
        // Because the old lock is gone by now, a conversion that then meets a conflict without
        // FLK_SLEEP returns -EAGAIN and leaves the file with no lock at all.
        spin_unlock(&inode->i_lock);
        cond_resched();
        spin_lock(&inode->i_lock);
    }

find_conflict:
    // The list may have changed while i_lock was released, so the scan starts from the head again.
    // It stops at the first POSIX lock, since no flock lock comes after one.
    for (before = &inode->i_flock; *before; before = &(*before)->fl_next) {
        struct file_lock *fl = *before;
        if (is_posix(fl))
            break;
        if (is_lease(fl) || !flock_locks_conflict(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & FLK_SLEEP))
            goto out;
        error = FILE_LOCK_DEFERRED;
        locks_insert_block(fl, request);
        goto out;
    }
    if (request->fl_flags & FLK_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    // before is at the first POSIX lock or at the tail, so the new lock goes behind the leases and
    // the other flock locks.
    locks_insert_lock(before, new_fl);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&inode->i_lock);
    if (new_fl)
        locks_free_lock(new_fl);
    return error;
}

int flock_lock_file_wait(struct file *filp, struct file_lock *fl)
{
    int error;

    for (;;) {
        error = flock_lock_file(filp, fl);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_next));
        if (!error)
            continue;
        locks_delete_block(fl);
        break;
    }
    return error;
}
EXPORT_SYMBOL(flock_lock_file_wait);

long sys_flock(unsigned int fd, unsigned int cmd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;

    bool can_sleep = !(cmd & LOCK_NB);
    // The flag is taken out so that cmd can be compared with the plain operations below.
    cmd &= ~(unsigned int)LOCK_NB;
    long error = -EBADF;
    // An unlock or a share-mode request passes without read or write access. Unlike fcntl, either
    // kind of access is enough for either kind of lock.
    if (cmd != LOCK_UN && !(cmd & FLOCK_MAND) && !(f.file->f_mode & (FMODE_READ | FMODE_WRITE)))
        goto out_putf;

    unsigned char type;
    if (cmd & FLOCK_MAND)
        type = (unsigned char)(cmd & (FLOCK_MAND | FLOCK_READ | FLOCK_WRITE));
    else if (cmd == LOCK_SH)
        type = F_RDLCK;
    else if (cmd == LOCK_EX)
        type = F_WRLCK;
    else if (cmd == LOCK_UN)
        type = F_UNLCK;
    else {
        error = -EINVAL;
        goto out_putf;
    }

    {
        struct file_lock *lock = locks_alloc_lock();
        error = -ENOMEM;
        if (!lock)
            goto out_putf;
        lock->fl_file = f.file;
        lock->fl_pid = (unsigned int)task_tgid_nr(current);
        lock->fl_flags = FLK_FLOCK | (can_sleep ? FLK_SLEEP : 0);
        lock->fl_type = type;
        // flock covers the whole file. fl_start is 0 from the allocation.
        lock->fl_end = MAX_LOFF;

        error = security_file_lock(f.file, lock->fl_type);
        if (!error) {
            if (f.file->f_op->flock)
                error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
            else
                error = flock_lock_file_wait(f.file, lock);
        }
        // Freed after success too: flock_lock_file inserts a copy. It is not queued any more, as
        // the wait loop has dequeued it on every way out.
        locks_free_lock(lock);
    }
out_putf:
    fdput(f);
    return error;
}

// Runs when the open file itself goes away. If the file system has its own flock operation it is
// told first, and then the local list is swept in either case.
void locks_remove_flock(struct file *filp)
{
    struct inode *inode = file_inode(filp);

    if (!READ_ONCE(inode->i_flock))
        return;

    if (filp->f_op->flock) {
        struct file_lock fl;
        locks_init_lock(&fl);
        fl.fl_pid = (unsigned int)task_tgid_nr(current);
        fl.fl_file = filp;
        fl.fl_flags = FLK_FLOCK;
        fl.fl_type = F_UNLCK;
        fl.fl_end = MAX_LOFF;
        filp->f_op->flock(filp, F_SETLKW, &fl);
        if (fl.fl_ops && fl.fl_ops->fl_release_private)
            fl.fl_ops->fl_release_private(&fl);
    }

    spin_guard g(&inode->i_lock);
    struct file_lock **before = &inode->i_flock;
    struct file_lock *fl;
    while ((fl = *before) != nullptr) {
        if (fl->fl_file != filp) {
            before = &fl->fl_next;
            continue;
        }
        if (is_lease(fl)) {
            // before is not advanced. The next pass looks at what now stands in this slot, as it
            // does after locks_delete_lock.
            lease_modify(before, F_UNLCK);
            continue;
        }
        // flock locks end here. A POSIX lock still naming this file has
        // outlived every descriptor of its owner; it must not outlive the
        // file it points to.
        locks_delete_lock(before);
    }
}

// ---- Mandatory locking ----------------------------------------------------------------

int locks_mandatory_locked(struct file *file)
{
    struct inode *inode = file_inode(file);
    fl_owner_t owner = current->files;

    spin_guard g(&inode->i_lock);
    for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
        if (is_posix(fl) && fl->fl_owner != owner)
            return -EAGAIN;
    }
    return 0;
}

// Tests a read or write against the POSIX locks as a request with FLK_ACCESS: it can conflict and
// wait like a lock, but it is never inserted. The caller's own locks do not stop it, since the
// owner is its descriptor table.
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                         size_t count)
{
    struct file_lock fl;
    int error;

    locks_init_lock(&fl);
    fl.fl_owner = current->files;
    fl.fl_pid = (unsigned int)task_tgid_nr(current);
    fl.fl_file = filp;
    fl.fl_flags = FLK_POSIX | FLK_ACCESS;
    // Without a file, or with O_NONBLOCK, a conflict gives -EAGAIN at once.
    if (filp && !(filp->f_flags & O_NONBLOCK))
        fl.fl_flags |= FLK_SLEEP;
    fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    // Inclusive end: offset 100 and count 50 test the bytes 100-149.
    fl.fl_end = offset + (loff_t)count - 1;

    for (;;) {
        error = __posix_lock_file(inode, &fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl.fl_wait, !READ_ONCE(fl.fl_next));
        // The mode may have changed while we slept.
        if (!error && __mandatory_lock(inode))
            continue;
        // Reached after a signal, or with error 0 when the file no longer has mandatory locking;
        // then the access goes ahead. fl is on the stack, so it must not stay queued past the
        // return.
        locks_delete_block(&fl);
        break;
    }
    return error;
}
EXPORT_SYMBOL(locks_mandatory_area);

// Share-mode tests: 1 when the access is allowed.
static int lock_may(struct inode *inode, loff_t start, unsigned long len, bool write)
{
    spin_guard g(&inode->i_lock);
    for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
        if (is_posix(fl)) {
            // POSIX read locks do not hinder a read, but a write is refused by either type.
            if (!write && fl->fl_type == F_RDLCK)
                continue;
            if (fl->fl_end < start || fl->fl_start > start + (loff_t)len)
                continue;
        } else if (is_flock(fl)) {
            if (!(fl->fl_type & FLOCK_MAND))
                continue;
            // The bits of a share-mode lock name what it lets others do. One with only FLOCK_READ
            // set allows reads and refuses writes.
            if (fl->fl_type & (write ? FLOCK_WRITE : FLOCK_READ))
                continue;
        } else {
            continue;
        }
        return 0;
    }
    return 1;
}

int lock_may_read(struct inode *inode, loff_t start, unsigned long len)
{
    return lock_may(inode, start, len, false);
}
EXPORT_SYMBOL(lock_may_read);

int lock_may_write(struct inode *inode, loff_t start, unsigned long len)
{
    return lock_may(inode, start, len, true);
}
EXPORT_SYMBOL(lock_may_write);

// ---- /proc/locks -------------------------------------------------------------------------

struct locks_iterator {
    // li_cpu remembers whose list the walk is in, and li_pos is the number printed before each
    // lock, counted from 1.
    int li_cpu;
    loff_t li_pos;
};

static bool lease_breaking(const struct file_lock *fl)
{
    return fl->fl_flags & (FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING);
}

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
    // Some records carry no file. They are printed without a device and inode number.
    struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
    int fl_pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : (int)fl->fl_pid;

    seq_printf(f, "%lld:%s ", (long long)id, pfx);
    if (is_posix(fl)) {
        seq_printf(f, "%6s %s ", (fl->fl_flags & FLK_ACCESS) ? "ACCESS" : "POSIX ",
                   !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
    } else if (is_flock(fl)) {
        seq_puts(f, (fl->fl_type & FLOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (is_lease(fl)) {
        seq_puts(f, "LEASE  ");
        // A breaking lease is told by its pending flags. Of the others, a record without a file is
        // a request waiting for the lease to break, not a lease.
        seq_puts(f, lease_breaking(fl) ? "BREAKING  " : fl->fl_file ? "ACTIVE    " : "BREAKER   ");
    } else {
        seq_puts(f, "UNKNOWN UNKNOWN  ");
    }
    if (fl->fl_type & FLOCK_MAND) {
        seq_printf(f, "%s ", (fl->fl_type & FLOCK_READ) ?
                   ((fl->fl_type & FLOCK_WRITE) ? "RW   " : "READ ") :
                   ((fl->fl_type & FLOCK_WRITE) ? "WRITE" : "NONE "));
    } else {
        // For a breaking lease the column distinguishes a type of F_UNLCK from the rest, which
        // print as READ.
        seq_printf(f, "%s ", lease_breaking(fl) ? (fl->fl_type == F_UNLCK ? "UNLCK" : "READ ") :
                   (fl->fl_type == F_WRLCK ? "WRITE" : "READ "));
    }
    if (inode)
        seq_printf(f, "%d %02x:%02x:%ld ", fl_pid, MAJOR(inode->i_sb->s_dev),
                   MINOR(inode->i_sb->s_dev), (long)inode->i_ino);
    else
        seq_printf(f, "%d <none>:0 ", fl_pid);
    if (is_posix(fl)) {
        if (fl->fl_end == MAX_LOFF)
            seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
        else
            seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        seq_puts(f, "0 EOF\n");
    }
}

static int locks_show(struct seq_file *f, void *v)
{
    auto *iter = (struct locks_iterator *)f->private_;
    struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_link);
    struct file_lock *bfl;

    lock_get_status(f, fl, iter->li_pos, "");
    // Waiters are printed under their blocker with the same number and an arrow. Walking fl_block
    // here needs blocked_lock_lock, which locks_start took.
    list_for_each_entry(bfl, &fl->fl_block, fl_block)
        lock_get_status(f, bfl, iter->li_pos, " ->");
    return 0;
}

// Records stay while we hold every CPU's list lock: deletion takes its
// part first. i_lock is never taken here.
static void *locks_start(struct seq_file *f, loff_t *pos)
{
    auto *iter = (struct locks_iterator *)f->private_;

    iter->li_pos = *pos + 1;
    lg_global_lock(&file_lock_lglock);
    // Both locks stay held from start to stop, so nothing called in between may sleep. seq_file
    // calls stop even when start finds no record, so they are released then too.
    spin_lock(&blocked_lock_lock);
    return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
    auto *iter = (struct locks_iterator *)f->private_;

    ++iter->li_pos;
    return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

static void locks_stop(struct seq_file *f, void *v)
{
    (void)f;
    (void)v;
    spin_unlock(&blocked_lock_lock);
    lg_global_unlock(&file_lock_lglock);
}

static const struct seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

static int locks_open(struct inode *inode, struct file *filp)
{
    (void)inode;
    // Allocates a zeroed iterator for each open. seq_release_private frees it, so the two must
    // stay paired in the file operations.
    return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

static const struct file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

static int __init proc_locks_init(void)
{
    proc_create("locks", 0, nullptr, &proc_locks_operations);
    return 0;
}
module_init(proc_locks_init);

static int __init filelock_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0,
                                       SLAB_PANIC, nullptr);
    lg_lock_init(&file_lock_lglock, "file_lock_lglock");
    int cpu;
    // Covers possible CPUs, not just those online, as one brought up later will insert into its
    // list without further set-up.
    for_each_possible_cpu(cpu)
        INIT_HLIST_HEAD(&per_cpu(file_lock_list, cpu));
    return 0;
}
// Runs in an earlier initcall stage than module_init, so the lock and the lists are ready before
// /proc/locks can be opened.
core_initcall(filelock_init);

} // extern "C"
