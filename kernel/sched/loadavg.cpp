// Load averages and CPU load indices: the arithmetic. The run-queue side
// (loadavg_rq.cpp) folds the counts and calls it.
#include "loadavg.h"
#include <tovra/compiler.h>
#include <tovra/export.h>

namespace loadavg {

// 64-bit products: with a 32-bit long, load x factor wraps from about 1,024
// tasks on. The result is a weighted mean of load and active, so it fits.
unsigned long sample(unsigned long load, unsigned long factor, unsigned long active)
{
    u64 sum = (u64)load * factor + (u64)active * (LOADAVG_ONE - factor);
    return (unsigned long)((sum + LOADAVG_ONE / 2) >> LOADAVG_FRAC_BITS);
}

unsigned long factor_pow(unsigned long factor, unsigned long n)
{
    unsigned long result = LOADAVG_ONE;
    while (n) {
        if (n & 1)
            result = (result * factor + LOADAVG_ONE / 2) >> LOADAVG_FRAC_BITS;
        n >>= 1;
        if (n)
            factor = (factor * factor + LOADAVG_ONE / 2) >> LOADAVG_FRAC_BITS;
    }
    return result;
}

unsigned long sample_n(unsigned long load, unsigned long factor, unsigned long active,
                       unsigned long n)
{
    return sample(load, factor_pow(factor, n), active);
}

unsigned long samples_due(unsigned long now, unsigned long next_update)
{
    unsigned long due = next_update + LOADAVG_GRACE;
    if (time_before(now, due))
        return 0;
    return 1 + (now - due) / LOADAVG_INTERVAL;
}

void update(unsigned long avg[3], unsigned long active, unsigned long samples)
{
    static constexpr unsigned long factors[3] = { LOADAVG_EXP_1, LOADAVG_EXP_5, LOADAVG_EXP_15 };
    for (int i = 0; i < 3; i++) {
        unsigned long load = sample(READ_ONCE(avg[i]), factors[i], active);
        if (samples > 1)
            load = sample_n(load, factors[i], active, samples - 1);
        WRITE_ONCE(avg[i], load);
    }
}

} // namespace loadavg

namespace cpu_load {

unsigned long decay_missed(unsigned long load, unsigned long missed, int idx)
{
    if (!missed)
        return load;
    if (missed >= zero_after[idx])
        return 0;
    if (idx == 1)
        return load >> missed;
    // missed < 128 here: the bits index the table's columns.
    for (int j = 0; missed; j++, missed >>= 1)
        if (missed & 1)
            load = (unsigned long)(((u64)load * decay_factor[idx][j]) >> CPU_LOAD_DECAY_SHIFT);
    return load;
}

void update(unsigned long load[CPU_LOAD_NR_IDX], unsigned long this_load, unsigned long pending)
{
    unsigned long missed = pending ? pending - 1 : 0;
    load[0] = this_load;
    for (int i = 1; i < CPU_LOAD_NR_IDX; i++) {
        unsigned long scale = 1UL << i;
        unsigned long old = decay_missed(load[i], missed, i);
        u64 next = this_load;
        if (this_load > old)
            next += scale - 1;
        load[i] = (unsigned long)(((u64)old * (scale - 1) + next) >> i);
    }
}

} // namespace cpu_load

extern "C" {

unsigned long avenrun[3];
EXPORT_SYMBOL(avenrun);

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

} // extern "C"
