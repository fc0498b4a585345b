#pragma once
// Resource limits and usage reports of the i386 interface.
#include <uapi/tovra/time.h>

#define RLIMIT_CPU          0   // seconds of CPU time
#define RLIMIT_FSIZE        1
#define RLIMIT_DATA         2
#define RLIMIT_STACK        3
#define RLIMIT_CORE         4
#define RLIMIT_RSS          5
#define RLIMIT_NPROC        6
#define RLIMIT_NOFILE       7
#define RLIMIT_MEMLOCK      8
#define RLIMIT_AS           9
#define RLIMIT_LOCKS        10
#define RLIMIT_SIGPENDING   11
#define RLIMIT_MSGQUEUE     12
#define RLIMIT_NICE         13
#define RLIMIT_RTPRIO       14
#define RLIMIT_RTTIME       15
#define RLIM_NLIMITS        16

#define RLIM_INFINITY       (~0UL)

#define RUSAGE_SELF         0
#define RUSAGE_CHILDREN     (-1)
#define RUSAGE_BOTH         (-2)    // self and children; kernel callers only
#define RUSAGE_THREAD       1

#ifndef __ASSEMBLER__
struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};
static_assert(sizeof(struct rlimit) == 8);

struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    long ru_maxrss;     // kibibytes
    long ru_ixrss;
    long ru_idrss;
    long ru_isrss;
    long ru_minflt;
    long ru_majflt;
    long ru_nswap;
    long ru_inblock;
    long ru_oublock;
    long ru_msgsnd;
    long ru_msgrcv;
    long ru_nsignals;
    long ru_nvcsw;
    long ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72);
static_assert(__builtin_offsetof(struct rusage, ru_maxrss) == 16);
static_assert(__builtin_offsetof(struct rusage, ru_nivcsw) == 68);

// Priority calls (cred): what `who` names.
#define PRIO_PROCESS    0
#define PRIO_PGRP       1
#define PRIO_USER       2
#define PRIO_MIN        (-20)
#define PRIO_MAX        20
// prlimit64's form: 64-bit values whatever the word size.
#define RLIM64_INFINITY     (~0ULL)
struct rlimit64 {
    unsigned long long rlim_cur;
    unsigned long long rlim_max;
} __attribute__((aligned(4)));
static_assert(sizeof(struct rlimit64) == 16);
static_assert(__builtin_offsetof(struct rlimit64, rlim_max) == 8);

// times(): clock ticks.
struct tms {
    long tms_utime;
    long tms_stime;
    long tms_cutime;
    long tms_cstime;
};
static_assert(sizeof(struct tms) == 16);
#endif
