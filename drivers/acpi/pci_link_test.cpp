// Interrupt links without the namespace: the penalty table and its boot
// options, the reading of _PRS and _CRS templates, and the IRQ choice.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <acpi/acpi.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "hex_bytes.h"
#include "host_log.h"

// The platform switch lives in the architecture's code, which the host does
// not build.
int acpi_strict;

// The hardware layer's copy of the FADT (kernel only): the SCI's number.
extern "C" struct acpi_table_fadt acpi_gbl_FADT;
struct acpi_table_fadt acpi_gbl_FADT;

namespace {

class AcpiPciLink : public ::testing::Test {
protected:
    int saved_[ACPI_MAX_IRQS];
    u64 seq_;
    void SetUp() override
    {
        memcpy(saved_, acpi_irq_penalty, sizeof(saved_));
        acpi_irq_balance = 1;
        acpi_strict = 0;
        seq_ = log_next_seq;
    }
    void TearDown() override
    {
        memcpy(acpi_irq_penalty, saved_, sizeof(saved_));
        acpi_irq_balance = -1;
        acpi_strict = 0;
    }
    std::string log() { return host_log_since(seq_); }

    // Walks the decoded template with `fn` as a link's walk would.
    void walk(const char *aml, acpi_walk_resource_callback fn, void *ctx)
    {
        std::vector<u8> bytes = hex_bytes(aml);
        struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
        ASSERT_EQ(acpi_rs_create_resource_list(bytes.data(), (u32)bytes.size(), &list),
                  (acpi_status)AE_OK);
        EXPECT_EQ(acpi_walk_resource_buffer(&list, fn, ctx), (acpi_status)AE_OK);
        kfree(list.pointer);
    }

    struct acpi_pci_link_irq possible(const char *aml)
    {
        struct acpi_pci_link_irq irq;
        memset(&irq, 0, sizeof(irq));
        walk(aml, acpi_pci_link_check_possible, &irq);
        return irq;
    }
};

std::vector<int> list_of(const struct acpi_pci_link_irq &irq)
{
    return std::vector<int>(irq.possible, irq.possible + irq.possible_count);
}

TEST_F(AcpiPciLink, InitialPenaltiesSpreadTwoLinksOverTenAndEleven)
{
    // _PRS {3, 4, 5, 7, 10, 11}, no current IRQ.
    struct acpi_pci_link_irq a = possible("22b80c7900");
    ASSERT_EQ(list_of(a), (std::vector<int>{3, 4, 5, 7, 10, 11}));
    struct acpi_pci_link_irq b = a;
    EXPECT_EQ(acpi_pci_link_pick_irq(&a), 11);
    acpi_irq_penalty[11] += PIRQ_PENALTY_PCI_USING;  // as setting the link does
    EXPECT_EQ(acpi_pci_link_pick_irq(&b), 10);
}

TEST_F(AcpiPciLink, ActiveIrqIsKeptWithoutBalancing)
{
    struct acpi_pci_link_irq irq = possible("890e000903050000000a0000000b0000007900");
    irq.active = 5;
    acpi_irq_balance = 0;
    EXPECT_EQ(acpi_pci_link_pick_irq(&irq), 5);
    acpi_irq_balance = 1;
    EXPECT_EQ(acpi_pci_link_pick_irq(&irq), 11);

    // A current IRQ outside _PRS is dropped, with a report in strict mode.
    acpi_strict = 1;
    acpi_irq_balance = 0;
    irq.active = 9;
    EXPECT_EQ(acpi_pci_link_pick_irq(&irq), 11);
    EXPECT_EQ(irq.active, 0);
    EXPECT_EQ(log(), "ACPI: _CRS 9 not found in _PRS\n");
}

TEST_F(AcpiPciLink, PossibleIrqsFromPrsTemplates)
{
    struct {
        const char *what;
        const char *aml;
        std::vector<int> irqs;
        u8 type, triggering, polarity;
        const char *log;
    } cases[] = {
        {"QEMU's link", "890e000903050000000a0000000b0000007900", {5, 10, 11},
         ACPI_RESOURCE_TYPE_EXTENDED_IRQ, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH, ""},
        {"IRQ 0 is refused", "2301021879" "00", {9}, ACPI_RESOURCE_TYPE_IRQ, ACPI_LEVEL_SENSITIVE,
         ACPI_ACTIVE_LOW, "ACPI: Invalid _PRS IRQ 0\n"},
        {"start-dependent set skipped, first IRQ list wins", "3105" "220004" "220002" "7900", {10},
         ACPI_RESOURCE_TYPE_IRQ, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, ""},
        {"an empty IRQ list is skipped silently", "220000220008" "7900", {11}, ACPI_RESOURCE_TYPE_IRQ,
         ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, ""},
        {"a blank extended IRQ is reported", "890200090089060009010a000000" "7900", {10},
         ACPI_RESOURCE_TYPE_EXTENDED_IRQ, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH,
         "ACPI: Blank _PRS EXT IRQ resource\n"},
        {"other kinds are reported", "4701700070000108" "7900", {}, 0, 0, 0,
         "ACPI: _PRS resource type 0x4 isn't an IRQ\n"},
        {"GSIs past 255 do not fit the list", "890a000902" "00010000" "0b000000" "7900", {11},
         ACPI_RESOURCE_TYPE_EXTENDED_IRQ, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH,
         "ACPI: Invalid _PRS IRQ 256\n"},
    };
    for (const auto &c : cases) {
        seq_ = log_next_seq;
        struct acpi_pci_link_irq irq = possible(c.aml);
        EXPECT_EQ(list_of(irq), c.irqs) << c.what;
        if (!c.irqs.empty()) {
            EXPECT_EQ(irq.resource_type, c.type) << c.what;
            EXPECT_EQ(irq.triggering, c.triggering) << c.what;
            EXPECT_EQ(irq.polarity, c.polarity) << c.what;
        }
        EXPECT_EQ(log(), c.log) << c.what;
    }
}

TEST_F(AcpiPciLink, CurrentIrqIsTheFirstListed)
{
    struct {
        const char *aml;
        int irq;
        const char *log;
    } cases[] = {
        {"8906000901100000007900", 16, ""},
        {"2200007900", 0, ""},
        {"2200047900", 10, ""},
        {"89020009007900", 0, "ACPI: Blank _CRS EXT IRQ resource\n"},
        {"860900000000d0fe000400007900", 0, "ACPI: _CRS resource type 0xa isn't an IRQ\n"},
    };
    for (const auto &c : cases) {
        seq_ = log_next_seq;
        int irq = 0;
        walk(c.aml, acpi_pci_link_check_current, &irq);
        EXPECT_EQ(irq, c.irq) << c.aml;
        EXPECT_EQ(log(), c.log) << c.aml;
    }
}

TEST_F(AcpiPciLink, BootOptionsAdjustPenalties)
{
    char pci[] = "10,11";
    acpi_irq_penalty[10] = acpi_irq_penalty[11] = 0x5000;
    acpi_irq_pci(pci);
    EXPECT_EQ(acpi_irq_penalty[10], 0);
    EXPECT_EQ(acpi_irq_penalty[11], 0);

    char isa[] = "5";
    const int before = acpi_irq_penalty[5];
    acpi_irq_isa(isa);
    EXPECT_EQ(acpi_irq_penalty[5], before + 0x100000);

    // Parsing stops at a word that is not a number, and after 16 numbers;
    // numbers out of range are passed over.
    memcpy(acpi_irq_penalty, saved_, sizeof(saved_));
    char stop[] = "3,x,4";
    acpi_irq_isa(stop);
    EXPECT_EQ(acpi_irq_penalty[3], saved_[3] + 0x100000);
    EXPECT_EQ(acpi_irq_penalty[4], saved_[4]);
    char many[] = "300,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35";
    acpi_irq_isa(many);
    EXPECT_EQ(acpi_irq_penalty[34], saved_[34] + 0x100000);
    EXPECT_EQ(acpi_irq_penalty[35], saved_[35]);
}

TEST_F(AcpiPciLink, PenaltiesFromLinksAndIsa)
{
    struct acpi_pci_link a = {}, b = {}, c = {};
    a.irq = possible("890e000903050000000a0000000b0000007900");
    c.irq = possible("2200807900");  // IRQ 15
    b.irq.active = 9;
    acpi_gbl_FADT.sci_interrupt = 9;
    list_add_tail(&a.list, &acpi_link_list);
    list_add_tail(&b.list, &acpi_link_list);
    list_add_tail(&c.list, &acpi_link_list);
    acpi_irq_penalty_init();
    list_del(&a.list);
    list_del(&b.list);
    list_del(&c.list);
    EXPECT_EQ(acpi_irq_penalty[5], saved_[5] + 0x100 / 3);
    EXPECT_EQ(acpi_irq_penalty[10], saved_[10] + 0x100 / 3);
    EXPECT_EQ(acpi_irq_penalty[9], saved_[9] + 0x100 + 0x1000);
    EXPECT_EQ(acpi_irq_penalty[15], saved_[15] + 0x100);

    acpi_penalize_isa_irq(4, 1);
    acpi_penalize_isa_irq(200, 0);
    acpi_penalize_isa_irq(-1, 1);
    acpi_penalize_isa_irq(256, 1);
    EXPECT_EQ(acpi_irq_penalty[4], saved_[4] + 0x100000);
    EXPECT_EQ(acpi_irq_penalty[200], saved_[200] + 0x1000);
}

}  // namespace
