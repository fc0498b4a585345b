#pragma once
#include <tovra/types.h>

// Exponentially weighted moving average in fixed point. Updates of one
// average must be serialised by the caller; reads need no lock.
struct ewma {
    unsigned long internal;     // the average scaled by 2^factor
    unsigned long factor;       // log2 of the fixed-point scale
    unsigned long weight;       // log2 of the weight of the old average
};

extern "C" {
// factor and weight must be powers of two (warns otherwise).
void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight);
struct ewma *ewma_add(struct ewma *avg, unsigned long val);
}

static inline unsigned long ewma_read(const struct ewma *avg)
{
    return avg->internal >> avg->factor;
}
