// The kit's resource calls over QEMU's real DSDTs: routing tables of both
// machines, link templates walked, and _SRS round trips through the PIIX
// routing registers that _CRS reads back.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <stdio.h>

#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "acpi_namespace.h"

namespace {

struct prt_row {
    u64 address;
    u32 pin;
    std::string source;
    u32 index;
};

std::vector<prt_row> routing(const char *bridge)
{
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    std::vector<prt_row> rows;
    EXPECT_EQ(acpi_get_irq_routing_table(acpi_test_handle(bridge), &buf), (acpi_status)AE_OK);
    if (!buf.pointer)
        return rows;
    u8 *p = (u8 *)buf.pointer, *end = p + buf.length;
    for (;;) {
        auto *e = (struct acpi_pci_routing_table *)p;
        if (p + 4 > end || !e->length)
            break;
        EXPECT_LE(p + e->length, end);
        rows.push_back({e->address, e->pin, e->source, e->source_index});
        p += e->length;
    }
    kfree(buf.pointer);
    return rows;
}

acpi_status collect(struct acpi_resource *r, void *ctx)
{
    auto *v = (std::vector<u32> *)ctx;
    if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ)
        for (u32 i = 0; i < r->data.extended_irq.interrupt_count; i++)
            v->push_back(r->data.extended_irq.interrupts[i]);
    if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
        v->push_back(~0u);
    return AE_OK;
}

std::vector<u32> link_irqs(const char *link, const char *method)
{
    std::vector<u32> v;
    EXPECT_EQ(acpi_walk_resources(acpi_test_handle(link), method, collect, &v), (acpi_status)AE_OK)
        << link << method;
    return v;
}

// pc: slot s, pin p goes to LNKD, LNKA, LNKB, LNKC at (s + p) % 4, except
// the power-management function's pin A (slot 1), which has LNKS.
TEST(AcpiKitResources, PcRoutingTable)
{
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    std::vector<prt_row> rows = routing("\\_SB.PCI0");
    ASSERT_EQ(rows.size(), 128u);
    const char *links[] = {"\\_SB_.LNKD", "\\_SB_.LNKA", "\\_SB_.LNKB", "\\_SB_.LNKC"};
    for (u32 i = 0; i < 128; i++) {
        const u32 slot = i / 4, pin = i % 4;
        EXPECT_EQ(rows[i].address, (u64)slot << 16 | 0xFFFF) << i;
        EXPECT_EQ(rows[i].pin, pin) << i;
        EXPECT_EQ(rows[i].source, i == 4 ? "\\_SB_.LNKS" : links[(slot + pin) % 4]) << i;
        EXPECT_EQ(rows[i].index, 0u) << i;
    }
}

// q35 answers with the link devices until _PIC selects the APIC model;
// then every pin names one of the GSI devices.
TEST(AcpiKitResources, Q35RoutingTableFollowsTheInterruptModel)
{
    acpi_loaded_namespace ns({acpi_testdata("q35-dsdt.aml")});
    for (u64 model : {0ull, 1ull}) {
        if (model) {
            union acpi_object arg;
            memset(&arg, 0, sizeof(arg));
            arg.integer.type = ACPI_TYPE_INTEGER;
            arg.integer.value = model;
            struct acpi_object_list args = {1, &arg};
            ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr), (acpi_status)AE_OK);
        }
        std::vector<prt_row> rows = routing("\\_SB.PCI0");
        ASSERT_FALSE(rows.empty());
        for (const prt_row &r : rows) {
            EXPECT_EQ(r.address & 0xFFFF, 0xFFFFu);
            EXPECT_LT(r.pin, 4u);
            EXPECT_EQ(r.source.substr(0, 9), model ? "\\_SB_.GSI" : "\\_SB_.LNK") << r.source;
        }
    }
}

TEST(AcpiKitResources, LinkTemplatesWalkedAndSetThroughTheirMethods)
{
    {
        acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
        EXPECT_EQ(link_irqs("\\_SB.LNKA", "_PRS"), (std::vector<u32>{5, 10, 11, ~0u}));
        EXPECT_EQ(link_irqs("\\_SB.LNKS", "_PRS"), (std::vector<u32>{9, ~0u}));

        // _SRS stores the IRQ in the router's register; _CRS reads it back.
        struct acpi_resource r[2];
        memset(r, 0, sizeof(r));
        r[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        r[0].length = sizeof(r[0]);
        r[0].data.extended_irq.producer_consumer = ACPI_CONSUMER;
        r[0].data.extended_irq.sharable = ACPI_SHARED;
        r[0].data.extended_irq.interrupt_count = 1;
        for (u32 irq : {10u, 5u}) {
            r[0].data.extended_irq.interrupts[0] = irq;
            r[1].type = ACPI_RESOURCE_TYPE_END_TAG;
            r[1].length = sizeof(r[1]);
            struct acpi_buffer in = {sizeof(r), r};
            EXPECT_EQ(acpi_set_current_resources(acpi_test_handle("\\_SB.LNKB"), &in), (acpi_status)AE_OK);
            EXPECT_EQ(link_irqs("\\_SB.LNKB", "_CRS"), (std::vector<u32>{irq, ~0u}));
        }
    }
    {
        acpi_loaded_namespace ns({acpi_testdata("q35-dsdt.aml")});
        EXPECT_EQ(link_irqs("\\_SB.GSIA", "_CRS"), (std::vector<u32>{16, ~0u}));
        struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
        ASSERT_EQ(acpi_get_possible_resources(acpi_test_handle("\\_SB.LNKE"), &list), (acpi_status)AE_OK);
        EXPECT_EQ(((struct acpi_resource *)list.pointer)->data.extended_irq.interrupt_count, 3);
        kfree(list.pointer);
    }
}

TEST(AcpiKitResources, RefusedCalls)
{
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    std::vector<u32> v;
    EXPECT_EQ(acpi_walk_resources(acpi_test_handle("\\_SB.LNKA"), "_STA", collect, &v),
              (acpi_status)AE_BAD_PARAMETER);
    // The host bridge has no _PRS; a link has no routing table.
    EXPECT_EQ(acpi_walk_resources(acpi_test_handle("\\_SB.PCI0"), "_PRS", collect, &v),
              (acpi_status)AE_NOT_FOUND);
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_get_irq_routing_table(acpi_test_handle("\\_SB.LNKA"), &buf), (acpi_status)AE_NOT_FOUND);
    EXPECT_TRUE(v.empty());
    // A template without an end tag never reaches _SRS.
    struct acpi_resource r;
    memset(&r, 0, sizeof(r));
    r.type = ACPI_RESOURCE_TYPE_IO;
    r.length = sizeof(r);
    struct acpi_buffer in = {sizeof(r), &r};
    EXPECT_EQ(acpi_set_current_resources(acpi_test_handle("\\_SB.LNKA"), &in),
              (acpi_status)AE_AML_NO_RESOURCE_END_TAG);
}

}  // namespace
