// The firmware memory map. The loader's table is cleaned into `e820`, which
// user options and the kernel then amend; `e820_saved` keeps the firmware's
// view. Everything runs on the boot CPU during start-up, without locks.
#include <tovra/acpi_nvs.h>
#include <tovra/firmware-map.h>
#include <x86/e820.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/x86_init.h>
#include <x86/io.h>
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/sort.h>
#include <tovra/ioport.h>
#include <tovra/printk.h>

extern "C" {
struct e820map e820;
struct e820map e820_saved;
// The gap for PCI memory; the odd value marks "not searched yet".
unsigned long pci_mem_start = 0xaeedbabe;
EXPORT_SYMBOL(pci_mem_start);
// The end of RAM before "mem=" cut it: what a capture kernel may read of
// the crashed kernel's memory (/proc/vmcore). Kept here, where the map is
// read, so that the map's host tests see it.
unsigned long saved_max_pfn;
}

// Set once the user gave a memory map of his own ("mem=", "memmap=").
// (Internal variables carry their plain names through asm labels.)
static int userdef __asm__("userdef") __initdata;
// The map as the first user option found it: what start-up falls back to
// when the user's map is unusable. e820_saved is no such copy once the
// setup-data records were marked, which copies the user's map over it.
static struct e820map e820_before_user __initdata;

namespace e820_detail {

const char *type_name(unsigned type)
{
    switch (type) {
    case E820_RAM:
    case E820_RESERVED_KERN:
        return "usable";
    case E820_RESERVED:
        return "reserved";
    case E820_ACPI:
        return "ACPI data";
    case E820_NVS:
        return "ACPI NVS";
    case E820_UNUSABLE:
        return "unusable";
    default:
        return nullptr;
    }
}

void reset_user_state(void)
{
    userdef = 0;
}

// Before the first change a user option makes.
static void __init mark_user_map(void)
{
    if (!userdef)
        memcpy(&e820_before_user, &e820, sizeof(e820));
    userdef = 1;
}

} // namespace e820_detail

// Work arrays of the clean-up; start-up only and never re-entered.
struct change_member {
    struct e820entry *pbios;    // the entry this point belongs to
    u64 addr;                   // its start or its end
};
static struct change_member change_point_list[2 * E820_X_MAX] __asm__("change_point_list") __initdata;
static struct change_member *change_point[2 * E820_X_MAX] __asm__("change_point") __initdata;
static struct e820entry *overlap_list[E820_X_MAX] __asm__("overlap_list") __initdata;
static struct e820entry new_bios[E820_X_MAX] __asm__("new_bios") __initdata;

namespace {

using e820_detail::type_name;

void print_type(unsigned type)
{
    if (const char *name = type_name(type))
        printk(KERN_CONT "%s", name);
    else
        printk(KERN_CONT "type %u", type);
}


bool is_start(const change_member *p)
{
    return p->addr == p->pbios->addr;
}

// By address; at one address starts come before ends, so that touching
// ranges of one type never close and reopen.
int cpcompare(const void *a, const void *b)
{
    const change_member *ap = *(const change_member *const *)a;
    const change_member *bp = *(const change_member *const *)b;
    if (ap->addr != bp->addr)
        return ap->addr > bp->addr ? 1 : -1;
    return (int)!is_start(ap) - (int)!is_start(bp);
}

void swap_ptr(void *a, void *b, int)
{
    auto **x = (change_member **)a;
    auto **y = (change_member **)b;
    change_member *t = *x;
    *x = *y;
    *y = t;
}

bool end_wraps(const struct e820entry *e)
{
    return e->addr + e->size < e->addr;
}

// The three ways an entry can meet [start, end), shared by the type change
// and the removal. `split` appends the tail of an entry that covers the
// range with room on both sides.
enum class overlap : u8 { none, inside, covers, partial };

overlap classify(const struct e820entry *ei, u64 start, u64 end)
{
    u64 ei_end = ei->addr + ei->size;
    if (ei->addr >= start && ei_end <= end)
        return overlap::inside;
    if (ei->addr < start && ei_end > end)
        return overlap::covers;
    if (max(start, ei->addr) >= min(end, ei_end))
        return overlap::none;
    return overlap::partial;
}

u64 clamp_size(u64 start, u64 size)
{
    return size > ULLONG_MAX - start ? ULLONG_MAX - start : size;
}

// Appends a loader's table to `e820`; -1 (with the work so far kept) when an
// entry's end wraps. An end at 2^64 itself counts: the clean-up refuses it,
// and a map taken with it would go on unsorted, its overlaps unresolved.
int append_e820_map(const struct e820entry *biosmap, u32 nr_map)
{
    for (u32 i = 0; i < nr_map; i++) {
        if (end_wraps(&biosmap[i]))
            return -1;
        e820_add_region(biosmap[i].addr, biosmap[i].size, biosmap[i].type);
    }
    return 0;
}

} // namespace

extern "C" {

static u64 __init __e820_update_range(struct e820map *table, u64 start, u64 size, unsigned old_type,
                 unsigned new_type)
{
    BUG_ON(old_type == new_type);
    size = clamp_size(start, size);
    u64 end = start + size;
    u64 real_updated = 0;

    printk(KERN_DEBUG "e820: update [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
           (unsigned long long)(end - 1));
    print_type(old_type);
    printk(KERN_CONT " ==> ");
    print_type(new_type);
    printk(KERN_CONT "\n");

    // nr_map is read afresh: appended pieces carry new_type and are skipped.
    for (u32 i = 0; i < table->nr_map; i++) {
        struct e820entry *ei = &table->map[i];
        if (ei->type != old_type)
            continue;
        u64 ei_end = ei->addr + ei->size;
        switch (classify(ei, start, end)) {
        case overlap::none:
            break;
        case overlap::inside:
            ei->type = new_type;
            real_updated += ei->size;
            break;
        case overlap::covers:
            __e820_add_region(table, start, size, new_type);
            __e820_add_region(table, end, ei_end - end, ei->type);
            ei->size = start - ei->addr;
            real_updated += size;
            break;
        case overlap::partial: {
            u64 final_start = max(start, ei->addr);
            u64 final_end = min(end, ei_end);
            __e820_add_region(table, final_start, final_end - final_start, new_type);
            real_updated += final_end - final_start;
            ei->size -= final_end - final_start;
            if (ei->addr >= final_start)
                ei->addr = final_end;
            break;
        }
        }
    }
    return real_updated;
}

static unsigned long __init e820_end_pfn(unsigned long limit_pfn)
{
    unsigned long last_pfn = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        if (ei->type != E820_RAM)
            continue;
        u64 start_pfn = ei->addr >> PAGE_SHIFT;
        u64 end_pfn = (ei->addr + ei->size) >> PAGE_SHIFT;
        if (start_pfn >= limit_pfn)
            continue;
        if (end_pfn > limit_pfn) {
            last_pfn = limit_pfn;
            break;
        }
        if (end_pfn > last_pfn)
            last_pfn = (unsigned long)end_pfn;
    }
    if (last_pfn > MAX_ARCH_PFN)
        last_pfn = MAX_ARCH_PFN;
    printk(KERN_INFO "e820: last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
    return last_pfn;
}

// Not start-up only: callers check ranges after boot too.
int e820_any_mapped(u64 start, u64 end, unsigned type)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        if (type && ei->type != type)
            continue;
        if (ei->addr >= end || ei->addr + ei->size <= start)
            continue;
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(e820_any_mapped);

// Relies on `e820` being sorted.
int __init e820_all_mapped(u64 start, u64 end, unsigned type)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        if (type && ei->type != type)
            continue;
        if (ei->addr >= end || ei->addr + ei->size <= start)
            continue;
        if (ei->addr <= start)
            start = ei->addr + ei->size;
        if (start >= end)
            return 1;
    }
    return 0;
}

void __init __e820_add_region(struct e820map *table, u64 start, u64 size, int type)
{
    u32 x = table->nr_map;
    if (x >= ARRAY_SIZE(table->map)) {
        printk(KERN_ERR "e820: too many entries; ignoring [mem %#010llx-%#010llx]\n",
               (unsigned long long)start, (unsigned long long)(start + size - 1));
        return;
    }
    table->map[x].addr = start;
    table->map[x].size = size;
    table->map[x].type = type;
    table->nr_map++;
}

void __init e820_add_region(u64 start, u64 size, int type)
{
    __e820_add_region(&e820, start, size, type);
}

void __init e820_print_map(const char *who)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        printk(KERN_INFO "%s: [mem %#018Lx-%#018Lx] ", who,
               (unsigned long long)e820.map[i].addr,
               (unsigned long long)(e820.map[i].addr + e820.map[i].size - 1));
        print_type(e820.map[i].type);
        printk(KERN_CONT "\n");
    }
}

int __init sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
    u32 old_nr = *pnr_map;
    // A loader may report more entries than its table holds: never read
    // past the table, and never past our work arrays.
    if (max_nr_map <= 0 || max_nr_map > E820_X_MAX || old_nr > (u32)max_nr_map)
        return -1;
    if (old_nr < 2)
        return -1;
    for (u32 i = 0; i < old_nr; i++)
        if (end_wraps(&biosmap[i]))
            return -1;

    u32 chg_nr = 0;
    for (u32 i = 0; i < old_nr; i++) {
        if (biosmap[i].size == 0)
            continue;
        change_point[chg_nr] = &change_point_list[chg_nr];
        change_point[chg_nr]->addr = biosmap[i].addr;
        change_point[chg_nr++]->pbios = &biosmap[i];
        change_point[chg_nr] = &change_point_list[chg_nr];
        change_point[chg_nr]->addr = biosmap[i].addr + biosmap[i].size;
        change_point[chg_nr++]->pbios = &biosmap[i];
    }
    sort(change_point, chg_nr, sizeof(*change_point), cpcompare, swap_ptr);

    u32 overlap_entries = 0;
    u32 new_nr = 0;
    u32 last_type = 0;
    u64 last_addr = 0;
    // Once the output is full the walk goes on only to name what is lost:
    // usable RAM never vanishes without a word.
    bool full = false;
    for (u32 c = 0; c < chg_nr; c++) {
        const change_member *cp = change_point[c];
        if (is_start(cp)) {
            overlap_list[overlap_entries++] = cp->pbios;
        } else {
            for (u32 i = 0; i < overlap_entries; i++) {
                if (overlap_list[i] == cp->pbios) {
                    overlap_list[i] = overlap_list[--overlap_entries];
                    break;
                }
            }
        }
        // Reserved and special types win over RAM where they overlap it.
        u32 current_type = 0;
        for (u32 i = 0; i < overlap_entries; i++)
            current_type = max(current_type, overlap_list[i]->type);
        if (current_type == last_type)
            continue;
        if (last_type != 0) {
            u64 size = cp->addr - last_addr;
            if (full) {
                if (size) {
                    printk(KERN_ERR "e820: table full; dropping [mem %#010llx-%#010llx] ",
                           (unsigned long long)last_addr,
                           (unsigned long long)(last_addr + size - 1));
                    print_type(last_type);
                    printk(KERN_CONT "\n");
                }
            } else {
                new_bios[new_nr].size = size;
                if (size != 0 && ++new_nr >= (u32)max_nr_map)
                    full = true;
            }
        }
        if (current_type != 0) {
            if (!full) {
                new_bios[new_nr].addr = cp->addr;
                new_bios[new_nr].type = current_type;
            }
            last_addr = cp->addr;
        }
        last_type = current_type;
    }

    memcpy(biosmap, new_bios, new_nr * sizeof(struct e820entry));
    *pnr_map = new_nr;
    return 0;
}

u64 __init e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
    return __e820_update_range(&e820, start, size, old_type, new_type);
}

u64 __init e820_update_range_saved(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
    return __e820_update_range(&e820_saved, start, size, old_type, new_type);
}

u64 __init e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
    size = clamp_size(start, size);
    u64 end = start + size;
    u64 real_removed = 0;

    printk(KERN_DEBUG "e820: remove [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
           (unsigned long long)(end - 1));
    if (checktype)
        print_type(old_type);
    printk(KERN_CONT "\n");

    for (u32 i = 0; i < e820.nr_map; i++) {
        struct e820entry *ei = &e820.map[i];
        if (checktype && ei->type != old_type)
            continue;
        u64 ei_end = ei->addr + ei->size;
        switch (classify(ei, start, end)) {
        case overlap::none:
            break;
        case overlap::inside:
            // Stays in the table, empty, until the next clean-up.
            real_removed += ei->size;
            memset(ei, 0, sizeof(*ei));
            break;
        case overlap::covers:
            e820_add_region(end, ei_end - end, ei->type);
            ei->size = start - ei->addr;
            real_removed += size;
            break;
        case overlap::partial: {
            u64 final_start = max(start, ei->addr);
            u64 final_end = min(end, ei_end);
            real_removed += final_end - final_start;
            ei->size -= final_end - final_start;
            if (ei->addr >= final_start)
                ei->addr = final_end;
            break;
        }
        }
    }
    return real_removed;
}

void __init update_e820(void)
{
    if (sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map))
        return;
    printk(KERN_INFO "e820: modified physical RAM map:\n");
    e820_print_map("modified");
}

static void __init update_e820_saved(void)
{
    sanitize_e820_map(e820_saved.map, ARRAY_SIZE(e820_saved.map), &e820_saved.nr_map);
}

unsigned long __init e820_end_of_ram_pfn(void)
{
    return e820_end_pfn(MAX_ARCH_PFN);
}

unsigned long __init e820_end_of_low_ram_pfn(void)
{
    return e820_end_pfn(1UL << (32 - PAGE_SHIFT));
}

int __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize,
                           unsigned long long start_addr, unsigned long long end_addr)
{
    constexpr unsigned long long MAX_GAP_END = 0x100000000ULL;
    unsigned long long last = (end_addr && end_addr < MAX_GAP_END) ? end_addr : MAX_GAP_END;
    int found = 0;

    // Downwards, and an equal size replaces: the lowest of equal gaps wins.
    for (u32 i = e820.nr_map; i-- > 0;) {
        unsigned long long start = e820.map[i].addr;
        unsigned long long end = start + e820.map[i].size;
        if (end < start_addr)
            continue;
        if (last > end) {
            unsigned long long gap = last - end;
            if (gap >= *gapsize) {
                *gapsize = (unsigned long)gap;
                *gapstart = (unsigned long)end;
                found = 1;
            }
        }
        if (start < last)
            last = start;
    }
    return found;
}

void __init e820_setup_gap(void)
{
    unsigned long gapstart = 0x10000000;
    unsigned long gapsize = 0x400000;
    e820_search_gap(&gapstart, &gapsize, 0, 0x100000000ULL);
    pci_mem_start = gapstart;
    printk(KERN_INFO "e820: [mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
           gapstart + gapsize - 1);
}

u64 __init early_reserve_e820(u64 size, u64 align)
{
    u64 addr = memblock_alloc(size, align);
    if (addr) {
        e820_update_range_saved(addr, size, E820_RAM, E820_RESERVED);
        printk(KERN_INFO "e820: update e820_saved for early_reserve_e820\n");
        update_e820_saved();
    }
    return addr;
}

const char *__init default_machine_specific_memory_setup(void)
{
    return e820_detail::memory_setup_from(boot_params.e820_map, &boot_params.e820_entries,
                                          boot_params.alt_mem_k,
                                          boot_params.screen_info.ext_mem_k);
}

void __init setup_memory_map(void)
{
#ifndef TOVRA_HOST
    const char *who = x86_init.resources.memory_setup();
#else
    const char *who = default_machine_specific_memory_setup();  // no hook table on the host
#endif
    memcpy(&e820_saved, &e820, sizeof(e820));
    printk(KERN_INFO "e820: BIOS-provided physical RAM map:\n");
    e820_print_map(who);
}

void __init parse_e820_ext(u64 pa_data, u32 data_len)
{
    if (data_len < sizeof(struct setup_data))
        return;
    if (pa_data + data_len < pa_data)
        return;
    // Entries past what the table holds would be dropped anyway.
    u32 entries = (data_len - sizeof(struct setup_data)) / sizeof(struct e820entry);
    if (entries > E820_X_MAX)
        entries = E820_X_MAX;
    unsigned long map_len = sizeof(struct setup_data) + entries * sizeof(struct e820entry);
#ifndef TOVRA_HOST
    const auto *sdata = (const struct setup_data *)early_memremap(pa_data, map_len);
    if (!sdata)
        return;
#else
    const auto *sdata = (const struct setup_data *)__va((unsigned long)pa_data);
#endif
    append_e820_map((const struct e820entry *)sdata->data, entries);
#ifndef TOVRA_HOST
    early_iounmap((void __iomem *)sdata, map_len);
#else
    (void)map_len;
#endif
    sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
    printk(KERN_INFO "e820: extended physical RAM map:\n");
    e820_print_map("extended");
}

void __init memblock_x86_fill(void)
{
    memblock_allow_resize();
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
            continue;
        memblock_add(ei->addr, ei->size);
    }
    memblock_trim_memory(PAGE_SIZE);
    memblock_dump_all();
}

extern "C" char _end[];
// Room start-up needs above the image: boot allocations, the page map, the
// first slabs. A machine of this size boots.
static constexpr u64 MEMOPT_HEADROOM = 2 << 20;
// Every layout maps this much directly ("vmalloc=" and "highmem=" leave at
// least 64 MiB of low memory): start-up allocates below it.
static constexpr u64 MEMOPT_LOWMEM = 64 << 20;
// The real-mode trampoline needs a piece of RAM below 1 MiB.
static constexpr u64 MEMOPT_LOW_PIECE = 64 << 10;

static u64 kernel_end(void)
{
#ifndef TOVRA_HOST
    return PFN_ALIGN(__pa_symbol(_end));
#else
    return 0x1000000;       // the host tests' image has no such end
#endif
}

static u64 memopt_least(void)
{
    return kernel_end() + MEMOPT_HEADROOM;
}

// A memory limit ("mem=", "memmap=" without a place) inside or just past
// the kernel's own image would leave start-up nothing to allocate from.
static bool __init memlimit_refused(const char *option, u64 limit)
{
    u64 least = memopt_least();
    if (limit >= least)
        return false;
    pr_warn("%s=%llu leaves no memory beyond the kernel (at least %llu needed); ignored\n",
            option, limit, least);
    return true;
}

int __init parse_memopt(char *p)
{
    if (!p)
        return -EINVAL;
    if (!strcmp(p, "nopentium")) {
        // No 4 MiB/2 MiB pages: the direct map is then built of 4 KiB pages.
        setup_clear_cpu_cap(X86_FEATURE_PSE);
        return 0;
    }
    // Any size given makes the map the user's: cleaned and listed as such,
    // also when the size is refused and the map stays as it was.
    e820_detail::mark_user_map();
    u64 mem_size = memparse(p, &p);
    if (mem_size == 0)
        return -EINVAL;
    if (memlimit_refused("mem", mem_size))
        return -EINVAL;
    e820_remove_range(mem_size, ULLONG_MAX - mem_size, E820_RAM, 1);
    return 0;
}
early_param("mem", parse_memopt);

// Windows of every PC that hold devices and firmware, never RAM: the video
// memory and option ROMs below 1 MiB, and the APICs, HPET and firmware
// below 4 GiB. RAM claimed there would hand device registers out as pages.
static bool __init in_device_window(u64 start, u64 size)
{
    static constexpr u64 windows[][2] = { { 0xa0000, 0x100000 }, { 0xfec00000, 0x100000000ULL } };
    u64 end = start + clamp_size(start, size);
    for (const auto &w : windows)
        if (start < w[1] && end > w[0])
            return true;
    return false;
}

static int __init parse_memmap_one(char *p)
{
    if (!p)
        return -EINVAL;
    if (!strncmp(p, "exactmap", 8)) {
        saved_max_pfn = e820_end_of_ram_pfn();
        e820_detail::mark_user_map();
        e820.nr_map = 0;
        return 0;
    }
    char *oldp = p;
    u64 mem_size = memparse(p, &p);
    if (p == oldp)
        return -EINVAL;
    if (*p == '@') {
        u64 start_at = memparse(p + 1, &p);
        if (in_device_window(start_at, mem_size)) {
            pr_warn("memmap=%#llx@%#llx claims a device or firmware window as RAM; ignored\n",
                    mem_size, start_at);
            return -EINVAL;
        }
        e820_detail::mark_user_map();
        e820_add_region(start_at, mem_size, E820_RAM);
    } else if (*p == '#') {
        u64 start_at = memparse(p + 1, &p);
        e820_detail::mark_user_map();
        e820_add_region(start_at, mem_size, E820_ACPI);
    } else if (*p == '$') {
        u64 start_at = memparse(p + 1, &p);
        e820_detail::mark_user_map();
        e820_add_region(start_at, mem_size, E820_RESERVED);
    } else {
        if (memlimit_refused("memmap", mem_size))
            return -EINVAL;
        e820_detail::mark_user_map();
        e820_remove_range(mem_size, ULLONG_MAX - mem_size, E820_RAM, 1);
    }
    return 0;
}

int __init parse_memmap_opt(char *str)
{
    while (str) {
        char *k = strchr(str, ',');
        if (k)
            *k++ = 0;
        parse_memmap_one(str);
        str = k;
    }
    return 0;
}
early_param("memmap", parse_memmap_opt);

// RAM of the sorted `e820` within [start, end): the total and the largest
// piece.
static void __init ram_within(u64 start, u64 end, u64 *total, u64 *largest)
{
    *total = *largest = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        u64 s = max(ei->addr, start);
        u64 e = min(ei->addr + clamp_size(ei->addr, ei->size), end);
        if (ei->type != E820_RAM || e <= s)
            continue;
        *total += e - s;
        *largest = max(*largest, e - s);
    }
}

// Start-up needs RAM of its own beside the kernel's image: a piece below
// 1 MiB for the real-mode trampoline, and room for its allocations in the
// memory every layout maps directly.
static bool __init user_map_has_room(void)
{
    u64 total, largest;
    ram_within(PAGE_SIZE, 0x100000, &total, &largest);
    if (largest < MEMOPT_LOW_PIECE)
        return false;
    ram_within(kernel_end(), MEMOPT_LOWMEM, &total, &largest);
    return total >= MEMOPT_HEADROOM;
}

// The saved map too: the setup-data marking may have copied the refused
// map over it, and it goes on to the firmware-map registry.
static void __init fall_back_to_map_before_user(void)
{
    memcpy(&e820, &e820_before_user, sizeof(e820));
    memcpy(&e820_saved, &e820_before_user, sizeof(e820_saved));
}

void __init finish_e820_parsing(void)
{
    if (!userdef)
        return;
    // A map of one entry (or none) is clean as it is; cleaning fails
    // otherwise only for an entry that wraps past the end of memory.
    bool valid = e820.nr_map < 2 ||
                 sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map) == 0;
    // Either way a typing error on the command line: the machine starts
    // on the firmware's map instead of stopping.
    if (!valid) {
        pr_warn("Invalid user supplied memory map\n");
        pr_warn("e820: the firmware's map is used\n");
        fall_back_to_map_before_user();
        return;
    }
    if (!user_map_has_room()) {
        pr_warn("e820: the user-defined memory map leaves start-up no RAM of its own; "
                "the firmware's map is used\n");
        fall_back_to_map_before_user();
        return;
    }
    printk(KERN_INFO "e820: user-defined physical RAM map:\n");
    e820_print_map("user");
}

static const char *__init e820_res_name(unsigned type)
{
    switch (type) {
    case E820_RESERVED_KERN:
    case E820_RAM:      return "System RAM";
    case E820_ACPI:     return "ACPI Tables";
    case E820_NVS:      return "ACPI Non-volatile Storage";
    case E820_UNUSABLE: return "Unusable memory";
    default:            return "reserved";
    }
}

struct resource *e820_res;
// Records in e820_res: the map may change after they were made.
static u32 e820_res_nr;

void __init e820_reserve_resources(void)
{
    struct resource *res = (struct resource *)memblock_virt_alloc(
        sizeof(struct resource) * e820.nr_map, 8);
    e820_res = res;
    e820_res_nr = e820.nr_map;
    for (u32 i = 0; i < e820.nr_map; i++, res++) {
        const struct e820entry *e = &e820.map[i];
        res->name = e820_res_name(e->type);
        res->start = e->addr;
        res->end = e->addr + e->size - 1;
        res->flags = IORESOURCE_MEM;
        // Reserved ranges above 1 MiB may hold PCI windows: the survey
        // places them later.
        if (e->type != E820_RESERVED || res->start < 0x100000) {
            res->flags |= IORESOURCE_BUSY;
            insert_resource(&iomem_resource, res);
        }
    }
    for (u32 i = 0; i < e820_saved.nr_map; i++) {
        const struct e820entry *e = &e820_saved.map[i];
        firmware_map_add_early(e->addr, e->addr + e->size, e820_res_name(e->type));
    }
}

// The firmware's NVS ranges, so that sleep keeps their contents.
int __init e820_mark_nvs_memory(void)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *e = &e820.map[i];
        if (e->type == E820_NVS)
            acpi_nvs_register(e->addr, e->size);
    }
    return 0;
}
core_initcall(e820_mark_nvs_memory);

// How far past the end of RAM the chipset may still decode as RAM.
static u64 __init ram_alignment(u64 pos)
{
    u64 mb = pos >> 20;
    if (!mb)
        return 64 * 1024;
    if (mb < 16)
        return 1024 * 1024;
    return 64 * 1024 * 1024;
}

void __init e820_reserve_resources_late(void)
{
    struct resource *res = e820_res;
    for (u32 i = 0; i < e820_res_nr; i++, res++)
        if (!res->parent && res->end)
            insert_resource_expand_to_fit(&iomem_resource, res);

    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *entry = &e820.map[i];
        if (entry->type != E820_RAM)
            continue;
        u64 start = entry->addr + entry->size;
        u64 end = ALIGN(start, ram_alignment(start)) - 1;
        if (!start || end < start)
            continue;
        printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
               (unsigned long long)start, (unsigned long long)end);
        reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
    }
}

} // extern "C"

namespace e820_detail {

const char *memory_setup_from(struct e820entry *table, u8 *nr_entries, u32 alt_mem_k,
                              u16 ext_mem_k)
{
    // The count is 8 bits wide but the table holds E820MAX entries: use
    // only what the table can hold.
    u32 new_nr = min((u32)*nr_entries, (u32)E820MAX);
    if (new_nr < *nr_entries)
        printk(KERN_WARNING "e820: loader reported %u entries, using the first %u\n",
               (unsigned)*nr_entries, (unsigned)new_nr);
    sanitize_e820_map(table, E820MAX, &new_nr);
    *nr_entries = (u8)new_nr;

    e820.nr_map = 0;
    if (new_nr >= 2 && append_e820_map(table, new_nr) == 0)
        return "BIOS-e820";

    // The legacy size reports: the larger one, the 0xe801 report on a tie.
    const char *who = "BIOS-e801";
    u64 mem_size = alt_mem_k;
    if (alt_mem_k < ext_mem_k) {
        mem_size = ext_mem_k;
        who = "BIOS-88";
    }
    e820.nr_map = 0;
    e820_add_region(0, 0x9f000, E820_RAM);
    e820_add_region(0x100000, mem_size << 10, E820_RAM);
    return who;
}

} // namespace e820_detail

namespace {

// Cuts [s, e] out of a free range, keeping whichever side outside it is
// larger (the side above on a tie). A range inside [s, e] comes out empty.
void remove_e820_part(struct resource *avail, resource_size_t s, resource_size_t e)
{
    if (avail->end < s || avail->start > e)
        return;
    const resource_size_t low = avail->start < s ? s - avail->start : 0;
    const resource_size_t high = avail->end > e ? avail->end - e : 0;
    if (low > high) {
        avail->end = s - 1;
    } else if (e == ~(resource_size_t)0) {
        // Nothing lies above the top of the address space.
        avail->start = e;
        avail->end = e - 1;
    } else {
        avail->start = e + 1;
    }
}

} // namespace

// A free memory range the resource allocator is about to hand out: never
// the first megabyte, the firmware's flash below 4 GiB, or anything the
// memory map describes.
void e820_detail::remove_reservations(struct resource *avail)
{
    if (!(avail->flags & IORESOURCE_MEM))
        return;
    if (avail->start < 0x100000)
        avail->start = 0x100000;
    remove_e820_part(avail, 0xffe00000, 0xffffffff);
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *entry = &e820.map[i];
        if (!entry->size)
            continue;
        // An entry running past the top of the address space ends there.
        u64 last = entry->addr + entry->size - 1;
        if (last < entry->addr)
            last = ~0ULL;
        remove_e820_part(avail, entry->addr, last);
    }
}

#ifndef TOVRA_HOST
extern "C" void arch_remove_reservations(struct resource *avail)
{
    e820_detail::remove_reservations(avail);
}
#endif
