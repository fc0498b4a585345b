// The paravirtual guest's memory map: the hypervisor's map with the RAM in
// its holes given back (the holes become identity-mapped), as many pages
// populated again above the initial end, and RAM beyond the domain's
// current size kept as extra memory for the balloon. Start-up only, on the
// boot CPU.
#include <x86/xen/setup.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>
#include <x86/xen/hypercall_hook.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/printk.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/xen.h>
#include <x86/e820.h>
#include <x86/page.h>
#include <x86/processor.h>

extern "C" {
struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
unsigned long xen_released_pages;
// The hypervisor's map, as it hands it over.
struct e820entry map[E820MAX];
}

namespace {

constexpr u64 EXTRA_MEM_RATIO = 10;
constexpr u64 FALLBACK_SLACK = 8ULL << 20;

long memory_op(unsigned cmd, void *arg)
{
    return xen_hypercall_raw(__HYPERVISOR_memory_op, cmd, (unsigned long)arg, 0, 0, 0);
}

// One extent of order 0 for this domain; the count the hypervisor handled.
long one_extent(unsigned cmd, xen_pfn_t *frame)
{
    struct xen_memory_reservation r = {};
    r.extent_start = frame;
    r.nr_extents = 1;
    r.extent_order = 0;
    r.domid = DOMID_SELF;
    return memory_op(cmd, &r);
}

} // namespace

extern "C" {

void xen_add_extra_mem(u64 start, u64 size)
{
    int i;
    for (i = 0; i < XEN_EXTRA_MEM_MAX_REGIONS; i++) {
        if (xen_extra_mem[i].size == 0) {
            xen_extra_mem[i].start = start;
            xen_extra_mem[i].size = size;
            break;
        }
        if (xen_extra_mem[i].start + xen_extra_mem[i].size == start) {
            xen_extra_mem[i].size += size;
            break;
        }
    }
    if (i == XEN_EXTRA_MEM_MAX_REGIONS)
        pr_warn("Warning: not enough extra memory regions\n");
    memblock_reserve(start, size);
    xen_max_p2m_pfn = PFN_DOWN(start + size);
    for (unsigned long pfn = PFN_DOWN(start); pfn < xen_max_p2m_pfn; pfn++) {
        unsigned long mfn = pfn_to_mfn(pfn);
        if (mfn != INVALID_P2M_ENTRY && mfn == pfn &&
            get_phys_to_machine(pfn) == IDENTITY_FRAME(pfn)) {
            WARN(1, "Trying to over-write 1-1 mapping (pfn: %lx)\n", pfn);
            continue;
        }
        WARN(mfn != INVALID_P2M_ENTRY, "Trying to remove %lx which has %lx mfn!\n", pfn, mfn);
        __set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
    }
}

unsigned long xen_do_chunk(unsigned long start, unsigned long end, bool release)
{
    unsigned long len = 0;
    for (unsigned long pfn = start; pfn < end; pfn++) {
        unsigned long mfn = pfn_to_mfn(pfn);
        xen_pfn_t frame;
        if (release) {
            // Only a frame that is really this PFN's may be given back.
            if (mfn == INVALID_P2M_ENTRY || mfn_to_pfn(mfn) != pfn)
                continue;
            frame = mfn;
        } else {
            if (mfn != INVALID_P2M_ENTRY)
                continue;
            frame = pfn;
        }
        long ret = one_extent(release ? XENMEM_decrease_reservation : XENMEM_populate_physmap,
                              &frame);
        if (ret != 1) {
            WARN(1, "Failed to %s pfn %lx err=%d\n", release ? "release" : "populate", pfn,
                 (int)ret);
            break;
        }
        if (!early_set_phys_to_machine(pfn, release ? INVALID_P2M_ENTRY : frame)) {
            if (!release)
                one_extent(XENMEM_decrease_reservation, &frame);
            break;
        }
        len++;
    }
    if (len)
        pr_info("%s %lx-%lx pfn range: %lu pages %s\n", release ? "Freeing" : "Populating",
                start, end, len, release ? "freed" : "added");
    return len;
}

unsigned long xen_release_chunk(unsigned long start, unsigned long end)
{
    return xen_do_chunk(start, end, true);
}

unsigned long xen_populate_chunk(const struct e820entry *list, size_t map_size,
                                 unsigned long max_pfn, unsigned long *last_pfn,
                                 unsigned long credits_left)
{
    unsigned long done = 0;
    for (size_t i = 0; i < map_size && credits_left; i++) {
        const struct e820entry *entry = &list[i];
        if (entry->type != E820_RAM)
            continue;
        unsigned long e_pfn = PFN_DOWN(entry->addr + entry->size);
        if (e_pfn <= max_pfn)
            continue;
        unsigned long s_pfn = PFN_UP(entry->addr);
        if (s_pfn <= max_pfn)
            s_pfn = max_pfn;
        // A piece of one page above the end holds no whole page: its
        // capacity would wrap and populate past the entry.
        if (s_pfn >= e_pfn)
            continue;
        unsigned long capacity = min(e_pfn - s_pfn, credits_left);
        unsigned long pfns = xen_do_chunk(s_pfn, s_pfn + capacity, false);
        done += pfns;
        *last_pfn = s_pfn + pfns;
        if (pfns < capacity)
            break;
        credits_left -= pfns;
    }
    return done;
}

void xen_set_identity_and_release_chunk(unsigned long start_pfn, unsigned long end_pfn,
                                        unsigned long nr_pages, unsigned long *released,
                                        unsigned long *identity)
{
    // Drop the hypervisor's references to the frames behind the range; the
    // first megabyte stays reachable as the machine's own frames.
    for (unsigned long pfn = start_pfn; pfn < end_pfn && pfn < max_pfn_mapped; pfn++) {
        u64 pte = 0;
        if (pfn < 0x100)
            pte = PFN_PHYS(pfn) | 0x563 | _PAGE_NX;
        xen_hypercall_raw(__HYPERVISOR_update_va_mapping, (unsigned long)__va(PFN_PHYS(pfn)),
                          (unsigned long)pte, (unsigned long)(pte >> 32), 0, 0);
    }
    if (start_pfn < nr_pages)
        *released += xen_release_chunk(start_pfn, min(end_pfn, nr_pages));
    *identity += set_phys_range_identity(start_pfn, end_pfn);
}

unsigned long xen_set_identity_and_release(const struct e820entry *list, size_t map_size,
                                           unsigned long nr_pages)
{
    u64 start = 0;
    unsigned long released = 0, identity = 0;
    // Non-RAM ranges and gaps between RAM entries, rounded outward so that
    // partial pages of firmware tables stay reachable.
    for (size_t i = 0; i < map_size; i++) {
        const struct e820entry *entry = &list[i];
        u64 end = entry->addr + entry->size;
        if (entry->type == E820_RAM || i == map_size - 1) {
            unsigned long start_pfn = PFN_DOWN(start);
            unsigned long end_pfn = PFN_UP(end);
            if (entry->type == E820_RAM)
                end_pfn = PFN_UP(entry->addr);
            if (start_pfn < end_pfn)
                xen_set_identity_and_release_chunk(start_pfn, end_pfn, nr_pages, &released,
                                                   &identity);
            start = end;
        }
    }
    if (released)
        pr_info("Released %lu pages of unused memory\n", released);
    if (identity)
        pr_info("Set %ld page(s) to 1-1 mapping\n", (long)identity);
    return released;
}

unsigned long xen_get_max_pages(void)
{
    unsigned long max_pages = MAX_DOMAIN_PAGES;
    if (xen_initial_domain()) {
        domid_t domid = DOMID_SELF;
        long ret = memory_op(XENMEM_maximum_reservation, &domid);
        if (ret > 0)
            max_pages = (unsigned long)ret;
    }
    return min(max_pages, MAX_DOMAIN_PAGES);
}

void xen_align_and_add_e820_region(u64 start, u64 size, int type)
{
    u64 end = start + size;
    // RAM shrinks inward to whole pages.
    if (type == E820_RAM) {
        start = (start + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
        end &= ~(u64)(PAGE_SIZE - 1);
    }
    if (end > start)
        e820_add_region(start, end - start, type);
}

void xen_ignore_unusable(struct e820entry *list, size_t map_size)
{
    for (size_t i = 0; i < map_size; i++)
        if (list[i].type == E820_UNUSABLE)
            list[i].type = E820_RAM;
}

const char *xen_memory_setup(void)
{
    unsigned long max_pfn = min(xen_start_info->nr_pages, MAX_DOMAIN_PAGES);
    u64 mem_end = PFN_PHYS(max_pfn);

    struct xen_memory_map memmap;
    memmap.nr_entries = E820MAX;
    memmap.buffer = map;
    long rc = memory_op(xen_initial_domain() ? XENMEM_machine_memory_map : XENMEM_memory_map,
                        &memmap);
    if (rc == -38) {
        BUG_ON(xen_initial_domain());
        memmap.nr_entries = 1;
        map[0].addr = 0;
        map[0].size = mem_end + FALLBACK_SLACK;
        map[0].type = E820_RAM;
        rc = 0;
    }
    BUG_ON(rc != 0);
    // Never read past the table, whatever count comes back.
    if (memmap.nr_entries > E820MAX)
        memmap.nr_entries = E820MAX;

    if (xen_initial_domain())
        xen_ignore_unusable(map, memmap.nr_entries);
    sanitize_e820_map(map, E820MAX, &memmap.nr_entries);

    unsigned long max_pages = xen_get_max_pages();
    unsigned long extra_pages = max_pages > max_pfn ? max_pages - max_pfn : 0;

    xen_released_pages = xen_set_identity_and_release(map, memmap.nr_entries, max_pfn);

    unsigned long last_pfn = 0;
    unsigned long populated = xen_populate_chunk(map, memmap.nr_entries, max_pfn, &last_pfn,
                                                 xen_released_pages);
    xen_released_pages -= populated;
    extra_pages += xen_released_pages;
    if (last_pfn > max_pfn) {
        max_pfn = min(MAX_DOMAIN_PAGES, last_pfn);
        mem_end = PFN_PHYS(max_pfn);
    }
    extra_pages = min(EXTRA_MEM_RATIO * min((u64)max_pfn, (u64)MAXMEM_PFN), (u64)extra_pages);

    e820.nr_map = 0;
    u32 i = 0;
    u64 addr = map[0].addr, size = map[0].size;
    while (i < memmap.nr_entries) {
        u64 chunk_size = size;
        int type = (int)map[i].type;
        if (type == E820_RAM) {
            if (addr < mem_end) {
                chunk_size = min(size, mem_end - addr);
            } else if (extra_pages) {
                chunk_size = min(size, (u64)PFN_PHYS(extra_pages));
                extra_pages -= PFN_DOWN(chunk_size);
                xen_add_extra_mem(addr, chunk_size);
            } else {
                type = E820_UNUSABLE;
            }
        }
        xen_align_and_add_e820_region(addr, chunk_size, type);
        addr += chunk_size;
        size -= chunk_size;
        if (size == 0) {
            i++;
            if (i < memmap.nr_entries) {
                addr = map[i].addr;
                size = map[i].size;
            }
        }
    }

    // Real RAM in an ordinary domain, but too much code probes the range.
    e820_add_region(ISA_START_ADDRESS, ISA_END_ADDRESS - ISA_START_ADDRESS, E820_RESERVED);
    // The frame list, the start-info page and the boot page tables.
    if (xen_start_info->pt_base > xen_start_info->mfn_list)
        memblock_reserve(__pa(xen_start_info->mfn_list),
                         xen_start_info->pt_base - xen_start_info->mfn_list);
    sanitize_e820_map(e820.map, E820_X_MAX, &e820.nr_map);
    return "Xen";
}

} // extern "C"
