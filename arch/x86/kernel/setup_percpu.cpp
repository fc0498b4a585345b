// Per-CPU areas on x86: one copy of the per-CPU section per possible CPU,
// each reached by its CPU through the per-CPU segment (selector 0xd8 in fs)
// whose base is that CPU's offset.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/cpumask.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/desc.h>
#include <x86/setup_percpu.h>

extern "C" {
extern char __per_cpu_start[];

unsigned long __per_cpu_offset[NR_CPUS] __read_mostly;
EXPORT_SYMBOL(__per_cpu_offset);

DEFINE_PER_CPU_READ_MOSTLY(int, cpu_number);
EXPORT_PER_CPU_SYMBOL(cpu_number);
DEFINE_PER_CPU(unsigned long, this_cpu_off);
EXPORT_PER_CPU_SYMBOL(this_cpu_off);

// APIC identifiers; 0xff until the processor tables give one.
DEFINE_PER_CPU(u16, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;
DEFINE_PER_CPU(int, x86_cpu_to_logical_apicid) = BAD_APICID;
}

// Until the per-CPU areas exist, the processor tables fill these.
template <typename T> static constexpr auto bad_apicid_map()
{
    struct { T v[NR_CPUS]; } m{};
    for (T &e : m.v)
        e = BAD_APICID;
    return m;
}
static auto cpu_to_apicid_early = bad_apicid_map<u16>();
static auto bios_cpu_apicid_early = bad_apicid_map<u16>();
static auto cpu_to_logical_apicid_early = bad_apicid_map<int>();

extern "C" {
u16 *const x86_cpu_to_apicid_early_map = cpu_to_apicid_early.v;
u16 *const x86_bios_cpu_apicid_early_map = bios_cpu_apicid_early.v;
int *const x86_cpu_to_logical_apicid_early_map = cpu_to_logical_apicid_early.v;
u16 *x86_cpu_to_apicid_early_ptr = cpu_to_apicid_early.v;
u16 *x86_bios_cpu_apicid_early_ptr = bios_cpu_apicid_early.v;
int *x86_cpu_to_logical_apicid_early_ptr = cpu_to_logical_apicid_early.v;
}

static void setup_percpu_segment(int cpu)
{
    desc_struct d = percpu_segment_desc(per_cpu_offset(cpu));
    write_gdt_entry(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_PERCPU, &d, DESCTYPE_S);
}

extern "C" {
// Boot memory above 16 MiB where possible, so the DMA zone keeps its room.
static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
    (void)cpu;
    return __alloc_bootmem_nopanic(size, align, MAX_DMA_ADDRESS_PHYS);
}

static void __init pcpu_fc_free(void *ptr, size_t size)
{
    free_bootmem((unsigned long)__pa(ptr), size);
}

// One memory node: every CPU is local to every other.
static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
    (void)from;
    (void)to;
    return LOCAL_DISTANCE;
}

// The page form maps its units before the page allocator can give page
// tables: they come from boot memory here.
static void __init pcpup_populate_pte(unsigned long addr)
{
    populate_extra_pte(addr);
}
}

// One memory node: no CPU masks of its own to set up.
extern "C" void __init setup_cpu_local_masks(void)
{
}

extern "C" void __init setup_per_cpu_areas(void)
{
    int rc = -EINVAL;

    printk(KERN_INFO "setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%d nr_node_ids:%d\n",
           NR_CPUS, nr_cpumask_bits, nr_cpu_ids, 1);

    if (pcpu_chosen_fc != PCPU_FC_PAGE) {
        rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
                                    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
        if (rc < 0)
            printk(KERN_WARNING "setup_percpu: %s allocator failed (%d), falling back to page size\n",
                   pcpu_fc_names[pcpu_chosen_fc], rc);
    }
    if (rc < 0)
        rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
                                   pcpup_populate_pte);
    if (rc < 0)
        panic("cannot initialize percpu area (err=%d)", rc);

    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu_offset(cpu) = delta + pcpu_unit_offsets[cpu];
        per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
        per_cpu(cpu_number, cpu) = cpu;
        setup_percpu_segment(cpu);
        per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_map[cpu];
        per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_map[cpu];
        per_cpu(x86_cpu_to_logical_apicid, cpu) = x86_cpu_to_logical_apicid_early_map[cpu];
        // From here on fs reaches the boot CPU's new copy.
        if (!cpu)
            switch_to_new_gdt(cpu);
    }

    x86_cpu_to_apicid_early_ptr = nullptr;
    x86_bios_cpu_apicid_early_ptr = nullptr;
    x86_cpu_to_logical_apicid_early_ptr = nullptr;
    setup_cpu_local_masks();
}
