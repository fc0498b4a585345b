#pragma once
// File locks and leases: POSIX byte-range locks, whole-file flock locks,
// leases and the requests that wait for them, all records of one type kept
// in each inode's i_flock list, and the checks that open, truncate, read,
// write and mmap make against them.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/wait.h>
#include <tovra/user_ptr.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>
#include <uapi/tovra/file_lock.h>

struct file_lock;
struct pid;

// The end of a lock that reaches the end of the file.
#define MAX_LOFF ((loff_t)0x7fffffffffffffffLL)

// fl_flags bits.
#define FLK_POSIX               0x1
#define FLK_FLOCK               0x2
#define FLK_DELEG               0x4     // a delegation, a lease kind
#define FLK_ACCESS              0x8     // test only, never inserted
#define FLK_EXISTS              0x10    // an unlock must find a lock, else -ENOENT
#define FLK_LEASE               0x20
#define FLK_CLOSE               0x40    // unlock at close
#define FLK_SLEEP               0x80    // the request may wait
#define FLK_DOWNGRADE_PENDING   0x100
#define FLK_UNLOCK_PENDING      0x200

// posix_lock_file's result when the request was queued on its blocker.
#define FILE_LOCK_DEFERRED      1

// locks_mandatory_area's read_write.
#define FLOCK_VERIFY_READ       1
#define FLOCK_VERIFY_WRITE      2

// A file system's hooks on the records it attaches private data to.
struct file_lock_operations {
    void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
    void (*fl_release_private)(struct file_lock *fl);
};

// A lock manager's hooks (leases, remote lock managers).
struct lock_manager_operations {
    int (*lm_compare_owner)(struct file_lock *a, struct file_lock *b);
    unsigned long (*lm_owner_key)(struct file_lock *fl);
    void (*lm_notify)(struct file_lock *waiter);
    int (*lm_grant)(struct file_lock *fl, struct file_lock *conf, int result);
    void (*lm_break)(struct file_lock *lease);
    int (*lm_change)(struct file_lock **before, int arg);
};

// One lock, lease or waiting request. fl_next, while inserted, is guarded by
// the inode's i_lock; for a waiter it names the blocker and, like fl_block
// and the blocked hash, is guarded by blocked_lock_lock.
struct file_lock {
    struct file_lock *fl_next;
    struct hlist_node fl_link;      // a CPU's list of inserted locks, or the blocked hash
    struct list_head fl_block;      // waiters of a lock; a waiter's link there
    fl_owner_t fl_owner;
    unsigned int fl_flags;
    unsigned char fl_type;
    unsigned int fl_pid;
    int fl_link_cpu;
    struct pid *fl_nspid;
    wait_queue_head_t fl_wait;
    struct file *fl_file;
    loff_t fl_start;
    loff_t fl_end;              // inclusive; MAX_LOFF: to the end of the file
    struct fasync_struct *fl_fasync;
    unsigned long fl_break_time;        // jiffies, 0: none
    unsigned long fl_downgrade_time;
    const struct file_lock_operations *fl_ops;
    const struct lock_manager_operations *fl_lmops;
    union {
        void *fl_private;       // remote file systems' own; unused here
    } fl_u;
};

extern "C" {

extern int leases_enable;
extern int lease_break_time;

// Records.
struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);
int posix_same_owner(struct file_lock *fl1, struct file_lock *fl2);

// POSIX locks.
void posix_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int posix_lock_file_wait(struct file *filp, struct file_lock *fl);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl,
                  struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
int fcntl_getlk(struct file *filp, user_ptr<struct flock> l);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, user_ptr<struct flock> l);
int fcntl_getlk64(struct file *filp, user_ptr<struct flock64> l);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd,
                  user_ptr<struct flock64> l);

// flock locks.
int flock_lock_file_wait(struct file *filp, struct file_lock *fl);
void locks_remove_flock(struct file *filp);

// Mandatory locking.
int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                         size_t count);
int lock_may_read(struct inode *inode, loff_t start, unsigned long len);
int lock_may_write(struct inode *inode, loff_t start, unsigned long len);

// Leases.
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
int __vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp);
struct file_lock *lease_alloc(struct file *filp, long type);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
int lease_modify(struct file_lock **before, int arg);
void time_out_leases(struct inode *inode);
void lease_get_mtime(struct inode *inode, struct timespec *time);

} // extern "C"

// Mandatory locking: a mount with it and set-group-ID without group execute.
static inline bool __mandatory_lock(const struct inode *inode)
{
    return (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
static inline bool mandatory_lock(const struct inode *inode)
{
    return (inode->i_sb->s_flags & MS_MANDLOCK) && __mandatory_lock(inode);
}

// mmap and open with truncation: -EAGAIN while another owner holds a lock.
static inline int locks_verify_locked(struct file *file)
{
    if (mandatory_lock(file_inode(file)))
        return locks_mandatory_locked(file);
    return 0;
}

// A truncation to size writes the bytes between the old and the new end.
static inline int locks_verify_truncate(struct inode *inode, struct file *filp, loff_t size)
{
    if (!inode->i_flock || !mandatory_lock(inode))
        return 0;
    loff_t old = inode->i_size;
    return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, filp, size < old ? size : old,
                                (size_t)(size < old ? old - size : size - old));
}

// Leases: an open (kind FLK_LEASE) or a change that only delegations must
// yield to (FLK_DELEG). Free of cost while the inode has no locks.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
    // Pairs with the insertion's barrier: a lease set meanwhile sees our writer.
    smp_mb();
    if (inode->i_flock)
        return __break_lease(inode, mode, FLK_LEASE);
    return 0;
}
static inline int break_deleg(struct inode *inode, unsigned int mode)
{
    smp_mb();
    if (inode->i_flock)
        return __break_lease(inode, mode, FLK_DELEG);
    return 0;
}
// Starts the break without waiting; on -EWOULDBLOCK the caller drops its
// locks, waits in break_deleg_wait (which drops the reference taken here)
// and tries again.
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
    if (ret == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = inode;
        ihold(inode);
    }
    return ret;
}
static inline int break_deleg_wait(struct inode **delegated_inode)
{
    int ret = break_deleg(*delegated_inode, O_WRONLY);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return ret;
}
