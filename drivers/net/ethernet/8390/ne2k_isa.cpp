// NE2000 ISA boards: the NS8390 core library on a board at a configured
// I/O base and interrupt line (the emulator's card: 0x300, line 5 here).
// Built into the test image, the parameters keep the module's name.
#ifndef MODULE
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#endif
#include "ne2k.h"
#include <tovra/etherdevice.h>
#include <tovra/isa.h>
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <x86/io.h>

MODULE_DESCRIPTION("NE2000 ISA driver");
MODULE_LICENSE("GPL");

namespace {

constexpr const char DRV_NAME[] = "ne2k_isa";
int io = 0x300;
int irq = 5;
unsigned int ne2k_isa_msg_enable;

// A board answers at io: the command register is not floating, it resets
// and its PROM carries the NE2000 signature.
int ne2k_isa_match(struct device *pdev, unsigned int)
{
    if (io <= 0 || io > 0xffff - NE_IO_EXTENT || irq <= 0 || irq >= 16)
        return 0;
    if (!request_region((unsigned long)io, NE_IO_EXTENT, DRV_NAME))
        return 0;
    unsigned char prom[16];
    bool found = inb((u16)io) != 0xFF && !ne2k_reset((unsigned long)io);
    if (found) {
        ne2k_read_prom((unsigned long)io, prom);
        found = prom[14] == 0x57 && prom[15] == 0x57;
    }
    release_region((unsigned long)io, NE_IO_EXTENT);
    if (!found)
        dev_info(pdev, "no NE2000 at %#x\n", io);
    return found;
}

int ne2k_isa_probe(struct device *pdev, unsigned int)
{
    unsigned long ioaddr = (unsigned long)io;
    if (!request_region(ioaddr, NE_IO_EXTENT, DRV_NAME))
        return -EBUSY;
    struct net_device *dev = alloc_ei_netdev();
    if (!dev) {
        release_region(ioaddr, NE_IO_EXTENT);
        return -ENOMEM;
    }
    unsigned char prom[16];
    ne2k_read_prom(ioaddr, prom);
    SET_NETDEV_DEV(dev, pdev);
    dev->base_addr = ioaddr;
    dev->irq = irq;
    dev->netdev_ops = &ne2k_netdev_ops;
    memcpy(dev->dev_addr, prom, ETH_ALEN);
    memcpy(dev->perm_addr, prom, ETH_ALEN);
    ne2k_setup_board(dev, DRV_NAME);
    ((struct ei_device *)netdev_priv(dev))->msg_enable = ne2k_isa_msg_enable;
    // An ISA line is not shared (its pin may still be level-triggered:
    // the firmware makes it so for line 5 on the emulator's machine).
    ((struct ei_device *)netdev_priv(dev))->priv = 0;
    NS8390_init(dev, 0);
    int ret = register_netdev(dev);
    if (ret) {
        free_netdev(dev);
        release_region(ioaddr, NE_IO_EXTENT);
        return ret;
    }
    dev_set_drvdata(pdev, dev);
    netdev_info(dev, "NE2000 (ISA) found at %#lx, IRQ %d, %pM.\n", ioaddr, dev->irq, dev->dev_addr);
    return 0;
}

int ne2k_isa_remove(struct device *pdev, unsigned int)
{
    struct net_device *dev = (struct net_device *)dev_get_drvdata(pdev);
    unregister_netdev(dev);
    release_region(dev->base_addr, NE_IO_EXTENT);
    free_netdev(dev);
    dev_set_drvdata(pdev, nullptr);
    return 0;
}

} // namespace

struct isa_driver ne2k_isa_driver = {
    .match = ne2k_isa_match,
    .probe = ne2k_isa_probe,
    .remove = ne2k_isa_remove,
    .driver = {.name = DRV_NAME},
};

namespace {

int __init ne2k_isa_init(void)
{
    return isa_register_driver(&ne2k_isa_driver, 1);
}

void __exit ne2k_isa_exit(void)
{
    isa_unregister_driver(&ne2k_isa_driver);
}

} // namespace

module_init(ne2k_isa_init);
module_exit(ne2k_isa_exit);
module_param(io, int, 0444);
MODULE_PARM_DESC(io, "I/O base address of the board");
MODULE_INFO(parmtype, "io:int");
module_param(irq, int, 0444);
MODULE_PARM_DESC(irq, "interrupt line of the board");
MODULE_INFO(parmtype, "irq:int");
module_param_named(msg_enable, ne2k_isa_msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see tovra/netdevice.h for bitmap)");
MODULE_INFO(parmtype, "msg_enable:uint");
