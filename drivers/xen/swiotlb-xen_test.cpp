#include <gtest/gtest.h>
#include <vector>
#include "../../arch/x86/xen/hypercall_mock.h"
#include "swiotlb-xen_addr.h"

namespace {

using namespace xen_swiotlb;

// A 64-page domain (PFN n on machine frame 0x50000 + n) whose PFN 5 was
// moved to frame 0x7000, with the machine-to-physical table to match.
struct domain : p2m_domain {
    domain() : p2m_domain(64), m2p(0x50000 + 64, ~0UL)
    {
        EXPECT_TRUE(set_phys_to_machine(5, 0x7000));
        for (unsigned long pfn = 0; pfn < 64; pfn++)
            m2p[pfn_to_mfn(pfn)] = pfn;
        saved_m2p = machine_to_phys_mapping;
        saved_nr = machine_to_phys_nr;
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
    }
    ~domain()
    {
        machine_to_phys_mapping = saved_m2p;
        machine_to_phys_nr = saved_nr;
    }
    std::vector<unsigned long> m2p;
    unsigned long *saved_m2p;
    unsigned long saved_nr;
};

TEST(XenSwiotlbAddr, BusAddressesBothWays)
{
    domain d;
    EXPECT_EQ(phys_to_bus(0x3123, false), 0x50003123ULL);
    EXPECT_EQ(phys_to_bus(0x5ffc, false), 0x7000ffcULL);
    EXPECT_EQ(phys_to_bus(0x3123, true), 0x3123ULL);
    // A frame the domain does not have has no bus address.
    EXPECT_EQ(phys_to_bus(100ULL << 12, false), ~0ULL);
    EXPECT_EQ(bus_to_phys(0x50003123ULL, false), 0x3123ULL);
    EXPECT_EQ(bus_to_phys(0x7000ffcULL, false), 0x5ffcULL);
    // Frames outside the table, or of no local page, come back as all ones.
    EXPECT_EQ(bus_to_phys(0x90000000ULL, false), ~0ULL);
    EXPECT_EQ(bus_to_phys(0x50005000ULL, false), ~0ULL);
}

// Which mappings reach the device directly and which take the pool.
TEST(XenSwiotlbAddr, BounceDecision)
{
    domain d;
    const u64 mask32 = 0xffffffffULL, mask28 = 0x0fffffffULL, mask_pool_end = 0x50003fffULL;
    struct {
        const u64 *mask;
        phys_addr_t p;
        size_t size;
        bool force;
        bool bounce;
    } cases[] = {
        { &mask32, 0x3000, 4096, false, false },       // one page below the mask
        { &mask32, 0x3800, 4096, false, false },       // two consecutive frames
        { &mask32, 0x4800, 4096, false, true },        // PFN 5 is not frame 0x50005
        { &mask32, 0x4000, 4096, false, false },       // a whole page ending before PFN 5
        { &mask32, 0x1000, 3 * 4096 + 1, false, false },
        { &mask28, 0x3000, 16, false, true },          // frame above the mask
        { &mask_pool_end, 0x3ff0, 16, false, false },  // last byte exactly at the mask
        { &mask_pool_end, 0x3ff0, 17, false, true },   // one byte past it
        { nullptr, 0x3000, 16, false, true },          // a device without a mask
        { &mask32, 0x3000, 16, true, true },           // forced
        { &mask32, 100ULL << 12, 16, false, true },    // no machine frame
        { &mask32, 0x3f000, 2 * 4096, false, true },   // runs past the domain's end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << std::hex << c.p << " size=" << c.size
                                        << " force=" << c.force);
        EXPECT_EQ(needs_bounce(c.mask, c.p, c.size, c.force, false), c.bounce);
    }
    // An auto-translated domain's frames are contiguous as they are.
    EXPECT_FALSE(needs_bounce(&mask32, 0x4800, 4096, false, true));
}

} // namespace
