#pragma once
// Per-CPU tag allocator: integer tags in [0, nr_tags) from per-CPU caches,
// refilled in batches from a global free stack; a CPU whose cache and the
// stack are empty steals another CPU's whole cache, or sleeps until a tag
// is freed.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/cpumask.h>

struct percpu_ida_cpu {
    // Guards nr_free and freelist against stealing CPUs; the owner CPU
    // also holds the local lock.
    spinlock_t lock;
    unsigned int nr_free;
    unsigned int freelist[];    // percpu_max_size entries, a stack
};

struct percpu_ida {
    unsigned int nr_tags;
    unsigned int percpu_max_size;
    unsigned int percpu_batch_size;
    struct percpu_ida_cpu *tag_cpu;     // per-CPU
    // Caches that may hold tags: set whenever one does, may be set when empty.
    cpumask_t cpus_have_tags;

    // Guards cpu_last_stolen, nr_free and freelist; taken before a cache's lock.
    spinlock_t lock __attribute__((aligned(64)));
    unsigned int cpu_last_stolen;
    wait_queue_head_t wait;     // allocators waiting for a freed tag
    unsigned int nr_free;
    unsigned int *freelist;     // the global stack, nr_tags entries
};

#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U
#define IDA_DEFAULT_PCPU_SIZE       ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)

typedef int (*percpu_ida_cb)(unsigned int tag, void *data);

extern "C" {
// 0, -EINVAL for too many tags (or a batch larger than a cache), -ENOMEM.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size);
void percpu_ida_destroy(struct percpu_ida *pool);
// A tag; with state TASK_RUNNING never sleeps and returns -ENOSPC when none
// is free; otherwise sleeps in state, -ERESTARTSYS on a signal it allows.
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);
// Stops at fn's first non-zero result and returns it; 0 when all were seen.
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
// Free tags in that CPU's cache; in the global stack for cpu == nr_cpu_ids.
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
}

static inline int percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags)
{
    return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
