// Decoded ACPI resources turned into the kernel's resources: single
// descriptors with their boundary values, interrupt overrides and failed
// registrations, and QEMU's host-bridge _CRS processed into a list.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <tovra/acpi_resource.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <acpi/acpi_bus.h>
#include "acpi_namespace.h"
#include "hex_bytes.h"
#include "host_log.h"
#include "host_doubles.h"

// The architecture's interrupt side, which the host does not build: GSI
// 9 has a level, active-low override; registration maps GSI n to IRQ n + 100
// unless `fail_gsi` names it.
namespace {
u32 fail_gsi = ~0u;
int registered_trigger = -1, registered_polarity = -1;
}  // namespace

extern "C" int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
    if (gsi != 9)
        return -1;
    *trigger = 1;
    *polarity = 1;
    return 0;
}

extern "C" int acpi_register_gsi(struct device *, u32 gsi, int trigger, int polarity)
{
    registered_trigger = trigger;
    registered_polarity = polarity;
    return gsi == fail_gsi ? -EINVAL : (int)gsi + 100;
}

namespace {

struct entry {
    unsigned long long start, end;
    unsigned long flags;
    bool operator==(const entry &o) const { return start == o.start && end == o.end && flags == o.flags; }
};

void PrintTo(const entry &e, std::ostream *os)
{
    char b[80];
    snprintf(b, sizeof(b), "{%#llx, %#llx, %#lx}", e.start, e.end, e.flags);
    *os << b;
}

class AcpiDevResource : public ::testing::Test {
protected:
    void SetUp() override
    {
        fail_gsi = ~0u;
        seq_ = log_next_seq;
    }
    void TearDown() override { host_alloc_fail_countdown = -1; }

    u64 seq_;
    std::string log() { return host_log_since(seq_); }

    // Decodes `aml` and runs every descriptor through the list builder.
    std::vector<entry> process(const char *aml, int (*preproc)(struct acpi_resource *, void *),
                               acpi_status *walk_status, int *error)
    {
        std::vector<u8> bytes = hex_bytes(aml);
        struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
        EXPECT_EQ(acpi_rs_create_resource_list(bytes.data(), (u32)bytes.size(), &list),
                  (acpi_status)AE_OK);
        LIST_HEAD(out);
        struct res_proc_context c = {&out, preproc, nullptr, 0, 0};
        *walk_status = acpi_walk_resource_buffer(&list, acpi_dev_process_resource, &c);
        *error = c.error;
        kfree(list.pointer);
        std::vector<entry> got;
        struct resource_list_entry *e;
        list_for_each_entry(e, &out, node)
            got.push_back({e->res.start, e->res.end, e->res.flags});
        EXPECT_EQ((int)got.size(), c.count);
        acpi_dev_free_resource_list(&out);
        EXPECT_TRUE(list_empty(&out));
        return got;
    }

    std::vector<entry> process(const char *aml)
    {
        acpi_status status;
        int error;
        std::vector<entry> got = process(aml, nullptr, &status, &error);
        EXPECT_EQ(status, (acpi_status)AE_OK);
        EXPECT_EQ(error, 0);
        return got;
    }
};

TEST_F(AcpiDevResource, SingleDescriptorsAtTheirBoundaries)
{
    constexpr unsigned long MEM = IORESOURCE_MEM, IO = IORESOURCE_IO, DIS = IORESOURCE_DISABLED;
    struct {
        const char *what;
        const char *aml;
        std::vector<entry> want;
    } cases[] = {
        {"read-write fixed memory", "860900010000d0fe000400007900", {{0xfed00000, 0xfed003ff, 0x201}}},
        {"QEMU's read-only HPET window", "860900000000d0fe000400007900", {{0xfed00000, 0xfed003ff, MEM}}},
        {"memory of length 0 is disabled", "860900010000d0fe000000007900",
         {{0xfed00000, 0xfecfffff, MEM | IORESOURCE_MEM_WRITEABLE | DIS}}},
        {"memory at 0 of length 0 is skipped", "860900010000000000000000" "7900", {}},
        {"memory24 in bytes", "810900" "01" "0010" "0020" "0001" "0001" "7900",
         {{0x100000, 0x10ffff, MEM | IORESOURCE_MEM_WRITEABLE}}},
        {"I/O running past 0xFFFF is disabled", "4701ffffffff0108" "7900",
         {{0xffff, 0x10006, IO | IORESOURCE_IO_16BIT_ADDR | DIS}}},
        {"I/O ending at 0x10002 is tolerated", "4701fbfffbff0108" "7900",
         {{0xfffb, 0x10002, IO | IORESOURCE_IO_16BIT_ADDR}}},
        {"I/O ending at 0x10003 is disabled", "4701fcfffcff0108" "7900",
         {{0xfffc, 0x10003, IO | IORESOURCE_IO_16BIT_ADDR | DIS}}},
        {"I/O of length 0 is disabled", "470170007000010079" "00",
         {{0x70, 0x6f, IO | IORESOURCE_IO_16BIT_ADDR | DIS}}},
        {"fixed I/O decodes 10 bits", "4bf803087900", {{0x3f8, 0x3ff, IO}}},
        {"produced bus numbers are no window", "880d00020c0000000000ff00000000017900",
         {{0, 0xff, IORESOURCE_BUS}}},
        {"I/O window with granularity 0xFFF decodes 10 bits", "880d00010c03ff0f0010ff1f000000107900",
         {{0x1000, 0x1fff, IO | IORESOURCE_WINDOW}}},
        {"consumed memory range is no window", "871700000d0100000000" "00000000" "ffffffff" "00000000" "00000000" "7900",
         {{0, 0xffffffff, MEM | IORESOURCE_MEM_WRITEABLE}}},
        {"extended address, produced memory",
         "8b3500000c00010000000000000000000000100000000000ffff1f0000000000000000000000000000001000000000000000000000000000" "7900",
         {{0x100000, 0x1fffff, MEM | IORESOURCE_WINDOW}}},
        {"vendor and DMA descriptors yield nothing", "71aa2a04007900", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(process(c.aml), c.want) << c.what;
}

TEST_F(AcpiDevResource, InterruptsAreRegisteredOneEntryEach)
{
    constexpr unsigned long IRQ = IORESOURCE_IRQ, DIS = IORESOURCE_DISABLED;
    struct {
        const char *what;
        const char *aml;
        std::vector<entry> want;
        int trigger, polarity;  // of the last registration
    } cases[] = {
        {"IRQ listing 3 and 4", "2218007900",
         {{103, 103, IRQ | IORESOURCE_IRQ_HIGHEDGE}, {104, 104, IRQ | IORESOURCE_IRQ_HIGHEDGE}},
         ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH},
        {"extended IRQ on GSI 2 is disabled", "8906000901020000007900", {{2, 2, IRQ | DIS}}, -1, -1},
        {"IRQ 0 is disabled", "2201007900", {{0, 0, IRQ | DIS}}, -1, -1},
        {"QEMU's link: level, high, shared", "890e000903050000000a0000000b0000007900",
         {{105, 105, IRQ | IORESOURCE_IRQ_HIGHLEVEL | IORESOURCE_IRQ_SHAREABLE},
          {110, 110, IRQ | IORESOURCE_IRQ_HIGHLEVEL | IORESOURCE_IRQ_SHAREABLE},
          {111, 111, IRQ | IORESOURCE_IRQ_HIGHLEVEL | IORESOURCE_IRQ_SHAREABLE}},
         ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH},
        {"extended IRQ ignores the override", "8906000101090000007900",
         {{109, 109, IRQ | IORESOURCE_IRQ_HIGHLEVEL}}, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH},
        {"empty IRQ mask", "2200007900", {}, -1, -1},
    };
    for (const auto &c : cases) {
        registered_trigger = registered_polarity = -1;
        EXPECT_EQ(process(c.aml), c.want) << c.what;
        EXPECT_EQ(registered_trigger, c.trigger) << c.what;
        EXPECT_EQ(registered_polarity, c.polarity) << c.what;
    }
    EXPECT_EQ(log(), "");
}

TEST_F(AcpiDevResource, LegacyIrqFollowsThePlatformOverride)
{
    // IRQ 9 described edge, active high; the platform says level, low.
    EXPECT_EQ(process("2200027900"),
              (std::vector<entry>{{109, 109, IORESOURCE_IRQ | IORESOURCE_IRQ_LOWLEVEL}}));
    EXPECT_EQ(registered_trigger, ACPI_LEVEL_SENSITIVE);
    EXPECT_EQ(registered_polarity, ACPI_ACTIVE_LOW);
    EXPECT_EQ(log(), "ACPI: IRQ 9 override to level, low\n");

    // Described as the override says: no report.
    seq_ = log_next_seq;
    EXPECT_EQ(process("230002187900"),
              (std::vector<entry>{{109, 109, IORESOURCE_IRQ | IORESOURCE_IRQ_LOWLEVEL |
                                                 IORESOURCE_IRQ_SHAREABLE}}));
    EXPECT_EQ(log(), "");
}

TEST_F(AcpiDevResource, FailedRegistrationLeavesTheGsiDisabled)
{
    fail_gsi = 10;
    EXPECT_EQ(process("890a0009020a0000000b0000007900"),
              (std::vector<entry>{{10, 10, IORESOURCE_IRQ | IORESOURCE_DISABLED},
                                  {111, 111, IORESOURCE_IRQ | IORESOURCE_IRQ_HIGHLEVEL |
                                                 IORESOURCE_IRQ_SHAREABLE}}));
}

TEST_F(AcpiDevResource, IndexPastTheInterruptsEndsTheLoop)
{
    std::vector<u8> aml = hex_bytes("2218007900");
    struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &list), (acpi_status)AE_OK);
    auto *ares = (struct acpi_resource *)list.pointer;
    struct resource r;
    memset(&r, 0xa5, sizeof(r));
    EXPECT_FALSE(acpi_dev_resource_interrupt(ares, 2, &r));
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.end, 0u);
    EXPECT_EQ(r.flags, 0x10000400ul);
    // Other kinds leave the resource alone.
    memset(&r, 0xa5, sizeof(r));
    EXPECT_FALSE(acpi_dev_resource_interrupt(ACPI_NEXT_RESOURCE(ares), 0, &r));
    EXPECT_EQ(r.flags, 0xa5a5a5a5ul);
    kfree(list.pointer);
}

TEST_F(AcpiDevResource, QemuHostBridgeWindows)
{
    constexpr unsigned long WIN = IORESOURCE_WINDOW, IO16 = IORESOURCE_IO | IORESOURCE_IO_16BIT_ADDR,
                            MEMW = IORESOURCE_MEM | IORESOURCE_MEM_WRITEABLE;
    EXPECT_EQ(process("880d00020c0000000000ff00000000014701f80cf80c0108880d00010c0300000000f70c0000f80c880d00"
                      "010c030000000dffff000000f3871700000c030000000000000a00ffff0b000000000000000200871700"
                      "000c010000000000000008ffffbffe000000000000c0f68a2b00000c0300000000000000000000000001"
                      "000000ffffff7f01000000000000000000000000000080000000007900"),
              (std::vector<entry>{{0, 0xff, IORESOURCE_BUS},
                                  {0xcf8, 0xcff, IO16},
                                  {0, 0xcf7, IO16 | WIN},
                                  {0xd00, 0xffff, IO16 | WIN},
                                  {0xa0000, 0xbffff, MEMW | WIN},
                                  {0x8000000, 0xfebfffff, MEMW | WIN},
                                  {0x100000000ull, 0x17fffffffull, MEMW | WIN}}));
}

int skip_all(struct acpi_resource *, void *) { return 1; }
int refuse_irq(struct acpi_resource *ares, void *)
{
    return ares->type == ACPI_RESOURCE_TYPE_IRQ ? -EBUSY : 0;
}

TEST_F(AcpiDevResource, FilterSkipsOrStops)
{
    acpi_status status;
    int error;
    EXPECT_EQ(process("47017000700001082200017900", skip_all, &status, &error), std::vector<entry>{});
    EXPECT_EQ(status, (acpi_status)AE_OK);
    EXPECT_EQ(error, 0);

    // A refusal stops the walk at that descriptor and is kept as the error.
    EXPECT_EQ(process("4701700070000108220001" "4701800080000101" "7900", refuse_irq, &status, &error),
              (std::vector<entry>{{0x70, 0x77, IORESOURCE_IO | IORESOURCE_IO_16BIT_ADDR}}));
    EXPECT_EQ(error, -EBUSY);
}

TEST_F(AcpiDevResource, AllocationFailureStopsTheWalk)
{
    acpi_status status;
    int error;
    std::vector<u8> bytes = hex_bytes("2218007900");
    struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_resource_list(bytes.data(), (u32)bytes.size(), &list), (acpi_status)AE_OK);
    LIST_HEAD(out);
    struct res_proc_context c = {&out, nullptr, nullptr, 0, 0};
    host_alloc_fail_countdown = 1;  // the second entry fails
    status = acpi_walk_resource_buffer(&list, acpi_dev_process_resource, &c);
    host_alloc_fail_countdown = -1;
    error = c.error;
    EXPECT_EQ(status, (acpi_status)AE_NO_MEMORY);
    EXPECT_EQ(error, -ENOMEM);
    EXPECT_EQ(c.count, 1);
    acpi_dev_free_resource_list(&out);
    kfree(list.pointer);
}

int refuse_io(struct acpi_resource *ares, void *)
{
    return ares->type == ACPI_RESOURCE_TYPE_IO ? -EBUSY : 0;
}

// A device object's _CRS through the interpreter: QEMU pc's host bridge.
TEST_F(AcpiDevResource, DeviceResourcesFromItsCrs)
{
    acpi_loaded_namespace ns({acpi_testdata("pc-dsdt.aml")});
    static struct acpi_device adev;
    adev.handle = acpi_test_handle("\\_SB.PCI0");
    LIST_HEAD(list);
    EXPECT_EQ(acpi_dev_get_resources(&adev, &list, nullptr, nullptr), 7);
    ASSERT_FALSE(list_empty(&list));
    auto *first = list_first_entry(&list, struct resource_list_entry, node);
    EXPECT_EQ(first->res.flags, (unsigned long)IORESOURCE_BUS);
    EXPECT_EQ(acpi_dev_get_resources(&adev, &list, nullptr, nullptr), -EINVAL);
    acpi_dev_free_resource_list(&list);

    // A refusal by the filter is the result, and nothing stays listed.
    EXPECT_EQ(acpi_dev_get_resources(&adev, &list, refuse_io, nullptr), -EBUSY);
    EXPECT_TRUE(list_empty(&list));

    adev.handle = acpi_test_handle("\\_SB");
    EXPECT_EQ(acpi_dev_get_resources(&adev, &list, nullptr, nullptr), 0);
    adev.handle = nullptr;
    EXPECT_EQ(acpi_dev_get_resources(&adev, &list, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(acpi_dev_get_resources(nullptr, &list, nullptr, nullptr), -EINVAL);
}

}  // namespace
