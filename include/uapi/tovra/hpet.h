#pragma once
// The HPET character device /dev/hpet: the requests and the record of the
// information request.

struct hpet_info {
    unsigned int hi_ireqfreq;       // interrupt rate in Hz, 0 when none is set
    unsigned int hi_flags;          // HPET_INFO_PERIODIC
    unsigned short hi_hpet;         // block number
    unsigned short hi_timer;        // comparator within the block
};

static_assert(sizeof(struct hpet_info) == 12);
static_assert(__builtin_offsetof(struct hpet_info, hi_hpet) == 8);
static_assert(__builtin_offsetof(struct hpet_info, hi_timer) == 10);

#define HPET_INFO_PERIODIC  0x0010

#define HPET_IE_ON      0x6801          // interrupt on
#define HPET_IE_OFF     0x6802          // interrupt off
#define HPET_INFO       0x800c6803      // struct hpet_info
#define HPET_EPI        0x6804          // periodic on
#define HPET_DPI        0x6805          // periodic off
#define HPET_IRQFREQ    0x40046806      // the rate in Hz, as the argument itself
