// A host bridge's bus range read from QEMU's real _CRS and from crafted
// ones, and the negotiation of PCI Express control against crafted _OSC
// methods that grant less, grant nothing or answer with bits nobody asked
// for, and against q35's own.
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

#include <acpi/acpi.h>
#include <acpi/acrestyp.h>
#include <tovra/pci_acpi.h>
#include "acpi_namespace.h"
#include "aml_bytes.h"
#include "hex_bytes.h"
#include "../pnp/dev_log_test.h"

namespace {

using namespace aml_bytes;

// Name (_HID, EisaId ("PNP0A03"))
const bytes hid_root = hex_bytes("085f4849440c41d00a03");

// WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode, 0, min,
// min + len - 1, 0, len)
bytes bus_range(unsigned int min, unsigned int len)
{
    return cat({{0x88, 0x0d, 0x00, 0x02, 0x0c, 0x00}, le16(0), le16(min), le16(min + len - 1),
                le16(0), le16(len)});
}

// Memory32Fixed (ReadWrite, 0xFEB00000, 0x1000)
const bytes some_memory = hex_bytes("8609000100000bfe00100000");

// Name (_CRS, ResourceTemplate () { descriptors })
bytes crs(const bytes &descriptors)
{
    bytes body = cat({descriptors, {0x79, 0x00}});
    return name_obj("_CRS", buffer_obj(body));
}

struct bus_range_case {
    const char *what;
    std::vector<bytes> tables;  // empty: a crafted bridge \PCIX
    bytes crs_descriptors;
    const char *path;
    acpi_status status;
    unsigned long long start, end;
};

TEST(PciRootBusRange, ComesFromTheLastBusDescriptorOfCrs)
{
    const bus_range_case cases[] = {
        {"pc", {acpi_testdata("pc-dsdt.aml")}, {}, "\\_SB.PCI0", AE_OK, 0, 0xff},
        {"q35", {acpi_testdata("q35-dsdt.aml")}, {}, "\\_SB.PCI0", AE_OK, 0, 0xff},
        {"one", {}, cat({some_memory, bus_range(0x10, 0x10)}), "\\PCIX", AE_OK, 0x10, 0x1f},
        {"the last wins, cut to eight bits", {}, cat({bus_range(0x10, 0x10), bus_range(0x20, 0x200)}),
         "\\PCIX", AE_OK, 0x20, 0xff},
        {"none", {}, some_memory, "\\PCIX", AE_NOT_FOUND, 0, 0},
        {"beyond eight bits", {}, bus_range(0x100, 1), "\\PCIX", AE_NOT_FOUND, 0, 0},
        {"no length", {}, bus_range(0x10, 0), "\\PCIX", AE_NOT_FOUND, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<bytes> tables = c.tables;
        if (tables.empty())
            tables.push_back(acpi_ssdt(aml_device("PCIX", cat({hid_root, crs(c.crs_descriptors)}))));
        acpi_loaded_namespace ns(tables);
        struct resource res = {};
        EXPECT_EQ(acpi_pci_root_crs_bus_range(acpi_test_handle(c.path), &res), c.status) << c.what;
        if (c.status == AE_OK) {
            EXPECT_EQ(res.start, c.start) << c.what;
            EXPECT_EQ(res.end, c.end) << c.what;
        }
    }
}

// Device (PCIX) { Name (_HID, EisaId ("PNP0A03")) Name (LQRY, 0xFF)
//   Name (LSUP, 0xFF) Name (LCTL, 0xFF)
//   Method (_OSC, 4) { CreateDWordField (Arg3, 0, CDW1)
//     CreateDWordField (Arg3, 4, CDW2) CreateDWordField (Arg3, 8, CDW3)
//     Store (CDW1, LQRY) Store (CDW2, LSUP) Store (CDW3, LCTL)
//     <answer> Return (Arg3) } }
// The L* names keep what the last call asked; <answer> rewrites CDW3.
bytes osc_bridge(const bytes &answer)
{
    bytes body = cat({hex_bytes("8a6b0043445731"), hex_bytes("8a6b0a0443445732"),
                      hex_bytes("8a6b0a0843445733"), hex_bytes("70434457314c515259"),
                      hex_bytes("70434457324c535550"), hex_bytes("70434457334c43544c"), answer,
                      hex_bytes("a46b")});
    bytes method = cat({{0x14}, with_pkglen(cat({hex_bytes("5f4f534304"), body}))});
    return aml_device("PCIX", cat({hid_root, hex_bytes("084c5152590aff"), hex_bytes("084c5355500aff"),
                               hex_bytes("084c43544c0aff"), method}));
}

// And (CDW3, v, CDW3), XOr (CDW3, v, CDW3)
bytes grant_only(u8 v)
{
    return cat({hex_bytes("7b43445733"), {0x0a, v}, hex_bytes("43445733")});
}
bytes flip(u8 v)
{
    return cat({hex_bytes("7f43445733"), {0x0a, v}, hex_bytes("43445733")});
}

struct osc_bridge_fixture {
    acpi_loaded_namespace ns;
    struct acpi_device adev = {};
    struct acpi_pci_root root = {};
    osc_bridge_fixture(const bytes &answer, const char *path = "\\PCIX",
                       std::vector<bytes> tables = {})
        : ns(tables.empty() ? std::vector<bytes>{acpi_ssdt(osc_bridge(answer))} : tables)
    {
        adev.handle = acpi_test_handle(path);
        adev.dev.init_name = "PNP0A03:00";
        root.device = &adev;
    }
    unsigned long long named(const char *name)
    {
        unsigned long long v = 0;
        EXPECT_EQ(acpi_evaluate_integer(adev.handle, name, nullptr, &v), (acpi_status)AE_OK) << name;
        return v;
    }
};

struct negotiation_case {
    const char *what;
    bytes answer;
    u32 granted_before, mask, req;
    acpi_status status;
    u32 mask_after, granted_after;
    unsigned long long last_query, last_control;  // what the last call asked
    const char *log;
};

TEST(PciRootOsc, NegotiationAsksAgainForWhatThePlatformGrants)
{
    const negotiation_case cases[] = {
        {"grants PME and PCIeCapability of four", grant_only(0x14), 0, 0x1d, 0x10, AE_OK, 0x14, 0x14,
         0, 0x14, "_OSC: platform does not support [PCIeHotplug AER]\n"},
        {"a mandatory bit refused", grant_only(0x14), 0, 0x1d, 0x11, AE_SUPPORT, 0x14, 0, 1, 0x14,
         "_OSC: platform does not support [PCIeHotplug AER]\n"
         "_OSC: not requesting control; platform does not support [PCIeHotplug]\n"},
        {"grants nothing", grant_only(0), 0, 0x15, 0x10, AE_SUPPORT, 0, 0, 1, 0x15,
         "_OSC: platform does not support [PCIeHotplug PME PCIeCapability]\n"
         "_OSC: not requesting control; platform does not support [PCIeCapability]\n"},
        // Answers that add bits nobody asked for: they are never taken.
        {"offers other bits", flip(0x03), 0, 0x11, 0x10, AE_OK, 0x10, 0x10, 0, 0x10,
         "_OSC: platform does not support [PCIeHotplug]\n"},
        {"already granted", grant_only(0x1f), 0x14, 0x04, 0x04, AE_OK, 0x14, 0x14, 0xff, 0xff, ""},
    };
    for (const auto &c : cases) {
        osc_bridge_fixture f(c.answer);
        f.root.osc_support_set = 0x19;
        f.root.osc_control_set = c.granted_before;
        u32 mask = c.mask;
        pnp_dev_log.clear();
        EXPECT_EQ(acpi_pci_osc_negotiate(&f.root, &mask, c.req), c.status) << c.what;
        if (c.status == AE_OK) {
            EXPECT_EQ(mask, c.mask_after) << c.what;
        }
        EXPECT_EQ(f.root.osc_control_set, c.granted_after) << c.what;
        EXPECT_EQ(f.named("LQRY"), c.last_query) << c.what;
        EXPECT_EQ(f.named("LCTL"), c.last_control) << c.what;
        if (c.last_query != 0xff) {
            EXPECT_EQ(f.named("LSUP"), 0x19u) << c.what;
        }
        EXPECT_EQ(pnp_dev_log, c.log) << c.what;
    }
}

TEST(PciRootOsc, QueryDeclaresTheSupportBitsOnly)
{
    osc_bridge_fixture f(grant_only(0x1f));
    f.root.osc_control_set = 0x10;
    EXPECT_EQ(acpi_pci_query_osc(&f.root, 0xff, nullptr), (acpi_status)AE_OK);
    EXPECT_EQ(f.root.osc_support_set, 0x1fu);
    EXPECT_EQ(f.named("LQRY"), 1u);
    EXPECT_EQ(f.named("LSUP"), 0x1fu);
    EXPECT_EQ(f.named("LCTL"), 0x10u);  // what is granted already
    // Without the method the query fails and declares nothing.
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    struct acpi_device adev = {};
    adev.handle = acpi_test_handle("\\_SB.PCI0");
    struct acpi_pci_root root = {};
    root.device = &adev;
    EXPECT_EQ(acpi_pci_query_osc(&root, 0x19, nullptr), (acpi_status)AE_NOT_FOUND);
    EXPECT_EQ(root.osc_support_set, 0u);
}

// q35's method keeps native hot-plug for the firmware's own (ACPI) hot-plug.
TEST(PciRootOsc, Q35GrantsAllButNativeHotplug)
{
    osc_bridge_fixture f({}, "\\_SB.PCI0", {acpi_testdata("q35-dsdt.aml")});
    u32 mask = 0x1d;
    EXPECT_EQ(acpi_pci_query_osc(&f.root, 0x19, nullptr), (acpi_status)AE_OK);
    pnp_dev_log.clear();
    EXPECT_EQ(acpi_pci_osc_negotiate(&f.root, &mask, 0x10), (acpi_status)AE_OK);
    EXPECT_EQ(mask, 0x1cu);
    EXPECT_EQ(f.root.osc_control_set, 0x1cu);
    EXPECT_EQ(pnp_dev_log, "_OSC: platform does not support [PCIeHotplug]\n");
}

TEST(PciRootOsc, ReportNamesTheBits)
{
    struct acpi_device adev = {};
    adev.dev.init_name = "PNP0A08:00";
    struct acpi_pci_root root = {};
    root.device = &adev;
    pnp_dev_log.clear();
    acpi_pci_osc_report(&root, "OS supports", 0x1f, false);
    acpi_pci_osc_report(&root, "OS now controls", 0x15, true);
    acpi_pci_osc_report(&root, "OS requested", 0, true);
    EXPECT_EQ(pnp_dev_log,
              "_OSC: OS supports [ExtendedConfig ASPM ClockPM Segments MSI]\n"
              "_OSC: OS now controls [PCIeHotplug PME PCIeCapability]\n"
              "_OSC: OS requested []\n");
}

}  // namespace
