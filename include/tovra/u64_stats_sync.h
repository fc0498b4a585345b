#pragma once
// 64-bit counters read whole on a 32-bit machine: the writer (one per
// counter set, with preemption off so that no reader on its CPU can wait
// on it) brackets its updates with a sequence count; readers retry while
// it is odd or moved.
#include <tovra/seqlock.h>

struct u64_stats_sync {
    seqcount_t seq;
};

static inline void u64_stats_init(struct u64_stats_sync *syncp)
{
    seqcount_init(&syncp->seq);
}

static inline void u64_stats_update_begin(struct u64_stats_sync *syncp)
{
    write_seqcount_begin(&syncp->seq);
}

static inline void u64_stats_update_end(struct u64_stats_sync *syncp)
{
    write_seqcount_end(&syncp->seq);
}

static inline unsigned int u64_stats_fetch_begin(const struct u64_stats_sync *syncp)
{
    return read_seqcount_begin(&syncp->seq);
}

static inline bool u64_stats_fetch_retry(const struct u64_stats_sync *syncp, unsigned int start)
{
    return read_seqcount_retry(&syncp->seq, start);
}

// The forms for counters that bottom halves update: the same, as a writer
// keeps preemption off and so is never interrupted by a reader on its CPU.
static inline unsigned int u64_stats_fetch_begin_bh(const struct u64_stats_sync *syncp)
{
    return u64_stats_fetch_begin(syncp);
}

static inline bool u64_stats_fetch_retry_bh(const struct u64_stats_sync *syncp, unsigned int start)
{
    return u64_stats_fetch_retry(syncp, start);
}
