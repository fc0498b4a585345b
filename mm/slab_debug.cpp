// Slab debugging: red zones around objects, poison in free ones, the last
// allocating and freeing callers, and the checks of every allocation and
// free of a debug cache in the slow paths. What a check finds is reported,
// repaired to the expected pattern where it can be, and taints the kernel;
// the allocator runs on.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include <tovra/smp.h>
#include <tovra/hexdump.h>
#include <tovra/stacktrace.h>
#include <tovra/bitops.h>
#include <tovra/ctype.h>
#include <tovra/cpumask.h>
#include <tovra/bitmap.h>
#include <tovra/slab.h>
#include <tovra/math64.h>
#include <x86/processor.h>
#include "slab.h"

using namespace slab_geometry;

extern "C" {

int slub_debug;
char *slub_debug_slabs;
int disable_higher_order_debug;

void slab_lock(struct page *page)
{
    while (test_and_set_bit(PG_locked, &page->flags))
        cpu_relax();
}

void slab_unlock(struct page *page) { clear_bit(PG_locked, &page->flags); }

} // extern "C"

namespace {

constexpr unsigned long DEBUG_DEFAULT_FLAGS =
    SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
static_assert(DEBUG_DEFAULT_FLAGS == 0x10d00);

inline u8 *slab_start(struct page *page) { return (u8 *)page_address(page); }

// Where the tracking records start: after the free pointer when it lies
// outside the object, else at inuse.
inline struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
    char *p = (char *)object + (s->offset ? s->offset + (int)sizeof(void *) : s->inuse);
    return (struct track *)p + alloc;
}

// Whether object is the start of a slot of this slab.
inline bool check_valid_pointer(struct kmem_cache *s, struct page *page, const void *object)
{
    if (!object)
        return true;
    const u8 *base = slab_start(page);
    const u8 *o = (const u8 *)object;
    if (o < base || o >= base + page->objects * s->size || (o - base) % s->size)
        return false;
    return true;
}

// The end of the metadata: tracking records, or the free pointer, or inuse.
inline int metadata_end(struct kmem_cache *s)
{
    int off = s->offset ? s->offset + (int)sizeof(void *) : s->inuse;
    if (s->flags & SLAB_STORE_USER)
        off += 2 * (int)sizeof(struct track);
    return off;
}

const u8 *first_mismatch(const u8 *start, u8 value, unsigned int bytes)
{
    for (unsigned int i = 0; i < bytes; i++)
        if (start[i] != value)
            return start + i;
    return nullptr;
}

void restore_bytes(struct kmem_cache *s, const char *message, u8 data, void *from, void *to);

} // namespace

extern "C" {

static void slab_bug(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
static void slab_fix(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
static void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
    __printf(3, 4);

static void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_ERR "========================================"
                    "=====================================\n");
    printk(KERN_ERR "BUG %s (%s): %s\n", s->name, print_tainted(), buf);
    printk(KERN_ERR "----------------------------------------"
                    "-------------------------------------\n\n");
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

static void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_ERR "FIX %s: %s\n", s->name, buf);
}

static void print_page_info(struct page *page)
{
    printk(KERN_ERR "INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", page,
           page->objects, page->inuse, page->freelist, page->flags);
}

static void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    slab_bug(s, "%s", buf);
    print_page_info(page);
    dump_stack();
}

static void print_track(const char *s, struct track *t)
{
    if (!t->addr)
        return;
    printk(KERN_ERR "INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr,
           jiffies - t->when, t->cpu, t->pid);
    for (int i = 0; i < TRACK_ADDRS_COUNT && t->addrs[i]; i++)
        printk(KERN_ERR "\t%pS\n", (void *)t->addrs[i]);
}

static void print_tracking(struct kmem_cache *s, void *object)
{
    if (!(s->flags & SLAB_STORE_USER))
        return;
    print_track("Allocated", get_track(s, object, TRACK_ALLOC));
    print_track("Freed", get_track(s, object, TRACK_FREE));
}

static void print_section(const char *text, u8 *addr, unsigned int length)
{
    print_hex_dump(KERN_ERR, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, true);
}

static void print_trailer(struct kmem_cache *s, struct page *page, u8 *p)
{
    u8 *addr = slab_start(page);
    print_tracking(s, p);
    print_page_info(page);
    printk(KERN_ERR "INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr,
           get_freepointer(s, p));
    if (p > addr + 16)
        print_section("Bytes b4 ", p - 16, 16);
    print_section("Object ", p, min_t(unsigned long, s->object_size, PAGE_SIZE));
    if (s->flags & SLAB_RED_ZONE)
        print_section("Redzone ", p + s->object_size, s->inuse - s->object_size);
    int off = metadata_end(s);
    if (off != s->size)
        print_section("Padding ", p + off, s->size - off);
    dump_stack();
}

static void object_err(struct kmem_cache *s, struct page *page, u8 *object, const char *reason)
{
    slab_bug(s, "%s", reason);
    print_trailer(s, page, object);
}

static void set_track(struct kmem_cache *s, void *object, enum track_item alloc,
                      unsigned long addr)
{
    struct track *p = get_track(s, object, alloc);
    if (!addr) {
        memset(p, 0, sizeof(*p));
        return;
    }
    struct stack_trace trace = {};
    trace.max_entries = TRACK_ADDRS_COUNT;
    trace.entries = p->addrs;
    trace.skip = 3;
    save_stack_trace(&trace);
    // The end marker is of no use here.
    if (trace.nr_entries && trace.entries[trace.nr_entries - 1] == STACK_TRACE_END)
        trace.nr_entries--;
    for (unsigned int i = trace.nr_entries; i < TRACK_ADDRS_COUNT; i++)
        p->addrs[i] = 0;
    p->addr = addr;
    p->cpu = (int)smp_processor_id();
    p->pid = current->pid;
    p->when = jiffies;
}

void init_tracking(struct kmem_cache *s, void *object)
{
    if (!(s->flags & SLAB_STORE_USER))
        return;
    set_track(s, object, TRACK_FREE, 0UL);
    set_track(s, object, TRACK_ALLOC, 0UL);
}

void init_object(struct kmem_cache *s, void *object, u8 val)
{
    u8 *p = (u8 *)object;
    if (s->flags & __OBJECT_POISON) {
        memset(p, POISON_FREE, s->object_size - 1);
        p[s->object_size - 1] = POISON_END;
    }
    if (s->flags & SLAB_RED_ZONE)
        memset(p + s->object_size, val, s->inuse - s->object_size);
}

static int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object,
                                  const char *what, u8 *start, unsigned int value,
                                  unsigned int bytes)
{
    const u8 *fault = first_mismatch(start, (u8)value, bytes);
    if (!fault)
        return 1;
    u8 *end = start + bytes;
    while (end > fault && end[-1] == value)
        end--;
    slab_bug(s, "%s overwritten", what);
    printk(KERN_ERR "INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1,
           *fault, value);
    print_trailer(s, page, object);
    restore_bytes(s, what, (u8)value, (void *)fault, end);
    return 0;
}

// The padding after the metadata; repaired, never fatal.
static int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
{
    int off = metadata_end(s);
    if (s->size == off)
        return 1;
    return check_bytes_and_report(s, page, p, "Object padding", p + off, POISON_INUSE,
                                  s->size - off);
}

int slab_pad_check(struct kmem_cache *s, struct page *page)
{
    if (!(s->flags & SLAB_POISON))
        return 1;
    u8 *start = slab_start(page);
    int length = (int)((PAGE_SIZE << compound_order(page)) - s->reserved);
    u8 *end = start + length;
    int remainder = length % s->size;
    if (!remainder)
        return 1;
    // The tail's start is fixed before end moves back to the last bad
    // byte: counted from the moved end it would reach into the last slot.
    u8 *pad = end - remainder;
    const u8 *fault = first_mismatch(pad, POISON_INUSE, remainder);
    if (!fault)
        return 1;
    while (end > fault && end[-1] == POISON_INUSE)
        end--;
    slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, end - 1);
    print_section("Padding ", pad, remainder);
    restore_bytes(s, "slab padding", POISON_INUSE, pad, end);
    return 0;
}

int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val)
{
    u8 *p = (u8 *)object;
    u8 *endobject = p + s->object_size;
    if (s->flags & SLAB_RED_ZONE) {
        if (!check_bytes_and_report(s, page, p, "Redzone", endobject, val,
                                    s->inuse - s->object_size))
            return 0;
    } else if ((s->flags & SLAB_POISON) && s->object_size < s->inuse) {
        check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_INUSE,
                               s->inuse - s->object_size);
    }
    if (s->flags & SLAB_POISON) {
        if (val != SLUB_RED_ACTIVE && (s->flags & __OBJECT_POISON) &&
            (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE,
                                     s->object_size - 1) ||
             !check_bytes_and_report(s, page, p, "Poison", p + s->object_size - 1, POISON_END,
                                     1)))
            return 0;
        check_pad_bytes(s, page, p);
    }
    // The free pointer overlays an allocated object's data.
    if (!s->offset && val == SLUB_RED_ACTIVE)
        return 1;
    if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
        object_err(s, page, p, "Freepointer corrupt");
        set_freepointer(s, p, nullptr);
        return 0;
    }
    return 1;
}

static int check_slab(struct kmem_cache *s, struct page *page)
{
    if (!PageSlab(page)) {
        slab_err(s, page, "Not a valid slab page");
        return 0;
    }
    int maxobj = (int)min_t(unsigned long,
                            ((PAGE_SIZE << compound_order(page)) - s->reserved) / s->size,
                            (unsigned long)MAX_OBJS_PER_PAGE);
    if (page->objects > maxobj) {
        slab_err(s, page, "objects %u > max %u", page->objects, maxobj);
        return 0;
    }
    if (page->inuse > page->objects) {
        slab_err(s, page, "inuse %u > max %u", page->inuse, page->objects);
        return 0;
    }
    slab_pad_check(s, page);
    return 1;
}

// Whether search is on the slab's freelist; repairs a broken chain and the
// counts on the way. Slab lock held.
static int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
    int nr = 0;
    void *fp = page->freelist;
    void *object = nullptr;
    while (fp && nr <= page->objects) {
        if (fp == search)
            return 1;
        if (!check_valid_pointer(s, page, fp)) {
            if (object) {
                object_err(s, page, (u8 *)object, "Freechain corrupt");
                set_freepointer(s, object, nullptr);
            } else {
                slab_err(s, page, "Freepointer corrupt");
                page->freelist = nullptr;
                page->inuse = page->objects;
                slab_fix(s, "Freelist cleared");
                return 0;
            }
            break;
        }
        object = fp;
        fp = get_freepointer(s, object);
        nr++;
    }
    int max_objects = (int)min_t(unsigned long,
                                 ((PAGE_SIZE << compound_order(page)) - s->reserved) / s->size,
                                 (unsigned long)MAX_OBJS_PER_PAGE);
    if (page->objects != max_objects) {
        slab_err(s, page, "Wrong number of objects. Found %d but should be %d", page->objects,
                 max_objects);
        page->objects = max_objects;
        slab_fix(s, "Number of objects adjusted.");
    }
    if (page->inuse != page->objects - nr) {
        slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", page->inuse,
                 page->objects - nr);
        page->inuse = page->objects - nr;
        slab_fix(s, "Object count adjusted.");
    }
    return search == nullptr;
}

static void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
    if (!(s->flags & SLAB_TRACE))
        return;
    printk(KERN_INFO "TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free",
           object, page->inuse, page->freelist);
    if (!alloc)
        print_section("Object ", (u8 *)object, s->object_size);
    dump_stack();
}

int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object,
                           unsigned long addr)
{
    if (!check_slab(s, page))
        goto bad;
    if (!check_valid_pointer(s, page, object)) {
        object_err(s, page, (u8 *)object, "Freelist Pointer check fails");
        goto bad;
    }
    if (!check_object(s, page, object, SLUB_RED_INACTIVE))
        goto bad;
    if (s->flags & SLAB_STORE_USER)
        set_track(s, object, TRACK_ALLOC, addr);
    trace(s, page, object, 1);
    init_object(s, object, SLUB_RED_ACTIVE);
    return 1;
bad:
    if (PageSlab(page)) {
        // The freelist cannot be trusted: the slab is given up.
        slab_fix(s, "Marking all objects used");
        page->inuse = page->objects;
        page->freelist = nullptr;
    }
    return 0;
}

struct kmem_cache_node *free_debug_processing(struct kmem_cache *s, struct page *page,
                                              void *object, unsigned long addr,
                                              unsigned long *flags)
{
    struct kmem_cache_node *n = s->node[0];
    raw_spin_lock_irqsave(&n->list_lock, *flags);
    slab_lock(page);
    if (!check_slab(s, page))
        goto fail;
    if (!check_valid_pointer(s, page, object)) {
        slab_err(s, page, "Invalid object pointer 0x%p", object);
        goto fail;
    }
    if (on_freelist(s, page, object)) {
        object_err(s, page, (u8 *)object, "Object already free");
        goto fail;
    }
    // A failed check repaired what it could: the free goes on.
    check_object(s, page, object, SLUB_RED_ACTIVE);
    if (unlikely(s != page->slab_cache)) {
        if (!PageSlab(page)) {
            slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
        } else if (!page->slab_cache) {
            printk(KERN_ERR "SLUB <none>: no slab for object 0x%p.\n", object);
            dump_stack();
        } else {
            object_err(s, page, (u8 *)object, "page slab pointer corrupt.");
        }
        goto fail;
    }
    if (s->flags & SLAB_STORE_USER)
        set_track(s, object, TRACK_FREE, addr);
    trace(s, page, object, 0);
    init_object(s, object, SLUB_RED_INACTIVE);
    slab_unlock(page);
    return n;
fail:
    slab_unlock(page);
    raw_spin_unlock_irqrestore(&n->list_lock, *flags);
    slab_fix(s, "Object at 0x%p not freed", object);
    return nullptr;
}

int setup_slub_debug(char *str)
{
    slub_debug = (int)DEBUG_DEFAULT_FLAGS;
    slub_debug_slabs = nullptr;
    if (*str++ != '=' || !*str)
        return 1;       // no options: everything on
    if (*str == ',')
        goto check_slabs;   // the defaults for some caches
    if (tolower(*str) == 'o') {
        // Debugging that would raise a cache's order is dropped.
        disable_higher_order_debug = 1;
        goto out;
    }
    slub_debug = 0;
    if (*str == '-')
        goto out;
    for (; *str && *str != ','; str++) {
        switch (tolower(*str)) {
        case 'f': slub_debug |= SLAB_DEBUG_FREE; break;
        case 'z': slub_debug |= SLAB_RED_ZONE; break;
        case 'p': slub_debug |= SLAB_POISON; break;
        case 'u': slub_debug |= SLAB_STORE_USER; break;
        case 't': slub_debug |= SLAB_TRACE; break;
        case 'a': break;    // failure injection: nothing here
        default:
            printk(KERN_ERR "slub_debug option '%c' unknown. skipped\n", *str);
        }
    }
check_slabs:
    if (*str == ',')
        slub_debug_slabs = str + 1;
out:
    return 1;
}
__setup("slub_debug", setup_slub_debug);

unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
                               void (*ctor)(void *))
{
    (void)object_size;
    (void)ctor;
    // The kmalloc caches are named only after their creation: no prefix
    // matches them then.
    if (slub_debug && (!slub_debug_slabs ||
                       (name && !strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)))))
        flags |= (unsigned long)slub_debug;
    return flags;
}

// ---------------------------------------------------------------------------
// Objects left at destruction, validation and the call-site lists.

} // extern "C"

namespace {

inline unsigned int slab_index(const void *p, struct kmem_cache *s, const void *addr)
{
    return (unsigned int)(((const u8 *)p - (const u8 *)addr) / s->size);
}

// Marks the free slots of page in map. A broken chain ends the walk: only
// validation reports and repairs it.
void get_map(struct kmem_cache *s, struct page *page, unsigned long *map)
{
    void *addr = page_address(page);
    int nr = 0;
    for (void *p = page->freelist; p && nr < page->objects && check_valid_pointer(s, page, p);
         p = get_freepointer(s, p), nr++)
        set_bit(slab_index(p, s, addr), map);
}

unsigned long *alloc_slot_map(struct kmem_cache *s, gfp_t gfp)
{
    return (unsigned long *)kzalloc(BITS_TO_LONGS(oo_objects(s->max.x)) * sizeof(long), gfp);
}

} // namespace

extern "C" {

void list_slab_objects(struct kmem_cache *s, struct page *page, const char *text)
{
    u8 *addr = slab_start(page);
    auto *map = (unsigned long *)kzalloc(BITS_TO_LONGS(page->objects) * sizeof(long),
                                         GFP_ATOMIC);
    if (!map)
        return;
    slab_err(s, page, text, s->name);
    slab_lock(page);
    get_map(s, page, map);
    for (int i = 0; i < page->objects; i++) {
        u8 *p = addr + i * s->size;
        if (test_bit(i, map))
            continue;
        printk(KERN_ERR "INFO: Object 0x%p @offset=%tu\n", p, p - addr);
        print_tracking(s, p);
    }
    slab_unlock(page);
    kfree(map);
}

// Slab lock held.
static int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
    if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
        return 0;
    u8 *addr = slab_start(page);
    bitmap_zero(map, page->objects);
    get_map(s, page, map);
    for (int i = 0; i < page->objects; i++)
        if (test_bit(i, map) && !check_object(s, page, addr + i * s->size, SLUB_RED_INACTIVE))
            return 0;
    for (int i = 0; i < page->objects; i++)
        if (!test_bit(i, map) && !check_object(s, page, addr + i * s->size, SLUB_RED_ACTIVE))
            return 0;
    return 1;
}

static void validate_slab_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
    slab_lock(page);
    validate_slab(s, page, map);
    slab_unlock(page);
}

static unsigned long validate_slab_node(struct kmem_cache *s, struct kmem_cache_node *n,
                                        unsigned long *map)
{
    unsigned long count = 0;
    raw_spin_guard_irqsave g(&n->list_lock);
    struct page *page;
    list_for_each_entry(page, &n->partial, lru) {
        validate_slab_slab(s, page, map);
        count++;
    }
    if (count != n->nr_partial)
        printk(KERN_ERR "SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name,
               (long)count, (long)n->nr_partial);
    if (!(s->flags & SLAB_STORE_USER))
        return count;
    list_for_each_entry(page, &n->full, lru) {
        validate_slab_slab(s, page, map);
        count++;
    }
    if ((long)count != atomic_long_read(&n->nr_slabs))
        printk(KERN_ERR "SLUB: %s %ld slabs counted but counter=%ld\n", s->name, (long)count,
               atomic_long_read(&n->nr_slabs));
    return count;
}

long validate_slab_cache(struct kmem_cache *s)
{
    unsigned long *map = alloc_slot_map(s, GFP_KERNEL);
    if (!map)
        return -ENOMEM;
    flush_all(s);
    long count = (long)validate_slab_node(s, s->node[0], map);
    kfree(map);
    return count;
}

// One call site of alloc_calls or free_calls.
struct location {
    unsigned long count;
    unsigned long addr;
    long long sum_time;
    long min_time;
    long max_time;
    long min_pid;
    long max_pid;
    struct cpumask cpus;
    unsigned long nodes[BITS_TO_LONGS(MAX_NUMNODES)];
};

// The call sites, sorted by addr, in whole pages.
struct loc_track {
    unsigned long max;
    unsigned long count;
    struct location *loc;
};

static void free_loc_track(struct loc_track *t)
{
    if (t->max)
        free_pages((unsigned long)t->loc, get_order(sizeof(struct location) * t->max));
}

static int alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
    unsigned int order = get_order(sizeof(struct location) * max);
    auto *l = (struct location *)__get_free_pages(flags, order);
    if (!l)
        return 0;
    if (t->count) {
        memcpy(l, t->loc, sizeof(struct location) * t->count);
        free_loc_track(t);
    }
    t->max = max;
    t->loc = l;
    return 1;
}

// An overwritten record must not set a bit outside the set.
static void set_track_cpu(struct location *l, struct track *track)
{
    if ((unsigned int)track->cpu < NR_CPUS)
        cpumask_set_cpu(track->cpu, &l->cpus);
}

// Counts track at its caller's entry; 0 when a new entry has no room.
static int add_location(struct loc_track *t, struct track *track)
{
    long age = (long)(jiffies - track->when);
    unsigned long caddr = track->addr;
    long start = -1, end = (long)t->count;
    for (;;) {
        long pos = start + (end - start + 1) / 2;
        // Past the last entry: caddr goes before end.
        if (pos == end)
            break;
        struct location *l = &t->loc[pos];
        if (caddr == l->addr) {
            l->count++;
            if (track->when) {
                l->sum_time += age;
                if (age < l->min_time)
                    l->min_time = age;
                if (age > l->max_time)
                    l->max_time = age;
                if (track->pid < l->min_pid)
                    l->min_pid = track->pid;
                if (track->pid > l->max_pid)
                    l->max_pid = track->pid;
                set_track_cpu(l, track);
            }
            set_bit(0, l->nodes);
            return 1;
        }
        if (caddr < l->addr)
            end = pos;
        else
            start = pos;
    }
    if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
        return 0;
    struct location *l = &t->loc[end];
    if ((unsigned long)end < t->count)
        memmove(l + 1, l, (t->count - end) * sizeof(struct location));
    t->count++;
    l->count = 1;
    l->addr = caddr;
    l->sum_time = age;
    l->min_time = age;
    l->max_time = age;
    l->min_pid = track->pid;
    l->max_pid = track->pid;
    cpumask_clear(&l->cpus);
    set_track_cpu(l, track);
    bitmap_zero(l->nodes, MAX_NUMNODES);
    set_bit(0, l->nodes);
    return 1;
}

static void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page,
                         enum track_item alloc, unsigned long *map)
{
    u8 *addr = slab_start(page);
    // A count beyond the map is a broken slab: validation reports it.
    if (page->objects > oo_objects(s->max.x))
        return;
    bitmap_zero(map, page->objects);
    get_map(s, page, map);
    for (int i = 0; i < page->objects; i++)
        if (!test_bit(i, map))
            add_location(t, get_track(s, addr + i * s->size, alloc));
}

// The text stops taking lines a symbol and a line's figures before the
// page's end, and CPU lists a little before.
constexpr int LOC_LINES_END = 3773;
constexpr int LOC_CPUS_END = 4036;

int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc)
{
    struct loc_track t = { 0, 0, nullptr };
    unsigned long *map = alloc_slot_map(s, GFP_KERNEL);
    if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(struct location), GFP_TEMPORARY)) {
        kfree(map);
        return sprintf(buf, "Out of memory\n");
    }
    flush_all(s);
    struct kmem_cache_node *n = s->node[0];
    if (atomic_long_read(&n->nr_slabs)) {
        raw_spin_guard_irqsave g(&n->list_lock);
        struct page *page;
        list_for_each_entry(page, &n->partial, lru)
            process_slab(&t, s, page, alloc, map);
        list_for_each_entry(page, &n->full, lru)
            process_slab(&t, s, page, alloc, map);
    }
    int len = 0;
    for (unsigned long i = 0; i < t.count; i++) {
        struct location *l = &t.loc[i];
        if (len > LOC_LINES_END)
            break;
        len += scnprintf(buf + len, PAGE_SIZE - len, "%7ld ", (long)l->count);
        if (l->addr)
            len += scnprintf(buf + len, PAGE_SIZE - len, "%pS", (void *)l->addr);
        else
            len += scnprintf(buf + len, PAGE_SIZE - len, "<not-available>");
        if (l->sum_time != l->min_time)
            len += scnprintf(buf + len, PAGE_SIZE - len, " age=%ld/%ld/%ld", l->min_time,
                             (long)div64_s64(l->sum_time, (s64)l->count), l->max_time);
        else
            len += scnprintf(buf + len, PAGE_SIZE - len, " age=%ld", l->min_time);
        if (l->min_pid != l->max_pid)
            len += scnprintf(buf + len, PAGE_SIZE - len, " pid=%ld-%ld", l->min_pid, l->max_pid);
        else
            len += scnprintf(buf + len, PAGE_SIZE - len, " pid=%ld", l->min_pid);
        if (num_online_cpus() > 1 && !cpumask_empty(&l->cpus) && len < LOC_CPUS_END) {
            len += scnprintf(buf + len, PAGE_SIZE - len, " cpus=");
            if (PAGE_SIZE - len > 50)
                len += cpulist_scnprintf(buf + len, (int)(PAGE_SIZE - len - 50), &l->cpus);
        }
        len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    }
    free_loc_track(&t);
    kfree(map);
    if (!t.count)
        len = sprintf(buf, "No data\n");
    return len;
}

} // extern "C"

namespace {

void restore_bytes(struct kmem_cache *s, const char *message, u8 data, void *from, void *to)
{
    (void)message;
    slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, (u8 *)to - 1, data);
    memset(from, data, (u8 *)to - (u8 *)from);
}

} // namespace
