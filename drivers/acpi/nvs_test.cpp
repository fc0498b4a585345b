// The firmware's NVS ranges: cutting at page boundaries, the walk over the
// recorded ranges, the memory map handing its NVS entries over, and the
// platform-error code leaving those ranges alone when it claims registers.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <acpi/apei.h>
#include <tovra/acpi_nvs.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/e820.h>
#include "host_log.h"

namespace {

using range = std::pair<u64, u64>;

std::vector<range> pieces()
{
    std::vector<range> v;
    struct nvs_page *p;
    list_for_each_entry(p, &nvs_list, node) v.push_back({ p->phys_start, p->size });
    return v;
}

std::vector<range> regions()
{
    std::vector<range> v;
    acpi_nvs_for_each_region(
        [](__u64 start, __u64 size, void *data) {
            ((std::vector<range> *)data)->push_back({ start, size });
            return 0;
        },
        &v);
    return v;
}

class Nvs : public ::testing::Test {
protected:
    u64 log_start;
    void SetUp() override
    {
        forget();
        log_start = log_next_seq;
    }
    void TearDown() override { forget(); }
    static void forget()
    {
        struct nvs_region *r, *rn;
        list_for_each_entry_safe(r, rn, &nvs_region_list, node) {
            list_del(&r->node);
            kfree(r);
        }
        struct nvs_page *p, *pn;
        list_for_each_entry_safe(p, pn, &nvs_list, node) {
            list_del(&p->node);
            kfree(p);
        }
    }
    std::string log() { return host_log_since(log_start); }
};

TEST_F(Nvs, RangesAreCutAtPageBoundaries)
{
    struct {
        u64 start, size;
        std::vector<range> want;
    } cases[] = {
        { 0x7ff0f000, 0x2100, { { 0x7ff0f000, 0x1000 }, { 0x7ff10000, 0x1000 }, { 0x7ff11000, 0x100 } } },
        { 0x9f800, 0x1000, { { 0x9f800, 0x800 }, { 0xa0000, 0x800 } } },
        { 0x1234, 0x10, { { 0x1234, 0x10 } } },
        // Up to the last byte below 4 GiB.
        { 0xfffff000, 0x1000, { { 0xfffff000, 0x1000 } } },
    };
    for (const auto &c : cases) {
        forget();
        EXPECT_EQ(acpi_nvs_register(c.start, c.size), 0);
        EXPECT_EQ(pieces(), c.want) << std::hex << c.start;
        EXPECT_EQ(regions(), (std::vector<range>{ { c.start, c.size } }));
    }
    EXPECT_NE(log().find("PM: Registering ACPI NVS region [mem 0x7ff0f000-0x7ff110ff] (8448 bytes)\n"),
              std::string::npos)
        << log();
}

TEST_F(Nvs, RangesOutOfReachAreRefused)
{
    EXPECT_EQ(acpi_nvs_register(0x100000000ULL, 0x1000), -EINVAL);
    EXPECT_EQ(acpi_nvs_register(0xfffff000, 0x1001), -EINVAL);
    EXPECT_EQ(acpi_nvs_register(0, 0x100000000ULL), -EINVAL);
    EXPECT_EQ(acpi_nvs_register(0xffffffffffff0000ULL, 0x20000), -EINVAL);
    EXPECT_EQ(acpi_nvs_register(0x5000, 0), 0);
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(pieces().empty());
}

TEST_F(Nvs, WalkRunsInOrderAndStopsAtTheFirstError)
{
    ASSERT_EQ(acpi_nvs_register(0x3000, 0x10), 0);
    ASSERT_EQ(acpi_nvs_register(0x1000, 0x20), 0);
    ASSERT_EQ(acpi_nvs_register(0x2000, 0x30), 0);
    EXPECT_EQ(regions(), (std::vector<range>{ { 0x3000, 0x10 }, { 0x1000, 0x20 }, { 0x2000, 0x30 } }));
    std::vector<u64> seen;
    int rc = acpi_nvs_for_each_region(
        [](__u64 start, __u64, void *data) {
            ((std::vector<u64> *)data)->push_back(start);
            return start == 0x1000 ? -EBUSY : 0;
        },
        &seen);
    EXPECT_EQ(rc, -EBUSY);
    EXPECT_EQ(seen, (std::vector<u64>{ 0x3000, 0x1000 }));
}

TEST_F(Nvs, MemoryMapHandsOverItsNvsEntries)
{
    struct e820map saved;
    memcpy(&saved, &e820, sizeof(saved));
    e820.nr_map = 0;
    e820_add_region(0, 0x9fc00, E820_RAM);
    e820_add_region(0x9fc00, 0x400, E820_NVS);
    e820_add_region(0x100000, 0x7fe00000, E820_RAM);
    e820_add_region(0x7ff00000, 0x10000, E820_ACPI);
    e820_add_region(0x7ff10000, 0x2100, E820_NVS);
    e820_add_region(0xfffc0000, 0x40000, E820_RESERVED);
    EXPECT_EQ(e820_mark_nvs_memory(), 0);
    EXPECT_EQ(regions(), (std::vector<range>{ { 0x9fc00, 0x400 }, { 0x7ff10000, 0x2100 } }));
    EXPECT_EQ(pieces().size(), 4u);
    memcpy(&e820, &saved, sizeof(saved));
}

TEST_F(Nvs, PlatformErrorRegistersInNvsAreNotClaimed)
{
    // Registers straddling an NVS range: only the parts outside it are
    // requested, and the NVS part stays free for its owner.
    ASSERT_EQ(acpi_nvs_register(0x7ff20100, 0x100), 0);
    struct apei_resources r;
    apei_resources_init(&r);
    ASSERT_EQ(apei_resources_add(&r, 0x7ff20000, 0x300, true), 0);
    ASSERT_EQ(apei_resources_request(&r, "APEI nvs"), 0);
    std::set<range> got;
    struct apei_res *res;
    list_for_each_entry(res, &r.iomem, list) got.insert({ res->start, res->end });
    EXPECT_EQ(got, (std::set<range>{ { 0x7ff20000, 0x7ff20100 }, { 0x7ff20200, 0x7ff20300 } }));
    struct resource *nvs = request_mem_region(0x7ff20100, 0x100, "nvs owner");
    EXPECT_TRUE(nvs);
    if (nvs)
        release_mem_region(0x7ff20100, 0x100);
    apei_resources_release(&r);
    apei_resources_fini(&r);
}

}  // namespace
