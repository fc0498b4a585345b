#pragma once
// Arithmetic of the global load average and of the per-CPU load indices.
// Pure functions over the values the run queues keep: they take no lock and
// touch no global except through the array they are given.
#include <tovra/loadavg.h>
#include <tovra/jiffies.h>

// A sample every 5 seconds and one tick: the odd tick keeps the sample from
// beating with work that runs every few seconds.
#define LOADAVG_INTERVAL (5 * HZ + 1)
// Ticks between a sample falling due and its being taken, so that every CPU
// has folded its count in from its own tick.
#define LOADAVG_GRACE    10
// Per-sample decay, LOADAVG_ONE * e^(-5 s / 1, 5 and 15 minutes).
#define LOADAVG_EXP_1    1884UL
#define LOADAVG_EXP_5    2014UL
#define LOADAVG_EXP_15   2037UL

// Entries of a run queue's cpu_load: index i averages over 2^i ticks.
#define CPU_LOAD_NR_IDX  5
// The missed-tick decay factors below are out of 2^7.
#define CPU_LOAD_DECAY_SHIFT 7

namespace loadavg {

// The fixed-point value a sample moves towards: nr_active tasks, none when
// the folded count is negative (CPUs fold at different times). Task counts
// stay far below the 2^21 at which this would wrap.
inline unsigned long active(long nr_active)
{
    return nr_active > 0 ? (unsigned long)nr_active * LOADAVG_ONE : 0;
}

// One sample: load moved towards active by the fraction 1 - factor / ONE,
// rounded to nearest. Never passes active.
unsigned long sample(unsigned long load, unsigned long factor, unsigned long active);

// factor^n in fixed point, by squaring; ONE for n = 0.
unsigned long factor_pow(unsigned long factor, unsigned long n);

// n samples towards the same active value in one step (with factor^n);
// equal to n single samples up to rounding.
unsigned long sample_n(unsigned long load, unsigned long factor, unsigned long active,
                       unsigned long n);

// How many samples are due at now when the next one is stamped next_update:
// 0 before next_update + LOADAVG_GRACE, then one more per interval (a CPU
// that slept without ticks catches up in one go). Wrap-safe.
unsigned long samples_due(unsigned long now, unsigned long next_update);

// Takes `samples` (>= 1) samples of the three averages towards active: one
// ordinary sample, then the missed ones in one step. Readers of avg may run
// at the same time.
void update(unsigned long avg[3], unsigned long active, unsigned long samples);

} // namespace loadavg

namespace cpu_load {

// After this many missed ticks an index has decayed to nothing.
inline constexpr unsigned char zero_after[CPU_LOAD_NR_IDX] = { 0, 8, 32, 64, 128 };
// decay_factor[i][j] / 128: the decay of index i over 2^j ticks, i.e.
// ((2^i - 1) / 2^i)^(2^j), rounded down.
inline constexpr unsigned char decay_factor[CPU_LOAD_NR_IDX][8] = {
    {   0,   0,  0,  0,  0,  0, 0, 0 },
    {  64,  32,  8,  0,  0,  0, 0, 0 },
    {  96,  72, 40, 12,  1,  0, 0, 0 },
    { 112,  98, 75, 43, 15,  1, 0, 0 },
    { 120, 112, 98, 76, 45, 16, 2, 0 },
};
// load of index idx after `missed` ticks at load 0.
unsigned long decay_missed(unsigned long load, unsigned long missed, int idx);

// A tick's update of a run queue's indices with this_load after `pending`
// ticks (pending - 1 of them missed at load 0). Index 0 takes this_load;
// index i moves 1/2^i of the way, rounding up on an increase so that a
// constant load is reached. Caller holds the run queue's lock.
void update(unsigned long load[CPU_LOAD_NR_IDX], unsigned long this_load, unsigned long pending);

} // namespace cpu_load
