#pragma once
// Integer ID allocators.
//
// struct idr maps small non-negative IDs (31 bits) to pointers in a tree of
// 256-way layers; struct ida hands out IDs without pointers, one bit per ID in
// 128-byte chunks hung on an idr. Both return the lowest free ID at or above
// the requested start.
//
// The caller serialises every change of one idr (allocation, removal,
// replacement, destruction) with its own lock. Lookups (idr_find,
// idr_find_slowpath, idr_for_each, idr_get_next) may run concurrently under
// rcu_read_lock(): layers are freed only after a grace period.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/gfp.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>

#define IDR_BITS        8
#define IDR_SIZE        (1 << IDR_BITS)
#define IDR_MASK        ((1 << IDR_BITS) - 1)
#define MAX_IDR_SHIFT   (sizeof(int) * 8 - 1)
#define MAX_IDR_BIT     (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL   ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE    (MAX_IDR_LEVEL * 2)

struct idr_layer {
    int prefix;                                // ID bits above this layer's reach
    unsigned long bitmap[IDR_SIZE / BITS_PER_LONG];  // leaf: allocated; inner: subtree full
    struct idr_layer __rcu *ary[IDR_SIZE];     // children, or caller pointers in the leaf
    int count;                                 // non-NULL slots
    int layer;                                 // 0 for the leaf
    struct callback_head callback_head;
};
static_assert(sizeof(struct idr_layer) == 1076);

struct idr {
    struct idr_layer __rcu *hint;  // leaf of the last allocation (lookup fast path)
    struct idr_layer __rcu *top;
    struct idr_layer *id_free;     // spare layers, linked through ary[0]
    int id_free_cnt;
    int layers;                    // 0 when empty
    int cur;                       // next ID to try for cyclic allocation
    spinlock_t lock;               // guards id_free, id_free_cnt and an ida's free_bitmap
};

#define IDR_INIT(name) { .hint = nullptr, .top = nullptr, .id_free = nullptr, .id_free_cnt = 0, \
                         .layers = 0, .cur = 0, .lock = __SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

#define IDA_CHUNK_SIZE      128
#define IDA_BITMAP_LONGS    (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS     (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
    long nr_busy;
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE);
static_assert(IDA_BITMAP_BITS == 992);

struct ida {
    struct idr idr;
    struct ida_bitmap *free_bitmap;  // one spare chunk, guarded by idr.lock
    // Every ID in [busy_from, busy_to) is allocated: a search that starts in
    // there starts at busy_to instead (callers that count up, like inode
    // numbers, would otherwise scan their chunk from its start each time).
    // Guarded by the caller's lock, like the chunks.
    int busy_from, busy_to;
    // The chunk the last ID came from and its index: the next ID in order
    // is taken there without a walk of the tree. Cleared when it is freed.
    struct ida_bitmap *hot;
    int hot_chunk;
};

#define IDA_INIT(name) { .idr = IDR_INIT((name).idr), .free_bitmap = nullptr, \
                         .busy_from = 0, .busy_to = 0, .hot = nullptr, .hot_chunk = 0 }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

extern "C" {
// Creates the layer cache; start-up calls it before the first allocation.
// Calling it again does nothing.
void idr_init_cache(void);

void idr_init(struct idr *idp);
// Lowest free ID in [start, end) (end <= 0: no upper limit below 2^31).
// Returns the ID, -EINVAL for a negative start, -ENOSPC, or -ENOMEM.
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
// As idr_alloc from max(start, cursor), wrapping once to start.
int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
// Fills this CPU's layer cache so that an idr_alloc before idr_preload_end
// does not fail for lack of memory; pins the caller to this CPU until then.
// Not for interrupt context.
void idr_preload(gfp_t gfp_mask);
void idr_preload_end(void);
void *idr_find_slowpath(struct idr *idp, int id);
// Returns the old pointer, or ERR_PTR(-EINVAL) / ERR_PTR(-ENOENT).
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextidp);
void idr_destroy(struct idr *idp);

// Old interface: layers come only from the idr's own spare list.
int __idr_pre_get(struct idr *idp, gfp_t gfp_mask);
int __idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
// 0 with the ID in *p_id, -EAGAIN (preload and retry) or -ENOSPC.
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
// Lowest free ID in [start, end) (end 0: no limit); the ID, -ENOMEM or -ENOSPC.
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);

extern spinlock_t simple_ida_lock;
}

// Lock-free under RCU: IDs near the last allocation touch only the hint leaf.
static inline void *idr_find(struct idr *idp, int id)
{
    struct idr_layer *hint = rcu_dereference_raw(idp->hint);
    if (hint && (id & ~IDR_MASK) == hint->prefix)
        return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
    return idr_find_slowpath(idp, id);
}

static inline int ida_get_new(struct ida *ida, int *p_id)
{
    return ida_get_new_above(ida, 0, p_id);
}

#define idr_for_each_entry(idp, entry, id) \
    for ((id) = 0; ((entry) = (__typeof__(entry))idr_get_next((idp), &(id))) != nullptr; ++(id))
