#pragma once
// A block of the High Precision Event Timer handed to the character device
// /dev/hpet, whose comparators the kernel does not use itself.
#include <tovra/types.h>

#define HPET_MAX_TIMERS 32

// The counter period the hardware may report, in femtoseconds.
#define HPET_MIN_PERIOD         100000UL
#define HPET_MAX_PERIOD         100000000UL

struct hpet_data {
    unsigned long hd_phys_address;
    void __iomem *hd_address;
    unsigned short hd_nirqs;            // comparators
    unsigned int hd_state;              // bit i: comparator i is the platform's
    unsigned int hd_irq[HPET_MAX_TIMERS];
};

extern "C" {
// 0 (also for a block registered already), -ENOMEM or -ENODEV.
int hpet_alloc(struct hpet_data *hdp);
}
