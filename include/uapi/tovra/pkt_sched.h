#pragma once
// Traffic control as user space configures it: handles, priorities, the
// option blocks of the built-in disciplines, rate and size tables.
#include <tovra/types.h>

// Packet priorities (sk_priority) the default discipline knows.
#define TC_PRIO_BESTEFFORT       0
#define TC_PRIO_FILLER           1
#define TC_PRIO_BULK             2
#define TC_PRIO_INTERACTIVE_BULK 4
#define TC_PRIO_INTERACTIVE      6
#define TC_PRIO_CONTROL          7
#define TC_PRIO_MAX              15

// Handles: major number in the upper 16 bits, minor in the lower.
#define TC_H_MAJ_MASK    0xFFFF0000U
#define TC_H_MIN_MASK    0x0000FFFFU
#define TC_H_MAJ(h)      ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h)      ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_HANDLE_UNSPEC  0U
#define TC_HANDLE_ROOT    0xFFFFFFFFU
#define TC_HANDLE_INGRESS 0xFFFFFFF1U

// The old fixed statistics block (TCA_STATS).
struct tc_stats {
    __u64 bytes;
    __u32 packets;
    __u32 drops;
    __u32 overlimits;
    __u32 bps;
    __u32 pps;
    __u32 qlen;
    __u32 backlog;
};
static_assert(sizeof(struct tc_stats) == 36);

struct tc_estimator {
    signed char interval;
    unsigned char ewma_log;
};
static_assert(sizeof(struct tc_estimator) == 2);

// Link layers whose framing a rate or size table accounts for.
enum {
    TC_LINKLAYER_UNAWARE,
    TC_LINKLAYER_ETHERNET,
    TC_LINKLAYER_ATM,
};
#define TC_LINKLAYER_MASK 0x0F

struct tc_ratespec {
    unsigned char cell_log;
    __u8 linklayer;
    unsigned short overhead;
    short cell_align;
    unsigned short mpu;
    __u32 rate;
};
static_assert(sizeof(struct tc_ratespec) == 12);

// Entries of a rate table (the attribute that goes with a tc_ratespec).
#define TC_RTAB_SIZE 1024

struct tc_sizespec {
    unsigned char cell_log;
    unsigned char size_log;
    short cell_align;
    int overhead;
    unsigned int linklayer;
    unsigned int mpu;
    unsigned int mtu;
    unsigned int tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24);

// The size table, nested in TCA_STAB.
enum {
    TCA_STAB_UNSPEC,
    TCA_STAB_BASE,
    TCA_STAB_DATA,
    __TCA_STAB_MAX,
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

// "pfifo", "bfifo", "pfifo_head_drop": packets or bytes.
struct tc_fifo_qopt {
    __u32 limit;
};
static_assert(sizeof(struct tc_fifo_qopt) == 4);

// "pfifo_fast" (and prio-style disciplines): bands and the band of each
// priority.
#define TCQ_PRIO_BANDS 16
struct tc_prio_qopt {
    int bands;
    __u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);
