// The memory map of the booted machine, checked against the RAM size the
// emulator reports in the CMOS: all of it usable but a few hundred KiB.
// Of 3.5 GiB and more the emulator puts the part above 3 GiB above 4 GiB.
#include <tovra/ktest.h>
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <x86/bootparam.h>
#include <x86/e820.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/io.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <tovra/ioport.h>

extern "C" char _text[], _end[];
extern "C" unsigned int reserve_low;

namespace {

constexpr u64 MiB = 1 << 20;

struct ram_totals {
    u64 total;      // bytes of type-1 RAM
    u64 end;        // end of the highest RAM entry
    u64 low_end;    // the same below 4 GiB
};

ram_totals ram_of(const struct e820map *m)
{
    ram_totals t{};
    for (u32 i = 0; i < m->nr_map; i++) {
        if (m->map[i].type != E820_RAM)
            continue;
        t.total += m->map[i].size;
        u64 end = m->map[i].addr + m->map[i].size;
        if (end > t.end)
            t.end = end;
        if (m->map[i].addr < 0x100000000ULL)
            t.low_end = max(t.low_end, min(end, 0x100000000ULL));
    }
    return t;
}

u8 cmos_read(u8 reg)
{
    outb(reg, 0x70);
    return inb(0x71);
}

// The machine's RAM as the emulator reports it in the CMOS, independent of
// the memory map: in 64 KiB units, the RAM between 16 MiB and the end of
// low RAM (registers 0x34-0x35) and the RAM above 4 GiB (0x5b-0x5d).
struct cmos_ram {
    u64 low_end;    // where RAM below 4 GiB ends
    u64 high;       // bytes above 4 GiB
};

cmos_ram cmos_ram_size(void)
{
    u64 above_16m = (u64)(cmos_read(0x34) | cmos_read(0x35) << 8) << 16;
    u64 above_4g = (u64)(cmos_read(0x5b) | cmos_read(0x5c) << 8 | cmos_read(0x5d) << 16) << 16;
    return { 16 * MiB + above_16m, above_4g };
}

// Where the processor stops mapping RAM: its width, or 4 GiB where it
// faults on a frame of the firmware's RAM above 4 GiB (an emulated processor
// with PAE but 32-bit physical addresses), read through a kmap slot.
u64 processor_ram_limit(void)
{
    u64 limit = 1ULL << boot_cpu_data.x86_phys_bits;
    for (u32 i = 0; i < e820_saved.nr_map; i++) {
        const struct e820entry *e = &e820_saved.map[i];
        u64 start = max(e->addr, 0x100000000ULL);
        if (e->type != E820_RAM || start + PAGE_SIZE > e->addr + e->size || start >= limit)
            continue;
        void *p = kmap_atomic_pfn((unsigned long)PFN_UP(start));
        u32 v;
        bool mapped = probe_kernel_read(&v, p, sizeof(v)) == 0;
        kunmap_atomic(p);
        return mapped ? limit : 0x100000000ULL;
    }
    return limit;
}

} // namespace

KTEST(e820, firmware_map_matches_the_machine)
{
    ram_totals fw = ram_of(&e820_saved);
    cmos_ram cmos = cmos_ram_size();
    u64 low = cmos.low_end;
    u64 size = low + cmos.high;
    u64 want_end = cmos.high ? 0x100000000ULL + cmos.high : low;
    KEXPECT(fw.end > want_end - MiB && fw.end <= want_end, "RAM ends at %#llx", fw.end);
    KEXPECT(fw.total > size - 2 * MiB && fw.total < size, "RAM total %#llx", fw.total);
    // The legacy size report of the same firmware: KiB above 1 MiB.
    u64 legacy_end = MiB + ((u64)boot_params.alt_mem_k << 10);
    KEXPECT(legacy_end <= low && legacy_end > low - MiB, "alt_mem_k %u",
            boot_params.alt_mem_k);
    // RAM beyond the processor's physical addresses is not used.
    u64 usable_end = min(fw.end, processor_ram_limit());
    if (usable_end < fw.end)
        usable_end = fw.low_end;
    KEXPECT_EQ(max_pfn, PFN_DOWN(usable_end));
    // 1 GiB and more do not fit the direct map: the rest is high memory.
    KEXPECT_EQ(max_low_pfn, max_pfn < MAXMEM_PFN ? max_pfn : MAXMEM_PFN);
}

KTEST(e820, working_map_is_clean_and_trimmed)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *e = &e820.map[i];
        KEXPECT(e->size != 0, "entry %u empty", i);
        if (i == 0)
            continue;
        const struct e820entry *p = &e820.map[i - 1];
        KEXPECT(p->addr + p->size <= e->addr, "entries %u and %u overlap or are unsorted", i - 1, i);
        KEXPECT(p->addr + p->size != e->addr || p->type != e->type,
                "entries %u and %u not merged", i - 1, i);
    }
    KEXPECT(!e820_any_mapped(0, PAGE_SIZE, E820_RAM), "the first page is not RAM");
    KEXPECT(e820_any_mapped(0, PAGE_SIZE, E820_RESERVED));
    KEXPECT(!e820_any_mapped(0xa0000, 0x100000, E820_RAM), "the BIOS area is not RAM");
    ram_totals fw = ram_of(&e820_saved), now = ram_of(&e820);
    // RAM the processor cannot address is left out (the emulator's default
    // processor has 32-bit physical addresses, and puts RAM above 4 GiB).
    u64 beyond = 0;
    u64 limit = processor_ram_limit();
    KEXPECT_EQ(iomem_resource.end, limit - 1, "no device window beyond the processor's reach");
    for (u32 i = 0; i < e820_saved.nr_map; i++) {
        const struct e820entry *e = &e820_saved.map[i];
        if (e->type == E820_RAM && e->addr + e->size > limit)
            beyond += e->addr + e->size - max(e->addr, limit);
    }
    KEXPECT_EQ(now.end, beyond ? fw.low_end : fw.end);
    KEXPECT(now.total < fw.total - beyond && now.total > fw.total - beyond - MiB,
            "%#llx of %#llx", now.total, fw.total);
}

KTEST(e820, boot_allocator_holds_the_usable_ram)
{
    // The RAM entries, trimmed to whole pages, are the allocator's memory.
    u64 pages = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *e = &e820.map[i];
        if (e->type == E820_RAM || e->type == E820_RESERVED_KERN)
            pages += PFN_DOWN(e->addr + e->size) - PFN_UP(e->addr);
    }
    KEXPECT_EQ(memblock_phys_mem_size(), PFN_PHYS(pages));
    KEXPECT_EQ(memblock_end_of_DRAM(), PFN_PHYS(max_pfn));

    phys_addr_t text = __pa(_text), end = __pa(_end);
    KEXPECT(memblock_is_region_memory(text, end - text), "the image lies in memory");
    struct { phys_addr_t addr; const char *what; } reserved[] = {
        { 0, "page 0" },
        { reserve_low - 1, "reservelow" },
        { 0x9f000, "BIOS data" },
        { text, "kernel text" },
        { __pa(_brk_end) - 1, "the break area in use" },
    };
    for (const auto &r : reserved)
        KEXPECT(memblock_is_reserved(r.addr), "%s at %#llx", r.what, r.addr);
}

KTEST(e820, pci_gap_lies_above_ram)
{
    ram_totals fw = ram_of(&e820);
    KEXPECT(pci_mem_start != 0xaeedbabe, "gap searched");
    KEXPECT(pci_mem_start >= fw.low_end, "gap %#lx below the end of RAM %#llx", pci_mem_start,
            fw.low_end);
    KEXPECT(!e820_any_mapped(pci_mem_start, pci_mem_start + 0x400000ULL, 0),
            "the gap's first 4 MiB are free");
}
