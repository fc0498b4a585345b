#pragma once
// The verdict of a test program: each check is reported as it runs, and
// all_ok gathers them for the exit status (main returns all_ok ? 0 : 1).
#include <tovra_user.h>

inline bool all_ok = true;

inline void check(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

inline void expect(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}
