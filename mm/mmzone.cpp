// The node and its zones: iteration, zonelists, pageblock flags, compound
// pages and bad-page reports.
#include <tovra/vmalloc.h>
#include <tovra/page_cgroup.h>
#include <tovra/kobject.h>
#include <tovra/sysctl.h>
#include <tovra/stop_machine.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/memblock.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/cpuset.h>
#include "page_alloc_internal.h"

extern "C" {
// The only node; the iterators, zonelists and boot code below work on this object.
struct pglist_data contig_page_data;
EXPORT_SYMBOL(contig_page_data);
// Index of the zone the Movable zone is carved from, chosen by find_zone_movable_pfns();
// zone_extent() uses its upper limit as the Movable zone's end.
int movable_zone;
// Set by build_all_zonelists() when memory is too small for grouping, and read by
// set_pageblock_migratetype().
int page_group_by_mobility_disabled __read_mostly;
unsigned long vm_total_pages;
// Indexed by zone type, so the order must match enum zone_type. zone->name points straight at
// these strings.
const char *const zone_names[MAX_NR_ZONES] = { "DMA", "Normal", "HighMem", "Movable" };
}

extern "C" struct pglist_data *first_online_pgdat(void)
{
    return &contig_page_data;
}

extern "C" struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
    return nullptr;
}

// Zones lie side by side in node_zones, so stepping is pointer arithmetic and empty zones are
// visited too. The fallback node serves a zone whose zone_pgdat has not been filled in yet. The
// last array element gives null, which ends the walk.
extern "C" struct zone *next_zone(struct zone *zone)
{
    struct pglist_data *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;
    if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
        return zone + 1;
    return nullptr;
}

// Moves the cursor on to an entry allowed by highest_zoneidx and hands its zone back through the
// last argument. The node mask takes no part, there being one node.
extern "C" struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                               nodemask_t *nodes, struct zone **zone)
{
    return zonelist_next_allowed(z, highest_zoneidx, zone);
}

extern "C" void lruvec_init(struct lruvec *lruvec)
{
    // Clearing comes first, since it would wipe the list heads. It also wipes lruvec->zone, so a
    // caller sets that pointer afterwards.
    memset(lruvec, 0, sizeof(*lruvec));
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        INIT_LIST_HEAD(&lruvec->lists[lru]);
}

// ---------------------------------------------------------------------------
// Pageblock flags (see pageblock_field)

extern "C" unsigned long get_pageblock_flags_mask(struct page *page, unsigned long end_bitidx,
                                                  unsigned long mask)
{
    pageblock_pos pos = pageblock_field(page, end_bitidx);
    // One lock-free read of the shared word. The mask applies after the shift, so it is given as
    // if the field began at bit 0.
    return (READ_ONCE(*pos.word) >> pos.shift) & mask;
}

extern "C" void set_pageblock_flags_mask(struct page *page, unsigned long flags,
                                         unsigned long end_bitidx, unsigned long mask)
{
    pageblock_pos pos = pageblock_field(page, end_bitidx);
    // Several pageblocks share the word, so a plain store could undo a neighbour's update. The
    // loop retries from the value cmpxchg() returned until no one else changed the word in
    // between. With word 0x541, mask 7, shift 8 and flags 2, the field is cleared to give 0x041
    // and then filled to give 0x241.
    unsigned long word = READ_ONCE(*pos.word);
    for (;;) {
        unsigned long want = (word & ~(mask << pos.shift)) | ((flags & mask) << pos.shift);
        unsigned long old = cmpxchg(pos.word, word, want);
        if (old == word)
            return;
        word = old;
    }
}

extern "C" void set_pageblock_migratetype(struct page *page, int migratetype)
{
    // With grouping off, the types below MIGRATE_PCPTYPES collapse into one, so ordinary free
    // pages are not split between lists. Types from MIGRATE_PCPTYPES upwards are stored as given.
    if (unlikely(page_group_by_mobility_disabled) && migratetype < MIGRATE_PCPTYPES)
        migratetype = MIGRATE_UNMOVABLE;
    set_pageblock_flags_mask(page, (unsigned long)migratetype, PB_migrate_end, MIGRATETYPE_MASK);
}

// ---------------------------------------------------------------------------
// Zonelists

// Highest zone first, so that an allocation prefers its highest allowed
// zone and falls back downwards.
extern "C" {
static void build_zonelists(pg_data_t *pgdat)
{
    struct zonelist *zl = &pgdat->node_zonelists[0];
    int n = 0;
    // Unpopulated zones are left out and n counts the entries kept. With only Normal and HighMem
    // populated the list is HighMem, Normal, then the terminator.
    for (int j = MAX_NR_ZONES - 1; j >= 0; j--) {
        struct zone *zone = &pgdat->node_zones[j];
        if (populated_zone(zone))
            zl->_zonerefs[n++] = { zone, j };
    }
    // The terminator's index 0 is not above any limit a caller can pass, so a scan that skips
    // entries above its limit stops here and finds the null zone.
    zl->_zonerefs[n] = { nullptr, 0 };
    zl->zlcache_ptr = nullptr;
    // The allocator's first question, answered once.
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone;
        zl->_first_allowed[j] = zonelist_next_allowed(zl->_zonerefs, (enum zone_type)j, &zone);
    }
}
}

extern "C" {
static int __build_all_zonelists(void *arg)
{
    // The argument is null during boot. A node other than the static one gets its lists built
    // first; the static node is rebuilt in either case, and once only.
    auto *data = (pg_data_t *)arg;
    if (data && data != &contig_page_data)
        build_zonelists(data);
    build_zonelists(&contig_page_data);
    page_alloc_detail::reset_boot_pagesets();
    return 0;
}
}

extern "C" void mminit_verify_zonelist(void)
{
    if (mminit_loglevel < 1)
        return;
    pg_data_t *pgdat = &contig_page_data;
    // Prints, for each populated zone, the fallback order of an allocation limited to that zone.
    // Silent unless mminit_loglevel is at least 1.
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!populated_zone(zone))
            continue;
        printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", "general", 0, zone->name);
        struct zoneref *z;
        struct zone *zz;
        for_each_zone_zonelist(zz, z, pgdat->node_zonelists, (enum zone_type)i)
            pr_cont("0:%s ", zz->name);
        pr_cont("\n");
    }
}

// The zone lists are always built in zone order (one node).
enum { ZONELIST_ORDER_DEFAULT, ZONELIST_ORDER_NODE, ZONELIST_ORDER_ZONE };
// A const array at namespace scope has internal linkage in C++; this earlier extern declaration
// gives the definition external C linkage.
extern "C" const char *const zonelist_order_name[3];
const char *const zonelist_order_name[3] = { "Default", "Node", "Zone" };

extern "C" void build_all_zonelists(pg_data_t *pgdat, struct zone *zone)
{
    // After start-up allocators on other CPUs walk the lists: they are
    // rebuilt with every CPU stopped.
    if (system_state == SYSTEM_BOOTING) {
        __build_all_zonelists(nullptr);
        mminit_verify_zonelist();
        cpuset_init_current_mems_allowed();
    } else {
        // The zonelists are rewritten in place, so no CPU may be part-way through one. At boot
        // there is no such reader and the function is called directly.
        stop_machine(__build_all_zonelists, pgdat, nullptr);
        mminit_verify_zonelist();
    }
    vm_total_pages = nr_free_pagecache_pages();
    // Grouping needs room for at least one pageblock per migrate type. With blocks of 1024 pages
    // and 5 types, for example, it is turned off below 5120 pages. Recomputed at each rebuild, so
    // it can switch back on when memory grows.
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
           zonelist_order_name[ZONELIST_ORDER_ZONE], page_group_by_mobility_disabled ? "off" : "on",
           (long)vm_total_pages);
}

// ---------------------------------------------------------------------------
// Compound pages

extern "C" void prep_compound_page(struct page *page, unsigned long order)
{
    // An order-2 page has one head and three tails; order 0 has no tails and the loop does not
    // run.
    unsigned long nr_pages = 1UL << order;
    set_compound_page_dtor(page, free_compound_page);
    set_compound_order(page, order);
    __SetPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        // Tails carry no references of their own. Each points back to the head through first_page,
        // the link that destroy_compound_page() verifies.
        set_page_count(p, 0);
        p->first_page = page;
        __SetPageTail(p);
    }
}

extern "C" int destroy_compound_page(struct page *page, unsigned long order)
{
    // Counts inconsistencies instead of stopping at the first, so that the head flag and each tail
    // flag are cleared even on a damaged page. The loop follows the caller's order, not the one
    // stored in the page.
    int bad = 0;
    if (unlikely(compound_order(page) != order)) {
        bad_page(page, "wrong compound order", 0);
        bad++;
    }
    __ClearPageHead(page);
    for (unsigned long i = 1; i < (1UL << order); i++) {
        struct page *p = page + i;
        // first_page is compared only when the tail flag is set, so one tail adds at most one to
        // the count. The reports name the head page, not the tail.
        if (unlikely(!PageTail(p))) {
            bad_page(page, "PageTail not set", 0);
            bad++;
        } else if (unlikely(p->first_page != page)) {
            bad_page(page, "first_page not consistent", 0);
            bad++;
        }
        __ClearPageTail(p);
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Reports

struct pageflag_name {
    // One row of the table dump_page_flags() uses to turn bits into words.
    unsigned long mask;
    const char *name;
};

// Pastes the flag's name onto PG_, so PF(dirty, "dirty") becomes { 1UL << PG_dirty, "dirty" }.
#define PF(bit, name) { 1UL << PG_##bit, name }
extern "C" const struct pageflag_name pageflag_names[] = {
    PF(locked, "locked"), PF(error, "error"), PF(referenced, "referenced"),
    PF(uptodate, "uptodate"), PF(dirty, "dirty"), PF(lru, "lru"), PF(active, "active"),
    PF(slab, "slab"), PF(owner_priv_1, "owner_priv_1"), PF(arch_1, "arch_1"),
    PF(reserved, "reserved"), PF(private, "private"), PF(private_2, "private_2"),
    PF(writeback, "writeback"), PF(head, "head"), PF(tail, "tail"),
    PF(swapcache, "swapcache"), PF(mappedtodisk, "mappedtodisk"), PF(reclaim, "reclaim"),
    PF(swapbacked, "swapbacked"), PF(unevictable, "unevictable"), PF(mlocked, "mlocked"),
    PF(uncached, "uncached"), PF(hwpoison, "hwpoison"),
};
#undef PF
// A page flag added without a name here stops the build.
static_assert(ARRAY_SIZE(pageflag_names) == NR_PAGEFLAGS);

extern "C" void dump_page_flags(unsigned long flags)
{
    const char *delim = "";
    printk(KERN_ALERT "page flags: %#lx(", flags);
    // The raw word has already been printed whole; only the bits in this mask are decoded into
    // names.
    flags &= PAGE_FLAGS_CHECK_AT_PREP;
    for (const pageflag_name &pf : pageflag_names) {
        if (!flags)
            break;
        if ((flags & pf.mask) != pf.mask)
            continue;
        // Each named bit is removed, which lets the loop end early and leaves just the unnamed
        // bits for the hexadecimal tail. Locked and dirty together print as "locked|dirty", in
        // table order.
        flags &= ~pf.mask;
        pr_cont("%s%s", delim, pf.name);
        delim = "|";
    }
    if (flags)
        pr_cont("%s%#lx", delim, flags);
    pr_cont(")\n");
}

extern "C" void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
    printk(KERN_ALERT "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page,
           atomic_read(&page->_count), page_mapcount(page), page->mapping, page->index);
    dump_page_flags(page->flags);
    if (reason)
        pr_alert("page dumped because: %s\n", reason);
    // dump_page() passes 0 for badflags, so this part is printed only for callers that name the
    // offending bits.
    if (page->flags & badflags) {
        pr_alert("bad because of flags:\n");
        dump_page_flags(page->flags & badflags);
    }
}

extern "C" void dump_page(struct page *page, const char *reason)
{
    dump_page_badflags(page, reason, 0);
}

void page_alloc_detail::bad_page_report(struct page *page, const char *reason,
                                        unsigned long bad_flags)
{
    // At most 60 reports a minute; a lost update of these only changes how
    // many are printed (two CPUs may step past 60 at once: hence >=).
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // Comes before the rate limit, so a suppressed report still taints the kernel.
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    // After 60 reports the rest are only counted until resume has passed. The first one after that
    // prints the suppressed count and clears nr_shown, which opens a new window. time_before()
    // copes with jiffies wrapping around.
    if (nr_shown >= 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    // Only the first report of a window sets its end, so later ones do not push the end further
    // out.
    if (nr_shown++ == 0)
        resume = jiffies + 60 * 250;

    pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
             page_to_pfn(page));
    dump_page_badflags(page, reason, bad_flags);
    print_modules();
    dump_stack();
}

extern "C" void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
    // Poisoned pages were reported when the error was found.
    if (!PageHWPoison(page))
        page_alloc_detail::bad_page_report(page, reason, bad_flags);
    // It must no longer look like a free block.
    atomic_set(&page->_mapcount, -1);
}

// ---------------------------------------------------------------------------
// Start-up: zone boundaries, the memory map and the zones

extern "C" {
// Biased by alloc_node_mem_map() so that it is indexed by absolute frame number even when memory
// does not start at frame 0.
struct page *mem_map;
EXPORT_SYMBOL(mem_map);
// One past the last frame the map covers, whereas highest_memmap_pfn is itself the last
// initialised frame. Comparisons differ accordingly: pfn >= max_mapnr is outside.
unsigned long max_mapnr;
unsigned long highest_memmap_pfn __read_mostly;
// Sums built up by free_area_init_core(); alloc_large_system_hash() sizes its tables from them, so
// it has to run later.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
int mminit_loglevel;
// /sys/kernel/mm.
struct kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
}
postcore_initcall(mm_sysfs_init);

extern "C" {
// Frame limits for each zone, half open: [lowest, highest). The Movable entry stays 0 in both,
// since its extent comes from zone_movable_pfn. These are init data, so only boot code may touch
// them.
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
// First frame of the Movable zone; 0 means there is none.
unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
// Requested sizes in pages, 0 when the option was not given.
unsigned long required_kernelcore __initdata;
unsigned long required_movablecore __initdata;
unsigned long dma_reserve __initdata;
}

extern "C" {
static int __init cmdline_parse_core(char *p, unsigned long *core)
{
    if (!p)
        return -EINVAL;
    // memparse() accepts size suffixes: with 4 KiB pages "512M" becomes 536870912 bytes and then
    // 131072 pages. The value stays in 64 bits until it is known to fit, because on a 32-bit
    // kernel the page count can exceed an unsigned long.
    unsigned long long coremem = memparse(p, &p);
    // A typing error on the command line, not a kernel fault: no trace,
    // and the count stands for all memory there is.
    if ((coremem >> PAGE_SHIFT) > ULONG_MAX) {
        pr_warn("memory size %llu does not fit in pages\n", coremem);
        *core = ULONG_MAX;
        return 0;
    }
    *core = (unsigned long)(coremem >> PAGE_SHIFT);
    return 0;
}
}

static int __init cmdline_parse_kernelcore(char *p)
{
    return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
    return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

static int __init set_mminit_loglevel(char *str)
{
    // get_option() returns 0 when it finds no number, which becomes -EINVAL.
    return get_option(&str, &mminit_loglevel) ? 0 : -EINVAL;
}
early_param("mminit_loglevel", set_mminit_loglevel);

extern "C" void __init set_dma_reserve(unsigned long new_dma_reserve)
{
    // In pages. free_area_init_core() takes it off the lowest zone, so it has an effect only if
    // set before the zones are initialised.
    dma_reserve = new_dma_reserve;
}

// Calls fn(start_pfn, end_pfn) for each memory range of the node.
template <typename Fn>
static void for_each_node_range(Fn fn)
{
    int i;
    unsigned long start, end;
    // Node 0 is the only one asked for, so the callback needs no node number.
    for_each_mem_pfn_range(i, 0, &start, &end, nullptr)
        fn(start, end);
}

static void __init node_pfn_bounds(unsigned long *start_pfn, unsigned long *end_pfn)
{
    *start_pfn = ULONG_MAX;
    *end_pfn = 0;
    // Gives the outer bounds, holes included: ranges [1, 159) and [256, 1000) yield 1 and 1000.
    // With no memory at all both results are 0, which free_area_init_nodes() tests for.
    for_each_node_range([&](unsigned long s, unsigned long e) {
        *start_pfn = min(*start_pfn, s);
        *end_pfn = max(*end_pfn, e);
    });
    if (*start_pfn == ULONG_MAX)
        *start_pfn = 0;
}

// Where the Movable zone starts, from "kernelcore" and "movablecore".
static void __init find_zone_movable_pfns(void)
{
    movable_zone = -1;
    // Picks the highest zone below Movable that is not empty, as the Movable zone is cut from the
    // top of memory. Stays -1 if all of them are empty.
    for (int zi = ZONE_MOVABLE - 1; zi >= 0; zi--) {
        if (arch_zone_highest_possible_pfn[zi] > arch_zone_lowest_possible_pfn[zi]) {
            movable_zone = zi;
            break;
        }
    }
    // Turns a request for movable memory into the equivalent one for kernel memory. Of 262144
    // pages with 65536 asked to be movable, 196608 remain for the kernel; if "kernelcore" was
    // given too, the larger kernel share wins.
    if (required_movablecore) {
        unsigned long totalpages = 0;
        for_each_node_range([&](unsigned long s, unsigned long e) { totalpages += e - s; });
        unsigned long movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
        unsigned long corepages = totalpages > movablecore ? totalpages - movablecore : 0;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    // Without a request zone_movable_pfn stays 0 and no Movable zone is made. ZONE_NORMAL stands
    // in when no zone was found, so movable_zone leaves here as a valid index.
    if (!required_kernelcore || movable_zone < 0) {
        if (movable_zone < 0)
            movable_zone = ZONE_NORMAL;
        return;
    }
    unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
    unsigned long remaining = required_kernelcore;
    int i;
    unsigned long start, end;
    // Spends the kernel's share from the lowest memory upwards; Movable starts where it runs out.
    // With the source zone at 0x38000, a share of 0x50000 and one range [0x100, 0x80000), 0x37f00
    // pages go below the zone and the remaining 0x18100 inside it, ending at 0x50100.
    for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
        if (start >= end)
            continue;
        // Memory below the zone the Movable zone is taken from is always
        // kernel memory.
        if (start < usable_startpfn) {
            unsigned long kernel_pages = min(end, usable_startpfn) - start;
            // The min() keeps the unsigned count from wrapping when low memory alone exceeds the
            // request. With nothing remaining, the Movable zone starts at the first usable frame.
            remaining -= min(kernel_pages, remaining);
            if (end <= usable_startpfn) {
                zone_movable_pfn[0] = end;
                continue;
            }
            start = usable_startpfn;
        }
        unsigned long size_pages = min(end - start, remaining);
        zone_movable_pfn[0] = start + size_pages;
        remaining -= size_pages;
        if (!remaining)
            break;
    }
    // Aligned so that a free block of the largest order does not straddle the border between the
    // two zones. With chunks of 0x400 pages, 0x50100 becomes 0x50400.
    zone_movable_pfn[0] = roundup(zone_movable_pfn[0], MAX_ORDER_NR_PAGES);
}

// The extent of zone j, cut for the Movable zone and clamped to the node.
static void __init zone_extent(int j, unsigned long node_start, unsigned long node_end,
                               unsigned long *zone_start, unsigned long *zone_end)
{
    unsigned long s = arch_zone_lowest_possible_pfn[j];
    unsigned long e = arch_zone_highest_possible_pfn[j];
    unsigned long zmp = zone_movable_pfn[0];
    // Three cases once a Movable zone exists: Movable itself starts at zmp, a zone straddling zmp
    // ends there, and a zone wholly above it becomes empty. HighMem [0x38000, 0x80000) with zmp
    // 0x50400 keeps [0x38000, 0x50400) and Movable gets the rest.
    if (zmp) {
        if (j == ZONE_MOVABLE) {
            s = zmp;
            e = min(node_end, arch_zone_highest_possible_pfn[movable_zone]);
        } else if (s < zmp && e > zmp) {
            e = zmp;
        } else if (s >= zmp) {
            s = e;
        }
    }
    s = max(s, node_start);
    e = min(e, node_end);
    // An empty or out-of-node zone can come out reversed after clamping. Making both ends equal
    // keeps e - s at 0 instead of wrapping, which callers rely on when they subtract.
    if (e < s)
        e = s;
    *zone_start = s;
    *zone_end = e;
}

static unsigned long __init absent_pages_in_range(unsigned long start, unsigned long end)
{
    // Holes are what is left after subtracting each memory range's overlap. For [0, 1000) with
    // memory at [1, 159) and [256, 1000), 158 + 744 = 902 pages are present and 98 absent. Needs
    // start <= end.
    unsigned long present = 0;
    for_each_node_range([&](unsigned long s, unsigned long e) {
        s = max(s, start);
        e = min(e, end);
        if (e > s)
            present += e - s;
    });
    return (end - start) - present;
}

extern "C" {
static void __init alloc_node_mem_map(struct pglist_data *pgdat)
{
    if (!pgdat->node_spanned_pages)
        return;
    if (!pgdat->node_mem_map) {
        // Whole chunks of the largest order, so that every buddy has a
        // descriptor.
        unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
        // For a node covering frames 1 to 999 and chunks of 1024 pages, descriptors are allocated
        // for 0 to 1023. Frame 0 and frames 1000 to 1023 are cleared, and node_mem_map points at
        // the descriptor of frame 1.
        unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages,
                                  MAX_ORDER_NR_PAGES);
        // Not zeroed: memmap_init_zone writes every descriptor of the
        // node's zones, and only the round-out beyond them is cleared here.
        phys_addr_t size = (phys_addr_t)(end - start) * sizeof(struct page);
        // Prefers memory of the node itself and then takes any. Boot cannot go on without the map,
        // so a second failure panics.
        phys_addr_t phys = memblock_alloc_nid(size, 64, pgdat->node_id);
        if (!phys)
            phys = memblock_alloc_nid(size, 64, NUMA_NO_NODE);
        if (!phys)
            panic("Cannot allocate the memory map of %lu pages\n", end - start);
        auto *map = (struct page *)__va(phys);
        unsigned long node_end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
        memset(map, 0, (pgdat->node_start_pfn - start) * sizeof(struct page));
        memset(map + (node_end - start), 0, (end - node_end) * sizeof(struct page));
        pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
    }
    // Subtracting the first frame number makes mem_map[pfn] the descriptor of frame pfn.
    mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
    max_mapnr = max(max_mapnr, pgdat->node_start_pfn + pgdat->node_spanned_pages);
    printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n",
           pgdat->node_id, (unsigned long)pgdat, (unsigned long)pgdat->node_mem_map);
}
}

static unsigned long __init usemap_size(unsigned long zone_start_pfn, unsigned long zonesize)
{
    // The zone's offset within its first pageblock is added, because a zone starting mid-block can
    // touch one block more. With 1024-page blocks, a zone of 1024 pages starting at frame 1 needs
    // two.
    unsigned long size = roundup((zone_start_pfn & (pageblock_nr_pages - 1)) + zonesize,
                                 pageblock_nr_pages);
    unsigned long bits = (size >> pageblock_order) * NR_PAGEBLOCK_BITS;
    // Rounds the bits up to whole 32-bit units and returns bytes, so two blocks of 4 bits each
    // take 4 bytes.
    return roundup(bits, 32UL) / 8;
}

// One bit-wait head per 256 pages, a power of two between 4 and 4096.
extern "C" {
static unsigned long wait_table_hash_nr_entries(unsigned long pages)
{
    // Doubles until 256 pages per head cover the zone: 100000 pages give 512 heads, because 256
    // heads reach only 65536. A tiny zone still gets 4.
    unsigned long size = 4;

    while (size < 4096 && size * 256 < pages)
        size <<= 1;
    return size;
}
}

extern "C" int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
    // Reads zone->zone_pgdat for the node to allocate from, so that must be set already. On
    // failure the zone is left unchanged.
    unsigned long entries = wait_table_hash_nr_entries(zone_size_pages);
    auto *table = (wait_queue_head_t *)memblock_virt_alloc_try_nid_nopanic(
        entries * sizeof(wait_queue_head_t), 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
        zone->zone_pgdat->node_id);

    if (!table)
        return -ENOMEM;
    for (unsigned long i = 0; i < entries; i++)
        __init_waitqueue_head(&table[i], "zone->wait_table", nullptr);
    zone->wait_table_hash_nr_entries = entries;
    // The entry count is a power of two, so its lowest set bit is its logarithm: 512 entries give
    // 9 bits.
    zone->wait_table_bits = (unsigned long)__ffs(entries);
    zone->wait_table = table;
    return 0;
}

extern "C" int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
                                         unsigned long size, enum memmap_context context)
{
    struct pglist_data *pgdat = zone->zone_pgdat;
    if (int err = zone_wait_table_init(zone, size))
        return err;
    // One past the highest zone index in use, so gaps below count: if only zone 2 is non-empty,
    // nr_zones is 3.
    pgdat->nr_zones = max(pgdat->nr_zones, zone_idx(zone) + 1);
    zone->zone_start_pfn = zone_start_pfn;
    if (mminit_loglevel > 2)
        printk(KERN_DEBUG "mminit::memmap_init Initialising map node %d zone %lu pfns %lu -> %lu\n",
               pgdat->node_id, (unsigned long)zone_idx(zone), zone_start_pfn,
               zone_start_pfn + size);
    // The list heads must be valid before any page is freed into the zone; boot memory is handed
    // over later.
    for (int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].nr_free = 0;
    }
    return 0;
}

// Every frame starts reserved with one reference; the boot allocator's
// hand-over releases the free ones.
extern "C" void memmap_init_zone(unsigned long size, int nid, unsigned long zone,
                                 unsigned long start_pfn, enum memmap_context context)
{
    unsigned long end_pfn = start_pfn + size;
    struct zone *z = &NODE_DATA(nid)->node_zones[zone];
    // The size test keeps end_pfn - 1 from wrapping for an empty zone at frame 0.
    if (size && highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;
    // Every field is written: the map is not zeroed beforehand. Nothing
    // else looks at these pages yet, so plain stores do.
    const unsigned long flags = zone << ZONES_PGSHIFT | 1UL << PG_reserved;
    // Eight frames a round: the loop's own steps are shared.
#pragma GCC unroll 8
    for (struct page *page = pfn_to_page(start_pfn), *end = pfn_to_page(end_pfn); page < end;
         page++) {
        // Stores the entire word, so the zone number and the reserved bit are its only contents.
        page->flags = flags;
        page->mapping = nullptr;
        page->index = 0;
        atomic_set(&page->_mapcount, -1);
        atomic_set(&page->_count, 1);
        page->lru.next = &page->lru;
        page->lru.prev = &page->lru;
        set_page_private(page, 0);
    }
    // Marks the blocks from the first aligned frame on. This writes through the zone's pageblock
    // flags and checks its span, so the flags array, zone_start_pfn and spanned_pages must be set
    // before the call.
    unsigned long pfn = ALIGN(start_pfn, pageblock_nr_pages);
    for (; pfn < end_pfn; pfn += pageblock_nr_pages)
        if (zone_spans_pfn(z, pfn))
            set_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE);
}

static void __init free_area_init_core(struct pglist_data *pgdat, unsigned long node_end)
{
    // Advances by the size of each non-empty zone, which works because those zones follow one
    // another without gaps in their spans.
    unsigned long zone_start_pfn = pgdat->node_start_pfn;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = &pgdat->node_zones[j];
        unsigned long zs, ze;
        zone_extent(j, pgdat->node_start_pfn, node_end, &zs, &ze);
        unsigned long size = ze - zs;
        // size includes holes and realsize does not. absent_pages_in_range() is skipped for an
        // empty zone.
        unsigned long realsize = size - (size ? absent_pages_in_range(zs, ze) : 0);

        // Descriptors are needed for holes too, hence size and not realsize. At 32 bytes a
        // descriptor and 4 KiB pages, 262144 frames take 2048 pages.
        unsigned long memmap_pages = PAGE_ALIGN(size * sizeof(struct page)) >> PAGE_SHIFT;
        unsigned long freesize = realsize;
        // A sparse zone may hold fewer pages than its map needs. The map is then not subtracted,
        // since the unsigned result would wrap.
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
                       memmap_pages);
        } else {
            printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
                   memmap_pages, freesize);
        }
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        bool high = is_highmem_idx((enum zone_type)j);
        // Low zones add up the kernel's directly usable pages. A high zone adds nothing to that
        // sum but takes its map out of it, provided this leaves more than half again as a margin
        // against going below zero.
        if (!high)
            nr_kernel_pages += freesize;
        else if (nr_kernel_pages > memmap_pages * 2)
            nr_kernel_pages -= memmap_pages;   // high memory's map lives low
        nr_all_pages += freesize;

        zone->spanned_pages = size;
        zone->present_pages = realsize;
        // For low zones an estimate without the map and the reserve; high zones count all their
        // present pages, as their map is not stored in them.
        zone->managed_pages = high ? realsize : freesize;
        zone->name = zone_names[j];
        spin_lock_init(&zone->lock);
        spin_lock_init(&zone->lru_lock);
        zone->zone_pgdat = pgdat;
        zone->pageset = &boot_pageset;
        if (realsize)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], realsize,
                   zone_batchsize(zone));
        mod_zone_page_state(zone, NR_ALLOC_BATCH, (long)zone->managed_pages);
        // The zone pointer is set after the initialiser, which clears the whole structure.
        lruvec_init(&zone->lruvec);
        zone->lruvec.zone = zone;
        // An empty zone still has its name, locks and LRU lists, because zone walks visit it. It
        // gets no flags, wait table or descriptors.
        if (!size)
            continue;

        // Allocated before memmap_init_zone(), which records a migrate type for the blocks of the
        // zone.
        zone->pageblock_flags = (unsigned long *)memblock_virt_alloc_try_nid_nopanic(
            usemap_size(zone_start_pfn, size), 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, pgdat->node_id);
        if (!zone->pageblock_flags)
            panic("Cannot allocate the pageblock flags of zone %s\n", zone->name);
        if (init_currently_empty_zone(zone, zone_start_pfn, size, MEMMAP_EARLY))
            panic("Cannot initialise zone %s\n", zone->name);
        memmap_init_zone(size, pgdat->node_id, (unsigned long)j, zone_start_pfn, MEMMAP_EARLY);
        zone_start_pfn += size;
    }
    // The map was not zeroed: descriptors no zone covers must not look like
    // free blocks to a merge or a walk.
    if (zone_start_pfn < node_end)
        memset(pfn_to_page(zone_start_pfn), 0, (node_end - zone_start_pfn) * sizeof(struct page));
}

extern "C" void __init free_area_init_node(int nid, unsigned long *zones_size,
                                           unsigned long node_start_pfn,
                                           unsigned long *zholes_size)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    // Expects a node that has not been initialised before.
    WARN_ON(pgdat->nr_zones || pgdat->classzone_idx);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = node_start_pfn;

    unsigned long start, end;
    // The same extents are computed again in free_area_init_core(); here they are only summed,
    // because the map must be sized before any zone can fill its part of it.
    node_pfn_bounds(&start, &end);
    unsigned long spanned = 0, absent = 0;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        unsigned long zs, ze;
        zone_extent(j, start, end, &zs, &ze);
        spanned += ze - zs;
        if (ze > zs)
            absent += absent_pages_in_range(zs, ze);
    }
    // alloc_node_mem_map() sizes the map from this span, so it is stored first. Present pages are
    // the span less its holes.
    pgdat->node_spanned_pages = spanned;
    pgdat->node_present_pages = spanned - absent;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, pgdat->node_present_pages);

    alloc_node_mem_map(pgdat);
    init_waitqueue_head(&pgdat->kswapd_wait);
    init_waitqueue_head(&pgdat->pfmemalloc_wait);
    pgdat_page_cgroup_init(pgdat);
    // The map ends where the zones end: memory beyond the last zone (left
    // out by "highmem=") has no descriptors to clear.
    free_area_init_core(pgdat, node_start_pfn + spanned);
}

extern "C" {
static void __init mminit_verify_pageflags_layout(void)
{
    // Diagnostics only, at level 3 and above. Section, node and last-CPU widths print as 0 because
    // page->flags holds just the zone number above the flag bits.
    if (mminit_loglevel <= 2)
        return;
    printk(KERN_DEBUG "mminit::pageflags_layout_widths Section %d Node %d Zone %d Lastcpupid %d Flags %d\n",
           0, 0, ZONES_SHIFT, 0, NR_PAGEFLAGS);
    printk(KERN_DEBUG "mminit::pageflags_layout_shifts Section %d Node %d Zone %d Lastcpupid %d\n",
           0, 0, ZONES_SHIFT, 0);
    printk(KERN_DEBUG "mminit::pageflags_layout_pgshifts Section %lu Node %lu Zone %lu Lastcpupid %lu\n",
           0UL, 0UL, (unsigned long)ZONES_PGSHIFT, 0UL);
    printk(KERN_DEBUG "mminit::pageflags_layout_nodezoneid Node/Zone ID: %lu -> %lu\n",
           (unsigned long)ZONES_PGSHIFT + ZONES_SHIFT, (unsigned long)ZONES_PGSHIFT);
    printk(KERN_DEBUG "mminit::pageflags_layout_usage location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n",
           BITS_PER_LONG, BITS_PER_LONG - ZONES_SHIFT, BITS_PER_LONG - ZONES_SHIFT,
           BITS_PER_LONG - ZONES_SHIFT, BITS_PER_LONG - ZONES_SHIFT, NR_PAGEFLAGS);
}
}

// Physical addresses are printed in 64 bits: with PAE memory reaches past
// 4 GiB, where a 32-bit shift of the frame number would wrap.
static unsigned long long pfn_addr(unsigned long pfn)
{
    // With 4 KiB pages frame 0x100000 gives 0x100000000, which needs 33 bits.
    return (unsigned long long)pfn << PAGE_SHIFT;
}

extern "C" void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
    unsigned long node_start, node_end;
    node_pfn_bounds(&node_start, &node_end);

    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    // The first zone starts where memory does; max_zone_pfn holds the exclusive upper frame of
    // each zone.
    arch_zone_lowest_possible_pfn[0] = node_start;
    arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
    // Each zone begins where the one below ends. The max() turns a limit below that point into an
    // empty zone: limits of 4096, 229376 and 229376 leave the third one empty.
    for (int i = 1; i < ZONE_MOVABLE; i++) {
        arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
        arch_zone_highest_possible_pfn[i] = max(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
    }
    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    // Needs the zone limits just filled in, and has to come before free_area_init_node(), whose
    // extents depend on its result.
    find_zone_movable_pfns();

    printk("Zone ranges:\n");
    for (int i = 0; i < ZONE_MOVABLE; i++) {
        printk("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %0#10llx-%0#10llx]\n", pfn_addr(arch_zone_lowest_possible_pfn[i]),
                    pfn_addr(arch_zone_highest_possible_pfn[i]) - 1);
    }
    printk("Movable zone start for each node\n");
    if (zone_movable_pfn[0])
        printk("  Node %d: %#010llx\n", 0, pfn_addr(zone_movable_pfn[0]));
    printk("Early memory node ranges\n");
    // Ranges are half open, so 1 is subtracted from the end to print the last byte's address.
    for_each_node_range([](unsigned long s, unsigned long e) {
        printk("  node %3d: [mem %#010llx-%#010llx]\n", 0, pfn_addr(s), pfn_addr(e) - 1);
    });

    mminit_verify_pageflags_layout();
    if (node_start == 0 && node_end == 0)
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", 0);
    free_area_init_node(0, nullptr, node_start, nullptr);
}

extern "C" void __init mem_init_print_info(const char *str)
{
    extern char _stext[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
    extern char __init_begin[], __init_end[], _sinittext[], _einittext[];
    extern char __bss_start[], __bss_stop[];

    unsigned long physpages = contig_page_data.node_present_pages;
    unsigned long codesize = _etext - _stext;
    unsigned long datasize = _edata - _sdata;
    unsigned long rosize = __end_rodata - __start_rodata;
    unsigned long bss_size = __bss_stop - __bss_start;
    unsigned long init_data_size = __init_end - __init_begin;
    unsigned long init_code_size = _einittext - _sinittext;

    // A section inside another is counted once.
    auto adj = [](const char *start, const char *end, unsigned long &size, const char *pos,
                  unsigned long sub) {
        // Subtracts a nested section only if it starts inside the outer one and is smaller than
        // what remains, so the size cannot wrap.
        if (start <= pos && pos < end && size > sub)
            size -= sub;
    };
    // Comes first, because later steps use the reduced value. If 600K of init memory hold 200K of
    // code, init data becomes 400K and the printed init total is 600K, not 800K.
    adj(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
    adj(_stext, _etext, codesize, _sinittext, init_code_size);
    adj(_sdata, _edata, datasize, __init_begin, init_data_size);
    adj(_stext, _etext, codesize, __start_rodata, rosize);
    adj(_sdata, _edata, datasize, __start_rodata, rosize);

    // The shift by PAGE_SHIFT - 10 turns pages into KiB, times 4 for 4 KiB pages. Section sizes
    // are in bytes and are shifted down instead.
    printk("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
           "%luK bss, %luK reserved, %luK highmem%s%s)\n",
           global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
           codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10,
           bss_size >> 10, (physpages - totalram_pages) << (PAGE_SHIFT - 10),
           totalhigh_pages << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}

// Large hashes are never spread over memory nodes: there is one.
extern "C" int hashdist;
int hashdist;

extern "C" void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                                                unsigned long numentries, int scale, int flags,
                                                unsigned int *_hash_shift,
                                                unsigned int *_hash_mask,
                                                unsigned long low_limit,
                                                unsigned long high_limit)
{
    if (!numentries) {
        // With no count given, scale sets it: one entry per 2^scale bytes of low memory. With 4
        // KiB pages, 200000 pages round up to 200192, a whole number of MiB, and scale 14 makes
        // that 50048 entries.
        numentries = roundup(nr_kernel_pages, (1UL << 20) >> PAGE_SHIFT);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        // Here *_hash_shift is also an input, the logarithm of the smallest table wanted, so a
        // HASH_SMALL caller has to pass a valid pointer.
        if (flags & HASH_SMALL) {
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *_hash_shift))
                numentries = 1UL << *_hash_shift;
        }
    } else if (unlikely((unsigned long long)numentries * bucketsize < PAGE_SIZE)) {
        // A requested table smaller than a page is enlarged to fill one: 8-byte buckets in a 4 KiB
        // page give 512.
        numentries = PAGE_SIZE / bucketsize;
    }
    // A count from a boot option may lie above the largest power of two an
    // unsigned long holds; no table is larger than that anyway.
    constexpr unsigned long largest = 1UL << (BITS_PER_LONG - 1);
    // Rounds up to a power of two: 50048 becomes 65536, while 1024 stays as it is. Larger counts
    // are cut first, since rounding them up would shift by the full width of the type.
    if (numentries > largest)
        numentries = largest;
    else if (numentries > 1)
        numentries = 1UL << fls_long(numentries - 1);

    // Without a limit from the caller the table may take a sixteenth of memory: 1 GiB and 8-byte
    // buckets allow 8388608 entries. The 64-bit type keeps the byte count from wrapping on 32-bit
    // kernels.
    unsigned long long max = high_limit;
    if (!max)
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
    // Nor may the table's size in bytes wrap.
    max = min(max, min((unsigned long long)largest, (unsigned long long)ULONG_MAX / bucketsize));
    // The lower limit is applied before the upper one, so the upper wins if they conflict.
    numentries = max(numentries, low_limit);
    if (numentries > max)
        numentries = (unsigned long)max;
    // Rounds down, which matters when a limit that is no power of two was applied: 3000 gives 11,
    // so 2048 entries. A count of 0 gives one bucket.
    unsigned int log2qty = numentries ? (unsigned int)(fls_long(numentries) - 1) : 0;

    void *table = nullptr;
    unsigned long size;
    // Each failed attempt halves the table. The order of the conditions matters: log2qty drops
    // only if another round is wanted, so on success it matches size. An order too large for the
    // page allocator counts as a failure and is halved too.
    do {
        size = bucketsize << log2qty;
        // Early callers run before the page allocator is up and have to take boot memory.
        if (flags & HASH_EARLY)
            table = memblock_virt_alloc_nopanic(size, 0);
        else if (hashdist)
            table = __vmalloc(size, GFP_ATOMIC, PAGE_KERNEL);
        else if (get_order(size) < MAX_ORDER)
            table = alloc_pages_exact(size, GFP_ATOMIC);
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1L << log2qty,
            fls_long(size) - 1 - PAGE_SHIFT, size);
    if (_hash_shift)
        *_hash_shift = log2qty;
    // Entries minus one: 2048 buckets give 2047, to be ANDed with a hash value.
    if (_hash_mask)
        *_hash_mask = (1U << log2qty) - 1;
    return table;
}

// ---------------------------------------------------------------------------
// Watermarks and zone reserves

extern "C" {
int min_free_kbytes = 1024;
// -1 means the administrator set nothing, so any computed value is larger and is accepted.
int user_min_free_kbytes = -1;
// Entry i divides the managed pages of the zones above zone i to give the number it holds back
// from allocations that could have used them. A smaller ratio holds back more.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 32, 32 };
unsigned long totalreserve_pages __read_mostly;
unsigned long dirty_balance_reserve __read_mostly;
}

// Serialises watermark recomputation.
extern "C" {
DEFINE_MUTEX(zonelists_mutex);
}

extern "C" void calculate_totalreserve_pages(void)
{
    unsigned long reserve_pages = 0;
    struct zone *zone;
    for_each_zone(zone) {
        // Takes the largest reserve against any zone from its own index upwards and adds the high
        // watermark. The cap keeps a small zone from reserving more than it manages. Callers hold
        // zonelists_mutex, so the two totals belong to one set of inputs.
        unsigned long max = 0;
        for (int j = zone_idx(zone); j < MAX_NR_ZONES; j++)
            max = max(max, zone->lowmem_reserve[j]);
        max += high_wmark_pages(zone);
        if (max > zone->managed_pages)
            max = zone->managed_pages;
        zone->dirty_balance_reserve = max;
        reserve_pages += max;
    }
    dirty_balance_reserve = reserve_pages;
    totalreserve_pages = reserve_pages;
}

// Every reader of the sysctl comes here: serialised with the watermark
// recomputation, so that totals computed from half-written watermarks are
// never published after the complete ones.
extern "C" void setup_per_zone_lowmem_reserve(void)
{
    mutex_guard g(&zonelists_mutex);
    pg_data_t *pgdat = &contig_page_data;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = &pgdat->node_zones[j];
        unsigned long managed = zone->managed_pages;
        zone->lowmem_reserve[j] = 0;
        // Walks downwards, adding up the pages above each lower zone. With 4000, 200000 and 100000
        // managed pages and ratios 256 and 32, zone 1 holds back 100000 / 32 = 3125 from zone 2
        // requests, and zone 0 holds back 300000 / 256 = 1171.
        for (int idx = j - 1; idx >= 0; idx--) {
            struct zone *lower = &pgdat->node_zones[idx];
            // Read once: a sysctl write may store 0 meanwhile.
            int ratio = READ_ONCE(sysctl_lowmem_reserve_ratio[idx]);
            // Guards the division and writes the corrected ratio back, so the sysctl shows the
            // value in use.
            if (ratio < 1) {
                ratio = 1;
                WRITE_ONCE(sysctl_lowmem_reserve_ratio[idx], 1);
            }
            lower->lowmem_reserve[j] = managed / (unsigned long)ratio;
            managed += lower->managed_pages;
        }
    }
    calculate_totalreserve_pages();
}

// Makes the first one or two usable movable pageblocks the zone's emergency
// reserve, or gives surplus reserve blocks back. Zone lock held.
static void setup_zone_migrate_reserve(struct zone *zone)
{
    lockdep_assert_held(&zone->lock);
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);
    // The min watermark in whole pageblocks, at most two. With 1024-page blocks 700 pages need one
    // block, 1500 need two and 0 needs none.
    int reserve = (int)(roundup(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order);
    reserve = min(2, reserve);
    int old_reserve = zone->nr_migrate_reserve_block;
    if (reserve == old_reserve)
        return;
    zone->nr_migrate_reserve_block = reserve;

    for (unsigned long pfn = roundup(start_pfn, pageblock_nr_pages); pfn < end_pfn;
         pfn += pageblock_nr_pages) {
        if (pfn >= max_mapnr)
            continue;
        struct page *page = pfn_to_page(pfn);
        int block_mt = get_pageblock_migratetype(page);
        // While blocks are still wanted, one containing a reserved page is passed over, an
        // existing reserve block counts towards the goal and a movable block is converted. Other
        // types are left alone.
        if (reserve > 0) {
            unsigned long block_end = min(pfn + pageblock_nr_pages, end_pfn);
            bool has_reserved = false;
            for (unsigned long p = pfn; p < block_end; p++) {
                if (PageReserved(pfn_to_page(p))) {
                    has_reserved = true;
                    break;
                }
            }
            if (has_reserved)
                continue;
            if (block_mt == MIGRATE_RESERVE) {
                reserve--;
                continue;
            }
            if (block_mt == MIGRATE_MOVABLE) {
                set_pageblock_migratetype(page, MIGRATE_RESERVE);
                // Changing the block's type does not move its free pages; this puts them on the
                // free list of the new type, so the two agree.
                move_freepages_block(zone, page, MIGRATE_RESERVE);
                reserve--;
                continue;
            }
        } else if (!old_reserve) {
            break;  // nothing to give back
        }
        // Reached with the goal met: surplus blocks become movable again. Going from two blocks to
        // one, the first reserve block found is kept and the second returned.
        if (block_mt == MIGRATE_RESERVE) {
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
            move_freepages_block(zone, page, MIGRATE_MOVABLE);
        }
    }
}

static void __setup_per_zone_wmarks(void)
{
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;
    // Only low zones count in the divisor, because the minimum is shared out among them in
    // proportion to size.
    for_each_zone(zone) {
        if (!is_highmem(zone))
            lowmem_pages += zone->managed_pages;
    }
    for_each_zone(zone) {
        spin_guard g(&zone->lock);
        // The product is formed in 64 bits, as it can exceed 32. Of a minimum of 1024 pages, a
        // zone with 200000 of 204000 low pages gets 1003.
        u64 tmp = lowmem_pages ? (u64)pages_min * zone->managed_pages / lowmem_pages : 0;
        if (is_highmem(zone)) {
            // High memory cannot serve the allocations the min mark protects;
            // keep a small fixed amount.
            unsigned long min_pages = clamp(zone->managed_pages / 1024, 32UL, 128UL);
            zone->watermark[WMARK_MIN] = min_pages;
        } else {
            zone->watermark[WMARK_MIN] = (unsigned long)tmp;
        }
        // The gaps above the min mark are a quarter and a half of the zone's share: 1003 gives low
        // 1253 and high 1504. High memory uses its proportional share here too, although its min
        // mark is fixed.
        zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + (unsigned long)(tmp >> 2);
        zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + (unsigned long)(tmp >> 1);
        // Adds a difference rather than storing a value, so the counter ends at high minus low,
        // 251 in that example. A negative balance is not cancelled but carried over.
        long batch = atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]);
        __mod_zone_page_state(zone, NR_ALLOC_BATCH,
                              (long)(high_wmark_pages(zone) - low_wmark_pages(zone)) -
                                  max(batch, 0L));
        // Reads the min watermark just stored and needs the zone lock held by the guard.
        setup_zone_migrate_reserve(zone);
    }
    // Runs after the loop because it sums the high watermarks of all zones.
    calculate_totalreserve_pages();
}

extern "C" void setup_per_zone_wmarks(void)
{
    mutex_guard g(&zonelists_mutex);
    __setup_per_zone_wmarks();
}

extern "C" int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // A read or a rejected value changes nothing, so the watermarks are left as they are.
    if (ret || !write)
        return ret;
    // Remembered so that init_per_zone_wmark_min() does not replace it with a smaller computed
    // value.
    user_min_free_kbytes = min_free_kbytes;
    setup_per_zone_wmarks();
    return 0;
}

// The reserves follow the ratios on every access, read or write.
extern "C" int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write,
                                                   user_ptr<void> buffer, size_t *lenp,
                                                   loff_t *ppos)
{
    proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    setup_per_zone_lowmem_reserve();
    return 0;
}

static void setup_per_zone_inactive_ratio(void)
{
    struct zone *zone;
    for_each_zone(zone) {
        // Whole GiB managed by the zone. 1 GiB gives a ratio of 3, the integer root of 10, and 10
        // GiB gives 10; below 1 GiB it is 1.
        unsigned long gb = zone->managed_pages >> (30 - PAGE_SHIFT);
        zone->inactive_ratio = gb ? (unsigned int)int_sqrt(10 * gb) : 1;
    }
}

extern "C" int __init init_per_zone_wmark_min(void)
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    // Grows with the square root of low memory, so larger machines keep back a smaller fraction: 1
    // GiB is 1048576 KiB, and the root of 16 times that is 4096 KiB.
    int new_min = (int)int_sqrt(lowmem_kbytes * 16);
    // The comparison uses the value before clamping; only the accepted one is limited to between
    // 128 KiB and 64 MiB.
    if (new_min > user_min_free_kbytes) {
        min_free_kbytes = clamp(new_min, 128, 65536);
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                new_min, user_min_free_kbytes);
    }
    // Watermarks come first. The lowmem reserve step ends by recomputing the totals, which then
    // include both the new watermarks and the new reserves.
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    setup_per_zone_inactive_ratio();
    return 0;
}
module_init(init_per_zone_wmark_min);
