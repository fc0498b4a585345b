#pragma once
// Process accounting: the record appended to the accounting file for
// every process that ends (version 3, 64 bytes, native byte order).
#include <tovra/types.h>

// A 3-bit base-8 exponent over a 13-bit mantissa.
typedef __u16 comp_t;

#define ACCT_COMM 16

struct acct_v3 {
    char ac_flag;
    char ac_version;            // 3
    __u16 ac_tty;               // major << 8 | minor, 0 without a terminal
    __u32 ac_exitcode;
    __u32 ac_uid;
    __u32 ac_gid;
    __u32 ac_pid;
    __u32 ac_ppid;
    __u32 ac_btime;             // start, seconds since the epoch
    __u32 ac_etime;             // elapsed 1/100 s: the bits of a single-precision value
    comp_t ac_utime;            // 1/100 s
    comp_t ac_stime;            // 1/100 s
    comp_t ac_mem;              // KiB
    comp_t ac_io;
    comp_t ac_rw;
    comp_t ac_minflt;
    comp_t ac_majflt;
    comp_t ac_swaps;
    char ac_comm[ACCT_COMM];
};

static_assert(sizeof(struct acct_v3) == 64);
static_assert(__builtin_offsetof(struct acct_v3, ac_tty) == 2);
static_assert(__builtin_offsetof(struct acct_v3, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct acct_v3, ac_uid) == 8);
static_assert(__builtin_offsetof(struct acct_v3, ac_ppid) == 20);
static_assert(__builtin_offsetof(struct acct_v3, ac_etime) == 28);
static_assert(__builtin_offsetof(struct acct_v3, ac_utime) == 32);
static_assert(__builtin_offsetof(struct acct_v3, ac_majflt) == 44);
static_assert(__builtin_offsetof(struct acct_v3, ac_comm) == 48);

// ac_flag bits.
#define AFORK   0x01    // forked but never executed
#define ASU     0x02    // used super-user privileges
#define ACORE   0x08    // dumped core
#define AXSIG   0x10    // killed by a signal

#define ACCT_VERSION 3
