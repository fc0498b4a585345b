#pragma once
// The module's records on kernel objects and its global switches.
#include "setovra_server.h"

extern "C" {

// Hung on a credential; 0 SIDs are unset.
struct task_security_struct {
    u32 osid;            // before the last exec
    u32 sid;
    u32 exec_sid;
    u32 create_sid;
    u32 keycreate_sid;
    u32 sockcreate_sid;
};

extern int setovra_enabled;
extern unsigned int setovra_checkreqprot;
extern int default_noexec;

// Kernel class numbers (position in secclass_map, from 1) the hooks use.
enum : u16 {
    SECCLASS_SECURITY = 1,
    SECCLASS_PROCESS = 2,
    SECCLASS_SYSTEM = 3,
    SECCLASS_CAPABILITY = 4,
    SECCLASS_FILESYSTEM = 5,
    SECCLASS_FILE = 6,
    SECCLASS_DIR = 7,
    SECCLASS_FD = 8,
    SECCLASS_LNK_FILE = 9,
    SECCLASS_CHR_FILE = 10,
    SECCLASS_BLK_FILE = 11,
    SECCLASS_SOCK_FILE = 12,
    SECCLASS_FIFO_FILE = 13,
    SECCLASS_SEM = 25,
    SECCLASS_MSG = 26,
    SECCLASS_MSGQ = 27,
    SECCLASS_SHM = 28,
    SECCLASS_IPC = 29,
    SECCLASS_KEY = 43,
    SECCLASS_KERNEL_SERVICE = 48,
    SECCLASS_CAPABILITY2 = 47,
    SECCLASS_NCLASSES = 49,
};

// Permission bits of the classes above.
#define PROCESS__FORK          0x00000001u
#define PROCESS__TRANSITION    0x00000002u
#define PROCESS__SIGCHLD       0x00000004u
#define PROCESS__SIGKILL       0x00000008u
#define PROCESS__SIGSTOP       0x00000010u
#define PROCESS__SIGNULL       0x00000020u
#define PROCESS__SIGNAL        0x00000040u
#define PROCESS__PTRACE        0x00000080u
#define PROCESS__GETSCHED      0x00000100u
#define PROCESS__SETSCHED      0x00000200u
#define PROCESS__GETSESSION    0x00000400u
#define PROCESS__GETPGID       0x00000800u
#define PROCESS__SETPGID       0x00001000u
#define PROCESS__GETCAP        0x00002000u
#define PROCESS__SETCAP        0x00004000u
#define PROCESS__SHARE         0x00008000u
#define PROCESS__GETATTR       0x00010000u
#define PROCESS__SETEXEC       0x00020000u
#define PROCESS__SETFSCREATE   0x00040000u
#define PROCESS__NOATSECURE    0x00080000u
#define PROCESS__SIGINH        0x00100000u
#define PROCESS__SETRLIMIT     0x00200000u
#define PROCESS__RLIMITINH     0x00400000u
#define PROCESS__DYNTRANSITION 0x00800000u
#define PROCESS__SETCURRENT    0x01000000u
#define PROCESS__EXECMEM       0x02000000u
#define PROCESS__EXECSTACK     0x04000000u
#define PROCESS__EXECHEAP      0x08000000u
#define PROCESS__SETKEYCREATE  0x10000000u
#define PROCESS__SETSOCKCREATE 0x20000000u
#define SYSTEM__IPC_INFO       0x00000001u
#define SYSTEM__SYSLOG_READ    0x00000002u
#define SYSTEM__SYSLOG_MOD     0x00000004u
#define SYSTEM__SYSLOG_CONSOLE 0x00000008u
#define SYSTEM__MODULE_REQUEST 0x00000010u
#define FILE__IOCTL            0x00000001u
#define FILE__READ             0x00000002u
#define FILE__WRITE            0x00000004u
#define FILE__CREATE           0x00000008u
#define FILE__GETATTR          0x00000010u
#define FILE__SETATTR          0x00000020u
#define FILE__LOCK             0x00000040u
#define FILE__RELABELFROM      0x00000080u
#define FILE__RELABELTO        0x00000100u
#define FILE__UNLINK           0x00000400u
#define FILE__LINK             0x00000800u
#define FILE__RENAME           0x00001000u
#define FILE__EXECUTE          0x00002000u
#define FILE__QUOTAON          0x00008000u
#define FILE__MOUNTON          0x00010000u
#define FILE__EXECMOD          0x00080000u
#define FILE__EXECUTE_NO_TRANS 0x00100000u
#define FILE__ENTRYPOINT       0x00200000u
#define FILESYSTEM__MOUNT       0x00000001u
#define FILESYSTEM__REMOUNT     0x00000002u
#define FILESYSTEM__UNMOUNT     0x00000004u
#define FILESYSTEM__GETATTR     0x00000008u
#define FILESYSTEM__RELABELFROM 0x00000010u
#define FILESYSTEM__RELABELTO   0x00000020u
#define FILESYSTEM__ASSOCIATE   0x00000080u
#define FILESYSTEM__QUOTAMOD    0x00000100u
#define FILESYSTEM__QUOTAGET    0x00000200u
// The IPC classes' common permissions; msgq/enqueue and shm/lock follow them.
#define IPC__CREATE            0x00000001u
#define IPC__DESTROY           0x00000002u
#define IPC__GETATTR           0x00000004u
#define IPC__SETATTR           0x00000008u
#define IPC__READ              0x00000010u
#define IPC__WRITE             0x00000020u
#define IPC__ASSOCIATE         0x00000040u
#define IPC__UNIX_READ         0x00000080u
#define IPC__UNIX_WRITE        0x00000100u
#define MSGQ__ENQUEUE          0x00000200u
#define SHM__LOCK              0x00000200u
#define MSG__SEND              0x00000001u
#define MSG__RECEIVE           0x00000002u
#define KEY__CREATE            0x00000040u
#define KERNEL_SERVICE__USE_AS_OVERRIDE 0x1u
#define KERNEL_SERVICE__CREATE_FILES_AS 0x2u

// The current task's SID and a task's (real credential, under RCU).
u32 current_sid(void);
u32 task_sid(const struct task_struct *task);
}

#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>

struct inode;
struct file;
struct dentry;
struct security_operations;

extern "C" {

// One per inode; unlabeled and of class file until labelled.
struct inode_security_struct {
    struct inode *inode;
    union {
        struct list_head list;     // waiting for its superblock's set-up
        struct callback_head rcu;
    };
    u32 task_sid;
    u32 sid;
    u16 sclass;
    unsigned char initialized;
    struct mutex lock;
};

// One per superblock. lock serialises setting the options; isec_lock
// guards isec_head, the inodes waiting for the set-up.
struct superblock_security_struct {
    struct super_block *sb;
    u32 sid;            // the file system's
    u32 def_sid;        // files without a label
    u32 mntpoint_sid;   // from "context="
    u16 behavior;       // SETOVRA_FS_USE_*, 0 until known
    u16 flags;          // SE_* below
    struct mutex lock;
    struct list_head isec_head;
    spinlock_t isec_lock;
};

// One per System V object, and one per queued message.
struct ipc_security_struct {
    u16 sclass;
    u32 sid;
};
struct msg_security_struct {
    u32 sid;
};
struct key_security_struct {
    u32 sid;
};

// One per open file.
struct file_security_struct {
    u32 sid;       // opener
    u32 fown_sid;  // who set the owner for signals
    u32 isid;      // the inode's SID at open
    u32 pseqno;    // the policy's sequence number at open
};

#define DIR__ADD_NAME    0x00100000u
#define DIR__REMOVE_NAME 0x00200000u
#define DIR__REPARENT    0x00400000u
#define DIR__SEARCH      0x00800000u
#define DIR__RMDIR       0x01000000u
#define FILE__APPEND     0x00000200u
#define FILE__AUDIT_ACCESS 0x00020000u
#define FILE__OPEN       0x00040000u
#define FD__USE          0x00000001u

#define SETOVRA_FS_USE_XATTR      1
#define SETOVRA_FS_USE_TRANS      2
#define SETOVRA_FS_USE_TASK       3
#define SETOVRA_FS_USE_MNTPOINT   6
#define SETOVRA_FS_USE_NATIVE     7

// Superblock record flags: the four context options, labels supported,
// set up, and /proc.
#define SE_CONTEXT_MNT      0x01
#define SE_FSCONTEXT_MNT    0x02
#define SE_ROOTCONTEXT_MNT  0x04
#define SE_DEFCONTEXT_MNT   0x08
#define SE_MNTMASK          0x0f
#define SE_SBLABEL_MNT      0x10
#define SE_SBINITIALIZED    0x0100
#define SE_SBPROC           0x0200

#define XATTR_SETOVRA_SUFFIX "setovra"
#define XATTR_NAME_SETOVRA   "security.setovra"

struct cred;
struct common_audit_data;
struct super_block;

u16 inode_mode_to_security_class(umode_t mode);
int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry);
// Tests only: called by inode_doinit_with_dentry when it found the
// superblock not set up, before it takes the waiting list's lock.
extern void (*inode_doinit_sb_unset_hook)(struct inode *inode);
// Tests only: called by the superblock's set-up once it shows set up,
// before the root and the waiting inodes are labelled.
extern void (*sb_finish_set_up_hook)(struct super_block *sb);
int superblock_doinit(struct super_block *sb, void *data);
void delayed_superblock_init(struct super_block *sb, void *unused);
int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad);
int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av);
int file_has_perm(const struct cred *cred, struct file *file, u32 av);
// The permissions of a file's access mode: read, append or write, else ioctl.
u32 file_to_av(const struct file *file);
u32 cred_sid(const struct cred *cred);
// A boot option's switch: 1 for a non-zero number, 0 for zero, -EINVAL
// when the text is not a number that fits an unsigned long.
int setovra_boot_switch(const char *str);
int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms);
int cred_has_capability(const struct cred *cred, int cap, int audit);
int current_has_perm(const struct task_struct *tsk, u32 perms);
int task_has_system(const struct task_struct *tsk, u32 perms);
u32 signal_to_av(int sig);
struct user_namespace;
int setovra_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
// The hooks of each file, put in the table by the start-up.
void setovra_file_hooks_init(struct security_operations *ops);
void setovra_super_hooks_init(struct security_operations *ops);
void setovra_inode_hooks_init(struct security_operations *ops);
void setovra_ipc_hooks_init(struct security_operations *ops);
void setovra_key_hooks_init(struct security_operations *ops);
}

#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>

inline struct inode_security_struct *isec_of(const struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

inline struct superblock_security_struct *sbsec_of(const struct super_block *sb)
{
    return static_cast<struct superblock_security_struct *>(sb->s_security);
}
