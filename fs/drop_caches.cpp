// /proc/sys/vm/drop_caches: throws clean page cache (1), dentries and
// inodes (2), or both (3) away. Dirty, mapped and locked pages stay.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/dcache.h>
#include <tovra/sysctl.h>
#include <tovra/shrinker.h>
#include <tovra/sched.h>
#include <tovra/swap.h>

namespace drop_caches_detail {
void (*stored_hook)(void);
}

extern "C" {

int sysctl_drop_caches;

static void drop_pagecache_sb(struct super_block *sb, void *unused)
{
    (void)unused;
    iterate_cached_inodes(sb, [](struct inode *inode, void *) {
        (void)invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
    }, nullptr);
}

// Every shrinker, as if 1000 of 1000 pages had been scanned, until a pass
// frees almost nothing.
static void drop_slab(void)
{
    unsigned long nr_objects;
    do {
        struct shrink_control shrink = {};
        shrink.gfp_mask = GFP_KERNEL;
        shrink.nodes_to_scan.bits[0] = 1;
        nr_objects = shrink_slab(&shrink, 1000, 1000);
    } while (nr_objects > 10);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                               size_t *lenp, loff_t *ppos)
{
    // Each writer acts on the value it wrote: another writer may store its
    // own before this one has acted.
    int mode = READ_ONCE(sysctl_drop_caches);
    struct ctl_table t = *table;
    t.data = &mode;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (write) {
        WRITE_ONCE(sysctl_drop_caches, mode);
        if (unlikely(drop_caches_detail::stored_hook))
            drop_caches_detail::stored_hook();
        if (mode & 1) {
            // Pages still in the CPUs' LRU batches hold an extra reference
            // and would be skipped as busy.
            lru_add_drain_all();
            iterate_supers(drop_pagecache_sb, nullptr);
        }
        if (mode & 2)
            drop_slab();
    }
    return 0;
}

} // extern "C"
