// The memory statistics files: /proc/vmstat, zoneinfo, buddyinfo and
// pagetypeinfo, and the fragmentation indexes in debugfs. Each zone's lines
// are produced under its lock.
#include <tovra/kernel.h>
#include <tovra/writeback.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <tovra/cpumask.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/debugfs.h>
#include <tovra/pageblock-flags.h>
#include <tovra/math64.h>
#include <tovra/swap.h>
#include "page_alloc_report.h"

extern "C" {
// Turns page allocator and counter state into text through seq_file. The per-zone files are
// sequences of one element, the node, and their show callbacks print all populated zones in one
// call through walk_zones_locked. /proc/vmstat is instead a sequence of numbers, one per line,
// read from an array that vmstat_start fills and vmstat_stop frees. VMSTAT_FOPS binds each open
// function to the seq_file read path, and the two init functions register the files.
extern const char *const migratetype_names[MIGRATE_TYPES] = {
    "Unmovable", "Reclaimable", "Movable", "Reserve", "Isolate",
};
}

namespace {

// Calls print for every populated zone of node 0, with its lock held.
template <typename F>
void walk_zones_locked(struct seq_file *m, F print)
{
    pg_data_t *pgdat = NODE_DATA(0);
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!populated_zone(zone))
            continue;
        // The guard lives for one iteration, so the lock is dropped between zones and the zones in
        // one file may show different moments. A print callback must neither sleep nor take this
        // lock again.
        spin_guard g(&zone->lock);
        print(m, pgdat, zone);
    }
}

// Zones by position for the sequential files: one node.
void *frag_start(struct seq_file *m, loff_t *pos)
{
    // Position 0 is the sole element. A read that resumes after it starts at position 1, gets
    // nullptr and ends. The pointer only has to be non-null, since the show callbacks ignore it.
    return *pos == 0 ? NODE_DATA(0) : nullptr;
}

// The position must advance even though nothing follows; otherwise the next start would see 0
// again and repeat the whole file.
void *frag_next(struct seq_file *m, void *arg, loff_t *pos)
{
    (*pos)++;
    return nullptr;
}

// Nothing to release: frag_start takes no lock and no memory, and the zone locks are held only
// inside show.
void frag_stop(struct seq_file *m, void *arg)
{
}

void frag_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    // The columns count blocks, not pages: a 3 in the order 2 column stands for 12 free pages.
    for (int order = 0; order < MAX_ORDER; ++order)
        seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
    seq_putc(m, '\n');
}

int frag_show(struct seq_file *m, void *arg)
{
    walk_zones_locked(m, frag_show_print);
    return 0;
}

void pagetypeinfo_showfree_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
        seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
                   migratetype_names[mtype]);
        for (int order = 0; order < MAX_ORDER; ++order) {
            unsigned long freecount = 0;
            struct list_head *curr;
            // nr_free covers all migrate types of an order together, so the split by type has to
            // be counted entry by entry. The zone lock keeps the list stable meanwhile, and is
            // held longer the longer the lists are.
            list_for_each(curr, &zone->free_area[order].free_list[mtype])
                freecount++;
            seq_printf(m, "%6lu ", freecount);
        }
        seq_putc(m, '\n');
    }
}

void pagetypeinfo_showblockcount_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
    unsigned long count[MIGRATE_TYPES] = {};
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);
    // The migrate type is kept per pageblock, so one page is looked up for each step of
    // pageblock_nr_pages.
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        // A zone's span can contain holes; the check has to come before pfn_to_page, whose result
        // means nothing for such a pfn.
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        int mtype = get_pageblock_migratetype(page);
        // The type is used as an array index, so a value outside the table is left uncounted.
        if (mtype >= 0 && mtype < MIGRATE_TYPES)
            count[mtype]++;
    }
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (unsigned long c : count)
        seq_printf(m, "%12lu ", c);
    seq_putc(m, '\n');
}

int pagetypeinfo_show(struct seq_file *m, void *arg)
{
    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');

    // The 43 columns and the space match the 44 characters that pagetypeinfo_showfree_print puts
    // before its first count, so the order numbers stand above their columns.
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int order = 0; order < MAX_ORDER; ++order)
        seq_printf(m, "%6d ", order);
    seq_putc(m, '\n');
    walk_zones_locked(m, pagetypeinfo_showfree_print);

    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (const char *name : migratetype_names)
        seq_printf(m, "%12s ", name);
    seq_putc(m, '\n');
    // This second walk takes each zone lock anew, so the block counts can be from a later moment
    // than the free counts above.
    walk_zones_locked(m, pagetypeinfo_showblockcount_print);
    return 0;
}

void zoneinfo_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
    // No newline here: each following piece begins with its own, and the last putc ends the zone.
    seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
    seq_printf(m,
               "\n  pages free     %lu"
               "\n        min      %lu"
               "\n        low      %lu"
               "\n        high     %lu"
               "\n        scanned  %lu"
               "\n        spanned  %lu"
               "\n        present  %lu"
               "\n        managed  %lu",
               zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone),
               low_wmark_pages(zone), high_wmark_pages(zone), zone->pages_scanned,
               zone->spanned_pages, zone->present_pages, zone->managed_pages);
    // vmstat_text begins with the zone counters in enum order, so one index serves both the name
    // and the value.
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_printf(m, "\n    %-12s %lu", vmstat_text[i],
                   zone_page_state(zone, (enum zone_stat_item)i));
    seq_printf(m, "\n        protection: (%lu", zone->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_printf(m, ", %lu", zone->lowmem_reserve[i]);
    seq_puts(m, ")\n  pagesets");
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, cpu);
        seq_printf(m,
                   "\n    cpu: %i"
                   "\n              count: %i"
                   "\n              high:  %i"
                   "\n              batch: %i",
                   cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
        // Deltas up to this size may stay with the CPU: with a threshold of 10, a pending 10 is
        // kept and 11 is folded into the zone. The counters printed above can therefore trail the
        // real sums.
        seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
    }
    seq_printf(m,
               "\n  all_unreclaimable: %u"
               "\n  start_pfn:         %lu"
               "\n  inactive_ratio:    %u",
               !zone_reclaimable(zone), zone->zone_start_pfn, zone->inactive_ratio);
    seq_putc(m, '\n');
}

int zoneinfo_show(struct seq_file *m, void *arg)
{
    walk_zones_locked(m, zoneinfo_show_print);
    return 0;
}

// The snapshot of one walk: zone counters, the two dirty limits, events.
void *vmstat_start(struct seq_file *m, loff_t *pos)
{
    // Returning before the allocation leaves private_ as the last vmstat_stop set it, so the stop
    // that follows has nothing to free.
    if (*pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    auto *v = (unsigned long *)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
    // Stored before the check because seq_file calls stop even when start fails; vmstat_stop then
    // frees a null pointer, not a stale one.
    m->private_ = v;
    // An error pointer makes the read fail, whereas nullptr would look like a normal end of file.
    if (!v)
        return ERR_PTR(-ENOMEM);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_page_state((enum zone_stat_item)i);
    // "nr_dirty_threshold" then "nr_dirty_background_threshold".
    global_dirty_limits(v + NR_VM_ZONE_STAT_ITEMS + 1, v + NR_VM_ZONE_STAT_ITEMS);
    // The events begin after the zone counters and the two limits, the same layout as vmstat_text,
    // whose index vmstat_show relies on.
    unsigned long *e = v + NR_VM_ZONE_STAT_ITEMS + 2;
    all_vm_events(e);
    // Sectors of 512 bytes shown as kilobytes.
    e[PGPGIN] /= 2;
    // Only the snapshot is halved, not the live counters. An odd count rounds down: 7 sectors show
    // as 3.
    e[PGPGOUT] /= 2;
    // A read resumed at position 40 gets a fresh array and continues at its element 40, so lines
    // from separate reads can come from different snapshots.
    return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
    (*pos)++;
    if (*pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    return (unsigned long *)m->private_ + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
    auto *l = (unsigned long *)arg;
    // The distance from the start of the array gives back the index: an element at private_ + 3
    // takes its name from vmstat_text[3].
    unsigned long off = (unsigned long)(l - (unsigned long *)m->private_);
    seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
    return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
    kfree(m->private_);
    // Cleared because a later vmstat_start at the end of the file returns without setting it, and
    // its stop would otherwise free the same array twice.
    m->private_ = nullptr;
}

const struct seq_operations fragmentation_op = {
    .start = frag_start,
    .stop = frag_stop,
    .next = frag_next,
    .show = frag_show,
};

const struct seq_operations pagetypeinfo_op = {
    .start = frag_start,
    .stop = frag_stop,
    .next = frag_next,
    .show = pagetypeinfo_show,
};

const struct seq_operations zoneinfo_op = {
    .start = frag_start,
    .stop = frag_stop,
    .next = frag_next,
    .show = zoneinfo_show,
};

const struct seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

// The fragmentation indexes of every order, in thousandths.
void extfrag_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone, bool unusable)
{
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (unsigned int order = 0; order < MAX_ORDER; ++order) {
        struct contig_page_info info;
        fill_contig_page_info(zone, order, &info);
        int index;
        // The unusable index is the share of free pages lying outside blocks big enough for this
        // order. With 100 free pages and 5 suitable blocks of order 3, (100 - 5 * 8) * 1000 / 100
        // gives 600, shown as 0.600. No free memory counts as fully unusable, which also avoids
        // dividing by 0.
        if (unusable) {
            unsigned long r = 1UL << order;
            index = info.free_pages == 0
                        ? 1000
                        : (int)div_u64((u64)(info.free_pages - info.free_blocks_suitable * r) * 1000ULL,
                                       (u32)info.free_pages);
        } else {
            // Here -1000 means a suitable block exists. Otherwise values near 1000 point to
            // fragmentation and values near 0 to lack of memory: 100 free single pages give 990
            // for order 10.
            index = fragmentation_index(zone, order);
        }
        char text[16];
        page_report_detail::frag_index_text(text, sizeof(text), index);
        seq_printf(m, "%s ", text);
    }
    seq_putc(m, '\n');
}

int unusable_show(struct seq_file *m, void *arg)
{
    // The lambda captures nothing; it only fixes the flag that the three-argument callback of
    // walk_zones_locked has no room for.
    walk_zones_locked(m, [](struct seq_file *s, pg_data_t *p, struct zone *z) {
        extfrag_print(s, p, z, true);
    });
    return 0;
}

int extfrag_show(struct seq_file *m, void *arg)
{
    walk_zones_locked(m, [](struct seq_file *s, pg_data_t *p, struct zone *z) {
        extfrag_print(s, p, z, false);
    });
    return 0;
}

const struct seq_operations unusable_op = {
    .start = frag_start,
    .stop = frag_stop,
    .next = frag_next,
    .show = unusable_show,
};

const struct seq_operations extfrag_op = {
    .start = frag_start,
    .stop = frag_stop,
    .next = frag_next,
    .show = extfrag_show,
};

} // namespace

namespace page_report_detail {

int frag_index_text(char *buf, size_t size, int index)
{
    // The sign goes in front of the whole part: a whole part of 0 has none.
    unsigned int mag = index < 0 ? 0U - (unsigned int)index : (unsigned int)index;
    // An index of -500 has magnitude 500 and prints as "-0.500". The padding to three digits
    // matters: 1 must become "0.001", not "0.1".
    return snprintf(buf, size, "%s%u.%03u", index < 0 ? "-" : "", mag / 1000, mag % 1000);
}

} // namespace page_report_detail

extern "C" {

static int fragmentation_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &fragmentation_op);
}

static int pagetypeinfo_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &pagetypeinfo_op);
}

static int zoneinfo_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &zoneinfo_op);
}

static int vmstat_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &vmstat_op);
}

static int unusable_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &unusable_op);
}

static int extfrag_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &extfrag_op);
}

// The name is pasted into both the table and the open function, so a new file needs a matching
// name_open. seq_release frees what seq_open set up.
#define VMSTAT_FOPS(name)                    \
    static const struct file_operations name##_file_operations = { \
        .llseek = seq_lseek,                 \
        .read = seq_read,                    \
        .open = name##_open,                 \
        .release = seq_release,              \
    }

VMSTAT_FOPS(fragmentation);
VMSTAT_FOPS(pagetypeinfo);
VMSTAT_FOPS(zoneinfo);
VMSTAT_FOPS(vmstat);
VMSTAT_FOPS(unusable);
VMSTAT_FOPS(extfrag);

void vmstat_proc_init(void)
{
    // The file name and the table name differ here: buddyinfo is served by the fragmentation
    // functions.
    proc_create("buddyinfo", 0444, nullptr, &fragmentation_file_operations);
    proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_operations);
    proc_create("vmstat", 0444, nullptr, &vmstat_file_operations);
    proc_create("zoneinfo", 0444, nullptr, &zoneinfo_file_operations);
}

static int __init extfrag_debug_init(void)
{
    struct dentry *extfrag_debug_root = debugfs_create_dir("extfrag", nullptr);
    if (!extfrag_debug_root)
        return -ENOMEM;
    // Both files or neither: if the second cannot be created, the recursive removal takes the
    // first away along with the directory.
    if (!debugfs_create_file("unusable_index", 0444, extfrag_debug_root, nullptr,
                             &unusable_file_operations) ||
        !debugfs_create_file("extfrag_index", 0444, extfrag_debug_root, nullptr,
                             &extfrag_file_operations)) {
        debugfs_remove_recursive(extfrag_debug_root);
        return -ENOMEM;
    }
    return 0;
}

} // extern "C"

module_init(extfrag_debug_init);
