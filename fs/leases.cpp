// File leases: the holder of an open file learns by a signal that another
// process is about to open the file in a conflicting way (or, for a
// delegation, change it); the other process waits until the holder gives
// the lease up or downgrades it, or until the break time runs out. Leases
// lead the inode's lock list and are changed only under its i_lock.
#include "locks_internal.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/time.h>

extern "C" {

static bool lease_breaking(const struct file_lock *fl)
{
    return fl->fl_flags & (FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING);
}

// The type a breaking lease is heading for.
static int target_leasetype(const struct file_lock *fl)
{
    if (fl->fl_flags & FLK_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FLK_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

// A deadline that is set and has passed.
static bool past_time(unsigned long then)
{
    return then && time_before(then, jiffies);
}

static void lease_break_callback(struct file_lock *fl)
{
    kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
}

extern const struct lock_manager_operations lease_manager_ops = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
};

static int lease_init(struct file *filp, long type, struct file_lock *fl)
{
    if ((unsigned long)type > F_UNLCK)
        return -EINVAL;
    fl->fl_type = (unsigned char)type;
    fl->fl_owner = current->files;
    fl->fl_pid = (unsigned int)task_tgid_nr(current);
    fl->fl_file = filp;
    fl->fl_flags = FLK_LEASE;
    fl->fl_start = 0;
    fl->fl_end = MAX_LOFF;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    return 0;
}

struct file_lock *lease_alloc(struct file *filp, long type)
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return (struct file_lock *)ERR_PTR(-ENOMEM);
    int error = lease_init(filp, type, fl);
    if (error) {
        locks_free_lock(fl);
        return (struct file_lock *)ERR_PTR(error);
    }
    return fl;
}

// i_lock held.
int lease_modify(struct file_lock **before, int arg)
{
    struct file_lock *fl = *before;

    if ((unsigned int)arg > F_UNLCK)
        return -EINVAL;
    fl->fl_type = (unsigned char)arg;
    if (arg == F_UNLCK)
        fl->fl_flags &= ~(FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING);
    else if (arg == F_RDLCK)
        fl->fl_flags &= ~FLK_DOWNGRADE_PENDING;
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        struct file *filp = fl->fl_file;
        f_delown(filp);
        filp->f_owner.signum = 0;
        fasync_helper(0, filp, 0, &fl->fl_fasync);
        if (fl->fl_fasync) {
            printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock(before);
    }
    return 0;
}
EXPORT_SYMBOL(lease_modify);

// i_lock held: overdue downgrades and removals happen now.
void time_out_leases(struct inode *inode)
{
    struct file_lock **before = &inode->i_flock;
    struct file_lock *fl;

    while ((fl = *before) && is_lease(fl) && lease_breaking(fl)) {
        // A downgrade deadline counts only while the downgrade is pending:
        // a holder that downgraded in time and took a write lease again
        // still has the old one in its record.
        if ((fl->fl_flags & FLK_DOWNGRADE_PENDING) && past_time(fl->fl_downgrade_time))
            lease_modify(before, F_RDLCK);
        if (past_time(fl->fl_break_time))
            lease_modify(before, F_UNLCK);
        // Only a lease that is still there lets the walk go on past it.
        if (fl == *before)
            before = &fl->fl_next;
    }
}

static bool leases_conflict(const struct file_lock *lease, const struct file_lock *breaker)
{
    // A change that only delegations yield to passes ordinary leases.
    if ((breaker->fl_flags & FLK_DELEG) && (lease->fl_flags & FLK_LEASE))
        return false;
    return locks_conflict(breaker, lease);
}

// ---- Setting ----------------------------------------------------------------------------

// Whether others have the file open in a way the lease cannot coexist
// with: any writer for a read lease, any other open for a write lease. The
// open counts, not the dentry's references: file systems that pin their
// dentries would otherwise never grant a write lease.
static bool lease_open_conflict(struct file *filp, long arg)
{
    struct inode *inode = file_inode(filp);
    int self_w = (filp->f_mode & FMODE_WRITE) ? 1 : 0;
    int self_r = (filp->f_mode & FMODE_READCOUNT) ? 1 : 0;
    if (arg == F_RDLCK)
        return atomic_read(&inode->i_writecount) > 0;
    return atomic_read(&inode->i_writecount) > self_w || atomic_read(&inode->i_readcount) > self_r;
}

static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp)
{
    struct inode *inode = file_inode(filp);
    struct file_lock *lease = *flp;
    struct file_lock *fl, **before, **my_before = nullptr;
    bool is_deleg = lease->fl_flags & FLK_DELEG;
    int error;

    // Delegations exclude the changes made under i_mutex; they are an
    // optimisation, so a busy inode simply gets none.
    if (is_deleg && !mutex_trylock(&inode->i_mutex))
        return -EAGAIN;
    if (is_deleg && arg == F_WRLCK) {
        mutex_unlock(&inode->i_mutex);
        WARN_ON_ONCE(1);
        return -EINVAL;
    }

    error = -EAGAIN;
    if (lease_open_conflict(filp, arg))
        goto out;

    for (before = &inode->i_flock; (fl = *before) != nullptr && is_lease(fl);
         before = &fl->fl_next) {
        if (fl->fl_file == filp) {
            my_before = before;
            continue;
        }
        // Another holder: no write lease, and no lease at all while that
        // one is being taken away for a writer.
        if (arg == F_WRLCK)
            goto out;
        if (fl->fl_flags & FLK_UNLOCK_PENDING)
            goto out;
    }

    if (my_before) {
        error = lease->fl_lmops->lm_change(my_before, (int)arg);
        if (!error)
            *flp = *my_before;
        goto out;
    }

    error = -EINVAL;
    if (!leases_enable)
        goto out;
    locks_insert_lock(before, lease);
    // An open that counted itself meanwhile either sees the lease in its
    // break or is seen here.
    smp_mb();
    if (lease_open_conflict(filp, arg)) {
        locks_unlink_lock(before);
        goto out;
    }
    error = 0;
out:
    if (is_deleg)
        mutex_unlock(&inode->i_mutex);
    return error;
}

static int generic_delete_lease(struct file *filp, struct file_lock **flp)
{
    struct inode *inode = file_inode(filp);
    struct file_lock *fl, **before;

    for (before = &inode->i_flock; (fl = *before) != nullptr && is_lease(fl);
         before = &fl->fl_next) {
        if (fl->fl_file == filp)
            return (*flp)->fl_lmops->lm_change(before, F_UNLCK);
    }
    return -EAGAIN;
}

// i_lock held.
int generic_setlease(struct file *filp, long arg, struct file_lock **flp)
{
    struct inode *inode = file_inode(filp);

    if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    int error = security_file_lock(filp, (unsigned int)arg);
    if (error)
        return error;

    time_out_leases(inode);

    switch (arg) {
    case F_UNLCK:
        return generic_delete_lease(filp, flp);
    case F_RDLCK:
    case F_WRLCK:
        return generic_add_lease(filp, arg, flp);
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(generic_setlease);

// i_lock held.
int __vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, arg, lease);
    return generic_setlease(filp, arg, lease);
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
    struct inode *inode = file_inode(filp);
    spin_guard g(&inode->i_lock);
    return __vfs_setlease(filp, arg, lease);
}
EXPORT_SYMBOL_GPL(vfs_setlease);

static int do_fcntl_delete_lease(struct file *filp)
{
    struct file_lock fl, *flp = &fl;
    locks_init_lock(&fl);
    lease_init(filp, F_UNLCK, &fl);
    return vfs_setlease(filp, F_UNLCK, &flp);
}

static int do_fcntl_add_lease(unsigned int fd, struct file *filp, long arg)
{
    struct inode *inode = file_inode(filp);

    struct file_lock *fl = lease_alloc(filp, arg);
    if (IS_ERR(fl))
        return (int)PTR_ERR(fl);
    struct fasync_struct *entry = fasync_alloc();
    if (!entry) {
        locks_free_lock(fl);
        return -ENOMEM;
    }

    struct file_lock *ret = fl;
    int error;
    {
        spin_guard g(&inode->i_lock);
        error = __vfs_setlease(filp, arg, &ret);
        if (error) {
            locks_free_lock(fl);
        } else {
            // An existing lease of this file took the request.
            if (ret != fl)
                locks_free_lock(fl);
            // An entry of this file already there stays; ours is not used.
            if (!fasync_insert_entry((int)fd, filp, &ret->fl_fasync, entry))
                entry = nullptr;
            error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
        }
    }
    if (entry)
        fasync_free(entry);
    return error;
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
    if (arg == F_UNLCK)
        return do_fcntl_delete_lease(filp);
    return do_fcntl_add_lease(fd, filp, arg);
}

int fcntl_getlease(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    int type = F_UNLCK;

    spin_guard g(&inode->i_lock);
    time_out_leases(inode);
    for (struct file_lock *fl = inode->i_flock; fl && is_lease(fl); fl = fl->fl_next) {
        if (fl->fl_file == filp) {
            type = target_leasetype(fl);
            break;
        }
    }
    return type;
}

// ---- Breaking ---------------------------------------------------------------------------

// The first lease that conflicts with the breaker.
static struct file_lock *first_conflicting_lease(struct inode *inode, struct file_lock *breaker)
{
    for (struct file_lock *fl = inode->i_flock; fl && is_lease(fl); fl = fl->fl_next) {
        if (leases_conflict(fl, breaker))
            return fl;
    }
    return nullptr;
}

// Marks every conflicting lease that is not yet on its way to what the
// breaker needs, and tells its holder.
static void lease_mark_breaking(struct inode *inode, struct file_lock *breaker, bool want_write)
{
    unsigned long break_time = 0;
    int secs = READ_ONCE(lease_break_time);
    if (secs > 0) {
        // Saturated within the jiffy range: a product past half of it would
        // read as a deadline already passed, and the lease would go at once.
        struct timespec ts = { secs, 0 };
        break_time = jiffies + timespec_to_jiffies(&ts);
        // 0 means no deadline.
        if (break_time == 0)
            break_time++;
    }
    for (struct file_lock *fl = inode->i_flock; fl && is_lease(fl); fl = fl->fl_next) {
        if (!leases_conflict(fl, breaker))
            continue;
        if (want_write) {
            if (fl->fl_flags & FLK_UNLOCK_PENDING)
                continue;
            fl->fl_flags |= FLK_UNLOCK_PENDING;
            fl->fl_break_time = break_time;
        } else {
            if (lease_breaking(fl))
                continue;
            fl->fl_flags |= FLK_DOWNGRADE_PENDING;
            fl->fl_downgrade_time = break_time;
        }
        if (fl->fl_lmops && fl->fl_lmops->lm_break)
            fl->fl_lmops->lm_break(fl);
    }
}

// How long to wait for a breaking lease: until its nearest pending
// deadline (at least a jiffy), or unbounded without one.
static long lease_wait_time(const struct file_lock *fl)
{
    unsigned long deadline = 0;
    if ((fl->fl_flags & FLK_UNLOCK_PENDING) && fl->fl_break_time)
        deadline = fl->fl_break_time;
    if ((fl->fl_flags & FLK_DOWNGRADE_PENDING) && fl->fl_downgrade_time &&
        (!deadline || time_before(fl->fl_downgrade_time, deadline)))
        deadline = fl->fl_downgrade_time;
    if (!deadline)
        return MAX_SCHEDULE_TIMEOUT;
    if (!time_before(jiffies, deadline))
        return 1;
    return (long)(deadline - jiffies);
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
    bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    struct file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return (int)PTR_ERR(new_fl);
    new_fl->fl_flags = type;

    int error = 0;
    spin_lock(&inode->i_lock);
    time_out_leases(inode);
    struct file_lock *blocker = first_conflicting_lease(inode, new_fl);
    if (!blocker)
        goto out;

    lease_mark_breaking(inode, new_fl, want_write);

    for (struct file_lock *fl = inode->i_flock; fl && is_lease(fl); fl = fl->fl_next) {
        if (leases_conflict(fl, new_fl) && fl->fl_owner == current->files) {
            error = -EWOULDBLOCK;
            goto out;
        }
    }
    if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }

    while (blocker) {
        long timeout = lease_wait_time(blocker);
        locks_insert_block(blocker, new_fl);
        spin_unlock(&inode->i_lock);
        long left = wait_event_interruptible_timeout(new_fl->fl_wait, !READ_ONCE(new_fl->fl_next),
                                                     timeout);
        spin_lock(&inode->i_lock);
        locks_delete_block(new_fl);
        if (left < 0) {
            error = (int)left;
            break;
        }
        if (left == 0)
            time_out_leases(inode);
        blocker = first_conflicting_lease(inode, new_fl);
        // A lease set meanwhile is broken like the others.
        if (blocker)
            lease_mark_breaking(inode, new_fl, want_write);
    }
out:
    spin_unlock(&inode->i_lock);
    locks_free_lock(new_fl);
    return error;
}
EXPORT_SYMBOL(__break_lease);

void lease_get_mtime(struct inode *inode, struct timespec *time)
{
    bool write_lease;
    {
        // The first record may be removed and freed by another CPU at any
        // time: it is read only under the lock that changes the list.
        spin_guard g(&inode->i_lock);
        struct file_lock *flock = inode->i_flock;
        write_lease = flock && is_lease(flock) && flock->fl_type == F_WRLCK;
    }
    if (write_lease)
        *time = current_fs_time(inode->i_sb);
    else
        *time = inode->i_mtime;
}
EXPORT_SYMBOL(lease_get_mtime);

} // extern "C"
