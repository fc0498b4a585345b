// The serio bus: ports and their drivers, the event queue drained by one
// work item that adds, binds, reconnects and rescans ports, the ports'
// control files and hot-plug variables.
#define pr_fmt(fmt) "serio: " fmt
#include <tovra/serio.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>

extern "C" {

LIST_HEAD(serio_list);
DEFINE_MUTEX(serio_mutex);
LIST_HEAD(serio_event_list);
DEFINE_SPINLOCK(serio_event_lock);

static void serio_handle_event(struct work_struct *work);
DECLARE_WORK(serio_event_work, serio_handle_event);

static int serio_match_port(const struct serio_device_id *ids, struct serio *serio)
{
    for (; ids->type || ids->proto; ids++) {
        if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
            (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
            (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
            (ids->id == SERIO_ANY || ids->id == serio->id.id))
            return 1;
    }
    return 0;
}

// --- Driver callbacks, under the port's drv_mutex ---------------------------------

static int serio_connect_driver(struct serio *serio, struct serio_driver *drv)
{
    mutex_lock(&serio->drv_mutex);
    int retval = drv->connect(serio, drv);
    mutex_unlock(&serio->drv_mutex);
    return retval;
}

static int serio_reconnect_driver(struct serio *serio)
{
    int retval = -1;
    mutex_lock(&serio->drv_mutex);
    if (serio->drv && serio->drv->reconnect)
        retval = serio->drv->reconnect(serio);
    mutex_unlock(&serio->drv_mutex);
    return retval;
}

static void serio_disconnect_driver(struct serio *serio)
{
    mutex_lock(&serio->drv_mutex);
    if (serio->drv)
        serio->drv->disconnect(serio);
    mutex_unlock(&serio->drv_mutex);
}

static void serio_cleanup(struct serio *serio)
{
    mutex_lock(&serio->drv_mutex);
    if (serio->drv && serio->drv->cleanup)
        serio->drv->cleanup(serio);
    mutex_unlock(&serio->drv_mutex);
}

static void serio_find_driver(struct serio *serio)
{
    int error = device_attach(&serio->dev);
    if (error < 0 && error != -EPROBE_DEFER)
        dev_warn(&serio->dev, "device_attach() failed for %s (%s), error: %d\n", serio->phys,
                 serio->name, error);
}

// --- The event queue ----------------------------------------------------------------------

static void serio_free_event(struct serio_event *event)
{
    module_put(event->owner);
    kfree(event);
}

static int serio_queue_event(void *object, struct module *owner, enum serio_event_type event_type)
{
    int retval = 0;
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    // The newest event of the object already asks for this: nothing to add.
    struct serio_event *event;
    list_for_each_entry_reverse(event, &serio_event_list, node) {
        if (event->object == object) {
            if (event->type == event_type)
                goto out;
            break;
        }
    }
    event = (struct serio_event *)kmalloc(sizeof(struct serio_event), GFP_ATOMIC);
    if (!event) {
        pr_err("Not enough memory to queue event %d\n", event_type);
        retval = -ENOMEM;
        goto out;
    }
    if (!try_module_get(owner)) {
        pr_warn("Can't get module reference, dropping event %d\n", event_type);
        kfree(event);
        retval = -EINVAL;
        goto out;
    }
    event->type = event_type;
    event->object = object;
    event->owner = owner;
    list_add_tail(&event->node, &serio_event_list);
    queue_work(system_long_wq, &serio_event_work);
out:
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return retval;
}

// Drops every queued event of the object.
static void serio_remove_pending_events(void *object)
{
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    struct serio_event *event, *next;
    list_for_each_entry_safe(event, next, &serio_event_list, node) {
        if (event->object == object) {
            list_del_init(&event->node);
            serio_free_event(event);
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

// Drops the object's queued events of this type up to its first event of
// another type.
static void serio_remove_duplicate_events(void *object, enum serio_event_type type)
{
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    struct serio_event *event, *next;
    list_for_each_entry_safe(event, next, &serio_event_list, node) {
        if (object == event->object) {
            if (type != event->type)
                break;
            list_del_init(&event->node);
            serio_free_event(event);
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

static struct serio_event *serio_get_event(void)
{
    struct serio_event *event = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    if (!list_empty(&serio_event_list)) {
        event = list_first_entry(&serio_event_list, struct serio_event, node);
        list_del_init(&event->node);
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return event;
}

// A child of parent whose registration is still queued, or none.
static struct serio *serio_get_pending_child(struct serio *parent)
{
    struct serio *child = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    struct serio_event *event;
    list_for_each_entry(event, &serio_event_list, node) {
        if (event->type == SERIO_REGISTER_PORT) {
            auto *serio = (struct serio *)event->object;
            if (serio->parent == parent) {
                child = serio;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return child;
}

// --- Ports ------------------------------------------------------------------------------

static void serio_add_port(struct serio *serio)
{
    struct serio *parent = serio->parent;
    if (parent) {
        serio_pause_rx(parent);
        list_add_tail(&serio->child_node, &parent->children);
        serio_continue_rx(parent);
    }
    list_add_tail(&serio->node, &serio_list);
    if (serio->start)
        serio->start(serio);
    int error = device_add(&serio->dev);
    if (error)
        dev_err(&serio->dev, "device_add() failed for %s (%s), error: %d\n", serio->phys,
                serio->name, error);
}

// serio_mutex held.
static void serio_destroy_port(struct serio *serio)
{
    struct serio *child;
    while ((child = serio_get_pending_child(serio)) != nullptr) {
        serio_remove_pending_events(child);
        put_device(&child->dev);
    }
    if (serio->stop)
        serio->stop(serio);
    if (serio->parent) {
        serio_pause_rx(serio->parent);
        list_del_init(&serio->child_node);
        serio_continue_rx(serio->parent);
        serio->parent = nullptr;
    }
    if (device_is_registered(&serio->dev))
        device_del(&serio->dev);
    list_del_init(&serio->node);
    serio_remove_pending_events(serio);
    put_device(&serio->dev);
}

// Children first, depth first: every descendant is released from its driver
// and destroyed, then the port itself is released.
static void serio_disconnect_port(struct serio *serio)
{
    struct serio *s = serio;
    while (!list_empty(&serio->children)) {
        while (!list_empty(&s->children))
            s = list_first_entry(&s->children, struct serio, child_node);
        if (s != serio) {
            struct serio *parent = s->parent;
            device_release_driver(&s->dev);
            serio_destroy_port(s);
            s = parent;
        }
    }
    device_release_driver(&serio->dev);
}

static int serio_reconnect_port(struct serio *serio)
{
    int error = serio_reconnect_driver(serio);
    if (error) {
        serio_disconnect_port(serio);
        serio_find_driver(serio);
    }
    return error;
}

static void serio_reconnect_subtree(struct serio *root)
{
    struct serio *s = root;
    do {
        int error = serio_reconnect_port(s);
        if (!error && !list_empty(&s->children)) {
            s = list_first_entry(&s->children, struct serio, child_node);
            continue;
        }
        // A leaf, or a failure: the next sibling, climbing where none is left.
        while (s != root) {
            struct serio *parent = s->parent;
            if (!list_is_last(&s->child_node, &parent->children)) {
                s = list_entry(s->child_node.next, struct serio, child_node);
                break;
            }
            s = parent;
        }
    } while (s != root);
}

static void serio_attach_driver(struct serio_driver *drv)
{
    int error = driver_attach(&drv->driver);
    if (error)
        pr_warn("driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

static void serio_handle_event(struct work_struct *)
{
    mutex_lock(&serio_mutex);
    struct serio_event *event;
    while ((event = serio_get_event())) {
        switch (event->type) {
        case SERIO_REGISTER_PORT:
            serio_add_port((struct serio *)event->object);
            break;
        case SERIO_RECONNECT_PORT:
            serio_reconnect_port((struct serio *)event->object);
            break;
        case SERIO_RESCAN_PORT:
            serio_disconnect_port((struct serio *)event->object);
            serio_find_driver((struct serio *)event->object);
            break;
        case SERIO_RECONNECT_SUBTREE:
            serio_reconnect_subtree((struct serio *)event->object);
            break;
        case SERIO_ATTACH_DRIVER:
            serio_attach_driver((struct serio_driver *)event->object);
            break;
        }
        serio_remove_duplicate_events(event->object, event->type);
        serio_free_event(event);
    }
    mutex_unlock(&serio_mutex);
}

void serio_reconnect(struct serio *serio)
{
    serio_queue_event(serio, nullptr, SERIO_RECONNECT_SUBTREE);
}
EXPORT_SYMBOL(serio_reconnect);

void serio_rescan(struct serio *serio)
{
    serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT);
}
EXPORT_SYMBOL(serio_rescan);

static void serio_release_port(struct device *dev)
{
    kfree(to_serio_port(dev));
    module_put(THIS_MODULE);
}

extern const struct attribute_group *serio_device_attr_groups[];

static void serio_init_port(struct serio *serio)
{
    static atomic_t serio_no = ATOMIC_INIT(-1);
    __module_get(THIS_MODULE);
    INIT_LIST_HEAD(&serio->node);
    INIT_LIST_HEAD(&serio->child_node);
    INIT_LIST_HEAD(&serio->children);
    spin_lock_init(&serio->lock);
    mutex_init(&serio->drv_mutex);
    device_initialize(&serio->dev);
    dev_set_name(&serio->dev, "serio%ld", (long)atomic_inc_return(&serio_no));
    serio->dev.bus = &serio_bus;
    serio->dev.release = serio_release_port;
    serio->dev.groups = serio_device_attr_groups;
    if (serio->parent) {
        serio->dev.parent = &serio->parent->dev;
        serio->depth = serio->parent->depth + 1;
    } else {
        serio->depth = 0;
    }
}

void __serio_register_port(struct serio *serio, struct module *owner)
{
    serio_init_port(serio);
    serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}
EXPORT_SYMBOL(__serio_register_port);

void serio_unregister_port(struct serio *serio)
{
    mutex_lock(&serio_mutex);
    serio_disconnect_port(serio);
    serio_destroy_port(serio);
    mutex_unlock(&serio_mutex);
}
EXPORT_SYMBOL(serio_unregister_port);

void serio_unregister_child_port(struct serio *serio)
{
    mutex_lock(&serio_mutex);
    struct serio *s, *next;
    list_for_each_entry_safe(s, next, &serio->children, child_node) {
        serio_disconnect_port(s);
        serio_destroy_port(s);
    }
    mutex_unlock(&serio_mutex);
}
EXPORT_SYMBOL(serio_unregister_child_port);

irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int dfl)
{
    irqreturn_t ret = IRQ_NONE;
    unsigned long flags;
    spin_lock_irqsave(&serio->lock, flags);
    if (likely(serio->drv)) {
        ret = serio->drv->interrupt(serio, data, dfl);
    } else if (!dfl && device_is_registered(&serio->dev)) {
        // A device that came later: look again for its driver.
        serio_rescan(serio);
        ret = IRQ_HANDLED;
    }
    spin_unlock_irqrestore(&serio->lock, flags);
    return ret;
}
EXPORT_SYMBOL(serio_interrupt);

// --- Drivers ------------------------------------------------------------------------------

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
    bool manual_bind = drv->manual_bind;
    drv->driver.bus = &serio_bus;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    // Probing talks to devices and takes long: it belongs to the event work.
    drv->manual_bind = true;
    int error = driver_register(&drv->driver);
    if (error) {
        pr_err("driver_register() failed for %s, error: %d\n", drv->driver.name, error);
        return error;
    }
    if (!manual_bind) {
        drv->manual_bind = false;
        error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
        if (error) {
            driver_unregister(&drv->driver);
            return error;
        }
    }
    return 0;
}
EXPORT_SYMBOL(__serio_register_driver);

void serio_unregister_driver(struct serio_driver *drv)
{
    mutex_lock(&serio_mutex);
    drv->manual_bind = true;
    serio_remove_pending_events(drv);
start_over:
    struct serio *serio;
    list_for_each_entry(serio, &serio_list, node) {
        if (serio->drv == drv) {
            serio_disconnect_port(serio);
            serio_find_driver(serio);
            // The list may have changed under the disconnect.
            goto start_over;
        }
    }
    driver_unregister(&drv->driver);
    mutex_unlock(&serio_mutex);
}
EXPORT_SYMBOL(serio_unregister_driver);

static void serio_set_drv(struct serio *serio, struct serio_driver *drv)
{
    serio_pause_rx(serio);
    serio->drv = drv;
    serio_continue_rx(serio);
}

int serio_open(struct serio *serio, struct serio_driver *drv)
{
    serio_set_drv(serio, drv);
    if (serio->open && serio->open(serio)) {
        serio_set_drv(serio, nullptr);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(serio_open);

void serio_close(struct serio *serio)
{
    if (serio->close)
        serio->close(serio);
    serio_set_drv(serio, nullptr);
}
EXPORT_SYMBOL(serio_close);

// --- Sysfs -------------------------------------------------------------------------------

static ssize_t description_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->name);
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct serio *serio = to_serio_port(dev);
    return scnprintf(buf, PAGE_SIZE, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type,
                     serio->id.proto, serio->id.id, serio->id.extra);
}

static ssize_t firmware_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->firmware_id);
}

static ssize_t bind_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

// "manual" before "auto", each by a prefix of the keyword.
static int serio_parse_bind_mode(const char *buf, size_t count, bool *manual)
{
    if (!strncmp(buf, "manual", count))
        *manual = true;
    else if (!strncmp(buf, "auto", count))
        *manual = false;
    else
        return -EINVAL;
    return 0;
}

static ssize_t bind_mode_store(struct device *dev, struct device_attribute *, const char *buf,
                               size_t count)
{
    int error = serio_parse_bind_mode(buf, count, &to_serio_port(dev)->manual_bind);
    return error ? error : (ssize_t)count;
}

// serio_mutex held: connects drv directly when its table matches.
static int serio_bind_driver(struct serio *serio, struct serio_driver *drv)
{
    if (!serio_match_port(drv->id_table, serio))
        return 0;
    serio->dev.driver = &drv->driver;
    if (serio_connect_driver(serio, drv)) {
        serio->dev.driver = nullptr;
        return -ENODEV;
    }
    int error = device_bind_driver(&serio->dev);
    if (error) {
        dev_warn(&serio->dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n",
                 serio->phys, serio->name, drv->description, error);
        serio_disconnect_driver(serio);
        serio->dev.driver = nullptr;
        return error;
    }
    return 0;
}

static ssize_t drvctl_store(struct device *dev, struct device_attribute *, const char *buf,
                            size_t count)
{
    struct serio *serio = to_serio_port(dev);
    int error = mutex_lock_interruptible(&serio_mutex);
    if (error)
        return error;
    if (!strncmp(buf, "none", count)) {
        serio_disconnect_port(serio);
    } else if (!strncmp(buf, "reconnect", count)) {
        serio_reconnect_subtree(serio);
    } else if (!strncmp(buf, "rescan", count)) {
        serio_disconnect_port(serio);
        serio_find_driver(serio);
        serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
    } else {
        // The written text itself, as long as it is, is the driver's name.
        char name[64];
        struct device_driver *drv = nullptr;
        if (count < sizeof(name)) {
            memcpy(name, buf, count);
            name[count] = '\0';
            drv = driver_find(name, &serio_bus);
        }
        if (drv) {
            serio_disconnect_port(serio);
            error = serio_bind_driver(serio, to_serio_driver(drv));
            serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
        } else {
            error = -EINVAL;
        }
    }
    mutex_unlock(&serio_mutex);
    return error ? error : (ssize_t)count;
}

static DEVICE_ATTR_RO(description);
static DEVICE_ATTR_RO(modalias);
static DEVICE_ATTR_RO(firmware_id);
static DEVICE_ATTR_RW(bind_mode);
static DEVICE_ATTR_WO(drvctl);

static struct attribute *serio_device_attrs[] = {
    &dev_attr_modalias.attr, &dev_attr_description.attr, &dev_attr_drvctl.attr,
    &dev_attr_bind_mode.attr, &dev_attr_firmware_id.attr, nullptr,
};
static const struct attribute_group serio_device_attr_group = { .attrs = serio_device_attrs };

#define SERIO_DEVICE_ID_ATTR(field)                                                          \
    static ssize_t id_##field##_show(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                        \
        return scnprintf(buf, PAGE_SIZE, "%02x\n", to_serio_port(dev)->id.field);            \
    }                                                                                        \
    static struct device_attribute dev_attr_id_##field = {                                   \
        .attr = { .name = #field, .mode = 0444 }, .show = id_##field##_show, .store = nullptr }

SERIO_DEVICE_ID_ATTR(type);
SERIO_DEVICE_ID_ATTR(proto);
SERIO_DEVICE_ID_ATTR(id);
SERIO_DEVICE_ID_ATTR(extra);

static struct attribute *serio_device_id_attrs[] = {
    &dev_attr_id_type.attr, &dev_attr_id_proto.attr, &dev_attr_id_id.attr,
    &dev_attr_id_extra.attr, nullptr,
};
static const struct attribute_group serio_id_attr_group = { .name = "id", .attrs = serio_device_id_attrs };

const struct attribute_group *serio_device_attr_groups[] = {
    &serio_id_attr_group, &serio_device_attr_group, nullptr,
};

static ssize_t drv_description_show(struct device_driver *drv, char *buf)
{
    struct serio_driver *serio_drv = to_serio_driver(drv);
    return scnprintf(buf, PAGE_SIZE, "%s\n",
                     serio_drv->description ? serio_drv->description : "(none)");
}

static ssize_t drv_bind_mode_show(struct device_driver *drv, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

static ssize_t drv_bind_mode_store(struct device_driver *drv, const char *buf, size_t count)
{
    int error = serio_parse_bind_mode(buf, count, &to_serio_driver(drv)->manual_bind);
    return error ? error : (ssize_t)count;
}

static struct driver_attribute driver_attr_description = {
    .attr = { .name = "description", .mode = 0444 }, .show = drv_description_show, .store = nullptr,
};
static struct driver_attribute driver_attr_bind_mode = {
    .attr = { .name = "bind_mode", .mode = 0644 }, .show = drv_bind_mode_show,
    .store = drv_bind_mode_store,
};

static struct attribute *serio_driver_attrs[] = {
    &driver_attr_description.attr, &driver_attr_bind_mode.attr, nullptr,
};
static const struct attribute_group serio_driver_group = { .attrs = serio_driver_attrs };
static const struct attribute_group *serio_driver_groups[] = { &serio_driver_group, nullptr };

// --- The bus ---------------------------------------------------------------------------------

static int serio_bus_match(struct device *dev, struct device_driver *drv)
{
    struct serio *serio = to_serio_port(dev);
    struct serio_driver *serio_drv = to_serio_driver(drv);
    if (serio->manual_bind || serio_drv->manual_bind)
        return 0;
    return serio_match_port(serio_drv->id_table, serio);
}

static int serio_driver_probe(struct device *dev)
{
    return serio_connect_driver(to_serio_port(dev), to_serio_driver(dev->driver));
}

static int serio_driver_remove(struct device *dev)
{
    serio_disconnect_driver(to_serio_port(dev));
    return 0;
}

static void serio_shutdown(struct device *dev)
{
    serio_cleanup(to_serio_port(dev));
}

static int serio_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct serio *serio = to_serio_port(dev);
    int err = add_uevent_var(env, "SERIO_TYPE=%02x", serio->id.type);
    if (!err)
        err = add_uevent_var(env, "SERIO_PROTO=%02x", serio->id.proto);
    if (!err)
        err = add_uevent_var(env, "SERIO_ID=%02x", serio->id.id);
    if (!err)
        err = add_uevent_var(env, "SERIO_EXTRA=%02x", serio->id.extra);
    if (!err)
        err = add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type,
                             serio->id.proto, serio->id.id, serio->id.extra);
    if (!err && serio->firmware_id[0])
        err = add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", serio->firmware_id);
    return err;
}

static int serio_suspend(struct device *dev)
{
    serio_cleanup(to_serio_port(dev));
    return 0;
}

static int serio_resume(struct device *dev)
{
    // The driver's reconnect runs later, in the event work.
    serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
    return 0;
}

const struct dev_pm_ops serio_pm_ops = {
    .suspend = serio_suspend,
    .resume = serio_resume,
    .poweroff = serio_suspend,
    .restore = serio_resume,
};

struct bus_type serio_bus = {
    .name = "serio",
    .drv_groups = serio_driver_groups,
    .match = serio_bus_match,
    .uevent = serio_uevent,
    .probe = serio_driver_probe,
    .remove = serio_driver_remove,
    .shutdown = serio_shutdown,
    .pm = &serio_pm_ops,
};
EXPORT_SYMBOL(serio_bus);

static int __init serio_init(void)
{
    int error = bus_register(&serio_bus);
    if (error)
        pr_err("Failed to register serio bus, error: %d\n", error);
    return error;
}
subsys_initcall(serio_init);

}
