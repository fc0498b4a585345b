#pragma once
// Delay accounting: how long each task waited for block I/O, for swap-in
// and for memory reclaim. The task itself updates its record; readers take
// the record's lock.
#include <tovra/types.h>
#include <tovra/time.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

struct taskstats;

// The current block-I/O wait is a swap-in.
#define DELAYACCT_PF_SWAPIN 0x00000001

struct task_delay_info {
    spinlock_t lock;                // guards the delays and counts
    unsigned int flags;             // DELAYACCT_PF_*, the task's own

    // Shared by block I/O and swap-in: one wait at a time.
    struct timespec blkio_start, blkio_end;
    u64 blkio_delay;                // ns
    u64 swapin_delay;               // ns
    u32 blkio_count;
    u32 swapin_count;

    struct timespec freepages_start, freepages_end;
    u64 freepages_delay;            // ns
    u32 freepages_count;
};

extern "C" {
// Records are made only while it is set; "nodelayacct" clears it.
extern int delayacct_on;
extern struct kmem_cache *delayacct_cache;

void delayacct_init(void);
// A zeroed record for tsk; on failure tsk has none (fork goes on).
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
// Adds tsk's figures to stats; 0.
int __delayacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
// Block-I/O plus swap-in delay in clock ticks.
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
}

static inline void delayacct_tsk_init(struct task_struct *tsk)
{
    tsk->delays = nullptr;
    tsk->delays_in_group = false;
    if (delayacct_on)
        __delayacct_tsk_init(tsk);
}

static inline void delayacct_tsk_free(struct task_struct *tsk)
{
    if (tsk->delays)
        kmem_cache_free(delayacct_cache, tsk->delays);
    tsk->delays = nullptr;
}

static inline void delayacct_set_flag(int flag)
{
    if (current->delays)
        current->delays->flags |= flag;
}

static inline void delayacct_clear_flag(int flag)
{
    if (current->delays)
        current->delays->flags &= ~flag;
}

static inline void delayacct_blkio_start(void)
{
    if (current->delays)
        __delayacct_blkio_start();
}

static inline void delayacct_blkio_end(void)
{
    if (current->delays)
        __delayacct_blkio_end();
}

static inline void delayacct_freepages_start(void)
{
    if (current->delays)
        __delayacct_freepages_start();
}

static inline void delayacct_freepages_end(void)
{
    if (current->delays)
        __delayacct_freepages_end();
}

static inline int delayacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
    if (!delayacct_on || !tsk->delays)
        return 0;
    return __delayacct_add_tsk(stats, tsk);
}

static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
    if (tsk->delays)
        return __delayacct_blkio_ticks(tsk);
    return 0;
}
