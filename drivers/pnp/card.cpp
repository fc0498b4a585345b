// Plug-and-play cards: a card groups the logical devices of one ISA PnP
// board; card drivers bind the whole card and claim its devices one by one.
#include "base.h"
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

LIST_HEAD(pnp_cards);
LIST_HEAD(pnp_card_drivers);
DEFINE_MUTEX(pnp_card_mutex);

static const struct pnp_card_device_id *match_card(struct pnp_card_driver *drv,
                                                   struct pnp_card *card)
{
    for (const struct pnp_card_device_id *drv_id = drv->id_table; drv_id->id[0]; drv_id++) {
        if (!compare_pnp_id(card->id, drv_id->id))
            continue;
        bool all = true;
        for (int i = 0; i < PNP_MAX_DEVICES && drv_id->devs[i].id[0]; i++) {
            bool found = false;
            struct pnp_dev *dev;
            list_for_each_entry(dev, &card->devices, card_list) {
                if (compare_pnp_id(dev->id, drv_id->devs[i].id)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                all = false;
                break;
            }
        }
        if (all)
            return drv_id;
    }
    return nullptr;
}

// The card driver hears of a link once, at the first of its devices to go;
// its other devices on the card drop the link with it, so their removal is
// the plain one. Decided per link under pnp_lock, not by switching the
// driver's remove, which every card the driver holds shares.
static void card_remove_first(struct pnp_dev *dev)
{
    struct pnp_card_link *link = nullptr;
    spin_lock(&pnp_lock);
    if (dev->card && dev->driver && dev->card_link) {
        link = dev->card_link;
        struct pnp_dev *pos;
        list_for_each_entry(pos, &dev->card->devices, card_list) {
            if (pos->card_link == link)
                pos->card_link = nullptr;
        }
    }
    dev->card_link = nullptr;
    spin_unlock(&pnp_lock);
    if (!link)
        return;
    if (link->driver->remove)
        link->driver->remove(link);
    kfree(link);
}

static int card_probe(struct pnp_card *card, struct pnp_card_driver *drv)
{
    lockdep_assert_held(&pnp_card_mutex);
    if (!drv->probe)
        return 0;
    const struct pnp_card_device_id *id = match_card(drv, card);
    if (!id)
        return 0;
    auto *clink = (struct pnp_card_link *)pnp_alloc(sizeof(struct pnp_card_link));
    if (!clink)
        return 0;
    clink->card = card;
    clink->driver = drv;
    clink->pm_state = PMSG_ON;
    if (drv->probe(clink, id) >= 0)
        return 1;

    struct pnp_dev *dev;
    list_for_each_entry(dev, &card->devices, card_list) {
        if (dev->card_link == clink)
            pnp_release_card_device(dev);
    }
    kfree(clink);
    return 0;
}

static void pnp_free_card_ids(struct pnp_card *card)
{
    pnp_free_ids(card->id);
    card->id = nullptr;
}

static void pnp_release_card(struct device *dmdev)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    pnp_free_card_ids(card);
    kfree(card);
}

struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid)
{
    auto *card = (struct pnp_card *)kzalloc(sizeof(struct pnp_card), GFP_KERNEL);
    if (!card)
        return nullptr;
    INIT_LIST_HEAD(&card->devices);
    INIT_LIST_HEAD(&card->global_list);
    INIT_LIST_HEAD(&card->protocol_list);
    card->protocol = protocol;
    card->number = (unsigned char)id;
    card->dev.parent = &card->protocol->dev;
    dev_set_name(&card->dev, "%02x:%02x", card->protocol->number, card->number);
    card->dev.coherent_dma_mask = DMA_BIT_MASK(24);
    card->dev.dma_mask = &card->dev.coherent_dma_mask;
    if (!pnp_append_id(&card->id, pnpid)) {
        kfree(card);
        return nullptr;
    }
    return card;
}

static ssize_t name_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    return scnprintf(buf, PAGE_SIZE, "%s\n", card->name);
}
static DEVICE_ATTR_RO(name);

static ssize_t card_id_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    char *str = buf;
    for (struct pnp_id *pos = card->id; pos; pos = pos->next)
        str += scnprintf(str, PAGE_SIZE - (str - buf), "%s\n", pos->id);
    return str - buf;
}
static DEVICE_ATTR_RO(card_id);

static int pnp_interface_attach_card(struct pnp_card *card)
{
    int rc = device_create_file(&card->dev, &dev_attr_name);
    if (rc)
        return rc;
    rc = device_create_file(&card->dev, &dev_attr_card_id);
    if (rc) {
        device_remove_file(&card->dev, &dev_attr_name);
        return rc;
    }
    return 0;
}

int pnp_add_card(struct pnp_card *card)
{
    card->dev.bus = nullptr;
    card->dev.release = &pnp_release_card;
    int error = device_register(&card->dev);
    if (error) {
        dev_err(&card->dev, "could not register (err=%d)\n", error);
        put_device(&card->dev);
        return error;
    }
    if (pnp_interface_attach_card(card))
        dev_warn(&card->dev, "card files not created\n");

    mutex_lock(&pnp_card_mutex);
    spin_lock(&pnp_lock);
    list_add_tail(&card->global_list, &pnp_cards);
    list_add_tail(&card->protocol_list, &card->protocol->cards);
    spin_unlock(&pnp_lock);

    struct pnp_dev *dev;
    list_for_each_entry(dev, &card->devices, card_list) {
        if (__pnp_add_device(dev))
            dev_err(&dev->dev, "could not register\n");
    }

    struct pnp_card_driver *drv;
    list_for_each_entry(drv, &pnp_card_drivers, global_list)
        card_probe(card, drv);
    mutex_unlock(&pnp_card_mutex);
    return 0;
}

// Off the lists first, so that no walker of them finds a card on its way
// out; the card's own device goes last: its release may free the card.
void pnp_remove_card(struct pnp_card *card)
{
    mutex_lock(&pnp_card_mutex);
    spin_lock(&pnp_lock);
    list_del(&card->global_list);
    list_del(&card->protocol_list);
    spin_unlock(&pnp_lock);
    struct pnp_dev *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
        pnp_remove_card_device(dev);
    device_unregister(&card->dev);
    mutex_unlock(&pnp_card_mutex);
}

int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
    dev->dev.parent = &card->dev;
    dev->card_link = nullptr;
    dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number,
                 dev->number);
    spin_lock(&pnp_lock);
    dev->card = card;
    list_add_tail(&dev->card_list, &card->devices);
    spin_unlock(&pnp_lock);
    return 0;
}

// The driver lets go while the device is still on its card: with the card
// cleared first, the card driver's remove would never run and its link
// would outlive the card.
void pnp_remove_card_device(struct pnp_dev *dev)
{
    device_release_driver(&dev->dev);
    spin_lock(&pnp_lock);
    dev->card = nullptr;
    list_del(&dev->card_list);
    spin_unlock(&pnp_lock);
    __pnp_remove_device(dev);
}

struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id,
                                        struct pnp_dev *from)
{
    if (!clink || !id)
        return nullptr;
    struct pnp_card *card = clink->card;
    struct pnp_card_driver *drv = clink->driver;
    struct list_head *pos;
    if (!from) {
        pos = card->devices.next;
    } else {
        if (from->card != card)
            return nullptr;
        pos = from->card_list.next;
    }
    for (; pos != &card->devices; pos = pos->next) {
        struct pnp_dev *dev = list_entry(pos, struct pnp_dev, card_list);
        if (!compare_pnp_id(dev->id, id))
            continue;
        // A plain driver may hold the device already (bound under the device
        // lock when it was registered): it is not free, and its driver
        // pointer is not ours to overwrite or clear.
        device_lock(&dev->dev);
        if (dev->card_link || dev->dev.driver) {
            device_unlock(&dev->dev);
            continue;
        }
        dev->card_link = clink;
        dev->dev.driver = &drv->link.driver;
        if (pnp_device_probe(&dev->dev) || device_bind_driver(&dev->dev)) {
            dev->dev.driver = nullptr;
            dev->card_link = nullptr;
            device_unlock(&dev->dev);
            return nullptr;
        }
        device_unlock(&dev->dev);
        return dev;
    }
    return nullptr;
}

// The device drops its link before it is unbound, so that its removal is
// the plain one; the driver's remove stays the same for its other cards.
// The binding is tested and released in one step under the device lock,
// which every binding and unbinding holds.
void pnp_release_card_device(struct pnp_dev *dev)
{
    device_lock(&dev->dev);
    if (dev->driver) {
        spin_lock(&pnp_lock);
        dev->card_link = nullptr;
        spin_unlock(&pnp_lock);
        __device_release_driver(&dev->dev);
    }
    device_unlock(&dev->dev);
}

static int card_suspend(struct pnp_dev *dev, pm_message_t state)
{
    // A device whose card driver already let go of the card has no link.
    struct pnp_card_link *link = dev->card_link;
    if (!link || link->pm_state.event == state.event)
        return 0;
    link->pm_state = state;
    return link->driver->suspend(link, state);
}

static int card_resume(struct pnp_dev *dev)
{
    struct pnp_card_link *link = dev->card_link;
    if (!link || link->pm_state.event == PM_EVENT_ON)
        return 0;
    link->pm_state = PMSG_ON;
    link->driver->resume(link);
    return 0;
}

int pnp_register_card_driver(struct pnp_card_driver *drv)
{
    drv->link.name = drv->name;
    drv->link.id_table = nullptr;
    drv->link.flags = drv->flags;
    drv->link.probe = nullptr;
    drv->link.remove = &card_remove_first;
    drv->link.suspend = drv->suspend ? card_suspend : nullptr;
    drv->link.resume = drv->resume ? card_resume : nullptr;

    int error = pnp_register_driver(&drv->link);
    if (error < 0)
        return error;

    mutex_lock(&pnp_card_mutex);
    spin_lock(&pnp_lock);
    list_add_tail(&drv->global_list, &pnp_card_drivers);
    spin_unlock(&pnp_lock);

    struct pnp_card *card;
    list_for_each_entry(card, &pnp_cards, global_list)
        card_probe(card, drv);
    mutex_unlock(&pnp_card_mutex);
    return 0;
}

void pnp_unregister_card_driver(struct pnp_card_driver *drv)
{
    mutex_lock(&pnp_card_mutex);
    spin_lock(&pnp_lock);
    list_del(&drv->global_list);
    spin_unlock(&pnp_lock);
    pnp_unregister_driver(&drv->link);
    mutex_unlock(&pnp_card_mutex);
}

} // extern "C"
