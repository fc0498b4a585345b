// The per-CPU allocator: the first chunk built at start-up around the static
// per-CPU section, and dynamic allocations carved out of chunks whose units
// (one per CPU) are laid out alike.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/bitmap.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <tovra/workqueue.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include "percpu_internal.h"

using namespace pcpu_detail;

namespace pcpu_detail {

atomic_t warn_budget = ATOMIC_INIT(10);
pause_point_of<> warn_pause;

// Failing tasks print outside every lock, so each claims its report first:
// two of them finding one report left must not both print it and take the
// budget below zero, which would never end the reports.
void report_alloc_failure(size_t size, size_t align, const char *err)
{
    int left = atomic_read(&warn_budget);
    for (;;) {
        if (left <= 0)
            return;
        int seen = atomic_cmpxchg(&warn_budget, left, left - 1);
        if (seen == left)
            break;
        left = seen;
    }
    warn_pause.reached();
    printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align, err);
    dump_stack();
    if (left == 1)
        printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
}

} // namespace pcpu_detail

// Everything here keeps C linkage: these names show in symbol tables and traces.
extern "C" {

extern "C" {
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

void *pcpu_base_addr __read_mostly;
const unsigned long *pcpu_unit_offsets __read_mostly;
const char *const pcpu_fc_names[PCPU_FC_NR] = { "auto", "embed", "page" };
enum pcpu_fc pcpu_chosen_fc __initdata = PCPU_FC_AUTO;
}

// Serialises allocations with chunk creation and population.
DEFINE_MUTEX(pcpu_alloc_mutex);
// Guards the area maps, the chunk fields and the slot lists.
DEFINE_SPINLOCK(pcpu_lock);

// The first chunk's maps until the slab allocator can hold them.
static int pcpu_smap[PCPU_STARTUP_MAP_ALLOC] __initdata;
static int pcpu_dmap[PCPU_STARTUP_MAP_ALLOC] __initdata;

static bool is_startup_map(const int *map)
{
    return map == pcpu_smap || map == pcpu_dmap;
}

// Per-CPU pointers are addresses in the static section's frame of
// reference: CPU n's copy is the pointer plus __per_cpu_offset[n].
static void *addr_to_pcpu_ptr(void *addr)
{
    return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
                    (unsigned long)__per_cpu_start);
}
static void *pcpu_ptr_to_addr(void *ptr)
{
    return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr -
                    (unsigned long)__per_cpu_start);
}

static unsigned long unit_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int off)
{
    return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + off;
}

// Warns once and fails before the slab allocator is up.
static void *pcpu_mem_zalloc(size_t size)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    if (size <= PAGE_SIZE)
        return kzalloc(size, GFP_KERNEL);
    return vzalloc(size);
}

static void pcpu_mem_free(void *ptr, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(ptr);
    else
        vfree(ptr);
}

// Grows the map to new_alloc entries; 0 or -ENOMEM. Takes pcpu_lock itself.
static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
    int *new_map = (int *)pcpu_mem_zalloc(new_alloc * sizeof(int));
    if (!new_map)
        return -ENOMEM;
    int *old = nullptr;
    size_t old_size = 0;
    {
        spin_guard g(&pcpu_lock);
        if (new_alloc <= chunk->map_alloc) {
            // Someone else grew it meanwhile.
            old = new_map;
            old_size = new_alloc * sizeof(int);
        } else {
            old_size = chunk->map_alloc * sizeof(int);
            memcpy(new_map, chunk->map, old_size);
            old = chunk->map;
            chunk->map_alloc = new_alloc;
            chunk->map = new_map;
        }
    }
    // The start-up arrays are not the allocator's to free.
    if (!is_startup_map(old))
        pcpu_mem_free(old, old_size);
    return 0;
}

// Chunks beyond the first live in the vmalloc area: one vm area per group,
// with pages allocated and mapped on first use, the same page indices on
// every CPU.

static unsigned long pcpu_page_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page)
{
    return unit_addr(chunk, cpu, page << PAGE_SHIFT);
}

static struct page *pcpu_addr_to_page(unsigned long addr)
{
    return vmalloc_to_page((const void *)addr);
}

// Frees find the chunk of an address through its pages' index field.
static void pcpu_set_page_chunk(struct page *page, struct pcpu_chunk *chunk)
{
    page->index = (unsigned long)chunk;
}

static struct pcpu_chunk *pcpu_get_page_chunk(struct page *page)
{
    return (struct pcpu_chunk *)page->index;
}

// Index of a unit page in the scratch page array.
static int pcpu_page_idx(unsigned int cpu, int page)
{
    return pcpu_unit_map[cpu] * pcpu_unit_pages + page;
}

// The next run [*rs, *re) of pages below end that are (populated) or are
// not (!populated) backed; *rs == end when there is none.
static void pcpu_next_run(const struct pcpu_chunk *chunk, bool populated, int *rs, int *re,
                          int end)
{
    auto next_in = [&](int from) {
        return (int)(populated ? find_next_bit(chunk->populated, end, from)
                               : find_next_zero_bit(chunk->populated, end, from));
    };
    auto next_out = [&](int from) {
        return (int)(populated ? find_next_zero_bit(chunk->populated, end, from)
                               : find_next_bit(chunk->populated, end, from));
    };
    *rs = next_in(*rs);
    *re = *rs < end ? next_out(*rs + 1) : end;
}

#define pcpu_for_each_run(chunk, populated, rs, re, start, end)                         \
    for ((rs) = (start), pcpu_next_run((chunk), (populated), &(rs), &(re), (end));      \
         (rs) < (re);                                                                   \
         (rs) = (re) + 1, pcpu_next_run((chunk), (populated), &(rs), &(re), (end)))

// The scratch page array (one slot per page of every unit) and a copy of
// the chunk's bitmap to build the new state in. Under pcpu_alloc_mutex;
// allocated once, on the first population.
static struct page **pcpu_get_pages_and_bitmap(struct pcpu_chunk *chunk,
                                               unsigned long **bitmapp, bool may_alloc)
{
    static struct page **pages;
    static unsigned long *bitmap;
    size_t pages_size = pcpu_nr_units * pcpu_unit_pages * sizeof(pages[0]);
    size_t bitmap_size = BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    if (may_alloc && !pages)
        pages = (struct page **)pcpu_mem_zalloc(pages_size);
    if (may_alloc && !bitmap)
        bitmap = (unsigned long *)pcpu_mem_zalloc(bitmap_size);
    if (!pages || !bitmap)
        return nullptr;
    bitmap_copy(bitmap, chunk->populated, pcpu_unit_pages);
    *bitmapp = bitmap;
    return pages;
}

// Frees the pages of [rs, re) held in the scratch array on every CPU.
static void pcpu_free_pages(struct page **pages, int rs, int re)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = rs; i < re; i++) {
            struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
            if (*pagep)
                __free_page(*pagep);
            *pagep = nullptr;
        }
    }
}

// Allocates the pages of [rs, re) on every CPU. On failure only what this
// call got is freed: the scratch array may hold other chunks' pages from
// earlier calls.
static int pcpu_alloc_pages(struct page **pages, int rs, int re)
{
    const gfp_t gfp = GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD;
    unsigned int cpu, tcpu;
    for_each_possible_cpu(cpu) {
        for (int i = rs; i < re; i++) {
            struct page *page = alloc_pages_node(0, gfp, 0);
            if (!page) {
                while (--i >= rs)
                    __free_page(pages[pcpu_page_idx(cpu, i)]);
                for_each_possible_cpu(tcpu) {
                    if (tcpu == cpu)
                        break;
                    for (int j = rs; j < re; j++)
                        __free_page(pages[pcpu_page_idx(tcpu, j)]);
                }
                return -ENOMEM;
            }
            pages[pcpu_page_idx(cpu, i)] = page;
        }
    }
    return 0;
}

// Collects the pages of [rs, re) into the scratch array and unmaps them on
// every CPU; no TLB flush.
static void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages,
                             unsigned long *populated, int rs, int re)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = rs; i < re; i++) {
            struct page *page = pcpu_addr_to_page(pcpu_page_addr(chunk, cpu, i));
            WARN_ON(!page);
            pages[pcpu_page_idx(cpu, i)] = page;
        }
        unmap_kernel_range_noflush(pcpu_page_addr(chunk, cpu, rs), (unsigned long)(re - rs) << PAGE_SHIFT);
    }
    for (int i = rs; i < re; i++)
        __clear_bit(i, populated);
}

static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages,
                          unsigned long *populated, int rs, int re)
{
    unsigned long size = (unsigned long)(re - rs) << PAGE_SHIFT;
    unsigned int cpu, tcpu;
    for_each_possible_cpu(cpu) {
        int err = map_kernel_range_noflush(pcpu_page_addr(chunk, cpu, rs), size, PAGE_KERNEL,
                                           &pages[pcpu_page_idx(cpu, rs)]);
        if (err < 0) {
            // The failing CPU's range may be mapped in part: undo it too.
            for_each_possible_cpu(tcpu) {
                unmap_kernel_range_noflush(pcpu_page_addr(chunk, tcpu, rs), size);
                if (tcpu == cpu)
                    break;
            }
            return err;
        }
    }
    for (int i = rs; i < re; i++) {
        for_each_possible_cpu(cpu)
            pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
        __set_bit(i, populated);
    }
    return 0;
}

static void pcpu_flush_tlb(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    flush_tlb_kernel_range(pcpu_page_addr(chunk, pcpu_low_unit_cpu, page_start),
                           pcpu_page_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Makes [off, off + size) of every unit backed by pages. Under
// pcpu_alloc_mutex. The first chunk always is.
static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int off, int size)
{
    int page_start = PFN_DOWN((unsigned long)off);
    int page_end = (int)PFN_UP((unsigned long)(off + size));
    int free_end = page_start, unmap_end = page_start;
    int rs, re, rc;

    rs = page_start;
    pcpu_next_run(chunk, false, &rs, &re, page_end);
    if (rs >= page_end)
        return 0;
    WARN_ON(chunk->immutable);

    unsigned long *populated;
    struct page **pages = pcpu_get_pages_and_bitmap(chunk, &populated, true);
    if (!pages)
        return -ENOMEM;

    pcpu_for_each_run(chunk, false, rs, re, page_start, page_end) {
        rc = pcpu_alloc_pages(pages, rs, re);
        if (rc)
            goto err_free;
        free_end = re;
    }
    pcpu_for_each_run(chunk, false, rs, re, page_start, page_end) {
        rc = pcpu_map_pages(chunk, pages, populated, rs, re);
        if (rc)
            goto err_unmap;
        unmap_end = re;
    }
    bitmap_copy(chunk->populated, populated, pcpu_unit_pages);
    return 0;

err_unmap:
    pcpu_for_each_run(chunk, false, rs, re, page_start, unmap_end)
        pcpu_unmap_pages(chunk, pages, populated, rs, re);
    // To page_end: the run that failed was mapped on the CPUs before the
    // failing one and undone without a flush, and its pages go back now.
    pcpu_flush_tlb(chunk, page_start, page_end);
err_free:
    pcpu_for_each_run(chunk, false, rs, re, page_start, free_end)
        pcpu_free_pages(pages, rs, re);
    return rc;
}

// Unmaps and frees the backed pages of [off, off + size). Under
// pcpu_alloc_mutex. The vmalloc area's lazy purge flushes the TLB.
static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int off, int size)
{
    int page_start = PFN_DOWN((unsigned long)off);
    int page_end = (int)PFN_UP((unsigned long)(off + size));
    int rs, re;

    rs = page_start;
    pcpu_next_run(chunk, true, &rs, &re, page_end);
    if (rs >= page_end)
        return;
    WARN_ON(chunk->immutable);

    unsigned long *populated;
    // The array exists: this chunk was populated through it.
    struct page **pages = pcpu_get_pages_and_bitmap(chunk, &populated, false);
    BUG_ON(!pages);

    pcpu_for_each_run(chunk, true, rs, re, page_start, page_end)
        pcpu_unmap_pages(chunk, pages, populated, rs, re);
    pcpu_for_each_run(chunk, true, rs, re, page_start, page_end)
        pcpu_free_pages(pages, rs, re);
    bitmap_copy(chunk->populated, populated, pcpu_unit_pages);
}

static struct pcpu_chunk *pcpu_alloc_chunk(void)
{
    auto *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
    if (!chunk)
        return nullptr;
    chunk->map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(int));
    if (!chunk->map) {
        pcpu_mem_free(chunk, pcpu_chunk_struct_size);
        return nullptr;
    }
    chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
    chunk->map[0] = pcpu_unit_size;
    chunk->map_used = 1;
    INIT_LIST_HEAD(&chunk->list);
    chunk->free_size = pcpu_unit_size;
    chunk->contig_hint = pcpu_unit_size;
    return chunk;
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
    pcpu_mem_free(chunk->map, chunk->map_alloc * sizeof(int));
    pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

static struct pcpu_chunk *pcpu_create_chunk(void)
{
    struct pcpu_chunk *chunk = pcpu_alloc_chunk();
    if (!chunk)
        return nullptr;
    struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes,
                                               pcpu_nr_groups, pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->data = vms;
    chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
    pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

static void pcpu_reclaim(struct work_struct *work);
extern "C" {
DECLARE_WORK(pcpu_reclaim_work, pcpu_reclaim);
}

// Under pcpu_lock. Before the system queues exist the reclaim waits for
// the next free that finds two entirely free chunks.
static void schedule_pcpu_reclaim(void)
{
    lockdep_assert_held(&pcpu_lock);
    if (keventd_up())
        schedule_work(&pcpu_reclaim_work);
}

// Destroys every entirely free chunk but one.
static void pcpu_reclaim(struct work_struct *)
{
    LIST_HEAD(todo);
    struct list_head *head = &pcpu_slot[pcpu_nr_slots - 1];
    struct pcpu_chunk *chunk, *next;
    mutex_guard m(&pcpu_alloc_mutex);
    {
        spin_guard g(&pcpu_lock);
        list_for_each_entry_safe(chunk, next, head, list) {
            WARN_ON(chunk->immutable);
            if (chunk == list_first_entry(head, struct pcpu_chunk, list))
                continue;
            list_move(&chunk->list, &todo);
        }
    }
    list_for_each_entry_safe(chunk, next, &todo, list) {
        pcpu_depopulate_chunk(chunk, 0, pcpu_unit_size);
        pcpu_destroy_chunk(chunk);
    }
}

// Under pcpu_lock. NULL for an address no chunk holds.
static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    lockdep_assert_held(&pcpu_lock);
    unsigned long a = (unsigned long)addr;
    unsigned long first = (unsigned long)pcpu_first_chunk->base_addr;
    if (a >= first && a < first + pcpu_unit_size) {
        if (pcpu_reserved_chunk && a < first + pcpu_reserved_chunk_limit)
            return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    // Other chunks: through this CPU's copy and the chunk its page records.
    a += pcpu_unit_offsets[raw_smp_processor_id()];
    struct page *page = pcpu_addr_to_page(a);
    return page ? pcpu_get_page_chunk(page) : nullptr;
}

static void *pcpu_alloc(size_t size, size_t align, bool reserved)
{
    const char *err;

    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
        WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    if (!align)
        align = 1;

    mutex_lock(&pcpu_alloc_mutex);
    spin_lock(&pcpu_lock);

    struct pcpu_chunk *chunk;
    int off = -1;
    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        if ((int)size > chunk->contig_hint) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        while (int new_alloc = pcpu_need_to_extend(chunk)) {
            spin_unlock(&pcpu_lock);
            if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail_unlock_mutex;
            }
            spin_lock(&pcpu_lock);
        }
        off = pcpu_alloc_area(chunk, (int)size, (int)align);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }

restart:
    for (int slot = size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
        list_for_each_entry(chunk, &pcpu_slot[slot], list) {
            if ((int)size > chunk->contig_hint)
                continue;
            if (int new_alloc = pcpu_need_to_extend(chunk)) {
                spin_unlock(&pcpu_lock);
                if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                    err = "failed to extend area map";
                    goto fail_unlock_mutex;
                }
                spin_lock(&pcpu_lock);
                // The lists may have changed while the lock was dropped.
                goto restart;
            }
            off = pcpu_alloc_area(chunk, (int)size, (int)align);
            if (off >= 0)
                goto area_found;
        }
    }

    spin_unlock(&pcpu_lock);
    chunk = pcpu_create_chunk();
    if (!chunk) {
        err = "failed to allocate new chunk";
        goto fail_unlock_mutex;
    }
    spin_lock(&pcpu_lock);
    pcpu_chunk_relocate(chunk, -1);
    goto restart;

area_found:
    spin_unlock(&pcpu_lock);
    if (pcpu_populate_chunk(chunk, off, (int)size)) {
        spin_lock(&pcpu_lock);
        pcpu_free_area(chunk, off);
        err = "failed to populate";
        goto fail_unlock;
    }
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            memset((void *)unit_addr(chunk, cpu, off), 0, size);
    }
    mutex_unlock(&pcpu_alloc_mutex);
    return addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
    spin_unlock(&pcpu_lock);
fail_unlock_mutex:
    mutex_unlock(&pcpu_alloc_mutex);
    report_alloc_failure(size, align, err);
    return nullptr;
}

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, false);
}
EXPORT_SYMBOL_GPL(__alloc_percpu);

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, true);
}

extern "C" void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    void *addr = pcpu_ptr_to_addr(ptr);
    spin_guard g(&pcpu_lock);
    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    if (WARN(!chunk, "PERCPU: freeing unknown pointer %p\n", ptr))
        return;
    pcpu_free_area(chunk, (int)((char *)addr - (char *)chunk->base_addr));

    // One entirely free chunk is kept; a second one is reclaimed.
    if (chunk->free_size == pcpu_unit_size) {
        struct pcpu_chunk *pos;
        list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
            if (pos != chunk) {
                schedule_pcpu_reclaim();
                break;
            }
        }
    }
}
EXPORT_SYMBOL_GPL(free_percpu);

extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
    size_t static_size = __per_cpu_end - __per_cpu_start;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        unsigned long start = (unsigned long)per_cpu_ptr((char *)__per_cpu_start, cpu);
        if (addr >= start && addr < start + static_size)
            return true;
    }
    return false;
}

extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    unsigned long a = (unsigned long)addr;
    unsigned long first_low = unit_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
    unsigned long first_high = unit_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_size);
    // The embedded first chunk lies in the direct map.
    if (a >= first_low && a < first_high && !is_vmalloc_addr(addr))
        return __pa(a);
    return page_to_phys(pcpu_addr_to_page(a)) + offset_in_page(a);
}

// Start-up.

static int __init percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "embed"))
        pcpu_chosen_fc = PCPU_FC_EMBED;
    else if (!strcmp(str, "page"))
        pcpu_chosen_fc = PCPU_FC_PAGE;
    else
        printk(KERN_WARNING "PERCPU: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

extern "C" struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t size = PFN_ALIGN(alloc_info_size(nr_groups, nr_units));
    void *mem = memblock_virt_alloc_nopanic(size, 0);
    if (!mem)
        return nullptr;
    return init_alloc_info(mem, nr_groups, nr_units);
}

extern "C" void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
    free_bootmem((unsigned long)__pa(ai), ai->__ai_size);
}

static int num_width(int n)
{
    int w = 1;
    while (n >= 10) {
        n /= 10;
        w++;
    }
    return w;
}

static void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
    int group_width = num_width(ai->nr_groups);
    int cpu_width = num_width(num_possible_cpus());
    char empty_str[] = "--------";
    empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

    int upa = (int)(ai->alloc_size / ai->unit_size);
    int apl = 1;
    int v = max(60 / (upa * (cpu_width + 1) + group_width + 3), 1);
    while (apl * 2 <= v)
        apl *= 2;

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
           ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
           ai->atom_size);
    int alloc = 0, alloc_end = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        int unit = 0;
        BUG_ON(gi->nr_units % upa);
        for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                printk(KERN_CONT "\n");
                printk("%spcpu-alloc: ", lvl);
            }
            printk(KERN_CONT "[%0*d] ", group_width, group);
            for (int unit_end = unit + upa; unit < unit_end; unit++) {
                if (gi->cpu_map[unit] != NR_CPUS)
                    printk(KERN_CONT "%0*d ", cpu_width, (int)gi->cpu_map[unit]);
                else
                    printk(KERN_CONT "%s ", empty_str);
            }
        }
    }
    printk(KERN_CONT "\n");
}

static __noreturn void pcpu_setup_failed(const char *why, const struct pcpu_alloc_info *ai)
{
    char buf[16];
    printk(KERN_EMERG "PERCPU: failed to initialize, %s\n", why);
    cpumask_scnprintf(buf, sizeof(buf), cpu_possible_mask);
    printk(KERN_EMERG "PERCPU: cpu_possible_mask=%s\n", buf);
    pcpu_dump_alloc_info(KERN_EMERG, ai);
    BUG();
}
#define PCPU_SETUP_BUG_ON(cond) \
    do { if (unlikely(cond)) pcpu_setup_failed(#cond, ai); } while (0)
// A check whose text is not its code: the maps hold ints, so the text names
// the unsigned marker it stands for.
#define PCPU_SETUP_BUG_ON_TEXT(cond, text) \
    do { if (unlikely(cond)) pcpu_setup_failed(text, ai); } while (0)

static struct pcpu_chunk *__init pcpu_startup_chunk(void *base_addr, int *map)
{
    auto *chunk = (struct pcpu_chunk *)memblock_virt_alloc(pcpu_chunk_struct_size, 0);
    INIT_LIST_HEAD(&chunk->list);
    chunk->base_addr = base_addr;
    chunk->map = map;
    chunk->map_alloc = PCPU_STARTUP_MAP_ALLOC;
    chunk->immutable = true;
    bitmap_fill(chunk->populated, pcpu_unit_pages);
    return chunk;
}

extern "C" int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
    size_t dyn_size = ai->dyn_size;
    size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;

    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

    auto *group_offsets = (unsigned long *)memblock_virt_alloc(ai->nr_groups * sizeof(unsigned long), 0);
    auto *group_sizes = (size_t *)memblock_virt_alloc(ai->nr_groups * sizeof(size_t), 0);
    auto *unit_map = (int *)memblock_virt_alloc(nr_cpu_ids * sizeof(int), 0);
    auto *unit_off = (unsigned long *)memblock_virt_alloc(nr_cpu_ids * sizeof(unsigned long), 0);

    for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = UINT_MAX;
    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;

    int unit = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = gi->nr_units * ai->unit_size;
        for (int i = 0; i < gi->nr_units; i++) {
            unsigned int cpu = gi->cpu_map[i];
            if (cpu == NR_CPUS)
                continue;
            // The maps have nr_cpu_ids entries, so nr_cpu_ids itself is
            // refused too; the message keeps its usual text.
            PCPU_SETUP_BUG_ON_TEXT(cpu >= (unsigned int)nr_cpu_ids, "cpu > nr_cpu_ids");
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON_TEXT(unit_map[cpu] != (int)UINT_MAX, "unit_map[cpu] != UINT_MAX");
            unit_map[cpu] = unit + i;
            unit_off[cpu] = gi->base_offset + i * ai->unit_size;
            if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
        unit += gi->nr_units;
    }
    pcpu_nr_units = unit;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        PCPU_SETUP_BUG_ON_TEXT(unit_map[cpu] == (int)UINT_MAX, "unit_map[cpu] == UINT_MAX");

    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_off;

    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_size;
    pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    pcpu_nr_slots = size_to_slot_raw(pcpu_unit_size) + 2;
    pcpu_slot = (struct list_head *)memblock_virt_alloc(pcpu_nr_slots * sizeof(pcpu_slot[0]), 0);
    for (int i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_slot[i]);

    // The static chunk: the static area, then the reserved area when there
    // is one (which makes it the reserved chunk), else the dynamic area.
    struct pcpu_chunk *schunk = pcpu_startup_chunk(base_addr, pcpu_smap);
    struct pcpu_chunk *dchunk = nullptr;
    if (ai->reserved_size) {
        schunk->free_size = (int)ai->reserved_size;
        pcpu_reserved_chunk = schunk;
        pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
    } else {
        schunk->free_size = (int)dyn_size;
        dyn_size = 0;
    }
    schunk->contig_hint = schunk->free_size;
    schunk->map[schunk->map_used++] = -(int)ai->static_size;
    if (schunk->free_size)
        schunk->map[schunk->map_used++] = schunk->free_size;

    if (dyn_size) {
        dchunk = pcpu_startup_chunk(base_addr, pcpu_dmap);
        dchunk->contig_hint = dchunk->free_size = (int)dyn_size;
        dchunk->map[dchunk->map_used++] = -pcpu_reserved_chunk_limit;
        dchunk->map[dchunk->map_used++] = dchunk->free_size;
    }

    pcpu_first_chunk = dchunk ? dchunk : schunk;
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    pcpu_base_addr = base_addr;
    return 0;
}

static unsigned long pcpu_vmalloc_space(void)
{
    return VMALLOC_END - VMALLOC_START;
}

// The first-chunk layout for the static section and the possible CPUs.
static struct pcpu_alloc_info *__init build_first_chunk_info(size_t reserved_size,
                                                             size_t dyn_size, size_t atom_size,
                                                             pcpu_fc_cpu_distance_fn_t *distance)
{
    return pcpu_build_alloc_info(__per_cpu_end - __per_cpu_start, cpu_possible_mask,
                                 reserved_size, dyn_size, atom_size, distance,
                                 pcpu_alloc_alloc_info);
}

extern "C" int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size,
                                             size_t atom_size,
                                             pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
                                             pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn)
{
    struct pcpu_alloc_info *ai =
        build_first_chunk_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);

    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
    int rc = 0;
    bool tails_returned = false;
    void *base = (void *)ULONG_MAX;
    unsigned long max_distance = 0;

    auto **areas = (void **)memblock_virt_alloc_nopanic(areas_size, 0);
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    for (int group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        unsigned int cpu = NR_CPUS;
        for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
            cpu = gi->cpu_map[i];
        BUG_ON(cpu == NR_CPUS);
        void *ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
        if (!ptr) {
            rc = -ENOMEM;
            goto out_free_areas;
        }
        areas[group] = ptr;
        if (ptr < base)
            base = ptr;
    }

    // Each used unit keeps the static image and the allocator's room; the
    // rest of the unit and unused units go back.
    for (int group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        char *ptr = (char *)areas[group];
        for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
            if (gi->cpu_map[i] == NR_CPUS) {
                free_fn(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, __per_cpu_load, ai->static_size);
            free_fn(ptr + size_sum, ai->unit_size - size_sum);
        }
    }
    tails_returned = true;

    for (int group = 0; group < ai->nr_groups; group++) {
        ai->groups[group].base_offset = (char *)areas[group] - (char *)base;
        max_distance = max(max_distance, ai->groups[group].base_offset);
    }
    max_distance += ai->unit_size;

    if (max_distance > pcpu_vmalloc_space() * 3 / 4) {
        printk(KERN_WARNING "PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
               (size_t)max_distance, pcpu_vmalloc_space());
        rc = -EINVAL;
        goto out_free_areas;
    }

    printk(KERN_INFO "PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n",
           (size_t)PFN_DOWN(size_sum), base, ai->static_size, ai->reserved_size, ai->dyn_size,
           ai->unit_size);
    rc = pcpu_setup_first_chunk(ai, base);
    goto out_free;

out_free_areas:
    for (int group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        if (!areas[group])
            continue;
        if (!tails_returned) {
            free_fn(areas[group], gi->nr_units * ai->unit_size);
            continue;
        }
        // Only the kept head of each used unit is still ours.
        for (int i = 0; i < gi->nr_units; i++)
            if (gi->cpu_map[i] != NR_CPUS)
                free_fn((char *)areas[group] + i * ai->unit_size, size_sum);
    }
    free_bootmem(__pa(areas), areas_size);
out_free:
    pcpu_free_alloc_info(ai);
    return rc;
}

// Units of separately allocated pages, mapped back to back into an area of
// the vmalloc range reserved before the vmalloc allocator runs. For
// machines whose boot memory cannot give whole units close together.
extern "C" int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
                                            pcpu_fc_free_fn_t free_fn,
                                            pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
    // The vmalloc allocator takes it over in vmalloc_init: it lives for ever.
    static struct vm_struct vm;
    char psize_str[16];
    snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

    struct pcpu_alloc_info *ai = build_first_chunk_info(reserved_size, 0, PAGE_SIZE, nullptr);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);
    // Without a distance function every CPU is in one group, a unit each.
    BUG_ON(ai->nr_groups != 1);
    const unsigned int nr_units = num_possible_cpus();
    BUG_ON(ai->groups[0].nr_units != (int)nr_units);

    const int unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    size_t pages_size = PFN_ALIGN(unit_pages * nr_units * sizeof(struct page *));
    int rc = 0, j = 0;
    auto **pages = (struct page **)memblock_virt_alloc_nopanic(pages_size, 0);
    if (!pages) {
        rc = -ENOMEM;
        goto out_free_ai;
    }

    for (unsigned int unit = 0; unit < nr_units; unit++) {
        unsigned int cpu = ai->groups[0].cpu_map[unit];
        for (int i = 0; i < unit_pages; i++) {
            void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
            if (!ptr) {
                printk(KERN_WARNING "PERCPU: failed to allocate %s page for cpu%u\n", psize_str,
                       cpu);
                goto enomem;
            }
            pages[j++] = virt_to_page(ptr);
        }
    }

    vm.flags = VM_ALLOC;
    vm.size = nr_units * ai->unit_size;
    vm_area_register_early(&vm, PAGE_SIZE);

    for (unsigned int unit = 0; unit < nr_units; unit++) {
        unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;
        // The page allocator is not up: the page tables come from the
        // architecture's boot memory, and mapping only fills entries.
        for (int i = 0; i < unit_pages; i++)
            populate_pte_fn(unit_addr + ((unsigned long)i << PAGE_SHIFT));
        int err = map_kernel_range_noflush(unit_addr, ai->unit_size, PAGE_KERNEL,
                                           &pages[unit * unit_pages]);
        if (err < 0)
            panic("failed to map percpu area, err=%d\n", err);
        memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
    }

    printk(KERN_INFO "PERCPU: %d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str,
           vm.addr, ai->static_size, ai->reserved_size, ai->dyn_size);
    rc = pcpu_setup_first_chunk(ai, vm.addr);
    goto out_free_pages;

enomem:
    while (--j >= 0)
        free_fn(lowmem_page_address(pages[j]), PAGE_SIZE);
    rc = -ENOMEM;
out_free_pages:
    free_bootmem(__pa(pages), pages_size);
out_free_ai:
    pcpu_free_alloc_info(ai);
    return rc;
}

extern "C" void __init percpu_init_late(void)
{
    struct pcpu_chunk *target_chunks[] = { pcpu_first_chunk, pcpu_reserved_chunk };
    for (struct pcpu_chunk *chunk : target_chunks) {
        if (!chunk)
            continue;
        size_t size = PCPU_STARTUP_MAP_ALLOC * sizeof(int);
        int *map = (int *)pcpu_mem_zalloc(size);
        BUG_ON(!map);
        spin_guard g(&pcpu_lock);
        memcpy(map, chunk->map, size);
        chunk->map = map;
    }
}

} // extern "C"
