// The architecture's ACPI switches, the early table mapper and the table
// set-up step of start-up.
#include <acpi/acpi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <x86/page.h>
#include <x86/pgtable_32.h>
#include <x86/fixmap.h>
#include <x86/pgtable.h>
#include <tovra/mm.h>

extern "C" {

int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_force;
int acpi_strict;
int acpi_disable_cmcff;

void disable_acpi(void)
{
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

// Tables outside the direct map (QEMU's sit in reserved memory at the top
// of RAM) are reached through windows of the boot-time fixmap; window 0 is
// copy_from_phys's. Used at start-up and by tests, on one CPU.
static constexpr unsigned int ACPI_FIRST_WINDOW = 1;
static unsigned long acpi_window_pages[FIX_BTMAPS_SLOTS];

static unsigned long acpi_window_base(unsigned int w)
{
    return __fix_to_virt(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS);
}

void *__acpi_map_table(unsigned long phys, unsigned long size)
{
    if (!phys || !size)
        return nullptr;
    u64 end = (u64)phys + size;
    if (end > (1ULL << 32))
        return nullptr;
    if (pfn_range_is_mapped(PFN_DOWN(phys), PFN_UP(end)))
        return __va(phys);
    unsigned long offset = phys & ~PAGE_MASK;
    unsigned long pages = PFN_UP(offset + size);
    if (pages > NR_FIX_BTMAPS)
        return nullptr;
    for (unsigned int w = ACPI_FIRST_WINDOW; w < FIX_BTMAPS_SLOTS; w++) {
        if (acpi_window_pages[w])
            continue;
        for (unsigned long i = 0; i < pages; i++)
            __set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS - i),
                         (phys & PAGE_MASK) + i * PAGE_SIZE, PAGE_KERNEL_RO);
        acpi_window_pages[w] = pages;
        return (void *)(acpi_window_base(w) + offset);
    }
    return nullptr;
}

void __acpi_unmap_table(void *map, unsigned long size)
{
    unsigned long v = (unsigned long)map;
    for (unsigned int w = ACPI_FIRST_WINDOW; w < FIX_BTMAPS_SLOTS; w++) {
        unsigned long base = acpi_window_base(w);
        if (!acpi_window_pages[w] || v < base || v >= base + acpi_window_pages[w] * PAGE_SIZE)
            continue;
        for (unsigned long i = 0; i < acpi_window_pages[w]; i++)
            __native_set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS - i),
                                __pte(0));
        acpi_window_pages[w] = 0;
        return;
    }
}

static int __init parse_acpi(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off")) {
        disable_acpi();
    } else if (!strcmp(arg, "force")) {
        acpi_force = 1;
        acpi_disabled = 0;
    } else if (!strcmp(arg, "strict")) {
        acpi_strict = 1;
    } else if (!strcmp(arg, "rsdt")) {
        acpi_gbl_do_not_use_xsdt = 1;
    } else if (!strcmp(arg, "noirq")) {
        acpi_noirq = 1;
    } else if (!strcmp(arg, "copy_dsdt")) {
        acpi_gbl_copy_dsdt_locally = 1;
    } else if (!strcmp(arg, "nocmcff")) {
        acpi_disable_cmcff = 1;
    } else {
        return -EINVAL;
    }
    return 0;
}
early_param("acpi", parse_acpi);

void __init acpi_boot_table_init(void)
{
    // FIXME(firmware issue): the early machine table (DMI) and the
    // firmware blacklist.
    if (acpi_disabled)
        return;
    if (acpi_table_init()) {
        disable_acpi();
        return;
    }
    // FIXME(#11): the boot flag table "BOOT".
}

}  // extern "C"
