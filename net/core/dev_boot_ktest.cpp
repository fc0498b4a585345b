// The "netdev=" and "ether=" boot options, as the boot ktest-netdev-boot
// gives them: "netdev=0x109,0x12280,0xd0000,0xd3fff,tvboot0"
// "ether=5,0x300,tvboot1" "netdev=7,0x310,tvboot-long-name-cut"
// "netdev=3,0x320," (no name: ignored). Named-only: it needs those options.
#include "rxdev_fixture.h"
#include "dev_internal.h"
#include <tovra/errno.h>

using namespace rxtest;

KTEST(netdev_boot, options_fill_slots_at_the_widths_of_ifmap)
{
    const struct {
        const char *name;
        unsigned int irq, base;
        unsigned long mem_start, mem_end;
    } want[] = {
        // The interrupt kept in 8 bits, the I/O base in 16.
        {"tvboot0", 0x09, 0x2280, 0xd0000, 0xd3fff},
        {"tvboot1", 5, 0x300, 0, 0},
        {"tvboot-long-nam", 7, 0x310, 0, 0},
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
        const auto &w = want[i];
        const struct netdev_boot_setup &s = dev_boot_setup[i];
        KEXPECT(!strcmp(s.name, w.name), "slot %u: '%s'", i, s.name);
        KEXPECT_EQ(s.map.irq, w.irq, "slot %u", i);
        KEXPECT_EQ(s.map.base_addr, w.base, "slot %u", i);
        KEXPECT_EQ(s.map.mem_start, w.mem_start, "slot %u", i);
        KEXPECT_EQ(s.map.mem_end, w.mem_end, "slot %u", i);
    }
    // The option without a name took no slot.
    KEXPECT_EQ(dev_boot_setup[3].name[0], '\0');
}

KTEST(netdev_boot, devices_and_probes_find_their_entries)
{
    struct net_device *dev = create("tvboot0");
    KASSERT(dev);
    dev->irq = 0;
    dev->base_addr = 0;
    KEXPECT_EQ(netdev_boot_setup_check(dev), 1);
    KEXPECT_EQ(dev->irq, 9);
    KEXPECT_EQ(dev->base_addr, 0x2280ul);
    KEXPECT_EQ(dev->mem_start, 0xd0000ul);
    KEXPECT_EQ(dev->mem_end, 0xd3fffUL);
    struct net_device *other = create("tvother%d");
    KASSERT(other);
    KEXPECT_EQ(netdev_boot_setup_check(other), 0);

    rtnl_lock();
    // A probe asks by prefix and unit: an existing device answers 1.
    KEXPECT_EQ(netdev_boot_base("tvboot", 0), 1ul);
    KEXPECT_EQ(netdev_boot_base("tvboot", 1), 0x300ul);
    KEXPECT_EQ(netdev_boot_base("tvboot", 2), 0ul);
    rtnl_unlock();
    destroy(other);
    destroy(dev);
}

KTEST(netdev_boot, a_full_table_ignores_more)
{
    static struct netdev_boot_setup saved[NETDEV_BOOT_SETUP_MAX];
    memcpy(saved, dev_boot_setup, sizeof(saved));
    int stored = 0;
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX + 2; i++) {
        char opt[32];
        snprintf(opt, sizeof(opt), "%d,0x%x,tvfill%d", i, 0x400 + i, i);
        stored += netdev::boot_setup(opt);
    }
    // Three slots were taken at boot.
    KEXPECT_EQ(stored, NETDEV_BOOT_SETUP_MAX - 3);
    KEXPECT(!strcmp(dev_boot_setup[NETDEV_BOOT_SETUP_MAX - 1].name, "tvfill4"));
    KEXPECT_EQ(netdev::boot_setup("1,2,"), 0);
    memcpy(dev_boot_setup, saved, sizeof(saved));
}
