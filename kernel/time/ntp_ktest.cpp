// "ntp_tick_adj=" on the command line: a constant frequency correction in
// ns/s, any base; values the parser or the range refuses leave it 0. The
// entry ktest-ntp-tick-adj boots with a refused value and then -0x10.
#include <tovra/ktest.h>
#include <tovra/timex.h>
#include <tovra/string.h>
#include <tovra/init.h>

KTEST(ntp_boot, tick_adjustment_comes_from_the_command_line)
{
    const bool fixture = strstr(saved_command_line, "ntp_tick_adj=-0x10") != nullptr;
    const s64 want = fixture ? -16LL << 32 : 0;
    KEXPECT_EQ(ntp_tick_adj, want);
    // It is part of every interval's length: 1 s of 10 ms user ticks, the
    // correction and the daemon's frequency, over 250 intervals.
    const u64 second = (1000000000ULL << 32) + (u64)ntp_tick_adj + (u64)time_freq;
    KEXPECT_EQ(tick_length_base, second / 250);
}
