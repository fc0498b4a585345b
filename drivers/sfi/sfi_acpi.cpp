// The ACPI tables an SFI "XSDT" lists, for code that wants them with ACPI
// off (the memory-mapped PCI configuration's "MCFG"). Portable.
#include "sfi_core.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

// The ACPI header before the XSDT's entries.
constexpr u32 SFI_ACPI_HEADER_SIZE = 36;

extern "C" {

// The mapping of the SFI-listed XSDT, kept from the late start-up on.
struct sfi_table_header *xsdt_va;

static unsigned xsdt_entries(const struct sfi_table_header *th)
{
    return th->len < SFI_ACPI_HEADER_SIZE ? 0 : (th->len - SFI_ACPI_HEADER_SIZE) / 8;
}

static u64 xsdt_entry(const struct sfi_table_header *th, unsigned i)
{
    u64 pa;
    memcpy(&pa, reinterpret_cast<const u8 *>(th) + SFI_ACPI_HEADER_SIZE + i * 8, 8);
    return pa;
}

static int sfi_acpi_parse_xsdt(struct sfi_table_header *th)
{
    struct sfi_table_key key = { nullptr, nullptr, nullptr };
    for (unsigned i = 0; i < xsdt_entries(th); i++) {
        struct sfi_table_header *ret = sfi_check_table(xsdt_entry(th, i), &key);
        if (IS_ERR(ret)) {
            sfi_disabled = 1;
            return -1;
        }
    }
    return 0;
}

int __init sfi_acpi_init(void)
{
    struct sfi_table_key xsdt_key = { SFI_SIG_XSDT, nullptr, nullptr };
    sfi_table_parse(SFI_SIG_XSDT, nullptr, nullptr, sfi_acpi_parse_xsdt);
    if (sfi_disabled)
        return -1;
    xsdt_va = sfi_get_table(&xsdt_key);
    return 0;
}

static struct sfi_table_header *sfi_acpi_get_table(struct sfi_table_key *key)
{
    if (!xsdt_va)
        return nullptr;
    for (unsigned i = 0; i < xsdt_entries(xsdt_va); i++) {
        struct sfi_table_header *th = sfi_check_table(xsdt_entry(xsdt_va, i), key);
        if (!IS_ERR_OR_NULL(th))
            return th;
    }
    return nullptr;
}

int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                         sfi_table_handler handler)
{
    if (sfi_disabled)
        return -1;
    if (!signature || !handler)
        return -EINVAL;
    struct sfi_table_key key = { signature, oem_id, oem_table_id };
    struct sfi_table_header *table = sfi_acpi_get_table(&key);
    if (!table)
        return -EINVAL;
    int ret = handler(table);
    sfi_put_table(table);
    return ret;
}

static ssize_t sfi_acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
                                   char *buf, loff_t offset, size_t count)
{
    auto *tbl_attr = container_of(bin_attr, struct sfi_table_attr, attr);
    return sfi_read_table_named(sfi_acpi_get_table, tbl_attr->name, buf, offset, count);
}

void __init sfi_acpi_sysfs_init(void)
{
    if (!xsdt_va)
        return;
    for (unsigned i = 0; i < xsdt_entries(xsdt_va); i++)
        sfi_sysfs_install_table_read(xsdt_entry(xsdt_va, i), sfi_acpi_table_show);
}

} // extern "C"
