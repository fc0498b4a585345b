#pragma once
// The operations a file system gives for its inodes, the permission model
// (mode bits, ACLs, capability overrides, read-only mounts, immutable files)
// and the generic name-space operations that check the rules and call them.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct inode;
struct dentry;
struct nameidata;
struct file;
struct iattr;
struct kstat;
struct vfsmount;
struct posix_acl;
struct fiemap_extent_info;
struct timespec;

// Permission mask bits.
#define MAY_EXEC        0x00000001
#define MAY_WRITE       0x00000002
#define MAY_READ        0x00000004
#define MAY_APPEND      0x00000008
#define MAY_ACCESS      0x00000010
#define MAY_OPEN        0x00000020
#define MAY_CHDIR       0x00000040
#define MAY_NOT_BLOCK   0x00000080  // the caller is in a lock-free walk: answer -ECHILD rather than sleep

extern "C" {

// Every slot is optional.
struct inode_operations {
    // NULL (the dentry was filled), another dentry to use, or an error.
    struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
    // Stores the body with nd_set_link; returns a cookie for put_link or an error.
    void *(*follow_link)(struct dentry *dentry, struct nameidata *nd);
    // With MAY_NOT_BLOCK it must not sleep and may answer -ECHILD.
    int (*permission)(struct inode *inode, int mask);
    struct posix_acl *(*get_acl)(struct inode *inode, int type);
    int (*readlink)(struct dentry *dentry, user_ptr<char> buffer, int buflen);
    void (*put_link)(struct dentry *dentry, struct nameidata *nd, void *cookie);
    // Must instantiate the dentry.
    int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
    int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
    int (*unlink)(struct inode *dir, struct dentry *dentry);
    int (*symlink)(struct inode *dir, struct dentry *dentry, const char *symname);
    int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
    int (*rmdir)(struct inode *dir, struct dentry *dentry);
    int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
    int (*rename)(struct inode *old_dir, struct dentry *old_dentry,
                  struct inode *new_dir, struct dentry *new_dentry);
    int (*setattr)(struct dentry *dentry, struct iattr *attr);
    int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
    int (*setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size,
                    int flags);
    ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *value, size_t size);
    ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
    int (*removexattr)(struct dentry *dentry, const char *name);
    int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
    int (*update_time)(struct inode *inode, struct timespec *time, int flags);
    // 0 (opened), 1 (not opened: the file's dentry says what to use) or an error.
    int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file,
                       unsigned int open_flag, umode_t create_mode, int *opened);
    int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
    int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
};

// ---- Permission checks (may sleep unless MAY_NOT_BLOCK) ----------------------
int generic_permission(struct inode *inode, int mask);
int inode_permission(struct inode *inode, int mask);
// inode_permission without the read-only-mount rule.
int __inode_permission(struct inode *inode, int mask);

// ---- Name-space operations: the caller holds dir's i_mutex (both for rename,
// taken with lock_rename). 0 or a negative error.
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
               struct dentry *new_dentry, struct inode **delegated_inode);

// Returns the trap dentry (a source or target equal to it would make a loop) or NULL.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// Symbolic links whose bodies live in the page cache.
extern const struct inode_operations page_symlink_inode_operations;
} // extern "C"
