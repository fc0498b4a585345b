#pragma once
// Disk quotas as user space sees them: the quotactl command word, the
// records of both command families, the format identifiers and the warning
// types of quota notices.
#include <tovra/types.h>

// cmd = command << 8 | quota type.
#define SUBCMDMASK  0x00ff
#define SUBCMDSHIFT 8
#define QCMD(cmd, type) (((unsigned int)(cmd) << SUBCMDSHIFT) | ((unsigned int)(type) & SUBCMDMASK))

#ifndef __KERNEL__
#define USRQUOTA 0
#define GRPQUOTA 1
#define PRJQUOTA 2
#endif

#define Q_SYNC     0x800001
#define Q_QUOTAON  0x800002
#define Q_QUOTAOFF 0x800003
#define Q_GETFMT   0x800004
#define Q_GETINFO  0x800005
#define Q_SETINFO  0x800006
#define Q_GETQUOTA 0x800007
#define Q_SETQUOTA 0x800008

// The extended family: fs_disk_quota records.
#define XQM_CMD(x)  (('X' << 8) + (x))
#define XQM_COMMAND(x) (((x) & (0xff << 8)) == ('X' << 8))
#define Q_XQUOTAON    XQM_CMD(1)
#define Q_XQUOTAOFF   XQM_CMD(2)
#define Q_XGETQUOTA   XQM_CMD(3)
#define Q_XSETQLIM    XQM_CMD(4)
#define Q_XGETQSTAT   XQM_CMD(5)
#define Q_XQUOTARM    XQM_CMD(6)
#define Q_XQUOTASYNC  XQM_CMD(7)
#define Q_XGETQSTATV  XQM_CMD(8)
static_assert(Q_XQUOTAON == 0x5801 && Q_XGETQSTATV == 0x5808);

// Quota file formats.
#define QFMT_VFS_OLD 1
#define QFMT_VFS_V0  2
#define QFMT_OCFS2   3
#define QFMT_VFS_V1  4

// if_dqblk.dqb_valid
#define QIF_BLIMITS 1
#define QIF_SPACE   2
#define QIF_ILIMITS 4
#define QIF_INODES  8
#define QIF_BTIME   16
#define QIF_ITIME   32
#define QIF_LIMITS  (QIF_BLIMITS | QIF_ILIMITS)
#define QIF_USAGE   (QIF_SPACE | QIF_INODES)
#define QIF_TIMES   (QIF_BTIME | QIF_ITIME)
#define QIF_ALL     (QIF_LIMITS | QIF_USAGE | QIF_TIMES)

// Q_GETQUOTA / Q_SETQUOTA: limits in 1 KiB blocks, usage in bytes.
struct if_dqblk {
    __u64 dqb_bhardlimit;
    __u64 dqb_bsoftlimit;
    __u64 dqb_curspace;
    __u64 dqb_ihardlimit;
    __u64 dqb_isoftlimit;
    __u64 dqb_curinodes;
    __u64 dqb_btime;
    __u64 dqb_itime;
    __u32 dqb_valid;
};
static_assert(sizeof(struct if_dqblk) == 68);
static_assert(__builtin_offsetof(struct if_dqblk, dqb_valid) == 64);

// if_dqinfo.dqi_valid
#define IIF_BGRACE 1
#define IIF_IGRACE 2
#define IIF_FLAGS  4
#define IIF_ALL    (IIF_BGRACE | IIF_IGRACE | IIF_FLAGS)

// dqi_flags: bit 0 of the old format's info is root squash.
#define DQF_ROOT_SQUASH_B 0
#define DQF_SYS_FILE_B    16
#define DQF_PRIVATE       17

struct if_dqinfo {
    __u64 dqi_bgrace;
    __u64 dqi_igrace;
    __u32 dqi_flags;
    __u32 dqi_valid;
};
static_assert(sizeof(struct if_dqinfo) == 24);

// ---- The extended family ------------------------------------------------
#define FS_DQUOT_VERSION 1

// fs_disk_quota.d_flags
#define FS_USER_QUOTA  1
#define FS_PROJ_QUOTA  2
#define FS_GROUP_QUOTA 4

// fs_disk_quota.d_fieldmask
#define FS_DQ_ISOFT     (1 << 0)
#define FS_DQ_IHARD     (1 << 1)
#define FS_DQ_BSOFT     (1 << 2)
#define FS_DQ_BHARD     (1 << 3)
#define FS_DQ_RTBSOFT   (1 << 4)
#define FS_DQ_RTBHARD   (1 << 5)
#define FS_DQ_LIMIT_MASK (FS_DQ_ISOFT | FS_DQ_IHARD | FS_DQ_BSOFT | FS_DQ_BHARD | \
                          FS_DQ_RTBSOFT | FS_DQ_RTBHARD)
#define FS_DQ_BTIMER    (1 << 6)
#define FS_DQ_ITIMER    (1 << 7)
#define FS_DQ_RTBTIMER  (1 << 8)
#define FS_DQ_TIMER_MASK (FS_DQ_BTIMER | FS_DQ_ITIMER | FS_DQ_RTBTIMER)
#define FS_DQ_BCOUNT    (1 << 12)
#define FS_DQ_ICOUNT    (1 << 13)

// Block limits and counts in 512-byte basic blocks for the extended family's
// own file systems; the quota core keeps them in 1 KiB units.
struct fs_disk_quota {
    __s8 d_version;
    __s8 d_flags;
    __u16 d_fieldmask;
    __u32 d_id;
    __u64 d_blk_hardlimit;
    __u64 d_blk_softlimit;
    __u64 d_ino_hardlimit;
    __u64 d_ino_softlimit;
    __u64 d_bcount;
    __u64 d_icount;
    __s32 d_itimer;
    __s32 d_btimer;
    __u16 d_iwarns;
    __u16 d_bwarns;
    __s32 d_padding2;
    __u64 d_rtb_hardlimit;
    __u64 d_rtb_softlimit;
    __u64 d_rtbcount;
    __s32 d_rtbtimer;
    __u16 d_rtbwarns;
    __s16 d_padding3;
    char d_padding4[8];
};
static_assert(sizeof(struct fs_disk_quota) == 112);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_itimer) == 56);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_iwarns) == 64);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_rtb_hardlimit) == 72);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_rtbtimer) == 96);

#define FS_QSTAT_VERSION   1
#define FS_QSTATV_VERSION1 1

struct fs_qfilestat {
    __u64 qfs_ino;
    __u64 qfs_nblks;
    __u32 qfs_nextents;
};
static_assert(sizeof(struct fs_qfilestat) == 20);

struct fs_quota_stat {
    __s8 qs_version;
    __u16 qs_flags;
    __s8 qs_pad;
    struct fs_qfilestat qs_uquota;
    struct fs_qfilestat qs_gquota;
    __u32 qs_incoredqs;
    __s32 qs_btimelimit;
    __s32 qs_itimelimit;
    __s32 qs_rtbtimelimit;
    __u16 qs_bwarnlimit;
    __u16 qs_iwarnlimit;
};
static_assert(sizeof(struct fs_quota_stat) == 68);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_uquota) == 8);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_incoredqs) == 48);

struct fs_qfilestatv {
    __u64 qfs_ino;
    __u64 qfs_nblks;
    __u32 qfs_nextents;
    __u32 qfs_pad;
};
static_assert(sizeof(struct fs_qfilestatv) == 24);

struct fs_quota_statv {
    __s8 qs_version;
    __u8 qs_pad1;
    __u16 qs_flags;
    __u32 qs_incoredqs;
    struct fs_qfilestatv qs_uquota;
    struct fs_qfilestatv qs_gquota;
    struct fs_qfilestatv qs_pquota;
    __s32 qs_btimelimit;
    __s32 qs_itimelimit;
    __s32 qs_rtbtimelimit;
    __u16 qs_bwarnlimit;
    __u16 qs_iwarnlimit;
    __u64 qs_pad2[8];
};
static_assert(sizeof(struct fs_quota_statv) == 160);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_btimelimit) == 80);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_pad2) == 96);

// ---- Quota notices --------------------------------------------------------
#define QUOTA_NL_NOWARN         0
#define QUOTA_NL_IHARDWARN      1   // inode hard limit reached
#define QUOTA_NL_ISOFTLONGWARN  2   // inode grace time expired
#define QUOTA_NL_ISOFTWARN      3   // inode soft limit exceeded
#define QUOTA_NL_BHARDWARN      4
#define QUOTA_NL_BSOFTLONGWARN  5
#define QUOTA_NL_BSOFTWARN      6
#define QUOTA_NL_IHARDBELOW     7   // usage fell below the inode hard limit
#define QUOTA_NL_ISOFTBELOW     8
#define QUOTA_NL_BHARDBELOW     9
#define QUOTA_NL_BSOFTBELOW     10

// The generic-netlink message of a warning and its attributes.
enum {
    QUOTA_NL_C_UNSPEC,
    QUOTA_NL_C_WARNING,
};
enum {
    QUOTA_NL_A_UNSPEC,
    QUOTA_NL_A_QTYPE,
    QUOTA_NL_A_EXCESS_ID,
    QUOTA_NL_A_WARNING,
    QUOTA_NL_A_DEV_MAJOR,
    QUOTA_NL_A_DEV_MINOR,
    QUOTA_NL_A_CAUSED_ID,
    __QUOTA_NL_A_MAX,
};
#define QUOTA_NL_A_MAX (__QUOTA_NL_A_MAX - 1)
