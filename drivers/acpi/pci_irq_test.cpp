// _PRT entries found for a device's pin over QEMU's real routing tables,
// and over a crafted table with a missing link and an out-of-range pin.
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
#include "hex_bytes.h"
#include "host_log.h"

namespace {

std::vector<u8> dsdt(const char *name)
{
    std::string path = std::string(ACPI_TESTDATA_DIR) + "/" + name;
    std::vector<u8> data;
    FILE *f = ::fopen(path.c_str(), "rb");
    if (!f)
        return data;
    u8 buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    ::fclose(f);
    return data;
}

// A table holding `aml` after a revision-2 header.
std::vector<u8> ssdt(const std::vector<u8> &aml)
{
    std::vector<u8> t(36, 0);
    memcpy(t.data(), "SSDT", 4);
    const u32 len = (u32)(36 + aml.size());
    memcpy(t.data() + 4, &len, 4);
    t[8] = 2;
    t.insert(t.end(), aml.begin(), aml.end());
    return t;
}

struct loaded {
    std::vector<std::vector<u8>> tables;
    explicit loaded(std::vector<std::vector<u8>> t) : tables(std::move(t))
    {
        // The fix-ups consult the machine identity, read at start-up (none here).
        dmi_initialized = 1;
        EXPECT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
        for (auto &table : tables)
            EXPECT_EQ(acpi_load_table((struct acpi_table_header *)table.data()), (acpi_status)AE_OK);
    }
    ~loaded() { acpi_terminate(); }
};

acpi_handle handle(const char *path)
{
    acpi_handle h = nullptr;
    EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
    return h;
}

TEST(AcpiPrtSearch, PcEntriesNameTheSwizzledLinks)
{
    loaded ns({dsdt("pc-dsdt.aml")});
    struct {
        int slot, pin;
        const char *link;  // null: no entry
    } cases[] = {
        {3, 1, "\\_SB.LNKC"}, {1, 1, "\\_SB.LNKS"}, {1, 2, "\\_SB.LNKB"},
        {5, 4, "\\_SB.LNKD"}, {31, 1, "\\_SB.LNKC"}, {32, 1, nullptr},
    };
    for (const auto &c : cases) {
        struct acpi_prt_entry *e;
        ASSERT_EQ(acpi_prt_search(handle("\\_SB.PCI0"), 0, 0, c.slot, c.pin, &e), 0);
        if (!c.link) {
            EXPECT_EQ(e, nullptr) << c.slot;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.slot << " " << c.pin;
        EXPECT_EQ(e->link, handle(c.link)) << c.slot << " " << c.pin;
        EXPECT_EQ(e->id.device, c.slot);
        EXPECT_EQ(e->pin, c.pin);
        EXPECT_EQ(e->index, 0u);
        kfree(e);
    }
    // A link has no routing table.
    struct acpi_prt_entry *e;
    EXPECT_EQ(acpi_prt_search(handle("\\_SB.LNKA"), 0, 0, 3, 1, &e), -ENODEV);
}

TEST(AcpiPrtSearch, BrokenEntriesAreSkippedWithAReport)
{
    // Device (PCIX) { Name (_PRT, Package () {
    //     Package () { 0x0002FFFF, 0, "\\_SB_.LNKZ", 0 },
    //     Package () { 0x0002FFFF, 7, 0, 20 },
    //     Package () { 0x0002FFFF, 0, 0, 22 } }) }
    loaded ns({ssdt(hex_bytes("5b823c50434958085f5052541231031215040cffff0200000d5c5f53425f2e4c4e4b"
                              "5a0000120c040cffff02000a07000a14120b040cffff020000000a16"))});
    const u64 seq = log_next_seq;
    struct acpi_prt_entry *e;
    ASSERT_EQ(acpi_prt_search(handle("\\PCIX"), 0, 2, 2, 1, &e), 0);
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
    loaded ns({dsdt("pc-dsdt.aml"),
               ssdt(hex_bytes("5b822350434959085f5052541218011215040cffff0d00000d5c5f53425f2e4c4e"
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
        ASSERT_EQ(acpi_prt_search(handle("\\PCIY"), 0, 0, 13, 1, &e), 0);
        memcpy(dmi_ident, saved, sizeof(saved));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->link, handle(dell ? "\\_SB.LNKA" : "\\_SB.LNKB"));
        EXPECT_EQ(host_log_since(seq),
                  dell ? "ACPI: firmware reports 0000:00:0d PCI INT A connected to \\_SB_.LNKB; "
                         "changing to \\_SB_.LNKA\n"
                       : "");
        kfree(e);
    }
}

}  // namespace
