// The early chipset quirks: a scan of bus 0 through the mechanism-1 ports,
// before the MADT's interrupt overrides and the memory map are final, that
// lets a table of chipset rows ignore the firmware's timer override, turn
// on HyperTransport broadcast or reserve the graphics' stolen memory.
#include <x86/early_quirks.h>
#include <x86/acpi.h>
#include <x86/e820.h>
#include <x86/io.h>
#include <x86/pci_x86.h>
#include <acpi/acpi.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/pci_ids.h>

namespace {

void skip_timer_override_notice()
{
    printk(KERN_INFO "Ignoring ACPI timer override.\n");
    printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n");
}

int acpi_any_table(struct acpi_table_header *) { return 0; }

} // namespace

extern "C" {
static void nvidia_bugs(int num, int slot, int func)
{
    if (acpi_use_timer_override)
        return;
    // Boards with an HPET table route the timer right.
    if (acpi_table_parse(ACPI_SIG_HPET, acpi_any_table)) {
        acpi_skip_timer_override = 1;
        printk(KERN_INFO "Nvidia board detected. Ignoring ACPI timer override.\n");
        printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n");
    }
}

static void via_bugs(int num, int slot, int func) {}

static void fix_hypertransport_config(int num, int slot, int func)
{
    u32 htcfg = read_pci_config((u8)num, (u8)slot, (u8)func, 0x68);
    if (htcfg & (1u << 18))
        printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
    if (!(htcfg & (1u << 17))) {
        printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
        printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
        write_pci_config((u8)num, (u8)slot, (u8)func, 0x68, htcfg | (1u << 17));
    }
}

// The SB4x0's SMBus function: the override is right only from revision
// 0x82 with the IRQ0-to-INTIN2 bit of the power-management index 0x72.
static void ati_bugs(int num, int slot, int func)
{
    if (acpi_use_timer_override)
        return;
    u8 b = read_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac);
    write_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac, (u8)(b & ~(1u << 5)));
    u32 d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x70);
    write_pci_config((u8)num, (u8)slot, (u8)func, 0x70, d | (1u << 8));
    u32 rev = read_pci_config((u8)num, (u8)slot, (u8)func, 0x8) & 0xff;
    bool skip = rev < 0x82;
    if (!skip) {
        outb(0x72, 0xcd6);
        skip = !(inb(0xcd7) & (1u << 1));
    }
    if (skip) {
        acpi_skip_timer_override = 1;
        printk(KERN_INFO "SB4X0 revision 0x%x\n", rev);
        skip_timer_override_notice();
    }
}

static void ati_bugs_contd(int num, int slot, int func)
{
    u32 rev = read_pci_config((u8)num, (u8)slot, (u8)func, 0x8) & 0xff;
    if (rev >= 0x40) {
        acpi_fix_pin2_polarity = 1;
        return;
    }
    if (rev >= 0x39 || acpi_use_timer_override)
        return;
    if (!(read_pci_config((u8)num, (u8)slot, (u8)func, 0x64) & (1u << 14))) {
        acpi_skip_timer_override = 1;
        printk(KERN_INFO "SB600 revision 0x%x\n", rev);
        skip_timer_override_notice();
    }
}

// The interrupt-remapping erratum of these chipsets needs a remapping
// unit, which this system does not drive: the identity is read and kept.
static void intel_remapping_check(int num, int slot, int func)
{
    (void)read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
    (void)read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_REVISION_ID);
}
} // extern "C"

namespace {

}  // namespace

// The stolen-memory size fields of each graphics generation. Sizes are
// 64-bit: gen8's field reaches 255 x 32 MiB.
extern "C" u64 gen3_stolen_size(int num, int slot, int func)
{
    static const u64 mib[16] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352, 0, 0};
    // The host bridge holds the field.
    u16 gmch_ctrl = read_pci_config_16(0, 0, 0, 0x52);
    return mib[(gmch_ctrl >> 4) & 0xf] << 20;
}

extern "C" u64 gen6_stolen_size(int num, int slot, int func)
{
    u16 gmch_ctrl = read_pci_config_16((u8)num, (u8)slot, (u8)func, 0x50);
    return (u64)((gmch_ctrl >> 3) & 0x1f) << 25;
}

extern "C" u64 gen8_stolen_size(int num, int slot, int func)
{
    u16 gmch_ctrl = read_pci_config_16((u8)num, (u8)slot, (u8)func, 0x50);
    return (u64)((gmch_ctrl >> 8) & 0xff) << 25;
}

namespace {

using stolen_size_fn = u64 (*)(int, int, int);

#define INTEL_STOLEN(id, fn)                                                                 \
    {PCI_VENDOR_ID_INTEL, (id), PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_DISPLAY_VGA << 8, 0xff0000, \
     (unsigned long)(stolen_size_fn)(fn)}

constexpr u16 gen3_ids[] = {
    0x2582, 0x258a, 0x2592, 0x2772, 0x27a2, 0x27ae, 0xa001, 0xa011, 0x2972, 0x2982,
    0x2992, 0x29a2, 0x29b2, 0x29c2, 0x29d2, 0x2a02, 0x2a12, 0x2a42, 0x2e02, 0x2e12,
    0x2e22, 0x2e32, 0x2e42, 0x2e92, 0x0042, 0x0046,
};
constexpr u16 gen6_ids[] = {
    0x0f30, 0x0f31, 0x0f32, 0x0f33, 0x0157, 0x0155, 0x0102, 0x0112, 0x0122, 0x010a,
    0x0106, 0x0116, 0x0126, 0x0156, 0x0166, 0x0152, 0x0162, 0x015a, 0x016a, 0x0402,
    0x0412, 0x0422, 0x040a, 0x041a, 0x042a, 0x040b, 0x041b, 0x042b, 0x040e, 0x041e,
    0x042e, 0x0c02, 0x0c12, 0x0c22, 0x0c0a, 0x0c1a, 0x0c2a, 0x0c0b, 0x0c1b, 0x0c2b,
    0x0c0e, 0x0c1e, 0x0c2e, 0x0a02, 0x0a12, 0x0a22, 0x0a0a, 0x0a1a, 0x0a2a, 0x0a0b,
    0x0a1b, 0x0a2b, 0x0d02, 0x0d12, 0x0d22, 0x0d0a, 0x0d1a, 0x0d2a, 0x0d0b, 0x0d1b,
    0x0d2b, 0x0d0e, 0x0d1e, 0x0d2e, 0x0406, 0x0416, 0x0426, 0x0c06, 0x0c16, 0x0c26,
    0x0a06, 0x0a16, 0x0a26, 0x0a0e, 0x0a1e, 0x0a2e, 0x0d06, 0x0d16, 0x0d26,
};
constexpr u16 gen8_ids[] = {
    0x1602, 0x1606, 0x160b, 0x160e, 0x1612, 0x1616, 0x161b, 0x161e, 0x1622, 0x1626,
    0x162b, 0x162e, 0x160a, 0x160d, 0x161a, 0x161d, 0x162a, 0x162d,
};

}  // namespace

extern "C" {

// The 123 graphics devices whose stolen memory the firmware may leave out
// of its map; driver_data is the size function.
struct pci_device_id intel_stolen_ids[ARRAY_SIZE(gen3_ids) + ARRAY_SIZE(gen6_ids) +
                                      ARRAY_SIZE(gen8_ids) + 1];
static_assert(ARRAY_SIZE(intel_stolen_ids) == 123 + 1);

}  // extern "C"

namespace {

void fill_stolen_ids()
{
    if (intel_stolen_ids[0].vendor)
        return;
    struct {
        const u16 *ids;
        size_t n;
        stolen_size_fn fn;
    } const gens[] = {{gen3_ids, ARRAY_SIZE(gen3_ids), gen3_stolen_size},
                      {gen6_ids, ARRAY_SIZE(gen6_ids), gen6_stolen_size},
                      {gen8_ids, ARRAY_SIZE(gen8_ids), gen8_stolen_size}};
    size_t at = 0;
    for (const auto &g : gens)
        for (size_t i = 0; i < g.n; i++)
            intel_stolen_ids[at++] = INTEL_STOLEN(g.ids[i], g.fn);
}

} // namespace

extern "C" {
static void intel_graphics_stolen(int num, int slot, int func)
{
    fill_stolen_ids();
    u16 device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
    for (const struct pci_device_id &id : intel_stolen_ids) {
        if (!id.vendor)
            break;
        if (id.device != device)
            continue;
        u64 size = ((stolen_size_fn)id.driver_data)(num, slot, func);
        u32 start = read_pci_config((u8)num, (u8)slot, (u8)func, 0x5c) & 0xfff00000u;
        if (size && start) {
            e820_add_region(start, size, E820_RESERVED);
            sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
        }
        return;
    }
}
} // extern "C"

namespace {

}  // namespace

extern "C" {

struct early_qrk early_qrk[] = {
    {PCI_VENDOR_ID_NVIDIA, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, PCI_ANY_ID, QFLAG_APPLY_ONCE, nvidia_bugs},
    {PCI_VENDOR_ID_VIA, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, PCI_ANY_ID, QFLAG_APPLY_ONCE, via_bugs},
    {PCI_VENDOR_ID_AMD, 0x1100, PCI_CLASS_BRIDGE_HOST, PCI_ANY_ID, 0, fix_hypertransport_config},
    {PCI_VENDOR_ID_ATI, 0x4372, PCI_CLASS_SERIAL_SMBUS, PCI_ANY_ID, 0, ati_bugs},
    {PCI_VENDOR_ID_ATI, 0x4385, PCI_CLASS_SERIAL_SMBUS, PCI_ANY_ID, 0, ati_bugs_contd},
    {PCI_VENDOR_ID_INTEL, 0x3403, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
    {PCI_VENDOR_ID_INTEL, 0x3405, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
    {PCI_VENDOR_ID_INTEL, 0x3406, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
    {PCI_VENDOR_ID_INTEL, PCI_ANY_ID, PCI_CLASS_DISPLAY_VGA, PCI_ANY_ID, QFLAG_APPLY_ONCE,
     intel_graphics_stolen},
    {0, 0, 0, 0, 0, nullptr},
};

void early_quirks_scan(struct early_qrk *table)
{
    for (int slot = 0; slot < 32; slot++) {
        for (int func = 0; func < 8; func++) {
            u16 klass = read_pci_config_16(0, (u8)slot, (u8)func, PCI_CLASS_DEVICE);
            if (klass == 0xffff)
                break;
            u16 vendor = read_pci_config_16(0, (u8)slot, (u8)func, PCI_VENDOR_ID);
            u16 device = read_pci_config_16(0, (u8)slot, (u8)func, PCI_DEVICE_ID);
            for (struct early_qrk *q = table; q->f; q++) {
                if ((q->vendor != PCI_ANY_ID && q->vendor != vendor) ||
                    (q->device != PCI_ANY_ID && q->device != device))
                    continue;
                if ((klass ^ q->klass) & q->class_mask)
                    continue;
                if ((q->flags & (QFLAG_APPLY_ONCE | QFLAG_APPLIED)) != (QFLAG_APPLY_ONCE | QFLAG_APPLIED))
                    q->f(0, slot, func);
                q->flags |= QFLAG_APPLIED;
            }
            u8 type = read_pci_config_byte(0, (u8)slot, (u8)func, PCI_HEADER_TYPE);
            if (!(type & PCI_HEADER_TYPE_MULTI))
                break;
        }
    }
}

void __init early_quirks(void)
{
    if (!early_pci_allowed())
        return;
    early_quirks_scan(early_qrk);
}

}  // extern "C"
