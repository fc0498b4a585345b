#pragma once
// The PIT clock source's arithmetic: channel 0 counts PIT_LATCH - 1 down
// to 0 once per tick, so ticks * PIT_LATCH plus the counts gone by this
// tick is a counter at PIT_TICK_RATE.
#include <tovra/types.h>
#include <x86/i8253.h>

struct i8253_fold {
    int count;      // the count to use
    bool reload;    // the channel lost its reload value: program PIT_LATCH again
};

// A count above the latch means the chipset lost the reload; a count that
// rose within one tick means the latch was read across the reload.
constexpr i8253_fold i8253_fold_count(int count, u32 jifs, int old_count, u32 old_jifs)
{
    bool reload = false;
    if (count > (int)PIT_LATCH) {
        count = PIT_LATCH - 1;
        reload = true;
    }
    if (count > old_count && jifs == old_jifs)
        count = old_count;
    return { count, reload };
}

constexpr u64 i8253_cycles(int count, u32 jifs)
{
    return (u32)(jifs * (u32)PIT_LATCH + (u32)((int)PIT_LATCH - 1 - count));
}

static_assert(i8253_fold_count(5000, 7, 0, 6).count == PIT_LATCH - 1);
static_assert(i8253_fold_count(5000, 7, 0, 6).reload);
static_assert(i8253_cycles(PIT_LATCH - 1, 3) == 3 * PIT_LATCH);
