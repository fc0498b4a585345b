// Finding the ACPI root pointer in the BIOS areas of low memory.
#include <acpi/acpi.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
    u8 sum = 0;
    for (u32 i = 0; i < length; i++)
        sum = (u8)(sum + buffer[i]);
    return sum;
}

// The version-2 length is only trusted once it is bounded by the mapping:
// a root pointer claiming more than 36 bytes is checked over 36.
static acpi_status acpi_tb_validate_rsdp(const struct acpi_table_rsdp *rsdp)
{
    if (memcmp(rsdp->signature, ACPI_RSDP_NAME, 8) != 0)
        return AE_BAD_SIGNATURE;
    if (acpi_tb_checksum((const u8 *)rsdp, ACPI_RSDP_CHECKSUM_LENGTH) != 0)
        return AE_BAD_CHECKSUM;
    if (rsdp->revision >= 2 &&
        acpi_tb_checksum((const u8 *)rsdp, ACPI_RSDP_XCHECKSUM_LENGTH) != 0)
        return AE_BAD_CHECKSUM;
    return AE_OK;
}

// Returns the first valid root pointer on a 16-byte boundary, or NULL.
// Nearly every place fails on the signature's first four bytes: those are
// compared as one word before the full check.
static const u8 *acpi_tb_scan_memory_for_rsdp(const u8 *start, u32 length)
{
    u32 first;
    __builtin_memcpy(&first, ACPI_RSDP_NAME, sizeof(first));
    for (u32 off = 0; off + sizeof(struct acpi_table_rsdp) <= length; off += ACPI_RSDP_SCAN_STEP) {
        u32 word;
        __builtin_memcpy(&word, start + off, sizeof(word));
        if (word == first &&
            acpi_tb_validate_rsdp((const struct acpi_table_rsdp *)(start + off)) == AE_OK)
            return start + off;
    }
    return nullptr;
}

static bool acpi_tb_scan_area(acpi_physical_address base, u32 length,
                              acpi_physical_address *found)
{
    const u8 *area = (const u8 *)acpi_os_map_memory(base, length);
    if (!area) {
        pr_err("ACPI: Could not map memory at 0x%08x, length %u\n", base, length);
        return false;
    }
    const u8 *hit = acpi_tb_scan_memory_for_rsdp(area, length);
    if (hit)
        *found = base + (u32)(hit - area);
    acpi_os_unmap_memory((void *)area, length);
    return hit != nullptr;
}

acpi_status acpi_find_root_pointer(acpi_physical_address *table_address)
{
    if (!table_address)
        return AE_BAD_PARAMETER;
    // The real-mode segment of the extended BIOS data area.
    const u16 *ebda_ptr = (const u16 *)acpi_os_map_memory(ACPI_EBDA_PTR_LOCATION, 2);
    if (!ebda_ptr) {
        pr_err("ACPI: Could not map memory at 0x%08x, length %u\n", ACPI_EBDA_PTR_LOCATION, 2);
        return AE_NO_MEMORY;
    }
    acpi_physical_address ebda = (acpi_physical_address)*ebda_ptr << 4;
    acpi_os_unmap_memory((void *)ebda_ptr, 2);

    acpi_physical_address found;
    // Below 1 KiB lies the interrupt table, not an EBDA.
    if (ebda > 0x400 && acpi_tb_scan_area(ebda, ACPI_EBDA_WINDOW_SIZE, &found)) {
        *table_address = found;
        return AE_OK;
    }
    if (acpi_tb_scan_area(ACPI_HI_RSDP_WINDOW_BASE, ACPI_HI_RSDP_WINDOW_SIZE, &found)) {
        *table_address = found;
        return AE_OK;
    }
    pr_err("ACPI: A valid RSDP was not found\n");
    return AE_NOT_FOUND;
}

}  // extern "C"
