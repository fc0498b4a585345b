#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/kernel.h>
#include "root_info.h"

namespace {

struct window {
    unsigned long flags;
    u64 start, end;
    bool operator==(const window &o) const
    {
        return flags == o.flags && start == o.start && end == o.end;
    }
};

std::ostream &operator<<(std::ostream &os, const window &w)
{
    char buf[80];
    snprintf(buf, sizeof(buf), "{%s %#llx-%#llx}", w.flags == IORESOURCE_IO ? "io" : "mem",
             (unsigned long long)w.start, (unsigned long long)w.end);
    return os << buf;
}

std::vector<window> windows_of(const struct pci_root_info *info)
{
    std::vector<window> out;
    const struct pci_root_res *r;
    list_for_each_entry(r, &info->resources, list)
        out.push_back({r->res.flags, r->res.start, r->res.end});
    return out;
}

struct numa_fixture : ::testing::Test {
    void TearDown() override { free_pci_root_info_res(); }
};

using update_res_test = numa_fixture;

TEST_F(update_res_test, merges_only_touching_ranges_of_one_type)
{
    struct pci_root_info *info = alloc_pci_root_info(0, 0xff, 0, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "PCI Bus #00");
    struct step {
        u64 start, end;
        unsigned long flags;
        int merge;
        std::vector<window> after;
    } steps[] = {
        { 0x1000, 0x1fff, IORESOURCE_IO, 1, { { IORESOURCE_IO, 0x1000, 0x1fff } } },
        // Touching at the end: widened, not a second record.
        { 0x2000, 0x2fff, IORESOURCE_IO, 1, { { IORESOURCE_IO, 0x1000, 0x2fff } } },
        // A gap of one port keeps it apart.
        { 0x3001, 0x3fff, IORESOURCE_IO, 1,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff } } },
        // The same range of another type never merges.
        { 0x1000, 0x1fff, IORESOURCE_MEM, 1,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff },
            { IORESOURCE_MEM, 0x1000, 0x1fff } } },
        // Overlapping below the start: widened downwards.
        { 0x800, 0x1800, IORESOURCE_MEM, 1,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff },
            { IORESOURCE_MEM, 0x800, 0x1fff } } },
        // Without merging an overlap is a record of its own.
        { 0x900, 0x9ff, IORESOURCE_MEM, 0,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff },
            { IORESOURCE_MEM, 0x800, 0x1fff }, { IORESOURCE_MEM, 0x900, 0x9ff } } },
        // Empty and all-ones starts are ignored.
        { 0x5000, 0x4fff, IORESOURCE_MEM, 1,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff },
            { IORESOURCE_MEM, 0x800, 0x1fff }, { IORESOURCE_MEM, 0x900, 0x9ff } } },
        { ~0ULL, ~0ULL, IORESOURCE_MEM, 0,
          { { IORESOURCE_IO, 0x1000, 0x2fff }, { IORESOURCE_IO, 0x3001, 0x3fff },
            { IORESOURCE_MEM, 0x800, 0x1fff }, { IORESOURCE_MEM, 0x900, 0x9ff } } },
    };
    int n = 0;
    for (const auto &s : steps) {
        update_res(info, s.start, s.end, s.flags, s.merge);
        EXPECT_EQ(windows_of(info), s.after) << "step " << n;
        n++;
    }
}

// One northbridge, buses 0-0xff on node 0 link 0, everything else default
// (also node 0 link 0): the registers and the windows they give.
struct amd_bus_regs one_node()
{
    struct amd_bus_regs r = {};
    r.bus_range[0] = 0xff000003;        // buses 0-0xff, node 0, link 0
    r.tom = 0x80000000;                 // 2 GiB of RAM below 4 GiB
    return r;
}

using amd_bus_test = numa_fixture;

TEST_F(amd_bus_test, bus_ranges_make_one_record_each)
{
    struct amd_bus_regs r = one_node();
    r.bus_range[1] = 0x7f400013;                // buses 0x40-0x7f, node 1, link 0
    r.bus_range[2] = 0x80800001;                // bit 1 clear: ignored
    r.bus_range[3] = 0xbf800223;                // buses 0x80-0xbf, node 2, link 2
    EXPECT_EQ(amd_bus_fill_info(&r), 3);
    std::vector<std::string> seen;
    struct pci_root_info *info;
    list_for_each_entry(info, &pci_root_infos, list) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s %llx-%llx n%d l%d", info->name,
                 (unsigned long long)info->busn.start, (unsigned long long)info->busn.end,
                 info->node, info->link);
        seen.push_back(buf);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{ "PCI Bus #00 0-ff n0 l0",
                                               "PCI Bus #40 40-7f n1 l0",
                                               "PCI Bus #80 80-bf n2 l2" }));
}

TEST_F(amd_bus_test, routed_and_leftover_io_and_memory)
{
    struct amd_bus_regs r = one_node();
    r.bus_range[1] = 0xff800013;                // buses 0x80-0xff on node 1
    r.bus_range[0] = 0x7f000003;                // buses 0-0x7f on node 0 (default)
    // I/O 0x4000-0x5fff to node 1.
    r.io_base[0] = 0x4003;
    r.io_limit[0] = 0x5001;
    // Memory 0xa0000000-0xafffffff to node 1.
    r.mmio_base[0] = (0xa0000000 >> 8) | 3;
    r.mmio_limit[0] = ((0xafff0000 >> 8) & 0xffffff00) | 1;
    amd_bus_fill_info(&r);

    struct pci_root_info *n0 = list_first_entry(&pci_root_infos, struct pci_root_info, list);
    struct pci_root_info *n1 = list_next_entry(n0, list);
    EXPECT_EQ(windows_of(n1), (std::vector<window>{ { IORESOURCE_IO, 0x4000, 0x5fff },
                                                    { IORESOURCE_MEM, 0xa0000000, 0xafffffff } }));
    // The default node takes the rest; RAM below TOM is nobody's.
    EXPECT_EQ(windows_of(n0),
              (std::vector<window>{ { IORESOURCE_IO, 0, 0x3fff }, { IORESOURCE_IO, 0x6000, 0xffff },
                                    { IORESOURCE_MEM, 0x80000000, 0x9fffffff },
                                    { IORESOURCE_MEM, 0xb0000000, 0xfcffffffffULL } }));
}

TEST_F(amd_bus_test, mmconfig_window_is_cut_out_of_routed_ranges)
{
    const u64 mc_start = 0xe0000000, mc_end = 0xefffffff;
    struct {
        const char *what;
        u64 start, end;             // routed range
        std::vector<window> want;   // what the node's record holds
    } cases[] = {
        { "enclosing: two windows", 0xc0000000, 0xf7ffffff,
          { { IORESOURCE_MEM, 0xc0000000, 0xdfffffff }, { IORESOURCE_MEM, 0xf0000000, 0xf7ffffff } } },
        { "start inside: moved above", 0xe8000000, 0xf7ffffff,
          { { IORESOURCE_MEM, 0xf0000000, 0xf7ffffff } } },
        { "end inside: moved below", 0xc0000000, 0xe7ffffff,
          { { IORESOURCE_MEM, 0xc0000000, 0xdfffffff } } },
        { "wholly inside: nothing", 0xe1000000, 0xe1ffffff, {} },
        { "apart: unchanged", 0xc0000000, 0xcfffffff,
          { { IORESOURCE_MEM, 0xc0000000, 0xcfffffff } } },
    };
    for (const auto &c : cases) {
        struct amd_bus_regs r = {};
        r.bus_range[0] = 0x7f000003;            // node 0: the default
        r.bus_range[1] = 0xff800013;            // node 1: gets the routed range
        r.tom = 0x40000000;
        r.mmconf_start = mc_start;
        r.mmconf_end = mc_end;
        r.mmio_base[0] = (u32)(c.start >> 8) | 3;
        r.mmio_limit[0] = ((u32)(c.end >> 8) & 0xffffff00) | 1;
        amd_bus_fill_info(&r);
        struct pci_root_info *n0 = list_first_entry(&pci_root_infos, struct pci_root_info, list);
        struct pci_root_info *n1 = list_next_entry(n0, list);
        std::vector<window> mem;
        for (const auto &w : windows_of(n1))
            if (w.flags == IORESOURCE_MEM)
                mem.push_back(w);
        EXPECT_EQ(mem, c.want) << c.what;
        // The window itself is routed to no one.
        for (const struct pci_root_info *info : { n0, n1 }) {
            for (const auto &w : windows_of(info)) {
                if (w.flags == IORESOURCE_MEM) {
                    EXPECT_TRUE(w.end < mc_start || w.start > mc_end) << c.what << " " << w;
                }
            }
        }
        free_pci_root_info_res();
    }
}

TEST_F(amd_bus_test, memory_above_4g_up_to_tom2_is_ram)
{
    struct amd_bus_regs r = one_node();
    r.syscfg = 1ULL << 21;
    r.tom2 = 0x180000000ULL;                    // RAM up to 6 GiB
    amd_bus_fill_info(&r);
    struct pci_root_info *n0 = list_first_entry(&pci_root_infos, struct pci_root_info, list);
    std::vector<window> mem;
    for (const auto &w : windows_of(n0))
        if (w.flags == IORESOURCE_MEM)
            mem.push_back(w);
    EXPECT_EQ(mem, (std::vector<window>{ { IORESOURCE_MEM, 0x80000000, 0xffffffff },
                                         { IORESOURCE_MEM, 0x180000000ULL, 0xfcffffffffULL } }));
}

} // namespace
