#pragma once
// Clock and timer records as i386 programs pass them, and the calls the
// timer tests share.
#include <tovra_user.h>

struct uts {
    long sec, nsec;
};
struct uitimerspec {
    uts interval, value;
};
struct utv {
    long sec, usec;
};
struct uitimerval {
    utv interval, value;
};
struct usigevent {
    int value, signo, notify, tid;
    int pad[12];
};
static_assert(sizeof(usigevent) == 64);

constexpr int SIGEV_SIGNAL_ = 0, SIGEV_NONE_ = 1, SIGEV_THREAD_ID_ = 4;
constexpr int CLK_REALTIME = 0, CLK_MONOTONIC = 1, CLK_PROCESS = 2, CLK_THREAD = 3;
constexpr long long MS = 1000000, SEC = 1000000000;

// The clock of a process (or, with thread, a thread) by pid; 0 is the caller.
constexpr int cpuclock(int pid, int kind, bool thread) { return (~pid << 3) | kind | (thread ? 4 : 0); }

static inline long timer_create(int clock, const usigevent *ev, int *id)
{
    return u_sys(__NR_timer_create, clock, (long)ev, (long)id);
}
static inline long timer_getoverrun(int id) { return u_sys(__NR_timer_getoverrun, id); }
static inline long timer_delete(int id) { return u_sys(__NR_timer_delete, id); }
static inline long clock_gettime(int clock, uts *tp) { return u_sys(__NR_clock_gettime, clock, (long)tp); }
static inline long long ns(const uts &t) { return (long long)t.sec * SEC + t.nsec; }
static inline long long now(int clock)
{
    uts t = {};
    clock_gettime(clock, &t);
    return ns(t);
}
