// The PIT's clock-source arithmetic and its clock-event limits.
#include <tovra/ktest.h>
#include <tovra/clockchips.h>
#include <x86/i8253.h>
#include "i8253_read.h"

// A count above the latch (a lost reload) reloads and reads as the top of
// the tick; a count that rose within one tick keeps the remembered one.
KTEST(i8253, clock_source_folds_the_count_with_the_tick)
{
    const struct {
        const char *what;
        int count;
        u32 jifs;
        int old_count;
        u32 old_jifs;
        int want;
        bool reload;
        u64 cycles;
    } cases[] = {
        { "a count the chipset lost", 5000, 7, 0, 6, 4772, true, 7 * 4773ull },
        { "counting down", 50, 7, 100, 7, 50, false, 7 * 4773ull + 4722 },
        { "seemingly backwards in one tick", 4000, 7, 100, 7, 100, false, 7 * 4773ull + 4672 },
        { "a fresh tick", 4000, 8, 100, 7, 4000, false, 8 * 4773ull + 772 },
        { "tick count wrapping", 4772, 0xffffffffu, 4772, 0xfffffffeu, 4772, false,
          (u32)(0xffffffffu * 4773u) },
    };
    for (const auto &c : cases) {
        i8253_fold f = i8253_fold_count(c.count, c.jifs, c.old_count, c.old_jifs);
        KEXPECT_EQ(f.count, c.want, "%s", c.what);
        KEXPECT_EQ(f.reload, c.reload, "%s", c.what);
        KEXPECT_EQ(i8253_cycles(f.count, c.jifs), c.cycles, "%s", c.what);
    }
}

// Set up as the boot tick device, the PIT takes one-shot counts of 0xf to
// 0x7fff at its fixed rate.
KTEST(i8253, clock_event_limits)
{
    if (global_clock_event != &i8253_clockevent)
        return;
    KEXPECT(i8253_clockevent.features & CLOCK_EVT_FEAT_ONESHOT);
    KEXPECT(i8253_clockevent.features & CLOCK_EVT_FEAT_PERIODIC);
    KEXPECT_EQ(i8253_clockevent.min_delta_ticks, 0xful);
    KEXPECT_EQ(i8253_clockevent.max_delta_ticks, 0x7ffful);
    // 0x7fff counts at 1193182 Hz: 27.46 ms.
    KEXPECT(i8253_clockevent.max_delta_ns >= 27400000 && i8253_clockevent.max_delta_ns <= 27500000,
            "%llu ns", i8253_clockevent.max_delta_ns);
    KEXPECT(i8253_clockevent.cpumask != nullptr);
}
