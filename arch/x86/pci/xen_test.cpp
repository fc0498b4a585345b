#include <gtest/gtest.h>
#include <x86/xen/pci.h>

namespace {

// The message written for a PIRQ names that PIRQ when read back, the low
// byte in the destination field and the rest in the high address word.
TEST(XenPciMsi, PirqMessageRoundTrip)
{
    struct {
        u32 pirq, lo, hi;
    } cases[] = {
        { 0, 0xfee00000, 0 },
        { 0x17, 0xfee17000, 0 },
        { 0xff, 0xfeeff000, 0 },
        { 0x100, 0xfee00000, 0x100 },
        { 0x1234, 0xfee34000, 0x1200 },
        { 0x7fff, 0xfeeff000, 0x7f00 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xen_pci::msg_address_lo(c.pirq), c.lo) << c.pirq;
        EXPECT_EQ(xen_pci::msg_address_hi(c.pirq), c.hi) << c.pirq;
        EXPECT_EQ(xen_pci::msg_pirq(c.lo, c.hi), c.pirq) << c.pirq;
    }
    // Bits below the destination field are not part of the PIRQ.
    EXPECT_EQ(xen_pci::msg_pirq(0xfee17ffc, 0x200), 0x217u);
}

} // namespace
