#pragma once
// Process accounting: the figures an ending process leaves in the
// accounting files of its PID namespace and the namespaces above it.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/acct.h>

// Per thread group, under siglock: what its threads added at their exit.
struct pacct_struct {
    int ac_flag;
    long ac_exitcode;
    unsigned long ac_mem;               // KiB
    unsigned long ac_utime, ac_stime;   // jiffies
    unsigned long ac_minflt, ac_majflt;
};

struct vfsmount;
struct super_block;
struct pid_namespace;

extern "C" {
extern int acct_parm[3];    // resume %, suspend %, check interval (s)
void acct_collect(long exitcode, int group_dead);
void acct_process(void);
void acct_auto_close_mnt(struct vfsmount *m);
void acct_auto_close(struct super_block *sb);
void acct_exit_ns(struct pid_namespace *ns);
}

// value = mantissa * 8^exponent; the last 3 bits shifted out round.
constexpr comp_t encode_comp_t(unsigned long value)
{
    constexpr unsigned MANTSIZE = 13, EXPSIZE = 3, MAXFRACT = (1u << MANTSIZE) - 1;
    unsigned exp = 0, rnd = 0;
    while (value > MAXFRACT) {
        rnd = value & (1u << (EXPSIZE - 1));
        value >>= EXPSIZE;
        exp++;
    }
    if (rnd && ++value > MAXFRACT) {
        value >>= EXPSIZE;
        exp++;
    }
    return (comp_t)((exp << MANTSIZE) + value);
}

// The bits of the single-precision value nearest below value.
constexpr u32 encode_float(u64 value)
{
    if (!value)
        return 0;
    unsigned exp = 190;
    while (!(value >> 63)) {
        value <<= 1;
        exp--;
    }
    return (u32)((value >> 40) & 0x7fffffu) | (exp << 23);
}

static_assert(encode_comp_t(8191) == 8191);
static_assert(encode_comp_t(8192) == 0x2400);
static_assert(encode_comp_t(65535) == 0x4400);
static_assert(encode_comp_t(0xffffffffUL) >> 13 <= 7);
static_assert(encode_float(150) == 0x43160000);
static_assert(encode_float(1) == 0x3f800000);
