// The C half of the boot head: from the assembly entry to start_kernel, and
// the reports of faults taken before the trap table exists.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/console.h>
#include <tovra/memblock.h>
#include <x86/bootparam.h>
#include <x86/processor.h>
#include <x86/segment.h>
#include <x86/setup_percpu.h>
#include <x86/setup_boot.h>
#include <x86/page_types.h>
#include <x86/traps.h>
#include <x86/x86_init.h>
#include <x86/io_apic.h>

extern "C" {
// Filled by startup_32 before any C code runs; the loader's block is gone
// by then.
struct boot_params boot_params __aligned(16);
struct cpuinfo_x86 boot_cpu_data __read_mostly;
// Applied by the identification to every CPU.
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
}

// Flat descriptors: base 0, limit 4 GiB, 32-bit, page granular.
static constexpr struct desc_struct flat(u32 access)
{
    return gdt_entry(0xc000 | access, 0, 0xfffff);
}

// Each CPU's descriptor table; the boot CPU uses this copy until per-CPU
// areas exist. The per-CPU segment starts with base 0 (offset of CPU 0).
static constexpr struct gdt_page boot_gdt_page()
{
    struct gdt_page g{};
    g.gdt[GDT_ENTRY_KERNEL_CS] = flat(0x9a);
    g.gdt[GDT_ENTRY_KERNEL_DS] = flat(0x92);
    g.gdt[GDT_ENTRY_DEFAULT_USER_CS] = flat(0xfa);
    g.gdt[GDT_ENTRY_DEFAULT_USER_DS] = flat(0xf2);
    g.gdt[GDT_ENTRY_ESPFIX_SS] = flat(0x92);
    g.gdt[GDT_ENTRY_PERCPU] = percpu_segment_desc(0);
    return g;
}

extern "C" {
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = boot_gdt_page();
}

// The frame early_idt_handler builds on the stack.
struct early_idt_frame {
    unsigned long es, ds;
    unsigned long edi, esi, ebp, esp, ebx, edx, ecx, eax;
    unsigned long vector, error, eip, cs, flags;
};
static_assert(offsetof(struct early_idt_frame, eip) == 48);

extern "C" __noreturn void early_idt_report(struct early_idt_frame *f);
extern "C" void early_idt_report(struct early_idt_frame *f)
{
    // The words above the frame are the interrupted code's stack.
    const unsigned long *stack = &f->flags + 1;
    // A BUG() before the trap table exists still names its file and line.
    const struct bug_entry *bug = f->vector == X86_TRAP_UD ? find_bug(f->eip) : nullptr;
    if (bug && bug->file)
        printk(KERN_EMERG "kernel BUG at %s:%u!\n", bug->file, bug->line);
    printk(KERN_EMERG "BUG: Int %d: CR2 %p\n"
           "     EDI %p  ESI %p  EBP %p  EBX %p\n"
           "     ESP %p   ES %p   DS %p\n"
           "     EDX %p  ECX %p  EAX %p\n"
           "     vec %p  err %p  EIP %p   CS %p  flg %p\n"
           "Stack: %p %p %p %p %p %p %p %p\n"
           "       %p %p %p %p %p %p %p %p\n"
           "       %p %p %p %p %p %p %p %p\n",
           (int)f->vector, (void *)read_cr2(),
           (void *)f->edi, (void *)f->esi, (void *)f->ebp, (void *)f->ebx,
           (void *)stack, (void *)(f->es & 0xffff), (void *)(f->ds & 0xffff),
           (void *)f->edx, (void *)f->ecx, (void *)f->eax,
           (void *)f->vector, (void *)f->error, (void *)f->eip, (void *)(f->cs & 0xffff),
           (void *)f->flags,
           (void *)stack[0], (void *)stack[1], (void *)stack[2], (void *)stack[3],
           (void *)stack[4], (void *)stack[5], (void *)stack[6], (void *)stack[7],
           (void *)stack[8], (void *)stack[9], (void *)stack[10], (void *)stack[11],
           (void *)stack[12], (void *)stack[13], (void *)stack[14], (void *)stack[15],
           (void *)stack[16], (void *)stack[17], (void *)stack[18], (void *)stack[19],
           (void *)stack[20], (void *)stack[21], (void *)stack[22], (void *)stack[23]);
    console_flush_pending();
    for (;;)
        asm volatile("cli; hlt");
}

// Interrupts that reached ignore_int, for the boot tests.
extern "C" unsigned long ignored_interrupts;
unsigned long ignored_interrupts;

// `frame` points at the saved eip, cs and eflags of the interrupted code.
extern "C" void ignore_int_report(const unsigned long *frame)
{
    ignored_interrupts++;
    printk(KERN_INFO "Unknown interrupt or fault at: %p %p %p\n",
           (void *)frame[0], (void *)frame[1], (void *)frame[2]);
    console_flush_pending();
}

// Fields of the block that a loader which left `sentinel` set may not have
// cleared.
void __init sanitize_boot_params(struct boot_params *bp)
{
    if (!bp->sentinel)
        return;
    char *base = (char *)bp;
    memset(base + offsetof(struct boot_params, ext_ramdisk_image), 0,
           offsetof(struct boot_params, efi_info) - offsetof(struct boot_params, ext_ramdisk_image));
    memset(base + offsetof(struct boot_params, kbd_status), 0,
           offsetof(struct boot_params, hdr) - offsetof(struct boot_params, kbd_status));
    memset(bp->_pad7, 0, sizeof(bp->_pad7));
    memset(bp->_pad8, 0, sizeof(bp->_pad8));
    memset(bp->_pad9, 0, sizeof(bp->_pad9));
}

// Where the BIOS's own data below 1 MiB begins: the lower of the extended
// data area (0: none) and the end of base memory, each read as 0x9f000 when
// it is implausibly low, and never above 0x9f000.
unsigned long bios_lowmem_start(unsigned long ebda_addr, unsigned long lowmem)
{
    constexpr unsigned long bios_lowmem_cap = 0x9f000;
    constexpr unsigned long insane_cutoff = 0x20000;
    if (lowmem < insane_cutoff)
        lowmem = bios_lowmem_cap;
    if (ebda_addr < insane_cutoff)
        ebda_addr = bios_lowmem_cap;
    return min(min(lowmem, ebda_addr), bios_lowmem_cap);
}

// From there up to 1 MiB stays reserved.
extern "C" void __init reserve_ebda_region(void)
{
    unsigned long ebda = (unsigned long)*(volatile u16 *)(PAGE_OFFSET + 0x40e) << 4;
    unsigned long lowmem = (unsigned long)*(volatile u16 *)(PAGE_OFFSET + 0x413) << 10;
    unsigned long start = bios_lowmem_start(ebda, lowmem);
    memblock_reserve(start, 0x100000 - start);
}

extern "C" void __init i386_start_kernel(void)
{
    sanitize_boot_params(&boot_params);
    switch (boot_params.hdr.hardware_subarch) {
    case 3:
    case 4:
        break;
    default:
        x86_init.resources.reserve_resources = i386_reserve_resources;
        x86_init.mpparse.setup_ioapic_ids = setup_ioapic_ids_from_mpc;
        reserve_ebda_region();
        break;
    }
    start_kernel();
}
