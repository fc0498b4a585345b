#pragma once
// devpts: the file system of pseudo-terminal slaves, and the pseudo-terminal
// driver's globals that the terminal core may look at.
#include <tovra/types.h>
#include <tovra/uidgid.h>
#include <tovra/idr.h>

struct inode;
struct dentry;
struct vfsmount;
struct mutex;
struct tty_driver;
struct file_system_type;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
// The ptmx node of an instance is unusable until the administrator opens it up.
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define NR_UNIX98_PTY_MAX (1 << 20)
#define NR_UNIX98_PTY_DEFAULT 4096
#define NR_UNIX98_PTY_RESERVE 1024

// Major numbers of the two halves of a pair and the multiplexer node (5:2).
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define PTMX_MAJOR 5
#define PTMX_MINOR 2

// Options of one instance; read without locking.
struct pts_mount_opts {
    int setuid;
    int setgid;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int newinstance;
    int max;
};

// One per instance; the super block's private data.
struct pts_fs_info {
    struct ida allocated_ptys;        // indexes in use; under allocated_ptys_lock
    struct pts_mount_opts mount_opts;
    struct dentry *ptmx_dentry;       // the instance's "ptmx" node, once made
};

extern "C" {
// An inode that is not on a devpts file system (such as /dev/ptmx) stands for
// the initial instance. May sleep.
int devpts_new_index(struct inode *ptmx_inode);                     // >= 0, -ENOSPC, -ENOMEM, -EIO
void devpts_kill_index(struct inode *ptmx_inode, int idx);
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index,
                             void *priv);                           // inode or ERR_PTR(-ENOMEM)
void *devpts_get_priv(struct inode *pts_inode);                     // NULL once the node is gone
void devpts_pty_kill(struct inode *inode);

int init_devpts_fs(void);

extern struct file_system_type devpts_fs_type;
extern struct vfsmount *devpts_mnt;
// kernel.pty sysctls: "max", "reserve", "nr".
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

// Pseudo-terminal driver (drivers/tty/pty.cpp).
extern struct tty_driver *ptm_driver;
extern struct tty_driver *pts_driver;
// Serialises index allocation, slave-node creation and removal, and the
// lookup of a slave by its node.
extern struct mutex devpts_mutex;
int pty_init(void);
}
