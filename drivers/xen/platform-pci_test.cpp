#include <gtest/gtest.h>
#include <tovra/xen/platform_pci.h>

TEST(xen_platform_pci, callback_via_is_the_line_or_the_devices_pin)
{
    // The fifth row packs segment 7, bus 2, devfn 0x19 and pin 4 less one.
    struct {
        unsigned int irq, segment, bus, devfn, pin;
        u64 want;
    } cases[] = {
        { 11, 0, 0, 0x18, 1, 11 },
        { 15, 3, 4, 0x20, 2, 15 },
        { 28, 0, 0, 0x18, 1, 0x0100000000001800ULL },
        { 16, 0, 0, 0x18, 1, 0x0100000000001800ULL },
        { 40, 7, 2, 0x19, 4, 0x0100000700021903ULL },
        { 40, 0xffff, 0xff, 0xff, 3, 0x0100ffff00ffff02ULL },
    };
    for (auto &c : cases)
        EXPECT_EQ(xen_platform::callback_via(c.irq, c.segment, c.bus, c.devfn, c.pin), c.want)
            << "irq " << c.irq << " seg " << c.segment << " bus " << c.bus << " devfn "
            << c.devfn << " pin " << c.pin;
}
