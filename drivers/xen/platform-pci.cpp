// The hypervisor's platform PCI device of an HVM guest: its line carries
// events when there is no callback vector, its memory window holds the
// grant table's frames, and finding it starts the grant table and xenbus.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/pci.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/platform_pci.h>

#define DRV_NAME "xen-platform-pci"

extern "C" {

unsigned long platform_mmio;
EXPORT_SYMBOL_GPL(platform_mmio);
unsigned long platform_mmiolen;
unsigned long platform_mmio_alloc;
u64 callback_via;

// Whether the set-up holds the device's line (no callback vector).
static bool platform_irq_taken;

unsigned long alloc_xen_mmio(unsigned long len)
{
    // Written so that a huge len cannot wrap past the check.
    BUG_ON(len > platform_mmiolen || platform_mmio_alloc > platform_mmiolen - len);
    unsigned long addr = platform_mmio + platform_mmio_alloc;
    platform_mmio_alloc += len;
    return addr;
}

static u64 get_callback_via(struct pci_dev *pdev)
{
    u8 pin = 0;
    pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
    return xen_platform::callback_via(pdev->irq, (unsigned int)pci_domain_nr(pdev->bus),
                                      pdev->bus->number, pdev->devfn, pin);
}

static irqreturn_t do_hvm_evtchn_intr(int, void *)
{
    xen_hvm_evtchn_do_upcall();
    return IRQ_HANDLED;
}

static int xen_allocate_irq(struct pci_dev *pdev)
{
    return request_irq(pdev->irq, do_hvm_evtchn_intr, IRQ_REQ_NOBALANCING | IRQ_TYPE_EDGE_RISING,
                       DRV_NAME, pdev);
}

static int platform_pci_resume(struct pci_dev *pdev)
{
    if (xen_have_vector_callback)
        return 0;
    int err = xen_set_callback_via(callback_via);
    if (err) {
        dev_err(&pdev->dev, "platform_pci_resume failure!\n");
        return err;
    }
    return 0;
}

static int platform_pci_init(struct pci_dev *pdev, const struct pci_device_id *)
{
    if (!xen_domain())
        return -ENODEV;
    int ret = pci_enable_device(pdev);
    if (ret < 0)
        return ret;

    unsigned long ioaddr = (unsigned long)pci_resource_start(pdev, 0);
    unsigned long iolen = (unsigned long)pci_resource_len(pdev, 0);
    unsigned long mmio_addr = (unsigned long)pci_resource_start(pdev, 1);
    unsigned long mmio_len = (unsigned long)pci_resource_len(pdev, 1);
    unsigned long grant_frames;
    bool callback_set = false;
    if (!mmio_addr || !mmio_len || !ioaddr || !iolen) {
        dev_err(&pdev->dev, "no resources found\n");
        ret = -ENOENT;
        goto pci_out;
    }
    if ((ret = pci_request_region(pdev, 1, DRV_NAME)))
        goto pci_out;
    if ((ret = pci_request_region(pdev, 0, DRV_NAME)))
        goto mem_out;
    platform_mmio = mmio_addr;
    platform_mmiolen = mmio_len;
    platform_mmio_alloc = 0;

    if (!xen_have_vector_callback) {
        if ((ret = xen_allocate_irq(pdev))) {
            dev_warn(&pdev->dev, "request_irq failed err=%d\n", ret);
            goto out;
        }
        platform_irq_taken = true;
        callback_via = get_callback_via(pdev);
        if ((ret = xen_set_callback_via(callback_via))) {
            dev_warn(&pdev->dev, "Unable to set the evtchn callback err=%d\n", ret);
            goto out;
        }
        callback_set = true;
    }

    // The window holds at least the frames asked for, or the set-up fails
    // here rather than in alloc_xen_mmio.
    grant_frames = (unsigned long)gnttab_max_grant_frames() * PAGE_SIZE;
    if (grant_frames > platform_mmiolen) {
        ret = -ENOSPC;
        goto out;
    }
    if ((ret = gnttab_setup_auto_xlat_frames(alloc_xen_mmio(grant_frames))))
        goto out;
    if ((ret = gnttab_init())) {
        gnttab_free_auto_xlat_frames();
        goto out;
    }
    xenbus_probe(nullptr);
    return 0;

out:
    // Events must not go on being signalled on a line about to lose its
    // handler.
    if (callback_set)
        xen_set_callback_via(0);
    if (platform_irq_taken)
        free_irq(pdev->irq, pdev);
    platform_irq_taken = false;
    platform_mmio = platform_mmiolen = platform_mmio_alloc = 0;
    pci_release_region(pdev, 0);
mem_out:
    pci_release_region(pdev, 1);
pci_out:
    pci_disable_device(pdev);
    return ret;
}

// The device never leaves a running guest; a test's stand-in does, and
// takes the window and the line with it (the grant frames stay where the
// grant table put them).
static void platform_pci_remove(struct pci_dev *pdev)
{
    if (platform_irq_taken) {
        xen_set_callback_via(0);
        free_irq(pdev->irq, pdev);
    }
    platform_irq_taken = false;
    platform_mmio = platform_mmiolen = platform_mmio_alloc = 0;
    pci_release_region(pdev, 0);
    pci_release_region(pdev, 1);
    pci_disable_device(pdev);
}

static const struct pci_device_id platform_pci_tbl[] = {
    { XEN_PLATFORM_VENDOR_ID, XEN_PLATFORM_DEVICE_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0 },
    {},
};

struct pci_driver platform_driver = {
    .name = DRV_NAME,
    .id_table = platform_pci_tbl,
    .probe = platform_pci_init,
    .remove = platform_pci_remove,
    .resume_early = platform_pci_resume,
    // Unbinding would free the window under the grant table.
    .driver = { .suppress_bind_attrs = true },
};

static int __init platform_pci_module_init(void)
{
    return pci_register_driver(&platform_driver);
}
device_initcall(platform_pci_module_init);

} // extern "C"
