#pragma once
// TCP's start-up limits as functions of the machine: the bucket locks of
// the established hash by the number of CPUs, the orphan, TIME-WAIT and
// backlog limits by the established hash's size, and the memory limits by
// the free buffer pages. Portable, so that the host tests check them.

struct tcp_limits {
    int max_tw_buckets;
    int max_orphans;
    int max_syn_backlog;
    long mem[3];                        // pages: low, pressure, high
    int wmem_max;                       // bytes
    int rmem_max;
};

// 256 locks below 4 CPUs, doubling with each doubling of the CPUs up to
// 4096 at 32 (a power of two, for the mask).
static inline unsigned int tcp_ehash_lock_count(unsigned int ncpus)
{
    if (ncpus >= 32)
        return 4096;
    if (ncpus >= 16)
        return 2048;
    if (ncpus >= 8)
        return 1024;
    if (ncpus >= 4)
        return 512;
    return 256;
}

static inline void tcp_limits_compute(unsigned int ehash_entries, unsigned long free_pages,
                                      struct tcp_limits *lim)
{
    lim->max_tw_buckets = (int)(ehash_entries / 2);
    lim->max_orphans = (int)(ehash_entries / 2);
    lim->max_syn_backlog = ehash_entries / 256 > 128 ? (int)(ehash_entries / 256) : 128;

    unsigned long limit = free_pages / 8;
    if (limit < 128)
        limit = 128;
    lim->mem[0] = (long)(limit / 4 * 3);
    lim->mem[1] = (long)limit;
    lim->mem[2] = lim->mem[0] * 2;

    // A 128th of the free buffer memory, in bytes (a page is 4096).
    const unsigned long long share = (unsigned long long)free_pages * 32;
    const unsigned long long wcap = share < 4ULL * 1024 * 1024 ? share : 4ULL * 1024 * 1024;
    const unsigned long long rcap = share < 6ULL * 1024 * 1024 ? share : 6ULL * 1024 * 1024;
    lim->wmem_max = wcap > 65536 ? (int)wcap : 65536;
    lim->rmem_max = rcap > 87380 ? (int)rcap : 87380;
}
