// The hardware error-source table: a walker over its sources for the
// machine-check code and the generic error sources, and the start-up that
// turns on firmware-first corrected errors and creates one "GHES" platform
// device per enabled generic source.
#include <acpi/apei.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/mce.h>
#include "apei_internal.h"

extern "C" {

// apei_hest_parse steps from source to source by computed length and hands each to a callback,
// whose first nonzero result ends the walk and becomes its return value. acpi_hest_init stores the
// table in hest_tab, then hest_init_sources makes up to three walks: firmware-first banks, a count
// of generic sources, and their registration. The count sizes the array that registration fills,
// so those two keep this order. Once hest_disable is set, by the boot option, a missing table or a
// failed start-up, a walk returns -EINVAL.
bool hest_disable;
struct acpi_table_hest *hest_tab;
// "ghes.disable" (the generic sources' own parameter).
bool ghes_disable;

static int __init setup_hest_disable(char *str)
{
    hest_disable = true;
    return 1;
}
__setup("hest_disable", setup_hest_disable);

// The length of a source, or 0 for a type this walker does not know. A
// bank count is only read once the fixed part is known to lie inside the
// table (end).
static int hest_esrc_len(struct acpi_hest_header *hest_hdr, unsigned long end)
{
    // -1 marks the two types whose length depends on a bank count; both are replaced below, so -1
    // never leaves this function. 0 marks types the walker refuses.
    static const int hest_esrc_len_tab[ACPI_HEST_TYPE_RESERVED] = {
        [ACPI_HEST_TYPE_IA32_CHECK] = -1,
        [ACPI_HEST_TYPE_IA32_CORRECTED_CHECK] = -1,
        [ACPI_HEST_TYPE_IA32_NMI] = 20,
        [ACPI_HEST_TYPE_NOT_USED3] = 0,
        [ACPI_HEST_TYPE_NOT_USED4] = 0,
        [ACPI_HEST_TYPE_NOT_USED5] = 0,
        [ACPI_HEST_TYPE_AER_ROOT_PORT] = 48,
        [ACPI_HEST_TYPE_AER_ENDPOINT] = 44,
        [ACPI_HEST_TYPE_AER_BRIDGE] = 56,
        [ACPI_HEST_TYPE_GENERIC_ERROR] = (int)sizeof(struct acpi_hest_generic),
    };
    u16 type = hest_hdr->type;
    if (type >= ACPI_HEST_TYPE_RESERVED)
        return 0;
    int len = hest_esrc_len_tab[type];
    unsigned long p = (unsigned long)hest_hdr;
    if (type == ACPI_HEST_TYPE_IA32_CORRECTED_CHECK) {
        auto *cmc = (struct acpi_hest_ia_corrected *)hest_hdr;
        // If the fixed part crosses end, its bare size is returned: the caller's own check against
        // end then fails and reports the source's ID, with the bank count still unread.
        if (p + sizeof(*cmc) > end)
            return (int)sizeof(*cmc);
        len = (int)sizeof(*cmc) + cmc->num_hardware_banks * (int)sizeof(struct acpi_hest_ia_error_bank);
    } else if (type == ACPI_HEST_TYPE_IA32_CHECK) {
        auto *mc = (struct acpi_hest_ia_machine_check *)hest_hdr;
        if (p + sizeof(*mc) > end)
            return (int)sizeof(*mc);
        len = (int)sizeof(*mc) + mc->num_hardware_banks * (int)sizeof(struct acpi_hest_ia_error_bank);
    }
    return len;
}

int apei_hest_parse(apei_hest_func_t func, void *data)
{
    if (hest_disable || !hest_tab)
        return -EINVAL;
    u32 length = hest_tab->header.length;
    if (length < sizeof(*hest_tab))
        return -EINVAL;
    unsigned long end = (unsigned long)hest_tab + length;
    auto *hest_hdr = (struct acpi_hest_header *)(hest_tab + 1);
    for (u32 i = 0; i < hest_tab->error_source_count; i++) {
        // The header itself must lie inside before its type is read.
        if ((unsigned long)hest_hdr + sizeof(*hest_hdr) > end) {
            // The ID is given as -1 because it belongs to the header that does not fit.
            pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
                    -1);
            return -EINVAL;
        }
        int len = hest_esrc_len(hest_hdr, end);
        if (!len) {
            pr_warn("[Firmware Warn]: HEST: Unknown or unused hardware error source type: %d for "
                    "hardware error source: %d.\n",
                    hest_hdr->type, hest_hdr->source_id);
            return -EINVAL;
        }
        // The whole source, banks included, must lie inside the table before func runs, so
        // hest_parse_cmc can step through the banks with no bounds check of its own. With 40 bytes
        // left, a 44-byte endpoint source passes the header check but is stopped here.
        if ((unsigned long)hest_hdr + len > end) {
            pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
                    hest_hdr->source_id);
            return -EINVAL;
        }
        if (int rc = func(hest_hdr, data); rc)
            return rc;
        hest_hdr = (struct acpi_hest_header *)((char *)hest_hdr + len);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(apei_hest_parse);

// The first enabled firmware-first corrected machine-check source with banks
// hands those banks to the firmware; the walk stops there (1).
static int hest_parse_cmc(struct acpi_hest_header *hdr, void *data)
{
    if (hdr->type != ACPI_HEST_TYPE_IA32_CORRECTED_CHECK)
        return 0;
    auto *cmc = (struct acpi_hest_ia_corrected *)hdr;
    if (!cmc->enabled || !(cmc->flags & ACPI_HEST_FIRMWARE_FIRST) || !cmc->num_hardware_banks)
        return 0;
    pr_info("HEST: Enabling Firmware First mode for corrected errors.\n");
    auto *bank = (struct acpi_hest_ia_error_bank *)(cmc + 1);
    for (int i = 0; i < cmc->num_hardware_banks; i++, bank++)
        mce_disable_bank(bank->bank_number);
    return 1;
}

struct ghes_dev_entry {
    // Kept to undo the registration when a later source fails.
    struct platform_device *pdev;
    u16 source_id;
};

struct ghes_arr {
    struct ghes_dev_entry *ghes_devs;
    unsigned int count;
};

// Disabled sources are counted too, so the result is an upper bound: with three generic sources,
// one of them disabled, the array gets three slots and at most two are filled.
static int hest_parse_ghes_count(struct acpi_hest_header *hdr, void *data)
{
    if (hdr->type == ACPI_HEST_TYPE_GENERIC_ERROR)
        (*(int *)data)++;
    return 0;
}

static int hest_parse_ghes(struct acpi_hest_header *hdr, void *data)
{
    if (hdr->type != ACPI_HEST_TYPE_GENERIC_ERROR)
        return 0;
    auto *generic = (struct acpi_hest_generic *)hdr;
    if (!generic->enabled)
        return 0;
    auto *arr = (struct ghes_arr *)data;
    // The comparison covers enabled sources that already have a device, so an ID shared with a
    // disabled source is accepted. A duplicate fails the whole walk, and the caller then removes
    // the devices made before it.
    for (unsigned int i = 0; i < arr->count; i++) {
        if (arr->ghes_devs[i].source_id == hdr->source_id) {
            pr_warn("[Firmware Warn]: HEST: Duplicated hardware error source ID: %d.\n",
                    hdr->source_id);
            return -EIO;
        }
    }
    // The data passed is the pointer hdr, not the structure behind it, so the device refers to the
    // source inside the table itself.
    struct platform_device *ghes_dev =
        platform_device_register_data(nullptr, "GHES", hdr->source_id, &hdr, sizeof(hdr));
    if (IS_ERR_OR_NULL(ghes_dev))
        return ghes_dev ? (int)PTR_ERR(ghes_dev) : -ENOMEM;
    arr->ghes_devs[arr->count++] = {ghes_dev, hdr->source_id};
    return 0;
}

static int hest_ghes_dev_register(unsigned int ghes_count)
{
    struct ghes_arr ghes_arr = {};
    ghes_arr.ghes_devs =
        (struct ghes_dev_entry *)kmalloc_array(ghes_count, sizeof(*ghes_arr.ghes_devs), GFP_KERNEL);
    if (!ghes_arr.ghes_devs)
        return -ENOMEM;
    int rc = apei_hest_parse(hest_parse_ghes, &ghes_arr);
    // If the third source fails, the devices of the first two are unregistered again. On success
    // they stay, and just the bookkeeping array is freed.
    if (rc)
        for (unsigned int i = 0; i < ghes_arr.count; i++)
            platform_device_unregister(ghes_arr.ghes_devs[i].pdev);
    kfree(ghes_arr.ghes_devs);
    return rc;
}

int hest_init_sources(void)
{
    int rc = 0;
    if (!acpi_disable_cmcff) {
        rc = apei_hest_parse(hest_parse_cmc, nullptr);
        // A 1 from hest_parse_cmc means found, not failed; folding it to 0 lets the generic
        // sources follow, while a negative error skips them.
        rc = rc < 0 ? rc : 0;
    }
    if (!rc && !ghes_disable) {
        int ghes_count = 0;
        rc = apei_hest_parse(hest_parse_ghes_count, &ghes_count);
        if (!rc && ghes_count)
            rc = hest_ghes_dev_register((unsigned int)ghes_count);
    }
    return rc;
}

void acpi_hest_init(void)
{
    if (hest_disable) {
        pr_info("HEST: Table parsing disabled.\n");
        return;
    }
    struct acpi_table_header *table = nullptr;
    acpi_status status = acpi_get_table(ACPI_SIG_HEST, 0, &table);
    if (status == AE_NOT_FOUND) {
        hest_disable = true;
        return;
    }
    if (ACPI_FAILURE(status)) {
        pr_err("HEST: Failed to get table, %s\n", acpi_format_exception(status));
        hest_disable = true;
        return;
    }
    // Must be set before hest_init_sources, since a walk with a null hest_tab returns -EINVAL.
    hest_tab = (struct acpi_table_hest *)table;
    if (hest_init_sources()) {
        hest_disable = true;
        return;
    }
    pr_info("HEST: Table parsing has been initialized.\n");
}

}  // extern "C"
