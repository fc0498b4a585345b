#pragma once
// System V IPC as user space sees it on i386: the permission blocks of the
// old (16-bit ids) and the 64-bit control structures, the common flags and
// commands, and the call codes of the multiplexed ipc system call.
#include <tovra/types.h>

typedef int key_t;

#define IPC_PRIVATE ((key_t)0)
#define IPC_CREAT   00001000
#define IPC_EXCL    00002000
#define IPC_NOWAIT  00004000

#define IPC_RMID 0
#define IPC_SET  1
#define IPC_STAT 2
#define IPC_INFO 3

// The command word's version bit: set, the 64-bit structures are exchanged.
#define IPC_OLD 0
#define IPC_64  0x0100

// Call codes of the ipc system call (low 16 bits of its first argument;
// the high 16 bits are the call's version).
#define SEMOP       1
#define SEMGET      2
#define SEMCTL      3
#define SEMTIMEDOP  4
#define MSGSND     11
#define MSGRCV     12
#define MSGGET     13
#define MSGCTL     14
#define SHMAT      21
#define SHMDT      22
#define SHMGET     23
#define SHMCTL     24

struct ipc64_perm {
    key_t key;
    u32 uid;
    u32 gid;
    u32 cuid;
    u32 cgid;
    u16 mode;
    u16 __pad1;
    u16 seq;
    u16 __pad2;
    u32 __unused1;
    u32 __unused2;
};
static_assert(sizeof(struct ipc64_perm) == 36);
static_assert(__builtin_offsetof(struct ipc64_perm, mode) == 20);
static_assert(__builtin_offsetof(struct ipc64_perm, seq) == 24);

struct ipc_perm {
    key_t key;
    u16 uid;
    u16 gid;
    u16 cuid;
    u16 cgid;
    u16 mode;
    u16 seq;
};
static_assert(sizeof(struct ipc_perm) == 16);
static_assert(__builtin_offsetof(struct ipc_perm, mode) == 12);

// The old message-receive call passes its buffer and type through this.
struct ipc_kludge {
    u32 msgp;
    s32 msgtyp;
};
static_assert(sizeof(struct ipc_kludge) == 8);
