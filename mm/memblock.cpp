// Boot-time memory allocator. Memory and reservations are kept as sorted
// region arrays; an allocation searches the free ranges (memory minus
// reserved) from the top down and reserves what it finds. Only the boot CPU
// runs while this is used, so nothing here takes a lock.
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/mm.h>
#include <tovra/spinlock.h>
#include <x86/page.h>

#define memblock_dbg(fmt, ...) \
    do { if (memblock_debug) printk(KERN_INFO fmt, ##__VA_ARGS__); } while (0)

#define SMP_CACHE_BYTES 64

extern "C" {
struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata;
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata;
// cnt starts at 1 with a zero-sized region as placeholder, so regions[0] can be read even when
// nothing has been added. is_empty() recognises this state and remove_region() restores it.
struct memblock memblock __initdata = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = { .cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                .regions = memblock_memory_init_regions },
    .reserved = { .cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                  .regions = memblock_reserved_init_regions },
};
int memblock_debug __initdata;
unsigned long max_pfn, max_low_pfn, min_low_pfn;
// While this is 0 an array that is full cannot grow, and adding to it fails with -ENOMEM.
int memblock_can_resize __initdata;
// Tells whether the current memory array came from kmalloc, and so whether replacing it needs
// kfree or memblock_free. The next flag does the same for the reserved array.
int memblock_memory_in_slab __initdata;
int memblock_reserved_in_slab __initdata;
}

namespace {

constexpr phys_addr_t PHYS_ADDR_MAX = ~(phys_addr_t)0;

const char *type_name(const struct memblock_type *type)
{
    if (type == &memblock.memory)
        return "memory";
    if (type == &memblock.reserved)
        return "reserved";
    return "unknown";
}

// Shortens size so that base + size does not wrap; returns the new size.
phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
    // For a base 0xfff below PHYS_ADDR_MAX, a size of 0x2000 becomes 0xfff. The exclusive end is
    // then at most PHYS_ADDR_MAX, so later comparisons against base + size hold without overflow
    // checks.
    if (*size > PHYS_ADDR_MAX - base)
        *size = PHYS_ADDR_MAX - base;
    return *size;
}

bool is_empty(const struct memblock_type *type)
{
    return type->cnt == 1 && type->regions[0].size == 0;
}

void insert_region(struct memblock_type *type, unsigned long idx, phys_addr_t base,
                   phys_addr_t size, int nid, unsigned long flags)
{
    // Callers make room first, through memblock_double_array; running out here would write past
    // the array, so it stops the boot.
    BUG_ON(type->cnt >= type->max);
    struct memblock_region *rgn = &type->regions[idx];
    // Moves the cnt - idx entries from idx upwards by one slot. The caller picks idx so that the
    // array stays sorted by base.
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    rgn->base = base;
    rgn->size = size;
    rgn->flags = flags;
    rgn->nid = nid;
    type->cnt++;
    type->total_size += size;
}

void remove_region(struct memblock_type *type, unsigned long r)
{
    // The size must be taken off the total before the move overwrites the entry.
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1],
            (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;
    // Puts the zero-sized placeholder back, keeping cnt at 1 or more.
    if (type->cnt == 0) {
        type->cnt = 1;
        type->regions[0] = { .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES };
    }
}

void merge_regions(struct memblock_type *type)
{
    unsigned long i = 0;
    while (i + 1 < type->cnt) {
        struct memblock_region *a = &type->regions[i];
        struct memblock_region *b = a + 1;
        // Only touching neighbours with equal node and flags are joined: [0x1000, 0x2000) and
        // [0x2000, 0x5000) become [0x1000, 0x5000). Regions that touch but differ in either stay
        // apart.
        if (a->base + a->size != b->base || a->nid != b->nid || a->flags != b->flags) {
            // Neighbours may touch but not overlap; sorted, disjoint regions are what the searches
            // and iterators build on.
            BUG_ON(a->base + a->size > b->base);
            i++;
            continue;
        }
        // i stays put after a merge, so the enlarged region is compared with its new neighbour as
        // well. total_size is unaffected.
        a->size += b->size;
        memmove(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
        type->cnt--;
    }
}

} // namespace

extern "C" {
// Doubles a region array. When it comes from boot memory, the range being
// added to `reserved` [new_area_start, +new_area_size) must not be handed
// out for it. Returns 0 or -1.
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
                                 phys_addr_t new_area_size)
{
    if (!memblock_can_resize)
        return -1;

    phys_addr_t old_size = type->max * sizeof(struct memblock_region);
    phys_addr_t new_size = old_size << 1;
    // Arrays in boot memory are reserved in whole pages, so the old one must be freed with the
    // same rounded size that was reserved for it.
    phys_addr_t old_alloc_size = ALIGN(old_size, (phys_addr_t)PAGE_SIZE);
    phys_addr_t new_alloc_size = ALIGN(new_size, (phys_addr_t)PAGE_SIZE);
    int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab
                                            : &memblock_reserved_in_slab;
    bool use_slab = slab_is_available();
    struct memblock_region *new_array;
    phys_addr_t addr;

    if (use_slab) {
        new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // Only a reservation in progress has to be kept clear of; for the memory array the
        // exclusion is emptied and the search starts at 0.
        if (type != &memblock.reserved)
            new_area_start = new_area_size = 0;
        // Looks above the range being reserved first, then below it. Together the two searches
        // cover everything but that range, which is not in the reserved list yet and would
        // otherwise look free.
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
                                      new_alloc_size, PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
                                          new_alloc_size, PAGE_SIZE);
        new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
               type_name(type), (long)type->max, (long)type->max * 2);
        return -1;
    }
    memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", type_name(type),
                 (long)type->max * 2, (unsigned long long)addr,
                 (unsigned long long)(addr + new_size - 1));

    memcpy(new_array, type->regions, old_size);
    // Clears the upper half, which holds the entries beyond the old max.
    memset(new_array + type->max, 0, old_size);
    struct memblock_region *old_array = type->regions;
    type->regions = new_array;
    type->max <<= 1;

    // The old array is released only after the type points to the new one: memblock_free edits the
    // reserved list, possibly this very type, and needs the larger array in place. The static
    // initial arrays belong to no allocator and are just left behind.
    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions &&
             old_array != memblock_reserved_init_regions)
        memblock_free(__pa(old_array), old_alloc_size);

    // The new array has room for this reservation, so it cannot recurse.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

static int memblock_add_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                               int nid, unsigned long flags)
{
    // base moves along during a pass, so the original is kept for restarting the second pass and
    // for telling memblock_double_array which range to avoid.
    phys_addr_t obase = base;
    phys_addr_t end = base + cap_size(base, &size);
    if (!size)
        return 0;

    // The first real region overwrites the placeholder; inserting next to it would leave an empty
    // entry in the list.
    if (is_empty(type)) {
        type->regions[0] = { .base = base, .size = size, .flags = flags, .nid = nid };
        type->total_size = size;
        return 0;
    }

    // The first pass counts the uncovered pieces and grows the array; the
    // second inserts them. Existing regions keep their node and flags.
    for (bool insert = false;; insert = true) {
        unsigned long nr_new = 0;
        unsigned long i;
        base = obase;
        for (i = 0; i < type->cnt; i++) {
            phys_addr_t rbase = type->regions[i].base;
            phys_addr_t rend = rbase + type->regions[i].size;
            if (rbase >= end)
                break;
            if (rend <= base)
                continue;
            // A gap in front of region i is a new piece. Adding [0x1000, 0x4000) to a list holding
            // [0x2000, 0x3000) finds [0x1000, 0x2000) here and [0x3000, 0x4000) after the loop, so
            // nr_new is 2.
            if (rbase > base) {
                nr_new++;
                // i++ steps over the piece just inserted, so i again names the region that rbase
                // and rend were read from.
                if (insert)
                    insert_region(type, i++, base, rbase - base, nid, flags);
            }
            // Skips what this region already covers; a range that is wholly covered ends with base
            // == end and adds nothing.
            base = min(rend, end);
        }
        if (base < end) {
            nr_new++;
            if (insert)
                insert_region(type, i, base, end - base, nid, flags);
        }
        if (insert)
            break;
        // Room for every piece is secured before the first insertion, so a failure to grow leaves
        // no part of the range in the list.
        while (type->cnt + nr_new > type->max)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
    }
    // The pieces went in separately; joining them with equal neighbours keeps the array short.
    merge_regions(type);
    return 0;
}

// Splits regions at the range's ends so that whole regions
// [*start_rgn, *end_rgn) cover the part of [base, base + size) in the type.
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base,
                                  phys_addr_t size, unsigned long *start_rgn,
                                  unsigned long *end_rgn)
{
    phys_addr_t end = base + cap_size(base, &size);
    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    // At most two entries are added, one split at each end of the range. Making room first means
    // -ENOMEM is returned before any region has been cut.
    while (type->cnt + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (unsigned long i = 0; i < type->cnt; i++) {
        struct memblock_region *rgn = &type->regions[i];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        // Take region [0x1000, 0x5000) and range [0x2000, 0x3000). This case puts [0x1000, 0x2000)
        // at index 0 and leaves [0x2000, 0x5000) at 1; the next turn cuts off [0x3000, 0x5000) and
        // revisits [0x2000, 0x3000), giving start 1 and end 2.
        if (rbase < base) {
            // Head outside the range: split it off, revisit the rest.
            rgn->base = base;
            rgn->size -= base - rbase;
            // insert_region adds the split-off size again, so it is subtracted here to keep the
            // total unchanged.
            type->total_size -= base - rbase;
            insert_region(type, i, rbase, base - rbase, rgn->nid, rgn->flags);
        } else if (rend > end) {
            // Tail outside the range: split off the inside part, revisit it.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            // i-- cancels the loop's i++, so the inside part is looked at next. At i == 0 the
            // unsigned index wraps and the increment brings it back to 0.
            insert_region(type, i--, rbase, end - rbase, rgn->nid, rgn->flags);
        } else {
            // end_rgn is still 0 until the first region inside the range is found, since an end
            // index is at least 1. With no such region both stay 0 and callers loop over nothing.
            if (!*end_rgn)
                *start_rgn = i;
            *end_rgn = i + 1;
        }
    }
    return 0;
}
} // extern "C"

namespace {

int remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;
    if (int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn); ret)
        return ret;
    // Goes from the last region down, so each removal shifts only entries that are already dealt
    // with. Removing a range that is not in the list succeeds and changes nothing.
    for (unsigned long i = end_rgn; i > start_rgn; i--)
        remove_region(type, i - 1);
    return 0;
}

// Applies fn to the memory regions covering the range, then merges.
template <typename Fn>
int update_memory_range(phys_addr_t base, phys_addr_t size, Fn fn)
{
    struct memblock_type *type = &memblock.memory;
    unsigned long start_rgn, end_rgn;
    if (int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn); ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; i++)
        fn(&type->regions[i]);
    // Rejoins the pieces the isolation cut when fn left them equal, and joins neighbours that have
    // become equal through fn.
    merge_regions(type);
    return 0;
}

// Index of the region holding addr, or -1.
long search(const struct memblock_type *type, phys_addr_t addr)
{
    // Binary search over sorted, disjoint, half-open regions. The empty placeholder matches no
    // address, so an empty list gives -1.
    unsigned long lo = 0, hi = type->cnt;
    while (lo < hi) {
        unsigned long mid = lo + (hi - lo) / 2;
        const struct memblock_region *r = &type->regions[mid];
        if (addr < r->base)
            hi = mid;
        else if (addr >= r->base + r->size)
            lo = mid + 1;
        else
            return (long)mid;
    }
    return -1;
}

bool nid_matches(int nid, const struct memblock_region *r)
{
    return nid == NUMA_NO_NODE || nid == r->nid;
}

} // namespace

extern "C" {

int __init memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return memblock_add_region(&memblock.memory, base, size, nid, 0);
}

int __init memblock_add(phys_addr_t base, phys_addr_t size)
{
    // MAX_NUMNODES marks memory whose node is not set yet; memblock_set_node can fill it in later.
    return memblock_add_region(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

int __init memblock_remove(phys_addr_t base, phys_addr_t size)
{
    return remove_range(&memblock.memory, base, size);
}

int __init memblock_free(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    // Only the reservation goes away. The range becomes allocatable again if it is also in the
    // memory list.
    return remove_range(&memblock.reserved, base, size);
}

int __init memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n",
                 (unsigned long long)base, (unsigned long long)(base + size - 1), 0UL,
                 __builtin_return_address(0));
    // Reserving something already reserved, in part or in full, succeeds: only the uncovered
    // pieces are added.
    return memblock_add_region(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int __init memblock_set_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return update_memory_range(base, size, [nid](struct memblock_region *r) { r->nid = nid; });
}

int __init memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return update_memory_range(base, size,
                               [](struct memblock_region *r) { r->flags |= MEMBLOCK_HOTPLUG; });
}

int __init memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return update_memory_range(base, size,
                               [](struct memblock_region *r) { r->flags &= ~MEMBLOCK_HOTPLUG; });
}

// Shrinks each region inwards to multiples of align, which must be a power of two for the rounding
// macros. With align 0x1000, [0x1800, 0x5400) becomes [0x2000, 0x5000).
void __init memblock_trim_memory(phys_addr_t align)
{
    struct memblock_type *mem = &memblock.memory;
    for (unsigned long i = 0; i < mem->cnt; i++) {
        struct memblock_region *r = &mem->regions[i];
        // Passes over the placeholder, which remove_region leaves behind when the last region
        // goes; otherwise the loop could keep removing it.
        if (r->size == 0)
            continue;
        phys_addr_t orig_start = r->base;
        phys_addr_t orig_end = r->base + r->size;
        phys_addr_t start = round_up(orig_start, align);
        phys_addr_t end = round_down(orig_end, align);
        if (start == orig_start && end == orig_end)
            continue;
        if (start >= orig_start && start < end) {     // start < orig_start: rounding wrapped
            mem->total_size -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            // No aligned unit fits, so the region is dropped. i-- makes the loop look at the entry
            // that moved into its place.
            remove_region(mem, i);
            i--;
        }
    }
}

// limit is an amount of memory, not an address. With regions [0, 0x2000) and [0x10000, 0x14000)
// and a limit of 0x3000, the first uses up 0x2000 and the cut falls at 0x10000 + 0x1000 = 0x11000.
// A limit of 0 means no limit.
void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = PHYS_ADDR_MAX;
    struct memblock_region *r;
    for_each_memblock(memory, r) {
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    // The size is capped inside, so this removes everything from max_addr up. If the memory is
    // smaller than the limit, max_addr is still PHYS_ADDR_MAX, the capped size is 0 and nothing is
    // removed.
    remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void __init memblock_set_current_limit(phys_addr_t limit)
{
    // This is the end used for MEMBLOCK_ALLOC_ACCESSIBLE, and the calls that return zeroed virtual
    // blocks clamp their upper limit to it as well.
    memblock.current_limit = limit;
}

void __init memblock_allow_resize(void)
{
    memblock_can_resize = 1;
}

// One step of the walk over memory minus reserved, in ascending order. The cursor packs the memory
// index into the low 32 bits and the gap index into the high 32; 0 starts the walk and all ones
// ends it. Null output pointers are skipped.
void __init __next_free_mem_range(u64 *idx, int nid, phys_addr_t *out_start,
                                  phys_addr_t *out_end, int *out_nid)
{
    struct memblock_type *mem = &memblock.memory;
    struct memblock_type *rsv = &memblock.reserved;
    unsigned long mi = (u32)*idx;
    unsigned long ri = (u32)(*idx >> 32);

    for (; mi < mem->cnt; mi++) {
        struct memblock_region *m = &mem->regions[mi];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;
        if (!nid_matches(nid, m))
            continue;
        // Gap ri lies between reserved regions ri - 1 and ri.
        for (; ri < rsv->cnt + 1; ri++) {
            // cnt reserved regions bound cnt + 1 gaps, the first starting at 0 and the last ending
            // at PHYS_ADDR_MAX. With memory [0x1000, 0x5000) and [0x2000, 0x3000) reserved, gap 0
            // yields [0x1000, 0x2000) and gap 1 yields [0x3000, 0x5000).
            phys_addr_t r_start = ri ? rsv->regions[ri - 1].base + rsv->regions[ri - 1].size : 0;
            phys_addr_t r_end = ri < rsv->cnt ? rsv->regions[ri].base : PHYS_ADDR_MAX;
            // The gap lies beyond this memory region. ri is kept, since the next, higher region
            // may reach into the same gap.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                // Moves on whichever ends first; the other may still overlap what follows.
                if (m_end <= r_end)
                    mi++;
                else
                    ri++;
                *idx = (u32)mi | (u64)ri << 32;
                return;
            }
        }
    }
    *idx = ~0ULL;
}

void __init __next_free_mem_range_rev(u64 *idx, int nid, phys_addr_t *out_start,
                                      phys_addr_t *out_end, int *out_nid)
{
    struct memblock_type *mem = &memblock.memory;
    struct memblock_type *rsv = &memblock.reserved;
    long mi, ri;
    // All ones means "start" on entry and "done" on return, so the walk begins at the highest
    // memory region and the gap above the last reservation.
    if (*idx == ~0ULL) {
        mi = (long)mem->cnt - 1;
        ri = (long)rsv->cnt;
    } else {
        // The casts through s32 restore a sign: an index that went down to -1 is stored as
        // 0xffffffff and has to be read back as -1 to end its loop.
        mi = (s32)(u32)*idx;
        ri = (s32)(u32)(*idx >> 32);
    }

    for (; mi >= 0; mi--) {
        struct memblock_region *m = &mem->regions[mi];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;
        if (!nid_matches(nid, m) || m->size == 0)
            continue;
        for (; ri >= 0; ri--) {
            phys_addr_t r_start = ri ? rsv->regions[ri - 1].base + rsv->regions[ri - 1].size : 0;
            phys_addr_t r_end = ri < (long)rsv->cnt ? rsv->regions[ri].base : PHYS_ADDR_MAX;
            // The gap lies wholly below this memory region, so it is kept for the next lower one.
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                // Mirrors the forward walk: whichever starts higher is used up and moves down.
                if (m_start >= r_start)
                    mi--;
                else
                    ri--;
                // Only one index moves per result, so the state is never
                // both at -1 (which would read as "start again").
                *idx = (u32)mi | (u64)(u32)ri << 32;
                return;
            }
        }
    }
    *idx = ~0ULL;
}

// *idx is incremented before use, so a walk starts with -1, and -1 is also what it holds at the
// end.
void __init __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                                 unsigned long *out_end_pfn, int *out_nid)
{
    struct memblock_type *type = &memblock.memory;
    while (++*idx < (int)type->cnt) {
        struct memblock_region *r = &type->regions[*idx];
        // Only whole pages count. With 4 KB pages, [0x1800, 0x2800) rounds to start 2 and end 2
        // and is skipped.
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        if (!nid_matches(nid, r))
            continue;
        if (out_start_pfn)
            *out_start_pfn = PFN_UP(r->base);
        if (out_end_pfn)
            *out_end_pfn = PFN_DOWN(r->base + r->size);
        if (out_nid)
            *out_nid = r->nid;
        return;
    }
    *idx = -1;
}

// Searches only; the block stays free until the caller reserves it. A result of 0 can stand for
// failure because start is at least PAGE_SIZE. align must be a power of two, with 0 taken as 1.
phys_addr_t __init memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
                                               phys_addr_t start, phys_addr_t end, int nid)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
        end = memblock.current_limit;
    start = max(start, (phys_addr_t)PAGE_SIZE);    // page 0 is never handed out
    // An end below start turns into an empty window, which also keeps the bounds of the clamps
    // below in order.
    end = max(start, end);
    if (!align)
        align = 1;

    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range_reverse(i, nid, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Checked first because this_end - size would wrap to a huge address for a block larger
        // than this_end.
        if (this_end < size)
            continue;
        // Places the block as high as alignment allows. In a free range [0x1000, 0x5000) with size
        // 0x1800 and align 0x1000, 0x5000 - 0x1800 = 0x3800 rounds down to 0x3000. If rounding
        // falls below this_start, the next lower range is tried.
        phys_addr_t cand = round_down(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

phys_addr_t __init memblock_find_in_range(phys_addr_t start, phys_addr_t end,
                                          phys_addr_t size, phys_addr_t align)
{
    return memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE);
}

phys_addr_t __init memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align,
                                           phys_addr_t max_addr, int nid)
{
    phys_addr_t found = memblock_find_in_range_node(size, align, 0, max_addr, nid);
    // Recording the reservation may itself need a bigger array; memblock_double_array is told this
    // range, so the array does not land on the block just found. If recording fails, the block is
    // not handed out.
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

phys_addr_t __init memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

phys_addr_t __init __memblock_alloc_base(phys_addr_t size, phys_addr_t align,
                                         phys_addr_t max_addr)
{
    return memblock_alloc_base_nid(size, align, max_addr, NUMA_NO_NODE);
}

phys_addr_t __init memblock_alloc_base(phys_addr_t size, phys_addr_t align,
                                       phys_addr_t max_addr)
{
    phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
    if (!alloc)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n",
              (unsigned long long)size, (unsigned long long)max_addr);
    return alloc;
}

phys_addr_t __init memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

// Tries the node quietly, then any node; only the second attempt panics.
phys_addr_t __init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    if (phys_addr_t res = memblock_alloc_nid(size, align, nid))
        return res;
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

} // extern "C"

namespace {

// Reserves and zeroes a found block; NULL when nothing was found or the
// reservation could not be recorded.
void *take_block(phys_addr_t addr, phys_addr_t size)
{
    if (!addr || memblock_reserve(addr, size))
        return nullptr;
    void *ptr = __va(addr);
    // The block is cleared through its direct-map address, so it must lie in memory that is
    // already mapped.
    memset(ptr, 0, size);
    return ptr;
}

} // namespace

extern "C" {
static void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align,
                                          phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
    if (WARN_ONCE(nid == MAX_NUMNODES,
                  "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = NUMA_NO_NODE;
    // Once slab is up, allocation belongs to it: warn, but still serve the caller with zeroed
    // memory. GFP_NOWAIT keeps this from sleeping.
    if (WARN_ON_ONCE(slab_is_available()))
        return kzalloc(size, GFP_NOWAIT);
    if (!align)
        align = SMP_CACHE_BYTES;
    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;

    // The order is: the node inside the window, any node inside the window, then both again with
    // the lower bound dropped. The upper bound is kept throughout, and with min_addr at 0 a miss
    // is final.
    for (;;) {
        phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid);
        if (!alloc && nid != NUMA_NO_NODE)
            alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE);
        if (alloc)
            return take_block(alloc, size);
        if (!min_addr)
            return nullptr;
        min_addr = 0;
    }
}

// The core of the bootmem calls: a zeroed block of node nid (NUMA_NO_NODE:
// any) in [goal, limit) at its direct-map address, or NULL.
static void *__init __alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit)
{
    if (limit > memblock.current_limit)
        limit = memblock.current_limit;
    return take_block(memblock_find_in_range_node(size, align, goal, limit, nid), size);
}
}

namespace {

// The node first, then any node; a goal that cannot be met is dropped.
void *alloc_bootmem_nopanic(int nid, unsigned long size, unsigned long align,
                            unsigned long goal, phys_addr_t limit)
{
    if (WARN_ON_ONCE(slab_is_available()))
        return kzalloc(size, GFP_NOWAIT);
    for (;;) {
        void *ptr = __alloc_memory_core_early(nid, size, align, goal, limit);
        if (!ptr && nid != NUMA_NO_NODE)
            ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
        // The goal is a preference and is given up after one round; the limit is kept. With goal
        // already 0 the loop ends here, with or without a block.
        if (ptr || !goal)
            return ptr;
        goal = 0;
    }
}

void *alloc_bootmem_or_panic(int nid, unsigned long size, unsigned long align,
                             unsigned long goal, phys_addr_t limit)
{
    if (void *ptr = alloc_bootmem_nopanic(nid, size, align, goal, limit))
        return ptr;
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

// The bootmem calls' "low" limit.
constexpr phys_addr_t BOOTMEM_LOW_LIMIT = 0x100000000ULL;

} // namespace

extern "C" {

void *__init memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
                                                 phys_addr_t min_addr, phys_addr_t max_addr,
                                                 int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
                 __func__, (unsigned long long)size, (unsigned long long)align, nid,
                 (unsigned long long)min_addr, (unsigned long long)max_addr,
                 __builtin_return_address(0));
    return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *__init memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align,
                                         phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
                 __func__, (unsigned long long)size, (unsigned long long)align, nid,
                 (unsigned long long)min_addr, (unsigned long long)max_addr,
                 __builtin_return_address(0));
    if (void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid))
        return ptr;
    panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
          __func__, (unsigned long long)size, (unsigned long long)align, nid,
          (unsigned long long)min_addr, (unsigned long long)max_addr);
}

void __init __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    // Does what memblock_free does but logs under its own name, and returns no status to the
    // caller.
    remove_range(&memblock.reserved, base, size);
}

void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_bootmem_nopanic(NUMA_NO_NODE, size, align, goal, MEMBLOCK_ALLOC_ANYWHERE);
}

void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_bootmem_or_panic(NUMA_NO_NODE, size, align, goal, MEMBLOCK_ALLOC_ANYWHERE);
}

void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
    // Differs from __alloc_bootmem only in the limit: the block ends at or below 4 GB.
    return alloc_bootmem_or_panic(NUMA_NO_NODE, size, align, goal, BOOTMEM_LOW_LIMIT);
}

void *__init __alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                  unsigned long goal)
{
    return alloc_bootmem_or_panic(pgdat->node_id, size, align, goal, MEMBLOCK_ALLOC_ANYWHERE);
}

void *__init __alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
                                          unsigned long align, unsigned long goal)
{
    return alloc_bootmem_nopanic(pgdat->node_id, size, align, goal, MEMBLOCK_ALLOC_ANYWHERE);
}

// All memory is below 4 GB here: "high" asks nothing more of the search.
void *__init __alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                       unsigned long goal)
{
    return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__init __alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                      unsigned long goal)
{
    return alloc_bootmem_or_panic(pgdat->node_id, size, align, goal, BOOTMEM_LOW_LIMIT);
}

void __init free_bootmem(unsigned long addr, unsigned long size)
{
    memblock_free(addr, size);
}

void __init free_bootmem_node(pg_data_t *pgdat, unsigned long addr, unsigned long size)
{
    (void)pgdat;
    // Reservations are kept by address alone, so the node plays no part in freeing.
    memblock_free(addr, size);
}

phys_addr_t __init memblock_phys_mem_size(void)
{
    return memblock.memory.total_size;
}

phys_addr_t __init memblock_mem_size(unsigned long limit_pfn)
{
    unsigned long pages = 0;
    struct memblock_region *r;
    for_each_memblock(memory, r) {
        // Both ends are cut to limit_pfn, so a region above it counts as zero pages. A region
        // covering pages 2 to 9 with limit_pfn 6 counts 6 - 2 = 4.
        unsigned long start_pfn = min(PFN_UP(r->base), limit_pfn);
        unsigned long end_pfn = min(PFN_DOWN(r->base + r->size), limit_pfn);
        if (end_pfn > start_pfn)        // a region inside one page has none
            pages += end_pfn - start_pfn;
    }
    return PFN_PHYS(pages);
}

phys_addr_t __init memblock_start_of_DRAM(void)
{
    // The array is sorted, so the first region holds the lowest address. An empty list gives 0
    // from the placeholder.
    return memblock.memory.regions[0].base;
}

phys_addr_t __init memblock_end_of_DRAM(void)
{
    const struct memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
    return r->base + r->size;
}

int __init memblock_is_memory(phys_addr_t addr)
{
    return search(&memblock.memory, addr) != -1;
}

int __init memblock_is_reserved(phys_addr_t addr)
{
    return search(&memblock.reserved, addr) != -1;
}

// Only the region holding base is examined. A range running across two touching regions that
// differ in node or flags therefore gives 0, although all of it is memory.
int __init memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    long idx = search(&memblock.memory, base);
    phys_addr_t end = base + cap_size(base, &size);
    if (idx == -1)
        return 0;
    const struct memblock_region *r = &memblock.memory.regions[idx];
    return r->base <= base && r->base + r->size >= end;
}

// True for an overlap of any size, whereas the memory test above wants full cover. Ends are
// exclusive: with [0x2000, 0x3000) reserved, the range [0x1000, 0x2000) does not overlap.
int __init memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + cap_size(base, &size);
    const struct memblock_type *rsv = &memblock.reserved;
    for (unsigned long i = 0; i < rsv->cnt; i++) {
        const struct memblock_region *r = &rsv->regions[i];
        if (r->size && base < r->base + r->size && r->base < end)
            return 1;
    }
    return 0;
}

// Returns the node and the page bounds of the whole region holding pfn. On -1 the two outputs are
// left untouched.
int __init memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn,
                                   unsigned long *end_pfn)
{
    long idx = search(&memblock.memory, PFN_PHYS(pfn));
    if (idx == -1)
        return -1;
    const struct memblock_region *r = &memblock.memory.regions[idx];
    *start_pfn = PFN_DOWN(r->base);
    *end_pfn = PFN_DOWN(r->base + r->size);
    return r->nid;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Hand-over to the page allocator

static int reset_managed_pages_done __initdata;

namespace memblock_detail {

unsigned long __init free_pages_core(unsigned long start, unsigned long end)
{
    unsigned long count = 0;
    while (start < end) {
        // Each block is the largest its start is aligned for, up to MAX_ORDER - 1. Page 0 is
        // aligned for every order and needs its own case because __ffs is undefined for 0.
        unsigned int order = start ? min((unsigned int)__ffs(start), MAX_ORDER - 1u) : MAX_ORDER - 1;
        // Shrinks the block until it fits. Pages 5 to 15 (end 16) go out as order 0 at 5, order 1
        // at 6 and order 3 at 8: 1 + 2 + 8 = 11 pages.
        while (start + (1UL << order) > end)
            order--;
        __free_pages_bootmem(pfn_to_page(start), order);
        start += 1UL << order;
        count += 1UL << order;
    }
    return count;
}

} // namespace memblock_detail

extern "C" {

// Once: the boot hand-over counts every zone's managed pages from zero,
// whichever of high and low memory is handed over first.
void __init reset_all_zones_managed_pages(void)
{
    if (reset_managed_pages_done)
        return;
    struct zone *z;
    for_each_zone(z)
        z->managed_pages = 0;
    reset_managed_pages_done = 1;
}

// Low memory only: high pages are the architecture's to hand over. A region
// array that grew into boot memory stays reserved, because the lists are
// still consulted after the hand-over.
unsigned long __init free_all_bootmem(void)
{
    // Must come before the first page is freed, or the reset would wipe counts already made.
    reset_all_zones_managed_pages();
    unsigned long pages = 0;
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
        // Rounds inwards, so a page that is partly reserved is not handed over. The end is also
        // cut at max_low_pfn, and a range above it gives s >= e and is skipped.
        unsigned long s = PFN_UP(start);
        unsigned long e = min(PFN_DOWN(end), max_low_pfn);
        if (s < e)
            pages += memblock_detail::free_pages_core(s, e);
    }
    totalram_pages += pages;
    return pages;
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    // Rounds inwards to whole pages, so a range smaller than a page may free nothing. The pages go
    // straight to the page allocator one by one, and the region lists are not changed.
    unsigned long end = PFN_DOWN(base + size);
    // After start-up other tasks change the managed and RAM totals too,
    // under their lock.
    spin_guard g(&managed_page_count_lock);
    for (unsigned long pfn = PFN_UP(base); pfn < end; pfn++) {
        __free_pages_bootmem(pfn_to_page(pfn), 0);
        totalram_pages++;
    }
}

void free_bootmem_late(phys_addr_t physaddr, phys_addr_t size)
{
    __memblock_free_late(physaddr, size);
}

} // extern "C"

static void __init memblock_dump(const struct memblock_type *type, const char *name)
{
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        const struct memblock_region *r = &type->regions[i];
        char nid_buf[32] = "";
        // The node is printed only where one has been set; otherwise the buffer stays empty and
        // adds nothing to the line.
        if (r->nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", r->nid);
        printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name,
               (unsigned)i, (unsigned long long)r->base,
               (unsigned long long)(r->base + r->size - 1), (unsigned long long)r->size,
               nid_buf, r->flags);
    }
}

extern "C" void __init __memblock_dump_all(void)
{
    printk(KERN_INFO "MEMBLOCK configuration:\n");
    printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
           (unsigned long long)memblock.memory.total_size,
           (unsigned long long)memblock.reserved.total_size);
    memblock_dump(&memblock.memory, "memory");
    memblock_dump(&memblock.reserved, "reserved");
}

static int __init early_memblock(char *p)
{
    // The argument may be missing, hence the null test. Anything other than "debug" is silently
    // ignored.
    if (p && !strcmp(p, "debug"))
        memblock_debug = 1;
    return 0;
}
// Early parameters are parsed before the ordinary ones, so debug messages can start while boot
// allocations are still going on.
early_param("memblock", early_memblock);

namespace memblock_detail {

// Returns both lists to their static arrays with only the placeholder in them, and clears the
// flags, so that a fresh sequence of calls can start from nothing.
void reset(void)
{
    struct memblock_type *const types[] = { &memblock.memory, &memblock.reserved };
    for (struct memblock_type *type : types) {
        bool in_slab = type == &memblock.memory ? memblock_memory_in_slab
                                                : memblock_reserved_in_slab;
        // A slab array is freed before its pointer is overwritten. An array from boot memory needs
        // no call here, because its reservation vanishes with the list.
        if (in_slab)
            kfree(type->regions);
        type->regions = type == &memblock.memory ? memblock_memory_init_regions
                                                 : memblock_reserved_init_regions;
        memset(type->regions, 0, INIT_MEMBLOCK_REGIONS * sizeof(*type->regions));
        type->cnt = 1;
        type->max = INIT_MEMBLOCK_REGIONS;
        type->total_size = 0;
    }
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock_can_resize = 0;
    reset_managed_pages_done = 0;
    memblock_memory_in_slab = 0;
    memblock_reserved_in_slab = 0;
    memblock_debug = 0;
}

} // namespace memblock_detail
