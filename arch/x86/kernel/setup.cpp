// The architecture's part of start-up: take over what the loader left, build
// the memory map, reserve what must never be handed out and split memory.
// Runs once on the boot CPU with interrupts off; nothing here takes a lock.
#include <tovra/console_struct.h>
#include <tovra/efi.h>
#include <tovra/kexec.h>
#include <x86/pci_x86.h>
#include <x86/early_quirks.h>
#include <tovra/pci_ids.h>
#include <uapi/tovra/pci_regs.h>
#include <x86/mce.h>
#include <x86/mtrr.h>
#include <x86/bootparam.h>
#include <x86/boot_info.h>
#include <tovra/root_dev.h>
#include <tovra/kdev_t.h>
#include <uapi/tovra/mount.h>
#include <tovra/mm.h>
#include <x86/e820.h>
#include <tovra/hibernate.h>
#include <x86/mpspec.h>
#include <acpi/acpi.h>
#include <x86/acpi.h>
#include <x86/apic.h>
#include <x86/x86_init.h>
#include <x86/hypervisor.h>
#include <x86/qeb_para.h>
#include <x86/i8253.h>
#include <x86/rtc.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/tlbflush.h>
#include <x86/setup_boot.h>
#include <tovra/dmi.h>
#include <tovra/iscsi_ibft.h>
#include <tovra/sfi.h>
#include <x86/fixmap.h>
#include <x86/smp.h>
#include <x86/realmode.h>
#include <x86/traps.h>
#include <x86/io.h>
#include <x86/pat.h>
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/ioport.h>
#include <tovra/clocksource.h>
#include <tovra/uaccess.h>
#include <x86/alternative.h>
#include <x86/x86_init.h>
#include <x86/i8253.h>

extern "C" {
// Image layout from the linker script.
extern char _text[], _etext[], _edata[], __bss_start[], __bss_stop[], _end[];
extern char __brk_base[], __brk_limit[];
unsigned long initrd_start, initrd_end;
struct screen_info screen_info;
struct edid_info edid_info;
struct apm_info apm_info;
struct ist_info ist_info;
struct edd edd;
int machine_id, machine_submodel_id, BIOS_revision;
unsigned long saved_video_mode;
// The initial RAM disk's physical address after it was moved below the end
// of the direct map; 0 when it stayed where the loader put it.
u64 relocated_ramdisk;
// Low memory always kept from the page allocator ("reservelow=").
unsigned int reserve_low = 0x10000;
void setup_arch(char **cmdline_p);
void *extend_brk(size_t size, size_t align);
}

static char command_line[COMMAND_LINE_SIZE] __asm__("command_line") __initdata;

// Copies `size` bytes from physical `src` (anywhere) to the direct-map
// address `dst`, through the boot-time fixmap slots, in windows of 64
// pages that start at a page boundary of the source.
void __init copy_from_phys(void *dst, u64 src, u64 size)
{
    constexpr unsigned long window = NR_FIX_BTMAPS * PAGE_SIZE;
    char *to = (char *)dst;
    while (size) {
        unsigned long offset = (unsigned long)(src & ~PAGE_MASK);
        unsigned long len = (unsigned long)min(size, (u64)(window - offset));
        unsigned long pages = PFN_UP(offset + len);
        for (unsigned long i = 0; i < pages; i++)
            __set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - i),
                         (src & PAGE_MASK) + i * PAGE_SIZE, PAGE_KERNEL_RO);
        memcpy(to, (const char *)__fix_to_virt(FIX_BTMAP_BEGIN) + offset, len);
        for (unsigned long i = 0; i < pages; i++)
            __native_set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - i), __pte(0));
        to += len;
        src += len;
        size -= len;
    }
}

namespace {

constexpr phys_addr_t BIOS_BEGIN = 0xa0000;
constexpr phys_addr_t BIOS_END = 0x100000;
// A loader's setup-data chain is trusted, but a loop in it must not hang us.
constexpr int MAX_SETUP_DATA = 256;

phys_addr_t mapped_end(void)
{
    return (phys_addr_t)max_pfn_mapped << PAGE_SHIFT;
}

u64 ramdisk_image(void)
{
    return boot_params.hdr.ramdisk_image | (u64)boot_params.ext_ramdisk_image << 32;
}

u64 ramdisk_size(void)
{
    return boot_params.hdr.ramdisk_size | (u64)boot_params.ext_ramdisk_size << 32;
}

bool have_ramdisk(void)
{
    return boot_params.hdr.type_of_loader && ramdisk_image() && ramdisk_size();
}

void forget_ramdisk(void)
{
    boot_params.hdr.ramdisk_image = 0;
    boot_params.hdr.ramdisk_size = 0;
    boot_params.ext_ramdisk_image = 0;
    boot_params.ext_ramdisk_size = 0;
}

void __init early_reserve_initrd(void)
{
    if (!have_ramdisk())
        return;
    u64 image = ramdisk_image();
    u64 end = ALIGN(image + ramdisk_size(), (u64)PAGE_SIZE);
    // A loader that put the disk where the kernel lies has lost it to the
    // kernel already; reserving it would hand out kernel pages when the
    // disk is freed.
    u64 kernel_start = __pa_symbol(_text), kernel_end = __pa_symbol(_end);
    if (image < kernel_end && end > kernel_start) {
        printk(KERN_ERR "RAMDISK: [mem %#010llx-%#010llx] overlaps the kernel at "
               "[mem %#010llx-%#010llx]: overwritten, not used\n",
               (unsigned long long)image, (unsigned long long)(end - 1),
               (unsigned long long)kernel_start, (unsigned long long)(kernel_end - 1));
        forget_ramdisk();
        return;
    }
    memblock_reserve(image, end - image);
}

// Copies the header of the setup-data record at pa through a boot-time
// mapping: false when it cannot be mapped.
bool setup_data_at(u64 pa, struct setup_data *out)
{
    if (pa + sizeof(struct setup_data) < pa)
        return false;
    auto *data = (const struct setup_data *)early_memremap(pa, sizeof(struct setup_data));
    if (!data)
        return false;
    memcpy(out, data, sizeof(*out));
    early_iounmap((void __iomem *)data, sizeof(struct setup_data));
    return true;
}

// Calls fn(pa, header) for each readable record of the chain.
template <typename Fn>
int for_each_setup_data(Fn fn)
{
    int n = 0;
    for (u64 pa = boot_params.hdr.setup_data; pa && n < MAX_SETUP_DATA; n++) {
        struct setup_data data;
        if (!setup_data_at(pa, &data))
            break;
        fn(pa, &data);
        pa = data.next;
    }
    return n;
}

void __init parse_setup_data(void)
{
    for_each_setup_data([](u64 pa, const struct setup_data *data) {
        if (data->type == SETUP_E820_EXT)
            parse_e820_ext(pa, sizeof(struct setup_data) + data->len);
        else if (data->type == SETUP_EFI)
            parse_efi_setup(pa, data->len);
    });
}

void __init memblock_x86_reserve_range_setup_data(void)
{
    for_each_setup_data([](u64 pa, const struct setup_data *data) {
        memblock_reserve(pa, sizeof(*data) + (u64)data->len);
    });
}

void __init e820_reserve_setup_data(void)
{
    int n = for_each_setup_data([](u64 pa, const struct setup_data *data) {
        e820_update_range(pa, sizeof(*data) + (u64)data->len, E820_RAM, E820_RESERVED_KERN);
    });
    if (!n)
        return;
    sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
    memcpy(&e820_saved, &e820, sizeof(e820));
    printk(KERN_INFO "extended physical RAM map:\n");
    e820_print_map("reserve setup_data");
}

// The image must lie in RAM: a map that says otherwise is repaired.
void __init check_kernel_range(void)
{
    u64 start = __pa_symbol(_text);
    u64 size = __pa_symbol(_end) - start;
    if (e820_all_mapped(start, start + size, E820_RAM))
        return;
    printk(KERN_WARNING ".text .data .bss are not marked as E820_RAM!\n");
    e820_remove_range(start, size, E820_RAM, 0);
    e820_add_region(start, size, E820_RAM);
}

// The first page and the legacy BIOS area are never RAM to us.
void __init trim_bios_range(void)
{
    e820_update_range(0, PAGE_SIZE, E820_RAM, E820_RESERVED);
    e820_remove_range(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_RAM, 1);
    sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

// Whether the processor maps the frame at phys: the read through a
// boot-time mapping faults (a reserved-bit fault) where the frame is wider
// than the processor's physical addresses.
static bool __init frame_mappable(u64 phys)
{
    void *p = early_memremap(phys, PAGE_SIZE);
    u32 v;
    bool ok = probe_kernel_read(&v, p, sizeof(v)) == 0;
    early_iounmap((void __iomem *)p, PAGE_SIZE);
    return ok;
}

// The physical address width RAM may use. A width the processor reports
// is taken as it is; the width assumed without the address-size leaf (36
// bits, what PAE gives) is tried on the first page of RAM above 4 GiB, as
// an emulated processor with PAE but without PSE-36 has only 32.
static unsigned int __init ram_phys_bits(void)
{
    unsigned int bits = boot_cpu_data.x86_phys_bits;
    if (boot_cpu_data.extended_cpuid_level >= 0x80000008 || bits <= 32)
        return bits;
    constexpr u64 four_gib = 1ULL << 32;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *e = &e820.map[i];
        u64 start = PFN_PHYS(PFN_UP(max(e->addr, four_gib)));
        if (e->type != E820_RAM || start + PAGE_SIZE > e->addr + e->size)
            continue;
        return frame_mappable(start) ? bits : 32;
    }
    return bits;
}

// RAM the processor cannot address is never used: a page there would fault
// at the first touch.
void __init trim_ram_above_phys_bits(void)
{
    unsigned int bits = ram_phys_bits();
    u64 limit = 1ULL << bits;
    // Nor does a device's window lie beyond what the processor reaches.
    if (bits < boot_cpu_data.x86_phys_bits)
        iomem_resource.end = limit - 1;
    if (PFN_PHYS(max_pfn) <= limit)
        return;
    printk(KERN_WARNING "RAM above %#llx is beyond the processor's %u-bit physical addresses: not used\n",
           (unsigned long long)limit, bits);
    e820_update_range(limit, ~0ULL - limit, E820_RAM, E820_RESERVED);
    sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
    max_pfn = e820_end_of_ram_pfn();
}

// The iSCSI boot table stays where the firmware put it.
static void __init reserve_ibft_region(void)
{
    unsigned long size;
    unsigned long addr = find_ibft_region(&size);
    if (size)
        memblock_reserve(addr, size);
}

void __init reserve_brk(void)
{
    if (_brk_end > _brk_start)
        memblock_reserve(__pa(_brk_start), _brk_end - _brk_start);
    // Later extend_brk calls are a programming error.
    _brk_start = 0;
}

// A disk beyond the direct map is copied below its end.
void __init relocate_initrd(void)
{
    u64 image = ramdisk_image();
    u64 size = ramdisk_size();
    u64 area_size = ALIGN(size, (u64)PAGE_SIZE);
    relocated_ramdisk = memblock_find_in_range(0, mapped_end(), area_size, PAGE_SIZE);
    if (!relocated_ramdisk)
        panic("Cannot find place for new RAMDISK of size %lld\n", (long long)size);
    memblock_reserve(relocated_ramdisk, area_size);
    initrd_start = (unsigned long)__va((unsigned long)relocated_ramdisk);
    initrd_end = initrd_start + (unsigned long)size;
    printk(KERN_INFO "Allocated new RAMDISK: [mem %#010llx-%#010llx]\n",
           (unsigned long long)relocated_ramdisk,
           (unsigned long long)(relocated_ramdisk + size - 1));
    copy_from_phys((void *)initrd_start, image, size);
    printk(KERN_INFO "Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
           (unsigned long long)image, (unsigned long long)(image + size - 1),
           (unsigned long long)relocated_ramdisk,
           (unsigned long long)(relocated_ramdisk + size - 1));
}

void __init reserve_initrd(void)
{
    if (!have_ramdisk())
        return;
    u64 image = ramdisk_image();
    u64 size = ramdisk_size();
    u64 end = ALIGN(image + size, (u64)PAGE_SIZE);
    initrd_start = 0;

    u64 mapped = memblock_mem_size(max_pfn_mapped);
    if (size >= mapped / 2)
        panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
              (long long)size, (long long)(mapped / 2));
    printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)image,
           (unsigned long long)(end - 1));

    if (pfn_range_is_mapped(PFN_DOWN(image), PFN_DOWN(end))) {
        initrd_start = (unsigned long)__va((unsigned long)image);
        initrd_end = initrd_start + (unsigned long)size;
        return;
    }
    relocate_initrd();
    memblock_free(image, end - image);
}

// The head copies 2048 bytes of the loader's line whatever its length: a
// longer line arrives cut and unterminated. Its cut last word could mean
// something else ("memmap=4K$0x2640000" cut to "memmap=4K$0x264"), so it
// is dropped too.
void __init terminate_boot_command_line(void)
{
    if (memchr(boot_command_line, 0, COMMAND_LINE_SIZE))
        return;
    char last = boot_command_line[COMMAND_LINE_SIZE - 1];
    boot_command_line[COMMAND_LINE_SIZE - 1] = 0;
    char *space = strrchr(boot_command_line, ' ');
    char *word = space ? space + 1 : boot_command_line;
    if (last == ' ') {
        pr_warn("Kernel command line longer than %d characters: the words after it are dropped\n",
                COMMAND_LINE_SIZE - 1);
        return;
    }
    pr_warn("Kernel command line longer than %d characters: its cut last word '%s' is dropped\n",
            COMMAND_LINE_SIZE - 1, word);
    *word = 0;
}

} // namespace

extern "C" {
// The image's own ranges; the "System RAM" entries adopt them as children.
static struct resource code_resource = {
    .start = 0, .end = 0, .name = "Kernel code", .flags = IORESOURCE_BUSY | IORESOURCE_MEM,
    .parent = nullptr, .sibling = nullptr, .child = nullptr,
};
static struct resource data_resource = {
    .start = 0, .end = 0, .name = "Kernel data", .flags = IORESOURCE_BUSY | IORESOURCE_MEM,
    .parent = nullptr, .sibling = nullptr, .child = nullptr,
};
static struct resource bss_resource = {
    .start = 0, .end = 0, .name = "Kernel bss", .flags = IORESOURCE_BUSY | IORESOURCE_MEM,
    .parent = nullptr, .sibling = nullptr, .child = nullptr,
};

static struct resource video_ram_resource = {
    .start = 0xa0000, .end = 0xbffff, .name = "Video RAM area",
    .flags = IORESOURCE_BUSY | IORESOURCE_MEM, .parent = nullptr, .sibling = nullptr, .child = nullptr,
};

#define STD_IO(s, e, n) { .start = (s), .end = (e), .name = (n), \
    .flags = IORESOURCE_BUSY | IORESOURCE_IO, .parent = nullptr, .sibling = nullptr, .child = nullptr }
struct resource standard_io_resources[] = {
    STD_IO(0x00, 0x1f, "dma1"), STD_IO(0x20, 0x21, "pic1"), STD_IO(0x40, 0x43, "timer0"),
    STD_IO(0x50, 0x53, "timer1"), STD_IO(0x60, 0x60, "keyboard"), STD_IO(0x64, 0x64, "keyboard"),
    STD_IO(0x80, 0x8f, "dma page reg"), STD_IO(0xa0, 0xa1, "pic2"), STD_IO(0xc0, 0xdf, "dma2"),
    STD_IO(0xf0, 0xff, "fpu"),
};
#undef STD_IO
static_assert(ARRAY_SIZE(standard_io_resources) == 10);

// A range that is already claimed is simply not registered.
void __init reserve_standard_io_resources(void)
{
    for (auto &res : standard_io_resources)
        (void)request_resource(&ioport_resource, &res);
}

void __init i386_reserve_resources(void)
{
    (void)request_resource(&iomem_resource, &video_ram_resource);
    reserve_standard_io_resources();
}
} // extern "C"

// A size clamped to [4 KiB, 640 KiB] of low memory that stays reserved.
extern "C" int __init parse_reservelow(char *p);
extern "C" int __init parse_reservelow(char *p)
{
    if (!p)
        return -EINVAL;
    unsigned long long size = memparse(p, &p);
    if (size < 4096)
        size = 4096;
    if (size > 640 * 1024)
        size = 640 * 1024;
    reserve_low = (unsigned int)size;
    return 0;
}
early_param("reservelow", parse_reservelow);

// NULL instead of a stop when the area is closed or too small: for tables
// whose size the firmware decides.
extern "C" void *__init extend_brk_nopanic(size_t size, size_t align)
{
    if (_brk_start == 0)
        return nullptr;
    unsigned long end = (_brk_end + align - 1) & ~(unsigned long)(align - 1);
    if (end + size < end || end + size > (unsigned long)__brk_limit)
        return nullptr;
    return extend_brk(size, align);
}

extern "C" void *__init extend_brk(size_t size, size_t align)
{
    BUG_ON(_brk_start == 0);
    BUG_ON(align & (align - 1));
    unsigned long mask = align - 1;
    _brk_end = (_brk_end + mask) & ~mask;
    BUG_ON(_brk_end + size < _brk_end || _brk_end + size > (unsigned long)__brk_limit);
    void *ret = (void *)_brk_end;
    _brk_end += size;
    memset(ret, 0, size);
    return ret;
}

// Where the firmware left a VGA window the VGA console finds out itself
// whether a text mode is behind it.
const struct consw *boot_text_console(void)
{
    if (efi_enabled(EFI_BOOT) && efi_mem_type(0xa0000) == EFI_CONVENTIONAL_MEMORY)
        return &dummy_con;
    return &vga_con;
}

// Memory for a crash kernel ("crashkernel="), kept out of the allocator.
// Sandy Bridge graphics cannot reach these pages: they are never handed
// out (the first MiB goes too, as the erratum asks).
static void __init trim_snb_memory(void)
{
    static const unsigned long bad_pages[] __initconst = {0x20050000, 0x20110000, 0x20130000,
                                                         0x20138000, 0x40004000};
    static const u16 snb_ids[] __initconst = {0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a};
    if (!early_pci_allowed() || read_pci_config_16(0, 2, 0, PCI_VENDOR_ID) != PCI_VENDOR_ID_INTEL)
        return;
    u16 device = read_pci_config_16(0, 2, 0, PCI_DEVICE_ID);
    bool snb = false;
    for (u16 id : snb_ids)
        snb |= id == device;
    if (!snb)
        return;
    printk(KERN_DEBUG "reserving inaccessible SNB gfx pages\n");
    memblock_reserve(0, 1 << 20);
    for (unsigned long page : bad_pages)
        if (memblock_reserve(page, PAGE_SIZE))
            printk(KERN_WARNING "failed to reserve 0x%08lx\n", page);
}

static void __init reserve_crashkernel(void)
{
    constexpr unsigned long long ALIGN_AUTO = 16ull << 20;
    constexpr unsigned long long AUTO_END = 512ull << 20;
    unsigned long long total = memblock_phys_mem_size();
    unsigned long long size, base;
    int ret = parse_crashkernel(boot_command_line, total, &size, &base);
    if (ret || !size) {
        ret = parse_crashkernel_high(boot_command_line, total, &size, &base);
        if (ret || !size)
            return;
    }
    if (!base) {
        unsigned long long start = memblock_find_in_range(ALIGN_AUTO, AUTO_END, size, ALIGN_AUTO);
        if (!start) {
            pr_info("crashkernel reservation failed - No suitable area found.\n");
            return;
        }
        base = start;
    } else {
        unsigned long long start = memblock_find_in_range(base, base + size, size, 1 << 20);
        if (start != base) {
            pr_info("crashkernel reservation failed - memory is in use.\n");
            return;
        }
    }
    memblock_reserve(base, size);
    pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
            (long)(size >> 20), (long)(base >> 20), (long)(total >> 20));
    crashk_res.start = base;
    crashk_res.end = base + size - 1;
    insert_resource(&iomem_resource, &crashk_res);
}

extern "C" void __init setup_arch(char **cmdline_p)
{
    memblock_reserve(__pa_symbol(_text), __pa_symbol(__bss_stop) - __pa_symbol(_text));
    early_reserve_initrd();
    memcpy(&boot_cpu_data, &new_cpu_data, sizeof(new_cpu_data));

    // The kernel quarter of the address space moves to its final table; the
    // identity mapping of the start-up table is not carried over.
    for (unsigned int i = KERNEL_PGD_BOUNDARY; i < PTRS_PER_PGD; i++)
        swapper_pg_dir[i] = initial_page_table[i];
    write_cr3(__pa_symbol(swapper_pg_dir));
    __flush_tlb_all();

    early_trap_init();
    early_cpu_init();
    early_ioremap_init();
    ROOT_DEV = old_decode_dev(boot_params.hdr.root_dev);
    screen_info = boot_params.screen_info;
    edid_info = boot_params.edid_info;
    apm_info.bios = boot_params.apm_bios_info;
    ist_info = boot_params.ist_info;
    if (boot_params.sys_desc_table.length != 0) {
        machine_id = boot_params.sys_desc_table.table[0];
        machine_submodel_id = boot_params.sys_desc_table.table[1];
        BIOS_revision = boot_params.sys_desc_table.table[2];
    }
    saved_video_mode = boot_params.hdr.vid_mode;
    bootloader_type = boot_loader_type(boot_params.hdr.type_of_loader, boot_params.hdr.ext_loader_type);
    bootloader_version = boot_loader_version(boot_params.hdr.type_of_loader, boot_params.hdr.ext_loader_ver);
    if (efi_check_loader_signature())
        efi_memblock_x86_reserve_range();
    x86_init.oem.arch_setup();
    if (boot_cpu_data.x86_phys_bits >= 32 && boot_cpu_data.x86_phys_bits < 64)
        iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;
    setup_memory_map();
    parse_setup_data();
    // The loader fills at most the buffers' sizes; a count beyond them is
    // not taken at its word.
    memcpy(edd.mbr_signature, boot_params.edd_mbr_sig_buffer, sizeof(edd.mbr_signature));
    edd.mbr_signature_nr = min_t(unsigned char, boot_params.edd_mbr_sig_buf_entries, EDD_MBR_SIG_MAX);
    memcpy(edd.edd_info, boot_params.eddbuf, sizeof(edd.edd_info));
    edd.edd_info_nr = min_t(unsigned char, boot_params.eddbuf_entries, EDDMAXNR);
    if (!boot_params.hdr.root_flags)
        root_mountflags &= ~MS_RDONLY;
    init_mm.start_code = (unsigned long)_text;
    init_mm.end_code = (unsigned long)_etext;
    init_mm.end_data = (unsigned long)_edata;
    init_mm.brk = _brk_end;
    code_resource.start = __pa_symbol(_text);
    code_resource.end = __pa_symbol(_etext) - 1;
    data_resource.start = __pa_symbol(_etext);
    data_resource.end = __pa_symbol(_edata) - 1;
    bss_resource.start = __pa_symbol(__bss_start);
    bss_resource.end = __pa_symbol(__bss_stop) - 1;

    terminate_boot_command_line();
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    x86_configure_nx();
    parse_early_param();
    x86_report_nx();

    memblock_x86_reserve_range_setup_data();
    if (pci_early_dump_regs)
        early_dump_pci_devices();
    e820_reserve_setup_data();
    finish_e820_parsing();

    if (efi_enabled(EFI_BOOT))
        efi_init();
    dmi_scan_machine();
    dmi_memdev_walk();
    dmi_set_dump_stack_arch_desc();
    init_hypervisor_platform();
    x86_init.resources.probe_roms();
    insert_resource(&iomem_resource, &code_resource);
    insert_resource(&iomem_resource, &data_resource);
    insert_resource(&iomem_resource, &bss_resource);
    check_kernel_range();
    trim_bios_range();
    // Early Pentium Pro steppings corrupt this range (erratum 50).
    if (ppro_with_ram_bug()) {
        e820_update_range(0x70000000ULL, 0x40000ULL, E820_RAM, E820_RESERVED);
        sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
        printk(KERN_INFO "fixed physical RAM map:\n");
        e820_print_map("bad_ppro");
    }

    max_pfn = e820_end_of_ram_pfn();
    trim_ram_above_phys_bits();
    mtrr_bp_init();
    // RAM that no register caches is left out.
    if (mtrr_trim_uncached_memory(max_pfn))
        max_pfn = e820_end_of_ram_pfn();
    // Also where no MTRR code runs: the table must never stay the firmware's.
    pat_init();
    find_low_pfn_range();

    find_smp_config();
    reserve_ibft_region();
    early_alloc_pgt_buf();
    reserve_brk();

    memblock_set_current_limit(ISA_END_ADDRESS);
    memblock_x86_fill();
    // RAM the layout left out ("highmem=" lowers max_pfn) is no memory to
    // the boot allocator either.
    if (PFN_PHYS(max_pfn) < memblock_end_of_DRAM())
        memblock_remove(PFN_PHYS(max_pfn), memblock_end_of_DRAM() - PFN_PHYS(max_pfn));
    if (efi_enabled(EFI_MEMMAP))
        efi_reserve_boot_services();
    early_reserve_e820_mpc_new();
    printk(KERN_DEBUG "initial memory mapped: [mem 0x00000000-%#010lx]\n",
           (max_pfn_mapped << PAGE_SHIFT) - 1);
    reserve_real_mode();
    trim_snb_memory();
    memblock_reserve(0, ALIGN(reserve_low, PAGE_SIZE));

    init_mem_mapping();
    setup_real_mode();
    early_trap_pf_init();
    memblock_set_current_limit(mapped_end());
    setup_log_buf(1);
    reserve_initrd();
    if (initrd_start)
        acpi_initrd_override((void *)initrd_start, initrd_end - initrd_start);
    io_delay_init();
    acpi_boot_table_init();
    early_acpi_boot_init();
    initmem_init();
    reserve_crashkernel();
    qebclock_init();
    x86_init.paging.pagetable_init();
    if (boot_cpu_data.cpuid_level >= 0) {
        mmu_cr4_features = read_cr4();
        if (trampoline_cr4_features)
            *trampoline_cr4_features = (u32)mmu_cr4_features;
    }
    // The secondary CPUs start on the boot head's table.
    for (unsigned int i = KERNEL_PGD_BOUNDARY; i < PTRS_PER_PGD; i++)
        initial_page_table[i] = swapper_pg_dir[i];
    generic_apic_probe();
    // Before the overrides are parsed: the quirks may set their flags.
    early_quirks();
    // The MADT first: the MP table only fills in what it did not list.
    acpi_boot_init();
    sfi_init();
    if (smp_found_config)
        get_smp_config();
    prefill_possible_map();
    init_apic_mappings();
    qeb_guest_init();
    if (x86_io_apic_ops.init)
        x86_io_apic_ops.init();
    e820_reserve_resources();
    e820_mark_nosave_regions(max_low_pfn);
    x86_init.resources.reserve_resources();
    e820_setup_gap();
    x86_init.oem.banner();
    if (efi_enabled(EFI_BOOT))
        efi_apply_memmap_quirks();
    x86_init.timers.wallclock_init();
    conswitchp = boot_text_console();
    arch_init_ideal_nops();
    register_refined_jiffies(PIT_TICK_RATE);
    mcheck_init();
}

