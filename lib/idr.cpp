// Integer ID allocators: the idr layer tree and the ida bitmap chunks on it.
//
// A layer at height h covers 8 * (h + 1) ID bits. In the leaf, bitmap bit n
// means slot n is allocated; above it, bit n means the subtree under slot n
// is full, which lets allocation skip full subtrees without visiting them.
// Every layer and slot is published only once it is complete, and every
// unlinked layer is freed after an RCU grace period, so lookups need no lock.
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/bitmap.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/string.h>

static struct kmem_cache *idr_layer_cache;

extern "C" {
DEFINE_SPINLOCK(simple_ida_lock);
}

namespace {

// Per-CPU lock around the preload cache: a sleeping lock with an owner and a
// nesting count, so that its holder may take it again.
struct idr_local_lock {
    spinlock_t lock;
    const void *owner;
    int nestcnt;
};

} // namespace

extern "C" {
DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);
DEFINE_PER_CPU(struct idr_local_lock, idr_lock);
}

namespace {

const void *lock_owner() { return current; }

void idr_lock_take()
{
    migrate_disable();
    struct idr_local_lock *l = this_cpu_ptr(&idr_lock);
    if (l->owner != lock_owner()) {
        spin_lock(&l->lock);
        l->owner = lock_owner();
    }
    l->nestcnt++;
}

void idr_lock_release()
{
    struct idr_local_lock *l = this_cpu_ptr(&idr_lock);
    if (--l->nestcnt == 0) {
        l->owner = nullptr;
        spin_unlock(&l->lock);
    }
    migrate_enable();
}

// find_next_zero_bit, with the bit at n itself tested in line first: a
// search mostly ends there (the layer or chunk asked for has room).
inline unsigned int next_zero_bit(const unsigned long *map, unsigned int size, unsigned int n)
{
    if (likely(n < size) && !test_bit(n, map))
        return n;
    return (unsigned int)find_next_zero_bit(map, size, n);
}

// The highest ID that a tree of `layers` layers holds (0 for none).
int idr_max(int layers)
{
    int bits = layers * IDR_BITS;
    if (bits > (int)MAX_IDR_SHIFT)
        bits = MAX_IDR_SHIFT;
    return (int)((1U << bits) - 1);
}

// The ID bits above the reach of a layer at height `layer`.
int idr_layer_prefix_mask(int layer)
{
    return ~idr_max(layer + 1);
}

struct idr_layer *get_from_free_list(struct idr *idp)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    struct idr_layer *p = idp->id_free;
    if (p) {
        idp->id_free = p->ary[0];
        idp->id_free_cnt--;
        p->ary[0] = nullptr;
    }
    spin_unlock_irqrestore(&idp->lock, flags);
    return p;
}

// From the idr's own spare list when layer_idr is given (old interface and
// ida); else the slab (quietly), this CPU's preload cache, the slab again.
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
    if (layer_idr) {
        // Spare layers are zeroed here, when one is put to use, not when
        // preloaded: most go back to the slab unused.
        struct idr_layer *p = get_from_free_list(layer_idr);
        if (p)
            memset(p, 0, sizeof(*p));
        return p;
    }

    auto *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN);
    if (p)
        return p;

    // An interrupt may have come in on a preloading task's cache: it goes
    // without, but still gets the allocation that reports a failure.
    if (!in_interrupt()) {
        preempt_disable();
        p = __this_cpu_read(idr_preload_head);
        if (p) {
            __this_cpu_write(idr_preload_head, p->ary[0]);
            __this_cpu_dec(idr_preload_cnt);
            p->ary[0] = nullptr;
        }
        preempt_enable();
        if (p)
            return p;
    }
    return (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
}

} // namespace

extern "C" {
static void idr_layer_rcu_free(struct callback_head *head)
{
    kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, callback_head));
}
}

namespace {

void free_layer(struct idr *idp, struct idr_layer *p)
{
    if (idp->hint == p)
        RCU_INIT_POINTER(idp->hint, nullptr);
    call_rcu(&p->callback_head, idr_layer_rcu_free);
}

// Caller holds idp->lock.
void __move_to_free_list(struct idr *idp, struct idr_layer *p)
{
    lockdep_assert_held(&idp->lock);
    p->ary[0] = idp->id_free;
    idp->id_free = p;
    idp->id_free_cnt++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    __move_to_free_list(idp, p);
    spin_unlock_irqrestore(&idp->lock, flags);
}

// pa is the path, leaf first, ending in NULL above the top.
void idr_mark_full(struct idr_layer **pa, int id)
{
    struct idr_layer *p = pa[0];
    int l = 0;
    __set_bit(id & IDR_MASK, p->bitmap);
    while (bitmap_full(p->bitmap, IDR_SIZE)) {
        if (!(p = pa[++l]))
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, p->bitmap);
    }
}

constexpr int need_grow = -EAGAIN;

// Descends from the top looking for the first free leaf slot at or above
// *starting_id, adding missing layers below the top. Returns the ID with the
// path in pa, need_grow (with the ID to grow for in *starting_id), -ENOSPC or
// -ENOMEM. IDs are handled as unsigned so that stepping past 2^31 - 1 is seen,
// never wrapped.
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
              struct idr *layer_idr)
{
    u32 id = (u32)*starting_id;
restart:
    struct idr_layer *p = idp->top;
    int l = idp->layers;
    pa[l--] = nullptr;
    for (;;) {
        unsigned int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        unsigned int m = next_zero_bit(p->bitmap, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // Nothing free here: the first ID of the next subtree one level up.
            l++;
            u64 next = ((u64)id | ((1ULL << (IDR_BITS * l)) - 1)) + 1;
            if (next >= MAX_IDR_BIT)
                return -ENOSPC;
            u32 oid = id;
            id = (u32)next;
            if (id > (u32)idr_max(idp->layers)) {
                *starting_id = (int)id;
                return need_grow;
            }
            p = pa[l];
            BUG_ON(!p);
            // Still under the same parent: go on there; else from the top.
            unsigned int sh = IDR_BITS * (l + 1);
            if ((u64)oid >> sh == (u64)id >> sh)
                continue;
            goto restart;
        }
        if (m != n) {
            unsigned int sh = IDR_BITS * l;
            id = (u32)((((u64)id >> sh) ^ n ^ m) << sh);
        }
        if (id >= MAX_IDR_BIT)
            return -ENOSPC;
        if (l == 0)
            break;
        if (!p->ary[m]) {
            struct idr_layer *child = idr_layer_alloc(gfp_mask, layer_idr);
            if (!child)
                return -ENOMEM;
            child->layer = l - 1;
            child->prefix = (int)id & idr_layer_prefix_mask(child->layer);
            rcu_assign_pointer(p->ary[m], child);
            p->count++;
        }
        pa[l--] = p;
        p = p->ary[m];
    }
    pa[l] = p;
    return (int)id;
}

int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa,
                       gfp_t gfp_mask, struct idr *layer_idr)
{
    int id = starting_id;
    for (;;) {
        struct idr_layer *p = idp->top;
        int layers = idp->layers;
        if (unlikely(!p)) {
            p = idr_layer_alloc(gfp_mask, layer_idr);
            if (!p)
                return -ENOMEM;
            p->layer = 0;
            layers = 1;
        }
        // Grow upwards until the top covers the requested ID.
        while (id > idr_max(layers)) {
            layers++;
            if (!p->count && p != idp->top) {
                // Nothing below the new top yet: it just becomes taller. A
                // published top (left empty by a failed allocation) keeps
                // its height: a lookup that read the old one would take the
                // children published next for caller pointers. It goes
                // under slot 0 of a new top instead, which its prefix fits.
                p->layer++;
                WARN_ON_ONCE(p->prefix);
                continue;
            }
            struct idr_layer *up = idr_layer_alloc(gfp_mask, layer_idr);
            if (!up) {
                // Hand back every layer added above the published top.
                unsigned long flags;
                spin_lock_irqsave(&idp->lock, flags);
                for (struct idr_layer *q = p; p && p != idp->top; q = p) {
                    p = p->ary[0];
                    q->ary[0] = nullptr;
                    q->count = 0;
                    bitmap_clear(q->bitmap, 0, IDR_SIZE);
                    __move_to_free_list(idp, q);
                }
                spin_unlock_irqrestore(&idp->lock, flags);
                return -ENOMEM;
            }
            up->ary[0] = p;
            up->count = 1;
            up->layer = layers - 1;
            up->prefix = id & idr_layer_prefix_mask(up->layer);
            if (bitmap_full(p->bitmap, IDR_SIZE))
                __set_bit(0, up->bitmap);
            p = up;
        }
        rcu_assign_pointer(idp->top, p);
        idp->layers = layers;
        int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
        if (v != need_grow)
            return v;
    }
}

void idr_fill_slot(struct idr *idp, void *ptr, int id, struct idr_layer **pa)
{
    rcu_assign_pointer(idp->hint, pa[0]);
    rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (struct idr_layer *)ptr);
    pa[0]->count++;
    idr_mark_full(pa, id);
}

void idr_remove_warning(int id)
{
    WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

void sub_remove(struct idr *idp, int shift, int id)
{
    struct idr_layer *p = idp->top;
    struct idr_layer **pa[MAX_IDR_LEVEL + 2];
    struct idr_layer ***paa = &pa[0];

    *paa = nullptr;
    *++paa = &idp->top;
    while (shift > 0 && p) {
        int n = (id >> shift) & IDR_MASK;
        __clear_bit(n, p->bitmap);
        *++paa = &p->ary[n];
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    int n = id & IDR_MASK;
    if (!likely(p != nullptr && test_bit(n, p->bitmap))) {
        idr_remove_warning(id);
        return;
    }
    __clear_bit(n, p->bitmap);
    RCU_INIT_POINTER(p->ary[n], nullptr);
    // Unlink each layer whose count drops to 0, walking up.
    struct idr_layer *to_free = nullptr;
    while (*paa && !--((**paa)->count)) {
        if (to_free)
            free_layer(idp, to_free);
        to_free = **paa;
        **paa-- = nullptr;
    }
    if (!*paa)
        idp->layers = 0;
    if (to_free)
        free_layer(idp, to_free);
}

// Adds (1 << n) to an ID; past 2^31 - 1 the result is negative, which ends
// the walks below.
int id_step(int id, int n) { return (int)((u32)id + (1U << n)); }

extern "C" {
void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
    unsigned long flags;
    spin_lock_irqsave(&ida->idr.lock, flags);
    if (!ida->free_bitmap) {
        ida->free_bitmap = bitmap;
        bitmap = nullptr;
    }
    spin_unlock_irqrestore(&ida->idr.lock, flags);
    kfree(bitmap);
}
}

} // namespace

extern "C" void idr_init_cache(void)
{
    if (idr_layer_cache)
        return;
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0,
                                        SLAB_PANIC, nullptr);
}

// Until start_kernel calls idr_init_cache itself, an early init call does.
static int __init idr_init_cache_call(void)
{
    idr_init_cache();
    return 0;
}
early_initcall(idr_init_cache_call);

extern "C" void idr_init(struct idr *idp)
{
    memset(idp, 0, sizeof(*idp));
    spin_lock_init(&idp->lock);
}
EXPORT_SYMBOL(idr_init);

extern "C" int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int max = end > 0 ? end - 1 : INT_MAX;
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    if (unlikely(max < start))
        return -ENOSPC;
    int id = idr_get_empty_slot(idp, start, pa, gfp_mask, nullptr);
    if (unlikely(id < 0))
        return id;
    if (unlikely(id > max))
        return -ENOSPC;
    idr_fill_slot(idp, ptr, id, pa);
    return id;
}
EXPORT_SYMBOL(idr_alloc);

extern "C" int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int id = idr_alloc(idp, ptr, max(start, idp->cur), end, gfp_mask);
    if (id == -ENOSPC)
        id = idr_alloc(idp, ptr, start, end, gfp_mask);
    // After 2^31 - 1 the cursor turns negative and the next call starts at start.
    if (likely(id >= 0))
        idp->cur = (int)((u32)id + 1);
    return id;
}
EXPORT_SYMBOL(idr_alloc_cyclic);

extern "C" void idr_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(in_interrupt());
    idr_lock_take();
    while (__this_cpu_read(idr_preload_cnt) < (int)MAX_IDR_FREE) {
        idr_lock_release();
        auto *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
        idr_lock_take();
        if (!p)
            break;
        // The lock keeps other preloads out, but not idr_layer_alloc in a
        // task that did not preload, which pops with preemption off: the
        // push must not be preempted half-way either.
        preempt_disable();
        p->ary[0] = __this_cpu_read(idr_preload_head);
        __this_cpu_write(idr_preload_head, p);
        __this_cpu_inc(idr_preload_cnt);
        preempt_enable();
    }
}
EXPORT_SYMBOL(idr_preload);

extern "C" void idr_preload_end(void)
{
    idr_lock_release();
}
EXPORT_SYMBOL(idr_preload_end);

extern "C" void *idr_find_slowpath(struct idr *idp, int id)
{
    if (id < 0)
        return nullptr;
    struct idr_layer *p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (READ_ONCE(p->layer) + 1) * IDR_BITS;
    if (id > idr_max(n / IDR_BITS))
        return nullptr;
    while (n > 0 && p) {
        n -= IDR_BITS;
        p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
    }
    return p;
}
EXPORT_SYMBOL(idr_find_slowpath);

extern "C" void *idr_replace(struct idr *idp, void *ptr, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    struct idr_layer *p = idp->top;
    if (!p || id > idr_max(p->layer + 1))
        return ERR_PTR(-EINVAL);
    for (int n = p->layer * IDR_BITS; n > 0 && p; n -= IDR_BITS)
        p = p->ary[(id >> n) & IDR_MASK];
    int n = id & IDR_MASK;
    if (unlikely(!p || !test_bit(n, p->bitmap)))
        return ERR_PTR(-ENOENT);
    void *old = p->ary[n];
    rcu_assign_pointer(p->ary[n], (struct idr_layer *)ptr);
    return old;
}
EXPORT_SYMBOL(idr_replace);

extern "C" void idr_remove(struct idr *idp, int id)
{
    if (id < 0)
        return;
    // The descent looks only at the ID bits the tree covers: an ID above
    // them would otherwise remove a different one.
    if (id > idr_max(idp->layers)) {
        idr_remove_warning(id);
        return;
    }
    sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
    struct idr_layer *top = idp->top;
    if (top && top->count == 1 && idp->layers > 1 && top->ary[0]) {
        // Only slot 0 of the top is in use: drop one level.
        rcu_assign_pointer(idp->top, top->ary[0]);
        --idp->layers;
        top->count = 0;
        bitmap_clear(top->bitmap, 0, IDR_SIZE);
        free_layer(idp, top);
    }
    while (idp->id_free_cnt >= (int)MAX_IDR_FREE)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}
EXPORT_SYMBOL(idr_remove);

// Depth first in ID order, each layer after its children. Leaf slots hold
// the callers' pointers (or an ida's chunks) and are not followed.
static void free_subtree(struct idr *idp, struct idr_layer *p)
{
    if (p->layer > 0)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->ary[i])
                free_subtree(idp, p->ary[i]);
    free_layer(idp, p);
}

extern "C" {
static void __idr_remove_all(struct idr *idp)
{
    struct idr_layer *top = idp->top;
    RCU_INIT_POINTER(idp->top, nullptr);
    if (top)
        free_subtree(idp, top);
    idp->layers = 0;
}
}

extern "C" void idr_destroy(struct idr *idp)
{
    __idr_remove_all(idp);
    while (idp->id_free_cnt)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}
EXPORT_SYMBOL(idr_destroy);

extern "C" int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    struct idr_layer **paa = &pa[0];

    // The height comes from the top itself, not from idp->layers: a walk
    // under RCU may see the top of a growing or shrinking tree together
    // with the old count, and would hand out layers as pointers.
    struct idr_layer *top = *paa = rcu_dereference_raw(idp->top);
    if (!top)
        return 0;
    int n = (READ_ONCE(top->layer) + 1) * IDR_BITS;
    int max = idr_max(n / IDR_BITS);
    int id = 0;
    while (id >= 0 && id <= max) {
        struct idr_layer *p = *paa;
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
            *++paa = p;
        }
        if (p) {
            if (int err = fn(id, p, data))
                return err;
        }
        id = id_step(id, n);
        while (n < fls(id) && paa > &pa[0]) {
            n += IDR_BITS;
            --paa;
        }
    }
    return 0;
}
EXPORT_SYMBOL(idr_for_each);

extern "C" void *idr_get_next(struct idr *idp, int *nextidp)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    struct idr_layer **paa = &pa[0];
    int id = *nextidp;

    struct idr_layer *p = *paa = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (READ_ONCE(p->layer) + 1) * IDR_BITS;
    int max = idr_max(n / IDR_BITS);

    while (id >= 0 && id <= max) {
        p = *paa;
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
            *++paa = p;
        }
        if (p) {
            *nextidp = id;
            return p;
        }
        // The start may be unaligned: go to the beginning of the next slot
        // at this level, not one slot width further.
        u32 next = ((u32)id + (1U << n)) & ~((1U << n) - 1);
        id = (int)next;
        while (n < fls(id) && paa > &pa[0]) {
            n += IDR_BITS;
            --paa;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(idr_get_next);

static bool idr_add_spare(struct idr *idp, gfp_t gfp_mask)
{
    auto *p = (struct idr_layer *)kmem_cache_alloc(idr_layer_cache, gfp_mask);
    if (p)
        move_to_free_list(idp, p);
    return p;
}

extern "C" int __idr_pre_get(struct idr *idp, gfp_t gfp_mask)
{
    while (idp->id_free_cnt < (int)MAX_IDR_FREE)
        if (!idr_add_spare(idp, gfp_mask))
            return 0;
    return 1;
}
EXPORT_SYMBOL(__idr_pre_get);

extern "C" int __idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    if (starting_id < 0)
        return -EINVAL;
    int rv = idr_get_empty_slot(idp, starting_id, pa, 0, idp);
    if (rv < 0)
        return rv == -ENOMEM ? -EAGAIN : rv;
    idr_fill_slot(idp, ptr, rv, pa);
    *id = rv;
    return 0;
}
EXPORT_SYMBOL(__idr_get_new_above);

// ---- ida ----------------------------------------------------------------------

extern "C" void ida_init(struct ida *ida)
{
    memset(ida, 0, sizeof(*ida));
    idr_init(&ida->idr);
}
EXPORT_SYMBOL(ida_init);

extern "C" int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
    if (!__idr_pre_get(&ida->idr, gfp_mask))
        return 0;
    if (!ida->free_bitmap) {
        auto *bitmap = (struct ida_bitmap *)kmalloc(sizeof(struct ida_bitmap), gfp_mask);
        if (!bitmap)
            return 0;
        free_bitmap(ida, bitmap);
    }
    return 1;
}
EXPORT_SYMBOL(ida_pre_get);

// The first clear bit of a chunk at or after offset, or IDA_BITMAP_BITS. A
// chunk with no more free bits than the offset may have them all below it
// (an ida whose IDs start above 0 keeps such a chunk for ever, never marked
// full): counting the bits below the offset tells without a scan.
static unsigned int ida_chunk_next_free(const struct ida_bitmap *bitmap, unsigned int offset)
{
    // IDs handed out in order find theirs in the offset's own word.
    unsigned int w = offset / BITS_PER_LONG;
    unsigned long here = ~bitmap->bitmap[w] & (~0UL << (offset % BITS_PER_LONG));
    if (here)
        return w * BITS_PER_LONG + (unsigned int)__ffs(here);
    unsigned int free = IDA_BITMAP_BITS - (unsigned int)bitmap->nr_busy;
    if (free <= offset) {
        // Free bits below the offset; within the first word a single free
        // bit needs no count.
        unsigned int below;
        if (offset < BITS_PER_LONG) {
            unsigned long clear = ~bitmap->bitmap[0] & ((1UL << offset) - 1);
            below = free == 1 ? clear != 0 : (unsigned int)hweight_long(clear);
        } else {
            below = offset - (unsigned int)bitmap_weight(bitmap->bitmap, offset);
        }
        if (below == free)
            return IDA_BITMAP_BITS;
    }
    return (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
}

// Gives one spare back after each success: an ida stays small after a burst
// of preloading.
static void ida_give_back(struct ida *ida, bool give_back)
{
    if (give_back && (ida->idr.id_free_cnt || ida->free_bitmap)) {
        struct idr_layer *p = get_from_free_list(&ida->idr);
        if (p)
            kmem_cache_free(idr_layer_cache, p);
    }
}

// IDs handed out in order: the next one, when it is free in the chunk the
// last came from and does not fill it (a full chunk is marked in the tree),
// is taken there without a walk. True with the ID in *p_id.
static __always_inline bool ida_take_in_order(struct ida *ida, int starting_id, int *p_id)
{
    int from = starting_id;
    if (starting_id >= ida->busy_from && starting_id < ida->busy_to)
        from = ida->busy_to;
    struct ida_bitmap *bitmap = ida->hot;
    unsigned int offset = (unsigned int)(from - ida->hot_chunk * (int)IDA_BITMAP_BITS);
    if (from != ida->busy_to || !bitmap || offset >= IDA_BITMAP_BITS ||
        test_bit(offset, bitmap->bitmap) || bitmap->nr_busy >= (long)IDA_BITMAP_BITS - 1)
        return false;
    __set_bit(offset, bitmap->bitmap);
    bitmap->nr_busy++;
    *p_id = from;
    ida->busy_to = from + 1;
    return true;
}

// give_back: hand one spare layer back after a success, as the interface
// does; ida_simple_get leaves it out when it left out the top-up as well.
static int ida_get_new_above_spares(struct ida *ida, int starting_id, int *p_id, bool give_back)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    if (starting_id < 0)
        return -EINVAL;
    if (ida_take_in_order(ida, starting_id, p_id)) {
        ida_give_back(ida, give_back);
        return 0;
    }
    int from = starting_id;
    if (starting_id >= ida->busy_from && starting_id < ida->busy_to)
        from = ida->busy_to;
    int idr_id = from / IDA_BITMAP_BITS;
    int offset = from % IDA_BITMAP_BITS;

    for (;;) {
        int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
        if (t < 0)
            return t == -ENOMEM ? -EAGAIN : t;
        if (t != idr_id)
            offset = 0;
        idr_id = t;
    next_chunk:
        if ((u64)idr_id * IDA_BITMAP_BITS >= MAX_IDR_BIT)
            return -ENOSPC;

        auto *bitmap = (struct ida_bitmap *)pa[0]->ary[idr_id & IDR_MASK];
        if (!bitmap) {
            unsigned long flags;
            spin_lock_irqsave(&ida->idr.lock, flags);
            bitmap = ida->free_bitmap;
            ida->free_bitmap = nullptr;
            spin_unlock_irqrestore(&ida->idr.lock, flags);
            if (!bitmap)
                return -EAGAIN;
            memset(bitmap, 0, sizeof(*bitmap));
            rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (struct idr_layer *)bitmap);
            pa[0]->count++;
        }

        unsigned int bit = ida_chunk_next_free(bitmap, (unsigned int)offset);
        if (bit == IDA_BITMAP_BITS) {
            // This chunk is full past the offset: try the next one, in this
            // leaf when it has a chunk that is not full (the path stays),
            // else from the top.
            offset = 0;
            unsigned int slot = (unsigned int)(idr_id & IDR_MASK) + 1;
            if (slot < IDR_SIZE) {
                slot = next_zero_bit(pa[0]->bitmap, IDR_SIZE, slot);
                if (slot < IDR_SIZE) {
                    idr_id = (idr_id & ~IDR_MASK) | (int)slot;
                    goto next_chunk;
                }
            }
            idr_id = (idr_id | IDR_MASK) + 1;
            continue;
        }
        u64 id = (u64)idr_id * IDA_BITMAP_BITS + bit;
        if (id >= MAX_IDR_BIT)
            return -ENOSPC;
        __set_bit(bit, bitmap->bitmap);
        if (++bitmap->nr_busy == IDA_BITMAP_BITS)
            idr_mark_full(pa, idr_id);
        *p_id = (int)id;
        // The search found the first free ID at or after from: all before
        // it are taken, and so is this one now.
        if (from == ida->busy_to) {
            ida->busy_to = (int)id + 1;
        } else if (from < ida->busy_from && (int)id + 1 >= ida->busy_from) {
            ida->busy_from = from;
            ida->busy_to = max(ida->busy_to, (int)id + 1);
        } else {
            ida->busy_from = from;
            ida->busy_to = (int)id + 1;
        }

        ida->hot = bitmap;
        ida->hot_chunk = idr_id;
        ida_give_back(ida, give_back);
        return 0;
    }
}

extern "C" int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
    return ida_get_new_above_spares(ida, starting_id, p_id, true);
}
EXPORT_SYMBOL(ida_get_new_above);

extern "C" void ida_remove(struct ida *ida, int id)
{
    struct idr_layer *p = ida->idr.top;
    int shift = (ida->idr.layers - 1) * IDR_BITS;
    int idr_id = id / IDA_BITMAP_BITS;
    int offset = id % IDA_BITMAP_BITS;

    if (id < 0 || idr_id > idr_max(ida->idr.layers) || !p)
        goto err;
    if (id >= ida->busy_from && id < ida->busy_to)
        ida->busy_to = id;
    // Clear the full bits on the way down: this chunk will have room.
    while (shift > 0 && p) {
        int n = (idr_id >> shift) & IDR_MASK;
        __clear_bit(n, p->bitmap);
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    if (!p)
        goto err;
    {
        int n = idr_id & IDR_MASK;
        __clear_bit(n, p->bitmap);
        auto *bitmap = (struct ida_bitmap *)p->ary[n];
        if (!bitmap || !test_bit(offset, bitmap->bitmap))
            goto err;
        __clear_bit(offset, bitmap->bitmap);
        if (--bitmap->nr_busy == 0) {
            __set_bit(n, p->bitmap);  // idr_remove expects an allocated slot
            idr_remove(&ida->idr, idr_id);
            if (ida->hot == bitmap)
                ida->hot = nullptr;
            free_bitmap(ida, bitmap);
        }
        return;
    }
err:
    WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}
EXPORT_SYMBOL(ida_remove);

static int ida_free_chunk(int id, void *p, void *data)
{
    kfree(p);
    return 0;
}

// The chunks still in the tree belong to the ida, not to a caller: they go
// too, so that destroying an ida with IDs in use leaks nothing.
extern "C" void ida_destroy(struct ida *ida)
{
    idr_for_each(&ida->idr, ida_free_chunk, nullptr);
    idr_destroy(&ida->idr);
    kfree(ida->free_bitmap);
    ida->free_bitmap = nullptr;
    ida->busy_from = ida->busy_to = 0;
    ida->hot = nullptr;
}
EXPORT_SYMBOL(ida_destroy);

extern "C" int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end,
                              gfp_t gfp_mask)
{
    BUG_ON((int)start < 0);
    BUG_ON((int)end < 0);
    unsigned int max;
    if (end == 0) {
        max = 0x80000000u;
    } else {
        BUG_ON(end < start);
        max = end - 1;
    }
    for (;;) {
        int ret, id;
        bool steady;
        {
            unsigned long flags;
            spin_lock_irqsave(&simple_ida_lock, flags);
            // All spares but one and a spare chunk: the top-up would add one
            // layer that a success hands straight back, leaving the spares
            // as they were. Both are left out then: the spares end the same.
            steady = ida->idr.id_free_cnt == (int)MAX_IDR_FREE - 1 && ida->free_bitmap;
            if (!steady) {
                spin_unlock_irqrestore(&simple_ida_lock, flags);
                if (!ida_pre_get(ida, gfp_mask))
                    return -ENOMEM;
                spin_lock_irqsave(&simple_ida_lock, flags);
            }
            if (ida_take_in_order(ida, (int)start, &id)) {
                ida_give_back(ida, !steady);
                ret = 0;
            } else {
                ret = ida_get_new_above_spares(ida, (int)start, &id, !steady);
            }
            if (ret == -ENOSPC && steady) {
                // A failure hands nothing back: the spares keep the layer
                // the top-up would have added.
                spin_unlock_irqrestore(&simple_ida_lock, flags);
                idr_add_spare(&ida->idr, gfp_mask);
                return ret;
            }
            if (!ret) {
                if ((unsigned int)id > max) {
                    ida_remove(ida, id);
                    ret = -ENOSPC;
                } else {
                    ret = id;
                }
            }
            spin_unlock_irqrestore(&simple_ida_lock, flags);
        }
        if (likely(ret != -EAGAIN))
            return ret;
    }
}
EXPORT_SYMBOL(ida_simple_get);

extern "C" void ida_simple_remove(struct ida *ida, unsigned int id)
{
    BUG_ON((int)id < 0);
    unsigned long flags;
    spin_lock_irqsave(&simple_ida_lock, flags);
    ida_remove(ida, id);
    spin_unlock_irqrestore(&simple_ida_lock, flags);
}
EXPORT_SYMBOL(ida_simple_remove);
