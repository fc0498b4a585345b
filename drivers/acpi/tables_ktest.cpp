// The ACPI tables of the machine the kernel booted on: QEMU's PC lists an
// MADT with one local APIC per CPU and one IO-APIC; with "acpi=off" nothing
// is read.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <tovra/ktest_fs.h>
#include "ktest_aml.h"

namespace {

int lapic_entries, ioapic_entries;
u32 ioapic_address, ioapic_gsi_base;

int count_lapic(struct acpi_subtable_header *h, const unsigned long end)
{
    auto *p = (struct acpi_madt_local_apic *)h;
    if (bad_madt_entry(p, end))
        return -EINVAL;
    lapic_entries++;
    return 0;
}

int count_ioapic(struct acpi_subtable_header *h, const unsigned long end)
{
    auto *p = (struct acpi_madt_io_apic *)h;
    if (bad_madt_entry(p, end))
        return -EINVAL;
    ioapic_address = p->address;
    ioapic_gsi_base = p->global_irq_base;
    ioapic_entries++;
    return 0;
}

bool acpi_off_asked() { return strstr(boot_command_line, "acpi=off") != nullptr; }

}  // namespace

KTEST(acpi, madt_has_local_apic_and_io_apic)
{
    if (acpi_off_asked())
        return;
    KASSERT(!acpi_disabled);
    lapic_entries = ioapic_entries = 0;
    // One entry per processor the machine has.
    KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_lapic, 256),
               (int)num_present_cpus());
    KEXPECT_EQ(lapic_entries, (int)num_present_cpus());
    KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_ioapic, 64), 1);
    KEXPECT_EQ(ioapic_entries, 1);
    KEXPECT_EQ(ioapic_address, 0xfec00000u);
    KEXPECT_EQ(ioapic_gsi_base, 0u);
    struct acpi_table_header *t = nullptr;
    acpi_size size = 0;
    KASSERT(acpi_get_table_with_size(ACPI_SIG_FADT, 0, &t, &size) == AE_OK);
    KEXPECT_EQ(acpi_tb_checksum((const u8 *)t, size), 0);
    early_acpi_os_unmap_memory(t, size);
    // Every listed table maps and sums to zero, its length as listed.
    for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
        struct acpi_table_desc &d = acpi_gbl_root_table_list.tables[i];
        KASSERT(acpi_get_table_by_index(i, &t) == AE_OK);
        KEXPECT_EQ(t->length, d.length, "%4.4s", d.signature);
        if (!(d.flags & ACPI_TABLE_NO_CHECKSUM))
            KEXPECT_EQ(acpi_tb_checksum((const u8 *)t, d.length), 0, "%4.4s", d.signature);
        acpi_os_unmap_memory(t, d.length);
    }
}

KTEST(acpi, off_reads_nothing)
{
    if (!acpi_off_asked())
        return;
    KEXPECT(acpi_disabled && acpi_pci_disabled && acpi_noirq);
    KEXPECT_EQ(acpi_gbl_root_table_list.current_table_count, 0u);
    lapic_entries = 0;
    KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_lapic, 0), -ENODEV);
    KEXPECT_EQ(acpi_table_parse(ACPI_SIG_MADT, [](struct acpi_table_header *) { return 0; }), -ENODEV);
    KEXPECT_EQ(lapic_entries, 0);
}

// A definition block loaded at run time through the table manager: in the
// namespace and in /sys/firmware/acpi/tables/dynamic with its bytes, once
// per boot. One whose checksum is wrong is refused and leaves no file.
KTEST(acpi, run_time_table_in_sysfs)
{
    if (acpi_off_asked())
        return;
    KASSERT(!acpi_disabled);
    // The list keeps a copy; these bytes need not outlive the case.
    static u8 table[96], bad[96];
    ktest_aml_writer w = ktest_aml_begin(table, sizeof(table));
    w.name_int("\\KTDY", 0x5a5a);
    ktest_aml_finish(w, "KTDYNAMI");
    KASSERT(w.fits());
    memcpy(bad, table, w.n);
    bad[w.n - 1] ^= 1;
    u32 ssdts = 0;
    struct acpi_table_header *t;
    while (acpi_get_table("SSDT", ssdts + 1, &t) == AE_OK) {
        acpi_os_unmap_memory(t, t->length);
        ssdts++;
    }
    {
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_tb_install_and_load_table((struct acpi_table_header *)bad),
                   (acpi_status)AE_BAD_CHECKSUM);
        KEXPECT(cap.contains("ACPI: Incorrect checksum in table [SSDT]"));
    }
    KASSERT(acpi_tb_install_and_load_table((struct acpi_table_header *)table) == AE_OK);
    unsigned long long v = 0;
    KEXPECT(acpi_evaluate_integer(nullptr, "\\KTDY", nullptr, &v) == AE_OK && v == 0x5a5a);

    ktest_fs::mounted_fs sysfs("/ktacpitables", "sysfs");
    KASSERT(sysfs.ok(), "mount: %d", sysfs.err);
    char path[80];
    if (ssdts)
        snprintf(path, sizeof(path), "/ktacpitables/firmware/acpi/tables/dynamic/SSDT%u", ssdts + 1);
    else
        snprintf(path, sizeof(path), "/ktacpitables/firmware/acpi/tables/dynamic/SSDT");
    static char buf[128];
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf));
    KEXPECT_EQ(r, (ssize_t)w.n, "%s", path);
    KEXPECT(r == (ssize_t)w.n && !memcmp(buf, table, w.n), "%s: other bytes", path);
    snprintf(path, sizeof(path), "/ktacpitables/firmware/acpi/tables/dynamic/SSDT%u", ssdts + 2);
    KEXPECT_EQ(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf)), (ssize_t)-ENOENT);
}
