// The EFI firmware's configuration table read into the global `efi`
// record. Portable: the host tests parse crafted tables through the
// mapping double.
#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>

#ifdef TOVRA_HOST
// Marks the table addresses in the global record as invalid, then walks the firmware's
// configuration table once and stores the address of each entry whose GUID is known.
// efi_config_init maps the array early, copies each entry out and passes it to match_config_table,
// which writes through the pointer in the matching row. The facility bits must be set and
// efi.systab must point at a readable system table beforehand, since the entry width and the entry
// count come from them.
extern "C" void *host_efi_map(u64 pa, unsigned long size);
#else
#include <x86/io.h>
#endif

extern "C" {

struct efi efi = {
    .systab = nullptr,
    .runtime_version = 0,
    .mps = EFI_INVALID_TABLE_ADDR,
    .acpi = EFI_INVALID_TABLE_ADDR,
    .acpi20 = EFI_INVALID_TABLE_ADDR,
    .smbios = EFI_INVALID_TABLE_ADDR,
    .sal_systab = EFI_INVALID_TABLE_ADDR,
    .boot_info = EFI_INVALID_TABLE_ADDR,
    .hcdp = EFI_INVALID_TABLE_ADDR,
    .uga = EFI_INVALID_TABLE_ADDR,
    .uv_systab = EFI_INVALID_TABLE_ADDR,
    .fw_vendor = EFI_INVALID_TABLE_ADDR,
    .runtime = EFI_INVALID_TABLE_ADDR,
    .config_table = EFI_INVALID_TABLE_ADDR,
};
EXPORT_SYMBOL(efi);

// One bit per facility, indexed by facility number; efi_enabled shifts the wanted bit down to bit
// 0.
unsigned long x86_efi_facility;

int efi_enabled(int facility)
{
    return (x86_efi_facility >> facility) & 1;
}
EXPORT_SYMBOL(efi_enabled);

// A const object at namespace scope has internal linkage in C++, so extern is what lets other
// files use the table. The row with the null name ends it.
extern const struct efi_config_table_type common_tables[] = {
    { EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81),
      "ACPI 2.0", &efi.acpi20 },
    { EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d),
      "ACPI", &efi.acpi },
    { EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98),
      "HCDP", &efi.hcdp },
    { EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d),
      "MPS", &efi.mps },
    { EFI_GUID(0xeb9d2d32, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d),
      "SALsystab", &efi.sal_systab },
    { EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d),
      "SMBIOS", &efi.smbios },
    { EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2),
      "UGA", &efi.uga },
    { {}, nullptr, nullptr },
};

static void *efi_early_map(u64 pa, unsigned long size)
{
#ifdef TOVRA_HOST
    return host_efi_map(pa, size);
#else
    return early_memremap(pa, size);
#endif
}

static void efi_early_unmap(void *va, unsigned long size)
{
#ifndef TOVRA_HOST
    early_iounmap((void __iomem *)va, size);
#else
    (void)va, (void)size;
#endif
}

static bool match_config_table(const struct efi_guid_t *guid, unsigned long table,
                               const struct efi_config_table_type *table_types)
{
    // A null list matches nothing, so a caller without tables of its own may pass null.
    if (!table_types)
        return false;
    for (int i = 0; table_types[i].name; i++) {
        if (!memcmp(guid, &table_types[i].guid, sizeof(*guid))) {
            *table_types[i].ptr = table;
            pr_cont(" %s=0x%lx ", table_types[i].name, table);
            return true;
        }
    }
    return false;
}

int __init efi_config_init(const struct efi_config_table_type *arch_tables)
{
    bool wide = efi_enabled(EFI_64BIT);
    unsigned long sz = wide ? sizeof(struct efi_config_table_64) : sizeof(struct efi_config_table_32);
    u32 nr = efi.systab->nr_tables;
    // A count whose table would not fit the address space cannot be mapped.
    u64 bytes = (u64)nr * sz;
    // The 64-bit product cannot wrap for a 32-bit count. A count of zero maps nothing and still
    // succeeds; more than 256 MiB is left unmapped and reported as the same failure as a refused
    // mapping.
    void *config_tables = bytes && bytes <= 0x10000000 ? efi_early_map(efi.systab->tables, (unsigned long)bytes) : nullptr;
    if (!config_tables && nr) {
        pr_err("efi: Could not map Configuration table!\n");
        return -ENOMEM;
    }
    const u8 *tablep = static_cast<const u8 *>(config_tables);
    pr_info("efi: ");
    for (u32 i = 0; i < nr; i++, tablep += sz) {
        struct efi_guid_t guid;
        unsigned long table;
        // Copied out rather than read through a cast, so the entry needs no alignment. The address
        // follows the 16 bytes of the GUID.
        memcpy(&guid, tablep, sizeof(guid));
        if (wide) {
            u64 table64;
            memcpy(&table64, tablep + 16, 8);
            // Checked before matching, so an entry with an unknown GUID ends the walk too:
            // 0x100000000 >> 32 is 1. Addresses stored from earlier entries stay in efi.
            if (table64 >> 32) {
                pr_cont("\n");
                pr_err("efi: Table located above 4GB, disabling EFI.\n");
                efi_early_unmap(config_tables, (unsigned long)bytes);
                return -EINVAL;
            }
            table = (unsigned long)table64;
        } else {
            u32 table32;
            memcpy(&table32, tablep + 16, 4);
            table = table32;
        }
        // The architecture's list is consulted only when no common row matched. If a GUID occurs
        // twice in the firmware's table, the later address replaces the earlier.
        if (!match_config_table(&guid, table, common_tables))
            match_config_table(&guid, table, arch_tables);
    }
    pr_cont("\n");
    if (config_tables)
        efi_early_unmap(config_tables, (unsigned long)bytes);
    return 0;
}

} // extern "C"
