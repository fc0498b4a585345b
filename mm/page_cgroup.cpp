// Page control records (one per frame, beside the page array) and the
// swap slots' group records (one 16-bit ID per slot of every active area).
#include <tovra/page_cgroup.h>
#include <tovra/memcontrol.h>
#include <tovra/memblock.h>
#include <tovra/mmzone.h>
#include <tovra/mm.h>
#include <tovra/vmalloc.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/highmem.h>

extern "C" {

struct page_cgroup *lookup_page_cgroup(struct page *page)
{
    struct pglist_data *pgdat = NODE_DATA(0);
    return pgdat->node_page_cgroup + (page_to_pfn(page) - pgdat->node_start_pfn);
}

void __init pgdat_page_cgroup_init(struct pglist_data *pgdat)
{
    pgdat->node_page_cgroup = nullptr;
}

void __init page_cgroup_init_flatmem(void)
{
    if (mem_cgroup_disabled())
        return;
    unsigned long total_usage = 0;
    struct pglist_data *pgdat = NODE_DATA(0);
    unsigned long nr_pages = pgdat->node_spanned_pages;
    if (nr_pages) {
        unsigned long size = nr_pages * sizeof(struct page_cgroup);
        auto *base = (struct page_cgroup *)memblock_virt_alloc_try_nid_nopanic(
            size, PAGE_SIZE, 16UL << 20, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
        if (!base) {
            printk(KERN_CRIT "allocation of page_cgroup failed.\n");
            printk(KERN_CRIT "please try 'cgroup_disable=memory' boot option\n");
            panic("Out of memory");
        }
        total_usage += size;
        pgdat->node_page_cgroup = base;
        for (unsigned long i = 0; i < nr_pages; i++)
            spin_lock_init(&base[i].pcg_lock);
    }
    printk(KERN_INFO "allocated %ld bytes of page_cgroup\n", (long)total_usage);
    printk(KERN_INFO "please try 'cgroup_disable=memory' option if you don't want memory cgroups\n");
}

} // extern "C"

// ---------------------------------------------------------------------------
// Swap slots

extern "C" {
struct swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAPFILES];
DEFINE_MUTEX(swap_cgroup_mutex);
} // extern "C"

static struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
    struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[swp_type(ent)];
    pgoff_t offset = swp_offset(ent);
    struct page *mappage = ctrl->map[offset / SC_PER_PAGE];
    if (ctrlp)
        *ctrlp = ctrl;
    return (struct swap_cgroup *)page_address(mappage) + offset % SC_PER_PAGE;
}

extern "C" {

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
    if (!do_swap_account)
        return 0;
    unsigned long length = DIV_ROUND_UP(max_pages, SC_PER_PAGE);
    auto **array = (struct page **)vzalloc(length * sizeof(struct page *));
    if (!array)
        goto nomem;
    {
        mutex_lock(&swap_cgroup_mutex);
        struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
        ctrl->length = length;
        ctrl->map = array;
        spin_lock_init(&ctrl->lock);
        for (unsigned long i = 0; i < length; i++) {
            // Slot tables are read through page_address: low memory only.
            struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
            if (!page) {
                for (unsigned long k = 0; k < i; k++)
                    __free_page(array[k]);
                ctrl->map = nullptr;
                ctrl->length = 0;
                mutex_unlock(&swap_cgroup_mutex);
                vfree(array);
                goto nomem;
            }
            array[i] = page;
        }
        mutex_unlock(&swap_cgroup_mutex);
    }
    return 0;
nomem:
    printk(KERN_INFO "couldn't allocate enough memory for swap_cgroup.\n");
    printk(KERN_INFO "swap_cgroup can be disabled by swapaccount=0 boot option\n");
    return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
    if (!do_swap_account)
        return;
    mutex_lock(&swap_cgroup_mutex);
    struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
    struct page **map = ctrl->map;
    unsigned long length = ctrl->length;
    ctrl->map = nullptr;
    ctrl->length = 0;
    mutex_unlock(&swap_cgroup_mutex);
    if (map) {
        for (unsigned long i = 0; i < length; i++)
            if (map[i])
                __free_page(map[i]);
        vfree(map);
    }
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
    struct swap_cgroup_ctrl *ctrl;
    struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
    spin_lock(&ctrl->lock);
    unsigned short retval = sc->id;
    if (retval == old)
        sc->id = new_id;
    else
        retval = 0;
    spin_unlock(&ctrl->lock);
    return retval;
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id)
{
    struct swap_cgroup_ctrl *ctrl;
    struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
    spin_lock(&ctrl->lock);
    unsigned short old = sc->id;
    sc->id = id;
    spin_unlock(&ctrl->lock);
    return old;
}

// A 16-bit load is atomic: no lock.
unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
    return READ_ONCE(lookup_swap_cgroup(ent, nullptr)->id);
}

} // extern "C"
