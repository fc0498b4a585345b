// The EFI firmware's system table, memory map and run-time services on a
// 32-bit kernel: start-up, the switch into virtual mode and the wrappers
// that every later run-time call goes through.
#include <tovra/bitops.h>
#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/rtc_time.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/time.h>
#include <x86/bootparam.h>
#include <x86/cacheflush.h>
#include <x86/desc.h>
#include <x86/e820.h>
#include <x86/io.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/rtc.h>
#include <x86/segment.h>
#include <x86/tlbflush.h>

extern "C" {

// Firmware addresses as the firmware gives them, all physical. efi_init fills in the system
// table's address and two entry points; the phys_ functions call through these until
// efi_enter_virtual_mode has handed over a virtual map, after which the wrappers in efi take over.
// Being init data, it must not be read once boot memory is released.
struct efi efi_phys __initdata;
// A private copy, so the firmware's table need not stay mapped during start-up. A 64-bit table is
// narrowed into this same 32-bit layout by copy_systab.
struct efi_system_table_32 efi_systab __initdata;
// Filled in two stages: efi_memblock_x86_reserve_range records the physical place and sizes, and
// efi_init later sets map and map_end. While map is null, each walk through for_each_desc visits
// nothing.
struct efi_memory_map memmap;
int add_efi_memmap;
EXPORT_SYMBOL(add_efi_memmap);

// Name and GUID together identify a variable, so the write that creates the dummy and the
// zero-length writes that delete it must use the same pair.
efi_char16_t efi_dummy_name[6] = { 'D', 'U', 'M', 'M', 'Y', 0 };

} // extern "C"

extern char _text[];

extern "C" {
// Set by "noefi". On 32-bit firmware efi_init then returns before it maps either the run-time
// table or the memory map, so neither facility bit gets set.
bool disable_runtime;
bool efi_no_storage_paranoia;
// Interrupt flags handed from efi_call_phys_prelog to efi_call_phys_epilog. There is one slot, so
// the pair must not nest.
unsigned long efi_rt_eflags;
} // extern "C"

namespace {

struct efi_guid_t efi_dummy_guid = EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50,
                                            0xf0, 0x9f, 0x92, 0xa9);
constexpr u32 EFI_DUMMY_ATTRS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                EFI_VARIABLE_RUNTIME_ACCESS;
// Room a non-volatile write must leave, and what the garbage-collecting
// dummy write asks beyond what is left.
constexpr u64 EFI_MIN_RESERVE = 5120;
constexpr u64 EFI_DUMMY_EXTRA = 1024;

int __init setup_noefi(char *)
{
    disable_runtime = true;
    return 0;
}
early_param("noefi", setup_noefi);

int __init setup_add_efi_memmap(char *)
{
    add_efi_memmap = 1;
    return 0;
}
early_param("add_efi_memmap", setup_add_efi_memmap);

int __init setup_storage_paranoia(char *)
{
    efi_no_storage_paranoia = true;
    return 0;
}
early_param("efi_no_storage_paranoia", setup_storage_paranoia);

int __init parse_efi_cmdline(char *str)
{
    // Accepts the value with or without its leading '='. Only the first seven characters are
    // compared, and a null or different value is accepted without effect.
    if (str && *str == '=')
        str++;
    if (str && !strncmp(str, "old_map", 7))
        set_bit(EFI_OLD_MEMMAP, &x86_efi_facility);
    return 0;
}
early_param("efi", parse_efi_cmdline);

// A write larger than what is left never fits: the difference must not
// wrap round to plenty.
bool room_left(u64 remaining, unsigned long size)
{
    // The order matters: the subtraction is reached only once it cannot go below zero. With 6000
    // bytes remaining, a write of 880 leaves exactly 5120 and passes, while one of 1000 leaves
    // 5000 and fails.
    return remaining >= size && remaining - size >= EFI_MIN_RESERVE;
}

// First address past the range, so comparisons against it are exclusive. A range at 0x100000 of 16
// pages of 4 KiB ends at 0x110000, and one whose page count was zeroed contains no address at all.
u64 desc_end(const struct efi_memory_desc_t *md)
{
    return md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
}

// A descriptor size below the structure's, from a broken loader, must not
// make the last steps read past the map's end.
template <typename Fn>
void for_each_desc(Fn fn)
{
    if (!memmap.map)
        return;
    u8 *end = static_cast<u8 *>(memmap.map_end);
    // The stride is the loader's descriptor size, not the structure's, because firmware may append
    // fields. With a 40-byte structure, a 96-byte map and a stride of 32, offsets 0 and 32 are
    // visited; at 64 only 32 bytes are left and the walk stops.
    for (u8 *p = static_cast<u8 *>(memmap.map);
         p < end && (unsigned long)(end - p) >= sizeof(struct efi_memory_desc_t);
         p += memmap.desc_size)
        fn(reinterpret_cast<struct efi_memory_desc_t *>(p));
}

// The first matching descriptor wins if ranges overlap; the walk has no early exit, hence the test
// on hit. Null means that no descriptor covers the address. The pointer leads into the mapped
// table and dies with efi_unmap_memmap.
const struct efi_memory_desc_t *find_desc(unsigned long phys)
{
    const struct efi_memory_desc_t *hit = nullptr;
    for_each_desc([&](struct efi_memory_desc_t *md) {
        if (!hit && md->phys_addr <= phys && phys < desc_end(md))
            hit = md;
    });
    return hit;
}

// The wrappers: each reaches the entry of the same name in the run-time
// services table the system table names.
struct efi_runtime_services_32_t *rt()
{
    // Looked up again on each call. It needs efi.systab to be a usable virtual address, and the
    // table's runtime field to have been converted by the firmware's SetVirtualAddressMap, so no
    // wrapper may run before that switch.
    return reinterpret_cast<struct efi_runtime_services_32_t *>(efi.systab->runtime);
}

// Table entries are plain 32-bit addresses; T supplies the signature and calling convention, so it
// has to match the entry passed in.
template <typename T>
T *rt_fn(u32 entry)
{
    return reinterpret_cast<T *>(entry);
}

} // namespace

extern "C" {
static efi_status_t efiapi virt_efi_get_time(struct efi_time_t *tm, struct efi_time_cap_t *tc)
{
    // The time services may touch the same clock hardware as the kernel's own RTC code, which
    // takes this lock. The guard is held until the firmware has returned.
    spin_guard g(&rtc_lock);
    return rt_fn<efi_get_time_t>(rt()->get_time)(tm, tc);
}

static efi_status_t efiapi virt_efi_set_time(struct efi_time_t *tm)
{
    spin_guard g(&rtc_lock);
    return rt_fn<efi_set_time_t>(rt()->set_time)(tm);
}

static efi_status_t efiapi virt_efi_get_wakeup_time(u8 *enabled, u8 *pending, struct efi_time_t *tm)
{
    spin_guard g(&rtc_lock);
    return rt_fn<efi_get_wakeup_time_t>(rt()->get_wakeup_time)(enabled, pending, tm);
}

static efi_status_t efiapi virt_efi_set_wakeup_time(u8 enabled, struct efi_time_t *tm)
{
    spin_guard g(&rtc_lock);
    return rt_fn<efi_set_wakeup_time_t>(rt()->set_wakeup_time)(enabled, tm);
}

static efi_status_t efiapi virt_efi_get_variable(efi_char16_t *name, struct efi_guid_t *vendor, u32 *attr,
                                   unsigned long *data_size, void *data)
{
    return rt_fn<efi_get_variable_t>(rt()->get_variable)(name, vendor, attr, data_size, data);
}

static efi_status_t efiapi virt_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name,
                                        struct efi_guid_t *vendor)
{
    return rt_fn<efi_get_next_variable_t>(rt()->get_next_variable)(name_size, name, vendor);
}

static efi_status_t efiapi virt_efi_set_variable(efi_char16_t *name, struct efi_guid_t *vendor, u32 attr,
                                   unsigned long data_size, void *data)
{
    return rt_fn<efi_set_variable_t>(rt()->set_variable)(name, vendor, attr, data_size, data);
}

static efi_status_t efiapi virt_efi_query_variable_info(u32 attr, u64 *storage_space, u64 *remaining_space,
                                          u64 *max_variable_size)
{
    // Tables older than 2.00 do not have this entry, so reading it would yield something that is
    // not a function pointer. Revisions hold the major number in the upper 16 bits: 1.10 is
    // 0x1000A, below 0x20000, and is refused. efi_install_runtime_wrappers records the version.
    if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
        return EFI_UNSUPPORTED;
    return rt_fn<efi_query_variable_info_t>(rt()->query_variable_info)(
        attr, storage_space, remaining_space, max_variable_size);
}

static efi_status_t efiapi virt_efi_get_next_high_mono_count(u32 *count)
{
    return rt_fn<efi_get_next_high_mono_count_t>(rt()->get_next_high_mono_count)(count);
}

static void efiapi virt_efi_reset_system(int reset_type, efi_status_t status, unsigned long data_size,
                           efi_char16_t *data)
{
    rt_fn<efi_reset_system_t>(rt()->reset_system)(reset_type, status, data_size, data);
}

static efi_status_t efiapi virt_efi_update_capsule(struct efi_capsule_header_t **capsules, unsigned long count,
                                     unsigned long sg_list)
{
    if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
        return EFI_UNSUPPORTED;
    return rt_fn<efi_update_capsule_t>(rt()->update_capsule)(capsules, count, sg_list);
}

static efi_status_t efiapi virt_efi_query_capsule_caps(struct efi_capsule_header_t **capsules,
                                         unsigned long count, u64 *max_size, int *reset_type)
{
    if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
        return EFI_UNSUPPORTED;
    return rt_fn<efi_query_capsule_caps_t>(rt()->query_capsule_caps)(capsules, count, max_size,
                                                                     reset_type);
}

// Time source between efi_init and the virtual switch. The firmware runs on physical addresses
// here, so both pointers are converted with __pa and must lie in the kernel's direct mapping. The
// prelog and epilog sit inside the lock, so the clock stays ours for the whole excursion.
static efi_status_t efiapi __init phys_efi_get_time(struct efi_time_t *tm, struct efi_time_cap_t *tc)
{
    spin_guard g(&rtc_lock);
    efi_call_phys_prelog();
    efi_status_t status = efi_call_phys(reinterpret_cast<void *>(efi_phys.get_time), (void *)__pa(tm), (void *)__pa(tc));
    efi_call_phys_epilog();
    return status;
}
} // extern "C"

namespace {

// Tells the firmware which virtual address each run-time region now has. The call itself still
// runs in physical mode, so the map is passed by its physical address and must be physically
// contiguous, which page allocations are.
efi_status_t __init phys_efi_set_virtual_address_map(unsigned long memory_map_size,
                                                     unsigned long descriptor_size,
                                                     u32 descriptor_version,
                                                     struct efi_memory_desc_t *virtual_map)
{
    efi_call_phys_prelog();
    efi_status_t status = efi_call_phys(reinterpret_cast<void *>(efi_phys.set_virtual_address_map), memory_map_size,
                                        descriptor_size, descriptor_version,
                                        (void *)__pa(virtual_map));
    efi_call_phys_epilog();
    return status;
}

void load_boot_gdt(unsigned long base)
{
    // The limit is the last valid offset: 255 covers 256 bytes, or 32 descriptors of 8 bytes. The
    // processor copies limit and base into its register, so a local structure is enough.
    struct desc_ptr gdt = { 255, base };
    load_gdt(&gdt);
}

// Copies the system table into efi_systab; false when it is unusable.
bool __init copy_systab(u64 pa)
{
    // The layout depends on a bit that efi_check_loader_signature sets, so that function has to
    // run first.
    if (efi_enabled(EFI_64BIT)) {
        auto *t = static_cast<struct efi_system_table_64 *>(early_memremap(pa, sizeof(struct efi_system_table_64)));
        if (!t) {
            pr_err("efi: Couldn't map the system table!\n");
            return false;
        }
        struct efi_system_table_64 s;
        memcpy(&s, t, sizeof(s));
        early_iounmap((void __iomem *)t, sizeof(s));
        efi_systab.hdr = s.hdr;
        efi_systab.fw_vendor = (u32)s.fw_vendor;
        efi_systab.fw_revision = s.fw_revision;
        efi_systab.con_in_handle = (u32)s.con_in_handle;
        efi_systab.con_in = (u32)s.con_in;
        efi_systab.con_out_handle = (u32)s.con_out_handle;
        efi_systab.con_out = (u32)s.con_out;
        efi_systab.stderr_handle = (u32)s.stderr_handle;
        efi_systab.stderr_ = (u32)s.stderr_;
        efi_systab.runtime = (u32)s.runtime;
        efi_systab.boottime = (u32)s.boottime;
        efi_systab.nr_tables = s.nr_tables;
        efi_systab.tables = (u32)s.tables;
        // The pointers were cut to 32 bits above; OR-ing the full values shows whether any of them
        // lost something. A vendor string at 0x100001000 would be stored as 0x1000, but leaves 1
        // here and the table is refused. efi_systab is already overwritten by then, so callers
        // must heed the false result.
        u64 high = (s.fw_vendor | s.con_in_handle | s.con_in | s.con_out_handle | s.con_out |
                    s.stderr_handle | s.stderr_ | s.runtime | s.boottime | s.tables) >> 32;
        if (high) {
            pr_err("efi: EFI data located above 4GB, disabling EFI.\n");
            return false;
        }
        return true;
    }
    auto *t = static_cast<struct efi_system_table_32 *>(early_memremap(pa, sizeof(efi_systab)));
    if (!t) {
        pr_err("efi: Couldn't map the system table!\n");
        return false;
    }
    memcpy(&efi_systab, t, sizeof(efi_systab));
    early_iounmap((void __iomem *)t, sizeof(efi_systab));
    return true;
}

// Loader and boot-service memory counts as ordinary RAM because its contents are no longer needed
// after boot, provided it can be cached write-back. Run-time services, device ranges and unknown
// types fall through to reserved, which keeps the kernel from allocating them.
int e820_type_of(const struct efi_memory_desc_t *md)
{
    switch (md->type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        return md->attribute & EFI_MEMORY_WB ? E820_RAM : E820_RESERVED;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_NVS;
    case EFI_UNUSABLE_MEMORY:
        return E820_UNUSABLE;
    default:
        return E820_RESERVED;
    }
}

void __init do_add_efi_memmap()
{
    for_each_desc([](struct efi_memory_desc_t *md) {
        e820_add_region(md->phys_addr, md->num_pages << EFI_PAGE_SHIFT, e820_type_of(md));
    });
    // The regions were appended in firmware order and may overlap entries already present; this
    // sorts the map, resolves overlaps and updates the entry count.
    sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

// Maps one run-time region; its virtual address, or 0.
unsigned long __init efi_map_region(struct efi_memory_desc_t *md)
{
    u64 size = md->num_pages << EFI_PAGE_SHIFT;
    u64 end = md->phys_addr + size;
    // The 4 GiB test comes first because page numbers and addresses are cut to 32 bits below.
    // Memory already in the direct mapping is reused with its __va address; other low regions get
    // a new mapping, and those reaching past 0xFFFFFFFF get 0.
    if (end <= 0xFFFFFFFFull &&
        pfn_range_is_mapped(md->phys_addr >> PAGE_SHIFT, (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT))) {
        unsigned long va = (unsigned long)__va(md->phys_addr);
        // The direct mapping is cached, so a region the firmware does not declare write-back has
        // to be switched to uncached before the firmware uses it through this address.
        if (!(md->attribute & EFI_MEMORY_WB))
            efi_memory_uc(va, size);
        return va;
    }
    void __iomem *va = end <= 0xFFFFFFFFull ? ioremap_cache(md->phys_addr, (unsigned long)size) : nullptr;
    if (!va)
        pr_err("efi: ioremap of 0x%llX failed!\n", md->phys_addr);
    return (unsigned long)va;
}

} // namespace

extern "C" {

bool __init efi_check_loader_signature(void)
{
    // The signature is four characters with no terminator, hence the bounded comparisons. "EL64"
    // sets both bits, since 64-bit firmware is still an EFI boot; anything else leaves both
    // untouched and the result follows EFI_BOOT.
    const char *sig = reinterpret_cast<const char *>(&boot_params.efi_info.efi_loader_signature);
    if (!strncmp(sig, "EL32", 4)) {
        set_bit(EFI_BOOT, &x86_efi_facility);
    } else if (!strncmp(sig, "EL64", 4)) {
        set_bit(EFI_BOOT, &x86_efi_facility);
        set_bit(EFI_64BIT, &x86_efi_facility);
    }
    return efi_enabled(EFI_BOOT);
}

int __init efi_memblock_x86_reserve_range(void)
{
    const struct efi_info ei = boot_params.efi_info;
    const struct efi_info *e = &ei;
    if (e->efi_memmap_hi) {
        pr_err("efi: Memory map is above 4GB, disabling EFI.\n");
        return -EINVAL;
    }
    // Guards the division below.
    if (!e->efi_memdesc_size)
        return -EINVAL;
    memmap.phys_map = e->efi_memmap;
    memmap.desc_size = e->efi_memdesc_size;
    // Rounds down, dropping a partial last descriptor: 1000 bytes at 48 each give 20 descriptors,
    // and 960 bytes are reserved. The reservation must precede early allocations, or the map could
    // be overwritten before efi_init reads it.
    memmap.nr_map = e->efi_memmap_size / e->efi_memdesc_size;
    memmap.desc_version = e->efi_memdesc_version;
    memblock_reserve(memmap.phys_map, (u64)memmap.nr_map * memmap.desc_size);
    efi.memmap = &memmap;
    return 0;
}

// Works in stages and sets a facility bit only after its stage succeeded, so an early return
// leaves the later bits clear and other code can test what is usable. Needs the loader signature
// and the recorded memory map from the two functions above.
void __init efi_init(void)
{
    char vendor[100] = "unknown";
    const struct efi_info ei = boot_params.efi_info;
    const struct efi_info *e = &ei;
    if (e->efi_systab_hi || e->efi_memmap_hi) {
        pr_err("efi: Table located above 4GB, disabling EFI.\n");
        return;
    }
    efi_phys.systab = reinterpret_cast<struct efi_system_table_32 *>(e->efi_systab);
    if (!copy_systab(e->efi_systab))
        return;
    // Points at the init-time copy for now; efi_enter_virtual_mode replaces it with the firmware's
    // own table.
    efi.systab = &efi_systab;
    if (efi_systab.hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) {
        pr_err("efi: System table signature incorrect!\n");
        return;
    }
    if ((efi_systab.hdr.revision >> 16) == 0)
        pr_err("efi: Warning: System table version %d.%02d, expected 1.00 or greater!\n",
               efi_systab.hdr.revision >> 16, efi_systab.hdr.revision & 0xffff);
    set_bit(EFI_SYSTEM_TABLES, &x86_efi_facility);
    efi.config_table = efi_systab.tables;
    efi.fw_vendor = efi_systab.fw_vendor;
    efi.runtime = efi_systab.runtime;

    auto *c16 = static_cast<efi_char16_t *>(early_memremap(efi_systab.fw_vendor, sizeof(vendor) * 2));
    if (c16) {
        int i = 0;
        // The name is 16-bit text, so twice the buffer size was mapped. At most 99 characters are
        // taken, leaving room for the terminator, and each is cut to its low byte. If the mapping
        // failed, "unknown" is printed.
        for (; i < (int)sizeof(vendor) - 1 && c16[i]; i++)
            vendor[i] = (char)c16[i];
        vendor[i] = '\0';
        early_iounmap((void __iomem *)c16, sizeof(vendor) * 2);
    } else {
        pr_err("efi: Could not map the firmware vendor!\n");
    }
    pr_info("efi: EFI v%u.%.02u by %s\n", efi_systab.hdr.revision >> 16,
            efi_systab.hdr.revision & 0xffff, vendor);

    // A list holding just its terminator: there are no architecture-specific tables to look for.
    static const struct efi_config_table_type no_arch_tables[] = { { {}, nullptr, nullptr } };
    if (efi_config_init(no_arch_tables))
        return;
    set_bit(EFI_CONFIG_TABLES, &x86_efi_facility);

    // A 32-bit kernel cannot call 64-bit services, but the configuration tables and the memory map
    // are still of use, so start-up goes on without the run-time bit.
    if (efi_enabled(EFI_64BIT)) {
        pr_info("efi: No EFI runtime due to 32/64-bit mismatch with kernel\n");
    } else {
        if (disable_runtime)
            return;
        auto *r = static_cast<struct efi_runtime_services_32_t *>(
            early_memremap(efi_systab.runtime, sizeof(struct efi_runtime_services_32_t)));
        if (!r) {
            pr_err("efi: Could not map the runtime service table!\n");
            return;
        }
        // Only these two services are needed before the virtual switch. Their addresses are copied
        // out because the table's mapping is dropped just below.
        efi_phys.get_time = reinterpret_cast<efi_get_time_t *>(r->get_time);
        efi_phys.set_virtual_address_map =
            reinterpret_cast<efi_set_virtual_address_map_t *>(r->set_virtual_address_map);
        efi.get_time = phys_efi_get_time;
        early_iounmap((void __iomem *)r, sizeof(*r));
        set_bit(EFI_RUNTIME_SERVICES, &x86_efi_facility);
    }

    unsigned long bytes = memmap.nr_map * memmap.desc_size;
    memmap.map = bytes ? early_memremap(memmap.phys_map, bytes) : nullptr;
    if (!memmap.map) {
        pr_err("efi: Could not map the memory map!\n");
        return;
    }
    memmap.map_end = static_cast<u8 *>(memmap.map) + bytes;
    if (add_efi_memmap)
        do_add_efi_memmap();
    set_bit(EFI_MEMMAP, &x86_efi_facility);
    int i = 0;
    for_each_desc([&](struct efi_memory_desc_t *md) {
        // Shifting by 8 turns 4 KiB pages into megabytes, rounding down: 512 pages print as 2MB,
        // 100 pages as 0MB.
        pr_info("efi: mem%02u: type=%u, attr=0x%llx, range=[0x%016llx-0x%016llx) (%lluMB)\n", i++,
                md->type, md->attribute, md->phys_addr, desc_end(md), md->num_pages >> 8);
    });
}

// Keeps boot-service memory from being reused until efi_free_boot_services, because some firmware
// still touches it during the switch to virtual mode. Ranges that cannot be held are marked by a
// page count of zero, which the freeing pass skips.
void __init efi_reserve_boot_services(void)
{
    u64 img_start = __pa_symbol(_text);
    u64 img_end = __pa(_brk_end);
    for_each_desc([&](struct efi_memory_desc_t *md) {
        if (md->type != EFI_BOOT_SERVICES_CODE && md->type != EFI_BOOT_SERVICES_DATA)
            return;
        u64 s = md->phys_addr, z = md->num_pages << EFI_PAGE_SHIFT;
        // The range goes back page by page later: only pages this kernel
        // has (below max_pfn, which PAE may put above 4 GiB) can be kept.
        bool held = s < PFN_PHYS(max_pfn) &&
                    md->num_pages <= (PFN_PHYS(max_pfn) - s) >> EFI_PAGE_SHIFT;
        // A range is left alone if it exceeds the kernel's pages, overlaps the kernel image, is
        // not wholly RAM, or is reserved already; freeing it later would release memory owned by
        // someone else. With max_pfn 0x40000, a two-page range at 0x3FFFF000 has only one page
        // below the limit and is not held.
        if (!held || (s + z > img_start && s <= img_end) || !e820_all_mapped(s, s + z, E820_RAM) ||
            memblock_is_region_reserved(s, z)) {
            md->num_pages = 0;
            if (memblock_debug)
                pr_info("efi: Could not reserve boot range [0x%010llx-0x%010llx]\n", s, s + z - 1);
        } else {
            memblock_reserve(s, z);
        }
    });
}

void __init efi_unmap_memmap(void)
{
    // The bit goes first so that the lookup functions stop before the mapping disappears. Clearing
    // map makes a repeated call harmless, and the size must equal the one efi_init mapped.
    clear_bit(EFI_MEMMAP, &x86_efi_facility);
    if (memmap.map) {
        early_iounmap((void __iomem *)memmap.map, memmap.nr_map * memmap.desc_size);
        memmap.map = nullptr;
    }
}

void __init efi_apply_memmap_quirks(void)
{
    if (efi_enabled(EFI_64BIT)) {
        pr_info("efi: efi: Setup done, disabling due to 32/64-bit mismatch\n");
        efi_unmap_memmap();
    }
}

void __init efi_free_boot_services(void)
{
    if (efi_enabled(EFI_64BIT))
        return;
    // Belongs after efi_enter_virtual_mode. Ranges merged there are freed once: the first
    // descriptor carries the summed page count, and the absorbed one no longer has a boot-service
    // type. The memory map is gone afterwards, so efi_mem_type and efi_mem_attributes return 0
    // from then on.
    for_each_desc([](struct efi_memory_desc_t *md) {
        if ((md->type == EFI_BOOT_SERVICES_CODE || md->type == EFI_BOOT_SERVICES_DATA) &&
            md->num_pages)
            free_bootmem_late(md->phys_addr, md->num_pages << EFI_PAGE_SHIFT);
    });
    efi_unmap_memmap();
}

void __init efi_late_init(void) {}

// Expects the system table's virtual address, after the firmware has accepted the virtual map. The
// entry for setting that map becomes null because firmware allows the switch once per boot.
void efi_install_runtime_wrappers(struct efi_system_table_32 *systab)
{
    efi.systab = systab;
    efi.runtime_version = systab->hdr.revision;
    efi.get_time = virt_efi_get_time;
    efi.set_time = virt_efi_set_time;
    efi.get_wakeup_time = virt_efi_get_wakeup_time;
    efi.set_wakeup_time = virt_efi_set_wakeup_time;
    efi.get_variable = virt_efi_get_variable;
    efi.get_next_variable = virt_efi_get_next_variable;
    efi.set_variable = virt_efi_set_variable;
    efi.query_variable_info = virt_efi_query_variable_info;
    efi.update_capsule = virt_efi_update_capsule;
    efi.query_capsule_caps = virt_efi_query_capsule_caps;
    efi.get_next_high_mono_count = virt_efi_get_next_high_mono_count;
    efi.reset_system = virt_efi_reset_system;
    efi.set_virtual_address_map = nullptr;
}

// Merges neighbouring descriptors, maps each run-time region while building a packed list of them,
// saves a copy for kexec, then gives the list to the firmware and installs the wrappers. A failure
// before the firmware call clears the run-time bit; a refusal by the firmware itself panics.
void __init efi_enter_virtual_mode(void)
{
    // Null doubles as "not found yet": the mapping loop sets it when a run-time region contains
    // the table, and the check before the switch relies on that.
    efi.systab = nullptr;
    if (efi_enabled(EFI_64BIT)) {
        efi_unmap_memmap();
        return;
    }
    struct efi_memory_desc_t *prev = nullptr;
    for_each_desc([&](struct efi_memory_desc_t *md) {
        // Eight pages at 0x100000 followed by eight of the same kind at 0x108000 become one run of
        // sixteen. The absorbed descriptor loses its run-time attribute, so later loops pass over
        // it, and prev stays put so that a third neighbour can join the same run.
        if (prev && prev->type == md->type && prev->attribute == md->attribute &&
            md->phys_addr == desc_end(prev)) {
            prev->num_pages += md->num_pages;
            md->type = EFI_RESERVED_TYPE;
            md->attribute = 0;
            return;
        }
        prev = md;
    });

    u8 *new_memmap = nullptr;
    int order = 0, count = 0;
    bool failed = false;
    u64 systab_pa = (unsigned long)efi_phys.systab;
    for_each_desc([&](struct efi_memory_desc_t *md) {
        if (failed || !(md->attribute & EFI_MEMORY_RUNTIME))
            return;
        md->virt_addr = efi_map_region(md);
        // Carries the table's offset over into the new mapping: a table at 0x7f001018 in a region
        // at 0x7f000000 mapped to 0xff000000 is found at 0xff001018.
        if (md->virt_addr && systab_pa >= md->phys_addr && systab_pa < desc_end(md))
            efi.systab = reinterpret_cast<struct efi_system_table_32 *>(
                (unsigned long)(md->virt_addr + (systab_pa - md->phys_addr)));
        // Grows the list when one more descriptor would not fit. The first allocation has order 1,
        // which is 8192 bytes with 4 KiB pages; at 48 bytes each it holds 170 descriptors, and the
        // 171st needs 8208 and moves to order 2.
        if ((unsigned long)(count + 1) * memmap.desc_size > (PAGE_SIZE << order) || !new_memmap) {
            int new_order = new_memmap ? order + 1 : 1;
            // The loader's descriptor size is not bounded: one doubling
            // may still be too small for the next copy.
            while ((unsigned long)(count + 1) * memmap.desc_size > (PAGE_SIZE << new_order) &&
                   new_order < MAX_ORDER)
                new_order++;
            auto *n = new_order < MAX_ORDER
                          ? reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, new_order))
                          : nullptr;
            if (!n) {
                pr_err("efi: Error reallocating memory, EFI runtime non-functional!\n");
                failed = true;
                return;
            }
            if (new_memmap) {
                memcpy(n, new_memmap, count * memmap.desc_size);
                // Released with its old order, so order may change only after this.
                free_pages((unsigned long)new_memmap, order);
            }
            new_memmap = n;
            order = new_order;
        }
        // Copied after virt_addr was filled in, and at the full stride, so any fields the firmware
        // added past the known structure survive.
        memcpy(new_memmap + count * memmap.desc_size, md, memmap.desc_size);
        count++;
    });
    if (failed) {
        // Nothing may call the half-switched firmware.
        clear_bit(EFI_RUNTIME_SERVICES, &x86_efi_facility);
        if (new_memmap)
            free_pages((unsigned long)new_memmap, order);
        return;
    }

    int nr_rt = 0;
    // Boot-service regions flagged as run-time were mapped above for the switch itself, but are
    // left out of the copy for kexec.
    for_each_desc([&](struct efi_memory_desc_t *md) {
        nr_rt += (md->attribute & EFI_MEMORY_RUNTIME) && md->type != EFI_BOOT_SERVICES_CODE &&
                 md->type != EFI_BOOT_SERVICES_DATA;
    });
    // A kexec'd kernel cannot repeat the switch and needs these virtual addresses. The buffer is
    // handed to efi_runtime_map_setup and not freed here; failing to allocate it costs kexec
    // support, not this kernel's services.
    u8 *saved = nr_rt ? static_cast<u8 *>(kmalloc(nr_rt * memmap.desc_size, GFP_KERNEL)) : nullptr;
    if (nr_rt && !saved) {
        pr_err("efi: Error saving runtime map, efi runtime on kexec non-functional!!\n");
    } else if (saved) {
        int i = 0;
        for_each_desc([&](struct efi_memory_desc_t *md) {
            if ((md->attribute & EFI_MEMORY_RUNTIME) && md->type != EFI_BOOT_SERVICES_CODE &&
                md->type != EFI_BOOT_SERVICES_DATA)
                memcpy(saved + i++ * memmap.desc_size, md, memmap.desc_size);
        });
        efi_runtime_map_setup(saved, nr_rt, memmap.desc_size);
    }

    // Without the system table in a run-time region nothing can reach
    // the services afterwards: leave the firmware in physical mode.
    if (!efi.systab || !new_memmap) {
        pr_err("efi: System table not in a run-time region, EFI runtime disabled\n");
        clear_bit(EFI_RUNTIME_SERVICES, &x86_efi_facility);
        if (new_memmap)
            free_pages((unsigned long)new_memmap, order);
        return;
    }

    efi_status_t status = phys_efi_set_virtual_address_map(
        count * memmap.desc_size, memmap.desc_size, memmap.desc_version,
        reinterpret_cast<struct efi_memory_desc_t *>(new_memmap));
    // After a refused switch the firmware's idea of its own addresses is unknown, so boot does not
    // go on.
    if (status != EFI_SUCCESS) {
        pr_alert("efi: Unable to switch EFI into virtual mode (status=%lx)!\n", status);
        panic("EFI call to SetVirtualAddressMap() failed!");
    }
    efi_install_runtime_wrappers(efi.systab);

    // Where no-execute is active the new mappings may forbid execution, so run-time code pages are
    // opened up before the first call through the wrappers, which is the variable write below.
    if (__supported_pte_mask & _PAGE_NX) {
        for_each_desc([](struct efi_memory_desc_t *md) {
            if (md->type != EFI_RUNTIME_SERVICES_CODE || !md->virt_addr)
                return;
            unsigned long va = (unsigned long)md->virt_addr;
            unsigned long start = va & PAGE_MASK;
            u64 end = va + (md->num_pages << EFI_PAGE_SHIFT);
            set_memory_x(start, (int)((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT));
        });
    }
    free_pages((unsigned long)new_memmap, order);
    // A zero-length write deletes the dummy variable in case an earlier boot left it behind. The
    // status is ignored, since usually there is none to delete.
    efi.set_variable(efi_dummy_name, &efi_dummy_guid, EFI_DUMMY_ATTRS, 0, nullptr);
}

// Switches to page tables that also map low physical addresses, where the firmware's code and
// arguments are reached. Interrupts go off first, as handlers must not run in this state, and the
// descriptor table is then loaded by its physical base. CPU 0's table is used, so this is for the
// boot processor.
void efi_call_phys_prelog(void)
{
    local_irq_save(efi_rt_eflags);
    write_cr3(__pa(initial_page_table));
    __flush_tlb_all();
    load_boot_gdt(__pa(per_cpu(gdt_page, 0).gdt));
}

void efi_call_phys_epilog(void)
{
    // The descriptor table returns to its virtual base before the page tables change, since the
    // physical base need not be mapped by the normal ones. Interrupts come back last.
    load_boot_gdt((unsigned long)per_cpu(gdt_page, 0).gdt);
    write_cr3(__pa(swapper_pg_dir));
    __flush_tlb_all();
    local_irq_restore(efi_rt_eflags);
}

// Returns 0, which is EFI_SUCCESS, if a write of this size may proceed. Volatile variables take no
// flash space and pass at once. When room looks short, an oversized dummy write prompts the
// firmware to reclaim space and the figures are read again.
efi_status_t efi_query_variable_store(u32 attributes, unsigned long size)
{
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE))
        return 0;
    u64 storage, remaining, max_size;
    efi_status_t status = efi.query_variable_info(attributes, &storage, &remaining, &max_size);
    if (status != EFI_SUCCESS)
        return status;
    if (room_left(remaining, size) || efi_no_storage_paranoia)
        return 0;
    // Firmware may only reclaim deleted variables' room when a write
    // needs it: a write too big to fit makes it collect.
    u64 dummy_size = remaining + EFI_DUMMY_EXTRA;
    // Keeps the size within what a 32-bit size_t holds, so the cast below cannot cut it. With 3000
    // bytes remaining the dummy is 4024 bytes.
    if (dummy_size > 0x7fffffff)
        return EFI_OUT_OF_RESOURCES;
    void *dummy = kzalloc((size_t)dummy_size, GFP_ATOMIC);
    if (!dummy)
        return EFI_OUT_OF_RESOURCES;
    status = efi.set_variable(efi_dummy_name, &efi_dummy_guid, EFI_DUMMY_ATTRS,
                              (unsigned long)dummy_size, dummy);
    // If the firmware did find room, the dummy now occupies it and must be deleted before the
    // space is measured again.
    if (status == EFI_SUCCESS)
        efi.set_variable(efi_dummy_name, &efi_dummy_guid, EFI_DUMMY_ATTRS, 0, dummy);
    kfree(dummy);
    status = efi.query_variable_info(attributes, &storage, &remaining, &max_size);
    if (status != EFI_SUCCESS)
        return status;
    return room_left(remaining, size) ? 0 : EFI_OUT_OF_RESOURCES;
}
EXPORT_SYMBOL_GPL(efi_query_variable_store);

// Answers 0 both when the map is unavailable and when no descriptor covers the address. Since 0 is
// also the reserved type, callers cannot tell these apart.
u32 efi_mem_type(unsigned long phys_addr)
{
    if (!efi_enabled(EFI_MEMMAP))
        return 0;
    const struct efi_memory_desc_t *md = find_desc(phys_addr);
    return md ? md->type : 0;
}

u64 efi_mem_attributes(unsigned long phys_addr)
{
    if (!efi_enabled(EFI_MEMMAP))
        return 0;
    const struct efi_memory_desc_t *md = find_desc(phys_addr);
    return md ? md->attribute : 0;
}

// Takes a kernel virtual address and widens the range to whole pages. For 0xc0001800 and a size of
// 0x1000 the start is 0xc0001000 and the rounded end 0xc0003000, so two pages change.
void efi_memory_uc(u64 addr, unsigned long size)
{
    unsigned long start = (unsigned long)addr & PAGE_MASK;
    unsigned long npages = (PAGE_ALIGN((unsigned long)addr + size) - start) >> PAGE_SHIFT;
    set_memory_uc(start, (int)npages);
}

void efi_get_time(struct timespec *now)
{
    struct efi_time_t eft;
    struct efi_time_cap_t cap;
    if (efi.get_time(&eft, &cap) != EFI_SUCCESS)
        pr_err("efi: Oops: efitime: can't read time!\n");
    now->tv_sec = mktime(eft.year, eft.month, eft.day, eft.hour, eft.minute, eft.second);
    // The clock is read to the whole second.
    now->tv_nsec = 0;
}

int efi_set_rtc_mmss(const struct timespec *now)
{
    struct efi_time_t eft;
    struct efi_time_cap_t cap;
    if (efi.get_time(&eft, &cap) != EFI_SUCCESS) {
        pr_err("efi: Oops: efitime: can't read time!\n");
        return -1;
    }
    struct rtc_time tm;
    rtc_time_to_tm(now->tv_sec, &tm);
    // A nonzero result means the fields are out of range, so the firmware clock is not written.
    if (rtc_valid_tm(&tm)) {
        pr_err("%s: Invalid EFI RTC value: write of %lx to EFI RTC failed\n", __func__,
               (unsigned long)now->tv_sec);
        return -1;
    }
    // Kernel years count from 1900 and months from 0, while EFI uses full years and months from 1:
    // 114 and 0 become 2014 and 1.
    eft.year = tm.tm_year + 1900;
    eft.month = tm.tm_mon + 1;
    eft.day = tm.tm_mday;
    eft.minute = tm.tm_min;
    eft.second = tm.tm_sec;
    eft.nanosecond = 0;
    if (efi.set_time(&eft) != EFI_SUCCESS) {
        pr_err("efi: Oops: efitime: can't write time!\n");
        return -1;
    }
    return 0;
}

int efi_setup_page_tables(void) { return 0; }
void efi_sync_low_kernel_mappings(void) {}
void efi_cleanup_page_tables(void) {}
void efi_map_region_fixed(struct efi_memory_desc_t *) {}
void parse_efi_setup(u64, u32) {}
void efi_dump_pagetable(void) {}

} // extern "C"

extern "C" {
static int __init efi_load_efivars(void)
{
    // Without run-time services there are no variables to serve; returning 0 lets the initcall
    // count as successful. Otherwise the device gives a driver named "efivars" something to bind
    // to.
    if (!efi_enabled(EFI_RUNTIME_SERVICES))
        return 0;
    struct platform_device *pdev = platform_device_register_simple("efivars", 0, nullptr, 0);
    return IS_ERR(pdev) ? PTR_ERR(pdev) : 0;
}
} // extern "C"
device_initcall(efi_load_efivars);
