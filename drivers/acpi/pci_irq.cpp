// PCI interrupt routing through _PRT: finding the entry of a device's pin
// on its bus, with the firmware fix-ups of known machines.
#include <tovra/acpi_pci_irq.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// Finds the _PRT entry that serves a slot and pin below a bridge and returns it as a newly
// allocated record. acpi_prt_search fetches the table, walks its records and passes a match
// through do_prt_fixups before resolving the link's name, so a corrected name is the one looked
// up. The caller owns the returned entry and frees it with kfree; the table buffer is released
// here.
const struct dmi_system_id medion_md9580[] = {
    {.ident = "Medion MD9580-F laptop",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "MEDIONNB"), DMI_MATCH(DMI_PRODUCT_NAME, "A555")}},
    {}};

const struct dmi_system_id dell_optiplex[] = {
    {.ident = "Dell Optiplex GX1",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"),
                 DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex GX1 600S+")}},
    {}};

// The matches of an entry must all hold, so the board name narrows the product series to one
// board. The empty entry ends the list.
const struct dmi_system_id hp_t5710[] = {
    {.ident = "HP t5710",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
                 DMI_MATCH(DMI_PRODUCT_NAME, "hp t5000 series"), DMI_MATCH(DMI_BOARD_NAME, "098Ch")}},
    {}};

}  // namespace

// Pins count from 1 (INTA). Names are compared as text with the firmware's, so they keep its
// padded spelling, such as _SB_. The second row turns LNKB into LNKA for INTA of device 13 on bus
// 0.
extern "C" const struct prt_quirk prt_quirks[] = {
    {medion_md9580, 0, 0, 9, 1, "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
    {dell_optiplex, 0, 0, 13, 1, "\\_SB_.LNKB", "\\_SB_.LNKA"},
    {hp_t5710, 0, 0, 1, 1, "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

namespace {

// Replaces the named link in place; the routing record has room for the
// firmware's path, so only a replacement no longer than it fits.
void do_prt_fixups(const struct acpi_prt_entry *entry, struct acpi_pci_routing_table *prt)
{
    for (const struct prt_quirk &q : prt_quirks) {
        if (dmi_check_system(q.system) && entry->id.segment == q.segment &&
            entry->id.bus == q.bus && entry->id.device == q.device && entry->pin == q.pin &&
            !strcmp(prt->source, q.source) && strlen(prt->source) >= strlen(q.actual_source)) {
            pr_warn("ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected to %s; "
                    "changing to %s\n",
                    entry->id.segment, entry->id.bus, entry->id.device, 'A' + entry->pin - 1,
                    prt->source, q.actual_source);
            strcpy(prt->source, q.actual_source);
        }
    }
}

}  // namespace

// Returns 0 with a null *entry when the table has no usable match, so callers check both; -ENODEV
// means there was no table to read.
int acpi_prt_search(acpi_handle bridge, u16 segment, u8 bus, int slot, int pin,
                    struct acpi_prt_entry **entry)
{
    *entry = nullptr;
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (!bridge || ACPI_FAILURE(acpi_get_irq_routing_table(bridge, &buf)))
        return -ENODEV;
    u8 *p = (u8 *)buf.pointer, *end = p + buf.length;
    for (;;) {
        auto *prt = (struct acpi_pci_routing_table *)p;
        // The space left is checked before the length is read; a zero length ends the table.
        if (end - p < (long)sizeof(u32) || !prt->length)
            break;
        // Advancing here lets every continue below move on to the next record, while prt still
        // points at this one.
        p += prt->length;
        // The high word is the device number: 0x0002FFFF is slot 2.
        if ((int)((prt->address >> 16) & 0xFFFF) != slot)
            continue;
        if (prt->pin > 3) {
            pr_warn("ACPI: %04x:%02x:%02x _PRT entry with pin %u out of range, skipped\n", segment,
                    bus, slot, prt->pin);
            continue;
        }
        // The table counts pins from 0, callers from 1, so table pin 0 answers a search for pin 1.
        if ((int)prt->pin + 1 != pin)
            continue;
        auto *e = (struct acpi_prt_entry *)kzalloc(sizeof(struct acpi_prt_entry), GFP_KERNEL);
        if (!e)
            continue;
        e->id.segment = segment;
        e->id.bus = bus;
        e->id.device = (u16)slot;
        e->pin = (u8)pin;
        // Needs the id and pin set above, which the quirks are matched against.
        do_prt_fixups(e, prt);
        e->index = prt->source_index;
        // An empty source leaves the link null from kzalloc, and index is then the fixed GSI. If a
        // named link is missing, the walk goes on, so a later record for the same pin can still
        // serve.
        if (prt->source[0] && ACPI_FAILURE(acpi_get_handle(bridge, prt->source, &e->link))) {
            pr_warn("ACPI: %04x:%02x:%02x PCI INT %c: _PRT names missing link %s, skipped\n",
                    segment, bus, slot, 'A' + pin - 1, prt->source);
            kfree(e);
            continue;
        }
        *entry = e;
        break;
    }
    kfree(buf.pointer);
    return 0;
}
