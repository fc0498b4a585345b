#pragma once
// What the lease code shares with the lock code (fs/locks.cpp,
// fs/leases.cpp); not an interface.
#include <tovra/fs.h>
#include <tovra/fs_lock.h>

static inline bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FLK_POSIX; }
static inline bool is_flock(const struct file_lock *fl) { return fl->fl_flags & FLK_FLOCK; }
static inline bool is_lease(const struct file_lock *fl)
{
    return fl->fl_flags & (FLK_LEASE | FLK_DELEG);
}

// Either of the two is a write lock.
static inline bool locks_conflict(const struct file_lock *caller, const struct file_lock *sys)
{
    return sys->fl_type == F_WRLCK || caller->fl_type == F_WRLCK;
}

extern "C" {
// All under the inode's i_lock. Insertion links fl at *pos (with a
// reference on the current thread group's pid and a place in this CPU's
// list); deletion unlinks, wakes the waiters and frees.
void locks_insert_lock(struct file_lock **pos, struct file_lock *fl);
void locks_delete_lock(struct file_lock **thisfl_p);
// The same without the free: the record goes back to the caller.
void locks_unlink_lock(struct file_lock **thisfl_p);
void locks_wake_up_blocks(struct file_lock *blocker);
// Queue a waiter on a blocker (i_lock held), and take it off again.
void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter);
void locks_delete_block(struct file_lock *waiter);
}
