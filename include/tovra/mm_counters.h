#pragma once
// Resident counters of an address space, and the per-task cache of their
// deltas. Light enough for <tovra/sched.h>.
#include <tovra/atomic.h>

enum {
    MM_FILEPAGES,   // file-backed pages mapped
    MM_ANONPAGES,   // anonymous pages mapped
    MM_SWAPENTS,    // swap entries in the page tables
    NR_MM_COUNTERS
};

struct mm_rss_stat {
    atomic_long_t count[NR_MM_COUNTERS];
};

// A task's unsynchronised deltas for its own space's counters.
struct task_rss_stat {
    int events;     // faults since the last fold into the space
    int count[NR_MM_COUNTERS];
};
