#pragma once
// Fragment reassembly queues: the per-namespace accounting of one family.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/percpu_counter.h>

struct netns_frags {
    int nqueues;                    // queues on lru_list
    struct list_head lru_list;      // oldest first
    spinlock_t lru_lock;            // guards lru_list and nqueues
    struct percpu_counter mem;      // bytes charged (batch 130000)
    int timeout;                    // jiffies
    int high_thresh;                // bytes above which the evictor runs
    int low_thresh;                 // bytes it brings the memory down to
};
