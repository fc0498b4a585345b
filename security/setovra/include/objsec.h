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
    SECCLASS_CHR_FILE = 10,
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
#define PROCESS__GETATTR       0x00010000u
#define PROCESS__SETEXEC       0x00020000u
#define PROCESS__SETFSCREATE   0x00040000u
#define PROCESS__SETRLIMIT     0x00200000u
#define PROCESS__DYNTRANSITION 0x00800000u
#define PROCESS__SETCURRENT    0x01000000u
#define PROCESS__SETKEYCREATE  0x10000000u
#define PROCESS__SETSOCKCREATE 0x20000000u
#define SYSTEM__SYSLOG_READ    0x00000002u
#define SYSTEM__SYSLOG_MOD     0x00000004u
#define SYSTEM__SYSLOG_CONSOLE 0x00000008u
#define SYSTEM__MODULE_REQUEST 0x00000010u
#define FILE__IOCTL            0x00000001u
#define FILE__READ             0x00000002u
#define FILE__WRITE            0x00000004u
#define FILE__CREATE           0x00000008u
#define FILE__GETATTR          0x00000010u
#define FILE__EXECUTE          0x00002000u
#define KERNEL_SERVICE__USE_AS_OVERRIDE 0x1u
#define KERNEL_SERVICE__CREATE_FILES_AS 0x2u

// The current task's SID and a task's (real credential, under RCU).
u32 current_sid(void);
u32 task_sid(const struct task_struct *task);
}

#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/rcupdate.h>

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

u16 inode_mode_to_security_class(umode_t mode);
// The inode and file hooks, put in the table by the start-up.
void setovra_file_hooks_init(struct security_operations *ops);
}
