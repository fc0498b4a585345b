// Walking the static ACPI tables for the platform code during start-up:
// whole tables and the typed entries of the MADT and its kin.
#include <acpi/acpi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

// Which MADT to use when the firmware lists several. The boot parameter sets it,
// check_multiple_madt may put it back to 0, and acpi_table_instance applies it to MADT lookups
// alone.
int acpi_apic_instance;
// Kept after start-up: the list points here until the interpreter copies it.
static struct acpi_table_desc initial_tables[ACPI_MAX_TABLES];

// Indexed by bits 0-1 of inti_flags, and the trigger names below by bits 2-3. Flags of 0xd, binary
// 1101, give polarity 1, "high", and trigger 3, "level".
static const char *const mps_inti_polarity[] = { "dfl", "high", "res", "low" };
static const char *const mps_inti_trigger[] = { "dfl", "edge", "res", "level" };

// The smallest length of each known MADT entry type; shorter entries are not
// read past their length byte.
static const u8 madt_entry_min[ACPI_MADT_TYPE_RESERVED] = {
    sizeof(struct acpi_madt_local_apic), sizeof(struct acpi_madt_io_apic),
    sizeof(struct acpi_madt_interrupt_override), sizeof(struct acpi_madt_nmi_source),
    sizeof(struct acpi_madt_local_apic_nmi), sizeof(struct acpi_madt_local_apic_override),
    sizeof(struct acpi_madt_io_sapic), sizeof(struct acpi_madt_local_sapic),
    sizeof(struct acpi_madt_interrupt_source), sizeof(struct acpi_madt_local_x2apic),
    sizeof(struct acpi_madt_local_x2apic_nmi),
};

// Logs one MADT entry in readable form. Only the type and length bytes are read until the length
// has been checked against the type; after that the cast to the full structure stays within the
// entry.
void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
    if (!header)
        return;
    // The type is compared first because it indexes madt_entry_min. A local APIC entry takes 8
    // bytes, so one that claims 6 is reported and not decoded.
    if (header->type < ACPI_MADT_TYPE_RESERVED && header->length < madt_entry_min[header->type]) {
        pr_err("ACPI: [APIC:0x%02x] Invalid length 0x%x\n", header->type, header->length);
        return;
    }
    switch (header->type) {
    case ACPI_MADT_TYPE_LOCAL_APIC: {
        auto *p = (struct acpi_madt_local_apic *)header;
        pr_info("ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
                (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_X2APIC: {
        auto *p = (struct acpi_madt_local_x2apic *)header;
        pr_info("ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
                (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
        break;
    }
    case ACPI_MADT_TYPE_IO_APIC: {
        auto *p = (struct acpi_madt_io_apic *)header;
        pr_info("ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
                p->global_irq_base);
        break;
    }
    case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
        auto *p = (struct acpi_madt_interrupt_override *)header;
        pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
                p->source_irq, p->global_irq, mps_inti_polarity[p->inti_flags & 3],
                mps_inti_trigger[(p->inti_flags >> 2) & 3]);
        // Polarity and trigger fill the low four bits; whatever is set above them is printed on
        // its own. Flags of 0x15 report 0x10.
        if (p->inti_flags & ~0xfu)
            pr_info("ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n", p->inti_flags & ~0xfu);
        break;
    }
    case ACPI_MADT_TYPE_NMI_SOURCE: {
        auto *p = (struct acpi_madt_nmi_source *)header;
        pr_info("ACPI: NMI_SRC (%s %s global_irq %d)\n", mps_inti_polarity[p->inti_flags & 3],
                mps_inti_trigger[(p->inti_flags >> 2) & 3], p->global_irq);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
        auto *p = (struct acpi_madt_local_apic_nmi *)header;
        pr_info("ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
                mps_inti_polarity[p->inti_flags & 3], mps_inti_trigger[(p->inti_flags >> 2) & 3],
                p->lint);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
        auto *p = (struct acpi_madt_local_x2apic_nmi *)header;
        pr_info("ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
                mps_inti_polarity[p->inti_flags & 3], mps_inti_trigger[(p->inti_flags >> 2) & 3],
                p->lint);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
        auto *p = (struct acpi_madt_local_apic_override *)header;
        pr_info("ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
        break;
    }
    case ACPI_MADT_TYPE_IO_SAPIC: {
        auto *p = (struct acpi_madt_io_sapic *)header;
        pr_info("ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
                (void *)(unsigned long)p->address, p->global_irq_base);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_SAPIC: {
        auto *p = (struct acpi_madt_local_sapic *)header;
        pr_info("ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
                p->processor_id, p->id, p->eid,
                (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
        break;
    }
    case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
        auto *p = (struct acpi_madt_interrupt_source *)header;
        pr_info("ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] "
                "global_irq[0x%x]\n",
                mps_inti_polarity[p->inti_flags & 3], mps_inti_trigger[(p->inti_flags >> 2) & 3],
                p->type, p->id, p->eid, p->io_sapic_vector, p->global_irq);
        break;
    }
    default:
        pr_warn("ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
        break;
    }
}

// The MADT instance the walkers use; other tables give their first.
static u32 acpi_table_instance(const char *id)
{
    return strncmp(id, ACPI_SIG_MADT, 4) == 0 ? (u32)acpi_apic_instance : 0;
}

// Maps the table, steps through its entries by their own length bytes and calls handler for those
// of type entry_id. table_size is the size of the fixed part before the first entry, not of the
// whole table. Returns the number of matches when max_entries is set, or a negative error.
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_tbl_entry_handler handler, unsigned int max_entries)
{
    if (acpi_disabled)
        return -ENODEV;
    if (!id || !handler)
        return -EINVAL;
    struct acpi_table_header *table = nullptr;
    acpi_size size = 0;
    acpi_get_table_with_size(id, acpi_table_instance(id), &table, &size);
    // The pointer starts out null and is what gets tested, not the status of the lookup.
    if (!table) {
        pr_warn("ACPI: %4.4s not present\n", id);
        return -ENODEV;
    }
    // Every read stays inside the mapping: the header of an entry must fit
    // before the end, and the entry itself too.
    unsigned long table_end = (unsigned long)table + table->length;
    // The MADT's fixed part is 44 bytes, so its first entry starts at offset 44; if that is an
    // 8-byte local APIC entry, the next is at 52.
    unsigned long pos = (unsigned long)table + table_size;
    unsigned int count = 0;
    int ret = 0;
    while (pos + sizeof(struct acpi_subtable_header) <= table_end) {
        auto *entry = (struct acpi_subtable_header *)pos;
        // A zero length would leave pos where it is and the loop would never end.
        if (entry->length == 0) {
            pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, entry_id);
            ret = -EINVAL;
            break;
        }
        if (pos + entry->length > table_end) {
            pr_err("ACPI: [%4.4s:0x%02x] Entry of length 0x%x runs past the table end\n", id,
                   entry->type, entry->length);
            ret = -EINVAL;
            break;
        }
        // The limit stops the calls to handler, not the walk, so entries past it are still checked
        // and counted.
        if (entry->type == entry_id && (!max_entries || count < max_entries)) {
            // The handler gets the table's end as well, so it can check that its full structure
            // fits. A nonzero return ends the walk, and the caller sees -EINVAL whatever the value
            // was.
            if (handler(entry, table_end)) {
                ret = -EINVAL;
                break;
            }
        }
        // Matches are counted only under a limit. With max_entries 0 the handler sees every match
        // but the function returns 0.
        if (entry->type == entry_id && max_entries)
            count++;
        pos += entry->length;
    }
    // The errors above break out of the loop and do not return, so that the mapping is released
    // here on every path. Handlers must copy what they want to keep.
    early_acpi_os_unmap_memory(table, size);
    if (ret)
        return ret;
    // With a limit of 2 and 5 matches, the handler runs twice, the log says 3 of 5 were ignored,
    // and the result is 5.
    if (max_entries && count > max_entries)
        pr_warn("ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id,
                count - max_entries, count);
    return (int)count;
}

// Starts the walk right behind the MADT's fixed part; results and limits are those of
// acpi_table_parse_entries.
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
                          unsigned int max_entries)
{
    return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
                                    max_entries);
}

// Hands the whole mapped table to handler. The handler's result is dropped, so 0 means only that
// the table was found, and the pointer is valid only during the call.
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
    if (acpi_disabled)
        return -ENODEV;
    if (!id || !handler)
        return -EINVAL;
    struct acpi_table_header *table = nullptr;
    acpi_size size = 0;
    acpi_get_table_with_size(id, acpi_table_instance(id), &table, &size);
    if (!table)
        return -ENODEV;
    handler(table);
    early_acpi_os_unmap_memory(table, size);
    return 0;
}

// Asks for a second MADT to find out whether acpi_apic_instance means anything on this machine.
static void __init check_multiple_madt(void)
{
    struct acpi_table_header *table = nullptr;
    acpi_size size = 0;
    acpi_get_table_with_size(ACPI_SIG_MADT, 2, &table, &size);
    if (table) {
        pr_warn("ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
        // Suggests the choice not in use: 2 if the current instance is 0, otherwise 0.
        pr_warn("ACPI: If \"acpi_apic_instance=%d\" works better, notify the system's maintainers\n",
                acpi_apic_instance ? 0 : 2);
        early_acpi_os_unmap_memory(table, size);
    } else {
        // With no second MADT, a boot parameter such as acpi_apic_instance=2 would make every MADT
        // lookup ask for a missing table, so the choice goes back to 0.
        acpi_apic_instance = 0;
    }
}

int __init acpi_table_init(void)
{
    // The table list must be filled before check_multiple_madt can look anything up in it.
    if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
        return -EINVAL;
    check_multiple_madt();
    return 0;
}

// The tables an initial RAM disk may put in place of the firmware's.
static const char table_sigs[][5] = {
    "BERT", "CPEP", "ECDT", "EINJ", "ERST", "HEST", "APIC", "MSCT", "SBST", "SLIT", "SRAT", "ASF!",
    "BOOT", "DBGP", "DMAR", "HPET", "IBFT", "IVRS", "MCFG", "MCHI", "SLIC", "SPCR", "SPMI", "TCPA",
    "UEFI", "WAET", "WDAT", "WDDT", "WDRT", "DSDT", "FACP", "PSDT", "RSDT", "XSDT", "SSDT",
};

// Decides whether a file from the initial RAM disk can serve as an ACPI table. The checks build on
// one another, and the first that fails is logged with the file's path and gives -EINVAL.
int acpi_initrd_table_check(const char *dir, const char *name, const void *data, size_t size)
{
    const char *why = nullptr;
    auto *t = (const struct acpi_table_header *)data;
    // Must come first: the signature and length read below lie in the header, which a shorter file
    // would not fully contain.
    if (size < sizeof(struct acpi_table_header)) {
        why = "Table smaller than ACPI header";
    } else {
        bool known = false;
        // Compares four bytes, since the signature in a table has no terminator while the strings
        // in table_sigs do.
        for (const char *sig : table_sigs)
            known |= !memcmp(t->signature, sig, 4);
        if (!known)
            why = "Unknown signature";
        else if (t->length != size)
            why = "File length does not match table length";
        else if (acpi_tb_checksum((const u8 *)data, t->length))
            why = "Bad table checksum";
    }
    if (why) {
        pr_err("ACPI OVERRIDE: %s [%s%s]\n", why, dir, name);
        return -EINVAL;
    }
    return 0;
}

static int __init acpi_parse_apic_instance(char *str)
{
    if (!str)
        return -EINVAL;
    int v;
    // Base 0 takes "2" and "0x2" alike. Negative numbers are refused because acpi_table_instance
    // casts the value to u32, which would turn -1 into 4294967295.
    if (kstrtoint(str, 0, &v) || v < 0)
        return -EINVAL;
    acpi_apic_instance = v;
    pr_notice("ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
    return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

}  // extern "C"
