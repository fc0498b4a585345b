/*
 * Fixes the numbers and byte layouts that System V semaphore calls share with programs: control
 * commands, limits, the operation record and two forms of a set's status. The size and offset
 * checks stop the build if a field moves.
 */
#pragma once
// System V semaphore sets as user space sees them on i386.
#include <uapi/tovra/ipc.h>

#define GETPID   11
#define GETVAL   12
#define GETALL   13
#define GETNCNT  14
#define GETZCNT  15
#define SETVAL   16
#define SETALL   17
#define SEM_STAT 18
#define SEM_INFO 19

#define SEM_UNDO 0x1000

#define SEMMNI 128
#define SEMMSL 250
// 128 sets of 250 semaphores give 32000; SEMMNU and SEMMAP follow this product, so changing either
// factor moves all three.
#define SEMMNS (SEMMNI * SEMMSL)
#define SEMOPM 32
#define SEMVMX 32767
#define SEMAEM SEMVMX
#define SEMUME SEMOPM
#define SEMMNU SEMMNS
#define SEMMAP SEMMNS
#define SEMUSZ 20

struct sembuf {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(struct sembuf) == 6);

struct semid64_ds {
    struct ipc64_perm sem_perm;
    u32 sem_otime;
    u32 __unused1;
    u32 sem_ctime;
    u32 __unused2;
    u32 sem_nsems;
    u32 __unused3;
    u32 __unused4;
};
static_assert(sizeof(struct semid64_ds) == 64);
static_assert(__builtin_offsetof(struct semid64_ds, sem_nsems) == 52);

struct semid_ds {
    struct ipc_perm sem_perm;
    u32 sem_otime;
    u32 sem_ctime;
    u32 sem_base;
    u32 sem_pending;
    u32 sem_pending_last;
    u32 undo;
    // Half the width of the count in semid64_ds; a set of SEMMSL (250) semaphores fits both.
    u16 sem_nsems;
    u16 __fill;
};
static_assert(sizeof(struct semid_ds) == 44);
static_assert(__builtin_offsetof(struct semid_ds, sem_nsems) == 40);

struct seminfo {
    s32 semmap;
    s32 semmni;
    s32 semmns;
    s32 semmnu;
    s32 semmsl;
    s32 semopm;
    s32 semume;
    s32 semusz;
    s32 semvmx;
    s32 semaem;
};
static_assert(sizeof(struct seminfo) == 40);
