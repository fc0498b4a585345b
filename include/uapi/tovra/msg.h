#pragma once
// System V message queues as user space sees them on i386.
#include <uapi/tovra/ipc.h>

#define MSG_STAT 11
#define MSG_INFO 12

#define MSG_NOERROR 010000
#define MSG_EXCEPT  020000
#define MSG_COPY    040000

// Limits: the defaults of a namespace and the fixed figures of IPC_INFO.
#define MSGMAX  8192
#define MSGMNB  16384
#define MSGPOOL 256
#define MSGTQL  MSGMNB
#define MSGMAP  MSGMNB
#define MSGSSZ  16
#define MSGSEG  16384

struct msqid64_ds {
    struct ipc64_perm msg_perm;
    u32 msg_stime;
    u32 __unused1;
    u32 msg_rtime;
    u32 __unused2;
    u32 msg_ctime;
    u32 __unused3;
    u32 msg_cbytes;
    u32 msg_qnum;
    u32 msg_qbytes;
    u32 msg_lspid;
    u32 msg_lrpid;
    u32 __unused4;
    u32 __unused5;
};
static_assert(sizeof(struct msqid64_ds) == 88);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_stime) == 36);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_cbytes) == 60);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_lrpid) == 76);

struct msqid_ds {
    struct ipc_perm msg_perm;
    u32 msg_first;
    u32 msg_last;
    u32 msg_stime;
    u32 msg_rtime;
    u32 msg_ctime;
    u32 msg_lcbytes;
    u32 msg_lqbytes;
    u16 msg_cbytes;
    u16 msg_qnum;
    u16 msg_qbytes;
    u16 msg_lspid;
    u16 msg_lrpid;
    u16 __fill;
};
static_assert(sizeof(struct msqid_ds) == 56);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lcbytes) == 36);
static_assert(__builtin_offsetof(struct msqid_ds, msg_cbytes) == 44);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lrpid) == 52);

struct msginfo {
    s32 msgpool;
    s32 msgmap;
    s32 msgmax;
    s32 msgmnb;
    s32 msgmni;
    s32 msgssz;
    s32 msgtql;
    u16 msgseg;
    u16 __fill;
};
static_assert(sizeof(struct msginfo) == 32);
static_assert(__builtin_offsetof(struct msginfo, msgseg) == 28);
