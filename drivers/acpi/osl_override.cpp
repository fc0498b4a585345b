// Firmware tables replaced by tables from the initial RAM disk: found in
// its leading archive under kernel/firmware/acpi/ and copied at start-up to
// memory of their own, where the table manager's override look-up
// (tables.cpp) finds them.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/bug.h>
#include <tovra/earlycpio.h>
#include <tovra/init.h>
#include <tovra/memblock.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/acpi.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/fixmap.h>
#include <x86/pgtable_32.h>

#define ACPI_OVERRIDE_TABLES 64
#define MAP_CHUNK_SIZE (NR_FIX_BTMAPS << PAGE_SHIFT)

extern "C" {

struct {
    void *data;
    size_t size;
} acpi_initrd_files[ACPI_OVERRIDE_TABLES] __initdata;

void __init acpi_initrd_override(void *data, size_t size)
{
    static const char cpio_path[] = "kernel/firmware/acpi/";
    if (!data || !size)
        return;
    int table_nr = 0;
    for (int no = 0; no < ACPI_OVERRIDE_TABLES; no++) {
        long offset = 0;
        struct cpio_data file = find_cpio_data(cpio_path, data, size, &offset);
        if (!file.data)
            break;
        data = (char *)data + offset;
        size -= (size_t)offset;
        if (acpi_initrd_table_check(cpio_path, file.name, file.data, file.size))
            continue;
        auto *table = (struct acpi_table_header *)file.data;
        pr_info("%4.4s ACPI table found in initrd [%s%s][0x%x]\n", table->signature, cpio_path,
                file.name, table->length);
        all_tables_size += table->length;
        acpi_initrd_files[table_nr].data = file.data;
        acpi_initrd_files[table_nr].size = file.size;
        table_nr++;
    }
    if (!table_nr)
        return;
    acpi_tables_addr = memblock_find_in_range(0, (phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT,
                                              all_tables_size, PAGE_SIZE);
    if (WARN_ON(!acpi_tables_addr)) {
        all_tables_size = 0;
        return;
    }
    memblock_reserve(acpi_tables_addr, all_tables_size);
    arch_reserve_mem_area((acpi_physical_address)acpi_tables_addr, all_tables_size);
    u64 dest_addr = acpi_tables_addr;
    for (int no = 0; no < table_nr; no++) {
        const u8 *src = (const u8 *)acpi_initrd_files[no].data;
        size_t left = acpi_initrd_files[no].size;
        while (left) {
            unsigned long slop = (unsigned long)(dest_addr & ~PAGE_MASK);
            size_t clen = left;
            if (clen > MAP_CHUNK_SIZE - slop)
                clen = MAP_CHUNK_SIZE - slop;
            u8 *dest = (u8 *)early_memremap((resource_size_t)(dest_addr & PAGE_MASK), clen + slop);
            memcpy(dest + slop, src, clen);
            early_iounmap(dest, clen + slop);
            src += clen;
            dest_addr += clen;
            left -= clen;
        }
    }
}

}  // extern "C"
