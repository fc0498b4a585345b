#pragma once
// The flow cache's structures, shared with its tests.
#include <tovra/flow.h>
#include <tovra/list.h>
#include <tovra/interrupt.h>
#include <tovra/timer.h>
#include <tovra/notifier.h>
#include <tovra/completion.h>

struct flow_cache_entry {
    union {
        struct hlist_node hlist;        // in a CPU's bucket
        struct list_head gc_list;       // once removed, waiting to be freed
    } u;
    struct net *net;
    u16 family;
    u8 dir;
    u32 genid;                          // the generation object was resolved at
    struct flowi key;                   // the family's key words used
    struct flow_cache_object *object;
};

// One per CPU, touched only on that CPU under its flow_cache_cpu_lock
// (or, once the CPU is dead, by the hot-plug callback under the same lock).
struct flow_cache_percpu {
    struct hlist_head *hash_table;
    int hash_count;
    u32 hash_rnd;
    int hash_rnd_recalc;                // draw a new seed before the next lookup
    struct tasklet_struct flush_tasklet;
};

struct flow_flush_info {
    struct flow_cache *cache;
    atomic_t cpuleft;
    struct completion completion;
};

struct flow_cache {
    u32 hash_shift;
    struct flow_cache_percpu __percpu *percpu;
    struct notifier_block hotcpu_notifier;
    int low_watermark;
    int high_watermark;
    struct timer_list rnd_timer;
};

// Ten minutes at 250 per second.
#define FLOW_CACHE_RESEED_INTERVAL (600 * HZ)

static inline unsigned int flow_cache_hash_size(const struct flow_cache *fc)
{
    return 1U << fc->hash_shift;
}

extern "C" {
extern struct flow_cache flow_cache_global;
}

// A bottom-half section is preemptible here and does not keep a second task
// of the CPU out: the tables' lock, held across the resolver, does.
#include <tovra/locallock.h>
DECLARE_LOCAL_IRQ_LOCK(flow_cache_cpu_lock);
