#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include <tovra/xen/interface/memory.h>
#include <x86/processor.h>
#include <x86/xen/setup.h>
#include <x86/page.h>

namespace {

constexpr unsigned long PAGES = 65536;          // a 256 MiB domain
constexpr unsigned long MFN_BASE = 0x50000;     // PFN n on MFN_BASE + n
constexpr unsigned long NEW_MFN = 0x90000;      // populated PFN n gets NEW_MFN + n

// A domain whose hypervisor answers the memory calls from a script: the map
// it hands over (and the count it claims), its maximum reservation.
struct setup_domain : p2m_domain {
    setup_domain(std::vector<struct e820entry> m, bool initial = false, long max_res = 0)
        : p2m_domain(PAGES), m2p(MFN_BASE + PAGES, ~0UL), script(std::move(m))
    {
        for (unsigned long i = 0; i < PAGES; i++)
            m2p[MFN_BASE + i] = i;
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
        si.flags = initial ? SIF_INITDOMAIN : 0;
        xen_domain_type = XEN_PV_DOMAIN;
        claimed = (unsigned)script.size();
        max_reservation = max_res;
        saved_mapped = max_pfn_mapped;
        max_pfn_mapped = 0;
        __builtin_memset(xen_extra_mem, 0, sizeof(xen_extra_mem));
        mock.m.answer = [this](const xen_mock_call &c) { return hypervisor(c); };
    }
    ~setup_domain()
    {
        machine_to_phys_nr = 0;
        xen_domain_type = XEN_NATIVE;
        max_pfn_mapped = saved_mapped;
    }

    long hypervisor(const xen_mock_call &c)
    {
        if (c.op != __HYPERVISOR_memory_op)
            return 0;
        switch (c.a[0]) {
        case XENMEM_memory_map:
        case XENMEM_machine_memory_map: {
            map_cmd = c.a[0];
            if (no_map)
                return -38;
            auto *mm = (struct xen_memory_map *)c.a[1];
            auto *buf = (struct e820entry *)mm->buffer;
            __builtin_memset(buf, 0, mm->nr_entries * sizeof(*buf));
            __builtin_memcpy(buf, script.data(), script.size() * sizeof(*buf));
            mm->nr_entries = claimed;
            return 0;
        }
        case XENMEM_maximum_reservation:
            return max_reservation;
        case XENMEM_decrease_reservation:
            released.push_back(*((struct xen_memory_reservation *)c.a[1])->extent_start);
            return 1;
        case XENMEM_populate_physmap: {
            xen_pfn_t *f = ((struct xen_memory_reservation *)c.a[1])->extent_start;
            populated.push_back(*f);
            *f = NEW_MFN + *f;
            return 1;
        }
        }
        return -22;
    }

    xen_mock_scope mock;
    std::vector<unsigned long> m2p;
    std::vector<struct e820entry> script;
    unsigned claimed;
    long max_reservation;
    bool no_map = false;
    unsigned long map_cmd = 0;
    unsigned long saved_mapped;
    std::vector<xen_pfn_t> released, populated;
};

// The type of the kernel's map at addr, or 0.
unsigned type_at(u64 addr)
{
    for (u32 i = 0; i < e820.nr_map; i++)
        if (addr >= e820.map[i].addr && addr < e820.map[i].addr + e820.map[i].size)
            return e820.map[i].type;
    return 0;
}

std::vector<unsigned long> range(unsigned long from, unsigned long n)
{
    std::vector<unsigned long> r;
    for (unsigned long i = 0; i < n; i++)
        r.push_back(from + i);
    return r;
}

} // namespace

TEST(XenMemorySetup, HoleIsGivenBackAndPopulatedAboveTheEnd)
{
    setup_domain d({ { 0, 0xF00000, E820_RAM }, { 0xF00000, 0x100000, E820_RESERVED },
                     { 0x1000000, 0x1F000000, E820_RAM } });
    EXPECT_STREQ(xen_memory_setup(), "Xen");
    EXPECT_EQ(d.map_cmd, (unsigned long)XENMEM_memory_map);
    // The hole's 256 frames went back, as many came in above 256 MiB.
    EXPECT_EQ(d.released, range(MFN_BASE + 0xF00, 256));
    EXPECT_EQ(d.populated, range(PAGES, 256));
    EXPECT_EQ(xen_released_pages, 0u);
    EXPECT_EQ(get_phys_to_machine(0xF00), IDENTITY_FRAME(0xF00));
    EXPECT_EQ(get_phys_to_machine(0xFFF), IDENTITY_FRAME(0xFFF));
    EXPECT_EQ(get_phys_to_machine(0x1000), MFN_BASE + 0x1000);
    EXPECT_EQ(get_phys_to_machine(PAGES + 5), NEW_MFN + PAGES + 5);
    // The RAM beyond the new end is extra memory for the balloon.
    EXPECT_EQ(xen_extra_mem[0].start, PFN_PHYS(PAGES + 256));
    EXPECT_EQ(xen_extra_mem[0].start + xen_extra_mem[0].size, 0x20000000u);
    EXPECT_EQ(xen_extra_mem[1].size, 0u);
    struct { u64 addr; unsigned type; } want[] = {
        { 0x9ffff, E820_RAM }, { 0xA0000, E820_RESERVED }, { 0xFFFFF, E820_RESERVED },
        { 0x100000, E820_RAM }, { 0xF00000, E820_RESERVED }, { 0x1000000, E820_RAM },
        { 0x1fffffff, E820_RAM }, { 0x20000000, 0 },
    };
    for (const auto &w : want)
        EXPECT_EQ(type_at(w.addr), w.type) << std::hex << w.addr;
}

TEST(XenMemorySetup, WithoutRamAboveTheEndReleasedPagesStayExtra)
{
    setup_domain d({ { 0, 0xF00000, E820_RAM }, { 0xF00000, 0x100000, E820_RESERVED },
                     { 0x1000000, 0xF000000, E820_RAM } });
    xen_memory_setup();
    EXPECT_EQ(d.released.size(), 256u);
    EXPECT_TRUE(d.populated.empty());
    EXPECT_EQ(xen_released_pages, 256u);
    EXPECT_EQ(xen_extra_mem[0].size, 0u);
}

TEST(XenMemorySetup, OnlyWholePagesAboveTheEndArePopulated)
{
    // The hole gives back 256 pages; above the end the map has RAM that is
    // not page-aligned.
    const struct {
        const char *what;
        u64 addr, size;
        std::vector<unsigned long> populated;
    } cases[] = {
        { "a piece inside one page", PFN_PHYS(PAGES) + 0x1800, 0x400, {} },
        { "one whole page between two pieces", PFN_PHYS(PAGES) + 0x800, 0x1800, { PAGES + 1 } },
    };
    for (const auto &c : cases) {
        setup_domain d({ { 0, 0xF00000, E820_RAM }, { 0xF00000, 0x100000, E820_RESERVED },
                         { 0x1000000, 0xF000000, E820_RAM }, { c.addr, c.size, E820_RAM } });
        xen_memory_setup();
        EXPECT_EQ(d.populated, c.populated) << c.what;
        EXPECT_EQ(xen_released_pages, 256u - c.populated.size()) << c.what;
    }
}

TEST(XenMemorySetup, RoundingAndTheInitialDomainsLimit)
{
    // RAM not page-aligned shrinks inward, the ranges around it grow outward
    // for the identity map; the initial domain may not grow beyond the pages
    // it gave back, so RAM past that is unusable; its unusable entries count
    // as RAM.
    setup_domain d({ { 0x1000, 0x9F800 - 0x1000, E820_RAM }, { 0x9F800, 0x800, E820_RESERVED },
                     { 0x100000, 0xFF00000 - 0x100000, E820_UNUSABLE },
                     { 0xFF00000, 0x200000, E820_RAM } },
                   true, (long)PAGES);
    xen_memory_setup();
    EXPECT_EQ(d.map_cmd, (unsigned long)XENMEM_machine_memory_map);
    EXPECT_EQ(type_at(0x0), 0u);
    EXPECT_EQ(type_at(0x1000), E820_RAM);
    EXPECT_EQ(type_at(0x9E000), E820_RAM);
    EXPECT_EQ(type_at(0x9F000), 0u);                  // the partial page is no RAM
    EXPECT_EQ(type_at(0x9F800), E820_RESERVED);
    // PFN 0 and 0x9f-0xff: given back, identity, and populated again above.
    EXPECT_EQ(get_phys_to_machine(0), IDENTITY_FRAME(0));
    EXPECT_EQ(get_phys_to_machine(1), MFN_BASE + 1);
    EXPECT_EQ(get_phys_to_machine(0x9E), MFN_BASE + 0x9E);
    EXPECT_EQ(get_phys_to_machine(0x9F), IDENTITY_FRAME(0x9F));
    EXPECT_EQ(d.released.size(), 1u + 0x61);
    ASSERT_EQ(d.populated.size(), 1u + 0x61);
    EXPECT_EQ(type_at(0x500000), E820_RAM);
    EXPECT_EQ(type_at(PFN_PHYS(PAGES + 0x61)), E820_RAM);
    EXPECT_EQ(type_at(PFN_PHYS(PAGES + 0x62)), E820_UNUSABLE);
    EXPECT_EQ(xen_extra_mem[0].size, 0u);
}

TEST(XenMemorySetup, MapReplyBounds)
{
    {
        // A count past the buffer: only the buffer is read.
        setup_domain d({ { 0, 0x10000000, E820_RAM } });
        d.claimed = 100000;
        xen_memory_setup();
        EXPECT_EQ(type_at(0x5000000), E820_RAM);
        for (u32 i = 0; i < e820.nr_map; i++)
            EXPECT_LE(e820.map[i].addr + e820.map[i].size, 0x10000000u) << i;
    }
    {
        // No map call: one RAM entry of the domain's size and 8 MiB more.
        setup_domain d({});
        d.no_map = true;
        xen_memory_setup();
        EXPECT_EQ(type_at(PFN_PHYS(PAGES) + 0x7fffff), E820_RAM);
        EXPECT_EQ(type_at(PFN_PHYS(PAGES) + 0x800000), 0u);
    }
    // The initial domain cannot do without the machine's map.
    EXPECT_DEATH(({ setup_domain d({}, true); d.no_map = true; xen_memory_setup(); }), "BUG");
}
