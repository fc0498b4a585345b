// The least Ostrel framework its drivers need: a list of drivers, devices
// attached by driver name, subdevices with a sample ring each, private
// areas, the digital-I/O helpers, events and I/O-region claims. It keeps
// what a test needs to look at (the rings, the event count) in the records.
#include <tovra/ostrel.h>
#include <tovra/ioport.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/module.h>

// Drivers put themselves on a locked list, and a device finds its driver there by name. Attaching
// pins the driver's module and runs its attach callback, which can use the helpers here to create
// subdevices, private areas and region claims. Detaching runs the driver's callback, then frees
// what the subdevices own and drops the module. A failed attach goes through the same steps, so a
// driver's detach must cope with a device that is only partly set up.
MODULE_DESCRIPTION("Ostrel data-acquisition framework: the least its drivers call");
MODULE_LICENSE("GPL");

extern "C" {

const struct ostrel_lrange range_unipolar5 = { 1, { { 0, 5000000, 0 } } };
EXPORT_SYMBOL_GPL(range_unipolar5);

static struct ostrel_driver *ostrel_drivers;
static DEFINE_MUTEX(ostrel_drivers_lock);

int ostrel_driver_register(struct ostrel_driver *driver)
{
    mutex_guard g(&ostrel_drivers_lock);
    // The record itself is the list node, so it must stay in place until it is unregistered. New
    // drivers go in front, and of two with the same name the later one is found first.
    driver->next = ostrel_drivers;
    ostrel_drivers = driver;
    return 0;
}
EXPORT_SYMBOL_GPL(ostrel_driver_register);

int ostrel_driver_unregister(struct ostrel_driver *driver)
{
    mutex_guard g(&ostrel_drivers_lock);
    // Walking the links rather than the nodes lets the head be removed like any other entry.
    for (struct ostrel_driver **p = &ostrel_drivers; *p; p = &(*p)->next) {
        if (*p == driver) {
            *p = driver->next;
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL_GPL(ostrel_driver_unregister);

void *ostrel_alloc_spriv(struct ostrel_subdevice *s, size_t size)
{
    // The area comes zeroed and belongs to the subdevice: ostrel_free_subdevices frees it, so the
    // driver must not. The result is null when memory runs out.
    s->private_ = kzalloc(size, GFP_KERNEL);
    return s->private_;
}
EXPORT_SYMBOL_GPL(ostrel_alloc_spriv);

int ostrel_alloc_subdevices(struct ostrel_device *dev, int num_subdevices)
{
    if (num_subdevices < 1)
        return -EINVAL;
    auto *s = (struct ostrel_subdevice *)kcalloc((size_t)num_subdevices,
                                                 sizeof(struct ostrel_subdevice), GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    dev->subdevices = s;
    // Pointer and count are set before the rings are allocated. If one allocation fails, the
    // partial array stays on the device, and the failure path of ostrel_device_attach frees it.
    dev->n_subdevices = num_subdevices;
    for (int i = 0; i < num_subdevices; i++) {
        s[i].device = dev;
        s[i].async = (struct ostrel_async *)kzalloc(sizeof(struct ostrel_async), GFP_KERNEL);
        if (!s[i].async)
            return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ostrel_alloc_subdevices);

unsigned int ostrel_dio_update_state(struct ostrel_subdevice *s, unsigned int *data)
{
    // Shifting a 32-bit value by 32 is undefined, so 32 or more channels take the full mask
    // directly. Eight channels give 0xff.
    unsigned int chanmask = s->n_chan < 32 ? (1U << s->n_chan) - 1 : 0xffffffff;
    unsigned int mask = data[0] & chanmask;
    // data[0] selects the channels and data[1] holds their new levels. With state 6, a mask of 3
    // and bits of 1, the state becomes 5. The returned mask tells the caller which channels were
    // written, and 0 means none.
    if (mask)
        s->state = (s->state & ~mask) | (data[1] & mask);
    return mask;
}
EXPORT_SYMBOL_GPL(ostrel_dio_update_state);

int ostrel_dio_insn_config(struct ostrel_device *dev, struct ostrel_subdevice *s,
                           struct ostrel_insn *insn, unsigned int *data, unsigned int mask)
{
    unsigned int chan = CR_CHAN(insn->chanspec);
    // A zero mask means the channel stands alone; a driver whose channels change direction in
    // groups passes the whole group.
    if (!mask)
        mask = 1U << chan;
    switch (data[0]) {
    case INSN_CONFIG_DIO_INPUT:
        s->io_bits &= ~mask;
        return 0;
    case INSN_CONFIG_DIO_OUTPUT:
        s->io_bits |= mask;
        return 0;
    case INSN_CONFIG_DIO_QUERY:
        data[1] = (s->io_bits & mask) ? INSN_CONFIG_DIO_OUTPUT : INSN_CONFIG_DIO_INPUT;
        return (int)insn->n;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL_GPL(ostrel_dio_insn_config);

bool ostrel_buf_put(struct ostrel_async *async, unsigned short sample)
{
    // A full ring refuses the new sample and keeps the older ones; the caller learns of the loss
    // from the false result.
    if (async->count == OSTREL_ASYNC_SAMPLES)
        return false;
    async->samples[(async->head + async->count++) % OSTREL_ASYNC_SAMPLES] = sample;
    return true;
}
EXPORT_SYMBOL_GPL(ostrel_buf_put);

// Delivery to a reader is the framework's own affair: here the events are
// taken and counted.
void ostrel_event(struct ostrel_device *dev, struct ostrel_subdevice *s)
{
    if (s->async && s->async->events) {
        s->async->events = 0;
        dev->events_delivered++;
    }
}
EXPORT_SYMBOL_GPL(ostrel_event);

int __ostrel_request_region(struct ostrel_device *dev, unsigned long start, unsigned long len)
{
    // Base 0 is taken as a missing setting and refused before any claim is made.
    if (!start) {
        printk(KERN_WARNING "ostrel: %s: I/O base address not specified\n", dev->board_name);
        return -EINVAL;
    }
    if (!request_region(start, len, dev->board_name)) {
        printk(KERN_WARNING "ostrel: %s: I/O port conflict (%#lx,%lu)\n", dev->board_name,
               start, len);
        return -EIO;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(__ostrel_request_region);

void ostrel_free_subdevices(struct ostrel_device *dev)
{
    for (int i = 0; i < dev->n_subdevices; i++) {
        kfree(dev->subdevices[i].private_);
        kfree(dev->subdevices[i].async);
    }
    kfree(dev->subdevices);
    dev->subdevices = nullptr;
    dev->n_subdevices = 0;
}
EXPORT_SYMBOL_GPL(ostrel_free_subdevices);

int ostrel_device_attach(struct ostrel_device *dev, const char *driver_name,
                         struct ostrel_devconfig *it)
{
    struct ostrel_driver *drv;
    {
        // The module reference is taken under the list lock, so the driver cannot be unregistered
        // between being found and being pinned.
        mutex_guard g(&ostrel_drivers_lock);
        for (drv = ostrel_drivers; drv; drv = drv->next)
            if (!strcmp(drv->driver_name, driver_name))
                break;
        // An attached device keeps its driver's module loaded.
        if (drv && !try_module_get(drv->module))
            drv = nullptr;
    }
    if (!drv)
        return -EIO;
    dev->driver = drv;
    // Set before the callback runs, because region claims and their warnings use this name.
    dev->board_name = drv->driver_name;
    int ret = drv->attach(dev, it);
    if (ret) {
        // The driver's cleanup runs first, while its subdevices and private areas still exist.
        drv->detach(dev);
        ostrel_free_subdevices(dev);
        dev->driver = nullptr;
        module_put(drv->module);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(ostrel_device_attach);

void ostrel_device_detach(struct ostrel_device *dev)
{
    // Nothing is done for a device that never attached, failed to attach or was already detached.
    if (!dev->driver)
        return;
    struct ostrel_driver *drv = dev->driver;
    drv->detach(dev);
    ostrel_free_subdevices(dev);
    dev->driver = nullptr;
    // The module is dropped last, since the detach callback is its code; drv was saved because
    // dev->driver is null by now.
    module_put(drv->module);
}
EXPORT_SYMBOL_GPL(ostrel_device_detach);

} // extern "C"
