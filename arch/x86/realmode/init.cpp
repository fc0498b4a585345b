// The real-mode image below 1 MiB: reserved early from the boot allocator,
// copied and relocated once the direct map exists, and kept for the whole
// run (CPU start-up after hot-plug, restart, resume).
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/memblock.h>
#include <tovra/printk.h>
#include <x86/page.h>
#include <x86/realmode.h>
#include <x86/cacheflush.h>
#include <x86/segment.h>
#include <tovra/mm.h>

extern "C" {
struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;
extern char startup_32_smp[];
extern char boot_gdt[];

void __init reserve_real_mode(void)
{
    size_t size = ALIGN((size_t)(real_mode_blob_end - real_mode_blob), PAGE_SIZE);
    // Above the real-mode vector table and BIOS data page: the STARTUP IPI
    // names the page, and page 0 is never free for us.
    phys_addr_t mem = memblock_find_in_range(PAGE_SIZE, 0x100000, size, PAGE_SIZE);
    if (!mem)
        panic("Cannot allocate trampoline\n");
    memblock_reserve(mem, size);
    real_mode_header = (struct real_mode_header *)__va(mem);
    printk(KERN_DEBUG "Base memory trampoline at [%p] %llx size %zu\n", (void *)real_mode_header,
           (unsigned long long)mem, size);
}

void __init setup_real_mode(void)
{
    size_t size = (size_t)(real_mode_blob_end - real_mode_blob);
    auto *base = (unsigned char *)real_mode_header;
    u32 phys = (u32)__pa(base);

    memcpy(base, real_mode_blob, size);
    const u32 *rel = (const u32 *)real_mode_relocs;
    u32 count = *rel++;
    for (u32 i = 0; i < count; i++, rel++) {
        u16 seg = (u16)(phys >> 4);
        memcpy(base + *rel, &seg, sizeof(seg));
    }
    count = *rel++;
    for (u32 i = 0; i < count; i++, rel++) {
        u32 v;
        memcpy(&v, base + *rel, sizeof(v));
        v += phys;
        memcpy(base + *rel, &v, sizeof(v));
    }

    // The restart's 16-bit code segment begins at the copy: a descriptor
    // base, which no relocation kind patches.
    auto *restart_gdt = (struct desc_struct *)(base + (machine_real_restart_gdt - real_mode_blob));
    restart_gdt[1] = gdt_entry(0x9b, phys, 0xffff);

    auto *th = (struct trampoline_header *)__va(real_mode_header->trampoline_header);
    th->start = (u32)__pa(startup_32_smp);
    th->gdt_limit = TRAMPOLINE_GDT_LIMIT;
    th->gdt_base = (u32)__pa(boot_gdt);
}

// Only the trampoline's code runs, and only what the kernel and the woken
// CPU write (past ro_end) stays writable.
static int __init set_real_mode_permissions(void)
{
    auto *base = (unsigned char *)real_mode_header;
    size_t size = PAGE_ALIGN((size_t)(real_mode_blob_end - real_mode_blob));
    size_t ro_size = PAGE_ALIGN(real_mode_header->ro_end) - __pa(base);
    size_t text_size = PAGE_ALIGN(real_mode_header->ro_end) - real_mode_header->text_start;
    unsigned long text_start = (unsigned long)__va(real_mode_header->text_start);
    set_memory_nx((unsigned long)base, (int)(size >> PAGE_SHIFT));
    set_memory_ro((unsigned long)base, (int)(ro_size >> PAGE_SHIFT));
    set_memory_x(text_start, (int)(text_size >> PAGE_SHIFT));
    return 0;
}
early_initcall(set_real_mode_permissions);
}
