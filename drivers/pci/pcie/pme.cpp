// The native PME service of root ports: the port's PME interrupt, the
// requester it reports found on the buses below and woken, and the marks
// that tell power management these devices signal PME by interrupt.
#include <tovra/pm_runtime.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/pci.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include "../pci.h"
#include "pme_internal.h"
#include "portdrv.h"

extern "C" {

// Not discarded after start-up: the suite runs it on its own words.
int pcie_pme_setup(char *str)
{
    if (!strncmp(str, "nomsi", 5))
        pcie_pme_msi_disabled = true;
    return 1;
}
__setup("pcie_pme=", pcie_pme_setup);

void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable)
{
    pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, enable ? 0 : PCI_EXP_RTCTL_PMEIE,
                                       enable ? PCI_EXP_RTCTL_PMEIE : 0);
}

}  // extern "C"

namespace {

void pcie_pme_wake(struct pci_dev *dev, bool event)
{
    dev->pme_poll = 0;
    if (event)
        pm_wakeup_event(&dev->dev, 100);
    pm_request_resume(&dev->dev);
    dev_dbg(&dev->dev, "PME: waking\n");
}

}  // namespace

extern "C" {

// Conventional PCI functions below bus whose PME status is set; checking
// clears it. Under pci_bus_sem.
static bool pcie_pme_walk_bus(struct pci_bus *bus)
{
    bool ret = false;
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_is_pcie(dev) && pci_check_pme_status(dev)) {
            pcie_pme_wake(dev, true);
            ret = true;
        }
        if (dev->subordinate && pcie_pme_walk_bus(dev->subordinate))
            ret = true;
    }
    return ret;
}

}  // extern "C"

namespace {

// A PCI Express to PCI bridge reports its conventional functions' PME with
// its secondary bus number and devfn 0. Under pci_bus_sem.
bool pcie_pme_from_pci_bridge(struct pci_bus *bus, u8 devfn)
{
    if (devfn)
        return false;
    struct pci_dev *dev = bus->self;
    return dev && pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_PCI_BRIDGE &&
           pcie_pme_walk_bus(bus);
}

void pcie_pme_handle_request(struct pci_dev *port, u16 req_id)
{
    const u8 busnr = (u8)(req_id >> 8), devfn = (u8)req_id;
    bool found = false;

    if (port->devfn == devfn && port->bus->number == busnr) {
        port->pme_poll = 0;
        if (pci_check_pme_status(port)) {
            pcie_pme_wake(port, false);
            found = true;
        } else if (port->subordinate) {
            // On behalf of a conventional function below the port.
            down_read(&pci_bus_sem);
            found = pcie_pme_walk_bus(port->subordinate);
            up_read(&pci_bus_sem);
        }
        goto out;
    }

    {
        // Found and used in one section: a hot-plug removal unlinks a bus
        // under pci_bus_sem before it frees it.
        down_read(&pci_bus_sem);
        struct pci_bus *bus = pci_find_bus_locked(pci_domain_nr(port->bus), busnr);
        if (bus)
            found = pcie_pme_from_pci_bridge(bus, devfn);
        if (bus && !found) {
            struct pci_dev *dev = nullptr, *pdev;
            list_for_each_entry(pdev, &bus->devices, bus_list) {
                if (pdev->devfn == devfn) {
                    dev = pdev;
                    break;
                }
            }
            if (dev) {
                if (pci_check_pme_status(dev)) {
                    pcie_pme_wake(dev, true);
                    found = true;
                }
            } else if (devfn) {
                // The function may be behind a bridge that reported it as
                // its own.
                dev_dbg(&port->dev,
                        "PME interrupt generated for non-existent device %02x:%02x.%d\n", busnr,
                        PCI_SLOT(devfn), PCI_FUNC(devfn));
                found = pcie_pme_from_pci_bridge(bus, 0);
            }
        }
        up_read(&pci_bus_sem);
    }
out:
    if (!found)
        dev_dbg(&port->dev, "Spurious native PME interrupt!\n");
}

}  // namespace

extern "C" {

// Drains the port's requests with its interrupt off; a request queued
// behind the one reported shows up once that one's status is cleared.
void pcie_pme_work_fn(struct work_struct *work)
{
    auto *data = container_of(work, struct pcie_pme_service_data, work);
    struct pci_dev *port = data->srv->port;
    spin_lock_irq(&data->lock);
    for (;;) {
        if (data->noirq)
            break;
        u32 rtsta = 0;
        pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
        if (rtsta & PCI_EXP_RTSTA_PME) {
            pcie_clear_root_pme_status(port);
            spin_unlock_irq(&data->lock);
            pcie_pme_handle_request(port, (u16)(rtsta & 0xffff));
            spin_lock_irq(&data->lock);
            continue;
        }
        if (!(rtsta & PCI_EXP_RTSTA_PENDING))
            break;
        spin_unlock_irq(&data->lock);
        cpu_relax();
        spin_lock_irq(&data->lock);
    }
    if (!data->noirq)
        pcie_pme_interrupt_enable(port, true);
    spin_unlock_irq(&data->lock);
}

irqreturn_t pcie_pme_irq(int irq, void *context)
{
    auto *data = (struct pcie_pme_service_data *)get_service_data((struct pcie_device *)context);
    struct pci_dev *port = data->srv->port;
    unsigned long flags;
    spin_lock_irqsave(&data->lock, flags);
    u32 rtsta = 0;
    pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
    if (!(rtsta & PCI_EXP_RTSTA_PME)) {
        spin_unlock_irqrestore(&data->lock, flags);
        return IRQ_NONE;
    }
    pcie_pme_interrupt_enable(port, false);
    spin_unlock_irqrestore(&data->lock, flags);
    // The system queue, not the freezable one: wake-ups during a sleep
    // transition still need handling.
    schedule_work(&data->work);
    return IRQ_HANDLED;
}

static int pcie_pme_set_native(struct pci_dev *dev, void *data)
{
    dev_info(&dev->dev, "Signaling PME through PCIe PME interrupt\n");
    dev->pme_interrupt = 1;
    dev->dev.power.run_wake = true;
    return 0;
}

}  // extern "C"

namespace {

void pcie_pme_mark_devices(struct pci_dev *port)
{
    pcie_pme_set_native(port, nullptr);
    if (port->subordinate) {
        pci_walk_bus(port->subordinate, pcie_pme_set_native, nullptr);
    } else {
        struct pci_bus *bus = port->bus;
        // An event collector reports for the integrated endpoints beside it.
        if (pci_pcie_type(port) != PCI_EXP_TYPE_RC_EC || !bus)
            return;
        down_read(&pci_bus_sem);
        struct pci_dev *dev;
        list_for_each_entry(dev, &bus->devices, bus_list) {
            if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
                pcie_pme_set_native(dev, nullptr);
        }
        up_read(&pci_bus_sem);
    }
}

}  // namespace

extern "C" {

int pcie_pme_probe(struct pcie_device *srv)
{
    auto *data = (struct pcie_pme_service_data *)kzalloc(sizeof(struct pcie_pme_service_data), GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    spin_lock_init(&data->lock);
    INIT_WORK(&data->work, pcie_pme_work_fn);
    data->srv = srv;
    set_service_data(srv, data);

    struct pci_dev *port = srv->port;
    pcie_pme_interrupt_enable(port, false);
    pcie_clear_root_pme_status(port);

    int ret = srv->irq < 0 ? -EINVAL
                           : request_irq((unsigned int)srv->irq, pcie_pme_irq, IRQ_REQ_SHARED,
                                         "PCIe PME", srv);
    if (ret) {
        set_service_data(srv, nullptr);
        kfree(data);
        return ret;
    }
    pcie_pme_mark_devices(port);
    pcie_pme_interrupt_enable(port, true);
    return 0;
}

int pcie_pme_suspend(struct pcie_device *srv)
{
    auto *data = (struct pcie_pme_service_data *)get_service_data(srv);
    struct pci_dev *port = srv->port;
    spin_lock_irq(&data->lock);
    pcie_pme_interrupt_enable(port, false);
    pcie_clear_root_pme_status(port);
    data->noirq = true;
    spin_unlock_irq(&data->lock);
    synchronize_irq((unsigned int)srv->irq);
    return 0;
}

int pcie_pme_resume(struct pcie_device *srv)
{
    auto *data = (struct pcie_pme_service_data *)get_service_data(srv);
    struct pci_dev *port = srv->port;
    spin_lock_irq(&data->lock);
    data->noirq = false;
    pcie_clear_root_pme_status(port);
    pcie_pme_interrupt_enable(port, true);
    spin_unlock_irq(&data->lock);
    return 0;
}

// The work item may still be running after the suspend: it sees noirq and
// stops, and is waited for before the data goes.
void pcie_pme_remove(struct pcie_device *srv)
{
    auto *data = (struct pcie_pme_service_data *)get_service_data(srv);
    pcie_pme_suspend(srv);
    free_irq((unsigned int)srv->irq, srv);
    cancel_work_sync(&data->work);
    set_service_data(srv, nullptr);
    kfree(data);
}

struct pcie_port_service_driver pcie_pme_driver = {
    .name = "pcie_pme",
    .probe = pcie_pme_probe,
    .remove = pcie_pme_remove,
    .suspend = pcie_pme_suspend,
    .resume = pcie_pme_resume,
    .port_type = PCI_EXP_TYPE_ROOT_PORT,
    .service = PCIE_PORT_SERVICE_PME,
};

static int __init pcie_pme_service_init(void)
{
    return pcie_port_service_register(&pcie_pme_driver);
}
device_initcall(pcie_pme_service_init);

}  // extern "C"
