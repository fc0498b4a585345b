// NE2000-compatible PCI boards (the RTL-8029 that the emulator offers):
// the NS8390 core library on the board's I/O window and shared line.
// Built into the test image, the parameters keep the module's name.
#ifndef MODULE
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#endif
#include "ne2k.h"
#include <tovra/etherdevice.h>
#include <tovra/pci.h>
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/interrupt.h>
#include <x86/io.h>

MODULE_DESCRIPTION("PCI NE2000 clone driver");
MODULE_LICENSE("GPL");

namespace {

unsigned int ne2k_pci_msg_enable;
constexpr const char DRV_NAME[] = "ne2k_pci";

int ne2k_pci_init_one(struct pci_dev *pdev, const struct pci_device_id *)
{
    int ret = pci_enable_device(pdev);
    if (ret)
        return ret;
    unsigned long ioaddr = (unsigned long)pci_resource_start(pdev, 0);
    if (!ioaddr || !(pci_resource_flags(pdev, 0) & IORESOURCE_IO)) {
        dev_err(&pdev->dev, "no I/O resource at PCI BAR #0\n");
        ret = -ENODEV;
        goto err_disable;
    }
    if (!request_region(ioaddr, NE_IO_EXTENT, DRV_NAME)) {
        dev_err(&pdev->dev, "I/O resource 0x%x @ 0x%lx busy\n", NE_IO_EXTENT, ioaddr);
        ret = -EBUSY;
        goto err_disable;
    }
    if (inb((u16)ioaddr) == 0xFF || ne2k_reset(ioaddr)) {
        dev_err(&pdev->dev, "no NE2000 answers at 0x%lx\n", ioaddr);
        ret = -ENODEV;
        goto err_release;
    }
    {
        struct net_device *dev = alloc_ei_netdev();
        if (!dev) {
            ret = -ENOMEM;
            goto err_release;
        }
        unsigned char prom[16];
        ne2k_read_prom(ioaddr, prom);
        SET_NETDEV_DEV(dev, &pdev->dev);
        dev->base_addr = ioaddr;
        dev->irq = (int)pdev->irq;
        dev->netdev_ops = &ne2k_netdev_ops;
        memcpy(dev->dev_addr, prom, ETH_ALEN);
        memcpy(dev->perm_addr, prom, ETH_ALEN);
        ne2k_setup_board(dev, DRV_NAME);
        struct ei_device *ei = (struct ei_device *)netdev_priv(dev);
        ei->msg_enable = ne2k_pci_msg_enable;
        ei->priv = IRQ_REQ_SHARED;
        NS8390_init(dev, 0);
        ret = register_netdev(dev);
        if (ret) {
            free_netdev(dev);
            goto err_release;
        }
        pci_set_drvdata(pdev, dev);
        netdev_info(dev, "NE2000 (PCI) found at %#lx, IRQ %d, %pM.\n", ioaddr, dev->irq,
                    dev->dev_addr);
    }
    return 0;

err_release:
    release_region(ioaddr, NE_IO_EXTENT);
err_disable:
    pci_disable_device(pdev);
    return ret;
}

void ne2k_pci_remove_one(struct pci_dev *pdev)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    unregister_netdev(dev);
    release_region(dev->base_addr, NE_IO_EXTENT);
    free_netdev(dev);
    pci_disable_device(pdev);
    pci_set_drvdata(pdev, nullptr);
}

// Sleep takes the card away from the network core first, so that nothing
// is handed to it and a transmit under way on another CPU has ended, then
// stops the chip: a frame left in a transmit buffer would be waited for
// after wake-up, when no interrupt can report it any more.
int ne2k_pci_suspend(struct pci_dev *pdev, pm_message_t state)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    netif_device_detach(dev);
    if (netif_running(dev)) {
        netif_tx_lock_bh(dev);
        netif_tx_unlock_bh(dev);
        ei_close(dev);
    }
    pci_save_state(pdev);
    pci_set_power_state(pdev, pci_choose_state(pdev, state));
    return 0;
}

// The board comes back from sleep reset: it is reset once more (the chip
// then reports it, which the reset waits for) and programmed as at open,
// both transmit buffers free, before the queue is woken.
int ne2k_pci_resume(struct pci_dev *pdev)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    (void)pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    // The probe's enable reference still stands (sleep keeps it): only the
    // decoding is set up again.
    int ret = pci_reenable_device(pdev);
    if (ret) {
        dev_err(&pdev->dev, "cannot enable the card after sleep: %d\n", ret);
        return ret;
    }
    if (netif_running(dev)) {
        struct ei_device *ei = ei_dev(dev);
        unsigned long flags;
        spin_lock_irqsave(&ei->page_lock, flags);
        ei->reset_8390(dev);
        NS8390_init(dev, 1);
        spin_unlock_irqrestore(&ei->page_lock, flags);
    }
    netif_device_attach(dev);
    return 0;
}

const struct pci_device_id ne2k_pci_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_REALTEK, PCI_DEVICE_ID_REALTEK_8029)},
    {},
};

} // namespace

struct pci_driver ne2k_pci_driver = {
    .name = DRV_NAME,
    .id_table = ne2k_pci_tbl,
    .probe = ne2k_pci_init_one,
    .remove = ne2k_pci_remove_one,
    .suspend = ne2k_pci_suspend,
    .resume = ne2k_pci_resume,
};

namespace {

int __init ne2k_pci_init(void)
{
    return pci_register_driver(&ne2k_pci_driver);
}

void __exit ne2k_pci_cleanup(void)
{
    pci_unregister_driver(&ne2k_pci_driver);
}

} // namespace

module_init(ne2k_pci_init);
module_exit(ne2k_pci_cleanup);
module_param_named(msg_enable, ne2k_pci_msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see tovra/netdevice.h for bitmap)");
MODULE_INFO(parmtype, "msg_enable:uint");
MODULE_ALIAS("pci:v000010ECd00008029sv*sd*bc*sc*i*");
