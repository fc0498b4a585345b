#pragma once
// Kernel forms of file status and file-system statistics, and the calls
// that fill them. Device numbers inside the kernel: major in the top 12
// bits, minor in the low 20.
#include <tovra/types.h>
#include <tovra/kdev_t.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/statfs.h>

struct inode;
struct dentry;
struct path;
struct vfsmount;

extern "C" {

struct kstat {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    dev_t rdev;
    loff_t size;
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    unsigned long blksize;
    unsigned long long blocks;  // 512-byte units
};

// Same layout as struct statfs64.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    __kernel_fsid_t f_fsid;
    long f_namelen;
    long f_frsize;
    long f_flags;
    long f_spare[4];
};

static_assert(sizeof(struct kstatfs) == 84);
static_assert(__builtin_offsetof(struct kstatfs, f_fsid) == 48);
static_assert(__builtin_offsetof(struct kstatfs, f_flags) == 64);

void generic_fillattr(struct inode *inode, struct kstat *stat);
// Without the security check.
int vfs_getattr_nosec(struct path *path, struct kstat *stat);
int vfs_getattr(struct path *path, struct kstat *stat);
// flags: AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT, AT_EMPTY_PATH; else -EINVAL.
int vfs_fstatat(int dfd, user_ptr<const char> filename, struct kstat *stat, int flag);
int vfs_stat(user_ptr<const char> name, struct kstat *stat);
int vfs_lstat(user_ptr<const char> name, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(struct path *path, struct kstatfs *buf);
int user_statfs(user_ptr<const char> pathname, struct kstatfs *buf);
int fd_statfs(int fd, struct kstatfs *buf);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);

// Block and byte usage of an inode: i_blocks in 512-byte units plus i_bytes.
void __inode_add_bytes(struct inode *inode, loff_t bytes);     // caller holds i_lock
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);     // caller holds i_lock
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

} // extern "C"
