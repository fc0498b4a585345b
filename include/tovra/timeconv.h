#pragma once
#include <tovra/types.h>

#ifdef TOVRA_HOST
// The host C library has a struct tm and a month table of its own; host
// tests see ours renamed.
#define tm tovra_tm
#define __mon_yday tovra___mon_yday
#endif

// Broken-down calendar time, UTC.
struct tm {
    int tm_sec;         // 0..59
    int tm_min;         // 0..59
    int tm_hour;        // 0..23
    int tm_mday;        // 1..31
    int tm_mon;         // 0..11
    long tm_year;       // years since 1900
    int tm_wday;        // 0 = Sunday
    int tm_yday;        // 0..365
};

extern "C" {
// Days before each month, common year then leap year; the 13th is the year.
extern const unsigned short __mon_yday[2][13];

void time_to_tm(time_t totalsecs, int offset, struct tm *result);
}
