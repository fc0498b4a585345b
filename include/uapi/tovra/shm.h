/*
 * Fixes the flags, limits and record layouts that shared memory calls exchange with programs.
 * Segment status and limits each come in two forms, an older one and a wider or padded one, and
 * the build checks pin their sizes.
 */
#pragma once
// System V shared memory as user space sees it on i386.
#include <uapi/tovra/ipc.h>

#define SHM_LOCK    11
#define SHM_UNLOCK  12
#define SHM_STAT    13
#define SHM_INFO    14

// shmget
#define SHM_HUGETLB   04000
#define SHM_NORESERVE 010000
#define SHM_HUGE_SHIFT 26
// These six bits, above the shift, hold the base-2 logarithm of the huge page size: 21 << 26 asks
// for 2 MiB pages.
#define SHM_HUGE_MASK  0x3f
// shmat
#define SHM_RDONLY 010000
// Rounds the attach address down to a multiple of SHMLBA: 0x5123 becomes 0x5000.
#define SHM_RND    020000
#define SHM_REMAP  040000
#define SHM_EXEC   0100000
// state bits kept in the mode
#define SHM_DEST   01000
#define SHM_LOCKED 02000

#define SHMLBA 4096
#define SHMMIN 1
#define SHMMNI 4096
#define SHMMAX 0x2000000
// Counted in pages, while SHMMAX is in bytes: 0x200000 pages of 4096 bytes make 8 GiB.
#define SHMALL 0x200000
#define SHMSEG SHMMNI

struct shmid64_ds {
    struct ipc64_perm shm_perm;
    u32 shm_segsz;
    u32 shm_atime;
    u32 __unused1;
    u32 shm_dtime;
    u32 __unused2;
    u32 shm_ctime;
    u32 __unused3;
    u32 shm_cpid;
    u32 shm_lpid;
    u32 shm_nattch;
    u32 __unused4;
    u32 __unused5;
};
static_assert(sizeof(struct shmid64_ds) == 84);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_cpid) == 64);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_nattch) == 72);

struct shmid_ds {
    struct ipc_perm shm_perm;
    s32 shm_segsz;
    u32 shm_atime;
    u32 shm_dtime;
    u32 shm_ctime;
    // A process id above 65535 does not fit here: 70000 narrows to 4464. shmid64_ds has 32 bits
    // for it.
    u16 shm_cpid;
    u16 shm_lpid;
    u16 shm_nattch;
    u16 shm_unused;
    u32 shm_unused2;
    u32 shm_unused3;
};
static_assert(sizeof(struct shmid_ds) == 48);
static_assert(__builtin_offsetof(struct shmid_ds, shm_cpid) == 32);

struct shminfo64 {
    u32 shmmax;
    u32 shmmin;
    u32 shmmni;
    u32 shmseg;
    u32 shmall;
    u32 __unused1;
    u32 __unused2;
    u32 __unused3;
    u32 __unused4;
};
static_assert(sizeof(struct shminfo64) == 36);

struct shminfo {
    s32 shmmax;
    s32 shmmin;
    s32 shmmni;
    s32 shmseg;
    s32 shmall;
};
static_assert(sizeof(struct shminfo) == 20);

struct shm_info {
    s32 used_ids;
    u32 shm_tot;
    u32 shm_rss;
    u32 shm_swp;
    u32 swap_attempts;
    u32 swap_successes;
};
static_assert(sizeof(struct shm_info) == 24);
