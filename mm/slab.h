#pragma once
// Inside the slab allocator: state shared by mm/slab.cpp (the allocator) and
// mm/slab_common.cpp (creation, merging, size classes), and the slot and
// order arithmetic, which is plain integer code the host tests run.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/slab_def.h>
#include <tovra/pause_point.h>

struct mem_cgroup;

enum slab_state {
    DOWN,                   // nothing usable
    PARTIAL,                // the kmem_cache_node cache works
    PARTIAL_ARRAYCACHE,     // unused by this allocator
    PARTIAL_NODE,           // unused by this allocator
    UP,                     // kmalloc caches exist
    FULL,                   // sysfs registered
};

extern "C" {
extern enum slab_state slab_state;
extern struct list_head slab_caches;    // newest first; guarded by slab_mutex
extern struct mutex slab_mutex;
extern struct kmem_cache *kmem_cache;   // the cache of cache descriptors
extern struct kmem_cache *kmem_cache_node;
extern int slub_min_order, slub_max_order, slub_min_objects, slub_nomerge;

// The allocator's half of cache creation: 0 or -EINVAL.
int __kmem_cache_create(struct kmem_cache *s, unsigned long flags);
// A compatible existing cache with its reference taken, or NULL.
struct kmem_cache *__kmem_cache_alias(struct mem_cgroup *memcg, const char *name, size_t size,
                                      size_t align, unsigned long flags, void (*ctor)(void *));
// 0, or 1 when objects remain.
int __kmem_cache_shutdown(struct kmem_cache *s);
// Objects not free on the node's partial slabs: exact after
// kmem_cache_shrink, else the free objects of CPU slabs count as used.
unsigned long slab_objects_in_use(struct kmem_cache *s);
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
struct kmem_cache *kmem_cache_create_memcg(struct mem_cgroup *memcg, const char *name,
                                           size_t size, size_t align, unsigned long flags,
                                           void (*ctor)(void *), struct kmem_cache *parent);
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
// The per-CPU slab state of a new cache; false when out of memory.
bool alloc_kmem_cache_cpus(struct kmem_cache *s);
void free_kmem_cache_cpus(struct kmem_cache *s);
// Whether no other cache may ever merge into s.
bool slab_unmergeable(const struct kmem_cache *s);
// Every CPU's slab state of s back to the node, and the pages it freed
// back to the page allocator.
void flush_all(struct kmem_cache *s);
// The sum of get_count over the node's partial slabs, under its list_lock.
unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *));
// New flags, and the layout for them with order (-1: the computed one):
// 0, or -EINVAL with nothing changed.
int slab_resize(struct kmem_cache *s, unsigned long flags, int order);
}

// Tests: reached by kmem_cache_shrink once its array is sized, before it
// flushes the CPUs.
extern pause_point_of<> shrink_sized;

extern "C" {

// /sys/kernel/slab (mm/slab_sysfs.cpp). Once sysfs is up: the cache's
// directory (under its name when it can never merge, else under an id with
// its name as a link), a link for a name merged into it, and the removal
// of its directory. Before, aliases wait on a list.
int sysfs_slab_add(struct kmem_cache *s);
int sysfs_slab_alias(struct kmem_cache *s, const char *name);
void sysfs_slab_remove(struct kmem_cache *s);
}

// Slab debugging (mm/slab_debug.cpp): fill patterns of debug caches.
#define POISON_INUSE        0x5a    // new slab pages, alignment and object padding
#define POISON_FREE         0x6b    // a free object, all bytes but the last
#define POISON_END          0xa5    // the last byte of a free object
#define SLUB_RED_INACTIVE   0xbb    // red zone of a free object
#define SLUB_RED_ACTIVE     0xcc    // red zone of an allocated object

#define TRACK_ADDRS_COUNT   16

// Who last allocated or freed an object (SLAB_STORE_USER).
struct track {
    unsigned long addr;                         // caller; 0: never
    unsigned long addrs[TRACK_ADDRS_COUNT];     // call chain, 0-terminated when shorter
    int cpu;
    int pid;
    unsigned long when;                         // jiffies
};

enum track_item { TRACK_ALLOC, TRACK_FREE };

struct page;

extern "C" {
static inline void *get_freepointer(struct kmem_cache *s, void *object)
{
    return *(void **)((char *)object + s->offset);
}
static inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
    *(void **)((char *)object + s->offset) = fp;
}

// The slab's bit lock, for caches without the double-word exchange.
void slab_lock(struct page *page);
void slab_unlock(struct page *page);

// "slub_debug": flags added to the caches it selects (all when
// slub_debug_slabs is NULL, else those whose name starts with it).
extern int slub_debug;
extern char *slub_debug_slabs;
extern int disable_higher_order_debug;
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
                               void (*ctor)(void *));
// Checks of debug caches in the slow paths. 1: the object may be handed out.
int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object,
                           unsigned long addr);
// The node with its list_lock held (interrupts saved in *flags), or NULL
// when the free is refused.
struct kmem_cache_node *free_debug_processing(struct kmem_cache *s, struct page *page,
                                              void *object, unsigned long addr,
                                              unsigned long *flags);
void init_object(struct kmem_cache *s, void *object, u8 val);
void init_tracking(struct kmem_cache *s, void *object);
int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val);
int slab_pad_check(struct kmem_cache *s, struct page *page);
// Parses the option's text after "slub_debug" (also for tests).
int setup_slub_debug(char *str);
// Reports the objects of page still allocated; text is a format with the
// cache's name.
void list_slab_objects(struct kmem_cache *s, struct page *page, const char *text);
// Checks every slab on the node's lists: the slabs counted, or -ENOMEM.
long validate_slab_cache(struct kmem_cache *s);
// The call sites of the allocations (TRACK_ALLOC) or frees of the
// objects in use, one line each, into a page: the text's length.
int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc);
}

namespace slab_geometry {

constexpr unsigned long PAGE_BYTES = 4096;
constexpr int MAX_OBJS_PER_PAGE = 32767;    // the 15-bit object count
constexpr int MAX_ORDER_LIMIT = 11;
constexpr int OO_SHIFT = 16;
constexpr unsigned long OO_MASK = (1UL << OO_SHIFT) - 1;

constexpr int fls_u(unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; }
// Page order of a byte count (0 for up to one page).
constexpr int page_order(unsigned long size)
{
    int order = 0;
    for (unsigned long s = (size - 1) >> 12; s; s >>= 1)
        order++;
    return order;
}

constexpr unsigned long oo_make(int order, unsigned long size, int reserved)
{
    return ((unsigned long)order << OO_SHIFT) + ((PAGE_BYTES << order) - reserved) / size;
}
constexpr int oo_order(unsigned long x) { return (int)(x >> OO_SHIFT); }
constexpr int oo_objects(unsigned long x) { return (int)(x & OO_MASK); }

constexpr unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) / a * a; }

// The alignment of a cache; cache_line is the boot CPU's line size.
constexpr unsigned long alignment(unsigned long flags, unsigned long align, unsigned long size,
                                  unsigned long cache_line)
{
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned long ralign = cache_line;
        while (size <= ralign / 2)
            ralign /= 2;
        if (ralign > align)
            align = ralign;
    }
    if (align < 8)
        align = 8;
    return align_up(align, 4);
}

struct tunables {
    int min_order;
    int max_order;
    int min_objects;        // 0: from the CPU count
    int nr_cpu_ids;
};

// The lowest order from min_order up to max_order whose waste is at most
// 1/fract_leftover of the slab; max_order + 1 when none fits.
extern "C" constexpr int slab_order(unsigned long size, int min_objects, int max_order,
                                    int fract_leftover, int reserved, int min_order)
{
    if (((PAGE_BYTES << min_order) - reserved) / size > (unsigned long)MAX_OBJS_PER_PAGE)
        return page_order(size * MAX_OBJS_PER_PAGE) - 1;
    int start = fls_u(min_objects * size - 1) - 12;
    if (start < min_order)
        start = min_order;
    int order;
    for (order = start; order <= max_order; order++) {
        unsigned long slab_size = PAGE_BYTES << order;
        if (slab_size < min_objects * size + reserved)
            continue;
        unsigned long rem = (slab_size - reserved) % size;
        if (rem <= slab_size / fract_leftover)
            break;
    }
    return order;
}

// The slab order of a cache with this slot size; negative when none up to
// MAX_ORDER holds one object.
extern "C" constexpr int calculate_order(unsigned long size, int reserved, const tunables &t)
{
    int min_objects = t.min_objects;
    if (!min_objects)
        min_objects = 4 * (fls_u(t.nr_cpu_ids) + 1);
    int max_objects = (int)(((PAGE_BYTES << t.max_order) - reserved) / size);
    if (max_objects < min_objects)
        min_objects = max_objects;
    while (min_objects > 1) {
        for (int fraction = 16; fraction >= 4; fraction /= 2) {
            int order = slab_order(size, min_objects, t.max_order, fraction, reserved, t.min_order);
            if (order <= t.max_order)
                return order;
        }
        min_objects--;
    }
    int order = slab_order(size, 1, t.max_order, 1, reserved, t.min_order);
    if (order <= t.max_order)
        return order;
    order = slab_order(size, 1, MAX_ORDER_LIMIT, 1, reserved, t.min_order);
    if (order < MAX_ORDER_LIMIT)
        return order;
    return -38;     // -ENOSYS
}

constexpr unsigned long min_partial_of(unsigned long size)
{
    unsigned long mp = (unsigned long)(fls_u(size) - 1) / 2;
    return mp < 5 ? 5 : mp > 10 ? 10 : mp;
}

constexpr int cpu_partial_of(unsigned long size, unsigned long flags)
{
    if (flags & SLAB_DEBUG_FLAGS)
        return 0;
    return size >= PAGE_BYTES ? 2 : size >= 1024 ? 6 : size >= 256 ? 13 : 30;
}

// Slot layout of a cache: where the free pointer lives, where metadata
// starts, and the slot size.
struct layout {
    int inuse;
    int offset;
    int size;
};

constexpr int TRACK_SIZE = sizeof(struct track);   // one allocation or free record
static_assert(TRACK_SIZE == 80);

constexpr layout slot_layout(unsigned long object_size, unsigned long flags, bool has_ctor,
                             unsigned long align)
{
    unsigned long size = align_up(object_size, 4);
    if ((flags & SLAB_RED_ZONE) && size == object_size)
        size += 4;
    layout l{ (int)size, 0, 0 };
    if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || has_ctor) {
        l.offset = (int)size;
        size += 4;
    }
    if (flags & SLAB_STORE_USER)
        size += 2 * TRACK_SIZE;
    if (flags & SLAB_RED_ZONE)
        size += 4;
    l.size = (int)align_up(size, align);
    return l;
}

// Every size goes to a class that holds it, and to the smallest one; the
// table agrees with the computed index.
constexpr bool size_classes_tight()
{
    for (unsigned long n = 1; n <= KMALLOC_MAX_CACHE_SIZE; n++) {
        if (n <= 192 && size_index[(n - 1) / 8] != kmalloc_index(n))
            return false;
        unsigned int got = kmalloc_size(kmalloc_index(n));
        if (got < n)
            return false;
        for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++)
            if (kmalloc_size(i) >= n && kmalloc_size(i) < got)
                return false;
    }
    return true;
}

} // namespace slab_geometry
