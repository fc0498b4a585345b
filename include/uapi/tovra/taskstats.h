#pragma once
// Per-task statistics over the generic-netlink family "TASKSTATS": the
// record (version 8, 328 bytes, native byte order; 64-bit fields are
// 8-byte aligned, the holes are sent as zeros), commands and attributes.
#include <tovra/types.h>
#include <uapi/tovra/acct.h>     // the ac_flag bits

#define TASKSTATS_VERSION 8
#define TS_COMM_LEN 32

struct taskstats {
    __u16 version;
    __u32 ac_exitcode;
    __u8 ac_flag;
    __u8 ac_nice;
    __u64 cpu_count __attribute__((aligned(8)));
    __u64 cpu_delay_total;
    __u64 blkio_count;
    __u64 blkio_delay_total;
    __u64 swapin_count;
    __u64 swapin_delay_total;
    __u64 cpu_run_real_total;
    __u64 cpu_run_virtual_total;
    char ac_comm[TS_COMM_LEN];
    __u8 ac_sched __attribute__((aligned(8)));
    __u8 ac_pad[3];
    __u32 ac_uid __attribute__((aligned(8)));
    __u32 ac_gid;
    __u32 ac_pid;
    __u32 ac_ppid;
    __u32 ac_btime;
    __u64 ac_etime __attribute__((aligned(8)));
    __u64 ac_utime;
    __u64 ac_stime;
    __u64 ac_minflt;
    __u64 ac_majflt;
    __u64 coremem;
    __u64 virtmem;
    __u64 hiwater_rss;
    __u64 hiwater_vm;
    __u64 read_char;
    __u64 write_char;
    __u64 read_syscalls;
    __u64 write_syscalls;
    __u64 read_bytes;
    __u64 write_bytes;
    __u64 cancelled_write_bytes;
    __u64 nvcsw;
    __u64 nivcsw;
    __u64 ac_utimescaled;
    __u64 ac_stimescaled;
    __u64 cpu_scaled_run_real_total;
    __u64 freepages_count;
    __u64 freepages_delay_total;
};

static_assert(sizeof(struct taskstats) == 328);
static_assert(__builtin_offsetof(struct taskstats, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct taskstats, ac_flag) == 8);
static_assert(__builtin_offsetof(struct taskstats, ac_nice) == 9);
static_assert(__builtin_offsetof(struct taskstats, cpu_count) == 16);
static_assert(__builtin_offsetof(struct taskstats, cpu_run_virtual_total) == 72);
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80);
static_assert(__builtin_offsetof(struct taskstats, ac_sched) == 112);
static_assert(__builtin_offsetof(struct taskstats, ac_pad) == 113);
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(struct taskstats, ac_pid) == 128);
static_assert(__builtin_offsetof(struct taskstats, ac_ppid) == 132);
static_assert(__builtin_offsetof(struct taskstats, ac_btime) == 136);
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144);
static_assert(__builtin_offsetof(struct taskstats, coremem) == 184);
static_assert(__builtin_offsetof(struct taskstats, read_char) == 216);
static_assert(__builtin_offsetof(struct taskstats, nvcsw) == 272);
static_assert(__builtin_offsetof(struct taskstats, ac_utimescaled) == 288);
static_assert(__builtin_offsetof(struct taskstats, freepages_count) == 312);
static_assert(__builtin_offsetof(struct taskstats, freepages_delay_total) == 320);

// Commands from user space, and the kernel's replies.
enum {
    TASKSTATS_CMD_UNSPEC = 0,
    TASKSTATS_CMD_GET,          // user to kernel
    TASKSTATS_CMD_NEW,          // kernel to user
    __TASKSTATS_CMD_MAX,
};
#define TASKSTATS_CMD_MAX (__TASKSTATS_CMD_MAX - 1)

// Attributes of replies.
enum {
    TASKSTATS_TYPE_UNSPEC = 0,
    TASKSTATS_TYPE_PID,         // u32
    TASKSTATS_TYPE_TGID,        // u32
    TASKSTATS_TYPE_STATS,       // struct taskstats
    TASKSTATS_TYPE_AGGR_PID,    // nest: PID and STATS
    TASKSTATS_TYPE_AGGR_TGID,   // nest: TGID and STATS
    TASKSTATS_TYPE_NULL,        // alignment padding (never used here)
    __TASKSTATS_TYPE_MAX,
};
#define TASKSTATS_TYPE_MAX (__TASKSTATS_TYPE_MAX - 1)

// Attributes of requests.
enum {
    TASKSTATS_CMD_ATTR_UNSPEC = 0,
    TASKSTATS_CMD_ATTR_PID,
    TASKSTATS_CMD_ATTR_TGID,
    TASKSTATS_CMD_ATTR_REGISTER_CPUMASK,
    TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK,
    __TASKSTATS_CMD_ATTR_MAX,
};
#define TASKSTATS_CMD_ATTR_MAX (__TASKSTATS_CMD_ATTR_MAX - 1)

#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

static_assert(TASKSTATS_CMD_GET == 1 && TASKSTATS_CMD_NEW == 2);
static_assert(TASKSTATS_TYPE_AGGR_TGID == 5 && TASKSTATS_TYPE_NULL == 6);
static_assert(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK == 4);
