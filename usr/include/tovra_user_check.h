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

// Racing cases run their threads on two CPUs and then on every online one
// (a case starts pinned to one CPU). The sets, one when there are no more
// than two CPUs; the caller is left on every online CPU.
inline int race_cpu_sets(uint32_t sets[2])
{
    uint32_t any = ~0u;
    u_sched_setaffinity(0, sizeof(any), &any);
    u_sched_getaffinity(0, sizeof(any), &any);
    uint32_t rest = any & (any - 1);
    sets[0] = (any & -any) | (rest & -rest);
    sets[1] = any;
    return sets[1] == sets[0] ? 1 : 2;
}

// "what on N CPUs" in buf (80 bytes at least) for a set of race_cpu_sets.
inline const char *on_cpus(char *buf, const char *what, uint32_t set)
{
    int n = __builtin_popcount(set);
    char *p = buf;
    while (*what && p < buf + 64)
        *p++ = *what++;
    for (const char *t = " on "; *t;)
        *p++ = *t++;
    if (n >= 10)
        *p++ = (char)('0' + n / 10);
    *p++ = (char)('0' + n % 10);
    for (const char *t = n == 1 ? " CPU" : " CPUs"; *t;)
        *p++ = *t++;
    *p = 0;
    return buf;
}
