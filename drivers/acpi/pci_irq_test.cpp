// _PRT entries found for a device's pin over QEMU's real routing tables and
// over crafted tables with broken entries; interrupt links set through their
// _SRS and read back through _CRS.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <stdio.h>

#include <acpi/acpi.h>
#include <tovra/acpi_pci_irq.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "acpi_namespace.h"
#include "hex_bytes.h"
#include "host_log.h"
#include <tovra/acpi_pci_link.h>

namespace {

// The fix-ups consult the machine identity, read at start-up (none here).
int search(const char *bridge, u8 bus, int slot, int pin, struct acpi_prt_entry **e)
{
    dmi_initialized = 1;
    return acpi_prt_search(acpi_test_handle(bridge), 0, bus, slot, pin, e);
}

TEST(AcpiPrtSearch, PcEntriesNameTheSwizzledLinks)
{
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    struct {
        int slot, pin;
        const char *link;  // null: no entry
    } cases[] = {
        {3, 1, "\\_SB.LNKC"}, {1, 1, "\\_SB.LNKS"}, {1, 2, "\\_SB.LNKB"},
        {5, 4, "\\_SB.LNKD"}, {31, 1, "\\_SB.LNKC"}, {32, 1, nullptr},
    };
    for (const auto &c : cases) {
        struct acpi_prt_entry *e;
        ASSERT_EQ(search("\\_SB.PCI0", 0, c.slot, c.pin, &e), 0);
        if (!c.link) {
            EXPECT_EQ(e, nullptr) << c.slot;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.slot << " " << c.pin;
        EXPECT_EQ(e->link, acpi_test_handle(c.link)) << c.slot << " " << c.pin;
        EXPECT_EQ(e->id.device, c.slot);
        EXPECT_EQ(e->pin, c.pin);
        EXPECT_EQ(e->index, 0u);
        kfree(e);
    }
    // A link has no routing table.
    struct acpi_prt_entry *e;
    EXPECT_EQ(search("\\_SB.LNKA", 0, 3, 1, &e), -ENODEV);
}

TEST(AcpiPrtSearch, BrokenEntriesAreSkippedWithAReport)
{
    // Device (PCIX) { Name (_PRT, Package () {
    //     Package () { 0x0002FFFF, 0, "\\_SB_.LNKZ", 0 },
    //     Package () { 0x0002FFFF, 7, 0, 20 },
    //     Package () { 0x0002FFFF, 0, 0, 22 } }) }
    acpi_loaded_namespace ns({acpi_ssdt(hex_bytes("5b823c50434958085f5052541231031215040cffff0200000d5c5f53425f2e4c4e4b"
                              "5a0000120c040cffff02000a07000a14120b040cffff020000000a16"))});
    const u64 seq = log_next_seq;
    struct acpi_prt_entry *e;
    ASSERT_EQ(search("\\PCIX", 2, 2, 1, &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->link, nullptr);
    EXPECT_EQ(e->index, 22u);
    EXPECT_EQ(e->id.bus, 2);
    kfree(e);
    EXPECT_EQ(host_log_since(seq),
              "ACPI: 0000:02:02 PCI INT A: _PRT names missing link \\_SB_.LNKZ, skipped\n"
              "ACPI: 0000:02:02 _PRT entry with pin 7 out of range, skipped\n");
}

// The Optiplex GX1's firmware names LNKB for device 13's INTA; the machine
// really wires LNKA.
TEST(AcpiPrtSearch, KnownFirmwareMistakeIsMended)
{
    // Device (PCIY) { Name (_PRT, Package () {
    //     Package () { 0x000DFFFF, 0, "\\_SB_.LNKB", 0 } }) }
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml"),
               acpi_ssdt(hex_bytes("5b822350434959085f5052541218011215040cffff0d00000d5c5f53425f2e4c4e"
                              "4b420000"))});
    for (bool dell : {false, true}) {
        const char *saved[DMI_STRING_MAX];
        memcpy(saved, dmi_ident, sizeof(saved));
        if (dell) {
            dmi_ident[DMI_SYS_VENDOR] = "Dell Computer Corporation";
            dmi_ident[DMI_PRODUCT_NAME] = "OptiPlex GX1 600S+";
        }
        const u64 seq = log_next_seq;
        struct acpi_prt_entry *e;
        ASSERT_EQ(search("\\PCIY", 0, 13, 1, &e), 0);
        memcpy(dmi_ident, saved, sizeof(saved));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->link, acpi_test_handle(dell ? "\\_SB.LNKA" : "\\_SB.LNKB"));
        EXPECT_EQ(host_log_since(seq),
                  dell ? "ACPI: firmware reports 0000:00:0d PCI INT A connected to \\_SB_.LNKB; "
                         "changing to \\_SB_.LNKA\n"
                       : "");
        kfree(e);
    }
}

int current_irq(const char *link)
{
    int irq = 0;
    EXPECT_EQ(acpi_walk_resources(acpi_test_handle(link), "_CRS", acpi_pci_link_check_current, &irq),
              (acpi_status)AE_OK);
    return irq;
}

TEST(AcpiPciLinkSet, PcLinkTakesTheIrqInItsRouterRegister)
{
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    struct acpi_pci_link_irq irq;
    memset(&irq, 0, sizeof(irq));
    acpi_walk_resources(acpi_test_handle("\\_SB.LNKB"), "_PRS", acpi_pci_link_check_possible, &irq);
    ASSERT_EQ(irq.resource_type, ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
    for (int want : {10, 11}) {
        EXPECT_EQ(acpi_pci_link_set_irq(acpi_test_handle("\\_SB.LNKB"), &irq, want), 0);
        EXPECT_EQ(current_irq("\\_SB.LNKB"), want);
    }
    EXPECT_EQ(acpi_pci_link_set_irq(acpi_test_handle("\\_SB.LNKB"), &irq, 0), -EINVAL);
    irq.resource_type = ACPI_RESOURCE_TYPE_IO;
    const u64 seq = log_next_seq;
    EXPECT_EQ(acpi_pci_link_set_irq(acpi_test_handle("\\_SB.LNKB"), &irq, 10), -EINVAL);
    EXPECT_EQ(host_log_since(seq), "ACPI: Invalid Resource_type 4\n");
    EXPECT_EQ(current_irq("\\_SB.LNKB"), 11);
}

TEST(AcpiPciLinkSet, LegacyDescriptorRefusesAnIrqItCannotEncode)
{
    // Device (LNKX) { Name (_PRS, ResourceTemplate () { Interrupt (, Level,
    //     ActiveHigh, Shared) { 5, 10 } }), Name (_CRS, ... { 5 }),
    //     Method (_SRS, 1) {} }: its _CRS ignores _SRS.
    acpi_loaded_namespace ns({acpi_ssdt(hex_bytes(
        "5b82384c4e4b58085f50525311120a0f890a000902050000000a0000007900085f435253110e0a0b8906000901"
        "05000000790014065f53525301"))});
    struct acpi_pci_link_irq irq;
    memset(&irq, 0, sizeof(irq));
    acpi_walk_resources(acpi_test_handle("\\LNKX"), "_PRS", acpi_pci_link_check_possible, &irq);
    EXPECT_EQ(acpi_pci_link_set_irq(acpi_test_handle("\\LNKX"), &irq, 10), 0);
    EXPECT_EQ(current_irq("\\LNKX"), 5);

    // The same link described with a legacy IRQ descriptor cannot carry 20.
    irq.resource_type = ACPI_RESOURCE_TYPE_IRQ;
    const u64 seq = log_next_seq;
    EXPECT_EQ(acpi_pci_link_set_irq(acpi_test_handle("\\LNKX"), &irq, 20), -ENODEV);
    EXPECT_EQ(host_log_since(seq), "ACPI Exception: AE_AML_BAD_RESOURCE_VALUE, Evaluating _SRS\n");
}

}  // namespace
