// Plug-and-play core: protocols, their numbering and the registration of
// devices on the bus.
#include "base.h"
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// Gives each protocol a number and a parent device, and carries its devices from allocation
// through listing and registration to their final release. A protocol has to be registered before
// devices are allocated for it, because their names contain its number. A device joins the global
// list and its protocol's list before the driver core sees it, and leaves both before it is
// unregistered. The spinlock guards these lists; changes to the device lists also hold the
// resource mutex, taken first because it can sleep.
DEFINE_SPINLOCK(pnp_lock);
int pnp_platform_devices;
LIST_HEAD(pnp_protocols);
LIST_HEAD(pnp_global);

static void pnp_remove_protocol(struct pnp_protocol *protocol)
{
    spin_lock(&pnp_lock);
    list_del(&protocol->protocol_list);
    spin_unlock(&pnp_lock);
}

int pnp_register_protocol(struct pnp_protocol *protocol)
{
    INIT_LIST_HEAD(&protocol->devices);
    INIT_LIST_HEAD(&protocol->cards);
    int nodenum = 0;

    spin_lock(&pnp_lock);
    // The lowest number no registered protocol holds.
    struct pnp_protocol *cur;
restart:
    list_for_each_entry(cur, &pnp_protocols, protocol_list) {
        if (cur->number == nodenum) {
            // The list is not sorted by number, so an entry already passed may hold the new
            // candidate: with 1, 0 listed, 0 is taken, then 1, and the third pass settles on 2.
            nodenum++;
            goto restart;
        }
    }
    protocol->number = (unsigned char)nodenum;
    // Listed under the same lock hold as the search, so two registrations cannot pick the same
    // number.
    list_add_tail(&protocol->protocol_list, &pnp_protocols);
    spin_unlock(&pnp_lock);

    dev_set_name(&protocol->dev, "pnp%d", nodenum);
    int ret = device_register(&protocol->dev);
    if (ret)
        pnp_remove_protocol(protocol);
    return ret;
}

void pnp_unregister_protocol(struct pnp_protocol *protocol)
{
    pnp_remove_protocol(protocol);
    device_unregister(&protocol->dev);
}

static void pnp_release_device(struct device *dmdev)
{
    struct pnp_dev *dev = to_pnp_dev(dmdev);
    pnp_free_ids(dev->id);
    pnp_free_resources(dev);
    pnp_free_options(dev);
    kfree(dev);
}

struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
    auto *dev = (struct pnp_dev *)kzalloc(sizeof(struct pnp_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->resources);
    INIT_LIST_HEAD(&dev->options);
    INIT_LIST_HEAD(&dev->global_list);
    INIT_LIST_HEAD(&dev->protocol_list);
    INIT_LIST_HEAD(&dev->card_list);
    INIT_LIST_HEAD(&dev->rdev_list);
    dev->protocol = protocol;
    dev->number = id;
    // 24 bits reach addresses up to 0xffffff, the first 16 MiB.
    dev->dma_mask = DMA_BIT_MASK(24);

    dev->dev.parent = &dev->protocol->dev;
    dev->dev.bus = &pnp_bus_type;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = dev->dma_mask;
    dev->dev.release = &pnp_release_device;

    // Protocol 0 and id 10 give "00:0a".
    dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number);

    if (!pnp_add_id(dev, pnpid)) {
        kfree(dev);
        return nullptr;
    }
    return dev;
}

// The global list changes under the resource mutex too: the conflict
// checks walk it, and every device's resources, under that mutex alone.
static void pnp_delist_device(struct pnp_dev *dev)
{
    mutex_guard g(&pnp_res_mutex);
    spin_lock(&pnp_lock);
    list_del(&dev->global_list);
    list_del(&dev->protocol_list);
    spin_unlock(&pnp_lock);
}

int __pnp_add_device(struct pnp_dev *dev)
{
    pnp_fixup_device(dev);
    dev->status = PNP_READY;
    mutex_lock(&pnp_res_mutex);
    spin_lock(&pnp_lock);
    list_add_tail(&dev->global_list, &pnp_global);
    list_add_tail(&dev->protocol_list, &dev->protocol->devices);
    spin_unlock(&pnp_lock);
    mutex_unlock(&pnp_res_mutex);
    if (dev->protocol->can_wakeup)
        dev->dev.power.can_wakeup = dev->protocol->can_wakeup(dev);
    // Registration can bind a driver at once, so status and list membership are settled by now; a
    // failure undoes only the listing and leaves dev allocated.
    int ret = device_register(&dev->dev);
    if (ret)
        pnp_delist_device(dev);
    return ret;
}

int pnp_add_device(struct pnp_dev *dev)
{
    if (dev->card)
        return -EINVAL;
    int ret = __pnp_add_device(dev);
    if (ret)
        return ret;
    char buf[128];
    int len = 0;
    buf[0] = '\0';
    // scnprintf returns what it stored without the terminator, so len stays at most 127 and IDs
    // that don't fit are cut off.
    for (struct pnp_id *id = dev->id; id; id = id->next)
        len += scnprintf(buf + len, sizeof(buf) - len, " %s", id->id);
    dev_dbg(&dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf,
            dev->active ? "active" : "disabled");
    return 0;
}

void __pnp_remove_device(struct pnp_dev *dev)
{
    // Delisting comes first because unregistering may drop the last reference and free dev through
    // pnp_release_device.
    pnp_delist_device(dev);
    device_unregister(&dev->dev);
}

static int __init pnp_init(void)
{
    return bus_register(&pnp_bus_type);
}
subsys_initcall(pnp_init);

} // extern "C"
