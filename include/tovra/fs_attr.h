#pragma once
// A change of an inode's owner, group, mode, size or times, applied through
// notify_change; file systems validate it with inode_change_ok and copy it
// with setattr_copy.
#include <tovra/types.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/time.h>

struct inode;
struct dentry;
struct file;

#define ATTR_MODE       (1 << 0)
#define ATTR_UID        (1 << 1)
#define ATTR_GID        (1 << 2)
#define ATTR_SIZE       (1 << 3)
#define ATTR_ATIME      (1 << 4)
#define ATTR_MTIME      (1 << 5)
#define ATTR_CTIME      (1 << 6)
#define ATTR_ATIME_SET  (1 << 7)    // the access time is given (else now)
#define ATTR_MTIME_SET  (1 << 8)
#define ATTR_FORCE      (1 << 9)    // skip the checks of inode_change_ok
#define ATTR_ATTR_FLAG  (1 << 10)
#define ATTR_KILL_SUID  (1 << 11)
#define ATTR_KILL_SGID  (1 << 12)
#define ATTR_FILE       (1 << 13)   // ia_file is valid
#define ATTR_KILL_PRIV  (1 << 14)
#define ATTR_OPEN       (1 << 15)   // truncation as part of an open
#define ATTR_TIMES_SET  (1 << 16)   // explicit times from the user: ownership required

extern "C" {

struct iattr {
    unsigned int ia_valid;      // ATTR_*
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    struct timespec ia_atime;
    struct timespec ia_mtime;
    struct timespec ia_ctime;
    struct file *ia_file;       // with ATTR_FILE
};

// The caller holds the inode's i_mutex. 0, -EPERM, -EWOULDBLOCK (delegation
// recorded in *delegated_inode) or the file system's error.
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
// May clear set-group-ID in attr->ia_mode.
int inode_change_ok(const struct inode *inode, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
// Does not mark the inode dirty.
void setattr_copy(struct inode *inode, const struct iattr *attr);
// times NULL: both now. flags: AT_SYMLINK_NOFOLLOW only.
long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times, int flags);

} // extern "C"
