#pragma once
// The HPET's register sequences, over any accessor `r` with r.read(offset)
// and r.write(value, offset): the kernel passes the mapped block, the tests
// a model whose counter they control.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <x86/hpet.h>
#include <x86/msr.h>
#include <x86/processor.h>

namespace hpet_seq {

// What start-up learnt from a block that passed the first checks.
struct block_info {
    u32 id;
    u32 period;             // femtoseconds
    unsigned long freq;     // Hz
    unsigned int last;      // number of the last channel
};

// Checks the configuration and period registers and the channel count.
// 0, or -ENODEV with the reason printed where the block is broken rather
// than merely unusual.
template <typename Regs> int check_block(Regs &r, block_info *info)
{
    info->period = r.read(HPET_PERIOD);
    // Some chipsets answer all ones until the block has woken up.
    for (unsigned int i = 0; r.read(HPET_CFG) == 0xffffffffu; i++) {
        if (i == 1000) {
            pr_warn("HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
            return -ENODEV;
        }
    }
    if (info->period < HPET_MIN_PERIOD || info->period > HPET_MAX_PERIOD)
        return -ENODEV;
    // Periods below 232831 fs give rates above 4.29 GHz, which the clock
    // code's 32-bit frequencies cannot hold.
    u64 freq = FSEC_PER_SEC / info->period;
    if (freq > 0xffffffffu)
        return -ENODEV;
    info->freq = (unsigned long)freq;
    info->id = r.read(HPET_ID);
    info->last = (info->id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
    // One channel serves neither the tick and a second user nor the
    // legacy route's pair.
    if (!info->last)
        return -ENODEV;
    return 0;
}

// Stops the counter and every channel's interrupt, first saving the
// firmware's CFG and Tn_CFG words into boot_cfg (last + 2 words) when
// boot_cfg is not null. Unknown bits left set are reported.
template <typename Regs> void save_and_quiesce(Regs &r, unsigned int last, u32 *boot_cfg)
{
    u32 cfg = r.read(HPET_CFG);
    if (boot_cfg)
        boot_cfg[0] = cfg;
    cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
    r.write(cfg, HPET_CFG);
    if (cfg)
        pr_warn("HPET: Unrecognized bits %#x set in global cfg\n", cfg);
    for (unsigned int i = 0; i <= last; i++) {
        cfg = r.read(HPET_Tn_CFG(i));
        if (boot_cfg)
            boot_cfg[i + 1] = cfg;
        cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
        r.write(cfg, HPET_Tn_CFG(i));
        cfg &= HPET_TN_CFG_UNKNOWN;
        if (cfg)
            pr_warn("HPET: Unrecognized bits %#x set in cfg#%u\n", cfg, i);
    }
}

template <typename Regs> void stop_counter(Regs &r)
{
    r.write(r.read(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

template <typename Regs> void start_counter(Regs &r)
{
    r.write(r.read(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

template <typename Regs> void restart_counter(Regs &r)
{
    stop_counter(r);
    r.write(0, HPET_COUNTER);
    r.write(0, HPET_COUNTER + 4);
    start_counter(r);
}

// TSC cycles the counter gets to move: 50 us at 4 GHz, 200 us at 1 GHz.
constexpr u64 COUNT_CHECK_CYCLES = 200000;

// Restarts the counter from 0 and reports whether it moves.
template <typename Regs> bool counter_counts(Regs &r)
{
    restart_counter(r);
    u32 t1 = r.read(HPET_COUNTER);
    u64 start = rdtsc();
    while (rdtsc() - start < COUNT_CHECK_CYCLES)
        cpu_relax();
    return r.read(HPET_COUNTER) != t1;
}

// Whether comparator value c1 still lies ahead of counter value c2.
constexpr bool cnt_ahead(u32 c1, u32 c2)
{
    return (s32)(c2 - c1) < 0;
}

// Arms `channel` delta ticks ahead. -ETIME when the comparator may have
// passed before it was written: the clock-event core retries longer.
template <typename Regs> int program_comparator(Regs &r, unsigned int channel, unsigned long delta)
{
    u32 cnt = r.read(HPET_COUNTER) + (u32)delta;
    r.write(cnt, HPET_Tn_CMP(channel));
    // A comparator written too close to the counter may be missed by the
    // hardware: re-read rather than trust the write.
    s32 res = (s32)(cnt - r.read(HPET_COUNTER));
    return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

// Moves channel 1's comparator forward by delta until it is ahead of the
// counter; returns the number of periods that passed unserved.
template <typename Regs> int rtc_catch_up(Regs &r, u32 *t1_cmp, u32 delta)
{
    if (!delta)
        return 0;
    int lost = -1;
    do {
        *t1_cmp += delta;
        r.write(*t1_cmp, HPET_T1_CMP);
        lost++;
    } while (!cnt_ahead(*t1_cmp, r.read(HPET_COUNTER)));
    return lost;
}

// The CMOS clock's fastest periodic rate.
constexpr unsigned long RTC_MAX_FREQ = 8192;

// The result bits (RTC_UF, RTC_PF, RTC_AF) of one emulated interrupt at the
// given time of day, advancing the emulation's state. Hard-interrupt or
// handler-thread context; the RTC driver serialises the interrupt.
unsigned int rtc_event_bits(unsigned int sec, unsigned int min, unsigned int hour);

} // namespace hpet_seq

// The emulation's state, for hpet.cpp and its tests.
struct rtc_time_hms {
    unsigned int tm_sec, tm_min, tm_hour;
};

extern "C" {
extern unsigned long hpet_rtc_flags;
extern unsigned long hpet_default_delta;
extern unsigned long hpet_pie_delta;
extern unsigned long hpet_pie_limit;
extern unsigned long hpet_pie_count;
extern u32 hpet_t1_cmp;
extern int hpet_prev_update_sec;
extern struct rtc_time_hms hpet_alarm_time;
extern u32 *hpet_boot_cfg;
}
